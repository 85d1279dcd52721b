// SPDX-License-Identifier: GPL-2.0
//
// A LAN host that chooses its source addresses to hurt the router: aimed
// at one XOR chain, sprayed past the bound, silent all at once. The lookup
// index, the sweep's short holds, the event budget and max_stations.
#include <algorithm>
#include <map>
#include <sstream>

#include "fixture.h"

namespace {

// Address k of a family whose bytes XOR to `chain`: 02:00:00:HI:LO:X.
sim::Mac aimed_mac(unsigned k, std::uint8_t chain)
{
	const auto hi = static_cast<std::uint8_t>(k >> 8);
	const auto lo = static_cast<std::uint8_t>(k);
	return sim::Mac{0x02, 0, 0, hi, lo, static_cast<std::uint8_t>(chain ^ 0x02 ^ hi ^ lo)};
}

std::string text_of(const u8 *m)
{
	char t[18];
	snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
	return t;
}

std::string text_of(const sim::Mac &m)
{
	return text_of(m.data());
}

class HostileLan : public Router {
protected:
	// Reloads the module with max_stations set; the sim restores the
	// default at reset.
	static void reload_with(u32 max_stations)
	{
		sim::unload();
		hostmeter_max_stations = max_stations;
		ASSERT_EQ(sim::load(), 0);
		sim::dmesg();
		sim::events();
	}

	static void send_from(const sim::Mac &m, std::uint32_t count = 1)
	{
		sim::Packet p{"br-lan", "eth0", m, true, ip_of("10.0.0.9"), ip_of("198.51.100.1"), 60};
		for (std::uint32_t i = 0; i < count; ++i)
			sim::forward(p);
	}

	static unsigned longest_index_chain()
	{
		BhGuard guard(hostmeter_lock);
		unsigned longest = 0;
		for (u32 i = 0; i <= station_index_mask; ++i) {
			unsigned n = 0;
			for (hlist_node *h = station_index[i].first; h; h = h->next)
				++n;
			longest = std::max(longest, n);
		}
		return longest;
	}

