// SPDX-License-Identifier: GPL-2.0
#include <iostream>
#include <unistd.h>

#include "cli.h"

int main(int argc, char **argv)
{
	std::vector<std::string_view> args(argv + 1, argv + argc);
	hmctl::Console con{std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1, &std::cin};
	int status = hmctl::run(args, con);
	std::cout.flush();
	return status;
}
