// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <string>

#include "format.h"
#include "report.h"

using namespace hmctl;

namespace {

constexpr std::string_view header = "mac                          ip         up_bytes          up_pkts"
				    "       down_bytes        down_pkts             conn\n";

/* As the module prints its lines. */
const std::string fixture = std::string(header) +
	"00:1A:2B:3C:4D:5E 192.168.1.5             1234               10         12345678               20                3\n"
	"AA:BB:CC:DD:EE:FF 10.0.0.254 12345678901234567                1                0                0                0\n"
	"02:00:00:00:00:01 192.168.1.77 18446744073709551615 18446744073709551615 18446744073709551615 18446744073709551615       4294967295\n";

Station station(const char *mac, const char *ip, std::uint64_t ub, std::uint64_t up,
		std::uint64_t db, std::uint64_t dp, std::uint32_t conn)
{
	return {*EtherAddr::parse(mac), *Ipv4Addr::parse(ip), ub, up, db, dp, conn, {}};
}

} // namespace

TEST(Report, ParsesStationsInReportOrder)
{
	auto r = parse_report(fixture);
	ASSERT_TRUE(r) << r.error();
	ASSERT_EQ(r->size(), 3u);
	EXPECT_EQ((*r)[0], station("00:1A:2B:3C:4D:5E", "192.168.1.5", 1234, 10, 12345678, 20, 3));
	/* 17 digits push the line right: fields are runs of spaces apart. */
	EXPECT_EQ((*r)[1], station("AA:BB:CC:DD:EE:FF", "10.0.0.254", 12345678901234567, 1, 0, 0, 0));
	EXPECT_EQ((*r)[2], station("02:00:00:00:00:01", "192.168.1.77", UINT64_MAX, UINT64_MAX,
				   UINT64_MAX, UINT64_MAX, UINT32_MAX));
}

TEST(Report, EmptyTableIsTheHeaderAlone)
{
	auto r = parse_report(header);
	ASSERT_TRUE(r) << r.error();
	EXPECT_TRUE(r->empty());
}

TEST(Report, RejectsWhatItDoesNotUnderstandNamingTheLine)
{
	const std::string h(header);
	const std::string good = "00:1A:2B:3C:4D:5E 192.168.1.5 1 2 3 4 5\n";
	struct Case {
		const char *name;
		std::string text;
		const char *message; /* start of the error */
	} cases[] = {
		{"empty", "", "empty report"},
		{"other header", "mac ip up_bytes up_pkts down_bytes down_pkts conn\n", "line 1: "},
		{"header with a column more", h.substr(0, h.size() - 1) + " rate\n", "line 1: "},
		{"header without newline", h.substr(0, h.size() - 1), "line 1: "},
		{"six fields", h + good + "00:1A:2B:3C:4D:5E 192.168.1.5 1 2 3 4\n", "line 3: expected 7 fields, found 6"},
		{"eight fields", h + "00:1A:2B:3C:4D:5E 192.168.1.5 1 2 3 4 5 6\n", "line 2: expected 7 fields, found more"},
		{"lower-case or dashed address", h + "00-1a-2b-3c-4d-5e 192.168.1.5 1 2 3 4 5\n", "line 2: bad Ethernet address"},
		{"bad ip", h + "00:1A:2B:3C:4D:5E 192.168.1 1 2 3 4 5\n", "line 2: bad IPv4 address"},
		{"counter past 64 bits", h + "00:1A:2B:3C:4D:5E 192.168.1.5 18446744073709551616 2 3 4 5\n", "line 2: bad counter"},
		{"negative counter", h + "00:1A:2B:3C:4D:5E 192.168.1.5 1 -2 3 4 5\n", "line 2: bad counter"},
		{"conn past 32 bits", h + "00:1A:2B:3C:4D:5E 192.168.1.5 1 2 3 4 4294967296\n", "line 2: bad connection count"},
		{"tab separated", h + "00:1A:2B:3C:4D:5E\t192.168.1.5 1 2 3 4 5\n", "line 2: "},
		{"blank line", h + good + "\n", "line 3: expected 7 fields, found 0"},
		{"cut short", h + good.substr(0, good.size() - 1), "line 2: cut short"},
	};
	for (const Case &c : cases) {
		auto r = parse_report(c.text);
		ASSERT_FALSE(r) << c.name;
		EXPECT_TRUE(r.error().starts_with(c.message)) << c.name << ": " << r.error();
	}
}

