// SPDX-License-Identifier: GPL-2.0
/* The rpcd history method: one station's buckets from the collector's database, read-only. */
#include <utility>

#include "deny.h"
#include "history.h"
#include "rpcd.h"
#include "store.h"

namespace hmctl {
namespace {

/* Seconds since the epoch, or a time as history --since takes it. */
Result<std::optional<std::time_t>> time_arg(const JsonObject &args, std::string_view name)
{
	auto it = args.find(name);
	if (it == args.end() || it->second.kind == JsonValue::Kind::null)
		return std::optional<std::time_t>();
	const JsonValue &v = it->second;
	/* A router's time_t may be 32 bits: a time past it is refused, not wrapped. */
	if (auto n = v.integer(); n && *n >= 0 && std::in_range<std::time_t>(*n))
		return std::optional<std::time_t>(static_cast<std::time_t>(*n));
	if (v.kind == JsonValue::Kind::string)
		if (auto t = parse_time(v.text))
			return std::optional<std::time_t>(*t);
	std::string why = "\"";
	why += name;
	why += "\" takes seconds since the epoch or a time such as 2026-12-01T18:00, not ";
	const bool quoted = v.kind == JsonValue::Kind::string;
	if (quoted)
		why += '"';
	why += v.text;
	if (quoted)
		why += '"';
	return Failure{why};
}

} // namespace

Result<std::string> rpcd_history(const RpcdPlace &place, const JsonObject &args)
{
	Query q;
	auto mac = args.find("mac");
	if (mac == args.end() || mac->second.kind != JsonValue::Kind::string)
		return Failure{"\"mac\" is needed, a string"};
	q.mac = EtherAddr::parse(mac->second.text);
	if (!q.mac)
		return Failure{not_an_address(mac->second.text)};
	if (auto by = args.find("by"); by != args.end()) {
		auto level = by->second.kind == JsonValue::Kind::string ? parse_level(by->second.text)
									 : std::nullopt;
		if (!level)
			return Failure{"\"by\" takes hour, day or month, not " + by->second.text};
		q.level = *level;
	}
	auto since = time_arg(args, "since");
	if (!since)
		return Failure{since.error()};
	auto until = time_arg(args, "until");
	if (!until)
		return Failure{until.error()};
	q.since = *since;
	q.until = *until;
	if (q.since && q.until && *q.since >= *q.until)
		return Failure{"\"since\" must come before \"until\""};

	auto db = Db::open(place.db, Db::Mode::read_only);
	if (!db)
		return Failure{db.error() + " (is hostmeterctl collect running?)"};
	auto store = Store::open(std::move(*db), Db::Mode::read_only);
	if (!store)
		return Failure{store.error()};
	auto buckets = store->query(q);
	if (!buckets)
		return Failure{buckets.error()};

	std::string out = "{\"mac\": \"" + q.mac->str() + "\", \"by\": \"" +
			  std::string(level_name(q.level)) + "\", \"points\": [";
	for (std::size_t i = 0; i < buckets->size(); i++) {
		const Bucket &b = (*buckets)[i];
		out += (i ? ",\n  " : "\n  ");
		out += "{\"start\": " + std::to_string(b.start) +
		       ", \"up_bytes\": " + std::to_string(b.c.up_bytes) +
		       ", \"up_pkts\": " + std::to_string(b.c.up_pkts) +
		       ", \"down_bytes\": " + std::to_string(b.c.down_bytes) +
		       ", \"down_pkts\": " + std::to_string(b.c.down_pkts) +
		       ", \"up6_bytes\": " + std::to_string(b.c.up6_bytes) +
		       ", \"down6_bytes\": " + std::to_string(b.c.down6_bytes) + "}";
	}
	return out + (buckets->empty() ? "]}\n" : "\n]}\n");
}

} // namespace hmctl
