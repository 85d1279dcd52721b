// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_offload.cpp - connections that a fast path forwards past the hook.
//
// Once an nftables flowtable (or the hardware behind it) has taken a
// connection, its packets never reach the forward hook; conntrack's
// accounting is what still sees them, when the flowtable has the `counter`
// flag and nf_conntrack_acct is on. The module credits the growth of an
// offloaded connection's counters to the station whose IPv4 address the
// connection has (its original source, or its reply source for one opened
// towards a forwarded port).
//
// Where a connection's count starts: a second IPv4 forward hook, after
// every other (the flowtable's rule has run), sees the packet that made the
// flowtable take the connection. The glue registers it once nf_flow_table,
// whose code every fast path is, has come, and keeps it until unload. The main hook counted that packet and conntrack's counters
// include it: the record made from it starts there. Every other packet
// pays a bit test and a test of its TCP state in it. Packets that the flowtable sends back to the
// slow path while the connection is still marked offloaded (after its
// teardown, before the flowtable's gc) pass both hooks: the main hook
// counts them, and the record's start moves by what conntrack added. A
// FIN or RST ends the fast path too, but the flowtable's teardown clears
// the mark before it gives that packet back: the second hook also sees the
// packets of closing TCP connections, and those of a connection with a
// record end its credit at that packet.
//
// Where it ends: each record holds a reference to its connection, so that
// a connection that ends between two scans is still read, from its last
// counters, by the scan after it. A thread of its own reads every record
// each OFFLOAD_SCAN_MS, a bounded number per hold of the lock, and walks
// the conntrack table, one bucket per hold, for offloaded connections that
// it has no record of (offloaded before the module was loaded, or past the
// hook's queue): those count from that scan on.
//
// A denied station's packets are dropped by the hook, which the fast
// path passes by: when its address is denied, and at each scan, its
// offloaded connections are ended, so that their next packets come the
// slow way and meet the deny; the second hook ends one that the flowtable
// takes afterwards at the packet that made it take it.
//
// A flowtable without the `counter` flag leaves conntrack's counters
// where they were. A TCP flow's payload is then read from the sequence
// numbers that conntrack's window tracking held when the flowtable took it
// and holds again after the flowtable gives it back (the fast path moves
// neither; the teardown makes the tracking learn them anew from the next
// packet), less what the slow path carried since: credited once, at its
// end. 32 bits: a direction that moves 3 GiB or more in one offloaded
// stretch is read modulo 4 GiB, or not at all.
//
// What it cannot attribute (no accounting, counters that do not move,
// past the bound, no station with the address, IPv6) is counted in
// /proc/hostmeter_offload, and the causes that the router's configuration
// can mend are logged once.
#include "hostmeter.h"

