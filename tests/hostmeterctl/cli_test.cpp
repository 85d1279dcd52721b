// SPDX-License-Identifier: GPL-2.0
/* The command line against a stand-in /proc: regular files take the bytes written. */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view header = hmtest::report_header;
using hmtest::Outcome;
using FakeProc = hmtest::TempDir;

/* fn() in a child process, for what must not touch the test process; its exit code. */
template <class Fn>
int in_child(Fn fn)
{
	pid_t pid = ::fork();
	if (pid == 0)
		::_exit(fn());
	int st = 0;
	::waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

TEST_F(FakeProc, DenyAndAllowWriteExactlyTheProtocolBytes)
{
	struct {
		std::vector<std::string> args;
		std::string bytes;
	} cases[] = {
		{{"deny", "00:1a:2b:3c:4d:5e"}, "001A2B3C4D5E\n"},
		{{"deny", "aabb.ccdd.eeff"}, "AABBCCDDEEFF\n"},
		{{"allow", "AA-BB-CC-DD-EE-FF"}, "AABBCCDDEEFF        \n"},
		{{"allow", "001a2b3c4d5e"}, "001A2B3C4D5E        \n"},
	};
	for (const auto &c : cases) {
		put("mac", "");
		Outcome o = run(c.args);
		EXPECT_EQ(o.status, 0) << c.args[1] << o.err;
		EXPECT_EQ(get("mac"), c.bytes) << c.args[1];
	}
	/* 13 bytes select an add, 21 a remove. */
	EXPECT_EQ(cases[0].bytes.size(), 13u);
	EXPECT_EQ(cases[2].bytes.size(), 21u);
}

TEST_F(FakeProc, BadAddressIsRefusedBeforeTheFileIsOpened)
{
	/* No file at all: a usage error, not a missing file, shows nothing was opened. */
	for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
		     {"deny", "00:1a:2b:3c:4d"},
		     {"deny", "00:1A:2B:3C:4D:5E:"},
		     {"allow", "0:1a:2b:3c:4d:5e"},
		     {"deny", ""},
		     {"deny"},
		     {"allow", "001a2b3c4d5e", "001a2b3c4d5f"},
	     }) {
		Outcome o = run(args);
		EXPECT_EQ(o.status, 2) << o.err;
		EXPECT_EQ(o.out, "");
		EXPECT_FALSE(o.err.empty());
	}
	EXPECT_FALSE(fs::exists(dir_ / "mac"));
	EXPECT_NE(run({"deny", "zz"}).err.find("not an Ethernet address: \"zz\""), std::string::npos);
}

TEST_F(FakeProc, SettingShowsAndSets)
{
	put("hostmeter_report", "hostmeter report -1\n");
	Outcome o = run({"setting"});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "4294967295\n");

	for (const char *n : {"0", "5", "4294967295"}) {
		put("hostmeter_report", "");
		EXPECT_EQ(run({"setting", n}).status, 0);
		EXPECT_EQ(get("hostmeter_report"), std::string(n) + "\n");
	}
	put("hostmeter_report", "");
	for (const char *bad : {"4294967296", "-1", "1x", " 5"})
		EXPECT_EQ(run({"setting", bad}).status, 2) << bad;
	EXPECT_EQ(get("hostmeter_report"), "");

	put("hostmeter_report", "something else\n");
	o = run({"setting"});
	EXPECT_EQ(o.status, 1);
	EXPECT_NE(o.err.find("not a report setting line"), std::string::npos) << o.err;
}

TEST_F(FakeProc, ListReadsTheReportAndRejectsAStrangeOne)
{
	put("mac", std::string(header) +
			   "00:1A:2B:3C:4D:5E 192.168.1.5              100                1              200                2                0\n"
			   "02:00:00:00:00:09 192.168.1.9 12345678901234567                3                0                0                1\n");
	Outcome o = run({"list", "--csv", "--sort", "up"});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "mac,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,"
			 "ip6,up6_bytes,up6_pkts,down6_bytes,down6_pkts,conn6\n"
			 "02:00:00:00:00:09,192.168.1.9,12345678901234567,3,0,0,1,,0,0,0,0,0\n"
			 "00:1A:2B:3C:4D:5E,192.168.1.5,100,1,200,2,0,,0,0,0,0,0\n");
	o = run({"list", "--json"});
	EXPECT_EQ(o.status, 0);
	EXPECT_TRUE(o.out.starts_with("[\n  {\"mac\": \"00:1A:2B:3C:4D:5E\""));
	o = run({"top", "--once", "--json", "--interval", "0.01"});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_NE(o.out.find("\"up_rate\": 0"), std::string::npos) << o.out;

	put("mac", "MAC IP\n");
	o = run({"list"});
	EXPECT_EQ(o.status, 1);
	EXPECT_NE(o.err.find(path("mac") + ": line 1: not the station report header"), std::string::npos)
		<< o.err;

	fs::remove(dir_ / "mac");
	o = run({"list"});
	EXPECT_EQ(o.status, 1);
	EXPECT_NE(o.err.find("no such file"), std::string::npos) << o.err;
}

