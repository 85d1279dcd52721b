// SPDX-License-Identifier: GPL-2.0
//
// parse.cpp - address texts.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "hostmeter_addr.h"
#include "sim.h"

namespace sim {

bool parse_mac(const std::string &text, Mac &out)
{
	return hm_addr::parse_mac(text.data(), text.size(), 2, ':', out.data());
}

bool parse_ipv4(const std::string &text, std::uint32_t &out_be)
{
	std::uint8_t b[4];
	if (!hm_addr::parse_ipv4(text.data(), text.size(), b))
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
