// SPDX-License-Identifier: GPL-2.0
//
// hsim_script.cpp - words and commands of hostmeter-sim scripts.
//
// Most commands have a fixed shape, so they are described by their usage
// line alone ("neigh add IP MAC dev NAME"): lower-case words must stand as
// written, upper-case words (and a|b choices) are the values handed to the
// command's builder. One table thus gives both the parser and the usage
// that a wrong line is answered with. `packet`, `write` and `echo` do not
// fit one shape and read their words themselves.

#include "hsim_script.h"
#include "hostmeter_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace hsim {

namespace {

constexpr bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

using hm_addr::hex_value;

constexpr bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

} // namespace

std::string show(std::string_view s)
{
	constexpr std::size_t max_shown = 32;
	static constexpr char digits[] = "0123456789abcdef";
	std::string r = "'";
	for (std::size_t i = 0; i < s.size() && i < max_shown; ++i) {
		const auto c = static_cast<unsigned char>(s[i]);
		if (c < 0x20 || c >= 0x7f) {
			r += "\\x";
			r += digits[c >> 4];
			r += digits[c & 15];
		} else {
			r += static_cast<char>(c);
		}
	}
	if (s.size() > max_shown)
		r += "...";
	return r + "'";
}

// ---- Words --------------------------------------------------------------

namespace {

// Reads the quoted text whose opening quote is line[i] into out, decoding
// its escapes; i ends past the closing quote.
bool read_quoted(std::string_view line, std::size_t &i, std::string &out,
		 std::string &why)
{
	const std::size_t n = line.size();
	for (++i;;) {
		if (i == n) {
			why = "unterminated quoted text";
			return false;
		}
		const char c = line[i++];
		if (c == '"')
			return true;
		if (c != '\\') {
			out += c;
			continue;
		}
		if (i == n) {
			why = "unterminated quoted text";
			return false;
		}
		const char e = line[i++];
		switch (e) {
		case 'n': out += '\n'; break;
		case 't': out += '\t'; break;
		case '\\': out += '\\'; break;
		case '"': out += '"'; break;
		case '0': out += '\0'; break;
		case 'x': {
			const int hi = i < n ? hex_value(line[i]) : -1;
			const int lo = i + 1 < n ? hex_value(line[i + 1]) : -1;
			if (hi < 0 || lo < 0) {
				why = "\\x takes two hex digits";
				return false;
			}
			out += static_cast<char>(hi * 16 + lo);
			i += 2;
			break;
		}
		default:
			why = "bad escape " + show(std::string{'\\', e}) + " in quoted text";
			return false;
		}
	}
}

constexpr bool ends_word(char c)
{
	return is_blank(c) || c == '#';
}

} // namespace

bool tokenize(std::string_view line, std::vector<Token> &out, std::string &why)
{
	out.clear();
	const std::size_t n = line.size();
	for (std::size_t i = 0;;) {
		while (i < n && is_blank(line[i]))
			++i;
		if (i == n || line[i] == '#')
			return true;
		Token t;
		if (line[i] == '"') {
			t.quoted = true;
			if (!read_quoted(line, i, t.text, why))
				return false;
			if (i < n && !ends_word(line[i])) {
				why = "text after closing quote";
				return false;
			}
		} else {
			for (; i < n && !ends_word(line[i]); ++i) {
				if (line[i] == '"') {
					why = "quote inside a word";
					return false;
				}
				t.text += line[i];
			}
		}
		out.push_back(std::move(t));
	}
}

// ---- Values -------------------------------------------------------------

bool parse_mac(std::string_view text, Mac &out)
{
	return hm_addr::parse_mac(text.data(), text.size(), 2, ':', out.data());
}

bool parse_ipv4(std::string_view text, Ipv4 &out)
{
	std::array<std::uint8_t, 4> bytes{};
	if (!hm_addr::parse_ipv4(text.data(), text.size(), bytes.data()))
		return false;
	std::memcpy(&out.be, bytes.data(), sizeof out.be);
	return true;
}

