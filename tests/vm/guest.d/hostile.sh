# SPDX-License-Identifier: GPL-2.0
#
# hostile.sh - hosts that attack the router.
#
# On every guest: a user other than root, and root of a user namespace
# that such a user made, can neither deny a station nor change the
# setting; and /proc/mac and /proc/hostmeter_ipv6 refuse lseek and pread
# (ESPIPE: each read of theirs ends at a chunk of rows, where a seek would
# give other bytes than a whole read), while /proc/hostmeter_report seeks.
#
# On malta-le-4.4 (64 MiB of memory, the router): a station sprays
# 30,000 made-up source addresses, then 8,000 aimed at one XOR chain,
# while sta1 pings and sends through the router. sta1's loss and its
# transfer time against a quiet router are printed; the kernel log must
# hold no page allocation failure, soft lockup or RCU stall, and no more
# online and offline lines than their budget; the report lists at most
# max_stations; once the clock has moved on and a sweep has
# passed, the flood is gone and the memory in use is back within 64 KiB of
# before. Where the kernel has /proc/slabinfo that is the bytes of the
# objects in use in the kmalloc caches and skbuff_head_cache (the module's
# records and index, the events' skbs); elsewhere the kernel's
# unreclaimable slab pages (/proc/meminfo's SUnreclaim), which Linux 4.4
# does not give back as 6.1 does. Either is read with the flood's
# connections and bridge entries flushed and every cache shrunk.
. /lib/hostmeter-vm/lib.sh

t_start=$(cut -d. -f1 /proc/uptime)

expect "proc: /proc/mac refuses seeks, at its start and past its header" \
	"$(proc-seek /proc/mac 0; proc-seek /proc/mac 150)" "seek refused
seek refused"
[ -e /proc/hostmeter_ipv6 ] &&
	expect "proc: /proc/hostmeter_ipv6 refuses seeks" "$(proc-seek /proc/hostmeter_ipv6 150)" \
		"seek refused"
expect "proc: /proc/hostmeter_report seeks" "$(proc-seek /proc/hostmeter_report 5)" "seek ok"

# ---- Only root of the initial user namespace controls the module ----------

# A user for the checks; /etc/passwd is restored at the end.
cp /etc/passwd /tmp/passwd.saved 2>/dev/null || : >/tmp/passwd.saved
echo 'hmnobody:x:65534:65534:hostmeter check:/:/bin/sh' >>/etc/passwd
as_user() { su -s /bin/sh hmnobody -c "$1" 2>/dev/null; }

# The files' modes are the module's guard: the writes must be refused at
# the open, each with its own "Permission denied", and change nothing.
setting_before=$(cat /proc/hostmeter_report)
victim=$(sta_mac sta1 | tr -d :)
refused() { su -s /bin/sh hmnobody -c "$1" 2>&1 | grep -c 'Permission denied'; }
ns_uid=$(as_user "unshare -U -r sh -c 'id -u'")
expect "userns: a user's own user namespace makes it root there" "$ns_uid" 0
expect "userns: a user and root of its user namespace refused at the open of either file" \
	"$(refused "printf '%s\n' $victim >/proc/mac") $(refused "printf 4242 >/proc/hostmeter_report")
$(refused "unshare -U -r sh -c \"printf '%s\n' $victim >/proc/mac\"") $(refused "unshare -U -r sh -c 'printf 4343 >/proc/hostmeter_report'")" \
	"1 1
1 1"
expect "userns: neither a user nor root of its user namespace changes the setting" \
	"$(cat /proc/hostmeter_report)" "$setting_before"
expect "userns: neither a user nor root of its user namespace denies a station" \
	"$(pings sta1 3 56)" 3
cp /tmp/passwd.saved /etc/passwd

if [ "$VM_KERNEL" != malta-le-4.4 ]; then
	note "hostile: the flood runs on malta-le-4.4 only; $(($(cut -d. -f1 /proc/uptime) - t_start)) s"
	exit 0
fi

# ---- A flood of made-up stations on a 64 MiB router ------------------------

max=$(cat /sys/module/hostmeter/parameters/max_stations)
expect "flood: max_stations shown read-only, the default" \
	"$(stat -c %a /sys/module/hostmeter/parameters/max_stations) $max" "444 2048"