namespace {

// One scan a second: what a connection the hook did not see offloaded
// loses is what it moves in under a second.
constexpr unsigned OFFLOAD_SCAN_MS = 1000;
// While an allowance is near its end, the records are read and credited
// this often in between, so that a pool's members run at most this long
// past its end through the fast path.
constexpr unsigned OFFLOAD_NEAR_SCAN_MS = 100;
static_assert(OFFLOAD_SCAN_MS % OFFLOAD_NEAR_SCAN_MS == 0);

// A flowtable ends a flow that sent nothing for its protocol's timeout (30
// seconds by default, raised by owners for long-idle UDP), and conntrack
// then takes it back: a flow still offloaded whose counters have not moved
// for longer carries packets that nobody counts, so the flowtable has no
// `counter` flag (or the hardware gives no counters). The margin covers
// the flowtable's gc, once a second, and the scan's own second.
constexpr u32 OFFLOAD_STILL_MARGIN = 5;

// Once a TCP flow has shown a flowtable without the counter flag (its
// sequence numbers moved past its counters), a flow that cannot be read so
// (UDP) and whose counters have not moved for this many scans since it was
// taken is one of that flowtable's: not attributed, and logged, within 5 s
// of the packet that made the flowtable take it (a second of the queue,
// three scans).
constexpr u32 OFFLOAD_UNREAD_SCANS = 3;

// A TCP flow given back by a flowtable without counters waits this many
// scans at most for a packet that teaches conntrack its sequence numbers
// again (one the gc let go after its timeout may send nothing more).
constexpr u32 OFFLOAD_SEQ_WAIT = 60;

// A sequence number this far past its start is taken for one behind it
// (a retransmission re-learnt first; a window is at most 1 GiB): a
// direction reads up to 3 GiB of an offloaded stretch.
constexpr u32 SEQ_BEHIND = 0xC0000000;

// Records read and credited per hold of hostmeter_lock: two lookups each.
constexpr unsigned OFFLOAD_HOLD_FLOWS = 64;

// Packets of the second hook waiting for the thread, each with a reference
// to its connection: a connection's first (one per connection offloaded),
// and those given back to the slow path. Past it a connection counts from
// the first scan that finds it.
constexpr u32 OFFLOAD_QUEUE = 256;

// How far back the second hook looks for its connection's entry.
constexpr u32 OFFLOAD_QUEUE_MERGE = 8;

constexpr u32 NO_FLOW = ~u32{0};

// conntrack's accounting, and so the flowtable's, counts an aggregate (a
// GSO or GRO skb) as one packet of its length, where the hook counts the
// segments that it stands for, each with its headers (what the wire
// carries). An offloaded TCP flow's growth is turned into segments from
// its payload and the flow's MSS: each aggregate but its last segment is
// full, so the estimate is short by less than a header per aggregate
// (0.02% of a 4 MB bulk transfer over veth, measured). Without the hook's
// packet the headers and MTU are Linux's defaults: IPv4 and TCP with
// timestamps (52 bytes, 72 over IPv6) on a 1500-byte MTU.
constexpr u16 DEFAULT_SEG_HDR = 52;
constexpr u16 DEFAULT_SEG_HDR6 = 72;
constexpr u16 DEFAULT_MTU = 1500;
constexpr u8 PROTO_TCP = 6;

// One offloaded connection, with a reference to it: its counters where the
// station's credit stands. Only the thread changes these records, under
// hostmeter_lock; the second hook looks them up under it.
struct offload_flow {
	hm_ct_ref *ref;
	u64 id;
	u64 bytes[2];
	u64 pkts[2];
	u32 orig_src;
	u32 reply_src;
	u32 still;	// scans since the counters last moved
	u32 next;	// chain link: a record's index, or NO_FLOW
	u16 seg_hdr;	// headers each TCP segment repeats; 0: not TCP
	u16 mss[2];	// by direction
	EtherAddr ha[2];	// by direction its sender's, from the hook's packet
	u8 ha_known;	// bit 1 << direction: ha[direction] is known; and
			// STATION_SEEN, with STATION_REPLY for the reply's
			// sender: the end that was a station at a credit
	u8 v6;		// an IPv6 connection: its station's IPv6 share too
	u8 in_use;
	u8 ending;	// given back or gone: credited for the last time
	u8 closed;	// a packet given back: credited up to it, kept until
			// the flowtable lets the connection go
	u8 exact;	// the counters at offload are known
	u8 by_seq;	// TCP whose counters have not moved while offloaded:
			// read at its end by its sequence numbers, from seq
	u8 counted;	// its counters moved since it was taken
	u32 seq[2];	// by direction td_end where its credit starts
};

// A packet of the second hook: the connection's counters as it passed,
// and the packets of the same connection that followed it on the slow
// path before the thread came (added up in place, so that a connection
// the fast path gives back packet by packet takes one entry, not many).
// flow.offloaded 0: a packet of a closing connection, given back after
// the flowtable's teardown.
struct offload_event {
	hm_ct_flow flow;
	hm_ct_ref *ref;
	u32 len;
	u32 dir;
	u64 more_bytes[2];	// a drain can be seconds apart: past 4 GiB
	u64 more_pkts[2];
};

// A station's IPv4 address and Ethernet address, copied at each scan into
// the spare of two tables, which then becomes the one that lookups read:
// the second hook and a deny read it under hostmeter_lock while the next
// is built.
struct addr_entry {
	u32 ip;
	EtherAddr mac;
};

constexpr u8 STATION_SEEN = 4;
constexpr u8 STATION_REPLY = 8;

// Why a flow is not attributed; each is logged once per load.
enum unattributed_reason : u32 {
	NO_ACCT = 1,
	STILL = 2,
	FULL = 4,
};

// The bound: as many connections as stations (max_stations), in one
// allocation made at load where the kernel has flowtables, and as many
// conntrack entries held (plus one per queued packet). At the default of
// 2048, on 64 bits: 2048 x 104 B records + 2048 x 4 B chain heads + 2 x
// 4096 x 12 B address slots + 256 x 144 B queued packets, 346 KiB (less on
// the 32-bit target); the entries held are those the flowtable holds
// anyway, kept at most two scans longer.
static_assert(sizeof(offload_flow) <= 104);
static_assert(sizeof(offload_event) <= 144);
static_assert(sizeof(addr_entry) == 12);
struct offload_state {
	void *mem;
	offload_flow *flows;
	u32 *heads;
	addr_entry *addrs;	// read under hostmeter_lock
	addr_entry *addrs_next;	// the thread's alone
	offload_event *queue;	// a ring, guarded by hostmeter_lock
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
	u32 unattributed;	// flows of the scan now running
	u32 reasons;		// of the scan now running
	u32 logged;		// reasons logged since load
	// The walk takes in connections it has no record of only when the
	// hook may have missed them: at its first pass (offloaded before
	// load), after the queue was full, and after a walk past the bound. Else a connection whose first
	// packet is still queued would start at the walk, not at the packet.
	bool adopt;
	u32 adopt_full;		// queue_full when adopt was last decided
	// References to give back once the lock is dropped: a hold's queue
	// and records.
	hm_ct_ref *put_later[OFFLOAD_QUEUE + OFFLOAD_HOLD_FLOWS];
	u32 nput;
	// Connections of denied stations to end once the lock is dropped,
	// each with a reference of its own: a hold's records, or a bucket's.
	hm_ct_ref *kill_later[OFFLOAD_HOLD_FLOWS];
	u32 nkill;
	// Stations that a flow brought back in a hold, to announce after it
	// as the hook does (past the list, a flow waits for the next scan).
	EtherAddr back[OFFLOAD_HOLD_FLOWS];
	bool back_event[OFFLOAD_HOLD_FLOWS];
	u32 nback;
	bool back_line;		// an online line queued in the hold
	// In the credits between two scans while an allowance is near its end.
	bool between_scans;
	// The last TCP flow that showed its flowtable's kind showed one
	// without the counter flag.
	bool counterless;
};

offload_state st;

// Read by /proc/hostmeter_offload without a lock.
u32 offload_tracked;
u32 offload_unattributed;
u32 offload_scans;	// since load: a reader can wait for the next one

} // namespace

u32 offload_copy_steps_most;

