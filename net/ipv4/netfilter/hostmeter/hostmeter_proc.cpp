// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_proc.cpp - /proc/mac (the station report; its writes are deny
// commands) and /proc/hostmeter_report (one integer kept for user space).
#include "hostmeter.h"

hm_proc_entry *proc_mac;
hm_proc_entry *proc_report_entry;
s32 hostmeter_report;

extern const hm_seq_ops mac_seq_ops;

const hm_proc_ops mac_proc_ops = {
	.open = nullptr,
	.write = mac_proc_write_for_deny,
	.seq_lseek = 0,
	.seq_ops = &mac_seq_ops,
};

const hm_proc_ops hostmeter_proc_fops = {
	.open = hostmeter_single_open,
	.write = hostmeter_single_write,
	.seq_lseek = 1,
	.seq_ops = nullptr,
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
		.conn = rec.conn,
		.mac = rec.mac,
	};
}

// Every bucket of the conntrack table, one per protected section and a
// yield after each, so never with hostmeter_lock held: the table may hold
// tens of thousands of entries. The bucket count is read anew for each
// bucket, since the table may be resized between two of them.
static void walk_conntrack(hm_ct_visit_fn visit, void *ctx)
{
	for (u32 j = 0; hm_ct_walk_bucket(j, visit, ctx); ++j)
		hm_cond_resched();
}

// What counting needs of an address family: its conntrack family, a
// tuple's source in it, and the keyed hash for the index below.
template <typename Addr> struct addr_family;

template <> struct addr_family<Ipv4Addr> {
	static constexpr u16 af = HM_AF_INET;
	static Ipv4Addr source(const hm_ct_tuple *t) { return Ipv4Addr{t->src_ip}; }
	static u32 hash(Ipv4Addr ip) { return hm_hash_words(ip.raw, 0, station_index_key); }
};

template <> struct addr_family<Ipv6Addr> {
	static constexpr u16 af = HM_AF_INET6;
	static Ipv6Addr source(const hm_ct_tuple *t) { return Ipv6Addr::from(t->src_ip6); }
	static u32 hash(const Ipv6Addr &ip)
	{
		return hm_hash_words(ip.word(0) ^ ip.word(2), ip.word(1) ^ ip.word(3),
				     station_index_key);
	}
};

template <typename Addr> struct ct_count_ctx {
	station_row<Addr> *rows;
	unsigned n;
};

// A listed row's address may be the zero address (an IPv6 row of a
// station that only downloaded): it opened nothing.
template <typename Addr> static void count_visit(void *ctx, const hm_ct_tuple *t)
{
	using family = addr_family<Addr>;
	if (!ct_counts(t, family::af))
		return;
	const Addr src = family::source(t);
	auto *c = static_cast<ct_count_ctx<Addr> *>(ctx);
	for (unsigned i = 0; i < c->n; ++i)
		if (!c->rows[i].ip.is_zero() && c->rows[i].ip == src)
			++c->rows[i].conn;
}

// A read's rows on their own, of either file, when the count at the
// report's start had no memory: a walk for the read. It yields between
// buckets: never with hostmeter_lock held.
template <typename Addr> static void count_connections(station_row<Addr> *rows, unsigned n)
{
	ct_count_ctx<Addr> ctx{rows, n};
	for (unsigned i = 0; i < n; ++i)
		rows[i].conn = 0;
	walk_conntrack(count_visit<Addr>, &ctx);
}

// The listed addresses of one family with the connections each opened,
// for one walk of the conntrack table whatever the number of stations:
// open addressing in a power-of-two table at most half full, hashed with
// the load's key so that no host can aim its addresses at one run of
// slots. A listed address is never the zero address, so that marks a free
// slot; stations that share an address share its slot.
//
// A lookup or an insert probes at most ADDR_PROBES_MAX slots, and so does
// each conntrack entry, inside its bucket's section. Keyed and at most half
// full, the table's runs are short: in 20 tables of 65,536 random
// addresses the longest probe was 39 slots. Should an address still find
// no slot within the bound, the report counts as it does without memory
// for the index (each read its own rows: the same text, slower), so
// nothing is counted for the wrong station and no probe goes on.
static constexpr u32 ADDR_PROBES_MAX = 128;

