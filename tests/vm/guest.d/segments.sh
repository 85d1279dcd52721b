#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# segments.sh - bulk TCP through the router counted by the segments, on
# malta-le-4.4 and stock. sta1 downloads 4,000,000 bytes from an HTTP
# server in the WAN namespace, then uploads as many to it; veth hands the
# sender's GSO skbs on whole, as GRO does a real NIC's, so the hook sees
# aggregates of many segments. For each transfer and each direction:
#
# - the packets counted equal the segments the receiving host's IPv4 took
#   in: the sum of IpExt's In*Pkts in /proc/net/netstat, which counts each
#   segment of an aggregate (TcpInSegs counts the aggregate once);
# - the bytes are the segments' IPv4 lengths: the payload (4,000,000 in
#   the data's direction) plus 52 bytes of IPv4 and TCP headers (with
#   timestamps) per packet, plus at most 1 KiB for the HTTP request or
#   response headers and the SYN's options, plus what the sender
#   retransmitted (a retransmission is a segment on the wire too, its
#   payload counted again: at most one MSS each).
. /lib/hostmeter-vm/lib.sh

runs_on segments stock malta-le-4.4 || exit 0
t_start=$(uptime_s)
SIZE=4000000
HDRS=52
SLACK=1024
PORT=8080
WWW=/tmp/segments-www

mkdir -p "$WWW/cgi-bin"
# no NUL bytes: busybox wget posts the file as a string
tr '\0' x </dev/zero | head -c "$SIZE" >"$WWW/big"
# the sink answers with the bytes it took in
printf '#!/bin/sh\nn=$(wc -c)\nprintf "Content-Type: text/plain\\r\\n\\r\\n%%s\\n" "$n"\n' \
	>"$WWW/cgi-bin/sink"
chmod +x "$WWW/cgi-bin/sink"
in_ns wan busybox httpd -f -p "$PORT" -h "$WWW" &
server=$!

# in_segs NS: the IPv4 packets NS took in, each segment of an aggregate
# counted (by their ECN codepoints)
in_segs() {
	in_ns "$1" cat /proc/net/netstat | awk '$1 == "IpExt:" {
		if (!h) { for (i = 2; i <= NF; i++) if ($i ~ /^In(NoECT|ECT1|ECT0|CE)Pkts$/) c[i] = 1; h = 1 }
		else { for (i in c) n += $i; print n } }'
}
# retrans NS: the TCP segments NS has retransmitted
retrans() {
	in_ns "$1" cat /proc/net/snmp | awk '$1 == "Tcp:" {
		if (!h) { for (i = 2; i <= NF; i++) if ($i == "RetransSegs") c = i; h = 1 }
		else print $c }'
}
MSS=1448
# sta1's up_bytes up_pkts down_bytes down_pkts
counters() { report_of sta1 | awk '{ print $3, $4, $5, $6 } END { if (!NR) print 0, 0, 0, 0 }'; }

# settled: the counts of both ways have reached the receivers; sets
# the differences since the marks
settled() {
	set -- $(counters) $(in_segs wan) $(in_segs sta1)
	d_up_bytes=$(($1 - m_up_bytes)) d_up=$(($2 - m_up))
	d_down_bytes=$(($3 - m_down_bytes)) d_down=$(($4 - m_down))
	d_wan=$(($5 - m_wan)) d_sta=$(($6 - m_sta))
	[ "$d_up" = "$d_wan" ] && [ "$d_down" = "$d_sta" ]
}

# mark: the counts a transfer starts from
mark() {
	set -- $(counters) $(in_segs wan) $(in_segs sta1) $(retrans sta1) $(retrans wan)
	m_up_bytes=$1 m_up=$2 m_down_bytes=$3 m_down=$4 m_wan=$5 m_sta=$6
	m_rt_up=$7 m_rt_down=$8
}

# extra BYTES PKTS PAYLOAD: what the bytes hold past payload and headers
extra() { echo $(($1 - $3 - HDRS * $2)); }
# in_slack EXTRA SENDER-RETRANSMITTED
in_slack() { [ "$1" -ge 0 ] && [ "$1" -le $((SLACK + MSS * $2)) ]; }

# transfer NAME UP_PAYLOAD DOWN_PAYLOAD CMD...: CMD prints the bytes that
# the receiver took in, which must be the payload
transfer() {
	xfer=$1 xfer_up=$2 xfer_down=$3
	shift 3
	# a record that cannot age out during the transfer, and its neighbour
	pings sta1 1 56 >/dev/null
	mark
	_got=$("$@" | tr -d " \r\n")
	if [ "$_got" != $((xfer_up + xfer_down)) ]; then
		fail "segments: $xfer: the transfer (${_got:-nothing} of $((xfer_up + xfer_down)) bytes taken in)"
		return
	fi
	pass "segments: $xfer: the transfer, all $_got bytes taken in"
	check "segments: $xfer: packets both ways equal the receivers' segments" wait_until 10 settled
	note "segments: $xfer: up $d_up packets, $d_up_bytes bytes, sta1 -> wan $d_wan segments; down $d_down packets, $d_down_bytes bytes, wan -> sta1 $d_sta segments"
	rt_up=$(($(retrans sta1) - m_rt_up)) rt_down=$(($(retrans wan) - m_rt_down))
	_x=$(extra "$d_up_bytes" "$d_up" "$xfer_up")
	check "segments: $xfer: up bytes are payload and headers of each segment ($_x over, $rt_up retransmitted)" in_slack "$_x" "$rt_up"
	_x=$(extra "$d_down_bytes" "$d_down" "$xfer_down")
	check "segments: $xfer: down bytes are payload and headers of each segment ($_x over, $rt_down retransmitted)" in_slack "$_x" "$rt_down"
}

if wait_until 10 listening wan "$PORT"; then
	url=http://$WAN_IP:$PORT
	download() { in_ns sta1 busybox wget -q -O - "$url/big" | wc -c; }
	upload() { in_ns sta1 busybox wget -q -O - --post-file "$WWW/big" "$url/cgi-bin/sink"; }
	transfer download 0 "$SIZE" download
	transfer upload "$SIZE" 0 upload
else
	fail "segments: an HTTP server in the WAN namespace"
fi
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$WWW"
note "segments: $(($(uptime_s) - t_start)) s"
exit 0
