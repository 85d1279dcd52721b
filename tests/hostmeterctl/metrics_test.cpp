// SPDX-License-Identifier: GPL-2.0
/* metrics: the exposition text, the file written whole, and the endpoint of a running command. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include "fd.h"
#include "metrics.h"
#include "tempdir.h"

using namespace hmctl;
using hmtest::Outcome;
namespace fs = std::filesystem;

namespace {

const std::string two_stations = std::string(hmtest::report_header) +
	"00:1A:2B:3C:4D:5E 192.168.1.5            12345               42           987654              700                3\n"
	"02:00:00:00:00:0F 192.168.1.5 18446744073709551615                1                0                0                0\n";

/* A name for the first of two_stations; the second has none. */
const std::string two_stations_leases = "1798023590 00:1a:2b:3c:4d:5e 192.168.1.5 laptop *\n";

/* The text for two_stations, family by family: every sample of a family follows its HELP and TYPE. */
const std::string two_stations_metrics =
	"# HELP hostmeter_stations Stations the module is metering.\n"
	"# TYPE hostmeter_stations gauge\n"
	"hostmeter_stations 2\n"
	"# HELP hostmeter_station_info The station's address and name, to join on mac.\n"
	"# TYPE hostmeter_station_info gauge\n"
	"hostmeter_station_info{mac=\"00:1a:2b:3c:4d:5e\",ip=\"192.168.1.5\",name=\"laptop\"} 1\n"
	"hostmeter_station_info{mac=\"02:00:00:00:00:0f\",ip=\"192.168.1.5\",name=\"\"} 1\n"
	"# HELP hostmeter_station_transmit_bytes_total Bytes the station sent through the router (IP length).\n"
	"# TYPE hostmeter_station_transmit_bytes_total counter\n"
	"hostmeter_station_transmit_bytes_total{mac=\"00:1a:2b:3c:4d:5e\",family=\"ipv4\"} 12345\n"
	"hostmeter_station_transmit_bytes_total{mac=\"02:00:00:00:00:0f\",family=\"ipv4\"} 18446744073709551615\n"
	"# HELP hostmeter_station_transmit_packets_total Packets the station sent through the router.\n"
	"# TYPE hostmeter_station_transmit_packets_total counter\n"
	"hostmeter_station_transmit_packets_total{mac=\"00:1a:2b:3c:4d:5e\",family=\"ipv4\"} 42\n"
	"hostmeter_station_transmit_packets_total{mac=\"02:00:00:00:00:0f\",family=\"ipv4\"} 1\n"
	"# HELP hostmeter_station_receive_bytes_total Bytes the router forwarded to the station (IP length).\n"
	"# TYPE hostmeter_station_receive_bytes_total counter\n"
	"hostmeter_station_receive_bytes_total{mac=\"00:1a:2b:3c:4d:5e\",family=\"ipv4\"} 987654\n"
	"hostmeter_station_receive_bytes_total{mac=\"02:00:00:00:00:0f\",family=\"ipv4\"} 0\n"
	"# HELP hostmeter_station_receive_packets_total Packets the router forwarded to the station.\n"
	"# TYPE hostmeter_station_receive_packets_total counter\n"
	"hostmeter_station_receive_packets_total{mac=\"00:1a:2b:3c:4d:5e\",family=\"ipv4\"} 700\n"
	"hostmeter_station_receive_packets_total{mac=\"02:00:00:00:00:0f\",family=\"ipv4\"} 0\n"
	"# HELP hostmeter_station_connections Tracked IPv4 connections the station opened.\n"
	"# TYPE hostmeter_station_connections gauge\n"
	"hostmeter_station_connections{mac=\"00:1a:2b:3c:4d:5e\"} 3\n"
	"hostmeter_station_connections{mac=\"02:00:00:00:00:0f\"} 0\n";

TEST(Metrics, TextOfTwoStationsSharingAnAddress)
{
	auto stations = parse_report(two_stations);
	ASSERT_TRUE(stations) << stations.error();
	EXPECT_EQ(format_metrics(*stations, parse_leases(two_stations_leases)), two_stations_metrics);
}

