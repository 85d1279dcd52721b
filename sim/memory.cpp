// SPDX-License-Identifier: GPL-2.0
//
// memory.cpp - kmalloc/kfree, with every live allocation of the module
// tracked so that unload can name what was not given back.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal.h"

namespace sim {
namespace {

// Largest kmalloc of the test kernel (x86_64, 4 KiB pages, SLUB):
// anything bigger fails, as a write of a huge count must.
constexpr std::size_t kKmallocMax = std::size_t{4} << 20;

// SLUB's poison bytes: fresh memory is not zeroed in the kernel either,
// and freed memory must not keep looking valid.
constexpr int kPoisonInuse = 0x5a;
constexpr int kPoisonFree = 0x6b;

struct Alloc {
	std::size_t size;
	hm_gfp gfp;
	bool kv = false;	// from kvmalloc: kvfree only
};

struct Memory {
	std::mutex m;
	std::unordered_map<const void *, Alloc> live;
	std::size_t bytes = 0;
	std::size_t total[2] = {0, 0};
	std::atomic<bool> fail[2] = {false, false};
	std::atomic<bool> fail_kv{false};
	std::size_t total_kv = 0;
};

Memory &mem()
{
	static Memory *m = new Memory;
	return *m;
}

void free_all(Memory &m)
{
	for (auto &[p, a] : m.live)
		std::free(const_cast<void *>(p));
	m.live.clear();
	m.bytes = 0;
}

// A new live allocation, poisoned as SLUB leaves fresh objects and counted
// in total (one of the per-kind counters).
void *alloc_live(hm_size_t size, enum hm_gfp gfp, bool kv, std::size_t &total)
{
	Memory &m = mem();
	// malloc(0) may give NULL; the kernel's zero-size pointer is not NULL.
	void *p = std::malloc(size ? size : 1);
	if (!p)
		return nullptr;
	std::memset(p, kPoisonInuse, size);
	std::lock_guard<std::mutex> l(m.m);
	m.live.emplace(p, Alloc{size, gfp, kv});
	m.bytes += size;
	total++;
	return p;
}

} // namespace

void detail::memory_check()
{
	Memory &m = mem();
	std::size_t n, bytes;
	{
		std::lock_guard<std::mutex> l(m.m);
		n = m.live.size();
		bytes = m.bytes;
	}
	if (n)
		detail::report("memory leak: " + std::to_string(n) +
			       " allocations (" + std::to_string(bytes) +
			       " bytes) not freed");
}

void detail::memory_cleanup()
{
	Memory &m = mem();
	std::lock_guard<std::mutex> l(m.m);
	free_all(m);
}

void detail::memory_reset()
{
	Memory &m = mem();
	std::lock_guard<std::mutex> l(m.m);
	free_all(m);
	m.total[0] = m.total[1] = 0;
	m.fail[0] = m.fail[1] = false;
	m.total_kv = 0;
	m.fail_kv = false;
}

std::size_t allocations_outstanding()
{
	Memory &m = mem();
	std::lock_guard<std::mutex> l(m.m);
	return m.live.size();
}

std::size_t bytes_outstanding()
{
	Memory &m = mem();
	std::lock_guard<std::mutex> l(m.m);
	return m.bytes;
}

std::size_t allocations_total(hm_gfp gfp)
{
	Memory &m = mem();
	std::lock_guard<std::mutex> l(m.m);
	return gfp == HM_GFP_ATOMIC ? m.total[1] : m.total[0];
}

void fail_next_kmalloc(hm_gfp gfp)
{
	mem().fail[gfp == HM_GFP_ATOMIC ? 1 : 0] = true;
}

std::size_t kvmallocs_total()
{
	Memory &m = mem();
	std::lock_guard<std::mutex> l(m.m);
	return m.total_kv;
}

void fail_next_kvmalloc()
{
	mem().fail_kv = true;
}

} // namespace sim

void *hm_kmalloc(hm_size_t size, enum hm_gfp gfp)
{
	using namespace sim;
	if (gfp != HM_GFP_KERNEL && gfp != HM_GFP_ATOMIC) {
		detail::report("kmalloc with an unknown gfp " +
			       std::to_string(static_cast<int>(gfp)));
		return nullptr;
	}
	if (gfp == HM_GFP_KERNEL)
		detail::might_sleep("kmalloc(GFP_KERNEL)");
	Memory &m = mem();
	const unsigned kind = gfp == HM_GFP_ATOMIC ? 1 : 0;
	if (m.fail[kind].exchange(false) || size > kKmallocMax)
		return nullptr;
	return alloc_live(size, gfp, false, m.total[kind]);
}

namespace sim {
namespace {

// Gives back a live allocation, poisoned as SLUB does; fn names the call
// in a report. kfree cannot take what kvmalloc may have vmalloc'd.
void free_live(const void *p, const char *fn, bool kv_allowed)
{
	if (!p)
		return;
	Memory &m = mem();
	std::size_t size;
	{
		std::lock_guard<std::mutex> l(m.m);
		auto it = m.live.find(p);
		if (it == m.live.end()) {
			detail::report(std::string(fn) + " of invalid pointer");
			return;
		}
		if (it->second.kv && !kv_allowed) {
			detail::report("kfree of kvmalloc'd memory");
			return;
		}
		size = it->second.size;
		m.bytes -= size;
		m.live.erase(it);
	}
	void *q = const_cast<void *>(p);
	std::memset(q, kPoisonFree, size);
	std::free(q);
}

} // namespace
} // namespace sim

void hm_kfree(const void *p)
{
	sim::free_live(p, "kfree", false);
}

void *hm_kvmalloc(hm_size_t size)
{
	using namespace sim;
	// GFP_KERNEL, and vmalloc behind it: may sleep.
	detail::might_sleep("kvmalloc");
	Memory &m = mem();
	// A GFP_KERNEL allocation too: a kmalloc fault of that kind takes it.
	if (m.fail_kv.exchange(false) || m.fail[0].exchange(false))
		return nullptr;
	return alloc_live(size, HM_GFP_KERNEL, true, m.total_kv);
}

// kvfree takes either kind.
void hm_kvfree(const void *p)
{
	sim::free_live(p, "kvfree", true);
}
