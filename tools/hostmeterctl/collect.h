// SPDX-License-Identifier: GPL-2.0
/*
 * The collector: reads the report every few seconds, turns the counters
 * into per-station traffic, and keeps it in a database in RAM that is
 * committed to persistent storage now and then.
 */
#ifndef HOSTMETERCTL_COLLECT_H
#define HOSTMETERCTL_COLLECT_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>

#include "config.h"
#include "enforce.h"
#include "hotplug.h"
#include "ledger.h"
#include "quota.h"
#include "store.h"
#include "procfs.h"

namespace hmctl {

/*
 * The module forgets a station 61 seconds after its last packet: reading
 * at least that often sees each station's last traffic before its record
 * goes, and sees it gone before it can come back.
 */
inline constexpr int idle_limit_s = 61;
inline constexpr int default_sample_s = 20;
inline constexpr int default_commit_s = 3 * 3600;
/*
 * The live database takes the reads every 15 reads (5 minutes at the
 * default interval): on the router (malta-le-4.4 under QEMU) writing
 * 2,048 stations' three rows and baselines costs about 2 s of CPU, half of
 * it in the kernel, where reading and parsing the report costs 25 ms.
 */
inline constexpr int default_write_reads = 15;
inline constexpr std::string_view default_stored_db = "/var/lib/hostmeter/history.db";

/*
 * The wall clock dates the buckets; the intervals between writes and
 * commits are measured on the monotonic one, which NTP never steps (a
 * router's clock put back a day must not hold the writes back a day).
 */
class Clock {
public:
	virtual ~Clock() = default;
	virtual std::time_t now() = 0;
	virtual std::int64_t elapsed_s() = 0; /* seconds since some fixed point */
};

class SystemClock final : public Clock {
public:
	std::time_t now() override { return std::time(nullptr); }
	std::int64_t elapsed_s() override
	{
		using namespace std::chrono;
		return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
	}
};

struct CollectOptions {
	ProcDir proc;
	std::string live = std::string(default_live_db);     /* in RAM: tmpfs */
	std::string stored = std::string(default_stored_db); /* on flash */
	int sample_s = default_sample_s;
	int commit_s = default_commit_s;
	int write_s = default_write_reads * default_sample_s;
	int month_start_day = 1;
	Retention keep;
	std::string dev = "br-lan"; /* where the station events come from */
	std::string config = default_config_path(); /* the quotas, and the blocks they make */
	/* Where the quotas' notices go; no call: the directory's scripts only (tests). */
	HotplugOptions hotplug;
};

class Collector {
public:
	/*
	 * Opens the live database. When it is not there (the router
	 * rebooted), it is restored from the stored one first, if any.
	 */
	static Result<Collector> start(const CollectOptions &opts, Clock &clock, std::ostream &log);

	/* One read of the report, recorded. Not loaded: every station is gone. */
	Status sample();
	/*
	 * The module forgot the station (its offline event): a record that
	 * shows it from now on is a new one, counted whole, even one that
	 * has already moved more than the old one had.
	 */
	void station_gone(const EtherAddr &mac)
	{
		if (baselines_.erase(mac))
			pending_.baselines().gone.insert(mac);
	}
	/* What the reads since the last write added, into the live database. */
	Status write();
	bool commit_due() const { return clock_->elapsed_s() - committed_ >= opts_.commit_s; }
	Status commit(const std::function<void()> &before_rename = {});

	/* Whether the configuration holds a quota, as the last read found it. */
	bool has_quotas() const { return !quotas_.empty(); }

	/* Station lines of the report left out so far, each read's counted. */
	std::uint64_t skipped_lines() const { return skipped_lines_; }

	/* The store with every read so far in it. */
	Store &store()
	{
		(void)write();
		return store_;
	}

private:
	Collector(const CollectOptions &opts, Clock &clock, std::ostream &log, Store history,
		  Baselines baselines)
		: opts_(opts), clock_(&clock), log_(&log), store_(std::move(history)),
		  baselines_(std::move(baselines)), committed_(clock.elapsed_s()), written_(committed_),
		  enforcer_(opts.config, opts.proc, log,
			    [hotplug = opts.hotplug, &log](const QuotaNotice &n) { notify(hotplug, n, log); })
	{
	}
	/* The configuration again when its file changed; false: no quota. */
	bool load_quotas();
	/* The quotas' use charged with this read's deltas, and acted on. */
	Status allowances(const std::vector<Delta> &deltas, const std::vector<Station> &stations, std::time_t now);
	/* The hotplug scripts of n (the collector is moved: nothing of this in it). */
	static void notify(const HotplugOptions &hotplug, const QuotaNotice &n, std::ostream &log);
	Rules rules() const;

	CollectOptions opts_;
	Clock *clock_;
	std::ostream *log_;
	Store store_;
	Baselines baselines_;
	Pending pending_;
	std::int64_t committed_; /* on the clock's elapsed_s */
	std::int64_t written_;
	std::optional<bool> loaded_; /* as the last read found the module */
	bool skipping_ = false; /* the last read left a line out: logged already */
	std::uint64_t skipped_lines_ = 0;
	Enforcer enforcer_;
	std::optional<ConfigFile> file_;
	std::vector<QuotaConfig> quotas_;
	struct timespec config_mtime_ = {};
	off_t config_size_ = -1;
	bool config_bad_ = false; /* its error logged already */
	std::string quota_error_; /* the last pass's, logged once */
	bool had_quotas_ = false;
};

/* Samples until SIGTERM or SIGINT, then commits; the daemon of `collect`. */
int run_collector(const CollectOptions &opts, std::ostream &log);

} // namespace hmctl

#endif
