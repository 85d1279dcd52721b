// SPDX-License-Identifier: GPL-2.0
//
// Connections that a flowtable forwards past the hook: credited from
// conntrack's accounting, bounded, and shown when they cannot be.
#include "fixture.h"

#include <functional>

namespace {

constexpr unsigned ORIG = HM_IP_CT_DIR_ORIGINAL;
constexpr unsigned REPLY = HM_IP_CT_DIR_REPLY;

constexpr char sta[] = "02:00:00:00:00:01";
constexpr char sta_ip[] = "192.168.1.10";

class Offload : public Router {
protected:
	void SetUp() override
	{
		sim::reset();
		sim::ct_offload_supported(true);
		ASSERT_TRUE(sim::dev_add("eth0"));
		ASSERT_TRUE(sim::dev_add("br-lan"));
		ASSERT_EQ(sim::load(), 0);
		// The station as the hook made it: 60 bytes up.
		upload(sta, sta_ip, 60);
		sim::dmesg();
	}

	static void reload_with(u32 max_stations)
	{
		sim::unload();
		hostmeter_max_stations = max_stations;
		ASSERT_EQ(sim::load(), 0);
		upload(sta, sta_ip, 60);
		sim::dmesg();
	}

	// The file without its last line, the count of scans.
	static std::string offload_file()
	{
		const sim::ReadResult r = sim::cat("/proc/hostmeter_offload");
		EXPECT_EQ(r.rc, 0);
		const std::size_t at = r.text.rfind("scans ");
		EXPECT_NE(at, std::string::npos) << r.text;
		return r.text.substr(0, at);
	}

	static std::string counts(u32 tracked, u32 unattributed, u32 limit = MAX_STATIONS_DEFAULT,
				  u32 queue_full = 0)
	{
		return "tracked " + std::to_string(tracked) + "\nunattributed " +
		       std::to_string(unattributed) + "\nlimit " + std::to_string(limit) +
		       "\nqueue_full " + std::to_string(queue_full) + "\n";
	}

	static sim::CtFlow offloaded_flow(const char *src = sta_ip, u16 sport = 40000)
	{
		sim::CtFlow f = sim::ct_add_flow(ip_of(src), ip_of("198.51.100.7"), 0, sport);
		// The handshake, which the hook saw and counted.
		f.count(ORIG, 180, 3);
		f.count(REPLY, 120, 2);
		f.offload(true);
		f.slow_path(ORIG, 52);	// the packet that made it offloaded
		return f;
	}
};

// What grows after the first scan that sees the flow offloaded is the
// station's, both ways; what it had before was the hook's, and what it
// carries after the scan that sees its teardown is the hook's again.
TEST_F(Offload, GrowthWhileOffloadedIsCreditedOnceBothWays)
{
	sim::CtFlow f = offloaded_flow();
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(1, 0));

	f.count(ORIG, 30000, 20);
	f.count(REPLY, 4000000, 2740);
	sim::run(1);
	f.count(REPLY, 1000, 1);
	sim::run(3);	// idle scans credit nothing twice
	mac_statistic s = station(sta);
	EXPECT_EQ(s.up_bytes, 60u + 30000);
	EXPECT_EQ(s.up_pkts, 1u + 20);
	EXPECT_EQ(s.down_bytes, 4001000u);
	EXPECT_EQ(s.down_pkts, 2741u);

	// Given back to the slow path: what the fast path forwarded since the
	// last scan is collected once, what comes later is the hook's.
	f.count(REPLY, 2000, 2);
	f.offload(false);
	sim::run(1);
	EXPECT_EQ(station(sta).down_bytes, 4003000u);
	f.count(REPLY, 5000, 4);
	sim::run(1);
	EXPECT_EQ(station(sta).down_bytes, 4003000u);
	EXPECT_EQ(offload_file(), counts(0, 0));
	EXPECT_EQ(sim::ct_refs_outstanding(), 0);

	f.offload(true);	// offloaded again: counted from its packet on
	f.slow_path(ORIG, 52);
	sim::run(1);
	f.count(ORIG, 700, 1);
	sim::run(1);
	EXPECT_EQ(station(sta).up_bytes, 60u + 30000 + 700);
	EXPECT_EQ(joined(log_texts()), "");
}

// The offload hook is last at its hook, so a queue rule's verdict runs it
// with bottom halves on; it counts as from softirq.
TEST_F(Offload, AQueueVerdictRunsTheHookWithBottomHalvesOn)
{
	sim::CtFlow f = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 2);
	f.count(ORIG, 180, 3);
	f.offload(true);
	f.slow_path(ORIG, 52, true);	// the packet that made it offloaded
	f.count(ORIG, 3000, 50);
	f.teardown();
	f.slow_path(ORIG, 52, true);	// its FIN, given back
	EXPECT_EQ(joined(sim::bugs()), "");
	sim::run(3);
	EXPECT_EQ(station(sta).up_bytes, 60u + 3000);
	EXPECT_EQ(sim::ct_refs_outstanding(), 0);
}

