// SPDX-License-Identifier: GPL-2.0
//
// hostmeter-sim - runs a script of commands against the module loaded in
// the user-space kernel.
//
// hsim_script.cpp turns each line into a command; this file runs it on the
// sim and prints what it returns. A line that cannot be run stops the
// script with exit status 2; a broken kernel rule is printed as a BUG line
// where it happens and makes the exit status 1.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "hsim_script.h"
#include "sim.h"

namespace {

using namespace hsim;

static_assert(static_cast<int>(PacketType::host) == HM_PACKET_HOST);
static_assert(static_cast<int>(PacketType::broadcast) == HM_PACKET_BROADCAST);
static_assert(static_cast<int>(PacketType::multicast) == HM_PACKET_MULTICAST);
static_assert(static_cast<int>(PacketType::otherhost) == HM_PACKET_OTHERHOST);

// Everything goes to stdout through here, BUG lines included, so that they
// stand in the output where they happened. One fwrite per piece: the sink
// may be called on the presence thread's host thread.
void print(std::string_view s)
{
	std::fwrite(s.data(), 1, s.size(), stdout);
}

void print_line(std::string s)
{
	s += '\n';
	print(s);
}

void bug_sink(const std::string &what)
{
	print_line("BUG: " + what);
}

std::string hex(const std::vector<std::uint8_t> &bytes)
{
	static constexpr char digits[] = "0123456789abcdef";
	std::string r;
	r.reserve(bytes.size() * 2);
	for (const std::uint8_t b : bytes) {
		r += digits[b >> 4];
		r += digits[b & 15];
	}
	return r;
}

std::string cmd_hex(unsigned cmd)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "0x%04x", cmd);
	return buf;
}

std::string ip_text(Ipv4 ip)
{
	return sim::format_ipv4(ip.be);
}

// Runs one command. A command that the state of the sim makes impossible
// (no such device, the module already loaded, ...) or that the sim refuses
// returns false with the reason: for the script it is a wrong line.
class Executor {
public:
	bool run(const Command &c, std::string &why)
	{
		return std::visit([&](const auto &x) { return exec(x, why); }, c);
	}

private:
	static bool fail(std::string &why, std::string text)
	{
		why = std::move(text);
		return false;
	}

	static bool need_dev(std::string_view command, const std::string &name,
			     std::string &why)
	{
		if (sim::dev_find(name))
			return true;
		return fail(why, std::string(command) + ": no device " + show(name));
	}

	bool exec(const cmd::Nothing &, std::string &) { return true; }

	bool exec(const cmd::Load &c, std::string &why)
	{
		if (sim::loaded())
			return fail(why, "load: module already loaded");
		// Every load is a fresh image: parameters not given are defaults.
		print_line("load: " + std::to_string(sim::load(c.params)));
		return true;
	}

	bool exec(const cmd::Unload &, std::string &why)
	{
		if (!sim::loaded())
			return fail(why, "unload: module not loaded");
		sim::unload();
		return true;
	}

	bool exec(const cmd::DevAdd &c, std::string &why)
	{
		if (sim::dev_find(c.name))
			return fail(why, "dev add: device " + show(c.name) + " exists");
		if (!sim::dev_add(c.name))
			return fail(why, "dev add: cannot register " + show(c.name));
		return true;
	}

	bool exec(const cmd::DevDel &c, std::string &why)
	{
		if (!need_dev("dev del", c.name, why))
			return false;
		if (!sim::dev_del(c.name))
			return fail(why, "dev del: cannot unregister " + show(c.name));
		return true;
	}

	bool exec(const cmd::DevRename &c, std::string &why)
	{
		if (!need_dev("dev rename", c.old_name, why))
			return false;
		if (c.new_name != c.old_name && sim::dev_find(c.new_name))
			return fail(why, "dev rename: device " + show(c.new_name) + " exists");
		if (!sim::dev_rename(c.old_name, c.new_name))
			return fail(why, "dev rename: cannot rename " + show(c.old_name) +
				    " to " + show(c.new_name));
		return true;
	}

	bool exec(const cmd::NeighAdd &c, std::string &why)
	{
		if (!need_dev("neigh add", c.dev, why))
			return false;
		if (!sim::neigh_add(c.ip.be, c.mac, c.dev))
			return fail(why, "neigh add: cannot add " + ip_text(c.ip) +
				    " dev " + show(c.dev));
		return true;
	}

	bool exec(const cmd::NeighDel &c, std::string &why)
	{
		if (!need_dev("neigh del", c.dev, why))
			return false;
		if (!sim::neigh_del(c.ip.be, c.dev))
			return fail(why, "neigh del: no entry for " + ip_text(c.ip) +
				    " dev " + show(c.dev));
		return true;
	}

	bool exec(const cmd::Neigh6Add &c, std::string &why)
	{
		if (!need_dev("neigh6 add", c.dev, why))
			return false;
		sim::neigh6_add(c.ip, c.mac, c.dev);
		return true;
	}

