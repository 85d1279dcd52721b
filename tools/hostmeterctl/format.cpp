// SPDX-License-Identifier: GPL-2.0
#include "format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>

#include "names.h"

namespace hmctl {
namespace {

constexpr std::array<const char *, 7> units = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

std::string one_decimal(double v, const char *unit)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%.1f %s", v, unit);
	return buf;
}

/* Rounded as shown, v stays below 1024 in its unit, or it takes the next one. */
std::string scaled(double v)
{
	if (v < 1023.5)
		return std::to_string(static_cast<std::uint64_t>(std::llround(v))) + " B";
	v /= 1024;
	std::size_t unit = 1;
	while (unit + 1 < units.size() && std::round(v * 10) / 10 >= 1024) {
		v /= 1024;
		unit++;
	}
	return one_decimal(v, units[unit]);
}

/* Columns of text, the first two left-aligned, the rest right-aligned. */
std::string columns(const std::vector<std::vector<std::string>> &rows, std::size_t left)
{
	std::vector<std::size_t> width;
	for (const auto &row : rows) {
		width.resize(std::max(width.size(), row.size()));
		for (std::size_t i = 0; i < row.size(); i++)
			width[i] = std::max(width[i], row[i].size());
	}
	std::string out;
	for (const auto &row : rows) {
		std::string line;
		for (std::size_t i = 0; i < row.size(); i++) {
			std::size_t pad = width[i] - row[i].size();
			if (i > 0)
				line += "  ";
			if (i < left) {
				line += row[i];
				if (i + 1 < row.size())
					line.append(pad, ' ');
			} else {
				line.append(pad, ' ');
				line += row[i];
			}
		}
		/* An empty last cell leaves no blanks at the end of its line. */
		while (!line.empty() && line.back() == ' ')
			line.pop_back();
		out += line;
		out += '\n';
	}
	return out;
}

bool has_ipv6(const Station &s)
{
	return !s.v6.ip6.empty();
}

bool any_ipv6(const std::vector<Station> &stations)
{
	return std::any_of(stations.begin(), stations.end(), has_ipv6);
}

/* A station seen only over IPv6 has no IPv4 address to show. */
std::string ipv4_text(const Station &s)
{
	return s.ip.value() == 0 && has_ipv6(s) ? "-" : s.ip.str();
}

/* ", \"ipv6\": {...}" where the station has an IPv6 share, else nothing. */
std::string json_ipv6(const Station &s)
{
	if (!has_ipv6(s))
		return {};
	return ", \"ipv6\": {\"ip\": \"" + s.v6.ip6 +
	       "\", \"up_bytes\": " + std::to_string(s.v6.up_bytes) +
	       ", \"up_pkts\": " + std::to_string(s.v6.up_pkts) +
	       ", \"down_bytes\": " + std::to_string(s.v6.down_bytes) +
	       ", \"down_pkts\": " + std::to_string(s.v6.down_pkts) +
	       ", \"conn\": " + std::to_string(s.v6.conn) + "}";
}

/*
 * {"mac": ..., "conn": N, "ipv6": {...}<extra>}: the ipv6 member where the
 * station has an IPv6 share; extra holds further members, each led by ", ".
 */
std::string json_station(const Station &s, std::string_view extra = {})
{
	std::string o = "{\"mac\": \"";
	o += s.mac.str();
	o += "\", \"ip\": \"";
	o += s.ip.str();
	o += "\", \"up_bytes\": ";
	o += std::to_string(s.up_bytes);
	o += ", \"up_pkts\": ";
	o += std::to_string(s.up_pkts);
	o += ", \"down_bytes\": ";
	o += std::to_string(s.down_bytes);
	o += ", \"down_pkts\": ";
	o += std::to_string(s.down_pkts);
	o += ", \"conn\": ";
	o += std::to_string(s.conn);
	o += json_ipv6(s);
	o += extra;
	o += '}';
	return o;
}

std::string json_array(const std::vector<std::string> &objects, const char *indent)
{
	if (objects.empty())
		return "[]";
	std::string out = "[\n";
	for (std::size_t i = 0; i < objects.size(); i++) {
		out += indent;
		out += objects[i];
		out += i + 1 < objects.size() ? ",\n" : "\n";
	}
	out += std::string_view(indent).substr(2);
	out += ']';
	return out;
}

/* ", \"name\": ...", ", \"group\": ..." and ", \"local\": true" where the station has them. */
std::string json_labels(const Names &names, const Names &groups, const EtherAddr &mac)
{
	std::string out;
	if (std::string name = name_of(names, mac); !name.empty())
		out += ", \"name\": " + json_string(name);
	if (std::string group = name_of(groups, mac); !group.empty())
		out += ", \"group\": " + json_string(group);
	if (locally_administered(mac))
		out += ", \"local\": true";
	return out;
}

/* A column at index at (from the end when at is npos), where any station has a value in it. */
void add_column(std::vector<std::vector<std::string>> &rows, std::size_t at, const char *header,
		const std::vector<EtherAddr> &macs, const std::function<std::string(const EtherAddr &)> &of)
{
	std::vector<std::string> values;
	bool any = false;
	for (const EtherAddr &m : macs) {
		values.push_back(of(m));
		any = any || !values.back().empty();
	}
	if (!any)
		return;
	auto put = [at](std::vector<std::string> &row, std::string v) {
		row.insert(at == std::string::npos ? row.end() : row.begin() + static_cast<long>(at),
			   std::move(v));
	};
	put(rows[0], header);
	for (std::size_t i = 0; i < macs.size(); i++)
		put(rows[i + 1], values[i]);
}

/*
 * NAME and GROUP after MAC where any station has one, as NAME always came;
 * LOCAL (a locally administered address) last, so that scripts reading the
 * columns before it keep working.
 */
void add_labels(std::vector<std::vector<std::string>> &rows, const Names &names,
		const Names &groups, const std::vector<EtherAddr> &macs)
{
	add_column(rows, 1, "GROUP", macs, [&](const EtherAddr &m) { return name_of(groups, m); });
	add_column(rows, 1, "NAME", macs, [&](const EtherAddr &m) { return name_of(names, m); });
	add_column(rows, std::string::npos, "LOCAL", macs, [](const EtherAddr &m) {
		return locally_administered(m) ? std::string("yes") : std::string();
	});
}

/* Last of all, so that scripts reading the columns before it keep working. */
void add_quota(std::vector<std::vector<std::string>> &rows, const Views &views,
	       const std::vector<EtherAddr> &macs)
{
	if (views.quotas.empty())
		return;
	rows[0].push_back("QUOTA");
	for (std::size_t i = 0; i < macs.size(); i++)
		rows[i + 1].push_back(quota_cell(views, macs[i]));
}

/* The columns add_labels and add_quota put after the numbers. */
std::size_t trailing_labels(const std::vector<std::vector<std::string>> &rows)
{
	std::size_t n = 0;
	for (std::string_view h : {"QUOTA", "LOCAL"})
		if (rows[0].size() > n && rows[0][rows[0].size() - 1 - n] == h)
			n++;
	return n;
}

std::uint64_t whole(double rate)
{
	return static_cast<std::uint64_t>(std::llround(rate));
}

} // namespace

