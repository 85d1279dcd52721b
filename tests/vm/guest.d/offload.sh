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
#   within 0.5% of the first; with hostmeter's IPv6 metering on, the same
#   over IPv6 through a flowtable of the ip6 family, in sta1's totals and
#   in its IPv6 share;
# - a deny of sta1 cuts its paced stream through the flowtable within 1 s,
#   over either family;
# - with accounting off, an offloaded flow is counted as not attributed in
#   /proc/hostmeter_offload, the kernel log says why once, and hostmeterctl
#   list warns;
# - on stock, with the flowtable's UDP timeout raised to 300 s, a UDP flow
#   that it keeps offloaded and still for longer than the default's 30 s
#   and the module's margin is neither logged nor counted as not attributed;
# - through a flowtable without the `counter` flag, the same TCP transfers
#   within the same 0.5% (read by their sequence numbers), and then a UDP
#   flow, which cannot be read, logged and warned of within 5 s.
#
# On 4.4 there are no flowtables: the file must not exist.
. /lib/hostmeter-vm/lib.sh
. /lib/hostmeter-vm/dualstack.sh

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
	nft delete table ip6 hmoffload6 2>/dev/null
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

# flowtable_on FLAGS [ip6]: the flowtable of the ip family (hmoffload), or
# of ip6 (hmoffload6)
flowtable_on() {
	nft -f - <<-EOF
	table ${2:-ip} hmoffload${2#ip} {
		flowtable f {
			hook ingress priority 0; devices = { lan1, lan2, lan3, wan0 }; $1
		}
		chain forward {
			type filter hook forward priority filter - 1; policy accept;
			meta l4proto tcp flow add @f
		}
	}
	EOF
}

# sta1's up_bytes (3) or down_bytes (5), in its totals and its IPv6 share
sta1_field() { report_of sta1 | awk -v f="$1" '{ print $f }'; }
sta1_field6() {
	awk -v m="$(sta_mac sta1)" -v f="$1" '$1 == m { v = $f } END { print v + 0 }' \
		/proc/hostmeter_ipv6 2>/dev/null
}
ct6_offloaded() {
	if command -v conntrack >/dev/null; then
		conntrack -L -f ipv6 2>/dev/null
	else
		grep '^ipv6' /proc/net/nf_conntrack
	fi | grep -q OFFLOAD
}
offload_value() { awk -v k="$1" '$1 == k { print $2 }' "$OFFLOAD"; }
no_flow_offloaded() { ! ct_list 2>/dev/null | grep -q OFFLOAD && ! ct6_offloaded; }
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

# transfer up|down [6]: one 4,000,000-byte transfer of sta1 over HTTP (the
# WAN host fetching the file from sta1, or sta1 from it), over IPv4 or 6;
# prints the bytes counted, the segments that the sender retransmitted,
# and the bytes counted in the IPv6 share
transfer() {
	field=5 sender=wan
	[ "$1" = up ] && field=3 sender=sta1
	# a record heard from now, which no sweep takes during the transfer
	pings sta1 1 56 >/dev/null
	before=$(sta1_field "$field") before6=$(sta1_field6 "$field")
	rt=$(retrans "$sender")
	if [ "$1-${2:-4}" = up-4 ]; then
		url=http://$WAN_GW:$PORT/f
	elif [ "$1" = up ]; then
		url="http://[$(sta_ip6 sta1)]:$PORT/f"
	elif [ "${2:-4}" = 4 ]; then
		url=http://$WAN_IP:$PORT/f
	else
		url="http://[$WAN6_IP]:$PORT/f"
	fi
	if [ "$1" = up ]; then
		in_ns wan wget -q -O /dev/null "$url" 2>>"$ERR" || echo "upload failed" >>"$ERR"
	else
		in_ns sta1 wget -q -O /dev/null "$url" 2>>"$ERR" || echo "download failed" >>"$ERR"
	fi
	# the flows given back at their end, and their last counts collected
	collected || echo "flows still offloaded" >>"$ERR"
	echo "$(($(sta1_field "$field") - before)) $(($(retrans "$sender") - rt))" \
		"$(($(sta1_field6 "$field") - before6))"
}

# within COUNTED RETRANSMITTED SHARE PLAIN_COUNTED PLAIN_RETRANSMITTED
# PLAIN_SHARE: the count within 0.5% of the plain transfer's, past what the
# senders retransmitted (each retransmission is a segment forwarded again,
# at most 1500 bytes); within_share: the same of the IPv6 shares
within() {
	awk -v a="$1" -v ra="$2" -v b="$4" -v rb="$5" 'BEGIN {
		d = a - b; if (d < 0) d = -d; exit !(b > 0 && d <= b * 0.005 + 1500 * (ra + rb)) }'
}
within_share() { within "$3" "$2" 0 "$6" "$5" 0; }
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

