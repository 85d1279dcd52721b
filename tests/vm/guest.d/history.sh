#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# hostmeterctl collect and history across a module reload and a collector
# restart (busybox sh, in the router's namespace, as root). A station sends,
# the module is unloaded and loaded again (its counters start from zero),
# the station sends more, the collector is stopped and started again as
# after a reboot (its RAM copy gone, restored from the committed one), the
# station sends once more: history must hold every stretch, to the byte.
# What the stretches after the first moved, and what history holds beyond
# the first, are recorded for the comparison across kernels (the first
# stretch holds whatever the station had before, which may have aged out).
# A hostmeterctl built without SQLite has no history: nothing is checked.
# shellcheck source=/dev/null
. /lib/hostmeter-vm/lib.sh

if hostmeterctl history --db /nonexistent 2>&1 | grep -q "without SQLite"; then
	note "history: hostmeterctl was built without SQLite; no history checks"
	exit 0
fi

t0=$(date +%s)
STA=sta1
MAC=$(sta_mac "$STA" | tr a-f A-F)
TMP=$(mktemp -d /tmp/history.XXXXXX) || exit 1
DB=$TMP/ram/history.db
STORE=$TMP/flash/history.db
collector=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
	[ -n "$collector" ] && kill "$collector" 2>/dev/null
	loaded || insmod "$HOSTMETER_KO"
	rm -rf "$TMP"
}
trap cleanup EXIT

# Every read written at once: the checks wait for each stretch, not for the
# write interval (the unit tests hold the reads between writes).
start_collector() {
	hostmeterctl collect --interval 1 --write-interval 1 --db "$DB" --store "$STORE" \
		2>>"$TMP/collect.log" &
	collector=$!
}
stop_collector() {
	kill -TERM "$collector" && wait "$collector"
	_rc=$?
	collector=
	return $_rc
}
# The station's counters as the module shows them: up_bytes up_pkts down_bytes down_pkts
counters() { report_of "$STA" | awk '{ print $3, $4, $5, $6 }'; }
# The same from the history: the totals of history --json for the station.
recorded() {
	hostmeterctl history --json --mac "$MAC" --db "$DB" 2>/dev/null |
		sed -n 's/.*"totals": {"up_bytes": \([0-9]*\), "up_pkts": \([0-9]*\), "down_bytes": \([0-9]*\), "down_pkts": \([0-9]*\)[,}].*/\1 \2 \3 \4/p'
}
# sum "a b c d" "e f g h"
sum() { echo "$1 $2" | awk '{ print $1 + $5, $2 + $6, $3 + $7, $4 + $8 }'; }
# shellcheck disable=SC2317 # called by wait_until
recorded_is() { [ "$(recorded)" = "$1" ]; }

# Stretch one: whatever the station had, and 4 pings of 1000 bytes more.
start_collector
pings "$STA" 4 1000 >/dev/null
first=$(counters)
check "history: the collector records the first stretch" wait_until 20 recorded_is "$first"

check "history: rmmod" rmmod hostmeter
check "history: the collector sees the module go" wait_until 10 grep -q "is gone" "$TMP/collect.log"
check "history: insmod" insmod "$HOSTMETER_KO"

# Stretch two, on a fresh record.
pings "$STA" 3 500 >/dev/null
second=$(counters)
expect "history: the reloaded module counts the second stretch alone" "$second" "1584 3 1584 3"
check "history: the collector adds the second stretch" \
	wait_until 20 recorded_is "$(sum "$first" "$second")"

# As after a reboot: committed on SIGTERM, the RAM copy lost, restored at start.
check "history: the collector commits on SIGTERM" stop_collector
rm -rf "$TMP/ram"
start_collector
check "history: restored at start" wait_until 10 grep -q "restored" "$TMP/collect.log"
pings "$STA" 2 500 >/dev/null
now=$(counters)
check "history: after the restart, both stretches and the third, each once" \
	wait_until 20 recorded_is "$(sum "$first" "$now")"
note "history: $(recorded) recorded = $first + $now"
record history "second stretch: $second"
record history "since the reload: $now"
record history "recorded beyond the first stretch: $(recorded | awk -v f="$first" \
	'BEGIN { split(f, a) } { print $1 - a[1], $2 - a[2], $3 - a[3], $4 - a[4] }')"
stop_collector
note "history: took $(($(date +%s) - t0)) s"
exit 0
