// SPDX-License-Identifier: GPL-2.0
/* The two addresses a station has: its Ethernet address and its IPv4 address. */
#ifndef HOSTMETERCTL_ADDR_H
#define HOSTMETERCTL_ADDR_H

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hmctl {

class EtherAddr {
public:
	using Bytes = std::array<std::uint8_t, 6>;

	constexpr EtherAddr() = default;
	constexpr explicit EtherAddr(const Bytes &bytes) : bytes_(bytes) {}

	/*
	 * aa:bb:cc:dd:ee:ff, aa-bb-cc-dd-ee-ff, aabb.ccdd.eeff or aabbccddeeff,
	 * hex digits of either case; anything else (blanks included) is refused.
	 */
	static std::optional<EtherAddr> parse(std::string_view text);
	/* Only the report's own form: six colon-separated pairs. */
	static std::optional<EtherAddr> parse_colon(std::string_view text);

	/* 00:1A:2B:3C:4D:5E, as the module prints it. */
	std::string str() const;
	/* 00:1a:2b:3c:4d:5e, as OpenWrt's scripts and Prometheus labels have it. */
	std::string lower() const;
	/* 001A2B3C4D5E, as the module reads it. */
	std::string bare() const;

	constexpr const Bytes &bytes() const { return bytes_; }
	/* The six bytes as one number, first byte on top: it sorts as the bytes do. */
	constexpr std::uint64_t value() const
	{
		std::uint64_t v = 0;
		for (std::uint8_t x : bytes_)
			v = v << 8 | x;
		return v;
	}
	/* As a number: the maps of 2,048 stations compare without a call to memcmp. */
	constexpr std::strong_ordering operator<=>(const EtherAddr &o) const { return value() <=> o.value(); }
	constexpr bool operator==(const EtherAddr &o) const { return value() == o.value(); }

private:
	Bytes bytes_{};
};

/* Kept as a number whose top byte is the first of the dotted quad, so it sorts. */
class Ipv4Addr {
public:
	constexpr Ipv4Addr() = default;
	constexpr explicit Ipv4Addr(std::uint32_t value) : value_(value) {}

	/* Dotted decimal, 0 to 255 in each part, no leading zeros. */
	static std::optional<Ipv4Addr> parse(std::string_view text);
	std::string str() const;

	constexpr std::uint32_t value() const { return value_; }
	auto operator<=>(const Ipv4Addr &) const = default;

private:
	std::uint32_t value_ = 0;
};

} // namespace hmctl

/* For the collector's tables keyed by station. */
template <> struct std::hash<hmctl::EtherAddr> {
	std::size_t operator()(const hmctl::EtherAddr &a) const noexcept
	{
		return std::hash<std::uint64_t>{}(a.value());
	}
};

#endif