// The second hook is there from load: a connection's count starts at the
// packet that made the flowtable take it, and the entry is held from then
// on, so one that is over and gone from the table between two scans is
// counted whole from its last counters; a packet given back to the slow
// path (which the main hook counts) is not counted again.
TEST_F(Offload, CountStartsAtThePacketThatOffloadedTheConnection)
{
	EXPECT_TRUE(sim::offload_hook_registered());
	const mac_statistic before = station(sta);
	sim::CtFlow f = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 2);
	f.count(ORIG, 180, 3);	// the handshake, through the main hook
	f.count(REPLY, 120, 2);
	f.offload(true);
	f.slow_path(ORIG, 52);	// the packet that made it offloaded
	f.count(REPLY, 4000000, 100);
	for (int i = 0; i < 3; ++i)
		f.slow_path(REPLY, 1500);	// given back: the main hook counts them
	f.count(ORIG, 3000, 50);
	f.offload(false);	// its FIN
	f.remove();		// and gone, before any scan
	EXPECT_EQ(sim::ct_refs_outstanding(), 1);
	sim::run(1);
	const mac_statistic s = station(sta);
	// 100 aggregates of 3,994,800 payload bytes: 2,759 segments of at most
	// 1448 bytes, each with its 52 bytes of headers, as the hook counts.
	EXPECT_EQ(s.down_bytes - before.down_bytes, 4000000u + (2759 - 100) * 52);
	EXPECT_EQ(s.down_pkts - before.down_pkts, 2759u);
	EXPECT_EQ(s.up_bytes - before.up_bytes, 3000u);
	EXPECT_EQ(s.up_pkts - before.up_pkts, 50u);
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(0, 0));
	EXPECT_EQ(sim::ct_refs_outstanding(), 0) << "the entry is freed";
}

// conntrack counts an aggregate as one packet; the station is credited the
// segments that the hook would have counted, never fewer packets than
// conntrack saw.
TEST_F(Offload, AggregatesAreCreditedAsTheSegmentsTheyStandFor)
{
	struct Case {
		const char *name;
		u64 bytes, pkts;	// conntrack's growth
		u64 want_bytes, want_pkts;
	};
	const Case cases[] = {
		{"segments one by one", 15000, 10, 15000, 10},
		{"bare acknowledgements", 52 * 40, 40, 52 * 40, 40},
		{"one aggregate of 45 full segments", 52 + 45 * 1448, 1, 45 * 1500, 45},
		{"a short last segment", 52 + 2 * 1448 + 100, 1, 3 * 52 + 2 * 1448 + 100, 3},
	};
	u16 port = 100;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::CtFlow f = offloaded_flow(sta_ip, port++);
		sim::run(1);
		const mac_statistic before = station(sta);
		f.count(REPLY, c.bytes, c.pkts);
		sim::run(1);
		EXPECT_EQ(station(sta).down_bytes - before.down_bytes, c.want_bytes);
		EXPECT_EQ(station(sta).down_pkts - before.down_pkts, c.want_pkts);
		f.remove();
	}
}

// A packet given back to the slow path (the flowtable's teardown) ends
// what the fast path is credited with: what follows passes the main hook,
// also once the flowtable has cleared the connection's mark and the
// packets no longer reach the second hook.
TEST_F(Offload, APacketGivenBackEndsTheCreditThere)
{
	sim::CtFlow f = offloaded_flow(sta_ip, 7);
	sim::run(1);
	const mac_statistic before = station(sta);
	f.count(REPLY, 100000, 10);
	f.slow_path(REPLY, 1500);
	sim::run(1);
	f.slow_path(REPLY, 1500);
	f.offload(false);	// the flowtable's gc
	f.count(REPLY, 30000, 20);
	sim::run(3);
	// 10 aggregates of 99,480 payload bytes: 69 segments
	EXPECT_EQ(station(sta).down_bytes - before.down_bytes, 100000u + (69 - 10) * 52);
	EXPECT_EQ(station(sta).down_pkts - before.down_pkts, 69u);
	EXPECT_EQ(offload_file(), counts(0, 0));
	EXPECT_EQ(sim::ct_refs_outstanding(), 0);
}

