// SPDX-License-Identifier: GPL-2.0
//
// rcu.cpp - a small RCU: two reader counts and a flip per grace period.
//
// Readers never block (a reader that waited for a writer could deadlock
// against the hostmeter lock, which real RCU readers cannot). A grace
// period flips new readers to the other count and waits until the old
// count drains; grace periods are serialised, so the other count is always
// empty when the flip happens.
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "internal.h"

namespace sim::detail {
namespace {

struct Rcu {
	std::mutex m;
	std::condition_variable drained;
	unsigned slot = 0;
	std::size_t readers[2] = {0, 0};
	std::mutex gp;	// one grace period at a time
};

Rcu &rcu()
{
	static Rcu *r = new Rcu;
	return *r;
}

} // namespace

void rcu_enter()
{
	Context &c = context();
	if (c.rcu++)
		return;
	Rcu &r = rcu();
	std::lock_guard<std::mutex> l(r.m);
	c.rcu_slot = r.slot;
	r.readers[r.slot]++;
}

void rcu_exit()
{
	Context &c = context();
	if (!c.rcu) {
		report("unbalanced rcu_read_unlock");
		return;
	}
	if (--c.rcu)
		return;
	Rcu &r = rcu();
	std::lock_guard<std::mutex> l(r.m);
	if (--r.readers[c.rcu_slot] == 0)
		r.drained.notify_all();
}

void rcu_reset_thread()
{
	while (context().rcu)
		rcu_exit();
}

void synchronize_rcu()
{
	if (context().rcu) {
		report("synchronize_rcu inside an RCU read-side section");
		return;
	}
	Rcu &r = rcu();
	std::lock_guard<std::mutex> g(r.gp);
	std::unique_lock<std::mutex> l(r.m);
	const unsigned old = r.slot;
	r.slot ^= 1U;
	if (!free_running() && r.readers[old]) {
		// One thread of control: the reader is a parked thread that
		// cannot leave its read side while we wait.
		report("synchronize_rcu would wait for ever: a sleeping thread is "
		       "inside an RCU read-side section");
		return;
	}
	r.drained.wait(l, [&] { return r.readers[old] == 0; });
}

} // namespace sim::detail

void hm_rcu_read_lock(void)
{
	sim::detail::rcu_enter();
}

void hm_rcu_read_unlock(void)
{
	sim::detail::rcu_exit();
}
