// SPDX-License-Identifier: GPL-2.0
//
// The script language of hostmeter-sim: words, values, and every command
// form with its arity errors. Tables of lines and what they must give.

#include "hsim_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

using namespace hsim;
using namespace std::string_literals;

Ipv4 ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
	const std::uint8_t bytes[4] = {a, b, c, d};
	Ipv4 r;
	std::memcpy(&r.be, bytes, sizeof r.be);
	return r;
}

constexpr Mac mac1 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Mac mac_ab = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

Ipv6 ip6_loopback()
{
	Ipv6 r{};
	r[15] = 1;
	return r;
}

Ipv6 ip6_doc()	// 2001:db8::5
{
	Ipv6 r{};
	r[0] = 0x20;
	r[1] = 0x01;
	r[2] = 0x0d;
	r[3] = 0xb8;
	r[15] = 5;
	return r;
}

// ---- Words --------------------------------------------------------------

struct TokenCase {
	const char *name;
	std::string line;
	std::vector<Token> words;	// expected, when why is empty
	std::string why;		// expected error
};

const TokenCase token_cases[] = {
	{"empty", "", {}, ""},
	{"blanks only", " \t\r\v\f ", {}, ""},
	{"comment only", "# load", {}, ""},
	{"blank separated", " a\tb  c\r", {{"a", false}, {"b", false}, {"c", false}}, ""},
	{"comment after words", "a b # c d", {{"a", false}, {"b", false}}, ""},
	{"comment glued to a word", "abc#def", {{"abc", false}}, ""},
	{"hash inside quotes", "\"a # b\" c", {{"a # b", true}, {"c", false}}, ""},
	{"comment glued to a quote", "\"x\"# c", {{"x", true}}, ""},
	{"empty quote", "\"\"", {{"", true}}, ""},
	{"blanks kept in quotes", "\"  a  \"", {{"  a  ", true}}, ""},
	{"escapes", R"("\n\t\\\"\0\x41\xfF")", {{"\n\t\\\"\0A\xff"s, true}}, ""},
	{"backslash outside quotes", R"(a\nb)", {{R"(a\nb)", false}}, ""},
	{"unterminated", "\"abc", {}, "unterminated quoted text"},
	{"unterminated after backslash", "\"abc\\", {}, "unterminated quoted text"},
	{"unknown escape", R"("\q")", {}, "bad escape '\\q' in quoted text"},
	{"control byte escaped", "\"\\\x01\"", {}, "bad escape '\\\\x01' in quoted text"},
	{"hex escape one digit", R"("\x4")", {}, "\\x takes two hex digits"},
	{"hex escape at end", R"("\x)", {}, "\\x takes two hex digits"},
	{"hex escape not hex", R"("\xg1")", {}, "\\x takes two hex digits"},
	{"text after closing quote", "\"a\"b", {}, "text after closing quote"},
	{"quote inside a word", "a\"b\"", {}, "quote inside a word"},
};

TEST(ScriptWords, Table)
{
	for (const TokenCase &c : token_cases) {
		SCOPED_TRACE(c.name);
		std::vector<Token> words;
		std::string why;
		const bool ok = tokenize(c.line, words, why);
		EXPECT_EQ(ok, c.why.empty());
		if (ok)
			EXPECT_EQ(words, c.words);
		else
			EXPECT_EQ(why, c.why);
	}
}

// ---- Values -------------------------------------------------------------

TEST(ScriptValues, Mac)
{
	Mac m{};
	EXPECT_TRUE(parse_mac("aa:bb:cc:dd:ee:ff", m));
	EXPECT_EQ(m, mac_ab);
	EXPECT_TRUE(parse_mac("AA:bB:Cc:DD:ee:FF", m));
	EXPECT_EQ(m, mac_ab);
	for (const char *bad : {"", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:", "aa:bb:cc:dd:ee:fg",
				"aa-bb-cc-dd-ee-ff", "aabbccddeeff", "a:bb:cc:dd:ee:fff",
				"aa:bb:cc:dd:ee:f"}) {
		SCOPED_TRACE(bad);
		EXPECT_FALSE(parse_mac(bad, m));
	}
}