template <typename Addr> struct addr_index {
	using family = addr_family<Addr>;
	struct slot_type {
		Addr ip;
		u32 conn;
	};

	slot_type *slots = nullptr;	// none: the family is not counted
	u32 bits = 0;
	u32 used = 0;
	bool lost = false;

	static constexpr u32 bits_for(u32 addrs)
	{
		u32 bits = 4;
		while ((u32{1} << bits) < 2 * addrs)
			++bits;
		return bits;
	}

	static constexpr size_t bytes_for(u32 bits) { return (size_t{1} << bits) * sizeof(slot_type); }

	// ip's slot, or a free one where it would go; null past
	// ADDR_PROBES_MAX slots.
	slot_type *slot(const Addr &ip) const
	{
		const u32 mask = (u32{1} << bits) - 1;
		u32 k = family::hash(ip) & mask;
		for (u32 probes = 0; probes < ADDR_PROBES_MAX; ++probes, k = (k + 1) & mask)
			if (slots[k].ip.is_zero() || slots[k].ip == ip)
				return &slots[k];
		return nullptr;
	}

	// Past half full an address is left out (and counts nothing): it
	// came after the index was sized. One that finds no slot within the
	// bound is lost, and the report then counts without the index.
	void add(const Addr &ip)
	{
		if (!slots || ip.is_zero())
			return;
		slot_type *s = slot(ip);
		if (!s) {
			lost = true;
			return;
		}
		if (!s->ip.is_zero() || used >= (u32{1} << (bits - 1)))
			return;
		s->ip = ip;
		++used;
	}

	// A conntrack entry of this family, to the slot of its source.
	void count(const hm_ct_tuple *t) const
	{
		if (!slots || !ct_counts(t, family::af))
			return;
		const Addr src = family::source(t);
		if (src.is_zero())
			return;
		slot_type *s = slot(src);
		if (s && !s->ip.is_zero())
			++s->conn;
	}

	// What ip opened; 0 for an address that came since the first pass
	// and found no slot.
	u32 conn_of(const Addr &ip) const
	{
		if (!slots || ip.is_zero())
			return 0;
		const slot_type *s = slot(ip);
		return s ? s->conn : 0;
	}
};

using addr4_index = addr_index<Ipv4Addr>;
using addr6_index = addr_index<Ipv6Addr>;

// Both families' indexes for one walk; v6 has no slots without IPv6
// metering.
struct addr_indexes {
	addr4_index v4;
	addr6_index v6;
};

static void index_visit(void *ctx, const hm_ct_tuple *t)
{
	const auto *ix = static_cast<const addr_indexes *>(ctx);
	ix->v4.count(t);
	ix->v6.count(t);
}

// The report walks the table in holds of the lock of at most
// SWEEP_HOLD_RECORDS records, as the sweep does, however long a chain a host
// made, and yields between them. Between two holds it keeps its place as a
// read does between reads, by chain and serial: the next record is the
// first of the chain below that serial, since a chain runs from the newest
// down. The last record looked at is kept too, by address, so that the
// lookup index finds the place again at once; when that record went
// meanwhile, the place is found from the chain's head, in holds as short.
struct report_cursor {
	unsigned chain = 0;
	u64 below = ~u64{0};	// the next record's serial is below this
	EtherAddr at_mac{};	// the record last looked at, if at_serial
	u64 at_serial = 0;

	// The first record of the chain to look at, then those after it.
	// Caller holds hostmeter_lock.
	hlist_node *resume_locked() const
	{
		if (at_serial) {
			mac_statistic *rec = statistic_get_by_mac(nullptr, mac, at_mac, 0);
			if (rec && rec->serial == at_serial)
				return rec->node.next;
		}
		return mac[chain].first;
	}
};

// The most records one hold of the report looked at since load.
u32 report_hold_records_most;

// One hold: fn(rec) for each record from the cursor on, until fn says it
// has enough or SWEEP_HOLD_RECORDS records were looked at, those it passes
// over included. False once the table's end is reached.
template <typename Fn> static bool report_hold(report_cursor &c, Fn fn)
{
	BhGuard guard(hostmeter_lock);
	unsigned seen = 0;
	bool more = true;
	for (hlist_node *n = c.resume_locked();;) {
		if (!n) {
			if (++c.chain == STATION_TABLE_HEADS) {
				more = false;
				break;
			}
			c.below = ~u64{0};
			c.at_serial = 0;
			n = mac[c.chain].first;
			continue;
		}
		if (seen == SWEEP_HOLD_RECORDS)
			break;
		++seen;
		mac_statistic *rec = station_of(n);
		n = n->next;
		c.at_mac = rec->mac;
		c.at_serial = rec->serial;
		// Newer than the place: it came after the walk had passed it.
		if (rec->serial >= c.below)
			continue;
		c.below = rec->serial;
		if (!fn(rec))
			break;
	}
	if (seen > report_hold_records_most)
		report_hold_records_most = seen;
	return more;
}

