// SPDX-License-Identifier: GPL-2.0
/*
 * The collector against a stand-in /proc and a clock of its own: deltas,
 * buckets of local time, commits and restores. Local time is UTC here.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"
#include "collect.h"
#include "format.h"
#include "history.h"
#include "ledger.h"
#include "utc.h"

namespace fs = std::filesystem;
using namespace hmctl;
using hmtest::utc;

namespace {

constexpr std::string_view header = "mac                          ip         up_bytes          up_pkts"
				    "       down_bytes        down_pkts             conn\n";

/* 2026-12-23T10:59:50Z */
constexpr std::time_t t0 = 1798023590;

/* t is the wall clock, which may be stepped; pass() lets time go by on both. */
class FakeClock final : public Clock {
public:
	std::time_t t = t0;
	std::int64_t mono = 1000;
	std::time_t now() override { return t; }
	std::int64_t elapsed_s() override { return mono; }
	void pass(std::time_t s)
	{
		t += s;
		mono += s;
	}
	void pass_to(std::time_t wall) { pass(wall - t); }
};

struct Line {
	std::string mac;
	std::uint64_t up_bytes, up_pkts, down_bytes, down_pkts;
	std::uint32_t conn = 0;
};

class Collecting : public ::testing::Test {
protected:
	void SetUp() override
	{
		::setenv("TZ", "UTC", 1);
		::tzset();
		std::string tmpl = ::testing::TempDir() + "collect.XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
		dir_ = tmpl;
		opts.proc = ProcDir(dir_.string());
		opts.live = (dir_ / "ram/history.db").string();
		opts.stored = (dir_ / "flash/history.db").string();
		opts.commit_s = 3600;
	}
	void TearDown() override { fs::remove_all(dir_); }

	void report(const std::vector<Line> &lines)
	{
		std::ofstream out(dir_ / "mac", std::ios::trunc);
		out << header;
		for (const Line &l : lines)
			out << l.mac << " 192.168.1.5 " << l.up_bytes << ' ' << l.up_pkts << ' '
			    << l.down_bytes << ' ' << l.down_pkts << ' ' << l.conn << '\n';
	}
	void unload() { fs::remove(dir_ / "mac"); }

	Collector start()
	{
		auto c = Collector::start(opts, clock, log);
		EXPECT_TRUE(c) << (c ? "" : c.error());
		return std::move(*c);
	}
	static void sample(Collector &c)
	{
		auto st = c.sample();
		ASSERT_TRUE(st) << st.error();
	}
	static std::vector<Bucket> buckets(Store &s, Level level)
	{
		Query q;
		q.level = level;
		auto b = s.query(q);
		EXPECT_TRUE(b) << (b ? "" : b.error());
		return *b;
	}
	/* The totals of the file at path, as history reads it. */
	static Counters totals_in(const std::string &path)
	{
		auto db = Db::open(path, Db::Mode::read_only);
		EXPECT_TRUE(db) << (db ? "" : db.error());
		auto s = Store::open(std::move(*db), Db::Mode::read_only);
		return total_of(buckets(*s, Level::hour));
	}

	fs::path dir_;
	CollectOptions opts;
	FakeClock clock;
	std::ostringstream log;
};

constexpr std::string_view A = "00:1A:2B:3C:4D:5E";
constexpr std::string_view B = "02:11:22:33:44:55";

/* Each step is one read; the totals after it are what history must show. */
TEST_F(Collecting, CountersBecomeTrafficNeverNegativeNorTwice)
{
	struct Step {
		const char *what;
		std::vector<Line> lines; /* empty with unloaded: no /proc/mac */
		bool unloaded;
		Counters total_a;
	};
	const Step steps[] = {
		{"first sight counts whole", {{std::string(A), 100, 2, 1000, 3}}, false, {100, 2, 1000, 3}},
		{"growth counts the difference", {{std::string(A), 150, 3, 1600, 4}}, false, {150, 3, 1600, 4}},
		{"no growth adds nothing", {{std::string(A), 150, 3, 1600, 4}}, false, {150, 3, 1600, 4}},
		{"a counter reset restarts from zero", {{std::string(A), 40, 1, 2000, 5}}, false, {190, 4, 3600, 9}},
		{"aged out: gone from the report", {{std::string(B), 7, 1, 0, 0}}, false, {190, 4, 3600, 9}},
		/* back with more than it had: a new record all the same */
		{"back after aging counts whole", {{std::string(A), 500, 9, 5000, 9}}, false, {690, 13, 8600, 18}},
		{"module unloaded", {}, true, {690, 13, 8600, 18}},
		{"reloaded: counts whole", {{std::string(A), 600, 10, 6000, 10}}, false, {1290, 23, 14600, 28}},
	};
	Collector c = start();
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		if (s.unloaded)
			unload();
		else
			report(s.lines);
		sample(c);
		clock.pass(20);
		Query q;
		q.mac = EtherAddr::parse(A);
		auto b = c.store().query(q);
		ASSERT_TRUE(b);
		EXPECT_EQ(total_of(*b), s.total_a);
	}
	EXPECT_NE(log.str().find("the module is not loaded"), std::string::npos) << log.str();
}

