// SPDX-License-Identifier: GPL-2.0
//
// check.h - what the fuzzers hold the module and the sim to: the tables'
// invariants, and no broken kernel rule. A failed check aborts, so that
// libFuzzer keeps the input.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "hostmeter.h"
#include "sim.h"

namespace fuzz {

using Addr = std::array<u8, 6>;

inline Addr addr_of(const EtherAddr &a)
{
	return {a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3], a.bytes[4], a.bytes[5]};
}

[[noreturn]] inline void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

inline void fail(const char *fmt, ...)
{
	std::va_list ap;
	va_start(ap, fmt);
	std::fputs("check failed: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
	std::abort();
}

// Every broken kernel rule stops the run where it happens, with its stack.
inline void abort_on_bugs()
{
	sim::set_bug_sink([](const std::string &what) { fail("the sim reported: %s", what.c_str()); });
}

// The deny table: every node in the chain of its address's hash, no
// address twice, and the count equal to the nodes. Returns the addresses.
inline std::set<Addr> check_deny_table()
{
	BhGuard guard(hostmeter_lock);
	std::set<Addr> seen;
	unsigned nodes = 0;
	for (unsigned i = 0; i < DENY_TABLE_HEADS; ++i) {
		for (const node_mac *n = node_mac_list[i]; n; n = n->next) {
			if (deny_hash(n->mac) != i)
				fail("deny node in chain %u has hash %u", i, deny_hash(n->mac));
			if (!seen.insert(addr_of(n->mac)).second)
				fail("deny address twice in chain %u", i);
			if (++nodes > DENY_TABLE_LIMIT)
				fail("deny table has more nodes than its limit (a cycle?)");
		}
	}
	if (nodes != read_once(g_count_deny_mac))
		fail("deny count %u, nodes %u", unsigned{read_once(g_count_deny_mac)}, nodes);
	return seen;
}

// The station table: every record in the chain of its address's hash,
// linked both ways, no address twice, station_count equal to the records,
// and the lookup index holding exactly the same records, each in the chain
// of its keyed hash. Returns the addresses.
inline std::set<Addr> check_station_table()
{
	BhGuard guard(hostmeter_lock);
	std::set<Addr> seen;
	if (!mac)
		fail("no station table while loaded");
	unsigned records = 0;
	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		hlist_node **pprev = &mac[i].first;
		for (hlist_node *n = mac[i].first; n; n = n->next) {
			const mac_statistic *rec = station_of(n);
			if (n->pprev != pprev)
				fail("station chain %u: back link broken", i);
			pprev = &n->next;
			if (mac_hash(rec->mac) != i)
				fail("station in chain %u has hash %u", i, mac_hash(rec->mac));
			if (!seen.insert(addr_of(rec->mac)).second)
				fail("station address twice in chain %u", i);
			if (++records > station_limit)
				fail("station table has more records than its limit (a cycle?)");
		}
	}
	if (records != station_count)
		fail("station_count %u, records %u", station_count, records);
	std::set<Addr> indexed;
	for (u32 i = 0; i <= station_index_mask; ++i) {
		hlist_node **pprev = &station_index[i].first;
		for (hlist_node *n = station_index[i].first; n; n = n->next) {
			const mac_statistic *rec = station_of_index(n);
			if (n->pprev != pprev)
				fail("index chain %u: back link broken", i);
			pprev = &n->next;
			if (station_index_hash(rec->mac) != i)
				fail("station in index chain %u has hash %u", i,
				     station_index_hash(rec->mac));
			if (!indexed.insert(addr_of(rec->mac)).second)
				fail("station address twice in the index");
			if (indexed.size() > station_limit)
				fail("index has more records than the limit (a cycle?)");
		}
	}
	if (indexed != seen)
		fail("index holds %zu stations, the table %zu", indexed.size(), seen.size());
	return seen;
}

} // namespace fuzz
