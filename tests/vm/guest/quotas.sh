#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# quotas.sh - for guest.d/quota.sh and quota-offload.sh: sta1's own quota
# (hostmeterctl quota) acted on by the collector reading every second,
# and check_quota LABEL ADDRESS, which measures a stream past it (see
# stream.sh): stopped within max(1 MiB, 1 s of the stream) past the
# quota, shown by quota list and blocked (why: quota); a bonus lets sta1
# on for about that much more, and no more; a reset lifts the block.
# The script sources lib.sh, dualstack.sh and stream.sh first, sets its
# trap to quota_cleanup and calls quota_setup.

T=/tmp/quota-test
C=$T/stations
MAC1=$(sta_mac sta1)
mac1=$(echo "$MAC1" | tr A-F a-f)	# as quota and the notices write it
LIMIT=$((4 * MIB))
BONUS=$((2 * MIB))
collector=
params=
for p in ipv6 max_stations; do
	v=$(cat "/sys/module/hostmeter/parameters/$p" 2>/dev/null) || continue
	case $v in Y) v=1 ;; N) v=0 ;; esac
	params="$params $p=$v"
done

ctl() { hostmeterctl --config "$C" "$@"; }
q() { hostmeterctl --config "$C" quota "$@" --db "$T/live.db"; }
start_collector() {
	hostmeterctl --config "$C" collect --interval 1 --db "$T/live.db" --store "$T/stored.db" \
		--hotplug-dir "$T/hp" >"$T/collect.log" 2>&1 &
	collector=$!
	wait_until $((10 * VM_SLOW)) grep -q "reading /proc/mac" "$T/collect.log"
}
stop_collector() {
	[ -n "$collector" ] && kill "$collector" 2>/dev/null && wait "$collector" 2>/dev/null
	collector=
}
quota_cleanup() {
	stop_collector
	stream_cleanup
	stream_flowtable_down
	loaded || modprobe hostmeter $params
	ctl allow "$MAC1" >/dev/null 2>&1
	rm -rf "$T"
}

passes() { [ "$(pings sta1 1 56)" = 1 ]; }
dropped() { [ "$(pings sta1 1 56)" = 0 ]; }
field() { q list --csv | awk -F, -v t="$mac1" -v f="$1" '$1 == t { print $f }'; }
blocked_by_quota() { ctl denied --json | grep -q "\"$MAC1\".*\"why\": \"quota\""; }
# shellcheck disable=SC2086
reload_module() { rmmod hostmeter && modprobe hostmeter $params "$@" && loaded; }

quota_setup() {
	mkdir -p "$T/hp"
	printf '#!/bin/sh\necho "$ACTION $MACADDR $TARGET $USED $LIMIT $PERCENT" >>%s/hotplug.log\n' "$T" \
		>"$T/hp/10-log"
	chmod 0755 "$T/hp/10-log"
	stream_setup
	start_collector || note "quota: the collector did not start: $(cat "$T/collect.log")" \
		"$(hostmeterctl --config "$C" collect --help 2>&1 | head -n 1)"
}

# check_quota LABEL ADDRESS: a fresh period of LIMIT, a stream to its end
# and past, the block; a bonus and a stream; a reset.
check_quota() {
	q reset "$MAC1" >/dev/null 2>&1
	out=$(q set "$MAC1" "$LIMIT" --period month --warn 50 2>&1) || note "quota: $1: quota set: $out"
	got=$(stream "$2")
	over=$((got - LIMIT))
	note "quota: $1: $STREAM_WHAT got $got bytes to sta1 for a quota of $LIMIT:" \
		"$over past it (bound $STREAM_BOUND); $(q list --csv | tail -n 1)"
	check "quota: $1: the stream reached the quota's end" [ "$got" -ge $((LIMIT * 9 / 10)) ]
	check "quota: $1: stopped within $STREAM_BOUND bytes past the quota" [ "$over" -le "$STREAM_BOUND" ]
	check "quota: $1: the collector remembers the block (why: quota)" \
		wait_until $((10 * VM_SLOW)) blocked_by_quota
	expect "quota: $1: quota list says blocked" "$(field 5)" blocked
	used=$(field 2)
	check "quota: $1: quota list shows the use, at least the quota" [ "${used:-0}" -ge "$LIMIT" ]
	q bonus "$MAC1" "$BONUS"
	# within a read: one the collector had begun before the change may block again
	check "quota: $1: a bonus lifts the block" wait_until $((5 * VM_SLOW)) eval '! blocked_by_quota && passes'
	# what the cut-off connections still send goes through now
	wait_until 60 streams_closed || note "quota: $1: connections of the stream left open"
	got=$(stream "$2")
	over=$((got - BONUS))
	note "quota: $1: after a bonus of $BONUS, $got bytes: $over past it"
	check "quota: $1: a bonus lets sta1 on again" [ "$got" -ge $((BONUS * 8 / 10)) ]
	check "quota: $1: stopped within $STREAM_BOUND bytes past the bonus" [ "$over" -le "$STREAM_BOUND" ]
	check "quota: $1: and blocked again" wait_until $((10 * VM_SLOW)) blocked_by_quota
	q reset "$MAC1"
	check "quota: $1: a reset lifts the block" wait_until $((5 * VM_SLOW)) eval '! blocked_by_quota && passes'
	wait_until 60 streams_closed || note "quota: $1: connections of the stream left open"
	expect "quota: $1: and its use starts again from nothing" "$(field 5)" ok
}

