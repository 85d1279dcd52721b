// SPDX-License-Identifier: GPL-2.0
/* What hostmeterctl prints: tables for people, JSON and CSV for scripts. */
#ifndef HOSTMETERCTL_FORMAT_H
#define HOSTMETERCTL_FORMAT_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "events.h"
#include "json.h"
#include "leases.h"
#include "quota_view.h"
#include "rates.h"
#include "report.h"

namespace hmctl {

/* 512 B, 1.5 KiB, 3.0 GiB ...: one decimal from KiB on. */
std::string human_bytes(std::uint64_t bytes);
/* The same per second: 0 B/s, 12.5 KiB/s ... */
std::string human_rate(double bytes_per_second);

/*
 * With names and groups (names.h), the table has NAME and GROUP columns
 * after MAC when any station has one, and a JSON object "name" and "group"
 * members when its station has them. A locally administered address is
 * marked: a LOCAL column ("yes"), a "local" member (true).
 */
/*
 * Where a quota is configured (views.quotas), a last QUOTA column gives a
 * station's worst quota state and, unless the quota is its own, the
 * target's short name ("warned kids"); "-" counts for none. A JSON object
 * has a "quota" member where its station counts for one.
 */
std::string format_table(const std::vector<Station> &stations, const Names &names = Names{},
			 const Names &groups = Names{}, const Views &views = Views{});
/* An array of objects with exact integers, one station a line. */
std::string format_json(const std::vector<Station> &stations, const Names &names = Names{},
			const Names &groups = Names{}, const Views &views = Views{});
std::string format_csv(const std::vector<Station> &stations);

/* One frame of top; seconds is the time between the two reads. */
std::string format_top(const std::vector<StationRate> &rates, double seconds,
		       const Names &names = Names{}, const Names &groups = Names{},
		       const Views &views = Views{});
/* The same as one JSON object, rates in whole bytes per second. */
std::string format_top_json(const std::vector<StationRate> &rates, double seconds,
			    const Names &names = Names{}, const Names &groups = Names{},
			    const Views &views = Views{});

/*
 * One station of a live table (the page's and the rpcd plugin's): its
 * counters, its name ("" for none) and its rates in whole bytes per second;
 * blocked, when given, is the JSON of its member "blocked"; extra, further
 * members each led by ", " (the history's and the quotas', quota_view.h).
 */
std::string live_station_json(const StationRate &r, const Names &names,
			      const Names &groups = Names{}, std::string_view blocked = {},
			      std::string_view extra = {});

/* The QUOTA column's text of a station: its worst state, and the target unless its own. */
std::string quota_cell(const Views &views, const EtherAddr &mac);

/* Columns of text, the first left of them left-aligned, the rest right-aligned. */
std::string format_columns(const std::vector<std::vector<std::string>> &rows, std::size_t left);

/* "2026-12-22T18:00:00" in local time. */
std::string iso_local_time(std::time_t t);
/* One line, with its newline: "TIME online 00:1A:2B:3C:4D:5E" or a JSON object. */
std::string format_event(const StationEvent &event, std::time_t t, bool json);

} // namespace hmctl

#endif
