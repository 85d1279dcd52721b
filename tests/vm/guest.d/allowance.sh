#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# allowance.sh - sta1 in a pool of a few MiB, in /proc/hostmeter_allowance:
#
# - a download towards sta1 stops with at most max(1 MiB, 1 s of the
#   stream) past the pool's bytes, measured by what sta1 received (its IP
#   bytes: the frames less their Ethernet headers): on stock a UDP stream
#   paced at 20 Mbit/s (iperf3 -R), over IPv4, over IPv6 with the IPv6
#   metering on, and over IPv4 through a flowtable with the `counter`
#   flag; on a guest without iperf3, a TCP download (busybox wget) as fast
#   as the guest goes, where the bound is 1 MiB;
# - the pool's line says used_up, the log says so, and a bonus lets sta1
#   on again for about that much;
# - the file is root's alone (0600).
. /lib/hostmeter-vm/lib.sh
. /lib/hostmeter-vm/dualstack.sh
. /lib/hostmeter-vm/stream.sh

AL=/proc/hostmeter_allowance
POOL_BYTES=$((4 * MIB))
BONUS=$((2 * MIB))

check "allowance: $AL is 0600" [ "$(stat -c %a "$AL")" = 600 ]

cleanup() {
	stream_cleanup
	proc_write "$AL" "pool 1 -" >/dev/null
	stream_flowtable_down
}
trap cleanup EXIT

STA1=$(sta_mac sta1 | tr -d :)
pool_line() { grep '^pool 1 ' "$AL"; }

stream_setup
bound=$STREAM_BOUND
what=$STREAM_WHAT

# check_stop LABEL ADDRESS: the pool set to POOL_BYTES, a stream, the
# stop within the bound; then a bonus, a stream, the stop within the bound
check_stop() {
	proc_write "$AL" "pool 1 $POOL_BYTES" >/dev/null
	proc_write "$AL" "member $STA1 1" >/dev/null
	used0=$(klog_count "hostmeter: allowance 1 used up")
	got=$(stream "$2")
	over=$((got - POOL_BYTES))
	note "allowance: $1: $what got $got bytes to sta1 for a pool of $POOL_BYTES:" \
		"$over past it (bound $bound); pool: $(pool_line)"
	check "allowance: $1: the stream reached the pool's end" [ "$got" -ge $((POOL_BYTES * 9 / 10)) ]
	check "allowance: $1: stopped within $bound bytes past the pool" [ "$over" -le "$bound" ]
	expect "allowance: $1: the pool reads used_up" "$(pool_line | awk '{ print $4 }')" used_up
	check "allowance: $1: the log says so" [ "$(klog_count "hostmeter: allowance 1 used up")" -gt "$used0" ]
	proc_write "$AL" "pool 1 +$BONUS" >/dev/null
	got=$(stream "$2")
	over=$((got - BONUS))
	note "allowance: $1: after a bonus of $BONUS, $got bytes: $over past it"
	check "allowance: $1: a bonus lets sta1 on again" [ "$got" -ge $((BONUS * 8 / 10)) ]
	check "allowance: $1: stopped within $bound bytes past the bonus" [ "$over" -le "$bound" ]
	proc_write "$AL" "pool 1 -" >/dev/null
	expect "allowance: $1: sta1 reaches the WAN host once its pool is gone" "$(pings sta1 1 56)" 1
	# what the cut-off connections still send (FINs, resets) goes through
	# now: done before the next check counts sta1
	wait_until 60 streams_closed || note "allowance: $1: connections of the stream left open"
}
check_stop IPv4 "$WAN_IP"

case $VM_KERNEL in
stock) ;;
*) exit 0 ;;
esac

# Through a flowtable: the UDP stream offloaded once it has its reply.
if stream_flowtable_up; then
	check_stop "IPv4 through a flowtable" "$WAN_IP"
	stream_flowtable_down
else
	fail "allowance: the flowtable modules load"
fi

# IPv6, metered: the module reloaded with ipv6=1 (the pools go with it),
# and back to what it was.
old_ipv6=$(cat /sys/module/hostmeter/parameters/ipv6)
if rmmod hostmeter && modprobe hostmeter ipv6=1 && loaded && dual_stack_up; then
	check_stop "IPv6 (ipv6=1)" "$WAN6_IP"
	dual_stack_down
else
	fail "allowance: ipv6=1 and the dual-stack router"
	dual_stack_down 2>/dev/null
fi
rmmod hostmeter && modprobe hostmeter ipv6="$old_ipv6" && loaded
