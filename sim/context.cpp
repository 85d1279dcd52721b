// SPDX-License-Identifier: GPL-2.0
//
// context.cpp - the execution context of each host thread, and the checks
// that the kernel makes on it (might_sleep, balanced callbacks).
#include <string>

#include "internal.h"

namespace sim::detail {

Context &context()
{
	thread_local Context c;
	return c;
}

bool might_sleep(const char *fn)
{
	const Context &c = context();
	const char *why = nullptr;
	if (c.lock_held)
		why = "with the hostmeter lock held";
	else if (c.softirq)
		why = "in softirq";
	else if (c.rcu)
		why = "inside an RCU read-side section";
	else if (c.bh)
		why = "with bottom halves disabled";
	if (!why)
		return true;
	report(std::string("sleeping function called from invalid context: ") +
	       fn + " " + why);
	return false;
}

CallCheck::CallCheck(const char *what) : what_(what), saved_(context()) {}

CallCheck::~CallCheck()
{
	Context &c = context();
	const std::string who(what_);
	if (c.lock_held && !saved_.lock_held) {
		report(who + " returned with the hostmeter lock held");
		c.lock_held = false;
		c.lock_recursion = 0;
		if (c.bh)
			c.bh--;
		hm_module_lock.m.unlock();
	}
	if (c.bh > saved_.bh) {
		report(who + " returned with bottom halves disabled");
		c.bh = saved_.bh;
	}
	if (c.rcu > saved_.rcu) {
		report(who + " returned inside an RCU read-side section");
		do
			rcu_exit();
		while (c.rcu > saved_.rcu);
	}
}

} // namespace sim::detail