/* Forgotten and back between two reads with more than it had: the offline event tells. */
TEST_F(Collecting, OfflineEventStartsANewRecord)
{
	Collector c = start();
	report({{std::string(A), 100, 1, 100, 1}});
	sample(c);
	c.station_gone(*EtherAddr::parse(A));
	report({{std::string(A), 300, 3, 300, 3}});
	sample(c);
	report({{std::string(A), 310, 4, 310, 4}});
	sample(c);
	EXPECT_EQ(total_of(buckets(c.store(), Level::hour)), (Counters{410, 5, 410, 5}));
}

TEST_F(Collecting, RestartedCollectorGoesOnFromItsBaseline)
{
	report({{std::string(A), 100, 1, 200, 2}});
	{
		Collector c = start();
		sample(c);
	}
	report({{std::string(A), 130, 2, 260, 3}});
	Collector c = start();
	sample(c);
	EXPECT_EQ(total_of(buckets(c.store(), Level::hour)), (Counters{130, 2, 260, 3}));
}

TEST(Buckets, StartsInLocalTime)
{
	::setenv("TZ", "UTC", 1);
	::tzset();
	struct Case {
		const char *what;
		std::time_t t;
		int month_start;
		std::time_t hour, day, month;
	};
	const Case cases[] = {
		{"last second of a day", utc(2026, 12, 23, 23, 59, 59), 1, utc(2026, 12, 23, 23),
		 utc(2026, 12, 23), utc(2026, 12, 1)},
		{"first second of a day", utc(2026, 12, 24, 0, 0, 0), 1, utc(2026, 12, 24, 0),
		 utc(2026, 12, 24), utc(2026, 12, 1)},
		{"last second of a year", utc(2026, 12, 31, 23, 59, 59), 1, utc(2026, 12, 31, 23),
		 utc(2026, 12, 31), utc(2026, 12, 1)},
		{"first second of a year", utc(2027, 1, 1), 1, utc(2027, 1, 1), utc(2027, 1, 1),
		 utc(2027, 1, 1)},
		{"before the first day of the month", utc(2027, 1, 14, 23, 59, 59), 15,
		 utc(2027, 1, 14, 23), utc(2027, 1, 14), utc(2026, 12, 15)},
		{"on the first day of the month", utc(2027, 1, 15), 15, utc(2027, 1, 15),
		 utc(2027, 1, 15), utc(2027, 1, 15)},
		{"a leap day, month from the 28th", utc(2028, 2, 29, 12), 28, utc(2028, 2, 29, 12),
		 utc(2028, 2, 29), utc(2028, 2, 28)},
		{"March before the 28th", utc(2028, 3, 1), 28, utc(2028, 3, 1), utc(2028, 3, 1),
		 utc(2028, 2, 28)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(bucket_start(Level::hour, c.t, c.month_start), c.hour);
		EXPECT_EQ(bucket_start(Level::day, c.t, c.month_start), c.day);
		EXPECT_EQ(bucket_start(Level::month, c.t, c.month_start), c.month);
	}
}

/* Reads on either side of hour, day and accounting-month boundaries. */
TEST_F(Collecting, RollsUpAcrossBoundaries)
{
	opts.month_start_day = 15;
	Collector c = start();
	const std::pair<std::time_t, std::uint64_t> reads[] = {
		{utc(2027, 1, 14, 23, 59, 50), 100}, /* month from Dec 15, day Jan 14 */
		{utc(2027, 1, 15, 0, 0, 10), 130},   /* new hour, day and month */
		{utc(2027, 1, 15, 0, 59, 59), 131},
		{utc(2027, 1, 15, 1, 0, 0), 141},
	};
	for (auto [t, up] : reads) {
		clock.pass_to(t);
		report({{std::string(A), up, 1, 0, 0}});
		sample(c);
	}
	auto starts = [&](Level level) {
		std::vector<std::pair<std::time_t, std::uint64_t>> out;
		for (const Bucket &b : buckets(c.store(), level))
			out.push_back({b.start, b.c.up_bytes});
		return out;
	};
	using V = std::vector<std::pair<std::time_t, std::uint64_t>>;
	EXPECT_EQ(starts(Level::hour), (V{{utc(2027, 1, 14, 23), 100},
					  {utc(2027, 1, 15, 0), 31},
					  {utc(2027, 1, 15, 1), 10}}));
	EXPECT_EQ(starts(Level::day), (V{{utc(2027, 1, 14), 100}, {utc(2027, 1, 15), 41}}));
	EXPECT_EQ(starts(Level::month), (V{{utc(2026, 12, 15), 100}, {utc(2027, 1, 15), 41}}));
}

TEST_F(Collecting, KeepsAsManyBucketsAsTold)
{
	opts.keep = {3, 2, 1};
	Collector c = start();
	std::uint64_t up = 0;
	for (std::time_t t = utc(2027, 1, 30, 20); t <= utc(2027, 2, 1, 1); t += 3600) {
		clock.pass_to(t);
		report({{std::string(A), up += 10, 1, 0, 0}});
		sample(c);
	}
	auto first = [&](Level level) { return buckets(c.store(), level).front().start; };
	EXPECT_EQ(buckets(c.store(), Level::hour).size(), 3u);
	EXPECT_EQ(first(Level::hour), utc(2027, 1, 31, 23));
	EXPECT_EQ(first(Level::day), utc(2027, 1, 31));
	EXPECT_EQ(first(Level::month), utc(2027, 2, 1));
}

TEST_F(Collecting, CommitsAtItsIntervalAndRestoresAfterReboot)
{
	report({{std::string(A), 100, 1, 200, 2}});
	{
		Collector c = start();
		sample(c);
		EXPECT_FALSE(c.commit_due());
		clock.pass(opts.commit_s - 1);
		EXPECT_FALSE(c.commit_due());
		clock.pass(1);
		EXPECT_TRUE(c.commit_due());
		ASSERT_TRUE(c.commit());
		EXPECT_FALSE(c.commit_due());
		report({{std::string(A), 150, 2, 300, 3}});
		sample(c); /* in RAM only: lost in the reboot */
	}
	EXPECT_EQ(totals_in(opts.stored), (Counters{100, 1, 200, 2}));
	fs::remove_all(dir_ / "ram"); /* the reboot */
	Collector c = start();
	EXPECT_NE(log.str().find("restored"), std::string::npos);
	EXPECT_EQ(total_of(buckets(c.store(), Level::hour)), (Counters{100, 1, 200, 2}));
	/* The restored baseline is the committed one: the 50 bytes since count once. */
	sample(c);
	EXPECT_EQ(total_of(buckets(c.store(), Level::hour)), (Counters{150, 2, 300, 3}));
}

TEST_F(Collecting, KillBetweenWriteAndRenameKeepsTheOldCopy)
{
	report({{std::string(A), 100, 1, 200, 2}});
	{
		Collector c = start();
		sample(c);
		ASSERT_TRUE(c.commit());
	}
	report({{std::string(A), 900, 9, 900, 9}});
	pid_t pid = ::fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		Collector c = start();
		(void)c.sample();
		(void)c.commit([] { ::raise(SIGKILL); });
		::_exit(0);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
	EXPECT_TRUE(fs::exists(opts.stored + ".new")); /* it did write */
	EXPECT_EQ(totals_in(opts.stored), (Counters{100, 1, 200, 2}));
	/* After a reboot, the old copy is restored; the next commit replaces the leftover. */
	fs::remove_all(dir_ / "ram");
	Collector c = start();
	EXPECT_EQ(total_of(buckets(c.store(), Level::hour)), (Counters{100, 1, 200, 2}));
	ASSERT_TRUE(c.commit());
	EXPECT_FALSE(fs::exists(opts.stored + ".new"));
}

/* Readers (history, serve) see the reads once the write interval has passed, or at a commit. */
TEST_F(Collecting, ReadsReachTheLiveDatabaseAtItsWriteInterval)
{
	opts.write_s = 60;
	Collector c = start();
	struct Step {
		std::time_t after; /* seconds since the last step */
		std::uint64_t up;  /* A's upload counter */
		std::uint64_t live; /* what a reader of the live database finds */
	};
	const Step steps[] = {
		{0, 100, 0}, {20, 150, 0}, {20, 170, 0}, {20, 200, 200}, {20, 260, 200}, {20, 300, 200},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.up);
		clock.pass(s.after);
		report({{std::string(A), s.up, 1, 0, 0}});
		sample(c);
		EXPECT_EQ(totals_in(opts.live).up_bytes, s.live);
	}
	ASSERT_TRUE(c.commit());
	EXPECT_EQ(totals_in(opts.live).up_bytes, 300u);
	EXPECT_EQ(totals_in(opts.stored).up_bytes, 300u);
}

