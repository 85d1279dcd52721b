// SPDX-License-Identifier: GPL-2.0
//
// The station report: as the module produces it (the first read counts
// every station in one walk of the conntrack table into the records, each
// read then prints a page of rows), against an earlier form (one walk per
// batch of 16 rows, a full batch of a chain counted inside the chain's
// hold), and that form against one walk per station.
// Sizes: 1,000 stations and 16,000 tracked connections; the table's bound
// and 64,000; and 2,000 and 32,000, to show the cost growing linearly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "hostmeter.h"
#include "ratio.h"
#include "sim.h"
#include "world.h"

namespace {

std::uint32_t station_ip(unsigned i)
{
	// 10.0.x.y in network order
	return 10u | (static_cast<std::uint32_t>(i >> 8) << 16) |
	       (static_cast<std::uint32_t>(i & 0xff) << 24);
}

// 198.51.x.y, a connection's far end
std::uint32_t wan_ip(unsigned c)
{
	return 198u | 51u << 8 | (static_cast<std::uint32_t>(c >> 8 & 0xff) << 16) |
	       (static_cast<std::uint32_t>(c & 0xff) << 24);
}

void print_row(hm_seq *seq, const report_row &row)
{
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

report_row row_of(const mac_statistic &rec)
{
	return report_row{rec.up_bytes, rec.up_pkts, rec.down_bytes, rec.down_pkts,
			  rec.ip,	0,	     rec.mac};
}

// The former count: one walk of the table for the rows given, scanning
// them all for each tuple, with no yield (it ran under the lock too).
struct old_ctx {
	report_row *rows;
	unsigned n;
};

void old_visit(void *ctx, const hm_ct_tuple *t)
{
	if (t->dir != HM_IP_CT_DIR_ORIGINAL || t->l3num != HM_AF_INET)
		return;
	auto *c = static_cast<old_ctx *>(ctx);
	for (unsigned i = 0; i < c->n; ++i)
		if (c->rows[i].ip.raw == t->src_ip)
			++c->rows[i].conn;
}

void old_count(report_row *rows, unsigned n)
{
	old_ctx ctx{rows, n};
	for (unsigned i = 0; i < n; ++i)
		rows[i].conn = 0;
	for (u32 j = 0; hm_ct_walk_bucket(j, old_visit, &ctx); ++j)
		;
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
			report_row row = row_of(*rec);
			old_count(&row, 1);
			print_row(seq, row);
		}
	}
	return 0;
}

// The batched form the module had: batches of 16 rows gathered across
// chains, one walk per batch, a full batch counted after its chain's hold
// unless the chain itself had more than 16 listed stations.
constexpr unsigned OLD_BATCH = 16;

void old_flush(hm_seq *seq, report_row *rows, unsigned &n)
{
	old_count(rows, n);
	for (unsigned i = 0; i < n; ++i)
		print_row(seq, rows[i]);
	n = 0;
}

int batched_show(hm_seq *seq, void *)
{
	report_row rows[OLD_BATCH];
	unsigned n = 0;

	hm_seq_puts(seq, "header\n");
	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		{
			BhGuard guard(hostmeter_lock);
			for (hlist_node *node = mac[i].first; node; node = node->next) {
				const mac_statistic *rec = station_of(node);
				if (rec->ip.is_zero())
					continue;
				if (n == OLD_BATCH)
					old_flush(seq, rows, n);
				rows[n++] = row_of(*rec);
			}
		}
		if (n == OLD_BATCH)
			old_flush(seq, rows, n);
	}
	if (n)
		old_flush(seq, rows, n);
	return 0;
}

// Both old forms open with a buffer for the stations, as the module does,
// but the per-station one, which started at a page.
int per_station_open(hm_inode *, hm_file *file)
{
	return hm_single_open(file, per_station_show, 0);
}

int batched_open(hm_inode *, hm_file *file)
{
	u32 stations;
	{
		BhGuard guard(hostmeter_lock);
		stations = station_count;
	}
	return hm_single_open(file, batched_show, 117 + size_t{stations} * 128);
}

const hm_proc_ops per_station_ops = {per_station_open, nullptr, 0, nullptr};
const hm_proc_ops batched_ops = {batched_open, nullptr, 0, nullptr};

// Addresses that an unkeyed Fibonacci hash (the product by 0x9e3779b1,
// its top bits) puts in one slot for any table up to 2^17 slots: (i + 1)
// times the multiplier's inverse modulo 2^32, whose products are below
// 2^15. A host on the LAN may choose them.
std::uint32_t aimed_ip(unsigned i)
{
	constexpr std::uint32_t c = 0x9e3779b1u;
	std::uint32_t inv = c;
	for (int k = 0; k < 5; ++k)
		inv *= 2 - c * inv;
	return (i + 1) * inv;
}

