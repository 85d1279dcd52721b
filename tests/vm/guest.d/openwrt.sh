#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# The OpenWrt package's init script, run as OpenWrt runs it, with the real
# station events: /etc/init.d/hostmeter under stand-ins for /etc/rc.common,
# /lib/functions.sh and procd (../openwrt/), which run the instances it
# declares. Its hotplug daemon hands a new station's online and offline
# events to the example /etc/hotplug.d/hostmeter/ script and to scripts of
# ours (one records its environment, one fails, one hangs); its metrics
# instance serves the station's counters, and so does the rpcd plugin
# behind the LuCI page. A reload after a change of
# /etc/config/hostmeter starts the changed instance again; stop ends both.
# Leaves nothing of OpenWrt behind.
. /lib/hostmeter-vm/lib.sh

# Its own time, on the clock that the jump below does not move.
started=$(cut -d . -f 1 /proc/uptime)
files=/lib/hostmeter-vm/openwrt
T=/tmp/openwrt-test
MAC=02:48:50:4c:55:47
STA_IP=192.0.2.77
PORT=9101
PROCD_STATE=/var/run/procd-stand-in
export PROCD_STATE
state=$PROCD_STATE/hostmeter
# What this script adds, removed at its end.
added="/etc/rc.common /lib/functions.sh /lib/functions/procd.sh /etc/init.d/hostmeter
	/etc/init.d/hostmeter-boot	/etc/config/hostmeter /etc/hotplug.d/hostmeter /usr/sbin/hostmeterctl
	/usr/share/hostmeter /usr/bin/uci /sbin/fw4 /var/run/uci-stand-in /etc/modules.d /etc/uci-defaults"

cleanup() {
	[ -x /etc/init.d/hostmeter ] && /etc/init.d/hostmeter stop >/dev/null 2>&1
	ip netns del hpsta 2>/dev/null
	ip link del hp0 2>/dev/null
	ip netns del bootsta 2>/dev/null
	ip link del bt0 2>/dev/null
	loaded || modprobe hostmeter
	[ -n "$syslogd_pid" ] && kill "$syslogd_pid" && rm -f /dev/log
	# shellcheck disable=SC2086
	rm -rf $added "$T" "$PROCD_STATE"
	nft delete table inet fw4 2>/dev/null
	rmdir /lib/functions /etc/init.d /etc/config /etc/hotplug.d /usr/share 2>/dev/null
}
trap cleanup EXIT

for f in $added; do
	if [ -e "$f" ]; then
		fail "openwrt: setup: $f is already there"
		added=
		exit 1
	fi
done
mkdir -p "$T" /lib/functions /etc/init.d /etc/config /etc/hotplug.d/hostmeter /usr/sbin
cp "$files/rc.common" /etc/rc.common
cp "$files/functions.sh" /lib/functions.sh
cp "$files/procd.sh" /lib/functions/procd.sh
cp "$files/hostmeter.init" /etc/init.d/hostmeter
cp "$files/hostmeter.boot" /etc/init.d/hostmeter-boot
mkdir -p /usr/share/hostmeter
cp "$files/hostmeter.module" /usr/share/hostmeter/module.sh
cp "$files/hostmeter.hotplug" /etc/hotplug.d/hostmeter/10-log
ln -s "$(command -v hostmeterctl)" /usr/sbin/hostmeterctl
chmod 0755 /etc/rc.common /etc/init.d/hostmeter /etc/init.d/hostmeter-boot /etc/hotplug.d/hostmeter/10-log
# The package's configuration, with a short script time and the endpoint on;
# IPv6 metering as the module is loaded now (another value would reload it).
ipv6_was=0
[ "$(cat /sys/module/hostmeter/parameters/ipv6 2>/dev/null)" = Y ] && ipv6_was=1
sed -e "s/option script_timeout .*/option script_timeout '1'/" \
	-e "s/option metrics_listen .*/option metrics_listen '127.0.0.1:$PORT'/" \
	-e "s/option ipv6 .*/option ipv6 '$ipv6_was'/" \
	"$files/hostmeter.config" >/etc/config/hostmeter