// Visits every record, in holds of the lock as above.
template <typename Fn> static void for_each_record(Fn fn)
{
	report_cursor c;
	while (report_hold(c, [&](mac_statistic *rec) {
		fn(rec);
		return true;
	}))
		hm_cond_resched();
}

// At the start of a report of either file: every station's connections of
// both families, in one walk of the conntrack table, kept in its record
// for the reports' lines. The indexes (about 16 bytes a station, 40 more
// with IPv6 metered) exist only while this runs. False without memory for
// them.
static bool count_into_records()
{
	u32 stations;
	{
		BhGuard guard(hostmeter_lock);
		stations = station_count;
	}
	// Room for stations that come while the index is filled.
	u32 addrs = stations + stations / 16 + 16;
	if (addrs > station_limit)
		addrs = station_limit;
	addr_indexes ix;
	ix.v4.bits = addr4_index::bits_for(addrs);
	const size_t bytes4 = addr4_index::bytes_for(ix.v4.bits);
	size_t bytes = bytes4;
	if (hostmeter_ipv6) {
		ix.v6.bits = ix.v4.bits;
		bytes += addr6_index::bytes_for(ix.v6.bits);
	}
	static_assert(sizeof(addr4_index::slot_type) % alignof(addr6_index::slot_type) == 0);
	void *mem = hm_kvmalloc(bytes);
	if (!mem)
		return false;
	__builtin_memset(mem, 0, bytes);
	ix.v4.slots = static_cast<addr4_index::slot_type *>(mem);
	if (hostmeter_ipv6)
		ix.v6.slots = reinterpret_cast<addr6_index::slot_type *>(static_cast<char *>(mem) +
									 bytes4);
	for_each_record([&](const mac_statistic *rec) {
		ix.v4.add(rec->ip);
		ix.v6.add(rec->ip6);
	});
	if (ix.v4.lost || ix.v6.lost) {
		hm_kvfree(mem);
		return false;
	}
	walk_conntrack(index_visit, &ix);
	// An address that came since the first pass may find no slot.
	for_each_record([&](mac_statistic *rec) {
		rec->conn = ix.v4.conn_of(rec->ip);
		const u32 conn6 = ix.v6.conn_of(rec->ip6);
		rec->conn6 = static_cast<u16>(conn6 < 0xffff ? conn6 : 0xffff);
	});
	hm_kvfree(mem);
	return true;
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

// ---- Reading the report --------------------------------------------------
//
// /proc/mac is a seq_file iterator, so nothing of the report is held by an
// open descriptor: the seq_file's own page is all it keeps. The read that
// starts a report counts every station's connections in one walk of the
// conntrack table into the records; each read then takes the rows that fit
// the page from where the last one ended, prints them and frees them
// before seq_read copies anything to the reader.
//
// A position names a record by its chain and serial:
//   0                          the header
//   (chain + 1) << 48 | key    the record of that chain with key
//                              SERIAL_KEY_MAX - serial
// Keys rise along a chain (records are added at its head), so "the first
// record at or after a position" is exact whatever came or went between
// two reads: a record that stays is listed once, and one that came since
// only if it is ahead of the reader. seq_read resumes at the last position
// shown plus one (4.4) or at the one next() gave (6.x): both work.
// Without memory for the count at the start, a report counts each read's
// rows on their own (a walk per read), and says so in its positions.
static constexpr u64 SERIAL_KEY_MAX = (u64{1} << 48) - 1;
static constexpr u64 POS_COUNT_EACH_READ = u64{1} << 61;
static_assert(STATION_TABLE_HEADS + 1 < (1u << 12));	// below the flag

static constexpr long long position_of(unsigned chain, u64 serial)
{
	return static_cast<long long>((u64{chain + 1} << 48) | (SERIAL_KEY_MAX - serial));
}

// A page holds the header and 32 lines of 118 bytes, or 34 without it;
// /proc/hostmeter_ipv6's lines are 144 bytes, 24 of them leave room for
// longer numbers.
static constexpr unsigned REPORT_READ_ROWS = 32;
static constexpr unsigned IPV6_READ_ROWS = 24;

struct report_read {
	unsigned n;		// rows taken
	unsigned next;		// the row shown next
	bool header;		// the header comes first
	u64 flags;		// POS_COUNT_EACH_READ or 0, in every position
	long long pos[REPORT_READ_ROWS];
	union {
		report_row rows[REPORT_READ_ROWS];
		ipv6_row rows6[IPV6_READ_ROWS];
	};
};
// 1.8 KiB (kmalloc-2048) while a read runs, and no more than
// REPORT_READS_MAX of them at once, of both files: 8 KiB however many
// readers there are.
static_assert(sizeof(report_read) <= 2048);
static constexpr u32 REPORT_READS_MAX = HM_READ_SLOTS;

// What makes one file of the iterator: the records it lists and their
// lines.
struct report_file {
	unsigned rows;		// at most, a read
	const char *header;
	bool (*listed)(const mac_statistic &rec);
	void (*take)(report_read *r, const mac_statistic &rec);	// as row n
	void (*count_each)(report_read *r);	// without the count into records
	void (*show)(hm_seq *seq, const report_read *r);	// row next
};

// The kernel's IS_ERR(): the top page of addresses holds the errors.
static bool is_err_ptr(const void *p)
{
	return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-4095L);
}

