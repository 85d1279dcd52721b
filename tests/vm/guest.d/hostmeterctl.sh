#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# hostmeterctl against the loaded module, inside a test guest (busybox sh).
#
# The guest has built the router: br-lan with station namespaces on it, a WAN
# namespace beyond it, forwarding on, the module loaded, hostmeterctl on PATH,
# and the stations already sending traffic through the router. This script
# runs in the router's namespace, as root, and prints one "PASS name" or
# "FAIL name" line per check on standard output; reasons and a summary go to
# standard error. It exits 0 when every check passed.
#
# What it is given (the guest harness's lib.sh, when it is there and these
# are not set, provides the stations and the WAN host):
#   STATION_NS_PIDS  the PIDs of processes in the station namespaces, one per
#                    station, blank-separated (for nsenter -t PID -n), or
#   STATION_NETNS    the names of the station namespaces (for ip netns exec)
#   STATION_MACS     the Ethernet addresses of those stations, in the same
#                    order, as aa:bb:cc:dd:ee:ff (either case)
#   WAN_IP           an address beyond the router that the stations can ping
# and, if the defaults do not fit:
#   LAN_DEV          the bridge (default br-lan)
#   NEW_STATION_IP   a free LAN address for the station this script adds to
#                    see the station events (default: host 250 of br-lan's /24)
#   OFFLINE_WAIT     seconds to wait for that station's offline event after it
#                    went silent (default 120: the module forgets a station
#                    61 to 91 seconds after its last packet); 0 skips the check
#   MOVE_CLOCK       1: move the wall clock 120 s forward instead of waiting
#                    for the station to age (the next sweep, within 30 s,
#                    forgets it); the test guest's default
#   PROC_DIR         where the module's files are (default /proc)
#
# What it needs in the guest: ip (veth, netns, address, master) or brctl,
# ping, nsenter, unshare, readlink, date, sleep, grep, sed, tr, cut, wc (all
# in busybox); /proc/mac and /proc/hostmeter_report writable by root. It
# makes every station send first, so idle stations are listed again. It adds
# one veth pair (router end hmctl0) and one namespace of its own, and removes
# both; it leaves the deny list and the report setting as it found them
# (without its addresses, 0). It takes about two minutes, most of it waiting
# for the offline event (less than a minute with MOVE_CLOCK).

lib=/lib/hostmeter-vm/lib.sh
if [ -z "$STATION_NS_PIDS$STATION_NETNS" ] && [ -r "$lib" ]; then
	# shellcheck source=/dev/null
	. "$lib"
	STATION_NETNS=$(sta_names | tr '\n' ' ')
	STATION_MACS=$(for s in $STATION_NETNS; do sta_mac "$s"; done | tr '\n' ' ')
	MOVE_CLOCK=${MOVE_CLOCK:-1}
fi

LAN_DEV=${LAN_DEV:-br-lan}
OFFLINE_WAIT=${OFFLINE_WAIT:-120}
PROC_DIR=${PROC_DIR:-/proc}
NEW_MAC=02:48:4D:43:54:4C
TMP=$(mktemp -d "${TMPDIR:-/tmp}/hostmeterctl.XXXXXX") || exit 1
# Its blocks are remembered in a configuration of its own, not the system's.
HMCTL="hostmeterctl --proc $PROC_DIR --config $TMP/stations"

passed=0
failed=0
new_pid=
new_pid_bad=
collector_pid=
counter_pid=
denied=

pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() {
	echo "FAIL $1"
	shift
	echo "hostmeterctl.sh: $*" >&2
	failed=$((failed + 1))
}
nap() { sleep 0.2 2>/dev/null || sleep 1; }
upper() { echo "$1" | tr a-f A-F; }

