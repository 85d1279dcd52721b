// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_offload.cpp - connections that a fast path forwards past the hook.
//
// Once an nftables flowtable (or the hardware behind it) has taken a
// connection, its packets never reach the forward hook; conntrack's
// accounting is what still sees them, when the flowtable has the `counter`
// flag and nf_conntrack_acct is on. A thread of its own walks the conntrack
// table every OFFLOAD_SCAN_MS, one bucket per hold, keeps each offloaded
// connection's counters as last seen, and credits what they grew by to the
// station whose IPv4 address the connection has (its original source, or
// its reply source for a connection opened towards a forwarded port).
//
// Where a connection's count starts: a second forward hook, after the
// flowtable's rule, sees the packet that made the flowtable take it (the
// main hook counted it, and conntrack's counters include it) and queues
// the counters as they stand then; the thread credits what they grow by
// from there. Packets the fast path gives back one by one pass both hooks
// and are taken out of what it credits. The second hook is registered once
// the first offloaded connection is seen, so a router without flowtables
// pays nothing for it; connections offloaded before it (or past its
// queue) are counted from the first scan that sees them, and the bytes
// before that scan are not counted. What it cannot attribute (no
// accounting, counters that do not move, past the bound, no station with
// the address, IPv6) is counted in /proc/hostmeter_offload and logged once.
#include "hostmeter.h"

namespace {

// One scan a second: the bytes lost at a connection's start are what it
// moves in under a second, and the walk costs one pass over the table.
constexpr unsigned OFFLOAD_SCAN_MS = 1000;

// A flowtable ends a flow that sent nothing for 30 seconds (its default
// timeout), and conntrack then takes it back: a flow still offloaded whose
// counters have not moved for longer carries packets that nobody counts, so
// the flowtable has no `counter` flag (or the hardware gives no counters).
constexpr u32 OFFLOAD_STILL_SCANS = 35;

// Credits per hold of hostmeter_lock: two lookups each.
constexpr unsigned OFFLOAD_HOLD_FLOWS = 64;

// Packets of the second hook waiting for the thread: a connection's first
// (one per connection offloaded), and those given back to the slow path.
// Past it a connection counts from its first scan.
constexpr u32 OFFLOAD_QUEUE = 256;
constexpr unsigned OFFLOAD_DRAIN_BATCH = 16;

// One offloaded connection: its counters as last credited, and as seen in
// the scan now running. Only the thread touches these records.
struct offload_flow {
	u64 id;
	u64 bytes[2];
	u64 pkts[2];
	u64 seen_bytes[2];
	u64 seen_pkts[2];
	u32 orig_src;
	u32 reply_src;
	u32 ports;
	u32 still;	// scans since the counters last moved
	u32 next;	// chain link: a record's index, or NO_FLOW
	u32 scan;	// the scan that last saw it
	u8 proto;
	u8 fresh;	// first seen in this scan: nothing to credit yet
	u8 ending;	// no longer offloaded: credited one last time
	u8 exact;	// the counters at offload are known
};

// A packet of the second hook: the connection's counters as it passed,
// and the packets of the same connection that followed it on the slow
// path before the thread came (added up in place, so that a connection
// the fast path gives back packet by packet takes one entry, not many).
struct offload_event {
	hm_ct_flow flow;
	u32 len;
	u32 dir;
	u32 more_bytes[2];
	u32 more_pkts[2];
};

// How far back the second hook looks for its connection's entry.
constexpr u32 OFFLOAD_QUEUE_MERGE = 8;

constexpr u32 NO_FLOW = ~u32{0};

// A station's IPv4 address and Ethernet address, copied at each scan.
struct addr_entry {
	u32 ip;
	EtherAddr mac;
};

// Why a flow is not attributed; each is logged once per load.
enum unattributed_reason : u32 {
	NO_ACCT = 1,
	STILL = 2,
	FULL = 4,
};

// The bound: as many connections as stations (max_stations), in one
// allocation made at load where the kernel has flowtables. At the default
// of 2048, on the 32-bit target as on 64 bits: 2048 x 104 B records +
// 2048 x 4 B chain heads + 2048 x 4 B pending indexes + 4096 x 12 B
// address slots + 272 x 88 B queued packets, 295 KiB.
static_assert(sizeof(offload_flow) == 104);
static_assert(sizeof(offload_event) == 88);
static_assert(sizeof(addr_entry) == 12);
struct offload_state {
	void *mem;
	offload_flow *flows;
	u32 *heads;
	u32 *pending;
	addr_entry *addrs;
	offload_event *queue;	// a ring, guarded by hostmeter_lock
	offload_event *drained;	// OFFLOAD_DRAIN_BATCH, the thread's
	u32 queue_head;		// guarded by hostmeter_lock
	u32 queue_len;		// guarded by hostmeter_lock
	u32 queue_full;		// packets not queued since load; by the lock
	bool hook;		// the second hook is registered
	u32 limit;
	u32 head_mask;
	u32 addr_bits;
	u32 free;	// first unused record, or NO_FLOW
	u32 used;
	u32 key;
	u32 scan;
	u32 npending;
	u32 unattributed;	// flows of the scan now running
	u32 reasons;		// of the scan now running
	u32 logged;		// reasons logged since load
};

offload_state st;

// Read by /proc/hostmeter_offload without a lock.
u32 offload_tracked;
u32 offload_unattributed;

hm_task *offload_task;
hm_proc_entry *proc_offload;

constexpr u32 pow2_at_least(u32 n, u32 min)
{
	u32 v = min;
	while (v < n)
		v *= 2;
	return v;
}

u32 flow_hash(u64 id)
{
	return hm_hash_words(static_cast<u32>(id), static_cast<u32>(id >> 32), st.key) &
	       st.head_mask;
}

// ---- Stations by address ------------------------------------------------

addr_entry *addr_slot(u32 ip)
{
	const u32 mask = (u32{1} << st.addr_bits) - 1;
	u32 k = (ip * 0x9e3779b1u) >> (32 - st.addr_bits);
	while (st.addrs[k].ip != 0 && st.addrs[k].ip != ip)
		k = (k + 1) & mask;
	return &st.addrs[k];
}

// The stations' addresses as they are now, one chain per hold. A station
// that shares its address with another loses to the first one copied.
void addrs_copy()
{
	for (u32 k = 0; k < (u32{1} << st.addr_bits); ++k)
		st.addrs[k] = addr_entry{};
	u32 n = 0;
	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		{
			BhGuard guard(hostmeter_lock);
			for (hlist_node *node = mac[i].first; node; node = node->next) {
				const mac_statistic *rec = station_of(node);
				// Half the slots at most stay free: the probes end.
				if (rec->ip.is_zero() || n == st.limit)
					continue;
				addr_entry *e = addr_slot(rec->ip.raw);
				if (e->ip == 0) {
					*e = addr_entry{rec->ip.raw, rec->mac};
					++n;
				}
			}
		}
		hm_cond_resched();
	}
}

