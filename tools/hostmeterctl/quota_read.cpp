// SPDX-License-Identifier: GPL-2.0
/* The views' reads of the configuration, the ledger and the history (SQLite build). */
#include <algorithm>
#include <sys/stat.h>

#include "config.h"
#include "ledger.h"
#include "quota.h"
#include "quota_view.h"
#include "report.h"
#include "store.h"

namespace hmctl {
namespace {

QuotaLevel level_of(QuotaState state)
{
	switch (state) {
	case QuotaState::warned:
		return QuotaLevel::warned;
	case QuotaState::exceeded:
		return QuotaLevel::exceeded;
	case QuotaState::blocked:
		return QuotaLevel::blocked;
	case QuotaState::ok:
		break;
	}
	return QuotaLevel::ok;
}

/* Per station, the buckets of level from the one that holds now. */
Status add_use(Store &store, Level level, std::time_t now, int month_start_day,
	       std::map<EtherAddr, StationUse> &use)
{
	Query q;
	q.level = level;
	q.since = bucket_start(level, now, month_start_day);
	auto buckets = store.query(q);
	if (!buckets)
		return Failure{buckets.error()};
	for (const Bucket &b : *buckets) {
		UseSince &u = level == Level::day ? use[b.mac].today : use[b.mac].month;
		u.up_bytes += b.c.up_bytes;
		u.down_bytes += b.c.down_bytes;
	}
	return ok();
}

} // namespace

Result<Views> read_views(const std::string &config, const std::string &db,
			 const std::vector<EtherAddr> &stations, std::time_t now, bool use)
{
	auto file = load_config(config);
	if (!file)
		return Failure{file.error()};
	auto quotas = quotas_of(*file);
	if (!quotas)
		return Failure{quotas.error()};
	Views v;
	if (quotas->empty() && !use)
		return v;

	std::optional<Store> store;
	/* No file: no collector has written yet, so nothing is used. */
	if (struct stat st; ::stat(db.c_str(), &st) == 0) {
		auto d = Db::open(db, Db::Mode::read_only);
		if (!d)
			return Failure{d.error()};
		auto s = Store::open(std::move(*d), Db::Mode::read_only);
		if (!s)
			return Failure{s.error()};
		store.emplace(std::move(*s));
	}

	std::map<std::string, Account, std::less<>> accounts;
	if (store && !quotas->empty()) {
		Ledger ledger(store->db());
		auto a = ledger.accounts();
		if (!a)
			return Failure{a.error()};
		accounts = std::move(*a);
	}
	/*
	 * The configured stations count as known too: a blocked member sends
	 * nothing, so the module soon forgets it, and its group's quota is
	 * blocked all the same.
	 */
	std::vector<EtherAddr> known = stations;
	for (const StationConfig &c : file->stations())
		if (std::find(known.begin(), known.end(), c.mac) == known.end())
			known.push_back(c.mac);
	for (const QuotaStatus &s : quota_status(*file, *quotas, accounts, known, now))
		v.quotas.push_back({s.quota.target, level_of(s.state), s.used, s.quota.limit, s.allowed(),
				    s.period.known() ? s.period.end : 0, s.members});
	v.worst = worst_quotas(v.quotas);

	if (use && store) {
		/* The month as the collector buckets it (its --month-start, from the same option). */
		int month_start = 1;
		if (auto m = parse_u64(file->main_option("month_start", "1")); m && *m >= 1 && *m <= 28)
			month_start = static_cast<int>(*m);
		for (Level level : {Level::day, Level::month})
			if (auto st = add_use(*store, level, now, month_start, v.use); !st)
				return Failure{st.error()};
	}
	return v;
}

} // namespace hmctl
