// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_proc.cpp - /proc/mac (the station report; its writes are deny
// commands) and /proc/hostmeter_report (one integer kept for user space).
#include "hostmeter.h"

hm_proc_entry *proc_mac;
hm_proc_entry *proc_report_entry;
s32 hostmeter_report;

const hm_proc_ops mac_proc_ops = {
	.open = mac_proc_open,
	.write = mac_proc_write_for_deny,
	.seq_lseek = 0,
};

const hm_proc_ops hostmeter_proc_fops = {
	.open = hostmeter_single_open,
	.write = hostmeter_single_write,
	.seq_lseek = 1,
};

// ---- The station report ---------------------------------------------------

// 116 characters and a newline; the numbers do not line up under it, since
// the address column varies in width.
static constexpr char report_header[] =
	"mac                          ip         up_bytes          up_pkts"
	"       down_bytes        down_pkts             conn\n";
static_assert(sizeof(report_header) - 1 == 117);

// Listed stations are counted against the conntrack table in batches of
// this many, one walk of the table per batch rather than per station. A
// batch gathers stations across chains; 16 rows of 48 bytes keep the show
// function's frame under 1 KiB of the target's 8 KiB kernel stack.
static constexpr unsigned REPORT_BATCH = 16;
static_assert(sizeof(report_row) == 48);

struct ct_count_ctx {
	report_row *rows;
	unsigned n;
};

static void count_visit(void *ctx, const hm_ct_tuple *t)
{
	// Each connection is counted once, by the tuple of the direction in
	// which it was opened; IPv6 never counts.
	if (t->dir != HM_IP_CT_DIR_ORIGINAL || t->l3num != HM_AF_INET)
		return;
	auto *c = static_cast<ct_count_ctx *>(ctx);
	for (unsigned i = 0; i < c->n; ++i)
		if (c->rows[i].ip.raw == t->src_ip)
			++c->rows[i].conn;
}

void count_connections(report_row *rows, unsigned n)
{
	ct_count_ctx ctx{rows, n};
	for (unsigned i = 0; i < n; ++i)
		rows[i].conn = 0;
	// The bucket count is read anew for each bucket: the table may be
	// resized between two of them.
	for (u32 j = 0; hm_ct_walk_bucket(j, count_visit, &ctx); ++j)
		;
}

// "00:1A:2B:3C:4D:5E": upper-case pairs; 17 characters and a NUL.
static void format_mac(const EtherAddr &a, char (&out)[18])
{
	constexpr char digits[] = "0123456789ABCDEF";
	char *p = out;
	for (unsigned i = 0; i < 6; ++i) {
		if (i)
			*p++ = ':';
		*p++ = digits[a.bytes[i] >> 4];
		*p++ = digits[a.bytes[i] & 0xf];
	}
	*p = '\0';
}

// Dotted decimal of the four bytes in memory order; at most 15 characters.
static void format_ipv4(Ipv4Addr ip, char (&out)[16])
{
	const auto *b = reinterpret_cast<const u8 *>(&ip.raw);
	char *p = out;
	for (unsigned i = 0; i < 4; ++i) {
		if (i)
			*p++ = '.';
		const unsigned v = b[i];
		if (v >= 100)
			*p++ = static_cast<char>('0' + v / 100);
		if (v >= 10)
			*p++ = static_cast<char>('0' + v / 10 % 10);
		*p++ = static_cast<char>('0' + v % 10);
	}
	*p = '\0';
}

static void print_rows(hm_seq *seq, const report_row *rows, unsigned n)
{
	for (unsigned i = 0; i < n; ++i) {
		char mac_text[18];
		char ip_text[16];
		format_mac(rows[i].mac, mac_text);
		format_ipv4(rows[i].ip, ip_text);
		hm_seq_printf(seq, "%s %s %16llu %16llu %16llu %16llu %16u\n", mac_text,
			      ip_text, static_cast<unsigned long long>(rows[i].up_bytes),
			      static_cast<unsigned long long>(rows[i].up_pkts),
			      static_cast<unsigned long long>(rows[i].down_bytes),
			      static_cast<unsigned long long>(rows[i].down_pkts),
			      static_cast<unsigned>(rows[i].conn));
	}
}

static void flush_rows(hm_seq *seq, report_row *rows, unsigned &n)
{
	count_connections(rows, n);
	print_rows(seq, rows, n);
	n = 0;
}

