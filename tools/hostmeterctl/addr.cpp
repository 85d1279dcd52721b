// SPDX-License-Identifier: GPL-2.0
#include "addr.h"

#include "hostmeter_addr.h"

namespace hmctl {
namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

std::optional<EtherAddr> parse_form(std::string_view text, unsigned group, char sep)
{
	EtherAddr::Bytes bytes{};
	if (!hm_addr::parse_mac(text.data(), text.size(), group, sep, bytes.data()))
		return std::nullopt;
	return EtherAddr(bytes);
}

} // namespace

std::optional<EtherAddr> EtherAddr::parse_colon(std::string_view text)
{
	return parse_form(text, 2, ':');
}

std::optional<EtherAddr> EtherAddr::parse(std::string_view text)
{
	switch (text.size()) {
	case 12:
		return parse_form(text, 0, 0);
	case 14:
		return parse_form(text, 4, '.');
	case 17:
		return parse_form(text, 2, text[2] == '-' ? '-' : ':');
	default:
		return std::nullopt;
	}
}

std::string EtherAddr::str() const
{
	std::string s;
	for (std::uint8_t b : bytes_) {
		if (!s.empty())
			s += ':';
		s += upper_hex[b >> 4];
		s += upper_hex[b & 0xf];
	}
	return s;
}

std::string EtherAddr::lower() const
{
	std::string s = str();
	for (char &c : s)
		if (c >= 'A' && c <= 'F')
			c = static_cast<char>(c - 'A' + 'a');
	return s;
}

std::string EtherAddr::bare() const
{
	std::string s;
	for (std::uint8_t b : bytes_) {
		s += upper_hex[b >> 4];
		s += upper_hex[b & 0xf];
	}
	return s;
}

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view text)
{
	unsigned char b[4];
	if (!hm_addr::parse_ipv4(text.data(), text.size(), b))
		return std::nullopt;
	return Ipv4Addr(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
			std::uint32_t{b[2]} << 8 | b[3]);
}

std::string Ipv4Addr::str() const
{
	std::string s;
	for (int shift = 24; shift >= 0; shift -= 8) {
		if (shift != 24)
			s += '.';
		s += std::to_string(value_ >> shift & 0xff);
	}
	return s;
}

} // namespace hmctl
