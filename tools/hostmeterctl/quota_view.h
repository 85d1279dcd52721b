// SPDX-License-Identifier: GPL-2.0
/*
 * What the views (list, top, metrics, the page, the rpcd plugin) show of
 * the allowances and the history beside the live counters: each quota's
 * state, the worst quota of each station, and per station its use today
 * and this month. The module's own counters restart after a station's idle
 * minute; the history's buckets do not, so a day's use comes from them.
 * Needs the SQLite build; without it there is nothing to show.
 */
#ifndef HOSTMETERCTL_QUOTA_VIEW_H
#define HOSTMETERCTL_QUOTA_VIEW_H

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "addr.h"
#include "result.h"

namespace hmctl {

/* The states in the order of how bad they are: a station shows its worst. */
enum class QuotaLevel { ok = 0, warned = 1, exceeded = 2, blocked = 3 };
std::string_view quota_level_name(QuotaLevel level);

struct QuotaView {
	std::string target;	     /* aa:bb:..., group:NAME or unknown */
	QuotaLevel state = QuotaLevel::ok;
	std::uint64_t used = 0;	     /* in the current period, as its direction counts */
	std::uint64_t limit = 0;
	std::uint64_t allowed = 0;   /* the limit and this period's bonus */
	std::time_t period_end = 0;  /* 0: not known while the clock is not set */
	std::vector<EtherAddr> members;
};

/* The history's bytes of one station since the start of a day or month. */
struct UseSince {
	std::uint64_t up_bytes = 0;
	std::uint64_t down_bytes = 0;
};

struct StationUse {
	UseSince today;
	UseSince month; /* from the month's first day as the history counts months */
};

struct Views {
	std::vector<QuotaView> quotas; /* empty: no quota is configured */
	/* Per station that counts for a quota: the index of its worst one. */
	std::map<EtherAddr, std::size_t> worst;
	std::map<EtherAddr, StationUse> use; /* only when asked for */

	const QuotaView *worst_of(const EtherAddr &mac) const
	{
		auto it = worst.find(mac);
		return it == worst.end() ? nullptr : &quotas[it->second];
	}
};

/*
 * The views at now, from the configuration at config and the collector's
 * database at db (read-only; a missing file has recorded nothing yet):
 * the quotas' states with stations as the known ones, and with use, each
 * station's history today and this month.
 */
Result<Views> read_views(const std::string &config, const std::string &db,
			 const std::vector<EtherAddr> &stations, std::time_t now, bool use);

/* The worst of a station's quotas: the worse state, then the larger share used. */
std::map<EtherAddr, std::size_t> worst_quotas(const std::vector<QuotaView> &quotas);

/* ", \"quota\": {...}" for a station that counts for a quota, else nothing. */
std::string quota_json(const QuotaView *q);
/* ", \"today\": {...}, \"month\": {...}" for a station the history has, else nothing. */
std::string use_json(const Views &views, const EtherAddr &mac);

} // namespace hmctl

#endif
