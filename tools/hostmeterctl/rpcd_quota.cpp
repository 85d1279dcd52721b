// SPDX-License-Identifier: GPL-2.0
/* The rpcd plugin's quota methods: the status, and the changes of the write set. */
#include <ctime>
#include <sstream>

#include "config.h"
#include "limit.h"
#include "quota_command.h"
#include "rpcd.h"

namespace hmctl {
namespace {

/* A string argument; nullopt when absent; a failure when of another kind. */
Result<std::optional<std::string>> text_arg(const JsonObject &args, std::string_view key)
{
	auto it = args.find(key);
	if (it == args.end())
		return std::optional<std::string>();
	if (it->second.kind != JsonValue::Kind::string)
		return Failure{std::string("\"").append(key) + "\" is a string"};
	return std::optional<std::string>(it->second.text);
}

Result<std::string> needed(const JsonObject &args, std::string_view key)
{
	auto v = text_arg(args, key);
	if (!v)
		return Failure{v.error()};
	if (!*v)
		return Failure{std::string("\"").append(key) + "\" is needed, a string"};
	return **v;
}

std::string done(std::string_view method, std::string_view target)
{
	return "{\"target\": \"" + std::string(target) + "\", \"done\": \"" + std::string(method) + "\"}\n";
}

} // namespace

Result<std::string> rpcd_quota(const RpcdPlace &place, std::string_view method, const JsonObject &args)
{
	std::ostringstream log;
	const QuotaPlace qp{place.config, place.proc, place.db, &log};
	const std::time_t now = std::time(nullptr);
	if (method == "quota") {
		auto st = quota_statuses(qp, now);
		if (!st)
			return Failure{st.error()};
		return "{\"quotas\": " + quota_status_json(*st) + "}\n";
	}
	auto target = needed(args, "target");
	if (!target)
		return Failure{target.error()};
	/* In its kept form, as quota list shows it. */
	auto kept = parse_quota_target(*target);
	if (!kept)
		return Failure{kept.error()};
	Status st = ok();
	if (method == "quota_set") {
		auto limit = needed(args, "limit");
		if (!limit)
			return Failure{limit.error()};
		QuotaOptions o;
		for (auto [key, slot] : {std::pair{"period", &o.period}, std::pair{"reset_day", &o.reset_day},
					 std::pair{"dir", &o.dir}, std::pair{"warn", &o.warn},
					 std::pair{"action", &o.action}}) {
			auto v = text_arg(args, key);
			if (!v)
				return Failure{v.error()};
			*slot = *v;
		}
		if (auto h = args.find("reset_hour"); h != args.end()) {
			if (!h->second.integer())
				return Failure{"\"reset_hour\" is a number 0 to 23"};
			o.reset_hour = std::to_string(*h->second.integer());
		}
		auto q = quota_from(*target, *limit, o);
		if (!q)
			return Failure{q.error()};
		st = quota_set(qp, *q, now);
	} else if (method == "quota_bonus") {
		auto text = needed(args, "bytes");
		if (!text)
			return Failure{text.error()};
		auto bytes = parse_bytes(*text);
		if (!bytes)
			return Failure{"the bonus: " + bytes.error()};
		st = quota_bonus(qp, *target, *bytes, now);
	} else if (method == "quota_unblock") {
		auto d = text_arg(args, "for");
		if (!d)
			return Failure{d.error()};
		std::optional<std::int64_t> for_s;
		if (*d) {
			for_s = block_duration(**d);
			if (!for_s)
				return Failure{"\"for\" takes a duration such as 90s, 30m, 2h or 1d12h (at most 3650d)"};
		}
		st = quota_unblock(qp, *target, for_s, now);
	} else {
		st = quota_reset(qp, *target, now);
	}
	if (!st)
		return Failure{st.error()};
	return done(method, *kept);
}

} // namespace hmctl
