// SPDX-License-Identifier: GPL-2.0
//
// The station report of /proc/mac: header, lines, order, connection counts,
// and how it reads when it outgrows the first buffer.
#include "fixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <cstring>
#include <sstream>

namespace {

constexpr char header[] =
	"mac                          ip         up_bytes          up_pkts       down_bytes"
	"        down_pkts             conn\n";

class Report : public Router {
protected:
	static std::string report(std::size_t chunk = 4096)
	{
		const sim::ReadResult r = sim::cat("/proc/mac", chunk);
		EXPECT_EQ(r.rc, 0);
		return r.text;
	}

	static void set_counters(const char *addr, u64 up_bytes, u64 up_pkts, u64 down_bytes,
				 u64 down_pkts)
	{
		BhGuard guard(hostmeter_lock);
		mac_statistic *rec = statistic_get_by_mac(nullptr, mac, ether_of(addr), 0);
		ASSERT_NE(rec, nullptr);
		rec->up_bytes = up_bytes;
		rec->up_pkts = up_pkts;
		rec->down_bytes = down_bytes;
		rec->down_pkts = down_pkts;
	}
};

TEST_F(Report, EmptyTableIsTheHeaderAlone)
{
	static_assert(sizeof(header) - 1 == 117);
	EXPECT_EQ(report(), header);
}

TEST_F(Report, LineFormatAndWidths)
{
	upload("00:1a:2b:3c:4d:5e", "192.168.1.5", 84);
	upload("00:00:00:00:00:11", "10.0.0.17", 60);
	set_counters("00:00:00:00:00:11", 12345678901234567ull, 0, 18446744073709551615ull, 3);
	EXPECT_EQ(report(),
		  std::string(header) +
			  "00:00:00:00:00:11 10.0.0.17 12345678901234567                0 "
			  "18446744073709551615                3                0\n"
			  "00:1A:2B:3C:4D:5E 192.168.1.5               84                1 "
			  "               0                0                0\n");
}

TEST_F(Report, OrderIsHeadThenNewestFirstAndIpZeroIsNotListed)
{
	upload("00:00:00:00:00:02", "10.0.0.2", 60);	// head 2
	upload("00:00:00:00:00:01", "10.0.0.1", 60);	// head 1
	upload("01:00:00:00:00:00", "10.0.0.3", 60);	// head 1, newer
	{
		// A record that no upload has given an address yet.
		BhGuard guard(hostmeter_lock);
		statistic_get_by_mac(nullptr, mac, ether_of("00:00:00:00:00:03"), 1);
	}
	std::istringstream lines(report());
	std::string line;
	std::vector<std::string> macs;
	std::getline(lines, line);
	while (std::getline(lines, line))
		macs.push_back(line.substr(0, 17));
	EXPECT_EQ(macs, (std::vector<std::string>{"01:00:00:00:00:00", "00:00:00:00:00:01",
						  "00:00:00:00:00:02"}));
}

// Counted by the direction that opened them, IPv4 only, and not once
// they have expired.
TEST_F(Report, ConnectionsCountedByTheirOpeningDirection)
{
	upload("00:00:00:00:00:01", "192.168.1.10", 60);
	upload("00:00:00:00:00:02", "192.168.1.10", 60);	// same address: both count
	upload("00:00:00:00:00:03", "192.168.1.11", 60);
	const std::uint32_t wan = ip_of("198.51.100.7");
	sim::ct_add(ip_of("192.168.1.10"), wan);
	sim::ct_add(ip_of("192.168.1.10"), ip_of("198.51.100.8"));
	sim::ct_add(wan, ip_of("192.168.1.11"));	// opened towards the station
	sim::ct_add_expired(ip_of("192.168.1.11"), wan);	// gone but not reaped
	sim::Ipv6 a{}, b{};
	ASSERT_TRUE(sim::parse_ipv6("fd00::1", a));
	ASSERT_TRUE(sim::parse_ipv6("2001:db8::1", b));
	// An IPv6 source whose first 32 bits equal the station's IPv4 address.
	std::uint32_t ip11 = ip_of("192.168.1.11");
	std::memcpy(a.data(), &ip11, 4);
	sim::ct_add6(a, b);

	auto conn_of = [](const std::string &text, const char *addr) {
		std::istringstream lines(text);
		std::string line;
		while (std::getline(lines, line))
			if (line.rfind(addr, 0) == 0)
				return std::stoul(line.substr(line.rfind(' ') + 1));
		return ~0ul;
	};
	for (std::uint32_t buckets : {1024u, 1u, 7u}) {
		sim::ct_buckets(buckets);
		const std::string text = report();
		EXPECT_EQ(conn_of(text, "00:00:00:00:00:01"), 2u) << buckets;
		EXPECT_EQ(conn_of(text, "00:00:00:00:00:02"), 2u) << buckets;
		EXPECT_EQ(conn_of(text, "00:00:00:00:00:03"), 0u) << buckets;
	}
	sim::ct_buckets(0);
	EXPECT_EQ(conn_of(report(), "00:00:00:00:00:01"), 0u);
}

// Many stations in one chain, many batches' worth, each with its own
// count, and two stations that share an address each counting its
// connections.
TEST_F(Report, LongChainKeepsEveryStationsOwnCount)
{
	constexpr unsigned stations = 300;
	constexpr unsigned shared = 8; // takes station 7's address
	const auto ip_of_station = [](unsigned i) {
		return ip_of("10.1.0.0") | ((i == shared ? i - 1 : i) & 0xff) << 24 |
		       (i >> 8) << 16;
	};
	sim::Mac m = mac_of("02:00:00:00:00:00");
	for (unsigned i = 0; i < stations; ++i) {
		// The same hash for all: bytes 2 and 3, and 4 and 5, move together.
		m[2] = m[3] = static_cast<std::uint8_t>(i >> 8);
		m[4] = m[5] = static_cast<std::uint8_t>(i);
		const std::uint32_t ip = ip_of_station(i);
		sim::Packet p{"br-lan", "eth0", m, true, ip, ip_of("198.51.100.1"), 60};
		sim::forward(p);
		for (unsigned k = 0; k < i % 5; ++k)
			sim::ct_add(ip, ip_of("198.51.100.1") + (k << 24));
	}
	const auto want_conn = [](unsigned i) {
		return i == shared || i == shared - 1 ? (shared % 5) + ((shared - 1) % 5) : i % 5;
	};
	std::istringstream lines(report());
	std::string line;
	std::getline(lines, line);
	unsigned n = 0;
	while (std::getline(lines, line)) {
		// Newest first: the last station down to station 0.
		const unsigned i = stations - 1 - n++;
		char expect[32];
		snprintf(expect, sizeof expect, "02:00:%02X:%02X:%02X:%02X", i >> 8, i >> 8,
			 i & 0xff, i & 0xff);
		EXPECT_EQ(line.substr(0, 17), expect);
		EXPECT_EQ(std::stoul(line.substr(line.rfind(' ') + 1)), want_conn(i)) << line;
	}
	EXPECT_EQ(n, stations);
}

// A table for the counting tests: 40 listed stations in one chain (more
// than two batches of the fallback), 60 over other chains, two of them
// sharing an address, one record without an address, and connections in
// both directions and in IPv6.
class ReportCounting : public Report {
protected:
	static constexpr unsigned kChain = 40;
	static constexpr unsigned kSpread = 60;
	static constexpr unsigned kListed = kChain + kSpread;