/* The counters' series are the station's whatever its address: only the info line moves. */
TEST(Metrics, ANewAddressChangesTheInfoLineAlone)
{
	auto before = parse_report(two_stations);
	std::string moved = two_stations;
	moved.replace(moved.find("192.168.1.5"), 11, "192.168.1.9");
	auto after = parse_report(moved);
	ASSERT_TRUE(before && after);
	auto lines = [](const std::string &text) {
		std::vector<std::string> out;
		for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != text.npos; at = nl + 1)
			out.push_back(text.substr(at, nl - at));
		return out;
	};
	auto a = lines(format_metrics(*before)), b = lines(format_metrics(*after));
	ASSERT_EQ(a.size(), b.size());
	std::vector<std::string> changed;
	for (std::size_t i = 0; i < a.size(); i++)
		if (a[i] != b[i])
			changed.push_back(b[i]);
	EXPECT_EQ(changed, std::vector<std::string>{
		"hostmeter_station_info{mac=\"00:1a:2b:3c:4d:5e\",ip=\"192.168.1.9\",name=\"\"} 1"});
}

TEST(Metrics, NoStationsKeepsEveryFamilyDeclared)
{
	std::string text = format_metrics({});
	EXPECT_NE(text.find("\nhostmeter_stations 0\n"), std::string::npos);
	for (const char *family : {"transmit_bytes_total", "transmit_packets_total", "receive_bytes_total",
				   "receive_packets_total", "connections"})
		EXPECT_NE(text.find(std::string("# TYPE hostmeter_station_") + family + " "), std::string::npos)
			<< family;
	EXPECT_NE(text.find("# TYPE hostmeter_station_info gauge\n"), std::string::npos);
	EXPECT_EQ(text.find('{'), std::string::npos);
}

TEST(Metrics, LabelEscapes)
{
	EXPECT_EQ(escape_label("192.168.1.5"), "192.168.1.5");
	EXPECT_EQ(escape_label("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

TEST(Metrics, Responses)
{
	auto good = [] { return Result<std::string>(std::string("x 1\n")); };
	auto bad = [] { return Result<std::string>(Failure{"/proc/mac: no such file"}); };
	http::Request req;
	req.path = "/metrics";
	http::Response r = metrics_response(req, good);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.content_type, metrics_content_type);
	EXPECT_EQ(r.body, "x 1\n");
	r = metrics_response(req, bad);
	EXPECT_EQ(r.status, 503);
	EXPECT_EQ(r.body, "/proc/mac: no such file\n");
	req.path = "/";
	EXPECT_NE(metrics_response(req, bad).body.find("href=\"/metrics\""), std::string::npos);
	req.path = "/metrics/";
	EXPECT_EQ(metrics_response(req, good).status, 404);
}

using MetricsCommand = hmtest::TempDir;

TEST_F(MetricsCommand, PrintsOrWritesTheFileWhole)
{
	put("mac", two_stations);
	put("leases", two_stations_leases);
	const std::string leases = path("leases");
	Outcome o = run({"metrics", "--leases", leases});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, two_stations_metrics);

	put("hostmeter.prom", "old\n");
	o = run({"metrics", "--leases", leases, "--output", path("hostmeter.prom")});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(get("hostmeter.prom"), two_stations_metrics);
	/* Nothing left beside it: the report, the leases, the file. */
	EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);

	o = run({"metrics", "--output", path("no/such/dir.prom")});
	EXPECT_EQ(o.status, 1);
	EXPECT_NE(o.err.find(path("no/such/dir.prom")), std::string::npos) << o.err;

	/* A report that cannot be read leaves the old file as it was. */
	put("mac", "MAC IP\n");
	o = run({"metrics", "--output", path("hostmeter.prom")});
	EXPECT_EQ(o.status, 1);
	EXPECT_NE(o.err.find("not the station report header"), std::string::npos) << o.err;
	EXPECT_EQ(get("hostmeter.prom"), two_stations_metrics);
}

