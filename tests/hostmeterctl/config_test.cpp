// SPDX-License-Identifier: GPL-2.0
/* The owner's controls: the configuration file, its writers, and the remembered blocks. */
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "blocks.h"
#include "config.h"
#include "deny.h"
#include "keeper.h"
#include "tempdir.h"

using namespace hmctl;

namespace {

using Controls = hmtest::TempDir;
using hmtest::Outcome;

StationConfig station(const EtherAddr &mac)
{
	StationConfig s;
	s.mac = mac;
	return s;
}

const EtherAddr mac1 = *EtherAddr::parse("00:1a:2b:3c:4d:5e");
const EtherAddr mac2 = *EtherAddr::parse("02:00:5e:00:00:01");

constexpr std::string_view owner_file =
	"config hostmeter 'main'\n"
	"\t# The bridge.\n"
	"\toption dev 'br-lan'\n"
	"\n"
	"# The tablet, by hand.\n"
	"config station\n"
	"\toption mac '00:1a:2b:3c:4d:5e'\n"
	"\toption name \"kid's tablet\"\n"
	"\toption colour 'blue'\n";

} // namespace

TEST_F(Controls, WritesKeepEveryOtherLineAndReadBackAsWritten)
{
	put("hostmeter.conf", owner_file);
	auto st = update_config(config_path(), [](ConfigFile &f) {
		StationConfig s = *f.find(mac1);
		s.group = "kids";
		s.deny = true;
		s.deny_since = 100;
		f.put(s);
		StationConfig other = station(mac2);
		other.name = "it's 'quoted'";
		f.put(other);
		return ok();
	});
	ASSERT_TRUE(st) << st.error();
	EXPECT_EQ(get("hostmeter.conf"), std::string(owner_file) +
						 "\toption group 'kids'\n"
						 "\toption deny '1'\n"
						 "\toption deny_since '100'\n"
						 "\n"
						 "config station\n"
						 "\toption mac '02:00:5e:00:00:01'\n"
						 "\toption name 'it'\\''s '\\''quoted'\\'''\n");
	auto f = load_config(config_path());
	ASSERT_TRUE(f) << f.error();
	EXPECT_EQ(f->find(mac1)->name, "kid's tablet");
	EXPECT_EQ(f->find(mac2)->name, "it's 'quoted'");
	EXPECT_EQ(f->main_option("dev"), "br-lan");

	/* Emptied, a station's section goes with its options and the blank line before it. */
	st = update_config(config_path(), [](ConfigFile &c) {
		c.put(station(mac2));
		StationConfig s = *c.find(mac1);
		s.group.clear();
		s.deny = false;
		c.put(s);
		return ok();
	});
	ASSERT_TRUE(st) << st.error();
	EXPECT_EQ(get("hostmeter.conf"), owner_file);
}

/* Nothing is configured before the first write; a file that cannot be read is an error. */
TEST_F(Controls, AMissingFileIsEmptyAnUnreadableOneAnError)
{
	auto none = load_config(path("none"));
	ASSERT_TRUE(none) << none.error();
	EXPECT_TRUE(none->stations().empty());
	auto dir = load_config(path(""));
	ASSERT_FALSE(dir);
	EXPECT_EQ(dir.error(), path("") + ": Is a directory");
}