	static sim::Mac chain_mac(unsigned i)
	{
		// The same hash for all: bytes 2 and 3, and 4 and 5, move together.
		return sim::Mac{0x02, 0, static_cast<std::uint8_t>(i >> 8),
				static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i),
				static_cast<std::uint8_t>(i)};
	}

	static void send(const sim::Mac &m, std::uint32_t ip)
	{
		sim::Packet p{"br-lan", "eth0", m, true, ip, ip_of("198.51.100.1"), 60};
		sim::forward(p);
	}

	void SetUp() override
	{
		Report::SetUp();
		for (unsigned i = 0; i < kListed; ++i) {
			// Station 70 takes station 69's address.
			const unsigned a = i == 70 ? 69 : i;
			const std::uint32_t ip = ip_of("10.3.0.0") | (a + 1) << 24;
			send(i < kChain ? chain_mac(i) : sim::Mac{0x02, 1, 0, 0, 0,
								   static_cast<std::uint8_t>(i)},
			     ip);
			for (unsigned k = 0; k < i % 4; ++k)
				sim::ct_add(ip, ip_of("198.51.100.1") + (k << 24));
			sim::ct_add(ip_of("198.51.100.9"), ip);	// opened towards it
		}
		{
			BhGuard guard(hostmeter_lock);
			statistic_get_by_mac(nullptr, mac, ether_of("02:00:00:00:00:77"), 1);
		}
		sim::Ipv6 a{}, b{};
		ASSERT_TRUE(sim::parse_ipv6("fd00::1", a));
		ASSERT_TRUE(sim::parse_ipv6("2001:db8::1", b));
		const std::uint32_t first = ip_of("10.3.0.1");
		std::memcpy(a.data(), &first, 4);
		sim::ct_add6(a, b);
	}
};