	static std::vector<std::string> chain_of(unsigned head)
	{
		std::vector<std::string> v;
		BhGuard guard(hostmeter_lock);
		for (hlist_node *n = mac[head].first; n; n = n->next)
			v.push_back(text_of(station_of(n)->mac.bytes));
		return v;
	}
};

TEST_F(HostileLan, AimedAddressesShareAnXorChainButNoIndexChain)
{
	reload_with(8192);
	const sim::Mac real = aimed_mac(0, 0x5a);
	send_from(real);
	for (unsigned k = 1; k <= 8000; ++k)
		send_from(aimed_mac(k, 0x5a));
	ASSERT_EQ(station_count, 8001u);

	// The report's chain is the XOR chain, newest first, whatever the index.
	const auto chain = chain_of(0x5a);
	ASSERT_EQ(chain.size(), 8001u);
	EXPECT_EQ(chain.front(), text_of(aimed_mac(8000, 0x5a)));
	EXPECT_EQ(chain.back(), text_of(real));

	// 8,001 keys over 8,192 index heads: chains of a handful at most.
	EXPECT_LE(longest_index_chain(), 10u);
	send_from(real);
	EXPECT_EQ(station(text_of(real).c_str()).up_pkts, 2u);

	// Every load draws its own key.
	std::vector<unsigned> before;
	for (unsigned k = 0; k < 16; ++k)
		before.push_back(station_index_hash(EtherAddr::from(aimed_mac(k, 0x5a).data())));
	reload_with(8192);
	std::vector<unsigned> after;
	for (unsigned k = 0; k < 16; ++k)
		after.push_back(station_index_hash(EtherAddr::from(aimed_mac(k, 0x5a).data())));
	EXPECT_NE(before, after);
}

TEST_F(HostileLan, SweepRemovesALongChainInShortHoldsAndLogsAfterThem)
{
	sim::clock_set(1000);
	for (unsigned k = 0; k < 300; ++k)
		send_from(aimed_mac(k, 0x11));
	send_from(mac_of("00:00:00:00:00:07"));
	const auto expected_order = [] {
		// The sweep at 30 s counts the online events past the burst; the
		// one at 90 s removes chain 7, then chain 0x11 newest first, and
		// counts its own events past the burst.
		const std::string count = "hostmeter: " + std::to_string(301 - STA_EVENT_BURST) +
					  " station events suppressed\n";
		std::vector<std::string> v{count, "sta[00:00:00:00:00:07] offline\n"};
		for (unsigned k = 300; k-- > 0;)
			v.push_back("sta[" + text_of(aimed_mac(k, 0x11)) + "] offline\n");
		v.push_back(count);
		return v;
	}();
	sim::dmesg();
	sim::events();
	const auto allocations = sim::allocations_outstanding();

	// Sweeps at 30 and 60 s find nobody idle; the one at 90 s removes all,
	// with the budget full again.
	sim::run(60);
	const auto yields = sim::resched_calls();
	sim::run(30);
	EXPECT_GE(sim::resched_calls() - yields, 301u / SWEEP_HOLD_RECORDS + 1);
	EXPECT_EQ(station_count, 0u);
	EXPECT_EQ(allocations - sim::allocations_outstanding(), 301u);

	std::vector<std::string> lines;
	for (const auto &r : sim::dmesg()) {
		EXPECT_FALSE(r.under_lock) << r.text;
		lines.push_back(r.text);
	}
	EXPECT_EQ(lines, expected_order);
	const auto evs = sim::events();
	EXPECT_EQ(evs.size(), STA_EVENT_BURST) << "the burst of the budget, then nothing";
	for (const auto &e : evs)
		EXPECT_FALSE(e.under_lock);
}

// A report of one long chain holds the lock for at most as many records as
// a sweep's hold, in the count at its start and in every read, and is
// exact: 3,000 stations in one chain, read whole, read again without the
// count's index, and read while the sweep removes half of them between two
// holds and between two reads (each station that stays is listed once, in
// order, with its count).
TEST_F(HostileLan, ReportOfOneLongChainHoldsTheLockForAFewRecordsAtATime)
{
	constexpr unsigned stations = 3000;
	reload_with(4096);
	const auto ip_at = [](unsigned k) {
		return ip_of("10.1.0.0") | (k >> 8) << 16 | (k & 0xff) << 24;
	};
	sim::clock_set(1000);
	for (unsigned k = 0; k < stations; ++k) {
		for (unsigned c = 0; c < k % 3; ++c)
			sim::ct_add(ip_at(k), ip_of("198.51.100.1") + (c << 24));
		sim::Packet p{"br-lan", "eth0", aimed_mac(k, 0x33), true, ip_at(k),
			      ip_of("198.51.100.1"), 60};
		sim::forward(p);
	}
	ASSERT_EQ(chain_of(0x33).size(), stations);
	{
		// Heard from last: k % 4 == 0 at 1000 s, k % 4 == 2 at 1020 s, the
		// odd stations at 1060 s.
		BhGuard guard(hostmeter_lock);
		for (unsigned k = 0; k < stations; ++k)
			statistic_get_by_mac(nullptr, mac,
					     EtherAddr::from(aimed_mac(k, 0x33).data()), 0)
				->last_seen = Seconds{k % 2 ? 1060 : 1000 + 10 * (k % 4)};
	}
	const auto line_of = [&](unsigned k) {
		const std::uint32_t ip = ip_at(k);
		const auto *b = reinterpret_cast<const u8 *>(&ip);
		char t[160];
		snprintf(t, sizeof t, "%s %u.%u.%u.%u %16u %16u %16u %16u %16u\n",
			 text_of(aimed_mac(k, 0x33)).c_str(), b[0], b[1], b[2], b[3], 60, 1, 0, 0,
			 k % 3);
		return std::string(t);
	};
	std::string want = sim::cat("/proc/mac", 1).text.substr(0, 117);
	for (unsigned k = stations; k-- > 0;)
		want += line_of(k);

	report_hold_records_most = 0;
	EXPECT_EQ(sim::cat("/proc/mac", 65536).text, want);
	EXPECT_EQ(report_hold_records_most, SWEEP_HOLD_RECORDS);
	sim::fail_next_kvmalloc();
	EXPECT_EQ(sim::cat("/proc/mac", 65536).text, want) << "counted a read at a time";
	EXPECT_EQ(report_hold_records_most, SWEEP_HOLD_RECORDS);

	// A sweep at 1065 s, between two holds of the count at the report's
	// start (16 buckets: the count yields about 110 times), removes the
	// stations k % 4 == 0, each a hold's last record; one at 1085 s,
	// between the first two reads, those k % 4 == 2, the first read's last
	// row among them.
	sim::ct_buckets(16);
	sim::clock_set(1065);
	unsigned yields = 0;
	sim::at_resched([&] {
		if (++yields == 20)
			station_sweep();
	});
	sim::File f;
	ASSERT_EQ(f.open("/proc/mac"), 0);
	std::string text;
	ASSERT_GT(f.read(65536, text), 0);
	sim::at_resched(nullptr);
	ASSERT_GE(yields, 20u);
	EXPECT_EQ(station_count, stations * 3 / 4);
	sim::clock_set(1085);
	station_sweep();
	EXPECT_EQ(station_count, stations / 2);
	while (f.read(65536, text) > 0) {
	}
	EXPECT_LE(report_hold_records_most, SWEEP_HOLD_RECORDS);
	// The lines are those of want in its order: each odd station's, some
	// of the second sweep's, none of the first's.
	std::istringstream got(text);
	std::string line;
	std::getline(got, line);
	unsigned k = stations, odd = 0;
	while (std::getline(got, line)) {
		line += "\n";
		while (k > 0 && line_of(k - 1) != line)
			EXPECT_EQ(--k % 2, 0u) << "station " << k << " left out";
		ASSERT_GT(k, 0u) << "not in order, or twice: " << line;
		EXPECT_NE(--k % 4, 0u) << "station " << k << " listed after it went";
		odd += k % 2;
	}
	EXPECT_EQ(odd, stations / 2);
}

// The count's address index probes at most 128 slots. With the key known
// (as no host knows it), 200 addresses hashed to its first 8 slots of 512
// make a run longer than that: the addresses past it find no slot, and the
// report counts as it does without memory for the index, every station's
// connections its own.
TEST_F(HostileLan, AddressesPastTheProbeBoundAreCountedWithoutTheIndex)
{
	constexpr unsigned stations = 200;	// an index of 512 slots
	sim::ct_buckets(16);
	std::uint32_t ip = ip_of("10.0.0.1");
	std::map<std::string, unsigned> want;
	for (unsigned k = 0; k < stations; ++k) {
		do
			++ip;
		while ((hm_hash_words(ip, 0, station_index_key) & 511) >= 8);
		sim::Packet p{"br-lan", "eth0", aimed_mac(k, 0x44), true, ip,
			      ip_of("198.51.100.1"), 60};
		sim::forward(p);
		for (unsigned c = 0; c < k % 3 + 1; ++c)
			sim::ct_add(ip, ip_of("198.51.100.1") + (c << 24));
		want[text_of(aimed_mac(k, 0x44))] = k % 3 + 1;
	}
	const std::size_t walks = sim::ct_bucket_walks();
	const std::string text = sim::cat("/proc/mac", 65536).text;
	// A walk for each read of 32 lines, none for a count at the start.
	EXPECT_EQ(sim::ct_bucket_walks() - walks, (stations + 31) / 32 * 16);
	std::istringstream got(text);
	std::string line;
	std::getline(got, line);
	std::map<std::string, unsigned> counted;
	while (std::getline(got, line))
		counted[line.substr(0, 17)] = static_cast<unsigned>(
			std::stoul(line.substr(line.rfind(' ') + 1)));
	EXPECT_EQ(counted, want);
}

TEST_F(HostileLan, EventsPastTheBudgetAreCountedNotSent)
{
	for (unsigned k = 0; k < 200; ++k)
		send_from(aimed_mac(k, 0x22));
	const auto online_lines = sim::dmesg();
	EXPECT_EQ(online_lines.size(), 200u) << "every line stays";
	for (const auto &r : online_lines)
		EXPECT_FALSE(r.under_lock) << r.text;
	auto evs = sim::events();
	ASSERT_EQ(evs.size(), STA_EVENT_BURST);
	for (const auto &e : evs) {
		EXPECT_FALSE(e.under_lock);
		EXPECT_EQ(e.payload[0], STA_EVENT_ONLINE);
	}

	// The budget refills at its rate, ten a second...
	sim::run(1);
	for (unsigned k = 200; k < 220; ++k)
		send_from(aimed_mac(k, 0x22));
	EXPECT_EQ(sim::events().size(), 10u);
	sim::dmesg();
	// ...and the next sweep tells how many were left out.
	sim::run(29);
	EXPECT_EQ(joined(log_texts()), "hostmeter: 146 station events suppressed\n\n");

	// Silent together: 220 offline lines, one burst of events, one count.
	sim::run(60);
	const auto offline = log_texts();
	ASSERT_EQ(offline.size(), 221u);
	EXPECT_EQ(offline.back(), "hostmeter: " + std::to_string(220 - STA_EVENT_BURST) +
					  " station events suppressed\n");
	EXPECT_EQ(sim::events().size(), STA_EVENT_BURST);
	EXPECT_EQ(station_count, 0u);
}

// A spray of new stations: the hook prints nothing itself, the work item
// prints a burst of online lines and the next sweep one count of the rest;
// the offline lines of the same stations take the same budget.
TEST_F(HostileLan, OnlineAndOfflineLinesPastTheirBudgetAreCounted)
{
	constexpr unsigned extra = 40;
	std::vector<std::string> expected;
	for (unsigned k = 0; k < PRESENCE_LINE_BURST + extra; ++k) {
		send_from(aimed_mac(k, 0x44));
		if (k < PRESENCE_LINE_BURST)
			expected.push_back("sta[" + text_of(aimed_mac(k, 0x44)) + "] online\n");
	}
	std::vector<std::string> lines;
	for (const auto &r : sim::dmesg()) {
		EXPECT_FALSE(r.in_softirq) << r.text;
		EXPECT_FALSE(r.under_lock) << r.text;
		lines.push_back(r.text);
	}
	EXPECT_EQ(lines, expected) << "the budget's burst, in order";
	EXPECT_EQ(sim::events().size(), STA_EVENT_BURST) << "events keep their own budget";

	const std::string count = "hostmeter: " + std::to_string(extra) +
				  " online/offline lines suppressed\n";
	sim::run(30);
	const auto first = log_texts();
	EXPECT_EQ(std::count(first.begin(), first.end(), count), 1) << joined(first);
	EXPECT_EQ(first.size(), 2u) << "with the events' count: " << joined(first);

	// The budget is full again when they all go silent at 90 s.
	sim::run(60);
	const auto offline = log_texts();
	ASSERT_EQ(offline.size(), PRESENCE_LINE_BURST + 2u) << joined(offline);
	EXPECT_EQ(std::count_if(offline.begin(), offline.end(),
				[](const std::string &t) { return t.ends_with("] offline\n"); }),
		  PRESENCE_LINE_BURST);
	EXPECT_EQ(offline.back(), count);
	EXPECT_EQ(station_count, 0u);
}

TEST_F(HostileLan, SuppressedCountWaitsForTheRateLimiter)
{
	for (unsigned k = 0; k < STA_EVENT_BURST + 5; ++k)
		send_from(aimed_mac(k, 0x33));
	sim::dmesg();
	sim::set_ratelimit(false);
	sim::run(30);
	EXPECT_TRUE(sim::dmesg().empty());
	sim::set_ratelimit(true);
	sim::run(30);
	EXPECT_EQ(joined(log_texts()), "hostmeter: 5 station events suppressed\n\n");
}

TEST_F(HostileLan, MaxStationsIsTakenAtLoadWithinItsRange)
{
	sim::unload();
	struct {
		u32 value;
		int rc;
		const char *line;
	} cases[] = {
		{0, -22, "hostmeter: max_stations 0 out of range 1..65536\n"},
		{65537, -22, "hostmeter: max_stations 65537 out of range 1..65536\n"},
		{65536, 0, nullptr},
		{3, 0, nullptr},
	};
	for (const auto &c : cases) {
		hostmeter_max_stations = c.value;
		ASSERT_EQ(sim::load(), c.rc) << c.value;
		const auto log = sim::dmesg();
		if (c.line) {
			ASSERT_FALSE(log.empty());
			EXPECT_EQ(log.back().text, c.line);
			EXPECT_EQ(sim::allocations_outstanding(), 0u);
			continue;
		}
		EXPECT_EQ(station_limit, c.value);
		EXPECT_EQ(station_index_mask + 1, std::max<u32>(c.value, STATION_INDEX_MIN_HEADS));
		sim::unload();
	}

	hostmeter_max_stations = 3;
	ASSERT_EQ(sim::load(), 0);
	for (unsigned k = 0; k < 4; ++k)
		send_from(aimed_mac(k, 0x44));
	EXPECT_EQ(station_count, 3u);
	EXPECT_FALSE(has_station(text_of(aimed_mac(3, 0x44)).c_str()));
	EXPECT_TRUE(has_station(text_of(aimed_mac(2, 0x44)).c_str()));
}

} // namespace

