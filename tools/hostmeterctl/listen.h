// SPDX-License-Identifier: GPL-2.0
/* Listening for station events on rtnetlink. */
#ifndef HOSTMETERCTL_LISTEN_H
#define HOSTMETERCTL_LISTEN_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "events.h"
#include "fd.h"
#include "result.h"

namespace hmctl {

struct ListenOptions {
	std::string dev = "br-lan";
	bool json = false;
	std::uint64_t count = 0; /* stop after this many events; 0: never */
	int timeout_ms = -1;	 /* stop after this long; -1: never */
	std::function<std::time_t()> now = [] { return std::time(nullptr); };
	/* Called for each event once its line is out (the hotplug daemon's work). */
	std::function<void(const StationEvent &)> on_event;
	/* Called about every tick_ms while listening, events or not (the blocks' keeper). */
	std::function<void()> on_tick;
	int tick_ms = 1000;
};

enum class ListenEnd { count_reached, timed_out };

/* A NETLINK_ROUTE socket in the link group. */
Result<UniqueFd> open_link_events();

/* One datagram of an events socket, received into buf by recvmsg(2) with flags. */
struct LinkMessage {
	ssize_t len;	  /* -1: failed, errno says why */
	bool truncated;	  /* longer than buf: cut */
	bool from_kernel; /* only the kernel sends link messages; nobody else is believed */
};
LinkMessage receive_link_message(int fd, std::vector<std::uint8_t> &buf, int flags);

/*
 * Prints the station events of opts.dev that arrive on fd, one line each,
 * flushed at once, until opts.count events or opts.timeout_ms have passed.
 * Datagrams not sent by the kernel are ignored; lost datagrams are
 * reported on err and listening goes on.
 */
Result<ListenEnd> listen_events(int fd, const ListenOptions &opts, std::ostream &out,
				std::ostream &err);

} // namespace hmctl

#endif
