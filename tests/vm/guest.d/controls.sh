#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# Remembered blocks against the real module: a block kept in a
# configuration of ours holds across reloads of the module, through the
# running daemon (events --apply) and through apply; a timed block lifts
# itself; a block written to /proc/mac directly stays the module's alone.
# sta2 and sta3 are blocked in turn and allowed again at the end.
. /lib/hostmeter-vm/lib.sh

T=/tmp/controls-test
C=$T/stations
MAC2=$(sta_mac sta2)
MAC3=$(sta_mac sta3)
daemon=
# The module's parameters now, to load it again as it was.
params=
for p in ipv6 max_stations; do
	v=$(cat "/sys/module/hostmeter/parameters/$p" 2>/dev/null) || continue
	case $v in Y) v=1 ;; N) v=0 ;; esac
	params="$params $p=$v"
done

ctl() { hostmeterctl --config "$C" "$@"; }
start_daemon() {
	# Not through ctl: $! of a function run in the background is the
	# subshell's, and killing that would leave the daemon applying.
	hostmeterctl --config "$C" events --apply >"$T/events.out" 2>"$T/events.log" &
	daemon=$!
	wait_until $((10 * VM_SLOW)) grep -q "listening for station events" "$T/events.log"
}
stop_daemon() {
	[ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
	daemon=
}
# shellcheck disable=SC2086
reload_module() { rmmod hostmeter && modprobe hostmeter $params && loaded; }
cleanup() {
	stop_daemon
	loaded || modprobe hostmeter $params
	for m in "$MAC2" "$MAC3"; do ctl allow "$m" >/dev/null 2>&1; done
	rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$T"

# One echo answered, or none in two seconds.
passes() { [ "$(pings "$1" 1 56)" = 1 ]; }
dropped() { [ "$(pings "$1" 1 56)" = 0 ]; }
logged() { grep -q -- "$1" "$T/events.log"; }
# logged_times N TEXT: the daemon said TEXT N times or more
logged_times() { [ "$(grep -c -- "$2" "$T/events.log")" -ge "$1" ]; }

if ! passes sta2 || ! passes sta3; then
	fail "controls: setup: sta2 and sta3 reach the WAN host"
	exit 1
fi

# ---- deny, remembered ------------------------------------------------------
ctl deny "$MAC2"
check "controls: deny drops the station and keeps the block in the configuration" \
	eval 'dropped sta2 && grep -qx "	option deny '\''1'\''" "$C" && ctl denied | grep -q "^$MAC2 "'

# ---- a reload with the daemon running ----------------------------------------
start_daemon || note "controls: the daemon did not say it listens: $(cat "$T/events.log")"
# Once at its start, then once for the load.
wait_until $((5 * VM_SLOW)) logged "the module is loaded: 1 remembered block" ||
	note "controls: the daemon did not apply at its start: $(cat "$T/events.log")"
if reload_module; then
	check "controls: the daemon writes the block into a reloaded module within 2 s" \
		wait_until $((2 * VM_SLOW)) logged_times 2 "the module is loaded: 1 remembered block"
	check "controls: and the station is dropped again" dropped sta2
else
	fail "controls: rmmod and modprobe hostmeter$params"
fi
stop_daemon

# ---- a reload, then apply ------------------------------------------------------
if reload_module; then
	check "controls: a module loaded again holds no block of its own" passes sta2
	ctl apply
	check "controls: apply writes the remembered block into it" dropped sta2
	cp "$C" "$T/before"
	ctl apply
	check "controls: apply again changes nothing" eval 'cmp -s "$C" "$T/before" && dropped sta2'
else
	fail "controls: rmmod and modprobe hostmeter$params"
fi

# ---- a direct write stays the module's ------------------------------------------------
proc_write /proc/mac "$(echo "$MAC3" | tr -d :)\n" >/dev/null
ctl apply
check "controls: a block written to /proc/mac is not remembered, and apply leaves it" \
	eval 'dropped sta3 && ! ctl denied | grep -q "^$MAC3 "'
proc_write /proc/mac "$(echo "$MAC3" | tr -d :)---------\n" >/dev/null

# ---- a timed block --------------------------------------------------------------------
start_daemon
ctl deny "$MAC3" --for 3s
check "controls: a timed block drops the station" dropped sta3
# It ends 3 s on; the daemon looks once a second, the guest may be slow.
check "controls: the daemon lifts it when it ends" \
	wait_until $((30 * VM_SLOW)) logged "the timed block of $MAC3 ended"
check "controls: and the station passes again, its block gone from the configuration" \
	eval 'passes sta3 && ! ctl denied | grep -q "^$MAC3 "'
stop_daemon

# ---- allow ------------------------------------------------------------------------------
ctl allow "$MAC2"
check "controls: allow lets the station pass and forgets the block" \
	eval 'passes sta2 && ! grep -q "option deny" "$C"'

