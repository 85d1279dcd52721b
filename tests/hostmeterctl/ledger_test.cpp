// SPDX-License-Identifier: GPL-2.0
/*
 * The allowances' ledger: periods rolled over, bonuses, groups, a clock not
 * yet set, and a collector killed while it writes. Local time is Berlin's.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "ledger.h"
#include "limit.h"
#include "utc.h"

namespace fs = std::filesystem;
using namespace hmctl;
using hmtest::utc;

namespace {

/* Days from midnight in Berlin, winter time (+1). */
constexpr PeriodRule day = daily(0);
const Period jan5{utc(2028, 1, 4, 23), utc(2028, 1, 5, 23)};
const Period jan6{utc(2028, 1, 5, 23), utc(2028, 1, 6, 23)};
const Period jan7{utc(2028, 1, 6, 23), utc(2028, 1, 7, 23)};
const Period jan8{utc(2028, 1, 7, 23), utc(2028, 1, 8, 23)};

constexpr std::string_view A = "00:1A:2B:3C:4D:5E";
constexpr std::string_view B = "02:11:22:33:44:55";
constexpr std::string_view C = "06:00:00:00:00:0C";

class Berlin : public ::testing::Test {
protected:
	void SetUp() override
	{
		::setenv("TZ", "Europe/Berlin", 1);
		::tzset();
		std::string tmpl = ::testing::TempDir() + "ledger.XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
		dir_ = tmpl;
		path_ = (dir_ / "history.db").string();
	}
	void TearDown() override
	{
		fs::remove_all(dir_);
		::setenv("TZ", "UTC", 1);
		::tzset();
	}

	Store open() const
	{
		auto db = Db::open(path_);
		EXPECT_TRUE(db) << db.error();
		auto s = Store::open(std::move(*db));
		EXPECT_TRUE(s) << s.error();
		return std::move(*s);
	}
	/* One write of the collector: the reads' buckets and baselines, and the ledger with them. */
	static void write(Store &s, const Pending &pending, const Baselines &baselines, const Charges &charges,
			  const Rules &rules, std::time_t now)
	{
		Ledger ledger(s.db());
		auto st = s.write(pending, baselines, now, 1, Retention{},
				  [&](Transaction &tx) { return ledger.charge(tx, charges, rules, now); });
		ASSERT_TRUE(st) << st.error();
	}
	static Account account(Store &s, std::string_view target)
	{
		auto a = Ledger(s.db()).account(target);
		EXPECT_TRUE(a) << a.error();
		EXPECT_TRUE(a && a->has_value()) << target;
		return a && *a ? **a : Account{};
	}

	fs::path dir_;
	std::string path_;
};

