// SPDX-License-Identifier: GPL-2.0
//
// sched.cpp - cond_resched: where a task of a non-preemptive kernel lets
// others run. Counted, and checked like any call that may sleep; a test may
// run something at each (what the processor would do meanwhile).
#include <atomic>
#include <thread>
#include <utility>

#include "internal.h"

namespace sim {
namespace {

std::atomic<std::size_t> g_resched{0};
std::function<void()> g_at_resched;

} // namespace

void detail::sched_reset()
{
	g_resched = 0;
	g_at_resched = nullptr;
}

std::size_t resched_calls()
{
	return g_resched.load();
}

void at_resched(std::function<void()> fn)
{
	g_at_resched = std::move(fn);
}

} // namespace sim

void hm_cond_resched(void)
{
	using namespace sim;
	if (!detail::might_sleep("cond_resched"))
		return;
	g_resched++;
	if (detail::free_running())
		std::this_thread::yield();
	else if (g_at_resched)
		g_at_resched();
}
