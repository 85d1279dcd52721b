#!/bin/sh /etc/rc.common
# hostmeter at boot: the module as configured and the remembered blocks in
# it, before any interface is up. kmodloader has loaded the module with its
# defaults (S10 boot); the network comes at S20, so a station blocked before
# the reboot is blocked from the first packet the router forwards, and a
# module loaded again here for its parameters has counted nothing yet.

START=11
USE_PROCD=1

. /usr/share/hostmeter/module.sh

start_service() {
	config_load hostmeter
	hostmeter_module_config
	hostmeter_module "$MAX_STATIONS" "$IPV6" "$DEV"
	/usr/sbin/hostmeterctl apply
}
