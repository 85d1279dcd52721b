// SPDX-License-Identifier: GPL-2.0
/* quota: the allowances on the command line (set, list, bonus, unblock, reset, clear). */
#include <ctime>
#include <sys/stat.h>
#include <utility>

#include "cli.h"
#include "enforce.h"
#include "format.h"
#include "json.h"
#include "ledger.h"
#include "limit.h"
#include "quota.h"
#include "quota_command.h"
#include "report.h"
#include "store.h"

namespace hmctl {
namespace {

bool exists(const std::string &path)
{
	struct stat sb;
	return ::stat(path.c_str(), &sb) == 0;
}

/* The configuration's quotas, their use and the stations the module knows now. */
struct View {
	ConfigFile file;
	std::vector<QuotaConfig> quotas;
	std::vector<QuotaStatus> statuses;
};

Rules rules_of(const std::vector<QuotaConfig> &quotas)
{
	Rules r;
	for (const QuotaConfig &q : quotas)
		r[q.target] = q.rule;
	return r;
}

Result<View> view(const QuotaPlace &place, std::time_t now)
{
	auto file = load_config(place.config);
	if (!file)
		return Failure{file.error()};
	auto quotas = quotas_of(*file);
	if (!quotas)
		return Failure{quotas.error()};
	std::map<std::string, Account, std::less<>> accounts;
	if (!quotas->empty() && exists(place.db)) {
		auto db = Db::open(place.db, Db::Mode::read_only);
		if (!db)
			return Failure{db.error()};
		auto a = Ledger(*db).accounts_now(rules_of(*quotas), now);
		if (!a)
			return Failure{a.error()};
		accounts = std::move(*a);
	}
	std::vector<EtherAddr> macs;
	if (exists(place.proc.mac())) {
		auto text = read_reports(place.proc);
		if (!text)
			return Failure{text.error()};
		Skipped skipped;
		auto stations = parse_reports(*text, place.proc, &skipped);
		if (!stations)
			return Failure{stations.error()};
		for (const Station &s : *stations)
			macs.push_back(s.mac);
	}
	for (const StationConfig &s : file->stations())
		macs.push_back(s.mac);
	auto statuses = quota_status(*file, *quotas, accounts, macs, now);
	return View{std::move(*file), std::move(*quotas), std::move(statuses)};
}

const QuotaStatus *status_of(const View &v, std::string_view target)
{
	for (const QuotaStatus &s : v.statuses)
		if (s.quota.target == target)
			return &s;
	return nullptr;
}

std::int64_t signed_left(const QuotaStatus &s)
{
	return static_cast<std::int64_t>(std::min<std::uint64_t>(s.allowed(), INT64_MAX / 2)) -
	       static_cast<std::int64_t>(std::min<std::uint64_t>(s.used, INT64_MAX / 2));
}

Result<Db> open_ledger(const QuotaPlace &place)
{
	auto db = Db::open(place.db);
	if (!db)
		return Failure{db.error()};
	/* The tables, where no collector has made them yet. */
	auto store = Store::open(std::move(*db));
	if (!store)
		return Failure{store.error()};
	return std::move(store->db());
}

/*
 * The change acted on at once: pools and blocks as the new view has them.
 * A pool the change moved is moved by as much from what the module holds
 * (adjust), since the ledger may be a read behind the module's count.
 */
Status act(const QuotaPlace &place, std::time_t now, const std::map<std::string, std::int64_t, std::less<>> &adjust,
	   const std::vector<std::string> &force = {})
{
	auto v = view(place, now);
	if (!v)
		return Failure{v.error()};
	auto db = open_ledger(place);
	if (!db)
		return Failure{db.error()};
	Ledger ledger(*db);
	auto reflected = ledger.reflected();
	if (!reflected)
		return Failure{reflected.error()};
	Enforcer e(place.config, place.proc, *place.log, {}, true);
	Status st = e.pass(v->file, v->statuses, now, adjust, force, &*reflected);
	if (auto saved = ledger.save_reflected(*reflected); !saved && st)
		st = saved;
	return st;
}


std::string json_members(const QuotaStatus &s)
{
	std::string out = "[";
	for (std::size_t i = 0; i < s.members.size(); i++)
		out += (i ? ", \"" : "\"") + s.members[i].str() + "\"";
	return out + "]";
}

std::string period_day(const QuotaConfig &q)
{
	static constexpr std::string_view days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
	if (q.rule.kind == PeriodKind::week)
		return std::string(days[q.rule.reset_day % 7]);
	if (q.rule.kind == PeriodKind::month)
		return std::to_string(q.rule.reset_day);
	return "";
}

} // namespace

std::string quota_status_json(const std::vector<QuotaStatus> &statuses)
{
	std::string out = "[";
	for (std::size_t i = 0; i < statuses.size(); i++) {
		const QuotaStatus &s = statuses[i];
		const QuotaConfig &q = s.quota;
		std::string warn = "[";
		for (std::size_t k = 0; k < q.warn.size(); k++)
			warn += (k ? ", " : "") + std::to_string(q.warn[k]);
		out += std::string(i ? ",\n " : "\n ") + "{\"target\": " + json_string(q.target) +
		       ", \"used\": " + std::to_string(s.used) + ", \"limit\": " + std::to_string(q.limit) +
		       ", \"bonus\": " + std::to_string(s.bonus) + ", \"left\": " + std::to_string(s.left()) +
		       ", \"state\": \"" + std::string(quota_state_name(s.state)) + "\"" +
		       ", \"period\": \"" + std::string(period_kind_name(q.rule.kind)) + "\"" +
		       ", \"reset_day\": " + (period_day(q).empty() ? "null" : json_string(period_day(q))) +
		       ", \"reset_hour\": " + std::to_string(q.rule.reset_hour) +
		       ", \"period_start\": " + (s.period.known() ? std::to_string(s.period.start) : "null") +
		       ", \"period_end\": " + (s.period.known() ? std::to_string(s.period.end) : "null") +
		       ", \"dir\": \"" + std::string(quota_dir_name(q.dir)) + "\", \"warn\": " + warn + "]" +
		       ", \"action\": \"" + std::string(quota_action_name(q.action)) + "\"" +
		       ", \"unblock_until\": " + (q.unblock_until ? std::to_string(q.unblock_until) : "null") +
		       ", \"members\": " + json_members(s) + "}";
	}
	return out + (statuses.empty() ? "]\n" : "\n]\n");
}

Result<std::vector<QuotaStatus>> quota_statuses(const QuotaPlace &place, std::time_t now)
{
	auto v = view(place, now);
	if (!v)
		return Failure{v.error()};
	return std::move(v->statuses);
}

Result<QuotaConfig> quota_from(std::string_view target_text, std::string_view limit_text, const QuotaOptions &o)
{
	auto target = parse_quota_target(target_text);
	if (!target)
		return Failure{target.error()};
	auto limit = parse_bytes(limit_text);
	if (!limit)
		return Failure{"the limit: " + limit.error()};
	QuotaConfig q;
	q.target = *target;
	q.limit = *limit;
	if (o.period) {
		auto k = parse_period_kind(*o.period);
		if (!k)
			return Failure{"a period is day, week or month, not \"" + *o.period + "\""};
		q.rule.kind = *k;
	}
	q.rule.reset_day = q.rule.kind == PeriodKind::week ? 1 : q.rule.kind == PeriodKind::month ? 1 : 0;
	if (o.reset_day) {
		if (q.rule.kind == PeriodKind::day)
			return Failure{"a day's period has no reset day: give --reset-hour"};
		if (q.rule.kind == PeriodKind::week) {
			auto d = parse_weekday(*o.reset_day);
			if (!d)
				return Failure{"a week's reset day is mon to sun, not \"" + *o.reset_day + "\""};
			q.rule.reset_day = *d;
		} else {
			auto d = parse_u64(*o.reset_day);
			if (!d || *d < 1 || *d > 31)
				return Failure{"a month's reset day is 1 to 31 (31: its last), not \"" + *o.reset_day + "\""};
			q.rule.reset_day = static_cast<int>(*d);
		}
	}
	if (o.reset_hour) {
		auto h = parse_u64(*o.reset_hour);
		if (!h || *h > 23)
			return Failure{"--reset-hour takes 0 to 23, not \"" + *o.reset_hour + "\""};
		q.rule.reset_hour = static_cast<int>(*h);
	}
	if (o.dir) {
		auto d = parse_quota_dir(*o.dir);
		if (!d)
			return Failure{"--dir takes total, down or up, not \"" + *o.dir + "\""};
		q.dir = *d;
	}
	if (o.warn) {
		auto w = parse_warn(*o.warn);
		if (!w)
			return Failure{w.error()};
		q.warn = std::move(*w);
	}
	if (o.action) {
		auto a = parse_quota_action(*o.action);
		if (!a)
			return Failure{"--action takes block or notify, not \"" + *o.action + "\""};
		q.action = *a;
	}
	return q;
}

Status quota_set(const QuotaPlace &place, const QuotaConfig &q, std::time_t now)
{
	auto before = view(place, now);
	if (!before)
		return Failure{before.error()};
	const QuotaStatus *was = status_of(*before, q.target);
	std::optional<std::int64_t> was_left;
	if (was)
		was_left = signed_left(*was);
	Status st = update_config(place.config, [&](ConfigFile &f) {
		QuotaConfig keep = q;
		auto quotas = quotas_of(f);
		if (quotas)
			for (const QuotaConfig &old : *quotas)
				if (old.target == q.target)
					keep.unblock_until = old.unblock_until;
		put_quota(f, keep);
		return ok();
	});
	if (!st)
		return st;
	std::map<std::string, std::int64_t, std::less<>> adjust;
	if (was_left) {
		auto after = view(place, now);
		if (!after)
			return Failure{after.error()};
		if (const QuotaStatus *s = status_of(*after, q.target))
			adjust[q.target] = signed_left(*s) - *was_left;
	}
	return act(place, now, adjust, {q.target});
}

/* The target as typed, in its kept form, with its quota's status at now. */
static Result<std::pair<std::string, QuotaStatus>> quota_of(const QuotaPlace &place, std::string_view target_text,
						      std::time_t now, std::string_view hint = "")
{
	auto v = view(place, now);
	if (!v)
		return Failure{v.error()};
	auto target = parse_quota_target(target_text);
	if (!target)
		return Failure{target.error()};
	const QuotaStatus *s = status_of(*v, *target);
	if (!s)
		return Failure{"no quota for " + *target + std::string(hint)};
	return std::pair<std::string, QuotaStatus>(*target, *s);
}

Status quota_bonus(const QuotaPlace &place, std::string_view target_text, std::uint64_t bytes, std::time_t now)
{
	auto found = quota_of(place, target_text, now, " (hostmeterctl quota set makes one)");
	if (!found)
		return Failure{found.error()};
	const std::string *target = &found->first;
	const QuotaStatus *s = &found->second;
	auto db = open_ledger(place);
	if (!db)
		return Failure{db.error()};
	if (auto st = Ledger(*db).add_bonus(*target, bytes, s->quota.rule, now); !st)
		return st;
	return act(place, now, {{*target, static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, max_pool_bytes))}});
}

