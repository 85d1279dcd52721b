// SPDX-License-Identifier: GPL-2.0
#include "period.h"

#include <algorithm>
#include <array>
#include <string>

namespace hmctl {
namespace {

constexpr std::array<std::string_view, 3> kind_names = {"day", "week", "month"};
constexpr std::array<std::string_view, 7> weekdays = {"sunday",	  "monday", "tuesday", "wednesday",
						      "thursday", "friday", "saturday"};

/* Days since 1970-01-01 of a civil date, and back (proleptic Gregorian). */
constexpr long days_from_civil(long y, int m, int d)
{
	y -= m <= 2;
	const long era = (y >= 0 ? y : y - 399) / 400;
	const long yoe = y - era * 400;
	const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + doe - 719468;
}

struct Date {
	long y;
	int m, d;
};

constexpr Date civil_from_days(long z)
{
	z += 719468;
	const long era = (z >= 0 ? z : z - 146096) / 146097;
	const long doe = z - era * 146097;
	const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	const long mp = (5 * doy + 2) / 153;
	const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
	const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
	const long y = yoe + era * 400;
	return {y + (m <= 2), m, d};
}

constexpr int weekday(long days) { return static_cast<int>(((days % 7) + 11) % 7); } /* 1970-01-01: Thursday */

constexpr int days_in_month(long y, int m)
{
	return static_cast<int>(days_from_civil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) -
				days_from_civil(y, m, 1));
}

static_assert(days_from_civil(1970, 1, 1) == 0 && weekday(0) == 4);
static_assert(days_in_month(2028, 2) == 29 && days_in_month(2027, 2) == 28 && days_in_month(2100, 2) == 28);
static_assert(civil_from_days(days_from_civil(2028, 2, 29)).d == 29);

/* Local wall time as seconds of a uniform calendar, to compare and search. */
long long wall(std::time_t t)
{
	std::tm tm{};
	localtime_r(&t, &tm);
	return (static_cast<long long>(days_from_civil(tm.tm_year + 1900L, tm.tm_mon + 1, tm.tm_mday)) * 24 +
		tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::time_t as_local(long day, int hour, int isdst)
{
	Date date = civil_from_days(day);
	std::tm tm{};
	tm.tm_year = static_cast<int>(date.y - 1900);
	tm.tm_mon = date.m - 1;
	tm.tm_mday = date.d;
	tm.tm_hour = hour;
	tm.tm_isdst = isdst;
	return std::mktime(&tm);
}

/* The first instant whose local time reaches hour:00 on the day (days since 1970). */
std::time_t reset_at(long day, int hour)
{
	const long long target = (static_cast<long long>(day) * 24 + hour) * 3600;
	/* Standard and summer time read of the hour: both exist when it repeats. */
	std::time_t a = as_local(day, hour, 0), b = as_local(day, hour, 1);
	std::time_t lo = std::min(a, b), hi = std::max(a, b);
	if (wall(lo) == target)
		return lo;
	if (wall(hi) == target)
		return hi;
	/* In a gap: the clocks jump between the two readings (a margin for odd zones). */
	lo -= 3 * 3600;
	hi += 3 * 3600;
	while (hi - lo > 1) {
		std::time_t mid = lo + (hi - lo) / 2;
		(wall(mid) >= target ? hi : lo) = mid;
	}
	return hi;
}

long local_day(std::time_t t)
{
	long long w = wall(t);
	return static_cast<long>(w / 86400 - (w % 86400 < 0));
}

/* The day of a month's reset: the reset day, or the month's last when it is shorter. */
long month_reset_day(long y, int m, int reset_day)
{
	return days_from_civil(y, m, std::min(reset_day, days_in_month(y, m)));
}

} // namespace

std::optional<PeriodKind> parse_period_kind(std::string_view name)
{
	for (std::size_t i = 0; i < kind_names.size(); i++)
		if (kind_names[i] == name)
			return static_cast<PeriodKind>(i);
	return std::nullopt;
}

std::string_view period_kind_name(PeriodKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::optional<int> parse_weekday(std::string_view name)
{
	std::string low(name);
	for (char &c : low)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	for (std::size_t i = 0; i < weekdays.size(); i++)
		if (low == weekdays[i] || (low.size() == 3 && weekdays[i].starts_with(low)))
			return static_cast<int>(i);
	return std::nullopt;
}

Status check(const PeriodRule &rule)
{
	if (rule.reset_hour < 0 || rule.reset_hour > 23)
		return Failure{"reset hour " + std::to_string(rule.reset_hour) + ": give 0 to 23"};
	if (rule.kind == PeriodKind::month && (rule.reset_day < 1 || rule.reset_day > 31))
		return Failure{"reset day " + std::to_string(rule.reset_day) +
			       ": give 1 to 31 (31: the last day of each month)"};
	if (rule.kind == PeriodKind::week && (rule.reset_day < 0 || rule.reset_day > 6))
		return Failure{"first day of the week " + std::to_string(rule.reset_day) +
			       ": give 0 (Sunday) to 6"};
	return ok();
}

Period period_of(const PeriodRule &rule, std::time_t t)
{
	const int h = rule.reset_hour;
	const long today = local_day(t);
	switch (rule.kind) {
	case PeriodKind::day: {
		long day = reset_at(today, h) <= t ? today : today - 1;
		return {reset_at(day, h), reset_at(day + 1, h)};
	}
	case PeriodKind::week: {
		long day = today - (weekday(today) - rule.reset_day + 7) % 7;
		if (reset_at(day, h) > t)
			day -= 7;
		return {reset_at(day, h), reset_at(day + 7, h)};
	}
	case PeriodKind::month: {
		/* Months counted from year 0, so that one before or after is a step of 1. */
		Date date = civil_from_days(today);
		long month = date.y * 12 + date.m - 1;
		auto reset = [&](long mo) {
			return reset_at(month_reset_day(mo / 12, static_cast<int>(mo % 12) + 1, rule.reset_day), h);
		};
		if (reset(month) > t)
			month--;
		return {reset(month), reset(month + 1)};
	}
	}
	return {};
}

} // namespace hmctl
