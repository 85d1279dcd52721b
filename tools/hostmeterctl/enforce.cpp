// SPDX-License-Identifier: GPL-2.0
#include "enforce.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "blocks.h"

namespace hmctl {
namespace {

std::int64_t pool_bytes(std::uint64_t left)
{
	return left > static_cast<std::uint64_t>(max_pool_bytes) ? max_pool_bytes : static_cast<std::int64_t>(left);
}

/* The highest of warn percents (or 100, used up) that s has reached. */
int reached(const QuotaStatus &s)
{
	return s.used_up() ? 100 : s.warned_at;
}

} // namespace

Pools plan_pools(const std::vector<QuotaStatus> &statuses, std::time_t now,
		 std::map<std::string, std::uint32_t, std::less<>> *ids)
{
	Pools p;
	/* Each member's nearest pool: its bytes left, then its id. */
	std::map<EtherAddr, std::pair<std::int64_t, std::uint32_t>> nearest;
	for (const QuotaStatus &s : statuses) {
		if (s.quota.action != QuotaAction::block || (s.used_up() && !s.stops(now)))
			continue;
		const std::uint32_t id = pool_id(s.quota.target, p.left);
		const std::int64_t left = pool_bytes(s.left());
		p.left[id] = left;
		if (ids)
			(*ids)[s.quota.target] = id;
		for (const EtherAddr &m : s.members) {
			auto [it, made] = nearest.try_emplace(m, left, id);
			if (!made && left < it->second.first)
				it->second = {left, id};
		}
	}
	/* In order: each taken at the end, without a search. */
	for (const auto &[m, pool] : nearest)
		p.member.emplace_hint(p.member.end(), m, pool.second);
	return p;
}

std::vector<std::string> notice_env(const QuotaNotice &n)
{
	std::vector<std::string> env = {"ACTION=" + n.action, "MACADDR=" + n.mac.lower()};
	if (!n.name.empty())
		env.push_back("NAME=" + n.name);
	env.push_back("TARGET=" + n.target);
	env.push_back("USED=" + std::to_string(n.used));
	env.push_back("LIMIT=" + std::to_string(n.limit));
	env.push_back("PERCENT=" + std::to_string(n.percent));
	return env;
}

void Enforcer::tell(const QuotaStatus &s, std::string_view action, int percent)
{
	*log_ << "hostmeterctl: quota " << s.quota.target << ": " << action << " at " << percent << "%, "
	      << s.used << " of " << s.allowed() << " bytes\n";
	if (!notify_)
		return;
	for (const EtherAddr &m : s.members) {
		const StationConfig *c = file_->find(m);
		notify_({std::string(action), m, c ? c->name : "", s.quota.target, s.used, s.allowed(), percent});
	}
}

void Enforcer::notices(const QuotaStatus &s, std::time_t now)
{
	const std::string &t = s.quota.target;
	int &was = reached_[t];
	Period &period = periods_[t];
	const int now_at = reached(s);
	const int pct = s.allowed() ? static_cast<int>(std::min<std::uint64_t>(
					      s.used / std::max<std::uint64_t>(s.allowed() / 100, 1), 999))
				    : 100;
	if (primed_ && period.known() && s.period.known() && s.period.start > period.start &&
	    clock_is_set(now)) {
		tell(s, "quota-reset", pct);
		was = 0;
	}
	period = s.period;
	if (primed_) {
		for (int w : s.quota.warn)
			if (w > was && w <= now_at && w < 100)
				tell(s, "quota-warn", w);
		if (now_at == 100 && was < 100)
			tell(s, "quota-exceeded", 100);
	}
	/* A bonus or a raised limit brings it back under: its thresholds count again. */
	was = now_at;
}

Status Enforcer::blocks(const ConfigFile &file, const std::vector<QuotaStatus> &statuses, std::time_t now)
{
	std::vector<std::string> stopping;
	for (const QuotaStatus &s : statuses) {
		if (!s.stops(now))
			continue;
		stopping.push_back(s.quota.target);
		for (const EtherAddr &m : s.members) {
			const StationConfig *c = file.find(m);
			if (c && c->denied_at(now))
				continue;
			if (auto st = remember_deny(config_, proc_, m, now, 0, nullptr, BlockWhy::quota); !st)
				return st;
			*log_ << "hostmeterctl: " << m.str() << " blocked: the quota of " << s.quota.target
			      << " is used up\n";
		}
	}
	std::vector<QuotaConfig> quotas;
	for (const QuotaStatus &s : statuses)
		quotas.push_back(s.quota);
	const QuotaTargets index(quotas);
	for (const StationConfig &c : file.stations()) {
		if (!c.deny_quota || !c.denied_at(now))
			continue;
		bool stopped = false;
		for (const std::string &t : index.of(c.mac, file))
			stopped = stopped || std::count(stopping.begin(), stopping.end(), t);
		if (stopped)
			continue;
		if (auto st = remember_allow(config_, proc_, c.mac); !st)
			return st;
		*log_ << "hostmeterctl: " << c.mac.str() << " let on: no quota of it is used up\n";
	}
	return ok();
}

Status Enforcer::pass(const ConfigFile &file, const std::vector<QuotaStatus> &statuses, std::time_t now,
		      const std::map<std::string, std::int64_t, std::less<>> &given,
		      const std::vector<std::string> &force,
		      std::map<std::string, std::uint64_t, std::less<>> *reflected)
{
	/* A change of allowance that no one has moved its pool by yet; a pool in force is set whole. */
	auto adjust = given;
	if (reflected)
		for (const QuotaStatus &s : statuses)
			if (auto r = reflected->find(s.quota.target);
			    r != reflected->end() && r->second != s.allowed() && !adjust.count(s.quota.target) &&
			    std::find(force.begin(), force.end(), s.quota.target) == force.end())
				adjust[s.quota.target] =
					static_cast<std::int64_t>(std::min<std::uint64_t>(s.allowed(), max_pool_bytes)) -
					static_cast<std::int64_t>(std::min<std::uint64_t>(r->second, max_pool_bytes));
	file_ = &file;
	Status result = ok();
	auto have = read_pools(proc_);
	if (!have) {
		result = Failure{have.error()};
	} else if (struct stat sb; ::stat(proc_.allowance().c_str(), &sb) == 0) {
		std::map<std::string, std::uint32_t, std::less<>> ids;
		Pools want = plan_pools(statuses, now, &ids);
		std::set<std::uint32_t> forced;
		for (const std::string &target : force)
			if (auto id = ids.find(target); id != ids.end())
				forced.insert(id->second);
		for (const auto &[target, by] : adjust)
			if (auto id = ids.find(target); id != ids.end()) {
				forced.insert(id->second);
				if (auto was = have->left.find(id->second); was != have->left.end())
					want.left[id->second] = std::clamp<std::int64_t>(
						was->second + by, 0, max_pool_bytes);
			}
		/*
		 * A used-up pool is given back what the ledger has left only where
		 * the ledger knows more than the module: the period began again,
		 * or the module counts a direction the quota does not (a changed
		 * allowance moves the pool by the change, above). Otherwise the ledger, a read behind, would give
		 * back what the member forwarded since that read.
		 */
		std::set<std::uint32_t> recredit;
		for (const QuotaStatus &s : statuses) {
			auto id = ids.find(s.quota.target);
			if (id == ids.end())
				continue;
			auto p = periods_.find(s.quota.target);
			if (!primed_ ? !one_shot_
				     : s.quota.dir != QuotaDir::total || p == periods_.end() ||
					       p->second.start != s.period.start)
				recredit.insert(id->second);
		}
		if (auto st = write_pools(proc_, pool_writes(*have, want, forced, recredit)); !st)
			result = st;
		if (reflected) {
			reflected->clear();
			for (const QuotaStatus &s : statuses)
				if (ids.count(s.quota.target))
					(*reflected)[s.quota.target] = s.allowed();
		}
	}
	for (const QuotaStatus &s : statuses)
		notices(s, now);
	primed_ = true;
	if (auto st = blocks(file, statuses, now); !st && result)
		result = st;
	/* The notices' names came from it; it is the caller's. */
	file_ = nullptr;
	return result;
}

} // namespace hmctl
