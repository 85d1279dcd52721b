// SPDX-License-Identifier: GPL-2.0
/* The amounts of an allowance as typed: bytes with units, durations. */
#include <gtest/gtest.h>

#include <optional>

#include "limit.h"

using namespace hmctl;

namespace {

struct Case {
	const char *text;
	std::optional<std::uint64_t> value; /* nullopt: refused */
	const char *error = "";		    /* a part of the message when refused */
};

/* Each case's value, or its refusal with a message that names the text. */
template <std::size_t N, class Parse>
void check(const Case (&cases)[N], Parse parse)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		auto r = parse(c.text);
		if (c.value) {
			ASSERT_TRUE(r) << r.error();
			EXPECT_EQ(static_cast<std::uint64_t>(*r), *c.value);
			continue;
		}
		ASSERT_FALSE(r) << *r;
		EXPECT_NE(r.error().find(std::string("'") + c.text + "'"), std::string::npos) << r.error();
		EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
	}
}

TEST(Limit, ParsesBytesAndUnits)
{
	const Case cases[] = {
		{"0", 0},
		{"1500", 1500},
		{"1500B", 1500},
		{"5k", 5000},
		{"5kB", 5000},
		{"5K", 5000},
		{"5G", 5000000000},
		{"5GB", 5000000000},
		{"5g", 5000000000},
		{"2T", 2000000000000},
		{"500MiB", 500ULL << 20},
		{"500Mi", 500ULL << 20},
		{"500miB", 500ULL << 20},
		{"1KiB", 1024},
		{"3GiB", 3ULL << 30},
		{"1TiB", 1ULL << 40},
		{"1.5G", 1500000000},
		{"0.5KiB", 512},
		{"2.25MiB", 2359296},
		{"9223372036854775807", 9223372036854775807ULL},
		{"8388607TiB", 8388607ULL << 40},
		{"", std::nullopt, "not a number"},
		{"G", std::nullopt, "not a number"},
		{"-5G", std::nullopt, "not a number"},
		{" 5G", std::nullopt, "not a number"},
		{"5 G", std::nullopt, "unknown unit ' G'"},
		{"5X", std::nullopt, "unknown unit 'X'"},
		{"5GiBB", std::nullopt, "unknown unit"},
		{"5Gi B", std::nullopt, "unknown unit"},
		{"5PB", std::nullopt, "unknown unit 'PB'"},
		{"5iB", std::nullopt, "unknown unit"},
		{"5Gb", std::nullopt, "bits"},
		{"5b", std::nullopt, "bits"},
		{"500mib", std::nullopt, "bits"},
		{"1.", std::nullopt, "no digits after the point"},
		{"0.3KiB", std::nullopt, "not a whole number"},
		{"1.5", std::nullopt, "not a whole number"},
		{"1.0000000000000000001G", std::nullopt, "too many decimals"},
		{"9223372036854775808", std::nullopt, "more than the largest"},
		{"18446744073709551616", std::nullopt, "more than the largest"},
		{"99999999999999999999999999G", std::nullopt, "more than the largest"},
		{"8388608TiB", std::nullopt, "more than the largest"},
		{"9223372036854775.808k", std::nullopt, "more than the largest"},
	};
	check(cases, parse_bytes);
}

TEST(Limit, ParsesDurations)
{
	const Case cases[] = {
		{"0", 0},
		{"45", 45},
		{"45s", 45},
		{"90m", 5400},
		{"2h", 7200},
		{"1d", 86400},
		{"1h30m", 5400},
		{"1d2h3m4s", 93784},
		{"9223372036854775807", 9223372036854775807ULL},
		{"", std::nullopt, "empty"},
		{"h", std::nullopt, "without a number"},
		{"1h30", std::nullopt, "without a unit"},
		{"30m1h", std::nullopt, "largest first"},
		{"1h1h", std::nullopt, "largest first"},
		{"5M", std::nullopt, "units are d, h, m, s"},
		{"1w", std::nullopt, "units are d, h, m, s"},
		{"-5m", std::nullopt, "without a number"},
		{"106751991167301d", std::nullopt, "too long"},
		{"106751991167300d86400s", std::nullopt, "too long"},
		{"99999999999999999999s", std::nullopt, "too long"},
	};
	check(cases, parse_duration);
}

} // namespace
