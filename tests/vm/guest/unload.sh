# SPDX-License-Identifier: GPL-2.0
#
# unload.sh - rmmod under a packet flood, then three load/unload cycles
# under the same flood: every stop must wait for the packets in flight,
# the thread and the files, and leave nothing behind. In the cycles the
# flood is paused once the hook is gone, while rmmod waits for the thread.
# A stop ends the threads' sleep, so rmmod returns at once once the flood
# stops; the simulator's stress test reloads under a flood 200 times.
. /lib/hostmeter-vm/lib.sh

# The flood: every station pings back to back with large packets, and sta1
# and the WAN host stream TCP at each other (GSO super-packets through the
# hook, both ways).
flood=
for s in $(sta_names); do
	"$IP" netns exec "$s" ping -q -A -s 1400 "$WAN_IP" >/dev/null 2>&1 &
	flood="$flood $!"
done
"$IP" netns exec wan nc -l -p 7100 >/dev/null </dev/zero &
flood="$flood $!"
wait_until 5 listening wan 7100
"$IP" netns exec sta1 nc "$WAN_IP" 7100 </dev/zero >/dev/null &
flood="$flood $!"

# counting: every station has a line, and sta1's uploads grow
counting() {
	for s in $(sta_names); do
		report_of "$s" >/dev/null || return 1
	done
	a=$(report_of sta1 | awk '{ print $4 }')
	sleep 0.5
	[ "$(report_of sta1 | awk '{ print $4 }')" -gt "$a" ]
}
check "flood: all stations counted while flooding" wait_until 20 counting

t0=$(date +%s)
check "unload: rmmod under the flood" rmmod hostmeter
note "rmmod took $(($(date +%s) - t0)) s"
check "unload: module, /proc/mac and /proc/hostmeter_report gone" unloaded

# sta1's packets sent, as its own interface counts them
sta1_sent() { in_ns sta1 cat /proc/net/dev | awk -F '[: ]+' '$2 == "eth0" { print $12 }'; }
up_of_sta1() { report_of sta1 2>/dev/null | awk '{ print $4 }'; }
# hook_gone SECONDS: within SECONDS, sta1 sends 100 packets under the flood
# that its uploads do not show, or that the report (which goes after the
# hook) is gone at the end of: the hook is unregistered. Time passes only
# while sta1 sends: a guest too starved to send them never sees it.
hook_gone() {
	_tries=$(($1 * 5))
	while [ "$_tries" -gt 0 ]; do
		_a=$(up_of_sta1)
		_sent=$(sta1_sent)
		until [ "$(sta1_sent)" -ge $((_sent + 100)) ]; do
			_tries=$((_tries - 1))
			[ "$_tries" -gt 0 ] || return 1
			sleep 0.2
		done
		[ -e /proc/mac ] && [ "$(up_of_sta1)" != "$_a" ] || return 0
		_tries=$((_tries - 1))
		sleep 0.2
	done
	return 1
}

# rmmod_under_flood: the flood runs while the hook goes; the rest of the
# unload waits for the threads with the flood paused. Fails when the hook
# was not seen gone under the flood: the race was not run.
rmmod_under_flood() {
	rmmod hostmeter &
	_rmmod=$!
	hook_gone $((20 * VM_SLOW))
	_seen=$?
	# shellcheck disable=SC2086
	kill -STOP $flood
	wait "$_rmmod"
	_rc=$?
	[ "$_seen" = 0 ] || { note "unload: the hook was not seen gone under the flood"; _rc=1; }
	# shellcheck disable=SC2086
	kill -CONT $flood
	return "$_rc"
}

bad=
for i in 1 2 3; do
	if ! insmod "$HOSTMETER_KO"; then
		bad="$bad insmod#$i"
		continue
	fi
	wait_until 20 counting || bad="$bad counting#$i"
	rmmod_under_flood || bad="$bad rmmod#$i"
	unloaded || bad="$bad left-over#$i"
done
expect "unload: three load/unload cycles under the flood" "${bad:-none}" none

# shellcheck disable=SC2086
{ kill $flood; wait $flood; } 2>/dev/null

# Loaded again, the flood over: counting starts from zero.
check "unload: loads again after the cycles" insmod "$HOSTMETER_KO"
pings sta2 2 56 >/dev/null
expect "unload: a fresh load counts from zero" \
	"$(report_of sta2 | awk '{ print $3, $4, $5, $6 }')" "168 2 168 2"
record reload "$(awk '{ print $1, $2, $3, $4, $5, $6 }' /proc/mac)"

# The threads asleep (the presence thread swept at load and sleeps 30 s):
# rmmod wakes them, and does not wait out the sleep. The bound leaves a
# slow guest its time and stays below the sleep.
sleep 1
t0=$(cut -d ' ' -f 1 /proc/uptime)
rmmod hostmeter
t1=$(cut -d ' ' -f 1 /proc/uptime)
took=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
note "unload: rmmod of the idle module took $took s"
check "unload: rmmod of the idle module ends the threads' sleep (took $took s, at most $((5 * VM_SLOW)) s)" \
	awk -v t="$took" -v max=$((5 * VM_SLOW)) 'BEGIN { exit !(t <= max) }'
check "unload: loads again after it" insmod "$HOSTMETER_KO"
exit 0
