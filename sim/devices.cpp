// SPDX-License-Identifier: GPL-2.0
//
// devices.cpp - the device list of the initial namespace, device
// references, and wireless events.
//
// The list is walked under the RCU read side: unregistration unlinks a
// device and waits for the readers (synchronize_net) before it can be
// freed, and an unlinked device keeps its link to its successor, as
// list_del_rcu() leaves it, so a walk that stands on it carries on.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

struct hm_dev {
	char name[16];			// IFNAMSIZ, NUL-terminated
	hm_dev *next = nullptr;		// dev_list link
	bool registered = false;
	bool unregistered = false;	// unregister_netdevice has finished
	int refs = 0;			// dev_hold references of the module
};

namespace sim {
namespace {

// IFNAMSIZ - 1.
constexpr std::size_t kNameMax = 15;

// IW_CUSTOM_MAX: the kernel refuses longer custom events.
constexpr std::uint16_t kCustomMax = 256;

struct Devices {
	std::mutex m;
	hm_dev *head = nullptr;
	std::vector<hm_dev *> all;	// every device not yet freed
};

Devices &devs()
{
	static Devices *d = new Devices;
	return *d;
}

struct Events {
	std::mutex m;
	std::vector<WirelessEvent> list;
};

Events &evs()
{
	static Events *e = new Events;
	return *e;
}

// dev_valid_name().
bool valid_name(const std::string &n)
{
	if (n.empty() || n.size() > kNameMax || n == "." || n == "..")
		return false;
	return std::none_of(n.begin(), n.end(), [](char ch) {
		return ch == '/' || ch == ':' || ch == ' ' || ch == '\t' ||
		       ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f' ||
		       ch == '\0';
	});
}

hm_dev *find_locked(const Devices &d, const std::string &name)
{
	for (hm_dev *p = d.head; p; p = p->next)
		if (name == p->name)
			return p;
	return nullptr;
}

void set_name(hm_dev *dev, const std::string &name)
{
	std::memset(dev->name, 0, sizeof(dev->name));
	std::memcpy(dev->name, name.data(), name.size());
}

void free_locked(Devices &d, hm_dev *dev)
{
	d.all.erase(std::remove(d.all.begin(), d.all.end(), dev), d.all.end());
	delete dev;
}

} // namespace

hm_dev *detail::dev_lookup(const std::string &name)
{
	Devices &d = devs();
	std::lock_guard<std::mutex> l(d.m);
	return find_locked(d, name);
}

std::string detail::dev_name_of(const hm_dev *dev)
{
	std::lock_guard<std::mutex> l(devs().m);
	return dev->name;
}

void detail::devices_check()
{
	std::vector<std::string> held;
	{
		Devices &d = devs();
		std::lock_guard<std::mutex> l(d.m);
		for (const hm_dev *p : d.all)
			if (p->refs)
				held.push_back(p->name);
	}
	for (const auto &n : held)
		report("device " + n + " still referenced after unload");
}

void detail::devices_cleanup()
{
	Devices &d = devs();
	std::lock_guard<std::mutex> l(d.m);
	for (hm_dev *p : std::vector<hm_dev *>(d.all)) {
		p->refs = 0;
		if (p->unregistered)
			free_locked(d, p);
	}
}

void detail::devices_reset()
{
	Devices &d = devs();
	std::lock_guard<std::mutex> l(d.m);
	for (hm_dev *p : d.all)
		delete p;
	d.all.clear();
	d.head = nullptr;
}

void detail::events_reset()
{
	std::lock_guard<std::mutex> l(evs().m);
	evs().list.clear();
}

// The netdevice notifier's NETDEV_REGISTER and NETDEV_CHANGENAME, under
// RTNL in the kernel: no lock of the device list is held.
static void notify_named(hm_dev *dev)
{
	using namespace detail;
	if (module_loaded()) {
		CallCheck check("netdevice notifier");
		hostmeter_dev_named(dev);
	}
}

bool dev_add(const std::string &name)
{
	if (!valid_name(name))
		return false;
	Devices &d = devs();
	std::unique_lock<std::mutex> l(d.m);
	if (find_locked(d, name))
		return false;
	auto *dev = new hm_dev;
	set_name(dev, name);
	dev->registered = true;
	hm_dev **tail = &d.head;
	while (*tail)
		tail = &(*tail)->next;
	*tail = dev;
	d.all.push_back(dev);
	l.unlock();
	notify_named(dev);
	return true;
}

bool dev_del(const std::string &name)
{
	using namespace detail;
	Devices &d = devs();
	hm_dev *dev;
	{
		std::lock_guard<std::mutex> l(d.m);
		dev = find_locked(d, name);
		if (!dev)
			return false;
		hm_dev **link = &d.head;
		while (*link != dev)
			link = &(*link)->next;
		*link = dev->next;	// dev->next stays for readers on dev
		dev->registered = false;
	}
	synchronize_rcu();
	if (module_loaded()) {
		CallCheck check("netdevice notifier");
		hostmeter_dev_unregister(dev);
	}
	neigh_flush_dev(dev);
	std::lock_guard<std::mutex> l(d.m);
	if (dev->refs)
		report("unregister_netdevice: waiting for " + name +
		       " to become free. Usage count = " +
		       std::to_string(dev->refs));
	dev->unregistered = true;
	if (!dev->refs)
		free_locked(d, dev);
	return true;
}

bool dev_rename(const std::string &old_name, const std::string &new_name)
{
	if (!valid_name(new_name))
		return false;
	Devices &d = devs();
	std::unique_lock<std::mutex> l(d.m);
	hm_dev *dev = find_locked(d, old_name);
	if (!dev)
		return false;
	if (old_name == new_name)
		return true;
	if (find_locked(d, new_name))
		return false;
	set_name(dev, new_name);
	l.unlock();
	notify_named(dev);
	return true;
}

hm_dev *dev_find(const std::string &name)
{
	return detail::dev_lookup(name);
}

int dev_refcount(const std::string &name)
{
	Devices &d = devs();
	std::lock_guard<std::mutex> l(d.m);
	const hm_dev *dev = find_locked(d, name);
	return dev ? dev->refs : -1;
}

std::vector<WirelessEvent> events()
{
	std::lock_guard<std::mutex> l(evs().m);
	std::vector<WirelessEvent> out;
	out.swap(evs().list);
	return out;
}

} // namespace sim

