// SPDX-License-Identifier: GPL-2.0
/*
 * The files every command finds by default, one set per platform, chosen
 * when the tool is built (CMake's HOSTMETERCTL_LIVE_DB, HOSTMETERCTL_LEASES):
 * OpenWrt's by default, where /tmp is RAM and dnsmasq writes its leases;
 * a Debian build names /run and dnsmasq's /var/lib/misc instead. Plain
 * macros, so that the help texts are made of the same literals.
 */
#ifndef HOSTMETERCTL_PATHS_H
#define HOSTMETERCTL_PATHS_H

#ifndef HOSTMETERCTL_LIVE_DB
#define HOSTMETERCTL_LIVE_DB "/tmp/hostmeter/history.db"
#endif
#ifndef HOSTMETERCTL_LEASES
#define HOSTMETERCTL_LEASES "/tmp/dhcp.leases"
#endif

#endif
