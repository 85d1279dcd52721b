// SPDX-License-Identifier: GPL-2.0
/*
 * The allowances acted on: how quotas map onto the module's pools, the
 * writes that bring the module to a plan, the notices and the remembered
 * blocks of a collector's passes, and the quota command against a
 * stand-in /proc.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli.h"
#include "enforce.h"
#include "ledger.h"
#include "pools.h"
#include "store.h"
#include "tempdir.h"
#include "utc.h"

namespace fs = std::filesystem;
using namespace hmctl;
using hmtest::utc;

namespace {

EtherAddr mac(std::string_view text) { return *EtherAddr::parse(text); }

const EtherAddr A = mac("02:00:00:00:00:0a");
const EtherAddr B = mac("02:00:00:00:00:0b");

QuotaStatus status(std::string target, std::uint64_t limit, std::uint64_t used, std::vector<EtherAddr> members,
		   QuotaAction action = QuotaAction::block)
{
	QuotaStatus s;
	s.quota.target = std::move(target);
	s.quota.limit = limit;
	s.quota.action = action;
	s.used = used;
	s.members = std::move(members);
	return s;
}

std::uint32_t id(std::string_view target) { return pool_id(target, {}); }

} // namespace

TEST(Pools, EachQuotaThatBlocksIsAPoolAndAStationIsInItsNearestEnd)
{
	const std::time_t now = utc(2028, 3, 10, 12);
	QuotaStatus unblocked = status("02:00:00:00:00:0b", 100, 500, {B});
	unblocked.quota.unblock_until = now + 60;
	struct Case {
		const char *name;
		std::vector<QuotaStatus> statuses;
		Pools want;
	} cases[] = {
		{"a group and a member's own quota with less left: the own one",
		 {status("group:kids", 1000, 100, {A, B}), status("02:00:00:00:00:0a", 500, 300, {A})},
		 {{{id("group:kids"), 900}, {id("02:00:00:00:00:0a"), 200}},
		  {{A, id("02:00:00:00:00:0a")}, {B, id("group:kids")}}}},
		{"the group nearer its end: the member in the group's pool",
		 {status("group:kids", 1000, 950, {A, B}), status("02:00:00:00:00:0a", 500, 300, {A})},
		 {{{id("group:kids"), 50}, {id("02:00:00:00:00:0a"), 200}},
		  {{A, id("group:kids")}, {B, id("group:kids")}}}},
		{"used up and blocking: a pool at zero, which drops its members",
		 {status("unknown", 1000, 1500, {A})}, {{{id("unknown"), 0}}, {{A, id("unknown")}}}},
		{"notify only, or unblocked: no pool",
		 {status("group:kids", 1000, 1500, {A}, QuotaAction::notify), unblocked}, {}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(plan_pools(c.statuses, now), c.want) << c.name;
}

TEST(Pools, WritesBringTheModuleToThePlanAndLeaveAUsedUpPoolAlone)
{
	auto have = parse_pools("pool 7 1048576 ok 2\npool 8 -1148 used_up 1\npool 9 5 ok 0\n"
				"member 02:00:00:00:00:0A 7\nmember 02:00:00:00:00:0B 7\nmember 02:00:00:00:00:0C 8\n");
	ASSERT_TRUE(have) << have.error();
	EXPECT_EQ(have->left.at(8), -1148);
	EXPECT_EQ(have->member.at(mac("02:00:00:00:00:0c")), 8u);
	Pools want{{{7, 1048576}, {8, 0}, {10, 300}}, {{A, 10}, {mac("02:00:00:00:00:0c"), 8}}};
	EXPECT_EQ(pool_writes(*have, want), (std::vector<std::string>{
						    "pool 10 300",
						    "member 02000000000A 10",
						    "member 02000000000B -",
						    "pool 9 -",
					    }));
	EXPECT_EQ(pool_writes(want, want), std::vector<std::string>{});
	/* The module has seen the bytes since the read: more left in the ledger is no write. */
	Pools ahead{{{7, 2000000}, {8, 10}, {9, 4}}, have->member};
	EXPECT_EQ(pool_writes(*have, ahead), std::vector<std::string>{"pool 9 4"}) << "less left";
	EXPECT_EQ(pool_writes(*have, ahead, {7}, {8}),
		  (std::vector<std::string>{"pool 7 2000000", "pool 8 10", "pool 9 4"}))
		<< "a command's change in force, a used-up pool given back what a reset left";
	EXPECT_FALSE(parse_pools("pool 7 x ok 1\n"));
}