TEST(Report, SortsAddressesUpCountersDownKeepingReportOrderOnTies)
{
	std::vector<Station> s = {
		station("00:00:00:00:00:03", "10.0.0.2", 5, 1, 9, 1, 1),
		station("00:00:00:00:00:01", "10.0.0.10", 7, 2, 9, 3, 0),
		station("00:00:00:00:00:02", "10.0.0.9", 5, 3, 1, 2, 2),
	};
	auto order = [&](const char *key) {
		auto copy = s;
		sort_stations(copy, *parse_sort_key(key));
		std::string macs;
		for (const Station &x : copy)
			macs += x.mac.str().substr(15);
		return macs;
	};
	EXPECT_EQ(order("mac"), "010203");
	EXPECT_EQ(order("ip"), "030201"); /* numerically, not as text */
	EXPECT_EQ(order("up"), "010302");
	EXPECT_EQ(order("down"), "030102");
	EXPECT_EQ(order("up_pkts"), "020103");
	EXPECT_EQ(order("down_pkts"), "010203");
	EXPECT_EQ(order("conn"), "020301");
	EXPECT_FALSE(parse_sort_key("bytes"));
}

TEST(Format, HumanUnits)
{
	struct {
		std::uint64_t bytes;
		const char *text;
	} cases[] = {
		{0, "0 B"},
		{1023, "1023 B"},
		{1024, "1.0 KiB"},
		{1536, "1.5 KiB"},
		{1048575, "1.0 MiB"}, /* would round to 1024.0 KiB */
		{5ull << 30, "5.0 GiB"},
		{12345678901234567, "11.0 PiB"},
		{UINT64_MAX, "16.0 EiB"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
	EXPECT_EQ(human_rate(0), "0 B/s");
	EXPECT_EQ(human_rate(1023.7), "1.0 KiB/s");
	EXPECT_EQ(human_rate(2560), "2.5 KiB/s");
}

TEST(Format, JsonAndCsvCarryExactNumbers)
{
	auto r = parse_report(fixture);
	ASSERT_TRUE(r);
	std::vector<Station> two(r->begin(), r->begin() + 2);
	EXPECT_EQ(format_json(two),
		  "[\n"
		  "  {\"mac\": \"00:1A:2B:3C:4D:5E\", \"ip\": \"192.168.1.5\", \"up_bytes\": 1234, \"up_pkts\": 10, "
		  "\"down_bytes\": 12345678, \"down_pkts\": 20, \"conn\": 3},\n"
		  "  {\"mac\": \"AA:BB:CC:DD:EE:FF\", \"ip\": \"10.0.0.254\", \"up_bytes\": 12345678901234567, \"up_pkts\": 1, "
		  "\"down_bytes\": 0, \"down_pkts\": 0, \"conn\": 0, \"local\": true}\n"
		  "]\n");
	EXPECT_EQ(format_json({}), "[]\n");
	EXPECT_EQ(format_csv(two), "mac,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,"
				   "ip6,up6_bytes,up6_pkts,down6_bytes,down6_pkts,conn6\n"
				   "00:1A:2B:3C:4D:5E,192.168.1.5,1234,10,12345678,20,3,,0,0,0,0,0\n"
				   "AA:BB:CC:DD:EE:FF,10.0.0.254,12345678901234567,1,0,0,0,,0,0,0,0,0\n");
}

TEST(Format, TableInHumanUnits)
{
	auto r = parse_report(fixture);
	ASSERT_TRUE(r);
	std::vector<Station> two(r->begin(), r->begin() + 2);
	EXPECT_EQ(format_table(two),
		  "MAC                IPV4           UPLOAD  UP PKTS  DOWNLOAD  DOWN PKTS  CONN  LOCAL\n"
		  "00:1A:2B:3C:4D:5E  192.168.1.5   1.2 KiB       10  11.8 MiB         20     3\n"
		  "AA:BB:CC:DD:EE:FF  10.0.0.254   11.0 PiB        1       0 B          0     0    yes\n");
	/* Universal addresses alone: no column for the mark. */
	EXPECT_EQ(format_table({two[0]}).find("LOCAL"), std::string::npos);
}

/* /proc/hostmeter_ipv6 merged in: the share of a dual-stack station, an IPv6-only station
 * added, and what each format shows of it. */
TEST(Report, Ipv6ShareMergedAndShown)
{
	auto r = parse_report(std::string(header) +
			      "00:1A:2B:3C:4D:5E 192.168.1.5             5240               20             5240               20                1\n");
	ASSERT_TRUE(r) << r.error();
	const std::string v6 = std::string(ipv6_header) +
		"02:00:00:00:00:13 2001:0db8:0001:0000:0000:0000:0000:0013              312                3              312                3                1\n"
		"00:1A:2B:3C:4D:5E 2001:0db8:0001:0000:0000:0000:0000:0011             4192                4             4192                4                2\n";
	ASSERT_TRUE(merge_ipv6_report(*r, v6));
	ASSERT_EQ(r->size(), 2u);
	const Ipv6Share share{"2001:0db8:0001:0000:0000:0000:0000:0011", 4192, 4, 4192, 4, 2};
	EXPECT_EQ((*r)[0].v6, share);
	EXPECT_EQ((*r)[0].up_bytes, 5240u) << "the totals stay /proc/mac's";
	const Station &only6 = (*r)[1];
	EXPECT_EQ(only6.ip, Ipv4Addr{});
	EXPECT_EQ(only6.up_bytes, 312u);
	EXPECT_EQ(only6.conn, 0u);
	EXPECT_EQ(only6.v6.conn, 1u);

	EXPECT_EQ(format_csv(*r), "mac,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,"
				  "ip6,up6_bytes,up6_pkts,down6_bytes,down6_pkts,conn6\n"
				  "00:1A:2B:3C:4D:5E,192.168.1.5,5240,20,5240,20,1,"
				  "2001:0db8:0001:0000:0000:0000:0000:0011,4192,4,4192,4,2\n"
				  "02:00:00:00:00:13,0.0.0.0,312,3,312,3,0,"
				  "2001:0db8:0001:0000:0000:0000:0000:0013,312,3,312,3,1\n");
	EXPECT_NE(format_json(*r).find(
			  "\"conn\": 1, \"ipv6\": {\"ip\": \"2001:0db8:0001:0000:0000:0000:0000:0011\", "
			  "\"up_bytes\": 4192, \"up_pkts\": 4, \"down_bytes\": 4192, \"down_pkts\": 4, "
			  "\"conn\": 2}}"),
		  std::string::npos);
	EXPECT_EQ(format_table(*r),
		  "MAC                IPV4          UPLOAD  UP PKTS  DOWNLOAD  DOWN PKTS  CONN  IPV6 UP  IPV6 DOWN  LOCAL\n"
		  "00:1A:2B:3C:4D:5E  192.168.1.5  5.1 KiB       20   5.1 KiB         20     1  4.1 KiB    4.1 KiB\n"
		  "02:00:00:00:00:13  -              312 B        3     312 B          3     0    312 B      312 B    yes\n");

	/* A file that is not the share, and a bad line, name what is wrong. */
	const struct {
		std::string text;
		std::string why;
	} bad[] = {
		{std::string(header), "line 1: not the IPv6 share's header"},
		{std::string(ipv6_header) + "00:1A:2B:3C:4D:5E 2001:db8:1::11 1 1 1 1 1\n",
		 "line 2: bad IPv6 address"},
		{std::string(ipv6_header) + "00:1A:2B:3C:4D:5E 2001:0db8:0001:0000:0000:0000:0000:0011 1 1 1 1\n",
		 "line 2: expected 7 fields, found 6"},
	};
	for (const auto &c : bad) {
		auto st = merge_ipv6_report(*r, c.text);
		ASSERT_FALSE(st) << c.why;
		EXPECT_TRUE(st.error().starts_with(c.why)) << st.error();
	}
}
