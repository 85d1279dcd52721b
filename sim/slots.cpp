// SPDX-License-Identifier: GPL-2.0
//
// slots.cpp - the report's read slots, a counting semaphore as the
// kernel's (down_killable and up: waiters queue in order and up() hands
// the slot to the first of them), and the tasks' fatal signals that end a
// killable wait.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "internal.h"

namespace sim {
namespace {

struct Waiter {
	TaskId task;
	bool granted = false;
};

struct Slots {
	std::mutex m;
	std::condition_variable changed;
	unsigned free = HM_READ_SLOTS;
	std::deque<Waiter *> waiters;	// first come first
	std::vector<TaskId> grants;
	std::set<TaskId> fatal;
};

Slots &slots()
{
	static Slots *s = new Slots;
	return *s;
}

std::atomic<TaskId> next_task{1};

} // namespace

TaskId current_task()
{
	thread_local const TaskId id = next_task++;
	return id;
}

void fatal_signal(TaskId task)
{
	Slots &s = slots();
	std::lock_guard<std::mutex> l(s.m);
	s.fatal.insert(task);
	s.changed.notify_all();
}

unsigned read_slots_free()
{
	Slots &s = slots();
	std::lock_guard<std::mutex> l(s.m);
	return s.free;
}

unsigned read_slot_waiters()
{
	Slots &s = slots();
	std::lock_guard<std::mutex> l(s.m);
	return static_cast<unsigned>(s.waiters.size());
}

std::vector<TaskId> read_slot_grants()
{
	Slots &s = slots();
	std::lock_guard<std::mutex> l(s.m);
	return s.grants;
}

void detail::slots_check()
{
	Slots &s = slots();
	std::lock_guard<std::mutex> l(s.m);
	if (s.free != HM_READ_SLOTS || !s.waiters.empty())
		report("read slots not all given back after unload");
}

void detail::slots_reset()
{
	Slots &s = slots();
	std::lock_guard<std::mutex> l(s.m);
	s.free = HM_READ_SLOTS;
	s.waiters.clear();
	s.grants.clear();
	s.fatal.clear();
}

} // namespace sim

using namespace sim;

int hm_read_slot_take(void)
{
	detail::might_sleep("down_killable");
	Slots &s = slots();
	const TaskId me = current_task();
	std::unique_lock<std::mutex> l(s.m);
	if (s.free) {
		s.free--;
		s.grants.push_back(me);
		return 0;
	}
	Waiter w{me};
	s.waiters.push_back(&w);
	s.changed.notify_all();
	s.changed.wait(l, [&] { return w.granted || s.fatal.count(me); });
	if (w.granted)
		return 0;
	s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &w));
	s.changed.notify_all();
	return -detail::kEINTR;
}

void hm_read_slot_give(void)
{
	Slots &s = slots();
	std::lock_guard<std::mutex> l(s.m);
	if (s.waiters.empty()) {
		if (s.free == HM_READ_SLOTS)
			detail::report("up of a read slot that nobody holds");
		else
			s.free++;
		return;
	}
	Waiter *w = s.waiters.front();
	s.waiters.pop_front();
	w->granted = true;
	s.grants.push_back(w->task);
	s.changed.notify_all();
}
