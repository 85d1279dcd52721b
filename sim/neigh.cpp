// SPDX-License-Identifier: GPL-2.0
//
// neigh.cpp - arp_tbl: entries keyed by (IPv4 address, device), each with
// one reference held by the table and one per lookup not yet released; and
// nd_tbl, IPv6's, which the module only reads without a reference.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "internal.h"

struct hm_neigh {
	hm_u8 ha[6] = {};
	long taken = 0;		// references of lookups, the table's aside
	bool dead = false;	// unlinked from the table
};

namespace sim {
namespace {

using Key = std::pair<std::uint32_t, const hm_dev *>;

using Key6 = std::pair<Ipv6, const hm_dev *>;

struct Neighs {
	std::mutex m;
	std::map<Key, hm_neigh *> table;
	std::map<Key6, Mac> table6;
	std::set<hm_neigh *> dead;	// unlinked, still referenced
	long outstanding = 0;
};

Neighs &nb()
{
	static Neighs *n = new Neighs;
	return *n;
}

// Unlinks an entry; it lives on while lookups still hold it.
void kill_locked(Neighs &n, std::map<Key, hm_neigh *>::iterator it)
{
	hm_neigh *e = it->second;
	n.table.erase(it);
	e->dead = true;
	if (e->taken)
		n.dead.insert(e);
	else
		delete e;
}

} // namespace

void detail::neigh_flush_dev(const hm_dev *dev)
{
	Neighs &n = nb();
	std::lock_guard<std::mutex> l(n.m);
	for (auto it = n.table.begin(); it != n.table.end();) {
		auto cur = it++;
		if (cur->first.second == dev)
			kill_locked(n, cur);
	}
	std::erase_if(n.table6, [dev](const auto &e) { return e.first.second == dev; });
}

void detail::neigh_check()
{
	const long refs = neigh_refs_outstanding();
	if (refs)
		report("neighbour reference not released (" +
		       std::to_string(refs) + ")");
}

void detail::neigh_cleanup()
{
	Neighs &n = nb();
	std::lock_guard<std::mutex> l(n.m);
	for (auto &[k, e] : n.table)
		e->taken = 0;
	for (hm_neigh *e : n.dead)
		delete e;
	n.dead.clear();
	n.outstanding = 0;
}

void detail::neigh_reset()
{
	neigh_cleanup();
	Neighs &n = nb();
	std::lock_guard<std::mutex> l(n.m);
	for (auto &[k, e] : n.table)
		delete e;
	n.table.clear();
	n.table6.clear();
}

bool neigh_add(std::uint32_t ip_be, const Mac &ha, const std::string &dev)
{
	const hm_dev *d = detail::dev_lookup(dev);
	if (!d)
		return false;
	Neighs &n = nb();
	std::lock_guard<std::mutex> l(n.m);
	hm_neigh *&e = n.table[Key{ip_be, d}];
	if (!e)
		e = new hm_neigh;
	// An existing entry takes the new address, as neigh_update() does.
	std::memcpy(e->ha, ha.data(), sizeof(e->ha));
	return true;
}

bool neigh_del(std::uint32_t ip_be, const std::string &dev)
{
	const hm_dev *d = detail::dev_lookup(dev);
	if (!d)
		return false;
	Neighs &n = nb();
	std::lock_guard<std::mutex> l(n.m);
	auto it = n.table.find(Key{ip_be, d});
	if (it == n.table.end())
		return false;
	kill_locked(n, it);
	return true;
}

bool neigh6_add(const Ipv6 &ip, const Mac &ha, const std::string &dev)
{
	const hm_dev *d = detail::dev_lookup(dev);
	if (!d)
		return false;
	std::lock_guard<std::mutex> l(nb().m);
	nb().table6[Key6{ip, d}] = ha;
	return true;
}

bool neigh6_del(const Ipv6 &ip, const std::string &dev)
{
	const hm_dev *d = detail::dev_lookup(dev);
	if (!d)
		return false;
	std::lock_guard<std::mutex> l(nb().m);
	return nb().table6.erase(Key6{ip, d}) == 1;
}

long neigh_refs_outstanding()
{
	std::lock_guard<std::mutex> l(nb().m);
	return nb().outstanding;
}

} // namespace sim

struct hm_neigh *hm_arp_lookup(hm_u32 daddr, struct hm_dev *dev)
{
	using namespace sim;
	Neighs &n = nb();
	std::lock_guard<std::mutex> l(n.m);
	auto it = n.table.find(Key{daddr, dev});
	if (it == n.table.end())
		return nullptr;
	it->second->taken++;
	n.outstanding++;
	return it->second;
}

void hm_neigh_ha(const struct hm_neigh *e, hm_u8 ha[6])
{
	// Under the table's lock: the copy is consistent against an update.
	std::lock_guard<std::mutex> l(sim::nb().m);
	std::memcpy(ha, e->ha, sizeof(e->ha));
}

void hm_neigh_release(struct hm_neigh *e)
{
	using namespace sim;
	Neighs &n = nb();
	std::unique_lock<std::mutex> l(n.m);
	if (e->taken <= 0) {
		l.unlock();
		detail::report("neigh_release of a neighbour without a reference");
		return;
	}
	e->taken--;
	n.outstanding--;
	if (e->dead && !e->taken) {
		n.dead.erase(e);
		delete e;
	}
}

int hm_arp_ha(hm_u32 daddr, struct hm_dev *dev, hm_u8 ha[6])
{
	using namespace sim;
	// It takes no read side of its own: the kernel's form relies on the
	// hook's.
	const detail::Context &c = detail::context();
	if (!c.rcu || !c.bh)
		detail::report("arp_ha outside an RCU read side with bottom halves off");
	Neighs &n = nb();
	std::lock_guard<std::mutex> l(n.m);
	auto it = n.table.find(Key{daddr, dev});
	if (it == n.table.end())
		return 0;
	std::memcpy(ha, it->second->ha, sizeof(it->second->ha));
	return 1;
}

int hm_nd_ha(const hm_u8 daddr[16], struct hm_dev *dev, hm_u8 ha[6])
{
	using namespace sim;
	const detail::Context &c = detail::context();
	if (!c.rcu || !c.bh)
		detail::report("nd_ha outside an RCU read side with bottom halves off");
	Ipv6 key;
	std::memcpy(key.data(), daddr, key.size());
	Neighs &n = nb();
	std::lock_guard<std::mutex> l(n.m);
	auto it = n.table6.find(Key6{key, dev});
	if (it == n.table6.end())
		return 0;
	std::memcpy(ha, it->second.data(), it->second.size());
	return 1;
}
