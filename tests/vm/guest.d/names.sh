#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# Station names from each of their sources, as hostmeterctl list shows them
# for the stations the module counts: a name set with hostmeterctl name,
# OpenWrt's dhcp host sections, /etc/ethers, dnsmasq's leases and odhcpd's
# DHCPv6 leases. Removes every file it adds.
. /lib/hostmeter-vm/lib.sh

T=/tmp/names-test
C=$T/stations
added=
cleanup() {
	# shellcheck disable=SC2086
	[ -z "$added" ] || rm -rf $added
	rmdir /etc/config /tmp/hosts 2>/dev/null
	rm -rf "$T"
}
trap cleanup EXIT
for f in /etc/config/dhcp /etc/ethers /tmp/hosts/odhcpd; do
	if [ -e "$f" ]; then
		note "names: $f is there already; not run"
		exit 0
	fi
done
mkdir -p "$T" /etc/config /tmp/hosts
added="/etc/config/dhcp /etc/ethers /tmp/hosts/odhcpd"
lower() { echo "$1" | tr 'A-F' 'a-f'; }
M1=$(lower "$(sta_mac sta1)")
M2=$(lower "$(sta_mac sta2)")
M3=$(lower "$(sta_mac sta3)")
for s in sta1 sta2 sta3; do pings "$s" 1 56 >/dev/null; done

# name_in MAC NAME: list --json gives MAC that name
name_in() {
	hostmeterctl --config "$C" list --json --leases "$T/leases" |
		grep -qi "\"mac\": \"$1\".*\"name\": \"$2\""
}

hostmeterctl --config "$C" name "$M1" "set by hand"
printf "config host\n\toption name 'static-lease'\n\toption mac '%s'\n" "$M2" >/etc/config/dhcp
printf '# the owner'"'"'s\n%s from-ethers\n' "$M3" >/etc/ethers
# Lower in order, each of them named too: they must not win.
printf '1 %s 192.0.2.11 from-lease *\n1 %s 192.0.2.12 from-lease *\n' "$M1" "$M2" >"$T/leases"
check "names: set by hand, then dhcp host sections, then /etc/ethers" \
	eval 'name_in "$M1" "set by hand" && name_in "$M2" static-lease && name_in "$M3" from-ethers'

hostmeterctl --config "$C" name "$M1" --clear
rm /etc/config/dhcp /etc/ethers
duid=00030001$(echo "$M2" | tr -d :)
printf '# br-lan %s 1 from-odhcpd 3600 1 128 2001:db8::12/128\n' "$duid" >/tmp/hosts/odhcpd
check "names: then dnsmasq's leases, then odhcpd's DHCPv6 leases" \
	eval 'name_in "$M1" from-lease && sed -i "/$M2/d" "$T/leases" && name_in "$M2" from-odhcpd'

# A name a client chose, with an escape sequence: left out, the station still listed.
printf '1 %s 192.0.2.13 bad\033]0;x\007name *\n' "$M3" >"$T/leases"
check "names: a lease's name with control characters is left out" \
	eval 'out=$(hostmeterctl --config "$C" list --json --leases "$T/leases") &&
	echo "$out" | grep -qi "\"mac\": \"$M3\"" && ! echo "$out" | grep -qi "\"mac\": \"$M3\".*\"name\""'
