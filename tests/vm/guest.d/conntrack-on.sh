#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# conntrack-on.sh - connection counts under an empty ruleset.
#
# From Linux 4.10 conntrack tracks a namespace only while something there
# asks it to (a stateful rule, NAT). The router's firewall does; a plain
# host with an empty ruleset does not, and the module takes it itself. With
# the ruleset flushed and the table emptied, sta1 pings the WAN host
# through the router: the connection is tracked and /proc/mac counts it.
# The ruleset is restored afterwards. Where there is no nft (big-endian
# MIPS) the firewall is iptables' and the script does not run.
. /lib/hostmeter-vm/lib.sh

if ! command -v nft >/dev/null 2>&1; then
	note "conntrack-on: needs nft, not on $VM_KERNEL"
	exit 0
fi

sta_ip1=$(sta_ip sta1)
nft list ruleset >/tmp/ruleset.saved
nft flush ruleset
ct_flush
in_ns sta1 ping -q -c 3 -W 1 "$WAN_IP" >/dev/null 2>&1
tracked=$(ct_count "$sta_ip1")
conn=$(report_of sta1 | awk '{ print $NF }')
note "conntrack-on: with an empty ruleset, $tracked tracked from sta1, conn ${conn:-none}"
counted() { [ "$tracked" -ge 1 ] && [ "${conn:-0}" -ge 1 ]; }
check "conntrack-on: an empty ruleset still tracks and counts sta1's connection" counted
ct_flush
nft -f /tmp/ruleset.saved
rm -f /tmp/ruleset.saved