namespace {

/* A collector's passes over one quota, its notices kept. */
class Passes : public hmtest::TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		::setenv("TZ", "UTC", 1);
		::tzset();
		put("hostmeter.conf", "config station\n\toption mac '02:00:00:00:00:0a'\n\toption group 'kids'\n"
				      "config station\n\toption mac '02:00:00:00:00:0b'\n\toption group 'kids'\n"
				      "\toption deny '1'\n"
				      "config quota\n\toption target 'group:kids'\n\toption limit '1000'\n"
				      "\toption period 'day'\n\toption warn '50,90'\n");
		e_.emplace(config_path(), ProcDir(path("none")), log_,
			   [this](const QuotaNotice &n) { notices_.push_back(n); });
	}
	/* One pass with the group's use at now. */
	void pass(std::uint64_t used, std::time_t now)
	{
		auto file = load_config(config_path());
		ASSERT_TRUE(file) << file.error();
		auto quotas = quotas_of(*file);
		ASSERT_TRUE(quotas) << quotas.error();
		Account a;
		a.period = period_of(daily(), now);
		a.current.down_bytes = used;
		auto st = quota_status(*file, *quotas, {{"group:kids", a}}, {A, B}, now);
		ASSERT_TRUE(e_->pass(*file, st, now));
	}
	std::vector<std::string> told()
	{
		std::vector<std::string> t;
		for (const QuotaNotice &n : notices_)
			t.push_back(n.action + " " + n.mac.lower() + " " + std::to_string(n.percent));
		notices_.clear();
		return t;
	}
	bool quota_blocked(const EtherAddr &m)
	{
		auto file = load_config(config_path());
		const StationConfig *s = file ? file->find(m) : nullptr;
		return s && s->deny && s->deny_quota;
	}

	std::ostringstream log_;
	std::vector<QuotaNotice> notices_;
	std::optional<Enforcer> e_;
};

} // namespace

TEST_F(Passes, WarnsOnceAtEachThresholdBlocksAtTheEndAndLiftsAtTheReset)
{
	const std::time_t day1 = utc(2028, 3, 10, 12);
	pass(600, day1);
	EXPECT_EQ(told(), std::vector<std::string>{}) << "the first pass only learns";
	pass(950, day1 + 60);
	EXPECT_EQ(told(), (std::vector<std::string>{"quota-warn 02:00:00:00:00:0a 90",
						    "quota-warn 02:00:00:00:00:0b 90"}));
	pass(960, day1 + 120);
	EXPECT_EQ(told(), std::vector<std::string>{});
	EXPECT_FALSE(quota_blocked(A));
	pass(1000, day1 + 180);
	EXPECT_EQ(told(), (std::vector<std::string>{"quota-exceeded 02:00:00:00:00:0a 100",
						    "quota-exceeded 02:00:00:00:00:0b 100"}));
	EXPECT_TRUE(quota_blocked(A));
	EXPECT_FALSE(quota_blocked(B)) << "B's block by hand stays one";
	EXPECT_NE(log_.str().find("02:00:00:00:00:0A blocked: the quota of group:kids is used up"),
		  std::string::npos);

	/* The next day: a new period, the block lifted, the one by hand kept. */
	pass(0, utc(2028, 3, 11, 0, 0, 5));
	EXPECT_EQ(told(), (std::vector<std::string>{"quota-reset 02:00:00:00:00:0a 0",
						    "quota-reset 02:00:00:00:00:0b 0"}));
	auto file = load_config(config_path());
	ASSERT_TRUE(file);
	ASSERT_NE(file->find(A), nullptr);
	EXPECT_FALSE(file->find(A)->deny);
	EXPECT_EQ(file->find(A)->group, "kids");
	ASSERT_NE(file->find(B), nullptr);
	EXPECT_TRUE(file->find(B)->deny);
	pass(500, utc(2028, 3, 11, 1));
	EXPECT_EQ(told(), (std::vector<std::string>{"quota-warn 02:00:00:00:00:0a 50",
						    "quota-warn 02:00:00:00:00:0b 50"}));
}