# Our scripts beside the example: one records, one fails, one hangs.
cat >/etc/hotplug.d/hostmeter/20-record <<REC
#!/bin/sh
echo "\$ACTION \$MACADDR \${IPADDR-none}" >>$T/record
REC
printf '#!/bin/sh\nexit 3\n' >/etc/hotplug.d/hostmeter/30-fail
printf '#!/bin/sh\nsleep 100\n' >/etc/hotplug.d/hostmeter/40-hang
chmod 0755 /etc/hotplug.d/hostmeter/*
# The example logs through syslog: a syslogd of ours keeps it in a file.
syslogd_pid=
if [ ! -e /dev/log ] && command -v syslogd >/dev/null; then
	syslogd -n -O "$T/syslog" &
	syslogd_pid=$!
	wait_until 10 test -S /dev/log || note "openwrt: syslogd made no /dev/log"
fi

# ---- start ----------------------------------------------------------------
param() { grep -qx -- "$2" "$state/$1/params"; }
# A process that has not ended (a zombie has, until it is reaped).
alive() { _st=$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null) && [ -n "$_st" ] && [ "$_st" != Z ]; }
running() { [ -r "$state/$1/pid" ] && alive "$(cat "$state/$1/pid")"; }
logged() { grep -q -- "$2" "$state/$1/log" 2>/dev/null; }

/etc/init.d/hostmeter start
check "openwrt: init start: the hotplug instance runs the daemon, respawning, its output logged" \
	eval 'running hotplug &&
	param hotplug "command /usr/sbin/hostmeterctl events --hotplug --dev br-lan --script-timeout 1 --apply" &&
	param hotplug "respawn " && param hotplug "stdout 1" && param hotplug "stderr 1"'
check "openwrt: init start: the metrics instance serves the configured address" \
	eval "running metrics && param metrics 'command /usr/sbin/hostmeterctl metrics --listen 127.0.0.1:$PORT' &&
	param metrics 'respawn '"
check "openwrt: init start: a change of /etc/config/hostmeter reloads the service" \
	grep -qx "config.change hostmeter" "$state/triggers"

# ---- a station comes ----------------------------------------------------------
wait_until 10 logged hotplug "listening for station events" ||
	note "openwrt: the daemon did not say it listens: $(cat "$state/hotplug/log")"
ip netns add hpsta &&
	ip -n hpsta link set lo up &&
	ip link add hp0 type veth peer name eth0 netns hpsta &&
	ip link set hp0 master br-lan &&
	ip link set hp0 up &&
	ip -n hpsta link set eth0 address "$MAC" &&
	ip -n hpsta addr add "$STA_IP/24" dev eth0 &&
	ip -n hpsta link set eth0 up &&
	ip -n hpsta route add default via "$LAN_GW" ||
	fail "openwrt: setup: a station on br-lan"
in_ns hpsta ping -c 2 -W 2 "$WAN_IP" >/dev/null 2>&1
recorded() { grep -qx "$1" "$T/record" 2>/dev/null; }
check "openwrt: hotplug: online runs the scripts with ACTION, MACADDR and IPADDR" \
	wait_until $((10 * VM_SLOW)) recorded "online $MAC $STA_IP"
logs() { grep -qF -e "hostmeter: station $MAC ($STA_IP) $1" "$T/syslog" 2>/dev/null; }
if [ -n "$syslogd_pid" ]; then
	check "openwrt: hotplug: the example script logs the station" wait_until 5 logs online
else
	note "openwrt: no syslogd of ours, the example's log line is not checked"
fi
check "openwrt: hotplug: a failing and a hanging script are reported, the next one runs" \
	eval 'logged hotplug "30-fail failed with status 3 (online $MAC)" &&
	wait_until $((5 * VM_SLOW)) logged hotplug "40-hang ran past 1 s and was killed (online $MAC)"'

# ---- its counters, scraped ------------------------------------------------------
line=$(grep -i "^$MAC " /proc/mac)
up=$(echo "$line" | awk '{ print $3 }')
counter="hostmeter_station_transmit_bytes_total{mac=\"$MAC\",family=\"ipv4\"}"
check "openwrt: metrics: the station's upload counter is its report's" \
	eval 'hostmeterctl metrics | grep -qx "$counter $up"'
if command -v wget >/dev/null; then
	scraped() { wget -q -O - "http://127.0.0.1:$PORT/metrics" 2>/dev/null | grep -qx "$counter $up"; }
	check "openwrt: metrics: the endpoint serves it" wait_until $((10 * VM_SLOW)) scraped
else
	note "openwrt: no wget here, the endpoint is not asked"
fi

# ---- the rpcd plugin of the LuCI page, as rpcd runs it ---------------------------
check "openwrt: rpcd: the plugin's stations show the station's report counters" \
	eval 'echo "{}" | sh "$files/hostmeter.rpcd" call stations --state "$T/rpcd.last" |
		grep -qi "\"mac\": \"$MAC\", .*\"up_bytes\": $up,"'

# ---- reload after a change ------------------------------------------------------
metrics_pid=$(cat "$state/metrics/pid")
hotplug_pid=$(cat "$state/hotplug/pid")
sed -i "s/option script_timeout .*/option script_timeout '2'/" /etc/config/hostmeter
/etc/init.d/hostmeter reload
check "openwrt: init reload: the changed instance starts again, the other runs on" \
	eval 'running hotplug && [ "$(cat "$state/hotplug/pid")" != "$hotplug_pid" ] &&
	param hotplug "command /usr/sbin/hostmeterctl events --hotplug --dev br-lan --script-timeout 2 --apply" &&
	wait_until 5 eval "! alive $hotplug_pid" &&
	[ "$(cat "$state/metrics/pid")" = "$metrics_pid" ] && running metrics'
