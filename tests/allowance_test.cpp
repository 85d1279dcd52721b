// SPDX-License-Identifier: GPL-2.0
//
// Allowances: pools of bytes counted down by the hooks and the offload
// thread, the drop at zero, a bonus, and the bounds a hostile writer meets.
#include "fixture.h"

#include <algorithm>
#include <functional>
#include <sstream>

namespace {

constexpr char path[] = "/proc/hostmeter_allowance";
constexpr char sta[] = "02:00:00:00:00:01";
constexpr char sta_ip[] = "192.168.1.10";
constexpr char sta2[] = "02:00:00:00:00:02";
constexpr char sta2_ip[] = "192.168.1.20";
constexpr char other[] = "02:00:00:00:00:09";
constexpr char other_ip[] = "192.168.1.90";

sim::Ipv6 ip6_of(const char *text)
{
	sim::Ipv6 a{};
	EXPECT_TRUE(sim::parse_ipv6(text, a)) << text;
	return a;
}

long put(const std::string &command)
{
	return sim::write(path, command);
}

void ok(const std::string &command)
{
	ASSERT_EQ(put(command), static_cast<long>(command.size())) << command;
}

std::string listing()
{
	const sim::ReadResult r = sim::cat(path);
	EXPECT_EQ(r.rc, 0);
	return r.text;
}

// A pool's remaining bytes as the file shows them.
long long left_of(unsigned id)
{
	std::istringstream in(listing());
	std::string word, state;
	unsigned pid = 0;
	long long left = 0;
	unsigned members = 0;
	while (in >> word) {
		if (word == "pool" && in >> pid >> left >> state >> members && pid == id)
			return left;
		std::getline(in, word);
	}
	ADD_FAILURE() << "no pool " << id;
	return 0;
}

unsigned allowance_events(const std::vector<sim::WirelessEvent> &ev, const char *addr)
{
	unsigned n = 0;
	const sim::Mac m = mac_of(addr);
	for (const auto &e : ev)
		if (e.payload.size() == STA_EVENT_LEN && e.payload[0] == STA_EVENT_ALLOWANCE_USED_UP &&
		    std::equal(m.begin(), m.end(), e.payload.begin() + 1))
			++n;
	return n;
}

class Allowance : public Router {
protected:
	void reload(const std::vector<std::string> &params)
	{
		sim::unload();
		ASSERT_EQ(sim::load(params), 0);
		sim::dmesg();
		sim::events();
	}

	static unsigned up6(const char *src, const char *saddr, std::uint32_t len)
	{
		sim::Packet6 p{"br-lan", "eth0", mac_of(src), true, ip6_of(saddr),
			       ip6_of("2001:db8:2::2"), len};
		return sim::forward6(p);
	}