namespace {

class QuotaCommand : public hmtest::TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		put_report();
	}
	void put_report()
	{
		put("mac", std::string(hmtest::report_header) + "02:00:00:00:00:0a 192.0.2.11 100 1 200 2 0\n");
	}
	hmtest::Outcome quota(std::vector<std::string> args)
	{
		args.insert(args.begin(), "quota");
		args.push_back("--db");
		args.push_back(path("live.db"));
		return run(args);
	}
	/* The target's use in the ledger, as a collector charges it. */
	void use(std::string_view target, std::uint64_t bytes)
	{
		auto db = Db::open(path("live.db"));
		ASSERT_TRUE(db);
		auto store = Store::open(std::move(*db));
		ASSERT_TRUE(store);
		Charges c;
		c.add(std::string(target), {bytes, 0});
		ASSERT_TRUE(Ledger(store->db()).pend(c, {}, std::time(nullptr)));
	}
};

} // namespace

TEST_F(QuotaCommand, SetListBonusResetClear)
{
	auto o = quota({"set", "02-00-00-00-00-0A", "1MiB", "--period", "week", "--reset-day", "wed",
			"--warn", "80", "--dir", "down"});
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_NE(get("hostmeter.conf").find("option reset_day 'wed'"), std::string::npos);
	use("02:00:00:00:00:0a", 2 * 1048576);
	o = quota({"list", "--json"});
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_NE(o.out.find("\"target\": \"02:00:00:00:00:0a\", \"used\": 2097152, \"limit\": 1048576, "
			     "\"bonus\": 0, \"left\": 0, \"state\": \"exceeded\", \"period\": \"week\", "
			     "\"reset_day\": \"wed\""),
		  std::string::npos)
		<< o.out;
	EXPECT_NE(o.out.find("\"members\": [\"02:00:00:00:00:0A\"]"), std::string::npos) << o.out;

	/* The module's pool, used up 1148 bytes past its end: a bonus moves it by as much. */
	const std::uint32_t pool = pool_id("02:00:00:00:00:0a", {});
	put("hostmeter_allowance", "pool " + std::to_string(pool) + " -1148 used_up 1\nmember 02:00:00:00:00:0A " +
					   std::to_string(pool) + "\n");
	put("hostmeter.conf", get("hostmeter.conf") + "config station\n\toption mac '02:00:00:00:00:0a'\n"
						      "\toption deny '1'\n\toption deny_why 'quota'\n");
	o = quota({"bonus", "02:00:00:00:00:0a", "2MiB"});
	ASSERT_EQ(o.status, 0) << o.err;
	const std::string moved = "pool " + std::to_string(pool) + " 2096004\n";
	EXPECT_EQ(get("hostmeter_allowance").substr(0, moved.size()), moved) << get("hostmeter_allowance");
	EXPECT_EQ(get("hostmeter.conf").find("option deny"), std::string::npos) << "the bonus lifts the block";
	/* The stand-ins took the writes' bytes. */
	put_report();
	fs::remove(path("hostmeter_allowance"));
	o = quota({"list", "--csv"});
	EXPECT_NE(o.out.find("\n02:00:00:00:00:0a,2097152,1048576,2097152,ok,"), std::string::npos) << o.out;

	o = quota({"reset", "02:00:00:00:00:0a"});
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_NE(quota({"list", "--csv"}).out.find("02:00:00:00:00:0a,0,1048576,0,ok,"), std::string::npos);
	o = quota({"clear", "02:00:00:00:00:0a"});
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(get("hostmeter.conf").find("config quota"), std::string::npos);
	EXPECT_EQ(quota({"clear", "02:00:00:00:00:0a"}).status, 1);
}

