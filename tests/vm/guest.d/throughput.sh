#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# throughput.sh - what hostmeter costs the router, measured in one boot with
# the module loaded and with it absent: on the stock x86_64 kernel, TCP
# throughput from a station through br-lan to the WAN host with one station
# in the table and with 4000, and the time to read /proc/mac with 4000
# stations and 16000 tracked connections next to the time of conntrack -L
# on the same table; on the plain MIPS kernels, the ping-flood rate.
#
# The numbers are printed as "# throughput: ..." lines with their ratios;
# they are never checked against a speed. The checks are that each
# measurement ran on the tables it names, and that the report lists the
# made-up stations with their connections. iperf3 measures when the guest
# has it, else busybox nc streams a fixed amount that is timed.
#
# The 4000 stations come from hostmeter-flood behind sta2's port: UDP from
# 02:66:6C:00:00:00 + k and 198.18.0.1 + k (the benchmarking range), four
# source ports each, to a closed port of the WAN host. The module is
# unloaded once and loaded again twice (the second time to leave an empty
# table); each unload waits for the thread's sleep, up to 30 s.
. /lib/hostmeter-vm/lib.sh
script_start=$(date +%s)

NSTA=4000
FLOWS=4
NCONN=$((NSTA * FLOWS))
FLOOD_PORT=9
SENDER=sta1
FLOODER=sta2
IPERF_PORT=5201
IPERF_SECONDS=3
RUNS=3
NC_PORT=5202
NC_MIB=16
CT=/proc/sys/net/netfilter

# ---- Helpers -------------------------------------------------------------

# On a slow host the script must not be stopped with the module out or the
# tables full: a step that may not fit in the 300 s is left out, noted.
elapsed() { echo $(($(date +%s) - script_start)); }
fits() { [ "$(elapsed)" -le "$1" ]; }
skipped() { note "throughput: $1: left out, $(elapsed) s of the 300 s gone"; }

now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# ratio A B: A / B with two decimals, or "n/a"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "n/a" }'; }

is_number() { echo "$1" | grep -q -E '^[0-9]+(\.[0-9]+)?$'; }

# Rows of /proc/mac (the header not counted)
stations() { echo $(($(wc -l </proc/mac) - 1)); }

gone() { ! kill -0 "$1" 2>/dev/null; }

why=/tmp/throughput.why

# tcp_mbit: Mbit/s from $SENDER to the WAN host, or nothing (the reason in
# $why)
if command -v iperf3 >/dev/null 2>&1; then
	TOOL="iperf3, median of $RUNS runs of $IPERF_SECONDS s after 1 s left out"
	tcp_mbit() {
		# The server takes one test at a time and may still be closing
		# the last one: a refused start is tried again.
		for _try in 1 2 3; do
			timeout $((IPERF_SECONDS + 15)) "$IP" netns exec "$SENDER" \
				iperf3 -c "$WAN_IP" -p "$IPERF_PORT" -t "$IPERF_SECONDS" -O 1 -f m \
				--connect-timeout 5000 >/tmp/iperf3.out 2>&1
			_mbit=$(awk '/receiver/ { for (i = 2; i <= NF; ++i)
				if ($i == "Mbits/sec") print $(i - 1) }' /tmp/iperf3.out)
			if is_number "$_mbit"; then
				echo "$_mbit"
				return 0
			fi
			tail -n 2 /tmp/iperf3.out | tr '\n' ' ' >"$why"
			fits 200 || break
			sleep 1
		done
		return 1
	}
	server_up() {
		"$IP" netns exec wan iperf3 -s -p "$IPERF_PORT" >/tmp/iperf3-server.log 2>&1 &
		server=$!
		wait_until 10 listening wan "$IPERF_PORT"
	}