Status quota_unblock(const QuotaPlace &place, std::string_view target_text, std::optional<std::int64_t> for_s,
		     std::time_t now)
{
	auto found = quota_of(place, target_text, now);
	if (!found)
		return Failure{found.error()};
	const std::string *target = &found->first;
	const QuotaStatus *s = &found->second;
	/* Without a length: until the period's end, when its use starts again from nothing. */
	const std::int64_t until = for_s ? now + *for_s : s->period.known() ? s->period.end : now + 86400;
	Status st = update_config(place.config, [&](ConfigFile &f) {
		auto quotas = quotas_of(f);
		if (!quotas)
			return Status(Failure{quotas.error()});
		for (QuotaConfig q : *quotas)
			if (q.target == *target) {
				q.unblock_until = until;
				put_quota(f, q);
			}
		return ok();
	});
	if (!st)
		return st;
	return act(place, now, {});
}

Status quota_reset(const QuotaPlace &place, std::string_view target_text, std::time_t now)
{
	auto found = quota_of(place, target_text, now);
	if (!found)
		return Failure{found.error()};
	const std::string *target = &found->first;
	const QuotaStatus *s = &found->second;
	auto db = open_ledger(place);
	if (!db)
		return Failure{db.error()};
	if (auto st = Ledger(*db).reset(*target, s->quota.rule, now); !st)
		return st;
	return act(place, now, {}, {*target});
}

