// SPDX-License-Identifier: GPL-2.0
#include "rates.h"

#include <algorithm>
#include <map>

namespace hmctl {

std::vector<StationRate> compute_rates(const std::vector<Station> &before,
				       const std::vector<Station> &after, double seconds)
{
	std::map<EtherAddr, const Station *> earlier;
	for (const Station &s : before)
		earlier.emplace(s.mac, &s);

	std::vector<StationRate> rates;
	for (const Station &now : after) {
		std::uint64_t up = now.up_bytes;
		std::uint64_t down = now.down_bytes;
		auto it = earlier.find(now.mac);
		if (it != earlier.end()) {
			const Station &was = *it->second;
			bool recreated = now.up_bytes < was.up_bytes || now.up_pkts < was.up_pkts ||
					 now.down_bytes < was.down_bytes ||
					 now.down_pkts < was.down_pkts;
			if (!recreated) {
				up -= was.up_bytes;
				down -= was.down_bytes;
			}
		}
		rates.push_back({now, static_cast<double>(up) / seconds,
				 static_cast<double>(down) / seconds});
	}
	std::stable_sort(rates.begin(), rates.end(), [](const StationRate &a, const StationRate &b) {
		double ta = a.up_rate + a.down_rate;
		double tb = b.up_rate + b.down_rate;
		if (ta != tb)
			return ta > tb;
		return a.station.mac < b.station.mac;
	});
	return rates;
}

} // namespace hmctl
