#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# guest.sh - what counting per station costs the router, in one boot on
# the instruction-count clock (tests/vm/bench/run puts the settings above
# this line and runs it as a guest.d script).
#
# UDP from made-up stations behind sta2's port to a host beyond wan0
# (uploads), and the answers from there back through the NAT to them
# (downloads), each measured as packets a second received on the far
# side, with SIZES stations sending in turn. Ways of counting:
#
#   absent     nothing but the router
#   hostmeter  the module
#   nft        nft dynamic sets with a counter per element, ether saddr
#              for uploads and ip daddr for downloads
#   nft-meter  the same through meters, the anonymous dynamic sets that
#              alone can keep a counter per element on 4.4
#   iptables   one rule with counters per station and way (-s, -d), in a
#              chain of its own, loaded by iptables-restore (over nf_tables)
#   ipt-legacy the same rules through iptables-legacy (ip_tables), which
#              is what a 4.4 router has
#   ctacct     conntrack accounting (nf_conntrack_acct), read by a dump
#
# and where the kernel has flowtables (not 4.4), with the router's UDP
# flows offloaded to a flowtable on the bridge's ports and wan0 (its
# `counter` flag and nf_conntrack_acct on, which hostmeter needs to count
# what the flowtable forwards), each still a ratio to absent:
#
#   flowtable    the flowtable, nothing else
#   hostmeter-ft the same with the module; its counts of the stations must
#                grow by exactly what was sent each way. The fast path does
#                not pass its hook: its cost is its thread's, which reads
#                every offloaded flow's counters once a second, timed too
#
# and the same pair over IPv6 (below), a flowtable of the ip6 family:
#
#   flowtable6    the flowtable, nothing else
#   hostmeter-ft6 the same with the module with ipv6=1; the stations' IPv6
#                 shares (/proc/hostmeter_ipv6) must grow by exactly what
#                 was sent each way, its thread timed as above; the
#                 answers that offload the flows are paced (below)
#
# and over IPv6, with the router made dual-stack and its IPv6 firewall
# (forward LAN to WAN and the replies) as a home router has it, each
# measured against absent6:
#
#   absent6    nothing but the router
#   hostmeter6 the module with ipv6=1
#   nft6       nft dynamic sets with a counter per element in the inet
#              family, ether saddr for uploads and ip6 daddr for downloads
#   nft-meter6 the same through meters in the ip6 family, where 4.4 has
#              neither counters in named sets nor the inet family
#   gate6      the module with ipv6=0: its IPv6 deny gate alone, which
#              hostmeter6 pays too (not among the default ways: WAYS=...)
#
# A round measures every size with every way in turn; ROUNDS rounds are
# interleaved so that whatever drifts in the boot falls on all ways alike.
# Each way is set up, every station sends once (conntrack entries, bridge
# and table entries made; with a flowtable every flow offloaded, which is
# checked), then PACKETS go up and PACKETS down. With
# READ_AT stations (the most unless set; 0: never) each way's reader is
# timed too: cat /proc/mac, nft list set (or meter), iptables -L -v -x -n,
# conntrack -L.
#
# Lines for tests/vm/bench/run:
#   # bench rate WAY DIR SIZE ROUND PPS
#   # bench read WAY SIZE ROUND MS
#   # bench thread WAY SIZE ROUND PERCENT   (the offload thread's CPU share)
. /lib/hostmeter-vm/lib.sh

