// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include "addr.h"

using hmctl::EtherAddr;
using hmctl::Ipv4Addr;

TEST(EtherAddr, ParsesEveryCommonNotation)
{
	const EtherAddr want(EtherAddr::Bytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
	for (const char *text : {"00:1a:2b:3c:4d:5e", "00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e",
				 "001a.2b3c.4d5e", "001A2B3C4D5E", "001a2B3c4D5e"}) {
		auto mac = EtherAddr::parse(text);
		ASSERT_TRUE(mac) << text;
		EXPECT_EQ(*mac, want) << text;
	}
	EXPECT_EQ(want.str(), "00:1A:2B:3C:4D:5E");
	EXPECT_EQ(want.bare(), "001A2B3C4D5E");
}

TEST(EtherAddr, RefusesAnythingElse)
{
	for (const char *text : {
		     "",
		     "00:1a:2b:3c:4d",	     /* five bytes */
		     "00:1a:2b:3c:4d:5e:6f", /* seven */
		     "00:1a-2b:3c:4d:5e",    /* mixed separators */
		     "00.1a.2b.3c.4d.5e",    /* dots between bytes */
		     "001a:2b3c:4d5e",	     /* colons between groups */
		     "0:1a:2b:3c:4d:5e:",    /* one-digit byte */
		     "00:1a:2b:3c:4d:5g",    /* not hex */
		     "001a2b3c4d5",	     /* eleven digits */
		     "001a2b3c4d5e0",	     /* thirteen */
		     " 001a2b3c4d5e",	     /* blank in front */
		     "001a2b3c4d5e\n",	     /* newline behind */
		     "0x1a2b3c4d5e",
		     "001a.2b3c4d5e.",
	     })
		EXPECT_FALSE(EtherAddr::parse(text)) << '"' << text << '"';
	/* The report has only its own form. */
	EXPECT_FALSE(EtherAddr::parse_colon("001A2B3C4D5E"));
	EXPECT_FALSE(EtherAddr::parse_colon("00-1A-2B-3C-4D-5E"));
}

TEST(Ipv4Addr, ParsesDottedQuadOnly)
{
	auto ip = Ipv4Addr::parse("192.168.1.5");
	ASSERT_TRUE(ip);
	EXPECT_EQ(ip->value(), 0xC0A80105u);
	EXPECT_EQ(ip->str(), "192.168.1.5");
	EXPECT_EQ(Ipv4Addr::parse("255.255.255.255")->str(), "255.255.255.255");
	EXPECT_EQ(Ipv4Addr::parse("0.0.0.0")->value(), 0u);
	for (const char *text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.04", "1..2.3",
				 "1.2.3.4 ", "a.b.c.d", "1234.1.1.1", "-1.2.3.4"})
		EXPECT_FALSE(Ipv4Addr::parse(text)) << '"' << text << '"';
}
