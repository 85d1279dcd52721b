// SPDX-License-Identifier: GPL-2.0
/* Station events run as hotplug scripts: what runs, with what, and what a bad script does. */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "hotplug.h"
#include "tempdir.h"

using namespace hmctl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr fs::perms exec_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr fs::perms data_mode = fs::perms::owner_read | fs::perms::owner_write;

StationEvent event(StationEventCode code, const char *mac)
{
	return {code, *EtherAddr::parse(mac)};
}

TEST(HotplugEnv, ActionAddressInLowerCaseAndTheIpWhenKnown)
{
	EXPECT_EQ(hotplug_env(event(StationEventCode::online, "00:1A:2B:3C:4D:5E"),
			      Ipv4Addr::parse("192.168.1.5")),
		  (std::vector<std::string>{"ACTION=online", "MACADDR=00:1a:2b:3c:4d:5e",
					    "IPADDR=192.168.1.5"}));
	EXPECT_EQ(hotplug_env(event(StationEventCode::offline, "AA:BB:CC:DD:EE:FF"), std::nullopt),
		  (std::vector<std::string>{"ACTION=offline", "MACADDR=aa:bb:cc:dd:ee:ff"}));
}

class Hotplugs : public hmtest::TempDir {
protected:
	void SetUp() override
	{
		hmtest::TempDir::SetUp();
		fs::create_directory(dir_ / "hotplug.d");
	}
	void script(const std::string &name, const std::string &body, fs::perms mode = exec_mode)
	{
		put("hotplug.d/" + name, "#!/bin/sh\n" + body + "\n", mode);
	}
	HotplugOptions options(std::chrono::milliseconds timeout = 5s)
	{
		HotplugOptions o;
		o.call = path("hotplug-call");
		o.dir = path("hotplug.d");
		o.timeout = timeout;
		return o;
	}
	/* Appends the event's environment to DIR/log. */
	std::string recorder(const std::string &tag)
	{
		return "echo \"" + tag + " $ACTION $MACADDR ${IPADDR-none}\" >>" + path("log");
	}
};

TEST_F(Hotplugs, TheDirectorysExecutablesInNameOrderOrHotplugCall)
{
	script("20-b", "");
	script("10-a", "");
	script("05-not-executable", "", data_mode);
	script(".hidden", "");
	fs::create_directory(dir_ / "hotplug.d" / "15-dir");
	HotplugOptions o = options();
	using Cmds = std::vector<std::vector<std::string>>;
	EXPECT_EQ(hotplug_commands(o), (Cmds{{path("hotplug.d/10-a")}, {path("hotplug.d/20-b")}}));

	put("hotplug-call", "#!/bin/sh\n", exec_mode);
	EXPECT_EQ(hotplug_commands(o), (Cmds{{path("hotplug-call"), "hostmeter"}}));
	o.dir_only = true;
	EXPECT_EQ(hotplug_commands(o).size(), 2u);
	o.dir_only = false;
	fs::permissions(dir_ / "hotplug-call", data_mode);
	EXPECT_EQ(hotplug_commands(o).size(), 2u);

	o.dir = path("none");
	EXPECT_TRUE(hotplug_commands(o).empty());
}

