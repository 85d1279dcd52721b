// SPDX-License-Identifier: GPL-2.0
//
// The station report with 1,000 stations and 16,000 tracked connections:
// as the module produces it (one conntrack walk per batch of a chain's
// stations) against one walk of the conntrack table per station.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "hostmeter.h"
#include "ratio.h"
#include "sim.h"

namespace {

constexpr unsigned STATIONS = 1000;
constexpr unsigned CONNECTIONS = 16000;

std::uint32_t station_ip(unsigned i)
{
	// 10.0.x.y in network order
	return 10u | (static_cast<std::uint32_t>(i >> 8) << 16) |
	       (static_cast<std::uint32_t>(i & 0xff) << 24);
}

// The per-station way: a whole walk of the conntrack table for each line.
int per_station_show(hm_seq *seq, void *)
{
	hm_seq_puts(seq, "header\n");
	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		BhGuard guard(hostmeter_lock);
		for (hlist_node *n = mac[i].first; n; n = n->next) {
			const mac_statistic *rec = station_of(n);
			if (rec->ip.is_zero())
				continue;
			report_row row{rec->up_bytes, rec->up_pkts, rec->down_bytes,
				       rec->down_pkts, rec->ip, 0, rec->mac};
			count_connections(&row, 1);
			const u8 *b = row.mac.bytes;
			const auto *ip = reinterpret_cast<const u8 *>(&row.ip.raw);
			hm_seq_printf(seq,
				      "%02X:%02X:%02X:%02X:%02X:%02X %u.%u.%u.%u %16llu %16llu "
				      "%16llu %16llu %16u\n",
				      b[0], b[1], b[2], b[3], b[4], b[5], ip[0], ip[1], ip[2], ip[3],
				      static_cast<unsigned long long>(row.up_bytes),
				      static_cast<unsigned long long>(row.up_pkts),
				      static_cast<unsigned long long>(row.down_bytes),
				      static_cast<unsigned long long>(row.down_pkts), row.conn);
		}
	}
	return 0;
}

int per_station_open(hm_inode *, hm_file *file)
{
	return hm_single_open(file, per_station_show, 0);
}

const hm_proc_ops per_station_ops = {per_station_open, nullptr, 0};

// A loaded module with its stations and connections.
struct World {
	World()
	{
		sim::reset();
		sim::dev_add("eth0");
		sim::dev_add("br-lan");
		sim::load();
		sim::ct_buckets(16384);
		for (unsigned i = 0; i < STATIONS; ++i) {
			sim::Packet p;
			p.in = "br-lan";
			p.out = "eth0";
			p.src = sim::Mac{0x02, 0, 0, 0x10, static_cast<std::uint8_t>(i >> 8),
					 static_cast<std::uint8_t>(i)};
			p.saddr = station_ip(i);
			p.daddr = station_ip(5000);
			p.len = 1000 + i;
			sim::forward(p);
		}
		for (unsigned c = 0; c < CONNECTIONS; ++c)
			sim::ct_add(station_ip(c % STATIONS), station_ip(5000 + c));
		hm_proc_create("mac_per_station", 0, &per_station_ops);
		sim::dmesg();
		sim::events();
	}
	~World()
	{
		hm_proc_remove("mac_per_station");
		sim::unload();
	}
};

void report(benchmark::State &state, const char *path)
{
	World world;
	std::size_t bytes = 0;
	for (auto _ : state) {
		const sim::ReadResult r = sim::cat(path, 65536);
		bytes = r.text.size();
		benchmark::DoNotOptimize(bytes);
	}
	state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_report_batched(benchmark::State &state) { report(state, "/proc/mac"); }
void BM_report_per_station(benchmark::State &state)
{
	report(state, "/proc/mac_per_station");
}

BENCHMARK(BM_report_batched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_report_per_station)->Unit(benchmark::kMillisecond);
RegisterRatio report_ratio("BM_report_batched", "BM_report_per_station");

} // namespace
