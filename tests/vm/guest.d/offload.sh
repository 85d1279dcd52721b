#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# offload.sh - a flowtable on the bridge's ports and the WAN device, which
# forwards established TCP flows past the forward hook:
#
# - a 4,000,000-byte upload and download of sta1 (busybox wget and httpd:
#   the WAN host fetches the file from sta1 through a port forward, sta1
#   fetches it from the WAN host) are counted without a flowtable, then
#   with one that has the `counter` flag and nf_conntrack_acct on: each way
#   within 0.5% of the first;
# - with accounting off, an offloaded flow is counted as not attributed in
#   /proc/hostmeter_offload, the kernel log says why once, and hostmeterctl
#   list warns;
# - on stock, with the flowtable's UDP timeout raised to 300 s, a UDP flow
#   that it keeps offloaded and still for longer than the default's 30 s
#   and the module's margin is neither logged nor counted as not attributed.
#
# On 4.4 there are no flowtables: the file must not exist.
. /lib/hostmeter-vm/lib.sh

OFFLOAD=/proc/hostmeter_offload
case $KVER in
4.4.*)
	check "offload: no $OFFLOAD without flowtables" [ ! -e "$OFFLOAD" ]
	exit 0
	;;
esac
case $VM_KERNEL in
stock | malta-le | x86_64-debug) ;;
*)
	note "offload: checked on stock, malta-le and x86_64-debug, not on $VM_KERNEL"
	exit 0
	;;
esac
if ! command -v nft >/dev/null || ! modprobe nft_flow_offload || ! modprobe nf_flow_table_inet ||
	! modprobe nft_nat; then
	fail "offload: the flowtable modules load"
	exit 0
fi
check "offload: $OFFLOAD exists" [ -r "$OFFLOAD" ]

SIZE=4000000
PORT=8080
WWW=/tmp/offload-www
ERR=/tmp/offload.err
HOLD=/tmp/offload-hold
ACCT=/proc/sys/net/netfilter/nf_conntrack_acct
old_acct=$(cat "$ACCT")
UDP_TIMEOUT=/proc/sys/net/netfilter/nf_flowtable_udp_timeout
old_udp_timeout=$(cat "$UDP_TIMEOUT")
httpd_pids=
nc_pids=
echo_pid=

# hold_flow: a connection of sta1 held open (and offloaded) until
# drop_flows. Each side reads a FIFO that this shell holds open, so neither
# closes the connection; started without in_ns, $! is nc itself, which
# drop_flows ends (a function's subshell would leave it behind).
hold_flow() {
	mkfifo "$HOLD.wan" "$HOLD.sta1"
	exec 7<>"$HOLD.wan" 8<>"$HOLD.sta1"
	"$IP" netns exec wan nc -l -p 9000 <"$HOLD.wan" >/dev/null 7>&- 8>&- &
	nc_pids="$nc_pids $!"
	wait_until 10 listening wan 9000
	"$IP" netns exec sta1 nc "$WAN_IP" 9000 <"$HOLD.sta1" >/dev/null 7>&- 8>&- &
	nc_pids="$nc_pids $!"
	echo hello >&8
}
drop_flows() {
	for p in $nc_pids; do kill "$p" 2>/dev/null; done
	for p in $nc_pids; do wait "$p" 2>/dev/null; done
	nc_pids=
	exec 7>&- 8>&-
	rm -f "$HOLD.wan" "$HOLD.sta1"
}

cleanup() {
	nft delete table ip hmoffload 2>/dev/null
	for p in $httpd_pids $echo_pid; do kill "$p" 2>/dev/null; done
	echo "$old_udp_timeout" >"$UDP_TIMEOUT"
	nft delete table ip hmforward 2>/dev/null
	h=$(nft -a list chain ip router forward 2>/dev/null | sed -n 's/.*comment "hmoffload" # handle \([0-9]*\)/\1/p')
	[ -n "$h" ] && nft delete rule ip router forward handle "$h"
	drop_flows
	echo "$old_acct" >"$ACCT"
	rm -rf "$WWW" "$ERR"
}
trap cleanup EXIT

# busybox httpd with the file in the WAN namespace (the download), and in
# sta1's, reached from the WAN through a port forward (the upload: busybox
# has no other client that sends 4 MB, and iperf3's receiver stops reading
# once its sender is done, so through a faster path the same run moves
# another amount)
mkdir -p "$WWW"
dd if=/dev/zero of="$WWW/f" bs=4000 count=1000 2>/dev/null
STA1_IP=$(sta_ip sta1)
# not through in_ns: $! must be httpd itself, not a shell that a kill
# leaves it behind (listening on the port that segments.sh uses)
"$IP" netns exec wan httpd -f -p "$PORT" -h "$WWW" &
httpd_pids=$!
"$IP" netns exec sta1 httpd -f -p "$PORT" -h "$WWW" &
httpd_pids="$httpd_pids $!"
nft -f - 2>>"$ERR" <<-EOF
table ip hmforward {
	chain prerouting {
		type nat hook prerouting priority dstnat - 1; policy accept;
		iifname "wan0" tcp dport $PORT dnat to $STA1_IP
	}
}
EOF
nft insert rule ip router forward ct status dnat accept comment "\"hmoffload\"" 2>>"$ERR"
if ! wait_until 10 listening wan "$PORT" || ! wait_until 10 listening sta1 "$PORT"; then
	fail "offload: httpd in the WAN namespace and in sta1's"
	exit 0
