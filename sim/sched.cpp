// SPDX-License-Identifier: GPL-2.0
//
// sched.cpp - cond_resched, the millisecond clock, the random pool and the
// seeded hash.
//
// The random pool is deterministic: a generator restarted by reset(), so
// runs repeat, while every load still draws a key of its own.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace sim {
namespace {

struct Sched {
	std::atomic<std::uint64_t> resched{0};
	std::mutex m;
	std::uint64_t random_state = 0;
};

Sched &sch()
{
	static Sched *s = new Sched;
	return *s;
}

constexpr std::uint64_t kRandomStart = 0x5eed5eed5eed5eedULL;

// splitmix64: small, and every output bit depends on every state bit.
std::uint64_t next_random(std::uint64_t &state)
{
	std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

} // namespace

void detail::sched_reset()
{
	Sched &s = sch();
	s.resched = 0;
	std::lock_guard<std::mutex> l(s.m);
	s.random_state = kRandomStart;
}

std::uint64_t cond_resched_calls()
{
	return sch().resched.load();
}

} // namespace sim

void hm_cond_resched(void)
{
	sim::detail::might_sleep("cond_resched");
	sim::sch().resched.fetch_add(1, std::memory_order_relaxed);
}

hm_u32 hm_monotonic_ms(void)
{
	return static_cast<hm_u32>(sim::detail::sleep_now_ms());
}

void hm_get_random_bytes(void *buf, hm_size_t len)
{
	sim::Sched &s = sim::sch();
	std::lock_guard<std::mutex> l(s.m);
	auto *out = static_cast<unsigned char *>(buf);
	while (len) {
		const std::uint64_t r = sim::next_random(s.random_state);
		const hm_size_t n = len < sizeof(r) ? len : sizeof(r);
		std::memcpy(out, &r, n);
		out += n;
		len -= n;
	}
}

// A multiplicative hash of the bytes, eight at a time, under the seed,
// with a final mix so that the low bits that pick a chain depend on every
// input bit. Cheap, as the kernel's jhash is: the benchmarks measure the
// module around it.
hm_u32 hm_hash_seeded(const void *data, hm_u32 len, hm_u32 seed)
{
	constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
	const auto *p = static_cast<const unsigned char *>(data);
	std::uint64_t h = (seed | std::uint64_t{seed} << 32) ^ (len * kMul);
	const auto mix = [&](std::uint64_t v) {
		h = (h ^ v) * kMul;
		h ^= h >> 32;
	};
	if (len == 6) {
		// An Ethernet address, the key the module hashes: two loads.
		std::uint32_t lo;
		std::uint16_t hi;
		std::memcpy(&lo, p, sizeof(lo));
		std::memcpy(&hi, p + 4, sizeof(hi));
		mix(lo | std::uint64_t{hi} << 32);
	} else {
		for (; len >= 8; len -= 8, p += 8) {
			std::uint64_t v;
			std::memcpy(&v, p, sizeof(v));
			mix(v);
		}
		if (len) {
			std::uint64_t v = 0;
			for (hm_u32 i = 0; i < len; ++i)
				v |= std::uint64_t{p[i]} << (8 * i);
			mix(v);
		}
	}
	h ^= h >> 29;
	h *= 0xbf58476d1ce4e5b9ULL;
	h ^= h >> 32;
	return static_cast<hm_u32>(h);
}
