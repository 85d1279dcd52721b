// SPDX-License-Identifier: GPL-2.0
//
// Runs the benchmarks, then prints one table: each case's time per
// iteration and its ratio to the baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio.h"

std::vector<RatioPair> &ratio_pairs()
{
	static std::vector<RatioPair> pairs;
	return pairs;
}

namespace {

class Collector : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const auto &r : runs) {
			// A repeated case counts by its "min" statistic, under its
			// plain name (no repetitions or time settings in it).
			if (r.error_occurred)
				continue;
			if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min")
				continue;
			auto run_name = r.run_name;
			if (r.run_type == Run::RT_Aggregate) {
				run_name.repetitions.clear();
				run_name.min_time.clear();
			} else if (!run_name.repetitions.empty()) {
				continue;
			}
			const std::string name = run_name.str();
			ns_[name] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
		}
		ConsoleReporter::ReportRuns(runs);
	}

	// By name, so that a case's sizes stand together; a case that others
	// are read against and has no baseline of its own says so.
	void print_table() const
	{
		std::printf("\n%-28s %12s %12s %9s\n", "case", "time", "baseline", "ratio");
		for (const auto &[name, ns] : ns_) {
			const RatioPair *pair = nullptr;
			bool is_baseline = false;
			for (const auto &p : ratio_pairs()) {
				if (p.name == name)
					pair = &p;
				if (p.baseline == name)
					is_baseline = true;
			}
			const auto base = pair ? ns_.find(pair->baseline) : ns_.end();
			if (base == ns_.end()) {
				std::printf("%-28s %12s %12s %9s\n", name.c_str(), human(ns).c_str(),
					    "-", is_baseline ? "baseline" : "-");
				continue;
			}
			// More places for a ratio far below one.
			const double r = ns / base->second;
			std::printf("%-28s %12s %12s %8.*fx\n", name.c_str(), human(ns).c_str(),
				    human(base->second).c_str(), r < 0.1 ? 4 : 2, r);
		}
	}

private:
	static double to_ns(benchmark::TimeUnit u)
	{
		switch (u) {
		case benchmark::kNanosecond: return 1;
		case benchmark::kMicrosecond: return 1e3;
		case benchmark::kMillisecond: return 1e6;
		case benchmark::kSecond: return 1e9;
		}
		return 1;
	}

	// One decimal, in ns up to 10 us, then us up to 10 ms, then ms.
	static std::string human(double ns)
	{
		const char *unit = "ns";
		double v = ns;
		if (v >= 1e7) {
			v /= 1e6;
			unit = "ms";
		} else if (v >= 1e4) {
			v /= 1e3;
			unit = "us";
		}
		char text[32];
		std::snprintf(text, sizeof(text), "%.1f %s", v, unit);
		return text;
	}

	std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char **argv)
{
	// The repetitions of all cases run in a shuffled order, so that a case
	// and its baseline sample the same stretch of the machine's load.
	std::vector<char *> args(argv, argv + argc);
	std::string interleave = "--benchmark_enable_random_interleaving=true";
	bool given = false;
	for (int i = 1; i < argc; ++i)
		given |= std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
	if (!given)
		args.insert(args.begin() + 1, interleave.data());
	argc = static_cast<int>(args.size());
	args.push_back(nullptr);
	argv = args.data();

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	Collector collector;
	benchmark::RunSpecifiedBenchmarks(&collector);
	collector.print_table();
	benchmark::Shutdown();
	return 0;
}
