# SPDX-License-Identifier: GPL-2.0
#
# ipv6.sh - the router made dual-stack: the deny list holds over IPv6 with
# either value of hostmeter's ipv6 parameter, and with ipv6=1 IPv6 is
# counted to the byte after the firewall, in /proc/mac's totals and in
# /proc/hostmeter_ipv6, also for packets that a queue daemon gave back
# (where the kernel has nft's queue). Leaves the router IPv4-only, and hostmeter loaded
# with ipv6=1: the scripts after it run their IPv4 checks with it on.
. /lib/hostmeter-vm/lib.sh
. /lib/hostmeter-vm/dualstack.sh

IPV6_HEADER='mac               ip6                                             up_bytes          up_pkts       down_bytes        down_pkts             conn'

# The full form the file prints: 2001:0db8:0001:0000:0000:0000:0000:0011
full6() { printf '2001:0db8:0001:0000:0000:0000:0000:%04x' "0x1${1#sta}"; }

# ct6_count STA: tracked IPv6 connections opened from the station's address
# (the kernel's own list prints addresses in full form)
if command -v conntrack >/dev/null; then
	ct6_count() { conntrack -L -f ipv6 -s "$(sta_ip6 "$1")" 2>/dev/null | wc -l; }
else
	ct6_count() {
		awk -v src="src=$(full6 "$1")" '$1 == "ipv6" { for (i = 1; i <= NF; i++) if ($i ~ /^src=/) break
			if ($i == src) n++ } END { print n + 0 }' /proc/net/nf_conntrack
	}
fi
ipv6_of() { grep "^$(sta_mac "$1") " /proc/hostmeter_ipv6; }

reload() {
	rmmod hostmeter && modprobe hostmeter "$@" && loaded
}

# hostdeny STA / hostallow STA: the deny protocol's add and remove
hostdeny() { proc_write /proc/mac "$(sta_mac "$1" | tr -d :)\n" >/dev/null; }
hostallow() { proc_write /proc/mac "$(sta_mac "$1" | tr -d :)---------\n" >/dev/null; }

if ! dual_stack_up; then
	fail "ipv6: setup: br-lan $LAN6_GW/64, wan0 $WAN6_GW/64, forwarding, firewall"
	dual_stack_down 2>/dev/null
	exit 0
fi
expect "ipv6: setup: every station reaches the WAN host over IPv6" \
	"$(for s in $(sta_names); do pings6 "$s" 1 56; done | tr -d '\n')" 111

# ---- ipv6=0: the gate alone --------------------------------------------

expect "ipv6=0: the parameter reads N" "$(cat /sys/module/hostmeter/parameters/ipv6)" N
check "ipv6=0: no /proc/hostmeter_ipv6" [ ! -e /proc/hostmeter_ipv6 ]
pings sta1 1 56 >/dev/null
# the counters only: an IPv4 connection of an earlier check may expire meanwhile
counters_of() { report_of "$1" | awk '{ print $3, $4, $5, $6 }'; }
before=$(counters_of sta1)
expect "ipv6=0: sta1 gets 4 of 4 IPv6 echo replies" "$(pings6 sta1 4 1000)" 4
expect "ipv6=0: IPv6 is counted nowhere" "$(counters_of sta1)" "$before"
hostdeny sta1
expect "ipv6=0: denied sta1 gets no reply over either family" \
	"$(pings6 sta1 2 56) $(pings sta1 2 56)" "0 0"
hostallow sta1
# the list empty again: the gate's hook goes, and IPv6 passes
expect "ipv6=0: allowed again, sta1 gets 1 of 1 IPv6 echo replies" "$(pings6 sta1 1 56)" 1

# ---- ipv6=1 ------------------------------------------------------------

check "ipv6=1: modprobe hostmeter ipv6=1" reload ipv6=1
expect "ipv6=1: the parameter reads Y, /proc/hostmeter_ipv6 0444 with its header" \
	"$(cat /sys/module/hostmeter/parameters/ipv6) $(stat -c %a /proc/hostmeter_ipv6) $(cat /proc/hostmeter_ipv6)" \
	"Y 444 $IPV6_HEADER"

# sta1 dual-stack: one IPv4 echo of 100 bytes (128 each way), four IPv6
# ones of 1000 (1048 each way). sta3 IPv6 only: three of 56 (104). Each
# ping is one connection, and the earlier ones would expire while counted.
ct_flush
pings sta1 1 100 >/dev/null
expect "ipv6=1: sta1 gets 4 of 4 IPv6 echo replies" "$(pings6 sta1 4 1000)" 4
expect "ipv6=1: sta3 gets 3 of 3 IPv6 echo replies" "$(pings6 sta3 3 56)" 3

# sta1 and sta3 share a chain: the newer, sta3, comes first.
ipv6_want() {
	echo "$IPV6_HEADER"
	printf '%s %s %16s %16s %16s %16s %16s\n' "$(sta_mac sta3)" "$(full6 sta3)" \
		312 3 312 3 1
	printf '%s %s %16s %16s %16s %16s %16s\n' "$(sta_mac sta1)" "$(full6 sta1)" \
		4192 4 4192 4 1
}
expect "ipv6=1: /proc/hostmeter_ipv6 counts echo to the byte both ways, one connection each" \
	"$(cat /proc/hostmeter_ipv6)" "$(ipv6_want)"
expect "ipv6=1: the connections as $CT_LISTER lists them" \
	"$(ipv6_of sta1 | awk '{ print $7 }') $(ipv6_of sta3 | awk '{ print $7 }')" \
	"$(ct6_count sta1) $(ct6_count sta3)"
