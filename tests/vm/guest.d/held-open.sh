#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# held-open.sh - /proc/mac held open by a user, on malta-le-4.4 (64 MiB,
# the router) and stock. With the station table full, 200 descriptors that
# a user other than root opened and read a byte from pin no more than a
# page and the file's own objects each, and a whole read of each, with all
# of them still open, gives the whole report. The stations come from
# hostmeter-flood behind sta2's port; their connections are flushed first,
# so that the reads are quick, and the stations go with the next sweep
# once the clock has moved on. Then descriptors of both files, a byte into
# their reads, are held across an unload and used after it.
. /lib/hostmeter-vm/lib.sh

runs_on held-open stock malta-le-4.4 || exit 0
t_start=$(uptime_s)
NFD=200
# A page for the descriptor's seq_file, and as much again for the file,
# the seq_file and the process's descriptor table.
PER_FD_KIB=8
PREFIX=02:68:6F
max=$(cat /sys/module/hostmeter/parameters/max_stations)
gw=$(cat /sys/class/net/br-lan/address)

for s in $(sta_names); do pings "$s" 1 56 >/dev/null; done
in_ns sta2 hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" -n "$max" \
	-m "$PREFIX:00:00:00" -s 198.18.0.1 -p 9 >/dev/null
listed() { echo $(($(grep -c . /proc/mac) - 1)); }
full() { [ "$(listed)" -ge "$max" ]; }
check "held-open: the table is full ($max stations)" wait_until 10 full
ct_flush
echo 3 >/proc/sys/vm/drop_caches

cp /etc/passwd /tmp/passwd.held 2>/dev/null || : >/tmp/passwd.held
echo 'hmholder:x:65533:65533:hostmeter check:/:/bin/sh' >>/etc/passwd
out=$(su -s /bin/sh hmholder -c "proc-hold $NFD /proc/mac" 2>&1)
cp /tmp/passwd.held /etc/passwd
echo "$out" | grep -v '^free ' | sed 's/^/# /'
set -- $(echo "$out" | sed -n 's/^free \([0-9]*\) held \([0-9]*\) read \([0-9]*\) lines \([0-9]*\) \([0-9]*\)$/\1 \2 \3 \4 \5/p')
if [ $# = 5 ]; then
	pass "held-open: a user opened $NFD descriptors and read a byte from each"
	held=$(($1 - $2))
	read_kib=$(($1 - $3))
	note "held-open: $NFD descriptors with $max stations: $held KiB held after a byte each, $read_kib KiB after a whole read each"
	check "held-open: $NFD held descriptors pin at most $PER_FD_KIB KiB each ($held KiB)" \
		[ "$held" -le $((NFD * PER_FD_KIB)) ]
	check "held-open: and as much after a whole read of each ($read_kib KiB)" \
		[ "$read_kib" -le $((NFD * PER_FD_KIB)) ]
	expect "held-open: every whole read has the header and $max lines" "$4 $5" "$((max + 1)) $((max + 1))"
else
	fail "held-open: a user opened $NFD descriptors and read a byte from each"
fi

# Everything idle past the limit: the next sweep removes the flood.
date -s "@$(($(date +%s) + 120))" >/dev/null
flood_gone() { [ "$(grep -c "^$PREFIX" /proc/mac)" = 0 ]; }
check "held-open: a sweep removes the made-up stations" wait_until 45 flood_gone

# ---- Descriptors held across an unload ------------------------------------

# 600 stations fill more than a read's page: a descriptor that read a byte
# stopped inside the table. Root's descriptors of both files, opened for
# writing too, outlive the module: the unload does not wait for them, and
# the kernel runs the module's release for each then; afterwards each reads
# and writes EIO and closes, and the kernel logs nothing of it.
in_ns sta2 hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" -n 600 \
	-m "$PREFIX:00:00:00" -s 198.18.0.1 -p 9 >/dev/null
NHOLD=50
HOLD_MARK="hostmeter-vm: held-open.sh unload at $(uptime_s) s"
echo "$HOLD_MARK" >/dev/kmsg
rm -f /tmp/held-open.go
mkfifo /tmp/held-open.go
exec 8<>/tmp/held-open.go
# The 20-byte write is the deny list's "nothing"; the setting's is its default.
proc-hold -a "$NHOLD" /proc/mac 000000000000xxxxxxxx </tmp/held-open.go 8>&- >/tmp/held-open.mac 2>&1 &
holders=$!
proc-hold -a "$NHOLD" /proc/hostmeter_report 0 </tmp/held-open.go 8>&- >/tmp/held-open.report 2>&1 &
holders="$holders $!"
holding() { grep -qs '^held' /tmp/held-open.mac && grep -qs '^held' /tmp/held-open.report; }
check "held-open: $NHOLD descriptors of each file held, each a byte into its read" \
	wait_until $((10 * VM_SLOW)) holding
check "held-open: rmmod with them held" timeout $((60 * VM_SLOW)) rmmod hostmeter
check "held-open: the module gone with them held" eval '! grep -q "^hostmeter " /proc/modules'
exec 8>&- # the holders' cue: the end of their input
# shellcheck disable=SC2086
wait $holders
# On 4.4 a removed file's name stays while a descriptor holds it.
check "held-open: the module's files gone once the descriptors are closed" unloaded
for f in mac report; do
	expect "held-open: after the unload, each held $f descriptor reads and writes EIO, and closes" \
		"$(sed -n 's/^after //p' /tmp/held-open.$f)" "read EIO write EIO close ok" ||
		sed 's/^/#   /' /tmp/held-open.$f
done
expect "held-open: nothing in the kernel log from the unload to the last close" \
	"$(dmesg | sed -n "/$HOLD_MARK/,\$p" | grep -E "$KLOG_BAD")" ""
rm -f /tmp/held-open.go /tmp/held-open.mac /tmp/held-open.report
insmod "$HOSTMETER_KO"
check "held-open: loads again, the made-up stations gone" \
	eval 'wait_until 10 loaded && [ "$(grep -c "^$PREFIX" /proc/mac)" = 0 ]'
for s in $(sta_names); do pings "$s" 1 56 >/dev/null; done
note "held-open: $(($(uptime_s) - t_start)) s"
exit 0
