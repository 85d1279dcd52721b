// SPDX-License-Identifier: GPL-2.0
//
// sim.cpp - the module's life in the sim: load, unload and its checks,
// and reset of the whole kernel.
#include <atomic>

#include "internal.h"

namespace sim {
namespace {

// Whether the module is in the kernel. Set before init runs: the glue's
// device notifier is live before init and until after exit.
std::atomic<bool> g_present{false};
std::atomic<bool> g_loaded{false};

// What unload leaves behind is reported once, then taken away, so the
// next load starts clean.
void cleanup_after_module()
{
	using namespace detail;
	hooks_cleanup();
	threads_cleanup();
	procfs_cleanup();
	memory_cleanup();
	neigh_cleanup();
	devices_cleanup();
}

} // namespace

bool detail::module_loaded()
{
	return g_present.load();
}

int load()
{
	if (g_present) {
		detail::report("load of a module that is already loaded");
		return -detail::kEEXIST;
	}
	g_present = true;
	int rc;
	{
		detail::CallCheck check("init_module");
		rc = hlist_module_init();
	}
	if (rc) {
		// A failed init must leave nothing behind.
		g_present = false;
		check_leaks();
		cleanup_after_module();
		return rc;
	}
	g_loaded = true;
	return 0;
}

void unload()
{
	if (!g_loaded) {
		detail::report("unload of a module that is not loaded");
		return;
	}
	{
		detail::CallCheck check("cleanup_module");
		hlist_module_exit();
	}
	g_loaded = false;
	g_present = false;
	check_leaks();
	cleanup_after_module();
}

bool loaded()
{
	return g_loaded.load();
}

void check_leaks()
{
	using namespace detail;
	memory_check();
	neigh_check();
	hooks_check();
	procfs_check();
	threads_check();
	devices_check();
}

// Module parameters as a fresh module image has them: the variables are
// constant-initialised, so this copy is taken before anything changes them.
const hm_u32 g_max_stations_default = hostmeter_max_stations;

void reset()
{
	using namespace detail;
	if (g_loaded)
		unload();
	threads_reset();
	stop_free_running();
	hooks_reset();
	procfs_reset();
	memory_reset();
	neigh_reset();
	devices_reset();
	events_reset();
	conntrack_reset();
	sched_reset();
	log_reset();
	clock_reset();
	bugs_reset();
	sched_reset();
	hostmeter_max_stations = g_max_stations_default;
	// Whatever the calling thread was left holding.
	Context &c = context();
	if (c.lock_held)
		hm_module_lock.m.unlock();
	rcu_reset_thread();
	c = Context{};
}

} // namespace sim
