// SPDX-License-Identifier: GPL-2.0
//
// sched.cpp - cond_resched (where a task of a non-preemptive kernel lets
// others run: counted, checked like any call that may sleep, and a test may
// run something at each, what the processor would do meanwhile), the
// millisecond clock, the random pool and the seeded hash.
//
// The random pool is deterministic: a generator restarted by reset(), so
// runs repeat, while every load still draws a key of its own.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

#include "internal.h"

namespace sim {
namespace {

struct Sched {
	std::atomic<std::size_t> resched{0};
	std::function<void()> at_resched;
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
	s.at_resched = nullptr;
	std::lock_guard<std::mutex> l(s.m);
	s.random_state = kRandomStart;
}

std::size_t resched_calls()
{
	return sch().resched.load();
}

void at_resched(std::function<void()> fn)
{
	sch().at_resched = std::move(fn);
}

} // namespace sim

void hm_cond_resched(void)
{
	using namespace sim;
	if (!detail::might_sleep("cond_resched"))
		return;
	Sched &s = sch();
	s.resched++;
	if (detail::free_running())
		std::this_thread::yield();
	else if (s.at_resched)
		s.at_resched();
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

// FNV-1a over the seed and the words' bytes, then murmur3's finaliser, so
// that the low bits that pick a chain depend on every input bit.
hm_u32 hm_hash_words(hm_u32 a, hm_u32 b, hm_u32 seed)
{
	const std::uint32_t words[2] = {a, b};
	unsigned char p[sizeof(words)];
	std::memcpy(p, words, sizeof(p));
	std::uint32_t h = std::accumulate(std::begin(p), std::end(p), 2166136261U ^ seed,
					  [](std::uint32_t acc, unsigned char byte) {
						  return (acc ^ byte) * 16777619U;
					  });
	h ^= seed;
	h ^= h >> 16;
	h *= 0x85ebca6bU;
	h ^= h >> 13;
	h *= 0xc2b2ae35U;
	h ^= h >> 16;
	return h;
}
