// SPDX-License-Identifier: GPL-2.0
//
// One read of hostmeterctl collect with a router's full table: 2,048
// stations, all moving, and 100 quotas (97 of a station's own, two groups
// of 64 and unknown, the rest), against a stand-in /proc whose allowance
// file holds every pool and member already, as the module does between
// reads. What a read costs the router's CPU at every interval.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "collect.h"
#include "pools.h"
#include "ratio.h"

namespace {

namespace fs = std::filesystem;

constexpr int stations = 2048, grouped = 128, own = 97;

class StepClock final : public hmctl::Clock {
public:
	std::time_t t = 1798023590;
	std::int64_t mono = 1000;
	std::time_t now() override { return t; }
	std::int64_t elapsed_s() override { return mono; }
};

std::string mac_of(int k)
{
	char b[18];
	std::snprintf(b, sizeof b, "02:cc:00:00:%02x:%02x", k / 256, k % 256);
	return b;
}

void write_config(const fs::path &path)
{
	std::ofstream out(path);
	for (int k = 0; k < grouped; k++)
		out << "config station\n\toption mac '" << mac_of(k) << "'\n\toption group 'g" << k / 64 << "'\n\n";
	out << "config quota\n\toption target 'group:g0'\n\toption limit '1T'\n\n"
	    << "config quota\n\toption target 'group:g1'\n\toption limit '1T'\n\toption warn '80'\n\n"
	    << "config quota\n\toption target 'unknown'\n\toption limit '1T'\n\toption period 'day'\n\n";
	for (int k = grouped; k < grouped + own; k++)
		out << "config quota\n\toption target '" << mac_of(k) << "'\n\toption limit '100G'\n\n";
}

/* The module's pools as the collector leaves them: each below what the ledger allows. */
std::string allowance_text()
{
	std::map<std::uint32_t, std::int64_t> taken;
	std::map<std::string, std::uint32_t> id;
	auto add = [&](const std::string &t) {
		id[t] = hmctl::pool_id(t, taken);
		taken[id[t]] = 1000;
	};
	add("group:g0");
	add("group:g1");
	add("unknown");
	for (int k = grouped; k < grouped + own; k++)
		add(mac_of(k));
	std::ostringstream out;
	for (const auto &[pool, left] : taken)
		out << "pool " << pool << ' ' << left << " ok 0\n";
	for (int k = 0; k < stations; k++) {
		const std::string t = k < grouped	      ? "group:g" + std::to_string(k / 64)
				      : k < grouped + own ? mac_of(k)
							  : "unknown";
		out << "member " << mac_of(k) << ' ' << id[t] << '\n';
	}
	return out.str();
}

void write_report(const fs::path &path, std::uint64_t round)
{
	std::ofstream out(path, std::ios::trunc);
	out << "mac                          ip         up_bytes          up_pkts"
	       "       down_bytes        down_pkts             conn\n";
	for (int k = 0; k < stations; k++)
		out << mac_of(k) << " 198.18.0." << k % 250 + 1 << ' ' << 1000 * round << ' ' << round << ' '
		    << 2000 * round << ' ' << round << " 1\n";
}

void BM_CollectRead(benchmark::State &state)
{
	::setenv("TZ", "UTC", 1);
	std::string tmpl = (fs::temp_directory_path() / "collect-bench.XXXXXX").string();
	if (!::mkdtemp(tmpl.data())) {
		state.SkipWithError("mkdtemp");
		return;
	}
	const fs::path dir = tmpl;
	hmctl::CollectOptions opts;
	opts.proc = hmctl::ProcDir(dir.string());
	opts.live = (dir / "ram/history.db").string();
	opts.stored = (dir / "flash/history.db").string();
	opts.config = (dir / "quotas").string();
	opts.hotplug.dir = dir.string();
	opts.hotplug.dir_only = true;
	const bool quotas = state.range(0) != 0;
	if (quotas)
		write_config(opts.config);
	const std::string pools = quotas ? allowance_text() : "";
	StepClock clock;
	std::ostringstream log;
	auto c = hmctl::Collector::start(opts, clock, log);
	if (!c) {
		state.SkipWithError(c.error().c_str());
		return;
	}
	std::uint64_t round = 1;
	for (auto _ : state) {
		state.PauseTiming();
		write_report(dir / "mac", round++);
		if (quotas)
			std::ofstream(dir / "hostmeter_allowance", std::ios::trunc) << pools;
		clock.t += 20;
		clock.mono += 20;
		state.ResumeTiming();
		if (auto st = c->sample(); !st) {
			state.SkipWithError(st.error().c_str());
			break;
		}
	}
	fs::remove_all(dir);
}
/* Without quotas (the history alone), then with the 100. */
BENCHMARK(BM_CollectRead)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);
RegisterRatio collect_100("BM_CollectRead/100", "BM_CollectRead/0");

} // namespace