/*
 * A malformed line costs its own station that read, not every station's;
 * back to a good line, the station counts on from its baseline. Logged
 * once while the bad lines last, every line counted.
 */
TEST_F(Collecting, MalformedLineSkippedTheRestRecorded)
{
	const std::string v6addr = " 2001:0db8:0001:0000:0000:0000:0000:0011 ";
	auto line = [](std::string_view mac, std::string_view up) {
		return std::string(mac) + " 192.168.1.5 " + std::string(up) + " 1 0 1 0\n";
	};
	struct Step {
		const char *what;
		std::string mac, ipv6; /* the files' lines, no file where ipv6 is empty */
		std::uint64_t up_a, up_b;
		std::size_t logged;
	};
	const Step steps[] = {
		{"both good", line(A, "100") + line(B, "50"), "", 100, 50, 0},
		{"B's counter bad", line(A, "150") + line(B, "5x"), "", 150, 50, 1},
		{"still bad: not logged again", line(B, "6x") + line(A, "170"), "", 170, 50, 1},
		{"B good: counts from its baseline", line(A, "180") + line(B, "80"), "", 180, 80, 1},
		{"A's IPv6 line bad: A left out", line(A, "190") + line(B, "90"),
		 std::string(A) + v6addr + "1 1 0 1\n", 180, 90, 2},
		{"A's IPv6 line good", line(A, "200") + line(B, "90"),
		 std::string(A) + v6addr + "10 1 0 1 0\n", 200, 90, 2},
		{"a line that is no station", line(A, "210") + "garbage\n" + line(B, "90"),
		 std::string(A) + v6addr + "10 1 0 1 0\n", 210, 90, 3},
	};
	Collector c = start();
	auto logged = [&] {
		std::size_t n = 0;
		for (std::size_t at = 0; (at = log.str().find("skipped", at)) != std::string::npos; at++)
			n++;
		return n;
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		std::ofstream(dir_ / "mac", std::ios::trunc) << header << s.mac;
		if (s.ipv6.empty())
			fs::remove(dir_ / "hostmeter_ipv6");
		else
			std::ofstream(dir_ / "hostmeter_ipv6", std::ios::trunc) << ipv6_header << s.ipv6;
		sample(c);
		for (auto [mac, want] : {std::pair{A, s.up_a}, std::pair{B, s.up_b}}) {
			Query q;
			q.mac = EtherAddr::parse(mac);
			EXPECT_EQ(total_of(*c.store().query(q)).up_bytes, want) << mac;
		}
		EXPECT_EQ(logged(), s.logged) << log.str();
	}
	EXPECT_NE(log.str().find("/mac: line 3: bad counter"), std::string::npos) << log.str();
	EXPECT_NE(log.str().find("hostmeter_ipv6: line 2: expected 7 fields"), std::string::npos)
		<< log.str();
	EXPECT_EQ(c.skipped_lines(), 4u);
}

