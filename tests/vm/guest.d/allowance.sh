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

AL=/proc/hostmeter_allowance
MIB=1048576
POOL_BYTES=$((4 * MIB))
BONUS=$((2 * MIB))
RATE=20M
RATE_BYTES=2500000	# a second of the 20 Mbit/s stream
WWW=/tmp/allowance-www
PORT=8081
srv_pids=
flowtable=

check "allowance: $AL is 0600" [ "$(stat -c %a "$AL")" = 600 ]

cleanup() {
	for p in $srv_pids; do kill "$p" 2>/dev/null; done
	for p in $srv_pids; do wait "$p" 2>/dev/null; done
	proc_write "$AL" "pool 1 -" >/dev/null
	[ -n "$flowtable" ] && nft delete table ip hmallowance 2>/dev/null
	rm -rf "$WWW"
}
trap cleanup EXIT

STA1=$(sta_mac sta1 | tr -d :)
# sta1's IP bytes received so far
rx_ip() {
	in_ns sta1 cat /sys/class/net/eth0/statistics/rx_bytes \
		/sys/class/net/eth0/statistics/rx_packets | awk 'NR == 1 { b = $1 } NR == 2 { print b - 14 * $1 }'
}
pool_line() { grep '^pool 1 ' "$AL"; }

# stream ADDRESS: iperf3's UDP stream from ADDRESS (the WAN host) to sta1,
# paced at RATE for 6 s (a server of its own each time: one whose client
# was cut off waits on its control connection); or without iperf3 a 32 MB
# TCP download from the WAN host's httpd, given 6 s. Prints sta1's IP
# bytes received meanwhile.
stream() {
	r0=$(rx_ip)
	if command -v iperf3 >/dev/null; then
		"$IP" netns exec wan iperf3 -s -1 -p 5202 >/dev/null 2>&1 &
		srv=$!
		wait_until 10 listening wan 5202 || echo "no iperf3 server" >&2
		"$IP" netns exec sta1 iperf3 -c "$1" -p 5202 -u -R -b "$RATE" -l 1400 -t 6 \
			>/dev/null 2>&1 &
	else
		srv=
		"$IP" netns exec sta1 wget -q -O /dev/null "http://$1:$PORT/f" 2>/dev/null &
	fi
	cli=$!
	sleep 7
	kill "$cli" $srv 2>/dev/null
	wait "$cli" $srv 2>/dev/null
	# httpd serves each connection from a child of its own, which would
	# go on retransmitting to sta1 into the scripts after this one
	for p in $(httpd_children); do kill "$p" 2>/dev/null; done
	sleep 1
	echo $(($(rx_ip) - r0))
}
httpd_children() {
	[ -n "$srv_pids" ] || return 0
	for d in /proc/[0-9]*; do
		awk -v p="$srv_pids" '$4 == p { print $1 }' "$d/stat" 2>/dev/null
	done
}

if command -v iperf3 >/dev/null; then
	bound=$RATE_BYTES
	what="a UDP stream paced at 20 Mbit/s"
else
	mkdir -p "$WWW"
	dd if=/dev/zero of="$WWW/f" bs=32000 count=1000 2>/dev/null
	"$IP" netns exec wan httpd -f -p "$PORT" -h "$WWW" &
	srv_pids=$!
	wait_until 10 listening wan "$PORT" || fail "allowance: httpd in the WAN namespace"
	bound=$MIB
	what="a TCP download"
fi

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
streams_closed() {
	for ns in sta1 wan; do
		in_ns "$ns" netstat -tn 2>/dev/null | grep -v TIME_WAIT |
			grep -q -e ":$PORT " -e ":5202 " && return 1
	done
	return 0
}

check_stop IPv4 "$WAN_IP"

case $VM_KERNEL in
stock) ;;
*) exit 0 ;;
esac

# Through a flowtable: the UDP stream offloaded once it has its reply.
if modprobe nft_flow_offload && modprobe nf_flow_table_inet; then
	old_acct=$(cat /proc/sys/net/netfilter/nf_conntrack_acct)
	echo 1 >/proc/sys/net/netfilter/nf_conntrack_acct
	flowtable=1
	nft -f - <<-EOF
	table ip hmallowance {
		flowtable f {
			hook ingress priority 0; devices = { lan1, lan2, lan3, wan0 }; counter
		}
		chain forward {
			type filter hook forward priority filter - 1; policy accept;
			meta l4proto { tcp, udp } flow add @f
		}
	}
	EOF
	check_stop "IPv4 through a flowtable" "$WAN_IP"
	nft delete table ip hmallowance
	flowtable=
	echo "$old_acct" >/proc/sys/net/netfilter/nf_conntrack_acct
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