SIZES=${SIZES:-1 4000 8192}
ROUNDS=${ROUNDS:-5}
PACKETS=${PACKETS:-10000}
# 4.4 takes no counter per element of a named set, and iptables over
# nf_tables needs far newer kernels: its own ways there. Flowtables came
# with 4.16: on 4.4 their ways are left out, said where the full set would
# have had them.
FT_WAYS="flowtable hostmeter-ft flowtable6 hostmeter-ft6"
case $KVER in
4.4.*)
	_kept='' _out=''
	for _w in ${WAYS:-$FT_WAYS}; do
		case " $FT_WAYS " in
		*" $_w "*) _out="$_out $_w" ;;
		*) _kept="$_kept $_w" ;;
		esac
	done
	if [ -n "$_out" ]; then
		note "bench: Linux $KVER has no flowtable: the ways$_out left out"
		WAYS=${_kept# }
	fi
	WAYS=${WAYS:-absent hostmeter nft-meter ipt-legacy ctacct absent6 hostmeter6 nft-meter6}
	;;
*) WAYS=${WAYS:-absent hostmeter nft iptables ctacct flowtable hostmeter-ft absent6 hostmeter6 nft6 flowtable6 hostmeter-ft6} ;;
esac
# hostmeter's station bound: the largest size, so that the largest table
# is measured at the bound (the default bound is sized for a small router).
MAX_STATIONS=$(printf '%s\n' $SIZES 2048 | sort -n | tail -n 1)
# The far host: an address beyond wan0 whose frames no interface takes,
# so the WAN namespace drops them as soon as they are counted.
FAR_IP=198.51.100.9
FAR_MAC=00:00:5E:00:53:09
CT=/proc/sys/net/netfilter
# The same over IPv6 (no NAT: the stations' own addresses, 2001:db8:18::1
# on, routed to br-lan); the router's addresses those of guest.d/ipv6.sh.
FAR_IP6=2001:db8:2::9
LAN6_GW=2001:db8:1::1
WAN6_GW=2001:db8:2::1
STA6_NET=2001:db8:18::/64
v6=
case " $WAYS " in *6\ *) v6=1 ;; esac

max=0
for n in $SIZES; do [ "$n" -gt "$max" ] && max=$n; done
READ_AT=${READ_AT:-$max}
lan_mac=$(cat /sys/class/net/br-lan/address)
wan_gw_mac=$(cat /sys/class/net/wan0/address)
wan_mac=$(in_ns wan cat /sys/class/net/eth0/address)
why=/tmp/bench.why

rx() { in_ns "$1" cat /sys/class/net/eth0/statistics/rx_packets; }

# send DIR N COUNT [OPTION...]: COUNT packets in turn from (or to) N
# stations, over IPv6 for DIR up6 and down6; prints the nanoseconds taken
send() {
	_dir=$1 _n=$2 _c=$3
	shift 3
	case $_dir in
	up) in_ns sta2 udp-rate up -i eth0 -g "$lan_mac" -d "$FAR_IP" -n "$_n" -c "$_c" "$@" ;;
	down) in_ns wan udp-rate down -i eth0 -g "$wan_gw_mac" -S "$wan_mac" -s "$FAR_IP" \
		-d "$WAN_GW" -n "$_n" -c "$_c" "$@" ;;
	up6) in_ns sta2 udp-rate up6 -i eth0 -g "$lan_mac" -d "$FAR_IP6" -n "$_n" -c "$_c" "$@" ;;
	down6) in_ns wan udp-rate down6 -i eth0 -g "$wan_gw_mac" -S "$wan_mac" -s "$FAR_IP6" \
		-n "$_n" -c "$_c" "$@" ;;
	esac
}

# family WAY: 6 for the ways measured over IPv6, else nothing
family() {
	case $1 in *6) echo 6 ;; esac
}

# rate DIR N: packets a second received beyond the router, or nothing
rate() {
	_at=wan
	case $1 in down*) _at=sta2 ;; esac
	_r0=$(rx $_at)
	_ns=$(send "$1" "$2" "$PACKETS") || return 1
	_got=$(($(rx $_at) - _r0))
	# What was sent and not received is a fault of the set-up, not a rate.
	if [ "$_got" -lt "$PACKETS" ]; then
		echo "$1 $2: $_got of $PACKETS received" >>"$why"
		return 1
	fi
	awk -v p="$PACKETS" -v ns="$_ns" 'BEGIN { printf "%.0f\n", p * 1e9 / ns }'
}