namespace {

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

void put_later(hm_ct_ref *ref)
{
	if (ref)
		st.put_later[st.nput++] = ref;
}

// Outside hostmeter_lock: the last reference frees the entry.
void put_now()
{
	for (u32 i = 0; i < st.nput; ++i)
		hm_ct_put(st.put_later[i]);
	st.nput = 0;
}

// A reference of its own to an entry that a record or a queued packet
// holds; false when the hold's list is full (the next scan has it).
bool kill_later(hm_ct_ref **list, u32 *n, u64 id)
{
	if (*n == OFFLOAD_HOLD_FLOWS)
		return false;
	hm_ct_flow f{};
	f.id = id;
	hm_ct_ref *ref = hm_ct_hold(&f);
	if (ref)
		list[(*n)++] = ref;
	return true;
}

// Outside hostmeter_lock and any bucket's section.
void kill_now(hm_ct_ref **list, u32 *n)
{
	for (u32 i = 0; i < *n; ++i) {
		hm_ct_kill(list[i]);
		hm_ct_put(list[i]);
	}
	*n = 0;
}

// ---- Stations by address ------------------------------------------------

// Keyed, as a LAN host chooses its addresses. Caller holds hostmeter_lock.
const addr_entry *addr_find(u32 ip)
{
	if (!ip)
		return nullptr;
	const u32 mask = (u32{1} << st.addr_bits) - 1;
	u32 k = hm_hash_words(ip, 0, st.key) & mask;
	while (st.addrs[k].ip != 0 && st.addrs[k].ip != ip)
		k = (k + 1) & mask;
	return st.addrs[k].ip ? &st.addrs[k] : nullptr;
}

// Whether one of a connection's ends is station addr (any blocked one,
// denied or in a pool used up, with a null addr): by the Ethernet addresses that the hook's packet showed,
// and by its IPv4 addresses. Caller holds hostmeter_lock.
bool flow_is_of_locked(const EtherAddr *addr, const EtherAddr (&ha)[2], u8 ha_known,
		       u32 orig_src, u32 reply_src)
{
	const auto match = [addr](const EtherAddr &m) {
		return addr ? m == *addr : station_blocked_locked(m);
	};
	for (unsigned d = 0; d < 2; ++d)
		if ((ha_known & (1u << d)) && match(ha[d]))
			return true;
	const addr_entry *e = addr_find(orig_src);
	if (e && match(e->mac))
		return true;
	e = addr_find(reply_src);
	return e && match(e->mac);
}

bool flow_denied_locked(const offload_flow &r)
{
	return blocks_possible() &&
	       flow_is_of_locked(nullptr, r.ha, r.ha_known, r.orig_src, r.reply_src);
}

bool flow_denied_locked(const hm_ct_flow &f)
{
	if (!blocks_possible())
		return false;
	const EtherAddr ha[2] = {EtherAddr::from(f.ha[0]), EtherAddr::from(f.ha[1])};
	return flow_is_of_locked(nullptr, ha, f.ha_known, f.orig_src, f.reply_src);
}

// The stations' addresses as they are now, into the spare table, which
// then takes the other's place. Through the lookup index, whose chains no
// LAN host can aim at: a hold of the lock ends at the first chain's end
// past OFFLOAD_HOLD_FLOWS records. A station that shares its address with
// another loses to the first one copied.
void addrs_copy()
{
	addr_entry *const next = st.addrs_next;
	const u32 mask = (u32{1} << st.addr_bits) - 1;
	for (u32 k = 0; k <= mask; ++k)
		next[k] = addr_entry{};
	u32 n = 0;
	for (u32 i = 0; i <= station_index_mask;) {
		u32 steps = 0;
		{
			BhGuard guard(hostmeter_lock);
			for (u32 seen = 0; i <= station_index_mask && seen < OFFLOAD_HOLD_FLOWS; ++i)
				for (hlist_node *node = station_index[i].first; node;
				     node = node->next) {
					const mac_statistic *rec = station_of_index(node);
					++seen;
					++steps;
					// Half the slots at most stay free: the probes end.
					if (rec->ip.is_zero() || n == st.limit)
						continue;
					u32 k = hm_hash_words(rec->ip.raw, 0, st.key) & mask;
					for (; next[k].ip != 0 && next[k].ip != rec->ip.raw;
					     k = (k + 1) & mask)
						++steps;
					if (next[k].ip == 0) {
						next[k] = addr_entry{rec->ip.raw, rec->mac};
						++n;
					}
				}
		}
		if (steps > offload_copy_steps_most)
			offload_copy_steps_most = steps;
		hm_cond_resched();
	}
	BhGuard guard(hostmeter_lock);
	st.addrs_next = st.addrs;
	st.addrs = next;
}

// ---- The flow records ---------------------------------------------------

// A record holds its entry: an id in a record cannot be another
// connection's while the record lives.
offload_flow *flow_find(u64 id)
{
	for (u32 i = st.heads[flow_hash(id)]; i != NO_FLOW; i = st.flows[i].next)
		if (st.flows[i].id == id)
			return &st.flows[i];
	return nullptr;
}

// Where a TCP flow's reading by its sequence numbers starts.
void flow_seq_start(offload_flow *r, const hm_ct_flow *f)
{
	r->by_seq = f->proto == PROTO_TCP && f->seq_known;
	r->seq[0] = f->seq_end[0];
	r->seq[1] = f->seq_end[1];
}

// Takes ref (the record's from now on); null when the bound is reached.
offload_flow *flow_add(const hm_ct_flow *f, hm_ct_ref *ref, bool exact)
{
	if (st.free == NO_FLOW)
		return nullptr;
	const u32 i = st.free;
	offload_flow *r = &st.flows[i];
	st.free = r->next;
	*r = offload_flow{};
	r->ref = ref;
	r->id = f->id;
	r->orig_src = f->orig_src;
	r->reply_src = f->reply_src;
	for (unsigned d = 0; d < 2; ++d)
		r->ha[d] = EtherAddr::from(f->ha[d]);
	r->ha_known = f->ha_known & 3;
	r->v6 = f->l3num == HM_AF_INET6;
	r->in_use = 1;
	r->exact = exact;
	flow_seq_start(r, f);
	if (f->proto == PROTO_TCP) {
		r->seg_hdr = f->seg_hdr ? f->seg_hdr
			   : r->v6 ? DEFAULT_SEG_HDR6 : DEFAULT_SEG_HDR;
		for (unsigned d = 0; d < 2; ++d) {
			const u16 mtu = f->mtu[d] > r->seg_hdr ? f->mtu[d] : DEFAULT_MTU;
			r->mss[d] = mtu > r->seg_hdr ? mtu - r->seg_hdr : 1;
		}
	}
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

// Unlinked, its reference given back after the hold.
void flow_free(offload_flow *r)
{
	const u32 i = static_cast<u32>(r - st.flows);
	u32 *link = &st.heads[flow_hash(r->id)];
	while (*link != i)
		link = &st.flows[*link].next;
	*link = r->next;
	put_later(r->ref);
	*r = offload_flow{};
	r->next = st.free;
	st.free = i;
	--st.used;
}

void not_attributed(u32 reason)
{
	++st.unattributed;
	st.reasons |= reason;
}

// A connection that the walk finds offloaded. Inside the bucket's
// protected section: no lock of ours is taken here (the report takes the
// bucket locks inside no hold of hostmeter_lock either).
void flow_visit(void *, const hm_ct_flow *f)
{
	if (!f->offloaded)
		return;
	if (!f->has_acct) {
		not_attributed(NO_ACCT);
		return;
	}
	offload_flow *r = flow_find(f->id);
	// Without the hook's packet an IPv6 connection has no station: its
	// addresses are no station's key.
	if (f->l3num != HM_AF_INET && !r) {
		not_attributed(0);
		return;
	}
	if (!r && blocks_possible()) {
		SoftirqGuard guard(hostmeter_lock);
		if (flow_denied_locked(*f)) {
			kill_later(st.kill_later, &st.nkill, f->id);
			return;
		}
	}
	if (r) {
		// Given back and offloaded again since the last scan: counted
		// from here, as the hook saw nothing of it.
		SoftirqGuard guard(hostmeter_lock);
		if (r->ending && !r->closed) {
			r->ending = 0;
			r->counted = 0;
			for (unsigned d = 0; d < 2; ++d) {
				r->bytes[d] = f->bytes[d];
				r->pkts[d] = f->pkts[d];
			}
			flow_seq_start(r, f);
		}
		return;
	}
	if (st.free == NO_FLOW) {
		not_attributed(FULL);
		return;
	}
	if (!st.adopt)
		return;	// its packet is in the queue, or will be
	hm_ct_ref *ref = hm_ct_hold(f);
	if (ref) {
		SoftirqGuard guard(hostmeter_lock);
		flow_add(f, ref, false);
	}
}

// The station of a flow and which of its directions is the upload: the
// original source's, or the reply source's for a connection opened from
// the WAN. Null when neither address is a station's.
const addr_entry *station_of_flow(const offload_flow &r, unsigned *up_dir)
{
	const addr_entry *e = addr_find(r.orig_src);
	if (e) {
		*up_dir = HM_IP_CT_DIR_ORIGINAL;
		return e;
	}
	e = addr_find(r.reply_src);
	if (e) {
		*up_dir = HM_IP_CT_DIR_REPLY;
		return e;
	}
	return nullptr;
}

// n / d without a 64-bit division, which the 32-bit target has no
// instruction for.
u64 div_u64_u32(u64 n, u32 d)
{
	if (n >> 32 == 0)
		return static_cast<u32>(n) / d;
	u64 q = 0, rem = 0;
	for (int bit = 63; bit >= 0; --bit) {
		rem = rem << 1 | ((n >> bit) & 1);
		if (rem >= d) {
			rem -= d;
			q |= u64{1} << bit;
		}
	}
	return q;
}

// Growth in aggregates turned into the hook's segments (see seg_hdr).
void to_segments(const offload_flow &r, u64 (&db)[2], u64 (&dp)[2])
{
	if (!r.seg_hdr)
		return;
	for (unsigned d = 0; d < 2; ++d) {
		const u64 hdrs = dp[d] * r.seg_hdr;
		if (db[d] <= hdrs)
			continue;
		const u64 segs = div_u64_u32(db[d] - hdrs + r.mss[d] - 1, r.mss[d]);
		if (segs > dp[d]) {
			db[d] += (segs - dp[d]) * r.seg_hdr;
			dp[d] = segs;
		}
	}
}

// The flow's station and which direction is its upload: by the Ethernet
// addresses of the hook's packet (the original direction's sender first),
// else by its IPv4 addresses. Caller holds hostmeter_lock.
mac_statistic *flow_station_locked(offload_flow &r, unsigned *up)
{
	for (unsigned d = 0; d < 2; ++d) {
		if (!(r.ha_known & (1u << d)))
			continue;
		mac_statistic *rec = statistic_get_by_mac(nullptr, mac, r.ha[d], 0);
		if (rec) {
			*up = d;
			r.ha_known = static_cast<u8>((r.ha_known & 3) | STATION_SEEN |
						     (d ? STATION_REPLY : 0));
			return rec;
		}
	}
	const addr_entry *e = station_of_flow(r, up);
	return e ? statistic_get_by_mac(nullptr, mac, e->mac, 0) : nullptr;
}

// A flow that moves again after its station aged out brings the station
// back, as its upload through the hook would: a record, the online line
// and the event.
mac_statistic *station_back_locked(const offload_flow &r, unsigned *up)
{
	if (!(r.ha_known & STATION_SEEN) || st.nback == OFFLOAD_HOLD_FLOWS)
		return nullptr;
	const unsigned d = r.ha_known & STATION_REPLY ? 1 : 0;
	bool created = false;
	mac_statistic *rec = statistic_get_by_mac(nullptr, mac, r.ha[d], 1, &created);
	if (!rec || !created)
		return rec;
	if (!r.v6)
		rec->ip = Ipv4Addr{d ? r.reply_src : r.orig_src};
	st.back[st.nback] = r.ha[d];
	st.back_event[st.nback++] = sta_event_take_locked();
	st.back_line = station_online_queue_locked(r.ha[d]) || st.back_line;
	*up = d;
	return rec;
}

// After the hold: the lines for the work item, the events on the bridge.
void announce_back()
{
	if (!st.nback)
		return;
	if (st.back_line)
		hm_schedule_work();
	hm_dev *bridge = station_bridge_get();
	for (u32 i = 0; i < st.nback; ++i)
		if (st.back_event[i])
			sta_event_send(bridge, STA_EVENT_ONLINE, st.back[i]);
	if (bridge)
		hm_dev_put(bridge);
	st.nback = 0;
	st.back_line = false;
}

// Adds bytes and packets by direction to the flow's station, in the
// hook's measure, an IPv6 connection's to its IPv6 share as well; false
// when it has none.
bool station_credit_locked(offload_flow &r, u64 (&db)[2], u64 (&dp)[2])
{
	// kept for the deny, counted only where IPv6 is metered
	if (r.v6 && !hostmeter_ipv6)
		return false;
	to_segments(r, db, dp);
	unsigned up = 0;
	mac_statistic *rec = flow_station_locked(r, &up);
	const bool moved = db[0] | db[1] | dp[0] | dp[1];
	if (!rec && moved)
		rec = station_back_locked(r, &up);
	if (!rec)
		return false;
	if (!moved)
		return true;
	const unsigned down = up ^ 1;
	// Forwarded already: charged whatever the pool says; one used up
	// here is announced, and its members' connections ended, after the
	// credits. One left with less than this comes near its end, and the
	// credits come ten times a second until it is used up.
	allowance_charge_offloaded_locked(rec->mac, db[0] + db[1]);
	rec->up_bytes += db[up];
	rec->up_pkts += dp[up];
	rec->down_bytes += db[down];
	rec->down_pkts += dp[down];
	if (r.v6) {
		rec->up6_bytes += db[up];
		rec->up6_pkts += dp[up];
		rec->down6_bytes += db[down];
		rec->down6_pkts += dp[down];
	}
	rec->last_seen = now_seconds();
	return true;
}

// Scans without a move after which a flow of proto counts as not
// attributed, from the timeout as it is set now (the sysctl can change).
u32 still_limit(u8 proto)
{
	const u32 t = hm_ct_offload_timeout(proto);
	return t < ~u32{0} - OFFLOAD_STILL_MARGIN ? t + OFFLOAD_STILL_MARGIN : ~u32{0};
}

// A TCP flow that the fast path has given back, read by its sequence
// numbers: each way the payload since its start less what the slow path
// carried since, which conntrack's counters have (cb, cp: their growth
// since the start; the hook counted it), in the hook's segments. db, dp
// hold the counters' own credit, and keep it each way where it is the
// larger: a flowtable with the counter flag counted every packet. A flow
// whose sequence numbers moved past all that its counters saw shows a
// flowtable without the flag; one whose counters saw it all, one with it.
void seq_reading_locked(offload_flow &r, const hm_ct_flow &f, const u64 (&cb)[2],
			const u64 (&cp)[2], u64 (&db)[2], u64 (&dp)[2])
{
	r.by_seq = 0;
	u64 sb[2] = {0, 0}, sp[2] = {0, 0};
	bool past = false, covered = false;
	for (unsigned d = 0; d < 2; ++d) {
		// unsigned: one wrap of the sequence space in between reads right
		u32 sent = f.seq_end[d] - r.seq[d];
		if (sent >= SEQ_BEHIND)
			sent = 0;
		const u64 hdrs = cp[d] * r.seg_hdr;
		const u64 slow = cb[d] > hdrs ? cb[d] - hdrs : 0;
		sb[d] = sent > slow ? sent - slow : 0;
		// a FIN takes one sequence number
		past = past || sent > cb[d] + 1;
		covered = covered || (sent > 1 && cb[d] >= sent);
	}
	to_segments(r, sb, sp);
	to_segments(r, db, dp);
	for (unsigned d = 0; d < 2; ++d)
		if (sb[d] > db[d]) {
			db[d] = sb[d];
			dp[d] = sp[d];
		}
	if (past)
		st.counterless = true;
	else if (covered)
		st.counterless = false;
}

// The growth of one flow's counters since its credit, credited to its
// station. Counters below its start (moved for a packet given back, read
// before that packet was accounted) credit nothing until they pass it.
// A flow given back or gone is credited a last time and freed at the next
// scan, so that its packets still queued are not taken for a new flow.
// A TCP flow whose counters have not moved while offloaded is read by its
// sequence numbers at its end instead.
void flow_credit_locked(offload_flow &r)
{
	if (r.ending) {
		flow_free(&r);
		return;
	}
	hm_ct_flow f;
	hm_ct_read(r.ref, &f);
	if (r.closed) {
		// What it forwards now passes the hook; the walk must not take
		// it for a new flow while it is still marked offloaded.
		r.ending = !f.offloaded || !f.alive;
		return;
	}
	u64 db[2], dp[2];
	bool moved = false, behind[2];
	for (unsigned d = 0; d < 2; ++d) {
		behind[d] = f.bytes[d] < r.bytes[d] || f.pkts[d] < r.pkts[d];
		db[d] = behind[d] ? 0 : f.bytes[d] - r.bytes[d];
		dp[d] = behind[d] ? 0 : f.pkts[d] - r.pkts[d];
		moved = moved || db[d] || dp[d];
	}
	const bool gone = !f.offloaded || !f.alive;
	if (!gone && flow_denied_locked(r))
		kill_later(st.kill_later, &st.nkill, r.id);
	if (r.by_seq && (gone || !moved)) {
		if (!gone)
			return;	// read at its end
		if (!f.seq_known && f.alive && r.still < OFFLOAD_SEQ_WAIT) {
			if (!st.between_scans)
				++r.still;	// until a packet teaches them again
			return;
		}
		r.ending = 1;
		seq_reading_locked(r, f, db, dp, db, dp);
		if (!station_credit_locked(r, db, dp))
			not_attributed(0);
		return;
	}
	// Its counters move while offloaded: the flowtable counts.
	if (r.by_seq)
		st.counterless = false;
	r.by_seq = 0;
	for (unsigned d = 0; d < 2; ++d)
		if (!behind[d]) {
			r.bytes[d] = f.bytes[d];
			r.pkts[d] = f.pkts[d];
		}
	r.ending = gone;
	r.counted = r.counted || moved;
	// Where a TCP flow has shown a flowtable without the counter flag, a
	// flow not read so whose counters never moved is taken for one of it
	// at once, not after the flowtable's timeout.
	const u32 limit = st.counterless && !r.counted ? OFFLOAD_UNREAD_SCANS
						       : still_limit(f.proto);
	if (moved || r.ending)
		r.still = 0;
	else if (r.still < limit && !st.between_scans)
		++r.still;	// counted in seconds: not by the credits in between
	if (r.still >= limit) {
		not_attributed(STILL);
		return;
	}
	if (!station_credit_locked(r, db, dp))
		not_attributed(0);
}

void drain_queue_locked();

// Every record read and credited, a bounded number per hold, each hold
// after the queue's packets so far.
void credit_all()
{
	for (u32 i = 0; i < st.limit;) {
		{
			BhGuard guard(hostmeter_lock);
			drain_queue_locked();
			for (unsigned k = 0; k < OFFLOAD_HOLD_FLOWS && i < st.limit; ++i)
				if (st.flows[i].in_use) {
					flow_credit_locked(st.flows[i]);
					++k;
				}
		}
		kill_now(st.kill_later, &st.nkill);
		put_now();
		announce_back();
		hm_cond_resched();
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
			  "counted (give the flowtable the counter flag; on OpenWrt "
			  "offload_accounting '1' in /etc/config/hostmeter does)\n");
	if (fresh & FULL)
		hm_printk(HM_LOG_DEFAULT,
			  "hostmeter: more than %u offloaded flows: the others are not counted\n",
			  st.limit);
}

offload_event &queued(u32 k)
{
	return st.queue[(st.queue_head + k) % OFFLOAD_QUEUE];
}

// A packet of a closing connection matters when the fast path had it:
// its record's credit is still open, or its first packet is queued.
bool given_back_locked(u64 id)
{
	const offload_flow *r = flow_find(id);
	if (r)
		return !r->ending && !r->closed;
	for (u32 k = 0; k < st.queue_len; ++k)
		if (queued(k).flow.id == id)
			return true;
	return false;
}

// The second hook, in softirq: queued for the thread with a reference to
// its connection, or dropped when the queue is full (the connection then
// counts from the first scan that finds it).
int offload_packet(const hm_ct_flow *f, unsigned int dir, u32 len)
{
	dir &= 1;
	// last at its hook: also run from a queue's verdict, bottom halves on
	BhGuard guard(hostmeter_lock);
	// taken by the flowtable after the deny: ended here, before the fast
	// path has forwarded anything of it
	if (f->offloaded && flow_denied_locked(*f))
		return 1;
	for (u32 k = 0; k < st.queue_len && k < OFFLOAD_QUEUE_MERGE; ++k) {
		offload_event &ev = queued(st.queue_len - 1 - k);
		if (ev.flow.id == f->id && ev.flow.offloaded == f->offloaded) {
			// after a packet given back at teardown the rest is the
			// main hook's alone
			ev.more_bytes[dir] += len;
			ev.more_pkts[dir] += 1;
			return 0;
		}
	}
	if (!f->offloaded && !given_back_locked(f->id))
		return 0;	// an ordinary connection's close
	if (st.queue_len == OFFLOAD_QUEUE) {
		write_once(st.queue_full, st.queue_full + 1);
		return 0;
	}
	hm_ct_ref *ref = hm_ct_hold(f);
	if (!ref)
		return 0;
	queued(st.queue_len++) = offload_event{*f, ref, len, dir, {0, 0}, {0, 0}};
	return 0;
}

// A packet given back: the flowtable has let the connection go (its
// teardown; or a packet too long for it, rare, after which the rest of
// the connection is not counted). What conntrack counted before it was
// the fast path's; from it on every packet passes the hook, also once the
// flowtable's gc has cleared the mark that brings them here.
void close_locked(offload_flow &r, const offload_event &ev)
{
	const hm_ct_flow &f = ev.flow;
	// A packet that conntrack's tracking did not learn from (an RST it
	// takes for stale): the scan reads the flow once it has, as after
	// the gc's teardown.
	if (r.by_seq && !f.seq_known)
		return;
	u64 db[2], dp[2], cb[2], cp[2];
	for (unsigned d = 0; d < 2; ++d) {
		const u64 mine = d == ev.dir ? 1 : 0;
		const u64 cap_bytes = f.bytes[d] - (mine ? ev.len : 0);
		const u64 cap_pkts = f.pkts[d] - mine;
		db[d] = cap_bytes > r.bytes[d] ? cap_bytes - r.bytes[d] : 0;
		dp[d] = cap_pkts > r.pkts[d] ? cap_pkts - r.pkts[d] : 0;
		cb[d] = f.bytes[d] > r.bytes[d] ? f.bytes[d] - r.bytes[d] : 0;
		cp[d] = f.pkts[d] > r.pkts[d] ? f.pkts[d] - r.pkts[d] : 0;
	}
	// the packet given back taught the tracking both ways: its sender's
	// sequence, and the other's by its acknowledgement
	if (r.by_seq)
		seq_reading_locked(r, f, cb, cp, db, dp);
	station_credit_locked(r, db, dp);
	r.exact = 1;
	r.closed = 1;
}

// One packet of the second hook. The first of a connection sets where its
// count starts; a later one was given back to the slow path, where the
// main hook counted it, so the start moves past it. A record that the
// walk made before the first packet came through the queue is credited
// what it missed between the two.
void event_apply_locked(const offload_event &ev)
{
	const hm_ct_flow &f = ev.flow;
	if (!f.has_acct || (f.l3num != HM_AF_INET && f.l3num != HM_AF_INET6)) {
		put_later(ev.ref);	// the walk counts these as not attributed
		return;
	}
	u64 start_bytes[2], start_pkts[2];
	for (unsigned d = 0; d < 2; ++d) {
		start_bytes[d] = f.bytes[d] + ev.more_bytes[d];
		start_pkts[d] = f.pkts[d] + ev.more_pkts[d];
	}
	offload_flow *r = flow_find(f.id);
	if (!f.offloaded) {
		// at the flowtable's teardown, which cleared the mark
		put_later(ev.ref);
		if (r && !r->ending && !r->closed)
			close_locked(*r, ev);
		return;
	}
	if (!r) {
		r = flow_add(&f, ev.ref, true);
		if (!r) {
			put_later(ev.ref);	// past the bound: the walk counts it
			return;
		}
		for (unsigned d = 0; d < 2; ++d) {
			r->bytes[d] = start_bytes[d];
			r->pkts[d] = start_pkts[d];
		}
		return;
	}
	put_later(ev.ref);
	if (r->ending || r->closed)
		return;	// its last credit is done: the main hook has the rest
	const bool later = start_bytes[0] > r->bytes[0] || start_bytes[1] > r->bytes[1];
	u64 db[2], dp[2];
	if (!r->exact && !later) {
		r->exact = 1;
		for (unsigned d = 0; d < 2; ++d) {
			db[d] = r->bytes[d] - start_bytes[d];
			dp[d] = r->pkts[d] > start_pkts[d] ? r->pkts[d] - start_pkts[d] : 0;
		}
		station_credit_locked(*r, db, dp);
		return;
	}
	close_locked(*r, ev);
}

// The queue, whole (OFFLOAD_QUEUE at most): the packets that conntrack
// has accounted and the second hook has seen, so that a read of the
// counters after it does not credit one of them that it should not.
void drain_queue_locked()
{
	while (st.queue_len) {
		event_apply_locked(queued(0));
		st.queue_head = (st.queue_head + 1) % OFFLOAD_QUEUE;
		--st.queue_len;
	}
}

// One bucket per protected section, a yield after each. hooked: the
// second hook is in, and sees each connection that the fast path takes.
void offload_scan(bool hooked)
{
	const bool was_full = st.reasons & FULL;
	st.unattributed = 0;
	st.reasons = 0;
	addrs_copy();
	credit_all();
	allowance_announce();
	{
		BhGuard guard(hostmeter_lock);
		// also after a walk that found no room for some
		st.adopt = !hooked || st.adopt_full != st.queue_full || !offload_scans ||
			   was_full;
		st.adopt_full = st.queue_full;
	}
	for (u32 j = 0; hm_ct_walk_offloaded(j, flow_visit, nullptr); ++j) {
		kill_now(st.kill_later, &st.nkill);
		hm_cond_resched();
	}
	write_once(offload_tracked, st.used);
	write_once(offload_unattributed, st.unattributed);
	write_once(offload_scans, offload_scans + 1);
	log_reasons();
}

// Until the kernel's fast path is loaded nothing can be offloaded, and the
// thread only looks each second whether it has come. When the second hook
// could not go in (at load, or as the fast path came), the scan takes in
// every connection that it finds offloaded.
int offload_thread(void *)
{
	u32 scanned_ms = hm_monotonic_ms() - OFFLOAD_SCAN_MS;
	while (!hm_kthread_should_stop()) {
		const int hook = st.hook ? hm_offload_hook_state() : HM_OFFLOAD_UNHOOKED;
		const u32 since = hm_monotonic_ms() - scanned_ms;
		const bool second = since + OFFLOAD_NEAR_SCAN_MS / 2 >= OFFLOAD_SCAN_MS;
		if (second)
			scanned_ms = hm_monotonic_ms();
		if (hook != HM_OFFLOAD_ABSENT && second) {
			offload_scan(hook == HM_OFFLOAD_HOOKED);
			allowance_offload_second();
		} else if (hook != HM_OFFLOAD_ABSENT) {
			st.between_scans = true;
			credit_all();
			allowance_announce();
			st.between_scans = false;
		}
		const u32 left = second ? OFFLOAD_SCAN_MS : OFFLOAD_SCAN_MS - since;
		hm_kthread_sleep(read_once(allowance_near) && left > OFFLOAD_NEAR_SCAN_MS
					 ? OFFLOAD_NEAR_SCAN_MS
					 : left);
	}
	return 0;
}

// ---- /proc/hostmeter_offload ----------------------------------------------

int offload_show(hm_seq *seq, void *)
{
	hm_seq_printf(seq, "tracked %u\nunattributed %u\nlimit %u\nqueue_full %u\nscans %u\n",
		      read_once(offload_tracked), read_once(offload_unattributed), st.limit,
		      read_once(st.queue_full), read_once(offload_scans));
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
	static_assert(sizeof(offload_flow) % alignof(u32) == 0);
	const size_t size = size_t{OFFLOAD_QUEUE} * sizeof(offload_event) +
			    size_t{limit} * sizeof(offload_flow) +
			    2 * (size_t{1} << addr_bits) * sizeof(addr_entry) +
			    size_t{heads} * sizeof(u32);
	st = offload_state{};
	st.mem = hm_kvmalloc(size);
	if (!st.mem)
		return false;
	st.queue = static_cast<offload_event *>(st.mem);
	st.flows = reinterpret_cast<offload_flow *>(st.queue + OFFLOAD_QUEUE);
	st.addrs = reinterpret_cast<addr_entry *>(st.flows + limit);
	st.addrs_next = st.addrs + (size_t{1} << addr_bits);
	st.heads = reinterpret_cast<u32 *>(st.addrs_next + (size_t{1} << addr_bits));
	for (size_t k = 0; k < (size_t{1} << addr_bits); ++k)
		st.addrs[k] = addr_entry{};
	st.limit = limit;
	st.head_mask = heads - 1;
	st.addr_bits = addr_bits;
	for (u32 h = 0; h < heads; ++h)
		st.heads[h] = NO_FLOW;
	for (u32 i = 0; i < limit; ++i) {
		st.flows[i] = offload_flow{};
		st.flows[i].next = i + 1 < limit ? i + 1 : NO_FLOW;
	}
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
	write_once(offload_scans, u32{0});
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
	// Without it every connection counts from the first scan that finds it.
	st.hook = hm_offload_hook_register(offload_packet) == 0;
	if (!st.hook)
		hm_printk(HM_LOG_ERR, "hostmeter: no hook for offloaded flows: their first "
				      "second is not counted\n");
	proc_offload = hm_proc_create("hostmeter_offload", 0444, &offload_proc_ops);
	hm_wake_up_process(task);
}

// A station just denied or blocked (null: every blocked station): its
// offloaded connections are ended now, a bounded number of records per
// hold of the lock, so that their next packets meet the hooks. Those the flowtable takes later, the second hook
// ends; those of a station whose address the thread has not copied yet,
// its next scan.
void offload_deny(const EtherAddr *addr)
{
	if (!st.mem)
		return;
	hm_ct_ref *list[OFFLOAD_HOLD_FLOWS];
	u32 n = 0;
	for (u32 i = 0; i < st.limit;) {
		{
			BhGuard guard(hostmeter_lock);
			for (unsigned k = 0; k < OFFLOAD_HOLD_FLOWS && i < st.limit; ++i) {
				const offload_flow &r = st.flows[i];
				if (!r.in_use || r.ending)
					continue;
				++k;
				if (flow_is_of_locked(addr, r.ha, r.ha_known, r.orig_src,
						      r.reply_src))
					kill_later(list, &n, r.id);
			}
		}
		kill_now(list, &n);
		hm_cond_resched();
	}
}

void offload_stop()
{
	if (offload_task) {
		hm_kthread_stop(offload_task);
		offload_task = nullptr;
	}
	// The thread may have queued the work item, which ends connections
	// through the records freed below.
	hm_flush_work();
	// Returns once no packet is inside it.
	if (st.hook)
		hm_offload_hook_unregister();
	if (proc_offload) {
		hm_proc_remove("hostmeter_offload");
		proc_offload = nullptr;
	}
	// The entries held: the queue's, then the records'.
	for (; st.queue_len; --st.queue_len, st.queue_head = (st.queue_head + 1) % OFFLOAD_QUEUE)
		hm_ct_put(st.queue[st.queue_head].ref);
	for (u32 i = 0; st.mem && i < st.limit; ++i)
		if (st.flows[i].in_use)
			hm_ct_put(st.flows[i].ref);
	hm_kvfree(st.mem);
	st = offload_state{};
}
