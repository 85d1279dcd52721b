// SPDX-License-Identifier: GPL-2.0
//
// The presence thread: the bridge search, the sweep, the station events,
// and stopping.
#include "fixture.h"

namespace {

std::vector<std::uint8_t> offline_payload(const char *addr)
{
	std::vector<std::uint8_t> p(32, 0);
	p[0] = 5;
	const sim::Mac m = mac_of(addr);
	std::copy(m.begin(), m.end(), p.begin() + 1);
	return p;
}

// Loaded at wall clock 1000: the sweeps run at 1000, 1030, 1060...
class Presence : public Router {
protected:
	void SetUp() override
	{
		sim::reset();
		ASSERT_TRUE(sim::dev_add("eth0"));
		ASSERT_TRUE(sim::dev_add("br-lan"));
		sim::clock_set(1000);
		ASSERT_EQ(sim::load(), 0);
		EXPECT_EQ(joined(log_texts()), "Find dev name[br-lan]\n\n");
		sim::events();
	}

	static void upload_at(std::uint32_t when, const char *addr)
	{
		const std::uint32_t wall = sim::clock_now();
		sim::clock_set(when);
		upload(addr, "192.168.1.50", 60);
		sim::clock_set(wall);
		sim::dmesg();
		sim::events();
	}

	static std::vector<std::string> offline_macs(const std::vector<sim::WirelessEvent> &ev)
	{
		std::vector<std::string> v;
		for (const auto &e : ev) {
			char text[18];
			const auto &p = e.payload;
			snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", p[1], p[2], p[3],
				 p[4], p[5], p[6]);
			v.push_back(text);
		}
		return v;
	}
};

TEST_F(Presence, SixtySecondsStaySixtyOneGo)
{
	upload_at(999, "00:00:00:00:00:01");
	upload_at(1000, "00:00:00:00:00:02");
	sim::run(60);	// sweeps at 1030 and 1060
	EXPECT_EQ(joined(log_texts()), "sta[00:00:00:00:00:01] offline\n\n");
	EXPECT_FALSE(has_station("00:00:00:00:00:01"));
	EXPECT_TRUE(has_station("00:00:00:00:00:02"));

	const auto ev = sim::events();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].dev, "br-lan");
	EXPECT_EQ(ev[0].cmd, unsigned{HM_IWEVCUSTOM});
	EXPECT_EQ(ev[0].length, 32u);
	EXPECT_EQ(ev[0].flags, 0u);
	EXPECT_EQ(ev[0].payload, offline_payload("00:00:00:00:00:01"));

	// A station that comes back starts from zero.
	upload("00:00:00:00:00:01", "192.168.1.50", 60);
	EXPECT_EQ(station("00:00:00:00:00:01").up_pkts, 1u);
	EXPECT_EQ(joined(log_texts()), "sta[00:00:00:00:00:01] online\n\n");
}

TEST_F(Presence, ClockSetBackRemovesEveryRecord)
{
	upload_at(1000, "00:00:00:00:00:01");
	upload_at(1000, "00:00:00:00:00:02");
	sim::clock_set(900);
	sim::run(30);
	EXPECT_EQ(station_count, 0u);
	EXPECT_EQ(log_texts().size(), 2u);
}

TEST_F(Presence, IdleAndFreshInOneChainAndAcrossHeads)
{
	// Chain 1, newest first: fresh, idle, fresh, idle; heads 3 and 200
	// hold idle records too.
	upload_at(900, "00:00:00:00:00:c8");
	upload_at(900, "00:00:00:00:00:03");
	upload_at(900, "01:00:00:00:00:00");
	upload_at(1000, "00:00:00:00:01:00");
	upload_at(900, "00:00:00:01:00:00");
	upload_at(1000, "00:00:01:00:00:00");
	sim::run(30);
	EXPECT_EQ(joined(log_texts()),
		  "sta[00:00:00:01:00:00] offline\n\n"
		  "sta[01:00:00:00:00:00] offline\n\n"
		  "sta[00:00:00:00:00:03] offline\n\n"
		  "sta[00:00:00:00:00:C8] offline\n\n");
	EXPECT_EQ(offline_macs(sim::events()),
		  (std::vector<std::string>{"00:00:00:01:00:00", "01:00:00:00:00:00",
					    "00:00:00:00:00:03", "00:00:00:00:00:c8"}));
	// The fresh ones stay linked in their order.
	BhGuard guard(hostmeter_lock);
	hlist_node *n = mac[1].first;
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(station_of(n)->mac, ether_of("00:00:01:00:00:00"));
	ASSERT_NE(n->next, nullptr);
	EXPECT_EQ(station_of(n->next)->mac, ether_of("00:00:00:00:01:00"));
	EXPECT_EQ(n->next->next, nullptr);
	EXPECT_EQ(n->next->pprev, &n->next);
}

TEST_F(Presence, EmptyTableSweepsQuietly)
{
	sim::run(300);
	EXPECT_TRUE(sim::dmesg().empty());
	EXPECT_TRUE(sim::events().empty());
}