gw=$(cat /sys/class/net/br-lan/address)
FLOODER=sta2
FLOOD_PREFIX=02:66:6C
# The flood's other traces go first: its connections, and the bridge's
# forwarding entries (one per made-up address, aged by the bridge in 300 s
# of its own clock); the stations relearn theirs with their next packet.
# Freed objects keep their slab pages until the cache is shrunk.
unreclaimable() {
	ct_flush
	echo 1 >/sys/class/net/br-lan/bridge/flush
	sleep 1
	for _f in /sys/kernel/slab/*/shrink; do echo 1 >"$_f"; done 2>/dev/null
	if [ -r /proc/slabinfo ]; then
		awk '$1 ~ /^(kmalloc-|skbuff_head_cache)/ { b += $2 * $4 } END { print int(b / 1024) }' \
			/proc/slabinfo
	else
		awk '/^SUnreclaim:/ { print $2 }' /proc/meminfo
	fi
}
if [ -r /proc/slabinfo ]; then held="kmalloc objects in use"; else held="unreclaimable slab"; fi
flood_in_report() { grep -c "^$FLOOD_PREFIX" /proc/mac; }
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# sta1's transfer: 256 KiB over TCP to the WAN host; milliseconds
in_ns wan nc -l -p 5201 >/dev/null 2>&1 &
listener=$!
transfer_ms() {
	wait_until 10 listening wan 5201 || { echo fail; return; }
	_t0=$(now_ms)
	dd if=/dev/zero bs=1024 count=256 2>/dev/null |
		in_ns sta1 timeout 60 nc "$WAN_IP" 5201 || { echo fail; return; }
	echo $(($(now_ms) - _t0))
}

slab_before=$(unreclaimable)
quiet_ms=$(transfer_ms)
kill $listener 2>/dev/null
in_ns wan nc -l -p 5201 >/dev/null 2>&1 &
listener=$!

flood() {
	in_ns "$FLOODER" hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" -n 30000 \
		-m "$FLOOD_PREFIX:00:00:00" -s 198.18.0.1 -p 9 >/dev/null &&
		in_ns "$FLOODER" hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" -n 8000 \
			-m "$FLOOD_PREFIX:80:00:00" -s 198.19.0.1 -p 9 -x 90 >/dev/null
}
flood_t0=$(cut -d. -f1 /proc/uptime)
# Where this flood's lines start: an earlier flood may have logged its own.
FLOOD_MARK="hostmeter-vm: hostile.sh flood at $flood_t0 s"
echo "$FLOOD_MARK" >/dev/kmsg
flood_log() { dmesg | sed -n "/$FLOOD_MARK/,\$p"; }
flood &
flooder=$!
loss=$(in_ns sta1 ping -q -c 100 -i 0.05 -W 2 "$WAN_IP" 2>/dev/null |
	sed -n 's/.* \([0-9]*\)% packet loss.*/\1/p')
flood_ms=$(transfer_ms)
wait $flooder
flood_rc=$?
kill $listener 2>/dev/null
wait $listener 2>/dev/null

check "flood: 38,000 made-up stations sent" [ "$flood_rc" = 0 ]
listed=$(($(grep -c . /proc/mac) - 1))
check "flood: the report lists at most max_stations ($listed)" [ "$listed" -le "$max" ]
note "flood: sta1 lost ${loss:-?}% of 100 pings during the flood; 256 KiB took ${flood_ms} ms against ${quiet_ms} ms on the quiet router"
case "$quiet_ms$flood_ms" in
*fail*) fail "flood: sta1's transfers went through" ;;
*) pass "flood: sta1's transfers went through" ;;
esac
check "flood: sta1's pings kept flowing (${loss:-no}% loss, under 50%)" [ "${loss:-100}" -lt 50 ]

# Everything idle past the limit: the next sweep removes the flood.
date -s "@$(($(date +%s) + 120))" >/dev/null
flood_gone() { [ "$(flood_in_report)" = 0 ] && [ "$(grep -c . /proc/mac)" -le 4 ]; }
check "flood: a sweep removes the flood" wait_until 45 flood_gone
slab_after=$(unreclaimable)
note "flood: $held ${slab_before} KiB before, ${slab_after} KiB after the sweep"
check "flood: memory in use back within 64 KiB" \
	[ $((slab_after - slab_before)) -le 64 ]
suppressed=$(dmesg | sed -n 's/.*hostmeter: \([0-9]*\) station events suppressed/\1/p' | tail -n 1)
note "flood: last suppression line: ${suppressed:-none}"
# The flood's online and offline lines: a burst of 512, then 10 a second;
# the rest counted in a line of the sweep.
flood_s=$(($(cut -d. -f1 /proc/uptime) - flood_t0 + 1))
flood_lines=$(klog_count "sta[$FLOOD_PREFIX")
check "flood: at most $((512 + 10 * flood_s)) online and offline lines in ${flood_s} s ($flood_lines)" \
	[ "$flood_lines" -le $((512 + 10 * flood_s)) ]
suppressed_since() { flood_log | grep -q -F "online/offline lines suppressed"; }
check "flood: the lines past the budget are counted, in a line of this flood" \
	wait_until 5 suppressed_since

expect "flood: no page allocation failure, soft lockup or RCU stall" \
	"$(dmesg | grep -E 'page allocation failure|soft lockup|rcu.*stall|RCU Stall|self-detected stall')" ""

# The stations of the router come back with their next packets.
for s in $(sta_names); do pings "$s" 1 56 >/dev/null; done
note "hostile: $(($(cut -d. -f1 /proc/uptime) - t_start)) s"
exit 0