expect "ipv6=1: /proc/mac's counters are both families' totals" \
	"$(report_of sta1 | awk '{ print $3, $4, $5, $6 }')" "4320 5 4320 5"
expect "ipv6=1: the IPv6-only sta3 is in /proc/hostmeter_ipv6 only" \
	"$(report_of sta3)" ""
record ipv6 "$(awk '{ print $1, $2, $3, $4, $5, $6 }' /proc/hostmeter_ipv6)"
record ipv6-mac "$(awk '{ print $1, $2, $3, $4, $5, $6 }' /proc/mac)"

# Unsolicited from the WAN host to sta2, whose neighbour the router knows:
# the firewall drops it, and the meter after it counts nothing.
pings sta2 1 56 >/dev/null
ping -6 -q -c 1 -W 2 "$(sta_ip6 sta2)" >/dev/null 2>&1
before=$(report_of sta2)
expect "ipv6=1: the WAN host gets no reply from sta2" "$(pings6 wan 2 56 "$(sta_ip6 sta2)")" 0
expect "ipv6=1: unsolicited IPv6 dropped by the firewall counts nothing" \
	"$(report_of sta2) $(ipv6_of sta2)" "$before "

hostdeny sta3
expect "ipv6=1: denied sta3 gets no reply over IPv6" "$(pings6 sta3 2 56)" 0
expect "ipv6=1: its dropped packets count nothing" "$(ipv6_of sta3 | awk '{ print $4 }')" 3
hostallow sta3

# ---- ipv6=1, a queue in forward --------------------------------------

# An inline IDS queues sta1's traffic to user space after the firewall and
# before the meter (priority 10): our own queue daemon accepts it all, and
# Linux 4.4 runs the hooks after the queue, the IPv6 meter among them, from
# the daemon's sendmsg with bottom halves on. sta1 pings over both
# families through the queue while sta2's pings take the softirq path
# beside it: every byte counts once, and the kernel logs no lock or RCU
# complaint.
queue_up() {
	modprobe nft_queue && command -v nfq-accept >/dev/null && command -v nft >/dev/null
}
if queue_up; then
	: >/tmp/nfq.out
	nfq-accept 0 >>/tmp/nfq.out 2>&1 &
	nfq_pid=$!
	bound() { grep -q '^bound' /tmp/nfq.out; }
	wait_until 10 bound
	nft -f - <<-EOF
	table ip hmqueue {
		chain forward {
			type filter hook forward priority 10; policy accept;
			ip saddr $(sta_ip sta1) queue num 0
			ip daddr $(sta_ip sta1) queue num 0
		}
	}
	table ip6 hmqueue {
		chain forward {
			type filter hook forward priority 10; policy accept;
			ip6 saddr $(sta_ip6 sta1) queue num 0
			ip6 daddr $(sta_ip6 sta1) queue num 0
		}
	}
	EOF
	bad_before=$(klog_bad | wc -l)
	up6_of() { ipv6_of "$1" | awk '{ print $3, $4, $5, $6 }'; }
	sum() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ")
		print x[1] + y[1], x[2] + y[2], x[3] + y[3], x[4] + y[4] }'; }
	six1=$(up6_of sta1)
	six2=$(up6_of sta2)
	[ -n "$six2" ] || six2="0 0 0 0"
	all1=$(counters_of sta1)
	pings6 sta2 200 500 >/tmp/nfq.sta2 &
	side_pid=$!
	got6=$(pings6 sta1 100 1000)
	got4=$(pings sta1 50 100)
	wait "$side_pid"
	kill "$nfq_pid"
	wait "$nfq_pid"
	nft delete table ip hmqueue
	nft delete table ip6 hmqueue
	expect "ipv6=1 queued: sta1 gets every reply through the queue, sta2 beside it too" \
		"$got6 $got4 $(cat /tmp/nfq.sta2)" "100 50 200"
	expect "ipv6=1 queued: the daemon gave a verdict to each of sta1's packets" \
		"$(grep verdicts /tmp/nfq.out)" "300 verdicts"
	expect "ipv6=1 queued: sta1's IPv6 counts every queued byte once" \
		"$(up6_of sta1)" "$(sum "$six1" "104800 100 104800 100")"
	expect "ipv6=1 queued: sta2's IPv6 beside it counts every byte once" \
		"$(up6_of sta2)" "$(sum "$six2" "109600 200 109600 200")"
	expect "ipv6=1 queued: sta1's totals add both families once" \
		"$(counters_of sta1)" "$(sum "$all1" "111200 150 111200 150")"
	expect "ipv6=1 queued: no lock or RCU complaint in the kernel log" \
		"$(klog_bad | wc -l)" "$bad_before"
	rm -f /tmp/nfq.out /tmp/nfq.sta2
else
	note "ipv6=1 queued: no nft queue or no nfq-accept on $VM_KERNEL"
fi

# Aging: sta3 speaks IPv6 on either side of a 50 s jump and the others say
# nothing; 20 s more. The next sweep (within 30 s) removes sta1 and sta2,
# idle 70 s and more, and keeps sta3, idle less than 61 s however long it
# is in coming.
pings6 sta3 1 56 >/dev/null
date -s "@$(($(date +%s) + 50))" >/dev/null
pings6 sta3 1 56 >/dev/null
date -s "@$(($(date +%s) + 20))" >/dev/null
gone() { ! grep -q "^$(sta_mac sta1) " /proc/hostmeter_ipv6; }
check "ipv6=1: a sweep removes the idle sta1" wait_until 40 gone
expect "ipv6=1: IPv6 traffic alone kept sta3" "$(ipv6_of sta3 | awk '{ print $4 }')" 5

dual_stack_down
exit 0
