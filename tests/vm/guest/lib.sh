# SPDX-License-Identifier: GPL-2.0
#
# lib.sh - what the guest's check scripts share (busybox ash): the router's
# layout and the PASS/FAIL helpers. Scripts in guest.d may use all of it.
#
# The router is the guest's initial network namespace, the one hostmeter
# meters: br-lan (192.0.2.1/24) bridges the stations' veth ports lan1..3,
# wan0 (198.51.100.1/24) leads to the namespace "wan". Each station is a
# namespace staN whose eth0 has the address and MAC below. Only these
# documentation ranges are used, and nothing leaves the guest.

KVER=$(uname -r)
HOSTMETER_KO=/lib/modules/$KVER/extra/hostmeter.ko
# What the harness says of this guest: its kernel's kind (VM_KERNEL: stock
# for stock-6.12 too, malta-le for malta-le-6.12; KVER tells them apart), the
# module's expected taint (VM_TAINT), the kernel's checkers (VM_CHECKS:
# kasan, lockdep, kmemleak) and how many times slower than one host CPU
# of its own it may run (VM_SLOW: it shares the host's CPUs); VM_BTF is 1
# where the module was built with BTF. The guest's init measures how much
# slower it runs before each script (guest_slowness, VM_SLOWED): VM_SLOW is
# the larger of the two, so a script's limits in guest time grow with it.
VM_KERNEL=stock
VM_TAINT=OE
VM_CHECKS=
VM_SLOW=1
VM_BTF=
[ -r /etc/hostmeter-vm.conf ] && . /etc/hostmeter-vm.conf
[ "${VM_SLOWED:-1}" -gt "$VM_SLOW" ] && VM_SLOW=$VM_SLOWED
LAN_GW=192.0.2.1
WAN_GW=198.51.100.1
WAN_IP=198.51.100.2

# name, MAC, address. sta2 hashes to chain 0x13; sta1 and sta3 share chain
# 0x1C (XOR of the six bytes). No byte is 0 or white space: iwevent prints
# an event's payload as a C string.
STATIONS="sta1 02:1A:2B:3C:4D:5E 192.0.2.11
sta2 02:1A:2B:3C:4D:51 192.0.2.12
sta3 02:1A:2B:3C:4F:5C 192.0.2.13"

sta_field() { echo "$STATIONS" | awk -v n="$1" -v f="$2" '$1 == n { print $f }'; }
sta_mac() { sta_field "$1" 2; }
sta_ip() { sta_field "$1" 3; }
sta_names() { echo "$STATIONS" | awk '{ print $1 }'; }

REPORT_HEADER='mac                          ip         up_bytes          up_pkts       down_bytes        down_pkts             conn'

# One line of /proc/mac: mac ip up_bytes up_pkts down_bytes down_pkts conn
report_line() { printf '%s %s %16s %16s %16s %16s %16s\n' "$@"; }

pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; }
note() { echo "# $*"; }

# check NAME CMD...: passes when CMD succeeds
check() {
	_name=$1
	shift
	if "$@"; then pass "$_name"; else fail "$_name"; fi
}

# expect NAME ACTUAL EXPECTED
expect() {
	if [ "$2" = "$3" ]; then
		pass "$1"
		return 0
	fi
	fail "$1"
	printf '%s\n' "$2" >/tmp/expect.got
	printf '%s\n' "$3" >/tmp/expect.want
	diff -u /tmp/expect.want /tmp/expect.got | sed 's/^/#   /'
	return 1
}

# runs_on NAME KERNEL...: true on the kernels named (VM_KERNEL); on any
# other, notes that NAME does not run there
runs_on() {
	_name=$1
	shift
	for _k; do
		[ "$VM_KERNEL" = "$_k" ] && return 0
	done
	note "$_name: runs on $* only, not on $VM_KERNEL"
	return 1
}

# uptime_s: whole seconds since the guest booted, for a script's own time
uptime_s() { cut -d. -f1 /proc/uptime; }

