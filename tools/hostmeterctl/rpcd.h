// SPDX-License-Identifier: GPL-2.0
/*
 * hostmeterctl as an rpcd exec plugin (/usr/libexec/rpcd/hostmeter):
 * "list" prints the methods and their arguments, "call METHOD" reads the
 * arguments as one JSON object on standard input and prints one JSON
 * object. A call that cannot be done prints {"error": "..."} and writes
 * nothing; rpcd hands either object to the caller as it is.
 */
#ifndef HOSTMETERCTL_RPCD_H
#define HOSTMETERCTL_RPCD_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "procfs.h"
#include "result.h"

namespace hmctl {

/* The previous read of the report, for the rates: one file in RAM, shared by all callers. */
inline constexpr std::string_view default_rpcd_state = "/tmp/hostmeter/rpcd.last";

struct RpcdPlace {
	ProcDir proc;
	std::string db;     /* the collector's live database */
	std::string leases; /* names */
	std::string state;  /* the previous read of the report */
	std::string config; /* the owner's controls: deny and allow are remembered there */
	/* Milliseconds of the monotonic clock; the real one when unset (tests set it). */
	std::optional<std::int64_t> now_ms;
};

/* {"stations": {}, "history": {"mac": "str", ...}, ...} */
std::string rpcd_list();
/* The one object to print for a call of method with input on standard input. */
std::string rpcd_call(const RpcdPlace &place, std::string_view method, std::string_view input);

/* The history method's answer; it needs the SQLite build (rpcd_history.cpp, nosqlite.cpp). */
Result<std::string> rpcd_history(const RpcdPlace &place, const JsonObject &args);

/* The quota methods' answers; they need the SQLite build too (rpcd_quota.cpp). */
Result<std::string> rpcd_quota(const RpcdPlace &place, std::string_view method, const JsonObject &args);

/* {"error": message} */
std::string rpcd_error(const std::string &message);

} // namespace hmctl

#endif
