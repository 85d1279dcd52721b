// SPDX-License-Identifier: GPL-2.0
//
// lock.cpp - hm_module_lock, spin_lock_bh as the module uses it.
#include <mutex>
#include <string>

#include "internal.h"

using sim::detail::context;
using sim::detail::report;

// std::mutex has a constexpr constructor: constant-initialised, unlocked,
// before any code runs, as a statically initialised spinlock_t is.
hm_spinlock hm_module_lock;

namespace {

// The one lock's rules, for both forms: `bh` is the _bh form, which turns
// bottom halves off itself; the plain form is the hook's, which runs with
// them off already.
void lock_module(hm_spinlock *lock, const char *fn, bool bh)
{
	auto &c = context();
	if (!bh && !c.softirq && !c.bh) {
		report("spin_lock of the hostmeter lock with bottom halves on");
		return;
	}
	if (lock != &hm_module_lock) {
		report(std::string(fn) + " of a lock that is not the hostmeter lock");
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
	if (bh)
		c.bh++;
}

void unlock_module(hm_spinlock *lock, const char *fn, bool bh)
{
	auto &c = context();
	if (lock != &hm_module_lock) {
		report(std::string(fn) + " of a lock that is not the hostmeter lock");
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
	if (bh && c.bh)
		c.bh--;
	lock->m.unlock();
}

} // namespace

void hm_spin_lock_bh(hm_spinlock *lock)
{
	lock_module(lock, "spin_lock_bh", true);
}

void hm_spin_unlock_bh(hm_spinlock *lock)
{
	unlock_module(lock, "spin_unlock_bh", true);
}

// The hook's form: the caller runs with bottom halves off (forward()).
void hm_spin_lock(hm_spinlock *lock)
{
	lock_module(lock, "spin_lock", false);
}

void hm_spin_unlock(hm_spinlock *lock)
{
	unlock_module(lock, "spin_unlock", false);
}

void hm_local_bh_disable()
{
	context().bh++;
}

void hm_local_bh_enable()
{
	auto &c = context();
	if (!c.bh) {
		report("local_bh_enable with bottom halves on");
		return;
	}
	c.bh--;
}

// softirq_count(): a softirq being served counts as bottom halves off.
int hm_in_softirq()
{
	return context().bh != 0;
}

namespace {
// The deny list's writers' mutex.
std::mutex deny_mutex;
} // namespace

void hm_deny_mutex_lock()
{
	// From atomic context: reported, and taken all the same, so that the
	// unlock stays balanced.
	sim::detail::might_sleep("mutex_lock");
	deny_mutex.lock();
}

void hm_deny_mutex_unlock()
{
	deny_mutex.unlock();
}