TEST_F(Controls, MalformedFilesNameTheLineAndChangeNothing)
{
	struct {
		const char *name;
		std::string text;
		std::string error; /* after "FILE:" */
	} cases[] = {
		{"open quote", "config station\n\toption mac '00:1a:2b:3c:4d:5e\n", "2: a quote (') is not closed"},
		{"open double quote", "config hostmeter main\n\toption dev \"br0\n", "2: a quote (\") is not closed"},
		{"unknown word", "config station\n\toptoin mac '00:1a:2b:3c:4d:5e'\n", "2: \"optoin\" is not config"},
		{"option first", "option dev 'br0'\n", "1: \"option\" before the first \"config\""},
		{"two values", "config station\n\toption mac a b\n", "2: \"option\" takes a name and one value"},
		{"bad address", "config station\n\toption mac '00:1a:2b:3c:4d'\n", "2: not an Ethernet address: \"00:1a:2b:3c:4d\""},
		{"no address", "\nconfig station\n\toption name 'x'\n", "2: a station section without its mac"},
		{"twice", "config station\n\toption mac '00:1a:2b:3c:4d:5e'\nconfig station\n\toption mac '00-1A-2B-3C-4D-5E'\n",
		 "3: the station 00:1a:2b:3c:4d:5e is also at line 1"},
		{"deny yes", "config station\n\toption mac '00:1a:2b:3c:4d:5e'\n\toption deny 'yes'\n", "3: deny is '0' or '1', not 'yes'"},
		{"until a date", "config station\n\toption mac '00:1a:2b:3c:4d:5e'\n\toption deny_until '2027-01-01'\n",
		 "3: deny_until is seconds since the epoch"},
		{"name with escape", "config station\n\toption mac '00:1a:2b:3c:4d:5e'\n\toption name 'a\x1b[2Jb'\n",
		 "3: the name has a control character in it"},
		{"name of 300 bytes", "config station\n\toption mac '00:1a:2b:3c:4d:5e'\n\toption name '" + std::string(300, 'n') + "'\n",
		 "3: the name has longer than 64 bytes"},
	};
	for (const auto &c : cases) {
		put("hostmeter.conf", c.text);
		put("mac", "");
		Outcome o = run({"deny", "02:00:5e:00:00:01"});
		EXPECT_EQ(o.status, 1) << c.name;
		EXPECT_NE(o.err.find(config_path() + ":" + c.error), std::string::npos) << c.name << ": " << o.err;
		EXPECT_NE(o.err.find("nothing was changed"), std::string::npos) << c.name << ": " << o.err;
		EXPECT_EQ(get("hostmeter.conf"), c.text) << c.name;
		EXPECT_EQ(get("mac"), "") << c.name;
		/* Readers say the same and do not act on half a file. */
		Outcome a = run({"apply"});
		EXPECT_EQ(a.status, 1) << c.name;
		EXPECT_NE(a.err.find(config_path() + ":" + c.error), std::string::npos) << c.name << ": " << a.err;
		EXPECT_EQ(get("mac"), "") << c.name;
	}
}

TEST_F(Controls, ConcurrentWritersLoseNoChange)
{
	/* Writers in processes of their own, as LuCI, two shells and the daemon are. */
	constexpr int writers = 4, each = 25;
	std::vector<pid_t> pids;
	for (int w = 0; w < writers; w++) {
		pid_t pid = ::fork();
		if (pid == 0) {
			for (int i = 0; i < each; i++) {
				EtherAddr::Bytes b{0x02, 0, 0, 0, static_cast<std::uint8_t>(w),
						   static_cast<std::uint8_t>(i)};
				auto st = update_config(config_path(), [&](ConfigFile &f) {
					StationConfig s = station(EtherAddr(b));
					s.name = "w" + std::to_string(w) + "-" + std::to_string(i);
					f.put(s);
					return ok();
				});
				if (!st)
					::_exit(1);
			}
			::_exit(0);
		}
		pids.push_back(pid);
	}
	for (pid_t pid : pids) {
		int st = 0;
		::waitpid(pid, &st, 0);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	}
	auto f = load_config(config_path());
	ASSERT_TRUE(f) << f.error();
	EXPECT_EQ(f->stations().size(), static_cast<std::size_t>(writers * each));
	for (int w = 0; w < writers; w++)
		for (int i = 0; i < each; i++) {
			EtherAddr::Bytes b{0x02, 0, 0, 0, static_cast<std::uint8_t>(w),
					   static_cast<std::uint8_t>(i)};
			const StationConfig *s = f->find(EtherAddr(b));
			ASSERT_NE(s, nullptr) << w << " " << i;
			EXPECT_EQ(s->name, "w" + std::to_string(w) + "-" + std::to_string(i));
		}
	/* No temporary file is left beside it. */
	int files = 0;
	for (const auto &e : hmtest::fs::directory_iterator(dir_))
		files += e.path().filename().string().starts_with(".hostmeter.conf") ? 1 : 0;
	EXPECT_EQ(files, 0);
}

