#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# The collector's share of the CPU at its default interval with a full
# table of 2,048 stations and 100 quotas (97 of a station's own, two
# groups of 64 members each and unknown, every other station, whose pool
# is the module's largest), over 10 minutes of guest time (the scripts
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
# The made-up stations are 02:cc:00:00:HH:LL, from 0 up. Limits no
# station reaches: every read charges them and sets every pool.
mac_of() { printf '02:cc:00:00:%02x:%02x' $(($1 / 256)) $(($1 % 256)); }
{
	k=0
	while [ $k -lt 128 ]; do
		printf "config station\n\toption mac '%s'\n\toption group 'g%d'\n\n" "$(mac_of $k)" $((k / 64))
		k=$((k + 1))
	done
	echo "config quota"; echo "	option target 'group:g0'"; echo "	option limit '1T'"
	echo "config quota"; echo "	option target 'group:g1'"; echo "	option limit '1T'"; echo "	option warn '80'"
	echo "config quota"; echo "	option target 'unknown'"; echo "	option limit '1T'"; echo "	option period 'day'"
	while [ $k -lt 225 ]; do
		printf "config quota\n\toption target '%s'\n\toption limit '100G'\n\n" "$(mac_of $k)"
		k=$((k + 1))
	done
} >"$S/quotas"
note "collect-cpu: $(grep -c '^config quota' "$S/quotas") quotas"
hostmeterctl --config "$S/quotas" collect --db "$S/ram/history.db" --store "$S/flash/history.db" \
	--hotplug-dir "$S" 2>"$S/collect.log" &
echo $! >"$S/collector.pid"
cut -d ' ' -f 1 /proc/uptime >"$S/start"
note "collect-cpu: collector $(cat "$S/collector.pid") started with $(stations) stations"
exit 0
