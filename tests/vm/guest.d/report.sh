#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# report.sh - /proc/mac on large tables, on the stock x86_64 kernel and on
# the router class (malta-le, uniprocessor, not preemptive):
#
# - with 4000 stations and 16000 tracked connections, the time to read
#   /proc/mac next to the time of conntrack -L on the same table, printed
#   as a ratio (never checked against a speed);
# - with the station table at its bound and 65536 tracked connections, an
#   unprivileged user reads /proc/mac over and over for 60 s while sta1
#   pings the WAN host through the router: every read is whole, the ping
#   keeps its answers, and the kernel logs no stall, lockup or hung task.
#   Each read's time and the ping's loss are printed.
#
# The stations come from hostmeter-flood behind sta2's port: UDP from
# 02:72:70:00:00:00 + k and 198.18.64.1 + k, four source ports each, to
# closed ports of the WAN host. The module is unloaded and loaded again at
# the end for an empty table (the unload waits for the thread's sleep, up
# to 30 s).
. /lib/hostmeter-vm/lib.sh

case $VM_KERNEL in
stock | malta-le) ;;
*)
	note "report: large tables are read on stock and malta-le only, not on $VM_KERNEL"
	exit 0
	;;
esac
for prog in hostmeter-flood conntrack; do
	if ! command -v "$prog" >/dev/null 2>&1; then
		fail "report: $prog in the guest"
		exit 0
	fi
done

NSTA=4000
FLOWS=4
BOUND=8192
# Station k: $MAC_PREFIX:00:00:00 + k and $IP_PREFIX.64.1 + k
MAC_PREFIX=02:72:70
IP_PREFIX=198.18
FIRST_IP_LOW=$((64 * 256 + 1))
FIRST_SPORT=1024
# Two destination ports give 2 x 8192 x 4 connections from distinct ports;
# a third refreshes the stations half-way through the reads.
PORT_A=19
PORT_B=20
PORT_R=21
LOOP_S=60
RUNS=3
READER=hmread
READER_UID=4242
CT=/proc/sys/net/netfilter
HASHSIZE=/sys/module/nf_conntrack/parameters/hashsize
script_start=$(date +%s)

now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f\n", a / b; else print "n/a" }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
is_number() { echo "$1" | grep -q -E '^[0-9]+$'; }
stations() { echo $(($(wc -l </proc/mac) - 1)); }

# ms_of CMD...: the median of $RUNS runs of CMD in milliseconds, the last
# run's output kept in /tmp/report.out; nothing if one failed
ms_of() {
	_vals=
	for _r in $(seq $RUNS); do
		_t0=$(now_ms)
		"$@" >/tmp/report.out 2>/dev/null || return 1
		_vals="$_vals $(($(now_ms) - _t0))"
	done
	# shellcheck disable=SC2086
	printf '%s\n' $_vals | median
}

# flood PORT STATIONS FLOWS [FIRST_SPORT [FROM]]: the made-up stations'
# UDP to PORT, from station FROM (0) on
flood() {
	_k=${5:-0}
	_ip=$((FIRST_IP_LOW + _k))
	timeout 120 "$IP" netns exec sta2 hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" \
		-m "$(printf '%s:%02x:%02x:%02x' "$MAC_PREFIX" $((_k >> 16)) $((_k >> 8 & 255)) $((_k & 255)))" \
		-s "$IP_PREFIX.$((_ip >> 8)).$((_ip & 255))" -p "$1" -n "$(($2 - _k))" -f "$3" \
		-P "$((${4:-$FIRST_SPORT} + _k * $3))" >/dev/null 2>/tmp/report.why
}
# The kernel's own count: a listing of 65536 entries takes seconds.
ct_count_all() { cat "$CT"/nf_conntrack_count; }
# flood_until PORT STATIONS FLOWS WANT [FIRST_SPORT [FROM]]: sent until
# conntrack holds WANT entries (three rounds at most: a round refreshes what
# the last one made)
flood_until() {
	for _round in 1 2 3; do
		flood "$1" "$2" "$3" "${5:-$FIRST_SPORT}" "${6:-0}" || return 1
		[ "$(ct_count_all)" -ge "$4" ] && return 0
	done
	echo "conntrack holds $(ct_count_all) connections, not $4" >/tmp/report.why
	return 1
}

# The default bound is sized for a small router's memory; these tables
# want the old bound of 8192, so the module is loaded again with it.
MAXP=/sys/module/hostmeter/parameters/max_stations
if [ -e "$MAXP" ] && [ "$(cat "$MAXP")" -lt "$BOUND" ]; then
	timeout 60 rmmod hostmeter && wait_until 10 unloaded &&
		insmod "$HOSTMETER_KO" max_stations=$BOUND && wait_until 10 loaded
	expect "report: loaded again with max_stations=$BOUND" "$(cat "$MAXP" 2>/dev/null)" "$BOUND"
