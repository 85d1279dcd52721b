// SPDX-License-Identifier: GPL-2.0
#include "limit.h"

#include <array>
#include <numeric>
#include <optional>
#include <string>

namespace hmctl {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

/* a * b + c, or nullopt past max (no 128-bit type on 32-bit routers). */
std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t max)
{
	std::uint64_t r;
	if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r) || r > max)
		return std::nullopt;
	return r;
}

/* Digits from text[i] on, as a number; nullopt when past max (all digits still taken). */
std::optional<std::uint64_t> digits(std::string_view text, std::size_t &i, std::uint64_t max)
{
	std::optional<std::uint64_t> n = 0;
	for (; i < text.size() && digit(text[i]); i++)
		if (n)
			n = mul_add(*n, 10, static_cast<unsigned>(text[i] - '0'), max);
	return n;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/* The factor of a unit, 0 for none known. */
std::uint64_t unit_factor(std::string_view unit)
{
	if (!unit.empty() && unit.back() == 'B')
		unit.remove_suffix(1);
	if (unit.empty())
		return 1;
	constexpr std::string_view prefixes = "kmgt";
	std::size_t power = prefixes.find(lower(unit[0]));
	if (power == std::string_view::npos)
		return 0;
	std::uint64_t base = 1000;
	if (unit.size() == 2 && lower(unit[1]) == 'i')
		base = 1024;
	else if (unit.size() != 1)
		return 0;
	std::uint64_t f = 1;
	for (std::size_t i = 0; i <= power; i++)
		f *= base;
	return f;
}

Failure bad(std::string_view what, std::string_view text, std::string_view why)
{
	return Failure{std::string(what) + " '" + std::string(text) + "': " + std::string(why)};
}

constexpr std::string_view units_help =
	"give bytes, or k, M, G, T (powers of 1000) or KiB, MiB, GiB, TiB (powers of 1024)";

} // namespace

Result<std::uint64_t> parse_bytes(std::string_view text)
{
	std::size_t i = 0;
	std::optional<std::uint64_t> whole = digits(text, i, max_limit_bytes);
	if (i == 0)
		return bad("limit", text, "not a number of bytes; " + std::string(units_help));
	/* The fraction as digits over a power of ten; 18 digits keep both in 64 bits. */
	std::uint64_t frac = 0, scale = 1;
	if (i < text.size() && text[i] == '.') {
		std::size_t from = ++i;
		while (i < text.size() && digit(text[i])) {
			if (i - from >= 18)
				return bad("limit", text, "too many decimals");
			frac = frac * 10 + static_cast<unsigned>(text[i++] - '0');
			scale *= 10;
		}
		if (i == from)
			return bad("limit", text, "no digits after the point");
	}
	std::string_view unit = text.substr(i);
	if (!unit.empty() && unit.back() == 'b')
		return bad("limit", text, "b is bits; write B for bytes, or no unit");
	std::uint64_t factor = unit_factor(unit);
	if (factor == 0)
		return bad("limit", text, "unknown unit '" + std::string(unit) + "'; " + std::string(units_help));
	/*
	 * The fraction's bytes, frac * factor / scale, in lowest terms: whole
	 * only when scale / g divides frac, and below factor since frac < scale.
	 */
	std::uint64_t g = std::gcd(factor, scale);
	std::uint64_t f = factor / g, sc = scale / g;
	if (frac % sc != 0)
		return bad("limit", text, "not a whole number of bytes");
	std::optional<std::uint64_t> bytes;
	if (whole)
		if (auto w = mul_add(*whole, factor, 0, max_limit_bytes))
			bytes = mul_add(frac / sc, f, *w, max_limit_bytes);
	if (!bytes)
		return bad("limit", text, "more than the largest limit, " + std::to_string(max_limit_bytes) +
						  " bytes");
	return *bytes;
}

Result<std::int64_t> parse_duration(std::string_view text)
{
	constexpr std::array<std::pair<char, std::uint64_t>, 4> units = {
		{{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}};
	constexpr auto max = static_cast<std::uint64_t>(max_duration_s);
	if (text.empty())
		return bad("duration", text, "empty; give e.g. 30m, 2h or 1d12h");
	std::optional<std::uint64_t> total = 0;
	std::size_t i = 0, next_unit = 0;
	while (i < text.size()) {
		std::size_t from = i;
		std::optional<std::uint64_t> n = digits(text, i, max);
		if (i == from)
			return bad("duration", text, "a unit without a number; give e.g. 30m, 2h or 1d12h");
		std::uint64_t factor = 0;
		if (i == text.size() && from == 0) {
			factor = 1; /* bare seconds */
		} else {
			char u = i < text.size() ? text[i] : '\0';
			for (std::size_t k = next_unit; k < units.size() && !factor; k++)
				if (units[k].first == u) {
					factor = units[k].second;
					next_unit = k + 1;
				}
			if (!factor)
				return bad("duration", text,
					   i == text.size() ? "a number without a unit; units are d, h, m, s"
							    : "units are d, h, m, s, largest first, each once");
			i++;
		}
		if (n && total)
			total = mul_add(*n, factor, *total, max);
		if (!n || !total)
			return bad("duration", text, "too long");
	}
	return static_cast<std::int64_t>(*total);
}

} // namespace hmctl
