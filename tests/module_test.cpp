// SPDX-License-Identifier: GPL-2.0
//
// Load and unload: what exists after each, and what a failure leaves.
#include "fixture.h"

#include <functional>
#include <string>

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

// The table's heads and its index come from kvmalloc: at the largest bound
// the index is too large to ask of kmalloc at once.
TEST_F(Load, FailsWithEnomemWhenTheTableCannotBeMade)
{
	sim::fail_next_kvmalloc();
	EXPECT_EQ(sim::load(), -12);
	EXPECT_FALSE(sim::loaded());
	EXPECT_EQ(mac, nullptr);
	EXPECT_FALSE(sim::hook_registered());
	EXPECT_FALSE(sim::proc_exists("mac"));
	EXPECT_TRUE(sim::dmesg().empty()) << "no thread was started";
	EXPECT_EQ(sim::allocations_outstanding(), 0u);
}

// Each later failure is logged once, with its error. Without a hook or
// /proc/mac nothing useful would remain: the load fails and leaves
// nothing behind. Without the other files or the thread the module still
// meters, and a kernel without IPv6 loads without the IPv6 hooks.
TEST_F(Load, LaterFailuresAreLoggedAndFailTheLoadWhereNothingUsefulRemains)
{
	const std::vector<std::string> v4{}, v6{"ipv6=1"};
	const struct {
		const char *name;
		const std::vector<std::string> &params;
		std::function<void()> fault;
		int rc;
		const char *line;
		bool ipv6_hooks = true;	// when it loads with ipv6=1
	} cases[] = {
		{"the hook", v4, [] { sim::fail_next_hook_register(); }, -12,
		 "<3>hostmeter: cannot register the forward hook: -12\n"},
		{"the IPv6 meter", v6, [] { sim::fail_next_hook_register(HM_NFPROTO_IPV6); }, -12, "<3>hostmeter: cannot register the IPv6 meter hook: -12\n"},
		{"a kernel without IPv6", v6,
		 [] { sim::fail_next_hook_register(HM_NFPROTO_IPV6, -97); }, 0, "", false},
		{"/proc/mac", v4, [] { sim::fail_proc("mac"); }, -12,
		 "<3>hostmeter: cannot create /proc/mac: -12\n"},
		{"/proc/hostmeter_report", v4, [] { sim::fail_proc("hostmeter_report"); }, 0,
		 "<3>hostmeter: cannot create /proc/hostmeter_report: -12\n"},
		{"/proc/hostmeter_ipv6", v6, [] { sim::fail_proc("hostmeter_ipv6"); }, 0,
		 "<3>hostmeter: cannot create /proc/hostmeter_ipv6: -12\n"},
		{"the thread", v4, [] { sim::fail_next_thread(-12); }, 0,
		 // the thread's line has no newline: the system's own text
		 "<4>error -12 create thread_name check_status_task_thread"},
	};
	sim::dev_add("eth0");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		c.fault();
		ASSERT_EQ(sim::load(c.params), c.rc);
		std::string log;
		for (const auto &r : sim::dmesg())
			if (r.text.rfind("Find dev", 0) != 0) {
				log += '<';
				log += std::to_string(r.level);
				log += '>';
				log += r.text;
			}
		EXPECT_EQ(log, c.line);
		sim::Packet p{"br-lan", "eth0", mac_of("00:00:00:00:00:01"), true,
			      ip_of("10.0.0.1"), ip_of("10.0.0.2"), 60};
		EXPECT_EQ(sim::forward(p), HM_NF_ACCEPT);
		if (c.rc) {
			EXPECT_FALSE(sim::loaded());
			EXPECT_FALSE(sim::hook_registered());
			EXPECT_FALSE(sim::proc_exists("mac"));
			EXPECT_FALSE(sim::proc_exists("hostmeter_report"));
			EXPECT_EQ(mac, nullptr);
			EXPECT_EQ(sim::allocations_outstanding(), 0u);
			continue;
		}
		EXPECT_TRUE(sim::hook_registered(HM_NFPROTO_IPV4));
		// the deny gate comes with the first denied address
		EXPECT_EQ(sim::hook_registered(HM_NFPROTO_IPV6), c.ipv6_hooks && &c.params == &v6);
		EXPECT_TRUE(sim::proc_exists("mac"));
		EXPECT_EQ(station_count, 1u) << "it meters";
		sim::unload();
		EXPECT_EQ(sim::allocations_outstanding(), 0u);
		sim::dmesg();
	}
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
