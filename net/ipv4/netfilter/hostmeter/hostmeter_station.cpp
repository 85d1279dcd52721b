// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_station.cpp - the station table and the packet hook that feeds it.
//
// One record per LAN station, found by Ethernet address in a chained hash
// table. The hook counts a forwarded packet as an upload of the station that
// sent it into br-lan, or as a download of the station that the ARP table
// names for its destination.
#include "hostmeter.h"

hlist_head *mac;
u32 station_count;

BhSpinLock hostmeter_lock{&hm_module_lock};

const hm_nf_hook_ops nfho = {
	.hook = hook_func,
	.priv = nullptr,
	.pf = HM_NFPROTO_IPV4,
	.hooknum = HM_NF_INET_FORWARD,
	.priority = HM_NF_IP_PRI_FIRST,
};

// Caller holds hostmeter_lock; the record is valid only while it does.
mac_statistic *statistic_get_by_mac(hm_dev *dev, hlist_head *const &table,
				    const EtherAddr &addr, int create)
{
	hlist_head *head = &table[mac_hash(addr)];

	for (hlist_node *n = head->first; n; n = n->next) {
		mac_statistic *rec = station_of(n);
		if (rec->mac == addr)
			return rec;
	}
	if (!create)
		return nullptr;

	// A full table is handled like a failed allocation: the packet is
	// accepted and the station's next packet tries again.
	if (station_count >= STATION_TABLE_LIMIT)
		return nullptr;
	auto *rec = static_cast<mac_statistic *>(
		hm_kmalloc(sizeof(mac_statistic), HM_GFP_ATOMIC));
	if (!rec)
		return nullptr;

	*rec = mac_statistic{};
	rec->mac = addr;
	rec->first_seen = now_seconds();
	hlist_add_head(&rec->node, head);
	++station_count;

	const u8 *b = addr.bytes;
	hm_printk(HM_LOG_DEFAULT, "sta[%02X:%02X:%02X:%02X:%02X:%02X] online\n",
		  b[0], b[1], b[2], b[3], b[4], b[5]);
	// Only an upload creates a record, so dev is the bridge.
	sta_event_send(dev, STA_EVENT_ONLINE, addr);
	return rec;
}

bool station_table_create()
{
	auto *table = static_cast<hlist_head *>(
		hm_kmalloc(sizeof(hlist_head) * STATION_TABLE_HEADS, HM_GFP_KERNEL));
	if (!table) {
		mac = nullptr;
		return false;
	}
	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i)
		table[i].first = nullptr;
	station_count = 0;
	mac = table;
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
	hm_kfree(mac);
	mac = nullptr;
	station_count = 0;
}

static unsigned int account_upload(const hm_packet *pkt, const EtherAddr &src)
{
	SoftirqGuard guard(hostmeter_lock);

	mac_statistic *rec = statistic_get_by_mac(pkt->in, mac, src, 1);
	if (!rec)
		return HM_NF_ACCEPT;
	rec->ip = Ipv4Addr{pkt->iph->saddr};
	rec->up_pkts += 1;
	rec->up_bytes += pkt->len;
	rec->last_seen = now_seconds();
	return HM_NF_ACCEPT;
}

static unsigned int account_download(const hm_packet *pkt)
{
	// The neighbour is read before the lock, and takes no lock of ours.
	u8 ha[6];
	if (!hm_arp_ha(pkt->iph->daddr, pkt->out, ha))
		return HM_NF_ACCEPT;

	SoftirqGuard guard(hostmeter_lock);

	// Find only: a download never creates a station.
	mac_statistic *rec = statistic_get_by_mac(pkt->in, mac, EtherAddr::from(ha), 0);
	if (rec) {
		rec->down_pkts += 1;
		rec->down_bytes += pkt->len;
		rec->last_seen = now_seconds();
	}
	return HM_NF_ACCEPT;
}

static bool source_denied(const EtherAddr &src)
{
	// The common case, an empty deny table, costs one read.
	if (read_once(g_count_deny_mac) == 0)
		return false;
	SoftirqGuard guard(hostmeter_lock);
	return lookup(src) != nullptr;
}

unsigned int hook_func(void *, const hm_packet *pkt)
{
	if (!pkt || !pkt->iph || !pkt->in || !pkt->out)
		return HM_NF_ACCEPT;

	// No Ethernet header (tun, PPP, WireGuard...): no deny match and no
	// upload station, but a download needs only the IPv4 header.
	const bool has_eth = pkt->eth != nullptr;
	// Ahead of the type test: a denied station's broadcasts go too.
	if (has_eth && source_denied(EtherAddr::from(pkt->eth->h_source)))
		return HM_NF_DROP;

	if (pkt->pkt_type == HM_PACKET_BROADCAST || pkt->pkt_type == HM_PACKET_MULTICAST)
		return HM_NF_ACCEPT;

	if (!is_bridge_dev(pkt->in))
		return account_download(pkt);
	if (!has_eth)
		return HM_NF_ACCEPT;
	return account_upload(pkt, EtherAddr::from(pkt->eth->h_source));
}