TEST_F(Berlin, RollsOverAtTheEndOfAPeriodOnASaneClock)
{
	const Account jan5_used{jan5, {100, 10}, 500, {}, {}};
	struct Case {
		const char *what;
		Account was;
		PeriodRule rule;
		std::time_t now;
		Account want;
	};
	const Case cases[] = {
		{"within the period", jan5_used, day, jan5.end - 1, jan5_used},
		{"at its end: use to last, bonus gone", jan5_used, day, jan5.end, {jan6, {}, 0, jan5, {100, 10}}},
		{"days later: the last period used nothing", jan5_used, day, jan8.start + 60,
		 {jan8, {}, 0, jan7, {}}},
		{"the clock at 1970", jan5_used, day, 60, jan5_used},
		{"the clock just under the floor", jan5_used, day, sane_clock_floor - 1, jan5_used},
		{"the clock at the build date, before the period", jan5_used, day, utc(2027, 3, 1), jan5_used},
		{"begun at 1970, still 1970", {{}, {7, 3}, 0, {}, {}}, day, 60, {{}, {7, 3}, 0, {}, {}}},
		{"begun at 1970, the clock set: kept into its period", {{}, {7, 3}, 0, {}, {}}, day,
		 jan5.start + 3600, {jan5, {7, 3}, 0, {}, {}}},
		{"a rule changed within the period", jan5_used, daily(6), jan5.start + 8 * 3600,
		 {{jan5.start + 6 * 3600, jan5.end + 6 * 3600}, {100, 10}, 500, {}, {}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Account got = roll(c.was, c.rule, c.now);
		EXPECT_EQ(got.period, c.want.period) << got.period.start << ".." << got.period.end;
		EXPECT_EQ(got.current, c.want.current);
		EXPECT_EQ(got.bonus, c.want.bonus);
		EXPECT_EQ(got.last_period, c.want.last_period);
		EXPECT_EQ(got.last, c.want.last);
	}
}

/* A router without a real-time clock: boots at 1970, or at its build date, until NTP. */
TEST_F(Berlin, AClockNotYetSetResetsNothing)
{
	Store s = open();
	const Rules rules = {{std::string(A), day}};
	struct Step {
		const char *what;
		std::time_t now;
		std::uint64_t down;
		Account want;
	};
	const Step steps[] = {
		{"first boot, at 1970", 30, 10, {{}, {10, 0}, 0, {}, {}}},
		{"NTP sets the clock: the use is kept", jan5.start + 3600, 5, {jan5, {15, 0}, 0, {}, {}}},
		{"a reboot, at 1970 again", 60, 7, {jan5, {22, 0}, 0, {}, {}}},
		{"the clock at the build date", utc(2027, 3, 1), 3, {jan5, {25, 0}, 0, {}, {}}},
		{"NTP, after the period's end", jan6.start + 9 * 3600, 4, {jan6, {4, 0}, 0, jan5, {25, 0}}},
	};
	for (const Step &st : steps) {
		SCOPED_TRACE(st.what);
		Charges charges;
		charges.add(std::string(A), {st.down, 0});
		write(s, {}, {}, charges, rules, st.now);
		EXPECT_EQ(account(s, A), st.want);
	}
}

TEST_F(Berlin, ABonusLastsItsPeriod)
{
	Store s = open();
	Ledger ledger(s.db());
	const Rules rules = {{std::string(A), day}};
	auto charge = [&](std::time_t now, std::uint64_t bytes) {
		Charges c;
		c.add(std::string(A), {bytes, 0});
		write(s, {}, {}, c, rules, now);
	};
	charge(jan5.start + 60, 100);
	ASSERT_TRUE(ledger.add_bonus(A, 1000, day, jan5.start + 120));
	ASSERT_TRUE(ledger.add_bonus(A, 500, day, 60)); /* the clock at 1970: still this period's */
	charge(jan5.end - 1, 50);
	EXPECT_EQ(account(s, A), (Account{jan5, {150, 0}, 1500, {}, {}}));
	/* Given after the reset, before anything rolled the ledger: the new period's. */
	ASSERT_TRUE(ledger.add_bonus(A, 200, day, jan6.start + 1));
	EXPECT_EQ(account(s, A), (Account{jan6, {}, 200, jan5, {150, 0}}));
	charge(jan6.start + 60, 30);
	EXPECT_EQ(account(s, A), (Account{jan6, {30, 0}, 200, jan5, {150, 0}}));
	charge(jan7.start, 0);
	EXPECT_EQ(account(s, A), (Account{jan7, {}, 0, jan6, {30, 0}}));
	/* What SQLite cannot hold is refused, naming it, and nothing changes. */
	ASSERT_TRUE(ledger.add_bonus(A, max_limit_bytes - 10, day, jan7.start + 1));
	auto st = ledger.add_bonus(A, 11, day, jan7.start + 2);
	ASSERT_FALSE(st);
	EXPECT_NE(st.error().find("bonus of 11 bytes for 00:1A:2B:3C:4D:5E"), std::string::npos) << st.error();
	EXPECT_EQ(account(s, A).bonus, max_limit_bytes - 10);
}

/*
 * Each read's charges wait beside the accounts until a write takes them
 * in; the allowances act on both; a reset or a restarted collector drops
 * what waits, so nothing is charged twice.
 */
TEST_F(Berlin, WhatWaitsIsActedOnFoldedOnceAndDroppedByAReset)
{
	Store s = open();
	Ledger ledger(s.db());
	const Rules rules = {{std::string(A), day}, {std::string(B), day}};
	auto pend = [&](std::string_view t, std::uint64_t bytes, std::time_t at) {
		Charges c;
		c.add(std::string(t), {bytes, 1});
		ASSERT_TRUE(ledger.pend(c, rules, at));
	};
	auto now_of = [&](std::string_view t, std::time_t now) {
		auto a = ledger.accounts_now(rules, now);
		EXPECT_TRUE(a) << a.error();
		return a ? (*a)[std::string(t)] : Account{};
	};
	pend(A, 100, jan5.start + 10);
	pend(A, 50, jan5.start + 20);
	pend(B, 7, jan5.start + 30);
	EXPECT_EQ(now_of(A, jan5.start + 60), (Account{jan5, {150, 2}, 0, {}, {}}));
	ASSERT_TRUE(s.write({}, {}, jan5.start + 61, 1, Retention{},
			    [&](Transaction &tx) { return ledger.fold(tx, rules, jan5.start + 61); }));
	EXPECT_EQ(account(s, A), (Account{jan5, {150, 2}, 0, {}, {}}));
	EXPECT_EQ(now_of(A, jan5.start + 62), account(s, A)) << "folded once";
	/* What waits counts in the period it was read in, on either side of a reset. */
	pend(A, 20, jan5.end - 1);
	pend(A, 10, jan6.start + 1);
	EXPECT_EQ(now_of(A, jan6.start + 5), (Account{jan6, {10, 1}, 0, jan5, {170, 3}}));
	ASSERT_TRUE(ledger.reset(A, day, jan6.start + 6));
	EXPECT_EQ(now_of(A, jan6.start + 7), (Account{jan6, {}, 0, jan5, {150, 2}}));
	pend(B, 3, jan5.start + 40);
	ASSERT_TRUE(ledger.drop_pending());
	EXPECT_EQ(now_of(B, jan5.start + 70), (Account{jan5, {7, 1}, 0, {}, {}}));
	ASSERT_TRUE(ledger.forget(B));
	EXPECT_EQ(now_of(B, jan5.start + 70), (Account{jan5, {}, 0, {}, {}}));
}

Station station(std::string_view mac, std::uint64_t up, std::uint64_t down)
{
	Station s;
	s.mac = *EtherAddr::parse(mac);
	s.up_bytes = up;
	s.down_bytes = down;
	s.up_pkts = s.down_pkts = 1;
	return s;
}

/* The kids' group has A and B; B has no allowance of its own; C counts as unknown. */
TEST_F(Berlin, AGroupUsesWhatItsMembersMoved)
{
	Store s = open();
	const Rules rules = {{std::string(A), day}, {"group:kids", day}, {"unknown", day}};
	const TargetsOf targets_of = [](const EtherAddr &mac, std::vector<std::string> &out) {
		if (mac.str() == A)
			out = {std::string(A), "group:kids"};
		else if (mac.str() == B)
			out = {std::string(B), "group:kids"};
		else
			out = {"unknown"};
	};
	const std::vector<std::vector<Station>> reads = {
		{station(A, 100, 1000), station(B, 10, 20)},
		{station(A, 150, 1500), station(B, 10, 20), station(C, 5, 5)},
		/* A aged out and came back: its record counts whole; B only sent */
		{station(A, 40, 400), station(B, 30, 20), station(C, 5, 5)},
	};
	Baselines baselines;
	for (const auto &report : reads) {
		Pending pending;
		auto deltas = compute_deltas(baselines, report, pending.baselines());
		pending.add(Pending::starts_of(jan5.start + 60, 1), deltas);
		Charges charges;
		charges.add(deltas, targets_of);
		write(s, pending, baselines, charges, rules, jan5.start + 60);
	}
	const Use a{1500 + 400, 150 + 40}, b{20, 30};
	EXPECT_EQ(account(s, A).current, a);
	EXPECT_EQ(account(s, "group:kids").current, (Use{a.down_bytes + b.down_bytes, a.up_bytes + b.up_bytes}));
	EXPECT_EQ(account(s, "unknown").current, (Use{5, 5}));
	auto all = Ledger(s.db()).accounts();
	ASSERT_TRUE(all) << all.error();
	EXPECT_EQ(all->size(), 3u); /* B's own use is not kept: it has no allowance */
	Query q;
	q.level = Level::day;
	auto buckets = s.query(q);
	ASSERT_TRUE(buckets) << buckets.error();
	Counters history;
	for (const Bucket &bk : *buckets)
		history += bk.c;
	EXPECT_EQ(history.down_bytes, account(s, "group:kids").current.down_bytes + 5);
}

/* A file of a collector from before the allowances gains their table and keeps its history. */
TEST_F(Berlin, AFileOfAnEarlierCollectorGainsTheLedger)
{
	{
		auto db = Db::open(path_);
		ASSERT_TRUE(db) << db.error();
		ASSERT_TRUE(db->exec(
			"CREATE TABLE traffic (level INTEGER NOT NULL, start INTEGER NOT NULL, mac TEXT NOT NULL,"
			" ip TEXT NOT NULL, up_bytes INTEGER NOT NULL, up_pkts INTEGER NOT NULL,"
			" down_bytes INTEGER NOT NULL, down_pkts INTEGER NOT NULL, conn INTEGER NOT NULL,"
			" up6_bytes INTEGER NOT NULL DEFAULT 0, down6_bytes INTEGER NOT NULL DEFAULT 0,"
			" PRIMARY KEY (level, start, mac)) WITHOUT ROWID;"
			"CREATE TABLE baseline (mac TEXT PRIMARY KEY, up_bytes INTEGER NOT NULL,"
			" up_pkts INTEGER NOT NULL, down_bytes INTEGER NOT NULL, down_pkts INTEGER NOT NULL,"
			" up6_bytes INTEGER, down6_bytes INTEGER) WITHOUT ROWID;"
			"INSERT INTO traffic VALUES (1, 1798761600, '00:1A:2B:3C:4D:5E', '192.168.1.5',"
			" 100, 1, 200, 2, 0, 0, 0);"));
	}
	Store s = open();
	Charges charges;
	charges.add(std::string(A), {7, 3});
	write(s, {}, {}, charges, {{std::string(A), day}}, jan5.start);
	EXPECT_EQ(account(s, A).current, (Use{7, 3}));
	Query q;
	q.level = Level::day;
	auto buckets = s.query(q);
	ASSERT_TRUE(buckets) << buckets.error();
	ASSERT_EQ(buckets->size(), 1u);
	EXPECT_EQ((*buckets)[0].c.down_bytes, 200u);
}

/*
 * A collector killed with SIGKILL while it writes, again and again: at
 * the last step of a write before its commit (even rounds), or wherever
 * it happens to be (odd rounds). Each time, the ledger holds exactly what
 * the saved baseline says the station had moved, so the next read,
 * counted from that baseline, neither loses nor repeats a byte.
 */
TEST_F(Berlin, ACollectorKilledWhileWritingLosesAndRepeatsNothing)
{
	const Rules rules = {{std::string(A), day}};
	const TargetsOf mine = [](const EtherAddr &, std::vector<std::string> &out) { out = {std::string(A)}; };
	const std::time_t now = jan5.start + 60;
	for (int round = 0; round < 8; round++) {
		SCOPED_TRACE(round);
		int ready[2];
		ASSERT_EQ(::pipe(ready), 0);
		pid_t pid = ::fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			::close(ready[0]);
			Store s = open();
			auto saved = s.baselines();
			Baselines baselines = saved ? *saved : Baselines{};
			std::uint64_t up = 0, down = 0;
			if (auto it = baselines.find(*EtherAddr::parse(A)); it != baselines.end()) {
				up = it->second.c.up_bytes;
				down = it->second.c.down_bytes;
			}
			for (int i = 0;; i++) {
				up += 1000;
				down += 3000;
				Pending pending;
				auto deltas = compute_deltas(baselines, {station(A, up, down)}, pending.baselines());
				pending.add(Pending::starts_of(now, 1), deltas);
				Charges charges;
				charges.add(deltas, mine);
				Ledger ledger(s.db());
				(void)s.write(pending, baselines, now, 1, Retention{}, [&](Transaction &tx) {
					auto st = ledger.charge(tx, charges, rules, now);
					if (round % 2 == 0 && i == 20 + round)
						::raise(SIGKILL);
					return st;
				});
				if (i == 10)
					(void)!::write(ready[1], "x", 1);
			}
		}
		::close(ready[1]);
		char x;
		ASSERT_EQ(::read(ready[0], &x, 1), 1);
		::close(ready[0]);
		if (round % 2) {
			::usleep(static_cast<useconds_t>(round * 1700));
			ASSERT_EQ(::kill(pid, SIGKILL), 0);
		}
		int status = 0;
		ASSERT_EQ(::waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

		Store s = open();
		auto baselines = s.baselines();
		ASSERT_TRUE(baselines) << baselines.error();
		const Counters &had = baselines->at(*EtherAddr::parse(A)).c;
		EXPECT_EQ(account(s, A).current, (Use{had.down_bytes, had.up_bytes}));
		Query q;
		q.level = Level::day;
		auto buckets = s.query(q);
		ASSERT_TRUE(buckets) << buckets.error();
		ASSERT_EQ(buckets->size(), 1u);
		EXPECT_EQ((*buckets)[0].c.up_bytes, had.up_bytes);
	}
}

} // namespace
