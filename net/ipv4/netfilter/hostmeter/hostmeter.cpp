// SPDX-License-Identifier: GPL-2.0
//
// hostmeter.cpp - load and unload.
//
// Load brings the parts up so that each exists before anything can reach
// it: the station table before the hook, the hook before the files, the
// thread last. Unload takes every user of a structure away before it frees
// the structure: hook, thread, files, and only then the tables.
#include "hostmeter.h"

// A failed registration leaves the module loaded and counting nothing;
// unload must then not unregister a hook the kernel never had. The IPv6
// hooks fail where the kernel has no IPv6, and are not needed there.
static bool hook_registered;
static bool hook6_gate_registered;
static bool hook6_meter_registered;

int hlist_module_init()
{
	const u32 limit = hostmeter_max_stations;
	if (limit == 0 || limit > MAX_STATIONS_CAP) {
		hm_printk(HM_LOG_ERR, "hostmeter: max_stations %u out of range 1..%u\n",
			  limit, MAX_STATIONS_CAP);
		return -HM_EINVAL;
	}
	if (!station_table_create())
		return -HM_ENOMEM;
	deny_table_init();
	hook_registered = hm_nf_register_hook(&nfho) == 0;
	hook6_gate_registered = hm_nf_register_hook(&nfho6_gate) == 0;
	hook6_meter_registered = hostmeter_ipv6 && hm_nf_register_hook(&nfho6_meter) == 0;
	hostmeter_proc_init();
	if (hostmeter_ipv6)
		ipv6_proc_init();
	presence_start();
	return 0;
}

void hlist_module_exit()
{
	// Returns once no packet is inside the hook.
	if (hook6_meter_registered)
		hm_nf_unregister_hook(&nfho6_meter);
	if (hook6_gate_registered)
		hm_nf_unregister_hook(&nfho6_gate);
	if (hook_registered)
		hm_nf_unregister_hook(&nfho);
	hook_registered = hook6_gate_registered = hook6_meter_registered = false;
	presence_stop();
	ipv6_proc_exit();
	hostmeter_proc_exit();
	station_table_destroy();
	deny_mac_clear();
}
