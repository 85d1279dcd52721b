// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_station.cpp - the station table and the packet hook that feeds it.
//
// One record per LAN station, found by Ethernet address in a chained hash
// table. The hook counts a forwarded packet as an upload of the station that
// sent it into br-lan, or as a download of the station that the neighbour
// table (ARP, or IPv6's) names for its destination. Both families go
// through the same accounting; only the packet view differs.
#include "hostmeter.h"

hlist_head *mac;
u32 station_count;
u32 station_limit;
u64 station_serial;
hlist_head *station_index;
u32 station_index_mask;
u32 station_index_key;

u32 hostmeter_max_stations = MAX_STATIONS_DEFAULT;
// Off by default: /proc/mac then reads as it always has.
bool hostmeter_ipv6 = false;
char hostmeter_bridge[HM_BRIDGE_NAME_SIZE] = "br-lan";
hm_dev *lan_bridge;

// Caller holds hostmeter_lock. The name is read afresh: a rename that
// races a caller is followed by its own call, which this one cannot undo.
static void lan_bridge_follow_locked(hm_dev *dev)
{
	if (names_equal(hm_dev_name(dev), hostmeter_bridge))
		write_once(lan_bridge, dev);
	else if (lan_bridge == dev)
		write_once(lan_bridge, static_cast<hm_dev *>(nullptr));
}

void hostmeter_dev_named(hm_dev *dev)
{
	BhGuard guard(hostmeter_lock);
	lan_bridge_follow_locked(dev);
}

void lan_bridge_forget(const hm_dev *dev)
{
	BhGuard guard(hostmeter_lock);
	if (lan_bridge == dev)
		write_once(lan_bridge, static_cast<hm_dev *>(nullptr));
}

void lan_bridge_lookup()
{
	hm_rcu_read_lock();
	for (hm_dev *dev = hm_dev_first_rcu(); dev; dev = hm_dev_next_rcu(dev)) {
		if (names_equal(hm_dev_name(dev), hostmeter_bridge)) {
			BhGuard guard(hostmeter_lock);
			lan_bridge_follow_locked(dev);
			break;
		}
	}
	hm_rcu_read_unlock();
}

BhSpinLock hostmeter_lock{&hm_module_lock};

const hm_nf_hook_ops nfho = {
	.hook = hook_func,
	.priv = nullptr,
	.pf = HM_NFPROTO_IPV4,
	.hooknum = HM_NF_INET_FORWARD,
	.priority = HM_NF_IP_PRI_FIRST,
};

// The gate goes ahead of every other hook, as the IPv4 one does.
const hm_nf_hook_ops nfho6_gate = {
	.hook = hook6_gate,
	.priv = nullptr,
	.pf = HM_NFPROTO_IPV6,
	.hooknum = HM_NF_INET_FORWARD,
	.priority = HM_NF_IP_PRI_FIRST,
};

// IPv6 has no NAT to hold unsolicited packets off the forward chain: the
// firewall drops them there, so the meter counts after it.
const hm_nf_hook_ops nfho6_meter = {
	.hook = hook6_meter,
	.priv = nullptr,
	.pf = HM_NFPROTO_IPV6,
	.hooknum = HM_NF_INET_FORWARD,
	.priority = HM_NF_IP_PRI_LAST,
};

// The hook's common case, a known station, is this walk and nothing more.
static inline mac_statistic *station_find_locked(const EtherAddr &addr)
{
	for (hlist_node *n = station_index[station_index_hash(addr)].first; n; n = n->next) {
		mac_statistic *rec = station_of_index(n);
		if (rec->mac == addr)
			return rec;
	}
	return nullptr;
}

// A new station's record, linked in both tables. Caller holds the lock and
// has found no record for addr.
static mac_statistic *station_create_locked(hlist_head *const &table, const EtherAddr &addr)
{
	// A full table is handled like a failed allocation: the packet is
	// accepted and the station's next packet tries again.
	if (station_count >= station_limit)
		return nullptr;
	auto *rec = static_cast<mac_statistic *>(
		hm_kmalloc(sizeof(mac_statistic), HM_GFP_ATOMIC));
	if (!rec)
		return nullptr;

	*rec = mac_statistic{};
	rec->mac = addr;
	rec->first_seen = now_seconds();
	rec->serial = ++station_serial;
	hlist_add_head(&rec->node, &table[mac_hash(addr)]);
	hlist_add_head(&rec->index_node, &station_index[station_index_hash(addr)]);
	++station_count;
	return rec;
}

mac_statistic *statistic_get_by_mac(hm_dev *, hlist_head *const &table,
				    const EtherAddr &addr, int create, bool *created)
{
	if (created)
		*created = false;
	mac_statistic *found = station_find_locked(addr);
	if (found || !create)
		return found;
	mac_statistic *rec = station_create_locked(table, addr);
	if (rec && created)
		*created = true;
	return rec;
}

void station_unlink_locked(mac_statistic *rec)
{
	hlist_del(&rec->node);
	hlist_del(&rec->index_node);
	--station_count;
}

