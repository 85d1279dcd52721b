// SPDX-License-Identifier: GPL-2.0
#include "quota.h"

#include <algorithm>
#include <array>
#include <utility>

#include "limit.h"
#include "report.h"

namespace hmctl {
namespace {

constexpr std::size_t max_warn = 8;

constexpr std::array<std::string_view, 7> weekdays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

std::optional<int> parse_small(std::string_view text, int lo, int hi)
{
	if (text.empty() || text.size() > 3)
		return std::nullopt;
	int v = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		v = v * 10 + (c - '0');
	}
	if (v < lo || v > hi)
		return std::nullopt;
	return v;
}

Failure at(const ConfigOption &o, const std::string &origin, const std::string &what)
{
	return Failure{origin + ":" + std::to_string(o.line + 1) + ": " + what};
}

} // namespace

Result<std::string> parse_quota_target(std::string_view text)
{
	if (text == unknown_target)
		return std::string(unknown_target);
	if (text.starts_with(group_prefix)) {
		std::string_view name = text.substr(group_prefix.size());
		if (name.empty())
			return Failure{"group: needs the group's name"};
		if (auto why = bad_label(name))
			return Failure{"the group's name has " + *why};
		return std::string(text);
	}
	if (auto mac = EtherAddr::parse(text))
		return mac->lower();
	return Failure{std::string("\"").append(text) + "\" is not an Ethernet address, group:NAME or unknown"};
}

std::optional<EtherAddr> target_station(std::string_view target)
{
	if (target == unknown_target || target.starts_with(group_prefix))
		return std::nullopt;
	return EtherAddr::parse(target);
}

std::string_view target_group(std::string_view target)
{
	return target.starts_with(group_prefix) ? target.substr(group_prefix.size()) : std::string_view{};
}

std::optional<QuotaDir> parse_quota_dir(std::string_view text)
{
	if (text == "total")
		return QuotaDir::total;
	if (text == "down")
		return QuotaDir::down;
	if (text == "up")
		return QuotaDir::up;
	return std::nullopt;
}

std::string_view quota_dir_name(QuotaDir dir)
{
	switch (dir) {
	case QuotaDir::down:
		return "down";
	case QuotaDir::up:
		return "up";
	case QuotaDir::total:
		break;
	}
	return "total";
}

std::optional<QuotaAction> parse_quota_action(std::string_view text)
{
	if (text == "block")
		return QuotaAction::block;
	if (text == "notify")
		return QuotaAction::notify;
	return std::nullopt;
}

std::string_view quota_action_name(QuotaAction action)
{
	return action == QuotaAction::notify ? "notify" : "block";
}

Result<std::vector<int>> parse_warn(std::string_view text)
{
	std::vector<int> warn;
	while (!text.empty()) {
		std::size_t comma = text.find(',');
		std::string_view part = text.substr(0, comma);
		auto pct = parse_small(part, 1, 100);
		if (!pct)
			return Failure{"a warning is a percent 1 to 100, not \"" + std::string(part) + "\""};
		if (!warn.empty() && *pct <= warn.back())
			return Failure{"warnings go up: " + std::to_string(*pct) + " after " +
				       std::to_string(warn.back())};
		warn.push_back(*pct);
		if (warn.size() > max_warn)
			return Failure{"at most " + std::to_string(max_warn) + " warnings"};
		if (comma == text.npos)
			break;
		text.remove_prefix(comma + 1);
		if (text.empty())
			return Failure{"a warning list ends in a comma"};
	}
	return warn;
}

