#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# many-stations.sh - a full-sized table on the stock x86_64 kernel: 4000
# made-up stations with four connections each, which /proc/mac must list
# with their own addresses and connection counts, and a reload that leaves
# an empty table. (What the module costs is measured by tests/vm/bench.)
#
# The stations come from hostmeter-flood behind sta2's port: UDP from
# 02:66:6C:00:00:00 + k and 198.18.0.1 + k (the benchmarking range), four
# source ports each, to a closed port of the WAN host. The reload waits for
# the thread's sleep, up to 30 s.
. /lib/hostmeter-vm/lib.sh

NSTA=4000
FLOWS=4
NCONN=$((NSTA * FLOWS))
FLOOD_PORT=9
FLOODER=sta2
CT=/proc/sys/net/netfilter

if [ "${VM_KERNEL:-stock}" != stock ] || [ "$(uname -m)" != x86_64 ]; then
	note "many-stations: on the stock x86_64 kernel only, not on ${VM_KERNEL:-$(uname -m)}"
	exit 0
fi
if ! command -v hostmeter-flood >/dev/null 2>&1; then
	fail "many-stations: hostmeter-flood in the guest"
	exit 0
fi

gw=$(cat /sys/class/net/br-lan/address)
saved_max=$(cat "$CT"/nf_conntrack_max)
saved_udp=$(cat "$CT"/nf_conntrack_udp_timeout)
saved_rp_all=$(cat /proc/sys/net/ipv4/conf/all/rp_filter)
saved_rp_lan=$(cat /proc/sys/net/ipv4/conf/br-lan/rp_filter)
why=/tmp/many-stations.why

# Rows of /proc/mac (the header not counted)
stations() { echo $(($(wc -l </proc/mac) - 1)); }
ct_flows() { conntrack -L -f ipv4 -p udp --orig-port-dst "$FLOOD_PORT" 2>/dev/null | wc -l; }

clear_tables() {
	conntrack -D -f ipv4 -p udp --orig-port-dst "$FLOOD_PORT" >/dev/null 2>&1
	# The made-up sources' bridge entries; the stations' own come back
	# with their next frame.
	ip link set br-lan type bridge fdb_flush
}

cleanup() {
	rm -f /tmp/many-stations.rows "$why"
	clear_tables
	echo "$saved_udp" >"$CT"/nf_conntrack_udp_timeout
	echo "$saved_max" >"$CT"/nf_conntrack_max
	echo "$saved_rp_all" >/proc/sys/net/ipv4/conf/all/rp_filter
	echo "$saved_rp_lan" >/proc/sys/net/ipv4/conf/br-lan/rp_filter
	loaded || insmod "$HOSTMETER_KO"
}
trap cleanup EXIT

# Room for the connections, which must outlive the checks (an unanswered
# UDP flow is dropped after 30 s); the made-up sources have no route back,
# which strict reverse-path filtering would drop.
[ "$saved_max" -ge $((NCONN * 2)) ] || echo $((NCONN * 2)) >"$CT"/nf_conntrack_max
echo 600 >"$CT"/nf_conntrack_udp_timeout
echo 0 >/proc/sys/net/ipv4/conf/all/rp_filter
echo 0 >/proc/sys/net/ipv4/conf/br-lan/rp_filter

# flood: the made-up stations and their connections, sent until the
# conntrack table holds them all (three rounds at most; a round refreshes
# what the last one made); the reason of a failure in $why
flood() {
	for _round in 1 2 3; do
		timeout 30 "$IP" netns exec "$FLOODER" hostmeter-flood -i eth0 -g "$gw" \
			-d "$WAN_IP" -n "$NSTA" -f "$FLOWS" -p "$FLOOD_PORT" >/dev/null 2>"$why" ||
			return 1
		[ "$(ct_flows)" -ge "$NCONN" ] && return 0
	done
	echo "conntrack holds $(ct_flows) of the $NCONN connections" >"$why"
	return 1
}

if flood; then
	grep '^02:66:6C:' /proc/mac >/tmp/many-stations.rows
	# Every made-up station once, with its own address and its four flows.
	expect "many-stations: /proc/mac lists the $NSTA stations, $FLOWS connections each" \
		"$(awk -v f="$FLOWS" '$7 == f { n++ } END { print NR, n + 0 }' /tmp/many-stations.rows)" \
		"$NSTA $NSTA"
	expect "many-stations: each with its own address" \
		"$(awk '{ print $2 }' /tmp/many-stations.rows | sort -u | wc -l)" "$NSTA"
else
	fail "many-stations: $NSTA stations with $FLOWS connections each: $(cat "$why")"
fi

# An empty station table again: unload and load once more.
clear_tables
if timeout 60 rmmod hostmeter && unloaded && insmod "$HOSTMETER_KO" &&
	wait_until 10 loaded; then
	expect "many-stations: loaded again with an empty table, the flows gone" \
		"$(stations) $(ct_flows)" "0 0"
else
	fail "many-stations: loaded again with an empty table, the flows gone: reload failed"
fi
exit 0