namespace {

// The offload thread's copy of the stations' addresses holds the lock for
// a few records at a time however the LAN chose them: 2,000 stations in
// one chain, whose addresses all fall into one slot of an unkeyed
// multiplicative hash (k times the inverse of its multiplier).
TEST_F(HostileLan, OffloadAddressCopyHoldsTheLockForAFewRecordsAtATime)
{
	sim::unload();
	sim::ct_offload_supported(true);
	ASSERT_EQ(sim::load(), 0);
	constexpr unsigned stations = 2000;
	std::uint32_t inv = 0x9e3779b1u;
	for (int i = 0; i < 5; ++i)
		inv *= 2 - 0x9e3779b1u * inv;
	ASSERT_EQ(inv * 0x9e3779b1u, 1u);
	for (unsigned k = 1; k <= stations; ++k) {
		sim::Packet p{"br-lan", "eth0", aimed_mac(k, 0x33), true, k * inv,
			      ip_of("198.51.100.1"), 60};
		sim::forward(p);
	}
	ASSERT_EQ(chain_of(0x33).size(), stations);
	offload_copy_steps_most = 0;
	sim::run(1);
	EXPECT_GT(offload_copy_steps_most, 0u);
	EXPECT_LE(offload_copy_steps_most, 1024u);
}

} // namespace
