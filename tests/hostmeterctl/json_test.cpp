// SPDX-License-Identifier: GPL-2.0
/* json.h: the flat objects rpcd calls carry, and strings written back as JSON. */
#include <gtest/gtest.h>

#include "json.h"

using namespace hmctl;

namespace {

using Kind = JsonValue::Kind;

TEST(Json, ReadsOneFlatObjectOfPlainMembers)
{
	auto o = parse_json_object(" \n{\"s\": \"a\\\"b\\\\c\\u00e9\\n\", \"neg\": -42, \"big\": 9223372036854775807,"
				   " \"huge\": 9223372036854775808, \"f\": 1.50, \"e\": 1e3,"
				   " \"t\": true, \"no\": false, \"z\": null, \"\": \"\"}\t");
	ASSERT_TRUE(o) << o.error();
	struct {
		const char *key;
		Kind kind;
		std::string text;
		std::optional<std::int64_t> whole;
	} want[] = {
		{"s", Kind::string, "a\"b\\c\xc3\xa9\n", std::nullopt},
		{"neg", Kind::number, "-42", -42},
		{"big", Kind::number, "9223372036854775807", INT64_MAX},
		{"huge", Kind::number, "9223372036854775808", std::nullopt},
		{"f", Kind::number, "1.50", std::nullopt},
		{"e", Kind::number, "1e3", std::nullopt},
		{"t", Kind::boolean, "true", std::nullopt},
		{"no", Kind::boolean, "false", std::nullopt},
		{"z", Kind::null, "", std::nullopt},
		{"", Kind::string, "", std::nullopt},
	};
	EXPECT_EQ(o->size(), std::size(want));
	for (const auto &w : want) {
		auto it = o->find(w.key);
		ASSERT_NE(it, o->end()) << w.key;
		EXPECT_EQ(it->second.kind, w.kind) << w.key;
		EXPECT_EQ(it->second.text, w.text) << w.key;
		EXPECT_EQ(it->second.integer(), w.whole) << w.key;
	}
	for (std::string_view empty : {"", " \r\n\t", "{}", " { } "})
		EXPECT_TRUE(parse_json_object(empty) && parse_json_object(empty)->empty()) << empty;
}

TEST(Json, RefusesWhatNoMethodTakes)
{
	const std::string at_bound = "{\"k\": \"" + std::string(json_args_max - 9, 'x') + "\"}";
	ASSERT_EQ(at_bound.size(), json_args_max);
	EXPECT_TRUE(parse_json_object(at_bound));
	struct {
		std::string input;
		std::string_view says;
	} cases[] = {
		{at_bound + " ", "longer than 4096 bytes"},
		{"{\"a\": [1]}", "the value of \"a\" is not a string"},
		{"{\"a\": 1, \"b\": {}}", "the value of \"b\" is not a string"},
		{"[{\"a\": 1}]", "not a JSON object"},
		{"\"mac\"", "not a JSON object"},
		{"{\"a\": 1, \"a\": 2}", "\"a\" is given twice"},
		{"{} []", "text after the object"},
		{"{\"a\": 1", "bad JSON"},
		{"{\"a\": 01}", "bad JSON"},
		{"{\"a\": \"\xff\"}", "bad JSON"},
		{"{\"a\": \"\x01\"}", "bad JSON"},
		{"{\"a\": \"\\ud800\"}", "bad JSON"},
		{std::string("{\"a\": 1}\0[", 10), "bad JSON at byte 8"},
		{"{\"a\" 1}", "bad JSON at byte 5"},
	};
	for (const auto &c : cases) {
		auto o = parse_json_object(c.input);
		ASSERT_FALSE(o) << c.input;
		EXPECT_NE(o.error().find(c.says), std::string::npos) << c.input << ": " << o.error();
	}
}

TEST(Json, StringsWrittenReadBackAsTheyWere)
{
	/* Printable ASCII as before: only quotes and backslashes escaped, '/' left alone. */
	EXPECT_EQ(json_string("lap\"top\\1/2"), "\"lap\\\"top\\\\1/2\"");
	for (std::string s : {std::string("tab\there\nline\r\x1f"), std::string("nul\0in", 6),
			      std::string("caf\xc3\xa9 \xe2\x82\xac")}) {
		auto o = parse_json_object("{\"k\": " + json_string(s) + "}");
		ASSERT_TRUE(o) << json_string(s) << ": " << o.error();
		EXPECT_EQ(o->at("k").text, s);
	}
	/* A byte that is not UTF-8 (a name from a lease file) still makes valid JSON. */
	auto o = parse_json_object("{\"k\": " + json_string("a\xff" "b") + "}");
	ASSERT_TRUE(o) << o.error();
	EXPECT_EQ(o->at("k").text, "a\xef\xbf\xbd" "b");
}

} // namespace
