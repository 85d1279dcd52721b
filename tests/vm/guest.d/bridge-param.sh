#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# The module's bridge parameter: br-lan renamed br0, as Debian names its
# bridge, is metered once the module is loaded with bridge=br0, and no
# longer while it is named otherwise. The bridge is named br-lan again and
# the module loaded as it was at the end.
. /lib/hostmeter-vm/lib.sh

# The module's parameters now, to load it again as it was.
params=
for p in ipv6 max_stations; do
	v=$(cat "/sys/module/hostmeter/parameters/$p" 2>/dev/null) || continue
	case $v in Y) v=1 ;; N) v=0 ;; esac
	params="$params $p=$v"
done
# shellcheck disable=SC2086
reload_module() { rmmod hostmeter && modprobe hostmeter $params "$@" && loaded; }
passes() { [ "$(pings "$1" 1 56)" = 1 ]; }

cleanup() {
	if ip link show br0 >/dev/null 2>&1; then
		ip link set br0 down && ip link set br0 name br-lan && ip link set br-lan up
		reload_module
	fi
	loaded || modprobe hostmeter $params
}
trap cleanup EXIT

# The firewall forwards from br-lan alone: the echo requests from br0 are
# counted (the meter's hook comes first) and dropped, so no firewall rule
# needs to change for the test.
up_of() { grep -i "^$(sta_mac "$1") " /proc/mac | awk '{ print $4 }'; }
if ip link set br-lan down && ip link set br-lan name br0 && ip link set br0 up; then
	reload_module bridge=br0
	pings sta1 3 56 >/dev/null
	check "bridge: bridge=br0 meters the bridge named br0" \
		eval '[ "$(up_of sta1)" = 3 ] &&
		[ "$(cat /sys/module/hostmeter/parameters/bridge)" = br0 ] && dmesg | grep -q "Find dev name\[br0\]"'
	# Renamed while loaded: away from the name, then back to it.
	ip link set br0 down && ip link set br0 name br-lan && ip link set br-lan up
	pings sta1 2 56 >/dev/null
	away=$(up_of sta1)
	ip link set br-lan down && ip link set br-lan name br0 && ip link set br0 up
	pings sta1 2 56 >/dev/null
	check "bridge: renamed away from the name it is not metered, renamed back it is at once" \
		eval '[ "$away" = 3 ] && [ "$(up_of sta1)" = 5 ]'
	t=$(uptime_s)
	ip link set br0 down && ip link set br0 name br-lan && ip link set br-lan up
	reload_module
	note "bridge: br-lan again and the module reloaded in $(($(uptime_s) - t)) s"
	check "bridge: the bridge named br-lan again, the module as it was, the stations pass" \
		eval 'passes sta1 && [ "$(cat /sys/module/hostmeter/parameters/bridge)" = br-lan ]'
else
	fail "bridge: setup: br-lan renamed br0"
fi