static constexpr u32 index_heads_for(u32 stations)
{
	u32 heads = STATION_INDEX_MIN_HEADS;
	while (heads < stations)
		heads *= 2;
	return heads;
}
static_assert(index_heads_for(MAX_STATIONS_DEFAULT) == MAX_STATIONS_DEFAULT);
static_assert(index_heads_for(MAX_STATIONS_CAP) == MAX_STATIONS_CAP);

// The index at the bound is 256 KiB on 32 bits (512 on 64): no contiguous
// pages of that order are needed.
static hlist_head *heads_alloc(u32 n)
{
	auto *heads = static_cast<hlist_head *>(hm_kvmalloc(sizeof(hlist_head) * n));
	if (heads)
		for (u32 i = 0; i < n; ++i)
			heads[i].first = nullptr;
	return heads;
}

// Takes max_stations as it is now; it cannot change while loaded.
bool station_table_create()
{
	const u32 limit = hostmeter_max_stations;
	const u32 index_heads = index_heads_for(limit);
	mac = heads_alloc(STATION_TABLE_HEADS);
	station_index = mac ? heads_alloc(index_heads) : nullptr;
	if (!station_index) {
		hm_kvfree(mac);
		mac = nullptr;
		return false;
	}
	hm_get_random_bytes(&station_index_key, sizeof(station_index_key));
	station_index_mask = index_heads - 1;
	station_limit = limit;
	station_count = 0;
	sta_event_budget_reset();
	return true;
}

// Runs at unload once the hook, the thread and the files are gone: nothing
// else can reach the table, so no lock is taken.
void station_table_destroy()
{
	if (!mac)
		return;
	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		hlist_node *n = mac[i].first;
		while (n) {
			hlist_node *next = n->next;
			hm_kfree(station_of(n));
			n = next;
		}
	}
	hm_kvfree(station_index);
	station_index = nullptr;
	hm_kvfree(mac);
	mac = nullptr;
	station_count = 0;
}

// An aggregate counts as the segments it was or will be on the wire: each
// one a packet, its bytes its own IP length (the view gives their sum).
static inline void count_packet(u64 &pkts, u64 &bytes, const hm_packet *pkt)
{
	pkts += pkt->segs;
	bytes += pkt->len;
}

// The family is the hook's, known when it is compiled: the IPv4 path
// tests no IPv6 field.
template <bool V6>
static inline void count_upload(mac_statistic *rec, const hm_packet *pkt)
{
	if constexpr (V6) {
		rec->ip6 = Ipv6Addr::from(pkt->ip6h->saddr);
		count_packet(rec->up6_pkts, rec->up6_bytes, pkt);
	} else {
		rec->ip = Ipv4Addr{pkt->iph->saddr};
	}
	count_packet(rec->up_pkts, rec->up_bytes, pkt);
	rec->last_seen = now_seconds();
}

template <bool V6>
static unsigned int account_upload(const hm_packet *pkt, const EtherAddr &src)
{
	bool send_event;
	bool queued;
	bool used_up = false;
	unsigned int verdict = HM_NF_ACCEPT;
	{
		SoftirqGuard guard(hostmeter_lock);

		mac_statistic *rec = station_find_locked(src);
		// A known station: nothing to do once the lock is dropped.
		if (__builtin_expect(rec != nullptr, 1)) {
			const allowance_verdict v = allowance_charge_locked(src, pkt->len);
			if (__builtin_expect(v == allowance_verdict::pass, 1)) {
				count_upload<V6>(rec, pkt);
				return HM_NF_ACCEPT;
			}
			if (v == allowance_verdict::drop)
				return HM_NF_DROP;
			count_upload<V6>(rec, pkt);
			send_event = queued = false;
			used_up = true;
		} else {
			rec = station_create_locked(mac, src);
			if (!rec)
				return HM_NF_ACCEPT;
			const allowance_verdict v = allowance_charge_locked(src, pkt->len);
			// A member of a pool used up that came back after ageing
			// out: a station again, its packet not forwarded.
			if (v != allowance_verdict::drop)
				count_upload<V6>(rec, pkt);
			used_up = v == allowance_verdict::used_up;
			verdict = v == allowance_verdict::drop ? HM_NF_DROP : HM_NF_ACCEPT;
			send_event = sta_event_take_locked();
			queued = station_online_queue_locked(src);
		}
	}
	if (used_up)
		hm_schedule_work();
	// The line is the work item's to print: a console write here would
	// stall the softirq. The event, a queued skb, goes out from here, and
	// only an upload creates a record, so pkt->in is the bridge.
	if (queued)
		hm_schedule_work();
	if (send_event)
		sta_event_send(pkt->in, STA_EVENT_ONLINE, src);
	return verdict;
}

template <bool V6>
static inline void count_download(mac_statistic *rec, const hm_packet *pkt)
{
	if constexpr (V6)
		count_packet(rec->down6_pkts, rec->down6_bytes, pkt);
	count_packet(rec->down_pkts, rec->down_bytes, pkt);
	rec->last_seen = now_seconds();
}

