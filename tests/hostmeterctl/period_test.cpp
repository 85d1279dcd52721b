// SPDX-License-Identifier: GPL-2.0
/* The periods of an allowance in local time, across month ends and changes of the clocks. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "period.h"
#include "utc.h"

using namespace hmctl;
using hmtest::utc;

namespace {

/* TZ for one test, and back to UTC after it. */
class LocalTime : public ::testing::Test {
protected:
	static void zone(const char *tz)
	{
		::setenv("TZ", tz, 1);
		::tzset();
	}
	void TearDown() override { zone("UTC"); }
};

struct Case {
	const char *what;
	const char *tz;
	PeriodRule rule;
	std::time_t t;
	Period want;
};

/* Times are written in UTC; the comment gives the local time. */
TEST_F(LocalTime, PeriodHoldsItsTime)
{
	constexpr int sunday = 0, wednesday = 3;
	const Case cases[] = {
		/* Berlin: CET (+1), CEST (+2) from 2027-03-28 02:00 to 2027-10-31 03:00 */
		{"a day of 23 hours", "Europe/Berlin", daily(0), utc(2027, 3, 28, 10),
		 {utc(2027, 3, 27, 23), utc(2027, 3, 28, 22)}},
		{"a day of 25 hours", "Europe/Berlin", daily(0), utc(2027, 10, 31, 11),
		 {utc(2027, 10, 30, 22), utc(2027, 10, 31, 23)}},
		{"a reset hour skipped: the day before ends at the jump", "Europe/Berlin", daily(2),
		 utc(2027, 3, 28, 0, 59, 59), /* 01:59:59 CET */
		 {utc(2027, 3, 27, 1), utc(2027, 3, 28, 1)}},
		{"a reset hour skipped: the day begins at the jump", "Europe/Berlin", daily(2),
		 utc(2027, 3, 28, 1), /* 03:00 CEST */
		 {utc(2027, 3, 28, 1), utc(2027, 3, 29, 0)}},
		{"a reset hour repeated: before its first time", "Europe/Berlin", daily(2),
		 utc(2027, 10, 30, 23, 59, 59), /* 01:59:59 CEST */
		 {utc(2027, 10, 30, 0), utc(2027, 10, 31, 0)}},
		{"a reset hour repeated: its second time resets nothing", "Europe/Berlin", daily(2),
		 utc(2027, 10, 31, 1, 30), /* 02:30 CET */
		 {utc(2027, 10, 31, 0), utc(2027, 11, 1, 1)}},
		{"a week from Monday across the spring change", "Europe/Berlin", weekly(), utc(2027, 3, 28, 12),
		 {utc(2027, 3, 21, 23), utc(2027, 3, 28, 22)}},
		{"a week from Sunday 06:00, on Sunday before six", "Europe/Berlin", weekly(sunday, 6),
		 utc(2027, 3, 28, 3, 59, 59), /* 05:59:59 CEST */
		 {utc(2027, 3, 21, 5), utc(2027, 3, 28, 4)}},
		/* New York: EST (-5), EDT (-4) from 2027-03-14 and from 2028-03-12 */
		{"a week from Wednesday 18:00, a second before", "America/New_York", weekly(wednesday, 18),
		 utc(2027, 3, 17, 21, 59, 59), {utc(2027, 3, 10, 23), utc(2027, 3, 17, 22)}},
		{"a week from Wednesday 18:00, at it", "America/New_York", weekly(wednesday, 18),
		 utc(2027, 3, 17, 22), {utc(2027, 3, 17, 22), utc(2027, 3, 24, 22)}},
		{"day 31: January's last to February's", "America/New_York", monthly(31),
		 utc(2027, 2, 15, 17), {utc(2027, 1, 31, 5), utc(2027, 2, 28, 5)}},
		{"day 31: from February's last (not leap)", "America/New_York", monthly(31),
		 utc(2027, 3, 1, 5), {utc(2027, 2, 28, 5), utc(2027, 3, 31, 4)}},
		{"day 31: the day before a leap day", "America/New_York", monthly(31),
		 utc(2028, 2, 29, 4, 59, 59), {utc(2028, 1, 31, 5), utc(2028, 2, 29, 5)}},
		{"day 31: from a leap day", "America/New_York", monthly(31), utc(2028, 2, 29, 17),
		 {utc(2028, 2, 29, 5), utc(2028, 3, 31, 4)}},
		{"day 30: April's last is the 30th", "America/New_York", monthly(31), utc(2027, 5, 1, 12),
		 {utc(2027, 4, 30, 4), utc(2027, 5, 31, 4)}},
		{"day 29 in a February of 28 days", "America/New_York", monthly(29, 7), utc(2027, 3, 1, 12),
		 {utc(2027, 2, 28, 12), utc(2027, 3, 29, 11)}},
		{"day 1 at 00:00 in December to January", "America/New_York", monthly(), utc(2027, 12, 31, 12),
		 {utc(2027, 12, 1, 5), utc(2028, 1, 1, 5)}},
		{"day 15 before the 15th of January", "America/New_York", monthly(15), utc(2028, 1, 10),
		 {utc(2027, 12, 15, 5), utc(2028, 1, 15, 5)}},
		/* Lord Howe: +10:30, +11 from 2027-10-03 02:00, which it skips to 02:30 */
		{"half an hour skipped: a day of 23.5 hours", "Australia/Lord_Howe", daily(2),
		 utc(2027, 10, 3, 0), {utc(2027, 10, 2, 15, 30), utc(2027, 10, 3, 15)}},
		/* São Paulo's clocks went from 00:00 to 01:00 on 2018-11-04 (-3 to -2) */
		{"midnight skipped: the day begins at the jump", "America/Sao_Paulo", daily(0),
		 utc(2018, 11, 4, 12), {utc(2018, 11, 4, 3), utc(2018, 11, 5, 2)}},
		/* A router's TZ is a POSIX rule rather than a zone file: Berlin's again */
		{"a POSIX rule: a reset hour skipped", "CET-1CEST,M3.5.0,M10.5.0/3", daily(2), utc(2027, 3, 28, 1),
		 {utc(2027, 3, 28, 1), utc(2027, 3, 29, 0)}},
		{"a POSIX rule: a reset hour repeated", "CET-1CEST,M3.5.0,M10.5.0/3", daily(2),
		 utc(2027, 10, 31, 1, 30), {utc(2027, 10, 31, 0), utc(2027, 11, 1, 1)}},
		{"no change of the clocks", "UTC", daily(23), utc(2027, 6, 1, 22, 59, 59),
		 {utc(2027, 5, 31, 23), utc(2027, 6, 1, 23)}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		zone(c.tz);
		ASSERT_TRUE(check(c.rule));
		Period p = period_of(c.rule, c.t);
		EXPECT_EQ(p.start, c.want.start) << p.start - c.want.start << " s off";
		EXPECT_EQ(p.end, c.want.end) << p.end - c.want.end << " s off";
		EXPECT_EQ(next_reset(c.rule, c.t), c.want.end);
		/* Periods tile time: the next one begins where this one ends. */
		EXPECT_EQ(period_of(c.rule, p.end).start, p.end);
		EXPECT_EQ(period_of(c.rule, p.start - 1).end, p.start);
	}
}

TEST(Period, RulesAndNames)
{
	EXPECT_EQ(parse_weekday("Monday"), 1);
	EXPECT_EQ(parse_weekday("sun"), 0);
	EXPECT_EQ(parse_weekday("SAT"), 6);
	EXPECT_EQ(parse_weekday("mo"), std::nullopt);
	EXPECT_EQ(parse_weekday("mondays"), std::nullopt);
	EXPECT_EQ(parse_period_kind("week"), PeriodKind::week);
	EXPECT_EQ(parse_period_kind("fortnight"), std::nullopt);
	const std::pair<PeriodRule, const char *> refused[] = {
		{daily(24), "reset hour 24"},
		{daily(-1), "reset hour -1"},
		{monthly(0), "reset day 0"},
		{monthly(32), "reset day 32"},
		{weekly(7), "first day of the week 7"},
	};
	for (const auto &[rule, error] : refused) {
		SCOPED_TRACE(error);
		auto st = check(rule);
		ASSERT_FALSE(st);
		EXPECT_NE(st.error().find(error), std::string::npos) << st.error();
	}
	EXPECT_TRUE(check(monthly(31, 23)));
	EXPECT_FALSE(clock_is_set(0));
	EXPECT_FALSE(clock_is_set(utc(2026, 12, 31, 23, 59, 59)));
	EXPECT_TRUE(clock_is_set(utc(2027, 1, 1)));
}

} // namespace
