// SPDX-License-Identifier: GPL-2.0
//
// netfilter.cpp - hook registration and the IPv4 and IPv6 forwarding paths.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace sim {
namespace {

// One registered hook. The fields are copied at registration, as the
// kernel copies hook and priv into its hook entries.
struct Hook {
	const hm_nf_hook_ops *ops;
	hm_nf_hookfn fn;
	void *priv;
	hm_u8 pf;
	unsigned hooknum;
	int priority;
};

struct Netfilter {
	std::mutex m;
	std::vector<Hook> hooks;	// ascending priority
	// After fail_skip more, the next registration of family fail_pf (0:
	// any) fails with fail_err.
	int fail_err = 0;
	hm_u8 fail_pf = 0;
	unsigned fail_skip = 0;
};

Netfilter &nf()
{
	static Netfilter *n = new Netfilter;
	return *n;
}

std::uint16_t be16(std::uint16_t v)
{
	const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8),
				   static_cast<std::uint8_t>(v)};
	std::uint16_t out;
	std::memcpy(&out, b, sizeof(out));
	return out;
}

} // namespace

void detail::hooks_check()
{
	if (hook_registered())
		report("netfilter hook still registered after unload");
}

void detail::hooks_cleanup()
{
	{
		std::lock_guard<std::mutex> l(nf().m);
		nf().hooks.clear();
	}
	synchronize_rcu();
}

void detail::hooks_reset()
{
	hooks_cleanup();
	std::lock_guard<std::mutex> l(nf().m);
	nf().fail_err = 0;
}

bool hook_registered()
{
	std::lock_guard<std::mutex> l(nf().m);
	return !nf().hooks.empty();
}

bool hook_registered(hm_u8 pf)
{
	std::lock_guard<std::mutex> l(nf().m);
	return std::any_of(nf().hooks.begin(), nf().hooks.end(),
			   [pf](const Hook &h) { return h.pf == pf; });
}

void fail_next_hook_register(hm_u8 pf, int err, unsigned skip)
{
	std::lock_guard<std::mutex> l(nf().m);
	nf().fail_pf = pf;
	nf().fail_err = err;
	nf().fail_skip = skip;
}

namespace {

// The hooks of family pf at the forwarding point, in priority order, until
// one drops the packet; with `after`, only those of a higher priority.
unsigned run_forward_hooks(hm_u8 pf, const hm_packet &view, const int *after)
{
	std::vector<Hook> hooks;
	{
		std::lock_guard<std::mutex> l(nf().m);
		hooks = nf().hooks;
	}
	for (const Hook &h : hooks) {
		if (h.pf != pf || h.hooknum != HM_NF_INET_FORWARD)
			continue;
		if (after && h.priority <= *after)
			continue;
		unsigned v;
		{
			detail::CallCheck check("netfilter hook");
			v = h.fn(h.priv, &view);
		}
		if (v == HM_NF_DROP)
			return HM_NF_DROP;
		if (v != HM_NF_ACCEPT)
			detail::report("netfilter hook returned verdict " + std::to_string(v));
	}
	return HM_NF_ACCEPT;
}

// Softirq: inside the netfilter core's RCU read side, bottom halves off.
template <typename F> unsigned in_softirq(F &&f)
{
	using namespace detail;
	Context &c = context();
	rcu_enter();
	c.softirq++;
	c.bh++;
	const unsigned verdict = f();
	c.bh--;
	c.softirq--;
	rcu_exit();
	if (c.softirq == 0)
		run_pending_work();
	return verdict;
}

// A queue's verdict coming back: 4.4's nf_reinject runs the hooks after
// the queue from the daemon's sendmsg, in process context inside an RCU
// read side, with bottom halves on.
template <typename F> unsigned in_reinject(F &&f)
{
	using namespace detail;
	rcu_enter();
	const unsigned verdict = f();
	rcu_exit();
	if (context().softirq == 0)
		run_pending_work();
	return verdict;
}

// The glue's view of either family's packet: an aggregate's length is
// the IP lengths of its segments, each repeating the first seg_hdr_len
// bytes, as the kernel's glue reckons it.
template <typename P>
hm_packet view_of(const P &pkt, const hm_ethhdr *eth, hm_dev *in, hm_dev *out)
{
	const std::uint32_t segs = std::min<std::uint32_t>(pkt.segs, 0xffff);
	hm_packet view{};
	view.eth = pkt.has_eth ? eth : nullptr;
	view.in = in;
	view.out = out;
	view.len = pkt.len;
	view.segs = 1;
	if (segs > 1) {
		view.segs = static_cast<hm_u16>(segs);
		view.len += (segs - 1) * pkt.seg_hdr_len;
	}
	view.pkt_type = pkt.pkt_type;
	view.bridged = pkt.bridged;
	return view;
}

hm_ethhdr eth_of(const Mac &src, std::uint16_t proto)
{
	hm_ethhdr eth{};
	std::memcpy(eth.h_source, src.data(), sizeof(eth.h_source));
	eth.h_proto = be16(proto);
	return eth;
}

} // namespace

