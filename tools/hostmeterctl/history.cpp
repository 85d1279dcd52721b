// SPDX-License-Identifier: GPL-2.0
#include "history.h"
#include "names.h"

#include <algorithm>
#include <map>

#include "cli.h"
#include "format.h"

namespace hmctl {
namespace {

std::string counters_json(const Counters &c)
{
	return "\"up_bytes\": " + std::to_string(c.up_bytes) +
	       ", \"up_pkts\": " + std::to_string(c.up_pkts) +
	       ", \"down_bytes\": " + std::to_string(c.down_bytes) +
	       ", \"down_pkts\": " + std::to_string(c.down_pkts) +
	       ", \"up6_bytes\": " + std::to_string(c.up6_bytes) +
	       ", \"down6_bytes\": " + std::to_string(c.down6_bytes);
}

void add(Counters &sum, const Counters &c)
{
	sum.up_bytes += c.up_bytes;
	sum.up_pkts += c.up_pkts;
	sum.down_bytes += c.down_bytes;
	sum.down_pkts += c.down_pkts;
	sum.up6_bytes += c.up6_bytes;
	sum.down6_bytes += c.down6_bytes;
}

std::string bucket_time(std::time_t t, Level level)
{
	std::string iso = iso_local_time(t); /* 2026-12-22T18:00:00 */
	return level == Level::hour ? iso.substr(0, 16) : iso.substr(0, 10);
}

} // namespace

std::optional<std::time_t> parse_time(std::string_view text)
{
	if (text.starts_with("@")) {
		auto v = parse_u64(text.substr(1));
		if (!v || *v > static_cast<std::uint64_t>(INT64_MAX / 2))
			return std::nullopt;
		return static_cast<std::time_t>(*v);
	}
	/* YYYY-MM-DD, then optionally Thh:mm and :ss */
	auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
		if (at + n > text.size())
			return std::nullopt;
		int v = 0;
		for (std::size_t i = at; i < at + n; i++) {
			if (text[i] < '0' || text[i] > '9')
				return std::nullopt;
			v = v * 10 + (text[i] - '0');
		}
		return v;
	};
	auto sep = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
	std::tm tm{};
	auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
	if (!y || !mo || !d || !sep(4, '-') || !sep(7, '-') || *mo < 1 || *mo > 12 || *d < 1 || *d > 31)
		return std::nullopt;
	tm.tm_year = *y - 1900;
	tm.tm_mon = *mo - 1;
	tm.tm_mday = *d;
	if (text.size() > 10) {
		auto h = digits(11, 2), mi = digits(14, 2);
		if (!sep(10, 'T') || !h || !mi || !sep(13, ':') || *h > 23 || *mi > 59)
			return std::nullopt;
		tm.tm_hour = *h;
		tm.tm_min = *mi;
		if (text.size() > 16) {
			auto s = digits(17, 2);
			if (!sep(16, ':') || !s || *s > 59 || text.size() != 19)
				return std::nullopt;
			tm.tm_sec = *s;
		} else if (text.size() != 16) {
			return std::nullopt;
		}
	}
	tm.tm_isdst = -1;
	return std::mktime(&tm);
}

std::vector<Bucket> top_stations(const std::vector<Bucket> &buckets, std::size_t n)
{
	std::map<EtherAddr, Bucket> sums;
	for (const Bucket &b : buckets) {
		Bucket &s = sums[b.mac];
		s.mac = b.mac;
		if (b.start >= s.start) {
			s.start = b.start;
			s.ip = b.ip;
		}
		add(s.c, b.c);
		s.conn = std::max(s.conn, b.conn);
	}
	std::vector<Bucket> out;
	for (auto &[mac, b] : sums)
		out.push_back(b);
	std::stable_sort(out.begin(), out.end(), [](const Bucket &a, const Bucket &b) {
		return a.c.up_bytes + a.c.down_bytes > b.c.up_bytes + b.c.down_bytes;
	});
	if (out.size() > n)
		out.resize(n);
	return out;
}

Counters total_of(const std::vector<Bucket> &buckets)
{
	Counters t;
	for (const Bucket &b : buckets)
		add(t, b.c);
	return t;
}

std::string bucket_json(const Bucket &b, const Names &names, bool with_time)
{
	std::string out = "{";
	if (with_time)
		out += "\"start\": " + std::to_string(b.start) + ", ";
	out += "\"mac\": \"" + b.mac.str() + "\", \"name\": " + json_string(name_of(names, b.mac)) +
	       ", \"ip\": \"" + b.ip.str() + "\", " + counters_json(b.c) +
	       ", \"conn\": " + std::to_string(b.conn) + "}";
	return out;
}

