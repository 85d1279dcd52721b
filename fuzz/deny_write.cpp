// SPDX-License-Identifier: GPL-2.0
//
// Writes to /proc/mac: any bytes, any length, one write(2) each. The input
// is cut into writes as FuzzedDataProvider cuts strings (a backslash and a
// byte other than a backslash end one; an input without such a pair is one
// write of all its bytes). Every write must report its whole length, and
// the deny table must stay sound and hold exactly what the write protocol
// says: 6 to 19 bytes deny the address in the first twelve when they are
// twelve hex digits, 21 or more allow it again, other lengths do nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <set>
#include <string>

#include "check.h"

namespace {

int hex(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

bool twelve_hex_digits(const std::string &w, fuzz::Addr &out)
{
	if (w.size() < 12)
		return false;
	for (unsigned i = 0; i < 6; ++i) {
		const int hi = hex(w[2 * i]);
		const int lo = hex(w[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		out[i] = static_cast<u8>(hi * 16 + lo);
	}
	return true;
}

// What a write does to the deny list, by the protocol.
void expect(std::set<fuzz::Addr> &model, const std::string &w)
{
	fuzz::Addr a{};
	if (!twelve_hex_digits(w, a))
		return;
	if (w.size() >= 6 && w.size() <= 19) {
		if (model.size() < DENY_TABLE_LIMIT)
			model.insert(a);
	}
	else if (w.size() >= 21)
		model.erase(a);
}

void write_checked(const std::string &w)
{
	const long rc = sim::write("/proc/mac", w);
	if (rc != static_cast<long>(w.size()))
		fuzz::fail("write of %zu bytes returned %ld", w.size(), rc);
}

std::string allow_command(const fuzz::Addr &a)
{
	char text[22];
	std::snprintf(text, sizeof(text), "%02x%02X%02x%02X%02x%02X         ", a[0], a[1], a[2],
		      a[3], a[4], a[5]);
	return text;
}

std::size_t baseline_allocations;

bool setup()
{
	sim::reset();
	fuzz::abort_on_bugs();
	sim::dev_add("eth0");
	sim::dev_add("br-lan");
	if (sim::load() != 0)
		fuzz::fail("load");
	sim::dmesg();
	baseline_allocations = sim::allocations_outstanding();
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	static const bool ready = setup();
	(void)ready;

	FuzzedDataProvider in(data, size);
	std::set<fuzz::Addr> model;
	while (in.remaining_bytes()) {
		const std::string w = in.ConsumeRandomLengthString();
		write_checked(w);
		expect(model, w);
		if (fuzz::check_deny_table() != model)
			fuzz::fail("deny table differs from the protocol after a write of %zu bytes",
				   w.size());
	}

	// Leave the kernel as it was: allow every address again, through the
	// write protocol.
	for (const fuzz::Addr &a : model)
		write_checked(allow_command(a));
	if (!fuzz::check_deny_table().empty())
		fuzz::fail("deny table not empty after allowing every address");
	if (sim::allocations_outstanding() != baseline_allocations)
		fuzz::fail("%zu allocations left, %zu expected", sim::allocations_outstanding(),
			   baseline_allocations);
	if (!sim::dmesg().empty())
		fuzz::fail("a deny write logged");
	return 0;
}