std::string human_bytes(std::uint64_t bytes)
{
	if (bytes < 1024)
		return std::to_string(bytes) + " B";
	return scaled(static_cast<double>(bytes));
}

std::string human_rate(double bytes_per_second)
{
	return scaled(std::max(bytes_per_second, 0.0)) + "/s";
}

std::string quota_cell(const Views &views, const EtherAddr &mac)
{
	/* A group's name may be long: the column stays narrow, quota list has it whole. */
	constexpr std::size_t short_target = 8;
	const QuotaView *q = views.worst_of(mac);
	if (!q)
		return "-";
	std::string out(quota_level_name(q->state));
	std::string_view t = q->target;
	if (q->target == mac.lower())
		return out;
	if (t.starts_with("group:"))
		t.remove_prefix(6);
	out += ' ';
	if (t.size() > short_target)
		return out + std::string(t.substr(0, short_target - 1)) + '~';
	return out + std::string(t);
}

std::string format_columns(const std::vector<std::vector<std::string>> &rows, std::size_t left)
{
	return columns(rows, left);
}

std::string format_table(const std::vector<Station> &stations, const Names &names,
			 const Names &groups, const Views &views)
{
	std::vector<std::vector<std::string>> rows = {
		{"MAC", "IPV4", "UPLOAD", "UP PKTS", "DOWNLOAD", "DOWN PKTS", "CONN"}};
	/* The IPv6 share of the totals, where the module meters IPv6. */
	const bool v6 = any_ipv6(stations);
	if (v6)
		rows[0].insert(rows[0].end(), {"IPV6 UP", "IPV6 DOWN"});
	std::vector<EtherAddr> macs;
	for (const Station &s : stations) {
		rows.push_back({s.mac.str(), ipv4_text(s), human_bytes(s.up_bytes),
				std::to_string(s.up_pkts), human_bytes(s.down_bytes),
				std::to_string(s.down_pkts), std::to_string(s.conn)});
		if (v6)
			rows.back().insert(rows.back().end(), {human_bytes(s.v6.up_bytes),
							       human_bytes(s.v6.down_bytes)});
		macs.push_back(s.mac);
	}
	add_labels(rows, names, groups, macs);
	add_quota(rows, views, macs);
	return columns(rows, rows[0].size() - (v6 ? 7 : 5) - trailing_labels(rows));
}

std::string format_json(const std::vector<Station> &stations, const Names &names,
			const Names &groups, const Views &views)
{
	std::vector<std::string> objects;
	for (const Station &s : stations)
		objects.push_back(json_station(s, json_labels(names, groups, s.mac) +
							  quota_json(views.worst_of(s.mac))));
	return json_array(objects, "  ") + "\n";
}

