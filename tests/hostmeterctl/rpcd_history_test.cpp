// SPDX-License-Identifier: GPL-2.0
/* The rpcd history method over a database with known buckets (local time is UTC here). */
#include <gtest/gtest.h>

#include <cstdlib>

#include "rpcd.h"
#include "store.h"
#include "tempdir.h"

using namespace hmctl;

namespace {

/* 2026-12-01T00:00:00Z */
constexpr std::time_t dec1 = 1796083200;
constexpr std::time_t day = 86400;

const EtherAddr A = *EtherAddr::parse("00:1a:2b:3c:4d:5e");
const EtherAddr B = *EtherAddr::parse("02:11:22:33:44:55");

class RpcdHistory : public hmtest::TempDir {
protected:
	void SetUp() override
	{
		::setenv("TZ", "UTC", 1);
		::tzset();
		TempDir::SetUp();
		auto db = Db::open(path("history.db"));
		ASSERT_TRUE(db) << db.error();
		auto store = Store::open(std::move(*db));
		ASSERT_TRUE(store) << store.error();
		/*
		 * Five days at noon: A moves 100 * (d + 1) up and 1000 * (d + 1)
		 * down, of them 10 * d and 100 * d over IPv6; B once.
		 */
		for (int d = 0; d < 5; d++) {
			std::vector<Delta> deltas = {{A,
						      Ipv4Addr(0xc0a80105),
						      {100u * (d + 1), 1, 1000u * (d + 1), 2, 10u * d, 100u * d},
						      1}};
			if (d == 2)
				deltas.push_back({B, Ipv4Addr(0xc0a80117), {7, 1, 9, 1}, 0});
			auto st = store->record(dec1 + d * day + 12 * 3600, deltas, {}, 1, Retention{});
			ASSERT_TRUE(st) << st.error();
		}
	}
	std::string call(std::string_view input)
	{
		RpcdPlace p{ProcDir(dir_.string()), path("history.db"), path("dhcp.leases"), path("state"),
			    config_path(), std::nullopt};
		return rpcd_call(p, "history", input);
	}
};

std::string point(std::time_t start, int d)
{
	return "{\"start\": " + std::to_string(start) + ", \"up_bytes\": " +
	       std::to_string(100 * (d + 1)) + ", \"up_pkts\": 1, \"down_bytes\": " +
	       std::to_string(1000 * (d + 1)) + ", \"down_pkts\": 2, \"up6_bytes\": " +
	       std::to_string(10 * d) + ", \"down6_bytes\": " + std::to_string(100 * d) + "}";
}

} // namespace