// One more reader waits for a slot, in turn: a read holds its slot for at
// most one walk of the conntrack table and no user memory, so the wait is
// short, and readers that loop cannot keep a slot from one that waits. A
// fatal signal ends the wait.
static report_read *report_read_alloc()
{
	if (hm_read_slot_take())
		return static_cast<report_read *>(HM_ERR_PTR(-HM_EINTR));
	auto *r = static_cast<report_read *>(hm_kmalloc(sizeof(report_read), HM_GFP_KERNEL));
	if (!r) {
		hm_read_slot_give();
		return static_cast<report_read *>(HM_ERR_PTR(-HM_ENOMEM));
	}
	return r;
}

static void report_read_free(report_read *r)
{
	hm_kfree(r);
	hm_read_slot_give();
}

// Where the latest reads ended, each with the address of the record there,
// so that the next read of each finds its place in a long chain through the
// lookup index rather than from the chain's head: a report of one chain of
// n records would otherwise cost n * n / 64 looks. Only a hint: the
// record must still be there with its serial, or the place is found as
// without it. Of both files, whatever the number of descriptors.
struct report_place {
	u64 pos;	// 0: none
	EtherAddr mac;
};
static constexpr unsigned REPORT_PLACES = 2 * REPORT_READS_MAX;
static report_place report_places[REPORT_PLACES];	// under hostmeter_lock
static unsigned report_place_next;

// The rows at and after position from, in table order, in the report's
// short holds with a yield between them.
static void take_rows(const report_file &f, report_read *r, long long from)
{
	report_cursor c;
	const u64 at = static_cast<u64>(from) & ~POS_COUNT_EACH_READ;
	r->n = 0;
	if (at >= static_cast<u64>(position_of(0, SERIAL_KEY_MAX))) {
		c.chain = static_cast<unsigned>(at >> 48) - 1;
		c.below = SERIAL_KEY_MAX - (at & SERIAL_KEY_MAX) + 1;
		if (c.chain >= STATION_TABLE_HEADS)
			return;
		BhGuard guard(hostmeter_lock);
		for (const report_place &p : report_places) {
			if (p.pos == at) {
				c.at_mac = p.mac;
				c.at_serial = c.below;
				break;
			}
		}
	}
	EtherAddr last{};
	while (report_hold(c, [&](const mac_statistic *rec) {
		if (!f.listed(*rec))
			return true;
		r->pos[r->n] = position_of(c.chain, rec->serial) |
			       static_cast<long long>(r->flags);
		f.take(r, *rec);
		last = rec->mac;
		return ++r->n < f.rows;
	}) && r->n < f.rows)
		hm_cond_resched();
	if (!r->n)
		return;
	BhGuard guard(hostmeter_lock);
	report_places[report_place_next] = report_place{
		.pos = (static_cast<u64>(r->pos[r->n - 1]) & ~POS_COUNT_EACH_READ) + 1,
		.mac = last,
	};
	report_place_next = (report_place_next + 1) % REPORT_PLACES;
}

static void *report_seq_start(const report_file &f, hm_seq *seq, long long *pos)
{
	report_read *r = report_read_alloc();
	if (is_err_ptr(r))
		return r;
	*hm_seq_private(seq) = r;
	r->header = (static_cast<u64>(*pos) & ~POS_COUNT_EACH_READ) == 0;
	r->next = 0;
	r->flags = static_cast<u64>(*pos) & POS_COUNT_EACH_READ;
	if (r->header && !r->flags && !count_into_records()) {
		r->flags = POS_COUNT_EACH_READ;
		// 4.4's seq_read moves past the header by adding one to this,
		// without next(): the state must be in it already.
		*pos |= static_cast<long long>(POS_COUNT_EACH_READ);
	}
	take_rows(f, r, *pos);
	if (!r->header && !r->n)
		return nullptr;
	if (r->flags)
		f.count_each(r);
	return r;
}