fi

gw=$(cat /sys/class/net/br-lan/address)
saved_max=$(cat "$CT"/nf_conntrack_max)
saved_udp=$(cat "$CT"/nf_conntrack_udp_timeout)
saved_hash=$(cat "$HASHSIZE")
saved_rp_all=$(cat /proc/sys/net/ipv4/conf/all/rp_filter)
saved_rp_lan=$(cat /proc/sys/net/ipv4/conf/br-lan/rp_filter)
[ -e /etc/passwd ] && cp /etc/passwd /tmp/report.passwd
pids=

cleanup() {
	# shellcheck disable=SC2086
	[ -n "$pids" ] && kill $pids 2>/dev/null
	wait 2>/dev/null
	_t0=$(date +%s)
	# An empty station table again: the unload waits for the thread's
	# sleep, meanwhile the rest is put back.
	rmmod_pid=
	if loaded; then
		timeout 60 rmmod hostmeter &
		rmmod_pid=$!
	fi
	if [ -e /tmp/report.passwd ]; then mv /tmp/report.passwd /etc/passwd; else rm -f /etc/passwd; fi
	for port in $PORT_A $PORT_B $PORT_R; do
		conntrack -D -f ipv4 -p udp --orig-port-dst "$port" >/dev/null 2>&1
	done
	ip link set br-lan type bridge fdb_flush
	echo "$saved_hash" >"$HASHSIZE"
	echo "$saved_udp" >"$CT"/nf_conntrack_udp_timeout
	echo "$saved_max" >"$CT"/nf_conntrack_max
	echo "$saved_rp_all" >/proc/sys/net/ipv4/conf/all/rp_filter
	echo "$saved_rp_lan" >/proc/sys/net/ipv4/conf/br-lan/rp_filter
	rm -f /tmp/report.out /tmp/report.why /tmp/report.reads /tmp/report.ping /tmp/report.rows /tmp/report.reader
	[ -n "$rmmod_pid" ] && wait "$rmmod_pid"
	loaded || insmod "$HOSTMETER_KO"
	wait_until 10 loaded
	note "report: $(($(date +%s) - script_start)) s in all, $(($(date +%s) - _t0)) s of them putting the router back"
}
trap cleanup EXIT

# Room for the connections, which must outlive the reads (an unanswered UDP
# flow goes after 30 s); the made-up sources have no route back, which
# strict reverse-path filtering would drop.
echo 262144 >"$CT"/nf_conntrack_max
echo 65536 >"$HASHSIZE"
echo 600 >"$CT"/nf_conntrack_udp_timeout
echo 0 >/proc/sys/net/ipv4/conf/all/rp_filter
echo 0 >/proc/sys/net/ipv4/conf/br-lan/rp_filter

# ---- 4000 stations, 16000 connections: /proc/mac against conntrack -L -----

t0=$(date +%s)
if flood_until $PORT_A $NSTA $FLOWS $((NSTA * FLOWS)); then
	note "report: $NSTA stations and $((NSTA * FLOWS)) connections made in $(($(date +%s) - t0)) s"
	# Each timed listing must have listed the table: the made-up stations,
	# and their flows to PORT_A.
	report_ms=$(ms_of cat /proc/mac)
	report_listed=$(grep -c "^$MAC_PREFIX:" /tmp/report.out)
	ct_ms=$(ms_of conntrack -L)
	ct_listed=$(grep -c "^udp .* dport=$PORT_A " /tmp/report.out)
	grep '^02:72:70:' /proc/mac >/tmp/report.rows
	note "report: the timed listings held $report_listed stations and $ct_listed of their connections"
	if is_number "$report_ms" && is_number "$ct_ms" && [ "$report_listed" = "$NSTA" ] &&
		[ "$ct_listed" = $((NSTA * FLOWS)) ]; then
		note "report: $NSTA stations, $(ct_count_all) connections on $(uname -m):" \
			"/proc/mac $report_ms ms, conntrack -L $ct_ms ms, ratio $(ratio "$report_ms" "$ct_ms")" \
			"(median of $RUNS each)"
		pass "report: /proc/mac and conntrack -L timed on the same table"
	else
		fail "report: /proc/mac and conntrack -L timed on the same table"
	fi
	# Every made-up station once, with its own address and its four flows.
	expect "report: /proc/mac lists the $NSTA stations, $FLOWS connections each" \
		"$(awk -v f="$FLOWS" '$7 == f { n++ } END { print NR, n + 0 }' /tmp/report.rows)" \
		"$NSTA $NSTA"
	expect "report: each with its own Ethernet and IPv4 address" \
		"$(awk '{ print $1 }' /tmp/report.rows | sort -u | wc -l) $(awk '{ print $2 }' /tmp/report.rows | sort -u | wc -l)" \
		"$NSTA $NSTA"
