// SPDX-License-Identifier: GPL-2.0
//
// conntrack.cpp - the connection tracking hash of the initial namespace.
//
// Built like the kernel's: an array of bucket heads, each a chain of tuple
// entries (two per connection, one per direction) that ends at a "nulls"
// link, an odd value that names the bucket. Walks hold the table shared,
// changes and rehashes hold it exclusively.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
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
};

struct Table {
	std::shared_mutex m;
	std::atomic<std::size_t> walks{0};	// buckets walked
	std::uint32_t buckets = kDefaultBuckets;
	std::vector<std::uintptr_t> heads;
	std::vector<std::unique_ptr<Conn>> conns;	// in order of arrival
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

void add(const Ipv6 &src, const Ipv6 &dst, hm_u16 l3num, bool expired = false)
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
	link_locked(t, *c);
	t.conns.push_back(std::move(c));
}

Ipv6 widen(std::uint32_t be)
{
	Ipv6 a{};
	std::memcpy(a.data(), &be, sizeof(be));
	return a;
}

} // namespace

void detail::conntrack_reset()
{
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	t.conns.clear();
	t.walks = 0;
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

void ct_clear()
{
	Table &t = table();
	std::unique_lock<std::shared_mutex> l(t.m);
	t.conns.clear();
	rehash_locked(t, t.buckets);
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

int hm_ct_walk_bucket(hm_u32 j, hm_ct_visit_fn visit, void *vctx)
{
	using namespace sim;
	Table &t = table();
	std::shared_lock<std::shared_mutex> l(t.m);
	if (j >= t.buckets)
		return 0;
	t.walks++;
	// The bucket's section: bottom halves off, as with the kernel's
	// bucket lock.
	detail::Context &c = detail::context();
	c.bh++;
	for (std::uintptr_t p = t.heads[j]; !(p & 1U);) {
		const auto *e = reinterpret_cast<const TupleHash *>(p);
		visit(vctx, &e->tuple);
		p = e->next;
	}
	c.bh--;
	return 1;
}