cleanup() {
	[ -n "$denied" ] && $HMCTL allow "$denied" 2>/dev/null
	for pid in $new_pid $collector_pid $counter_pid; do
		kill "$pid" 2>/dev/null
	done
	ip link del hmctl0 2>/dev/null
	rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if [ -z "$STATION_NS_PIDS$STATION_NETNS" ] || [ -z "$STATION_MACS" ] || [ -z "$WAN_IP" ]; then
	echo "hostmeterctl.sh: STATION_NS_PIDS or STATION_NETNS, STATION_MACS and WAN_IP must be set" >&2
	exit 2
fi
# in_station STATION CMD...: CMD in that station's namespace
if [ -n "$STATION_NS_PIDS" ]; then
	STA_LIST=$STATION_NS_PIDS
	in_station() { _s=$1; shift; nsenter -t "$_s" -n "$@"; }
else
	STA_LIST=$STATION_NETNS
	in_station() { _s=$1; shift; ip netns exec "$_s" "$@"; }
fi
# shellcheck disable=SC2086 # split into words on purpose
set -- $STA_LIST
STA1=$1
STA2=${2:-}
# shellcheck disable=SC2086
set -- $STATION_MACS
MAC1=$(upper "$1")
MAC2=$(upper "${2:-}")

# Waits up to $2 seconds for file $1 to contain the pattern $3.
wait_for() {
	end=$(($(date +%s) + $2))
	while ! grep -q -- "$3" "$1" 2>/dev/null; do
		[ "$(date +%s)" -lt "$end" ] || return 1
		nap
	done
}

station_ping() { # STATION COUNT
	in_station "$1" ping -c "$2" -W 2 "$WAN_IP" >/dev/null 2>&1
}
new_station_ping() {
	nsenter -t "$new_pid" -n ping -c 1 -W 2 "$WAN_IP" >/dev/null 2>&1
}

up_pkts() { # MAC: its upload packets as the report shows them
	$HMCTL list --csv | grep "^$1," | cut -d, -f4
}

# Every station sends, so that each has its record whatever came before.
for sta in $STA_LIST; do
	station_ping "$sta" 1
done

# --- station events: a station of our own comes and goes -----------------
# Listeners first: one that stops at the first event, one that collects all.
$HMCTL events --count 1 --timeout 30 >"$TMP/count.out" 2>"$TMP/count.err" &
counter_pid=$!
$HMCTL events --json --timeout $((OFFLINE_WAIT + 60)) >"$TMP/events.out" 2>"$TMP/events.err" &
collector_pid=$!
wait_for "$TMP/count.err" 10 "listening" && wait_for "$TMP/events.err" 10 "listening" ||
	echo "hostmeterctl.sh: the event listeners did not start" >&2

lan=$(ip -4 addr show dev "$LAN_DEV" | sed -n 's/.*inet \([0-9.]*\)\/\([0-9]*\).*/\1 \2/p' | head -n 1)
router_ip=${lan% *}
prefix=${lan#* }
NEW_STATION_IP=${NEW_STATION_IP:-${router_ip%.*}.250}

ip link del hmctl0 2>/dev/null
unshare -n sleep 100000 &
new_pid=$!
# nsenter must not run before unshare has made the namespace.
n=0
while [ "$(readlink /proc/$new_pid/ns/net)" = "$(readlink /proc/$$/ns/net)" ] && [ "$n" -lt 50 ]; do
	nap
	n=$((n + 1))
done
[ "$(readlink /proc/$new_pid/ns/net)" != "$(readlink /proc/$$/ns/net)" ] || new_pid_bad=1
# The peer is made inside the new namespace, where its name is free; named,
# since 4.4 gives an unnamed peer the first end's name (by iproute2's ip,
# $IP in the test guest: busybox's cannot name it).
if [ -z "$new_pid_bad" ] && nsenter -t "$new_pid" -n "${IP:-ip}" link add sta0 type veth peer name veth0 &&
	nsenter -t "$new_pid" -n ip link set dev veth0 name hmctl0 &&
	nsenter -t "$new_pid" -n ip link set dev hmctl0 netns $$ &&
	{ ip link set dev hmctl0 master "$LAN_DEV" 2>/dev/null || brctl addif "$LAN_DEV" hmctl0; } &&
	ip link set dev hmctl0 up &&
	nsenter -t "$new_pid" -n ip link set dev sta0 address "$NEW_MAC" &&
	nsenter -t "$new_pid" -n ip addr add "$NEW_STATION_IP/$prefix" dev sta0 &&
	nsenter -t "$new_pid" -n ip link set dev sta0 up &&
	nsenter -t "$new_pid" -n ip route add default via "$router_ip"; then
	# Its first forwarded packet creates its record: the online event.
	new_station_ping
	if wait_for "$TMP/events.out" 10 "\"event\": \"online\", \"mac\": \"$NEW_MAC\""; then
		pass events_online
	else
		fail events_online "no online event for $NEW_MAC: $(cat "$TMP/events.out" "$TMP/events.err")"
	fi
else
	fail events_online "could not add a station on $LAN_DEV"
fi
# Silent from now on, it will be forgotten: the offline event, checked last.
kill "$new_pid" 2>/dev/null
new_pid=
ip link del hmctl0 2>/dev/null

wait "$counter_pid"
rc=$?
counter_pid=
lines=$(wc -l <"$TMP/count.out")
if [ "$rc" -eq 0 ] && [ "$lines" -eq 1 ] &&
	grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2} (online|offline) ([0-9A-F]{2}:){5}[0-9A-F]{2}$' "$TMP/count.out"; then
	pass events_count
else
	fail events_count "status $rc, output: $(cat "$TMP/count.out" "$TMP/count.err")"
fi

# --- list ------------------------------------------------------------------
out=$($HMCTL list --json)
rc=$?
ok=1
[ "$rc" -eq 0 ] || ok=0
[ "$(echo "$out" | head -n 1 | cut -c1)" = "[" ] || ok=0
[ "$(echo "$out" | tail -n 1)" = "]" ] || ok=0
for mac in $STATION_MACS; do
	mac=$(upper "$mac")
	# Members may follow conn: a name, a group, the mark of a locally administered address.
	echo "$out" | grep -q "{\"mac\": \"$mac\", \"ip\": \"[0-9.]*\", \"up_bytes\": [0-9]*, \"up_pkts\": [1-9][0-9]*, \"down_bytes\": [0-9]*, \"down_pkts\": [0-9]*, \"conn\": [0-9]*[,}]" || ok=0
done
# As many stations as the report has lines after its header.
[ "$(echo "$out" | grep -c '"mac"')" -eq $(($(wc -l <"$PROC_DIR/mac") - 1)) ] || ok=0
if [ "$ok" -eq 1 ]; then
	pass list_json
else
	fail list_json "status $rc, output: $out"
fi

out=$($HMCTL list --csv --sort up)
# --sort up: the upload column descending, over stations that differ in it
ups=$(echo "$out" | tail -n +2 | cut -d, -f3)
if [ "$(echo "$out" | head -n 1)" = "mac,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,ip6,up6_bytes,up6_pkts,down6_bytes,down6_pkts,conn6" ] &&
	echo "$out" | grep -q "^$MAC1," && [ "$ups" = "$(echo "$ups" | sort -rn)" ] &&
	[ "$(echo "$ups" | sort -u | wc -l)" -ge 2 ]; then
	pass list_csv
else
	fail list_csv "output: $out"
fi

# --- report setting ------------------------------------------------------
if $HMCTL setting 4294967295 && [ "$($HMCTL setting)" = 4294967295 ] &&
	[ "$(cat "$PROC_DIR/hostmeter_report")" = "hostmeter report -1" ] &&
	$HMCTL setting 0 && [ "$($HMCTL setting)" = 0 ]; then
	pass setting
else
	fail setting "now: $(cat "$PROC_DIR/hostmeter_report")"
fi

# --- deny and allow --------------------------------------------------------
if station_ping "$STA1" 1; then
	denied=$MAC1
	$HMCTL deny "$(echo "$MAC1" | tr -d :)"
	rc=$?
	# Read once the deny is in force: the station's own traffic stops counting too.
	nap
	before=$(up_pkts "$MAC1")
	if [ "$rc" -eq 0 ] && ! station_ping "$STA1" 2 && [ "$(up_pkts "$MAC1")" = "$before" ]; then
		pass deny_drops
	else
		fail deny_drops "$MAC1 still passes, or its upload still counts ($before -> $(up_pkts "$MAC1"))"
	fi
	if [ -n "$STA2" ]; then
		if station_ping "$STA2" 1; then
			pass deny_spares_others
		else
			fail deny_spares_others "$MAC2 dropped while only $MAC1 is denied"
		fi
	fi
	ok=0
	if $HMCTL allow "$MAC1"; then
		denied=
		for _ in 1 2 3; do
			station_ping "$STA1" 1 && ok=1 && break
		done
	fi
	if [ "$ok" -eq 1 ]; then
		pass allow_passes
	else
		fail allow_passes "$MAC1 still dropped after allow"
	fi
else
	fail deny_drops "station $MAC1 cannot ping $WAN_IP before any deny"
fi

# --- top ------------------------------------------------------------------
# Every station sends again: the module forgets one 61 s after its last
# packet, and on a slow guest the first pings can be that long ago.
for sta in $STA_LIST; do
	station_ping "$sta" 1
done
out=$($HMCTL top --once --interval 1)
rc=$?
ok=1
[ "$rc" -eq 0 ] && echo "$out" | grep -q "^MAC  *IPV4  *UP/S  *DOWN/S" || ok=0
for mac in $STATION_MACS; do
	echo "$out" | grep -q "^$(upper "$mac") " || ok=0
done
if [ "$ok" -eq 1 ]; then
	pass top_once
else
	fail top_once "status $rc, output: $out"
fi

# A station that sends while top measures has a rate above 0.
in_station "$STA1" ping -c 3 "$WAN_IP" >/dev/null 2>&1 &
ping_pid=$!
out=$($HMCTL top --once --json --interval 2)
wait "$ping_pid"
rate=$(echo "$out" | grep "\"mac\": \"$MAC1\"" | sed -n 's/.*"up_rate": \([0-9]*\).*/\1/p')
if [ -n "$rate" ] && [ "$rate" -gt 0 ]; then
	pass top_rate
else
	fail top_rate "no upload rate for $MAC1: $out"
fi

# --- the offline event of our station --------------------------------------
if [ "$OFFLINE_WAIT" -gt 0 ]; then
	[ "${MOVE_CLOCK:-0}" != 1 ] || date -s "@$(($(date +%s) + 120))" >/dev/null
	if wait_for "$TMP/events.out" "$OFFLINE_WAIT" "\"event\": \"offline\", \"mac\": \"$NEW_MAC\""; then
		pass events_offline
	else
		fail events_offline "no offline event for $NEW_MAC within $OFFLINE_WAIT s: $(cat "$TMP/events.out")"
	fi
fi

echo "hostmeterctl: $passed passed, $failed failed" >&2
[ "$failed" -eq 0 ]
