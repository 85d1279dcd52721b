#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# offload-flood.sh - one station opens far more UDP flows through a
# flowtable than the module tracks: hostmeter-flood sends them from sta1's
# own addresses, one source port each, and udp-echo on the WAN host answers
# every one, so that the flowtable takes each flow at its answer. Then:
#
# - /proc/hostmeter_offload's tracked count never passes its limit line
#   and reaches it; the flows past it show as unattributed, and the kernel
#   log says so once;
# - /proc/mac and /proc/hostmeter_offload answer promptly all along: every
#   read is timed, and a stall would be seconds;
# - the kernel log stays clean (on x86_64-debug KASAN, lockdep, the RCU
#   stall, soft lockup and hung task detectors);
# - once conntrack is flushed, tracked returns to 0; with 60,000 flows (make
#   vm-offload-flood) the module is then unloaded and loaded again.
#
# FLOWS is VM_FLOWS (tests/vm/run's HOSTMETER_VM_FLOWS), else the lean
# count below, a few times the bound. On 4.4 there are no flowtables.
. /lib/hostmeter-vm/lib.sh

OFFLOAD=/proc/hostmeter_offload
case $KVER in 4.4.*) exit 0 ;; esac
runs_on offload-flood stock malta-le x86_64-debug || exit 0
# about 7 s of guest time on stock and malta-le, 30 to 40 s on x86_64-debug
LEAN=6000
[ "$VM_KERNEL" = x86_64-debug ] && LEAN=3000
FLOWS=${VM_FLOWS:-$LEAN}
if ! command -v nft >/dev/null || ! modprobe nft_flow_offload || ! modprobe nf_flow_table_inet ||
	[ ! -r "$OFFLOAD" ]; then
	fail "offload-flood: the flowtable modules load and $OFFLOAD exists"
	exit 0
fi
started=$(uptime_s)

PORT=9
FIRST_SPORT=2000
T=/tmp/offload-flood
NF=/proc/sys/net/netfilter
HASHSIZE=/sys/module/nf_conntrack/parameters/hashsize
old_acct=$(cat $NF/nf_conntrack_acct)
old_max=$(cat $NF/nf_conntrack_max)
old_hash=$(cat $HASHSIZE)
old_ft_udp=$(cat $NF/nf_flowtable_udp_timeout 2>/dev/null)
echo_pid=
sampler_pid=

cleanup() {
	: >"$T/stop"
	for p in $sampler_pid $echo_pid; do kill "$p" 2>/dev/null; done
	for p in $sampler_pid $echo_pid; do wait "$p" 2>/dev/null; done
	nft delete table ip hmflood 2>/dev/null
	ct_flush
	echo "$old_acct" >$NF/nf_conntrack_acct
	echo "$old_hash" >$HASHSIZE
	echo "$old_max" >$NF/nf_conntrack_max
	[ -n "$old_ft_udp" ] && echo "$old_ft_udp" >$NF/nf_flowtable_udp_timeout
	rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$T"

offload_value() { awk -v k="$1" '$1 == k { print $2 }' "$OFFLOAD"; }
scans_past() { [ "$(offload_value scans)" -ge "$1" ]; }
# two scans from now: the last one began after what came before
two_scans() { wait_until $((10 * VM_SLOW)) scans_past $(($(offload_value scans) + 2)); }
# centiseconds of uptime, without a process
now_cs() {
	read -r _up _ </proc/uptime
	echo "${_up%.*}${_up#*.}"
}
bad_before=$(klog_bad | wc -l)

# Room in conntrack for every flow, a bucket for every four of them (as
# OpenWrt sizes the table), and accounting on before the flows are made
# (the offloaded ones are counted from it). The flowtable's UDP timeout is
# raised past both rounds, so that every flow stays offloaded until the end
# (the module's test of a flow that does not move follows it).
echo $((FLOWS + 4096)) >$NF/nf_conntrack_max
[ -n "$old_ft_udp" ] && echo 1800 >$NF/nf_flowtable_udp_timeout
buckets=$old_hash
while [ $((buckets * 4)) -lt "$FLOWS" ]; do buckets=$((buckets * 2)); done
echo "$buckets" >$HASHSIZE
echo 1 >$NF/nf_conntrack_acct
ct_flush
limit=$(offload_value limit)
pings sta1 1 56 >/dev/null

nft -f - <<-EOF
table ip hmflood {
	flowtable f {
		hook ingress priority 0; devices = { lan1, lan2, lan3, wan0 }; counter
	}
	chain forward {
		type filter hook forward priority filter - 1; policy accept;
		ip protocol udp flow add @f
	}
}
EOF
"$IP" netns exec wan udp-echo "$PORT" >"$T/echo.out" 2>&1 &
echo_pid=$!
if ! wait_until 10 grep -q listening "$T/echo.out"; then
	fail "offload-flood: udp-echo answers on the WAN host"
	exit 0
fi

# The sampler: /proc/hostmeter_offload and /proc/mac read every 2 s (as
# hostmeterctl serve reads), each read timed, by the shell itself (no
# process to start): "tracked unattributed offload_cs mac_cs".
sample() {
	while [ ! -e "$T/stop" ]; do
		a=$(now_cs)
		while read -r k v; do
			case $k in tracked) t=$v ;; unattributed) u=$v ;; esac
		done <"$OFFLOAD"
		b=$(now_cs)
		while read -r _; do :; done </proc/mac
		c=$(now_cs)
		echo "$t $u $((b - a)) $((c - b))" >>"$T/samples"
		sleep 2
	done
}
sample &
sampler_pid=$!