// The whole report from the current state, on every call: seq_read calls
// again with a larger buffer when the output did not fit.
int mac_proc_show(hm_seq *seq, void *)
{
	report_row rows[REPORT_BATCH];
	unsigned n = 0;

	hm_seq_puts(seq, report_header);
	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		{
			// One hold per chain: the hook and the sweep run between
			// chains, and nothing read from a record outlives the hold.
			BhGuard guard(hostmeter_lock);
			for (hlist_node *node = mac[i].first; node; node = node->next) {
				const mac_statistic *rec = station_of(node);
				if (rec->ip.is_zero())
					continue;
				// A chain with more listed stations than a batch
				// counts the full batch without leaving the chain;
				// the buckets' sections then nest in the lock.
				if (n == REPORT_BATCH)
					flush_rows(seq, rows, n);
				rows[n++] = report_row{
					.up_bytes = rec->up_bytes,
					.up_pkts = rec->up_pkts,
					.down_bytes = rec->down_bytes,
					.down_pkts = rec->down_pkts,
					.ip = rec->ip,
					.conn = 0,
					.mac = rec->mac,
				};
			}
		}
		// Rows are copies: a full batch is counted without the lock.
		if (n == REPORT_BATCH)
			flush_rows(seq, rows, n);
	}
	if (n)
		flush_rows(seq, rows, n);
	return 0;
}

// A line takes 112 to 118 bytes, more only for counters past 16 digits:
// starting with room for the stations there are now saves the show
// function's runs on a buffer that grows from one page.
static constexpr size_t REPORT_LINE_ROOM = 128;

int mac_proc_open(hm_inode *, hm_file *file)
{
	u32 stations;
	{
		BhGuard guard(hostmeter_lock);
		stations = station_count;
	}
	return hm_single_open(file, mac_proc_show,
			      sizeof(report_header) + stations * REPORT_LINE_ROOM);
}

// ---- The report setting -------------------------------------------------

int hostmeter_read_proc(hm_seq *seq, void *)
{
	hm_seq_printf(seq, "hostmeter report %d\n", read_once(hostmeter_report));
	return 0;
}

int hostmeter_single_open(hm_inode *, hm_file *file)
{
	return hm_single_open(file, hostmeter_read_proc, 0);
}

// The leading decimal digits of the write, modulo 2^32. The bytes are read
// from user memory in small pieces, so no allocation is sized by the
// writer; all of them are read, so a buffer that cannot be read wholly
// fails the write and leaves the setting as it was. A write may be 2 GiB
// long and the target does not preempt: yield every few KiB.
static constexpr size_t SETTING_YIELD_BYTES = 4096;

long hostmeter_single_write(hm_file *, const char __user *buf, size_t n, long long *)
{
	char chunk[64];
	static_assert(SETTING_YIELD_BYTES % sizeof(chunk) == 0);
	u32 value = 0;
	bool in_number = true;

	for (size_t done = 0; done < n;) {
		const size_t len = n - done < sizeof(chunk) ? n - done : sizeof(chunk);
		if (hm_copy_from_user(chunk, buf + done, len) != 0)
			return -HM_EFAULT;
		for (size_t i = 0; in_number && i < len; ++i) {
			if (chunk[i] < '0' || chunk[i] > '9')
				in_number = false;
			else
				value = value * 10 + static_cast<u32>(chunk[i] - '0');
		}
		done += len;
		if (done % SETTING_YIELD_BYTES == 0)
			hm_cond_resched();
	}

	write_once(hostmeter_report, static_cast<s32>(value));
	if (hm_net_ratelimit())
		hm_printk(HM_LOG_ERR, "hostmeter_report change:%d.\n",
			  read_once(hostmeter_report));
	return static_cast<long>(n);
}

// ---- Creation and removal -----------------------------------------------

// Either file may fail to appear; the module then runs without it.
void hostmeter_proc_init()
{
	write_once(hostmeter_report, 0);
	// Mode 0: 0444, so only a writer that may override permissions can
	// send deny commands.
	proc_mac = hm_proc_create("mac", 0, &mac_proc_ops);
	proc_report_entry = hm_proc_create("hostmeter_report", 0644, &hostmeter_proc_fops);
}

// Removal waits for reads and writes in progress.
void hostmeter_proc_exit()
{
	if (proc_mac) {
		hm_proc_remove("mac");
		proc_mac = nullptr;
	}
	if (proc_report_entry) {
		hm_proc_remove("hostmeter_report");
		proc_report_entry = nullptr;
	}
}
