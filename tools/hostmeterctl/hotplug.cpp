// SPDX-License-Identifier: GPL-2.0
#include "hotplug.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace hmctl {
namespace {

bool executable_file(const std::string &path)
{
	struct stat st {};
	return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
	       ::access(path.c_str(), X_OK) == 0;
}

/* Our environment without the names env sets, then env. */
std::vector<std::string> merged_env(const std::vector<std::string> &env)
{
	auto name_of = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
	std::vector<std::string> out;
	for (char **e = environ; e && *e; e++) {
		std::string_view kv(*e);
		bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string &n) {
			return name_of(n) == name_of(kv);
		});
		/* A stale address or name from our own environment must not pass for the station's. */
		if (!replaced && name_of(kv) != "IPADDR" && name_of(kv) != "NAME" &&
		    name_of(kv) != "GROUP")
			out.emplace_back(kv);
	}
	out.insert(out.end(), env.begin(), env.end());
	return out;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
	std::vector<char *> out;
	for (std::string &s : v)
		out.push_back(s.data());
	out.push_back(nullptr);
	return out;
}

/* The process group of the run in progress, for a signal that ends us. */
volatile std::sig_atomic_t running_group = 0;
static_assert(sizeof(std::sig_atomic_t) >= sizeof(pid_t));

extern "C" void end_with_the_run(int sig)
{
	if (running_group > 0)
		::kill(-static_cast<pid_t>(running_group), SIGKILL);
	::signal(sig, SIG_DFL);
	::raise(sig);
}

std::string_view action_of(StationEventCode code)
{
	return code == StationEventCode::online ? "online" : "offline";
}

} // namespace

std::vector<std::string> hotplug_env(const StationEvent &event, std::optional<Ipv4Addr> ip,
				     const std::string &name, const std::string &group)
{
	std::vector<std::string> env = {"ACTION=" + std::string(action_of(event.code)),
					"MACADDR=" + event.mac.lower()};
	if (ip)
		env.push_back("IPADDR=" + ip->str());
	/* Names are kept free of control characters (names.h): one line each. */
	if (!name.empty())
		env.push_back("NAME=" + name);
	if (!group.empty())
		env.push_back("GROUP=" + group);
	return env;
}

std::vector<std::vector<std::string>> hotplug_commands(const HotplugOptions &opts)
{
	if (!opts.dir_only && executable_file(opts.call))
		return {{opts.call, "hostmeter"}};
	std::vector<std::string> names;
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator(opts.dir, ec)) {
		std::string name = entry.path().filename().string();
		if (!name.starts_with(".") && executable_file(entry.path().string()))
			names.push_back(name);
	}
	std::sort(names.begin(), names.end());
	std::vector<std::vector<std::string>> out;
	for (const std::string &n : names)
		out.push_back({opts.dir + "/" + n});
	return out;
}

RunOutcome run_limited(const std::vector<std::string> &argv, const std::vector<std::string> &env,
		       std::chrono::milliseconds timeout)
{
	std::vector<std::string> args = argv;
	std::vector<std::string> envs = merged_env(env);
	std::vector<char *> c_args = c_strings(args);
	std::vector<char *> c_envs = c_strings(envs);

	posix_spawn_file_actions_t files;
	posix_spawnattr_t attr;
	::posix_spawn_file_actions_init(&files);
	::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	::posix_spawnattr_init(&attr);
	/* Its own group, to be killed whole; the signals we handle as they start out. */
	sigset_t none, ours;
	::sigemptyset(&none);
	::sigemptyset(&ours);
	for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP})
		::sigaddset(&ours, sig);
	::posix_spawnattr_setsigmask(&attr, &none);
	::posix_spawnattr_setsigdefault(&attr, &ours);
	::posix_spawnattr_setpgroup(&attr, 0);
	::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
						  POSIX_SPAWN_SETSIGDEF);
	pid_t pid = -1;
	int err = ::posix_spawn(&pid, c_args[0], &files, &attr, c_args.data(), c_envs.data());
	::posix_spawn_file_actions_destroy(&files);
	::posix_spawnattr_destroy(&attr);
	if (err != 0)
		return {RunOutcome::not_started, err};
	running_group = pid;
	struct Clear {
		~Clear() { running_group = 0; }
	} clear;

	using clock = std::chrono::steady_clock;
	const auto deadline = clock::now() + timeout;
	/* Polled: a wait that can time out needs no signal handler this way, on any kernel. */
	auto nap = std::chrono::milliseconds(1);
	int status = 0;
	for (;;) {
		pid_t r = ::waitpid(pid, &status, WNOHANG);
		if (r == pid)
			break;
		if (r < 0 && errno != EINTR)
			return {RunOutcome::not_started, errno};
		if (clock::now() >= deadline) {
			::kill(-pid, SIGKILL);
			while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
			}
			return {RunOutcome::timed_out, SIGKILL};
		}
		std::this_thread::sleep_for(nap);
		nap = std::min(nap * 2, std::chrono::milliseconds(50));
	}
	if (WIFSIGNALED(status))
		return {RunOutcome::signalled, WTERMSIG(status)};
	return {RunOutcome::exited, WEXITSTATUS(status)};
}

std::string describe(const RunOutcome &o, std::chrono::milliseconds timeout)
{
	switch (o.kind) {
	case RunOutcome::exited:
		return o.code == 0 ? "succeeded" : "failed with status " + std::to_string(o.code);
	case RunOutcome::signalled:
		return "was killed by signal " + std::to_string(o.code);
	case RunOutcome::timed_out: {
		auto ms = timeout.count();
		std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
						   : std::to_string(ms) + " ms";
		return "ran past " + limit + " and was killed";
	}
	case RunOutcome::not_started:
		return std::string("could not be started: ") + std::strerror(o.code);
	}
	return "";
}

void end_runs_on_signals()
{
	struct sigaction sa {};
	sa.sa_handler = end_with_the_run;
	::sigemptyset(&sa.sa_mask);
	for (int sig : {SIGTERM, SIGINT, SIGHUP})
		::sigaction(sig, &sa, nullptr);
}

void Hotplug::learn()
{
	auto text = read_file(proc_.mac());
	if (!text) {
		err_ << "hostmeterctl: hotplug: " << text.error() << " (no IPADDR)\n" << std::flush;
		return;
	}
	auto stations = parse_report(*text);
	if (!stations) {
		err_ << "hostmeterctl: hotplug: " << proc_.mac() << ": " << stations.error()
		     << " (no IPADDR)\n"
		     << std::flush;
		return;
	}
	for (const Station &s : *stations)
		known_[s.mac] = s.ip;
}

void Hotplug::handle(const StationEvent &event)
{
	learn();
	std::optional<Ipv4Addr> ip;
	if (auto it = known_.find(event.mac); it != known_.end()) {
		ip = it->second;
		if (event.code == StationEventCode::offline)
			known_.erase(it);
	}
	StationNames n = read_names(names_);
	std::vector<std::string> env =
		hotplug_env(event, ip, name_of(n.names, event.mac), name_of(n.groups, event.mac));
	for (const std::vector<std::string> &cmd : hotplug_commands(opts_)) {
		RunOutcome o = run_limited(cmd, env, opts_.timeout);
		if (!o.ok())
			err_ << "hostmeterctl: hotplug: " << cmd[0] << " " << describe(o, opts_.timeout)
			     << " (" << action_of(event.code) << " " << event.mac.lower() << ")\n"
			     << std::flush;
	}
}

} // namespace hmctl
