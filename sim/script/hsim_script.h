// SPDX-License-Identifier: GPL-2.0
//
// hsim_script.h - the language of hostmeter-sim scripts: words, quoted
// texts and the commands they make.
//
// This half of the tool knows nothing of the sim: a line goes in, a
// Command (or the reason why there is none) comes out. That keeps it easy
// to test and to fuzz on its own; hostmeter-sim.cpp runs the commands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hsim {

// ---- Words --------------------------------------------------------------

// One word of a line. A quoted text ("...", with the escapes \n \t \\ \"
// \0 \xHH decoded) is a word of its own and remembers that it was quoted,
// so that `write PATH "fault"` writes five bytes.
struct Token {
	std::string text;
	bool quoted = false;
	bool operator==(const Token &) const = default;
};

// Splits a line into words. Blanks (space, tab, CR, VT, FF) separate words;
// a '#' outside a quoted text ends the line. A quote opens a quoted text
// only at the start of a word, and its closing quote must end the word.
// A backslash outside quotes is an ordinary character.
bool tokenize(std::string_view line, std::vector<Token> &out, std::string &why);

// ---- Values -------------------------------------------------------------

using Mac = std::array<std::uint8_t, 6>;
using Ipv6 = std::array<std::uint8_t, 16>;

// An IPv4 address as it stands in a header: byte a of a.b.c.d first in
// memory, whatever the host's byte order.
struct Ipv4 {
	std::uint32_t be = 0;
	bool operator==(const Ipv4 &) const = default;
};

// Strict forms, so that a typo is an error and not another address:
// six pairs of hex digits separated by ':'; four decimal numbers 0-255
// without leading zeros; IPv6 in its usual text form; a decimal number
// without sign that fits 32 bits.
bool parse_mac(std::string_view text, Mac &out);
bool parse_ipv4(std::string_view text, Ipv4 &out);
bool parse_ipv6(std::string_view text, Ipv6 &out);
bool parse_u32(std::string_view text, std::uint32_t &out);

constexpr std::size_t dev_name_max = 15;	// IFNAMSIZ less the NUL

// ---- Commands -----------------------------------------------------------

// The /proc files the module creates; `path` is how a script names them.
enum class ProcFile { mac, report, ipv6 };
std::string_view proc_path(ProcFile f);		// "/proc/mac", ...
std::string_view proc_name(ProcFile f);		// "mac", ...

// Values as the seam numbers them (HM_PACKET_*, enum hm_gfp).
enum class PacketType : std::uint8_t {
	host = 0,
	broadcast = 1,
	multicast = 2,
	otherhost = 3,
};
enum class AllocKind { kernel = 0, atomic = 1 };

namespace cmd {

#define HSIM_EQ(T) bool operator==(const T &) const = default
struct Nothing { HSIM_EQ(Nothing); };		// blank or comment line
struct Load { std::vector<std::string> params; HSIM_EQ(Load); };	// "NAME=VALUE"
struct Unload { HSIM_EQ(Unload); };
struct DevAdd { std::string name; HSIM_EQ(DevAdd); };
struct DevDel { std::string name; HSIM_EQ(DevDel); };
struct DevRename { std::string old_name, new_name; HSIM_EQ(DevRename); };
struct NeighAdd { Ipv4 ip; Mac mac{}; std::string dev; HSIM_EQ(NeighAdd); };
struct NeighDel { Ipv4 ip; std::string dev; HSIM_EQ(NeighDel); };
struct Neigh6Add { Ipv6 ip{}; Mac mac{}; std::string dev; HSIM_EQ(Neigh6Add); };
struct Neigh6Del { Ipv6 ip{}; std::string dev; HSIM_EQ(Neigh6Del); };
struct CtAdd { Ipv4 src, dst; HSIM_EQ(CtAdd); };
struct CtAdd6 { Ipv6 src{}, dst{}; HSIM_EQ(CtAdd6); };
struct CtClear { HSIM_EQ(CtClear); };
struct CtBuckets { std::uint32_t n = 0; HSIM_EQ(CtBuckets); };
struct Packet {
	std::string in, out;
	Mac src{};
	Ipv4 saddr, daddr;
	std::uint32_t len = 0;
	PacketType type = PacketType::host;
	std::optional<std::uint32_t> count;	// given: at least 1
	bool nomac = false;
	bool ipv6 = false;			// packet6: the addresses below
	Ipv6 saddr6{}, daddr6{};
	HSIM_EQ(Packet);
};
struct Cat { ProcFile file = ProcFile::mac; HSIM_EQ(Cat); };
struct Write { ProcFile file = ProcFile::mac; std::string bytes; HSIM_EQ(Write); };
struct WriteFault { ProcFile file = ProcFile::mac; std::uint32_t n = 0; HSIM_EQ(WriteFault); };
struct ClockSet { std::uint32_t s = 0; HSIM_EQ(ClockSet); };
struct ClockAdvance { std::uint32_t s = 0; HSIM_EQ(ClockAdvance); };
struct Run { std::uint32_t s = 0; HSIM_EQ(Run); };
struct Dmesg { HSIM_EQ(Dmesg); };
struct Events { HSIM_EQ(Events); };
struct Echo { std::string text; HSIM_EQ(Echo); };
struct Save { std::string dir; HSIM_EQ(Save); };	// the module's files, copied into dir
struct FaultKmalloc { AllocKind kind = AllocKind::kernel; HSIM_EQ(FaultKmalloc); };
struct FaultThread { std::uint32_t err = 0; HSIM_EQ(FaultThread); };	// positive
struct FaultProc { ProcFile file = ProcFile::mac; HSIM_EQ(FaultProc); };
struct FaultHook { HSIM_EQ(FaultHook); };
struct Ratelimit { bool allow = true; HSIM_EQ(Ratelimit); };
#undef HSIM_EQ

} // namespace cmd

using Command = std::variant<cmd::Nothing, cmd::Load, cmd::Unload,
	cmd::DevAdd, cmd::DevDel, cmd::DevRename,
	cmd::NeighAdd, cmd::NeighDel, cmd::Neigh6Add, cmd::Neigh6Del,
	cmd::CtAdd, cmd::CtAdd6, cmd::CtClear, cmd::CtBuckets,
	cmd::Packet, cmd::Cat, cmd::Write, cmd::WriteFault,
	cmd::ClockSet, cmd::ClockAdvance, cmd::Run,
	cmd::Dmesg, cmd::Events, cmd::Echo, cmd::Save,
	cmd::FaultKmalloc, cmd::FaultThread, cmd::FaultProc, cmd::FaultHook,
	cmd::Ratelimit>;

// Turns one line (without its newline) into a command. On failure returns
// false with a short reason in `why` and leaves `out` unspecified. It
// checks everything that the line alone decides; what depends on the
// state of the sim (does the device exist?) is the executor's to check.
bool parse_line(std::string_view line, Command &out, std::string &why);

// The usage line of every command form, in the order of the command set.
std::vector<std::string_view> command_usages();

// A word as error messages show it: in single quotes, control and
// non-ASCII bytes as \xHH, cut short after 32 bytes.
std::string show(std::string_view word);

} // namespace hsim
