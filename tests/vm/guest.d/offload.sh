#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# offload.sh - a flowtable on the bridge's ports and the WAN device, which
# forwards established TCP flows past the forward hook:
#
# - a 4,000,000-byte upload and download of sta1 (iperf3 to the WAN host;
#   a busybox wget download from httpd there where the guest has no
#   iperf3) are counted without a flowtable, then with one that has the
#   `counter` flag and nf_conntrack_acct on: each way within 0.5% of the
#   first;
# - with accounting off, an offloaded flow is counted as not attributed in
#   /proc/hostmeter_offload, the kernel log says why once, and hostmeterctl
#   list warns.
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
if ! command -v nft >/dev/null || ! modprobe nft_flow_offload || ! modprobe nf_flow_table_inet; then
	fail "offload: the flowtable modules load"
	exit 0
fi
check "offload: $OFFLOAD exists" [ -r "$OFFLOAD" ]

SIZE=4000000
PORT=8080
WWW=/tmp/offload-www
ERR=/tmp/offload.err
ACCT=/proc/sys/net/netfilter/nf_conntrack_acct
old_acct=$(cat "$ACCT")
httpd_pid=
nc_pids=

# hold_flow: a connection of sta1 held open (and offloaded) until drop_flows
hold_flow() {
	# each side's input stays open, so neither closes the connection
	sleep 30 | in_ns wan nc -l -p 9000 >/dev/null &
	nc_pids="$nc_pids $!"
	wait_until 10 listening wan 9000
	{ echo hello; sleep 30; } | in_ns sta1 nc "$WAN_IP" 9000 &
	nc_pids="$nc_pids $!"
}
drop_flows() {
	for p in $nc_pids; do kill "$p" 2>/dev/null; done
	nc_pids=
}

cleanup() {
	nft delete table ip hmoffload 2>/dev/null
	[ -n "$httpd_pid" ] && kill "$httpd_pid" 2>/dev/null
	drop_flows
	echo "$old_acct" >"$ACCT"
	rm -rf "$WWW" "$ERR"
}
trap cleanup EXIT

if ! command -v iperf3 >/dev/null; then
	mkdir -p "$WWW"
	dd if=/dev/zero of="$WWW/f" bs=4000 count=1000 2>/dev/null
	in_ns wan httpd -f -p "$PORT" -h "$WWW" &
	httpd_pid=$!
	if ! wait_until 10 listening wan "$PORT"; then
		fail "offload: httpd in the WAN namespace"
		exit 0
	fi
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
collected() { no_flow_offloaded && [ "$(offload_value tracked)" = 0 ]; }

# transfer up|down: one 4 MB transfer of sta1; prints the bytes counted
transfer() {
	field=5
	[ "$1" = up ] && field=3
	# a record heard from now, which no sweep takes during the transfer
	pings sta1 1 56 >/dev/null
	before=$(sta1_field "$field")
	if command -v iperf3 >/dev/null; then
		in_ns wan iperf3 -s -1 >/dev/null 2>&1 &
		wait_until 10 listening wan 5201
		rev=
		[ "$1" = down ] && rev=-R
		in_ns sta1 iperf3 -c "$WAN_IP" -n "$SIZE" $rev >/dev/null 2>>"$ERR" ||
			echo "iperf3 $1 failed" >>"$ERR"
	else
		in_ns sta1 wget -q -O /dev/null "http://$WAN_IP:$PORT/f" 2>>"$ERR" ||
			echo "download failed" >>"$ERR"
	fi
	# the flows given back at their end, and their last counts collected
	wait_until 10 collected || echo "flows still offloaded" >>"$ERR"
	echo $(($(sta1_field "$field") - before))
}

within() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(b > 0 && d <= b * 0.005) }'; }
dump() { { ct_list; cat "$OFFLOAD"; } 2>&1 | sed 's/^/# offload: /'; }

echo 1 >"$ACCT"
plain_up=
ft_up=
command -v iperf3 >/dev/null && plain_up=$(transfer up)
plain_down=$(transfer down)
note "offload: without a flowtable: up ${plain_up:-not measured} down $plain_down bytes"

flowtable_on counter
[ -n "$plain_up" ] && ft_up=$(transfer up)
ft_down=$(transfer down)
note "offload: with the flowtable: up ${ft_up:-not measured} down $ft_down bytes"
[ -s "$ERR" ] && sed 's/^/# offload: /' "$ERR"
[ -n "$plain_up" ] &&
	check "offload: a 4 MB upload through the flowtable counted as without it" \
		within "$ft_up" "$plain_up"
check "offload: a 4 MB download through the flowtable counted as without it" \
	within "$ft_down" "$plain_down"
check "offload: no flow left unattributed" [ "$(offload_value unattributed)" = 0 ]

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