TEST_F(RpcdHistory, RangesSelectTheBucketsThatStartInThem)
{
	auto days = [](std::initializer_list<int> ds) {
		std::string out = "{\"mac\": \"00:1A:2B:3C:4D:5E\", \"by\": \"day\", \"points\": [";
		bool first = true;
		for (int d : ds) {
			out += (first ? "\n  " : ",\n  ") + point(dec1 + d * day, d);
			first = false;
		}
		return out + (ds.size() ? "\n]}\n" : "]}\n");
	};
	struct {
		const char *name;
		std::string args;
		std::string want;
	} cases[] = {
		{"all", R"({"mac": "00:1a:2b:3c:4d:5e", "by": "day"})", days({0, 1, 2, 3, 4})},
		{"since, inclusive", R"({"mac": "00:1a:2b:3c:4d:5e", "by": "day", "since": )" +
					     std::to_string(dec1 + 3 * day) + "}",
		 days({3, 4})},
		{"until, exclusive", R"({"mac": "00:1a:2b:3c:4d:5e", "by": "day", "until": )" +
					     std::to_string(dec1 + 2 * day) + "}",
		 days({0, 1})},
		{"both, as times", R"({"mac": "00:1a:2b:3c:4d:5e", "by": "day", "since": "2026-12-02", "until": "2026-12-04T00:00"})",
		 days({1, 2})},
		{"null is no bound", R"({"mac": "00:1a:2b:3c:4d:5e", "by": "day", "since": null, "until": )" +
					     std::to_string(dec1 + day) + "}",
		 days({0})},
		{"past the end", R"({"mac": "00:1a:2b:3c:4d:5e", "by": "day", "since": )" +
					 std::to_string(dec1 + 30 * day) + "}",
		 days({})},
	};
	for (const auto &c : cases)
		EXPECT_EQ(call(c.args), c.want) << c.name;

	/* Hours by default; a month holds the five days; another station only its own. */
	std::string hours = call(R"({"mac": "00:1a:2b:3c:4d:5e"})");
	EXPECT_NE(hours.find("\"by\": \"hour\""), hours.npos);
	EXPECT_NE(hours.find(point(dec1 + 4 * day + 12 * 3600, 4)), hours.npos) << hours;
	EXPECT_EQ(call(R"({"mac": "00:1a:2b:3c:4d:5e", "by": "month"})"),
		  "{\"mac\": \"00:1A:2B:3C:4D:5E\", \"by\": \"month\", \"points\": [\n  {\"start\": " +
			  std::to_string(dec1) +
			  ", \"up_bytes\": 1500, \"up_pkts\": 5, \"down_bytes\": 15000, \"down_pkts\": 10,"
			  " \"up6_bytes\": 100, \"down6_bytes\": 1000}\n]}\n");
	EXPECT_EQ(call(R"({"mac": "021122334455", "by": "day"})"),
		  "{\"mac\": \"02:11:22:33:44:55\", \"by\": \"day\", \"points\": [\n  {\"start\": " +
			  std::to_string(dec1 + 2 * day) +
			  ", \"up_bytes\": 7, \"up_pkts\": 1, \"down_bytes\": 9, \"down_pkts\": 1,"
			  " \"up6_bytes\": 0, \"down6_bytes\": 0}\n]}\n");
}

TEST_F(RpcdHistory, RefusesBadRangesAndLevels)
{
	struct {
		const char *name;
		std::string args;
		std::string_view says;
	} cases[] = {
		{"empty range", R"({"mac": "00:1a:2b:3c:4d:5e", "since": 1796083200, "until": 1796083200})",
		 "must come before"},
		{"reversed", R"({"mac": "00:1a:2b:3c:4d:5e", "since": "2026-12-03", "until": "2026-12-01"})",
		 "must come before"},
		{"negative", R"({"mac": "00:1a:2b:3c:4d:5e", "since": -5})", "not -5"},
		{"fraction", R"({"mac": "00:1a:2b:3c:4d:5e", "until": 1.5})", "not 1.5"},
		{"huge", R"({"mac": "00:1a:2b:3c:4d:5e", "until": 12345678901234567890})", "\\\"until\\\" takes"},
		{"not a time", R"({"mac": "00:1a:2b:3c:4d:5e", "since": "yesterday"})", "not \\\"yesterday\\\""},
		{"a boolean", R"({"mac": "00:1a:2b:3c:4d:5e", "since": true})", "not true"},
		{"level", R"({"mac": "00:1a:2b:3c:4d:5e", "by": "week"})", "hour, day or month, not week"},
		{"not a MAC", R"({"mac": "00:1a:2b:3c:4d:5e:6f"})", "not an Ethernet address"},
	};
	for (const auto &c : cases) {
		std::string answer = call(c.args);
		EXPECT_TRUE(answer.starts_with("{\"error\": ")) << c.name << ": " << answer;
		EXPECT_NE(answer.find(c.says), answer.npos) << c.name << ": " << answer;
	}
	std::filesystem::remove(path("history.db"));
	std::string answer = call(R"({"mac": "00:1a:2b:3c:4d:5e"})");
	EXPECT_NE(answer.find("is hostmeterctl collect running?"), answer.npos) << answer;
}
