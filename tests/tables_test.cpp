// SPDX-License-Identifier: GPL-2.0
//
// The station table and the deny table: hashing, chains, find-or-create,
// the deny operations and their limits.
#include <algorithm>

#include "fixture.h"

namespace {

TEST(MacHash, XorOfTheSixBytes)
{
	struct {
		const char *addr;
		unsigned hash;
	} cases[] = {
		{"00:11:22:33:44:55", 17},
		{"00:00:00:00:00:00", 0},
		{"ff:ff:ff:ff:ff:ff", 0},
		{"aa:bb:cc:dd:ee:ff", 17},
		{"0a:1b:2c:3d:4e:5f", 17},
		{"80:00:00:00:00:7f", 255},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mac_hash(ether_of(c.addr)), c.hash) << c.addr;
}

class StationTable : public Router {
protected:
	static std::vector<std::string> chain(unsigned head)
	{
		std::vector<std::string> v;
		BhGuard guard(hostmeter_lock);
		for (hlist_node *n = mac[head].first; n; n = n->next) {
			const u8 *b = station_of(n)->mac.bytes;
			char text[18];
			snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1],
				 b[2], b[3], b[4], b[5]);
			v.push_back(text);
		}
		return v;
	}

	static mac_statistic *find_or_create(const char *addr, int create)
	{
		return statistic_get_by_mac(nullptr, mac, ether_of(addr), create);
	}
};

TEST_F(StationTable, SameHashSharesAChainNewestFirst)
{
	{
		BhGuard guard(hostmeter_lock);
		ASSERT_NE(find_or_create("00:00:00:00:00:01", 1), nullptr);
		ASSERT_NE(find_or_create("01:00:00:00:00:00", 1), nullptr);
		ASSERT_NE(find_or_create("00:00:00:01:00:00", 1), nullptr);
	}
	EXPECT_EQ(chain(1), (std::vector<std::string>{"00:00:00:01:00:00", "01:00:00:00:00:00",
						      "00:00:00:00:00:01"}));
	BhGuard guard(hostmeter_lock);
	mac_statistic *a = find_or_create("00:00:00:00:00:01", 0);
	mac_statistic *b = find_or_create("01:00:00:00:00:00", 0);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	EXPECT_EQ(a->mac, ether_of("00:00:00:00:00:01"));
	EXPECT_EQ(b->mac, ether_of("01:00:00:00:00:00"));
}

TEST_F(StationTable, NewRecordIsZeroedAndLoggedOutsideTheLock)
{
	sim::clock_set(4242);
	{
		BhGuard guard(hostmeter_lock);
		bool created = false;
		mac_statistic *rec = statistic_get_by_mac(nullptr, mac, ether_of("00:1a:2b:3c:4d:5e"),
							  1, &created);
		ASSERT_NE(rec, nullptr);
		EXPECT_TRUE(created);
		EXPECT_EQ(rec->ip.raw, 0u);
		EXPECT_EQ(rec->up_bytes + rec->up_pkts + rec->down_bytes + rec->down_pkts, 0u);
		EXPECT_EQ(rec->first_seen.value, 4242u);
		// Asking again with create set finds the same record.
		EXPECT_EQ(statistic_get_by_mac(nullptr, mac, ether_of("00:1a:2b:3c:4d:5e"), 1,
					       &created),
			  rec);
		EXPECT_FALSE(created);
	}
	// The caller announces a new station once the lock is dropped.
	EXPECT_TRUE(log_texts().empty());
	EXPECT_EQ(station_count, 1u);

	upload("00:1a:2b:3c:4d:5f", "192.168.1.9", 60);
	upload("00:1a:2b:3c:4d:5f", "192.168.1.9", 60);
	EXPECT_EQ(joined(log_texts()), "sta[00:1A:2B:3C:4D:5F] online\n\n");
	EXPECT_EQ(station_count, 2u);
}

TEST_F(StationTable, FindOnlyChangesNothing)
{
	const auto allocs = sim::allocations_outstanding();
	{
		BhGuard guard(hostmeter_lock);
		EXPECT_EQ(find_or_create("00:00:00:00:00:42", 0), nullptr);
	}
	EXPECT_EQ(sim::allocations_outstanding(), allocs);
	EXPECT_TRUE(log_texts().empty());
	EXPECT_TRUE(chain(0x42).empty());
}

