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

static report_row row_of(const mac_statistic &rec)
{
	return report_row{
		.up_bytes = rec.up_bytes,
		.up_pkts = rec.up_pkts,
		.down_bytes = rec.down_bytes,
		.down_pkts = rec.down_pkts,
		.ip = rec.ip,
		.conn = 0,
		.mac = rec.mac,
	};
}

// Each connection is counted once, by the tuple of the direction in which
// it was opened; IPv6 never counts.
static bool counts(const hm_ct_tuple *t)
{
	return t->dir == HM_IP_CT_DIR_ORIGINAL && t->l3num == HM_AF_INET;
}

// One bucket per protected section and a yield after each: the table may
// hold tens of thousands of entries. The bucket count is read anew for
// each bucket, since the table may be resized between two of them.
void walk_conntrack(hm_ct_visit_fn visit, void *ctx)
{
	for (u32 j = 0; hm_ct_walk_bucket(j, visit, ctx); ++j)
		hm_cond_resched();
}

struct ct_count_ctx {
	report_row *rows;
	unsigned n;
};

static void count_visit(void *ctx, const hm_ct_tuple *t)
{
	if (!counts(t))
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
	walk_conntrack(count_visit, &ctx);
}

// The rows' addresses with the connections each opened, for one walk of
// the conntrack table whatever the number of rows: open addressing in a
// power-of-two table at most half full. A listed address is never 0, so 0
// marks a free slot; rows that share an address share its slot.
struct addr_slot {
	u32 ip;
	u32 conn;
};

struct addr_index {
	addr_slot *slots;
	u32 bits;

	static constexpr u32 slots_for(u32 rows)
	{
		u32 bits = 4;
		while ((u32{1} << bits) < 2 * rows)
			++bits;
		return bits;
	}

	addr_slot *slot(u32 ip) const
	{
		const u32 mask = (u32{1} << bits) - 1;
		// Fibonacci hashing: the product's top bits.
		u32 k = (ip * 0x9e3779b1u) >> (32 - bits);
		while (slots[k].ip != 0 && slots[k].ip != ip)
			k = (k + 1) & mask;
		return &slots[k];
	}

	void clear()
	{
		for (u32 k = 0; k < (u32{1} << bits); ++k)
			slots[k] = addr_slot{0, 0};
	}
};

static void index_visit(void *ctx, const hm_ct_tuple *t)
{
	if (!counts(t) || t->src_ip == 0)
		return;
	addr_slot *s = static_cast<const addr_index *>(ctx)->slot(t->src_ip);
	if (s->ip)
		++s->conn;
}

// Rows and index in one allocation, made with no lock held.
struct report_buffer {
	void *mem = nullptr;
	report_row *rows = nullptr;
	u32 cap = 0;
	addr_index index{};

	bool alloc(u32 rows_wanted)
	{
		const u32 bits = addr_index::slots_for(rows_wanted);
		static_assert(sizeof(report_row) % alignof(addr_slot) == 0);
		mem = hm_kvmalloc(size_t{rows_wanted} * sizeof(report_row) +
				  (size_t{1} << bits) * sizeof(addr_slot));
		if (!mem)
			return false;
		rows = static_cast<report_row *>(mem);
		cap = rows_wanted;
		index = addr_index{reinterpret_cast<addr_slot *>(rows + cap), bits};
		return true;
	}

	void release()
	{
		hm_kvfree(mem);
		mem = nullptr;
	}
};

// Copies the listed stations, one hold of the lock per chain and a yield
// between chains. False when they outgrew the rows: stations came since
// the buffer was sized.
static bool copy_rows(report_buffer &b, u32 &n)
{
	n = 0;
	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		{
			// The hook and the sweep run between chains, and nothing
			// read from a record outlives the hold.
			BhGuard guard(hostmeter_lock);
			for (hlist_node *node = mac[i].first; node; node = node->next) {
				const mac_statistic *rec = station_of(node);
				if (rec->ip.is_zero())
					continue;
				if (n == b.cap)
					return false;
				b.rows[n++] = row_of(*rec);
			}
		}
		hm_cond_resched();
	}
	return true;
}

