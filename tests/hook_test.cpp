// SPDX-License-Identifier: GPL-2.0
//
// The packet hook: what it drops, what it counts, and against whom.
#include "fixture.h"

namespace {

class Hook : public Router {
protected:
	void SetUp() override
	{
		Router::SetUp();
		sim::clock_set(1000);
	}
};

TEST_F(Hook, FirstUploadCreatesStationThenAddsToIt)
{
	EXPECT_EQ(upload("00:1a:2b:3c:4d:5e", "192.168.1.5", 84), HM_NF_ACCEPT);

	const mac_statistic s = station("00:1a:2b:3c:4d:5e");
	EXPECT_EQ(s.up_pkts, 1u);
	EXPECT_EQ(s.up_bytes, 84u);
	EXPECT_EQ(s.down_pkts + s.down_bytes, 0u);
	EXPECT_EQ(s.ip.raw, ip_of("192.168.1.5"));
	EXPECT_EQ(s.last_seen.value, 1000u);
	EXPECT_EQ(s.first_seen.value, 1000u);
	EXPECT_EQ(joined(log_texts()), "sta[00:1A:2B:3C:4D:5E] online\n\n");

	// The new station is announced on the bridge, in the offline event's
	// layout with code 4.
	const auto ev = sim::events();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].dev, "br-lan");
	EXPECT_EQ(ev[0].cmd, unsigned{HM_IWEVCUSTOM});
	EXPECT_EQ(ev[0].length, 32u);
	EXPECT_EQ(ev[0].flags, 0u);
	std::vector<std::uint8_t> payload(32, 0);
	const std::uint8_t head[] = {4, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	std::copy(std::begin(head), std::end(head), payload.begin());
	EXPECT_EQ(ev[0].payload, payload);

	sim::clock_set(1010);
	upload("00:1a:2b:3c:4d:5e", "192.168.1.9", 1500);
	const mac_statistic t = station("00:1a:2b:3c:4d:5e");
	EXPECT_EQ(t.up_pkts, 2u);
	EXPECT_EQ(t.up_bytes, 1584u);
	EXPECT_EQ(t.ip.raw, ip_of("192.168.1.9")) << "the latest source address stays";
	EXPECT_EQ(t.last_seen.value, 1010u);
	EXPECT_EQ(t.first_seen.value, 1000u);
	EXPECT_TRUE(log_texts().empty());
	EXPECT_TRUE(sim::events().empty());
}

// A GSO or GRO aggregate counts as its segments, each with its own IPv4
// length, both ways: 44 TCP segments of 1448 bytes with 52 bytes of
// headers each are one skb of 63,764 bytes from the IPv4 header on.
TEST_F(Hook, AggregatesCountTheirSegmentsAndTheirHeaders)
{
	const struct {
		const char *name;
		std::uint32_t len, segs, hdr;
		std::uint64_t pkts, bytes;
	} cases[] = {
		{"a plain packet", 1500, 1, 0, 1, 1500},
		{"44 TCP segments", 52 + 44 * 1448, 44, 52, 44, 44 * 1500},
		{"2 UDP segments", 28 + 2 * 1472, 2, 28, 2, 2 * 1500},
	};
	neigh("192.168.1.5", "00:1a:2b:3c:4d:5e");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const mac_statistic before = station("00:1a:2b:3c:4d:5e");
		for (bool up : {true, false}) {
			sim::Packet p;
			p.in = up ? "br-lan" : "eth0";
			p.out = up ? "eth0" : "br-lan";
			p.src = mac_of(up ? "00:1a:2b:3c:4d:5e" : "02:00:00:00:00:fe");
			p.saddr = ip_of(up ? "192.168.1.5" : "198.51.100.1");
			p.daddr = ip_of(up ? "198.51.100.1" : "192.168.1.5");
			p.len = c.len;
			p.segs = c.segs;
			p.seg_hdr_len = c.hdr;
			EXPECT_EQ(sim::forward(p), HM_NF_ACCEPT);
		}
		const mac_statistic after = station("00:1a:2b:3c:4d:5e");
		EXPECT_EQ(after.up_pkts - before.up_pkts, c.pkts);
		EXPECT_EQ(after.up_bytes - before.up_bytes, c.bytes);
		EXPECT_EQ(after.down_pkts - before.down_pkts, c.pkts);
		EXPECT_EQ(after.down_bytes - before.down_bytes, c.bytes);
	}
}

