# SPDX-License-Identifier: GPL-2.0
#
# leaks.sh - the last unload, and what the kernel's checkers saw of the
# whole run: kmemleak finds nothing the module allocated, lockdep is still
# checking (a first report would have turned it off), KASAN was on; and
# the kernel log stays clean through the unload.
. /lib/hostmeter-vm/lib.sh

check "unload: the last rmmod" rmmod hostmeter

has_check() { case " $VM_CHECKS " in *" $1 "*) return 0 ;; esac; return 1; }

KMEMLEAK=/sys/kernel/debug/kmemleak
if has_check kmemleak; then
	if [ -w "$KMEMLEAK" ]; then
		# Younger objects are not reported; one scan can miss a leak that
		# a stale stack word still points to.
		sleep 6
		echo scan >"$KMEMLEAK"
		sleep 1
		echo scan >"$KMEMLEAK"
		cat "$KMEMLEAK" >/tmp/kmemleak.txt
		# The module is gone: a frame in it prints as a bare address, while
		# the kernel's and the loaded modules' frames print as symbols.
		ours=$(awk '
			/^unreferenced object/ { if (hit) print head; head = $0; hit = 0; next }
			/hostmeter|\] 0x[0-9a-f]+$/ { hit = 1 }
			END { if (hit) print head }' /tmp/kmemleak.txt)
		expect "kmemleak: nothing the module allocated is left after its last unload" "$ours" ""
		[ -z "$ours" ] || sed 's/^/#   /' /tmp/kmemleak.txt
		others=$(grep -c '^unreferenced object' /tmp/kmemleak.txt)
		if [ -z "$ours" ] && [ "$others" -gt 0 ]; then
			note "kmemleak: $others suspects, none of them the module's:"
			grep -E '^unreferenced|\[<' /tmp/kmemleak.txt | head -n 40 | sed 's/^/#   /'
		fi
	else
		fail "kmemleak: $KMEMLEAK is there to scan"
	fi
fi
if has_check lockdep; then
	expect "lockdep: still checking at the end (debug_locks 1)" \
		"$(sed -n 's/^ *debug_locks: *//p' /proc/lockdep_stats)" 1
fi
if has_check kasan; then
	# Read at boot by init: a flood's lines may have pushed it out since.
	check "kasan: KASAN checked the run" test -s /run/boot-kasan
fi
expect "klog: nothing new through the last unload" "$(klog_bad)" ""
exit 0
