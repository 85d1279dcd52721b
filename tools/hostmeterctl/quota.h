// SPDX-License-Identifier: GPL-2.0
/*
 * Allowances as the owner sets them: per target (a station's address,
 * group:NAME or unknown, every station with no configuration of its own)
 * a limit of bytes per period, kept beside the stations in the router's
 * configuration:
 *
 *   config quota
 *           option target 'group:kids'
 *           option limit '5000000000'     # bytes; 5G or 4GiB read as well
 *           option period 'day'           # day, week or month
 *           option reset_day '1'          # a month's day 1 to 31, a week's mon to sun
 *           option reset_hour '0'
 *           option dir 'total'            # total, down or up
 *           option warn '80,90'           # percents
 *           option action 'block'         # block or notify
 *           option unblock_until '1798765200' # let on though used up, until then
 *
 * The state of each, its use against the limit, comes from the ledger.
 */
#ifndef HOSTMETERCTL_QUOTA_H
#define HOSTMETERCTL_QUOTA_H

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addr.h"
#include "config.h"
#include "ledger.h"
#include "period.h"
#include "result.h"

namespace hmctl {

inline constexpr std::string_view unknown_target = "unknown";
inline constexpr std::string_view group_prefix = "group:";

/* A target as typed (a MAC in any usual form, group:NAME, unknown) in its kept form. */
Result<std::string> parse_quota_target(std::string_view text);
std::optional<EtherAddr> target_station(std::string_view target);
/* The group's name, or empty when target is no group. */
std::string_view target_group(std::string_view target);

enum class QuotaDir { total, down, up };
enum class QuotaAction { block, notify };

std::optional<QuotaDir> parse_quota_dir(std::string_view text);
std::string_view quota_dir_name(QuotaDir dir);
std::optional<QuotaAction> parse_quota_action(std::string_view text);
std::string_view quota_action_name(QuotaAction action);
/* "80" or "50,80,95": percents 1 to 100, ascending, at most eight. */
Result<std::vector<int>> parse_warn(std::string_view text);

struct QuotaConfig {
	std::string target;
	std::uint64_t limit = 0;
	PeriodRule rule;
	QuotaDir dir = QuotaDir::total;
	std::vector<int> warn;
	QuotaAction action = QuotaAction::block;
	std::int64_t unblock_until = 0; /* seconds since the epoch; 0: none */

	bool operator==(const QuotaConfig &) const = default;
};

/* The file's quota sections, checked; an error names the line. */
Result<std::vector<QuotaConfig>> quotas_of(const ConfigFile &file);
/* Sets target's quota (made, or changed in place). */
void put_quota(ConfigFile &file, const QuotaConfig &q);
void remove_quota(ConfigFile &file, std::string_view target);

/* The bytes of a use that count under dir. */
std::uint64_t counted(const Use &use, QuotaDir dir);

/*
 * The targets a station's bytes count for, each with a quota: its own, its
 * group's, or unknown when the configuration holds nothing of it.
 */
std::vector<std::string> targets_of(const EtherAddr &mac, const ConfigFile &file,
				    const std::vector<QuotaConfig> &quotas);

/*
 * targets_of for many stations: the quotas indexed by target once, so that
 * each station costs a lookup or two, not a walk of every quota (2,048
 * stations by 100 quotas at every read of the collector).
 */
class QuotaTargets {
public:
	explicit QuotaTargets(const std::vector<QuotaConfig> &quotas);
	/* The same targets in the same order as targets_of; file is the one the quotas came from. */
	void of(const EtherAddr &mac, const ConfigFile &file, std::vector<std::string> &out) const;
	/* The same as places in the quotas given. */
	void indices(const EtherAddr &mac, const ConfigFile &file, std::vector<std::size_t> &out) const;
	std::vector<std::string> of(const EtherAddr &mac, const ConfigFile &file) const
	{
		std::vector<std::string> out;
		of(mac, file, out);
		return out;
	}

private:
	std::vector<std::string> targets_;		   /* the quotas' targets, in their order */
	std::map<EtherAddr, std::size_t> own_;		   /* a station's own quota */
	std::map<std::string, std::size_t, std::less<>> group_; /* by the group's name */
	std::optional<std::size_t> unknown_;
};

enum class QuotaState { ok, warned, exceeded, blocked };
std::string_view quota_state_name(QuotaState state);

struct QuotaStatus {
	QuotaConfig quota;
	Period period;		   /* the current one at now */
	std::uint64_t used = 0;	   /* in the current period, as quota.dir counts */
	std::uint64_t bonus = 0;   /* extra bytes for the current period */
	QuotaState state = QuotaState::ok;
	int warned_at = 0;	   /* the highest warn percent reached, 0: none */
	std::vector<EtherAddr> members; /* known stations that count for it */

	std::uint64_t allowed() const;	/* limit plus bonus, at most the largest limit */
	std::uint64_t left() const { return used < allowed() ? allowed() - used : 0; }
	bool used_up() const { return used >= allowed(); }
	/* Its members are stopped now: used up, blocking, not let on by unblock. */
	bool stops(std::time_t now) const
	{
		return used_up() && quota.action == QuotaAction::block && !(quota.unblock_until > now);
	}
};

/*
 * Each quota's status at now from the ledger's accounts (by target) and
 * the known stations. A used-up quota is blocked when its action blocks
 * and it is in force for one of its members (a remembered block); a
 * target with no account yet has used nothing.
 */
std::vector<QuotaStatus> quota_status(const ConfigFile &file, const std::vector<QuotaConfig> &quotas,
				      const std::map<std::string, Account, std::less<>> &accounts,
				      const std::vector<EtherAddr> &stations, std::time_t now);

} // namespace hmctl

#endif