std::string format_history(const std::vector<Bucket> &buckets, const Names &names, Level level,
			   bool per_station, HistoryForm form)
{
	Counters total = total_of(buckets);
	if (form == HistoryForm::json) {
		std::string out = "{\"by\": \"" + std::string(level_name(level)) + "\", \"buckets\": [";
		for (std::size_t i = 0; i < buckets.size(); i++)
			out += (i ? ",\n  " : "\n  ") + bucket_json(buckets[i], names, !per_station);
		out += buckets.empty() ? "]" : "\n]";
		return out + ", \"totals\": {" + counters_json(total) + "}}\n";
	}
	if (form == HistoryForm::csv) {
		std::string out = per_station ? "" : "start,";
		/* The IPv6 share last, so that scripts reading the columns before keep working. */
		out += "mac,name,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,up6_bytes,down6_bytes\n";
		for (const Bucket &b : buckets) {
			if (!per_station)
				out += std::to_string(b.start) + ',';
			out += b.mac.str() + ',' + name_of(names, b.mac) + ',' + b.ip.str() + ',' +
			       std::to_string(b.c.up_bytes) + ',' + std::to_string(b.c.up_pkts) + ',' +
			       std::to_string(b.c.down_bytes) + ',' + std::to_string(b.c.down_pkts) +
			       ',' + std::to_string(b.conn) + ',' + std::to_string(b.c.up6_bytes) + ',' +
			       std::to_string(b.c.down6_bytes) + '\n';
		}
		return out;
	}
	std::vector<std::vector<std::string>> rows;
	std::vector<std::string> head = {"MAC", "NAME", "IPV4", "UPLOAD", "UP PKTS", "DOWNLOAD",
					 "DOWN PKTS", "CONN"};
	/* The IPv6 share of the totals, where any bucket has one. */
	const bool v6 = total.up6_bytes || total.down6_bytes;
	if (v6)
		head.insert(head.end(), {"IPV6 UP", "IPV6 DOWN"});
	if (!per_station)
		head.insert(head.begin(), level == Level::hour  ? "HOUR"
					  : level == Level::day ? "DAY"
								: "MONTH");
	rows.push_back(head);
	for (const Bucket &b : buckets) {
		std::vector<std::string> row = {b.mac.str(),
						name_of(names, b.mac),
						b.ip.str(),
						human_bytes(b.c.up_bytes),
						std::to_string(b.c.up_pkts),
						human_bytes(b.c.down_bytes),
						std::to_string(b.c.down_pkts),
						std::to_string(b.conn)};
		if (v6)
			row.insert(row.end(), {human_bytes(b.c.up6_bytes), human_bytes(b.c.down6_bytes)});
		if (!per_station)
			row.insert(row.begin(), bucket_time(b.start, level));
		rows.push_back(row);
	}
	std::vector<std::string> last = {"TOTAL", "", "", human_bytes(total.up_bytes),
					 std::to_string(total.up_pkts), human_bytes(total.down_bytes),
					 std::to_string(total.down_pkts)};
	if (v6) /* under the IPv6 columns, past the connections */
		last.insert(last.end(), {"", human_bytes(total.up6_bytes), human_bytes(total.down6_bytes)});
	if (!per_station)
		last.insert(last.begin(), "");
	rows.push_back(last);
	return format_columns(rows, per_station ? 3 : 4);
}

int history_command(const CommandArgs &args, Console &con)
{
	if (!args.positional.empty())
		return usage_error(con, "history takes no arguments");
	if (args.has("json") && args.has("csv"))
		return usage_error(con, "--json and --csv exclude each other");
	Query q;
	if (auto by = args.get("by")) {
		auto level = parse_level(*by);
		if (!level)
			return usage_error(con, "--by takes hour, day or month, not \"" + *by + "\"");
		q.level = *level;
	}
	for (auto [option, field] : {std::pair{"since", &q.since}, std::pair{"until", &q.until}})
		if (auto text = args.get(option)) {
			*field = parse_time(*text);
			if (!*field)
				return usage_error(con, "--" + std::string(option) +
							" takes a time such as 2026-12-01, "
							"2026-12-01T18:00 or @1798761600, not \"" +
							*text + "\"");
		}
	if (auto text = args.get("mac")) {
		q.mac = EtherAddr::parse(*text);
		if (!q.mac)
			return usage_error(con, "not an Ethernet address: \"" + *text + "\"");
	}
	std::optional<std::size_t> top;
	if (auto text = args.get("top")) {
		auto n = parse_u64(*text);
		if (!n || *n == 0 || *n > 100000)
			return usage_error(con, "--top takes a number of stations from 1 on, not \"" +
						*text + "\"");
		top = static_cast<std::size_t>(*n);
	}
	std::string path = args.get("db").value_or(std::string(default_live_db));
	auto db = Db::open(path, Db::Mode::read_only);
	if (!db)
		return run_failure(con, db.error() + " (is hostmeterctl collect running?)");
	auto store = Store::open(std::move(*db), Db::Mode::read_only);
	if (!store)
		return run_failure(con, store.error());
	auto buckets = store->query(q);
	if (!buckets)
		return run_failure(con, buckets.error());
	if (top)
		*buckets = top_stations(*buckets, *top);
	Names names = read_names(name_sources(args.config, args.get("leases"))).names;
	HistoryForm form = args.has("json")  ? HistoryForm::json
			   : args.has("csv") ? HistoryForm::csv
					     : HistoryForm::table;
	con.out << format_history(*buckets, names, q.level, top.has_value(), form);
	return exit_ok;
}

} // namespace hmctl