TEST_F(StationTable, FailedAllocationLeavesTheChainAlone)
{
	{
		BhGuard guard(hostmeter_lock);
		ASSERT_NE(find_or_create("00:00:00:00:00:07", 1), nullptr);
		sim::fail_next_kmalloc(HM_GFP_ATOMIC);
		bool created = true;
		EXPECT_EQ(statistic_get_by_mac(nullptr, mac, ether_of("00:00:00:00:07:00"), 1,
					       &created),
			  nullptr);
		EXPECT_FALSE(created);
	}
	EXPECT_EQ(chain(7), std::vector<std::string>{"00:00:00:00:00:07"});
	EXPECT_EQ(station_count, 1u);
	sim::fail_next_kmalloc(HM_GFP_ATOMIC);
	upload("00:00:00:00:07:00", "10.0.0.7", 60);
	EXPECT_TRUE(log_texts().empty()) << "no line for a station that has no record";
}

TEST_F(StationTable, HighHeadsStayEmptyAndUnloadFreesEveryRecord)
{
	sim::Mac m{};
	for (unsigned i = 0; i < 600; ++i) {
		m[0] = static_cast<std::uint8_t>(i % 7);
		m[5] = static_cast<std::uint8_t>(i);
		m[4] = static_cast<std::uint8_t>(i >> 8);
		sim::Packet p{"br-lan", "eth0", m, true, ip_of("10.0.0.1"), ip_of("10.0.0.2"), 60};
		sim::forward(p);
	}
	EXPECT_EQ(station_count, 600u);
	for (unsigned h = 256; h < STATION_TABLE_HEADS; ++h)
		ASSERT_EQ(mac[h].first, nullptr) << h;
	sim::unload();	// the leak check runs here; TearDown fails on a report
	EXPECT_EQ(sim::allocations_outstanding(), 0u);
}

class DenyTable : public Router {
protected:
	static std::vector<std::string> deny_chain(unsigned head)
	{
		std::vector<std::string> v;
		BhGuard guard(hostmeter_lock);
		for (node_mac *n = node_mac_list[head]; n; n = n->next) {
			const u8 *b = n->mac.bytes;
			char text[18];
			snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1],
				 b[2], b[3], b[4], b[5]);
			v.push_back(text);
		}
		return v;
	}

	static bool denied(const char *addr)
	{
		BhGuard guard(hostmeter_lock);
		return lookup(ether_of(addr)) != nullptr;
	}
};

TEST_F(DenyTable, AddFindsExactlyThatAddress)
{
	EXPECT_FALSE(denied("aa:bb:cc:dd:ee:ff"));
	EXPECT_EQ(deny_mac_add(ether_of("aa:bb:cc:dd:ee:ff")), deny_result::added);
	EXPECT_TRUE(denied("aa:bb:cc:dd:ee:ff"));
	// One byte off, in the same chain or not.
	for (const char *other : {"aa:bb:cc:dd:ee:fe", "ab:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ef:fe",
				  "0a:1b:2c:3d:4e:5f"})
		EXPECT_FALSE(denied(other)) << other;

	EXPECT_EQ(deny_mac_add(ether_of("aa:bb:cc:dd:ee:ff")), deny_result::present);
	EXPECT_EQ(g_count_deny_mac, 1u);
	EXPECT_EQ(deny_mac_del(ether_of("aa:bb:cc:dd:ee:ff")), deny_result::removed);
	EXPECT_EQ(g_count_deny_mac, 0u);
	EXPECT_FALSE(denied("aa:bb:cc:dd:ee:ff"));
	EXPECT_EQ(deny_mac_del(ether_of("aa:bb:cc:dd:ee:ff")), deny_result::absent);
	EXPECT_EQ(g_count_deny_mac, 0u) << "never wraps below zero";
}

