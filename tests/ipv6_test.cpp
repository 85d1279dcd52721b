// SPDX-License-Identifier: GPL-2.0
//
// IPv6: the deny gate, which holds whatever `ipv6` says, and the metering
// that the parameter turns on.
#include "fixture.h"

namespace {

sim::Ipv6 ip6_of(const char *text)
{
	sim::Ipv6 a{};
	EXPECT_TRUE(sim::parse_ipv6(text, a)) << text;
	return a;
}

constexpr const char *sta = "02:00:00:00:00:11";
constexpr const char *sta_ip6 = "2001:db8:1::11";
constexpr const char *wan_ip6 = "2001:db8:2::2";

// The router of the fixture, reloaded with the ipv6 parameter of the test.
class Ipv6 : public Router {
protected:
	void reload(bool ipv6)
	{
		sim::unload();
		ASSERT_EQ(sim::load({ipv6 ? "ipv6=1" : "ipv6=0"}), 0);
		sim::clock_set(1000);
		sim::dmesg();
		sim::events();
	}

	static unsigned up6(const char *src, const char *saddr, std::uint32_t len,
			    std::uint8_t type = HM_PACKET_HOST, const char *in = "br-lan",
			    const char *daddr = wan_ip6)
	{
		sim::Packet6 p{in, in == std::string("br-lan") ? "eth0" : "br-lan", mac_of(src),
			       true, ip6_of(saddr), ip6_of(daddr), len, type};
		return sim::forward6(p);
	}

	static unsigned down6(const char *daddr, std::uint32_t len,
			      std::uint8_t type = HM_PACKET_HOST)
	{
		sim::Packet6 p{"eth0", "br-lan", mac_of("02:00:00:00:00:fe"), true,
			       ip6_of(wan_ip6), ip6_of(daddr), len, type};
		return sim::forward6(p);
	}

