# SPDX-License-Identifier: GPL-2.0
#
# router.sh - a router as a kselftest builds one, and hostmeter on it:
# counters to the byte, the report, connection counts, the deny list,
# the report setting, br-lan re-created, aging and station events.
# Leaves the router up and the module loaded.
. /lib/hostmeter-vm/lib.sh

# ---- The router --------------------------------------------------------

# The firewall through nft, or through iptables where the guest has no nft
# (big-endian MIPS): the same rules either way. 4.4 has IPv4 modules of its
# own, some of which it would load by alias.
if command -v nft >/dev/null; then
	firewall_modules="nft_chain_nat nft_masq nft_ct"
	modules_4_4="nf_tables_ipv4 nft_meta nft_chain_nat_ipv4 nft_masq_ipv4 nft_ct"
else
	firewall_modules="iptable_filter iptable_nat xt_conntrack xt_MASQUERADE"
	modules_4_4="iptable_filter iptable_nat xt_conntrack ipt_MASQUERADE"
fi
case $KVER in
4.4.*) firewall_modules="nf_conntrack_ipv4 $modules_4_4" ;;
esac
for m in crc32c_generic bridge veth nf_conntrack_netlink $firewall_modules; do
	modprobe "$m" || fail "setup: modprobe $m"
done

bridge_up() {
	ip link add br-lan type bridge forward_delay 0 &&
		ip addr add "$LAN_GW/24" dev br-lan &&
		for s in $(sta_names); do
			ip link set "lan${s#sta}" master br-lan || return 1
		done &&
		ip link set br-lan up
}