TEST_F(QuotaCommand, UsageErrorsNameTheValue)
{
	struct {
		std::vector<std::string> args;
		const char *says;
	} cases[] = {
		{{"set", "02:00:00:00:00:0a"}, "quota set takes TARGET and LIMIT"},
		{{"set", "nobody", "1G"}, "\"nobody\" is not an Ethernet address, group:NAME or unknown"},
		{{"set", "unknown", "1G", "--period", "year"}, "not \"year\""},
		{{"set", "unknown", "1G", "--period", "day", "--reset-day", "3"}, "a day's period has no reset day"},
		{{"set", "unknown", "1G", "--reset-day", "32"}, "1 to 31"},
		{{"set", "unknown", "1G", "--warn", "90,80"}, "warnings go up"},
		{{"set", "unknown", "1G", "--action", "drop"}, "not \"drop\""},
		{{"unblock", "unknown", "--for", "forever"}, "not \"forever\""},
		{{"bonus", "unknown", "lots"}, "the bonus:"},
		{{"frobnicate"}, "not \"frobnicate\""},
	};
	for (const auto &c : cases) {
		auto o = quota(c.args);
		EXPECT_EQ(o.status, 2) << c.args[0] << o.err;
		EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
	}
	EXPECT_FALSE(fs::exists(config_path()));
}

namespace {

/* hostmeterctl rpcd call METHOD with input on standard input, against the stand-ins. */
std::string rpcd(std::string_view method, std::string_view input, const std::string &db,
		 const std::string &proc, const std::string &config)
{
	std::istringstream in{std::string(input)};
	std::ostringstream out, err;
	Console con{out, err, false, &in};
	std::vector<std::string_view> args = {"--proc", proc, "--config", config, "rpcd", "call", method, "--db", db};
	EXPECT_EQ(hmctl::run(args, con), 0) << err.str();
	return out.str();
}

} // namespace

