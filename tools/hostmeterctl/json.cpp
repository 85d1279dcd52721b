// SPDX-License-Identifier: GPL-2.0
#include "json.h"

namespace hmctl {
namespace {

class Reader {
public:
	explicit Reader(std::string_view text) : t_(text) {}

	Result<JsonObject> object()
	{
		JsonObject out;
		skip();
		if (at_end())
			return out;
		if (!eat('{'))
			return fail("the arguments are not a JSON object");
		skip();
		if (eat('}'))
			return finish(std::move(out));
		for (;;) {
			skip();
			auto key = string();
			if (!key)
				return fail("a member name must be a string");
			skip();
			if (!eat(':'))
				return fail("':' expected after \"" + *key + "\"");
			skip();
			auto value = scalar();
			if (!value)
				return fail("the value of \"" + *key + "\" is not a string, number, true, false or null");
			if (!out.emplace(*key, std::move(*value)).second)
				return fail("\"" + *key + "\" is given twice");
			skip();
			if (eat('}'))
				return finish(std::move(out));
			if (!eat(','))
				return fail("',' or '}' expected");
		}
	}

private:
	Result<JsonObject> finish(JsonObject out)
	{
		skip();
		if (!at_end())
			return fail("text after the object");
		return out;
	}
	Failure fail(const std::string &what) const
	{
		return Failure{"bad JSON at byte " + std::to_string(i_) + ": " + what};
	}
	bool at_end() const { return i_ >= t_.size(); }
	bool eat(char c)
	{
		if (at_end() || t_[i_] != c)
			return false;
		i_++;
		return true;
	}
	void skip()
	{
		while (!at_end() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
			i_++;
	}
	bool word(std::string_view w)
	{
		if (t_.substr(i_, w.size()) != w)
			return false;
		i_ += w.size();
		return true;
	}

	/* Printable ASCII and the simple escapes: every value a method takes is ASCII. */
	std::optional<std::string> string()
	{
		if (!eat('"'))
			return std::nullopt;
		std::string out;
		while (!at_end()) {
			char c = t_[i_++];
			if (c == '"')
				return out;
			if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
				return std::nullopt;
			if (c != '\\') {
				out += c;
				continue;
			}
			if (at_end())
				return std::nullopt;
			switch (char e = t_[i_++]) {
			case '"':
			case '\\':
			case '/':
				out += e;
				break;
			case 'n':
				out += '\n';
				break;
			case 't':
				out += '\t';
				break;
			default:
				return std::nullopt;
			}
		}
		return std::nullopt;
	}

	std::optional<std::string> number()
	{
		std::size_t from = i_;
		eat('-');
		std::size_t digits = i_;
		while (!at_end() && t_[i_] >= '0' && t_[i_] <= '9')
			i_++;
		if (i_ == digits || (t_[digits] == '0' && i_ - digits > 1))
			return std::nullopt;
		if (eat('.')) {
			std::size_t f = i_;
			while (!at_end() && t_[i_] >= '0' && t_[i_] <= '9')
				i_++;
			if (i_ == f)
				return std::nullopt;
		}
		if (eat('e') || eat('E')) {
			if (!eat('+'))
				eat('-');
			std::size_t e = i_;
			while (!at_end() && t_[i_] >= '0' && t_[i_] <= '9')
				i_++;
			if (i_ == e)
				return std::nullopt;
		}
		return std::string(t_.substr(from, i_ - from));
	}

	std::optional<JsonValue> scalar()
	{
		if (at_end())
			return std::nullopt;
		char c = t_[i_];
		if (c == '"') {
			auto s = string();
			if (!s)
				return std::nullopt;
			return JsonValue{JsonValue::Kind::string, std::move(*s)};
		}
		if (c == '-' || (c >= '0' && c <= '9')) {
			auto n = number();
			if (!n)
				return std::nullopt;
			return JsonValue{JsonValue::Kind::number, std::move(*n)};
		}
		if (word("true"))
			return JsonValue{JsonValue::Kind::boolean, "true"};
		if (word("false"))
			return JsonValue{JsonValue::Kind::boolean, "false"};
		if (word("null"))
			return JsonValue{JsonValue::Kind::null, ""};
		return std::nullopt;
	}

	std::string_view t_;
	std::size_t i_ = 0;
};

} // namespace

std::optional<std::int64_t> JsonValue::integer() const
{
	if (kind != Kind::number)
		return std::nullopt;
	std::string_view d = text;
	bool negative = d.starts_with('-');
	if (negative)
		d.remove_prefix(1);
	if (d.empty() || d.size() > 18 || d.find_first_not_of("0123456789") != d.npos)
		return std::nullopt;
	std::int64_t v = 0;
	for (char c : d)
		v = v * 10 + (c - '0');
	return negative ? -v : v;
}

Result<JsonObject> parse_json_object(std::string_view text)
{
	if (text.size() > json_args_max)
		return Failure{"the arguments are longer than " + std::to_string(json_args_max) + " bytes"};
	return Reader(text).object();
}

} // namespace hmctl
