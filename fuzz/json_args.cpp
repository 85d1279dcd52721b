// SPDX-License-Identifier: GPL-2.0
//
// The arguments of an rpcd call, any bytes: hostmeterctl's JSON wrapper must
// refuse or take them without a fault. What it takes must read back the same
// when written again with json_string, so that what it refuses and what the
// plugin writes agree on what JSON is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail)
{
	std::fprintf(stderr, "check failed: %s: %s\n", what, detail.c_str());
	std::abort();
}

std::string written(const hmctl::JsonObject &o)
{
	std::string out = "{";
	for (const auto &[key, v] : o) {
		out += (out.size() > 1 ? "," : "") + hmctl::json_string(key) + ":";
		switch (v.kind) {
		case hmctl::JsonValue::Kind::string:
			out += hmctl::json_string(v.text);
			break;
		case hmctl::JsonValue::Kind::null:
			out += "null";
			break;
		default:
			out += v.text;
		}
	}
	return out + "}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	auto o = hmctl::parse_json_object(text);
	if (size > hmctl::json_args_max && o)
		fail("took more than the bound", std::to_string(size));
	if (!o) {
		if (o.error().empty())
			fail("a refusal without a reason", std::string(text));
		return 0;
	}
	std::string again = written(*o);
	auto back = hmctl::parse_json_object(again);
	if (!back)
		fail("its own writing refused", again + ": " + back.error());
	if (back->size() != o->size())
		fail("members lost", again);
	for (const auto &[key, v] : *o) {
		auto it = back->find(key);
		if (it == back->end() || it->second.kind != v.kind || it->second.text != v.text ||
		    it->second.integer() != v.integer())
			fail("a member read back otherwise", again);
	}
	return 0;
}