TEST_F(Hotplugs, ARunsOutcome)
{
	struct Case {
		const char *name;
		std::string body;
		RunOutcome::Kind kind;
		int code;
		std::string_view described;
	} cases[] = {
		{"ok", "exit 0", RunOutcome::exited, 0, "succeeded"},
		{"fails", "exit 3", RunOutcome::exited, 3, "failed with status 3"},
		{"killed", "kill -9 $$", RunOutcome::signalled, 9, "was killed by signal 9"},
		{"hangs", "sleep 100", RunOutcome::timed_out, SIGKILL, "ran past 200 ms and was killed"},
		{"hangs-in-a-child", "sleep 100 & echo $! >" + path("child") + "; wait",
		 RunOutcome::timed_out, SIGKILL, "ran past"},
		{"ignores-sigterm", "trap '' TERM; sleep 100", RunOutcome::timed_out, SIGKILL, "ran past"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		script(c.name, c.body);
		RunOutcome o = run_limited({path(std::string("hotplug.d/") + c.name)}, {}, 200ms);
		EXPECT_EQ(o.kind, c.kind);
		EXPECT_EQ(o.code, c.code);
		EXPECT_TRUE(describe(o, 200ms).starts_with(c.described)) << describe(o, 200ms);
	}
	/* Its process group goes with it: the child is killed too (gone, or a zombie until reaped). */
	std::string child = "/proc/" + std::to_string(std::atoi(get("child").c_str())) + "/stat";
	auto child_alive = [&] {
		std::ifstream in(child);
		std::string pid, comm, state;
		return in >> pid >> comm >> state && state != "Z";
	};
	for (int i = 0; i < 500 && child_alive(); i++)
		std::this_thread::sleep_for(10ms);
	EXPECT_FALSE(child_alive()) << child;

	RunOutcome o = run_limited({path("hotplug.d/missing")}, {}, 200ms);
	EXPECT_EQ(o.kind, RunOutcome::not_started);
	EXPECT_EQ(describe(o, 1s), "could not be started: No such file or directory");
	EXPECT_EQ(describe({RunOutcome::timed_out, 9}, 30s), "ran past 30 s and was killed");
}

TEST_F(Hotplugs, TheEnvironmentIsOursWithTheEventsAndStdinIsEmpty)
{
	::setenv("HM_TEST_INHERITED", "kept", 1);
	::setenv("IPADDR", "203.0.113.9", 1); /* not the station's: dropped */
	::setenv("ACTION", "stale", 1);
	script("env", "echo \"$HM_TEST_INHERITED $ACTION $MACADDR ${IPADDR-none}\" >" + path("env") +
			      "; if read -r line; then echo input; else echo no-input; fi >>" + path("env"));
	RunOutcome o = run_limited({path("hotplug.d/env")},
				   hotplug_env(event(StationEventCode::offline, "02:00:00:00:00:0A"),
					       std::nullopt),
				   5s);
	::unsetenv("HM_TEST_INHERITED");
	::unsetenv("IPADDR");
	::unsetenv("ACTION");
	EXPECT_TRUE(o.ok());
	EXPECT_EQ(get("env"), "kept offline 02:00:00:00:00:0a none\nno-input\n");
}

TEST_F(Hotplugs, EachEventRunsEveryScriptWhateverTheOthersDoWithTheAddressKnownAtOffline)
{
	put("mac", std::string(hmtest::report_header) +
			   "00:1A:2B:3C:4D:5E 192.168.1.5               10                1               20                2                0\n");
	script("10-first", recorder("first"));
	script("20-fails", "exit 3");
	script("30-hangs", "sleep 100");
	script("40-last", recorder("last"));
	std::ostringstream err;
	Hotplug h(options(300ms), hmctl::ProcDir(dir_.string()), err);

	h.handle(event(StationEventCode::online, "00:1a:2b:3c:4d:5e"));
	/* Forgotten by the module: its offline event still tells its address, once. */
	put("mac", std::string(hmtest::report_header));
	h.handle(event(StationEventCode::offline, "00:1a:2b:3c:4d:5e"));
	h.handle(event(StationEventCode::offline, "00:1a:2b:3c:4d:5e"));
	EXPECT_EQ(get("log"), "first online 00:1a:2b:3c:4d:5e 192.168.1.5\n"
			      "last online 00:1a:2b:3c:4d:5e 192.168.1.5\n"
			      "first offline 00:1a:2b:3c:4d:5e 192.168.1.5\n"
			      "last offline 00:1a:2b:3c:4d:5e 192.168.1.5\n"
			      "first offline 00:1a:2b:3c:4d:5e none\n"
			      "last offline 00:1a:2b:3c:4d:5e none\n");
	std::string e = err.str();
	EXPECT_NE(e.find("hostmeterctl: hotplug: " + path("hotplug.d/20-fails") +
			 " failed with status 3 (online 00:1a:2b:3c:4d:5e)\n"),
		  std::string::npos)
		<< e;
	EXPECT_NE(e.find("hotplug: " + path("hotplug.d/30-hangs") +
			 " ran past 300 ms and was killed (offline 00:1a:2b:3c:4d:5e)\n"),
		  std::string::npos)
		<< e;

	/* Without a report the event still runs, without IPADDR, and says why. */
	fs::remove(dir_ / "mac");
	fs::remove(dir_ / "log");
	fs::remove(dir_ / "hotplug.d" / "30-hangs");
	h.handle(event(StationEventCode::online, "02:00:00:00:00:01"));
	EXPECT_EQ(get("log"), "first online 02:00:00:00:00:01 none\nlast online 02:00:00:00:00:01 none\n");
	EXPECT_NE(err.str().find("no such file"), std::string::npos);
}

TEST_F(Hotplugs, HotplugCallIsRunOncePerEventWithTheSubsystem)
{
	put("mac", std::string(hmtest::report_header) +
			   "00:1A:2B:3C:4D:5E 192.168.1.5 1 1 1 1 0\n");
	put("hotplug-call", "#!/bin/sh\necho \"$1 $ACTION $MACADDR $IPADDR\" >>" + path("log") + "\n",
	    exec_mode);
	script("10-not-run-here", recorder("direct"));
	std::ostringstream err;
	Hotplug h(options(), hmctl::ProcDir(dir_.string()), err);
	h.handle(event(StationEventCode::online, "00:1a:2b:3c:4d:5e"));
	EXPECT_EQ(get("log"), "hostmeter online 00:1a:2b:3c:4d:5e 192.168.1.5\n");
	EXPECT_EQ(err.str(), "");
}

TEST_F(Hotplugs, TheDaemonStoppedTakesTheRunInProgressWithIt)
{
	put("mac", std::string(hmtest::report_header));
	script("10-hangs", "echo $$ >" + path("pid.tmp") + "; mv " + path("pid.tmp") + " " +
				   path("pid") + "; exec sleep 100");
	pid_t daemon = ::fork();
	if (daemon == 0) {
		std::ostringstream err;
		end_runs_on_signals();
		Hotplug h(options(100s), hmctl::ProcDir(dir_.string()), err);
		h.handle(event(StationEventCode::online, "02:00:00:00:00:01"));
		::_exit(0);
	}
	for (int i = 0; i < 1000 && !fs::exists(dir_ / "pid"); i++)
		std::this_thread::sleep_for(10ms);
	std::string run = "/proc/" + std::to_string(std::atoi(get("pid").c_str())) + "/stat";
	auto run_alive = [&] {
		std::ifstream in(run);
		std::string pid, comm, state;
		return in >> pid >> comm >> state && state != "Z";
	};
	ASSERT_TRUE(run_alive()) << run;
	::kill(daemon, SIGTERM);
	int st = 0;
	::waitpid(daemon, &st, 0);
	EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
	for (int i = 0; i < 500 && run_alive(); i++)
		std::this_thread::sleep_for(10ms);
	EXPECT_FALSE(run_alive());
}

using HotplugCommand = hmtest::TempDir;

TEST_F(HotplugCommand, WrongUsage)
{
	struct Case {
		std::vector<std::string> args;
		const char *message;
	} cases[] = {
		{{"events", "--hotplug-dir", "/x"}, "go with --hotplug"},
		{{"events", "--script-timeout", "3"}, "go with --hotplug"},
		{{"events", "--hotplug", "--script-timeout", "0"}, "--script-timeout takes seconds"},
		{{"events", "--hotplug", "--script-timeout", "1m"}, "--script-timeout takes seconds"},
		{{"events", "--hotplug", "--hotplug-dir", ""}, "--hotplug-dir needs a directory"},
	};
	for (const Case &c : cases) {
		hmtest::Outcome o = run(c.args);
		EXPECT_EQ(o.status, 2) << c.message;
		EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
	}
}

} // namespace