TEST_F(Presence, RenamedBridgeGetsNoEventsAndIsNotSearchedAgain)
{
	upload_at(1000, "00:00:00:00:00:01");
	ASSERT_TRUE(sim::dev_rename("br-lan", "br-wan"));
	sim::run(90);
	EXPECT_EQ(joined(log_texts()), "sta[00:00:00:00:00:01] offline\n\n");
	EXPECT_TRUE(sim::events().empty());
}

TEST_F(Presence, UnregisteredBridgeIsLetGoAndFoundAgain)
{
	ASSERT_TRUE(sim::dev_del("br-lan"));	// no reference may hold it up
	EXPECT_EQ(sim::bug_count(), 0u);
	sim::run(30);
	EXPECT_EQ(joined(log_texts()), "!!!cannot found br-lan dev , last dev name[eth0]\n\n");

	ASSERT_TRUE(sim::dev_add("br-lan"));
	upload_at(990, "00:00:00:00:00:01");
	sim::run(30);	// 1060: found again, then the station goes
	EXPECT_EQ(joined(log_texts()),
		  "Find dev name[br-lan]\n\nsta[00:00:00:00:00:01] offline\n\n");
	EXPECT_EQ(offline_macs(sim::events()), std::vector<std::string>{"00:00:00:00:00:01"});
}

TEST_F(Presence, StopEndsTheSleepAndSweepsNoMore)
{
	sim::run(10);
	upload_at(900, "00:00:00:00:00:01");
	const std::uint64_t before = sim::sleep_clock_ms();
	sim::unload();
	EXPECT_EQ(sim::sleep_clock_ms(), before) << "unload does not wait out the sleep";
	EXPECT_TRUE(log_texts().empty()) << "no pass after the stop request";
	EXPECT_TRUE(sim::events().empty());
}

class NoBridge : public Router {
protected:
	void SetUp() override { sim::reset(); }
};

TEST_F(NoBridge, SearchesEveryPassUntilTheBridgeAppears)
{
	ASSERT_EQ(sim::load(), 0);
	EXPECT_EQ(joined(log_texts()), "!!!cannot found br-lan dev , last dev name[]\n\n");

	for (const char *name : {"eth0", "br-lan0", "br-la", "BR-LAN"})
		ASSERT_TRUE(sim::dev_add(name));
	sim::run(30);
	EXPECT_EQ(joined(log_texts()), "!!!cannot found br-lan dev , last dev name[BR-LAN]\n\n");

	// Removals go on without events while there is no bridge.
	sim::Packet p{"BR-LAN", "eth0", mac_of("00:00:00:00:00:01"), true, ip_of("10.0.0.1"),
		      ip_of("10.0.0.2"), 60};
	ASSERT_TRUE(sim::dev_add("br-lan"));
	p.in = "br-lan";
	sim::forward(p);
	ASSERT_TRUE(sim::dev_del("br-lan"));
	sim::events();
	sim::dmesg();
	sim::run(90);
	EXPECT_EQ(joined(log_texts()),
		  "!!!cannot found br-lan dev , last dev name[BR-LAN]\n\n"
		  "!!!cannot found br-lan dev , last dev name[BR-LAN]\n\n"
		  "!!!cannot found br-lan dev , last dev name[BR-LAN]\n\n"
		  "sta[00:00:00:00:00:01] offline\n\n");
	EXPECT_TRUE(sim::events().empty());

	ASSERT_TRUE(sim::dev_add("br-lan"));
	sim::run(60);
	EXPECT_EQ(joined(log_texts()), "Find dev name[br-lan]\n\n");
}

// A thread that has not yet run when unload stops it sees the stop request
// first and returns without a pass: no search, no sweep, nothing held. One
// that gets its turn runs its first pass at once, with no sleep before it.
TEST_F(NoBridge, StopBeforeTheFirstPassRunsNoPass)
{
	ASSERT_TRUE(sim::dev_add("eth0"));
	ASSERT_TRUE(sim::dev_add("br-lan"));
	sim::clock_set(5000);
	sim::defer_next_thread();
	ASSERT_EQ(sim::load(), 0);
	upload("00:00:00:00:00:01", "192.168.1.50", 60);
	sim::dmesg();
	sim::events();
	sim::clock_set(9000);
	const std::uint64_t before = sim::sleep_clock_ms();
	sim::unload();
	EXPECT_EQ(sim::sleep_clock_ms(), before) << "no sleep before the stop was seen";
	EXPECT_TRUE(log_texts().empty()) << "neither a search nor a sweep";
	EXPECT_TRUE(sim::events().empty());
	EXPECT_EQ(joined(sim::bugs()), "");

	sim::defer_next_thread();
	ASSERT_EQ(sim::load(), 0);
	EXPECT_TRUE(log_texts().empty());
	sim::run(1);
	EXPECT_EQ(joined(log_texts()), "Find dev name[br-lan]\n\n");
}

} // namespace