/*
 * NTP steps the wall clock (a router that booted with a saved clock ahead,
 * or behind): writes and commits keep their intervals all the same, and
 * the reads go to the buckets of the wall clock as it reads then.
 */
TEST_F(Collecting, WallClockStepsHoldNoWriteNorCommitBackNorForward)
{
	opts.write_s = 20;
	opts.commit_s = 60;
	Collector c = start();
	struct Step {
		const char *what;
		std::time_t step; /* the wall clock stepped by this before the read */
		std::uint64_t up;
		bool commit_due;
	};
	const Step steps[] = {
		{"first read", 0, 100, false},
		{"stepped back a day", -86400, 150, false},
		{"then a commit interval since the last", 0, 170, true},
		{"stepped forward two days", 2 * 86400, 200, false},
		{"forward and then on", 0, 230, false},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		clock.t += s.step;
		clock.pass(20);
		report({{std::string(A), s.up, 1, 0, 0}});
		sample(c);
		EXPECT_EQ(totals_in(opts.live).up_bytes, s.up);
		EXPECT_EQ(c.commit_due(), s.commit_due);
		if (s.commit_due) {
			ASSERT_TRUE(c.commit());
		}
	}
	EXPECT_EQ(totals_in(opts.stored).up_bytes, 170u);
	std::vector<std::pair<std::time_t, std::uint64_t>> hours;
	for (const Bucket &b : buckets(c.store(), Level::hour))
		hours.push_back({b.start, b.c.up_bytes});
	const std::time_t hour = utc(2026, 12, 23, 11); /* 20 s after t0 */
	EXPECT_EQ(hours, (std::vector<std::pair<std::time_t, std::uint64_t>>{
				 {hour - 86400, 70}, {hour, 100}, {hour + 86400, 60}}));
}

/*
 * Killed between two writes, the collector loses none of the traffic it
 * held: the baselines written are those of the traffic written, so the
 * first read after the restart counts the rest. A station forgotten is
 * forgotten in the database too: back with more than it had, it counts whole.
 */
TEST_F(Collecting, KilledBetweenWritesLosesNoTraffic)
{
	opts.write_s = 20;
	{
		Collector c = start();
		report({{std::string(A), 100, 1, 0, 0}, {std::string(B), 50, 1, 0, 0}});
		sample(c);
		clock.pass(20);
		sample(c); /* written, B's baseline with it */
		clock.pass(20);
		report({{std::string(A), 150, 2, 0, 0}}); /* B aged out */
		sample(c);				 /* written */
		clock.pass(10);
		report({{std::string(A), 400, 3, 0, 0}});
		sample(c); /* held, then killed */
		EXPECT_EQ(totals_in(opts.live).up_bytes, 150u + 50u);
	}
	clock.pass(20);
	Collector c = start();
	report({{std::string(A), 450, 4, 0, 0}, {std::string(B), 80, 2, 0, 0}});
	sample(c);
	Query q;
	q.mac = EtherAddr::parse(A);
	EXPECT_EQ(total_of(*c.store().query(q)).up_bytes, 450u);
	q.mac = EtherAddr::parse(B);
	EXPECT_EQ(total_of(*c.store().query(q)).up_bytes, 50u + 80u);
}

