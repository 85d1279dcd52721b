// SPDX-License-Identifier: GPL-2.0
//
// ratio.h - benchmarks that are read against a baseline of the same run.
#pragma once

#include <string>
#include <vector>

// Declares that benchmark `name` is to be shown as a ratio to `baseline`
// (both full benchmark names, arguments included).
struct RatioPair {
	std::string name;
	std::string baseline;
};

std::vector<RatioPair> &ratio_pairs();

struct RegisterRatio {
	RegisterRatio(const char *name, const char *baseline)
	{
		ratio_pairs().push_back({name, baseline});
	}
};