	static unsigned down6(const char *daddr, std::uint32_t len)
	{
		sim::Packet6 p{"eth0", "br-lan", mac_of("02:00:00:00:00:fe"), true,
			       ip6_of("2001:db8:2::2"), ip6_of(daddr), len};
		return sim::forward6(p);
	}
};

// One command per write; a refused one changes nothing and says why.
TEST_F(Allowance, CommandsAndTheirRefusals)
{
	struct Case {
		std::string write;
		long rc;	// 0: taken whole
	};
	const Case cases[] = {
		{"member 020000000001 7", -2},		// no such pool
		{"pool 7 +100", -2},			// nothing to add to
		{"pool 7 -", -2},
		{"pool 7 1000000\n", 0},
		{"pool 8 0", 0},			// used up at once
		{"pool 4294967295 5", 0},
		{"member 020000000001 7", 0},
		{"member 020000000002 7", 0},
		{"member 0200000000AA 8", 0},
		{"member 0200000000aa 7", 0},		// moves to pool 7
		{"pool 7 +24", 0},
		{"member 020000000003 -", -2},		// not a member
		{"pool 7", -22},
		{"pool 7 1 2", -22},
		{"pool 7 12x", -22},
		{"pool 7 -5", -22},
		{"pool 7 ++5", -22},
		{"pool 7 +", -22},
		{"pool 4294967296 5", -22},
		{"pool x 5", -22},
		{"pool 9 4611686018427387905", -22},	// past 2^62
		{"pool 9 10000000000000000000", -22},	// past 2^63 as well
		{"pool 9 1\nmember 020000000001 9", -22},
		{"member 02:00:00:00:00:01 7", -22},
		{"member 0200000000 7", -22},
		{"member 020000000001 7x", -22},
		{"member 020000000001 4294967296", -22},
		{"frob 1 2", -22},
		{"", -22},
		{"\n", -22},
		{"pool 9 " + std::string(60, '1'), -22},	// past 64 bytes
		{"pool 4294967295 -", 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(put(c.write), c.rc ? c.rc : static_cast<long>(c.write.size()))
			<< '"' << c.write << '"';
	EXPECT_EQ(sim::write_fault(path, 12, 4), -14);
	EXPECT_EQ(listing(), "pool 7 1000024 ok 3\n"
			     "pool 8 0 used_up 0\n"
			     "member 02:00:00:00:00:01 7\n"
			     "member 02:00:00:00:00:02 7\n"
			     "member 02:00:00:00:00:AA 7\n");
	EXPECT_EQ(log_texts(), std::vector<std::string>{"hostmeter: allowance 8 used up\n"});

	// A pool removed takes its members with it.
	ok("pool 7 -");
	EXPECT_EQ(listing(), "pool 8 0 used_up 0\n");
	EXPECT_EQ(put("member 020000000001 7"), -2);
}

// Every byte that the meter counts is charged: each way, each family
// where it is metered, and what the offload thread credits; IPv6 is not
// charged where it is not metered, nor another station's bytes.
TEST_F(Allowance, EachCountedPathIsCharged)
{
	struct Case {
		const char *name;
		const char *params;
		std::function<void()> traffic;
		long long counted;	// -1: the offload estimate, as counted
	};
	const Case cases[] = {
		{"IPv4 up", "ipv6=0", [] { upload(sta, sta_ip, 1000); }, 1000},
		{"IPv4 down", "ipv6=0", [] { neigh(sta_ip, sta); download(sta_ip, 1400); }, 1400},
		{"IPv6 up", "ipv6=1", [] { up6(sta, "2001:db8:1::10", 1200); }, 1200},
		{"IPv6 down", "ipv6=1",
		 [] {
			 ASSERT_TRUE(sim::neigh6_add(ip6_of("2001:db8:1::10"), mac_of(sta), "br-lan"));
			 down6("2001:db8:1::10", 900);
		 },
		 900},
		{"IPv6 unmetered", "ipv6=0", [] { up6(sta, "2001:db8:1::10", 1200); }, 0},
		{"another station", "ipv6=0", [] { upload(other, other_ip, 1000); }, 0},
		{"offloaded", "ipv6=0",
		 [] {
			 sim::CtFlow f = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"));
			 f.count(HM_IP_CT_DIR_ORIGINAL, 180, 3);
			 f.offload(true);
			 f.slow_path(HM_IP_CT_DIR_ORIGINAL, 52);
			 sim::run(1);
			 f.count(HM_IP_CT_DIR_ORIGINAL, 30000, 20);
			 f.count(HM_IP_CT_DIR_REPLY, 400000, 274);
			 sim::run(1);
		 },
		 -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::unload();
		sim::ct_offload_supported(true);
		ASSERT_EQ(sim::load({c.params}), 0);
		ok("pool 7 10000000");
		ok("member 020000000001 7");
		upload(sta, sta_ip, 60);
		c.traffic();
		const mac_statistic rec = station(sta);
		const long long counted = static_cast<long long>(rec.up_bytes + rec.down_bytes);
		if (c.counted >= 0)
			EXPECT_EQ(counted, 60 + c.counted);
		else
			EXPECT_GT(counted, 430000);
		EXPECT_EQ(left_of(7), 10000000 - counted);
	}
}

// At zero every packet of every member is dropped, each way and in both
// families (IPv6 through the gate where it is not metered), and only the
// packet that used the pool up passed: the overshoot is less than one
// packet. A line and an event per member tell user space; other stations
// pass. A member that ages out and comes back is still blocked.
TEST_F(Allowance, UsedUpDropsEveryMemberPacketAtOnce)
{
	for (const bool ipv6 : {false, true}) {
		SCOPED_TRACE(ipv6 ? "ipv6=1" : "ipv6=0");
		reload({ipv6 ? "ipv6=1" : "ipv6=0"});
		ok("pool 7 10000");
		ok("member 020000000001 7");
		ok("member 020000000002 7");
		neigh(sta_ip, sta);
		ASSERT_TRUE(sim::neigh6_add(ip6_of("2001:db8:1::20"), mac_of(sta2), "br-lan"));
		unsigned passed = 0;
		for (int i = 0; i < 6; ++i)
			passed += upload(sta, sta_ip, 1500) == HM_NF_ACCEPT;
		passed += upload(sta2, sta2_ip, 1500) == HM_NF_ACCEPT;	// 10,500
		EXPECT_EQ(passed, 7u);
		EXPECT_EQ(left_of(7), -500);
		const std::vector<std::string> log = log_texts();
		EXPECT_EQ(std::count(log.begin(), log.end(), "hostmeter: allowance 7 used up\n"), 1)
			<< joined(log);
		const auto ev = sim::events();
		EXPECT_EQ(allowance_events(ev, sta), 1u);
		EXPECT_EQ(allowance_events(ev, sta2), 1u);

		const mac_statistic before = station(sta);
		for (int i = 0; i < 1000; ++i) {
			ASSERT_EQ(upload(sta, sta_ip, 1500), HM_NF_DROP);
			ASSERT_EQ(upload(sta2, sta2_ip, 60, HM_PACKET_BROADCAST), HM_NF_DROP);
			ASSERT_EQ(download(sta_ip, 1500), HM_NF_DROP);
			ASSERT_EQ(up6(sta, "2001:db8:1::10", 1500), HM_NF_DROP);
			ASSERT_EQ(down6("2001:db8:1::20", 1500), HM_NF_DROP);
		}
		EXPECT_EQ(station(sta).up_bytes, before.up_bytes) << "nothing dropped is counted";
		EXPECT_EQ(left_of(7), -500);
		EXPECT_EQ(upload(other, other_ip, 1500), HM_NF_ACCEPT);

		sim::run(STATION_IDLE_LIMIT + 40);
		ASSERT_FALSE(has_station(sta));
		EXPECT_EQ(upload(sta, sta_ip, 100), HM_NF_DROP) << "back after ageing out";
	}
}

// A bonus lets the members on at once, for what it adds: the overdraft
// of the packet that used the pool up is paid from it. A new value sets
// the pool outright.
TEST_F(Allowance, BonusLetsTheMembersOnForThatMuchMore)
{
	ok("pool 7 2500");
	ok("member 020000000001 7");
	unsigned passed = 0;
	for (int i = 0; i < 10; ++i)
		passed += upload(sta, sta_ip, 1000) == HM_NF_ACCEPT;
	EXPECT_EQ(passed, 3u);
	EXPECT_EQ(left_of(7), -500);

	ok("pool 7 +3500");	// 3,000 after the overdraft
	passed = 0;
	for (int i = 0; i < 10; ++i)
		passed += upload(sta, sta_ip, 1000) == HM_NF_ACCEPT;
	EXPECT_EQ(passed, 3u);
	EXPECT_EQ(left_of(7), 0);
	EXPECT_EQ(upload(sta, sta_ip, 1), HM_NF_DROP);

	ok("pool 7 1000000");
	EXPECT_EQ(upload(sta, sta_ip, 1000), HM_NF_ACCEPT);
	EXPECT_EQ(left_of(7), 999000);
	// Leaving the pool lifts its block too.
	ok("pool 7 0");
	EXPECT_EQ(upload(sta, sta_ip, 1000), HM_NF_DROP);
	ok("member 020000000001 -");
	EXPECT_EQ(upload(sta, sta_ip, 1000), HM_NF_ACCEPT);
}

class AllowanceOffload : public Allowance {
protected:
	void SetUp() override
	{
		sim::reset();
		sim::ct_offload_supported(true);
		ASSERT_TRUE(sim::dev_add("eth0"));
		ASSERT_TRUE(sim::dev_add("br-lan"));
		ASSERT_EQ(sim::load(), 0);
		upload(sta, sta_ip, 60);
		sim::dmesg();
	}

	static sim::CtFlow offloaded_flow(u16 sport)
	{
		sim::CtFlow f = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, sport);
		f.count(HM_IP_CT_DIR_ORIGINAL, 180, 3);
		f.offload(true);
		f.slow_path(HM_IP_CT_DIR_ORIGINAL, 52);
		return f;
	}
};

// The fast path passes by the hooks: the members' offloaded connections
// end as the pool is used up, by the offload thread's credit (at that
// scan) or by the hook (at the work item, before the next scan), and one
// offloaded afterwards ends at the packet that offloaded it. A bonus lets
// them offload again.
TEST_F(AllowanceOffload, UsedUpEndsTheMembersOffloadedConnections)
{
	ok("pool 7 100000");
	ok("member 020000000001 7");
	sim::CtFlow a = offloaded_flow(40000);
	sim::run(1);
	a.count(HM_IP_CT_DIR_REPLY, 200000, 140);
	sim::run(1);
	EXPECT_FALSE(a.in_table()) << "ended at the scan that used the pool up";
	EXPECT_LT(left_of(7), 0);
	EXPECT_EQ(log_texts(), std::vector<std::string>{"hostmeter: allowance 7 used up\n"});

	ok("pool 7 3000");
	sim::CtFlow b = offloaded_flow(40001);
	sim::run(1);
	EXPECT_TRUE(b.in_table());
	upload(sta, sta_ip, 3000);	// uses it up through the hook
	EXPECT_FALSE(b.in_table()) << "ended before the next scan";

	sim::CtFlow c = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 40002);
	c.offload(true);
	EXPECT_FALSE(c.slow_path(HM_IP_CT_DIR_ORIGINAL, 52));
	EXPECT_FALSE(c.in_table());

	ok("pool 7 1000000");
	sim::CtFlow d = offloaded_flow(40003);
	sim::run(2);
	EXPECT_TRUE(d.in_table());
}

// The IPv6 gate costs every IPv6 packet a hook: in while a pool exists
// (it is used up in softirq, where no hook can go in), out with the last.
TEST_F(Allowance, IPv6GateIsInWhileAPoolExists)
{
	EXPECT_FALSE(sim::hook_registered(HM_NFPROTO_IPV6));
	ok("pool 7 100");
	ok("pool 8 100");
	EXPECT_TRUE(sim::hook_registered(HM_NFPROTO_IPV6));
	ok("pool 7 -");
	EXPECT_TRUE(sim::hook_registered(HM_NFPROTO_IPV6));
	ASSERT_EQ(deny_mac_add(ether_of(other)), deny_result::added);
	ok("pool 8 -");
	EXPECT_TRUE(sim::hook_registered(HM_NFPROTO_IPV6)) << "the deny list still needs it";
	ASSERT_EQ(deny_mac_del(ether_of(other)), deny_result::removed);
	EXPECT_FALSE(sim::hook_registered(HM_NFPROTO_IPV6));
}

// A writer gets at most max_stations pools and as many members, in
// memory taken at its first write, none of it atomic; members whose
// addresses share the report's XOR chain spread over the keyed index;
// removing a pool of every member holds the lock for a bounded walk.
TEST_F(Allowance, HostileWriterMeetsTheBounds)
{
	sim::unload();
	hostmeter_max_stations = 256;
	ASSERT_EQ(sim::load(), 0);
	const std::size_t atomic_before = sim::allocations_total(HM_GFP_ATOMIC);
	for (unsigned i = 0; i < 256; ++i)
		ok("pool " + std::to_string(1000 + i) + " 1000");
	EXPECT_EQ(put("pool 5000 1000"), -28);
	ok("pool 1000 5");	// an existing one is still set
	for (unsigned i = 0; i < 256; ++i) {
		// the same XOR of the six bytes: one chain of the report
		char mac_text[13];
		std::snprintf(mac_text, sizeof(mac_text), "02%02X%02X0000%02X", i, i, 2);
		ok(std::string("member ") + mac_text + " 1000");
	}
	EXPECT_EQ(put("member 0200000000FF 1001"), -28);
	ok("member 020000000002 1001");	// an existing one still moves
	EXPECT_EQ(sim::allocations_total(HM_GFP_ATOMIC), atomic_before);

	for (unsigned i = 0; i < 256; ++i) {
		char m[18];
		std::snprintf(m, sizeof(m), "02:%02x:%02x:00:00:02", i, i);
		upload(m, "192.168.1.50", 100);
	}
	EXPECT_LE(allowance_find_steps_most, 10u);

	const std::size_t resched = sim::resched_calls();
	ok("pool 1000 -");
	EXPECT_GE(sim::resched_calls() - resched, 256u / 64) << "the walk yields";
	const std::string text = listing();
	EXPECT_NE(text.find("member 02:00:00:00:00:02 1001\n"), std::string::npos);
	EXPECT_EQ(text.find("member "), text.rfind("member ")) << "one member is left";
	hostmeter_max_stations = MAX_STATIONS_DEFAULT;
}

// The offload thread credits a second at a time: a pool left with less
// than one second's credit of its members comes near its end, and from
// then on the credits come every 100 ms, so that a flowtable carries the
// members at most that long past the end; their connections are not
// ended before (a NAT mapping would go with them). Far from the end, and
// once a pool is set again, the credits come once a second.
TEST_F(AllowanceOffload, NearItsEndTheCreditsComeTenTimesASecond)
{
	ok("pool 7 500000");
	ok("member 020000000001 7");
	sim::CtFlow a = offloaded_flow(40000);
	sim::run(1);
	a.count(HM_IP_CT_DIR_REPLY, 100000, 70);
	sim::run_ms(100);
	EXPECT_EQ(left_of(7), 500000) << "credited at the second only";
	sim::run_ms(900);
	EXPECT_EQ(left_of(7), 400000);

	a.count(HM_IP_CT_DIR_REPLY, 250000, 170);
	sim::run(1);
	EXPECT_TRUE(a.in_table()) << "near its end, not ended";
	const long long near = left_of(7);
	EXPECT_GT(near, 0);
	EXPECT_LE(near, 150000);

	a.count(HM_IP_CT_DIR_REPLY, static_cast<std::uint64_t>(near) + 1000, 100);
	sim::run_ms(100);
	EXPECT_FALSE(a.in_table()) << "used up at the next tenth of a second";
	EXPECT_LT(left_of(7), 0);
	const std::vector<std::string> log = log_texts();
	EXPECT_EQ(std::count(log.begin(), log.end(), "hostmeter: allowance 7 used up\n"), 1)
		<< joined(log);

	ok("pool 7 100000000");
	sim::CtFlow c = offloaded_flow(40002);
	sim::run(1);
	c.count(HM_IP_CT_DIR_REPLY, 100000, 70);
	const long long set = left_of(7);
	sim::run_ms(100);
	EXPECT_EQ(left_of(7), set) << "once a second again";
	EXPECT_TRUE(c.in_table());
}

} // namespace