// A FIN or RST ends the fast path with the flowtable's teardown, which
// clears the connection's mark before it gives the packet back: the credit
// ends at that packet all the same, whether the connection's record was
// made or its first packet is still queued; and an ordinary connection's
// close costs the second hook nothing to hold.
TEST_F(Offload, TheFinThatEndsTheFastPathEndsTheCredit)
{
	const bool scanned_first[] = {true, false};
	u16 port = 20;
	for (const bool scanned : scanned_first) {
		SCOPED_TRACE(scanned ? "record made" : "first packet queued");
		const mac_statistic before = station(sta);
		sim::CtFlow f = offloaded_flow(sta_ip, port++);
		if (scanned)
			sim::run(1);
		f.count(REPLY, 100000, 10);
		f.count(ORIG, 52 * 10, 10);
		f.teardown();
		f.slow_path(REPLY, 1500);	// the FIN, which the main hook counts
		f.slow_path(ORIG, 52);
		f.slow_path(REPLY, 52);
		sim::run(3);
		// 10 aggregates of 99,480 payload bytes: 69 segments
		EXPECT_EQ(station(sta).down_bytes - before.down_bytes, 100000u + (69 - 10) * 52);
		EXPECT_EQ(station(sta).down_pkts - before.down_pkts, 69u);
		EXPECT_EQ(station(sta).up_bytes - before.up_bytes, 52u * 10);
		EXPECT_EQ(offload_file(), counts(0, 0));
		EXPECT_EQ(sim::ct_refs_outstanding(), 0);
		f.remove();
	}

	sim::CtFlow plain = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 30);
	plain.count(REPLY, 5000, 4);
	plain.teardown();
	plain.slow_path(REPLY, 1500);
	EXPECT_EQ(sim::ct_refs_outstanding(), 0) << "nothing queued";
	sim::run(2);
	EXPECT_EQ(offload_file(), counts(0, 0));
}

// The walk takes in what the hook cannot have seen: connections offloaded
// before load (its first pass), or while the hook's queue was full; not one
// whose packet is still queued, which starts at that packet.
TEST_F(Offload, TheWalkTakesInWhatTheHookMissed)
{
	sim::unload();
	sim::CtFlow early = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 5);
	early.offload(true);
	ASSERT_EQ(sim::load(), 0);
	upload(sta, sta_ip, 60);
	sim::CtFlow unseen = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 6);
	unseen.offload(true);	// its packet never reached the hook
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(1, 0));
	early.count(REPLY, 1000, 1);
	unseen.count(REPLY, 7000, 1);
	sim::run(1);
	EXPECT_EQ(station(sta).down_bytes, 1000u);
}

// Entries held at unload are given back, the queue's too.
TEST_F(Offload, UnloadGivesBackEveryEntryHeld)
{
	sim::CtFlow a = offloaded_flow(sta_ip, 1);
	sim::run(1);	// a held by its record
	sim::CtFlow b = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 2);
	b.offload(true);
	b.slow_path(ORIG, 52);	// b held by the queue
	a.remove();
	b.remove();
	EXPECT_EQ(sim::ct_refs_outstanding(), 2);
	sim::unload();
	EXPECT_EQ(sim::ct_refs_outstanding(), 0);
	EXPECT_EQ(joined(sim::bugs()), "");
	EXPECT_FALSE(sim::offload_hook_registered());
}

// A connection opened from the WAN towards a forwarded port: the station is
// the reply's source, and the reply direction is its upload.
TEST_F(Offload, ConnectionOpenedFromTheWanUploadsInItsReplyDirection)
{
	sim::CtFlow f = sim::ct_add_flow(ip_of("198.51.100.7"), ip_of("203.0.113.1"),
					 ip_of(sta_ip), 50000, 22);
	f.offload(true);
	f.slow_path(ORIG, 52);
	sim::run(1);
	f.count(ORIG, 1000, 10);
	f.count(REPLY, 9000, 12);
	sim::run(1);
	mac_statistic s = station(sta);
	EXPECT_EQ(s.up_bytes, 60u + 9000);
	EXPECT_EQ(s.down_bytes, 1000u);
	EXPECT_EQ(offload_file(), counts(1, 0));
}