fi

flowtable_on() {
	nft -f - <<-EOF
	table ip hmoffload {
		flowtable f {
			hook ingress priority 0; devices = { lan1, lan2, lan3, wan0 }; $1
		}
		chain forward {
			type filter hook forward priority filter - 1; policy accept;
			ip protocol tcp flow add @f
		}
	}
	EOF
}

# sta1's up_bytes (3) or down_bytes (5)
sta1_field() { report_of sta1 | awk -v f="$1" '{ print $f }'; }
offload_value() { awk -v k="$1" '$1 == k { print $2 }' "$OFFLOAD"; }
no_flow_offloaded() { ! ct_list 2>/dev/null | grep -q OFFLOAD; }
# two of the module's scans after the flowtable gave every flow back: the
# last counts read, and the records gone
scans_past() { [ "$(offload_value scans)" -ge "$1" ]; }
collected() {
	wait_until 10 no_flow_offloaded || return 1
	wait_until 10 scans_past $(($(offload_value scans) + 2)) &&
		[ "$(offload_value tracked)" = 0 ]
}

# retrans NS: the TCP segments NS has retransmitted
retrans() {
	in_ns "$1" cat /proc/net/snmp | awk '$1 == "Tcp:" {
		if (!h) { for (i = 2; i <= NF; i++) if ($i == "RetransSegs") c = i; h = 1 }
		else print $c }'
}

# transfer up|down: one 4,000,000-byte transfer of sta1 over HTTP (the WAN
# host fetching the file from sta1, or sta1 from it); prints the bytes
# counted and the segments that the sender retransmitted
transfer() {
	field=5 sender=wan
	[ "$1" = up ] && field=3 sender=sta1
	# a record heard from now, which no sweep takes during the transfer
	pings sta1 1 56 >/dev/null
	before=$(sta1_field "$field")
	rt=$(retrans "$sender")
	if [ "$1" = up ]; then
		in_ns wan wget -q -O /dev/null "http://$WAN_GW:$PORT/f" 2>>"$ERR" ||
			echo "upload failed" >>"$ERR"
	else
		in_ns sta1 wget -q -O /dev/null "http://$WAN_IP:$PORT/f" 2>>"$ERR" ||
			echo "download failed" >>"$ERR"
	fi
	# the flows given back at their end, and their last counts collected
	collected || echo "flows still offloaded" >>"$ERR"
	echo "$(($(sta1_field "$field") - before)) $(($(retrans "$sender") - rt))"
}

# within COUNTED RETRANSMITTED PLAIN_COUNTED PLAIN_RETRANSMITTED: within
# 0.5% of the plain transfer's count, past what the senders retransmitted
# (each retransmission is a segment forwarded again, at most 1500 bytes)
within() {
	awk -v a="$1" -v ra="$2" -v b="$3" -v rb="$4" 'BEGIN {
		d = a - b; if (d < 0) d = -d; exit !(b > 0 && d <= b * 0.005 + 1500 * (ra + rb)) }'
}
dump() { { ct_list; cat "$OFFLOAD"; } 2>&1 | sed 's/^/# offload: /'; }

echo 1 >"$ACCT"
plain_up=$(transfer up)
plain_down=$(transfer down)
note "offload: without a flowtable: up $plain_up, down $plain_down (bytes, retransmitted)"

flowtable_on counter
ft_up=$(transfer up)
ft_down=$(transfer down)
note "offload: with the flowtable: up $ft_up, down $ft_down (bytes, retransmitted)"
[ -s "$ERR" ] && sed 's/^/# offload: /' "$ERR"
check "offload: a 4 MB upload through the flowtable counted as without it" \
	within $ft_up $plain_up
check "offload: a 4 MB download through the flowtable counted as without it" \
	within $ft_down $plain_down
check "offload: no flow left unattributed" [ "$(offload_value unattributed)" = 0 ]