using namespace sim;
using namespace sim::detail;

const char *hm_dev_name(const struct hm_dev *dev)
{
	return dev->name;
}

struct hm_dev *hm_dev_first_rcu(void)
{
	if (!context().rcu)
		report("device list walked outside an RCU read-side section");
	std::lock_guard<std::mutex> l(devs().m);
	return devs().head;
}

struct hm_dev *hm_dev_next_rcu(struct hm_dev *dev)
{
	if (!context().rcu)
		report("device list walked outside an RCU read-side section");
	std::lock_guard<std::mutex> l(devs().m);
	return dev->next;
}

void hm_dev_hold(struct hm_dev *dev)
{
	std::lock_guard<std::mutex> l(devs().m);
	dev->refs++;
}

void hm_dev_put(struct hm_dev *dev)
{
	Devices &d = devs();
	std::unique_lock<std::mutex> l(d.m);
	if (dev->refs <= 0) {
		l.unlock();
		report(std::string("dev_put of ") + hm_dev_name(dev) +
		       " without a reference");
		return;
	}
	// The last reference of an unregistered device frees it.
	if (--dev->refs == 0 && dev->unregistered)
		free_locked(d, dev);
}

void hm_wireless_send_event(struct hm_dev *dev, unsigned int cmd,
			    const hm_u8 *extra, hm_u16 length, hm_u16 flags)
{
	std::string name;
	{
		std::lock_guard<std::mutex> l(devs().m);
		if (!dev || !dev->registered)
			dev = nullptr;
		else
			name = dev->name;
	}
	if (!dev) {
		report("wireless event on an unregistered device");
		return;
	}
	if (cmd == HM_IWEVCUSTOM && length > kCustomMax) {
		hm_printk(HM_LOG_ERR,
			  "%s: (WE) : Wireless Event (cmd=0x%04X) too big (%u)\n",
			  name.c_str(), cmd, static_cast<unsigned>(length));
		return;
	}
	WirelessEvent ev{name, cmd, length, flags, {}, context().lock_held};
	if (extra)
		ev.payload.assign(extra, extra + length);
	std::lock_guard<std::mutex> l(evs().m);
	evs().list.push_back(std::move(ev));
}
