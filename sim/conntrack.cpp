// SPDX-License-Identifier: GPL-2.0
//
// conntrack.cpp - the connection tracking hash of the initial namespace.
//
// Built like the kernel's: an array of bucket heads, each a chain of tuple
// entries (two per connection, one per direction) that ends at a "nulls"
// link, an odd value that names the bucket. Walks hold the table shared,
// changes and rehashes hold it exclusively.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "internal.h"

namespace sim {
namespace {

// The kernel's default for a machine of this size.
constexpr std::uint32_t kDefaultBuckets = 1024;

struct TupleHash {
	hm_ct_tuple tuple{};
	std::uintptr_t next = 0;	// entry pointer, or nulls value (bit 0)
};

struct Conn {
	Ipv6 src{}, dst{};	// an IPv4 address stands in the first four bytes
	hm_u16 l3num = 0;
	TupleHash th[2];	// original, reply
	// What a flowtable and conntrack's accounting make of it.
	std::uint32_t reply_src = 0;	// after NAT; the original destination if 0
	std::uint32_t ports = 0;
	std::uint8_t proto = 6;	// IPPROTO_*
	bool offloaded = false;
	bool hw = false;
	bool closing = false;	// a FIN or RST seen: TCP state past established
	bool has_acct = true;
	// Each direction's sender, as the offload hook's packet shows it.
	Mac ha[2]{};
	bool ha_set = false;
	std::uint64_t bytes[2] = {0, 0};
	std::uint64_t pkts[2] = {0, 0};
	// TCP's window tracking: each direction's td_end, and whether it holds
	// them (a flowtable's teardown makes it learn anew).
	std::uint32_t seq_end[2] = {0, 0};
	bool seq_known = false;
	// What hm_ct_read() reads, besides the table's lock: the kernel's
	// read takes no lock, so the module may call it under its own, which
	// a walk takes inside the table's.
	std::mutex m;
	// References of the module (hm_ct_hold); an entry removed while it
	// has some is dying and lives until the last one is given back.
	std::atomic<int> refs{0};
	bool dying = false;
};

struct Table {
	std::shared_mutex m;
	std::atomic<std::size_t> walks{0};	// buckets walked
	std::uint32_t buckets = kDefaultBuckets;
	std::vector<std::uintptr_t> heads;
	std::vector<std::unique_ptr<Conn>> conns;	// in order of arrival
	std::vector<std::unique_ptr<Conn>> dying;	// out of the table, referenced
	bool offload = false;	// the kernel has flowtables
	bool acct = true;	// nf_conntrack_acct for new entries
	// The flowtable's idle timeouts in seconds: TCP, UDP, the others.
	std::atomic<std::uint32_t> timeout_tcp{30}, timeout_udp{30}, timeout_other{30};
};

constexpr std::uintptr_t nulls(std::uint32_t bucket)
{
	return (std::uintptr_t{bucket} << 1) | 1U;
}

std::uint32_t hash(const Ipv6 &a, const Ipv6 &b, hm_u16 l3num)
{
	// FNV-1a: any stable spread of the tuple will do.
	std::uint32_t h = 2166136261U;
	auto mix = [&h](std::uint8_t byte) {
		h ^= byte;
		h *= 16777619U;
	};
	for (std::uint8_t byte : a)
		mix(byte);
	for (std::uint8_t byte : b)
		mix(byte);
	mix(static_cast<std::uint8_t>(l3num));
	return h;
}

void link_locked(Table &t, Conn &c)
{
	if (!t.buckets)
		return;
	for (unsigned dir = 0; dir < 2; dir++) {
		const std::uint32_t h = dir ? hash(c.dst, c.src, c.l3num)
					    : hash(c.src, c.dst, c.l3num);
		std::uintptr_t &head = t.heads[h % t.buckets];
		c.th[dir].next = head;
		head = reinterpret_cast<std::uintptr_t>(&c.th[dir]);
	}
}

void rehash_locked(Table &t, std::uint32_t n)
{
	t.buckets = n;
	t.heads.resize(n);
	for (std::uint32_t j = 0; j < n; j++)
		t.heads[j] = nulls(j);
	for (const auto &c : t.conns)
		link_locked(t, *c);
}

Table &table()
{
	static Table *t = [] {
		auto *p = new Table;
		rehash_locked(*p, kDefaultBuckets);
		return p;
	}();
	return *t;
}

hm_u32 first_word(const Ipv6 &a)
{
	hm_u32 w;
	std::memcpy(&w, a.data(), sizeof(w));
	return w;
}

Conn *add(const Ipv6 &src, const Ipv6 &dst, hm_u16 l3num, bool expired = false)
{
	Table &t = table();
	auto c = std::make_unique<Conn>();
	c->src = src;
	c->dst = dst;
	c->l3num = l3num;
	c->th[0].tuple = {first_word(src), l3num,
			  static_cast<hm_u8>(HM_IP_CT_DIR_ORIGINAL), {}, expired};
	c->th[1].tuple = {first_word(dst), l3num,
			  static_cast<hm_u8>(HM_IP_CT_DIR_REPLY), {}, expired};
	// The whole address only where the kernel's walk gives it.
	if (l3num == HM_AF_INET6) {
		std::memcpy(c->th[0].tuple.src_ip6, src.data(), src.size());
		std::memcpy(c->th[1].tuple.src_ip6, dst.data(), dst.size());
	}
	std::unique_lock<std::shared_mutex> l(t.m);
	c->has_acct = t.acct;
	Conn *p = c.get();
	link_locked(t, *c);
	t.conns.push_back(std::move(c));
	return p;
}

// Out of the table: freed, or dying while the module holds it.
void unlink_conn_locked(Table &t, std::vector<std::unique_ptr<Conn>>::iterator it)
{
	if ((*it)->refs.load()) {
		{
			std::lock_guard<std::mutex> cl((*it)->m);
			(*it)->dying = true;
		}
		t.dying.push_back(std::move(*it));
	}
	t.conns.erase(it);
}

hm_ct_flow view_of(const Conn &c)
{
	hm_ct_flow f{};
	f.id = reinterpret_cast<std::uintptr_t>(&c);
	for (unsigned d = 0; d < 2; d++) {
		f.bytes[d] = c.bytes[d];
		f.pkts[d] = c.pkts[d];
	}
	const bool v4 = c.l3num == HM_AF_INET;
	f.orig_src = v4 ? first_word(c.src) : 0;
	f.reply_src = v4 ? c.reply_src : 0;
	f.ports = c.ports;
	f.l3num = c.l3num;
	f.proto = c.proto;
	f.has_acct = c.has_acct;
	f.offloaded = c.offloaded;
	f.hw = c.hw;
	f.alive = !c.dying;
	if (c.proto == 6) {
		f.seq_end[0] = c.seq_end[0];
		f.seq_end[1] = c.seq_end[1];
		f.seq_known = c.seq_known;
	}
	return f;
}

std::atomic<hm_offload_fn> offload_hook{nullptr};	// in: packets reach it
// nf_flow_table: whether it is loaded, the hook registered to go in when
// it comes, and how that went (HM_OFFLOAD_*).
std::atomic<bool> flow_table{true};
std::atomic<hm_offload_fn> offload_registered{nullptr};
std::atomic<int> offload_state{HM_OFFLOAD_ABSENT};

const Conn *conn_of(const TupleHash *e)
{
	const TupleHash *first = e - e->tuple.dir;
	return reinterpret_cast<const Conn *>(reinterpret_cast<const char *>(first) -
					      offsetof(Conn, th));
}

Ipv6 widen(std::uint32_t be)
{
	Ipv6 a{};
	std::memcpy(a.data(), &be, sizeof(be));
	return a;
}

// fn(entry) for each entry of bucket j, in the bucket's section: bottom
// halves off, as with the kernel's bucket lock. 0 without a visit when j
// is not below the bucket count, 1 otherwise. Caller holds t.m shared.
template <typename Fn> int walk_bucket_locked(Table &t, hm_u32 j, Fn fn)
{
	if (j >= t.buckets)
		return 0;
	t.walks++;
	detail::Context &c = detail::context();
	c.bh++;
	for (std::uintptr_t p = t.heads[j]; !(p & 1U);) {
		const auto *e = reinterpret_cast<const TupleHash *>(p);
		fn(*e);
		p = e->next;
	}
	c.bh--;
	return 1;
}

} // namespace

void detail::conntrack_reset()
{
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	t.conns.clear();
	t.dying.clear();
	t.walks = 0;
	t.offload = false;
	t.acct = true;
	t.timeout_tcp = t.timeout_udp = t.timeout_other = 30;
	offload_hook = nullptr;
	flow_table = true;
	offload_registered = nullptr;
	offload_state = HM_OFFLOAD_ABSENT;
	rehash_locked(t, kDefaultBuckets);
}

void ct_add(std::uint32_t src_be, std::uint32_t dst_be)
{
	add(widen(src_be), widen(dst_be), HM_AF_INET);
}

void ct_add_expired(std::uint32_t src_be, std::uint32_t dst_be)
{
	add(widen(src_be), widen(dst_be), HM_AF_INET, true);
}

void ct_add6(const Ipv6 &src, const Ipv6 &dst)
{
	add(src, dst, HM_AF_INET6);
}

void ct_add6_expired(const Ipv6 &src, const Ipv6 &dst)
{
	add(src, dst, HM_AF_INET6, true);
}

CtFlow ct_add_flow(std::uint32_t src_be, std::uint32_t dst_be, std::uint32_t reply_src_be,
		   std::uint16_t sport, std::uint16_t dport, std::uint8_t proto)
{
	Conn *c = add(widen(src_be), widen(dst_be), HM_AF_INET);
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	c->reply_src = reply_src_be ? reply_src_be : dst_be;
	c->ports = std::uint32_t{sport} << 16 | dport;
	c->proto = proto;
	return CtFlow{static_cast<void *>(c)};
}

CtFlow ct_add_flow6(const Ipv6 &src, const Ipv6 &dst)
{
	return CtFlow{static_cast<void *>(add(src, dst, HM_AF_INET6))};
}

void ct_offload_supported(bool on)
{
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	t.offload = on;
}

static std::atomic<std::uint32_t> &timeout_of(Table &t, std::uint8_t proto)
{
	return proto == 6 ? t.timeout_tcp : proto == 17 ? t.timeout_udp : t.timeout_other;
}

void ct_offload_timeout(std::uint8_t proto, std::uint32_t seconds)
{
	timeout_of(table(), proto) = seconds;
}

void ct_acct_enabled(bool on)
{
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	t.acct = on;
}

void CtFlow::offload(bool on, bool hw) const
{
	auto *c = static_cast<Conn *>(conn);
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	std::lock_guard<std::mutex> cl(c->m);
	c->offloaded = on;
	c->hw = on && hw;
	if (!on)
		c->seq_known = false;	// the teardown's fixup
}

void CtFlow::teardown() const
{
	auto *c = static_cast<Conn *>(conn);
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	std::lock_guard<std::mutex> cl(c->m);
	c->offloaded = false;
	c->hw = false;
	c->closing = true;
	c->seq_known = false;
}

void CtFlow::track(unsigned dir, std::uint32_t end) const
{
	auto *c = static_cast<Conn *>(conn);
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	std::lock_guard<std::mutex> cl(c->m);
	c->seq_end[dir] = end;
	c->seq_known = true;
}

void CtFlow::count(unsigned dir, std::uint64_t bytes, std::uint64_t pkts) const
{
	auto *c = static_cast<Conn *>(conn);
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	if (!c->has_acct)
		return;
	std::lock_guard<std::mutex> cl(c->m);
	c->bytes[dir] += bytes;
	c->pkts[dir] += pkts;
}

bool CtFlow::slow_path(unsigned dir, std::uint32_t len, bool reinjected) const
{
	count(dir, len, 1);
	hm_ct_flow f;
	{
		Table &t = table();
		std::shared_lock<std::shared_mutex> l(t.m);
		auto *c = static_cast<Conn *>(conn);
		if (!c->offloaded && !c->closing)
			return true;
		f = view_of(*c);
		if (c->ha_set) {
			for (unsigned d = 0; d < 2; d++)
				std::memcpy(f.ha[d], c->ha[d].data(), 6);
			f.ha_known = 3;
		}
	}
	hm_offload_fn fn = offload_hook.load();
	if (!fn)
		return true;
	detail::Context &ctx = detail::context();
	if (!reinjected)
		ctx.bh++;
	int end;
	{
		detail::CallCheck check("offload hook");
		end = fn(&f, dir, len);
	}
	if (!reinjected)
		ctx.bh--;
	if (!end)
		return true;
	hm_ct_kill(reinterpret_cast<hm_ct_ref *>(conn));
	return false;
}

void CtFlow::senders(const Mac &orig, const Mac &reply) const
{
	auto *c = static_cast<Conn *>(conn);
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	c->ha[0] = orig;
	c->ha[1] = reply;
	c->ha_set = true;
}

bool CtFlow::in_table() const
{
	Table &t = table();
	std::shared_lock<std::shared_mutex> l(t.m);
	for (const auto &c : t.conns)
		if (c.get() == conn)
			return true;
	return false;
}

bool offload_hook_registered()
{
	return offload_hook.load() != nullptr;
}

void flow_table_loaded(bool on)
{
	flow_table = on;
}

void flow_table_load(int hook_err)
{
	flow_table = true;
	hm_offload_fn fn = offload_registered.load();
	if (!fn || offload_hook.load())
		return;
	if (hook_err) {
		offload_state = HM_OFFLOAD_UNHOOKED;
		return;
	}
	offload_hook = fn;
	offload_state = HM_OFFLOAD_HOOKED;
}

void CtFlow::remove() const
{
	auto *c = static_cast<Conn *>(conn);
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	for (auto it = t.conns.begin(); it != t.conns.end(); ++it)
		if (it->get() == c) {
			unlink_conn_locked(t, it);
			break;
		}
	rehash_locked(t, t.buckets);
}

void ct_clear()
{
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	while (!t.conns.empty())
		unlink_conn_locked(t, t.conns.begin());
	rehash_locked(t, t.buckets);
}

long ct_refs_outstanding()
{
	Table &t = table();
	std::shared_lock<std::shared_mutex> l(t.m);
	long n = 0;
	for (const auto &c : t.conns)
		n += c->refs.load();
	for (const auto &c : t.dying)
		n += c->refs.load();
	return n;
}

void detail::conntrack_check()
{
	const long refs = ct_refs_outstanding();
	if (refs)
		report("conntrack reference not released (" + std::to_string(refs) + ")");
}

void ct_buckets(std::uint32_t n)
{
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	rehash_locked(t, n);
}

std::uint32_t ct_bucket_count()
{
	Table &t = table();
	std::shared_lock<std::shared_mutex> l(t.m);
	return t.buckets;
}

std::size_t ct_bucket_walks()
{
	return table().walks.load();
}

std::size_t ct_entries()
{
	Table &t = table();
	std::shared_lock<std::shared_mutex> l(t.m);
	return t.conns.size() * 2;
}

} // namespace sim