TEST(ControlsDuration, Forms)
{
	struct {
		const char *text;
		std::optional<std::int64_t> seconds;
	} cases[] = {
		{"90s", 90}, {"30m", 1800}, {"2h", 7200}, {"1d", 86400}, {"1d12h", 129600},
		{"1h30m15s", 5415}, {"3650d", 3650LL * 86400}, {"3651d", std::nullopt},
		{"30", std::nullopt}, {"m", std::nullopt}, {"0s", std::nullopt}, {"-5m", std::nullopt},
		{"5 m", std::nullopt}, {"5w", std::nullopt}, {"", std::nullopt},
		{"99999999999999999999s", std::nullopt},
	};
	for (const auto &c : cases)
		EXPECT_EQ(block_duration(c.text), c.seconds) << c.text;
}

TEST_F(Controls, DenyAndAllowAreRememberedWithTheirTimes)
{
	put("mac", "");
	std::time_t before = std::time(nullptr);
	ASSERT_EQ(run({"deny", "00-1a-2b-3c-4d-5e", "--for", "30m"}).status, 0);
	EXPECT_EQ(get("mac"), deny_write(mac1, DenyOp::add));
	auto f = load_config(config_path());
	ASSERT_TRUE(f && f->find(mac1)) << get("hostmeter.conf");
	const StationConfig s = *f->find(mac1);
	EXPECT_TRUE(s.deny);
	EXPECT_GE(s.deny_since, before);
	EXPECT_LE(s.deny_since, std::time(nullptr));
	EXPECT_EQ(s.deny_until, s.deny_since + 1800);

	Outcome d = run({"denied", "--json"});
	EXPECT_EQ(d.out, "[\n {\"mac\": \"00:1A:2B:3C:4D:5E\", \"name\": \"\", \"group\": \"\", \"since\": " +
				 std::to_string(s.deny_since) + ", \"until\": " + std::to_string(s.deny_until) +
				 ", \"why\": \"manual\"}\n]\n");
	/* Denied again without --for: no end, the same start. */
	ASSERT_EQ(run({"deny", "001a2b3c4d5e"}).status, 0);
	f = load_config(config_path());
	EXPECT_EQ(f->find(mac1)->deny_until, 0);
	EXPECT_EQ(f->find(mac1)->deny_since, s.deny_since);

	/* Allowed: the block goes from both; a name given by hand stays. */
	ASSERT_TRUE(update_config(config_path(), [](ConfigFile &c) {
		StationConfig n = *c.find(mac1);
		n.name = "tablet";
		c.put(n);
		return ok();
	}));
	ASSERT_EQ(run({"allow", "00:1A:2B:3C:4D:5E"}).status, 0);
	EXPECT_EQ(get("mac"), deny_write(mac1, DenyOp::remove));
	EXPECT_EQ(get("hostmeter.conf"), "config station\n\toption mac '00:1a:2b:3c:4d:5e'\n"
					 "\toption name 'tablet'\n");
	EXPECT_EQ(run({"denied", "--json"}).out, "[]\n");
	/* An address the configuration does not know: the module is told, nothing is kept. */
	ASSERT_EQ(run({"allow", "02:00:5e:00:00:01"}).status, 0);
	EXPECT_EQ(get("mac"), deny_write(mac2, DenyOp::remove));
	EXPECT_EQ(load_config(config_path())->stations().size(), 1u);

	/* Refused before anything is written. */
	for (std::vector<std::string> args : {std::vector<std::string>{"deny", "001a2b3c4d5e", "--for", "30"},
					       {"deny", "001a2b3c4d5e", "--for", "0m"},
					       {"deny", "001a2b3c4d"}}) {
		put("mac", "");
		EXPECT_EQ(run(args).status, 2) << args.back();
		EXPECT_EQ(get("mac"), "");
		EXPECT_EQ(run({"denied", "--json"}).out, "[]\n");
	}
}

