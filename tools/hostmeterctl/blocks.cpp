// SPDX-License-Identifier: GPL-2.0
#include "blocks.h"

#include <cerrno>
#include <sys/stat.h>

#include "deny.h"

namespace hmctl {
namespace {

/* The module's write for mac, where a module is loaded. */
Status to_module(const ProcDir &proc, const EtherAddr &mac, DenyOp op, bool *loaded)
{
	struct stat st;
	bool there = ::stat(proc.mac().c_str(), &st) == 0;
	if (loaded)
		*loaded = there;
	if (!there)
		return ok();
	return deny_station(proc, mac, op);
}

StationConfig station_or_new(const ConfigFile &f, const EtherAddr &mac)
{
	if (const StationConfig *s = f.find(mac))
		return *s;
	StationConfig s;
	s.mac = mac;
	return s;
}

} // namespace

Status remember_deny(const std::string &config, const ProcDir &proc, const EtherAddr &mac,
		     std::time_t now, std::int64_t until, bool *loaded, BlockWhy why)
{
	Status st = update_config(config, [&](ConfigFile &f) {
		StationConfig s = station_or_new(f, mac);
		/* A block made again keeps the time it began. */
		if (!s.denied_at(now) || !s.deny_since)
			s.deny_since = now;
		/* A block by hand stays one when an allowance runs out on top of it. */
		if (!s.denied_at(now))
			s.deny_quota = why == BlockWhy::quota;
		else if (why == BlockWhy::manual)
			s.deny_quota = false;
		s.deny = true;
		s.deny_until = until;
		f.put(s);
		return ok();
	});
	if (!st)
		return st;
	return to_module(proc, mac, DenyOp::add, loaded);
}

Status remember_allow(const std::string &config, const ProcDir &proc, const EtherAddr &mac,
		      bool *loaded)
{
	Status st = update_config(config, [&](ConfigFile &f) {
		StationConfig s = station_or_new(f, mac);
		s.deny = false;
		f.put(s);
		return ok();
	});
	if (!st)
		return st;
	return to_module(proc, mac, DenyOp::remove, loaded);
}

Result<Applied> apply_blocks(const std::string &config, const ProcDir &proc, std::time_t now)
{
	auto file = load_config(config);
	if (!file)
		return Failure{file.error()};
	Applied a;
	bool ended = false;
	for (const StationConfig &s : file->stations())
		ended = ended || (s.deny && !s.denied_at(now));
	if (ended) {
		/* Read again under the lock: a writer may have renewed a block meanwhile. */
		Status st = update_config(config, [&](ConfigFile &f) {
			for (StationConfig s : f.stations()) {
				if (!s.deny || s.denied_at(now))
					continue;
				a.lifted.push_back(s.mac);
				s.deny = false;
				f.put(s);
			}
			return ok();
		});
		if (!st)
			return Failure{st.error()};
		file = load_config(config);
		if (!file)
			return Failure{file.error()};
	}
	for (const EtherAddr &mac : a.lifted)
		if (auto st = to_module(proc, mac, DenyOp::remove, nullptr); !st)
			return Failure{st.error()};
	for (const StationConfig &s : file->stations()) {
		if (!s.denied_at(now))
			continue;
		if (auto st = to_module(proc, s.mac, DenyOp::add, nullptr); !st)
			return Failure{st.error()};
		a.denied.push_back(s.mac);
		if (s.deny_until && (!a.next_end || s.deny_until < a.next_end))
			a.next_end = s.deny_until;
	}
	return a;
}

} // namespace hmctl
