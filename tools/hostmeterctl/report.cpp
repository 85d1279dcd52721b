// SPDX-License-Identifier: GPL-2.0
#include "report.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <limits>
#include <string>
#include <unistd.h>

namespace hmctl {
namespace {

constexpr std::size_t field_count = 7;

/* Shown in messages: enough of a line to recognise it. */
std::string quote(std::string_view line)
{
	constexpr std::size_t max = 80;
	std::string s = "\"";
	s += line.substr(0, max);
	if (line.size() > max)
		s += "...";
	s += '"';
	return s;
}

Failure line_failure(std::size_t number, std::string_view why, std::string_view line)
{
	return Failure{"line " + std::to_string(number) + ": " + std::string(why) + ": " +
		       quote(line)};
}

/* Up to field_count + 1 fields, so that one too many is seen. */
std::size_t split_fields(std::string_view line, std::array<std::string_view, field_count + 1> &out)
{
	std::size_t n = 0;
	std::size_t i = 0;
	while (n < out.size()) {
		while (i < line.size() && line[i] == ' ')
			i++;
		if (i == line.size())
			break;
		std::size_t start = i;
		while (i < line.size() && line[i] != ' ')
			i++;
		out[n++] = line.substr(start, i - start);
	}
	return n;
}

using Fields = std::array<std::string_view, field_count + 1>;

/*
 * Checks the header and hands fn each line's number, text and 7 fields; the
 * first failure, fn's included, ends the walk, or with skipped is noted
 * there and the walk goes on with the next line.
 */
template <typename Fn>
Status for_each_line(std::string_view text, std::string_view header, std::string_view not_it,
		     Skipped *skipped, Fn fn)
{
	if (text.empty())
		return Failure{"empty report: no header line"};
	std::size_t eol = text.find('\n');
	std::string_view first = text.substr(0, eol == text.npos ? text.size() : eol + 1);
	if (first != header)
		return line_failure(1, not_it, first.substr(0, first.find('\n')));

	std::size_t number = 1;
	std::size_t pos = first.size();
	while (pos < text.size()) {
		number++;
		eol = text.find('\n', pos);
		std::string_view line = text.substr(pos, eol == text.npos ? text.npos : eol - pos);
		pos = eol == text.npos ? text.size() : eol + 1;

		Fields f;
		std::size_t n = split_fields(line, f);
		Status st = ok();
		if (eol == text.npos)
			st = line_failure(number, "cut short (no newline at its end)", line);
		else if (n != field_count)
			st = line_failure(number,
					  "expected 7 fields, found " +
						  std::string(n > field_count ? "more" : std::to_string(n)),
					  line);
		else
			st = fn(number, line, f);
		if (st)
			continue;
		if (!skipped)
			return st;
		if (skipped->lines++ == 0)
			skipped->first = st.error();
		if (auto mac = n ? EtherAddr::parse_colon(f[0]) : std::nullopt)
			skipped->macs.push_back(*mac);
	}
	return ok();
}

} // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text)
{
	if (text.empty())
		return std::nullopt;
	std::uint64_t v = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		auto d = static_cast<std::uint64_t>(c - '0');
		if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
			return std::nullopt;
		v = v * 10 + d;
	}
	return v;
}

/* The four counters and the connection count of fields 2 to 6. */
static Status parse_counters(std::size_t number, std::string_view line, const Fields &f,
			     std::uint64_t *const (&counters)[4], std::uint32_t &conn)
{
	for (std::size_t i = 0; i < 4; i++) {
		auto v = parse_u64(f[2 + i]);
		if (!v)
			return line_failure(number, "bad counter", line);
		*counters[i] = *v;
	}
	auto c = parse_u64(f[6]);
	if (!c || *c > std::numeric_limits<std::uint32_t>::max())
		return line_failure(number, "bad connection count", line);
	conn = static_cast<std::uint32_t>(*c);
	return ok();
}

Result<std::vector<Station>> parse_report(std::string_view text, Skipped *skipped)
{
	std::vector<Station> stations;
	Status st = for_each_line(
		text, report_header, "not the station report header", skipped,
		[&](std::size_t number, std::string_view line, const Fields &f) -> Status {
			Station s;
			auto mac = EtherAddr::parse_colon(f[0]);
			if (!mac)
				return line_failure(number, "bad Ethernet address", line);
			auto ip = Ipv4Addr::parse(f[1]);
			if (!ip)
				return line_failure(number, "bad IPv4 address", line);
			s.mac = *mac;
			s.ip = *ip;
			if (auto c = parse_counters(number, line, f,
						    {&s.up_bytes, &s.up_pkts, &s.down_bytes, &s.down_pkts},
						    s.conn);
			    !c)
				return c;
			stations.push_back(s);
			return ok();
		});
	if (!st)
		return Failure{st.error()};
	return stations;
}