rm /etc/hotplug.d/hostmeter/40-hang

# ---- the station goes --------------------------------------------------------------
wait_until 10 logged hotplug "listening for station events"
ip netns del hpsta
ip link del hp0 2>/dev/null
# Past the idle limit at once: the next sweep forgets it.
date -s "@$(($(date +%s) + 120))" >/dev/null
check "openwrt: hotplug: offline runs them with the address the station had" \
	wait_until $((45 * VM_SLOW)) recorded "offline $MAC $STA_IP"
[ -n "$syslogd_pid" ] &&
	check "openwrt: hotplug: the example script logs it going" wait_until 5 logs offline

# ---- stop --------------------------------------------------------------------------------
hotplug_pid=$(cat "$state/hotplug/pid")
/etc/init.d/hostmeter stop
gone() { ! alive "$hotplug_pid" && ! alive "$metrics_pid"; }
check "openwrt: init stop: both instances end" wait_until $((5 * VM_SLOW)) gone

# ---- max_stations ----------------------------------------------------------------------
# Set at start: in place, or by loading the module again; back as it was after.
param=/sys/module/hostmeter/parameters/max_stations
yn() { [ "$1" = 1 ] && echo Y || echo N; }
set_max() { sed -i "s/option max_stations .*/option max_stations '$1'/" /etc/config/hostmeter; }
set_ipv6() { sed -i "s/option ipv6 .*/option ipv6 '$1'/" /etc/config/hostmeter; }
if [ -e "$param" ]; then
	was=$(cat "$param")
	# ipv6 flipped in the same reload: the option reaches the module too.
	p6=/sys/module/hostmeter/parameters/ipv6
	set_max 1000
	set_ipv6 $((1 - ipv6_was))
	/etc/init.d/hostmeter start >"$T/start.err" 2>&1
	check "openwrt: init start: max_stations and ipv6 reach the module" \
		eval '[ "$(cat "$param") $(cat "$p6")" = "1000 $(yn $((1 - ipv6_was)))" ] && loaded && running hotplug'
	set_max "$was"
	set_ipv6 "$ipv6_was"
	/etc/init.d/hostmeter start >>"$T/start.err" 2>&1
	/etc/init.d/hostmeter stop
	check "openwrt: init start: max_stations and ipv6 set back" \
		eval '[ "$(cat "$param") $(cat "$p6")" = "$was $(yn "$ipv6_was")" ] && loaded'
else
	set_max 1000
	/etc/init.d/hostmeter start >"$T/start.err" 2>&1
	check "openwrt: init start: max_stations on a module without it is reported, the service runs" \
		eval 'grep -q "has no max_stations parameter" "$T/start.err" && running hotplug && loaded'
	/etc/init.d/hostmeter stop