/*
 * A quota charged at each read (not at the database's writes), its member
 * blocked at the end and let on at the next period; a collector killed
 * between writes neither loses nor repeats its use.
 */
TEST_F(Collecting, AQuotaIsChargedAtEachReadStopsItsMemberAndSurvivesAKill)
{
	opts.write_s = 3600;
	opts.config = (dir_ / "hostmeter.conf").string();
	std::ofstream(opts.config) << "config quota\n\toption target '00:1a:2b:3c:4d:5e'\n\toption limit '1000'\n"
				      "\toption period 'day'\n";
	clock.t = utc(2028, 3, 10, 12);
	auto used = [&] {
		auto db = Db::open(opts.live, Db::Mode::read_only);
		EXPECT_TRUE(db);
		auto a = Ledger(*db).accounts_now({{"00:1a:2b:3c:4d:5e", daily()}}, clock.now());
		EXPECT_TRUE(a) << (a ? "" : a.error());
		return a ? (*a)["00:1a:2b:3c:4d:5e"].current.total() : 0;
	};
	auto blocked = [&] {
		auto f = load_config(opts.config);
		const StationConfig *s = f ? f->find(*EtherAddr::parse(A)) : nullptr;
		return s && s->denied_at(clock.now()) && s->deny_quota;
	};
	{
		Collector c = start();
		report({{std::string(A), 100, 1, 0, 0}});
		sample(c);
		clock.pass(20);
		report({{std::string(A), 400, 2, 200, 1}});
		sample(c);
		EXPECT_EQ(used(), 600u) << "each read's charges, before any write";
		EXPECT_FALSE(blocked());
	} /* killed: nothing written */
	clock.pass(20);
	Collector c = start();
	report({{std::string(A), 450, 3, 200, 1}});
	sample(c);
	EXPECT_EQ(used(), 650u) << "counted again from the baselines saved (none), not twice";
	clock.pass(20);
	report({{std::string(A), 900, 4, 200, 1}});
	sample(c);
	EXPECT_TRUE(blocked());
	EXPECT_NE(log.str().find("00:1A:2B:3C:4D:5E blocked: the quota of 00:1a:2b:3c:4d:5e is used up"),
		  std::string::npos)
		<< log.str();
	clock.pass_to(utc(2028, 3, 11, 0, 0, 10));
	report({{std::string(A), 950, 5, 200, 1}});
	sample(c);
	EXPECT_FALSE(blocked()) << "the next day";
	EXPECT_EQ(used(), 50u);
}

/* A quota made while the collector runs is told of what it has crossed at its first read. */
TEST_F(Collecting, AQuotaMadeLaterTellsItsThresholds)
{
	opts.config = (dir_ / "hostmeter.conf").string();
	opts.hotplug.dir = (dir_ / "hotplug").string();
	opts.hotplug.dir_only = true;
	fs::create_directory(opts.hotplug.dir);
	const std::string told = (dir_ / "told").string();
	std::ofstream(opts.hotplug.dir + "/10-log") << "#!/bin/sh\necho \"$ACTION $PERCENT\" >>" << told << "\n";
	fs::permissions(opts.hotplug.dir + "/10-log", fs::perms::owner_all);
	clock.t = utc(2028, 3, 10, 12);
	Collector c = start();
	report({{std::string(A), 10, 1, 0, 0}});
	sample(c);
	std::ofstream(opts.config) << "config quota\n\toption target 'unknown'\n\toption limit '100'\n"
				      "\toption warn '50'\n\toption action 'notify'\n";
	clock.pass(20);
	report({{std::string(A), 200, 2, 0, 0}});
	sample(c);
	std::ifstream in(told);
	std::string text((std::istreambuf_iterator<char>(in)), {});
	EXPECT_EQ(text, "quota-warn 50\nquota-exceeded 100\n") << log.str();
}

TEST(Leases, NamesFromDnsmasqLines)
{
	Names n = parse_leases("1798023590 00:1a:2b:3c:4d:5e 192.168.1.5 laptop 01:00:1a:2b:3c:4d:5e\n"
			       "1798023590 02:11:22:33:44:55 192.168.1.6 * *\n"
			       "garbage\n"
			       "1798023590 02:11:22:33:44:66 192.168.1.7 caf\xc3\xa9 *\n"
			       "0 02:11:22:33:44:77 192.168.1.8 phone *\n");
	EXPECT_EQ(n, (Names{{*EtherAddr::parse(A), "laptop"}, {*EtherAddr::parse("02:11:22:33:44:77"), "phone"}}));
}

} // namespace

