// SPDX-License-Identifier: GPL-2.0
/* The history command: the stored traffic as tables, JSON and CSV. */
#ifndef HOSTMETERCTL_HISTORY_H
#define HOSTMETERCTL_HISTORY_H

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leases.h"
#include "store.h"

namespace hmctl {

/* 2026-12-01, 2026-12-01T18:00, 2026-12-01T18:00:30 (local time) or @SECONDS. */
std::optional<std::time_t> parse_time(std::string_view text);

/* Per station, summed over the buckets: the most traffic first, at most n. */
std::vector<Bucket> top_stations(const std::vector<Bucket> &buckets, std::size_t n);
Counters total_of(const std::vector<Bucket> &buckets);

enum class HistoryForm { table, json, csv };

/*
 * The buckets (or, with per_station, one line a station with no time),
 * then the totals: a last table line, a "totals" member of the JSON
 * object, no line in CSV.
 */
std::string format_history(const std::vector<Bucket> &buckets, const Names &names, Level level,
			   bool per_station, HistoryForm form);

/* One bucket as a JSON object (the page's data too). */
std::string bucket_json(const Bucket &b, const Names &names, bool with_time);

} // namespace hmctl

#endif
