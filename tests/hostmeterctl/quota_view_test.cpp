// SPDX-License-Identifier: GPL-2.0
/*
 * The views of the allowances: list's QUOTA column and JSON, the metrics,
 * and a station's use today and this month, from a configuration and a
 * collector's database made here at the real time (list reads the clock).
 */
#include <gtest/gtest.h>

#include <ctime>

#include "format.h"
#include "ledger.h"
#include "metrics.h"
#include "quota_view.h"
#include "rpcd.h"
#include "store.h"
#include "tempdir.h"

using namespace hmctl;

namespace {

constexpr std::string_view A = "00:00:00:00:00:0a"; /* own quota used up, in a warned group */
constexpr std::string_view B = "00:00:00:00:00:0b"; /* in the warned group, blocked by hand */
constexpr std::string_view C = "00:00:00:00:00:0c"; /* nothing of its own: unknown's */
constexpr std::string_view D = "00:00:00:00:00:0d"; /* in a group with no quota */

EtherAddr mac(std::string_view text) { return *EtherAddr::parse(text); }

class QuotaViews : public hmtest::TempDir {
protected:
	void SetUp() override
	{
		hmtest::TempDir::SetUp();
		std::string report(hmtest::report_header);
		for (std::string_view m : {A, B, C, D})
			report += std::string(m) + " 192.168.1.10 100 1 200 2 0\n";
		put("mac", report);
	}

	/* The config's quotas, their use in the ledger at now, and a station's buckets. */
	void world(std::string_view quotas)
	{
		std::tm tm{};
		localtime_r(&now_, &tm);
		/* Yesterday in the same month as today, as month_start has it. */
		put("hostmeter.conf", "config hostmeter 'main'\n\toption month_start '" +
					      std::string(tm.tm_mday == 1 ? "20" : "1") + "'\n" +
					      "config station\n\toption mac '" + std::string(A) +
					      "'\n\toption group 'kids-and-teens'\n"
					      "config station\n\toption mac '" + std::string(B) +
					      "'\n\toption group 'kids-and-teens'\n\toption deny '1'\n"
					      "config station\n\toption mac '" + std::string(D) +
					      "'\n\toption group 'tv'\n" + std::string(quotas));
		auto db = Db::open(path("history.db"));
		ASSERT_TRUE(db);
		auto s = Store::open(std::move(*db));
		ASSERT_TRUE(s) << s.error();
		const int month_start = tm.tm_mday == 1 ? 20 : 1;
		const std::time_t today = bucket_start(Level::day, now_, month_start);
		Retention keep;
		for (auto [t, up] : {std::pair{now_, 1000}, {today - 3600, 20}, {now_ - 45 * 86400, 5}})
			ASSERT_TRUE(s->record(t, {{mac(A), {}, {std::uint64_t(up), 1, std::uint64_t(up) * 2, 1}, 0}}, {},
					      month_start, keep));
		Ledger ledger(s->db());
		Charges charges;
		charges.add(std::string(A), {1200, 0});
		charges.add("group:kids-and-teens", {850, 0});
		Rules rules = {{std::string(A), daily()}, {"group:kids-and-teens", daily()}, {"unknown", daily()}};
		Transaction tx(s->db());
		ASSERT_TRUE(ledger.charge(tx, charges, rules, now_));
		ASSERT_TRUE(tx.commit());
	}

	hmtest::Outcome list(std::vector<std::string> more = {})
	{
		std::vector<std::string> args = {"list", "--db", path("history.db")};
		args.insert(args.end(), more.begin(), more.end());
		return run(args);
	}

	const std::time_t now_ = std::time(nullptr);
};

constexpr std::string_view three_quotas =
	"config quota\n\toption target '00:00:00:00:00:0a'\n\toption limit '1000'\n\toption period 'day'\n"
	"config quota\n\toption target 'group:kids-and-teens'\n\toption limit '1000'\n"
	"\toption period 'day'\n\toption warn '80'\n"
	"config quota\n\toption target 'unknown'\n\toption limit '1G'\n\toption period 'day'\n";

} // namespace

