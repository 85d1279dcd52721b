// SPDX-License-Identifier: GPL-2.0
/* The hostmeterctl command line, callable from tests as from main. */
#ifndef HOSTMETERCTL_CLI_H
#define HOSTMETERCTL_CLI_H

#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace hmctl {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

struct Console {
	std::ostream &out;
	std::ostream &err;
	bool tty = false; /* out is a terminal: top redraws in place */
	std::istream *in = nullptr; /* what rpcd's calls read their arguments from */
};

/* A command's options by name (flags as ""), its other arguments, and --proc. */
struct CommandArgs {
	std::map<std::string, std::string, std::less<>> options;
	std::vector<std::string_view> positional;
	std::string proc;
	std::string config; /* the owner's controls (--config, or where the platform keeps them) */

	bool has(std::string_view name) const { return options.find(name) != options.end(); }
	std::optional<std::string> get(std::string_view name) const
	{
		auto it = options.find(name);
		return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
	}
};

/* The two ways a command fails, with its message on standard error. */
inline int usage_error(Console &con, const std::string &message)
{
	con.err << "hostmeterctl: " << message << "\nTry 'hostmeterctl --help'.\n";
	return exit_usage;
}
inline int run_failure(Console &con, const std::string &message)
{
	con.err << "hostmeterctl: " << message << '\n';
	return exit_failure;
}

/* The commands kept in files of their own; each returns the exit status. */
int collect_command(const CommandArgs &args, Console &con);
int quota_command(const CommandArgs &args, Console &con);
int history_command(const CommandArgs &args, Console &con);
int serve_command(const CommandArgs &args, Console &con);
int rpcd_command(const CommandArgs &args, Console &con);
int deny_command(const CommandArgs &args, Console &con);
int allow_command(const CommandArgs &args, Console &con);
int denied_command(const CommandArgs &args, Console &con);
int apply_command(const CommandArgs &args, Console &con);
int name_command(const CommandArgs &args, Console &con);
int group_command(const CommandArgs &args, Console &con);
/* What a build without SQLite says to them. */
int needs_sqlite(std::string_view command, Console &con);

/* args without the program name; returns the exit status. */
int run(const std::vector<std::string_view> &args, Console &con);

} // namespace hmctl

#endif