fi
# ---- boot: loaded once, as configured; a block remembered before it holds from the first packet
# As at boot, with the package's ipv6 '1': the configuration holds the
# block, kmodloader loads the module (S10) from the line that the package's
# uci-defaults script wrote at its install (before kmod-hostmeter's bare
# one), hostmeter-boot runs (S11), and
# only then does the station's port come up (the network starts after it),
# and the init script after that (S95). Neither script loads the module
# again: the report's value, which a load starts from 0, stays.
BOOT_MAC=02:48:50:4c:55:48
BOOT_IP=192.0.2.78
line=/etc/modules.d/59-hostmeter
report() { cut -d ' ' -f 3 /proc/hostmeter_report 2>/dev/null; }
mark() { printf '%s' "$1" >/proc/hostmeter_report; }
# boot MARK: S10's kmodloader (what it loaded in $kmodloaded), then S11.
boot() {
	sh "$files/kmodloader"
	kmodloaded=$(loaded && params)
	mark "$1"
	/etc/init.d/hostmeter-boot start
}
params() { echo "$(cat /sys/module/hostmeter/parameters/ipv6) $(cat /sys/module/hostmeter/parameters/bridge)"; }
set_ipv6 1
set_max ''
rmmod hostmeter
rm -f "$line"
# kmod-hostmeter's own line (its AutoLoad), which loads it with the defaults.
mkdir -p /etc/modules.d && echo hostmeter >/etc/modules.d/60-hostmeter
hostmeterctl deny "$BOOT_MAC" 2>"$T/deny.err"
check "openwrt: deny without the module keeps the block for its load" \
	eval 'grep -q "kept for its load" "$T/deny.err" && hostmeterctl denied | grep -qi "^$BOOT_MAC "'
# The package's install runs its uci-defaults script as OpenWrt does: sourced, in a subshell.
mkdir -p /etc/uci-defaults
cp "$files/hostmeter.defaults" /etc/uci-defaults/hostmeter
(cd /etc/uci-defaults && . ./hostmeter) >"$T/defaults.err" 2>&1
expect "openwrt: the uci-defaults script writes kmodloader's line with the configured parameters" \
	"$(cat "$line" 2>&1)" "hostmeter ipv6=1 bridge=br-lan"
boot 4242 >"$T/boot.err" 2>&1
expect "openwrt: kmodloader loads the module with the configured ipv6 and bridge" "$kmodloaded" "Y br-lan"
ip netns add bootsta &&
	ip -n bootsta link set lo up &&
	ip link add bt0 type veth peer name eth0 netns bootsta &&
	ip -n bootsta link set eth0 address "$BOOT_MAC" &&
	ip -n bootsta addr add "$BOOT_IP/24" dev eth0 &&
	ip -n bootsta link set eth0 up &&
	ip -n bootsta route add default via "$LAN_GW" &&
	ip link set bt0 master br-lan &&
	ip link set bt0 up ||
	fail "openwrt: setup: a station on br-lan"
boot_pings() { in_ns bootsta ping -q -c "$1" -W 2 "$WAN_IP" 2>/dev/null | sed -n 's/.* \([0-9]*\) packets received.*/\1/p'; }
check "openwrt: a station blocked before the boot gets no packet forwarded, from its first on" \
	eval '[ "$(boot_pings 3)" = 0 ] && [ "$(ct_count "$BOOT_IP")" = 0 ] && ! grep -qi "^$BOOT_MAC " /proc/mac'
hostmeterctl allow "$BOOT_MAC"
check "openwrt: allowed, it passes" eval '[ "$(boot_pings 2)" = 2 ]'
/etc/init.d/hostmeter start >>"$T/boot.err" 2>&1
expect "openwrt: boot: hostmeter-boot and the init script leave kmodloader's module loaded" \
	"$(report) $(params)" "4242 Y br-lan"
# A changed ipv6 loads it again, once, and the next boot's line follows.
set_ipv6 0
/etc/init.d/hostmeter start >>"$T/boot.err" 2>&1
expect "openwrt: init start: a changed ipv6 loads the module again, and kmodloader's line follows" \
	"$(report) $(params) $(cat "$line")" "0 N br-lan hostmeter ipv6=0 bridge=br-lan"