static void count_all(report_buffer &b, u32 n)
{
	b.index.clear();
	for (u32 i = 0; i < n; ++i)
		b.index.slot(b.rows[i].ip.raw)->ip = b.rows[i].ip.raw;
	walk_conntrack(index_visit, &b.index);
	for (u32 i = 0; i < n; ++i)
		b.rows[i].conn = b.index.slot(b.rows[i].ip.raw)->conn;
}

// "00:1A:2B:3C:4D:5E": upper-case pairs; 17 characters and a NUL.
void format_mac(const EtherAddr &a, char (&out)[18])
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

// Rows are printed with no lock held; a report of thousands of rows
// yields now and then.
static constexpr unsigned PRINT_YIELD_ROWS = 64;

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
		if (i % PRINT_YIELD_ROWS == PRINT_YIELD_ROWS - 1)
			hm_cond_resched();
	}
}

// Without memory for every row, the rows go in batches of this many on the
// stack, one walk of the conntrack table per batch.
static constexpr unsigned REPORT_BATCH = 16;
static_assert(sizeof(report_row) == 48);

static void flush_rows(hm_seq *seq, report_row *rows, unsigned &n)
{
	count_connections(rows, n);
	print_rows(seq, rows, n);
	n = 0;
}

// The chain's records after the last row copied: after that record, found
// by its address (records are added at the head and never move), or, if
// the sweep took it meanwhile, at the place it had. *pos is the position
// of the last row's record on entry and of the record returned on return.
static hlist_node *resume_chain(hlist_node *first, const EtherAddr &last, unsigned *pos)
{
	unsigned k = 0;
	for (hlist_node *node = first; node; node = node->next, ++k)
		if (station_of(node)->mac == last) {
			*pos = k + 1;
			return node->next;
		}
	hlist_node *node = first;
	for (k = 0; node && k < *pos; ++k)
		node = node->next;
	*pos = k;
	return node;
}

// The report in batches. A batch gathers rows across chains and is counted
// with the lock dropped; one that fills inside a chain takes the chain up
// again in a new hold once it is printed.
static void batched_show(hm_seq *seq)
{
	report_row rows[REPORT_BATCH];
	unsigned n = 0;

	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		EtherAddr last{};
		unsigned last_pos = 0;
		for (bool more = true, resumed = false; more; resumed = true) {
			more = false;
			{
				BhGuard guard(hostmeter_lock);
				hlist_node *node = mac[i].first;
				unsigned pos = 0;
				if (resumed) {
					pos = last_pos;
					node = resume_chain(node, last, &pos);
				}
				for (; node; node = node->next, ++pos) {
					const mac_statistic *rec = station_of(node);
					if (rec->ip.is_zero())
						continue;
					if (n == REPORT_BATCH) {
						more = true;
						break;
					}
					rows[n++] = row_of(*rec);
					last = rec->mac;
					last_pos = pos;
				}
			}
			if (n == REPORT_BATCH)
				flush_rows(seq, rows, n);
		}
		hm_cond_resched();
	}
	if (n)
		flush_rows(seq, rows, n);
}

// The whole report from the current state, on every call: seq_read calls
// again with a larger buffer when the output did not fit. The rows are
// copied chain by chain, then counted in one walk of the conntrack table
// and printed, all without the lock. Nothing holds bottom halves off for
// longer than one chain or one conntrack bucket.
int mac_proc_show(hm_seq *seq, void *)
{
	u32 stations;
	{
		BhGuard guard(hostmeter_lock);
		stations = station_count;
	}
	hm_seq_puts(seq, report_header);

	// Room for stations that come while the rows are copied; past it the
	// copy starts again in a larger buffer, twice at most.
	report_buffer b;
	for (unsigned attempt = 0; attempt < 3; ++attempt) {
		u32 rows = stations + stations / 16 + 16;
		if (rows > station_limit)
			rows = station_limit;
		if (!b.alloc(rows))
			break;
		u32 n;
		const bool complete = copy_rows(b, n);
		if (complete) {
			count_all(b, n);
			print_rows(seq, b.rows, n);
			b.release();
			return 0;
		}
		b.release();
		stations = rows * 2;
	}
	batched_show(seq);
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