std::string format_csv(const std::vector<Station> &stations)
{
	/* The IPv6 columns come last, so that scripts reading the first seven keep working. */
	std::string out = "mac,ip,up_bytes,up_pkts,down_bytes,down_pkts,conn,"
			  "ip6,up6_bytes,up6_pkts,down6_bytes,down6_pkts,conn6\n";
	for (const Station &s : stations)
		out += s.mac.str() + ',' + s.ip.str() + ',' + std::to_string(s.up_bytes) + ',' +
		       std::to_string(s.up_pkts) + ',' + std::to_string(s.down_bytes) + ',' +
		       std::to_string(s.down_pkts) + ',' + std::to_string(s.conn) + ',' +
		       s.v6.ip6 + ',' + std::to_string(s.v6.up_bytes) + ',' +
		       std::to_string(s.v6.up_pkts) + ',' + std::to_string(s.v6.down_bytes) + ',' +
		       std::to_string(s.v6.down_pkts) + ',' + std::to_string(s.v6.conn) + '\n';
	return out;
}

std::string format_top(const std::vector<StationRate> &rates, double seconds, const Names &names,
		       const Names &groups, const Views &views)
{
	char title[96];
	std::snprintf(title, sizeof(title), "%zu station%s, rates over %.1f s\n", rates.size(),
		      rates.size() == 1 ? "" : "s", seconds);
	std::vector<std::vector<std::string>> rows = {
		{"MAC", "IPV4", "UP/S", "DOWN/S", "UPLOAD", "DOWNLOAD", "CONN"}};
	const bool v6 = std::any_of(rates.begin(), rates.end(),
				    [](const StationRate &r) { return has_ipv6(r.station); });
	if (v6)
		rows[0].insert(rows[0].end(), {"IPV6 UP", "IPV6 DOWN"});
	std::vector<EtherAddr> macs;
	for (const StationRate &r : rates) {
		rows.push_back({r.station.mac.str(), ipv4_text(r.station), human_rate(r.up_rate),
				human_rate(r.down_rate), human_bytes(r.station.up_bytes),
				human_bytes(r.station.down_bytes), std::to_string(r.station.conn)});
		if (v6)
			rows.back().insert(rows.back().end(), {human_bytes(r.station.v6.up_bytes),
							       human_bytes(r.station.v6.down_bytes)});
		macs.push_back(r.station.mac);
	}
	add_labels(rows, names, groups, macs);
	add_quota(rows, views, macs);
	return title + columns(rows, rows[0].size() - (v6 ? 7 : 5) - trailing_labels(rows));
}

std::string format_top_json(const std::vector<StationRate> &rates, double seconds,
			    const Names &names, const Names &groups, const Views &views)
{
	std::vector<std::string> objects;
	for (const StationRate &r : rates)
		objects.push_back(json_station(r.station,
					       ", \"up_rate\": " + std::to_string(whole(r.up_rate)) +
						       ", \"down_rate\": " +
						       std::to_string(whole(r.down_rate)) +
						       json_labels(names, groups, r.station.mac) +
						       quota_json(views.worst_of(r.station.mac))));
	char interval[32];
	std::snprintf(interval, sizeof(interval), "%.3f", seconds);
	return std::string("{\"interval\": ") + interval +
	       ", \"stations\": " + json_array(objects, "  ") + "}\n";
}

std::string live_station_json(const StationRate &r, const Names &names, const Names &groups,
			      std::string_view blocked, std::string_view extra)
{
	const Station &s = r.station;
	return "{\"mac\": \"" + s.mac.str() + "\", \"name\": " + json_string(name_of(names, s.mac)) +

	       ", \"ip\": \"" + s.ip.str() + "\", \"up_bytes\": " + std::to_string(s.up_bytes) +
	       ", \"up_pkts\": " + std::to_string(s.up_pkts) +
	       ", \"down_bytes\": " + std::to_string(s.down_bytes) +
	       ", \"down_pkts\": " + std::to_string(s.down_pkts) +
	       ", \"conn\": " + std::to_string(s.conn) +
	       ", \"up_rate\": " + std::to_string(std::llround(r.up_rate)) +
	       ", \"down_rate\": " + std::to_string(std::llround(r.down_rate)) + json_ipv6(s) +
	       /* Last, so that what readers matched before stays as it was. */
	       ", \"group\": " + json_string(name_of(groups, s.mac)) +
	       ", \"local\": " + (locally_administered(s.mac) ? "true" : "false") +
	       (blocked.empty() ? "" : ", \"blocked\": " + std::string(blocked)) + std::string(extra) + "}";
}

std::string iso_local_time(std::time_t t)
{
	std::tm tm{};
	localtime_r(&t, &tm);
	char buf[32];
	std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
	return buf;
}

std::string format_event(const StationEvent &event, std::time_t t, bool json)
{
	const char *what = event.code == StationEventCode::online    ? "online"
			   : event.code == StationEventCode::offline ? "offline"
								     : "used_up";
	if (json)
		return "{\"time\": \"" + iso_local_time(t) + "\", \"event\": \"" + what +
		       "\", \"mac\": \"" + event.mac.str() + "\"}\n";
	return iso_local_time(t) + ' ' + what + ' ' + event.mac.str() + '\n';
}

} // namespace hmctl
