// SPDX-License-Identifier: GPL-2.0
/* Upload and download rates of the stations between two reads of the report. */
#ifndef HOSTMETERCTL_RATES_H
#define HOSTMETERCTL_RATES_H

#include <vector>

#include "report.h"

namespace hmctl {

struct StationRate {
	Station station; /* as the later read shows it */
	double up_rate = 0;   /* bytes per second */
	double down_rate = 0; /* bytes per second */
};

/*
 * The stations of after, with the bytes they moved since before over
 * seconds (> 0), highest total rate first (ties by address). A station
 * that before does not show was created in between, and one whose
 * counters went backwards was removed and created again with zeroed
 * counters: either way all of its counters are new traffic. Stations that
 * only before shows are gone and not listed.
 */
std::vector<StationRate> compute_rates(const std::vector<Station> &before,
				       const std::vector<Station> &after, double seconds);

} // namespace hmctl

#endif