// ---- The flow records ---------------------------------------------------

offload_flow *flow_find(const hm_ct_flow *f)
{
	for (u32 i = st.heads[flow_hash(f->id)]; i != NO_FLOW; i = st.flows[i].next) {
		offload_flow *r = &st.flows[i];
		// An entry freed and reused at the same place is a new flow.
		if (r->id == f->id && r->orig_src == f->orig_src && r->reply_src == f->reply_src &&
		    r->ports == f->ports && r->proto == f->proto)
			return r;
	}
	return nullptr;
}

offload_flow *flow_add(const hm_ct_flow *f, bool exact)
{
	if (st.free == NO_FLOW)
		return nullptr;
	const u32 i = st.free;
	offload_flow *r = &st.flows[i];
	st.free = r->next;
	*r = offload_flow{};
	r->id = f->id;
	r->orig_src = f->orig_src;
	r->reply_src = f->reply_src;
	r->ports = f->ports;
	r->proto = f->proto;
	r->fresh = 1;
	r->exact = exact;
	for (unsigned d = 0; d < 2; ++d) {
		r->bytes[d] = f->bytes[d];
		r->pkts[d] = f->pkts[d];
	}
	const u32 h = flow_hash(f->id);
	r->next = st.heads[h];
	st.heads[h] = i;
	++st.used;
	return r;
}

void not_attributed(u32 reason)
{
	++st.unattributed;
	st.reasons |= reason;
}

void flow_seen(offload_flow *r, const hm_ct_flow *f)
{
	r->scan = st.scan;
	for (unsigned d = 0; d < 2; ++d) {
		r->seen_bytes[d] = f->bytes[d];
		r->seen_pkts[d] = f->pkts[d];
	}
	st.pending[st.npending++] = static_cast<u32>(r - st.flows);
}