# prime N [6] [OPTION...]: every station once each way (over IPv6 with 6)
prime() {
	_p=$1 _f=
	shift
	[ "${1:-}" = 6 ] && _f=6 && shift
	send "up$_f" "$_p" "$_p" "$@" >/dev/null && send "down$_f" "$_p" "$_p" "$@" >/dev/null
}

# ---- The ways of counting ----------------------------------------------

ct_flows_flush() {
	conntrack -D -f ipv4 -p udp --orig-port-dst 9 >/dev/null 2>&1
	[ -z "$v6" ] || conntrack -D -f ipv6 -p udp --orig-port-dst 9 >/dev/null 2>&1
	:
}

# ft_table [6]: the flowtable's table, benchft of the ip family or
# benchft6 of the ip6 family
ft_table() {
	case ${1:-} in
	6) echo ip6 benchft6 ;;
	*) echo ip benchft ;;
	esac
}

# ft_on [6]: the flowtable of guest.d/offload.sh taking the UDP flows (over
# IPv6 with 6), with its counter flag and conntrack's accounting, on the
# bench's flows opened anew (accounting is given to a connection when it is
# made)
ft_on() {
	_udp="ip protocol udp"
	[ "${1:-}" = 6 ] && _udp="meta l4proto udp"
	echo 1 >"$CT"/nf_conntrack_acct
	ct_flows_flush
	modprobe nft_flow_offload && modprobe nf_flow_table_inet &&
		nft -f - <<-EOF
		table $(ft_table "${1:-}") {
			flowtable f {
				hook ingress priority 0; devices = { lan1, lan2, lan3, wan0 }; counter;
			}
			chain forward {
				type filter hook forward priority filter - 1; policy accept;
				$_udp flow add @f
			}
		}
		EOF
}

# ft_off [6]: the flowtable's table gone (its flows given back), accounting
# off and the flows that had it flushed, as for ctacct
ft_off() {
	_rc=0
	# shellcheck disable=SC2046 # the family and the name
	nft delete table $(ft_table "${1:-}") || _rc=1
	echo 0 >"$CT"/nf_conntrack_acct
	ct_flows_flush
	# the flowtable's code goes too, so that the ways after measure a
	# router without it: hostmeter's offload hook is in only while it is
	for _i in 1 2 3 4 5 6 7 8 9 10; do
		rmmod nft_flow_offload nf_flow_table_inet nf_flow_table 2>/dev/null
		[ -d /sys/module/nf_flow_table ] || break
		sleep 0.2 2>/dev/null || sleep 1
	done
	[ -d /sys/module/nf_flow_table ] && { echo "# bench: nf_flow_table stays loaded"; _rc=1; }
	return $_rc
}

# ft_offloaded [6]: the bench's flows (over IPv6 with 6) that the flowtable
# holds
ft_offloaded() {
	conntrack -L -f "ipv${1:-4}" -p udp --orig-port-dst 9 2>/dev/null | grep -c OFFLOAD
}

OFFLOAD=/proc/hostmeter_offload
offload_value() { awk -v k="$1" '$1 == k { print $2 }' "$OFFLOAD"; }
# shellcheck disable=SC2317 # called by wait_until
scans_past() { [ "$(offload_value scans)" -ge "$1" ]; }
# shellcheck disable=SC2317 # called by wait_until
tracking() { [ "$(offload_value tracked)" -ge "$1" ]; }
# after_scans N: N more of the module's scans ended (the first may have
# begun before the call)
after_scans() { wait_until 10 scans_past $(($(offload_value scans) + $1)); }

