// SPDX-License-Identifier: GPL-2.0
//
// The bridge parameter: the bridge of that name is metered and followed,
// others are not, whatever their names share with it.
#include "fixture.h"

namespace {

using Bridge = Router;

TEST_F(Bridge, TheNamedBridgeIsMeteredAndNoOther)
{
	sim::unload();
	// Each name with neighbours that share its first bytes or all but its end.
	const struct {
		const char *name;
		std::vector<const char *> others;
	} cases[] = {
		{"br0", {"br01", "br", "br1", "Br0"}},
		{"b", {"bb", "c"}},
		{"br", {"br0", "b"}},
		{"lan", {"lan0", "la", "lbn"}},
		{"br-lan", {"br-lan0", "br-la", "br-wan"}},
		{"bridge-lan", {"bridge-lan2", "bridge-la", "bridge-lbn"}},
		{"bridge-lan-0123", {"bridge-lan-012", "bridge-lan-0124", "cridge-lan-0123"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (const char *dev : c.others)
			ASSERT_TRUE(sim::dev_add(dev));
		if (std::string(c.name) != "br-lan") {
			ASSERT_TRUE(sim::dev_add(c.name));
		}
		log_texts(); // the last case's station lines
		ASSERT_EQ(sim::load({std::string("bridge=") + c.name}), 0);
		const auto log = log_texts();
		EXPECT_EQ(log.empty() ? "" : log[0], std::string("Find dev name[") + c.name + "]\n");

		EXPECT_EQ(upload("02:00:00:00:00:01", "192.0.2.11", 100, HM_PACKET_HOST, c.name),
			  HM_NF_ACCEPT);
		EXPECT_TRUE(has_station("02:00:00:00:00:01"));
		for (const char *dev : c.others) {
			upload("02:00:00:00:00:02", "192.0.2.12", 100, HM_PACKET_HOST, dev);
			EXPECT_FALSE(has_station("02:00:00:00:00:02")) << dev;
		}
		sim::unload();
		for (const char *dev : c.others)
			ASSERT_TRUE(sim::dev_del(dev));
		if (std::string(c.name) != "br-lan") {
			ASSERT_TRUE(sim::dev_del(c.name));
		}
	}
}

TEST_F(Bridge, NamesThatCannotBeOneFailTheLoad)
{
	sim::unload();
	const struct {
		std::string param;
		int rc;
		const char *log;
	} cases[] = {
		{"bridge=bridge-lan-01234", -28, "bridge: string doesn't fit in 15 chars.\n"},
		{"bridge=", -22, "hostmeter: bridge needs a device name\n"},
		{"bridge", -22, "hostmeter: `' invalid for parameter `bridge'\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.param);
		EXPECT_EQ(sim::load({c.param}), c.rc);
		EXPECT_FALSE(sim::loaded());
		const auto log = log_texts();
		EXPECT_EQ(log.empty() ? "" : log[0], c.log);
	}
	// The next load has the default again: br-lan, named by the search.
	ASSERT_EQ(sim::load({}), 0);
	EXPECT_EQ(log_texts(), std::vector<std::string>{"Find dev name[br-lan]\n"});
}

TEST_F(Bridge, WithoutItTheSearchSaysWhichNameItLooksFor)
{
	sim::unload();
	ASSERT_EQ(sim::load({"bridge=br0"}), 0);
	EXPECT_EQ(log_texts(), std::vector<std::string>{"!!!cannot found br0 dev , last dev name[br-lan]\n"});
	upload("02:00:00:00:00:01", "192.0.2.11", 100);
	EXPECT_FALSE(has_station("02:00:00:00:00:01"));
}

// The bridge is the device of its name now, not the one of load: a rename
// either way, an unregistration and a device registered later under the
// name move the metering with them.
TEST_F(Bridge, TheMeteringFollowsTheNameAcrossRenamesAndRegistrations)
{
	ASSERT_TRUE(sim::dev_add("wlan0"));
	int n = 0;
	// Whether an upload that enters through in makes a station.
	auto metered = [&n](const char *in) {
		char src[18];
		std::snprintf(src, sizeof(src), "02:00:00:00:01:%02x", ++n);
		upload(src, "192.0.2.11", 100, HM_PACKET_HOST, in);
		return has_station(src);
	};
	EXPECT_TRUE(metered("br-lan"));
	EXPECT_FALSE(metered("wlan0"));

	ASSERT_TRUE(sim::dev_rename("br-lan", "br-old"));
	EXPECT_FALSE(metered("br-old")) << "renamed away";
	ASSERT_TRUE(sim::dev_rename("wlan0", "br-lan"));
	EXPECT_TRUE(metered("br-lan")) << "renamed to the name";
	EXPECT_FALSE(metered("br-old"));

	ASSERT_TRUE(sim::dev_del("br-lan"));
	EXPECT_FALSE(metered("br-old"));
	ASSERT_TRUE(sim::dev_add("br-lan"));
	EXPECT_TRUE(metered("br-lan")) << "registered after the load";
	ASSERT_TRUE(sim::dev_rename("br-old", "br-lan0"));
	EXPECT_TRUE(metered("br-lan")) << "another device's rename leaves it";

	// A load finds the bridge there, whichever device it is.
	sim::unload();
	ASSERT_EQ(sim::load({}), 0);
	EXPECT_TRUE(metered("br-lan"));
	EXPECT_FALSE(metered("br-lan0"));
}

} // namespace
