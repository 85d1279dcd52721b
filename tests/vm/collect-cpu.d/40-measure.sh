#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# The collector's CPU time (user and system, USER_HZ ticks of 10 ms) over
# the 600 s since it started, as a share of the one CPU (see 10-start.sh).
. /lib/hostmeter-vm/lib.sh
S=/tmp/collect-cpu
pid=$(cat "$S/collector.pid")
while [ "$(awk -v s="$(cat "$S/start")" '{ print int($1 - s) }' /proc/uptime)" -lt 600 ]; do
	sleep 1
done
# Fields 14 and 15 of /proc/PID/stat, after the command's parenthesised name.
ticks=$(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')
user_sys=$(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 " user, " $13 " system" }')
elapsed=$(awk -v s="$(cat "$S/start")" '{ printf "%.1f", $1 - s }' /proc/uptime)
share=$(awk -v t="$ticks" -v e="$elapsed" 'BEGIN { printf "%.3f", t / e }')
stations=$(($(wc -l </proc/mac) - 1))
pools=$(grep -c '^pool ' /proc/hostmeter_allowance)
members=$(grep -c '^member ' /proc/hostmeter_allowance)
note "collect-cpu: $pools pools with $members members in the module; the collector's log: $(tail -n 3 "$S/collect.log" | tr '\n' ' ')"
check "collect-cpu: the collector wrote every quota's pool" [ "$pools" -eq 100 ]
note "collect-cpu: $ticks ticks (10 ms; $user_sys) of CPU in $elapsed s with $stations stations: $share% of the CPU"
check "collect-cpu: the collector takes under 1% of the CPU ($share%)" \
	awk -v s="$share" 'BEGIN { exit !(s < 1) }'
kill "$(cat "$S/keeper.pid")" "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
rm -rf "$S"
exit 0