namespace {

/* Names stand beside the addresses they belong to, and nowhere without one. */
TEST(Leases, NamesInListAndTop)
{
	Station a{*EtherAddr::parse(A), *Ipv4Addr::parse("192.168.1.5"), 1, 1, 2, 2, 0, {}};
	Station b{*EtherAddr::parse(B), *Ipv4Addr::parse("192.168.1.6"), 3, 3, 4, 4, 1, {}};
	Names names = parse_leases("1 00:1a:2b:3c:4d:5e 192.168.1.5 lap\"top *\n");
	EXPECT_EQ(format_table({a, b}, names),
		  "MAC                NAME     IPV4         UPLOAD  UP PKTS  DOWNLOAD  DOWN PKTS  CONN  LOCAL\n"
		  "00:1A:2B:3C:4D:5E  lap\"top  192.168.1.5     1 B        1       2 B          2     0\n"
		  "02:11:22:33:44:55           192.168.1.6     3 B        3       4 B          4     1    yes\n");
	EXPECT_EQ(format_table({b}, names), format_table({b}));
	EXPECT_EQ(format_json({a, b}, names),
		  "[\n"
		  "  {\"mac\": \"00:1A:2B:3C:4D:5E\", \"ip\": \"192.168.1.5\", \"up_bytes\": 1, \"up_pkts\": 1, "
		  "\"down_bytes\": 2, \"down_pkts\": 2, \"conn\": 0, \"name\": \"lap\\\"top\"},\n"
		  "  {\"mac\": \"02:11:22:33:44:55\", \"ip\": \"192.168.1.6\", \"up_bytes\": 3, \"up_pkts\": 3, "
		  "\"down_bytes\": 4, \"down_pkts\": 4, \"conn\": 1, \"local\": true}\n"
		  "]\n");
	std::string top = format_top({{a, 10, 20}}, 2, names);
	EXPECT_NE(top.find("00:1A:2B:3C:4D:5E  lap\"top"), std::string::npos) << top;
}

} // namespace