// Inside the bucket's protected section: no lock of ours is taken here
// (the report takes the bucket locks inside no hold of hostmeter_lock
// either), the credit waits for the bucket's end.
void flow_visit(void *, const hm_ct_flow *f)
{
	if (!f->offloaded) {
		// Given back to the slow path since the last scan: what it
		// forwarded until then is collected, and the record goes.
		offload_flow *r = f->has_acct ? flow_find(f) : nullptr;
		if (r && r->scan != st.scan) {
			r->ending = 1;
			flow_seen(r, f);
		}
		return;
	}
	if (!f->has_acct) {
		not_attributed(NO_ACCT);
		return;
	}
	offload_flow *r = flow_find(f);
	if (!r) {
		r = flow_add(f, false);
		if (!r) {
			not_attributed(FULL);
			return;
		}
	}
	if (r->scan != st.scan)	// else seen twice: the table was resized
		flow_seen(r, f);
}

// The station of a flow and which of its directions is the upload: the
// original source's, or the reply source's for a connection opened from
// the WAN. Null when neither address is a station's.
const addr_entry *station_of_flow(const offload_flow &r, unsigned *up_dir)
{
	const addr_entry *e = r.orig_src ? addr_slot(r.orig_src) : nullptr;
	if (e && e->ip) {
		*up_dir = HM_IP_CT_DIR_ORIGINAL;
		return e;
	}
	e = r.reply_src ? addr_slot(r.reply_src) : nullptr;
	if (e && e->ip) {
		*up_dir = HM_IP_CT_DIR_REPLY;
		return e;
	}
	return nullptr;
}

// Adds bytes and packets by direction to the flow's station; false when
// it has none.
bool station_credit_locked(const offload_flow &r, const u64 (&db)[2], const u64 (&dp)[2],
			   bool moved)
{
	unsigned up = 0;
	const addr_entry *e = station_of_flow(r, &up);
	mac_statistic *rec = e ? statistic_get_by_mac(nullptr, mac, e->mac, 0) : nullptr;
	if (!rec)
		return false;
	if (!moved)
		return true;
	const unsigned down = up ^ 1;
	rec->up_bytes += db[up];
	rec->up_pkts += dp[up];
	rec->down_bytes += db[down];
	rec->down_pkts += dp[down];
	rec->last_seen = now_seconds();
	return true;
}

// The growth of one flow's counters since the last scan, credited to its
// station. Counters below what was taken out for a packet given back
// (read before that packet was) credit nothing until they pass it again.
void flow_credit_locked(offload_flow &r)
{
	u64 db[2], dp[2];
	bool moved = false;
	for (unsigned d = 0; d < 2; ++d) {
		const bool behind = r.seen_bytes[d] < r.bytes[d] || r.seen_pkts[d] < r.pkts[d];
		db[d] = behind ? 0 : r.seen_bytes[d] - r.bytes[d];
		dp[d] = behind ? 0 : r.seen_pkts[d] - r.pkts[d];
		moved = moved || db[d] || dp[d];
		if (!behind) {
			r.bytes[d] = r.seen_bytes[d];
			r.pkts[d] = r.seen_pkts[d];
		}
	}
	const bool fresh = r.fresh;
	r.fresh = 0;
	if (r.ending)
		r.still = 0;
	if (moved || fresh)
		r.still = 0;
	else if (r.still < OFFLOAD_STILL_SCANS)
		++r.still;
	if (r.still == OFFLOAD_STILL_SCANS) {
		not_attributed(STILL);
		return;
	}

	if (!station_credit_locked(r, db, dp, moved))
		not_attributed(0);
}

// The bucket's flows credited, a bounded number per hold.
void credit_pending()
{
	for (u32 done = 0; done < st.npending;) {
		{
			BhGuard guard(hostmeter_lock);
			for (unsigned k = 0; k < OFFLOAD_HOLD_FLOWS && done < st.npending; ++k)
				flow_credit_locked(st.flows[st.pending[done++]]);
		}
		if (done < st.npending)
			hm_cond_resched();
	}
	st.npending = 0;
}

// Records that this scan did not see (their connection is gone) or saw
// given back to the slow path.
void flows_expire()
{
	for (u32 h = 0; h <= st.head_mask; ++h) {
		u32 *link = &st.heads[h];
		while (*link != NO_FLOW) {
			offload_flow &r = st.flows[*link];
			if (r.scan == st.scan && !r.ending) {
				link = &r.next;
				continue;
			}
			const u32 i = *link;
			*link = r.next;
			r.next = st.free;
			st.free = i;
			--st.used;
		}
	}
}