# ft_ready WAY N: every station's flow offloaded; with the module, each
# tracked by it and what the priming sent credited (each scan credits what
# the counters grew by since the last)
ft_ready() {
	_off=$(ft_offloaded "$(family "$1")")
	if [ "$_off" -lt "$2" ]; then
		echo "$1 with $2 stations: $_off flows offloaded" >>"$why"
		return 1
	fi
	case $1 in hostmeter-ft*) ;; *) return 0 ;; esac
	if ! wait_until 20 tracking "$2" || ! after_scans 2; then
		echo "$1 with $2 stations: the module tracks $(offload_value tracked) offloaded flows" >>"$why"
		return 1
	fi
}

# ft_counts [6]: the bench stations' up_pkts, up_bytes, down_pkts,
# down_bytes summed over /proc/mac (with 6 their IPv6 shares, summed over
# /proc/hostmeter_ipv6, whose counters stand in the same columns: a station
# seen only over IPv6 is not in /proc/mac)
ft_counts() {
	_file=/proc/mac
	[ "${1:-}" = 6 ] && _file=/proc/hostmeter_ipv6
	awk 'toupper(substr($1, 1, 8)) == "02:66:6C" { ub += $3; up += $4; db += $5; dp += $6 }
		END { printf "%.0f %.0f %.0f %.0f\n", up, ub, dp, db }' "$_file"
}

# offl_ns: nanoseconds that the module's offload thread has run
offl_ns() {
	for _p in /proc/[0-9]*; do
		if [ "$(cat "$_p/comm" 2>/dev/null)" = hostmeter_offl ]; then
			cut -d ' ' -f 1 "$_p/schedstat"
			return
		fi
	done
	return 1
}
# uptime_frac: seconds since boot, to the hundredth
uptime_frac() { cut -d ' ' -f 1 /proc/uptime; }

# ft_counted WAY N BEFORE: the module's counts grew by PACKETS each way,
# each of the IP length that udp-rate sends (46 bytes, 56 over IPv6), once
# every packet sent has been credited; and every flow was offloaded to the
# end (one given back would have passed the hook, which counts alike)
ft_counted() {
	_way=$1 _f=$(family "$1") _len=46
	[ "$_f" = 6 ] && _len=56
	shift
	after_scans 2 || { echo "no scan of the module's offloaded flows" >>"$why"; return 1; }
	if ! tracking "$1" || [ "$(offload_value unattributed)" != 0 ]; then
		echo "$_way with $1 stations: after the measurement: $(tr '\n' ' ' <"$OFFLOAD")" >>"$why"
		return 1
	fi
	_now=$(ft_counts "$_f")
	shift
	# shellcheck disable=SC2086
	set -- $1 $_now
	_want="$PACKETS $((PACKETS * _len)) $PACKETS $((PACKETS * _len))"
	_got="$(($5 - $1)) $(($6 - $2)) $(($7 - $3)) $(($8 - $4))"
	[ "$_got" = "$_want" ] && return 0
	echo "$_way counted (up packets, bytes, down packets, bytes) $_got, sent $_want" >>"$why"
	return 1
}

iptables_rules() {
	awk -v n="$1" 'BEGIN {
		print "*filter"
		print ":FORWARD ACCEPT [0:0]"
		print ":acct_up - [0:0]"
		print ":acct_down - [0:0]"
		print "-A FORWARD -i br-lan -j acct_up"
		print "-A FORWARD -o br-lan -j acct_down"
		for (k = 0; k < n; k++) {
			v = 1 + k
			a = "198.18." int(v / 256) "." v % 256
			print "-A acct_up -s " a
			print "-A acct_down -d " a
		}
		print "COMMIT"
	}' >/tmp/bench.ipt
}

