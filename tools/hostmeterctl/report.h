// SPDX-License-Identifier: GPL-2.0
/* The station report of /proc/mac: its parser and the orders it can be listed in. */
#ifndef HOSTMETERCTL_REPORT_H
#define HOSTMETERCTL_REPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addr.h"
#include "procfs.h"
#include "result.h"

namespace hmctl {

/* The module's header line, 117 bytes with its newline; a report must start with it. */
inline constexpr std::string_view report_header =
	"mac                          ip         up_bytes          up_pkts"
	"       down_bytes        down_pkts             conn\n";
static_assert(report_header.size() == 117);

/* The IPv6 header of /proc/hostmeter_ipv6, 143 bytes with its newline. */
inline constexpr std::string_view ipv6_header =
	"mac               ip6                                             up_bytes"
	"          up_pkts       down_bytes        down_pkts             conn\n";
static_assert(ipv6_header.size() == 143);

/* A station's IPv6 share, from /proc/hostmeter_ipv6 where the module meters IPv6. */
struct Ipv6Share {
	std::string ip6;	/* the last IPv6 source, in the file's full form */
	std::uint64_t up_bytes = 0;
	std::uint64_t up_pkts = 0;
	std::uint64_t down_bytes = 0;
	std::uint64_t down_pkts = 0;
	std::uint32_t conn = 0;

	bool operator==(const Ipv6Share &) const = default;
};

struct Station {
	EtherAddr mac;
	Ipv4Addr ip;		/* 0.0.0.0 for a station seen only over IPv6 */
	std::uint64_t up_bytes = 0;	/* both families, as /proc/mac counts them */
	std::uint64_t up_pkts = 0;
	std::uint64_t down_bytes = 0;
	std::uint64_t down_pkts = 0;
	std::uint32_t conn = 0;		/* IPv4 connections */
	Ipv6Share v6;			/* zero where there is no IPv6 */

	bool operator==(const Station &) const = default;
};

/* Station lines that could not be parsed, and were left out of a read. */
struct Skipped {
	std::size_t lines = 0;
	std::string first;	      /* the first one's message, naming its file and line */
	std::vector<EtherAddr> macs; /* the stations of those whose address could be read */
};

/*
 * The stations of a report, in report order. Fields are separated by runs
 * of spaces and numbers may be of any width (a counter wider than its
 * 16 columns pushes the rest of its line right). Anything else fails with
 * a message naming the line.
 */
Result<std::vector<Station>> parse_report(std::string_view text, Skipped *skipped = nullptr);

/*
 * /proc/hostmeter_ipv6, parsed as parse_report parses /proc/mac, merged into
 * stations: each line's share goes to its station, and a station seen only
 * over IPv6 (not in /proc/mac) is added at the end, its totals its share.
 */
Status merge_ipv6_report(std::vector<Station> &stations, std::string_view text,
			 Skipped *skipped = nullptr);

/*
 * What the module reports now: /proc/mac's text, then /proc/hostmeter_ipv6's
 * where that file exists. Kept as one text, so that a saved read carries both.
 */
Result<std::string> read_reports(const ProcDir &proc);

/*
 * A text of read_reports parsed and merged; a failure names the file at
 * fault. With skipped, a malformed station line is left out and noted
 * there instead (the station of a bad IPv6 line with it), and only a bad
 * header fails the read.
 */
Result<std::vector<Station>> parse_reports(std::string_view text, const ProcDir &proc,
					   Skipped *skipped = nullptr);

enum class SortKey { mac, ip, up, down, up_pkts, down_pkts, conn };

std::optional<SortKey> parse_sort_key(std::string_view name);

/* Addresses ascend, counters descend; equal keys keep report order. */
void sort_stations(std::vector<Station> &stations, SortKey key);

/* A decimal number of digits only that fits 64 bits. */
std::optional<std::uint64_t> parse_u64(std::string_view text);

} // namespace hmctl

#endif