TEST_F(Controls, ApplyWritesTheBlocksAndLiftsTheEndedOnes)
{
	std::time_t now = std::time(nullptr);
	put("hostmeter.conf", "config station\n\toption mac '00:1a:2b:3c:4d:5e'\n\toption deny '1'\n"
			      "\toption deny_until '" + std::to_string(now + 3600) + "'\n");
	put("mac", "");
	for (int twice = 0; twice < 2; twice++) {
		Outcome o = run({"apply"});
		EXPECT_EQ(o.status, 0) << o.err;
		EXPECT_EQ(get("mac"), deny_write(mac1, DenyOp::add));
	}
	std::string kept = get("hostmeter.conf");
	/* No module: the blocks stay for its load, and apply says it did not apply them. */
	hmtest::fs::remove(dir_ / "mac");
	Outcome o = run({"apply"});
	EXPECT_EQ(o.status, 1);
	EXPECT_NE(o.err.find("kept for its load"), std::string::npos) << o.err;
	EXPECT_EQ(get("hostmeter.conf"), kept);

	/* Ended: taken out of the configuration and the module, and said so. */
	put("hostmeter.conf", "config station\n\toption mac '02:00:5e:00:00:01'\n\toption name 'phone'\n"
			      "\toption deny '1'\n\toption deny_until '" + std::to_string(now - 1) + "'\n");
	put("mac", "");
	o = run({"apply"});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_NE(o.err.find("the timed block of 02:00:5E:00:00:01 ended"), std::string::npos) << o.err;
	EXPECT_EQ(get("mac"), deny_write(mac2, DenyOp::remove));
	EXPECT_EQ(get("hostmeter.conf"), "config station\n\toption mac '02:00:5e:00:00:01'\n\toption name 'phone'\n");
	EXPECT_EQ(run({"denied"}).out, "MAC  NAME  SINCE  UNTIL  WHY\n");
}

TEST_F(Controls, TheKeeperAppliesAtEveryLoadAndLiftsAtTheEnd)
{
	std::time_t now = 1'800'000'000;
	put("hostmeter.conf", "config station\n\toption mac '00:1a:2b:3c:4d:5e'\n\toption deny '1'\n"
			      "\toption deny_until '" + std::to_string(now + 60) + "'\n");
	std::ostringstream log;
	BlockKeeper keeper(config_path(), ProcDir(dir_.string()), log, [&] { return now; });

	keeper.tick(); /* no module: nothing to do */
	EXPECT_EQ(log.str(), "");
	put("mac", "");
	keeper.tick();
	EXPECT_EQ(get("mac"), deny_write(mac1, DenyOp::add));
	EXPECT_EQ(log.str(), "hostmeterctl: the module is loaded: 1 remembered block in the module\n");
	put("mac", "");
	keeper.tick(); /* the same module: no write */
	EXPECT_EQ(get("mac"), "");

	/* Reloaded between two looks: a new file in its place. */
	put("mac.new", "");
	hmtest::fs::rename(dir_ / "mac.new", dir_ / "mac");
	keeper.tick();
	EXPECT_EQ(get("mac"), deny_write(mac1, DenyOp::add));

	now += 60;
	keeper.tick();
	EXPECT_EQ(get("mac"), deny_write(mac1, DenyOp::remove));
	EXPECT_NE(log.str().find("the timed block of 00:1A:2B:3C:4D:5E ended\n"
				 "hostmeterctl: a timed block ended: 0 remembered blocks in the module\n"),
		  std::string::npos)
		<< log.str();
	EXPECT_EQ(get("hostmeter.conf"), "");
}