// Each way that a flow cannot be credited is counted while it lasts, and
// the ones that need the router's configuration are logged once.
TEST_F(Offload, FlowsThatCannotBeAttributedAreCountedAndLoggedOnce)
{
	struct Case {
		const char *name;
		std::function<sim::CtFlow()> make;
		unsigned scans;		// before the flow counts as not attributed
		const char *log;	// the line, or "" for none
	};
	const Case cases[] = {
		{"no accounting",
		 [] {
			 sim::ct_acct_enabled(false);
			 sim::CtFlow f = offloaded_flow();
			 sim::ct_acct_enabled(true);
			 return f;
		 },
		 1,
		 "hostmeter: offloaded flows without conntrack accounting are not counted "
		 "(set net.netfilter.nf_conntrack_acct=1)\n"},
		{"counters that do not move", [] { return offloaded_flow(); }, 35,
		 "hostmeter: offloaded flows whose counters do not move are not counted "
		 "(give the flowtable the counter flag; on OpenWrt offload_accounting '1' in "
		 "/etc/config/hostmeter does)\n"},
		{"no station with the address", [] { return offloaded_flow("192.168.1.99"); }, 1,
		 ""},
		{"IPv6",
		 [] {
			 sim::Ipv6 a{}, b{};
			 EXPECT_TRUE(sim::parse_ipv6("fd00::1", a));
			 EXPECT_TRUE(sim::parse_ipv6("2001:db8::1", b));
			 sim::CtFlow f = sim::ct_add_flow6(a, b);
			 f.offload(true);
			 return f;
		 },
		 1, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::CtFlow f = c.make();
		sim::run(c.scans - 1);
		EXPECT_NE(offload_file().find("unattributed 0\n"), std::string::npos) << "too early";
		sim::run(1);
		const std::string text = offload_file();
		EXPECT_NE(text.find("unattributed 1\n"), std::string::npos) << text;
		EXPECT_EQ(log_texts(), *c.log ? std::vector<std::string>{c.log}
					       : std::vector<std::string>{});
		sim::run(1);
		EXPECT_EQ(joined(log_texts()), "") << "logged twice";
		EXPECT_EQ(station(sta).down_bytes, 0u);
		f.remove();
		sim::run(2);
		EXPECT_EQ(offload_file(), counts(0, 0));
		EXPECT_EQ(sim::ct_refs_outstanding(), 0);
	}
}

// The idle limit follows the flowtable's timeout of each protocol as it is
// set now: with UDP's raised to 300 s a still UDP flow is a flow kept
// offloaded by that timeout, neither logged nor unattributed until the
// timeout and its margin have passed, while TCP keeps the default's; and
// a change of the setting counts from the next scan, without a reload.
TEST_F(Offload, TheIdleLimitFollowsTheFlowtableTimeouts)
{
	constexpr u8 UDP = 17;
	const std::string still_line =
		"hostmeter: offloaded flows whose counters do not move are not counted "
		"(give the flowtable the counter flag; on OpenWrt offload_accounting '1' in "
		"/etc/config/hostmeter does)\n";
	// The station stays online by other traffic, which the hook sees.
	const auto idle = [](unsigned seconds) {
		for (; seconds > 30; seconds -= 30) {
			sim::run(30);
			upload(sta, sta_ip, 60);
		}
		sim::run(seconds);
	};
	sim::ct_offload_timeout(UDP, 300);
	sim::CtFlow udp = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 51820,
					   51820, UDP);
	udp.count(ORIG, 148, 1);
	udp.offload(true);
	udp.slow_path(ORIG, 148);
	sim::CtFlow tcp = offloaded_flow(sta_ip, 41000);
	sim::run(34);
	EXPECT_EQ(offload_file(), counts(2, 0));
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(2, 1)) << "TCP at the default's 35 s";
	EXPECT_EQ(log_texts(), std::vector<std::string>{still_line});
	tcp.remove();
	sim::run(2);
	EXPECT_EQ(offload_file(), counts(1, 0));

	// Within the timeout the UDP flow is still credited what it moves.
	udp.count(REPLY, 1000, 1);
	sim::run(1);
	EXPECT_EQ(station(sta).down_bytes, 1000u);
	idle(304);
	EXPECT_EQ(offload_file(), counts(1, 0)) << "within 300 s and the margin";
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(1, 1)) << "past it";

	// Raised again while the flow is still: within the new limit once more.
	sim::ct_offload_timeout(UDP, 600);
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(1, 0));
	sim::ct_offload_timeout(UDP, 30);
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(1, 1));
	EXPECT_EQ(joined(log_texts()), "") << "logged once per load";
	udp.remove();
	sim::run(2);
	EXPECT_EQ(sim::ct_refs_outstanding(), 0);
}