TEST_F(QuotaCommand, RpcdMethodsSetShowAndChangeAQuota)
{
	auto call = [&](std::string_view method, std::string_view input) {
		return rpcd(method, input, path("live.db"), dir_.string(), config_path());
	};
	EXPECT_EQ(call("quota_set", R"({"target": "group:kids", "limit": "5G", "period": "day", "reset_hour": 6,)"
				    R"( "warn": "80,95", "action": "notify"})"),
		  "{\"target\": \"group:kids\", \"done\": \"quota_set\"}\n");
	use("group:kids", 4000000000);
	EXPECT_EQ(call("quota_bonus", R"({"target": "group:kids", "bytes": "1G"})"),
		  "{\"target\": \"group:kids\", \"done\": \"quota_bonus\"}\n");
	std::string status = call("quota", "{}");
	EXPECT_EQ(status.rfind("{\"quotas\": [\n {\"target\": \"group:kids\", \"used\": 4000000000, \"limit\": "
			       "5000000000, \"bonus\": 1000000000, \"left\": 2000000000, \"state\": \"ok\", "
			       "\"period\": \"day\", \"reset_day\": null, \"reset_hour\": 6,",
			       0),
		  0u)
		<< status;
	EXPECT_NE(status.find("\"warn\": [80, 95], \"action\": \"notify\""), std::string::npos) << status;
	EXPECT_EQ(call("quota_reset", R"({"target": "group:kids"})"),
		  "{\"target\": \"group:kids\", \"done\": \"quota_reset\"}\n");
	EXPECT_NE(call("quota", "").find("\"used\": 0"), std::string::npos);
	EXPECT_EQ(call("quota_unblock", R"({"target": "group:kids", "for": "1h"})"),
		  "{\"target\": \"group:kids\", \"done\": \"quota_unblock\"}\n");
	EXPECT_NE(get("hostmeter.conf").find("option unblock_until '"), std::string::npos);

	struct {
		std::string_view method, input, says;
	} refused[] = {
		{"quota_set", R"({"limit": "5G"})", "\\\"target\\\" is needed"},
		{"quota_set", R"({"target": "unknown", "limit": "5G", "reset_hour": "6"})", "\\\"reset_hour\\\" is a number"},
		{"quota_set", R"({"target": "unknown", "limit": "lots"})", "the limit:"},
		{"quota_bonus", R"({"target": "unknown", "bytes": "1G"})", "no quota for unknown"},
		{"quota_unblock", R"({"target": "group:kids", "for": "ever"})", "\\\"for\\\" takes a duration"},
		{"quota_reset", R"({"target": "group:kids", "all": true})", "takes no argument \\\"all\\\""},
	};
	const std::string before = get("hostmeter.conf");
	for (const auto &r : refused) {
		std::string answer = call(r.method, r.input);
		EXPECT_EQ(answer.rfind("{\"error\": ", 0), 0u) << r.method << ": " << answer;
		EXPECT_NE(answer.find(r.says), std::string::npos) << r.method << ": " << answer;
	}
	EXPECT_EQ(get("hostmeter.conf"), before) << "a refused call writes nothing";
	auto o = run({"rpcd", "list"});
	for (const char *m : {"\"quota\": {}", "\"quota_bonus\": {\"target\": \"str\", \"bytes\": \"str\"}",
			      "\"quota_set\": {\"target\": \"str\", \"limit\": \"str\", \"period\": \"str\""})
		EXPECT_NE(o.out.find(m), std::string::npos) << m << " in " << o.out;
}

/* A limit or bonus changed by hand (uci, LuCI) moves its pool by the change, once. */
TEST_F(QuotaCommand, AChangedAllowanceMovesItsPoolOnce)
{
	const std::uint32_t pool = pool_id("unknown", {});
	const std::string have = "pool " + std::to_string(pool) + " -50 used_up 1\nmember 02:00:00:00:00:0A " +
				 std::to_string(pool) + "\n";
	put("hostmeter_allowance", have);
	const std::time_t now = utc(2028, 3, 10, 12);
	QuotaStatus s = status("unknown", 3000, 1100, {A});
	s.period = period_of(s.quota.rule, now);
	auto file = ConfigFile::parse("", "hostmeter");
	ASSERT_TRUE(file);
	std::ostringstream log;
	Enforcer e(config_path(), ProcDir(dir_.string()), log);
	e.prime();
	std::map<std::string, std::uint64_t, std::less<>> reflected = {{"unknown", 1000}};
	ASSERT_TRUE(e.pass(*file, {s}, now, {}, {}, &reflected));
	const std::string moved = "pool " + std::to_string(pool) + " 1950\n";
	EXPECT_EQ(get("hostmeter_allowance").substr(0, moved.size()), moved);
	EXPECT_EQ(reflected, (std::map<std::string, std::uint64_t, std::less<>>{{"unknown", 3000}}));
	put("hostmeter_allowance", have);
	ASSERT_TRUE(e.pass(*file, {s}, now + 1, {}, {}, &reflected));
	EXPECT_EQ(get("hostmeter_allowance"), have) << "moved once; the ledger a read behind gives nothing back";
	/* A reset takes the bonus away and sets its pool whole, not less the bonus. */
	reflected = {{"unknown", 5000}};
	s.used = 0;
	ASSERT_TRUE(e.pass(*file, {s}, now + 2, {}, {"unknown"}, &reflected));
	const std::string whole = "pool " + std::to_string(pool) + " 3000\n";
	EXPECT_EQ(get("hostmeter_allowance").substr(0, whole.size()), whole);
}
