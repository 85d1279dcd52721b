// SPDX-License-Identifier: GPL-2.0
/* A time of the wall clock written as a date in UTC, for tables of cases. */
#ifndef HOSTMETERCTL_TEST_UTC_H
#define HOSTMETERCTL_TEST_UTC_H

#include <ctime>

namespace hmtest {

inline std::time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
	std::tm tm{};
	tm.tm_year = y - 1900;
	tm.tm_mon = mo - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_min = mi;
	tm.tm_sec = s;
	return timegm(&tm);
}

} // namespace hmtest

#endif
