// SPDX-License-Identifier: GPL-2.0
/*
 * The stations in Prometheus's text exposition format: for node_exporter's
 * textfile collector (a file written whole) or scraped over HTTP.
 */
#ifndef HOSTMETERCTL_METRICS_H
#define HOSTMETERCTL_METRICS_H

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "leases.h"
#include "quota_view.h"
#include "report.h"
#include "result.h"

namespace hmctl {

/* The version of the format the text is in, as scrapers expect it named. */
inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

/*
 * HELP and TYPE lines, then each family's samples in report order.
 * The counters are labelled by mac alone (lower case, colon form), so a
 * station's series survive a change of address; hostmeter_station_info
 * carries its ip and name (from names, empty without a lease) as labels to
 * join on. A station forgotten and seen again starts its counters from 0,
 * which Prometheus reads as a counter reset.
 */
std::string format_metrics(const std::vector<Station> &stations, const Names &names = {},
			   const Names &groups = {});

/*
 * Per quota, labelled by target: its limit, its use in the current period,
 * its state as a number (0 ok, 1 warned, 2 exceeded, 3 blocked: ordered,
 * so that ">= 2" is a used-up allowance) and its period's end (left out
 * while the clock is not set). Nothing at all without a quota.
 */
std::string format_quota_metrics(const Views &views);

/* A label value with backslash, double quote and newline escaped. */
std::string escape_label(std::string_view value);

/*
 * text into path through a temporary file in the same directory, renamed
 * over it: a reader (the textfile collector) never sees half a file.
 */
Status write_atomically(const std::string &path, std::string_view text);

/* The answer to a scrape: /metrics renders, / points there, all else is 404. */
http::Response metrics_response(const http::Request &req,
				const std::function<Result<std::string>()> &render);

/* server.run(handler) until SIGTERM or SIGINT, then the old handlers again. */
Status serve_until_signal(http::Server &server, const http::Handler &handler);

} // namespace hmctl

#endif