TEST_F(MetricsCommand, WrongUsage)
{
	put("mac", two_stations);
	struct Case {
		std::vector<std::string> args;
		const char *message;
	} cases[] = {
		{{"metrics", "--output", "a", "--listen", "9100"}, "exclude each other"},
		{{"metrics", "--listen", ":9100"}, "not an address to listen on: \":9100\""},
		{{"metrics", "--listen", "[::1]"}, "[ADDR6]:PORT"},
		{{"metrics", "--output", ""}, "--output needs a file name"},
		{{"metrics", "extra"}, "metrics takes no arguments"},
	};
	for (const Case &c : cases) {
		Outcome o = run(c.args);
		EXPECT_EQ(o.status, 2) << c.message;
		EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
	}
}

/* One GET on loopback, tried until the server listens or seconds have passed. */
std::string http_get(std::uint16_t port, const std::string &path, int seconds = 20)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < end) {
		UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			continue;
		}
		timeval tv{seconds, 0};
		::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
		::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
		std::string out;
		char buf[4096];
		ssize_t n;
		while ((n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0)
			out.append(buf, static_cast<std::size_t>(n));
		return out;
	}
	return "";
}

TEST_F(MetricsCommand, ServesTheReportAsItIsAtEachScrapeUntilSIGTERM)
{
	put("mac", two_stations);
	put("leases", two_stations_leases);
	/* A port free a moment ago. */
	std::uint16_t port;
	{
		auto s = http::Server::listen(*http::parse_endpoint("127.0.0.1:0"));
		ASSERT_TRUE(s) << s.error();
		port = s->endpoint().port;
	}
	pid_t pid = ::fork();
	if (pid == 0) {
		Outcome o = run({"metrics", "--listen", std::to_string(port), "--leases", path("leases")});
		::_exit(o.status == 0 ? 0 : 10 + o.status);
	}
	std::string r = http_get(port, "/metrics");
	EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
	EXPECT_NE(r.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
		  std::string::npos);
	EXPECT_TRUE(r.ends_with("\r\n\r\n" + two_stations_metrics));

	put("mac", std::string(hmtest::report_header));
	r = http_get(port, "/metrics");
	EXPECT_NE(r.find("\nhostmeter_stations 0\n"), std::string::npos) << r;
	fs::remove(dir_ / "mac");
	EXPECT_TRUE(http_get(port, "/metrics").starts_with("HTTP/1.1 503 "));

	::kill(pid, SIGTERM);
	int st = 0;
	::waitpid(pid, &st, 0);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

} // namespace

/* With an IPv6 share, the byte and packet series split by family; together they are the totals. */
TEST(Metrics, FamilyLabelSplitsTheTotals)
{
	auto stations = parse_report(two_stations);
	ASSERT_TRUE(stations) << stations.error();
	ASSERT_TRUE(merge_ipv6_report(
		*stations, std::string(ipv6_header) +
				   "00:1A:2B:3C:4D:5E 2001:0db8:0001:0000:0000:0000:0000:0011"
				   "              345                2             7654               10                0\n"));
	const std::string text = format_metrics(*stations);
	for (const char *line : {
		     "hostmeter_station_transmit_bytes_total{mac=\"00:1a:2b:3c:4d:5e\",family=\"ipv4\"} 12000\n",
		     "hostmeter_station_transmit_bytes_total{mac=\"00:1a:2b:3c:4d:5e\",family=\"ipv6\"} 345\n",
		     "hostmeter_station_receive_packets_total{mac=\"00:1a:2b:3c:4d:5e\",family=\"ipv4\"} 690\n",
		     "hostmeter_station_receive_packets_total{mac=\"00:1a:2b:3c:4d:5e\",family=\"ipv6\"} 10\n",
		     "hostmeter_station_connections{mac=\"00:1a:2b:3c:4d:5e\"} 3\n",
	     })
		EXPECT_NE(text.find(line), std::string::npos) << line;
	EXPECT_EQ(text.find("02:00:00:00:00:0f\",family=\"ipv6\""), std::string::npos)
		<< "no IPv6 series for a station without IPv6";
}