# A deny cuts a paced stream that the flowtable has taken: iperf3 -R at
# 8 Mbit/s from the WAN host to sta1, sta1 denied 2 s in. sta1's received
# bytes are sampled each 100 ms; the stream runs on while a sample grows
# by more than two segments (a retransmission after the cut is one).
iperf_pid= iperf_srv=
deny_stream() {
	"$IP" netns exec wan iperf3 -s -p 5201 >/dev/null 2>&1 &
	iperf_srv=$!
	wait_until 10 listening wan 5201 || return 1
	"$IP" netns exec sta1 iperf3 -c "$WAN_IP" -p 5201 -R -b 8M -t 8 >/dev/null 2>&1 &
	iperf_pid=$!
	stream_offloaded() { ct_list 2>/dev/null | grep -q 'dport=5201 .*OFFLOAD'; }
	wait_until 10 stream_offloaded || return 1
	sleep 1
	rx=/sys/class/net/eth0/statistics/rx_bytes
	victim=$(sta_mac sta1 | tr -d :)
	r1=$(in_ns sta1 cat $rx)
	sleep 1
	t0=$(in_ns sta1 cat /proc/uptime $rx | awk 'NR == 1 { t = $1 } END { print t }')
	r0=$(in_ns sta1 cat $rx)
	rate=$((r0 - r1))
	proc_write /proc/mac "$victim\n" >/dev/null
	last=$t0 prev=$r0 i=0
	while [ $i -lt 30 ]; do
		usleep 100000
		set -- $(in_ns sta1 cat /proc/uptime $rx | awk 'NR == 1 { print $1 } NR == 2 { print }')
		[ $(($2 - prev)) -gt 3000 ] && last=$1
		prev=$2 i=$((i + 1))
	done
	proc_write /proc/mac "$victim---------" >/dev/null
	kill "$iperf_pid" "$iperf_srv" 2>/dev/null
	wait "$iperf_pid" "$iperf_srv" 2>/dev/null
	iperf_pid= iperf_srv=
	ran_on=$(awk -v a="$last" -v b="$t0" 'BEGIN { printf "%d\n", (a - b) * 1000 }')
}
if command -v iperf3 >/dev/null; then
	ran_on=
	deny_stream
	if [ -n "$ran_on" ]; then
		note "offload: a denied station's offloaded stream ran on for $ran_on ms (before the deny $rate bytes in a second)"
		check "offload: the stream ran at 8 Mbit/s before the deny" [ "$rate" -ge 800000 ]
		check "offload: a deny cuts an offloaded stream within 1 s" [ "$ran_on" -le 1000 ]
	else
		fail "offload: an iperf3 stream of sta1 offloaded"
		dump
	fi
	for p in $iperf_pid $iperf_srv; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
	collected || echo "flows still offloaded after the deny" >>"$ERR"
else
	note "offload: no iperf3 here: the deny of an offloaded stream is checked on x86_64"
fi

# An offloaded connection without accounting.
echo 0 >"$ACCT"
hold_flow
unattributed() { [ "$(offload_value unattributed)" -ge 1 ]; }
check "offload: a flow without accounting counted as not attributed" wait_until 10 unattributed
unattributed || dump
check "offload: the log says why, once" \
	[ "$(klog_count 'offloaded flows without conntrack accounting')" = 1 ]
if command -v hostmeterctl >/dev/null; then
	check "offload: hostmeterctl list warns" \
		sh -c 'hostmeterctl list 2>&1 >/dev/null | grep -q "offloaded flows are not counted"'
fi
drop_flows
held() { in_ns wan netstat -tn 2>/dev/null | grep -q ':9000 .*ESTABLISHED'; }
check "offload: the held connection ends with the processes that held it" \
	wait_until 5 eval '! held'

# A UDP flow that the flowtable keeps offloaded by a raised timeout (as
# owners do for VPNs and games), still for 37 of the module's scans: more
# than 30 s and the module's margin of 5. Stock only: the wait is its cost
# (about 38 s of guest time), and the timeout is read the same way on the
# other 6.1 guests.
if [ "$VM_KERNEL" = stock ]; then
	echo 1 >"$ACCT"
	echo 300 >"$UDP_TIMEOUT"
	nft add rule ip hmoffload forward ip protocol udp flow add @f
	"$IP" netns exec wan udp-echo 9 >/tmp/offload-echo.out 2>&1 &
	echo_pid=$!
	wait_until 10 grep -q listening /tmp/offload-echo.out
	pings sta1 1 56 >/dev/null
	gw=$(cat /sys/class/net/br-lan/address)
	# one datagram and its answer, which makes the flowtable take the flow
	in_ns sta1 hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" -n 1 -f 1 \
		-m "$(sta_mac sta1)" -s "$(sta_ip sta1)" -P 3000 -p 9 >/dev/null 2>>"$ERR"
	udp_offloaded() { ct_list -p udp 2>/dev/null | grep -q 'sport=3000 .*OFFLOAD'; }
	if wait_until 5 udp_offloaded; then
		wait_until 60 scans_past $(($(offload_value scans) + 37))
		check "offload: a UDP flow still for 37 s is kept offloaded by a 300 s timeout" \
			udp_offloaded
		expect "offload: that still UDP flow not counted as not attributed" "$(offload_value unattributed)" 0
		expect "offload: nor logged as a flowtable without the counter flag" \
			"$(klog_count 'offloaded flows whose counters do not move')" 0
	else
		fail "offload: a UDP flow of sta1 offloaded"
		dump
	fi
	kill "$echo_pid" && wait "$echo_pid" 2>/dev/null
	echo_pid=
	echo "$old_udp_timeout" >"$UDP_TIMEOUT"
fi
