// SPDX-License-Identifier: GPL-2.0
/*
 * The module's pools (/proc/hostmeter_allowance): what it holds, read
 * back, and the writes that bring it to a plan. The module counts each
 * pool down on every packet of its members and drops them at zero, so a
 * station stops within a packet of its allowance's end, not at the
 * collector's next read.
 */
#ifndef HOSTMETERCTL_POOLS_H
#define HOSTMETERCTL_POOLS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "addr.h"
#include "procfs.h"
#include "result.h"

namespace hmctl {

struct Pools {
	std::map<std::uint32_t, std::int64_t> left; /* by pool, below zero: used up */
	std::map<EtherAddr, std::uint32_t> member;

	bool operator==(const Pools &) const = default;
};

/* The file's text: "pool ID LEFT STATE MEMBERS" lines, then "member ADDRESS ID" lines. */
Result<Pools> parse_pools(std::string_view text);
/* The module's pools; none where the module is not loaded. */
Result<Pools> read_pools(const ProcDir &proc);

/* A pool's id for a target: stable across restarts, distinct among taken ones. */
std::uint32_t pool_id(std::string_view target, const std::map<std::uint32_t, std::int64_t> &taken);

/*
 * The writes that bring have to want, in an order that never lets a
 * member out of every pool on the way: pools set, members moved, then
 * members and pools that want lacks removed. The module's count is the
 * truth between two reads (it has seen the bytes since the read that want
 * comes from), so a pool is set only where it is new, in force, or want
 * has less left; a used-up one is given what want has left only where
 * that is known to be more than the module's count (recredit: a reset, a
 * new limit, a quota of one direction).
 */
std::vector<std::string> pool_writes(const Pools &have, const Pools &want,
				     const std::set<std::uint32_t> &force = {},
				     const std::set<std::uint32_t> &recredit = {});
/* Each write, whatever the others did; the first refused one named. */
Status write_pools(const ProcDir &proc, const std::vector<std::string> &writes);

} // namespace hmctl

#endif