// A download while some station is in a pool: out of line, so that the
// path without one keeps the address in registers.
template <bool V6>
static __attribute__((noinline, cold)) unsigned int
account_download_charged(const hm_packet *pkt, const u8 *ha)
{
	const EtherAddr dst = EtherAddr::from(ha);
	allowance_verdict v;
	{
		SoftirqGuard guard(hostmeter_lock);

		mac_statistic *rec = station_find_locked(dst);
		v = allowance_charge_slow_locked(dst, pkt->len);
		if (v == allowance_verdict::drop)
			return HM_NF_DROP;
		if (rec)
			count_download<V6>(rec, pkt);
	}
	if (v == allowance_verdict::used_up)
		hm_schedule_work();
	return HM_NF_ACCEPT;
}

template <bool V6>
static unsigned int account_download(const hm_packet *pkt)
{
	// The neighbour is read before the lock, and takes no lock of ours.
	u8 ha[6];
	if (!(V6 ? hm_nd_ha(pkt->ip6h->daddr, pkt->out, ha)
		 : hm_arp_ha(pkt->iph->daddr, pkt->out, ha)))
		return HM_NF_ACCEPT;

	// Read before the lock: a member that joins meanwhile is charged
	// from the next packet, as if it had joined after this one.
	if (__builtin_expect(read_once(allowance_members) != 0, 0))
		return account_download_charged<V6>(pkt, ha);

	SoftirqGuard guard(hostmeter_lock);
	// Find only: a download never creates a station.
	if (mac_statistic *rec = station_find_locked(EtherAddr::from(ha)))
		count_download<V6>(rec, pkt);
	return HM_NF_ACCEPT;
}

// Given the header's bytes, not an address: the copy is made only past
// the test, off the path of every packet.
static bool source_denied(const u8 *src)
{
	// The common case, an empty deny table and no pool used up, costs a
	// read of each.
	if (!blocks_possible())
		return false;
	SoftirqGuard guard(hostmeter_lock);
	return station_blocked_locked(EtherAddr::from(src));
}

// A download towards a station whose pool is used up, where the meter
// does not see it (IPv6 not metered).
static bool destination6_blocked(const hm_packet *pkt)
{
	if (!read_once(allowance_used_up) || !pkt->ip6h || !pkt->out)
		return false;
	u8 ha[6];
	if (!hm_nd_ha(pkt->ip6h->daddr, pkt->out, ha))
		return false;
	SoftirqGuard guard(hostmeter_lock);
	return allowance_blocked_locked(EtherAddr::from(ha));
}

// Past the deny gate: which station the packet counts for, if any.
template <bool V6>
static unsigned int account(const hm_packet *pkt, bool has_eth)
{
	if (pkt->pkt_type == HM_PACKET_BROADCAST || pkt->pkt_type == HM_PACKET_MULTICAST)
		return HM_NF_ACCEPT;

	if (!is_bridge_dev(pkt->in))
		return account_download<V6>(pkt);
	if (!has_eth)
		return HM_NF_ACCEPT;
	return account_upload<V6>(pkt, EtherAddr::from(pkt->eth->h_source));
}

unsigned int hook_func(void *, const hm_packet *pkt)
{
	if (!pkt || !pkt->iph || !pkt->in || !pkt->out)
		return HM_NF_ACCEPT;
	if (bridge_forwards(pkt))
		return HM_NF_ACCEPT;

	// No Ethernet header (tun, PPP, WireGuard...): no deny match and no
	// upload station, but a download needs only the IPv4 header.
	const bool has_eth = pkt->eth != nullptr;
	// Ahead of the type test: a denied station's broadcasts go too.
	if (has_eth && source_denied(pkt->eth->h_source))
		return HM_NF_DROP;

	return account<false>(pkt, has_eth);
}

// The IPv4 gate's rule for IPv6: whatever ipv6 says, a denied station
// gets nothing through the router over either family.
unsigned int hook6_gate(void *, const hm_packet *pkt)
{
	if (!pkt || bridge_forwards(pkt))
		return HM_NF_ACCEPT;
	if (pkt->eth && source_denied(pkt->eth->h_source))
		return HM_NF_DROP;
	if (!hostmeter_ipv6 && !is_bridge_dev(pkt->in) && destination6_blocked(pkt))
		return HM_NF_DROP;
	return HM_NF_ACCEPT;
}

// Last at its hook, so also run from a queue's verdict (BhOffGuard); its
// neighbour lookup needs them off as much as the lock does.
unsigned int hook6_meter(void *, const hm_packet *pkt)
{
	BhOffGuard bh;
	if (!pkt || !pkt->ip6h || !pkt->in || !pkt->out)
		return HM_NF_ACCEPT;
	if (bridge_forwards(pkt))
		return HM_NF_ACCEPT;
	// Multicast by its address too: a bridge may deliver it as unicast.
	if (Ipv6Addr::from(pkt->ip6h->daddr).is_multicast())
		return HM_NF_ACCEPT;
	return account<true>(pkt, pkt->eth != nullptr);
}
