// SPDX-License-Identifier: GPL-2.0
/*
 * What events --apply does between events: the remembered blocks kept in
 * the module. A load of the module is seen as its /proc/mac appearing, as
 * a new file, or by the kernel's uevent for the module (a reload between
 * two looks, whose file may have the number of the one before), and
 * answered by apply; so is the end of a timed block.
 */
#ifndef HOSTMETERCTL_KEEPER_H
#define HOSTMETERCTL_KEEPER_H

#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>

#include "fd.h"
#include "procfs.h"

namespace hmctl {

class BlockKeeper {
public:
	BlockKeeper(std::string config, ProcDir proc, std::ostream &log,
		    std::function<std::time_t()> now = [] { return std::time(nullptr); })
		: config_(std::move(config)), proc_(std::move(proc)), log_(log), now_(std::move(now))
	{
	}

	/* One look: apply when the module came, a timed block ended or the configuration changed. */
	void tick();

private:
	void apply(const char *why);
	/* Whether a uevent said the module was loaded since the last look. */
	bool module_added();

	std::string config_;
	ProcDir proc_;
	std::ostream &log_;
	std::function<std::time_t()> now_;
	ino_t module_ino_ = 0; /* of /proc/mac when last applied; 0: not there */
	std::time_t config_mtime_ = 0;
	ino_t config_ino_ = 0;
	std::int64_t next_end_ = 0;
	UniqueFd uevents_;
	bool uevents_tried_ = false;
};

} // namespace hmctl

#endif