// A loaded module with its stations and connections, in a conntrack table
// of the power of two at or above the connections.
struct World {
	World(unsigned stations, unsigned connections, bool aimed = false)
	{
		const auto ip_of = [&](unsigned i) { return aimed ? aimed_ip(i) : station_ip(i); };
		sim::reset();
		hostmeter_max_stations = std::max<u32>(stations, MAX_STATIONS_DEFAULT);
		sim::dev_add("eth0");
		sim::dev_add("br-lan");
		sim::load();
		std::uint32_t buckets = 1;
		while (buckets < connections)
			buckets <<= 1;
		sim::ct_buckets(buckets);
		for (unsigned i = 0; i < stations; ++i) {
			sim::Packet p;
			p.in = "br-lan";
			p.out = "eth0";
			const auto hi = static_cast<std::uint8_t>(i >> 8);
			const auto lo = static_cast<std::uint8_t>(i);
			// Aimed: every address in one chain of the report as well.
			p.src = aimed ? sim::Mac{0x02, 0, hi, lo, static_cast<std::uint8_t>(hi ^ lo), 0x10}
				      : sim::Mac{0x02, 0, 0, 0x10, hi, lo};
			p.saddr = ip_of(i);
			p.daddr = wan_ip(0);
			p.len = 1000 + i;
			sim::forward(p);
		}
		if (station_count != stations) {
			std::fprintf(stderr, "%u stations made, not %u\n", station_count, stations);
			std::abort();
		}
		for (unsigned c = 0; c < connections; ++c)
			sim::ct_add(ip_of(c % stations), wan_ip(c));
		hm_proc_create("mac_per_station", 0, &per_station_ops);
		hm_proc_create("mac_batched", 0, &batched_ops);
		sim::dmesg();
		sim::events();
	}
	~World()
	{
		hm_proc_remove("mac_per_station");
		hm_proc_remove("mac_batched");
		sim::unload();
		bench::check_bugs("report");
	}
};

void report(benchmark::State &state, const char *path)
{
	World world(static_cast<unsigned>(state.range(0)), static_cast<unsigned>(state.range(1)),
		    state.range(2) != 0);
	std::size_t bytes = 0;
	for (auto _ : state) {
		const sim::ReadResult r = sim::cat(path, 65536);
		bytes = r.text.size();
		benchmark::DoNotOptimize(bytes);
	}
	state.counters["bytes"] = static_cast<double>(bytes);
}

// The largest table measured: the station bound before it became a
// parameter, as a router with much memory may set it.
constexpr long kLargeTable = 8192;

void BM_report(benchmark::State &state) { report(state, "/proc/mac"); }
void BM_report_batched(benchmark::State &state) { report(state, "/proc/mac_batched"); }
void BM_report_per_station(benchmark::State &state)
{
	report(state, "/proc/mac_per_station");
}

BENCHMARK(BM_report)
	->Args({1000, 16000, 0})
	->Args({2000, 32000, 0})
	->Args({kLargeTable, 64000, 0})->Apply(bench::repeated)->Unit(benchmark::kMillisecond);
// The station bound's cap, one connection a station, with addresses spread
// and with addresses aimed, the Ethernet ones at one chain of the report and
// the IPv4 ones at one slot of an unkeyed index: the same cost.
BENCHMARK(BM_report)
	->Args({65536, 65536, 0})
	->Args({65536, 65536, 1})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_report_batched)->Args({1000, 16000, 0})->Apply(bench::repeated)->Unit(benchmark::kMillisecond);
// Seconds per read: once.
BENCHMARK(BM_report_batched)->Args({kLargeTable, 64000, 0})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_report_per_station)->Args({1000, 16000, 0})->Unit(benchmark::kMillisecond);

RegisterRatio report_ratio_1000("BM_report/1000/16000/0", "BM_report_batched/1000/16000/0");
RegisterRatio report_ratio_bound("BM_report/8192/64000/0",
				 "BM_report_batched/8192/64000/0/iterations:1");
// Twice the stations and twice the connections: at most 2.3 times the time.
RegisterRatio report_ratio_linear("BM_report/2000/32000/0", "BM_report/1000/16000/0");
// Aimed against spread: at most 1.3 times.
RegisterRatio report_ratio_aimed("BM_report/65536/65536/1/iterations:3",
				 "BM_report/65536/65536/0/iterations:3");
RegisterRatio batched_ratio("BM_report_batched/1000/16000/0", "BM_report_per_station/1000/16000/0");

} // namespace
