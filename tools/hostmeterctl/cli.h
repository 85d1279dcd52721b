// SPDX-License-Identifier: GPL-2.0
/* The hostmeterctl command line, callable from tests as from main. */
#ifndef HOSTMETERCTL_CLI_H
#define HOSTMETERCTL_CLI_H

#include <ostream>
#include <string_view>
#include <vector>

namespace hmctl {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

struct Console {
	std::ostream &out;
	std::ostream &err;
	bool tty = false; /* out is a terminal: top redraws in place */
};

/* args without the program name; returns the exit status. */
int run(const std::vector<std::string_view> &args, Console &con);

} // namespace hmctl

#endif
