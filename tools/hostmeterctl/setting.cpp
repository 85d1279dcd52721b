// SPDX-License-Identifier: GPL-2.0
#include "setting.h"

#include <limits>

#include "report.h"

namespace hmctl {

std::optional<std::uint32_t> parse_setting_arg(std::string_view text)
{
	auto v = parse_u64(text);
	if (!v || *v > std::numeric_limits<std::uint32_t>::max())
		return std::nullopt;
	return static_cast<std::uint32_t>(*v);
}

std::string setting_write(std::uint32_t value)
{
	return std::to_string(value) + '\n';
}

Result<std::uint32_t> parse_setting_file(std::string_view text)
{
	constexpr std::string_view prefix = "hostmeter report ";
	Failure bad{"not a report setting line: \"" +
		    std::string(text.substr(0, text.find('\n')).substr(0, 80)) + "\""};
	if (!text.starts_with(prefix) || !text.ends_with('\n'))
		return bad;
	std::string_view num = text.substr(prefix.size(), text.size() - prefix.size() - 1);
	bool negative = num.starts_with('-');
	if (negative)
		num.remove_prefix(1);
	auto magnitude = parse_u64(num);
	/* %d of a 32-bit int: at most 2^31 below zero, 2^31 - 1 above. */
	constexpr std::uint64_t limit = std::uint64_t{1} << 31;
	if (!magnitude || *magnitude > limit || (!negative && *magnitude == limit))
		return bad;
	std::uint64_t v = negative ? (std::uint64_t{1} << 32) - *magnitude : *magnitude;
	return static_cast<std::uint32_t>(v);
}

} // namespace hmctl
