// SPDX-License-Identifier: GPL-2.0
//
// The two files' write sides: deny commands on /proc/mac and the report
// setting, through the file as a writer uses it.
#include "fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(Str2mac, OnlyTwelveBareHexDigitsParse)
{
	struct {
		const char *text;
		int rc;
		const char *addr;
	} cases[] = {
		{"aabbccddeeff", 0, "aa:bb:cc:dd:ee:ff"},
		{"AABBCCDDEEFF", 0, "aa:bb:cc:dd:ee:ff"},
		{"AaBbCcDdEeFf", 0, "aa:bb:cc:dd:ee:ff"},
		{"001a2b3c4d5e", 0, "00:1a:2b:3c:4d:5e"},
		{"000000000000", 0, "00:00:00:00:00:00"},
		{"aa:bbccddeef", -1, nullptr},	// a separator leaves too few digits
		{"aa-bbccddeef", -1, nullptr},
		{":aabbccddeef", -1, nullptr},
		{"aabbccddee:f", -1, nullptr},
		{"gabbccddeeff", -1, nullptr},	// not a digit, first or second
		{"agbbccddeeff", -1, nullptr},
		{"aabbccddeefg", -1, nullptr},
		{"aabbccddee f", -1, nullptr},
		{"aabbccddeef", -1, nullptr},	// length
		{"aabbccddeeff0", -1, nullptr},
		{"", -1, nullptr},
	};
	for (const auto &c : cases) {
		EtherAddr out{};
		EXPECT_EQ(str2mac(c.text, &out), c.rc) << c.text;
		if (c.addr) {
			EXPECT_EQ(out, ether_of(c.addr)) << c.text;
		}
	}
	EtherAddr out{};
	EXPECT_EQ(str2mac(nullptr, &out), -1);
}

class DenyWrite : public Router {
protected:
	static bool denied(const char *addr)
	{
		BhGuard guard(hostmeter_lock);
		return lookup(ether_of(addr)) != nullptr;
	}
};

TEST_F(DenyWrite, LengthChoosesTheOperation)
{
	const std::string addr = "AABBCCDDEEFF";
	enum class want { nothing, added, removed };
	struct {
		std::string bytes;
		bool denied_before;
		want result;
	} cases[] = {
		{addr + "\n", false, want::added},			// 13
		{addr, false, want::added},				// 12
		{addr + "1234567", false, want::added},			// 19
		{addr + "12345678", false, want::nothing},		// 20
		{addr + "12345678", true, want::nothing},
		{addr + "123456789", true, want::removed},		// 21
		{addr + std::string(500, 'x'), true, want::removed},
		{addr + "123456789", false, want::nothing},		// absent
		{"AA:BB:CC:DD:EE:FF\n", false, want::nothing},		// 18, separators
		{"AA-BB-CC-DD-EE-FF\n", false, want::nothing},
		{"AABBCCDDEEF\n", false, want::nothing},		// 11 digits
		{std::string("AABBCC\0DDEEFF\n", 14), false, want::nothing},
		{"AABBC", false, want::nothing},			// 5
		{"AABBCC", false, want::nothing},			// 6: too short to hold one
		{"", false, want::nothing},
	};
	for (const auto &c : cases) {
		deny_mac_clear();
		if (c.denied_before)
			deny_mac_add(ether_of("aa:bb:cc:dd:ee:ff"));
		EXPECT_EQ(sim::write("/proc/mac", c.bytes), static_cast<long>(c.bytes.size()))
			<< c.bytes;
		const bool expect = c.result == want::added ||
				    (c.result == want::nothing && c.denied_before);
		EXPECT_EQ(denied("aa:bb:cc:dd:ee:ff"), expect) << c.bytes.size() << ": " << c.bytes;
		EXPECT_EQ(g_count_deny_mac, expect ? 1u : 0u);
	}
	EXPECT_TRUE(sim::dmesg().empty()) << "deny writes log nothing";
}

TEST_F(DenyWrite, EachWriteIsOneCommand)
{
	sim::File f;
	ASSERT_EQ(f.open("/proc/mac"), 0);
	EXPECT_EQ(f.write("AABBCC"), 6);
	EXPECT_EQ(f.write("DDEEFF\n"), 7);
	EXPECT_FALSE(denied("aa:bb:cc:dd:ee:ff")) << "halves in two writes are two commands";

	EXPECT_EQ(f.write("aabbccddeeff\n"), 13);
	EXPECT_EQ(f.write("AaBbCcDdEeFf\n"), 13);
	EXPECT_EQ(g_count_deny_mac, 1u);
	EXPECT_EQ(f.write("AABBCCDDEEFF" + std::string(9, ' ')), 21);
	EXPECT_FALSE(denied("aa:bb:cc:dd:ee:ff")) << "added twice, removed once";
}

