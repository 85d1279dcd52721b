#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# bridged.sh - LAN-to-LAN frames under br_netfilter, on malta-le-4.4 and
# stock. With bridge-nf-call-iptables on, frames that br-lan bridges from
# sta1's port to sta2's pass the IPv4 forward hook with br-lan both ways
# (the firewall's drop policy shows that they do): they count for
# neither station, and a denied sta1 still reaches sta2 while its packets
# to the WAN are dropped. The firewall's rule for the LAN is removed at the
# end, and br_netfilter unloaded (on 4.4 only its IPv4 calls turned off).
# Listing an nft chain hangs on the 4.4 guests, so nothing here lists one.
. /lib/hostmeter-vm/lib.sh

runs_on bridged stock malta-le-4.4 || exit 0
t_start=$(uptime_s)
if ! modprobe br_netfilter 2>/dev/null; then
	fail "bridged: br_netfilter loads"
	exit 0
fi
sysctl -q -w net.bridge.bridge-nf-call-iptables=1
# The firewall drops what it does not know: that the LAN's own frames now
# fail to pass it shows they go through the forward hooks; a rule for them
# lets them through.
if command -v nft >/dev/null; then
	lan_rule_add() { nft insert rule ip router forward iifname "br-lan" oifname "br-lan" accept; }
	# The chain as router.sh made it: listing it hangs on 4.4.
	lan_rule_del() {
		nft flush chain ip router forward &&
			nft add rule ip router forward ct state established,related accept &&
			nft add rule ip router forward iifname "br-lan" oifname "wan0" accept ||
			fail "bridged: the firewall's forward chain put back"
	}
else
	lan_rule_add() { iptables -I FORWARD -i br-lan -o br-lan -j ACCEPT; }
	lan_rule_del() { iptables -D FORWARD -i br-lan -o br-lan -j ACCEPT; }
fi

# sta1's and sta2's packets and bytes both ways
counts() { for s in sta1 sta2; do report_of "$s" | awk '{ printf "%s %s %s %s ", $3, $4, $5, $6 }'; done; }
# lan_pings COUNT: sta1's echo requests to sta2 answered
lan_pings() {
	in_ns sta1 ping -q -A -c "$1" -W 2 "$(sta_ip sta2)" 2>/dev/null |
		sed -n 's/.* \([0-9]*\) packets received.*/\1/p'
}

for s in sta1 sta2; do pings "$s" 1 56 >/dev/null; done
before=$(counts)
expect "bridged: the firewall's forward hook sees frames between two stations" "$(lan_pings 1)" 0
lan_rule_add
expect "bridged: sta1 reaches sta2 across the bridge" "$(lan_pings 10)" 10
expect "bridged: they count for neither station" "$(counts)" "$before"

# Every write returns its length: what a write did shows in the packets.
victim=$(sta_mac sta1 | tr -d :)
up_pkts() { report_of sta1 | awk '{ print $4 }'; }
proc_write /proc/mac "$victim\n" >/dev/null
up=$(up_pkts)
expect "bridged: a denied sta1 still reaches sta2" "$(lan_pings 3)" 3
expect "bridged: and not the WAN host" "$(pings sta1 1 56)" 0
expect "bridged: deny sta1: its packets dropped, none counted" "$(up_pkts)" "$up"
proc_write /proc/mac "$victim---------" >/dev/null
expect "bridged: sta1 reaches the WAN host again" "$(pings sta1 1 56)" 1
expect "bridged: allow sta1: its packet to the WAN host counted" "$(up_pkts)" $((up + 1))

note "bridged: putting the router back"
lan_rule_del
sysctl -q -w net.bridge.bridge-nf-call-iptables=0
# On 4.4 it stays (its unload is not tried there): with
# bridge-nf-call-iptables off, a loaded br_netfilter shows the forward
# hooks no bridged frame.
case $(uname -r) in
4.4.*) note "bridged: br_netfilter stays loaded, its IPv4 calls off" ;;
*) rmmod br_netfilter 2>/dev/null || note "bridged: br_netfilter stays loaded" ;;
esac
note "bridged: $(($(uptime_s) - t_start)) s"
exit 0