	static void neigh6(const char *ip, const char *ha, const char *dev = "br-lan")
	{
		ASSERT_TRUE(sim::neigh6_add(ip6_of(ip), mac_of(ha), dev));
	}
};

// Whatever `ipv6` is set to, a denied source gets nothing through over
// IPv6 (any type, any ingress), and traffic towards it passes.
TEST_F(Ipv6, DenyGateHoldsWithEitherValue)
{
	for (const bool ipv6 : {false, true}) {
		SCOPED_TRACE(ipv6 ? "ipv6=1" : "ipv6=0");
		reload(ipv6);
		ASSERT_EQ(deny_mac_add(ether_of(sta)), deny_result::added);
		EXPECT_EQ(up6(sta, sta_ip6, 1048), HM_NF_DROP);
		EXPECT_EQ(up6(sta, sta_ip6, 1048, HM_PACKET_MULTICAST), HM_NF_DROP);
		EXPECT_EQ(up6(sta, sta_ip6, 1048, HM_PACKET_HOST, "eth0"), HM_NF_DROP);
		EXPECT_EQ(upload(sta, "192.168.1.11", 84), HM_NF_DROP);
		EXPECT_EQ(up6("02:00:00:00:00:12", "2001:db8:1::12", 100), HM_NF_ACCEPT);
		neigh6(sta_ip6, sta);
		EXPECT_EQ(down6(sta_ip6, 1048), HM_NF_ACCEPT);
		EXPECT_FALSE(has_station(sta)) << "a denied station makes no record";
	}
}

// The gate costs every IPv6 packet a hook, so it is in exactly while the
// deny list holds an address: in before the first is stored (its station
// dropped by the next packet), out after the last is removed, whichever
// way the list changes. With ipv6=0 it is the only IPv6 hook.
TEST_F(Ipv6, GateIsInExactlyWhileTheListHoldsAnAddress)
{
	reload(false);
	const char *other = "02:00:00:00:00:12";
	const auto gate = [] { return sim::hook_registered(HM_NFPROTO_IPV6); };
	EXPECT_FALSE(gate()) << "an empty list after load";

	ASSERT_EQ(sim::write("/proc/mac", "020000000011\n"), 13);
	EXPECT_TRUE(gate());
	EXPECT_EQ(up6(sta, sta_ip6, 100), HM_NF_DROP) << "right after the write";
	ASSERT_EQ(deny_mac_add(ether_of(other)), deny_result::added);
	EXPECT_EQ(deny_mac_add(ether_of(other)), deny_result::present);
	EXPECT_TRUE(gate());

	const std::string del = "020000000011" + std::string(9, ' ') + "\n";
	ASSERT_EQ(sim::write("/proc/mac", del), static_cast<long>(del.size()));
	EXPECT_TRUE(gate()) << "one address left";
	EXPECT_EQ(up6(sta, sta_ip6, 100), HM_NF_ACCEPT);
	EXPECT_EQ(up6(other, "2001:db8:1::12", 100), HM_NF_DROP);
	EXPECT_EQ(deny_mac_del(ether_of(other)), deny_result::removed);
	EXPECT_FALSE(gate());
	EXPECT_EQ(deny_mac_del(ether_of(other)), deny_result::absent);
	EXPECT_FALSE(gate());

	// An add that stores nothing leaves no gate behind.
	sim::fail_next_kmalloc(HM_GFP_KERNEL);
	EXPECT_EQ(deny_mac_add(ether_of(sta)), deny_result::no_memory);
	EXPECT_FALSE(gate());
	EXPECT_EQ(up6(sta, sta_ip6, 100), HM_NF_ACCEPT);

	// Unload with the gate in: sim::unload() reports any hook left.
	ASSERT_EQ(deny_mac_add(ether_of(sta)), deny_result::added);
	sim::unload();
	EXPECT_FALSE(sim::hook_registered());
	ASSERT_EQ(sim::load({"ipv6=1"}), 0);
	EXPECT_EQ(g_count_deny_mac, 0u) << "the list starts empty";
	ASSERT_EQ(deny_mac_add(ether_of(sta)), deny_result::added);
	EXPECT_EQ(up6(sta, sta_ip6, 100), HM_NF_DROP);
	EXPECT_EQ(deny_mac_del(ether_of(sta)), deny_result::removed);
	EXPECT_TRUE(gate()) << "the meter stays";
	EXPECT_EQ(up6(sta, sta_ip6, 100), HM_NF_ACCEPT);
}

// Without the gate a denied station would keep its IPv6: the add is
// refused whole, logged, and the station is denied over neither family.
// A kernel without IPv6 has nothing to gate and denies over IPv4.
TEST_F(Ipv6, AnAddWhoseGateCannotBeRegisteredStoresNothing)
{
	reload(false);
	sim::fail_next_hook_register(HM_NFPROTO_IPV6);
	EXPECT_EQ(deny_mac_add(ether_of(sta)), deny_result::no_gate);
	EXPECT_EQ(joined(log_texts()), "hostmeter: cannot register the IPv6 gate hook: -12\n\n");
	EXPECT_EQ(g_count_deny_mac, 0u);
	EXPECT_FALSE(sim::hook_registered(HM_NFPROTO_IPV6));
	EXPECT_EQ(upload(sta, "192.168.1.11", 84), HM_NF_ACCEPT);
	// the next add tries again
	ASSERT_EQ(deny_mac_add(ether_of(sta)), deny_result::added);
	EXPECT_EQ(up6(sta, sta_ip6, 100), HM_NF_DROP);
	ASSERT_EQ(deny_mac_del(ether_of(sta)), deny_result::removed);

	log_texts();	// the station's online line
	sim::fail_next_hook_register(HM_NFPROTO_IPV6, -97);
	EXPECT_EQ(deny_mac_add(ether_of(sta)), deny_result::added);
	EXPECT_TRUE(log_texts().empty());
	EXPECT_FALSE(sim::hook_registered(HM_NFPROTO_IPV6));
	EXPECT_EQ(upload(sta, "192.168.1.11", 84), HM_NF_DROP);
	EXPECT_EQ(deny_mac_del(ether_of(sta)), deny_result::removed);
}

// The gate runs ahead of every other hook, the meter after all of them:
// what a firewall drops is not counted, and a denied packet never reaches
// the firewall.
TEST_F(Ipv6, GateFirstMeterLast)
{
	reload(true);
	static unsigned firewall_calls;
	static bool firewall_drops;
	firewall_calls = 0;
	firewall_drops = true;
	static const hm_nf_hook_ops firewall = {
		.hook = [](void *, const hm_packet *) -> unsigned {
			++firewall_calls;
			return firewall_drops ? HM_NF_DROP : HM_NF_ACCEPT;
		},
		.priv = nullptr,
		.pf = HM_NFPROTO_IPV6,
		.hooknum = HM_NF_INET_FORWARD,
		.priority = 0,
	};
	ASSERT_EQ(hm_nf_register_hook(&firewall), 0);

	// Unsolicited from the WAN, and a station's packet, both dropped by
	// the firewall: counted nowhere.
	upload(sta, "192.168.1.11", 84);
	neigh6(sta_ip6, sta);
	EXPECT_EQ(down6(sta_ip6, 1000), HM_NF_DROP);
	EXPECT_EQ(up6(sta, sta_ip6, 1000), HM_NF_DROP);
	mac_statistic s = station(sta);
	EXPECT_EQ(s.up6_pkts + s.down6_pkts, 0u);
	EXPECT_EQ(s.up_pkts, 1u);
	EXPECT_EQ(firewall_calls, 2u);

	firewall_drops = false;
	EXPECT_EQ(down6(sta_ip6, 1000), HM_NF_ACCEPT);
	EXPECT_EQ(station(sta).down6_bytes, 1000u);

	ASSERT_EQ(deny_mac_add(ether_of(sta)), deny_result::added);
	EXPECT_EQ(up6(sta, sta_ip6, 1000), HM_NF_DROP);
	EXPECT_EQ(firewall_calls, 3u) << "the gate dropped it before the firewall";
	hm_nf_unregister_hook(&firewall);
}

// A queue rule in forward (an inline IDS) between the gate and the meter:
// when its verdict comes back the meter runs from the daemon's sendmsg
// with bottom halves on. It must turn them off itself, for the lock and
// the neighbour lookup; the IPv4 meter, first at its hook, is never run
// so. Packets through the queue count as those that are not queued.
TEST_F(Ipv6, AQueueVerdictRunsTheMeterWithBottomHalvesOn)
{
	reload(true);
	ASSERT_EQ(deny_mac_add(ether_of("02:00:00:00:00:99")), deny_result::added);
	neigh6(sta_ip6, sta);
	sim::Packet6 up{"br-lan", "eth0", mac_of(sta), true, ip6_of(sta_ip6), ip6_of(wan_ip6), 1000};
	sim::Packet6 down{"eth0", "br-lan", mac_of("02:00:00:00:00:fe"), true,
			  ip6_of(wan_ip6), ip6_of(sta_ip6), 700};
	EXPECT_EQ(sim::forward6(up), HM_NF_ACCEPT);
	for (int i = 0; i < 3; ++i) {
		EXPECT_EQ(sim::reinject6(up, 0), HM_NF_ACCEPT);
		EXPECT_EQ(sim::reinject6(down, 0), HM_NF_ACCEPT);
		EXPECT_EQ(sim::forward6(down), HM_NF_ACCEPT);
	}
	EXPECT_EQ(joined(sim::bugs()), "");
	const mac_statistic s = station(sta);
	EXPECT_EQ(s.up6_pkts, 4u);
	EXPECT_EQ(s.up6_bytes, 4000u);
	EXPECT_EQ(s.down6_pkts, 6u);
	EXPECT_EQ(s.down6_bytes, 4200u);
}

TEST_F(Ipv6, NothingIsCountedWithIpv6Off)
{
	reload(false);
	upload(sta, "192.168.1.11", 84);
	neigh6(sta_ip6, sta);
	EXPECT_EQ(up6(sta, sta_ip6, 1048), HM_NF_ACCEPT);
	EXPECT_EQ(down6(sta_ip6, 1048), HM_NF_ACCEPT);
	EXPECT_EQ(up6("02:00:00:00:00:12", "2001:db8:1::12", 100), HM_NF_ACCEPT);
	const mac_statistic s = station(sta);
	EXPECT_EQ(s.up_bytes, 84u);
	EXPECT_EQ(s.down_bytes, 0u);
	EXPECT_EQ(station_count, 1u);
	EXPECT_FALSE(sim::hook_registered(HM_NFPROTO_IPV6) && sim::proc_exists("hostmeter_ipv6"));
	EXPECT_EQ(sim::cat("/proc/hostmeter_ipv6").rc, -2);
}

TEST_F(Ipv6, UploadsAndDownloadsCountInBothTotalsAndTheShare)
{
	reload(true);
	// An IPv6-only station: created by its first upload, announced as an
	// IPv4 station would be.
	EXPECT_EQ(up6(sta, sta_ip6, 1048), HM_NF_ACCEPT);
	EXPECT_EQ(joined(log_texts()), "sta[02:00:00:00:00:11] online\n\n");
	EXPECT_EQ(sim::events().size(), 1u);
	up6(sta, "2001:db8:1::99", 500);
	neigh6(sta_ip6, sta);
	neigh6(sta_ip6, "02:00:00:00:00:77", "eth0");
	down6(sta_ip6, 1048);

	mac_statistic s = station(sta);
	EXPECT_EQ(s.up6_pkts, 2u);
	EXPECT_EQ(s.up6_bytes, 1548u);
	EXPECT_EQ(s.down6_pkts, 1u);
	EXPECT_EQ(s.down6_bytes, 1048u);
	EXPECT_EQ(s.up_bytes, 1548u);
	EXPECT_EQ(s.down_bytes, 1048u);
	EXPECT_EQ(s.ip.raw, 0u) << "no IPv4 address yet";
	EXPECT_TRUE(Ipv6Addr::from(ip6_of("2001:db8:1::99").data()) == s.ip6) << "the latest source";

	// IPv4 adds to the totals only.
	upload(sta, "192.168.1.11", 84);
	s = station(sta);
	EXPECT_EQ(s.up_bytes, 1632u);
	EXPECT_EQ(s.up6_bytes, 1548u);
	EXPECT_EQ(s.up_pkts, 3u);
}

// Neither multicast by its type nor by its address, and no download to an
// address without a neighbour on the egress device, and no IPv6 station
// made by a download.
TEST_F(Ipv6, WhatCountsNowhere)
{
	reload(true);
	up6(sta, sta_ip6, 100);
	neigh6("2001:db8:1::55", "02:00:00:00:00:55");
	neigh6("2001:db8:1::66", sta, "eth0");

	const struct {
		const char *name;
		unsigned (*send)();
	} cases[] = {
		{"multicast type", [] { return up6(sta, sta_ip6, 60, HM_PACKET_MULTICAST); }},
		{"broadcast type", [] { return up6(sta, sta_ip6, 60, HM_PACKET_BROADCAST); }},
		{"multicast address",
		 [] { return up6(sta, sta_ip6, 60, HM_PACKET_HOST, "br-lan", "ff02::1:2"); }},
		{"no neighbour", [] { return down6("2001:db8:1::44", 60); }},
		{"neighbour of no station", [] { return down6("2001:db8:1::55", 60); }},
		{"neighbour on another device", [] { return down6("2001:db8:1::66", 60); }},
		{"multicast down", [] { return down6("ff05::2", 60); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.send(), HM_NF_ACCEPT);
		const mac_statistic s = station(sta);
		EXPECT_EQ(s.up_pkts, 1u);
		EXPECT_EQ(s.down_pkts, 0u);
		EXPECT_EQ(station_count, 1u);
	}
}

TEST_F(Ipv6, Ipv6TrafficAloneKeepsAStation)
{
	reload(true);
	upload(sta, "192.168.1.11", 84);
	neigh6(sta_ip6, sta);
	for (int i = 0; i < 4; ++i) {
		sim::run(30);
		down6(sta_ip6, 100);
	}
	EXPECT_TRUE(has_station(sta));
	sim::run(91);
	EXPECT_FALSE(has_station(sta));
}

TEST_F(Ipv6, ReportListsTheShareAndIpv6OnlyStations)
{
	reload(true);
	// Dual-stack, IPv6-only, and IPv4-only stations; the file lists them in
	// /proc/mac's chain order.
	upload("02:00:00:00:00:01", "192.168.1.1", 84);
	up6("02:00:00:00:00:01", "2001:db8:1::1", 1048);
	neigh6("2001:db8:1::1", "02:00:00:00:00:01");
	down6("2001:db8:1::1", 1048);
	up6("02:00:00:00:00:02", "2001:db8:1::2", 300);
	upload("02:00:00:00:00:03", "192.168.1.3", 84);

	// Connections that ::1 opened count for it; those towards it, its
	// IPv4 ones and other addresses' do not.
	sim::ct_add6(ip6_of("2001:db8:1::1"), ip6_of(wan_ip6));
	sim::ct_add6(ip6_of("2001:db8:1::1"), ip6_of("2001:db8:2::3"));
	sim::ct_add6(ip6_of(wan_ip6), ip6_of("2001:db8:1::2"));
	sim::ct_add6(ip6_of("2001:db8:1::1:0:0"), ip6_of(wan_ip6));
	sim::ct_add(ip_of("192.168.1.1"), ip_of("198.51.100.1"));

	EXPECT_EQ(sim::cat("/proc/hostmeter_ipv6").text,
		  "mac               ip6                                             up_bytes"
		  "          up_pkts       down_bytes        down_pkts             conn\n"
		  "02:00:00:00:00:02 2001:0db8:0001:0000:0000:0000:0000:0002              300"
		  "                1                0                0                0\n"
		  "02:00:00:00:00:01 2001:0db8:0001:0000:0000:0000:0000:0001             1048"
		  "                1             1048                1                2\n");
	const std::string report = sim::cat("/proc/mac").text;
	EXPECT_NE(report.find("02:00:00:00:00:01 192.168.1.1             1132                2"
			      "             1048                1                1\n"),
		  std::string::npos)
		<< report;
	EXPECT_EQ(report.find("02:00:00:00:00:02"), std::string::npos) << "no IPv4 address";

	// An expired connection counts for neither file; without memory for
	// the count at the report's start each read counts its own rows, to
	// the same lines.
	sim::ct_add6_expired(ip6_of("2001:db8:1::1"), ip6_of(wan_ip6));
	sim::ct_add_expired(ip_of("192.168.1.1"), ip_of("198.51.100.1"));
	const std::string file = sim::cat("/proc/hostmeter_ipv6").text;
	EXPECT_NE(file.find("1048                1                2\n"), std::string::npos) << file;
	sim::fail_next_kvmalloc();
	EXPECT_EQ(sim::cat("/proc/hostmeter_ipv6").text, file);
	EXPECT_EQ(sim::cat("/proc/mac").text, report);
}

// A station that has only downloaded over IPv6 is listed with the zero
// address, which it never used: connections from :: are not its own,
// whether the count at the report's start has memory or each read counts
// its rows.
TEST_F(Ipv6, TheZeroAddressOpensNothing)
{
	reload(true);
	upload(sta, "192.168.1.11", 84);
	neigh6(sta_ip6, sta);
	down6(sta_ip6, 100);
	sim::ct_add6(ip6_of("::"), ip6_of(wan_ip6));
	sim::ct_add6(ip6_of("::"), ip6_of(sta_ip6));
	const std::string line = "02:00:00:00:00:11 0000:0000:0000:0000:0000:0000:0000:0000"
				 "                0                0              100"
				 "                1                0\n";
	for (const bool memory : {true, false}) {
		SCOPED_TRACE(memory ? "counted at the start" : "counted by each read");
		if (!memory)
			sim::fail_next_kvmalloc();
		const std::string file = sim::cat("/proc/hostmeter_ipv6").text;
		EXPECT_NE(file.find(line), std::string::npos) << file;
	}
}

// /proc/hostmeter_ipv6 is read as /proc/mac is: an open descriptor holds
// the seq_file's page and nothing of the report, and the file reads the
// same in any piece size, 24 lines a read.
TEST_F(Ipv6, OpenFilesHoldAPageAndReadTheWholeFile)
{
	reload(true);
	sim::Mac m = mac_of("02:00:00:00:00:00");
	for (unsigned i = 0; i < 700; ++i) {
		m[4] = static_cast<std::uint8_t>(i >> 8);
		m[5] = static_cast<std::uint8_t>(i);
		sim::Packet6 p{"br-lan", "eth0", m, true, ip6_of(sta_ip6), ip6_of(wan_ip6),
			       100 + i, HM_PACKET_HOST};
		sim::forward6(p);
	}
	const std::string whole = sim::cat("/proc/hostmeter_ipv6").text;
	EXPECT_EQ(whole.size(), 143u + 700u * (17 + 1 + 39 + 5 * 17 + 1));
	expect_reads_whole_and_held_open("/proc/hostmeter_ipv6", whole);
}

// An IPv6 aggregate counts as its segments, with their IPv6 lengths, in
// the totals and the share both ways: 44 TCP segments of 1428 bytes
// behind 72 bytes of IPv6 and TCP headers.
TEST_F(Ipv6, AggregatesCountTheirSegmentsAndTheirHeaders)
{
	reload(true);
	neigh6(sta_ip6, sta);
	for (bool up : {true, false}) {
		sim::Packet6 p{up ? "br-lan" : "eth0", up ? "eth0" : "br-lan",
			       mac_of(up ? sta : "02:00:00:00:00:fe"), true,
			       ip6_of(up ? sta_ip6 : wan_ip6), ip6_of(up ? wan_ip6 : sta_ip6),
			       72 + 44 * 1428, HM_PACKET_HOST};
		p.segs = 44;
		p.seg_hdr_len = 72;
		EXPECT_EQ(sim::forward6(p), HM_NF_ACCEPT);
	}
	const mac_statistic s = station(sta);
	for (const std::uint64_t pkts : {s.up_pkts, s.down_pkts, s.up6_pkts, s.down6_pkts})
		EXPECT_EQ(pkts, 44u);
	for (const std::uint64_t bytes : {s.up_bytes, s.down_bytes, s.up6_bytes, s.down6_bytes})
		EXPECT_EQ(bytes, 44u * 1500);
}

// A frame the bridge forwards between two stations passes both IPv6
// hooks uncounted and undenied, as over IPv4.
TEST_F(Ipv6, FramesTheBridgeForwardsAreNeitherCountedNorDenied)
{
	reload(true);
	const char *other = "02:00:00:00:00:12";
	ASSERT_EQ(up6(other, "2001:db8:1::12", 100), HM_NF_ACCEPT);
	ASSERT_EQ(deny_mac_add(ether_of(sta)), deny_result::added);
	neigh6("2001:db8:1::12", other);
	for (const char *src : {sta, other}) {
		SCOPED_TRACE(src);
		const bool from_sta = src == sta;
		sim::Packet6 p{"br-lan", "br-lan", mac_of(src), true,
			       ip6_of(from_sta ? sta_ip6 : "2001:db8:1::12"),
			       ip6_of(from_sta ? "2001:db8:1::12" : sta_ip6), 1048, HM_PACKET_HOST};
		p.bridged = true;
		EXPECT_EQ(sim::forward6(p), HM_NF_ACCEPT);
	}
	const mac_statistic s = station(other);
	EXPECT_EQ(s.up_pkts + s.down_pkts, 1u);
	EXPECT_FALSE(has_station(sta));
	EXPECT_EQ(up6(sta, sta_ip6, 1048), HM_NF_DROP) << "routed, it is denied";
}

TEST_F(Ipv6, LoadParameters)
{
	sim::unload();
	const struct {
		std::vector<std::string> params;
		int rc;
		const char *log;
	} cases[] = {
		{{"ipv6"}, 0, "Find dev name[br-lan]\n"},
		{{"ipv6=on", "max_stations=0x10"}, 0, "Find dev name[br-lan]\n"},
		{{"ipv6=2"}, -22, "hostmeter: `2' invalid for parameter `ipv6'\n"},
		{{"max_stations=12x"}, -22, "hostmeter: `12x' invalid for parameter `max_stations'\n"},
		{{"max_stations=4294967296"}, -34,
		 "hostmeter: `4294967296' invalid for parameter `max_stations'\n"},
		{{"colour=blue"}, 0, "hostmeter: unknown parameter 'colour' ignored\n"},
		{{"max_stations=0"}, -22, "hostmeter: max_stations 0 out of range 1..65536\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.params[0]);
		EXPECT_EQ(sim::load(c.params), c.rc);
		const auto log = log_texts();
		EXPECT_EQ(log.empty() ? "" : log[0], c.log);
		if (sim::loaded()) {
			EXPECT_EQ(sim::proc_exists("hostmeter_ipv6"), c.params[0].starts_with("ipv6"));
			sim::unload();
		}
	}
	// Each load starts from the defaults.
	ASSERT_EQ(sim::load({}), 0);
	EXPECT_FALSE(sim::proc_exists("hostmeter_ipv6"));
	EXPECT_EQ(station_limit, MAX_STATIONS_DEFAULT);
}

} // namespace