// A flowtable without the counter flag leaves the counters still: a TCP
// flow is read by the sequence numbers that conntrack's tracking held when
// the flowtable took it and learns again after it gives it back, less what
// the slow path carried since, in the hook's segments (1448 bytes of
// payload and 52 of headers each at the defaults): given back by a FIN,
// by the gc's timeout and a later packet, or by an RST that the tracking
// does not learn from and a later packet; across a wrap of the sequence
// space; and once, not twice, where the flowtable does count.
TEST_F(Offload, TcpWithoutCountersIsReadBySequenceNumbers)
{
	constexpr u32 down = 4000000, up = 300;
	constexpr u64 segs_down = 2763;	// 4,000,000 / 1448, rounded up
	struct Case {
		const char *name;
		u32 orig_seq, reply_seq;	// td_end as the flowtable takes it
		enum { FIN, GC, RST } back;	// how the flowtable gives it back
		bool counter;			// the flowtable counts
	};
	const Case cases[] = {
		{"a FIN", 1000, 5000, Case::FIN, false},
		{"the gc, then a packet", 1000, 5000, Case::GC, false},
		{"an RST not learnt from, then a packet", 1000, 5000, Case::RST, false},
		{"a wrap of the reply's sequence", 1000, 0xffffff00u, Case::FIN, false},
		{"a wrap, by the gc", 0xfffffff0u, 0xfff00000u, Case::GC, false},
		{"the counter flag", 1000, 5000, Case::FIN, true},
	};
	u16 port = 20000;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const mac_statistic before = station(sta);
		sim::CtFlow f = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, port++);
		f.count(ORIG, 180, 3);
		f.count(REPLY, 120, 2);
		f.track(ORIG, c.orig_seq);
		f.track(REPLY, c.reply_seq);
		f.offload(true);
		f.slow_path(ORIG, 52);	// the packet that made it offloaded
		sim::run(1);
		if (c.counter) {
			f.count(ORIG, up + 52, 1);
			f.count(REPLY, down + segs_down * 52, segs_down);
		}
		sim::run(3);
		const bool fin = c.back == Case::FIN;
		if (fin) {
			// the server's FIN: its sequence, and the request's end by
			// its acknowledgement
			f.teardown();
			f.track(REPLY, c.reply_seq + down + 1);
			f.track(ORIG, c.orig_seq + up);
			f.slow_path(REPLY, 52);
		} else {
			if (c.back == Case::GC) {
				f.offload(false);
			} else {
				f.teardown();
				f.slow_path(REPLY, 40);
			}
			sim::run(5);	// nothing read until a packet comes
			EXPECT_EQ(station(sta).down_bytes, before.down_bytes);
			// the client's next packet, 10 bytes, through the hook
			f.track(ORIG, c.orig_seq + up + 10);
			f.track(REPLY, c.reply_seq + down);
			f.count(ORIG, 62, 1);
		}
		sim::run(2);
		const mac_statistic s = station(sta);
		EXPECT_EQ(s.down_bytes - before.down_bytes, down + segs_down * 52 + (fin && !c.counter));
		EXPECT_EQ(s.down_pkts - before.down_pkts, segs_down);
		EXPECT_EQ(s.up_bytes - before.up_bytes, up + 52u);
		EXPECT_EQ(offload_file(), counts(0, 0));
		f.remove();
		sim::run(2);
	}
	EXPECT_EQ(joined(log_texts()), "");
	EXPECT_EQ(sim::ct_refs_outstanding(), 0);
}

// Once a TCP flow has shown a flowtable without the counter flag, a UDP
// flow that it takes, whose bytes cannot be read, is counted as not
// attributed and logged three scans after its packet, within 5 s; a flow
// whose counters move is credited as ever.
TEST_F(Offload, AfterACounterlessFlowtableUnreadableFlowsAreLoggedWithin5s)
{
	constexpr u8 UDP = 17;
	sim::CtFlow tcp = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 41000);
	tcp.track(ORIG, 1);
	tcp.track(REPLY, 1);
	tcp.offload(true);
	tcp.slow_path(ORIG, 52);
	sim::run(1);
	tcp.teardown();
	tcp.track(REPLY, 1 + 100000 + 1);
	tcp.slow_path(REPLY, 52);
	sim::run(2);
	EXPECT_GT(station(sta).down_bytes, 100000u);
	EXPECT_EQ(offload_file(), counts(0, 0));

	sim::CtFlow counted = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.8"), 0, 4000,
					       4000, UDP);
	counted.offload(true);
	counted.slow_path(ORIG, 148);
	sim::CtFlow udp = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 51820,
					   51820, UDP);
	udp.offload(true);
	udp.slow_path(ORIG, 148);
	sim::run(1);
	counted.count(REPLY, 1000, 1);
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(2, 0));
	EXPECT_EQ(joined(log_texts()), "");
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(2, 1));
	EXPECT_EQ(log_texts(),
		  std::vector<std::string>{
			  "hostmeter: offloaded flows whose counters do not move are not counted "
			  "(give the flowtable the counter flag; on OpenWrt offload_accounting '1' in "
			  "/etc/config/hostmeter does)\n"});
	sim::run(2);
	EXPECT_EQ(offload_file(), counts(2, 1)) << "the one whose counters moved is not";
	udp.remove();
	counted.remove();
	sim::run(2);

	// A TCP flow whose counters move while offloaded shows a flowtable
	// that counts: a still flow waits for the timeout again.
	sim::CtFlow counting = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 41001);
	counting.track(ORIG, 1);
	counting.track(REPLY, 1);
	counting.offload(true);
	counting.slow_path(ORIG, 52);
	sim::run(1);
	counting.count(REPLY, 5000, 4);
	sim::run(1);
	sim::CtFlow still = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 51821,
					     51821, UDP);
	still.offload(true);
	still.slow_path(ORIG, 148);
	sim::run(5);
	EXPECT_EQ(offload_file(), counts(2, 0));
	counting.remove();
	still.remove();
	sim::run(2);
	EXPECT_EQ(sim::ct_refs_outstanding(), 0);
}