Status merge_ipv6_report(std::vector<Station> &stations, std::string_view text, Skipped *skipped)
{
	return for_each_line(
		text, ipv6_header, "not the IPv6 share's header", skipped,
		[&](std::size_t number, std::string_view line, const Fields &f) -> Status {
			auto mac = EtherAddr::parse_colon(f[0]);
			if (!mac)
				return line_failure(number, "bad Ethernet address", line);
			/* 2001:0db8:...: eight groups of four hex digits */
			bool full = f[1].size() == 39;
			for (std::size_t i = 0; full && i < 39; i++)
				full = i % 5 == 4 ? f[1][i] == ':'
						  : std::isxdigit(static_cast<unsigned char>(f[1][i]));
			if (!full)
				return line_failure(number, "bad IPv6 address", line);
			Ipv6Share v6;
			v6.ip6 = f[1];
			if (auto c = parse_counters(number, line, f,
						    {&v6.up_bytes, &v6.up_pkts, &v6.down_bytes,
						     &v6.down_pkts},
						    v6.conn);
			    !c)
				return c;
			auto at = std::find_if(stations.begin(), stations.end(),
					       [&](const Station &s) { return s.mac == *mac; });
			if (at == stations.end()) {
				Station only6;
				only6.mac = *mac;
				only6.up_bytes = v6.up_bytes;
				only6.up_pkts = v6.up_pkts;
				only6.down_bytes = v6.down_bytes;
				only6.down_pkts = v6.down_pkts;
				stations.push_back(only6);
				at = stations.end() - 1;
			}
			at->v6 = std::move(v6);
			return ok();
		});
}

Result<std::string> read_reports(const ProcDir &proc)
{
	auto text = read_file(proc.mac());
	if (!text || ::access(proc.ipv6().c_str(), F_OK) != 0)
		return text;
	auto text6 = read_file(proc.ipv6());
	if (!text6)
		return Failure{text6.error()};
	/* Else parse_reports could not find where it starts. */
	if (!text6->starts_with(ipv6_header))
		return Failure{proc.ipv6() + ": line 1: not the IPv6 share's header"};
	return *text + *text6;
}

Result<std::vector<Station>> parse_reports(std::string_view text, const ProcDir &proc,
					   Skipped *skipped)
{
	/* The IPv6 share starts with its own header, on a line of its own. */
	std::string_view text6;
	if (auto at = text.find(ipv6_header); at != text.npos && (at == 0 || text[at - 1] == '\n')) {
		text6 = text.substr(at);
		text = text.substr(0, at);
	}
	Skipped none;
	Skipped &sk = skipped ? *skipped : none;
	auto name_file = [&](std::size_t before, const std::string &path) {
		if (before == 0 && sk.lines)
			sk.first = path + ": " + sk.first;
	};
	auto stations = parse_report(text, skipped);
	if (!stations)
		return Failure{proc.mac() + ": " + stations.error()};
	name_file(0, proc.mac());
	if (!text6.empty()) {
		const std::size_t lines = sk.lines, macs = sk.macs.size();
		if (auto st = merge_ipv6_report(*stations, text6, skipped); !st)
			return Failure{proc.ipv6() + ": " + st.error()};
		name_file(lines, proc.ipv6());
		/* Without its share a station would seem to have lost its IPv6 bytes. */
		std::erase_if(*stations, [&](const Station &s) {
			return std::find(sk.macs.begin() + static_cast<std::ptrdiff_t>(macs), sk.macs.end(),
					 s.mac) != sk.macs.end();
		});
	}
	return stations;
}

std::optional<SortKey> parse_sort_key(std::string_view name)
{
	static constexpr std::pair<std::string_view, SortKey> names[] = {
		{"mac", SortKey::mac},	       {"ip", SortKey::ip},
		{"up", SortKey::up},	       {"down", SortKey::down},
		{"up_pkts", SortKey::up_pkts}, {"down_pkts", SortKey::down_pkts},
		{"conn", SortKey::conn},
	};
	for (const auto &[n, key] : names)
		if (n == name)
			return key;
	return std::nullopt;
}

void sort_stations(std::vector<Station> &stations, SortKey key)
{
	auto by = [&](auto field, bool descending) {
		std::stable_sort(stations.begin(), stations.end(),
				 [&](const Station &a, const Station &b) {
					 return descending ? field(b) < field(a) : field(a) < field(b);
				 });
	};
	switch (key) {
	case SortKey::mac:
		by([](const Station &s) { return s.mac; }, false);
		break;
	case SortKey::ip:
		by([](const Station &s) { return s.ip; }, false);
		break;
	case SortKey::up:
		by([](const Station &s) { return s.up_bytes; }, true);
		break;
	case SortKey::down:
		by([](const Station &s) { return s.down_bytes; }, true);
		break;
	case SortKey::up_pkts:
		by([](const Station &s) { return s.up_pkts; }, true);
		break;
	case SortKey::down_pkts:
		by([](const Station &s) { return s.down_pkts; }, true);
		break;
	case SortKey::conn:
		by([](const Station &s) { return s.conn; }, true);
		break;
	}
}

} // namespace hmctl