TEST_F(FakeProc, WriteFailuresAreReported)
{
	put("mac", "");
	fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
	fs::permissions(dir_ / "mac", fs::perms::owner_read | fs::perms::group_read |
					      fs::perms::others_read);
	/* As a user who may not override permissions. */
	int status = in_child([&] {
		if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
			return 10;
		Outcome o = run({"deny", "001a2b3c4d5e"});
		if (o.status != 1)
			return 11;
		return o.err.find("permission denied: root is needed") != std::string::npos ? 0 : 12;
	});
	EXPECT_EQ(status, 0);

	/* A write the kernel cuts short (here: the file size limit) is no success. */
	fs::permissions(dir_ / "mac", fs::perms::owner_read | fs::perms::owner_write);
	/* The block remembered already, so that the module's is the one write. */
	put("hostmeter.conf", "config station\n\toption mac '00:1a:2b:3c:4d:5e'\n\toption deny '1'\n"
			      "\toption deny_since '1'\n");
	status = in_child([&] {
		rlimit lim{5, 5};
		::signal(SIGXFSZ, SIG_IGN);
		if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
			return 10;
		Outcome o = run({"deny", "001a2b3c4d5e"});
		if (o.status != 1)
			return 11;
		return o.err.find("short write (5 of 13 bytes)") != std::string::npos ? 0 : 12;
	});
	EXPECT_EQ(status, 0);
	EXPECT_EQ(get("mac"), "001A2");
}

TEST(Cli, HelpAndUsage)
{
	struct {
		std::vector<std::string> args;
		int status;
		const char *out; /* start of standard output */
	} cases[] = {
		{{"--help"}, 0, "Usage: hostmeterctl [--proc DIR] [--config FILE] COMMAND"},
		{{"help"}, 0, "Usage: hostmeterctl [--proc DIR] [--config FILE] COMMAND"},
		{{"help", "top"}, 0, "Usage: hostmeterctl top"},
		{{"list", "--help"}, 0, "Usage: hostmeterctl list"},
		{{"deny", "--help"}, 0, "Usage: hostmeterctl deny MAC"},
		{{"allow", "-h"}, 0, "Usage: hostmeterctl allow MAC"},
		{{"setting", "--help"}, 0, "Usage: hostmeterctl setting"},
		{{"events", "--help"}, 0, "Usage: hostmeterctl events"},
		{{}, 2, ""},
		{{"frobnicate"}, 2, ""},
		{{"list", "--json", "--csv"}, 2, ""},
		{{"list", "--sort", "size"}, 2, ""},
		{{"list", "--sort"}, 2, ""},
		{{"list", "--bogus"}, 2, ""},
		{{"list", "extra"}, 2, ""},
		{{"top", "--interval", "0"}, 2, ""},
		{{"top", "--interval", "-1"}, 2, ""},
		{{"top", "--interval", "1e3"}, 2, ""},
		{{"events", "--count", "0"}, 2, ""},
		{{"events", "--timeout", "x"}, 2, ""},
		{{"events", "--proc"}, 2, ""},
	};
	for (const auto &c : cases) {
		std::vector<std::string_view> views(c.args.begin(), c.args.end());
		std::ostringstream out, err;
		hmctl::Console con{out, err, false};
		std::string line;
		for (const auto &a : c.args)
			line += a + ' ';
		EXPECT_EQ(hmctl::run(views, con), c.status) << line << err.str();
		EXPECT_TRUE(out.str().starts_with(c.out)) << line;
		if (c.status == 2) {
			EXPECT_NE(err.str().find("Try 'hostmeterctl --help'"), std::string::npos) << line;
		}
	}
}
