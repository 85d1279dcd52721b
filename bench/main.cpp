// SPDX-License-Identifier: GPL-2.0
//
// Runs the benchmarks, then prints one table: each case's time per
// iteration and its ratio to the baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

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
		for (const auto &r : runs)
			if (r.run_type == Run::RT_Iteration && !r.error_occurred)
				ns_[r.benchmark_name()] = r.GetAdjustedRealTime() *
							  to_ns(r.time_unit);
		ConsoleReporter::ReportRuns(runs);
	}

	void print_table() const
	{
		std::printf("\n%-48s %14s %14s %8s\n", "case", "time", "baseline", "ratio");
		for (const auto &[name, ns] : ns_) {
			const RatioPair *pair = nullptr;
			for (const auto &p : ratio_pairs())
				if (p.name == name)
					pair = &p;
			const auto base = pair ? ns_.find(pair->baseline) : ns_.end();
			if (base == ns_.end()) {
				std::printf("%-48s %11.1f ns %14s %8s\n", name.c_str(), ns, "-", "-");
				continue;
			}
			std::printf("%-48s %11.1f ns %11.1f ns %7.3fx\n", name.c_str(), ns,
				    base->second, ns / base->second);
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

	std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	Collector collector;
	benchmark::RunSpecifiedBenchmarks(&collector);
	collector.print_table();
	benchmark::Shutdown();
	return 0;
}