namespace sim {
namespace {
struct WalkGate {
	std::mutex m;
	std::condition_variable changed;
	bool held = false;
	unsigned waiting = 0;
};
WalkGate &walk_gate()
{
	static WalkGate *g = new WalkGate;
	return *g;
}
} // namespace

void ct_walks_hold(bool hold)
{
	std::lock_guard<std::mutex> l(walk_gate().m);
	walk_gate().held = hold;
	walk_gate().changed.notify_all();
}

unsigned ct_walks_waiting()
{
	std::lock_guard<std::mutex> l(walk_gate().m);
	return walk_gate().waiting;
}
} // namespace sim

int hm_ct_walk_bucket(hm_u32 j, hm_ct_visit_fn visit, void *vctx)
{
	using namespace sim;
	if (detail::context().lock_held)
		detail::report("conntrack bucket walked under the hostmeter lock");
	{
		std::unique_lock<std::mutex> g(walk_gate().m);
		walk_gate().waiting++;
		walk_gate().changed.wait(g, [] { return !walk_gate().held; });
		walk_gate().waiting--;
	}
	Table &t = table();
	std::shared_lock<std::shared_mutex> l(t.m);
	return walk_bucket_locked(t, j, [&](const TupleHash &e) { visit(vctx, &e.tuple); });
}