TEST(ScriptValues, Ipv4)
{
	Ipv4 a;
	EXPECT_TRUE(parse_ipv4("192.168.1.5", a));
	EXPECT_EQ(a, ip4(192, 168, 1, 5));	// header order, byte a first
	EXPECT_TRUE(parse_ipv4("0.0.0.0", a));
	EXPECT_EQ(a, ip4(0, 0, 0, 0));
	EXPECT_TRUE(parse_ipv4("255.255.255.255", a));
	EXPECT_EQ(a, ip4(255, 255, 255, 255));
	for (const char *bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "256.1.1.1", "1.2.3.1000",
				"01.2.3.4", "1..3.4", " 1.2.3.4", "1.2.3.-4", "1.2.3.4x", "0x1.2.3.4"}) {
		SCOPED_TRACE(bad);
		EXPECT_FALSE(parse_ipv4(bad, a));
	}
}

TEST(ScriptValues, Ipv6)
{
	Ipv6 a{};
	EXPECT_TRUE(parse_ipv6("::1", a));
	EXPECT_EQ(a, ip6_loopback());
	EXPECT_TRUE(parse_ipv6("2001:DB8::5", a));
	EXPECT_EQ(a, ip6_doc());
	for (const std::string &bad : {""s, "1.2.3.4"s, "::1::"s, "2001:db8::5%eth0"s,
				      "::1\0"s, std::string(46, ':')}) {
		SCOPED_TRACE(bad);
		EXPECT_FALSE(parse_ipv6(bad, a));
	}
}

TEST(ScriptValues, U32)
{
	std::uint32_t v = 7;
	EXPECT_TRUE(parse_u32("0", v));
	EXPECT_EQ(v, 0u);
	EXPECT_TRUE(parse_u32("4294967295", v));
	EXPECT_EQ(v, 4294967295u);
	EXPECT_TRUE(parse_u32("000042", v));
	EXPECT_EQ(v, 42u);
	for (const char *bad : {"", "4294967296", "99999999999999999999", "-1", "+1", "1x",
				"0x10", " 1"}) {
		SCOPED_TRACE(bad);
		EXPECT_FALSE(parse_u32(bad, v));
	}
}

// ---- Every command form -------------------------------------------------

// A valid line of each form, what it gives, and what the same line says
// with one word more and with its last word left out (empty: that variant
// is no error or says nothing new).
struct FormCase {
	std::string line;
	Command expected;
	std::string more_why;
	std::string less_why;
};

cmd::Packet contract_packet()
{
	cmd::Packet p;
	p.in = "br-lan";
	p.out = "eth0.2";
	p.src = mac1;
	p.saddr = ip4(192, 168, 1, 10);
	p.daddr = ip4(203, 0, 113, 5);
	p.len = 1500;
	p.type = PacketType::otherhost;
	p.count = 3;
	p.nomac = true;
	return p;
}

const std::string packet_usage =
	"usage: packet in DEV out DEV src MAC saddr IP daddr IP len N"
	" [type T] [count K] [nomac]";
const std::string write_usage = "usage: write PATH \"TEXT\" | write PATH fault N";