mark 4243
/etc/init.d/hostmeter start >>"$T/boot.err" 2>&1
/etc/init.d/hostmeter-boot start >>"$T/boot.err" 2>&1
expect "openwrt: init start: once: the next starts leave it loaded" "$(report) $(params)" "4243 N br-lan"
/etc/init.d/hostmeter stop
rmmod hostmeter
boot 4244 >>"$T/boot.err" 2>&1
/etc/init.d/hostmeter start >>"$T/boot.err" 2>&1
expect "openwrt: the next boot loads it once, as changed" "$kmodloaded $(report) $(params)" "N br-lan 4244 N br-lan"
/etc/init.d/hostmeter stop
ip netns del bootsta
ip link del bt0 2>/dev/null
[ -s "$T/boot.err" ] && note "openwrt: the boot's scripts said: $(cat "$T/boot.err")"
# The module as it was before the boot.
set_ipv6 "$ipv6_was"
mark 0
if [ "$(cat /sys/module/hostmeter/parameters/ipv6)" != "$(yn "$ipv6_was")" ] ||
	{ [ -n "${was:-}" ] && [ "$(cat "$param")" != "$was" ]; }; then
	rmmod hostmeter && modprobe hostmeter ipv6="$ipv6_was" ${was:+max_stations="$was"}
fi

# ---- offload_accounting ------------------------------------------------------------------
acct=/proc/sys/net/netfilter/nf_conntrack_acct
set_offload() { sed -i "s/option offload_accounting .*/option offload_accounting '$1'/" /etc/config/hostmeter; }
# Where the kernel has flowtables, fw4 too: its flowtable as fw4 declared it
# before 2024 (no counter flag), a stand-in /sbin/fw4 and uci's.
has_counter() { nft list flowtable inet fw4 ft 2>/dev/null | grep -qx '[[:space:]]*counter'; }
section() { uci -q get "firewall.hostmeter$1"; }
fw4=
if [ -w "$acct" ] && [ -e /proc/hostmeter_offload ] && command -v nft >/dev/null &&
	modprobe nf_flow_table_inet && nft -f - <<-EOF
	table inet fw4 {
		flowtable ft { hook ingress priority 0; devices = { lan1, wan0 }; }
	}
	EOF
then
	fw4=1
	mkdir -p /usr/share/hostmeter
	cp "$files/hostmeter.firewall" /usr/share/hostmeter/firewall.include
	cp "$files/uci" /usr/bin/uci
	printf '#!/bin/sh\nexit 0\n' >/sbin/fw4
	chmod 0755 /usr/share/hostmeter/firewall.include /usr/bin/uci /sbin/fw4
fi
if [ -w "$acct" ]; then
	acct_was=$(cat "$acct")
	echo 0 >"$acct"
	set_offload 1
	/etc/init.d/hostmeter start >"$T/start.err" 2>&1
	check "openwrt: init start: offload_accounting turns conntrack accounting on" \
		eval '[ "$(cat "$acct")" = 1 ] && running hotplug'
	if [ -n "$fw4" ]; then
		check "openwrt: init start: offload_accounting gives fw4's flowtable the counter flag" has_counter
		expect "openwrt: init start: and makes that a script include of the firewall" \
			"$(section) $(section .type) $(section .path) $(section .fw4_compatible)" \
			"include script /usr/share/hostmeter/firewall.include 1"
		/etc/init.d/hostmeter start >>"$T/start.err" 2>&1
		nft delete table inet fw4
		sh /usr/share/hostmeter/firewall.include >>"$T/start.err" 2>&1
		rc=$?
		check "openwrt: the include passes quietly where the flag is set and without a flowtable" \
			eval '[ "$rc" = 0 ] && [ ! -s "$T/start.err" ]'
		set_offload 0
		/etc/init.d/hostmeter start >>"$T/start.err" 2>&1
		check "openwrt: init start: offload_accounting off removes the include" eval '! section'
	fi
	/etc/init.d/hostmeter stop
	set_offload 0
	echo "$acct_was" >"$acct"
fi
note "openwrt.sh took $(($(cut -d . -f 1 /proc/uptime) - started)) s"
