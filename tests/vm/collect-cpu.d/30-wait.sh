#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
# Waits out the second half of the 10 minutes (see 10-start.sh).
. /lib/hostmeter-vm/lib.sh
S=/tmp/collect-cpu
until_elapsed() { # SECONDS since the collector started
	while [ "$(awk -v s="$(cat "$S/start")" '{ print int($1 - s) }' /proc/uptime)" -lt "$1" ]; do
		sleep 5
	done
}
until_elapsed 580
exit 0