bool parse_ipv6(std::string_view text, Ipv6 &out)
{
	// inet_pton wants a C string: a word of the line is no longer than
	// the longest IPv6 text (45 characters) if it is one.
	constexpr std::size_t longest = 45;
	if (text.empty() || text.size() > longest ||
	    text.find('\0') != std::string_view::npos)
		return false;
	const std::string s(text);
	return inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

bool parse_u32(std::string_view text, std::uint32_t &out)
{
	if (text.empty())
		return false;
	std::uint64_t v = 0;
	for (const char c : text) {
		if (!is_digit(c))
			return false;
		v = v * 10 + static_cast<std::uint64_t>(c - '0');
		if (v > UINT32_MAX)
			return false;
	}
	out = static_cast<std::uint32_t>(v);
	return true;
}

std::string_view proc_path(ProcFile f)
{
	switch (f) {
	case ProcFile::mac: return "/proc/mac";
	case ProcFile::report: return "/proc/hostmeter_report";
	case ProcFile::ipv6: return "/proc/hostmeter_ipv6";
	}
	return "";
}

std::string_view proc_name(ProcFile f)
{
	return proc_path(f).substr(6);
}

// ---- Commands -----------------------------------------------------------

namespace {

// Value readers: each says what was wrong with the word it was given.

bool number(std::string_view w, std::uint32_t &out, std::string &why)
{
	if (parse_u32(w, out))
		return true;
	const bool digits = !w.empty() &&
		std::all_of(w.begin(), w.end(), is_digit);
	why = digits ? "number " + show(w) + " out of range"
		     : "bad number " + show(w);
	return false;
}

bool mac(std::string_view w, Mac &out, std::string &why)
{
	if (parse_mac(w, out))
		return true;
	why = "bad Ethernet address " + show(w);
	return false;
}

bool ipv4(std::string_view w, Ipv4 &out, std::string &why)
{
	if (parse_ipv4(w, out))
		return true;
	why = "bad IPv4 address " + show(w);
	return false;
}

bool ipv6(std::string_view w, Ipv6 &out, std::string &why)
{
	if (parse_ipv6(w, out))
		return true;
	why = "bad IPv6 address " + show(w);
	return false;
}

bool new_dev_name(std::string_view w, std::string &out, std::string &why)
{
	if (w.size() > dev_name_max) {
		why = "device name " + show(w) + " longer than 15 characters";
		return false;
	}
	out = w;
	return true;
}

constexpr ProcFile proc_files[] = {ProcFile::mac, ProcFile::report, ProcFile::ipv6};

bool proc_path_of(std::string_view w, ProcFile &out, std::string &why)
{
	for (const ProcFile f : proc_files) {
		if (w == proc_path(f)) {
			out = f;
			return true;
		}
	}
	why = "unknown file " + show(w) +
	      " (/proc/mac, /proc/hostmeter_report or /proc/hostmeter_ipv6)";
	return false;
}

// A parsed line as a builder sees it.
struct Line {
	std::span<const Token> words;		// the whole line
	std::vector<std::string_view> args;	// the values, in usage order
	std::string_view usage;
};

bool usage_error(const Line &l, std::string &why)
{
	why = "usage: " + std::string(l.usage);
	return false;
}

bool plain(const Token &t, std::string &why)
{
	if (!t.quoted)
		return true;
	why = "quoted text " + show(t.text) + " where a word is expected";
	return false;
}

template <typename C>
bool just(const Line &, Command &out, std::string &)
{
	out = C{};
	return true;
}

bool b_dev_add(const Line &l, Command &out, std::string &why)
{
	cmd::DevAdd c;
	if (!new_dev_name(l.args[0], c.name, why))
		return false;
	out = c;
	return true;
}

bool b_dev_del(const Line &l, Command &out, std::string &)
{
	out = cmd::DevDel{std::string(l.args[0])};
	return true;
}

bool b_dev_rename(const Line &l, Command &out, std::string &why)
{
	cmd::DevRename c{std::string(l.args[0]), {}};
	if (!new_dev_name(l.args[1], c.new_name, why))
		return false;
	out = c;
	return true;
}

bool b_neigh_add(const Line &l, Command &out, std::string &why)
{
	cmd::NeighAdd c;
	if (!ipv4(l.args[0], c.ip, why) || !mac(l.args[1], c.mac, why))
		return false;
	c.dev = l.args[2];
	out = c;
	return true;
}

bool b_neigh_del(const Line &l, Command &out, std::string &why)
{
	cmd::NeighDel c;
	if (!ipv4(l.args[0], c.ip, why))
		return false;
	c.dev = l.args[1];
	out = c;
	return true;
}

bool b_neigh6_add(const Line &l, Command &out, std::string &why)
{
	cmd::Neigh6Add c;
	if (!ipv6(l.args[0], c.ip, why) || !mac(l.args[1], c.mac, why))
		return false;
	c.dev = l.args[2];
	out = c;
	return true;
}

bool b_neigh6_del(const Line &l, Command &out, std::string &why)
{
	cmd::Neigh6Del c;
	if (!ipv6(l.args[0], c.ip, why))
		return false;
	c.dev = l.args[1];
	out = c;
	return true;
}

// Module parameters as insmod takes them; the sim decides what a name
// and a value mean, as the kernel does.
bool b_load(const Line &l, Command &out, std::string &why)
{
	cmd::Load c;
	for (std::size_t i = 1; i < l.words.size(); ++i) {
		const Token &t = l.words[i];
		if (!plain(t, why))
			return false;
		const std::size_t eq = t.text.find('=');
		const std::string_view name = std::string_view(t.text).substr(0, eq);
		const bool good_name = !name.empty() &&
			std::all_of(name.begin(), name.end(), [](char ch) {
				return (ch >= 'a' && ch <= 'z') || is_digit(ch) || ch == '_';
			});
		if (eq == std::string::npos || !good_name) {
			why = "load: " + show(t.text) + " is not NAME=VALUE";
			return false;
		}
		c.params.push_back(t.text);
	}
	out = std::move(c);
	return true;
}

bool b_ct_add(const Line &l, Command &out, std::string &why)
{
	cmd::CtAdd c;
	if (!ipv4(l.args[0], c.src, why) || !ipv4(l.args[1], c.dst, why))
		return false;
	out = c;
	return true;
}

bool b_ct_add6(const Line &l, Command &out, std::string &why)
{
	cmd::CtAdd6 c;
	if (!ipv6(l.args[0], c.src, why) || !ipv6(l.args[1], c.dst, why))
		return false;
	out = c;
	return true;
}

// Commands whose one value is a 32-bit number.
template <typename C>
bool b_number(const Line &l, Command &out, std::string &why)
{
	std::uint32_t v;
	if (!number(l.args[0], v, why))
		return false;
	out = C{v};
	return true;
}

bool b_cat(const Line &l, Command &out, std::string &why)
{
	cmd::Cat c;
	if (!proc_path_of(l.args[0], c.file, why))
		return false;
	out = c;
	return true;
}

bool b_fault_kmalloc(const Line &l, Command &out, std::string &why)
{
	if (l.args[0] == "atomic")
		out = cmd::FaultKmalloc{AllocKind::atomic};
	else if (l.args[0] == "kernel")
		out = cmd::FaultKmalloc{AllocKind::kernel};
	else
		return usage_error(l, why);
	return true;
}

bool b_fault_thread(const Line &l, Command &out, std::string &why)
{
	// A kernel error number: 1 to MAX_ERRNO.
	constexpr std::uint32_t max_errno = 4095;
	std::uint32_t e;
	if (!number(l.args[0], e, why))
		return false;
	if (e == 0 || e > max_errno) {
		why = "error number " + show(l.args[0]) + " out of range (1 to 4095)";
		return false;
	}
	out = cmd::FaultThread{e};
	return true;
}

bool b_fault_proc(const Line &l, Command &out, std::string &why)
{
	for (const ProcFile f : proc_files) {
		if (l.args[0] == proc_name(f)) {
			out = cmd::FaultProc{f};
			return true;
		}
	}
	why = "unknown procfs file " + show(l.args[0]) +
	      " (mac, hostmeter_report or hostmeter_ipv6)";
	return false;
}

bool b_ratelimit(const Line &l, Command &out, std::string &why)
{
	if (l.args[0] != "allow" && l.args[0] != "deny")
		return usage_error(l, why);
	out = cmd::Ratelimit{l.args[0] == "allow"};
	return true;
}

// `packet` and `packet6`: the same options, the addresses of the family.
bool b_any_packet(const Line &l, Command &out, std::string &why, bool v6)
{
	const std::string cmd_name = v6 ? "packet6: " : "packet: ";
	// Options come in any order, each at most once.
	enum Opt { o_in, o_out, o_src, o_saddr, o_daddr, o_len, o_type, o_count, o_nomac, o_n };
	static constexpr std::array<std::string_view, o_n> names = {
		"in", "out", "src", "saddr", "daddr", "len", "type", "count", "nomac",
	};
	static constexpr std::array<std::string_view, 4> types = {
		"host", "broadcast", "multicast", "otherhost",
	};
	cmd::Packet p;
	p.ipv6 = v6;
	std::array<bool, o_n> seen{};
	const auto w = l.words;
	for (std::size_t i = 1; i < w.size(); ++i) {
		if (!plain(w[i], why))
			return false;
		const auto it = std::find(names.begin(), names.end(), w[i].text);
		if (it == names.end()) {
			why = cmd_name + "unknown option " + show(w[i].text);
			return false;
		}
		const auto opt = static_cast<Opt>(it - names.begin());
		if (seen[opt]) {
			why = cmd_name + show(*it) + " given twice";
			return false;
		}
		seen[opt] = true;
		if (opt == o_nomac) {
			p.nomac = true;
			continue;
		}
		if (++i == w.size()) {
			why = cmd_name + show(*it) + " needs a value";
			return false;
		}
		if (!plain(w[i], why))
			return false;
		const std::string_view v = w[i].text;
		bool ok = true;
		switch (opt) {
		case o_in: p.in = v; break;
		case o_out: p.out = v; break;
		case o_src: ok = mac(v, p.src, why); break;
		case o_saddr: ok = v6 ? ipv6(v, p.saddr6, why) : ipv4(v, p.saddr, why); break;
		case o_daddr: ok = v6 ? ipv6(v, p.daddr6, why) : ipv4(v, p.daddr, why); break;
		case o_len: ok = number(v, p.len, why); break;
		case o_count:
			p.count.emplace();
			ok = number(v, *p.count, why);
			if (ok && *p.count == 0) {
				why = cmd_name + "count must be at least 1";
				ok = false;
			}
			break;
		case o_type: {
			const auto t = std::find(types.begin(), types.end(), v);
			if (t == types.end()) {
				why = cmd_name + "unknown type " + show(v) +
				      " (host, broadcast, multicast or otherhost)";
				return false;
			}
			p.type = static_cast<PacketType>(t - types.begin());
			break;
		}
		case o_nomac:
		case o_n:
			break;
		}
		if (!ok)
			return false;
	}
	if (w.size() == 1)
		return usage_error(l, why);
	for (const Opt o : {o_in, o_out, o_src, o_saddr, o_daddr, o_len}) {
		if (!seen[o]) {
			why = cmd_name + show(names[o]) + " missing";
			return false;
		}
	}
	out = std::move(p);
	return true;
}

bool b_packet(const Line &l, Command &out, std::string &why)
{
	return b_any_packet(l, out, why, false);
}

bool b_packet6(const Line &l, Command &out, std::string &why)
{
	return b_any_packet(l, out, why, true);
}

bool b_write(const Line &l, Command &out, std::string &why)
{
	const auto w = l.words;
	if (w.size() < 3 || w.size() > 4)
		return usage_error(l, why);
	ProcFile f;
	if (!plain(w[1], why) || !proc_path_of(w[1].text, f, why))
		return false;
	if (w.size() == 3 && w[2].quoted) {
		out = cmd::Write{f, w[2].text};
		return true;
	}
	if (w.size() == 4 && !w[2].quoted && w[2].text == "fault") {
		cmd::WriteFault c{f, 0};
		if (!plain(w[3], why) || !number(w[3].text, c.n, why))
			return false;
		out = c;
		return true;
	}
	if (w.size() == 3 && w[2].text != "fault") {
		why = "write: TEXT must be quoted";
		return false;
	}
	return usage_error(l, why);
}

// `echo` prints its words as the tokenizer gives them, joined by one
// space: a quoted text comes out decoded and whole (its blanks, escapes
// and '#' kept), plain words lose the blanks between them, a comment is
// not printed.
bool b_echo(const Line &l, Command &out, std::string &)
{
	cmd::Echo e;
	for (std::size_t i = 1; i < l.words.size(); ++i) {
		if (i > 1)
			e.text += ' ';
		e.text += l.words[i].text;
	}
	out = std::move(e);
	return true;
}

// The directory is the executor's to find; the line only names it.
bool b_save(const Line &l, Command &out, std::string &)
{
	out = cmd::Save{std::string(l.args[0])};
	return true;
}

using Build = bool (*)(const Line &, Command &, std::string &);

struct Form {
	std::string_view usage;
	Build build;
	bool free_shape = false;	// the builder reads the words itself
};

constexpr Form forms[] = {
	{"load [NAME=VALUE ...]", b_load, true},
	{"unload", just<cmd::Unload>},
	{"dev add NAME", b_dev_add},
	{"dev del NAME", b_dev_del},
	{"dev rename OLD NEW", b_dev_rename},
	{"neigh add IP MAC dev NAME", b_neigh_add},
	{"neigh del IP dev NAME", b_neigh_del},
	{"neigh6 add IP6 MAC dev NAME", b_neigh6_add},
	{"neigh6 del IP6 dev NAME", b_neigh6_del},
	{"conntrack add SRC DST", b_ct_add},
	{"conntrack add6 SRC DST", b_ct_add6},
	{"conntrack clear", just<cmd::CtClear>},
	{"conntrack buckets N", b_number<cmd::CtBuckets>},
	{"packet in DEV out DEV src MAC saddr IP daddr IP len N"
	 " [type T] [count K] [nomac]", b_packet, true},
	{"packet6 in DEV out DEV src MAC saddr IP6 daddr IP6 len N"
	 " [type T] [count K] [nomac]", b_packet6, true},
	{"cat PATH", b_cat},
	{"write PATH \"TEXT\" | write PATH fault N", b_write, true},
	{"clock set S", b_number<cmd::ClockSet>},
	{"clock advance S", b_number<cmd::ClockAdvance>},
	{"run S", b_number<cmd::Run>},
	{"dmesg", just<cmd::Dmesg>},
	{"events", just<cmd::Events>},
	{"echo TEXT", b_echo, true},
	{"save DIR", b_save},
	{"fault kmalloc atomic|kernel", b_fault_kmalloc},
	{"fault thread ERRNO", b_fault_thread},
	{"fault proc NAME", b_fault_proc},
	{"fault hook", just<cmd::FaultHook>},
	{"ratelimit allow|deny", b_ratelimit},
};

std::vector<std::string_view> split_usage(std::string_view u)
{
	std::vector<std::string_view> r;
	std::size_t i = 0;
	while (i < u.size()) {
		const std::size_t j = std::min(u.find(' ', i), u.size());
		r.push_back(u.substr(i, j - i));
		i = j + 1;
	}
	return r;
}

// A usage word that must stand as written: all lower-case letters and
// digits ("add6"); anything else is a value.
bool is_keyword(std::string_view w)
{
	return std::all_of(w.begin(), w.end(), [](char c) {
		return (c >= 'a' && c <= 'z') || is_digit(c);
	});
}

// How many keywords open the usage: they choose the form.
std::size_t keyword_prefix(const std::vector<std::string_view> &u)
{
	std::size_t k = 0;
	while (k < u.size() && is_keyword(u[k]))
		++k;
	return k;
}

} // namespace

std::vector<std::string_view> command_usages()
{
	std::vector<std::string_view> r;
	for (const Form &f : forms)
		r.push_back(f.usage);
	return r;
}

bool parse_line(std::string_view line, Command &out, std::string &why)
{
	std::vector<Token> words;
	if (!tokenize(line, words, why))
		return false;
	if (words.empty()) {
		out = cmd::Nothing{};
		return true;
	}
	if (words[0].quoted) {
		why = "quoted text " + show(words[0].text) + " where a command is expected";
		return false;
	}

	// The forms of this command, and the one whose keywords the line has.
	std::string all_usages;
	const Form *form = nullptr;
	std::vector<std::string_view> usage;
	for (const Form &f : forms) {
		auto u = split_usage(f.usage);
		if (u[0] != words[0].text)
			continue;
		if (!all_usages.empty())
			all_usages += ", ";
		all_usages += f.usage;
		const std::size_t k = f.free_shape ? 1 : keyword_prefix(u);
		if (form || words.size() < k)
			continue;
		bool match = true;
		for (std::size_t i = 1; i < k; ++i)
			match = match && !words[i].quoted && words[i].text == u[i];
		if (match) {
			form = &f;
			usage = std::move(u);
		}
	}
	if (all_usages.empty()) {
		why = "unknown command " + show(words[0].text);
		return false;
	}
	if (!form) {
		why = "usage: " + all_usages;
		return false;
	}

	Line l{words, {}, form->usage};
	if (form->free_shape)
		return form->build(l, out, why);
	if (words.size() != usage.size())
		return usage_error(l, why);
	for (std::size_t i = 1; i < usage.size(); ++i) {
		if (!plain(words[i], why))
			return false;
		if (!is_keyword(usage[i]))
			l.args.push_back(words[i].text);
		else if (words[i].text != usage[i])
			return usage_error(l, why);
	}
	return form->build(l, out, why);
}

} // namespace hsim
