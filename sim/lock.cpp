// SPDX-License-Identifier: GPL-2.0
//
// lock.cpp - hm_module_lock, spin_lock_bh as the module uses it.
#include "internal.h"

using sim::detail::context;
using sim::detail::report;

// std::mutex has a constexpr constructor: constant-initialised, unlocked,
// before any code runs, as a statically initialised spinlock_t is.
hm_spinlock hm_module_lock;

void hm_spin_lock_bh(hm_spinlock *lock)
{
	auto &c = context();
	if (lock != &hm_module_lock) {
		report("spin_lock_bh of a lock that is not the hostmeter lock");
		return;
	}
	if (c.lock_held) {
		// The kernel would spin here for ever; report and go on.
		report("recursive locking of the hostmeter lock");
		c.lock_recursion++;
		return;
	}
	lock->m.lock();
	c.lock_held = true;
	c.bh++;
}

void hm_spin_unlock_bh(hm_spinlock *lock)
{
	auto &c = context();
	if (lock != &hm_module_lock) {
		report("spin_unlock_bh of a lock that is not the hostmeter lock");
		return;
	}
	if (!c.lock_held) {
		report("unbalanced unlock of the hostmeter lock");
		return;
	}
	if (c.lock_recursion) {
		c.lock_recursion--;
		return;
	}
	c.lock_held = false;
	if (c.bh)
		c.bh--;
	lock->m.unlock();
}

// The hook's form: the caller runs with bottom halves off (forward()).
void hm_spin_lock(hm_spinlock *lock)
{
	auto &c = context();
	if (!c.softirq && !c.bh) {
		report("spin_lock of the hostmeter lock with bottom halves on");
		return;
	}
	if (lock != &hm_module_lock) {
		report("spin_lock of a lock that is not the hostmeter lock");
		return;
	}
	if (c.lock_held) {
		report("recursive locking of the hostmeter lock");
		c.lock_recursion++;
		return;
	}
	lock->m.lock();
	c.lock_held = true;
}

void hm_spin_unlock(hm_spinlock *lock)
{
	auto &c = context();
	if (lock != &hm_module_lock) {
		report("spin_unlock of a lock that is not the hostmeter lock");
		return;
	}
	if (!c.lock_held) {
		report("unbalanced unlock of the hostmeter lock");
		return;
	}
	if (c.lock_recursion) {
		c.lock_recursion--;
		return;
	}
	c.lock_held = false;
	lock->m.unlock();
}
