// SPDX-License-Identifier: GPL-2.0
#include "addr.h"

namespace hmctl {
namespace {

constexpr int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Twelve hex digits, with sep (if any) wherever is_sep says. */
template <class IsSep>
std::optional<EtherAddr> parse_digits(std::string_view text, IsSep is_sep)
{
	EtherAddr::Bytes bytes{};
	std::size_t digits = 0;
	for (std::size_t i = 0; i < text.size(); i++) {
		if (is_sep(i)) {
			continue;
		}
		int v = hex_value(text[i]);
		if (v < 0 || digits == 12)
			return std::nullopt;
		std::uint8_t &b = bytes[digits / 2];
		b = static_cast<std::uint8_t>(b << 4 | v);
		digits++;
	}
	if (digits != 12)
		return std::nullopt;
	return EtherAddr(bytes);
}

std::optional<EtherAddr> parse_pairs(std::string_view text, char sep)
{
	if (text.size() != 17)
		return std::nullopt;
	for (std::size_t i = 2; i < 17; i += 3)
		if (text[i] != sep)
			return std::nullopt;
	return parse_digits(text, [](std::size_t i) { return i % 3 == 2; });
}

constexpr char upper_hex[] = "0123456789ABCDEF";

} // namespace

std::optional<EtherAddr> EtherAddr::parse_colon(std::string_view text)
{
	return parse_pairs(text, ':');
}

std::optional<EtherAddr> EtherAddr::parse(std::string_view text)
{
	switch (text.size()) {
	case 12:
		return parse_digits(text, [](std::size_t) { return false; });
	case 14:
		if (text[4] != '.' || text[9] != '.')
			return std::nullopt;
		return parse_digits(text, [](std::size_t i) { return i == 4 || i == 9; });
	case 17:
		return parse_pairs(text, text[2] == '-' ? '-' : ':');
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
	std::uint32_t value = 0;
	int parts = 0;
	std::size_t i = 0;
	while (parts < 4) {
		std::size_t start = i;
		unsigned part = 0;
		while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
			part = part * 10 + static_cast<unsigned>(text[i++] - '0');
		std::size_t len = i - start;
		if (len == 0 || part > 255 || (len > 1 && text[start] == '0'))
			return std::nullopt;
		value = value << 8 | part;
		if (++parts < 4) {
			if (i >= text.size() || text[i] != '.')
				return std::nullopt;
			i++;
		}
	}
	if (i != text.size())
		return std::nullopt;
	return Ipv4Addr(value);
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
