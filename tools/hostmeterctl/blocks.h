// SPDX-License-Identifier: GPL-2.0
/*
 * Remembered blocks: deny and allow change the configuration and the
 * loaded module together, and apply writes the configuration's blocks into
 * the module whenever it is (re)loaded. The module stays the enforcer; what
 * it holds that the configuration does not (a direct write to /proc/mac) is
 * left alone.
 */
#ifndef HOSTMETERCTL_BLOCKS_H
#define HOSTMETERCTL_BLOCKS_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "addr.h"
#include "config.h"
#include "procfs.h"
#include "result.h"

namespace hmctl {

/*
 * Blocks mac in the configuration (until until, 0 for no end) and in the
 * module. A module that is not loaded is no failure: the block is kept for
 * its load, and *loaded says so.
 */
enum class BlockWhy { manual, quota };
Status remember_deny(const std::string &config, const ProcDir &proc, const EtherAddr &mac,
		     std::time_t now, std::int64_t until, bool *loaded = nullptr,
		     BlockWhy why = BlockWhy::manual);
/* Lifts mac's block in both; its name and group stay. */
Status remember_allow(const std::string &config, const ProcDir &proc, const EtherAddr &mac,
		      bool *loaded = nullptr);

struct Applied {
	std::vector<EtherAddr> denied; /* written into the module */
	std::vector<EtherAddr> lifted; /* timed blocks that ended, taken out of both */
	std::int64_t next_end = 0;     /* when the next timed block ends; 0: none */
};

/*
 * The configuration into the module at now: timed blocks that have ended
 * are lifted (in the configuration under its lock, then in the module),
 * every other block written. Doing it twice changes nothing more.
 */
Result<Applied> apply_blocks(const std::string &config, const ProcDir &proc, std::time_t now);

} // namespace hmctl

#endif