Result<std::vector<QuotaConfig>> quotas_of(const ConfigFile &file)
{
	std::vector<QuotaConfig> quotas;
	const std::string origin = file.origin();
	for (const ConfigSection &s : file.sections()) {
		if (s.type != "quota")
			continue;
		QuotaConfig q;
		bool has_target = false, has_limit = false;
		std::optional<int> day, weekday;
		for (const ConfigOption &o : s.options) {
			if (o.key == "target") {
				auto t = parse_quota_target(o.value);
				if (!t)
					return at(o, origin, t.error());
				q.target = *t;
				has_target = true;
			} else if (o.key == "limit") {
				auto b = parse_bytes(o.value);
				if (!b)
					return at(o, origin, "the limit: " + b.error());
				q.limit = *b;
				has_limit = true;
			} else if (o.key == "period") {
				auto k = parse_period_kind(o.value);
				if (!k)
					return at(o, origin, "a period is day, week or month, not '" + o.value + "'");
				q.rule.kind = *k;
			} else if (o.key == "reset_day") {
				day = parse_small(o.value, 1, 31);
				weekday = parse_weekday(o.value);
				if (!day && !weekday)
					return at(o, origin, "reset_day is a day 1 to 31 or a weekday, not '" +
								     o.value + "'");
			} else if (o.key == "reset_hour") {
				auto h = parse_small(o.value, 0, 23);
				if (!h)
					return at(o, origin, "reset_hour is 0 to 23, not '" + o.value + "'");
				q.rule.reset_hour = *h;
			} else if (o.key == "dir") {
				auto d = parse_quota_dir(o.value);
				if (!d)
					return at(o, origin, "dir is total, down or up, not '" + o.value + "'");
				q.dir = *d;
			} else if (o.key == "warn") {
				auto w = parse_warn(o.value);
				if (!w)
					return at(o, origin, w.error());
				q.warn = std::move(*w);
			} else if (o.key == "unblock_until") {
				auto t = parse_u64(o.value);
				if (!t || *t > static_cast<std::uint64_t>(INT64_MAX))
					return at(o, origin, "unblock_until is seconds since the epoch, not '" +
								     o.value + "'");
				q.unblock_until = static_cast<std::int64_t>(*t);
			} else if (o.key == "action") {
				auto a = parse_quota_action(o.value);
				if (!a)
					return at(o, origin, "action is block or notify, not '" + o.value + "'");
				q.action = *a;
			}
		}
		const std::string where = origin + ":" + std::to_string(s.line + 1) + ": ";
		if (!has_target)
			return Failure{where + "a quota section without its target"};
		if (!has_limit)
			return Failure{where + "the quota of " + q.target + " has no limit"};
		switch (q.rule.kind) {
		case PeriodKind::day:
			q.rule.reset_day = 0;
			break;
		case PeriodKind::week:
			if (day && !weekday)
				return Failure{where + "a week's reset_day is a weekday (mon to sun)"};
			q.rule.reset_day = weekday.value_or(1);
			break;
		case PeriodKind::month:
			if (weekday && !day)
				return Failure{where + "a month's reset_day is a day 1 to 31"};
			q.rule.reset_day = day.value_or(1);
			break;
		}
		for (const QuotaConfig &other : quotas)
			if (other.target == q.target)
				return Failure{where + "a second quota for " + q.target};
		quotas.push_back(std::move(q));
	}
	return quotas;
}

void put_quota(ConfigFile &file, const QuotaConfig &q)
{
	std::string warn;
	for (int pct : q.warn) {
		if (!warn.empty())
			warn += ',';
		warn += std::to_string(pct);
	}
	std::string day;
	if (q.rule.kind == PeriodKind::month)
		day = std::to_string(q.rule.reset_day);
	else if (q.rule.kind == PeriodKind::week)
		day = std::string(weekdays[static_cast<std::size_t>(q.rule.reset_day) % weekdays.size()]);
	file.put_section("quota", "target", q.target,
			 {
				 {"limit", std::to_string(q.limit)},
				 {"period", std::string(period_kind_name(q.rule.kind))},
				 {"reset_day", day},
				 {"reset_hour", q.rule.reset_hour ? std::to_string(q.rule.reset_hour) : ""},
				 {"dir", q.dir == QuotaDir::total ? "" : std::string(quota_dir_name(q.dir))},
				 {"warn", warn},
				 {"action", q.action == QuotaAction::block ? "" : std::string(quota_action_name(q.action))},
				 {"unblock_until", q.unblock_until ? std::to_string(q.unblock_until) : ""},
			 },
			 false);
}

void remove_quota(ConfigFile &file, std::string_view target)
{
	file.put_section("quota", "target", target, {}, true);
}

std::uint64_t counted(const Use &use, QuotaDir dir)
{
	switch (dir) {
	case QuotaDir::down:
		return use.down_bytes;
	case QuotaDir::up:
		return use.up_bytes;
	case QuotaDir::total:
		break;
	}
	return use.total();
}

std::vector<std::string> targets_of(const EtherAddr &mac, const ConfigFile &file,
				    const std::vector<QuotaConfig> &quotas)
{
	return QuotaTargets(quotas).of(mac, file);
}

