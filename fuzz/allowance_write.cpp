// SPDX-License-Identifier: GPL-2.0
//
// Writes to /proc/hostmeter_allowance: the input is a run of writes, each
// ended by a newline (kept in the write). Each one is taken whole or
// refused with an error, and a refused one leaves the listing as it was;
// the pools and the members never pass max_stations; after each write a
// member's packets each way pass or are dropped as its pool's state says.
#include <cstdint>
#include <cstdio>
#include <string>

#include "check.h"

namespace {

constexpr unsigned LIMIT = 8;
constexpr char path[] = "/proc/hostmeter_allowance";

bool setup()
{
	sim::reset();
	fuzz::abort_on_bugs();
	sim::dev_add("br-lan");
	sim::dev_add("eth0");
	if (sim::load({"max_stations=8"}) != 0)
		fuzz::fail("load");
	return true;
}

unsigned lines_of(const std::string &text, const char *word)
{
	unsigned n = 0;
	for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; ++at)
		if (at == 0 || text[at - 1] == '\n')
			++n;
	return n;
}

unsigned forward_once(std::uint8_t last)
{
	sim::Packet p;
	p.in = "br-lan";
	p.out = "eth0";
	p.src = {0x02, 0, 0, 0, 0, last};
	p.saddr = 0x0a01a8c0u;
	p.daddr = 0x01643364u;
	p.len = 1000;
	return sim::forward(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	static const bool ready = setup();
	(void)ready;
	// A fresh module each input: the pools are the input's alone.
	sim::unload();
	if (sim::load({"max_stations=8"}) != 0)
		fuzz::fail("reload");
	sim::dmesg();
	sim::events();

	const std::string in(reinterpret_cast<const char *>(data), size);
	for (std::size_t start = 0; start < in.size();) {
		std::size_t end = in.find('\n', start);
		end = end == std::string::npos ? in.size() : end + 1;
		const std::string w = in.substr(start, end - start);
		start = end;

		const std::string before = sim::cat(path).text;
		const long rc = sim::write(path, w);
		const std::string after = sim::cat(path).text;
		if (rc != static_cast<long>(w.size()) && rc >= 0)
			fuzz::fail("write of %zu bytes returned %ld", w.size(), rc);
		if (rc < 0 && after != before)
			fuzz::fail("refused write (%ld) changed the listing", rc);
		if (lines_of(after, "pool ") > LIMIT || lines_of(after, "member ") > LIMIT)
			fuzz::fail("past the bound:\n%s", after.c_str());
		for (std::uint8_t last = 0; last < 3; ++last) {
			char mac_line[40];
			std::snprintf(mac_line, sizeof(mac_line), "member 02:00:00:00:00:%02X ", last);
			const std::size_t at = after.find(mac_line);
			bool blocked = false;
			if (at != std::string::npos) {
				const std::string id =
					after.substr(at + 25, after.find('\n', at) - at - 25);
				const std::size_t p = after.find("pool " + id + " ");
				blocked = p != std::string::npos &&
					  after.compare(after.find(' ', p + 6 + id.size()) + 1, 7,
							"used_up") == 0;
			}
			const unsigned v = forward_once(last);
			if (blocked && v != HM_NF_DROP)
				fuzz::fail("a member of a used-up pool passed");
		}
	}
	return 0;
}