TEST_F(DenyWrite, UnreadableBufferChangesNothing)
{
	EXPECT_EQ(sim::write_fault("/proc/mac", 13), 13);
	EXPECT_EQ(sim::write_fault("/proc/mac", 13, 11), 13) << "partly readable";
	EXPECT_EQ(g_count_deny_mac, 0u);
}

class Setting : public Router {
protected:
	static std::string value() { return sim::cat("/proc/hostmeter_report").text; }
};

TEST_F(Setting, LeadingDigitsModulo2To32)
{
	struct {
		std::string bytes;
		const char *reads;
	} cases[] = {
		{"5\n", "hostmeter report 5\n"},
		{"12abc", "hostmeter report 12\n"},
		{"123", "hostmeter report 123\n"},
		{"-7", "hostmeter report 0\n"},
		{" 7", "hostmeter report 0\n"},
		{"0x10", "hostmeter report 0\n"},
		{"4294967295", "hostmeter report -1\n"},
		{"2147483648", "hostmeter report -2147483648\n"},
		{"4294967296", "hostmeter report 0\n"},
		{"0000000000000000000000000000000000000000000000000000000000000000000042",
		 "hostmeter report 42\n"},
		{std::string(100, '1') + "x" + std::string(100, '2'), nullptr},
		{"", "hostmeter report 0\n"},
	};
	for (const auto &c : cases) {
		sim::write("/proc/hostmeter_report", "99");
		sim::dmesg();
		EXPECT_EQ(sim::write("/proc/hostmeter_report", c.bytes),
			  static_cast<long>(c.bytes.size()));
		// The reference value: the number read byte by byte, mod 2^32.
		std::uint32_t v = 0;
		for (char ch : c.bytes) {
			if (ch < '0' || ch > '9')
				break;
			v = v * 10 + static_cast<std::uint32_t>(ch - '0');
		}
		const std::string expect =
			"hostmeter report " + std::to_string(static_cast<std::int32_t>(v)) + "\n";
		if (c.reads) {
			EXPECT_EQ(expect, c.reads) << c.bytes;
		}
		EXPECT_EQ(value(), expect) << c.bytes;

		const auto log = sim::dmesg();
		ASSERT_EQ(log.size(), 1u) << c.bytes;
		EXPECT_EQ(log[0].level, 3);
		EXPECT_EQ(log[0].text, "hostmeter_report change:" +
					       std::to_string(static_cast<std::int32_t>(v)) + ".\n");
	}
}

TEST_F(Setting, StartsAtZeroAndEachWriteStandsAlone)
{
	EXPECT_EQ(value(), "hostmeter report 0\n");
	sim::File f;
	ASSERT_EQ(f.open("/proc/hostmeter_report"), 0);
	EXPECT_EQ(f.write("12"), 2);
	EXPECT_EQ(f.write("3"), 1);
	f.close();
	EXPECT_EQ(value(), "hostmeter report 3\n");
}

TEST_F(Setting, UnreadableBufferFailsAndKeepsTheValue)
{
	sim::write("/proc/hostmeter_report", "77");
	sim::dmesg();
	EXPECT_EQ(sim::write_fault("/proc/hostmeter_report", 10), -14);
	// Digits that can be read, followed by bytes that cannot.
	EXPECT_EQ(sim::write_fault("/proc/hostmeter_report", 300, 200), -14);
	EXPECT_EQ(value(), "hostmeter report 77\n");
	EXPECT_TRUE(sim::dmesg().empty());
}

TEST_F(Setting, RateLimiterSilencesTheMessageOnly)
{
	sim::set_ratelimit(false);
	EXPECT_EQ(sim::write("/proc/hostmeter_report", "8\n"), 2);
	EXPECT_EQ(value(), "hostmeter report 8\n");
	EXPECT_TRUE(sim::dmesg().empty());
}

TEST_F(Setting, ALargeWriteNeedsNoAllocation)
{
	const std::string big = "31" + std::string(1 << 20, '\n');
	const auto allocs = sim::allocations_total(HM_GFP_ATOMIC) + sim::allocations_total(HM_GFP_KERNEL);
	EXPECT_EQ(sim::write("/proc/hostmeter_report", big), static_cast<long>(big.size()));
	EXPECT_EQ(value(), "hostmeter report 31\n");
	EXPECT_EQ(sim::allocations_total(HM_GFP_ATOMIC) + sim::allocations_total(HM_GFP_KERNEL),
		  allocs);
}

TEST_F(Setting, ALongWriteYieldsEveryFewKiB)
{
	// The target does not preempt: a root write of megabytes must not keep
	// the processor from everything else while it is parsed.
	const std::string big = "7" + std::string((1 << 20) - 1, ' ');
	const auto before = sim::resched_calls();
	EXPECT_EQ(sim::write("/proc/hostmeter_report", big), static_cast<long>(big.size()));
	EXPECT_GE(sim::resched_calls() - before, big.size() / 8192);
	EXPECT_EQ(value(), "hostmeter report 7\n");
}

