# SPDX-License-Identifier: GPL-2.0
#
# klog.sh - the kernel log of the whole run: no BUG, WARNING, Oops, lock or
# context complaint, no device left waiting for a reference; no taint but
# the module's own.
. /lib/hostmeter-vm/lib.sh

bad=$(dmesg | grep -E 'BUG:|WARNING:|Oops|cut here|sleeping function called from invalid context|scheduling while atomic|inconsistent lock state|possible recursive locking|circular locking|unregister_netdevice: waiting|hung_task|soft lockup|general protection')
expect "klog: no BUG, WARNING, Oops or context complaint" "$bad" ""

# Out-of-tree (O, 4096), and unsigned (E, 8192): Debian's kernel checks
# module signatures without enforcing them, and only Debian can sign.
expect "klog: tainted only by the out-of-tree, unsigned module" \
	"$(($(cat /proc/sys/kernel/tainted) & ~(4096 | 8192)))" 0
expect "klog: the module's own taint" "$(cat /sys/module/hostmeter/taint)" OE