way_on() {
	case $1 in
	absent | absent6) ;;
	hostmeter) insmod "$HOSTMETER_KO" max_stations="$MAX_STATIONS" ;;
	hostmeter6) insmod "$HOSTMETER_KO" max_stations="$MAX_STATIONS" ipv6=1 ;;
	gate6) insmod "$HOSTMETER_KO" max_stations="$MAX_STATIONS" ;;
	nft6)
		nft -f - <<-'EOF'
		table inet acct6 {
			set up { type ether_addr; size 65535; flags dynamic; counter; }
			set down { type ipv6_addr; size 65535; flags dynamic; counter; }
			chain forward {
				type filter hook forward priority filter - 1; policy accept;
				iifname "br-lan" update @up { ether saddr }
				oifname "br-lan" update @down { ip6 daddr }
			}
		}
		EOF
		;;
	nft-meter6)
		nft -f - <<-'EOF'
		table ip6 acct6 {
			chain forward {
				type filter hook forward priority filter - 1; policy accept;
				iifname "br-lan" meter up size 65535 { ether saddr counter }
				oifname "br-lan" meter down size 65535 { ip6 daddr counter }
			}
		}
		EOF
		;;
	nft)
		nft -f - <<-'EOF'
		table ip acct {
			set up { type ether_addr; size 65535; flags dynamic; counter; }
			set down { type ipv4_addr; size 65535; flags dynamic; counter; }
			chain forward {
				type filter hook forward priority filter - 1; policy accept;
				iifname "br-lan" update @up { ether saddr }
				oifname "br-lan" update @down { ip daddr }
			}
		}
		EOF
		;;
	nft-meter)
		modprobe nft_counter && modprobe nft_hash &&
			nft -f - <<-'EOF'
			table ip acct {
				chain forward {
					type filter hook forward priority filter - 1; policy accept;
					iifname "br-lan" meter up size 65535 { ether saddr counter }
					oifname "br-lan" meter down size 65535 { ip daddr counter }
				}
			}
			EOF
		;;
	iptables) iptables_rules "$2" && iptables-restore </tmp/bench.ipt ;;
	ipt-legacy)
		modprobe iptable_filter && iptables_rules "$2" &&
			iptables-legacy-restore </tmp/bench.ipt
		;;
	ctacct)
		echo 1 >"$CT"/nf_conntrack_acct
		ct_flows_flush
		;;
	flowtable) ft_on ;;
	hostmeter-ft) insmod "$HOSTMETER_KO" max_stations="$MAX_STATIONS" && ft_on ;;
	flowtable6) ft_on 6 ;;
	hostmeter-ft6) insmod "$HOSTMETER_KO" max_stations="$MAX_STATIONS" ipv6=1 && ft_on 6 ;;
	esac
}

way_off() {
	case $1 in
	absent | absent6) ;;
	hostmeter | hostmeter6 | gate6) rmmod hostmeter && unloaded ;;
	nft | nft-meter) nft delete table ip acct ;;
	nft6) nft delete table inet acct6 ;;
	nft-meter6) nft delete table ip6 acct6 ;;
	# iptables over nf_tables: its table goes, base chains and all; the
	# legacy one keeps its hooks when emptied
	iptables) nft delete table ip filter 2>/dev/null || { iptables -F && iptables -X; } ;;
	# its table's hooks go with the module
	ipt-legacy) iptables-legacy -F && iptables-legacy -X && rmmod iptable_filter ;;
	ctacct)
		echo 0 >"$CT"/nf_conntrack_acct
		ct_flows_flush
		;;
	flowtable | flowtable6) ft_off "$(family "$1")" ;;
	hostmeter-ft | hostmeter-ft6)
		ft_off "$(family "$1")"
		_ft=$?
		rmmod hostmeter && unloaded && [ "$_ft" = 0 ]
		;;
	esac
}

# reader WAY: the command a user reads WAY's counters with
reader() {
	case $1 in
	hostmeter | hostmeter-ft) echo "cat /proc/mac" ;;
	hostmeter6 | hostmeter-ft6) echo "cat /proc/hostmeter_ipv6" ;;
	nft) echo "nft list set ip acct up" ;;
	nft-meter) echo "nft list meter ip acct up" ;;
	nft6) echo "nft list set inet acct6 up" ;;
	nft-meter6) echo "nft list meter ip6 acct6 up" ;;
	iptables) echo "iptables -L -v -x -n" ;;
	ipt-legacy) echo "iptables-legacy -L -v -x -n" ;;
	ctacct) echo "conntrack -L" ;;
	esac
}