const FormCase form_cases[] = {
	{"load", cmd::Load{}, "load: 'extra' is not NAME=VALUE", ""},
	{"load ipv6=1 max_stations=0x40", cmd::Load{{"ipv6=1", "max_stations=0x40"}},
	 "load: 'extra' is not NAME=VALUE", ""},
	{"unload", cmd::Unload{}, "usage: unload", ""},
	{"dev add br-lan", cmd::DevAdd{"br-lan"}, "usage: dev add NAME",
	 "usage: dev add NAME"},
	{"dev del eth0.2", cmd::DevDel{"eth0.2"}, "usage: dev del NAME", "usage: dev del NAME"},
	{"dev rename wlan0 br-lan", cmd::DevRename{"wlan0", "br-lan"},
	 "usage: dev rename OLD NEW", "usage: dev rename OLD NEW"},
	{"neigh add 192.168.1.10 02:00:00:00:00:01 dev br-lan",
	 cmd::NeighAdd{ip4(192, 168, 1, 10), mac1, "br-lan"},
	 "usage: neigh add IP MAC dev NAME", "usage: neigh add IP MAC dev NAME"},
	{"neigh del 192.168.1.10 dev br-lan", cmd::NeighDel{ip4(192, 168, 1, 10), "br-lan"},
	 "usage: neigh del IP dev NAME", "usage: neigh del IP dev NAME"},
	{"neigh6 add 2001:db8::5 02:00:00:00:00:01 dev br-lan",
	 cmd::Neigh6Add{ip6_doc(), mac1, "br-lan"},
	 "usage: neigh6 add IP6 MAC dev NAME", "usage: neigh6 add IP6 MAC dev NAME"},
	{"neigh6 del 2001:db8::5 dev br-lan", cmd::Neigh6Del{ip6_doc(), "br-lan"},
	 "usage: neigh6 del IP6 dev NAME", "usage: neigh6 del IP6 dev NAME"},
	{"conntrack add 192.168.1.10 203.0.113.5",
	 cmd::CtAdd{ip4(192, 168, 1, 10), ip4(203, 0, 113, 5)},
	 "usage: conntrack add SRC DST", "usage: conntrack add SRC DST"},
	{"conntrack add6 ::1 2001:db8::5", cmd::CtAdd6{ip6_loopback(), ip6_doc()},
	 "usage: conntrack add6 SRC DST", "usage: conntrack add6 SRC DST"},
	{"conntrack clear", cmd::CtClear{}, "usage: conntrack clear",
	 "usage: conntrack add SRC DST, conntrack add6 SRC DST, conntrack clear,"
	 " conntrack buckets N"},
	{"conntrack buckets 0", cmd::CtBuckets{0}, "usage: conntrack buckets N",
	 "usage: conntrack buckets N"},
	{"packet in br-lan out eth0.2 src 02:00:00:00:00:01 saddr 192.168.1.10"
	 " daddr 203.0.113.5 len 1500 type otherhost count 3 nomac",
	 contract_packet(), "packet: unknown option 'extra'", ""},
	{"packet in br-lan out eth0.2 src 02:00:00:00:00:01 saddr 192.168.1.10"
	 " daddr 203.0.113.5 len 1500 type otherhost count 3",
	 [] { auto p = contract_packet(); p.nomac = false; return p; }(),
	 "packet: unknown option 'extra'", "packet: 'count' needs a value"},
	{"packet6 in br-lan out eth0.2 src 02:00:00:00:00:01 saddr ::1"
	 " daddr 2001:db8::5 len 1500 type otherhost count 3 nomac",
	 [] {
		 auto p = contract_packet();
		 p.saddr = p.daddr = Ipv4{};
		 p.ipv6 = true;
		 p.saddr6 = ip6_loopback();
		 p.daddr6 = ip6_doc();
		 return p;
	 }(),
	 "packet6: unknown option 'extra'", ""},
	{"cat /proc/mac", cmd::Cat{ProcFile::mac}, "usage: cat PATH", "usage: cat PATH"},
	{"cat /proc/hostmeter_ipv6", cmd::Cat{ProcFile::ipv6}, "usage: cat PATH", ""},
	{"cat /proc/hostmeter_report", cmd::Cat{ProcFile::report}, "usage: cat PATH", ""},
	{R"(write /proc/mac "AABBCCDDEEFF\n")", cmd::Write{ProcFile::mac, "AABBCCDDEEFF\n"},
	 write_usage, write_usage},
	{"write /proc/hostmeter_report fault 12", cmd::WriteFault{ProcFile::report, 12},
	 write_usage, write_usage},
	{"clock set 1000", cmd::ClockSet{1000}, "usage: clock set S", "usage: clock set S"},
	{"clock advance 61", cmd::ClockAdvance{61}, "usage: clock advance S",
	 "usage: clock advance S"},
	{"run 30", cmd::Run{30}, "usage: run S", "usage: run S"},
	{"dmesg", cmd::Dmesg{}, "usage: dmesg", ""},
	{"events", cmd::Events{}, "usage: events", ""},
	{"echo hello", cmd::Echo{"hello"}, "", ""},
	{"save build/proc", cmd::Save{"build/proc"}, "usage: save DIR", "usage: save DIR"},
	{"fault kmalloc atomic", cmd::FaultKmalloc{AllocKind::atomic},
	 "usage: fault kmalloc atomic|kernel", "usage: fault kmalloc atomic|kernel"},
	{"fault kmalloc kernel", cmd::FaultKmalloc{AllocKind::kernel},
	 "usage: fault kmalloc atomic|kernel", ""},
	{"fault thread 12", cmd::FaultThread{12}, "usage: fault thread ERRNO",
	 "usage: fault thread ERRNO"},
	{"fault proc mac", cmd::FaultProc{ProcFile::mac}, "usage: fault proc NAME",
	 "usage: fault proc NAME"},
	{"fault proc hostmeter_report", cmd::FaultProc{ProcFile::report}, "", ""},
	{"fault hook", cmd::FaultHook{}, "usage: fault hook",
	 "usage: fault kmalloc atomic|kernel, fault thread ERRNO, fault proc NAME,"
	 " fault hook"},
	{"ratelimit allow", cmd::Ratelimit{true}, "usage: ratelimit allow|deny",
	 "usage: ratelimit allow|deny"},
	{"ratelimit deny", cmd::Ratelimit{false}, "", ""},
};