Status quota_clear(const QuotaPlace &place, std::string_view target_text, std::time_t now)
{
	auto target = parse_quota_target(target_text);
	if (!target)
		return Failure{target.error()};
	bool found = false;
	Status st = update_config(place.config, [&](ConfigFile &f) {
		auto quotas = quotas_of(f);
		if (quotas)
			for (const QuotaConfig &q : *quotas)
				found = found || q.target == *target;
		remove_quota(f, *target);
		return ok();
	});
	if (!st)
		return st;
	if (!found)
		return Failure{"no quota for " + *target};
	if (exists(place.db)) {
		auto db = open_ledger(place);
		if (!db)
			return Failure{db.error()};
		if (auto f = Ledger(*db).forget(*target); !f)
			return f;
	}
	return act(place, now, {});
}

int quota_command(const CommandArgs &args, Console &con)
{
	std::string_view verb = args.positional.empty() ? "list" : args.positional[0];
	const std::size_t n = args.positional.size();
	QuotaPlace place{args.config, ProcDir(args.proc), args.get("db").value_or(std::string(default_live_db)),
			 &con.err};
	std::time_t now = std::time(nullptr);
	auto done = [&](const Status &st) { return st ? exit_ok : run_failure(con, st.error()); };

	if (verb == "list") {
		if (n > 1)
			return usage_error(con, "quota list takes no arguments");
		if (args.has("json") && args.has("csv"))
			return usage_error(con, "--json and --csv exclude each other");
		auto statuses = quota_statuses(place, now);
		if (!statuses)
			return run_failure(con, statuses.error());
		if (args.has("json")) {
			con.out << quota_status_json(*statuses);
			return exit_ok;
		}
		const bool csv = args.has("csv");
		std::vector<std::vector<std::string>> rows = {
			{"TARGET", "USED", "LIMIT", "BONUS", "STATE", "START", "END", "DIR", "ACTION", "MEMBERS"}};
		for (const QuotaStatus &s : *statuses) {
			std::string members;
			for (const EtherAddr &m : s.members) {
				if (!members.empty())
					members += csv ? ' ' : ',';
				members += m.str();
			}
			auto bytes = [&](std::uint64_t b) { return csv ? std::to_string(b) : human_bytes(b); };
			auto when = [&](std::time_t t) {
				return !s.period.known() ? std::string(csv ? "" : "-")
							 : csv ? std::to_string(t) : iso_local_time(t);
			};
			rows.push_back({s.quota.target, bytes(s.used), bytes(s.quota.limit), bytes(s.bonus),
					std::string(quota_state_name(s.state)), when(s.period.start), when(s.period.end),
					std::string(quota_dir_name(s.quota.dir)),
					std::string(quota_action_name(s.quota.action)),
					members.empty() ? std::string(csv ? "" : "-") : members});
		}
		if (csv) {
			for (auto &row : rows) {
				for (std::size_t i = 0; i < row.size(); i++)
					con.out << (i ? "," : "") << row[i];
				con.out << '\n';
			}
			return exit_ok;
		}
		con.out << format_columns(rows, 1);
		return exit_ok;
	}
	if (verb == "set") {
		if (n != 3)
			return usage_error(con, "quota set takes TARGET and LIMIT");
		auto q = quota_from(args.positional[1], args.positional[2],
				    {args.get("period"), args.get("reset-day"), args.get("reset-hour"), args.get("dir"),
				     args.get("warn"), args.get("action")});
		if (!q)
			return usage_error(con, q.error());
		return done(quota_set(place, *q, now));
	}
	if (verb == "bonus") {
		if (n != 3)
			return usage_error(con, "quota bonus takes TARGET and BYTES");
		auto bytes = parse_bytes(args.positional[2]);
		if (!bytes)
			return usage_error(con, "the bonus: " + bytes.error());
		return done(quota_bonus(place, args.positional[1], *bytes, now));
	}
	if (verb == "unblock") {
		if (n != 2)
			return usage_error(con, "quota unblock takes TARGET");
		std::optional<std::int64_t> for_s;
		if (auto d = args.get("for")) {
			for_s = block_duration(*d);
			if (!for_s)
				return usage_error(con, "--for takes a duration such as 90s, 30m, 2h or 1d12h "
							"(at most 3650d), not \"" + *d + "\"");
		}
		return done(quota_unblock(place, args.positional[1], for_s, now));
	}
	if (verb == "reset" || verb == "clear") {
		if (n != 2)
			return usage_error(con, "quota " + std::string(verb) + " takes TARGET");
		return done(verb == "reset" ? quota_reset(place, args.positional[1], now)
					    : quota_clear(place, args.positional[1], now));
	}
	return usage_error(con, "quota takes list, set, bonus, unblock, reset or clear, not \"" +
					std::string(verb) + "\"");
}

} // namespace hmctl