// Each read of an iterator file ends at a chunk of rows, where seq_file's
// own seek would stop short of the offset and give other bytes than a
// whole read has there: such a file refuses seeks, and the position stays
// where the reads left it. The report's one-line file seeks as before.
using ProcMac = Router;

TEST_F(ProcMac, IteratorFilesRefuseSeeksTheReportSeeks)
{
	for (unsigned i = 0; i < 100; ++i) {
		char src[18], ip[16];
		std::snprintf(src, sizeof(src), "02:00:00:00:01:%02x", i);
		std::snprintf(ip, sizeof(ip), "192.168.1.%u", 10 + i);
		upload(src, ip, 100);
	}
	const std::string whole = sim::cat("/proc/mac").text;
	ASSERT_GT(whole.size(), 9000u);
	sim::File f;
	ASSERT_EQ(f.open("/proc/mac"), 0);
	std::string text;
	ASSERT_EQ(f.read(50, text), 50);
	for (const long long to : {8000LL, 0LL, 50LL}) {
		SCOPED_TRACE(to);
		EXPECT_EQ(f.lseek(to, 0), -29);
	}
	EXPECT_EQ(f.lseek(-10, 1), -29);
	while (f.read(4096, text) > 0)
		;
	EXPECT_EQ(text, whole) << "the reads go on where they were";

	const std::string report = sim::cat("/proc/hostmeter_report").text;
	ASSERT_GT(report.size(), 5u);
	sim::File r;
	ASSERT_EQ(r.open("/proc/hostmeter_report"), 0);
	EXPECT_EQ(r.lseek(5, 0), 5);
	std::string rest;
	while (r.read(4096, rest) > 0)
		;
	EXPECT_EQ(rest, report.substr(5));
}

// Four readers that loop keep every read slot of the report busy while
// their walks of a long conntrack table last. Readers past them wait in
// turn: the first slot given back goes to the one that waited longest,
// before any looper's next read; and a waiting reader that gets a fatal
// signal leaves its wait at once. (The waits are bounded only so that a
// broken queue fails instead of hanging.)
TEST_F(ProcMac, ReadersPastTheSlotsWaitInTurnAndAKillEndsTheWait)
{
	upload("02:00:00:00:00:01", "192.168.1.10", 100);
	sim::ct_add(ip_of("192.168.1.10"), ip_of("198.51.100.1"));
	const std::string whole = sim::cat("/proc/mac").text;
	sim::start_free_running(200);
	const auto until = [](auto done) {
		for (int i = 0; i < 10000 && !done(); ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return done();
	};

	sim::ct_walks_hold(true);
	const std::size_t before = sim::read_slot_grants().size();
	std::atomic<bool> stop{false};
	std::vector<std::thread> loopers;
	for (int i = 0; i < 4; ++i)
		loopers.emplace_back([&] {
			while (!stop)
				sim::cat("/proc/mac");
		});
	ASSERT_TRUE(until([] { return sim::ct_walks_waiting() == 4; }));

	struct Reader {
		std::atomic<sim::TaskId> task{0};
		std::atomic<bool> done{false};
		sim::ReadResult r;
		std::thread t;
		void start()
		{
			t = std::thread([this] {
				task = sim::current_task();
				r = sim::cat("/proc/mac");
				done = true;
			});
		}
	} root, killed;
	root.start();
	const bool root_waits = until([] { return sim::read_slot_waiters() == 1; });
	killed.start();
	const bool both_wait = until([] { return sim::read_slot_waiters() == 2; });
	EXPECT_TRUE(root_waits && both_wait) << "a reader past the slots waits in a queue";
	until([&] { return killed.task != 0; });
	sim::fatal_signal(killed.task);
	EXPECT_TRUE(until([&] { return killed.done.load(); })) << "SIGKILL ends the wait";

	sim::ct_walks_hold(false);
	EXPECT_TRUE(until([&] { return root.done.load(); }));
	stop = true;
	for (auto &t : loopers)
		t.join();
	root.t.join();
	killed.t.join();
	sim::stop_free_running();
	EXPECT_EQ(killed.r.rc, -4);
	EXPECT_EQ(root.r.rc, 0);
	EXPECT_EQ(root.r.text, whole);
	const std::vector<sim::TaskId> grants = sim::read_slot_grants();
	ASSERT_GT(grants.size(), before + 4);
	EXPECT_EQ(grants[before + 4], root.task.load())
		<< "the first slot given back goes to the waiter";
	EXPECT_EQ(std::count(grants.begin(), grants.end(), killed.task.load()), 0);
}

} // namespace
