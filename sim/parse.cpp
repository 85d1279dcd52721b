// SPDX-License-Identifier: GPL-2.0
//
// parse.cpp - address texts.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "sim.h"

namespace sim {
namespace {

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

} // namespace

bool parse_mac(const std::string &text, Mac &out)
{
	// "aa:bb:cc:dd:ee:ff": six pairs, five colons, nothing else.
	if (text.size() != 17)
		return false;
	Mac m{};
	for (std::size_t i = 0; i < 6; i++) {
		const std::size_t at = i * 3;
		const int hi = hex_digit(text[at]);
		const int lo = hex_digit(text[at + 1]);
		if (hi < 0 || lo < 0 || (i < 5 && text[at + 2] != ':'))
			return false;
		m[i] = static_cast<std::uint8_t>(hi << 4 | lo);
	}
	out = m;
	return true;
}

bool parse_ipv4(const std::string &text, std::uint32_t &out_be)
{
	// Four decimal parts 0 to 255, no sign, no leading zero, no blank.
	std::uint8_t b[4];
	std::size_t at = 0;
	for (int part = 0; part < 4; part++) {
		if (part) {
			if (at >= text.size() || text[at] != '.')
				return false;
			at++;
		}
		const std::size_t start = at;
		unsigned v = 0;
		while (at < text.size() && text[at] >= '0' && text[at] <= '9' &&
		       at - start < 3) {
			v = v * 10 + static_cast<unsigned>(text[at] - '0');
			at++;
		}
		const std::size_t len = at - start;
		if (!len || v > 255 || (len > 1 && text[start] == '0'))
			return false;
		b[part] = static_cast<std::uint8_t>(v);
	}
	if (at != text.size())
		return false;
	std::memcpy(&out_be, b, sizeof(out_be));
	return true;
}

bool parse_ipv6(const std::string &text, Ipv6 &out)
{
	Ipv6 a{};
	if (text.find('\0') != std::string::npos ||
	    inet_pton(AF_INET6, text.c_str(), a.data()) != 1)
		return false;
	out = a;
	return true;
}

std::string format_ipv4(std::uint32_t be)
{
	std::uint8_t b[4];
	std::memcpy(b, &be, sizeof(b));
	return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
	       std::to_string(b[2]) + "." + std::to_string(b[3]);
}

} // namespace sim
