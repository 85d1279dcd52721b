// SPDX-License-Identifier: GPL-2.0
/*
 * The amounts an owner types for an allowance: a number of bytes with an
 * optional unit, and a duration.
 *
 * Bytes: digits, an optional fraction, and a unit:
 *   none or B            bytes
 *   k, M, G, T           powers of 1000 (kB, MB, GB, TB the same)
 *   Ki, Mi, Gi, Ti       powers of 1024 (KiB, MiB, GiB, TiB the same)
 * The prefix letter is taken in either case (5g is 5G, 1kiB is 1KiB); a
 * final B must be upper case, since b is read as bits elsewhere and a
 * silent factor of 8 would be worse than an error. A fraction must come to
 * whole bytes (1.5G, 0.5KiB; not 0.3KiB). No spaces, signs or exponents.
 * The largest is what SQLite keeps, 2^63 - 1 bytes.
 *
 * A duration: one or more parts, each digits and a unit d, h, m or s,
 * largest first and each at most once (90m, 1h30m, 2d); bare digits are
 * seconds. Units are lower case: M is a month nowhere here.
 */
#ifndef HOSTMETERCTL_LIMIT_H
#define HOSTMETERCTL_LIMIT_H

#include <cstdint>
#include <string_view>

#include "result.h"

namespace hmctl {

inline constexpr std::uint64_t max_limit_bytes = INT64_MAX;
inline constexpr std::int64_t max_duration_s = INT64_MAX;

Result<std::uint64_t> parse_bytes(std::string_view text);
Result<std::int64_t> parse_duration(std::string_view text);

} // namespace hmctl

#endif
