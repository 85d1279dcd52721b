#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# The collector's share of the CPU at its default interval with a full
# table of 2,048 stations, over 10 minutes of guest time (the scripts
# here run one after the other, each under init's 300-second limit, so
# the measurement spans them). This one fills the table, keeps it full
# and starts the collector; 40-measure.sh reads its CPU time.
. /lib/hostmeter-vm/lib.sh

S=/tmp/collect-cpu
mkdir -p "$S/ram" "$S/flash"
gw=$(cat /sys/class/net/br-lan/address)
# Each made-up station sends again every 20 s: none reaches the 61 s of
# silence after which the module forgets it.
(
	while :; do
		in_ns sta2 hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" -n 2048 \
			-m 02:cc:00:00:00:00 -s 198.18.0.1 -p 9 >/dev/null 2>&1
		sleep 20
	done
) &
echo $! >"$S/keeper.pid"
stations() { echo $(($(wc -l </proc/mac) - 1)); }
full() { [ "$(stations)" -ge 2048 ]; }
check "collect-cpu: the table fills to 2048 stations" wait_until 120 full
hostmeterctl collect --db "$S/ram/history.db" --store "$S/flash/history.db" \
	2>"$S/collect.log" &
echo $! >"$S/collector.pid"
cut -d ' ' -f 1 /proc/uptime >"$S/start"
note "collect-cpu: collector $(cat "$S/collector.pid") started with $(stations) stations"
exit 0
