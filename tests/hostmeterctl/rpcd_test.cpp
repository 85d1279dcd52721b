// SPDX-License-Identifier: GPL-2.0
/* The rpcd plugin against a stand-in /proc: its answers, and what it refuses without writing. */
#include <gtest/gtest.h>

#include <sstream>

#include "deny.h"
#include "report.h"
#include "rpcd.h"
#include "tempdir.h"

using namespace hmctl;
using hmtest::Outcome;

namespace {

constexpr std::string_view header = hmtest::report_header;

class Rpcd : public hmtest::TempDir {
protected:
	RpcdPlace place(std::optional<std::int64_t> now_ms = std::nullopt) const
	{
		return {ProcDir(dir_.string()), path("history.db"), path("dhcp.leases"), path("state"),
			config_path(), now_ms};
	}
	std::string call(std::string_view method, std::string_view input,
			 std::optional<std::int64_t> now_ms = std::nullopt)
	{
		return rpcd_call(place(now_ms), method, input);
	}
};

bool is_error(const std::string &answer) { return answer.starts_with("{\"error\": \""); }

} // namespace

TEST_F(Rpcd, RefusesBadCallsWithAnErrorObjectAndWritesNothing)
{
	const std::string long_args = "{\"mac\": \"" + std::string(json_args_max, 'a') + "\"}";
	struct {
		const char *name;
		std::string_view method;
		std::string_view input;
		std::string_view says;
	} cases[] = {
		{"not JSON", "deny", "{bad", "bad JSON at byte 1"},
		{"an array", "deny", "[\"00:1a:2b:3c:4d:5e\"]", "not a JSON object"},
		{"cut short", "deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\"", "bad JSON"},
		{"trailing comma", "deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\",}", "bad JSON"},
		{"text after", "deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\"} {}", "text after the object"},
		{"nested", "deny", "{\"mac\": {\"a\": 1}}", "not a string, number"},
		{"twice", "deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\", \"mac\": \"02:00:00:00:00:01\"}",
		 "given twice"},
		{"control byte", "deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\n\"}", "bad JSON"},
		{"too long", "deny", long_args, "longer than"},
		{"no mac", "deny", "{}", "\\\"mac\\\" is needed"},
		{"mac a number", "allow", "{\"mac\": 1}", "\\\"mac\\\" is needed"},
		{"not a MAC", "deny", "{\"mac\": \"00:1a:2b:3c:4d\"}", "not an Ethernet address"},
		{"MAC with a blank", "allow", "{\"mac\": \" 00:1a:2b:3c:4d:5e\"}", "not an Ethernet address"},
		{"unknown argument", "deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\", \"force\": true}",
		 "takes no argument \\\"force\\\""},
		{"unknown method", "purge", "{}", "unknown method \\\"purge\\\""},
		{"for not a duration", "deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\", \"for\": \"soon\"}",
		 "\\\"for\\\" takes a duration"},
		{"for a number", "deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\", \"for\": 60}",
		 "\\\"for\\\" takes a duration"},
		{"allow for", "allow", "{\"mac\": \"00:1a:2b:3c:4d:5e\", \"for\": \"1h\"}",
		 "takes no argument \\\"for\\\""},
		{"history without mac", "history", "{\"by\": \"day\"}", "\\\"mac\\\" is needed"},
	};
	for (const auto &c : cases) {
		put("mac", "");
		std::string answer = call(c.method, c.input);
		EXPECT_TRUE(is_error(answer)) << c.name << ": " << answer;
		EXPECT_NE(answer.find(c.says), answer.npos) << c.name << ": " << answer;
		EXPECT_EQ(get("mac"), "") << c.name;
	}
}

TEST_F(Rpcd, DenyAndAllowWriteWhatTheCommandLineWrites)
{
	for (auto [method, op] : {std::pair{"deny", DenyOp::add}, std::pair{"allow", DenyOp::remove}}) {
		put("mac", "");
		ASSERT_EQ(run({method, "00-1a-2b-3c-4d-5e"}).status, 0);
		std::string by_cli = get("mac");
		put("mac", "");
		EXPECT_EQ(call(method, " {\"mac\": \"001a.2b3c.4d5e\"}\n"),
			  "{\"mac\": \"00:1A:2B:3C:4D:5E\", \"done\": \"" + std::string(method) + "\"}\n");
		EXPECT_EQ(get("mac"), by_cli);
		EXPECT_EQ(get("mac"), deny_write(*EtherAddr::parse("00:1a:2b:3c:4d:5e"), op));
	}
	/* No module: the block is remembered for its load, and the answer says so. */
	std::filesystem::remove(dir_ / "mac");
	EXPECT_EQ(call("deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\"}"),
		  "{\"mac\": \"00:1A:2B:3C:4D:5E\", \"done\": \"deny\", \"loaded\": false}\n");
	EXPECT_FALSE(std::filesystem::exists(dir_ / "mac"));
	EXPECT_NE(run({"denied"}).out.find("00:1A:2B:3C:4D:5E"), std::string::npos);
	/* A configuration that cannot be read is a failure, and nothing is written. */
	put("mac", "");
	put("hostmeter.conf", "config station\n\toption mac 'nonsense'\n");
	std::string answer = call("deny", "{\"mac\": \"00:1a:2b:3c:4d:5e\"}");
	EXPECT_TRUE(is_error(answer)) << answer;
	EXPECT_NE(answer.find(config_path() + ":2: not an Ethernet address"), answer.npos) << answer;
	EXPECT_EQ(get("mac"), "");
}

