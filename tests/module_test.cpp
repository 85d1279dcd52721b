// SPDX-License-Identifier: GPL-2.0
//
// Load and unload: what exists after each, and what a failure leaves.
#include "fixture.h"

namespace {

class Load : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		sim::dev_add("br-lan");
	}
	void TearDown() override
	{
		if (sim::loaded())
			sim::unload();
		EXPECT_EQ(joined(sim::bugs()), "");
		sim::reset();
	}
};

TEST_F(Load, BringsUpTableHookFilesAndThread)
{
	ASSERT_EQ(sim::load(), 0);
	EXPECT_NE(mac, nullptr);
	EXPECT_TRUE(sim::hook_registered());
	EXPECT_TRUE(sim::proc_exists("mac"));
	EXPECT_TRUE(sim::proc_exists("hostmeter_report"));
	EXPECT_NE(check_status_task, nullptr);
	sim::unload();
	EXPECT_EQ(mac, nullptr);
	EXPECT_FALSE(sim::hook_registered());
	EXPECT_FALSE(sim::proc_exists("mac"));
	EXPECT_FALSE(sim::proc_exists("hostmeter_report"));
	EXPECT_EQ(sim::allocations_outstanding(), 0u);
}

TEST_F(Load, FailsWithEnomemWhenTheTableCannotBeMade)
{
	sim::fail_next_kmalloc(HM_GFP_KERNEL);
	EXPECT_EQ(sim::load(), -12);
	EXPECT_FALSE(sim::loaded());
	EXPECT_EQ(mac, nullptr);
	EXPECT_FALSE(sim::hook_registered());
	EXPECT_FALSE(sim::proc_exists("mac"));
	EXPECT_TRUE(sim::dmesg().empty()) << "no thread was started";
	EXPECT_EQ(sim::allocations_outstanding(), 0u);
}

TEST_F(Load, LaterFailuresLeaveTheModuleLoaded)
{
	sim::fail_next_hook_register();
	sim::fail_proc("mac");
	sim::fail_next_thread(-12);
	ASSERT_EQ(sim::load(), 0);
	EXPECT_FALSE(sim::hook_registered(HM_NFPROTO_IPV4));
	EXPECT_TRUE(sim::hook_registered(HM_NFPROTO_IPV6)) << "the IPv6 gate registers on its own";
	EXPECT_FALSE(sim::proc_exists("mac"));
	EXPECT_TRUE(sim::proc_exists("hostmeter_report"));
	EXPECT_EQ(check_status_task, nullptr);

	const auto log = sim::dmesg();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].level, 4);
	EXPECT_EQ(log[0].text, "error -12 create thread_name check_status_task_thread");

	// No hook: a station's packets pass unseen. No thread: nothing ages.
	sim::dev_add("eth0");
	sim::Packet p{"br-lan", "eth0", mac_of("00:00:00:00:00:01"), true, ip_of("10.0.0.1"),
		      ip_of("10.0.0.2"), 60};
	EXPECT_EQ(sim::forward(p), HM_NF_ACCEPT);
	EXPECT_EQ(station_count, 0u);
	sim::unload();	// unregisters no hook, stops no thread, removes one file
}

TEST_F(Load, ReloadStartsAfresh)
{
	sim::dev_add("eth0");
	ASSERT_EQ(sim::load(), 0);
	sim::Packet p{"br-lan", "eth0", mac_of("00:00:00:00:00:01"), true, ip_of("10.0.0.1"),
		      ip_of("10.0.0.2"), 60};
	sim::forward(p);
	deny_mac_add(ether_of("00:00:00:00:00:02"));
	sim::write("/proc/hostmeter_report", "7\n");
	sim::unload();

	ASSERT_EQ(sim::load(), 0);
	EXPECT_EQ(station_count, 0u);
	EXPECT_EQ(g_count_deny_mac, 0u);
	EXPECT_EQ(sim::cat("/proc/hostmeter_report").text, "hostmeter report 0\n");
}

} // namespace