# deny_stream ADDRESS: a deny cuts a paced stream that the flowtable has
# taken: iperf3 -R at 8 Mbit/s from the WAN host's ADDRESS to sta1, sta1
# denied 2 s in. sta1's received bytes are sampled each 100 ms; the stream
# runs on while a sample grows by more than two segments (a retransmission
# after the cut is one). Sets ran_on (ms), rate (bytes a second before the
# deny), cut_ms (what ran_on may be: 1 s on a guest at its own speed, as
# many times more as it runs slower now) and slowness.
iperf_pid= iperf_srv= sampler=
stream_offloaded() {
	{ ct_list; if command -v conntrack >/dev/null; then conntrack -L -f ipv6; fi; } 2>/dev/null |
		grep -q 'dport=5201 .*OFFLOAD'
}
# sample_rx UNTIL_MS: "ms bytes" lines of sta1's received bytes until that
# guest time, from one shell in sta1's namespace: no process per sample
# but the pause, so each sample's time is right on a slow guest too
sample_rx() {
	in_ns sta1 sh -c '
		ms=0
		while [ "$ms" -lt "$1" ]; do
			read -r up _ </proc/uptime
			read -r rx </sys/class/net/eth0/statistics/rx_bytes
			ms=$((${up%.*} * 1000 + 1${up#*.} * 10 - 1000))
			echo "$ms $rx"
			usleep 100000
		done' sh "$1"
}
deny_stream() {
	# before the stream, whose share of the processor the 1 s allows for
	slowness=$(guest_slowness)
	cut_ms=$(slowed 1000 "$slowness")
	"$IP" netns exec wan iperf3 -s -p 5201 >/dev/null 2>&1 &
	iperf_srv=$!
	wait_until 10 listening wan 5201 || return 1
	"$IP" netns exec sta1 iperf3 -c "$1" -p 5201 -R -b 8M -t 8 >/dev/null 2>&1 &
	iperf_pid=$!
	wait_until 10 stream_offloaded || return 1
	victim=$(sta_mac sta1 | tr -d :)
	sample_rx $(($(now_ms) + 2000 + 3 * cut_ms)) >/tmp/offload.rx &
	sampler=$!
	sleep 2
	t0=$(now_ms)
	proc_write /proc/mac "$victim\n" >/dev/null
	wait "$sampler"
	sampler=
	proc_write /proc/mac "$victim---------" >/dev/null
	kill "$iperf_pid" "$iperf_srv" 2>/dev/null
	wait "$iperf_pid" "$iperf_srv" 2>/dev/null
	iperf_pid= iperf_srv=
	set -- $(awk -v t0="$t0" '
		BEGIN { n = 0; last = 0 }
		$1 <= t0 { t[n] = $1; b[n] = $2; n++; prev = $2; next }
		$2 - prev > 3000 { last = $1 - t0 }
		{ prev = $2 }
		END {
			# the bytes of the second before the deny, from the samples then
			for (i = n - 1; i > 0 && t[n - 1] - t[i - 1] <= 1000; i--)
				;
			dt = t[n - 1] - t[i]
			printf "%d %d\n", last, (dt > 0 ? (b[n - 1] - b[i]) * 1000 / dt : 0)
		}' /tmp/offload.rx)
	ran_on=$1 rate=$2
}
# check_deny_stream ADDRESS FAMILY
check_deny_stream() {
	if ! command -v iperf3 >/dev/null; then
		note "offload: no iperf3 here: the deny of an offloaded stream is checked on x86_64"
		return
	fi
	ran_on=
	deny_stream "$1"
	if [ -n "$ran_on" ]; then
		note "offload: over $2 a denied station's offloaded stream ran on for $ran_on ms" \
			"of $cut_ms allowed, the guest $slowness times slower than on a CPU of its own" \
			"(before the deny $rate bytes a second)"
		check "offload: over $2 the stream ran at 8 Mbit/s before the deny" [ "$rate" -ge 800000 ]
		check "offload: over $2 a deny cuts an offloaded stream within 1 s of a guest at its own speed" \
			[ "$ran_on" -le "$cut_ms" ]
	else
		fail "offload: over $2 an iperf3 stream of sta1 offloaded"
		dump
	fi
	for p in $sampler $iperf_pid $iperf_srv; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
	sampler= iperf_pid= iperf_srv=
	collected || echo "flows still offloaded after the deny" >>"$ERR"
}
check_deny_stream "$WAN_IP" IPv4

# The same over IPv6, with the module's IPv6 metering on (ipv6.sh leaves
# it so; without it the IPv6 share is not counted, and the flows show as
# not attributed). The WAN host fetches the file from sta1's own address.
if [ "$(cat /sys/module/hostmeter/parameters/ipv6)" != Y ]; then
	note "offload: IPv6 not metered (ipv6=0): no IPv6 checks"
elif ! dual_stack_up ||
	! nft add rule ip6 router6 forward ip6 daddr "$(sta_ip6 sta1)" tcp dport "$PORT" accept; then
	fail "offload: the dual-stack router"
	dual_stack_down 2>/dev/null
else
	nft delete table ip hmoffload
	plain_up6=$(transfer up 6)
	plain_down6=$(transfer down 6)
	note "offload: over IPv6 without a flowtable: up $plain_up6, down $plain_down6" \
		"(bytes, retransmitted, IPv6 share)"
	flowtable_on counter
	flowtable_on counter ip6
	ft_up6=$(transfer up 6)
	ft_down6=$(transfer down 6)
	note "offload: over IPv6 with the flowtable: up $ft_up6, down $ft_down6"
	[ -s "$ERR" ] && sed 's/^/# offload: /' "$ERR"
	check "offload: a 4 MB IPv6 upload through the flowtable counted as without it" \
		within $ft_up6 $plain_up6
	check "offload: a 4 MB IPv6 download through the flowtable counted as without it" \
		within $ft_down6 $plain_down6
	check "offload: and in its IPv6 share, the upload" within_share $ft_up6 $plain_up6
	check "offload: and in its IPv6 share, the download" within_share $ft_down6 $plain_down6
	check "offload: no IPv6 flow left unattributed" [ "$(offload_value unattributed)" = 0 ]
	check_deny_stream "$WAN6_IP" IPv6
	nft delete table ip6 hmoffload6
	dual_stack_down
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

# A flowtable written without the counter flag, as nftables' documentation
# shows it: conntrack's counters stay still, and the TCP transfers are read
# by their sequence numbers, each way within 0.5% of the plain transfer's.
# After them the module knows the flowtable: a UDP flow that it takes,
# whose bytes cannot be read, is logged and warned of within 5 s of its
# first datagram. Last: what it learnt would mark the still UDP flow above.
echo 1 >"$ACCT"
nft delete table ip hmoffload 2>/dev/null
flowtable_on ""
nc_up=$(transfer up)
nc_down=$(transfer down)
note "offload: without the counter flag: up $nc_up, down $nc_down (bytes, retransmitted)"
[ -s "$ERR" ] && sed 's/^/# offload: /' "$ERR"
check "offload: a 4 MB upload through a flowtable without counters counted as without it" \
	within $nc_up $plain_up
check "offload: a 4 MB download through a flowtable without counters counted as without it" \
	within $nc_down $plain_down
check "offload: no TCP flow without counters left unattributed" \
	[ "$(offload_value unattributed)" = 0 ]
if [ -n "$plain_down6" ] && dual_stack_up &&
	nft add rule ip6 router6 forward ip6 daddr "$(sta_ip6 sta1)" tcp dport "$PORT" accept; then
	flowtable_on "" ip6
	nc_up6=$(transfer up 6)
	nc_down6=$(transfer down 6)
	note "offload: over IPv6 without the counter flag: up $nc_up6, down $nc_down6"
	check "offload: a 4 MB IPv6 upload through a flowtable without counters counted as without it" \
		within $nc_up6 $plain_up6
	check "offload: a 4 MB IPv6 download through a flowtable without counters counted as without it" \
		within $nc_down6 $plain_down6
	check "offload: and in its IPv6 share, the upload" within_share $nc_up6 $plain_up6
	check "offload: and in its IPv6 share, the download" within_share $nc_down6 $plain_down6
	nft delete table ip6 hmoffload6
	dual_stack_down
fi

nft add rule ip hmoffload forward ip protocol udp flow add @f
"$IP" netns exec wan udp-echo 9 >/tmp/offload-echo.out 2>&1 &
echo_pid=$!
wait_until 10 grep -q listening /tmp/offload-echo.out
pings sta1 1 56 >/dev/null
gw=$(cat /sys/class/net/br-lan/address)
unread_line='offloaded flows whose counters do not move'
logged_before=$(klog_count "$unread_line")
t0=$(cut -d' ' -f1 /proc/uptime)
in_ns sta1 hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" -n 1 -f 1 \
	-m "$(sta_mac sta1)" -s "$(sta_ip sta1)" -P 3001 -p 9 >/dev/null 2>>"$ERR"
udp_logged() { [ "$(klog_count "$unread_line")" -gt "$logged_before" ]; }
if wait_until 8 udp_logged; then
	t1=$(cut -d' ' -f1 /proc/uptime)
	after=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", b - a }')
	note "offload: a UDP flow of a flowtable without counters logged $after s after its datagram"
	check "offload: logged within 5 s" awk -v s="$after" 'BEGIN { exit !(s <= 5) }'
	check "offload: and counted as not attributed" [ "$(offload_value unattributed)" -ge 1 ]
	if command -v hostmeterctl >/dev/null; then
		check "offload: hostmeterctl list warns of it" \
			sh -c 'hostmeterctl list 2>&1 >/dev/null | grep -q "offloaded flows are not counted"'
	fi
else
	fail "offload: a UDP flow of a flowtable without counters logged within 5 s"
	dump
fi
kill "$echo_pid" && wait "$echo_pid" 2>/dev/null
echo_pid=
