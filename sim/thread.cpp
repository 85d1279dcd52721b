// SPDX-License-Identifier: GPL-2.0
//
// thread.cpp - kernel threads and their sleep.
//
// Deterministic mode runs a kernel thread on a host thread of its own but
// in lock-step with the caller: whoever hands over control (wake-up, a
// second of run(), kthread_stop) waits until the thread sleeps again or
// returns, so only one of them runs at a time. Free-running mode lets the
// thread run and sleep on the ticking clock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace sim::detail {
namespace {

// The kernel keeps TASK_COMM_LEN - 1 characters of a thread's name.
constexpr std::size_t kCommLen = 15;

// A thread that keeps sleeping after a stop request would hang unload;
// after this much simulated time the wait is given up and reported.
constexpr std::uint32_t kStopPatienceSeconds = 3600;

enum class State { created, running, sleeping, done };

} // namespace
} // namespace sim::detail

struct hm_task {
	hm_thread_fn fn = nullptr;
	void *data = nullptr;
	std::string comm;
	std::thread host;
	sim::detail::State state = sim::detail::State::created;
	bool woken = false;
	std::uint64_t wake_ms = 0;
	std::atomic<bool> stop{false};	// kthread_stop ends a sleep at once
	int result = 0;
};

namespace sim::detail {
namespace {

struct Threads {
	std::mutex m;
	std::condition_variable changed;
	std::vector<hm_task *> tasks;		// created, not yet stopped
	std::vector<hm_task *> abandoned;	// would not return
	std::atomic<int> fail_err{0};
	std::atomic<bool> defer_next{false};
};

Threads &thr()
{
	static Threads *t = new Threads;
	return *t;
}

hm_task *&current()
{
	thread_local hm_task *t = nullptr;
	return t;
}

void trampoline(hm_task *t)
{
	current() = t;
	int rc;
	{
		CallCheck check("thread function");
		rc = t->fn(t->data);
	}
	Threads &th = thr();
	std::lock_guard<std::mutex> l(th.m);
	t->result = rc;
	t->state = State::done;
	th.changed.notify_all();
}

// Hands control to a parked thread and takes it back when the thread
// sleeps or returns.
void resume(Threads &th, std::unique_lock<std::mutex> &l, hm_task *t)
{
	t->state = State::running;
	// The thread's first turn begins its function.
	if (!t->host.joinable())
		t->host = std::thread(trampoline, t);
	th.changed.notify_all();
	th.changed.wait(l, [&] { return t->state != State::running; });
}

// The first thread, in creation order, whose sleep has ended.
hm_task *first_due(const Threads &th)
{
	const std::uint64_t now = sleep_now_ms();
	for (hm_task *t : th.tasks)
		if (t->state == State::sleeping && t->wake_ms <= now)
			return t;
	return nullptr;
}

void forget(Threads &th, hm_task *t)
{
	th.tasks.erase(std::remove(th.tasks.begin(), th.tasks.end(), t),
		       th.tasks.end());
}

void destroy(hm_task *t)
{
	if (t->host.joinable())
		t->host.join();
	delete t;
}

// Ends a thread that unload or reset found still alive: stop request set,
// woken from its sleep at once (time no longer matters), given up on if it
// will not return.
void force_stop(Threads &th, hm_task *t)
{
	t->stop = true;
	std::unique_lock<std::mutex> l(th.m);
	forget(th, t);
	if (!t->woken) {
		l.unlock();
		delete t;
		return;
	}
	if (free_running()) {
		l.unlock();
		destroy(t);
		return;
	}
	for (int i = 0; i < 1000 && t->state == State::sleeping; i++)
		resume(th, l, t);
	if (t->state != State::done) {
		th.abandoned.push_back(t);
		return;
	}
	l.unlock();
	destroy(t);
}

} // namespace

void run_due_threads()
{
	Threads &th = thr();
	std::unique_lock<std::mutex> l(th.m);
	while (hm_task *t = first_due(th))
		resume(th, l, t);
}

void threads_check()
{
	Threads &th = thr();
	std::vector<std::string> names;
	{
		std::lock_guard<std::mutex> l(th.m);
		for (const hm_task *t : th.tasks)
			names.push_back(t->comm);
	}
	for (const auto &n : names)
		report("thread " + n + " still running after unload");
}

void threads_cleanup()
{
	Threads &th = thr();
	for (;;) {
		hm_task *t;
		{
			std::lock_guard<std::mutex> l(th.m);
			if (th.tasks.empty())
				break;
			t = th.tasks.front();
		}
		force_stop(th, t);
	}
}

void threads_reset()
{
	threads_cleanup();
	thr().fail_err = 0;
	thr().defer_next = false;
}

} // namespace sim::detail

