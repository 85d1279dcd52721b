// SPDX-License-Identifier: GPL-2.0
/*
 * hostmeterctl's one door to its JSON library. The arguments of an rpcd
 * call: one JSON object of plain members (strings, numbers, true, false,
 * null). Nested objects and arrays are refused, since no method takes them.
 */
#ifndef HOSTMETERCTL_JSON_H
#define HOSTMETERCTL_JSON_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace hmctl {

struct JsonValue {
	enum class Kind { string, number, boolean, null };
	Kind kind = Kind::null;
	std::string text; /* a string's value, a number's literal, "true" or "false" */
	std::optional<std::int64_t> whole; /* a number without fraction or exponent, in 64 bits */

	std::optional<std::int64_t> integer() const { return whole; }
};

using JsonObject = std::map<std::string, JsonValue, std::less<>>;

/* Bounds the text read for one call: a call's arguments are a few short members. */
inline constexpr std::size_t json_args_max = 4096;

/* Whitespace around one object; an empty text is an empty object, as rpcd sends none. */
Result<JsonObject> parse_json_object(std::string_view text);

/*
 * text as a JSON string, quotes included: quotes, backslashes and control
 * characters escaped, bytes that are not UTF-8 replaced by U+FFFD.
 */
std::string json_string(std::string_view text);

} // namespace hmctl

#endif
