// SPDX-License-Identifier: GPL-2.0
//
// hostmeter.cpp - load and unload.
//
// Load brings the parts up so that each exists before anything can reach
// it: the station table before the hook, the hook before the files, the
// thread last. Unload takes every user of a structure away before it frees
// the structure: hook, thread, files, and only then the tables.
#include "hostmeter.h"

// Set once a hook is in, so that unload unregisters only a hook the
// kernel has.
static bool hook_registered;
static bool hook6_meter_registered;

// -EAFNOSUPPORT, a kernel without IPv6, goes unlogged: there is no IPv6
// forwarding to gate or meter.
static int register_logged(const hm_nf_hook_ops *ops, const char *what)
{
	const int err = hm_nf_register_hook(ops);
	if (err && err != -HM_EAFNOSUPPORT)
		hm_printk(HM_LOG_ERR, "hostmeter: cannot register the %s hook: %d\n", what, err);
	return err;
}

// Returns once no packet is inside a hook and no line a hook queued is
// waiting for the work item.
static void unregister_hooks()
{
	if (hook6_meter_registered)
		hm_nf_unregister_hook(&nfho6_meter);
	deny_gate_shut();
	if (hook_registered)
		hm_nf_unregister_hook(&nfho);
	hook_registered = hook6_meter_registered = false;
	hm_flush_work();
}

// A module without its hooks counts nothing, and one without /proc/mac
// can neither show nor deny: each fails the load, logged. The IPv6 gate
// comes with the first denied address (hostmeter_deny.cpp). A kernel
// without IPv6 loads without the IPv6 meter. Without the other files or the thread it still meters, and
// says what it lacks.
int hlist_module_init()
{
	const u32 limit = hostmeter_max_stations;
	if (limit == 0 || limit > MAX_STATIONS_CAP) {
		hm_printk(HM_LOG_ERR, "hostmeter: max_stations %u out of range 1..%u\n",
			  limit, MAX_STATIONS_CAP);
		return -HM_EINVAL;
	}
	if (!hostmeter_bridge[0]) {
		hm_printk(HM_LOG_ERR, "hostmeter: bridge needs a device name\n");
		return -HM_EINVAL;
	}
	// Ahead of the hooks; the notifier follows it from here on.
	write_once(lan_bridge, static_cast<hm_dev *>(nullptr));
	lan_bridge_lookup();
	if (!station_table_create())
		return -HM_ENOMEM;
	deny_table_init();
	allowance_table_init();
	int err = register_logged(&nfho, "forward");
	if (err) {
		station_table_destroy();
		return err;
	}
	hook_registered = true;
	if (hostmeter_ipv6) {
		err = register_logged(&nfho6_meter, "IPv6 meter");
		hook6_meter_registered = err == 0;
		if (err && err != -HM_EAFNOSUPPORT)
			goto fail;
	}
	err = -HM_ENOMEM;
	if (!hostmeter_proc_init())
		goto fail;
	if (hostmeter_ipv6)
		ipv6_proc_init();
	allowance_proc_init();
	presence_start();
	offload_start();
	return 0;

fail:
	unregister_hooks();
	station_table_destroy();
	return err;
}

void hlist_module_exit()
{
	unregister_hooks();
	// A write to the allowances ends offloaded connections through the
	// records offload_stop() frees: the file goes first, and its removal
	// waits for a write in progress.
	allowance_proc_exit();
	offload_stop();
	presence_stop();
	ipv6_proc_exit();
	hostmeter_proc_exit();
	station_table_destroy();
	deny_mac_clear();
	allowance_clear();
}