router_up() {
	for s in $(sta_names); do
		n=${s#sta}
		ip netns add "$s" &&
			ip -n "$s" link set lo up &&
			ip link add "lan$n" type veth peer name eth0 netns "$s" &&
			ip link set "lan$n" up &&
			ip -n "$s" link set eth0 address "$(sta_mac "$s")" &&
			ip -n "$s" addr add "$(sta_ip "$s")/24" dev eth0 &&
			ip -n "$s" link set eth0 up &&
			ip -n "$s" route add default via "$LAN_GW" || return 1
	done
	bridge_up || return 1
	ip netns add wan &&
		ip -n wan link set lo up &&
		ip link add wan0 type veth peer name eth0 netns wan &&
		ip addr add "$WAN_GW/24" dev wan0 &&
		ip link set wan0 up &&
		ip -n wan addr add "$WAN_IP/24" dev eth0 &&
		ip -n wan link set eth0 up || return 1
	# The WAN host has no route back to the LAN: only NAT answers.
	sysctl -q -w net.ipv4.ip_forward=1 || return 1
	if ! command -v nft >/dev/null; then
		iptables -P FORWARD DROP &&
			iptables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT &&
			iptables -A FORWARD -i br-lan -o wan0 -j ACCEPT &&
			iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE
		return
	fi
	nft -f - <<-'EOF'
	table ip router {
		chain forward {
			type filter hook forward priority filter; policy drop;
			ct state established,related accept
			iifname "br-lan" oifname "wan0" accept
		}
		# before 4.18 NAT translates the replies only with both nat hooks
		chain prerouting {
			type nat hook prerouting priority dstnat; policy accept;
		}
		chain postrouting {
			type nat hook postrouting priority srcnat; policy accept;
			oifname "wan0" masquerade
		}
	}
	EOF
}

if ! router_up; then
	fail "setup: router with br-lan, three stations, WAN, NAT and firewall"
	exit 1
fi
for s in $(sta_names); do
	[ "$(pings "$s" 1 56)" = 1 ] || fail "setup: $s reaches the WAN host"
done
# Their conntrack entries would count as connections: start from none.
ct_flush

# Station events on br-lan, from load on: iwevent, the wireless tools'
# listener, and wext-events for the payload, which iwevent cannot decode
# on a device without wireless extensions of its own.
iwevent >/tmp/iwevent.log 2>&1 &
listeners=$!
wext-events >/tmp/wext.log 2>/tmp/wext.err &
listeners="$listeners $!"
wait_until 5 grep -qs listening /tmp/wext.err
wait_until 5 grep -qs Waiting /tmp/iwevent.log

# ---- Load --------------------------------------------------------------

check "load: modprobe hostmeter (pulls nf_conntrack)" modprobe hostmeter
# A module's BTF that the kernel cannot take fails its load or is dropped.
[ -z "$VM_BTF" ] || check "load: the kernel took the module's BTF (/sys/kernel/btf/hostmeter)" \
	[ -e /sys/kernel/btf/hostmeter ]
# The report walks nf_conntrack's table: the module must hold it loaded.
# Nothing else references it on a uniprocessor 4.4 kernel.
expect "load: modinfo shows 'depends: nf_conntrack'" \
	"$(modinfo hostmeter | sed -n 's/^depends: *//p')" nf_conntrack
check "load: hostmeter is one of nf_conntrack's holders" \
	[ -e /sys/module/nf_conntrack/holders/hostmeter ]
conntrack_stays() { ! rmmod nf_conntrack 2>/dev/null && grep -q '^nf_conntrack ' /proc/modules; }
check "load: rmmod nf_conntrack is refused while hostmeter is loaded" conntrack_stays
expect "report: no stations, only the 117-byte header" \
	"$(wc -c </proc/mac) $(head -n 1 /proc/mac)" "117 $REPORT_HEADER"
expect "files: /proc/mac 0444, /proc/hostmeter_report 0644" \
	"$(stat -c '%a' /proc/mac) $(stat -c '%a' /proc/hostmeter_report)" "444 644"
check "presence: the thread finds br-lan" \
	wait_until 10 klog_has "Find dev name[br-lan]"

# ---- Counting ----------------------------------------------------------

# conntrack forgets an echo flow 30 s after its last packet, which a slow
# guest can take to reach the checks of its count: kept for the section.
ICMP_TIMEOUT=/proc/sys/net/netfilter/nf_conntrack_icmp_timeout
icmp_timeout=$(cat "$ICMP_TIMEOUT" 2>/dev/null)
[ -n "$icmp_timeout" ] && echo 600 >"$ICMP_TIMEOUT"
# station, echo requests, data bytes: the IPv4 length is the data bytes
# plus 28, both ways. sta1 before sta3: in their shared chain the newer
# record comes first.
traffic="sta1 3 100
sta2 2 1000
sta3 4 56"
echo "$traffic" | while read -r s n size; do
	expect "traffic: $s gets $n of $n echo replies" "$(pings "$s" "$n" "$size")" "$n"
done

report_now() {
	echo "$REPORT_HEADER"
	for s in sta2 sta3 sta1; do
		set -- $(echo "$traffic" | awk -v s="$s" '$1 == s { print $2, $3 }')
		b=$(($1 * ($2 + 28)))
		report_line "$(sta_mac "$s")" "$(sta_ip "$s")" "$b" "$1" "$b" "$1" \
			"$(ct_count "$(sta_ip "$s")")"
	done
}
expect "report: bytes and packets both ways, hash order, newest first in a chain" \
	"$(cat /proc/mac)" "$(report_now)"
record report "$(cat /proc/mac)"
expect "report: one ping each, one tracked connection each as $CT_LISTER lists" \
	"$(for s in $(sta_names); do ct_count "$(sta_ip "$s")"; done | tr '\n' ' ')" "1 1 1 "
# The module's work item prints a new station's line moments after its
# first packet.
for s in $(sta_names); do
	wait_until 5 klog_has "sta[$(sta_mac "$s")] online"
	expect "log: one 'sta[$(sta_mac "$s")] online'" \
		"$(klog_count "sta[$(sta_mac "$s")] online")" 1
done

# ---- Connections --------------------------------------------------------

# TCP connections held open towards the WAN host: sta1 three, sta2 one,
# sta3 none. Every nc reads a FIFO that nobody writes, so none ends.
ct_flush
[ -n "$icmp_timeout" ] && echo "$icmp_timeout" >"$ICMP_TIMEOUT"
mkfifo /tmp/hold
exec 7<>/tmp/hold
held=
port=7000
for c in sta1 sta1 sta1 sta2; do
	port=$((port + 1))
	"$IP" netns exec wan nc -l -p "$port" </tmp/hold >/dev/null &
	held="$held $!"
	wait_until 5 listening wan "$port"
	"$IP" netns exec "$c" nc "$WAN_IP" "$port" </tmp/hold >/dev/null &
	held="$held $!"
done
established() { [ "$(ct_list -p tcp --state ESTABLISHED | wc -l)" -ge 4 ]; }
check "connections: four TCP connections established" wait_until 10 established
conns() {
	for s in $(sta_names); do
		printf '%s ' "$(report_of "$s" | awk '{ print $7 }')"
	done
}
ct_conns() {
	for s in $(sta_names); do
		printf '%s ' "$(ct_count "$(sta_ip "$s")")"
	done
}
expect "connections: counts as $CT_LISTER lists them" "$(conns)" "$(ct_conns)"
expect "connections: sta1 3, sta2 1, sta3 0" "$(conns)" "3 1 0 "
record connections "$(conns)"
exec 7>&-
# shellcheck disable=SC2086
{ kill $held; wait $held; } 2>/dev/null
# sta2's last FIN or ACK of its held connection must not land in a row below.
sta2_closed() { [ "$(ct_list -s "$(sta_ip sta2)" -p tcp | grep -c -v TIME_WAIT)" = 0 ]; }
check "connections: sta2's held connection closed" wait_until $((10 * VM_SLOW)) sta2_closed

# ---- Deny list ---------------------------------------------------------

# reaching: for each station, 1 if its ping gets its reply, 0 if not
reaching() {
	for s in $(sta_names); do
		printf '%s ' "$(pings "$s" 1 56)"
	done
}
up_pkts() { report_of "$1" | awk '{ print $4 }'; }

sta2_pkts=$(up_pkts sta2)
# the text written (one write), its length, then which of sta1, sta2 and
# sta3 reach the WAN after it. The length alone picks the command.
while read -r text n want; do
	expect "deny: '$text' returns $n" "$(proc_write /proc/mac "$text")" "$n"
	was=$(up_pkts sta2)
	expect "deny: after '$text' sta1 sta2 sta3 reach the WAN: $want" \
		"$(reaching)" "$(echo "$want" | tr , ' ') "
	moved=$(($(up_pkts sta2) - was))
	case $want in
	*,0,*) expect "deny: after '$text' sta2's dropped packet is not counted" "$moved" 0 ;;
	*) check "deny: after '$text' sta2's packet is counted ($moved)" [ "$moved" -ge 1 ] ;;
	esac