TEST_F(DenyTable, RemovingFromAnyPlaceOfAChainKeepsTheRest)
{
	// Three addresses that share a chain under this load's key.
	std::vector<std::string> same;
	const unsigned head = deny_hash(ether_of("aa:bb:cc:dd:ee:ff"));
	for (unsigned i = 0; same.size() < 3; ++i) {
		char text[18];
		snprintf(text, sizeof text, "aa:bb:cc:dd:%02x:%02x", i >> 8 & 0xff, i & 0xff);
		if (deny_hash(ether_of(text)) == head)
			same.push_back(text);
	}
	// Newest first: same[2], same[1], same[0].
	struct {
		const std::string &remove;
		std::vector<std::string> left;
	} cases[] = {
		{same[2], {same[1], same[0]}},	// first
		{same[1], {same[2], same[0]}},	// middle
		{same[0], {same[2], same[1]}},	// last
	};
	for (const auto &c : cases) {
		for (const auto &a : same)
			deny_mac_add(ether_of(a.c_str()));
		ASSERT_EQ(deny_chain(head).size(), 3u);
		EXPECT_EQ(deny_mac_del(ether_of(c.remove.c_str())), deny_result::removed);
		EXPECT_EQ(deny_chain(head), c.left) << "removing " << c.remove;
		EXPECT_EQ(g_count_deny_mac, 2u);
		for (const auto &a : c.left)
			EXPECT_TRUE(denied(a.c_str()));
		for (const auto &a : same)
			deny_mac_del(ether_of(a.c_str()));
		EXPECT_EQ(g_count_deny_mac, 0u);
	}
}

TEST_F(DenyTable, ZeroAndBroadcastAreOrdinaryEntries)
{
	deny_mac_add(ether_of("00:00:00:00:00:00"));
	deny_mac_add(ether_of("ff:ff:ff:ff:ff:ff"));
	for (const char *a : {"00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff"}) {
		const auto in_chain = deny_chain(deny_hash(ether_of(a)));
		EXPECT_NE(std::find(in_chain.begin(), in_chain.end(), a), in_chain.end()) << a;
		EXPECT_TRUE(denied(a));
	}
}

TEST_F(DenyTable, AddressesOfOneXorChainSpreadOverTheDenyChains)
{
	// Root may deny every address a sprayer used, all sharing one XOR.
	unsigned longest = 0;
	for (unsigned k = 0; k < 1000; ++k) {
		const auto hi = static_cast<std::uint8_t>(k >> 8);
		const auto lo = static_cast<std::uint8_t>(k);
		const u8 b[6] = {0x02, 0, 0, hi, lo, static_cast<u8>(0x17 ^ 0x02 ^ hi ^ lo)};
		ASSERT_EQ(deny_mac_add(EtherAddr::from(b)), deny_result::added);
	}
	for (unsigned h = 0; h < DENY_TABLE_HEADS; ++h)
		longest = std::max(longest, static_cast<unsigned>(deny_chain(h).size()));
	// 1,000 entries over 256 chains average 4.
	EXPECT_LE(longest, 16u);
}

TEST_F(DenyTable, FailedAllocationAddsNothing)
{
	sim::fail_next_kmalloc(HM_GFP_KERNEL);
	EXPECT_EQ(deny_mac_add(ether_of("aa:bb:cc:dd:ee:ff")), deny_result::no_memory);
	EXPECT_EQ(g_count_deny_mac, 0u);
	EXPECT_FALSE(denied("aa:bb:cc:dd:ee:ff"));
}

TEST_F(DenyTable, RefusesPastTheCounterAndUnloadFreesAll)
{
	EtherAddr a = ether_of("02:00:00:00:00:00");
	for (u32 i = 0; i < DENY_TABLE_LIMIT; ++i) {
		a.bytes[3] = static_cast<u8>(i >> 16);
		a.bytes[4] = static_cast<u8>(i >> 8);
		a.bytes[5] = static_cast<u8>(i);
		ASSERT_EQ(deny_mac_add(a), deny_result::added) << i;
	}
	EXPECT_EQ(g_count_deny_mac, 65535u);
	EXPECT_EQ(deny_mac_add(ether_of("06:00:00:00:00:00")), deny_result::full);
	EXPECT_FALSE(denied("06:00:00:00:00:00"));
	EXPECT_EQ(g_count_deny_mac, 65535u) << "the count never wraps to 0";

	deny_mac_del(ether_of("02:00:00:00:00:00"));
	EXPECT_EQ(deny_mac_add(ether_of("06:00:00:00:00:00")), deny_result::added);
	sim::unload();
	EXPECT_EQ(sim::allocations_outstanding(), 0u);
	EXPECT_EQ(g_count_deny_mac, 0u);
}

} // namespace