# Two rounds of the same packets: the first opens the flows, whose answers
# offload them; the second passes the fast path (and gives a flow whose
# first datagram or answer was dropped its second chance).
gw=$(cat /sys/class/net/br-lan/address)
t0=$(now_cs)
for round in 1 2; do
	in_ns sta1 hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" -n 1 -f "$FLOWS" \
		-m "$(sta_mac sta1)" -s "$(sta_ip sta1)" -P "$FIRST_SPORT" -p "$PORT" \
		>/dev/null 2>>"$T/flood.err" || note "offload-flood: round $round: $(cat "$T/flood.err")"
	note "offload-flood: round $round done at $((($(now_cs) - t0) / 100)) s, tracked $(offload_value tracked)"
done
t1=$(now_cs)
# No answer after this one (udp-echo's queue would offload flows after the
# count below): the offloaded flows only expire from here on.
kill "$echo_pid" && wait "$echo_pid" 2>/dev/null
echo_pid=
two_scans
: >"$T/stop"
wait "$sampler_pid"
sampler_pid=

# The scan's counts before conntrack's list: where the rounds took longer
# than the flowtable's timeout, flows keep leaving it, and the list, later,
# has fewer.
tracked=$(offload_value tracked)
unattributed=$(offload_value unattributed)
offloaded=$(ct_list -p udp | grep -c OFFLOAD)
note "offload-flood: $FLOWS flows sent twice in $(((t1 - t0) / 100)) s; $offloaded offloaded, tracked $tracked, unattributed $unattributed, limit $limit"
# shellcheck disable=SC2046 # split into its four numbers
set -- $(awk '{ if ($1 > t) t = $1; if ($3 > o) o = $3; if ($4 > m) m = $4; n++ }
	END { print t + 0, o + 0, m + 0, n + 0 }' "$T/samples")
max_tracked=$1 slowest_offload=$2 slowest_mac=$3 samples=$4
note "offload-flood: $samples samples; slowest reads: $OFFLOAD $((slowest_offload * 10)) ms, /proc/mac $((slowest_mac * 10)) ms"

check "offload-flood: more flows offloaded than the limit ($offloaded > $limit)" \
	[ "$offloaded" -gt "$limit" ]
check "offload-flood: tracked never past the limit (at most $max_tracked)" \
	[ "$max_tracked" -le "$limit" ]
expect "offload-flood: tracked reaches the limit" "$tracked" "$limit"
check "offload-flood: every offloaded flow tracked or unattributed ($tracked + $unattributed, $offloaded)" \
	[ $((tracked + unattributed)) -ge "$offloaded" ]
expect "offload-flood: the log says once that flows past the limit are not counted" \
	"$(klog_count "more than $limit offloaded flows: the others are not counted")" 1
# a read waits for at most a bucket's or 64 records' hold at a time
prompt() { [ "$slowest_offload" -le $((200 * VM_SLOW)) ] && [ "$slowest_mac" -le $((200 * VM_SLOW)) ]; }
check "offload-flood: /proc/hostmeter_offload and /proc/mac read within $((2 * VM_SLOW)) s each all along" prompt

ct_flush
nft delete table ip hmflood
untracked() { [ "$(offload_value tracked)" = 0 ]; }
check "offload-flood: tracked back to 0 once conntrack is flushed" wait_until 20 untracked
expect "offload-flood: nothing in the kernel log" "$(klog_bad | tail -n +$((bad_before + 1)))" ""
# The lean form leaves the reload to unload.sh.
if [ "$FLOWS" -ge 60000 ]; then
	params="ipv6=$(cat /sys/module/hostmeter/parameters/ipv6) max_stations=$limit"
	reload() { rmmod hostmeter && [ ! -e "$OFFLOAD" ] && modprobe hostmeter $params && [ -r "$OFFLOAD" ]; }
	check "offload-flood: rmmod, then modprobe $params" reload
fi
note "offload-flood: $FLOWS flows took $(($(uptime_s) - started)) s"
