// SPDX-License-Identifier: GPL-2.0
#include "pools.h"

#include <cerrno>
#include <charconv>
#include <sys/stat.h>
#include <vector>

namespace hmctl {
namespace {

std::vector<std::string_view> words(std::string_view line)
{
	std::vector<std::string_view> w;
	while (!line.empty()) {
		auto b = line.find_first_not_of(" \t");
		if (b == line.npos)
			break;
		line.remove_prefix(b);
		auto e = line.find_first_of(" \t");
		w.push_back(line.substr(0, e));
		line.remove_prefix(e == line.npos ? line.size() : e);
	}
	return w;
}

template <typename T> bool number(std::string_view s, T &v)
{
	auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
	return ec == std::errc() && p == s.data() + s.size();
}

} // namespace

Result<Pools> parse_pools(std::string_view text)
{
	Pools p;
	std::size_t n = 0;
	while (!text.empty()) {
		n++;
		auto nl = text.find('\n');
		std::string_view line = text.substr(0, nl);
		text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
		auto w = words(line);
		if (w.empty())
			continue;
		std::uint32_t id = 0;
		if (w[0] == "pool" && w.size() == 5) {
			std::int64_t left = 0;
			if (number(w[1], id) && number(w[2], left)) {
				p.left[id] = left;
				continue;
			}
		} else if (w[0] == "member" && w.size() == 3) {
			auto mac = EtherAddr::parse(w[1]);
			if (mac && number(w[2], id)) {
				p.member[*mac] = id;
				continue;
			}
		}
		return Failure{"line " + std::to_string(n) + " of the allowances is not understood: \"" +
			       std::string(line) + "\""};
	}
	return p;
}

Result<Pools> read_pools(const ProcDir &proc)
{
	struct stat st;
	if (::stat(proc.allowance().c_str(), &st) != 0)
		return Pools{};
	auto text = read_file(proc.allowance());
	if (!text)
		return Failure{text.error()};
	auto p = parse_pools(*text);
	if (!p)
		return Failure{proc.allowance() + ": " + p.error()};
	return p;
}

std::uint32_t pool_id(std::string_view target, const std::map<std::uint32_t, std::int64_t> &taken)
{
	std::uint32_t h = 2166136261u; /* FNV-1a */
	for (char c : target)
		h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
	while (taken.count(h))
		h++;
	return h;
}

std::vector<std::string> pool_writes(const Pools &have, const Pools &want, const std::set<std::uint32_t> &force,
				     const std::set<std::uint32_t> &recredit)
{
	std::vector<std::string> w;
	for (const auto &[id, left] : want.left) {
		auto it = have.left.find(id);
		const std::int64_t bytes = left < 0 ? 0 : left;
		if (it != have.left.end() && !force.count(id) && bytes >= it->second &&
		    !(it->second <= 0 && bytes > 0 && recredit.count(id)))
			continue;
		w.push_back("pool " + std::to_string(id) + " " + std::to_string(bytes));
	}
	for (const auto &[mac, id] : want.member)
		if (auto it = have.member.find(mac); it == have.member.end() || it->second != id)
			w.push_back("member " + mac.bare() + " " + std::to_string(id));
	for (const auto &[mac, id] : have.member)
		if (!want.member.count(mac) && want.left.count(id))
			w.push_back("member " + mac.bare() + " -");
	/* Removing a pool takes its members out with it. */
	for (const auto &[id, left] : have.left)
		if (!want.left.count(id))
			w.push_back("pool " + std::to_string(id) + " -");
	return w;
}

Status write_pools(const ProcDir &proc, const std::vector<std::string> &writes)
{
	/* One refused (a full table of members) stops none of the others. */
	Status first = ok();
	std::size_t refused = 0;
	for (const std::string &c : writes)
		if (auto st = write_once(proc.allowance(), c + "\n"); !st && refused++ == 0)
			first = Failure{st.error() + " (" + c + ")"};
	if (refused > 1)
		return Failure{first.error() + " and " + std::to_string(refused - 1) + " more"};
	return first;
}

} // namespace hmctl
