// SPDX-License-Identifier: GPL-2.0
#include "listen.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "events.h"
#include "format.h"

namespace hmctl {

Result<UniqueFd> open_link_events()
{
	UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
	if (!fd)
		return Failure{std::string("netlink socket: ") + std::strerror(errno)};
	/* Link messages come in bursts when interfaces change: room for them. */
	int rcvbuf = 1 << 20;
	::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	sockaddr_nl addr{};
	addr.nl_family = AF_NETLINK;
	addr.nl_groups = RTMGRP_LINK;
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
		return Failure{std::string("netlink bind: ") + std::strerror(errno)};
	return fd;
}

LinkMessage receive_link_message(int fd, std::vector<std::uint8_t> &buf, int flags)
{
	sockaddr_nl from{};
	iovec iov{buf.data(), buf.size()};
	msghdr msg{};
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	const ssize_t n = ::recvmsg(fd, &msg, flags);
	const bool from_other = msg.msg_namelen >= sizeof(sockaddr_nl) &&
				from.nl_family == AF_NETLINK && from.nl_pid != 0;
	return {n, (msg.msg_flags & MSG_TRUNC) != 0, !from_other};
}

Result<ListenEnd> listen_events(int fd, const ListenOptions &opts, std::ostream &out,
				std::ostream &err)
{
	using clock = std::chrono::steady_clock;
	const auto deadline = clock::now() + std::chrono::milliseconds(opts.timeout_ms);
	/* One rtnetlink datagram is at most a page or so; a wide margin costs nothing. */
	std::vector<std::uint8_t> buf(64 * 1024);
	std::uint64_t seen = 0;
	auto next_tick = clock::now();

	for (;;) {
		if (opts.on_tick && clock::now() >= next_tick) {
			opts.on_tick();
			next_tick = clock::now() + std::chrono::milliseconds(opts.tick_ms);
		}
		int wait = -1;
		if (opts.timeout_ms >= 0) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - clock::now());
			if (left.count() <= 0)
				return ListenEnd::timed_out;
			wait = static_cast<int>(left.count());
		}
		if (opts.on_tick) {
			auto to_tick = std::chrono::duration_cast<std::chrono::milliseconds>(
				next_tick - clock::now());
			int t = to_tick.count() < 0 ? 0 : static_cast<int>(to_tick.count()) + 1;
			wait = wait < 0 ? t : std::min(wait, t);
		}
		pollfd p{fd, POLLIN, 0};
		int ready = ::poll(&p, 1, wait);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return Failure{std::string("poll: ") + std::strerror(errno)};
		}
		if (ready == 0)
			continue;

		const LinkMessage m = receive_link_message(fd, buf, 0);
		if (m.len < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			if (errno == ENOBUFS) {
				err << "hostmeterctl: events were lost (receive buffer overrun)\n";
				continue;
			}
			return Failure{std::string("receive: ") + std::strerror(errno)};
		}
		if (m.truncated) {
			err << "hostmeterctl: a message too large was cut and ignored\n";
			continue;
		}
		if (!m.from_kernel)
			continue;
		const ssize_t n = m.len;

		Bytes datagram(buf.data(), static_cast<std::size_t>(n));
		for (const StationEvent &e : decode_netlink(datagram, opts.dev)) {
			if (e.code == StationEventCode::used_up)
				continue; /* the collector's business */
			out << format_event(e, opts.now(), opts.json) << std::flush;
			if (opts.on_event)
				opts.on_event(e);
			if (opts.count != 0 && ++seen == opts.count)
				return ListenEnd::count_reached;
		}
	}
}

} // namespace hmctl
