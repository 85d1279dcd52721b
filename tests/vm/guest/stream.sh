#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# stream.sh - a download from the WAN host towards sta1 whose bytes are
# counted at sta1, for the scripts that measure how far past an
# allowance's end a station gets (allowance.sh, quota.sh): iperf3's UDP
# stream paced at 20 Mbit/s where the guest has iperf3, else a TCP
# download from busybox httpd as fast as the guest goes.
#
# stream_setup, then stream ADDRESS (prints sta1's IP bytes received),
# streams_closed, and stream_cleanup in the script's trap. STREAM_BOUND is
# the bound on what passes past an end: a second of the stream, or 1 MiB.

MIB=1048576
STREAM_RATE=20M
STREAM_RATE_BYTES=2500000	# a second of the 20 Mbit/s stream
STREAM_WWW=/tmp/stream-www
STREAM_PORT=8081
stream_srv=

# sta1's IP bytes received so far
rx_ip() {
	in_ns sta1 cat /sys/class/net/eth0/statistics/rx_bytes \
		/sys/class/net/eth0/statistics/rx_packets | awk 'NR == 1 { b = $1 } NR == 2 { print b - 14 * $1 }'
}

stream_setup() {
	if command -v iperf3 >/dev/null; then
		STREAM_BOUND=$STREAM_RATE_BYTES
		STREAM_WHAT="a UDP stream paced at 20 Mbit/s"
		return 0
	fi
	mkdir -p "$STREAM_WWW"
	# sparse: the router's RAM (tmpfs) holds none of its 32 MB
	dd if=/dev/zero of="$STREAM_WWW/f" bs=32000 count=0 seek=1000 2>/dev/null
	"$IP" netns exec wan httpd -f -p "$STREAM_PORT" -h "$STREAM_WWW" &
	stream_srv=$!
	wait_until 10 listening wan "$STREAM_PORT" || fail "stream: httpd in the WAN namespace"
	STREAM_BOUND=$MIB
	STREAM_WHAT="a TCP download"
}

stream_cleanup() {
	[ -n "$stream_srv" ] && kill "$stream_srv" 2>/dev/null && wait "$stream_srv" 2>/dev/null
	stream_srv=
	rm -rf "$STREAM_WWW"
}

# stream ADDRESS: iperf3's UDP stream from ADDRESS (the WAN host) to sta1,
# paced for 6 s (a server of its own each time: one whose client was cut
# off waits on its control connection); or a 32 MB TCP download from the
# WAN host's httpd, given 6 s. Prints sta1's IP bytes received meanwhile.
stream() {
	r0=$(rx_ip)
	if command -v iperf3 >/dev/null; then
		"$IP" netns exec wan iperf3 -s -1 -p 5202 >/dev/null 2>&1 &
		srv=$!
		wait_until 10 listening wan 5202 || echo "no iperf3 server" >&2
		"$IP" netns exec sta1 iperf3 -c "$1" -p 5202 -u -R -b "$STREAM_RATE" -l 1400 -t 6 \
			>/dev/null 2>&1 &
	else
		srv=
		"$IP" netns exec sta1 wget -q -O /dev/null "http://$1:$STREAM_PORT/f" 2>/dev/null &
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
	[ -n "$stream_srv" ] || return 0
	for d in /proc/[0-9]*; do
		awk -v p="$stream_srv" '$4 == p { print $1 }' "$d/stat" 2>/dev/null
	done
}

# No connection of a stream left open (what the cut-off ones still send,
# FINs and resets, has gone through): wait for it before counting sta1 again.
streams_closed() {
	for ns in sta1 wan; do
		in_ns "$ns" netstat -tn 2>/dev/null | grep -v TIME_WAIT |
			grep -q -e ":$STREAM_PORT " -e ":5202 " && return 1
	done
	return 0
}

# stream_flowtable_up / _down: the UDP stream offloaded once it has its
# reply, through a flowtable with the counter flag (stock only).
stream_flowtable_up() {
	modprobe nft_flow_offload && modprobe nf_flow_table_inet || return 1
	stream_old_acct=$(cat /proc/sys/net/netfilter/nf_conntrack_acct)
	echo 1 >/proc/sys/net/netfilter/nf_conntrack_acct
	nft -f - <<-EOF2
	table ip hmstream {
		flowtable f {
			hook ingress priority 0; devices = { lan1, lan2, lan3, wan0 }; counter
		}
		chain forward {
			type filter hook forward priority filter - 1; policy accept;
			meta l4proto { tcp, udp } flow add @f
		}
	}
	EOF2
}
stream_flowtable_down() {
	nft delete table ip hmstream 2>/dev/null
	[ -n "$stream_old_acct" ] && echo "$stream_old_acct" >/proc/sys/net/netfilter/nf_conntrack_acct
	stream_old_acct=
}