namespace {

struct Ran {
	int status;
	std::string out, err;
};

Ran run_cli(std::vector<std::string> args)
{
	std::vector<std::string_view> views(args.begin(), args.end());
	std::ostringstream out, err;
	Console con{out, err, false};
	int status = run(views, con);
	return {status, out.str(), err.str()};
}

TEST(HistoryCli, RefusesWhatItCannotDo)
{
	struct Case {
		std::vector<std::string> args;
		std::string says;
	};
	const Case cases[] = {
		{{"collect", "--interval", "61"}, "after 61 idle seconds"},
		{{"collect", "--interval", "0"}, "--interval takes 1 to 60"},
		{{"collect", "--month-start", "29"}, "a day that every month has"},
		{{"collect", "--db", "x.db", "--store", "x.db"}, "two files"},
		{{"history", "--by", "week"}, "hour, day or month"},
		{{"history", "--since", "yesterday"}, "--since takes a time"},
		{{"history", "--until", "2026-13-01"}, "--until takes a time"},
		{{"history", "--mac", "00:11"}, "not an Ethernet address"},
		{{"history", "--top", "0"}, "--top takes"},
		{{"history", "--json", "--csv"}, "exclude each other"},
		{{"serve", "--listen", "nowhere"}, "--listen"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.args[1]);
		Ran r = run_cli(c.args);
		EXPECT_EQ(r.status, exit_usage);
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
	}
}

TEST(HistoryCli, ParsesTimes)
{
	::setenv("TZ", "UTC", 1);
	::tzset();
	EXPECT_EQ(parse_time("2026-12-01"), utc(2026, 12, 1));
	EXPECT_EQ(parse_time("2026-12-01T18:05"), utc(2026, 12, 1, 18, 5));
	EXPECT_EQ(parse_time("2026-12-01T18:05:09"), utc(2026, 12, 1, 18, 5, 9));
	EXPECT_EQ(parse_time("@1798761600"), 1798761600);
	for (const char *bad : {"2026-12-1", "2026-12-01T18", "2026-12-01 18:05", "@", "@-5", "2026-12-01T24:00"})
		EXPECT_FALSE(parse_time(bad)) << bad;
}

/* What collect recorded, through the command line: the range, a station, the top, the totals. */
TEST_F(Collecting, HistoryShowsTheRangeAsked)
{
	Collector c = start();
	const std::pair<std::time_t, std::vector<Line>> reads[] = {
		{utc(2027, 1, 15, 9, 10), {{std::string(A), 100, 1, 1000, 10}, {std::string(B), 5, 1, 50, 1}}},
		{utc(2027, 1, 15, 10, 10), {{std::string(A), 300, 2, 3000, 20}, {std::string(B), 10, 2, 60, 2}}},
		{utc(2027, 1, 15, 11, 10), {{std::string(A), 700, 3, 7000, 30}, {std::string(B), 15, 3, 70, 3}}},
	};
	for (const auto &[t, lines] : reads) {
		clock.pass_to(t);
		report(lines);
		sample(c);
	}
	{
		std::ofstream(dir_ / "leases") << "0 02:11:22:33:44:55 192.168.1.6 phone *\n";
	}
	std::vector<std::string> base = {"history", "--db", opts.live, "--leases", (dir_ / "leases").string()};
	auto with = [&](std::vector<std::string> more) {
		std::vector<std::string> args = base;
		args.insert(args.end(), more.begin(), more.end());
		Ran r = run_cli(args);
		EXPECT_EQ(r.status, exit_ok) << r.err;
		return r.out;
	};
	EXPECT_EQ(with({"--csv", "--since", "2027-01-15T10:00", "--until", "2027-01-15T11:00"}),
		  "start,mac,name,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,up6_bytes,down6_bytes\n" +
			  std::to_string(utc(2027, 1, 15, 10)) +
			  ",00:1A:2B:3C:4D:5E,,192.168.1.5,200,1,2000,10,0,0,0\n" +
			  std::to_string(utc(2027, 1, 15, 10)) +
			  ",02:11:22:33:44:55,phone,192.168.1.5,5,1,10,1,0,0,0\n");
	std::string json = with({"--json", "--by", "day", "--mac", "02-11-22-33-44-55"});
	EXPECT_NE(json.find("\"name\": \"phone\""), std::string::npos) << json;
	EXPECT_NE(json.find("\"totals\": {\"up_bytes\": 15, \"up_pkts\": 3, \"down_bytes\": 70, "
			    "\"down_pkts\": 3, \"up6_bytes\": 0, \"down6_bytes\": 0}"),
		  std::string::npos)
		<< json;
	EXPECT_EQ(with({"--top", "1", "--csv", "--by", "month"}),
		  "mac,name,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,up6_bytes,down6_bytes\n"
		  "00:1A:2B:3C:4D:5E,,192.168.1.5,700,3,7000,30,0,0,0\n");
	/* Without an IPv6 share the table has no IPv6 columns. */
	EXPECT_EQ(with({}).find("IPV6"), std::string::npos);
}

/* Lines of /proc/hostmeter_ipv6: address, IPv6 bytes up and down. */
struct Line6 {
	std::string mac;
	std::uint64_t up_bytes, down_bytes;
};

constexpr std::string_view C = "02:AA:BB:CC:DD:EE";

TEST_F(Collecting, KeepsTheIpv6ShareApart)
{
	auto report6 = [&](const std::vector<Line6> &lines) {
		std::ofstream out(dir_ / "hostmeter_ipv6", std::ios::trunc);
		out << ipv6_header;
		for (const Line6 &l : lines)
			out << l.mac << " 2001:0db8:0001:0000:0000:0000:0000:0011 " << l.up_bytes
			    << " 1 " << l.down_bytes << " 1 0\n";
	};
	struct Step {
		const char *what;
		std::vector<Line> lines;
		std::vector<Line6> lines6;
		Counters total_a, total_c;
	};
	const Step steps[] = {
		{"first sight: both families whole",
		 {{std::string(A), 1000, 10, 5000, 20}},
		 {{std::string(A), 400, 3000}},
		 {1000, 10, 5000, 20, 400, 3000},
		 {}},
		{"growth: the share's difference",
		 {{std::string(A), 1500, 12, 5100, 21}},
		 {{std::string(A), 900, 3000}},
		 {1500, 12, 5100, 21, 900, 3000},
		 {}},
		/* read after /proc/mac, a packet ahead: the share at most what moved */
		{"share ahead of the totals",
		 {{std::string(A), 1600, 13, 5100, 21}},
		 {{std::string(A), 1200, 3100}},
		 {1600, 13, 5100, 21, 1000, 3000},
		 {}},
		{"IPv6 only: in the share's file alone",
		 {{std::string(A), 1600, 13, 5100, 21}},
		 {{std::string(A), 1200, 3100}, {std::string(C), 70, 80}},
		 {1600, 13, 5100, 21, 1000, 3000},
		 {70, 1, 80, 1, 70, 80}},
		{"a share reset: a new record",
		 {{std::string(A), 1700, 14, 5200, 22}},
		 {{std::string(A), 50, 60}},
		 {3300, 27, 10300, 43, 1050, 3060},
		 {70, 1, 80, 1, 70, 80}},
	};
	Collector c = start();
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		report(s.lines);
		report6(s.lines6);
		sample(c);
		clock.pass(20);
		for (auto [mac, want] : {std::pair{A, s.total_a}, std::pair{C, s.total_c}}) {
			Query q;
			q.mac = EtherAddr::parse(mac);
			auto b = c.store().query(q);
			ASSERT_TRUE(b);
			EXPECT_EQ(total_of(*b), want) << mac;
		}
	}

