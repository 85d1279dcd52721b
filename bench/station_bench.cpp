// SPDX-License-Identifier: GPL-2.0
//
// The station table's two expensive moments: the first packet of a new
// station (allocation, chain insert, the online line queued and printed,
// the event) and the sweep of the presence thread.
#include <benchmark/benchmark.h>

#include "ratio.h"
#include "world.h"

namespace {

// New stations come in batches of this many distinct addresses; between
// batches, outside the timing, they are aged out. The bound is raised far
// above it, so every packet of a batch makes a record, and the chains grow
// from empty to 16 records over a batch, as at 4,000 stations.
constexpr unsigned NEW_BATCH = 4096;
constexpr u32 NEW_BATCH_ROOM = 8192;
static_assert(NEW_BATCH < NEW_BATCH_ROOM);

void BM_new_station(benchmark::State &state)
{
	bench::World world(0, NEW_BATCH_ROOM);
	sim::Packet pkt = bench::upload_of(0, 0x01);
	unsigned next = 0;
	for (auto _ : state) {
		pkt.src[4] = static_cast<std::uint8_t>(next >> 8);
		pkt.src[5] = static_cast<std::uint8_t>(next);
		benchmark::DoNotOptimize(sim::forward(pkt));
		if (++next == NEW_BATCH) {
			state.PauseTiming();
			if (station_count != NEW_BATCH)
				state.SkipWithError("a new station made no record");
			sim::clock_advance(STATION_IDLE_LIMIT);
			station_sweep();
			bench::World::quiet();
			next = 0;
			state.ResumeTiming();
		}
	}
	bench::check_bugs("new station");
}

BENCHMARK(BM_new_station)->Apply(bench::repeated);
RegisterRatio new_station("BM_new_station", "BM_hook_upload/1");

// One pass over the table with nobody idle: every record's age is read,
// none is removed.
void BM_sweep(benchmark::State &state)
{
	const auto stations = static_cast<unsigned>(state.range(0));
	bench::World world(stations);
	for (auto _ : state)
		station_sweep();
	if (station_count != stations)
		state.SkipWithError("the sweep removed a station");
	bench::check_bugs("sweep");
}

BENCHMARK(BM_sweep)->Arg(0)->Arg(4000)->Unit(benchmark::kMicrosecond)->Apply(bench::repeated);
RegisterRatio sweep("BM_sweep/4000", "BM_sweep/0");

} // namespace