else
	fail "report: $NSTA stations and $((NSTA * FLOWS)) connections: $(cat /tmp/report.why)"
	exit 0
fi

# ---- The table at its bound, 65536 connections, read for 60 s ---------------

t0=$(date +%s)
# The first $NSTA stations' flows to $PORT_A are there: the rest are added.
if ! flood_until $PORT_A $BOUND $FLOWS $((BOUND * FLOWS)) $FIRST_SPORT $NSTA ||
	! flood_until $PORT_B $BOUND $FLOWS $((2 * BOUND * FLOWS)); then
	fail "report: the table at its bound and $((2 * BOUND * FLOWS)) connections: $(cat /tmp/report.why)"
	exit 0
fi
note "report: $(stations) stations and $(ct_count_all) connections made in $(($(date +%s) - t0)) s"
expect "report: the station table at its bound" "$(stations)" "$BOUND"

echo "$READER:x:$READER_UID:$READER_UID::/tmp:/bin/sh" >>/etc/passwd
expect "report: the reader is unprivileged" "$(su -s /bin/sh "$READER" -c 'id -u')" "$READER_UID"

bad_before=$(klog_bad | wc -l)
count=$((LOOP_S * 2))
in_ns sta1 ping -q -i 0.5 -c "$count" -W 5 "$WAN_IP" >/tmp/report.ping 2>&1 &
pids="$pids $!"
# Each read: its milliseconds and the lines it got.
cat >/tmp/report.reader <<'EOF_READER'
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }
end=$(($(now_ms) + $1 * 1000))
while [ "$(now_ms)" -lt "$end" ]; do
	t0=$(now_ms)
	lines=$(wc -l </proc/mac) || exit 1
	echo "$(($(now_ms) - t0)) $lines"
done
EOF_READER
su -s /bin/sh "$READER" -c "sh /tmp/report.reader $LOOP_S" >/tmp/report.reads 2>&1 &
reader=$!
pids="$pids $reader"
# Half-way, the stations are heard from again (they age out after 61 s of
# silence): one packet each, to a port of its own.
sleep $((LOOP_S / 2))
flood $PORT_R $BOUND 1 40000 || note "report: the refresh failed: $(cat /tmp/report.why)"
wait "$reader"
reader_rc=$?
wait
pids=

reads=$(wc -l </tmp/report.reads)
note "report: each read's ms (of $reads): $(awk '{ printf "%s ", $1 }' /tmp/report.reads)"
note "report: reads' ms min/median/max: $(awk '{ print $1 }' /tmp/report.reads | sort -n |
	awk '{ v[NR] = $1 } END { if (NR) print v[1] "/" v[int((NR + 1) / 2)] "/" v[NR] }')"
# sta1..sta3 hold three of the records, and those of sta2 and sta3 may
# age out meanwhile: every read has the header and the made-up stations.
expect "report: every read of /proc/mac by $READER whole ($BOUND stations)" \
	"$reader_rc $(awk -v least=$((BOUND - 2)) '$2 < least || $2 > least + 3 { n++ }
		END { print (NR > 0), n + 0 }' /tmp/report.reads)" \
	"0 1 0"

sent=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' /tmp/report.ping)
got=$(sed -n 's/.* \([0-9]*\) packets received.*/\1/p' /tmp/report.ping)
note "report: ping through the router during the reads: $got of $sent answered, loss $(sed -n 's/.* \([0-9.]*%\) packet loss.*/\1/p' /tmp/report.ping)"
# A read that held the processor would take the answers of its seconds.
# A guest that shares its CPU loses more of them to the host alone: 10% of
# loss allowed per share, at most half.
least=$((100 - 10 * VM_SLOW))
[ "$least" -ge 50 ] || least=50
if is_number "$got" && [ "$got" -ge $((count * least / 100)) ]; then
	pass "report: the ping kept its answers during the reads (at least $least%)"
else
	fail "report: the ping kept its answers during the reads (at least $least%)"
	cat /tmp/report.ping
fi
expect "report: no stall, lockup or hung task during the reads" "$(klog_bad | wc -l)" "$bad_before"
exit 0
