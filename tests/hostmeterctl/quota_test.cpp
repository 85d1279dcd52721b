// SPDX-License-Identifier: GPL-2.0
/*
 * Quotas in the configuration: read and written back, refused with the
 * line named, the targets a station counts for, and the state each quota
 * is in.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "quota.h"
#include "utc.h"

using namespace hmctl;
using hmtest::utc;

namespace {

ConfigFile parse(const std::string &text)
{
	auto f = ConfigFile::parse(text, "hostmeter");
	EXPECT_TRUE(f) << f.error();
	return f ? *f : ConfigFile{};
}

EtherAddr mac(std::string_view text)
{
	return *EtherAddr::parse(text);
}

TEST(Quota, Targets)
{
	struct {
		std::string_view text;
		std::string_view kept; /* empty: refused */
	} cases[] = {
		{"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e"},
		{"unknown", "unknown"},
		{"group:kids", "group:kids"},
		{"group:", ""},
		{"group:a\tb", ""},
		{"Unknown", ""},
		{"00:1a:2b:3c:4d", ""},
	};
	for (auto &c : cases) {
		auto t = parse_quota_target(c.text);
		EXPECT_EQ(t ? *t : "", c.kept) << c.text;
	}
}

TEST(Quota, WrittenAndReadBack)
{
	ConfigFile f = parse("# mine\nconfig hostmeter 'main'\n\toption ipv6 '1'\n");
	QuotaConfig kids{"group:kids", 5'000'000'000, weekly(0, 4), QuotaDir::down, {50, 80}, QuotaAction::notify};
	QuotaConfig guest{"02:11:22:33:44:55", 20'000'000'000, monthly(31), QuotaDir::total, {}, QuotaAction::block};
	put_quota(f, kids);
	put_quota(f, guest);
	auto back = ConfigFile::parse(f.text(), "again");
	ASSERT_TRUE(back) << back.error();
	auto q = quotas_of(*back);
	ASSERT_TRUE(q) << q.error();
	EXPECT_EQ(*q, (std::vector<QuotaConfig>{kids, guest}));
	EXPECT_NE(f.text().find("option reset_day 'sun'"), std::string::npos) << f.text();

	/* Changed in place, then removed: the owner's lines stay. */
	kids.limit = 1000;
	put_quota(f, kids);
	remove_quota(f, "02:11:22:33:44:55");
	auto after = quotas_of(f);
	ASSERT_TRUE(after) << after.error();
	EXPECT_EQ(*after, std::vector<QuotaConfig>{kids});
	EXPECT_EQ(f.text().rfind("# mine\nconfig hostmeter 'main'\n\toption ipv6 '1'\n", 0), 0u);
}

TEST(Quota, RefusedWithItsLine)
{
	struct {
		std::string_view text;
		std::string_view error;
	} cases[] = {
		{"config quota\n\toption limit '5G'\n", "hostmeter:1: a quota section without its target"},
		{"config quota\n\toption target 'unknown'\n", "hostmeter:1: the quota of unknown has no limit"},
		{"config quota\n\toption target 'unknown'\n\toption limit '5 G'\n", "hostmeter:3: the limit"},
		{"config quota\n\toption target 'x'\n", "hostmeter:2: \"x\" is not"},
		{"config quota\n\toption target 'unknown'\n\toption limit '1'\n\toption warn '90,80'\n",
		 "hostmeter:4: warnings go up"},
		{"config quota\n\toption target 'unknown'\n\toption limit '1'\n\toption reset_hour '24'\n",
		 "hostmeter:4: reset_hour is 0 to 23"},
		{"config quota\n\toption target 'unknown'\n\toption limit '1'\n\toption period 'week'\n"
		 "\toption reset_day '15'\n",
		 "hostmeter:1: a week's reset_day is a weekday"},
		{"config quota\n\toption target 'unknown'\n\toption limit '1'\n"
		 "config quota\n\toption target 'unknown'\n\toption limit '2'\n",
		 "hostmeter:4: a second quota for unknown"},
	};
	for (auto &c : cases) {
		auto q = quotas_of(parse(std::string(c.text)));
		ASSERT_FALSE(q) << c.text;
		EXPECT_EQ(q.error().rfind(c.error, 0), 0u) << q.error();
	}
}

TEST(Quota, TargetsOfAStation)
{
	ConfigFile f = parse("config station\n\toption mac '00:00:00:00:00:01'\n\toption group 'kids'\n"
			     "config station\n\toption mac '00:00:00:00:00:02'\n\toption name 'tv'\n"
			     "config station\n\toption mac '00:00:00:00:00:03'\n\toption deny '1'\n");
	std::vector<QuotaConfig> quotas = {
		{"00:00:00:00:00:01", 1, {}, {}, {}, {}},
		{"group:kids", 1, {}, {}, {}, {}},
		{"unknown", 1, {}, {}, {}, {}},
	};
	using T = std::vector<std::string>;
	EXPECT_EQ(targets_of(mac("00:00:00:00:00:01"), f, quotas), (T{"00:00:00:00:00:01", "group:kids"}));
	EXPECT_EQ(targets_of(mac("00:00:00:00:00:02"), f, quotas), T{});
	/* Blocked alone (a quota's block among them), a station stays unknown. */
	EXPECT_EQ(targets_of(mac("00:00:00:00:00:03"), f, quotas), T{"unknown"});
	EXPECT_EQ(targets_of(mac("00:00:00:00:00:04"), f, quotas), T{"unknown"});
	/* In the quotas' order, whichever comes first; the one index answers every station. */
	std::swap(quotas[0], quotas[1]);
	const QuotaTargets index(quotas);
	EXPECT_EQ(index.of(mac("00:00:00:00:00:01"), f), (T{"group:kids", "00:00:00:00:00:01"}));
	EXPECT_EQ(index.of(mac("00:00:00:00:00:02"), f), T{});
	EXPECT_EQ(index.of(mac("00:00:00:00:00:04"), f), T{"unknown"});
}

TEST(Quota, States)
{
	::setenv("TZ", "UTC", 1);
	::tzset();
	const std::time_t now = utc(2028, 3, 10, 12);
	ConfigFile f = parse("config station\n\toption mac '00:00:00:00:00:01'\n\toption group 'kids'\n"
			     "\toption deny '1'\n"
			     "config station\n\toption mac '00:00:00:00:00:02'\n\toption group 'kids'\n");
	std::vector<QuotaConfig> quotas = {
		{"group:kids", 1000, daily(), QuotaDir::down, {50, 90}, QuotaAction::block},
		{"00:00:00:00:00:02", 1000, daily(), QuotaDir::total, {}, QuotaAction::block},
		{"unknown", 1000, daily(), QuotaDir::total, {80}, QuotaAction::notify},
	};
	const Period today{utc(2028, 3, 10), utc(2028, 3, 11)};
	std::map<std::string, Account, std::less<>> accounts = {
		{"group:kids", {today, {1200, 5}, 0, {}, {}}},
		{"00:00:00:00:00:02", {today, {400, 500}, 200, {}, {}}},
		/* Yesterday's use is no use today. */
		{"unknown", {{utc(2028, 3, 9), utc(2028, 3, 10)}, {999, 0}, 0, {}, {}}},
	};
	auto st = quota_status(f, quotas, accounts, {mac("00:00:00:00:00:01"), mac("00:00:00:00:00:09")}, now);
	ASSERT_EQ(st.size(), 3u);
	EXPECT_EQ(st[0].state, QuotaState::blocked);
	EXPECT_EQ(st[0].used, 1200u);
	EXPECT_EQ(st[0].warned_at, 90);
	EXPECT_EQ(st[0].members, std::vector<EtherAddr>{mac("00:00:00:00:00:01")});
	EXPECT_EQ(st[1].state, QuotaState::ok);
	EXPECT_EQ(st[1].left(), 300u);
	EXPECT_EQ(st[1].members, std::vector<EtherAddr>{mac("00:00:00:00:00:02")});
	EXPECT_EQ(st[2].state, QuotaState::ok);
	EXPECT_EQ(st[2].used, 0u);
	EXPECT_EQ(st[2].period, today);
	EXPECT_EQ(st[2].members, std::vector<EtherAddr>{mac("00:00:00:00:00:09")});
}

} // namespace