void log_reasons()
{
	const u32 fresh = st.reasons & ~st.logged;
	st.logged |= st.reasons;
	if (fresh & NO_ACCT)
		hm_printk(HM_LOG_DEFAULT,
			  "hostmeter: offloaded flows without conntrack accounting are not "
			  "counted (set net.netfilter.nf_conntrack_acct=1)\n");
	if (fresh & STILL)
		hm_printk(HM_LOG_DEFAULT,
			  "hostmeter: offloaded flows whose counters do not move are not "
			  "counted (give the flowtable the counter flag)\n");
	if (fresh & FULL)
		hm_printk(HM_LOG_DEFAULT,
			  "hostmeter: more than %u offloaded flows: the others are not counted\n",
			  st.limit);
}

// The second hook, in softirq: queued for the thread, or dropped when the
// queue is full (the connection then counts from its first scan).
void offload_packet(const hm_ct_flow *f, unsigned int dir, u32 len)
{
	dir &= 1;
	SoftirqGuard guard(hostmeter_lock);
	for (u32 k = 0; k < st.queue_len && k < OFFLOAD_QUEUE_MERGE; ++k) {
		offload_event &ev =
			st.queue[(st.queue_head + st.queue_len - 1 - k) % OFFLOAD_QUEUE];
		if (ev.flow.id == f->id && ev.flow.ports == f->ports &&
		    ev.flow.orig_src == f->orig_src) {
			ev.more_bytes[dir] += len;
			ev.more_pkts[dir] += 1;
			return;
		}
	}
	if (st.queue_len == OFFLOAD_QUEUE) {
		write_once(st.queue_full, st.queue_full + 1);
		return;
	}
	st.queue[(st.queue_head + st.queue_len++) % OFFLOAD_QUEUE] =
		offload_event{*f, len, dir, {0, 0}, {0, 0}};
}

// One packet of the second hook. The first of a connection sets where its
// count starts; a later one was given back to the slow path, where the
// main hook counted it, so it is taken out of what the thread credits. A
// record that the walk made before the first packet came through the queue
// is credited what it missed between the two.
void event_apply_locked(const offload_event &ev)
{
	const hm_ct_flow &f = ev.flow;
	if (!f.has_acct || f.l3num != HM_AF_INET)
		return;	// the walk counts these as not attributed
	offload_flow *r = flow_find(&f);
	if (!r) {
		r = flow_add(&f, true);
		if (!r)
			return;	// past the bound: the walk counts it
		r->fresh = 0;
		for (unsigned d = 0; d < 2; ++d) {
			r->bytes[d] += ev.more_bytes[d];
			r->pkts[d] += ev.more_pkts[d];
		}
		return;
	}
	if (!r->exact) {
		r->exact = 1;
		u64 db[2], dp[2];
		bool moved = false;
		for (unsigned d = 0; d < 2; ++d) {
			const u64 start_bytes = f.bytes[d] + ev.more_bytes[d];
			const u64 start_pkts = f.pkts[d] + ev.more_pkts[d];
			db[d] = r->bytes[d] > start_bytes ? r->bytes[d] - start_bytes : 0;
			dp[d] = r->pkts[d] > start_pkts ? r->pkts[d] - start_pkts : 0;
			moved = moved || db[d] || dp[d];
		}
		station_credit_locked(*r, db, dp, moved);
		return;
	}
	r->bytes[ev.dir] += ev.len;
	r->pkts[ev.dir] += 1;
	for (unsigned d = 0; d < 2; ++d) {
		r->bytes[d] += ev.more_bytes[d];
		r->pkts[d] += ev.more_pkts[d];
	}
}

// The queue, a batch per hold of the lock.
void drain_queue()
{
	for (unsigned n = OFFLOAD_DRAIN_BATCH; n == OFFLOAD_DRAIN_BATCH;) {
		{
			BhGuard guard(hostmeter_lock);
			n = 0;
			while (n < OFFLOAD_DRAIN_BATCH && st.queue_len) {
				st.drained[n++] = st.queue[st.queue_head];
				st.queue_head = (st.queue_head + 1) % OFFLOAD_QUEUE;
				--st.queue_len;
			}
			for (unsigned i = 0; i < n; ++i)
				event_apply_locked(st.drained[i]);
		}
		hm_cond_resched();
	}
}