// A host that opens far more offloaded flows than the bound: the records
// stop at the bound, the rest is counted, and the memory stays put.
TEST_F(Offload, FlowsPastTheBoundAreCountedNotKept)
{
	reload_with(8);
	sim::run(1);
	const std::size_t memory = sim::bytes_outstanding();
	std::vector<sim::CtFlow> flows;
	for (u16 i = 0; i < 500; ++i)
		flows.push_back(offloaded_flow(sta_ip, static_cast<u16>(1000 + i)));
	sim::run(1);
	// The hook's queue took 256, the walk the rest, as far as the bound.
	EXPECT_EQ(offload_file(), counts(8, 492, 8, 244));
	EXPECT_EQ(log_texts(), std::vector<std::string>{
		"hostmeter: more than 8 offloaded flows: the others are not counted\n"});
	EXPECT_EQ(sim::bytes_outstanding(), memory);

	// The flows that were kept are still credited, and a flow that ends
	// frees its record for one that was not kept.
	for (const sim::CtFlow &f : flows)
		f.count(REPLY, 100, 1);
	sim::run(1);
	EXPECT_EQ(station(sta).down_bytes, 8u * 100);
	// A record is freed at the scan after the one that reads its end.
	for (std::size_t i = 0; i < 499; ++i)
		flows[i].remove();
	sim::run(3);
	EXPECT_EQ(offload_file(), counts(1, 0, 8, 244));
	EXPECT_EQ(joined(log_texts()), "");
}

// Where the kernel has no flowtables (4.4), nothing is started.
TEST(OffloadUnsupported, NoThreadAndNoFile)
{
	sim::reset();
	ASSERT_TRUE(sim::dev_add("br-lan"));
	ASSERT_EQ(sim::load(), 0);
	EXPECT_EQ(sim::threads(), std::vector<std::string>{"check_status_ta"});
	EXPECT_FALSE(sim::proc_exists("hostmeter_offload"));
	sim::unload();
	EXPECT_EQ(joined(sim::bugs()), "");
	sim::reset();
}

TEST_F(Offload, ThreadAndFileComeAndGoWithTheModule)
{
	// One scan at load, one a second after.
	sim::run(2);
	EXPECT_NE(sim::cat("/proc/hostmeter_offload").text.find("\nscans 3\n"), std::string::npos);
	EXPECT_EQ(sim::threads(), (std::vector<std::string>{"check_status_ta", "hostmeter_offl"}));
	EXPECT_TRUE(sim::proc_exists("hostmeter_offload"));
	sim::unload();
	EXPECT_TRUE(sim::threads().empty());
	EXPECT_FALSE(sim::proc_exists("hostmeter_offload"));
}

} // namespace

