#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# quota-offload.sh - quota.sh's stream past sta1's quota (../guest/quotas.sh)
# through a flowtable, and over IPv6 with the module's ipv6=1, on stock.
. /lib/hostmeter-vm/lib.sh
runs_on quota-offload.sh stock || exit 0
. /lib/hostmeter-vm/dualstack.sh
. /lib/hostmeter-vm/stream.sh
. /lib/hostmeter-vm/quotas.sh
trap quota_cleanup EXIT
quota_setup

if stream_flowtable_up; then
	check_quota "IPv4 through a flowtable" "$WAN_IP"
	stream_flowtable_down
else
	fail "quota: the flowtable modules load"
fi
q clear "$MAC1"

old_ipv6=$(cat /sys/module/hostmeter/parameters/ipv6)
case $old_ipv6 in Y) old_ipv6=1 ;; N) old_ipv6=0 ;; esac
params=$(echo "$params" | sed 's/ipv6=[0-9]//')
if reload_module ipv6=1 && dual_stack_up; then
	check_quota "IPv6 (ipv6=1)" "$WAN6_IP"
	dual_stack_down
else
	fail "quota: ipv6=1 and the dual-stack router"
	dual_stack_down 2>/dev/null
fi
q clear "$MAC1"
reload_module ipv6="$old_ipv6"