	bool exec(const cmd::Neigh6Del &c, std::string &why)
	{
		if (!need_dev("neigh6 del", c.dev, why))
			return false;
		if (!sim::neigh6_del(c.ip, c.dev))
			return fail(why, "neigh6 del: no entry for that address on " + show(c.dev));
		return true;
	}

	bool exec(const cmd::CtAdd &c, std::string &)
	{
		sim::ct_add(c.src.be, c.dst.be);
		return true;
	}

	bool exec(const cmd::CtAdd6 &c, std::string &)
	{
		sim::ct_add6(c.src, c.dst);
		return true;
	}

	bool exec(const cmd::CtClear &, std::string &)
	{
		sim::ct_clear();
		return true;
	}

	bool exec(const cmd::CtBuckets &c, std::string &)
	{
		sim::ct_buckets(c.n);
		return true;
	}

	bool exec(const cmd::Packet &c, std::string &why)
	{
		// An unknown device would be the sim's caller error: catch it
		// as the script's.
		const char *name = c.ipv6 ? "packet6" : "packet";
		if (!need_dev(name, c.in, why) || !need_dev(name, c.out, why))
			return false;
		sim::Packet p;
		p.in = c.in;
		p.out = c.out;
		p.src = c.src;
		p.has_eth = !c.nomac;
		p.saddr = c.saddr.be;
		p.daddr = c.daddr.be;
		p.len = c.len;
		p.pkt_type = static_cast<std::uint8_t>(c.type);
		sim::Packet6 p6{c.in, c.out, c.src, !c.nomac, c.saddr6, c.daddr6, c.len, p.pkt_type};

		std::uint32_t accepted = 0, dropped = 0, other = 0;
		unsigned last = 0;
		const std::uint32_t n = c.count.value_or(1);
		for (std::uint32_t i = 0; i < n; ++i) {
			last = c.ipv6 ? sim::forward6(p6) : sim::forward(p);
			if (last == HM_NF_ACCEPT)
				++accepted;
			else if (last == HM_NF_DROP)
				++dropped;
			else
				++other;
		}
		print_line(verdicts(c.count.has_value(), accepted, dropped, other, last));
		return true;
	}

	// "accept", "drop"; with a count "accept K", "drop K" or, when the
	// packets fared differently, "accept A drop D". A verdict that is
	// neither (a module fault) is shown by its number.
	static std::string verdicts(bool counted, std::uint32_t accepted,
				    std::uint32_t dropped, std::uint32_t other,
				    unsigned last)
	{
		if (!counted) {
			if (accepted)
				return "accept";
			if (dropped)
				return "drop";
			return "verdict " + std::to_string(last);
		}
		std::string r;
		const auto add = [&r](const char *what, std::uint32_t k) {
			if (!r.empty())
				r += ' ';
			r += what;
			r += ' ';
			r += std::to_string(k);
		};
		if (accepted || (!dropped && !other))
			add("accept", accepted);
		if (dropped)
			add("drop", dropped);
		if (other)
			add("other", other);
		return r;
	}

	bool exec(const cmd::Cat &c, std::string &)
	{
		const std::string path(proc_path(c.file));
		const sim::ReadResult r = sim::cat(path);
		if (r.rc != 0)
			print_line("cat: " + path + ": " + std::to_string(r.rc));
		else
			print(r.text);
		return true;
	}

	bool exec(const cmd::Write &c, std::string &)
	{
		const long rc = sim::write(std::string(proc_path(c.file)), c.bytes);
		print_line("write: " + std::to_string(rc));
		return true;
	}

	bool exec(const cmd::WriteFault &c, std::string &)
	{
		const long rc = sim::write_fault(std::string(proc_path(c.file)), c.n);
		print_line("write: " + std::to_string(rc));
		return true;
	}

	bool exec(const cmd::ClockSet &c, std::string &)
	{
		sim::clock_set(c.s);
		return true;
	}

	bool exec(const cmd::ClockAdvance &c, std::string &)
	{
		sim::clock_advance(c.s);
		return true;
	}

	bool exec(const cmd::Run &c, std::string &)
	{
		sim::run(c.s);
		return true;
	}

	bool exec(const cmd::Dmesg &, std::string &)
	{
		for (const sim::LogRecord &r : sim::dmesg()) {
			std::string_view text = r.text;
			if (!text.empty() && text.back() == '\n')
				text.remove_suffix(1);
			// Built by appending: "<" + a temporary inserts at its
			// front, where GCC 12 at -O3 sees an overlap that is not.
			std::string line = "<";
			line += std::to_string(r.level);
			line += '>';
			line += text;
			print_line(std::move(line));
		}
		return true;
	}

	bool exec(const cmd::Events &, std::string &)
	{
		// Five fields, blank-separated, also when the payload is empty.
		for (const sim::WirelessEvent &e : sim::events())
			print_line(e.dev + " " + cmd_hex(e.cmd) + " " +
				   std::to_string(e.length) + " " +
				   std::to_string(e.flags) + " " + hex(e.payload));
		return true;
	}

