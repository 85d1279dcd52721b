// SPDX-License-Identifier: GPL-2.0
/* deny, allow, denied, apply, name and group: the owner's controls on the command line. */
#include <ctime>

#include "blocks.h"
#include "cli.h"
#include "deny.h"
#include "format.h"
#include "json.h"

namespace hmctl {
namespace {

Result<EtherAddr> one_address(const CommandArgs &args, std::string_view command)
{
	if (args.positional.size() != 1)
		return Failure{std::string(command) + " takes one Ethernet address"};
	auto mac = EtherAddr::parse(args.positional[0]);
	if (!mac)
		return Failure{not_an_address(args.positional[0])};
	return *mac;
}

void note_unloaded(Console &con, bool loaded)
{
	if (!loaded)
		con.err << "hostmeterctl: the module is not loaded; the change is kept for its load\n";
}

} // namespace

int deny_command(const CommandArgs &args, Console &con)
{
	auto mac = one_address(args, "deny");
	if (!mac)
		return usage_error(con, mac.error());
	std::time_t now = std::time(nullptr);
	std::int64_t until = 0;
	if (auto d = args.get("for")) {
		auto seconds = block_duration(*d);
		if (!seconds)
			return usage_error(con, "--for takes a duration such as 90s, 30m, 2h or 1d12h "
						"(at most 3650d), not \"" + *d + "\"");
		until = now + *seconds;
	}
	bool loaded = true;
	if (auto st = remember_deny(args.config, ProcDir(args.proc), *mac, now, until, &loaded); !st)
		return run_failure(con, st.error());
	note_unloaded(con, loaded);
	return exit_ok;
}

int allow_command(const CommandArgs &args, Console &con)
{
	auto mac = one_address(args, "allow");
	if (!mac)
		return usage_error(con, mac.error());
	bool loaded = true;
	if (auto st = remember_allow(args.config, ProcDir(args.proc), *mac, &loaded); !st)
		return run_failure(con, st.error());
	note_unloaded(con, loaded);
	return exit_ok;
}

int denied_command(const CommandArgs &args, Console &con)
{
	if (!args.positional.empty())
		return usage_error(con, "denied takes no arguments");
	auto file = load_config(args.config);
	if (!file)
		return run_failure(con, file.error());
	std::time_t now = std::time(nullptr);
	std::vector<const StationConfig *> blocks;
	for (const StationConfig &s : file->stations())
		if (s.denied_at(now))
			blocks.push_back(&s);

	if (args.has("json")) {
		con.out << "[";
		for (std::size_t i = 0; i < blocks.size(); i++) {
			const StationConfig &s = *blocks[i];
			con.out << (i ? ",\n " : "\n ") << "{\"mac\": \"" << s.mac.str()
				<< "\", \"name\": " << json_string(s.name)
				<< ", \"group\": " << json_string(s.group) << ", \"since\": "
				<< (s.deny_since ? std::to_string(s.deny_since) : "null")
				<< ", \"until\": " << (s.deny_until ? std::to_string(s.deny_until) : "null")
				<< ", \"why\": \"" << (s.deny_quota ? "quota" : "manual") << "\"}";
		}
		con.out << (blocks.empty() ? "]\n" : "\n]\n");
		return exit_ok;
	}
	std::vector<std::vector<std::string>> rows = {{"MAC", "NAME", "SINCE", "UNTIL", "WHY"}};
	for (const StationConfig *s : blocks)
		rows.push_back({s->mac.str(), s->name.empty() ? "-" : s->name,
				s->deny_since ? iso_local_time(static_cast<std::time_t>(s->deny_since)) : "-",
				s->deny_until ? iso_local_time(static_cast<std::time_t>(s->deny_until)) : "-",
				s->deny_quota ? "quota" : "by hand"});
	con.out << format_columns(rows, 5);
	return exit_ok;
}

int apply_command(const CommandArgs &args, Console &con)
{
	if (!args.positional.empty())
		return usage_error(con, "apply takes no arguments");
	ProcDir proc(args.proc);
	auto st = apply_blocks(args.config, proc, std::time(nullptr));
	if (!st)
		return run_failure(con, st.error());
	for (const EtherAddr &mac : st->lifted)
		con.err << "hostmeterctl: the timed block of " << mac.str() << " ended\n";
	if (auto there = read_file(proc.mac()); !there)
		return run_failure(con, there.error() + "; the blocks are kept for its load");
	return exit_ok;
}

/* name MAC NAME | name MAC --clear, and the same for group. */
int label_command(const CommandArgs &args, Console &con, bool group)
{
	const char *what = group ? "group" : "name";
	const bool clear = args.has("clear");
	if (args.positional.size() != (clear ? 1u : 2u))
		return usage_error(con, std::string(what) + " takes an Ethernet address and a " + what +
						" (or --clear)");
	auto mac = EtherAddr::parse(args.positional[0]);
	if (!mac)
		return usage_error(con, not_an_address(args.positional[0]));
	std::string label = clear ? "" : std::string(args.positional[1]);
	if (!clear && label.empty())
		return usage_error(con, std::string("an empty ") + what + " (to remove it: --clear)");
	if (auto why = bad_label(label))
		return usage_error(con, std::string("the ") + what + " has " + *why);
	Status st = update_config(args.config, [&](ConfigFile &f) {
		StationConfig s;
		s.mac = *mac;
		if (const StationConfig *had = f.find(*mac))
			s = *had;
		(group ? s.group : s.name) = label;
		f.put(s);
		return ok();
	});
	return st ? exit_ok : run_failure(con, st.error());
}

int name_command(const CommandArgs &args, Console &con) { return label_command(args, con, false); }
int group_command(const CommandArgs &args, Console &con) { return label_command(args, con, true); }

} // namespace hmctl