// One bucket per protected section, a yield after each.
void offload_scan()
{
	++st.scan;
	st.unattributed = 0;
	st.reasons = 0;
	addrs_copy();
	drain_queue();
	for (u32 j = 0; hm_ct_walk_offloaded(j, flow_visit, nullptr); ++j) {
		credit_pending();
		hm_cond_resched();
	}
	flows_expire();
	write_once(offload_tracked, st.used);
	write_once(offload_unattributed, st.unattributed);
	log_reasons();
	// The first offloaded connection brings the second hook; it stays.
	if (st.used && !st.hook)
		st.hook = hm_offload_hook_register(offload_packet) == 0;
}

int offload_thread(void *)
{
	while (!hm_kthread_should_stop()) {
		offload_scan();
		hm_msleep(OFFLOAD_SCAN_MS);
	}
	return 0;
}

// ---- /proc/hostmeter_offload ----------------------------------------------

int offload_show(hm_seq *seq, void *)
{
	hm_seq_printf(seq, "tracked %u\nunattributed %u\nlimit %u\nqueue_full %u\n",
		      read_once(offload_tracked), read_once(offload_unattributed), st.limit,
		      read_once(st.queue_full));
	return 0;
}

int offload_open(hm_inode *, hm_file *file)
{
	return hm_single_open(file, offload_show, 0);
}

const hm_proc_ops offload_proc_ops = {
	.open = offload_open,
	.write = nullptr,
	.seq_lseek = 1,
	.seq_ops = nullptr,
};

bool state_alloc(u32 limit)
{
	const u32 heads = pow2_at_least(limit, STATION_INDEX_MIN_HEADS);
	const u32 addr_bits = [limit] {
		u32 bits = 4;
		while ((u32{1} << bits) < 2 * limit)
			++bits;
		return bits;
	}();
	static_assert(sizeof(offload_flow) % alignof(addr_entry) == 0);
	static_assert(sizeof(offload_event) % alignof(offload_flow) == 0);
	const size_t size = size_t{OFFLOAD_QUEUE + OFFLOAD_DRAIN_BATCH} * sizeof(offload_event) +
			    size_t{limit} * sizeof(offload_flow) +
			    (size_t{1} << addr_bits) * sizeof(addr_entry) +
			    size_t{heads} * sizeof(u32) + size_t{limit} * sizeof(u32);
	st = offload_state{};
	st.mem = hm_kvmalloc(size);
	if (!st.mem)
		return false;
	st.queue = static_cast<offload_event *>(st.mem);
	st.drained = st.queue + OFFLOAD_QUEUE;
	st.flows = reinterpret_cast<offload_flow *>(st.drained + OFFLOAD_DRAIN_BATCH);
	st.addrs = reinterpret_cast<addr_entry *>(st.flows + limit);
	st.heads = reinterpret_cast<u32 *>(st.addrs + (size_t{1} << addr_bits));
	st.pending = st.heads + heads;
	st.limit = limit;
	st.head_mask = heads - 1;
	st.addr_bits = addr_bits;
	for (u32 h = 0; h < heads; ++h)
		st.heads[h] = NO_FLOW;
	for (u32 i = 0; i < limit; ++i)
		st.flows[i].next = i + 1 < limit ? i + 1 : NO_FLOW;
	st.free = 0;
	hm_get_random_bytes(&st.key, sizeof(st.key));
	return true;
}

} // namespace

// Where the kernel has no flowtables (4.4) nothing is started and the file
// does not exist: every packet reaches the hook. Without memory or a
// thread the module runs as it would there, and says so.
void offload_start()
{
	write_once(offload_tracked, u32{0});
	write_once(offload_unattributed, u32{0});
	if (!hm_ct_offload_supported())
		return;
	if (!state_alloc(station_limit)) {
		hm_printk(HM_LOG_ERR, "hostmeter: no memory for offloaded flows: not counted\n");
		return;
	}
	hm_task *task = nullptr;
	if (hm_kthread_create(offload_thread, nullptr, "hostmeter_offl", &task) != 0) {
		hm_printk(HM_LOG_ERR, "hostmeter: no thread for offloaded flows: not counted\n");
		hm_kvfree(st.mem);
		st = offload_state{};
		return;
	}
	offload_task = task;
	proc_offload = hm_proc_create("hostmeter_offload", 0444, &offload_proc_ops);
	hm_wake_up_process(task);
}

void offload_stop()
{
	if (offload_task) {
		hm_kthread_stop(offload_task);
		offload_task = nullptr;
	}
	// Returns once no packet is inside it.
	if (st.hook)
		hm_offload_hook_unregister();
	if (proc_offload) {
		hm_proc_remove("hostmeter_offload");
		proc_offload = nullptr;
	}
	hm_kvfree(st.mem);
	st = offload_state{};
}
