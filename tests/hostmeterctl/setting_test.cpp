// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include "setting.h"

using namespace hmctl;

TEST(Setting, ArgumentIsAnUnsigned32BitDecimal)
{
	EXPECT_EQ(parse_setting_arg("0"), 0u);
	EXPECT_EQ(parse_setting_arg("5"), 5u);
	EXPECT_EQ(parse_setting_arg("007"), 7u);
	EXPECT_EQ(parse_setting_arg("4294967295"), 4294967295u);
	for (const char *text : {"", "4294967296", "99999999999999999999999", "-1", "+1", " 1", "1 ",
				 "12abc", "0x10", "1.5", "1e3"})
		EXPECT_FALSE(parse_setting_arg(text)) << '"' << text << '"';
}

TEST(Setting, WritesDecimalAndNewline)
{
	EXPECT_EQ(setting_write(0), "0\n");
	EXPECT_EQ(setting_write(4294967295u), "4294967295\n");
}

TEST(Setting, ReadsTheFileBackAsTheNumberThatWasWritten)
{
	struct {
		const char *text;
		std::uint32_t value;
	} good[] = {
		{"hostmeter report 0\n", 0},
		{"hostmeter report 5\n", 5},
		{"hostmeter report 2147483647\n", 2147483647u},
		{"hostmeter report -2147483648\n", 2147483648u},
		{"hostmeter report -1\n", 4294967295u},
	};
	for (const auto &c : good) {
		auto v = parse_setting_file(c.text);
		ASSERT_TRUE(v) << c.text;
		EXPECT_EQ(*v, c.value) << c.text;
	}
	for (const char *text : {"", "hostmeter report 5", "hostmeter report \n",
				 "hostmeter report 2147483648\n", "hostmeter report -2147483649\n",
				 "hostmeter report 5\nmore\n", "hostmeter  report 5\n", "5\n"})
		EXPECT_FALSE(parse_setting_file(text)) << '"' << text << '"';
}
