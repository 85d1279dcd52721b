// SPDX-License-Identifier: GPL-2.0
//
// Writes to /proc/hostmeter_report: the whole input is one write(2). It
// must report its whole length, set the value that its leading decimal
// digits make modulo 2^32 (read back as a signed 32-bit number), and log
// the change once at error level.
#include <cstdint>
#include <cstdio>
#include <string>

#include "check.h"

namespace {

// The leading digits as a number, reduced modulo 2^32 digit by digit in
// 64 bits, then read as two's complement.
std::int32_t reference(const std::string &w)
{
	std::uint64_t v = 0;
	for (const char c : w) {
		if (c < '0' || c > '9')
			break;
		v = (v * 10 + static_cast<std::uint64_t>(c - '0')) % (std::uint64_t{1} << 32);
	}
	return v >= (std::uint64_t{1} << 31)
		       ? static_cast<std::int32_t>(static_cast<std::int64_t>(v) -
						   (std::int64_t{1} << 32))
		       : static_cast<std::int32_t>(v);
}

bool setup()
{
	sim::reset();
	fuzz::abort_on_bugs();
	sim::dev_add("br-lan");
	if (sim::load() != 0)
		fuzz::fail("load");
	sim::dmesg();
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	static const bool ready = setup();
	(void)ready;

	const std::string w(reinterpret_cast<const char *>(data), size);
	const long rc = sim::write("/proc/hostmeter_report", w);
	if (rc != static_cast<long>(size))
		fuzz::fail("write of %zu bytes returned %ld", size, rc);

	const std::int32_t want = reference(w);
	char text[48];
	std::snprintf(text, sizeof(text), "hostmeter report %d\n", want);
	const sim::ReadResult r = sim::cat("/proc/hostmeter_report");
	if (r.rc != 0 || r.text != text)
		fuzz::fail("read back '%s', expected '%.*s'", r.text.c_str(),
			   static_cast<int>(std::string(text).size() - 1), text);

	std::snprintf(text, sizeof(text), "hostmeter_report change:%d.\n", want);
	const auto log = sim::dmesg();
	if (log.size() != 1 || log[0].level != 3 || log[0].text != text)
		fuzz::fail("expected one error-level line '%s'", text);
	return 0;
}