TEST_F(QuotaViews, ListShowsTheWorstStateAndItsTarget)
{
	world(three_quotas);
	hmtest::Outcome o = list();
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.err, "");
	std::vector<std::string> lines;
	for (std::size_t at = 0, nl; (nl = o.out.find('\n', at)) != o.out.npos; at = nl + 1)
		lines.push_back(o.out.substr(at, nl - at));
	ASSERT_EQ(lines.size(), 5u) << o.out;
	EXPECT_TRUE(lines[0].ends_with("QUOTA")) << lines[0];
	/* A: its own used up beats the group's warning; B: blocked by hand while the group is
	 * only warned is no quota's block; C: unknown's; D: none. */
	EXPECT_TRUE(lines[1].ends_with("  exceeded")) << lines[1];
	EXPECT_TRUE(lines[2].ends_with("  warned kids-an~")) << lines[2];
	EXPECT_TRUE(lines[3].ends_with("  ok unknown")) << lines[3];
	EXPECT_TRUE(lines[4].ends_with("  -")) << lines[4];

	o = list({"--json"});
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_NE(o.out.find("\"quota\": {\"target\": \"00:00:00:00:00:0a\", \"state\": \"exceeded\", "
			     "\"used\": 1200, \"limit\": 1000, \"allowed\": 1000, \"period_end\": "),
		  std::string::npos)
		<< o.out;
	EXPECT_NE(o.out.find("\"target\": \"group:kids-and-teens\", \"state\": \"warned\", \"used\": 850"),
		  std::string::npos);
	/* A station that counts for no quota has no member, as one without a name has none. */
	std::string d = o.out.substr(o.out.find("00:00:00:00:00:0D"));
	EXPECT_EQ(d.substr(0, d.find('\n')).find("quota"), std::string::npos) << d;
}

TEST_F(QuotaViews, NothingChangesWithoutAQuota)
{
	world("");
	for (std::vector<std::string> form : {std::vector<std::string>{}, {"--json"}}) {
		hmtest::Outcome with = list(form);
		form.insert(form.begin(), "list");
		hmtest::Outcome plain = run(form);
		ASSERT_EQ(with.status, 0) << with.err;
		EXPECT_EQ(with.out, plain.out);
		EXPECT_EQ(with.out.find("quota"), std::string::npos);
		EXPECT_EQ(with.out.find("QUOTA"), std::string::npos);
	}
	hmtest::Outcome m = run({"metrics", "--db", path("history.db")});
	EXPECT_EQ(m.out.find("hostmeter_quota"), std::string::npos);
}

TEST_F(QuotaViews, MetricsPerTarget)
{
	world(three_quotas);
	hmtest::Outcome m = run({"metrics", "--db", path("history.db")});
	ASSERT_EQ(m.status, 0) << m.err;
	const std::string end = std::to_string(next_reset(daily(), now_));
	for (const std::string &line : std::vector<std::string>{
		     "# TYPE hostmeter_quota_limit_bytes gauge",
		     "hostmeter_quota_limit_bytes{target=\"00:00:00:00:00:0a\"} 1000",
		     "hostmeter_quota_limit_bytes{target=\"unknown\"} 1000000000",
		     "hostmeter_quota_used_bytes{target=\"00:00:00:00:00:0a\"} 1200",
		     "hostmeter_quota_used_bytes{target=\"group:kids-and-teens\"} 850",
		     "hostmeter_quota_used_bytes{target=\"unknown\"} 0",
		     "hostmeter_quota_state{target=\"00:00:00:00:00:0a\"} 2",
		     "hostmeter_quota_state{target=\"group:kids-and-teens\"} 1",
		     "hostmeter_quota_state{target=\"unknown\"} 0",
		     "hostmeter_quota_period_end_seconds{target=\"unknown\"} " + end,
	     })
		EXPECT_NE(m.out.find(line + "\n"), std::string::npos) << line << "\n" << m.out;
}