// The fast path passes by the deny: a denied station's offloaded
// connections are ended, so that their next packets meet it on the slow
// path. Ended at the write when the module has a record of them, at the
// packet that offloads them after it, at the next scan when only the walk
// finds them; nobody else's connection is touched, and the station's
// connections are offloaded again once the deny is lifted.
TEST_F(Offload, ADenyEndsTheStationsOffloadedConnections)
{
	constexpr char other[] = "02:00:00:00:00:02";
	constexpr char other_ip[] = "192.168.1.11";
	upload(other, other_ip, 60);
	sim::dmesg();
	sim::CtFlow kept = offloaded_flow(other_ip, 1);
	sim::CtFlow before = offloaded_flow(sta_ip, 2);
	// From the WAN to a forwarded port: the station is its reply source.
	sim::CtFlow inbound = sim::ct_add_flow(ip_of("198.51.100.7"), ip_of("203.0.113.1"),
					       ip_of(sta_ip), 50000, 22);
	inbound.offload(true);
	inbound.slow_path(ORIG, 52);
	sim::run(1);
	ASSERT_EQ(offload_file(), counts(3, 0));

	ASSERT_EQ(sim::write("/proc/mac", "020000000001\n"), 13);
	EXPECT_FALSE(before.in_table()) << "ended at the write";
	EXPECT_FALSE(inbound.in_table()) << "ended at the write";
	EXPECT_TRUE(kept.in_table());

	// Offloaded after the deny: ended at the packet that offloaded it.
	sim::CtFlow after = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 3);
	after.offload(true);
	EXPECT_FALSE(after.slow_path(ORIG, 52));
	EXPECT_FALSE(after.in_table());

	// Past the hook's queue: the next scan's walk ends it.
	sim::CtFlow unseen = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 4);
	unseen.offload(true);
	sim::run(1);
	EXPECT_FALSE(unseen.in_table());
	EXPECT_TRUE(kept.in_table());
	sim::run(2);
	EXPECT_EQ(offload_file(), counts(1, 0));

	ASSERT_EQ(sim::write("/proc/mac", "020000000001 removed\n"), 21);
	sim::CtFlow again = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 5);
	again.offload(true);
	EXPECT_TRUE(again.slow_path(ORIG, 52));
	sim::run(1);
	EXPECT_TRUE(again.in_table());
	EXPECT_EQ(offload_file(), counts(2, 0));
	EXPECT_EQ(joined(log_texts()), "");
}

// Packets given back to the slow path before the thread drains the queue
// add up in one entry: past 4 GiB of them (64 KiB aggregates, a few
// seconds at gigabit rates) the connection still starts after them.
TEST_F(Offload, WhatIsGivenBackBeforeADrainMayPass4GiB)
{
	sim::CtFlow f = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 7);
	f.offload(true);
	f.slow_path(ORIG, 52);	// the packet that made it offloaded
	constexpr std::uint32_t len = 65500;
	constexpr unsigned given_back = 65600;	// 4,296,800,000 bytes
	for (unsigned i = 0; i < given_back; ++i)
		f.slow_path(REPLY, len);	// the main hook's to count
	const mac_statistic before = station(sta);
	sim::run(1);
	f.count(REPLY, 1000, 1);
	sim::run(1);
	const mac_statistic s = station(sta);
	EXPECT_EQ(s.down_bytes - before.down_bytes, 1000u);
	EXPECT_EQ(s.down_pkts - before.down_pkts, 1u);
}

// Until nf_flow_table comes nothing can be offloaded: the thread walks
// nothing, and the second hook goes in as it comes.
TEST_F(Offload, NoWalkUntilTheFlowtableComes)
{
	sim::unload();
	sim::flow_table_loaded(false);
	ASSERT_EQ(sim::load(), 0);
	upload(sta, sta_ip, 60);
	EXPECT_FALSE(sim::offload_hook_registered());
	const std::size_t walks = sim::ct_bucket_walks();
	sim::run(10);
	EXPECT_EQ(sim::ct_bucket_walks(), walks);

	sim::flow_table_load();
	EXPECT_TRUE(sim::offload_hook_registered());
	sim::CtFlow f = offloaded_flow();
	sim::run(1);
	EXPECT_GT(sim::ct_bucket_walks(), walks);
	f.count(REPLY, 5000, 4);
	sim::run(1);
	EXPECT_EQ(station(sta).down_bytes, 5000u);
	EXPECT_EQ(offload_file(), counts(1, 0));
}

// nf_flow_table's load goes on when the second hook cannot go in: the
// scan takes over, every connection it finds offloaded counted from it.
TEST_F(Offload, WithoutTheSecondHookTheScanTakesConnectionsIn)
{
	sim::unload();
	sim::flow_table_loaded(false);
	ASSERT_EQ(sim::load(), 0);
	upload(sta, sta_ip, 60);
	sim::flow_table_load(-12);
	EXPECT_FALSE(sim::offload_hook_registered());
	sim::CtFlow a = offloaded_flow(sta_ip, 1);
	sim::run(1);
	sim::CtFlow b = offloaded_flow(sta_ip, 2);	// after the first scan
	sim::run(1);
	EXPECT_EQ(offload_file(), counts(2, 0));
	a.count(REPLY, 5000, 4);
	b.count(ORIG, 3000, 3);
	sim::run(1);
	const mac_statistic s = station(sta);
	EXPECT_EQ(s.down_bytes, 5000u);
	EXPECT_EQ(s.up_bytes, 60u + 3000);
}