// A report counts its stations in one walk of the conntrack table, in an
// index that lives only while the first read runs; without that index,
// each read counts its own rows in a walk, and the text is the same.
// Either way the counts do not depend on the reads' size.
TEST_F(ReportCounting, OneWalkAReportAndTheFallbackGiveTheSameReport)
{
	for (std::uint32_t buckets : {1024u, 7u, 0u}) {
		SCOPED_TRACE(testing::Message() << buckets << " buckets");
		sim::ct_buckets(buckets);
		const std::size_t walks0 = sim::ct_bucket_walks();
		const std::size_t kv0 = sim::kvmallocs_total();
		const std::size_t allocs = sim::allocations_outstanding();
		const std::string text = report(65536);
		EXPECT_EQ(sim::ct_bucket_walks() - walks0, buckets);
		EXPECT_EQ(sim::kvmallocs_total() - kv0, 1u);
		EXPECT_EQ(sim::allocations_outstanding(), allocs);

		std::istringstream lines(text);
		std::string line;
		std::getline(lines, line);
		unsigned n = 0, conns = 0;
		while (std::getline(lines, line)) {
			++n;
			conns += static_cast<unsigned>(std::stoul(line.substr(line.rfind(' ') + 1)));
		}
		EXPECT_EQ(n, kListed);
		// Every station's own i % 4 (150 in all), and stations 69 and
		// 70 each the other's too (1 + 2 more).
		EXPECT_EQ(conns, buckets ? 153u : 0u);

		EXPECT_EQ(report(100), text);
		sim::fail_next_kvmalloc();
		const std::size_t walks1 = sim::ct_bucket_walks();
		EXPECT_EQ(report(65536), text);
		// 32 rows a read, the header in the first.
		EXPECT_EQ(sim::ct_bucket_walks() - walks1, (kListed + 31) / 32 * buckets);
		sim::fail_next_kvmalloc();
		EXPECT_EQ(report(100), text);
		EXPECT_EQ(sim::allocations_outstanding(), allocs);
	}
}

// Linux 4.4's seq_read moves the position on by one, without next(), after
// a read that ends right at the header: a report whose count at its start
// failed must still count each read's rows when it resumes there, not show
// the counts of an earlier report.
TEST_F(ReportCounting, OnLinux44AReadEndingAtTheHeaderStillCountsEachRead)
{
	sim::legacy_seq_read(true);
	ASSERT_NE(report(65536).find(" 2\n"), std::string::npos) << "counted connections";
	sim::ct_clear();
	sim::fail_next_kvmalloc();
	sim::File f;
	ASSERT_EQ(f.open("/proc/mac"), 0);
	std::string text;
	ASSERT_EQ(f.read(sizeof(header) - 1, text), static_cast<long>(sizeof(header) - 1));
	while (f.read(65536, text) > 0)
		;
	f.close();
	EXPECT_EQ(text, report(65536)) << "the connections are gone";
}

// A read that cannot have its memory fails, and the next one goes on.
TEST_F(ReportCounting, ReadWithoutMemoryFailsAndTheNextGoesOn)
{
	const std::string whole = report();
	sim::File f;
	ASSERT_EQ(f.open("/proc/mac"), 0);
	sim::fail_next_kmalloc(HM_GFP_KERNEL);
	std::string text;
	EXPECT_EQ(f.read(4096, text), -HM_ENOMEM);
	while (f.read(4096, text) > 0) {
	}
	EXPECT_EQ(text, whole);
}