	bool exec(const cmd::Echo &c, std::string &)
	{
		print_line(c.text);
		return true;
	}

	// What a reader gets from each of the module's files, in DIR/NAME,
	// for hostmeterctl --proc DIR. Each file is replaced in one rename, so
	// that a reader never sees half of it.
	bool exec(const cmd::Save &c, std::string &)
	{
		for (const char *name : {"mac", "hostmeter_report", "hostmeter_ipv6", "hostmeter_offload"}) {
			if (!sim::proc_exists(name))
				continue;
			const sim::ReadResult r = sim::cat(std::string("/proc/") + name);
			const std::string path = c.dir + "/" + name;
			if (r.rc != 0) {
				print_line("save: /proc/" + std::string(name) + ": " + std::to_string(r.rc));
				continue;
			}
			const std::string tmp = path + ".new";
			std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
			f << r.text;
			f.close();
			if (!f || std::rename(tmp.c_str(), path.c_str()) != 0) {
				print_line("save: " + path + ": " + std::strerror(errno));
				std::remove(tmp.c_str());
			}
		}
		return true;
	}

	bool exec(const cmd::FaultKmalloc &c, std::string &)
	{
		sim::fail_next_kmalloc(c.kind == AllocKind::atomic ? HM_GFP_ATOMIC
								   : HM_GFP_KERNEL);
		return true;
	}

	bool exec(const cmd::FaultThread &c, std::string &)
	{
		sim::fail_next_thread(-static_cast<int>(c.err));
		return true;
	}

	bool exec(const cmd::FaultProc &c, std::string &)
	{
		sim::fail_proc(std::string(proc_name(c.file)));
		return true;
	}

	bool exec(const cmd::FaultHook &, std::string &)
	{
		sim::fail_next_hook_register();
		return true;
	}

	bool exec(const cmd::Ratelimit &c, std::string &)
	{
		sim::set_ratelimit(c.allow);
		return true;
	}
};

void usage(std::FILE *to)
{
	std::string u =
		"usage: hostmeter-sim [FILE]\n"
		"Runs the commands of FILE (or of standard input), one a line, against\n"
		"the hostmeter module in the user-space kernel. '#' starts a comment;\n"
		"\"quoted text\" takes the escapes \\n \\t \\\\ \\\" \\0 \\xHH.\n"
		"Commands:\n";
	for (const std::string_view c : command_usages())
		u += "  " + std::string(c) + "\n";
	u += "PATH is /proc/mac, /proc/hostmeter_report or /proc/hostmeter_ipv6 (with ipv6=1).\n"
	     "save copies each of the module's files in /proc to DIR/NAME (a directory\n"
	     "that exists), for hostmeterctl --proc DIR.\n"
	     "load takes the module's parameters: max_stations=N, ipv6=0|1; every load\n"
	     "starts from their defaults. An unknown name is logged and ignored, a bad\n"
	     "value fails the load (-22), as the kernel does.\n"
	     "packet6's len is the length from the IPv6 header on.\n";
	u += "Exit status: 0; 1 when a kernel rule was broken (BUG lines);\n"
	     "2 when a line could not be run (its number and why on stderr).\n";
	std::fputs(u.c_str(), to);
}

// The end of a run: a loaded module is unloaded with its checks, and the
// output must have reached its reader.
int finish(int status)
{
	if (sim::loaded())
		sim::unload();
	if (status == 0 && sim::bug_count() > 0)
		status = 1;
	if (std::fflush(stdout) != 0) {
		std::fprintf(stderr, "hostmeter-sim: standard output: %s\n",
			     std::strerror(errno));
		status = 2;
	}
	return status;
}

int run_script(std::istream &in)
{
	sim::reset();
	sim::set_bug_sink(bug_sink);

	Executor ex;
	std::string line, why;
	Command c;
	for (unsigned long n = 1; std::getline(in, line); ++n) {
		if (!parse_line(line, c, why) || !ex.run(c, why)) {
			std::fflush(stdout);
			std::fprintf(stderr, "hostmeter-sim: line %lu: %s\n", n,
				     why.c_str());
			return finish(2);
		}
	}
	if (in.bad()) {
		std::fflush(stdout);
		std::fprintf(stderr, "hostmeter-sim: read error\n");
		return finish(2);
	}
	return finish(0);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 2) {
		usage(stderr);
		return 2;
	}
	const std::string_view arg = argc == 2 ? argv[1] : "-";
	if (arg == "--help" || arg == "-h") {
		usage(stdout);
		return 0;
	}
	if (arg == "-")
		return run_script(std::cin);
	if (arg.starts_with("-")) {
		std::fprintf(stderr, "hostmeter-sim: unknown option %s\n",
			     show(arg).c_str());
		usage(stderr);
		return 2;
	}
	std::ifstream file(argv[1], std::ios::binary);
	if (!file) {
		std::fprintf(stderr, "hostmeter-sim: %s: %s\n", argv[1],
			     std::strerror(errno));
		return 2;
	}
	return run_script(file);
}