has_way() {
	[ -z "$(family "$1")" ] || [ -n "$v6" ] || return 1
	case $1 in
	nft | nft-meter | nft6 | nft-meter6) command -v nft >/dev/null ;;
	iptables) command -v iptables-restore >/dev/null ;;
	ipt-legacy) command -v iptables-legacy-restore >/dev/null ;;
	ctacct) command -v conntrack >/dev/null ;;
	flowtable | hostmeter-ft | flowtable6 | hostmeter-ft6) command -v nft >/dev/null && command -v conntrack >/dev/null ;;
	*) : ;;
	esac
}

# ---- Setup and cleanup -------------------------------------------------

saved_max=$(cat "$CT"/nf_conntrack_max)
saved_udp=$(cat "$CT"/nf_conntrack_udp_timeout)
saved_stream=$(cat "$CT"/nf_conntrack_udp_timeout_stream)
saved_gc=$(cat /proc/sys/net/ipv4/neigh/default/gc_thresh3)
saved_gc6=$(cat /proc/sys/net/ipv6/neigh/default/gc_thresh3 2>/dev/null)
FT_UDP=$CT/nf_flowtable_udp_timeout
saved_ft_udp=$(cat "$FT_UDP" 2>/dev/null)

cleanup() {
	for w in $WAYS; do
		case $w in
		hostmeter-ft | hostmeter-ft6) ft_off "$(family "$w")" >/dev/null 2>&1 ;;
		hostmeter* | gate6) ;;
		*) way_off "$w" >/dev/null 2>&1 ;;
		esac
	done
	ct_flows_flush
	ip route del 198.18.0.0/15 dev br-lan 2>/dev/null
	ip neigh flush dev br-lan to 198.18.0.0/15 2>/dev/null
	ip neigh del "$FAR_IP" dev wan0 2>/dev/null
	[ -z "$v6" ] || dual_stack_down >/dev/null 2>&1
	ip link set br-lan type bridge fdb_flush
	echo "$saved_udp" >"$CT"/nf_conntrack_udp_timeout
	echo "$saved_stream" >"$CT"/nf_conntrack_udp_timeout_stream
	[ -z "$saved_ft_udp" ] || echo "$saved_ft_udp" >"$FT_UDP"
	echo "$saved_max" >"$CT"/nf_conntrack_max
	echo "$saved_gc" >/proc/sys/net/ipv4/neigh/default/gc_thresh3
	rm -f /tmp/bench.ipt /tmp/bench.neigh /tmp/bench.neigh6 "$why"
	loaded || insmod "$HOSTMETER_KO"
}
trap cleanup EXIT
: >"$why"

# Room for every station's flow and neighbour, which must outlive the
# whole run.
[ "$saved_max" -ge $((max * 2)) ] || echo $((max * 2)) >"$CT"/nf_conntrack_max
echo 3600 >"$CT"/nf_conntrack_udp_timeout
echo 3600 >"$CT"/nf_conntrack_udp_timeout_stream
# and the flowtable's hold of a still flow, past hostmeter-ft6's paced
# priming (49 s with 8,192 stations)
[ -z "$saved_ft_udp" ] || echo 3600 >"$FT_UDP"
echo $((max * 2 + 1024)) >/proc/sys/net/ipv4/neigh/default/gc_thresh3
# The stations' addresses and MACs as the router's neighbours (its DHCP
# server's leases would be), the far host's on the WAN side.
awk -v n="$max" 'BEGIN { for (k = 0; k < n; k++) { v = 1 + k
	printf "neigh replace 198.18.%d.%d lladdr 02:66:6c:00:%02x:%02x dev br-lan nud permanent\n",
		int(v / 256), v % 256, int(k / 256), k % 256 } }' >/tmp/bench.neigh