TEST_F(QuotaViews, BlockedWhenAMemberIsDeniedAndTheUseFromTheHistory)
{
	world("config quota\n\toption target 'group:kids-and-teens'\n\toption limit '800'\n"
	      "\toption period 'day'\n");
	/* B, blocked, has sent nothing for a while: the module forgot it, the configuration did not. */
	auto v = read_views(config_path(), path("history.db"), {mac(A), mac(C), mac(D)}, now_, true);
	ASSERT_TRUE(v) << v.error();
	ASSERT_EQ(v->quotas.size(), 1u);
	EXPECT_EQ(v->quotas[0].state, QuotaLevel::blocked);
	EXPECT_EQ(v->worst_of(mac(A)), &v->quotas[0]);
	EXPECT_EQ(v->worst_of(mac(C)), nullptr);
	/* Today's bucket, then this month's with yesterday's, not the one 45 days ago. */
	EXPECT_EQ(use_json(*v, mac(A)), ", \"today\": {\"up_bytes\": 1000, \"down_bytes\": 2000}, "
					 "\"month\": {\"up_bytes\": 1020, \"down_bytes\": 2040}");
	EXPECT_EQ(use_json(*v, mac(B)), "");
}

TEST(QuotaView, WorstOfTwoInTheSameState)
{
	const EtherAddr m = *EtherAddr::parse("00:00:00:00:00:01");
	std::vector<QuotaView> q = {
		{"group:a", QuotaLevel::warned, 50, 100, 100, 0, {m}},
		{"unknown", QuotaLevel::ok, 99, 100, 100, 0, {m}},
		{"00:00:00:00:00:01", QuotaLevel::warned, 90, 100, 200, 0, {m}},
		{"group:b", QuotaLevel::warned, 80, 100, 100, 0, {m}},
	};
	/* 80 of 100 beats 90 of 200 (a bonus) and 50 of 100; ok never beats warned. */
	EXPECT_EQ(worst_quotas(q).at(m), 3u);
}

TEST_F(QuotaViews, RpcdStationsCarryTheUseAndTheQuota)
{
	world(three_quotas);
	RpcdPlace place{ProcDir(dir_.string()), path("history.db"), path("leases"), path("rpcd.last"),
			config_path(), 1000};
	std::string out = rpcd_call(place, "stations", "{}");
	std::string a = out.substr(out.find("\"mac\": \"00:00:00:00:00:0A\""));
	a = a.substr(0, a.find('\n'));
	/* The members before stay as they were; the new ones come after them. */
	EXPECT_NE(a.find("\"local\": false, \"blocked\": null, \"today\": {\"up_bytes\": 1000, \"down_bytes\": 2000}, "
			 "\"month\": {\"up_bytes\": 1020, \"down_bytes\": 2040}, \"quota\": {\"target\": "
			 "\"00:00:00:00:00:0a\", \"state\": \"exceeded\""),
		  std::string::npos)
		<< a;
	std::string d = out.substr(out.find("\"mac\": \"00:00:00:00:00:0D\""));
	d = d.substr(0, d.find('\n'));
	EXPECT_TRUE(d.ends_with("\"blocked\": null}") || d.ends_with("\"blocked\": null},")) << d;
}

TEST(QuotaView, MetricsWithoutAClockOrAQuota)
{
	EXPECT_EQ(format_quota_metrics(Views{}), "");
	Views v;
	v.quotas.push_back({"unknown", QuotaLevel::exceeded, 7, 5, 5, 0, {}});
	const std::string m = format_quota_metrics(v);
	EXPECT_NE(m.find("hostmeter_quota_state{target=\"unknown\"} 2\n"), std::string::npos) << m;
	/* The clock not yet set: the family is there, no sample of 1970. */
	EXPECT_NE(m.find("# TYPE hostmeter_quota_period_end_seconds gauge\n"), std::string::npos);
	EXPECT_EQ(m.find("hostmeter_quota_period_end_seconds{"), std::string::npos) << m;
}
