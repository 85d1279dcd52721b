#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# quota.sh - an allowance as the owner sets it (hostmeterctl quota), acted
# on by the collector reading every second: sta1's own quota of 4 MiB.
#
# - a download towards sta1 (stream.sh) stops within max(1 MiB, 1 s of
#   the stream) past the quota, and quota list shows the use, blocked;
# - the block is remembered (why: quota), and the warning and the end run
#   the hotplug scripts;
# - after a module reload sta1 is still stopped;
# - a bonus lets sta1 on for about that much more, and no more;
# - a reset lifts the block;
# - on stock the same through a flowtable, and over IPv6 (ipv6=1).
. /lib/hostmeter-vm/lib.sh
. /lib/hostmeter-vm/dualstack.sh
. /lib/hostmeter-vm/stream.sh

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
cleanup() {
	stop_collector
	stream_cleanup
	stream_flowtable_down
	loaded || modprobe hostmeter $params
	ctl allow "$MAC1" >/dev/null 2>&1
	rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$T/hp"
cat >"$T/hp/10-log" <<-EOF
#!/bin/sh
echo "\$ACTION \$MACADDR \$TARGET \$USED \$LIMIT \$PERCENT" >>$T/hotplug.log
EOF
chmod 0755 "$T/hp/10-log"

passes() { [ "$(pings sta1 1 56)" = 1 ]; }
dropped() { [ "$(pings sta1 1 56)" = 0 ]; }
field() { q list --csv | awk -F, -v t="$mac1" -v f="$1" '$1 == t { print $f }'; }
blocked_by_quota() { ctl denied --json | grep -q "\"$MAC1\".*\"why\": \"quota\""; }
# shellcheck disable=SC2086
reload_module() { rmmod hostmeter && modprobe hostmeter $params "$@" && loaded; }

stream_setup
start_collector || note "quota: the collector did not start: $(cat "$T/collect.log")"

# check_quota LABEL ADDRESS: a fresh period of LIMIT, a stream to its end
# and past, the block; a bonus and a stream; a reset.
check_quota() {
	q reset "$MAC1" >/dev/null 2>&1
	q set "$MAC1" "$LIMIT" --period month --warn 50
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
	wait_until 60 streams_closed || note "quota: $1: connections of the stream left open"
	q bonus "$MAC1" "$BONUS"
	check "quota: $1: a bonus lifts the block" eval '! blocked_by_quota && passes'
	got=$(stream "$2")
	over=$((got - BONUS))
	note "quota: $1: after a bonus of $BONUS, $got bytes: $over past it"
	check "quota: $1: a bonus lets sta1 on again" [ "$got" -ge $((BONUS * 8 / 10)) ]
	check "quota: $1: stopped within $STREAM_BOUND bytes past the bonus" [ "$over" -le "$STREAM_BOUND" ]
	check "quota: $1: and blocked again" wait_until $((10 * VM_SLOW)) blocked_by_quota
	wait_until 60 streams_closed || note "quota: $1: connections of the stream left open"
	q reset "$MAC1"
	check "quota: $1: a reset lifts the block" eval '! blocked_by_quota && passes'
	expect "quota: $1: and its use starts again from nothing" "$(field 5)" ok
}

check_quota IPv4 "$WAN_IP"
check "quota: the warning and the end ran the hotplug scripts" \
	eval 'grep -q "^quota-warn $mac1 $mac1 .* 50\$" "$T/hotplug.log" &&
		grep -q "^quota-exceeded $mac1 $mac1 .* 100\$" "$T/hotplug.log"'

# ---- a reload ----------------------------------------------------------------
member_line="^member $MAC1 "
q set "$MAC1" 1000
check "quota: a used-up quota blocks" wait_until $((10 * VM_SLOW)) eval 'blocked_by_quota && dropped'
if reload_module; then
	# No events --apply here: the collector writes the pools into the new module.
	check "quota: after a module reload sta1 is still stopped" \
		wait_until $((10 * VM_SLOW)) eval 'grep -q "$member_line" /proc/hostmeter_allowance && dropped'
else
	fail "quota: rmmod and modprobe hostmeter$params"
fi
q clear "$MAC1"
check "quota: clear lifts the block" eval '! blocked_by_quota && passes'

case $VM_KERNEL in
stock) ;;
*) exit 0 ;;
esac

if stream_flowtable_up; then
	check_quota "IPv4 through a flowtable" "$WAN_IP"
	stream_flowtable_down
else
	fail "quota: the flowtable modules load"
fi
q clear "$MAC1"

old_ipv6=$(cat /sys/module/hostmeter/parameters/ipv6)
case $old_ipv6 in Y) old_ipv6=1 ;; N) old_ipv6=0 ;; esac
params=$(echo "$params" | sed 's/ipv6=[0-9]//')
if reload_module ipv6=1 && dual_stack_up; then
	check_quota "IPv6 (ipv6=1)" "$WAN6_IP"
	dual_stack_down
else
	fail "quota: ipv6=1 and the dual-stack router"
	dual_stack_down 2>/dev/null
fi
q clear "$MAC1"
reload_module ipv6="$old_ipv6"