else
	TOOL="busybox nc, median of $RUNS runs of $NC_MIB MiB"
	tcp_mbit() {
		# The listener's standard input stays open (the FIFO has a
		# writer), so it ends only at the sender's end of stream.
		"$IP" netns exec wan nc -l -p "$NC_PORT" </tmp/throughput.hold >/dev/null &
		_srv=$!
		if ! wait_until 10 listening wan "$NC_PORT"; then
			kill "$_srv" 2>/dev/null
			echo "no nc listener in wan" >"$why"
			return 1
		fi
		_t0=$(now_ms)
		dd if=/dev/zero bs=65536 count=$((NC_MIB * 16)) 2>/dev/null |
			timeout 60 "$IP" netns exec "$SENDER" nc "$WAN_IP" "$NC_PORT" >/dev/null
		_rc=$?
		wait_until 20 gone "$_srv"
		_t1=$(now_ms)
		kill "$_srv" 2>/dev/null
		wait "$_srv" 2>/dev/null
		if [ "$_rc" -ne 0 ] || [ "$_t1" -le "$_t0" ]; then
			echo "nc exited $_rc" >"$why"
			return 1
		fi
		awk -v b=$((NC_MIB * 1048576)) -v ms=$((_t1 - _t0)) \
			'BEGIN { printf "%.1f\n", b * 8 / ms / 1000 }'
	}
	server_up() {
		mkfifo /tmp/throughput.hold && exec 8<>/tmp/throughput.hold
	}
fi

# median: the middle one of the numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# measure VAR: the median of $RUNS runs of tcp_mbit into VAR; a failed run
# leaves it empty
measure() {
	: >"$why"
	_vals=
	for _r in $(seq $RUNS); do
		_v=$(tcp_mbit) || { eval "$1="; return 1; }
		_vals="$_vals $_v"
	done
	# shellcheck disable=SC2086
	eval "$1=$(printf '%s\n' $_vals | median)"
}

# flood: the made-up stations and their connections, sent until the
# conntrack table holds them all (three rounds at most; a round refreshes
# what the last one made). Prints nothing; the reason of a failure in $why.
flood() {
	for _round in 1 2 3; do
		fits 220 || break
		timeout 30 "$IP" netns exec "$FLOODER" hostmeter-flood -i eth0 -g "$gw" \
			-d "$WAN_IP" -n "$NSTA" -f "$FLOWS" -p "$FLOOD_PORT" >/dev/null 2>"$why" ||
			return 1
		[ "$(ct_flows)" -ge "$NCONN" ] && return 0
	done
	echo "conntrack holds $(ct_flows) of the $NCONN connections" >"$why"
	return 1
}
ct_flows() { conntrack -L -f ipv4 -p udp --orig-port-dst "$FLOOD_PORT" 2>/dev/null | wc -l; }

# ms_of CMD...: milliseconds CMD takes, its output thrown away; the median
# of $RUNS runs, or nothing if one failed
ms_of() {
	_vals=
	for _r in $(seq $RUNS); do
		_t0=$(now_ms)
		"$@" >/dev/null 2>&1 || return 1
		_vals="$_vals $(($(now_ms) - _t0))"
	done
	# shellcheck disable=SC2086
	printf '%s\n' $_vals | median
}

# ---- Setup and cleanup -----------------------------------------------------

# ---- Ping flood on the router class -----------------------------------------

# ping_rate: echo requests a second answered through the router, from
# $SENDER to the WAN host, by iputils' ping -f (the next request goes when
# the last reply is in): the median of $RUNS floods of $1 requests, or
# nothing (the reason in $why)
ping_rate() {
	_vals=
	for _r in $(seq $RUNS); do
		_out=$(timeout 120 "$IP" netns exec "$SENDER" iputils-ping -f -q -c "$1" "$WAN_IP" 2>&1)
		_v=$(echo "$_out" | awk '/packets transmitted/ {
			for (i = 1; i <= NF; i++) {
				if ($i == "received,") got = $(i - 1)
				if ($i == "time") { t = $(i + 1); sub("ms", "", t) }
			}
			if (t > 0) printf "%d\n", got * 1000 / t }')
		if ! is_number "$_v"; then
			echo "$_out" | tail -n 2 | tr '\n' ' ' >"$why"
			return 1
		fi
		_vals="$_vals $_v"
	done
	# shellcheck disable=SC2086
	printf '%s\n' $_vals | median
}