// The table changes between two reads of one open file, in the long chain
// and around it: every station there before and after is listed once, in
// table order, a station gone is not listed after it went, and one that
// came behind the reader is not listed at all.
TEST_F(ReportCounting, ReadsResumeExactlyWhateverChangesBetweenThem)
{
	const std::string before = report();
	std::vector<std::string> lines;
	{
		std::istringstream in(before);
		for (std::string line; std::getline(in, line);)
			lines.push_back(line + "\n");
	}
	// The first read ends inside the long chain (chains 0 and 1 are
	// empty): the header and 32 rows, the 33rd row the next read's first.
	ASSERT_GT(kChain, 33u);
	const auto mac_at = [&](unsigned row) { return lines.at(row).substr(0, 17); };
	const auto remove = [](const std::string &addr) {
		BhGuard guard(hostmeter_lock);
		mac_statistic *rec =
			statistic_get_by_mac(nullptr, mac, ether_of(addr.c_str()), 0);
		ASSERT_NE(rec, nullptr);
		station_unlink_locked(rec);
		hm_kfree(rec);
	};
	const struct {
		const char *name;
		std::function<void()> change;
		std::vector<unsigned> gone;	// rows not in the result
	} cases[] = {
		{"a station comes at the chain's head", [&] { send(chain_mac(200), ip_of("10.3.1.1")); }, {}},
		{"the last row read goes", [&, m = mac_at(32)] { remove(m); }, {}},
		{"two read rows go", [&, a = mac_at(5), b = mac_at(31)] { remove(a); remove(b); }, {}},
		{"the next row goes", [&, m = mac_at(33)] { remove(m); }, {33}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sim::unload();
		SetUp();
		ASSERT_EQ(report(), before);
		sim::File f;
		ASSERT_EQ(f.open("/proc/mac"), 0);
		std::string text;
		ASSERT_GT(f.read(65536, text), 0);
		ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 33);
		c.change();
		while (f.read(65536, text) > 0) {
		}
		std::string want;
		for (unsigned row = 0; row < lines.size(); ++row)
			if (std::find(c.gone.begin(), c.gone.end(), row) == c.gone.end())
				want += lines[row];
		EXPECT_EQ(text, want);
	}
}