namespace {

unsigned forward_hooks(const Packet &pkt, const int *after)
{
	using namespace detail;
	{
		hm_dev *in = dev_lookup(pkt.in);
		hm_dev *out = dev_lookup(pkt.out);
		if (!in || !out) {
			report("forward: no device named " + (in ? pkt.out : pkt.in));
			return HM_NF_ACCEPT;
		}
		const hm_ethhdr eth = eth_of(pkt.src, 0x0800);
		hm_iphdr iph{};
		iph.version_ihl = 0x45;
		iph.tot_len = be16(static_cast<std::uint16_t>(
			std::min<std::uint32_t>(pkt.len, 0xffff)));
		iph.ttl = 64;
		iph.protocol = 17;
		iph.saddr = pkt.saddr;
		iph.daddr = pkt.daddr;
		hm_packet view = view_of(pkt, &eth, in, out);
		view.iph = &iph;
		return run_forward_hooks(HM_NFPROTO_IPV4, view, after);
	}
}

unsigned forward6_hooks(const Packet6 &pkt, const int *after)
{
	using namespace detail;
	{
		hm_dev *in = dev_lookup(pkt.in);
		hm_dev *out = dev_lookup(pkt.out);
		if (!in || !out) {
			report("forward6: no device named " + (in ? pkt.out : pkt.in));
			return HM_NF_ACCEPT;
		}
		const hm_ethhdr eth = eth_of(pkt.src, 0x86dd);
		hm_ipv6hdr ip6h{};
		ip6h.version_tc_flow[0] = 0x60;
		constexpr std::uint32_t hdr = sizeof(hm_ipv6hdr);
		ip6h.payload_len = be16(static_cast<std::uint16_t>(
			std::min<std::uint32_t>(pkt.len > hdr ? pkt.len - hdr : 0, 0xffff)));
		ip6h.nexthdr = 17;
		ip6h.hop_limit = 64;
		std::memcpy(ip6h.saddr, pkt.saddr.data(), sizeof(ip6h.saddr));
		std::memcpy(ip6h.daddr, pkt.daddr.data(), sizeof(ip6h.daddr));
		hm_packet view = view_of(pkt, &eth, in, out);
		view.ip6h = &ip6h;
		return run_forward_hooks(HM_NFPROTO_IPV6, view, after);
	}
}

} // namespace

unsigned forward(const Packet &pkt)
{
	return in_softirq([&] { return forward_hooks(pkt, nullptr); });
}

unsigned forward6(const Packet6 &pkt)
{
	return in_softirq([&] { return forward6_hooks(pkt, nullptr); });
}

unsigned reinject(const Packet &pkt, int after)
{
	return in_reinject([&] { return forward_hooks(pkt, &after); });
}

unsigned reinject6(const Packet6 &pkt, int after)
{
	return in_reinject([&] { return forward6_hooks(pkt, &after); });
}

} // namespace sim

using namespace sim;
using namespace sim::detail;

int hm_nf_register_hook(const struct hm_nf_hook_ops *ops)
{
	might_sleep("nf_register_hook");
	if (!ops || !ops->hook) {
		report("nf_register_hook without a hook function");
		return -kEINVAL;
	}
	Netfilter &n = nf();
	std::lock_guard<std::mutex> l(n.m);
	if (n.fail_err && (n.fail_pf == 0 || n.fail_pf == ops->pf) &&
	    n.fail_skip-- == 0) {
		const int err = n.fail_err;
		n.fail_err = 0;
		return err;
	}
	for (const Hook &h : n.hooks)
		if (h.ops == ops) {
			report("netfilter hook registered twice");
			return -kEEXIST;
		}
	// After the hooks of the same priority, as the kernel inserts.
	auto at = std::upper_bound(
		n.hooks.begin(), n.hooks.end(), ops->priority,
		[](int prio, const Hook &h) { return prio < h.priority; });
	n.hooks.insert(at, Hook{ops, ops->hook, ops->priv, ops->pf,
				ops->hooknum, ops->priority});
	return 0;
}

void hm_nf_unregister_hook(const struct hm_nf_hook_ops *ops)
{
	const bool may_wait = might_sleep("nf_unregister_hook");
	Netfilter &n = nf();
	{
		std::lock_guard<std::mutex> l(n.m);
		auto it = std::find_if(n.hooks.begin(), n.hooks.end(),
				       [&](const Hook &h) { return h.ops == ops; });
		if (it == n.hooks.end()) {
			report("nf_unregister_hook of a hook that is not registered");
			return;
		}
		n.hooks.erase(it);
	}
	// nf_unregister_net_hook() itself lets packets already inside the
	// hook run on; the platform's wait for them is synchronize_net().
	if (may_wait)
		synchronize_rcu();
}
