// SPDX-License-Identifier: GPL-2.0
/*
 * What quota's verbs do, for the command line and rpcd alike: each change
 * is made in the configuration or the ledger and acted on at once (pools
 * and blocks), not at the collector's next read.
 */
#ifndef HOSTMETERCTL_QUOTA_COMMAND_H
#define HOSTMETERCTL_QUOTA_COMMAND_H

#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "procfs.h"
#include "quota.h"
#include "result.h"

namespace hmctl {

struct QuotaPlace {
	std::string config;
	ProcDir proc;
	std::string db;	   /* the collector's live database */
	std::ostream *log; /* what a change did: a block lifted */
};

/* quota set's options as typed; nullopt: not given. */
struct QuotaOptions {
	std::optional<std::string> period, reset_day, reset_hour, dir, warn, action;
};

Result<QuotaConfig> quota_from(std::string_view target, std::string_view limit, const QuotaOptions &o);
Result<std::vector<QuotaStatus>> quota_statuses(const QuotaPlace &place, std::time_t now);
/* As quota list --json prints it. */
std::string quota_status_json(const std::vector<QuotaStatus> &statuses);

Status quota_set(const QuotaPlace &place, const QuotaConfig &q, std::time_t now);
Status quota_bonus(const QuotaPlace &place, std::string_view target, std::uint64_t bytes, std::time_t now);
Status quota_unblock(const QuotaPlace &place, std::string_view target, std::optional<std::int64_t> for_s,
		     std::time_t now);
Status quota_reset(const QuotaPlace &place, std::string_view target, std::time_t now);
Status quota_clear(const QuotaPlace &place, std::string_view target, std::time_t now);

} // namespace hmctl

#endif