// Without memory for the report's index, each read takes its batch of rows
// and counts them alone; between two batches the sweep removes the last
// row read, rows read before it and rows ahead of the reader, while new
// stations take the head of the reader's chain. Each station present
// throughout is listed exactly once, and no station twice.
TEST_F(ReportCounting, FallbackBatchesAcrossSweepsListEachStationOnce)
{
	// 60 more in the long chain, so that the batches end inside it.
	for (unsigned i = 0; i < 60; ++i)
		send(chain_mac(100 + i), ip_of("10.4.0.0") | (i + 1) << 24);
	std::vector<std::pair<std::string, std::string>> order;	// address, ip
	{
		std::istringstream in(report());
		std::string line;
		std::getline(in, line);
		for (std::string addr, ip; in >> addr >> ip; std::getline(in, line))
			order.emplace_back(addr, ip);
	}
	ASSERT_EQ(order.size(), kListed + 60);
	std::map<std::string, std::string> alive(order.begin(), order.end());
	std::set<std::string> throughout;
	for (const auto &[addr, ip] : order)
		throughout.insert(addr);

	// Heads added before the reader and rows removed behind it move an
	// index into the chain both ways.
	const struct {
		unsigned heads;		// new stations at the long chain's head
		unsigned behind;	// rows read before the last one, removed
		unsigned ahead;		// rows not yet read, removed
	} rounds[] = {{2, 0, 0}, {1, 2, 1}, {0, 1, 2}, {3, 3, 0}};
	unsigned new_heads = 0;
	const auto sweep_between = [&](const auto &round, const std::string &text) {
		std::vector<std::string> doomed;
		const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1, 17);
		const auto at = std::find_if(order.begin(), order.end(),
					     [&](const auto &row) { return row.first == last; });
		ASSERT_NE(at, order.end());
		doomed.push_back(last);
		for (auto it = at; it != order.begin() && doomed.size() <= round.behind;)
			if (alive.count((--it)->first))
				doomed.push_back(it->first);
		unsigned ahead = 0;
		for (auto it = at + 1; it != order.end() && ahead < round.ahead; ++it)
			if (alive.count(it->first)) {
				doomed.push_back(it->first);
				++ahead;
			}
		sim::clock_advance(STATION_IDLE_LIMIT);
		for (const auto &d : doomed) {
			alive.erase(d);
			throughout.erase(d);
		}
		for (const auto &[addr, ip] : alive)
			upload(addr.c_str(), ip.c_str(), 60);
		for (unsigned k = 0; k < round.heads; ++k, ++new_heads) {
			// chain_mac(200 + new_heads)
			char addr[18];
			snprintf(addr, sizeof addr, "02:00:00:00:%02X:%02X", 200 + new_heads,
				 200 + new_heads);
			const std::string ip = "10.5.0." + std::to_string(new_heads + 1);
			upload(addr, ip.c_str(), 60);
			alive[addr] = ip;
		}
		station_sweep();
		for (const auto &d : doomed)
			ASSERT_FALSE(has_station(d.c_str())) << d;
	};

	const std::size_t kv0 = sim::kvmallocs_total();
	sim::fail_next_kvmalloc();
	sim::File f;
	ASSERT_EQ(f.open("/proc/mac"), 0);
	std::string text;
	unsigned reads = 0;
	for (std::string piece; f.read(65536, piece) > 0; piece.clear(), ++reads) {
		text += piece;
		sweep_between(rounds[reads % std::size(rounds)], piece);
	}
	EXPECT_EQ(sim::kvmallocs_total(), kv0) << "the fallback's reads";
	EXPECT_GE(reads, 5u);

	std::map<std::string, unsigned> listed;
	std::istringstream in(text);
	std::string line;
	std::getline(in, line);
	EXPECT_EQ(line + "\n", header);
	while (std::getline(in, line))
		++listed[line.substr(0, 17)];
	for (const auto &addr : throughout)
		EXPECT_EQ(listed[addr], 1u) << addr;
	for (const auto &[addr, n] : listed)
		EXPECT_LE(n, 1u) << addr;
}

// Between two yields of a read, at most one conntrack bucket is walked
// (and no lock is held at a yield, or the sim reports it): the hook runs
// at each, as a router forwards while a large report is read.
TEST_F(ReportCounting, ReadYieldsBetweenChainsAndBuckets)
{
	sim::ct_buckets(64);
	std::size_t last_walks = sim::ct_bucket_walks();
	std::size_t most = 0;
	unsigned yields = 0;
	sim::at_resched([&] {
		const std::size_t w = sim::ct_bucket_walks();
		most = std::max(most, w - last_walks);
		last_walks = w;
		++yields;
		upload("00:00:00:00:00:99", "10.9.0.1", 60);
	});
	const std::size_t up0 = station("00:00:00:00:00:99").up_pkts;
	report();
	sim::at_resched(nullptr);
	EXPECT_LE(most, 1u);
	EXPECT_GE(yields, 64u);
	EXPECT_EQ(station("00:00:00:00:00:99").up_pkts - up0, yields);
}

// An open file holds the seq_file's page and nothing more, however many
// stations there are and however it is read: 200 descriptors that each
// read a byte, or the whole report, pin 200 pages. The report reads the
// same in any piece size.
TEST_F(Report, OpenFilesHoldAPageAndReadTheWholeReport)
{
	sim::Mac m = mac_of("02:00:00:00:00:00");
	for (unsigned i = 0; i < 700; ++i) {
		m[4] = static_cast<std::uint8_t>(i >> 8);
		m[5] = static_cast<std::uint8_t>(i);
		sim::Packet p{"br-lan", "eth0", m, true, ip_of("10.2.0.1"), ip_of("198.51.100.1"),
			      60 + i};
		sim::forward(p);
	}
	const std::string whole = report(65536);
	EXPECT_EQ(whole.size(), 117u + 700u * (17 + 1 + 8 + 5 * 17 + 1));
	EXPECT_EQ(whole.compare(0, 117, header), 0);
	expect_reads_whole_and_held_open("/proc/mac", whole);
}

} // namespace
