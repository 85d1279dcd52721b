// SPDX-License-Identifier: GPL-2.0
/*
 * The module's offloaded flows (DIR/hostmeter_offload): what a flowtable
 * forwards past the hook, and how many such flows it could not attribute
 * to a station. Absent where the kernel has no flowtables.
 */
#ifndef HOSTMETERCTL_OFFLOAD_H
#define HOSTMETERCTL_OFFLOAD_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "procfs.h"

namespace hmctl {

struct OffloadStatus {
	std::uint64_t tracked = 0;
	std::uint64_t unattributed = 0;
	std::uint64_t limit = 0;
};

/* "tracked N", "unattributed N" and "limit N" lines, any order; nullopt when one is missing or bad. */
std::optional<OffloadStatus> parse_offload(std::string_view text);

/* The file as it is now; nullopt when it cannot be read (no flowtables, or an older module). */
std::optional<OffloadStatus> read_offload(const ProcDir &proc);

/* One line for standard error while flows are not attributed, else "". */
std::string offload_warning(const OffloadStatus &s);

/* Two gauges for the metrics, or "" without the file. */
std::string format_offload_metrics(const std::optional<OffloadStatus> &s);

} // namespace hmctl

#endif