static void *report_seq_next(hm_seq *, void *v, long long *pos)
{
	auto *r = static_cast<report_read *>(v);
	if (r->header)
		r->header = false;
	else
		++r->next;
	if (r->next < r->n) {
		*pos = r->pos[r->next];
		return r;
	}
	// The page's rows are done; the next read takes the table up again.
	*pos = r->n ? r->pos[r->n - 1] + 1 :
		      position_of(0, SERIAL_KEY_MAX) | static_cast<long long>(r->flags);
	return nullptr;
}

static void report_seq_stop(hm_seq *seq, void *)
{
	void **priv = hm_seq_private(seq);
	if (*priv)
		report_read_free(static_cast<report_read *>(*priv));
	*priv = nullptr;
}

static int report_seq_show(const report_file &f, hm_seq *seq, void *v)
{
	const auto *r = static_cast<const report_read *>(v);
	if (r->header)
		hm_seq_puts(seq, f.header);
	else
		f.show(seq, r);
	return 0;
}

// /proc/mac: the stations with an IPv4 address, both families' totals.
static const report_file mac_file = {
	.rows = REPORT_READ_ROWS,
	.header = report_header,
	.listed = [](const mac_statistic &rec) { return !rec.ip.is_zero(); },
	.take = [](report_read *r, const mac_statistic &rec) { r->rows[r->n] = row_of(rec); },
	.count_each = [](report_read *r) { count_connections(r->rows, r->n); },
	.show = [](hm_seq *seq, const report_read *r) {
		const report_row &row = r->rows[r->next];
		char mac_text[18];
		char ip_text[16];
		format_mac(row.mac, mac_text);
		format_ipv4(row.ip, ip_text);
		hm_seq_printf(seq, "%s %s %16llu %16llu %16llu %16llu %16u\n", mac_text,
			      ip_text, static_cast<unsigned long long>(row.up_bytes),
			      static_cast<unsigned long long>(row.up_pkts),
			      static_cast<unsigned long long>(row.down_bytes),
			      static_cast<unsigned long long>(row.down_pkts),
			      static_cast<unsigned>(row.conn));
	},
};

// /proc/hostmeter_ipv6: the stations with IPv6 traffic, its share alone.
static const report_file ipv6_file = {
	.rows = IPV6_READ_ROWS,
	.header = ipv6_header,
	.listed = ipv6_listed,
	.take = [](report_read *r, const mac_statistic &rec) { r->rows6[r->n] = ipv6_row_of(rec); },
	.count_each = [](report_read *r) { count_connections(r->rows6, r->n); },
	.show = [](hm_seq *seq, const report_read *r) { ipv6_show_row(seq, r->rows6[r->next]); },
};

const hm_seq_ops mac_seq_ops = {
	.start = [](hm_seq *seq, long long *pos) { return report_seq_start(mac_file, seq, pos); },
	.next = report_seq_next,
	.stop = report_seq_stop,
	.show = [](hm_seq *seq, void *v) { return report_seq_show(mac_file, seq, v); },
};

const hm_seq_ops ipv6_seq_ops = {
	.start = [](hm_seq *seq, long long *pos) { return report_seq_start(ipv6_file, seq, pos); },
	.next = report_seq_next,
	.stop = report_seq_stop,
	.show = [](hm_seq *seq, void *v) { return report_seq_show(ipv6_file, seq, v); },
};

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

// procfs gives no reason for a file it cannot create; memory is the one
// it can have here, where the names are the module's own.
hm_proc_entry *proc_create_logged(const char *name, u16 mode, const hm_proc_ops *ops)
{
	hm_proc_entry *e = hm_proc_create(name, mode, ops);
	if (!e)
		hm_printk(HM_LOG_ERR, "hostmeter: cannot create /proc/%s: %d\n", name, -HM_ENOMEM);
	return e;
}

// False without /proc/mac, and then no file is left. Without
// /proc/hostmeter_report the module runs on.
bool hostmeter_proc_init()
{
	write_once(hostmeter_report, 0);
	report_hold_records_most = 0;
	// Mode 0: 0444, so only a writer that may override permissions can
	// send deny commands.
	proc_mac = proc_create_logged("mac", 0, &mac_proc_ops);
	if (!proc_mac)
		return false;
	proc_report_entry = proc_create_logged("hostmeter_report", 0644, &hostmeter_proc_fops);
	return true;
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
