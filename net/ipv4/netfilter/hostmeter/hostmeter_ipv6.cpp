// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_ipv6.cpp - /proc/hostmeter_ipv6: the IPv6 share of every
// station that has one.
//
// /proc/mac lists stations by their IPv4 address and shows both families'
// totals; a station seen only over IPv6 has no IPv4 address and is left
// out there. This file lists every station with IPv6 traffic, with the
// last IPv6 source it used, its IPv6 counters and the IPv6 connections
// that address opened. Built like /proc/mac: one allocation before the
// lock, one hold per chain, one walk of the conntrack table.
#include "hostmeter.h"

hm_proc_entry *proc_ipv6;

static constexpr char ipv6_header[] =
	"mac               ip6                                     "
	"        up_bytes          up_pkts       down_bytes        down_pkts"
	"             conn\n";
static_assert(sizeof(ipv6_header) - 1 == 143);

struct ipv6_row {
	u64 up_bytes;
	u64 up_pkts;
	u64 down_bytes;
	u64 down_pkts;
	Ipv6Addr ip6;
	u32 conn;
	EtherAddr mac;
};

// The rows' addresses with the connections each opened: open addressing
// in a power-of-two table at most half full, keyed afresh for each read
// so that no LAN host can line its addresses up in one run. :: marks a
// free slot; a row whose address is :: has opened nothing.
struct addr6_slot {
	Ipv6Addr ip;
	u32 conn;
};

struct addr6_index {
	addr6_slot *slots;
	u32 bits;
	u32 key;

	static constexpr u32 bits_for(u32 rows)
	{
		u32 bits = 4;
		while ((u32{1} << bits) < 2 * rows)
			++bits;
		return bits;
	}

	addr6_slot *slot(const Ipv6Addr &ip) const
	{
		const u32 mask = (u32{1} << bits) - 1;
		u32 k = hm_hash_words(ip.word(0) ^ ip.word(2), ip.word(1) ^ ip.word(3), key) & mask;
		while (!slots[k].ip.is_zero() && !(slots[k].ip == ip))
			k = (k + 1) & mask;
		return &slots[k];
	}
};

static void index6_visit(void *ctx, const hm_ct_tuple *t)
{
	if (t->dir != HM_IP_CT_DIR_ORIGINAL || t->l3num != HM_AF_INET6)
		return;
	const Ipv6Addr src = Ipv6Addr::from(t->src_ip6);
	if (src.is_zero())
		return;
	addr6_slot *s = static_cast<const addr6_index *>(ctx)->slot(src);
	if (!s->ip.is_zero())
		++s->conn;
}

static bool has_ipv6(const mac_statistic &rec)
{
	return rec.up6_pkts != 0 || rec.down6_pkts != 0;
}

static ipv6_row row6_of(const mac_statistic &rec)
{
	return ipv6_row{
		.up_bytes = rec.up6_bytes,
		.up_pkts = rec.up6_pkts,
		.down_bytes = rec.down6_bytes,
		.down_pkts = rec.down6_pkts,
		.ip6 = rec.ip6,
		.conn = 0,
		.mac = rec.mac,
	};
}

// Copies the stations with IPv6 traffic, one hold of the lock per chain
// and a yield between chains. False when they outgrew cap.
static bool copy_rows6(ipv6_row *rows, u32 cap, u32 &n)
{
	n = 0;
	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		{
			BhGuard guard(hostmeter_lock);
			for (hlist_node *node = mac[i].first; node; node = node->next) {
				const mac_statistic *rec = station_of(node);
				if (!has_ipv6(*rec))
					continue;
				if (n == cap)
					return false;
				rows[n++] = row6_of(*rec);
			}
		}
		hm_cond_resched();
	}
	return true;
}

static void count_rows6(ipv6_row *rows, u32 n, addr6_index &index)
{
	for (u32 k = 0; k < (u32{1} << index.bits); ++k)
		index.slots[k] = addr6_slot{};
	hm_get_random_bytes(&index.key, sizeof(index.key));
	for (u32 i = 0; i < n; ++i)
		if (!rows[i].ip6.is_zero())
			index.slot(rows[i].ip6)->ip = rows[i].ip6;
	walk_conntrack(index6_visit, &index);
	for (u32 i = 0; i < n; ++i)
		rows[i].conn = rows[i].ip6.is_zero() ? 0 : index.slot(rows[i].ip6)->conn;
}

// The full form, eight groups of four lower-case digits: 39 characters,
// a fixed width for the columns after it.
static void format_ipv6(const Ipv6Addr &a, char (&out)[40])
{
	constexpr char digits[] = "0123456789abcdef";
	char *p = out;
	for (unsigned i = 0; i < 16; ++i) {
		if (i && i % 2 == 0)
			*p++ = ':';
		*p++ = digits[a.bytes[i] >> 4];
		*p++ = digits[a.bytes[i] & 0xf];
	}
	*p = '\0';
}

static constexpr unsigned PRINT_YIELD_ROWS = 64;

static void print_rows6(hm_seq *seq, const ipv6_row *rows, u32 n)
{
	for (u32 i = 0; i < n; ++i) {
		char mac_text[18];
		char ip_text[40];
		format_mac(rows[i].mac, mac_text);
		format_ipv6(rows[i].ip6, ip_text);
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

static u32 stations_now()
{
	BhGuard guard(hostmeter_lock);
	return station_count;
}

// As /proc/mac's show: the whole file from the current state on every
// call, rows copied chain by chain, counted and printed without the lock.
// Rows and index are one allocation sized before any lock is taken; when
// it cannot be made the read fails with ENOMEM.
static int ipv6_proc_show(hm_seq *seq, void *)
{
	u32 stations = stations_now();
	hm_seq_puts(seq, ipv6_header);

	static_assert(sizeof(ipv6_row) % alignof(addr6_slot) == 0);
	for (unsigned attempt = 0; attempt < 3; ++attempt) {
		u32 cap = stations + stations / 16 + 16;
		if (cap > station_limit)
			cap = station_limit;
		const u32 bits = addr6_index::bits_for(cap);
		void *mem = hm_kvmalloc(size_t{cap} * sizeof(ipv6_row) +
					(size_t{1} << bits) * sizeof(addr6_slot));
		if (!mem)
			return -HM_ENOMEM;
		auto *rows = static_cast<ipv6_row *>(mem);
		addr6_index index{reinterpret_cast<addr6_slot *>(rows + cap), bits, 0};
		u32 n;
		if (copy_rows6(rows, cap, n)) {
			count_rows6(rows, n, index);
			print_rows6(seq, rows, n);
			hm_kvfree(mem);
			return 0;
		}
		hm_kvfree(mem);
		stations = cap * 2;
	}
	// Stations came faster than three copies could keep up with.
	return -HM_ENOMEM;
}

// A line is 143 bytes, more only for counters past 16 digits.
static constexpr size_t IPV6_LINE_ROOM = 160;

static int ipv6_proc_open(hm_inode *, hm_file *file)
{
	return hm_single_open(file, ipv6_proc_show,
			      sizeof(ipv6_header) + stations_now() * IPV6_LINE_ROOM);
}

const hm_proc_ops ipv6_proc_ops = {
	.open = ipv6_proc_open,
	.write = nullptr,
	.seq_lseek = 0,
};

void ipv6_proc_init()
{
	proc_ipv6 = proc_create_logged("hostmeter_ipv6", 0444, &ipv6_proc_ops);
}

void ipv6_proc_exit()
{
	if (proc_ipv6) {
		hm_proc_remove("hostmeter_ipv6");
		proc_ipv6 = nullptr;
	}
}
