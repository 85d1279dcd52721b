// SPDX-License-Identifier: GPL-2.0
//
// work.cpp - the module's work item.
//
// A scheduled run happens when the packet that scheduled it has left
// softirq, before forward() returns: in process context, and before
// anything the caller does next, so that a script sees the line of a new
// station right after its packet. One run at a time, as the kernel's
// workqueue guarantees for one item.
#include <atomic>
#include <mutex>

#include "internal.h"

namespace sim::detail {
namespace {

struct Work {
	std::atomic<bool> pending{false};
	std::mutex running;
};

Work &work()
{
	static Work *w = new Work;
	return *w;
}

} // namespace

// The check of pending is made holding `running`, so that a flush also
// waits for a run that another thread has begun.
static void run_work()
{
	Work &w = work();
	for (;;) {
		std::lock_guard<std::mutex> l(w.running);
		if (!w.pending.exchange(false))
			return;
		CallCheck check("work item");
		hostmeter_work_run();
	}
}

void run_pending_work()
{
	if (work().pending.load())
		run_work();
}

void work_check()
{
	if (work().pending.exchange(false))
		report("work item still pending after unload");
}

void work_reset()
{
	work().pending = false;
}

} // namespace sim::detail

void hm_schedule_work(void)
{
	using namespace sim::detail;
	if (!module_loaded())
		report("schedule_work by a module that is not loaded");
	work().pending = true;
}

void hm_flush_work(void)
{
	using namespace sim::detail;
	if (might_sleep("flush_work"))
		run_work();
}