PING_COUNT=5000
case ${VM_KERNEL:-stock} in
malta-le | malta-be)
	if ! command -v iputils-ping >/dev/null 2>&1; then
		note "throughput: no flood ping on $VM_KERNEL (busybox's ping has no -f, and Debian has no big-endian MIPS iputils): the ping-flood rate is not measured here"
		exit 0
	fi
	: >"$why"
	ping_rate 200 >/dev/null
	loaded_pps=$(ping_rate "$PING_COUNT") || loaded_why=$(cat "$why")
	if timeout 60 rmmod hostmeter && unloaded; then
		ping_rate 200 >/dev/null
		absent_pps=$(ping_rate "$PING_COUNT") || absent_why=$(cat "$why")
		insmod "$HOSTMETER_KO"
		check "throughput: hostmeter loaded again after the ping floods" loaded
		if [ -n "$loaded_pps" ] && [ -n "$absent_pps" ]; then
			note "throughput: ping flood on $VM_KERNEL ($(uname -m)), $PING_COUNT requests, median of $RUNS:" \
				"loaded $loaded_pps/s, absent $absent_pps/s, ratio $(ratio "$loaded_pps" "$absent_pps")"
			pass "throughput: ping-flood rate measured with the module loaded and absent"
		else
			fail "throughput: ping-flood rate measured with the module loaded and absent: ${loaded_why:-}${absent_why:-}"
		fi
	else
		fail "throughput: rmmod hostmeter for the ping flood without it"
		loaded || insmod "$HOSTMETER_KO"
	fi
	exit 0
	;;
esac

# Ratios of TCP throughput mean something on the stock x86_64 kernel only:
# a checking kernel (KASAN, lockdep, kmemleak) slows every path by its own
# factor, and a MIPS guest is measured by its ping-flood rate.
if [ "${VM_KERNEL:-stock}" != stock ] || [ "$(uname -m)" != x86_64 ]; then
	note "throughput: measured on the stock x86_64 kernel only, not on ${VM_KERNEL:-$(uname -m)}"
	exit 0
fi
if ! command -v hostmeter-flood >/dev/null 2>&1; then
	fail "throughput: hostmeter-flood in the guest (HOSTMETER_VM_BINARIES)"
	exit 0
fi

gw=$(cat /sys/class/net/br-lan/address)
saved_max=$(cat "$CT"/nf_conntrack_max)
saved_udp=$(cat "$CT"/nf_conntrack_udp_timeout)
saved_rp_all=$(cat /proc/sys/net/ipv4/conf/all/rp_filter)
saved_rp_lan=$(cat /proc/sys/net/ipv4/conf/br-lan/rp_filter)
server=

clear_tables() {
	conntrack -D -f ipv4 -p udp --orig-port-dst "$FLOOD_PORT" >/dev/null 2>&1
	conntrack -D -f ipv4 -p tcp --orig-port-dst "$IPERF_PORT" >/dev/null 2>&1
	conntrack -D -f ipv4 -p tcp --orig-port-dst "$NC_PORT" >/dev/null 2>&1
	# The made-up sources' bridge entries; the stations' own come back
	# with their next frame.
	ip link set br-lan type bridge fdb_flush
}