QuotaTargets::QuotaTargets(const std::vector<QuotaConfig> &quotas)
{
	for (const QuotaConfig &q : quotas) {
		const std::size_t i = targets_.size();
		targets_.push_back(q.target);
		if (q.target == unknown_target)
			unknown_ = unknown_.value_or(i);
		else if (auto mac = target_station(q.target))
			own_.emplace(*mac, i);
		else if (auto g = target_group(q.target); !g.empty())
			group_.emplace(std::string(g), i);
	}
}

void QuotaTargets::indices(const EtherAddr &mac, const ConfigFile &file, std::vector<std::size_t> &out) const
{
	out.clear();
	const StationConfig *s = file.find(mac);
	auto own = own_.find(mac);
	if (own != own_.end())
		out.push_back(own->second);
	if (s && !s->group.empty())
		if (auto it = group_.find(s->group); it != group_.end()) {
			out.push_back(it->second);
			/* In the quotas' order, as the owner wrote them. */
			if (out.size() == 2 && out[1] < out[0])
				std::swap(out[0], out[1]);
		}
	/*
	 * A station the owner has named, grouped or given a quota of its own
	 * is known; a block alone (a quota's among them) does not make it so.
	 */
	if (unknown_ && own == own_.end() && (!s || (s->name.empty() && s->group.empty())))
		out.push_back(*unknown_);
}

void QuotaTargets::of(const EtherAddr &mac, const ConfigFile &file, std::vector<std::string> &out) const
{
	std::vector<std::size_t> places;
	indices(mac, file, places);
	out.clear();
	for (std::size_t i : places)
		out.push_back(targets_[i]);
}

std::string_view quota_state_name(QuotaState state)
{
	switch (state) {
	case QuotaState::warned:
		return "warned";
	case QuotaState::exceeded:
		return "exceeded";
	case QuotaState::blocked:
		return "blocked";
	case QuotaState::ok:
		break;
	}
	return "ok";
}

std::uint64_t QuotaStatus::allowed() const
{
	return bonus > max_limit_bytes - std::min(quota.limit, max_limit_bytes)
		       ? max_limit_bytes
		       : quota.limit + bonus;
}

std::vector<QuotaStatus> quota_status(const ConfigFile &file, const std::vector<QuotaConfig> &quotas,
				      const std::map<std::string, Account, std::less<>> &accounts,
				      const std::vector<EtherAddr> &stations, std::time_t now)
{
	/* One walk of the stations for every quota's members: 2,048 stations by 100 quotas. */
	std::vector<EtherAddr> known = stations;
	std::sort(known.begin(), known.end());
	known.erase(std::unique(known.begin(), known.end()), known.end());
	/* Each quota's members, by its place in quotas. */
	std::vector<std::vector<EtherAddr>> members(quotas.size());
	const QuotaTargets index(quotas);
	std::vector<std::size_t> places;
	for (const EtherAddr &m : known) {
		index.indices(m, file, places);
		for (std::size_t i : places)
			members[i].push_back(m);
	}
	/* A station's own quota has it as a member, seen or not. */
	for (std::size_t i = 0; i < quotas.size(); i++)
		if (auto mac = target_station(quotas[i].target)) {
			auto &own = members[i];
			if (!std::binary_search(known.begin(), known.end(), *mac)) {
				own.push_back(*mac);
				std::sort(own.begin(), own.end());
			}
		}

	std::vector<QuotaStatus> out;
	for (std::size_t i = 0; i < quotas.size(); i++) {
		const QuotaConfig &q = quotas[i];
		QuotaStatus st;
		st.quota = q;
		Account a;
		if (auto it = accounts.find(q.target); it != accounts.end())
			a = it->second;
		a = roll(a, q.rule, now);
		st.period = a.period;
		st.used = counted(a.current, q.dir);
		st.bonus = a.bonus;

		st.members = std::move(members[i]); /* sorted, as known is */

		for (int pct : q.warn) {
			/* used * 100 >= allowed * pct, without the overflow */
			const std::uint64_t all = st.allowed(), p = static_cast<std::uint64_t>(pct);
			if (all && st.used >= all / 100 * p + (all % 100 * p + 99) / 100)
				st.warned_at = pct;
		}
		if (st.used >= st.allowed()) {
			st.state = QuotaState::exceeded;
			if (q.action == QuotaAction::block)
				for (const EtherAddr &m : st.members)
					if (const StationConfig *s = file.find(m); s && s->denied_at(now))
						st.state = QuotaState::blocked;
		} else if (st.warned_at) {
			st.state = QuotaState::warned;
		}
		out.push_back(std::move(st));
	}
	return out;
}

} // namespace hmctl
