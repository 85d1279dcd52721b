#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# quota.sh - an allowance as the owner sets it, on every guest (see
# ../guest/quotas.sh): over IPv4, sta1's own quota of 4 MiB is met within
# the bound, shown, remembered as a block, lifted by a bonus and a reset;
# a used-up quota still stops sta1 after a module reload, with only the
# collector to write it into the new module; clear lifts the block.
. /lib/hostmeter-vm/lib.sh
. /lib/hostmeter-vm/dualstack.sh
. /lib/hostmeter-vm/stream.sh
. /lib/hostmeter-vm/quotas.sh
trap quota_cleanup EXIT
quota_setup

check_quota IPv4 "$WAN_IP"
check "quota: the warning and the end ran the hotplug scripts" \
	eval 'grep -q "^quota-warn $mac1 $mac1 .* 50\$" "$T/hotplug.log" &&
		grep -q "^quota-exceeded $mac1 $mac1 .* 100\$" "$T/hotplug.log"'

# ---- a reload ----------------------------------------------------------------
member_line="^member $MAC1 "
q set "$MAC1" 1000
pings sta1 20 56 >/dev/null	# past the 1,000 bytes
check "quota: a used-up quota blocks" wait_until $((10 * VM_SLOW)) eval 'blocked_by_quota && dropped'
if reload_module; then
	# No events --apply here: the collector writes the pools into the new module.
	check "quota: after a module reload sta1 is still stopped" \
		wait_until $((10 * VM_SLOW)) eval 'grep -q "$member_line" /proc/hostmeter_allowance && dropped'
else
	fail "quota: rmmod and modprobe hostmeter$params"
fi
q clear "$MAC1"
check "quota: clear lifts the block" eval '! blocked_by_quota && passes'
