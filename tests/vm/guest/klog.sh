# SPDX-License-Identifier: GPL-2.0
#
# klog.sh - the kernel log of the whole run: no BUG, WARNING, Oops, lock or
# context complaint, no device left waiting for a reference, no RCU stall,
# soft lockup or hung task; no taint but the module's own.
. /lib/hostmeter-vm/lib.sh

expect "klog: no BUG, WARNING, Oops, context complaint, stall or lockup" "$(klog_bad)" ""

# Out-of-tree (O, 4096), and unsigned (E, 8192): Debian's kernel checks
# module signatures without enforcing them, and only Debian can sign. Our
# own kernels sign nothing (O only), and a module built in the kernel's
# tree is neither.
expect "klog: tainted only by the out-of-tree, unsigned module" \
	"$(($(cat /proc/sys/kernel/tainted) & ~(4096 | 8192)))" 0
expect "klog: the module's own taint is '$VM_TAINT'" "$(cat /sys/module/hostmeter/taint)" "$VM_TAINT"