int hm_ct_offload_supported(void)
{
	using namespace sim;
	Table &t = table();
	std::shared_lock<std::shared_mutex> l(t.m);
	return t.offload;
}

// The kernel reads its sysctl's value with no lock.
hm_u32 hm_ct_offload_timeout(hm_u8 proto)
{
	return sim::timeout_of(sim::table(), proto).load(std::memory_order_relaxed);
}

int hm_ct_walk_offloaded(hm_u32 j, hm_ct_flow_fn visit, void *vctx)
{
	using namespace sim;
	Table &t = table();
	std::shared_lock<std::shared_mutex> l(t.m);
	if (!t.offload)
		return 0;
	return walk_bucket_locked(t, j, [&](const TupleHash &e) {
		if (e.tuple.dir == HM_IP_CT_DIR_ORIGINAL) {
			const hm_ct_flow f = view_of(*conn_of(&e));
			visit(vctx, &f);
		}
	});
}

int hm_offload_hook_register(hm_offload_fn fn)
{
	using namespace sim;
	detail::might_sleep("nf_register_net_hook");
	if (!hm_ct_offload_supported())
		return -95;	// EOPNOTSUPP
	if (offload_registered.exchange(fn))
		detail::report("offload hook registered twice");
	if (flow_table.load()) {
		offload_hook = fn;
		offload_state = HM_OFFLOAD_HOOKED;
	}
	return 0;
}