done <<-'EOF'
	021a2b3c4d51\n 13 1,0,1
	021A2B3C4D5E12345678 20 1,0,1
	02:1A:2B:3C:4D:5E\n 18 1,0,1
	021a2B3c4F5cxxxxxxx 19 1,0,0
	021A2B3C4D51-------\n\n 21 1,1,0
	021A2B3C4F5Cxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n 41 1,1,1
	EOF
# sta2 was dropped in four rows and passed in two.
record deny "$(($(up_pkts sta2) - sta2_pkts)) of sta2's packets counted while it was denied and allowed"

# ---- Report setting ----------------------------------------------------

expect "setting: reads 0 after load" "$(cat /proc/hostmeter_report)" "hostmeter report 0"
# the text written, the count it returns, the value read back
while read -r text n value; do
	expect "setting: '$text' returns $n and reads $value" \
		"$(proc_write /proc/hostmeter_report "$text") $(cat /proc/hostmeter_report)" \
		"$n hostmeter report $value"
	check "setting: logs 'hostmeter_report change:$value.'" \
		klog_has "hostmeter_report change:$value."
done <<-'EOF'
	5\n 2 5
	4294967295 10 -1
	12abc 5 12
	-7 2 0
	EOF

# ---- br-lan re-created, aging, station events ----------------------------

# The module holds the bridge it found: deleting it must not wait for us.
check "bridge: br-lan deleted while loaded" timeout 20 "$IP" link del br-lan
check "bridge: br-lan re-created" bridge_up
# The router lost its neighbours with the old bridge: the stations ask
# again, so that a reply towards them finds its ARP entry.
for s in $(sta_names); do
	ip -n "$s" neigh flush all
done

# Every station is silent from here on; the clock jumps past the idle
# limit and the next sweep (every 30 s) removes all three.
date -s "@$(($(date +%s) + 120))" >/dev/null
offline() { [ "$(dmesg | grep -c 'offline$')" -ge 3 ]; }
check "aging: a sweep removes idle stations" wait_until 45 offline
expect "aging: offline lines in hash order, newest first in a chain" \
	"$(dmesg | sed -n 's/.*\(sta\[.*\] offline\)$/\1/p' | tr '\n' ' ')" \
	"$(for s in sta2 sta3 sta1; do printf 'sta[%s] offline ' "$(sta_mac "$s")"; done)"
expect "aging: the report is empty again" "$(cat /proc/mac)" "$REPORT_HEADER"
record aging "$(dmesg | sed -n 's/.*\(sta\[.*\] o[fn]*line\)$/\1/p')"
expect "bridge: the re-created br-lan is found again" \
	"$(klog_count "Find dev name[br-lan]")" 2

# A station back after aging starts from zero with a new online line.
expect "aging: sta1 back" "$(pings sta1 1 100)" 1
expect "aging: sta1 starts again from zero" \
	"$(report_of sta1 | awk '{ print $3, $4, $5, $6 }')" "128 1 128 1"
# Connection counts from here on depend on how long entries lived.
record back "$(awk '{ print $1, $2, $3, $4, $5, $6 }' /proc/mac)"
wait_until 5 klog_reaches "sta[$(sta_mac sta1)] online" 2
expect "log: sta1 online again" "$(klog_count "sta[$(sta_mac sta1)] online")" 2

# Every event is 32 bytes: the code, the six address bytes, 25 zeros.
event() {
	printf 'br-lan 0x8c02 32 0 %02x %s' "$1" "$(echo "$2" | tr 'A-F:' 'a-f ')"
	printf ' 00%.0s' $(seq 25)
	echo
}
events_want() {
	for s in sta1 sta2 sta3; do event 4 "$(sta_mac "$s")"; done
	for s in sta2 sta3 sta1; do event 5 "$(sta_mac "$s")"; done
	event 4 "$(sta_mac sta1)"
}
seven_events() { [ "$(wc -l </tmp/wext.log)" -ge 7 ]; }
wait_until 10 seven_events
expect "events: online (4) and offline (5) station events on br-lan, 32 bytes each" \
	"$(cat /tmp/wext.log)" "$(events_want)"
record events "$(cat /tmp/wext.log)"
expect "events: iwevent receives each as a custom event on br-lan" \
	"$(grep -c 'br-lan *Custom driver event:' /tmp/iwevent.log)" 7
# shellcheck disable=SC2086
{ kill $listeners; wait $listeners; } 2>/dev/null
exit 0
