// SPDX-License-Identifier: GPL-2.0
/* A build without SQLite (a router image without libsqlite3) has no history. */
#include "cli.h"
#include "quota_view.h"
#include "rpcd.h"

namespace hmctl {

int collect_command(const CommandArgs &, Console &con) { return needs_sqlite("collect", con); }
int history_command(const CommandArgs &, Console &con) { return needs_sqlite("history", con); }
int quota_command(const CommandArgs &, Console &con) { return needs_sqlite("quota", con); }
int serve_command(const CommandArgs &, Console &con) { return needs_sqlite("serve", con); }
Result<std::string> rpcd_history(const RpcdPlace &, const JsonObject &)
{
	return Failure{"history: this hostmeterctl was built without SQLite"};
}
Result<std::string> rpcd_quota(const RpcdPlace &, std::string_view method, const JsonObject &)
{
	return Failure{std::string(method) + ": this hostmeterctl was built without SQLite"};
}

/* No ledger and no history: nothing beside the live counters. */
Result<Views> read_views(const std::string &, const std::string &, const std::vector<EtherAddr> &,
			 std::time_t, bool)
{
	return Views{};
}

} // namespace hmctl