if ! { ip route add 198.18.0.0/15 dev br-lan &&
	"$IP" -batch /tmp/bench.neigh &&
	ip neigh replace "$FAR_IP" lladdr "$FAR_MAC" dev wan0 nud permanent; }; then
	fail "bench: routes and neighbours of $max stations"
	exit 0
fi

# The IPv6 half of the router, its firewall and the stations' neighbours:
# without it the IPv6 ways are left out, with a failure said.
dual_stack_up() {
	case $KVER in
	4.4.*) modprobe nf_conntrack_ipv6 && modprobe nf_tables_ipv6 || return 1 ;;
	esac
	command -v nft >/dev/null || { echo "no nft for the IPv6 firewall"; return 1; }
	echo $((max * 2 + 1024)) >/proc/sys/net/ipv6/neigh/default/gc_thresh3 &&
		ip addr add "$LAN6_GW/64" dev br-lan nodad &&
		ip addr add "$WAN6_GW/64" dev wan0 nodad &&
		sysctl -q -w net.ipv6.conf.all.forwarding=1 &&
		nft -f - <<-'EOF' &&
		table ip6 router6 {
			chain forward {
				type filter hook forward priority filter; policy drop;
				ct state established,related accept
				iifname "br-lan" oifname "wan0" accept
			}
		}
		EOF
		ip -6 route add "$STA6_NET" dev br-lan &&
		awk -v n="$max" 'BEGIN { for (k = 0; k < n; k++) { v = 1 + k
			printf "neigh replace 2001:db8:18::%x:%x lladdr 02:66:6c:00:%02x:%02x dev br-lan nud permanent\n",
				int(v / 65536), v % 65536, int(k / 256), k % 256 } }' >/tmp/bench.neigh6 &&
		"$IP" -batch /tmp/bench.neigh6 &&
		ip -6 neigh replace "$FAR_IP6" lladdr "$FAR_MAC" dev wan0 nud permanent
}

dual_stack_down() {
	nft delete table ip6 router6
	sysctl -q -w net.ipv6.conf.all.forwarding=0
	ip -6 neigh flush dev br-lan nud all
	ip -6 neigh del "$FAR_IP6" dev wan0
	ip -6 route del "$STA6_NET" dev br-lan
	ip addr del "$LAN6_GW/64" dev br-lan
	ip addr del "$WAN6_GW/64" dev wan0
	[ -z "$saved_gc6" ] || echo "$saved_gc6" >/proc/sys/net/ipv6/neigh/default/gc_thresh3
}

if [ -n "$v6" ] && ! dual_stack_up >>"$why" 2>&1; then
	fail "bench: the router dual-stack, its IPv6 firewall and $max IPv6 neighbours"
	sed 's/^/#   /' "$why" | tail -n 5
	: >"$why"
	dual_stack_down >/dev/null 2>&1
	v6=
fi

# A MIPS kernel that left its CP0 timer for the PIT hangs QEMU on this
# clock (tests/vm/bench/run): say so before it does.
case $(uname -m) in
mips*)
	ced=$(sed -n 's/^Clock Event Device: //p' /proc/timer_list)
	if [ "$ced" = MIPS ]; then
		pass "bench: the kernel ticks from the CP0 timer"
	else
		fail "bench: the kernel ticks from the CP0 timer, not '$ced'"
	fi
	;;
esac

rmmod hostmeter && unloaded || { fail "bench: rmmod hostmeter"; exit 0; }
# Translation and the first flows out of the way.
prime "$max"
send up "$max" "$PACKETS" >/dev/null
if [ -n "$v6" ]; then
	prime "$max" 6
	send up6 "$max" "$PACKETS" >/dev/null
