#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# readers.sh - local users cannot shut root out of /proc/mac.
#
# With 32768 tracked connections (64 made-up stations of 512 flows each:
# the station table keeps room for the scripts after), so that the count
# of each report walks a long table, four processes of an unprivileged user read /proc/mac in a
# loop and keep its four read slots busy. Readers past them wait in turn:
# root's ten reads beside them each finish within 2 s of guest time, as
# many times more as the guest runs slower (the slowest is printed, and a
# read alone); and with eight more of them, so
# that some always wait, one caught waiting for a slot and killed with
# SIGKILL is never seen asleep again and ends (an uninterruptible wait
# goes on until a slot comes: 180 ms on stock, 260 on malta-le-4.4; the
# time to the end is printed). The user, its processes
# and the connections are removed at the end; the made-up stations age out
# as any others.
. /lib/hostmeter-vm/lib.sh

if ! command -v hostmeter-flood >/dev/null 2>&1; then
	fail "readers: hostmeter-flood in the guest"
	exit 0
fi

USER_NAME=hmloop
USER_UID=4343
NSTA=64
FLOWS=512
CT_MAX=/proc/sys/net/netfilter/nf_conntrack_max
read_ms() {
	_t0=$(now_ms)
	cat /proc/mac >/dev/null
	echo $(($(now_ms) - _t0))
}
# user_pids: the processes of the user
user_pids() { grep -l "^Uid:.$USER_UID.$USER_UID" /proc/[0-9]*/status 2>/dev/null; }
# loop_as_user FILE: a shell of the user reading /proc/mac over and over,
# its PID in FILE
loop_as_user() {
	su -s /bin/sh "$USER_NAME" -c "echo \$\$ >$1; exec sh -c 'while :; do cat /proc/mac >/dev/null; done'" &
}

saved_max=$(cat $CT_MAX)
echo 65536 >$CT_MAX
gw=$(cat /sys/class/net/br-lan/address)
timeout 120 "$IP" netns exec sta2 hostmeter-flood -i eth0 -g "$gw" -d "$WAN_IP" \
	-m 02:72:71:00:00:00 -s 198.18.128.1 -n $NSTA -f $FLOWS -p 23 >/dev/null 2>&1
note "readers: $(cat /proc/sys/net/netfilter/nf_conntrack_count) connections tracked"
alone=$(read_ms)
# before the readers, whose share of the processor the 2 s allows for
slowness=$(guest_slowness)

cp /etc/passwd /tmp/passwd.readers
echo "$USER_NAME:x:$USER_UID:$USER_UID::/tmp:/bin/sh" >>/etc/passwd
for i in 1 2 3 4; do
	loop_as_user /tmp/readers.loop$i
done
sleep 2

slowest=0
for r in 1 2 3 4 5 6 7 8 9 10; do
	t=$(read_ms)
	[ "$t" -gt "$slowest" ] && slowest=$t
done
note "readers: root's slowest of 10 reads of /proc/mac beside four looping readers: $slowest ms" \
	"(alone: $alone ms), the guest $slowness times slower than on a CPU of its own"
check "readers: root's reads beside four looping readers of a user each end within 2 s of a guest at its own speed" \
	[ "$slowest" -le "$(slowed 2000 "$slowness")" ]

# Eight readers more; a read of theirs caught asleep (waiting for a slot)
# and killed. Its shell goes on with the next.
for i in 5 6 7 8 9 10 11 12; do
	loop_as_user /tmp/readers.loop$i
done
waiting() {
	for _f in $(grep -l '^State:.D' /proc/[0-9]*/status 2>/dev/null); do
		grep -q "^Uid:.$USER_UID.$USER_UID" "$_f" && grep -q '^Name:.cat$' "$_f" &&
			{ _p=${_f#/proc/}; echo "${_p%/status}"; return 0; }
	done
	return 1
}
gone() { [ ! -e "/proc/$victim" ] || grep -q '^State:.*Z' "/proc/$victim/status" 2>/dev/null; }
victim=
for try in $(seq 400); do
	victim=$(waiting) && break
	sleep 0.05
done 2>/dev/null
if [ -n "$victim" ]; then
	t0=$(now_ms)
	kill -9 "$victim"
	# Woken by the signal, it runs to its end when the processor lets it
	# (the loopers keep that busy): asleep in an uninterruptible wait it
	# would be seen in state D again.
	asleep=0
	for try in $(seq 1000); do
		gone && break
		grep -q '^State:.D' "/proc/$victim/status" 2>/dev/null && asleep=$((asleep + 1))
		sleep 0.01
	done
	killed_ms=$(($(now_ms) - t0))
	note "readers: a waiting reader killed with SIGKILL was gone after $killed_ms ms, seen asleep $asleep times meanwhile"
	ended_awake() { [ "$asleep" -eq 0 ] && gone; }
	check "readers: a reader waiting for a slot, killed with SIGKILL, leaves its wait at once and ends" \
		ended_awake
else
	# Short reads leave the slots free at times: no waiter is certain.
	note "readers: no reader caught waiting for a slot in 400 looks, the SIGKILL check did not run"
fi

for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
	kill -9 "$(cat /tmp/readers.loop$i)" 2>/dev/null
done
no_user_left() { [ -z "$(user_pids)" ]; }
check "readers: every process of the user ends" wait_until 30 no_user_left
cp /tmp/passwd.readers /etc/passwd
ct_flush
echo "$saved_max" >$CT_MAX
rm -f /tmp/passwd.readers /tmp/readers.loop*
exit 0
