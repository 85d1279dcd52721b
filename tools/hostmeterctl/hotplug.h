// SPDX-License-Identifier: GPL-2.0
/*
 * Station events handed to scripts, as OpenWrt hands its hotplug events:
 * "hotplug-call hostmeter" where it exists, which runs the scripts of
 * /etc/hotplug.d/hostmeter/ itself, or else each executable of a
 * directory in name order. The event goes in the environment: ACTION
 * (online or offline), MACADDR (lower case, colon form) and IPADDR when
 * the station's address is known. Each run has a time limit; one that
 * fails or hangs is reported and the next event is handled all the same.
 */
#ifndef HOSTMETERCTL_HOTPLUG_H
#define HOSTMETERCTL_HOTPLUG_H

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "addr.h"
#include "events.h"
#include "names.h"
#include "procfs.h"
#include "report.h"

namespace hmctl {

struct HotplugOptions {
	std::string call = "/sbin/hotplug-call";
	std::string dir = "/etc/hotplug.d/hostmeter";
	bool dir_only = false; /* the directory's scripts even where hotplug-call exists */
	std::chrono::milliseconds timeout{30000}; /* for each run */
};

/* ACTION=..., MACADDR=..., IPADDR=... (when ip is known), NAME=... and GROUP=... (when set) */
std::vector<std::string> hotplug_env(const StationEvent &event, std::optional<Ipv4Addr> ip,
				     const std::string &name = {}, const std::string &group = {});

/* What one event runs: {call, "hostmeter"}, or each executable of dir by name. */
std::vector<std::vector<std::string>> hotplug_commands(const HotplugOptions &opts);

struct RunOutcome {
	enum Kind { exited, signalled, timed_out, not_started } kind;
	int code = 0; /* exit status, signal number, or errno */
	bool ok() const { return kind == exited && code == 0; }
};

/*
 * argv with the environment given added to ours (replacing the same
 * names) and stdin on /dev/null, in a process group of its own, which is
 * killed when timeout has passed.
 */
RunOutcome run_limited(const std::vector<std::string> &argv, const std::vector<std::string> &env,
		       std::chrono::milliseconds timeout);

/*
 * SIGTERM, SIGINT and SIGHUP end us as before, and the run in progress
 * with us (its group is killed first): for the daemon, whose service
 * manager stops it with SIGTERM.
 */
void end_runs_on_signals();

/* "failed with status 3", "was killed by signal 9", "ran past 2 s and was killed", ... */
std::string describe(const RunOutcome &o, std::chrono::milliseconds timeout);

class Hotplug {
public:
	Hotplug(HotplugOptions opts, ProcDir proc, std::ostream &err, NameSources names = {})
		: opts_(std::move(opts)), proc_(std::move(proc)), err_(err), names_(std::move(names))
	{
	}

	/*
	 * Learns the addresses of the stations listed now, so that an offline
	 * event, which comes when the station has left the report, still has
	 * the address it had.
	 */
	void learn();

	/* Runs the scripts for one event; what failed is written to err. */
	void handle(const StationEvent &event);

private:
	HotplugOptions opts_;
	ProcDir proc_;
	std::ostream &err_;
	NameSources names_;
	std::map<EtherAddr, Ipv4Addr> known_;
};

} // namespace hmctl

#endif
