// SPDX-License-Identifier: GPL-2.0
#include "pools.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <sys/stat.h>
#include <vector>

namespace hmctl {
namespace {

/* A line's words, up to the most a line of the file has; one more marks a longer line. */
struct Words {
	static constexpr std::size_t most = 5;
	std::array<std::string_view, most + 1> w;
	std::size_t n = 0;
	std::size_t size() const { return n; }
	bool empty() const { return n == 0; }
	std::string_view operator[](std::size_t i) const { return w[i]; }
};

Words words(std::string_view line)
{
	Words w;
	while (!line.empty() && w.n < w.w.size()) {
		auto b = line.find_first_not_of(" \t");
		if (b == line.npos)
			break;
		line.remove_prefix(b);
		auto e = line.find_first_of(" \t");
		w.w[w.n++] = line.substr(0, e);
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
	/* Both in order: one walk of each, no search per member (2,048 of them at every read). */
	auto h = have.member.begin();
	for (const auto &[mac, id] : want.member) {
		while (h != have.member.end() && h->first < mac)
			h++;
		if (h == have.member.end() || h->first != mac || h->second != id)
			w.push_back("member " + mac.bare() + " " + std::to_string(id));
	}
	auto m = want.member.begin();
	for (const auto &[mac, id] : have.member) {
		while (m != want.member.end() && m->first < mac)
			m++;
		if ((m == want.member.end() || m->first != mac) && want.left.count(id))
			w.push_back("member " + mac.bare() + " -");
	}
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