int hm_offload_hook_state(void)
{
	return sim::offload_state.load();
}

void hm_offload_hook_unregister(void)
{
	using namespace sim;
	detail::might_sleep("nf_unregister_net_hook");
	if (!offload_registered.exchange(nullptr))
		detail::report("offload hook unregistered but not registered");
	offload_hook = nullptr;
	offload_state = HM_OFFLOAD_ABSENT;
}

struct hm_ct_ref *hm_ct_hold(const struct hm_ct_flow *f)
{
	auto *c = reinterpret_cast<sim::Conn *>(static_cast<std::uintptr_t>(f->id));
	c->refs++;
	return reinterpret_cast<hm_ct_ref *>(c);
}

void hm_ct_read(struct hm_ct_ref *ref, struct hm_ct_flow *out)
{
	using namespace sim;
	auto *c = reinterpret_cast<Conn *>(ref);
	std::lock_guard<std::mutex> cl(c->m);
	*out = view_of(*c);
}

// conntrack's kill: out of the table, and out of the flowtable with it.
void hm_ct_kill(struct hm_ct_ref *ref)
{
	using namespace sim;
	if (detail::context().lock_held)
		detail::report("nf_ct_kill under the hostmeter lock");
	auto *c = reinterpret_cast<Conn *>(ref);
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	{
		std::lock_guard<std::mutex> cl(c->m);
		c->offloaded = false;
		c->hw = false;
	}
	for (auto it = t.conns.begin(); it != t.conns.end(); ++it)
		if (it->get() == c) {
			unlink_conn_locked(t, it);
			rehash_locked(t, t.buckets);
			break;
		}
}

void hm_ct_put(struct hm_ct_ref *ref)
{
	using namespace sim;
	auto *c = reinterpret_cast<Conn *>(ref);
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	if (c->refs.load() <= 0) {
		detail::report("conntrack reference given back twice");
		return;
	}
	if (--c->refs == 0 && c->dying)
		std::erase_if(t.dying, [c](const auto &p) { return p.get() == c; });
}