// Under br_netfilter, a frame bridged from sta1's port to sta2's reaches
// the hook with br-lan both ways: neither counted nor dropped, even from a
// denied station, while that station's routed traffic is dropped.
TEST_F(Hook, FramesTheBridgeForwardsAreNeitherCountedNorDenied)
{
	neigh("192.168.1.6", "00:00:00:00:00:06");
	upload("00:00:00:00:00:06", "192.168.1.6", 60);
	ASSERT_EQ(sim::write("/proc/mac", "000000000005\n"), 13);
	for (const char *src : {"00:00:00:00:00:05", "00:00:00:00:00:06"}) {
		SCOPED_TRACE(src);
		const mac_statistic before = station("00:00:00:00:00:06");
		sim::Packet p;
		p.in = "br-lan";
		p.out = "br-lan";
		p.src = mac_of(src);
		p.saddr = ip_of(src[16] == '5' ? "192.168.1.5" : "192.168.1.6");
		p.daddr = ip_of(src[16] == '5' ? "192.168.1.6" : "192.168.1.5");
		p.len = 1500;
		p.bridged = true;
		EXPECT_EQ(sim::forward(p), HM_NF_ACCEPT);
		const mac_statistic after = station("00:00:00:00:00:06");
		EXPECT_EQ(after.up_pkts + after.down_pkts, before.up_pkts + before.down_pkts);
	}
	EXPECT_FALSE(has_station("00:00:00:00:00:05"));
	EXPECT_EQ(upload("00:00:00:00:00:05", "192.168.1.5", 60), HM_NF_DROP);
}

TEST_F(Hook, BroadcastAndMulticastPassUncounted)
{
	EXPECT_EQ(upload("00:00:00:00:00:01", "192.168.1.2", 60, HM_PACKET_BROADCAST), HM_NF_ACCEPT);
	EXPECT_EQ(upload("00:00:00:00:00:01", "192.168.1.2", 60, HM_PACKET_MULTICAST), HM_NF_ACCEPT);
	EXPECT_FALSE(has_station("00:00:00:00:00:01"));
	EXPECT_EQ(upload("00:00:00:00:00:01", "192.168.1.2", 60, HM_PACKET_OTHERHOST), HM_NF_ACCEPT);
	EXPECT_TRUE(has_station("00:00:00:00:00:01"));
}

TEST_F(Hook, OnlyTheWholeNameBrLanIsTheBridge)
{
	for (const char *name : {"br-lan0", "br-la", "BR-LAN", "br-lan.1"}) {
		ASSERT_TRUE(sim::dev_add(name));
		EXPECT_EQ(upload("00:00:00:00:00:02", "192.168.1.2", 60, HM_PACKET_HOST, name),
			  HM_NF_ACCEPT);
		EXPECT_FALSE(has_station("00:00:00:00:00:02")) << name << " is no bridge";
	}
	EXPECT_EQ(sim::neigh_refs_outstanding(), 0);
}

TEST_F(Hook, DownloadCountsTheStationTheArpTableNames)
{
	upload("00:00:00:00:00:03", "192.168.1.3", 100);
	neigh("192.168.1.3", "00:00:00:00:00:03");

	sim::clock_set(1020);
	EXPECT_EQ(download("192.168.1.3", 1400), HM_NF_ACCEPT);
	EXPECT_EQ(download("192.168.1.3", 600), HM_NF_ACCEPT);
	const mac_statistic s = station("00:00:00:00:00:03");
	EXPECT_EQ(s.down_pkts, 2u);
	EXPECT_EQ(s.down_bytes, 2000u);
	EXPECT_EQ(s.up_pkts, 1u);
	EXPECT_EQ(s.ip.raw, ip_of("192.168.1.3"));
	EXPECT_EQ(s.last_seen.value, 1020u) << "a station that only receives stays fresh";
	EXPECT_EQ(sim::neigh_refs_outstanding(), 0);
}

TEST_F(Hook, DownloadNeverCreatesAStation)
{
	neigh("192.168.1.4", "00:00:00:00:00:04");
	EXPECT_EQ(download("192.168.1.4", 1400), HM_NF_ACCEPT);
	EXPECT_EQ(download("192.168.1.77", 1400), HM_NF_ACCEPT) << "no ARP entry";
	EXPECT_FALSE(has_station("00:00:00:00:00:04"));
	EXPECT_EQ(station_count, 0u);
	EXPECT_TRUE(log_texts().empty());
	EXPECT_EQ(sim::neigh_refs_outstanding(), 0);
}

TEST_F(Hook, NeighbourIsLookedUpOnTheEgressDevice)
{
	upload("00:00:00:00:00:05", "192.168.1.5", 100);
	neigh("192.168.1.5", "00:00:00:00:00:05", "eth0");
	download("192.168.1.5", 1400);
	EXPECT_EQ(station("00:00:00:00:00:05").down_pkts, 0u);
}

TEST_F(Hook, ByteCountersCarryIntoTheHighHalf)
{
	upload("00:00:00:00:00:06", "192.168.1.6", 100);
	{
		BhGuard guard(hostmeter_lock);
		statistic_get_by_mac(nullptr, mac, ether_of("00:00:00:00:00:06"), 0)->up_bytes =
			(1ull << 32) - 256 - 100;
	}
	upload("00:00:00:00:00:06", "192.168.1.6", 100);
	upload("00:00:00:00:00:06", "192.168.1.6", 256);
	EXPECT_EQ(station("00:00:00:00:00:06").up_bytes, 1ull << 32);
}