	std::vector<std::string> base = {"history", "--db", opts.live, "--by", "day"};
	auto with = [&](std::string_view form) {
		std::vector<std::string> args = base;
		if (!form.empty())
			args.emplace_back(form);
		Ran r = run_cli(args);
		EXPECT_EQ(r.status, exit_ok) << r.err;
		return r.out;
	};
	const std::string day = std::to_string(utc(2026, 12, 23));
	EXPECT_EQ(with("--csv"),
		  "start,mac,name,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,up6_bytes,down6_bytes\n" +
			  day + ",00:1A:2B:3C:4D:5E,,192.168.1.5,3300,27,10300,43,0,1050,3060\n" + day +
			  ",02:AA:BB:CC:DD:EE,,0.0.0.0,70,1,80,1,0,70,80\n");
	std::string json = with("--json");
	EXPECT_NE(json.find("\"down_pkts\": 43, \"up6_bytes\": 1050, \"down6_bytes\": 3060, \"conn\": 0}"),
		  json.npos)
		<< json;
	EXPECT_NE(json.find("\"totals\": {\"up_bytes\": 3370, \"up_pkts\": 28, \"down_bytes\": 10380, "
			    "\"down_pkts\": 44, \"up6_bytes\": 1120, \"down6_bytes\": 3140}"),
		  json.npos)
		<< json;
	/* The table: the share's two columns at the end, and under them the totals. */
	std::istringstream table(with(""));
	std::vector<std::vector<std::string>> rows;
	for (std::string line; std::getline(table, line);) {
		std::istringstream words(line);
		rows.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
	}
	ASSERT_EQ(rows.size(), 4u);
	EXPECT_EQ(std::vector<std::string>(rows[0].end() - 4, rows[0].end()),
		  (std::vector<std::string>{"IPV6", "UP", "IPV6", "DOWN"}));
	EXPECT_EQ(std::vector<std::string>(rows[1].end() - 4, rows[1].end()),
		  (std::vector<std::string>{"1.0", "KiB", "3.0", "KiB"}));
	EXPECT_EQ(std::vector<std::string>(rows[3].end() - 4, rows[3].end()),
		  (std::vector<std::string>{"1.1", "KiB", "3.1", "KiB"}));
}

/* The file of a collector before the IPv6 share: its tables as that collector made them. */
constexpr std::string_view old_schema =
	"CREATE TABLE traffic ("
	" level INTEGER NOT NULL, start INTEGER NOT NULL, mac TEXT NOT NULL,"
	" ip TEXT NOT NULL, up_bytes INTEGER NOT NULL, up_pkts INTEGER NOT NULL,"
	" down_bytes INTEGER NOT NULL, down_pkts INTEGER NOT NULL, conn INTEGER NOT NULL,"
	" PRIMARY KEY (level, start, mac)) WITHOUT ROWID;"
	"CREATE TABLE baseline ("
	" mac TEXT PRIMARY KEY, up_bytes INTEGER NOT NULL, up_pkts INTEGER NOT NULL,"
	" down_bytes INTEGER NOT NULL, down_pkts INTEGER NOT NULL) WITHOUT ROWID;";

TEST_F(Collecting, AFileOfAnEarlierCollectorKeepsWorking)
{
	fs::create_directories(dir_ / "ram");
	{
		auto db = Db::open(opts.live);
		ASSERT_TRUE(db) << db.error();
		ASSERT_TRUE(db->exec(old_schema));
		for (int level = 0; level < 3; level++)
			ASSERT_TRUE(db->exec("INSERT INTO traffic VALUES (" + std::to_string(level) + ", " +
					     std::to_string(utc(2026, 12, 1)) +
					     ", '00:1A:2B:3C:4D:5E', '192.168.1.5', 100, 1, 200, 2, 0)"));
		ASSERT_TRUE(db->exec("INSERT INTO baseline VALUES ('00:1A:2B:3C:4D:5E', 100, 1, 200, 2)"));
	}
	/* history reads it as it is, with no share */
	Ran old = run_cli({"history", "--db", opts.live, "--by", "month", "--csv"});
	ASSERT_EQ(old.status, exit_ok) << old.err;
	EXPECT_EQ(old.out, "start,mac,name,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,up6_bytes,down6_bytes\n" +
				   std::to_string(utc(2026, 12, 1)) +
				   ",00:1A:2B:3C:4D:5E,,192.168.1.5,100,1,200,2,0,0,0\n");

	/*
	 * The collector goes on from the saved baseline; the IPv6 share the
	 * station had at the upgrade is not known to have moved since, so it
	 * counts from the next read on.
	 */
	Collector c = start();
	report({{std::string(A), 150, 2, 300, 3}});
	std::ofstream(dir_ / "hostmeter_ipv6")
		<< ipv6_header << A << " 2001:0db8:0001:0000:0000:0000:0000:0011 40 1 90 1 0\n";
	sample(c);
	EXPECT_EQ(total_of(buckets(c.store(), Level::month)), (Counters{150, 2, 300, 3, 0, 0}));
	report({{std::string(A), 250, 3, 400, 4}});
	std::ofstream(dir_ / "hostmeter_ipv6")
		<< ipv6_header << A << " 2001:0db8:0001:0000:0000:0000:0000:0011 100 2 150 2 0\n";
	sample(c);
	EXPECT_EQ(total_of(buckets(c.store(), Level::month)), (Counters{250, 3, 400, 4, 60, 60}));
	/* and the migrated file reads back, in the collector's commit too: the hours of the two reads */
	ASSERT_TRUE(c.commit());
	EXPECT_EQ(totals_in(opts.stored), (Counters{150, 2, 200, 2, 60, 60}));
}

} // namespace