TEST_F(Rpcd, StationsAreTheReportWithNamesAndRatesSinceThePreviousCall)
{
	auto report = [&](std::uint64_t up, std::uint64_t down) {
		put("mac", std::string(header) + "00:1A:2B:3C:4D:5E 192.168.1.5 " + std::to_string(up) +
				   " 7 " + std::to_string(down) + " 9 3\n"
				   "02:11:22:33:44:55 192.168.1.23 310 3 620 4 0\n");
	};
	put("dhcp.leases", "1798023590 00:1a:2b:3c:4d:5e 192.168.1.5 \"lap\\top\" *\n");
	report(1000, 5000);
	EXPECT_EQ(call("stations", "", 10'000),
		  "{\"seconds\": 0.000, \"stations\": [\n"
		  "  {\"mac\": \"00:1A:2B:3C:4D:5E\", \"name\": \"\\\"lap\\\\top\\\"\", \"ip\": \"192.168.1.5\", "
		  "\"up_bytes\": 1000, \"up_pkts\": 7, \"down_bytes\": 5000, \"down_pkts\": 9, \"conn\": 3, "
		  "\"up_rate\": 0, \"down_rate\": 0, \"group\": \"\", \"local\": false, \"blocked\": null},\n"
		  "  {\"mac\": \"02:11:22:33:44:55\", \"name\": \"\", \"ip\": \"192.168.1.23\", "
		  "\"up_bytes\": 310, \"up_pkts\": 3, \"down_bytes\": 620, \"down_pkts\": 4, \"conn\": 0, "
		  "\"up_rate\": 0, \"down_rate\": 0, \"group\": \"\", \"local\": true, \"blocked\": null}\n"
		  "]}\n");
	/* 2.5 s later: rates since the first read. */
	report(3000, 105000);
	std::string later = call("stations", "{}", 12'500);
	EXPECT_NE(later.find("\"seconds\": 2.500"), later.npos) << later;
	EXPECT_NE(later.find("\"up_rate\": 800, \"down_rate\": 40000,"), later.npos) << later;
	/* Half a second on, a call still measures from the first read, not over 0.5 s of nothing. */
	later = call("stations", "{}", 13'000);
	EXPECT_NE(later.find("\"seconds\": 3.000"), later.npos) << later;
	EXPECT_NE(later.find("\"up_rate\": 667, \"down_rate\": 33333,"), later.npos) << later;
	/* A second and more after the second read, from that one. */
	report(4000, 125000);
	later = call("stations", "{}", 14'000);
	EXPECT_NE(later.find("\"seconds\": 1.500"), later.npos) << later;
	EXPECT_NE(later.find("\"up_rate\": 667, \"down_rate\": 13333,"), later.npos) << later;

	/* The remembered blocks ride on their stations: a timed one with its end, an ended one not at all. */
	put("hostmeter.conf", "config station\n\toption mac '00:1a:2b:3c:4d:5e'\n\toption deny '1'\n"
			      "\toption deny_since '1700000000'\n\toption deny_until '4000000000'\n"
			      "config station\n\toption mac '02:11:22:33:44:55'\n\toption deny '1'\n"
			      "\toption deny_until '1700000000'\n");
	later = call("stations", "{}", 15'000);
	EXPECT_NE(later.find("\"local\": false, \"blocked\": {\"since\": 1700000000, \"until\": 4000000000}}"),
		  later.npos)
		<< later;
	EXPECT_NE(later.find("\"local\": true, \"blocked\": null}"), later.npos) << later;
	/* A timed deny through the plugin: remembered with its end an hour on. */
	std::time_t before = std::time(nullptr);
	ASSERT_FALSE(is_error(call("deny", "{\"mac\": \"02:11:22:33:44:55\", \"for\": \"1h\"}")));
	report(4000, 125000); /* the stand-in /proc/mac took the deny's write */
	later = call("stations", "{}", 16'000);
	auto at = later.find("\"local\": true, \"blocked\": {\"since\": ");
	ASSERT_NE(at, later.npos) << later;
	auto until = later.find("\"until\": ", at);
	ASSERT_NE(until, later.npos) << later;
	std::int64_t end = std::stoll(later.substr(until + 9));
	EXPECT_GE(end, before + 3600) << later;
	EXPECT_LE(end, std::time(nullptr) + 3600) << later;
	/* A configuration that cannot be read is the answer, never a table without blocks. */
	put("hostmeter.conf", "config station\n\toption mac 'nonsense'\n");
	EXPECT_NE(call("stations", "{}", 17'000).find(config_path() + ":2: not an Ethernet address"), std::string::npos);
	std::filesystem::remove(dir_ / "hostmeter.conf");

	/* A report the parser refuses is an error, never a partial table. */
	put("mac", std::string(header) + "00:1A:2B:3C:4D:5E 192.168.1.5 1 2\n");
	EXPECT_TRUE(is_error(call("stations", "{}")));
}

/* The IPv6 share rides on each station as --json gives it; an IPv6-only station has rates too. */
TEST_F(Rpcd, StationsCarryTheIpv6Share)
{
	auto report = [&](std::uint64_t only6_up) {
		put("mac", std::string(header) + "00:1A:2B:3C:4D:5E 192.168.1.5 5240 20 5240 20 1\n");
		put("hostmeter_ipv6",
		    std::string(ipv6_header) +
			    "00:1A:2B:3C:4D:5E 2001:0db8:0001:0000:0000:0000:0000:0011 4192 4 4192 4 2\n"
			    "02:00:00:00:00:13 2001:0db8:0001:0000:0000:0000:0000:0013 " +
			    std::to_string(only6_up) + " 3 312 3 1\n");
	};
	report(312);
	std::string first = call("stations", "{}", 10'000);
	EXPECT_NE(first.find("\"conn\": 1, \"up_rate\": 0, \"down_rate\": 0, \"ipv6\": {\"ip\": "
			     "\"2001:0db8:0001:0000:0000:0000:0000:0011\", \"up_bytes\": 4192, \"up_pkts\": 4, "
			     "\"down_bytes\": 4192, \"down_pkts\": 4, \"conn\": 2}, \"group\": \"\", \"local\": false, \"blocked\": null}"),
		  first.npos)
		<< first;
	EXPECT_NE(first.find("{\"mac\": \"02:00:00:00:00:13\", \"name\": \"\", \"ip\": \"0.0.0.0\", "
			     "\"up_bytes\": 312, \"up_pkts\": 3"),
		  first.npos)
		<< first;
	/* Rates of the IPv6-only station from its previous read, not from nothing. */
	report(2312);
	std::string later = call("stations", "{}", 12'000);
	EXPECT_NE(later.find("\"up_bytes\": 2312, \"up_pkts\": 3, \"down_bytes\": 312, \"down_pkts\": 3, "
			     "\"conn\": 0, \"up_rate\": 1000, \"down_rate\": 0, \"ipv6\""),
		  later.npos)
		<< later;

	/* A bad share is an error naming its file, never a table without it. */
	put("hostmeter_ipv6", std::string(ipv6_header) + "00:1A:2B:3C:4D:5E 2001:db8::11 1 1 1 1 1\n");
	std::string answer = call("stations", "{}", 13'000);
	EXPECT_TRUE(is_error(answer)) << answer;
	EXPECT_NE(answer.find("hostmeter_ipv6: line 2: bad IPv6 address"), answer.npos) << answer;
	put("hostmeter_ipv6", std::string(header));
	answer = call("stations", "{}", 14'000);
	EXPECT_NE(answer.find("hostmeter_ipv6: line 1: not the IPv6 share's header"), answer.npos) << answer;
}

TEST_F(Rpcd, CommandLineReadsTheArgumentsFromStandardInput)
{
	put("mac", "");
	std::istringstream in("{\"mac\": \"02:00:5e:00:00:01\"}");
	std::ostringstream out, err;
	Console con{out, err, false, &in};
	std::string config = config_path();
	std::vector<std::string_view> args = {"--proc", dir_.c_str(), "--config", config, "rpcd",
					      "call", "deny"};
	EXPECT_EQ(hmctl::run(args, con), 0) << err.str();
	EXPECT_EQ(out.str(), "{\"mac\": \"02:00:5E:00:00:01\", \"done\": \"deny\"}\n");
	EXPECT_EQ(get("mac"), "02005E000001\n");

	Outcome o = run({"rpcd", "list"});
	EXPECT_EQ(o.status, 0);
	for (const char *m : {"\"stations\": {}", "\"history\": {\"mac\": \"str\"", "\"deny\": {\"mac\": \"str\", \"for\": \"str\"}",
			      "\"allow\": {\"mac\": \"str\"}"})
		EXPECT_NE(o.out.find(m), o.out.npos) << m << " in " << o.out;
	EXPECT_EQ(run({"rpcd", "call"}).status, 2);
	EXPECT_EQ(run({"rpcd", "purge"}).status, 2);
}