TEST(ScriptLine, EveryForm)
{
	for (const FormCase &c : form_cases) {
		SCOPED_TRACE(c.line);
		Command got;
		std::string why;
		ASSERT_TRUE(parse_line(c.line, got, why)) << why;
		EXPECT_EQ(got, c.expected);

		if (!c.more_why.empty()) {
			EXPECT_FALSE(parse_line(c.line + " extra", got, why));
			EXPECT_EQ(why, c.more_why);
		}
		if (!c.less_why.empty()) {
			const std::string less = c.line.substr(0, c.line.rfind(' '));
			EXPECT_FALSE(parse_line(less, got, why));
			EXPECT_EQ(why, c.less_why);
		}
	}
}

TEST(ScriptLine, EveryFormIsInTheUsage)
{
	// --help prints these; each must name a form that the table above runs.
	const auto usages = command_usages();
	for (const FormCase &c : form_cases) {
		const std::string word = c.line.substr(0, c.line.find(' '));
		EXPECT_TRUE(std::any_of(usages.begin(), usages.end(), [&](std::string_view u) {
			return u.substr(0, u.find(' ')) == word;
		})) << word;
	}
}

// More lines that parse, where the form allows choices.
struct GoodCase {
	std::string line;
	Command expected;
};

const GoodCase good_cases[] = {
	{"", cmd::Nothing{}},
	{"   # just a comment", cmd::Nothing{}},
	{"  load  # with a comment", cmd::Load{}},
	{"load\r", cmd::Load{}},
	{"dev add abcdefghijklmno", cmd::DevAdd{"abcdefghijklmno"}},	// 15: the longest
	{"dev rename br-lan br-lan", cmd::DevRename{"br-lan", "br-lan"}},
	{"neigh add 10.0.0.1 AA:BB:CC:DD:EE:FF dev eth0", cmd::NeighAdd{ip4(10, 0, 0, 1), mac_ab, "eth0"}},
	{"conntrack buckets 4294967295", cmd::CtBuckets{4294967295u}},
	{"fault thread 4095", cmd::FaultThread{4095}},
	{R"(write /proc/mac "")", cmd::Write{ProcFile::mac, ""}},
	{R"(write /proc/mac "fault")", cmd::Write{ProcFile::mac, "fault"}},
	{R"(write /proc/mac "a\0b # not a comment")", cmd::Write{ProcFile::mac, "a\0b # not a comment"s}},
	{"echo", cmd::Echo{""}},
	{R"(echo  a   b  "c  d\tx"  # e)", cmd::Echo{"a b c  d\tx"}},
	{"echo load # unload", cmd::Echo{"load"}},
};

cmd::Packet packet(std::string in, std::string out, Mac src, Ipv4 s, Ipv4 d, std::uint32_t len)
{
	cmd::Packet p;
	p.in = std::move(in);
	p.out = std::move(out);
	p.src = src;
	p.saddr = s;
	p.daddr = d;
	p.len = len;
	return p;
}

TEST(ScriptLine, Good)
{
	for (const GoodCase &c : good_cases) {
		SCOPED_TRACE(c.line);
		Command got;
		std::string why;
		ASSERT_TRUE(parse_line(c.line, got, why)) << why;
		EXPECT_EQ(got, c.expected);
	}
}

TEST(ScriptLine, PacketOptions)
{
	Command got;
	std::string why;
	// Any order; without count there is no count (one packet, no number
	// printed), with count 1 there is one.
	ASSERT_TRUE(parse_line("packet len 4294967295 daddr 192.168.1.10 saddr 203.0.113.5"
			       " src aa:bb:cc:dd:ee:ff out br-lan in eth0.2", got, why)) << why;
	auto p = packet("eth0.2", "br-lan", mac_ab, ip4(203, 0, 113, 5), ip4(192, 168, 1, 10),
			4294967295u);
	EXPECT_EQ(got, Command{p});
	EXPECT_FALSE(std::get<cmd::Packet>(got).count.has_value());

	ASSERT_TRUE(parse_line("packet in a out b src aa:bb:cc:dd:ee:ff saddr 1.1.1.1 daddr 2.2.2.2"
			       " len 0 count 1 type broadcast", got, why)) << why;
	p = packet("a", "b", mac_ab, ip4(1, 1, 1, 1), ip4(2, 2, 2, 2), 0);
	p.count = 1;
	p.type = PacketType::broadcast;
	EXPECT_EQ(got, Command{p});

	for (const auto &[type, value] : {std::pair{"host", PacketType::host},
					  {"multicast", PacketType::multicast}}) {
		ASSERT_TRUE(parse_line("packet in a out b src aa:bb:cc:dd:ee:ff saddr 1.1.1.1"
				       " daddr 2.2.2.2 len 1 type "s + type, got, why)) << why;
		EXPECT_EQ(std::get<cmd::Packet>(got).type, value);
	}
}

// Lines that do not parse, and the exact reason given.
struct BadCase {
	std::string line;
	std::string why;
};

const std::string pk = "packet in br-lan out eth0.2 src 02:00:00:00:00:01 saddr 192.168.1.10"
		       " daddr 203.0.113.5";

const BadCase bad_cases[] = {
	{"frob", "unknown command 'frob'"},
	{"Load", "unknown command 'Load'"},
	{"fr\x01ob", "unknown command 'fr\\x01ob'"},
	{std::string(40, 'x'), "unknown command '" + std::string(32, 'x') + "...'"},
	{"\"load\"", "quoted text 'load' where a command is expected"},
	{"load \"now\"", "quoted text 'now' where a word is expected"},
	{"load =1", "load: '=1' is not NAME=VALUE"},
	{"load Ipv6=1", "load: 'Ipv6=1' is not NAME=VALUE"},
	{"packet6 in br-lan out eth0 src 02:00:00:00:00:01 saddr 10.0.0.1 daddr ::1 len 1",
	 "bad IPv6 address '10.0.0.1'"},
	{"packet in br-lan out eth0 src 02:00:00:00:00:01 saddr ::1 daddr 10.0.0.1 len 1",
	 "bad IPv4 address '::1'"},
	{"run \"30\"", "quoted text '30' where a word is expected"},
	{"dev add \"br-lan\"", "quoted text 'br-lan' where a word is expected"},
	{"dev \"add\" br-lan", "usage: dev add NAME, dev del NAME, dev rename OLD NEW"},
	{"dev", "usage: dev add NAME, dev del NAME, dev rename OLD NEW"},
	{"dev frob x", "usage: dev add NAME, dev del NAME, dev rename OLD NEW"},
	{"dev add abcdefghijklmnop", "device name 'abcdefghijklmnop' longer than 15 characters"},
	{"dev rename a abcdefghijklmnop", "device name 'abcdefghijklmnop' longer than 15 characters"},
	{"neigh add 1.2.3 02:00:00:00:00:01 dev br-lan", "bad IPv4 address '1.2.3'"},
	{"neigh add 1.2.3.4 02:00:00:00:00 dev br-lan", "bad Ethernet address '02:00:00:00:00'"},
	{"neigh add 1.2.3.4 02:00:00:00:00:01 on br-lan", "usage: neigh add IP MAC dev NAME"},
	{"neigh del 1.2.3.4 br-lan", "usage: neigh del IP dev NAME"},
	{"neigh", "usage: neigh add IP MAC dev NAME, neigh del IP dev NAME"},
	{"conntrack add 1.2.3.4 ::1", "bad IPv4 address '::1'"},
	{"conntrack add6 ::1 1.2.3.4", "bad IPv6 address '1.2.3.4'"},
	{"conntrack buckets -1", "bad number '-1'"},
	{"run 4294967296", "number '4294967296' out of range"},
	{"clock set 1e3", "bad number '1e3'"},
	{"clock reset 1", "usage: clock set S, clock advance S"},
	{"cat /proc/foo", "unknown file '/proc/foo' (/proc/mac, /proc/hostmeter_report or /proc/hostmeter_ipv6)"},
	{"cat mac", "unknown file 'mac' (/proc/mac, /proc/hostmeter_report or /proc/hostmeter_ipv6)"},
	{"write /proc/mac aabbccddeeff", "write: TEXT must be quoted"},
	{"write /proc/mac fault", write_usage},
	{"write /proc/mac \"fault\" 3", write_usage},
	{"write /proc/mac fault x", "bad number 'x'"},
	{"write /proc/nope \"x\"", "unknown file '/proc/nope' (/proc/mac, /proc/hostmeter_report or /proc/hostmeter_ipv6)"},
	{"write \"/proc/mac\" \"x\"", "quoted text '/proc/mac' where a word is expected"},
	{"write /proc/mac \"x", "unterminated quoted text"},
	{"fault kmalloc both", "usage: fault kmalloc atomic|kernel"},
	{"fault thread 0", "error number '0' out of range (1 to 4095)"},
	{"fault thread 4096", "error number '4096' out of range (1 to 4095)"},
	{"fault thread -12", "bad number '-12'"},
	{"fault proc foo", "unknown procfs file 'foo' (mac, hostmeter_report or hostmeter_ipv6)"},
	{"fault proc /proc/mac", "unknown procfs file '/proc/mac' (mac, hostmeter_report or hostmeter_ipv6)"},
	{"ratelimit maybe", "usage: ratelimit allow|deny"},
	{"packet", packet_usage},
	{pk, "packet: 'len' missing"},
	{"packet len 1", "packet: 'in' missing"},
	{pk + " len 1 len 2", "packet: 'len' given twice"},
	{pk + " len 1 nomac nomac", "packet: 'nomac' given twice"},
	{pk + " len 1 size 2", "packet: unknown option 'size'"},
	{pk + " len", "packet: 'len' needs a value"},
	{pk + " len x", "bad number 'x'"},
	{pk + " len 4294967296", "number '4294967296' out of range"},
	{pk + " len 1 count 0", "packet: count must be at least 1"},
	{pk + " len 1 type unicast", "packet: unknown type 'unicast' (host, broadcast, multicast or otherhost)"},
	{pk + " len \"1\"", "quoted text '1' where a word is expected"},
	{pk + " len 1 \"nomac\"", "quoted text 'nomac' where a word is expected"},
	{"packet src 02:00:00:00:00 in a", "bad Ethernet address '02:00:00:00:00'"},
	{"packet saddr 192.168.1.256", "bad IPv4 address '192.168.1.256'"},
	{"echo \"a\"b", "text after closing quote"},
};

TEST(ScriptLine, Bad)
{
	for (const BadCase &c : bad_cases) {
		SCOPED_TRACE(c.line);
		Command got;
		std::string why;
		EXPECT_FALSE(parse_line(c.line, got, why));
		EXPECT_EQ(why, c.why);
	}
}

} // namespace
