// SPDX-License-Identifier: GPL-2.0
/*
 * /proc/hostmeter_report holds one 32-bit setting. It takes an unsigned
 * decimal number and reads back "hostmeter report %d\n", so values from
 * 2^31 on come back negative; we show them as the number that was set.
 */
#ifndef HOSTMETERCTL_SETTING_H
#define HOSTMETERCTL_SETTING_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace hmctl {

/* Digits only, 0 to 4294967295. */
std::optional<std::uint32_t> parse_setting_arg(std::string_view text);

/* The bytes of the one write that sets value. */
std::string setting_write(std::uint32_t value);

/* The value in the file's text, as the unsigned number that was written. */
Result<std::uint32_t> parse_setting_file(std::string_view text);

} // namespace hmctl

#endif
