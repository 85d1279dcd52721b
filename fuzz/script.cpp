// SPDX-License-Identifier: GPL-2.0
//
// The hostmeter-sim script language: every line of the input through
// hsim::parse_line. It must not crash; a line it refuses must come with a
// reason; a line that cannot be split into words is refused; and the same
// line always gives the same command.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "hsim_script.h"

namespace {

[[noreturn]] void fail(const char *what, std::string_view line)
{
	std::fprintf(stderr, "check failed: %s: %s\n", what, hsim::show(line).c_str());
	std::abort();
}

void check_line(std::string_view line)
{
	hsim::Command cmd;
	std::string why;
	const bool ok = hsim::parse_line(line, cmd, why);
	if (!ok && why.empty())
		fail("refused without a reason", line);

	std::vector<hsim::Token> words;
	std::string split_why;
	if (!hsim::tokenize(line, words, split_why)) {
		if (split_why.empty())
			fail("words refused without a reason", line);
		if (ok)
			fail("a line that does not split into words parsed", line);
	}

	if (ok) {
		hsim::Command again;
		std::string why_again;
		if (!hsim::parse_line(line, again, why_again) || !(again == cmd))
			fail("the same line parsed differently", line);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string_view input(reinterpret_cast<const char *>(data), size);
	std::size_t start = 0;
	for (;;) {
		const std::size_t end = input.find('\n', start);
		check_line(input.substr(start, end == std::string_view::npos ? end : end - start));
		if (end == std::string_view::npos)
			break;
		start = end + 1;
	}
	return 0;
}