cleanup() {
	[ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
	exec 8>&- 2>/dev/null
	rm -f /tmp/throughput.hold /tmp/throughput.rows "$why" /tmp/iperf3.out \
		/tmp/iperf3-server.log
	clear_tables
	echo "$saved_udp" >"$CT"/nf_conntrack_udp_timeout
	echo "$saved_max" >"$CT"/nf_conntrack_max
	echo "$saved_rp_all" >/proc/sys/net/ipv4/conf/all/rp_filter
	echo "$saved_rp_lan" >/proc/sys/net/ipv4/conf/br-lan/rp_filter
	loaded || insmod "$HOSTMETER_KO"
}
trap cleanup EXIT

# Room for the connections, which must outlive the measurements (an
# unanswered UDP flow is dropped after 30 s); the made-up sources have no
# route back, which strict reverse-path filtering would drop.
[ "$saved_max" -ge $((NCONN * 2)) ] || echo $((NCONN * 2)) >"$CT"/nf_conntrack_max
echo 600 >"$CT"/nf_conntrack_udp_timeout
echo 0 >/proc/sys/net/ipv4/conf/all/rp_filter
echo 0 >/proc/sys/net/ipv4/conf/br-lan/rp_filter

if ! server_up; then
	fail "throughput: a TCP server in the WAN namespace ($TOOL)"
	exit 0
fi
note "throughput: TCP from $SENDER through br-lan to the WAN host ($TOOL)"
# The emulator translates code on its first run, and again after the module
# came or went (its code and the paths it changes): one run before the
# measurements of each state keeps that out of them.
warm_up() { tcp_mbit >/dev/null; }
warm_up

# ---- Module absent -------------------------------------------------------

absent1='' absentN='' absent1_why='' absentN_why='' unload_why=''
t0=$(date +%s)
if timeout 60 rmmod hostmeter && unloaded; then
	note "throughput: rmmod took $(($(date +%s) - t0)) s"
	warm_up
	measure absent1 || absent1_why=$(cat "$why")
	if ! fits 150; then
		absentN_why=LEFT-OUT
	elif flood; then
		measure absentN || absentN_why=$(cat "$why")
	else
		absentN_why="flood: $(cat "$why")"
	fi
	clear_tables
else
	unload_why="rmmod hostmeter failed"
	absent1_why=$unload_why absentN_why=$unload_why
fi

# ---- Module loaded -------------------------------------------------------

loaded1='' loadedN='' rows1='' rowsN='' report_ms='' ct_ms='' loaded1_why='' loadedN_why=''
: >/tmp/throughput.rows
if loaded || insmod "$HOSTMETER_KO"; then
	warm_up
	measure loaded1 || loaded1_why=$(cat "$why")
	rows1=$(stations)
	if ! fits 170; then
		loadedN_why=LEFT-OUT
	elif flood; then
		measure loadedN || loadedN_why=$(cat "$why")
		# The sender's record came first: in its chain it is the last of
		# about 16, the longest walk the hook makes.
		rowsN=$(stations)
		report_ms=$(ms_of cat /proc/mac)
		ct_ms=$(ms_of conntrack -L)
		grep '^02:66:6C:' /proc/mac >/tmp/throughput.rows
	else
		loadedN_why="flood: $(cat "$why")"
	fi
else
	unload_why="insmod $HOSTMETER_KO failed"
	loaded1_why=$unload_why loadedN_why=$unload_why
fi

# ---- Results -------------------------------------------------------------

if [ -z "$unload_why" ]; then
	pass "throughput: hostmeter unloaded and loaded again in the same boot"
else
	fail "throughput: hostmeter unloaded and loaded again in the same boot: $unload_why"
fi

# tcp NAME LOADED ABSENT WHY ROWS WANT: the ratio line, and the check that
# both ran, ROWS being the stations listed while loaded
tcp() {
	case $4 in *LEFT-OUT*)
		skipped "tcp $1"
		return
	esac
	if [ -n "$2" ] && [ -n "$3" ]; then
		note "throughput: tcp $1: loaded $2 Mbit/s, absent $3 Mbit/s, ratio $(ratio "$2" "$3")"
		expect "throughput: tcp measured with $1 in the table" "$5" "$6"
	else
		fail "throughput: tcp measured with $1 in the table: $4"
	fi
}
tcp "1 station" "$loaded1" "$absent1" "$loaded1_why$absent1_why" "$rows1" 1
# The sender and the made-up stations.
tcp "$NSTA stations" "$loadedN" "$absentN" "$loadedN_why$absentN_why" "$rowsN" $((NSTA + 1))

if [ "$loadedN_why" = LEFT-OUT ]; then
	skipped "report with $NSTA stations"
elif is_number "$report_ms" && is_number "$ct_ms"; then
	note "throughput: report with $NSTA stations and $NCONN connections:" \
		"/proc/mac $report_ms ms, conntrack -L $ct_ms ms, ratio $(ratio "$report_ms" "$ct_ms")"
	pass "throughput: /proc/mac and conntrack -L timed on the same table"
	# Every made-up station once, with its own address and its four flows.
	expect "throughput: /proc/mac lists the $NSTA stations, $FLOWS connections each" \
		"$(awk -v f="$FLOWS" '$7 == f { n++ } END { print NR, n + 0 }' /tmp/throughput.rows)" \
		"$NSTA $NSTA"
else
	fail "throughput: /proc/mac and conntrack -L timed on the same table: ${loadedN_why:-a read failed}"
fi
note "throughput: $(elapsed) s to here"

# ---- The router as found ---------------------------------------------------

[ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
server=
clear_tables
# An empty station table again: unload and load once more. Left out when
# short of time: the made-up stations then age out within 91 s.
if ! loaded; then
	: # the trap loads it
elif ! fits 240; then
	skipped "the reload for an empty table"
elif timeout 60 rmmod hostmeter && unloaded && insmod "$HOSTMETER_KO" &&
	wait_until 10 loaded; then
	expect "throughput: loaded again with an empty table, the flows gone" \
		"$(stations) $(ct_flows)" "0 0"
else
	fail "throughput: loaded again with an empty table, the flows gone: reload failed"
fi
exit 0
