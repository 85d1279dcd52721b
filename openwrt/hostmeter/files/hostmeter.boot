#!/bin/sh /etc/rc.common
# hostmeter at boot: the module as configured and the remembered blocks in
# it, before any interface is up. kmodloader has loaded the module (S10
# boot) with the parameters of /etc/modules.d/59-hostmeter, which the init
# scripts keep as configured; the network comes at S20, so a station blocked
# before the reboot is blocked from the first packet the router forwards,
# and a module loaded again here (a stale line, a new image's first boot)
# has counted nothing yet.

START=11
USE_PROCD=1

. /usr/share/hostmeter/module.sh

start_service() {
	config_load hostmeter
	hostmeter_module_config
	hostmeter_module "$MAX_STATIONS" "$IPV6" "$DEV"
	/usr/sbin/hostmeterctl apply
}