TEST_F(Hook, DeniedSourceIsDroppedWhateverItsTypeOrDevice)
{
	upload("00:00:00:00:00:07", "192.168.1.7", 100);
	neigh("192.168.1.7", "00:00:00:00:00:07");
	ASSERT_EQ(deny_mac_add(ether_of("00:00:00:00:00:07")), deny_result::added);
	ASSERT_EQ(deny_mac_add(ether_of("00:00:00:00:00:08")), deny_result::added);

	EXPECT_EQ(upload("00:00:00:00:00:07", "192.168.1.7", 100), HM_NF_DROP);
	EXPECT_EQ(upload("00:00:00:00:00:07", "192.168.1.7", 100, HM_PACKET_BROADCAST), HM_NF_DROP);
	EXPECT_EQ(upload("00:00:00:00:00:07", "192.168.1.7", 100, HM_PACKET_HOST, "eth0"), HM_NF_DROP);
	EXPECT_EQ(upload("00:00:00:00:00:08", "192.168.1.8", 100), HM_NF_DROP);
	EXPECT_FALSE(has_station("00:00:00:00:00:08")) << "a denied station makes no record";

	// Traffic towards a denied station passes and counts as its download.
	EXPECT_EQ(download("192.168.1.7", 1000), HM_NF_ACCEPT);
	const mac_statistic s = station("00:00:00:00:00:07");
	EXPECT_EQ(s.up_pkts, 1u);
	EXPECT_EQ(s.down_pkts, 1u);

	deny_mac_del(ether_of("00:00:00:00:00:07"));
	deny_mac_del(ether_of("00:00:00:00:00:08"));
	EXPECT_EQ(g_count_deny_mac, 0u);
	EXPECT_EQ(upload("00:00:00:00:00:08", "192.168.1.8", 100), HM_NF_ACCEPT);
	EXPECT_TRUE(has_station("00:00:00:00:00:08"));
}

TEST_F(Hook, PacketWithoutEthernetHeader)
{
	upload("00:00:00:00:00:09", "192.168.1.9", 100);
	neigh("192.168.1.9", "00:00:00:00:00:09");
	ASSERT_EQ(deny_mac_add(ether_of("00:00:00:00:00:00")), deny_result::added);

	sim::Packet p;
	p.in = "br-lan";
	p.out = "eth0";
	p.has_eth = false;
	p.saddr = ip_of("192.168.1.10");
	p.daddr = ip_of("198.51.100.1");
	p.len = 100;
	EXPECT_EQ(sim::forward(p), HM_NF_ACCEPT) << "no header, no deny match";
	EXPECT_EQ(station_count, 1u) << "an upload without a source address counts nowhere";

	p.in = "eth0";
	p.out = "br-lan";
	p.saddr = ip_of("198.51.100.1");
	p.daddr = ip_of("192.168.1.9");
	p.len = 700;
	EXPECT_EQ(sim::forward(p), HM_NF_ACCEPT);
	EXPECT_EQ(station("00:00:00:00:00:09").down_bytes, 700u);
	EXPECT_EQ(sim::neigh_refs_outstanding(), 0);
}

TEST_F(Hook, FailedAllocationCountsNothingAndTheNextPacketRetries)
{
	sim::fail_next_kmalloc(HM_GFP_ATOMIC);
	EXPECT_EQ(upload("00:00:00:00:00:0a", "192.168.1.10", 100), HM_NF_ACCEPT);
	EXPECT_FALSE(has_station("00:00:00:00:00:0a"));
	EXPECT_TRUE(log_texts().empty());
	EXPECT_TRUE(sim::events().empty());

	upload("00:00:00:00:00:0a", "192.168.1.10", 100);
	EXPECT_EQ(station("00:00:00:00:00:0a").up_pkts, 1u);
}

TEST_F(Hook, StationTableIsBounded)
{
	sim::Mac m = mac_of("02:00:00:00:00:00");
	ASSERT_EQ(station_limit, MAX_STATIONS_DEFAULT);
	for (u32 i = 0; i < MAX_STATIONS_DEFAULT; ++i) {
		m[4] = static_cast<std::uint8_t>(i >> 8);
		m[5] = static_cast<std::uint8_t>(i);
		sim::Packet p{"br-lan", "eth0", m, true, ip_of("10.0.0.1"), ip_of("198.51.100.1"), 60};
		sim::forward(p);
	}
	EXPECT_EQ(station_count, MAX_STATIONS_DEFAULT);
	sim::dmesg();
	sim::events();

	// Past the bound a new station is handled as a failed allocation...
	EXPECT_EQ(upload("06:00:00:00:00:01", "10.0.0.2", 60), HM_NF_ACCEPT);
	EXPECT_FALSE(has_station("06:00:00:00:00:01"));
	EXPECT_TRUE(log_texts().empty());
	// ...while known stations go on counting.
	EXPECT_EQ(upload("02:00:00:00:00:00", "10.0.0.1", 60), HM_NF_ACCEPT);
	EXPECT_EQ(station("02:00:00:00:00:00").up_pkts, 2u);
}

} // namespace
