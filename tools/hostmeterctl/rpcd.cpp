// SPDX-License-Identifier: GPL-2.0
#include "rpcd.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <sys/stat.h>

#include "blocks.h"
#include "cli.h"
#include "deny.h"
#include "format.h"
#include "leases.h"
#include "metrics.h"
#include "names.h"
#include "quota_view.h"
#include "rates.h"
#include "report.h"
#include "store.h"

namespace hmctl {
namespace {

/* A read younger than this is not replaced, so rates span at least a second. */
constexpr std::int64_t rate_min_ms = 1000;

struct Method {
	std::string_view name;
	/* rpcd takes the types from the values: "str" a string, 64 a 64-bit integer. */
	std::string_view signature;
	std::string_view allowed[8];
};

constexpr Method methods[] = {
	{"stations", "{}", {}},
	{"history", R"({"mac": "str", "by": "str", "since": 64, "until": 64})",
	 {"mac", "by", "since", "until"}},
	{"deny", R"({"mac": "str", "for": "str"})", {"mac", "for"}},
	{"allow", R"({"mac": "str"})", {"mac"}},
	{"quota", "{}", {}},
	{"quota_set",
	 R"({"target": "str", "limit": "str", "period": "str", "reset_day": "str", "reset_hour": 64, "dir": "str", "warn": "str", "action": "str"})",
	 {"target", "limit", "period", "reset_day", "reset_hour", "dir", "warn", "action"}},
	{"quota_bonus", R"({"target": "str", "bytes": "str"})", {"target", "bytes"}},
	{"quota_unblock", R"({"target": "str", "for": "str"})", {"target", "for"}},
	{"quota_reset", R"({"target": "str"})", {"target"}},
};

std::int64_t now_ms(const RpcdPlace &place)
{
	if (place.now_ms)
		return *place.now_ms;
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* A read of the report, and when it was made. */
struct SavedRead {
	std::int64_t at_ms = 0;
	std::string report;
};

/*
 * The last two reads, each "T MS BYTES\n" and the report: a call within a
 * second of the last read measures from the one before, so callers close
 * together (a page's load and its first poll) all see rates over a second
 * or more.
 */
std::vector<SavedRead> load_state(const std::string &path)
{
	std::vector<SavedRead> reads;
	auto text = read_file(path);
	if (!text)
		return reads;
	std::string_view rest = *text;
	while (rest.starts_with("T ")) {
		auto nl = rest.find('\n');
		auto sp = rest.find(' ', 2);
		if (nl == rest.npos || sp == rest.npos || sp > nl)
			break;
		auto at = parse_u64(rest.substr(2, sp - 2));
		auto len = parse_u64(rest.substr(sp + 1, nl - sp - 1));
		if (!at || !len || *len > rest.size() - nl - 1)
			break;
		auto n = static_cast<std::size_t>(*len); /* at most rest's size, as checked */
		reads.push_back({static_cast<std::int64_t>(*at), std::string(rest.substr(nl + 1, n))});
		rest.remove_prefix(nl + 1 + n);
	}
	return reads;
}

void save_state(const std::string &path, const std::vector<SavedRead> &reads)
{
	auto slash = path.rfind('/');
	if (slash != path.npos && slash > 0)
		::mkdir(path.substr(0, slash).c_str(), 0755);
	std::string text;
	for (const SavedRead &r : reads)
		text += "T " + std::to_string(r.at_ms) + " " + std::to_string(r.report.size()) + "\n" +
			r.report;
	/* A caller that cannot keep it sees no rates, nothing worse. */
	(void)write_atomically(path, text);
}

Result<std::string> stations(const RpcdPlace &place)
{
	auto text = read_reports(place.proc);
	if (!text)
		return Failure{text.error()};
	auto now = parse_reports(*text, place.proc);
	if (!now)
		return Failure{now.error()};

	std::int64_t t = now_ms(place);
	auto reads = load_state(place.state);
	/* The newest read at least a second old, else the oldest kept. */
	const SavedRead *base = nullptr;
	for (const SavedRead &r : reads)
		if (r.at_ms < t && (!base || t - r.at_ms >= rate_min_ms))
			base = &r;
	std::map<EtherAddr, StationRate> rate_of;
	double seconds = 0;
	if (base)
		if (auto before = parse_reports(base->report, place.proc)) {
			seconds = static_cast<double>(t - base->at_ms) / 1000;
			for (const StationRate &r : compute_rates(*before, *now, seconds))
				rate_of[r.station.mac] = r;
		}
	if (reads.empty() || t - reads.back().at_ms >= rate_min_ms || reads.back().at_ms > t) {
		std::vector<SavedRead> keep;
		if (!reads.empty() && reads.back().at_ms < t)
			keep.push_back(std::move(reads.back()));
		keep.push_back({t, std::move(*text)});
		save_state(place.state, keep);
	}

	StationNames names = read_names(name_sources(place.config, place.leases));
	/* The remembered blocks, so that the page offers Block or Unblock as the configuration has it. */
	auto config = load_config(place.config);
	if (!config)
		return Failure{config.error()};
	std::time_t wall = std::time(nullptr);
	std::map<EtherAddr, std::string> blocked;
	for (const StationConfig &s : config->stations())
		if (s.denied_at(wall))
			blocked[s.mac] = "{\"since\": " +
					 (s.deny_since ? std::to_string(s.deny_since) : "null") +
					 ", \"until\": " +
					 (s.deny_until ? std::to_string(s.deny_until) : "null") + "}";
	/* Today's and this month's use from the history, and the quotas; the live table without them. */
	std::vector<EtherAddr> macs;
	for (const Station &st : *now)
		macs.push_back(st.mac);
	auto views = read_views(place.config, place.db, macs, wall, true);
	if (!views)
		views = Views{};
	/* The span of the rates; 0 with no earlier read, and every rate 0 then. */
	char span[32];
	std::snprintf(span, sizeof span, "%.3f", seconds);
	std::string out = "{\"seconds\": " + std::string(span) + ", \"stations\": [";
	for (std::size_t i = 0; i < now->size(); i++) {
		auto r = rate_of.find((*now)[i].mac);
		out += (i ? ",\n  " : "\n  ");
		auto b = blocked.find((*now)[i].mac);
		out += live_station_json(r == rate_of.end() ? StationRate{(*now)[i]} : r->second,
					 names.names, names.groups,
					 b == blocked.end() ? "null" : std::string_view(b->second),
					 use_json(*views, (*now)[i].mac) +
						 quota_json(views->worst_of((*now)[i].mac)));
	}
	return out + (now->empty() ? "]}\n" : "\n]}\n");
}

Result<std::string> deny(const RpcdPlace &place, const JsonObject &args, DenyOp op)
{
	auto it = args.find("mac");
	if (it == args.end() || it->second.kind != JsonValue::Kind::string)
		return Failure{"\"mac\" is needed, a string"};
	auto mac = EtherAddr::parse(it->second.text);
	if (!mac)
		return Failure{not_an_address(it->second.text)};
	std::time_t now = std::time(nullptr);
	std::int64_t until = 0;
	if (auto d = args.find("for"); d != args.end()) {
		auto seconds = d->second.kind == JsonValue::Kind::string ? block_duration(d->second.text)
									  : std::nullopt;
		if (!seconds)
			return Failure{"\"for\" takes a duration such as 90s, 30m, 2h or 1d12h (at most 3650d)"};
		until = now + *seconds;
	}
	bool loaded = true;
	Status st = op == DenyOp::add
			    ? remember_deny(place.config, place.proc, *mac, now, until, &loaded)
			    : remember_allow(place.config, place.proc, *mac, &loaded);
	if (!st)
		return Failure{st.error()};
	/* Remembered either way; the page says when the module is to take it at its load. */
	return "{\"mac\": \"" + mac->str() + "\", \"done\": \"" +
	       (op == DenyOp::add ? "deny" : "allow") + "\"" + (loaded ? "" : ", \"loaded\": false") +
	       "}\n";
}

} // namespace

std::string rpcd_error(const std::string &message)
{
	return "{\"error\": " + json_string(message) + "}\n";
}

std::string rpcd_list()
{
	std::string out = "{";
	for (const Method &m : methods)
		out += std::string(out.size() > 1 ? ", " : "") + "\"" + std::string(m.name) +
		       "\": " + std::string(m.signature);
	return out + "}\n";
}

std::string rpcd_call(const RpcdPlace &place, std::string_view method, std::string_view input)
{
	const Method *m = nullptr;
	for (const Method &c : methods)
		if (c.name == method)
			m = &c;
	if (!m)
		return rpcd_error("unknown method \"" + std::string(method) +
				  "\" (stations, history, deny, allow, quota, quota_set, quota_bonus, "
				  "quota_unblock or quota_reset)");
	auto args = parse_json_object(input);
	if (!args)
		return rpcd_error(args.error());
	for (const auto &[key, value] : *args) {
		bool known = false;
		for (std::string_view a : m->allowed)
			known = known || (!a.empty() && a == key);
		if (!known)
			return rpcd_error(std::string(method) + " takes no argument \"" + key + "\"");
	}
	Result<std::string> answer = Failure{};
	if (method == "stations")
		answer = stations(place);
	else if (method == "history")
		answer = rpcd_history(place, *args);
	else if (method.starts_with("quota"))
		answer = rpcd_quota(place, method, *args);
	else
		answer = deny(place, *args, method == "deny" ? DenyOp::add : DenyOp::remove);
	return answer ? *answer : rpcd_error(answer.error());
}

int rpcd_command(const CommandArgs &args, Console &con)
{
	auto &pos = args.positional;
	if (pos.size() == 1 && pos[0] == "list") {
		con.out << rpcd_list();
		return exit_ok;
	}
	if (pos.size() != 2 || pos[0] != "call")
		return usage_error(con, "rpcd takes \"list\" or \"call METHOD\"");
	std::string input;
	if (con.in) {
		char buf[1024];
		/* One byte past the bound is enough to refuse it. */
		while (input.size() <= json_args_max && con.in->read(buf, sizeof buf).gcount() > 0)
			input.append(buf, static_cast<std::size_t>(con.in->gcount()));
	}
	RpcdPlace place{ProcDir(args.proc), args.get("db").value_or(std::string(default_live_db)),
			args.get("leases").value_or(std::string(default_leases)),
			args.get("state").value_or(std::string(default_rpcd_state)), args.config,
			std::nullopt};
	con.out << rpcd_call(place, pos[1], input);
	return exit_ok;
}

} // namespace hmctl
