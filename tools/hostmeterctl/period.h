// SPDX-License-Identifier: GPL-2.0
/*
 * The periods of an allowance, in local time: a day from the reset hour, a
 * week from a weekday at the reset hour, or a month from the reset day at
 * the reset hour. Day 29 to 31 in a shorter month is its last day (31: the
 * last day of every month).
 *
 * A reset is the first instant whose local time reaches the reset hour on
 * its day. So a day is 23 or 25 hours long across a change of the clocks;
 * a reset hour that the spring change skips resets when the clocks jump
 * (02:00 in Berlin's gap: at 03:00 summer time), and one that the autumn
 * change repeats resets at its first occurrence only.
 */
#ifndef HOSTMETERCTL_PERIOD_H
#define HOSTMETERCTL_PERIOD_H

#include <ctime>
#include <optional>
#include <string_view>

#include "result.h"

namespace hmctl {

enum class PeriodKind { day, week, month };

std::optional<PeriodKind> parse_period_kind(std::string_view name);
std::string_view period_kind_name(PeriodKind kind);
/* monday or mon, any case: 0 for Sunday to 6, as tm_wday. */
std::optional<int> parse_weekday(std::string_view name);

struct PeriodRule {
	PeriodKind kind = PeriodKind::month;
	int reset_hour = 0; /* 0 to 23 */
	/* A month's reset day, 1 to 31; a week's first day, 0 (Sunday) to 6. */
	int reset_day = 1;

	bool operator==(const PeriodRule &) const = default;
};

inline constexpr PeriodRule daily(int hour = 0) { return {PeriodKind::day, hour, 0}; }
inline constexpr PeriodRule weekly(int weekday = 1, int hour = 0) { return {PeriodKind::week, hour, weekday}; }
inline constexpr PeriodRule monthly(int day = 1, int hour = 0) { return {PeriodKind::month, hour, day}; }

/* The rule's fields in range, or what is out of range. */
Status check(const PeriodRule &rule);

/* [start, end) */
struct Period {
	std::time_t start = 0;
	std::time_t end = 0;

	bool known() const { return end != 0; }
	bool holds(std::time_t t) const { return start <= t && t < end; }
	bool operator==(const Period &) const = default;
};

/* The period of a checked rule that holds t; its end is the next reset. */
Period period_of(const PeriodRule &rule, std::time_t t);
inline std::time_t next_reset(const PeriodRule &rule, std::time_t t) { return period_of(rule, t).end; }

/*
 * A router without a real-time clock boots at 1970, or at the time its
 * image was built, until NTP sets the clock. No time before this floor
 * (2027-01-01T00:00:00Z, older than this code) is taken for the time of
 * day; a time set back into a period already begun is the other sign of
 * a clock not yet set (the ledger's rollover).
 */
inline constexpr std::time_t sane_clock_floor = 1798761600;
inline constexpr bool clock_is_set(std::time_t t) { return t >= sane_clock_floor; }

} // namespace hmctl

#endif
