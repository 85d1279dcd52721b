// SPDX-License-Identifier: GPL-2.0
/*
 * The allowances acted on: their pools written into the module, which
 * stops a member within a packet of the end; a remembered block (why:
 * quota) for each member of a used-up quota that blocks, so that the stop
 * holds across a reload and a reboot; the block lifted when the quota is
 * no longer used up (its period reset, a bonus, a raised limit, unblock,
 * clear); and the notices of warnings, of the end and of a reset.
 *
 * How quotas map onto the module's pools, where a station is in at most
 * one: each quota that blocks has a pool, holding what is left of it. A
 * station that counts for two (its own and its group's) is in the pool of
 * the one with less left, so the nearer end stops it within a packet; the
 * other learns of its bytes at each read, and every read sets every pool
 * again from the ledger. The module counts both ways: a quota of one
 * direction (dir down or up) is held as what is left of that direction,
 * so the pool may run out early by the other direction's bytes of one
 * read interval; the next read finds it not used up and gives it back.
 */
#ifndef HOSTMETERCTL_ENFORCE_H
#define HOSTMETERCTL_ENFORCE_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "addr.h"
#include "config.h"
#include "pools.h"
#include "procfs.h"
#include "quota.h"

namespace hmctl {

/* The largest pool the module takes (2^62 bytes). */
inline constexpr std::int64_t max_pool_bytes = std::int64_t{1} << 62;

/* The pools that statuses call for at now, with their members; ids: each pool's target. */
Pools plan_pools(const std::vector<QuotaStatus> &statuses, std::time_t now,
		 std::map<std::string, std::uint32_t, std::less<>> *ids = nullptr);

/* quota-warn, quota-exceeded or quota-reset, for one member of a quota. */
struct QuotaNotice {
	std::string action;
	EtherAddr mac;
	std::string name;
	std::string target;
	std::uint64_t used = 0;
	std::uint64_t limit = 0; /* with the bonus */
	int percent = 0;

	bool operator==(const QuotaNotice &) const = default;
};

/* ACTION, MACADDR, NAME (when named), TARGET, USED, LIMIT, PERCENT */
std::vector<std::string> notice_env(const QuotaNotice &n);

class Enforcer {
public:
	using Notify = std::function<void(const QuotaNotice &)>;

	/*
	 * A collector's first pass comes right after its first read, so it
	 * gives back what its ledger has left to every used-up pool (a reset
	 * while it was stopped); a command's ledger may be a read behind, so
	 * its pass (one_shot) gives back only what the command changed.
	 */
	Enforcer(std::string config, ProcDir proc, std::ostream &log, Notify notify = {}, bool one_shot = false)
		: config_(std::move(config)), proc_(std::move(proc)), log_(&log), notify_(std::move(notify)),
		  one_shot_(one_shot)
	{
	}

	/*
	 * One pass at now over the quotas' statuses: the pools written, the
	 * blocks made and lifted, a notice for every threshold crossed since
	 * the last pass. The first pass only learns what was crossed before it
	 * (a restarted collector says nothing twice). A pool is set only where
	 * the ledger has less left than the module (pool_writes), but a
	 * command's change is in force: adjust, by target, moves the pool by
	 * what the change moved the allowance (the command's ledger may be a
	 * read behind the module's count), and force sets the targets' pools
	 * from the ledger (a reset). reflected (Ledger::reflected), when
	 * given, is the allowance each pool was last set for: a pool whose
	 * allowance changed since is moved by the change, and it is brought
	 * up to date.
	 */
	Status pass(const ConfigFile &file, const std::vector<QuotaStatus> &statuses, std::time_t now,
		    const std::map<std::string, std::int64_t, std::less<>> &adjust = {},
		    const std::vector<std::string> &force = {},
		    std::map<std::string, std::uint64_t, std::less<>> *reflected = nullptr);

	/* From now on a quota seen for the first time is new: what it has crossed is told. */
	void prime() { primed_ = true; }

private:
	Status blocks(const ConfigFile &file, const std::vector<QuotaStatus> &statuses, std::time_t now);
	void notices(const QuotaStatus &s, std::time_t now);
	void tell(const QuotaStatus &s, std::string_view action, int percent);

	std::string config_;
	ProcDir proc_;
	std::ostream *log_;
	Notify notify_;
	bool one_shot_;
	bool primed_ = false;
	const ConfigFile *file_ = nullptr;
	std::map<std::string, int, std::less<>> reached_; /* the percent announced, 100: used up */
	std::map<std::string, Period, std::less<>> periods_;
};

} // namespace hmctl

#endif
