# SPDX-License-Identifier: GPL-2.0
#
# dualstack.sh - the router made dual-stack, for the scripts that check
# IPv6: addresses, routes, forwarding and a firewall, as often as a script
# wants it (the default routes outlive dual_stack_down); sourced after lib.sh.

LAN6_GW=2001:db8:1::1
WAN6_GW=2001:db8:2::1
WAN6_IP=2001:db8:2::2
# sta1 2001:db8:1::11, sta2 ::12, sta3 ::13
sta_ip6() { echo "2001:db8:1::1${1#sta}"; }

# pings6 NS COUNT SIZE [DEST]: as pings, over IPv6 (IPv6 length SIZE + 48)
pings6() {
	in_ns "$1" ping -6 -q -A -c "$2" -s "$3" -W 2 "${4:-$WAN6_IP}" 2>/dev/null |
		sed -n 's/.* \([0-9]*\) packets received.*/\1/p'
}

# Forward LAN to WAN and the replies, nothing else: IPv6 has no NAT, so
# without this the WAN host could reach every station.
firewall6_up() {
	if command -v nft >/dev/null; then
		nft -f - <<-'EOF'
		table ip6 router6 {
			chain forward {
				type filter hook forward priority filter; policy drop;
				ct state established,related accept
				iifname "br-lan" oifname "wan0" accept
			}
		}
		EOF
	else
		ip6tables -P FORWARD DROP &&
			ip6tables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT &&
			ip6tables -A FORWARD -i br-lan -o wan0 -j ACCEPT
	fi
}

firewall6_down() {
	if command -v nft >/dev/null; then
		nft delete table ip6 router6
	else
		ip6tables -F FORWARD && ip6tables -P FORWARD ACCEPT
	fi
}

dual_stack_up() {
	case $KVER in
	4.4.*) m6="nf_conntrack_ipv6 nf_tables_ipv6" ;;
	*) m6= ;;
	esac
	command -v nft >/dev/null || m6="ip6table_filter xt_conntrack"
	for m in $m6; do
		modprobe "$m" || return 1
	done
	# nodad: the addresses are usable at once, no fixed wait for DAD.
	ip addr add "$LAN6_GW/64" dev br-lan nodad &&
		ip addr add "$WAN6_GW/64" dev wan0 nodad &&
		for s in $(sta_names); do
			ip -n "$s" addr add "$(sta_ip6 "$s")/64" dev eth0 nodad &&
				ip -n "$s" -6 route replace default via "$LAN6_GW" || return 1
		done &&
		ip -n wan addr add "$WAN6_IP/64" dev eth0 nodad &&
		ip -n wan -6 route replace default via "$WAN6_GW" &&
		sysctl -q -w net.ipv6.conf.all.forwarding=1 &&
		firewall6_up
}

dual_stack_down() {
	firewall6_down
	sysctl -q -w net.ipv6.conf.all.forwarding=0
	for s in $(sta_names); do
		ip -n "$s" addr del "$(sta_ip6 "$s")/64" dev eth0
	done
	ip -n wan addr del "$WAN6_IP/64" dev eth0
	ip addr del "$LAN6_GW/64" dev br-lan
	ip addr del "$WAN6_GW/64" dev wan0
}