fi

note "bench: ways $WAYS; sizes $SIZES; $ROUNDS rounds of $PACKETS packets each way"
t0=$(cut -d ' ' -f 1 /proc/uptime)
failed=0
for r in $(seq "$ROUNDS"); do
	for n in $SIZES; do
		for w in $WAYS; do
			has_way "$w" || continue
			if ! way_on "$w" "$n" >>"$why" 2>&1; then
				echo "round $r: $w on with $n stations failed" >>"$why"
				failed=$((failed + 1))
				way_off "$w" >/dev/null 2>&1
				continue
			fi
			# 4.4 gives a new meter element its counter from the atomic
			# per-CPU reserve, whose map a burst of some 30 new stations
			# outruns before its deferred work extends it; the counter's
			# clone then fails with a positive error, taken for success,
			# and the element's NULL counter oopses the kernel on its
			# next packet. Stations come a few at a time on a router.
			f=$(family "$w")
			case $w in
			nft-meter*) prime "$n" $f -w 16 ;;
			# The module's hook queues the packet that offloads a flow
			# (here the answer) for its thread, which takes 256 a
			# second; an IPv6 flow past that has no station (the
			# thread's walk knows none by its addresses), so the
			# answers come at most 200 a second.
			hostmeter-ft6)
				send up6 "$n" "$n" >/dev/null &&
					send down6 "$n" "$n" -w 50 -W 300 >/dev/null
				;;
			*) prime "$n" $f ;;
			esac
			case $w in
			flowtable | hostmeter-ft | flowtable6 | hostmeter-ft6)
				if ! ft_ready "$w" "$n"; then
					echo "round $r: $w with $n stations not offloaded" >>"$why"
					failed=$((failed + 1))
					way_off "$w" >/dev/null 2>&1
					continue
				fi
				;;
			esac
			case $w in
			hostmeter-ft*)
				counts=$(ft_counts "$f")
				t_ns=$(offl_ns) t_up=$(uptime_frac)
				;;
			esac
			for d in up down; do
				if v=$(rate "$d$f" "$n"); then
					note "bench rate $w $d $n $r $v"
				else
					failed=$((failed + 1))
				fi
			done
			case $w in
			hostmeter-ft*)
				if ! ft_counted "$w" "$n" "$counts"; then
					echo "round $r: $w with $n stations: the offloaded packets not counted" >>"$why"
					failed=$((failed + 1))
				elif ns=$(offl_ns) && [ -n "$t_ns" ]; then
					# from the priming's last credit to the measurement's
					note "bench thread $w $n $r $(awk -v a="$t_ns" -v b="$ns" -v t0="$t_up" \
						-v t1="$(uptime_frac)" 'BEGIN { printf "%.2f\n", (b - a) / (t1 - t0) / 1e7 }')"
				fi
				;;
			esac
			cmd=$(reader "$w")
			if [ "$n" = "$READ_AT" ] && [ -n "$cmd" ]; then
				# shellcheck disable=SC2086
				if ns=$(udp-rate time $cmd); then
					note "bench read $w $n $r $(awk -v ns="$ns" 'BEGIN { printf "%.1f\n", ns / 1e6 }')"
				else
					echo "round $r: $cmd failed" >>"$why"
					failed=$((failed + 1))
				fi
			fi
			if ! way_off "$w" >>"$why" 2>&1; then
				echo "round $r: $w off failed" >>"$why"
				failed=$((failed + 1))
			fi
		done
	done
done
note "bench: $(awk -v a="$t0" -v b="$(cut -d ' ' -f 1 /proc/uptime)" 'BEGIN { printf "%.0f", b - a }') s of guest time"
if [ "$failed" -eq 0 ]; then
	pass "bench: every way measured in every round"
else
	fail "bench: every way measured in every round ($failed failed)"
	sed 's/^/#   /' "$why" | tail -n 20
fi
exit 0