// An IPv6 connection is its station's by the Ethernet addresses of the
// hook's packet (the upload's sender, the download's neighbour): credited
// to the totals and to the IPv6 share where IPv6 is metered, not
// attributed where it is not, and ended by the station's deny either way.
TEST_F(Offload, IPv6ConnectionsAreTheirStationsByTheHooksPacket)
{
	for (const bool ipv6 : {true, false}) {
		SCOPED_TRACE(ipv6 ? "ipv6=1" : "ipv6=0");
		sim::unload();
		ASSERT_EQ(sim::load({ipv6 ? "ipv6=1" : "ipv6=0"}), 0);
		upload(sta, sta_ip, 60);
		sim::dmesg();
		sim::Ipv6 a{}, b{};
		ASSERT_TRUE(sim::parse_ipv6("2001:db8:1::11", a));
		ASSERT_TRUE(sim::parse_ipv6("2001:db8:2::2", b));
		sim::CtFlow f = sim::ct_add_flow6(a, b);
		f.senders(mac_of(sta), mac_of("02:00:00:00:00:fe"));
		f.count(ORIG, 240, 3);	// the handshake, the hook's
		f.count(REPLY, 160, 2);
		f.offload(true);
		f.slow_path(ORIG, 72);
		sim::run(1);
		const mac_statistic before = station(sta);
		f.count(ORIG, 30000, 20);
		f.count(REPLY, 4000000, 100);
		sim::run(1);
		const mac_statistic s = station(sta);
		if (ipv6) {
			// 100 aggregates of 3,992,800 payload bytes: 2,797 segments of
			// at most 1428 bytes, each with its 72 bytes of headers.
			EXPECT_EQ(s.down_bytes - before.down_bytes, 4000000u + (2797 - 100) * 72);
			EXPECT_EQ(s.down6_bytes - before.down6_bytes, 4000000u + (2797 - 100) * 72);
			EXPECT_EQ(s.down6_pkts - before.down6_pkts, 2797u);
			EXPECT_EQ(s.up_bytes - before.up_bytes, 30000u);
			EXPECT_EQ(s.up6_bytes - before.up6_bytes, 30000u);
			EXPECT_EQ(s.up6_pkts - before.up6_pkts, 20u);
			EXPECT_EQ(offload_file(), counts(1, 0));
		} else {
			EXPECT_EQ(s.down_bytes, before.down_bytes);
			EXPECT_EQ(s.up6_bytes, 0u);
			EXPECT_EQ(offload_file(), counts(1, 1));
		}
		ASSERT_EQ(sim::write("/proc/mac", "020000000001\n"), 13);
		EXPECT_FALSE(f.in_table());
		ASSERT_EQ(sim::write("/proc/mac", "020000000001 removed\n"), 21);
	}
}

// A flow that the flowtable keeps offloaded and still past the idle limit
// that took its station away brings the station back when it moves again,
// as an upload through the hook would: the online line, the event, the
// address, and the credit.
TEST_F(Offload, AFlowResumingAfterItsStationAgedOutBringsItBack)
{
	sim::ct_offload_timeout(17, 300);
	sim::CtFlow f = sim::ct_add_flow(ip_of(sta_ip), ip_of("198.51.100.7"), 0, 3000, 9, 17);
	f.senders(mac_of(sta), mac_of("02:00:00:00:00:fe"));
	f.count(ORIG, 60, 1);
	f.offload(true);
	f.slow_path(REPLY, 60);	// the answer, which made the flowtable take it
	sim::run(1);
	f.count(ORIG, 100, 1);
	sim::run(1);
	sim::run(100);	// past the idle limit and the sweep after it
	ASSERT_FALSE(has_station(sta));
	sim::dmesg();
	sim::events();

	f.count(REPLY, 5000, 5);
	sim::run(1);
	bool found = false;
	const mac_statistic s = station(sta, &found);
	ASSERT_TRUE(found);
	EXPECT_EQ(s.down_bytes, 5000u);
	EXPECT_EQ(s.down_pkts, 5u);
	EXPECT_EQ(s.ip.raw, ip_of(sta_ip));
	hm_flush_work();	// the work item prints the line
	EXPECT_EQ(joined(log_texts()), "sta[02:00:00:00:00:01] online\n\n");
	const auto ev = sim::events();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].dev, "br-lan");
	EXPECT_FALSE(ev[0].under_lock);
	const sim::Mac m = mac_of(sta);
	EXPECT_NE(std::search(ev[0].payload.begin(), ev[0].payload.end(), m.begin(), m.end()),
		  ev[0].payload.end());
	EXPECT_EQ(offload_file(), counts(1, 0));
}