# now_ms: guest time in milliseconds (to 10 ms), without a process of its own
now_ms() {
	read -r _up _ </proc/uptime
	echo $((${_up%.*} * 1000 + 1${_up#*.} * 10 - 1000))
}

# Guest time follows the host's clock: a guest that gets a third of a host
# CPU takes three times as long for the same work. SLOW_WORK_MS is what
# slow_work takes on a host CPU of the guest's own, measured on a 15-CPU
# machine: 410 to 460 ms on malta-be-4.4 (load 1 to 4 of 15), 1360 to
# 1460 on malta-le-4.4-debug (the same load: the checking kernel costs
# even a shell's loop three times), 250 to 260 on x86_64-debug (pinned to
# 2 CPUs, no other guest on them).
case $VM_KERNEL in
malta*-debug) SLOW_WORK_MS=1360 ;;
malta*) SLOW_WORK_MS=420 ;;
*) SLOW_WORK_MS=250 ;;
esac
slow_work() {
	_i=0
	while [ "$_i" -lt 20000 ]; do _i=$((_i + 1)); done
}
# slow_work_ms: what slow_work takes now, in guest time
slow_work_ms() {
	_t0=$(now_ms)
	slow_work
	echo $(($(now_ms) - _t0))
}
# guest_slowness [MS]: how many times slower than on a host CPU of its own
# the guest runs now (or when slow_work took MS), to a tenth, at least 1.0
guest_slowness() {
	_f=$((${1:-$(slow_work_ms)} * 10 / SLOW_WORK_MS))
	[ "$_f" -ge 10 ] || _f=10
	echo "$((_f / 10)).$((_f % 10))"
}
# slowed MS FACTOR: MS of guest time on a guest that runs FACTOR
# (guest_slowness) times slower
slowed() { echo $(($1 * ${2%.*} + $1 * ${2#*.} / 10)); }

# wait_until SECONDS CMD...: polls CMD until it succeeds or time runs out
wait_until() {
	_tries=$(($1 * 5))
	shift
	until "$@"; do
		_tries=$((_tries - 1))
		[ "$_tries" -gt 0 ] || return 1
		sleep 0.2
	done
}

# busybox's shell runs its own applets before looking at PATH: iproute2's
# ip, which has netns and veth peers, goes by its path.
IP=/usr/local/sbin/ip
ip() { "$IP" "$@"; }
# A function put in the background runs in a subshell, whose PID is what $!
# gives: background jobs call "$IP" netns exec themselves.
in_ns() { "$IP" netns exec "$@"; }

# listening NS PORT: a TCP listener on PORT in NS
listening() { in_ns "$1" netstat -ltn 2>/dev/null | grep -q ":$2 "; }

# pings NS COUNT SIZE: echo requests of SIZE data bytes (IPv4 length
# SIZE + 28) to the WAN host, each sent once the last reply came; prints
# the number of replies.
pings() {
	in_ns "$1" ping -q -A -c "$2" -s "$3" -W 2 "$WAN_IP" 2>/dev/null |
		sed -n 's/.* \([0-9]*\) packets received.*/\1/p'
}

# The conntrack tool where the guest has one; elsewhere (big-endian MIPS)
# the kernel's own list, /proc/net/nf_conntrack, whose first src= is the
# original direction's source, and ct-flush to empty the table.
if command -v conntrack >/dev/null; then
	CT_LISTER="conntrack -L"
	ct_list() { conntrack -L -f ipv4 "$@" 2>/dev/null; }
	ct_flush() { conntrack -F 2>/dev/null; }
else
	CT_LISTER=/proc/net/nf_conntrack
	# ct_list [-s IP] [-p PROTO] [--state STATE]
	ct_list() {
		awk -v src="$(ct_arg -s "$@")" -v proto="$(ct_arg -p "$@")" \
			-v state="$(ct_arg --state "$@")" '
			$1 != "ipv4" { next }
			proto != "" && $3 != proto { next }
			state != "" && $6 != state { next }
			src != "" { for (i = 1; i <= NF; i++) if ($i ~ /^src=/) break
				    if ($i != "src=" src) next }
			{ print }' /proc/net/nf_conntrack
	}
	ct_arg() {
		_want=$1
		shift
		while [ $# -gt 1 ]; do
			[ "$1" = "$_want" ] && { echo "$2"; return; }
			shift
		done
	}
	ct_flush() { ct-flush; }
fi

# ct_count IP: tracked IPv4 connections opened from IP, as the conntrack
# tool (or the kernel) lists them
ct_count() { ct_list -s "$1" | wc -l; }

# record NAME TEXT: TEXT kept by the harness, line by line, to be compared
# across kernels: the same traffic must give the same lines on every one.
record() {
	printf '%s\n' "$2" | sed "s/^/= $1: /"
}

# proc_write FILE TEXT: one write(2) of TEXT, its backslash escapes
# expanded; prints its length when the write returned all of it
proc_write() {
	_len=$(printf '%b' "$2" | wc -c)
	printf '%b' "$2" |
		dd of="$1" bs="$_len" count=1 iflag=fullblock conv=notrunc 2>&1 |
		grep -q '^1+0 records out' && echo "$_len" || echo short
}

# klog_bad: kernel log lines of a BUG, WARNING, Oops, a lock or context
# complaint (lockdep's reports are WARNINGs on 6.1 and "[ INFO: ... ]"
# headers on 4.4, KASAN's BUGs), an RCU read side missing where one is
# checked, a device left waiting for a reference, a hung CPU or task, or an
# RCU stall (4.4 says "INFO: rcu_sched self-detected stall", 6.1 "rcu:
# INFO: rcu_preempt ..."). The host greps the guest's whole console log
# (tests/vm/run) for the same, since floods overrun the ring that dmesg reads.
KLOG_BAD='BUG:|WARNING:|Oops|cut here|sleeping function called from invalid context|scheduling while atomic|inconsistent lock state|possible recursive locking|circular locking|lock inversion|lock order detected|suspicious RCU usage|unregister_netdevice: waiting|hung_task|soft lockup|general protection|UBSAN:|rcu: INFO|INFO: rcu_|detected stalls? on CPU|blocked for more than [0-9]+ seconds|hard LOCKUP|Kernel panic'
klog_bad() {
	dmesg | grep -E "$KLOG_BAD"
}

# klog_count TEXT: kernel log lines holding TEXT
klog_count() { dmesg | grep -c -F -e "$1"; }
klog_has() { [ "$(klog_count "$1")" -gt 0 ]; }
klog_reaches() { [ "$(klog_count "$1")" -ge "$2" ]; }

# The module and both its files there, or none of them.
loaded() { grep -q '^hostmeter ' /proc/modules && [ -e /proc/mac ] && [ -e /proc/hostmeter_report ]; }
unloaded() { ! grep -q '^hostmeter ' /proc/modules && [ ! -e /proc/mac ] && [ ! -e /proc/hostmeter_report ]; }

# A station's line of /proc/mac, or nothing
report_of() { grep "^$(sta_mac "$1") " /proc/mac; }