namespace sim {

void fail_next_thread(int err)
{
	detail::thr().fail_err = err;
}

void defer_next_thread()
{
	detail::thr().defer_next = true;
}

std::vector<std::string> threads()
{
	auto &th = detail::thr();
	std::lock_guard<std::mutex> l(th.m);
	std::vector<std::string> names;
	for (const hm_task *t : th.tasks)
		names.push_back(t->comm);
	return names;
}

} // namespace sim

using namespace sim::detail;

long hm_kthread_create(hm_thread_fn fn, void *data, const char *name,
		       struct hm_task **task)
{
	might_sleep("kthread_create");
	Threads &th = thr();
	*task = nullptr;
	if (const int err = th.fail_err.exchange(0))
		return err;
	if (!fn) {
		report("kthread_create without a thread function");
		return -kEINVAL;
	}
	auto *t = new hm_task;
	t->fn = fn;
	t->data = data;
	t->comm = std::string(name ? name : "").substr(0, kCommLen);
	std::lock_guard<std::mutex> l(th.m);
	th.tasks.push_back(t);
	*task = t;
	return 0;
}

void hm_wake_up_process(struct hm_task *t)
{
	if (!t) {
		report("wake_up_process of a NULL thread");
		return;
	}
	Threads &th = thr();
	std::unique_lock<std::mutex> l(th.m);
	if (t->woken)
		return;		// already running: a wake-up changes nothing
	t->woken = true;
	if (free_running()) {
		t->state = State::running;
		t->host = std::thread(trampoline, t);
		return;
	}
	if (th.defer_next.exchange(false)) {
		// Runnable, but its turn comes with the next tick or the stop.
		t->state = State::sleeping;
		t->wake_ms = sleep_now_ms();
		return;
	}
	resume(th, l, t);
}

int hm_kthread_should_stop(void)
{
	const hm_task *t = current();
	if (!t) {
		report("kthread_should_stop outside a kernel thread");
		return 0;
	}
	return t->stop ? 1 : 0;
}

int hm_kthread_stop(struct hm_task *t)
{
	might_sleep("kthread_stop");
	if (!t) {
		report("kthread_stop of a NULL thread");
		return -kEINVAL;
	}
	if (t == current()) {
		report("kthread_stop of the calling thread");
		return -kEINVAL;
	}
	Threads &th = thr();
	t->stop = true;
	std::unique_lock<std::mutex> l(th.m);
	// The kernel's wake-up after the stop bit: a sleeping thread is due now.
	if (t->state == State::sleeping)
		t->wake_ms = std::min(t->wake_ms, sleep_now_ms());
	if (!t->woken) {
		// Never woken: the kernel wakes it only to have it exit
		// before its function runs.
		forget(th, t);
		l.unlock();
		delete t;
		return -kEINTR;
	}
	if (!free_running()) {
		// Time passes, second by second, until the thread has seen the
		// stop request and returned.
		std::uint32_t waited = 0;
		for (;;) {
			while (hm_task *due = first_due(th))
				resume(th, l, due);
			if (t->state == State::done)
				break;
			if (waited++ == kStopPatienceSeconds) {
				report("kthread_stop: thread " + t->comm +
				       " does not return");
				forget(th, t);
				th.abandoned.push_back(t);
				return -kEINTR;
			}
			l.unlock();
			tick();
			l.lock();
		}
	}
	forget(th, t);
	l.unlock();
	t->host.join();
	const int rc = t->result;
	delete t;
	return rc;
}

void hm_kthread_sleep(unsigned int ms)
{
	might_sleep("kthread_sleep");
	hm_task *t = current();
	if (free_running()) {
		wait_sleep_clock(sleep_now_ms() + ms, t ? &t->stop : nullptr);
		return;
	}
	if (!t) {
		// The caller is the one thread of control: nothing to wait for.
		sleep_advance(ms);
		return;
	}
	if (t->stop)
		return;
	Threads &th = thr();
	std::unique_lock<std::mutex> l(th.m);
	// A sleep of 0 still gives up the processor until a later tick.
	t->wake_ms = sleep_now_ms() + std::max(ms, 1U);
	t->state = State::sleeping;
	th.changed.notify_all();
	th.changed.wait(l, [&] { return t->state == State::running; });
}
