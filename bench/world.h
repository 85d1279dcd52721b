// SPDX-License-Identifier: GPL-2.0
//
// world.h - the router that the benchmarks measure: br-lan and eth0, the
// module loaded, and as many known stations as a case asks for.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostmeter.h"
#include "sim.h"

namespace bench {

// Station i: 02:00:00:00:HI:LO with HI:LO = i. The XOR of the bytes spreads
// consecutive stations evenly over the 256 chains that mac_hash reaches:
// 4,000 stations make chains of 15 or 16 records.
inline sim::Mac station_mac(unsigned i, std::uint8_t prefix = 0)
{
	return sim::Mac{0x02, prefix, 0, 0, static_cast<std::uint8_t>(i >> 8),
			static_cast<std::uint8_t>(i)};
}

// 10.HI.LO.1, in network byte order.
inline std::uint32_t station_ip(unsigned i)
{
	const std::uint8_t b[4] = {10, static_cast<std::uint8_t>(i >> 8),
				   static_cast<std::uint8_t>(i), 1};
	return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
	       static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

inline constexpr std::uint32_t wan_ip = 0x016433c6;	// 198.51.100.1 in network order

// An upload of station i: into br-lan from the station, out to the WAN.
inline sim::Packet upload_of(unsigned i, std::uint8_t prefix = 0)
{
	sim::Packet p;
	p.in = "br-lan";
	p.out = "eth0";
	p.src = station_mac(i, prefix);
	p.saddr = station_ip(i);
	p.daddr = wan_ip;
	p.len = 1500;
	return p;
}

// A download to station i: from the WAN router's port into br-lan.
inline sim::Packet download_to(unsigned i)
{
	sim::Packet p;
	p.in = "eth0";
	p.out = "br-lan";
	p.src = sim::Mac{0x02, 0xfe, 0, 0, 0, 1};
	p.saddr = wan_ip;
	p.daddr = station_ip(i);
	p.len = 1500;
	return p;
}

// The machines that run this are shared: a case runs ten short times and the
// table takes the fastest, the run least disturbed by others.
inline void repeated(benchmark::internal::Benchmark *b)
{
	b->Repetitions(10)
		->MinTime(0.05)
		->ComputeStatistics("min",
				    [](const std::vector<double> &v) {
					    return *std::min_element(v.begin(), v.end());
				    })
		->DisplayAggregatesOnly(true);
}

// A kernel rule broken while measuring makes the numbers meaningless.
inline void check_bugs(const char *where)
{
	const auto bugs = sim::bugs();
	if (bugs.empty())
		return;
	std::fprintf(stderr, "%s: the sim reported: %s\n", where, bugs.front().c_str());
	std::abort();
}

// The module loaded with `stations` known stations, created in order
// 0, 1, ... by an upload each, so that station 0 is the oldest record of
// its chain and its lookup walks the whole chain. Every station has an ARP
// entry on br-lan, as on a router that forwards to it. max_stations is the
// module parameter: 0 takes the default, or room for the stations when
// they are more.
class World {
public:
	explicit World(unsigned stations, u32 max_stations = 0)
	{
		sim::reset();
		hostmeter_max_stations =
			max_stations ? max_stations : std::max<u32>(stations, MAX_STATIONS_DEFAULT);
		sim::dev_add("eth0");
		sim::dev_add("br-lan");
		if (sim::load() != 0) {
			std::fprintf(stderr, "the module did not load\n");
			std::abort();
		}
		sim::clock_set(1000);
		for (unsigned i = 0; i < stations; ++i) {
			sim::forward(upload_of(i));
			sim::neigh_add(station_ip(i), station_mac(i), "br-lan");
		}
		quiet();
	}

	~World()
	{
		sim::unload();
		check_bugs("unload");
		sim::reset();
	}

	World(const World &) = delete;
	World &operator=(const World &) = delete;

	// Drops the log and the events so far: the sim keeps them in memory.
	static void quiet()
	{
		sim::dmesg();
		sim::events();
	}
};

} // namespace bench
