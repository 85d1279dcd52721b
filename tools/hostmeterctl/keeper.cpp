// SPDX-License-Identifier: GPL-2.0
#include "keeper.h"

#include <linux/netlink.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>

#include "blocks.h"

namespace hmctl {

bool BlockKeeper::module_added()
{
	if (!uevents_tried_) {
		uevents_tried_ = true;
		uevents_ = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
					     NETLINK_KOBJECT_UEVENT));
		sockaddr_nl addr{};
		addr.nl_family = AF_NETLINK;
		addr.nl_groups = 1; /* the kernel's own uevents */
		if (uevents_ &&
		    ::bind(uevents_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
			uevents_ = UniqueFd();
	}
	if (!uevents_)
		return false;
	bool added = false;
	char buf[8192];
	for (;;) {
		sockaddr_nl from{};
		socklen_t len = sizeof(from);
		ssize_t n = ::recvfrom(uevents_.get(), buf, sizeof(buf) - 1, 0,
				       reinterpret_cast<sockaddr *>(&from), &len);
		if (n < 0)
			break; /* drained (a lost one costs at most a look that finds the file anew) */
		buf[n] = '\0';
		/* Only the kernel's word counts: its header line, "add@/module/hostmeter". */
		if (from.nl_pid == 0 && std::string_view(buf) == "add@/module/hostmeter")
			added = true;
	}
	return added;
}

void BlockKeeper::tick()
{
	if (module_added())
		module_ino_ = 0;
	struct stat st;
	ino_t ino = ::stat(proc_.mac().c_str(), &st) == 0 ? st.st_ino : 0;
	if (ino == 0) {
		module_ino_ = 0;
		return;
	}
	if (ino != module_ino_) {
		module_ino_ = ino;
		apply("the module is loaded");
		return;
	}
	if (next_end_ && now_() >= next_end_) {
		apply("a timed block ended");
		return;
	}
	/* A block renewed or lifted by hand needs a new end to wait for. */
	struct stat cs;
	if (::stat(config_.c_str(), &cs) == 0 &&
	    (cs.st_mtime != config_mtime_ || cs.st_ino != config_ino_)) {
		config_mtime_ = cs.st_mtime;
		config_ino_ = cs.st_ino;
		apply("the configuration changed");
	}
}

void BlockKeeper::apply(const char *why)
{
	/*
	 * The file as it is before apply reads it: a change made while it
	 * reads is seen at the next tick. (Taken after, it hid a block that a
	 * command wrote in between; a lift written by apply itself costs one
	 * more apply, which changes nothing.)
	 */
	struct stat cs;
	if (::stat(config_.c_str(), &cs) == 0) {
		config_mtime_ = cs.st_mtime;
		config_ino_ = cs.st_ino;
	}
	auto a = apply_blocks(config_, proc_, now_());
	if (!a) {
		log_ << "hostmeterctl: " << why << ", but the blocks were not applied: " << a.error()
		     << '\n' << std::flush;
		next_end_ = 0;
		return;
	}
	for (const EtherAddr &mac : a->lifted)
		log_ << "hostmeterctl: the timed block of " << mac.str() << " ended\n";
	log_ << "hostmeterctl: " << why << ": " << a->denied.size()
	     << (a->denied.size() == 1 ? " remembered block" : " remembered blocks")
	     << " in the module\n" << std::flush;
	next_end_ = a->next_end;
}

} // namespace hmctl
