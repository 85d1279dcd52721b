// SPDX-License-Identifier: GPL-2.0
#include "json.h"

#include <nlohmann/json.hpp>

namespace hmctl {
namespace {

using nlohmann::json;

/*
 * Events of the library's SAX parser folded into one flat object: no tree
 * is built, and a nested value is refused as soon as it opens.
 */
class ArgsReader {
public:
	bool null() { return value({JsonValue::Kind::null, "", std::nullopt}); }
	bool boolean(bool v)
	{
		return value({JsonValue::Kind::boolean, v ? "true" : "false", std::nullopt});
	}
	bool number_integer(json::number_integer_t v)
	{
		return value({JsonValue::Kind::number, std::to_string(v), v});
	}
	bool number_unsigned(json::number_unsigned_t v)
	{
		std::optional<std::int64_t> whole;
		if (v <= static_cast<json::number_unsigned_t>(INT64_MAX))
			whole = static_cast<std::int64_t>(v);
		return value({JsonValue::Kind::number, std::to_string(v), whole});
	}
	bool number_float(json::number_float_t, const json::string_t &literal)
	{
		return value({JsonValue::Kind::number, literal, std::nullopt});
	}
	bool string(json::string_t &v) { return value({JsonValue::Kind::string, std::move(v), std::nullopt}); }
	bool binary(json::binary_t &) { return nested(); }

	bool start_object(std::size_t)
	{
		if (depth_ > 0 || done_)
			return nested();
		depth_++;
		return true;
	}
	bool key(json::string_t &k)
	{
		if (out_.contains(k))
			return fail("\"" + k + "\" is given twice");
		key_ = std::move(k);
		return true;
	}
	bool end_object()
	{
		depth_--;
		done_ = true;
		return true;
	}
	bool start_array(std::size_t) { return nested(); }
	bool end_array() { return nested(); }

	bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex)
	{
		if (done_)
			return fail("text after the object", position);
		/* "[json.exception.parse_error.101] parse error at line 1, column 2: why" */
		std::string_view why = ex.what();
		if (auto colon = why.find(": "); colon != why.npos)
			why.remove_prefix(colon + 2);
		return fail(std::string(why), position);
	}

	Result<JsonObject> take(bool parsed)
	{
		if (failure_)
			return Failure{*failure_};
		if (!parsed || !done_)
			return Failure{"bad JSON: the arguments are cut short"};
		return std::move(out_);
	}

private:
	bool value(JsonValue v)
	{
		if (depth_ == 0)
			return fail("the arguments are not a JSON object");
		out_.emplace(std::move(key_), std::move(v));
		return true;
	}
	bool nested()
	{
		if (depth_ == 0)
			return fail("the arguments are not a JSON object");
		return fail("the value of \"" + key_ + "\" is not a string, number, true, false or null");
	}
	/* position: the bytes read, the offending one the last of them. */
	bool fail(const std::string &what, std::optional<std::size_t> position = std::nullopt)
	{
		failure_ = "bad JSON" +
			   (position ? " at byte " + std::to_string(*position ? *position - 1 : 0) : "") +
			   ": " + what;
		return false;
	}

	JsonObject out_;
	std::string key_;
	int depth_ = 0;
	bool done_ = false;
	std::optional<std::string> failure_;
};

} // namespace

Result<JsonObject> parse_json_object(std::string_view text)
{
	if (text.size() > json_args_max)
		return Failure{"the arguments are longer than " + std::to_string(json_args_max) + " bytes"};
	if (text.find_first_not_of(" \t\n\r") == text.npos)
		return JsonObject{};
	/* JSON has no raw NUL, and the library would take one for the end of the text. */
	if (auto nul = text.find('\0'); nul != text.npos)
		return Failure{"bad JSON at byte " + std::to_string(nul) + ": a NUL byte"};
	ArgsReader reader;
	bool parsed = json::sax_parse(text.data(), text.data() + text.size(), &reader);
	return reader.take(parsed);
}

std::string json_string(std::string_view text)
{
	return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace hmctl
