// SPDX-License-Identifier: GPL-2.0
#include "config.h"
#include "limit.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.h"
#include "procfs.h"

namespace hmctl {
namespace {

/* A line's words, unquoted as uci reads them; a comment ends it. */
Result<std::vector<std::string>> split_words(std::string_view line)
{
	std::vector<std::string> words;
	std::size_t i = 0;
	for (;;) {
		while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
			i++;
		if (i == line.size() || line[i] == '#')
			return words;
		std::string word;
		while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
			char c = line[i++];
			if (c == '\'') {
				std::size_t end = line.find('\'', i);
				if (end == line.npos)
					return Failure{"a quote (') is not closed"};
				word.append(line.substr(i, end - i));
				i = end + 1;
			} else if (c == '"') {
				for (;;) {
					if (i == line.size())
						return Failure{"a quote (\") is not closed"};
					c = line[i++];
					if (c == '"')
						break;
					if (c == '\\' && i < line.size())
						c = line[i++];
					word += c;
				}
			} else if (c == '\\' && i < line.size()) {
				word += line[i++];
			} else {
				word += c;
			}
		}
		words.push_back(std::move(word));
	}
}

/* A value as uci writes it: in single quotes, a quote as '\''. */
std::string quoted(std::string_view value)
{
	std::string q = "'";
	for (char c : value) {
		if (c == '\'')
			q += "'\\''";
		else
			q += c;
	}
	return q + "'";
}

std::optional<std::int64_t> parse_epoch(std::string_view text)
{
	if (text.empty() || text.size() > 12)
		return std::nullopt;
	std::int64_t v = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		v = v * 10 + (c - '0');
	}
	return v;
}

Failure at(const std::string &origin, std::size_t line, const std::string &what)
{
	return Failure{origin + ":" + std::to_string(line + 1) + ": " + what};
}

} // namespace

std::string default_config_path()
{
	struct stat st;
	if (::stat("/etc/config", &st) == 0 && S_ISDIR(st.st_mode))
		return "/etc/config/hostmeter";
	return "/etc/hostmeter/stations";
}

std::optional<std::string> bad_label(std::string_view text)
{
	if (text.size() > label_max)
		return "longer than " + std::to_string(label_max) + " bytes";
	for (unsigned char c : text)
		if (c < 0x20 || c == 0x7f)
			return std::string("a control character in it");
	if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
		return std::string("blanks around it");
	return std::nullopt;
}

Result<ConfigFile> ConfigFile::parse(std::string_view text, const std::string &origin)
{
	ConfigFile f;
	f.origin_ = origin;
	for (std::size_t pos = 0; pos < text.size();) {
		std::size_t nl = text.find('\n', pos);
		if (nl == text.npos)
			nl = text.size();
		f.lines_.emplace_back(text.substr(pos, nl - pos));
		pos = nl + 1;
	}
	for (std::size_t n = 0; n < f.lines_.size(); n++) {
		auto words = split_words(f.lines_[n]);
		if (!words)
			return at(origin, n, words.error());
		if (words->empty())
			continue;
		const std::string &kw = (*words)[0];
		if (kw == "package")
			continue;
		if (kw == "config") {
			if (words->size() < 2 || words->size() > 3)
				return at(origin, n, "\"config\" takes a type and an optional name");
			f.sections_.push_back({(*words)[1], words->size() == 3 ? (*words)[2] : "", n, n, {}});
			continue;
		}
		if (kw != "option" && kw != "list")
			return at(origin, n, "\"" + kw + "\" is not config, option, list or package");
		if (f.sections_.empty())
			return at(origin, n, "\"" + kw + "\" before the first \"config\"");
		if (words->size() != 3)
			return at(origin, n, "\"" + kw + "\" takes a name and one value");
		ConfigSection &s = f.sections_.back();
		s.options.push_back({(*words)[1], (*words)[2], n});
		s.last = n;
	}

	for (std::size_t i = 0; i < f.sections_.size(); i++) {
		const ConfigSection &s = f.sections_[i];
		if (s.type != "station")
			continue;
		StationConfig st;
		bool has_mac = false;
		for (const ConfigOption &o : s.options) {
			if (o.key == "mac") {
				auto mac = EtherAddr::parse(o.value);
				if (!mac)
					return at(origin, o.line,
						  "not an Ethernet address: \"" + o.value + "\"");
				st.mac = *mac;
				has_mac = true;
			} else if (o.key == "name" || o.key == "group") {
				if (auto why = bad_label(o.value))
					return at(origin, o.line, "the " + o.key + " has " + *why);
				(o.key == "name" ? st.name : st.group) = o.value;
			} else if (o.key == "deny") {
				if (o.value != "0" && o.value != "1")
					return at(origin, o.line, "deny is '0' or '1', not '" + o.value + "'");
				st.deny = o.value == "1";
			} else if (o.key == "deny_why") {
				if (o.value != "quota" && o.value != "manual")
					return at(origin, o.line,
						  "deny_why is 'manual' or 'quota', not '" + o.value + "'");
				st.deny_quota = o.value == "quota";
			} else if (o.key == "deny_since" || o.key == "deny_until") {
				auto t = parse_epoch(o.value);
				if (!t)
					return at(origin, o.line,
						  o.key + " is seconds since the epoch, not '" + o.value + "'");
				(o.key == "deny_since" ? st.deny_since : st.deny_until) = *t;
			}
		}
		if (!has_mac)
			return at(origin, s.line, "a station section without its mac");
		if (auto k = f.by_mac_.find(st.mac); k != f.by_mac_.end())
			return at(origin, s.line,
				  "the station " + st.mac.lower() + " is also at line " +
					  std::to_string(f.sections_[f.station_section_[k->second]].line + 1));
		f.by_mac_.emplace(st.mac, f.stations_.size());
		f.stations_.push_back(st);
		f.station_section_.push_back(i);
	}
	return f;
}

const StationConfig *ConfigFile::find(const EtherAddr &mac) const
{
	auto it = by_mac_.find(mac);
	return it == by_mac_.end() ? nullptr : &stations_[it->second];
}

std::string ConfigFile::main_option(std::string_view key, std::string_view fallback) const
{
	for (const ConfigSection &s : sections_)
		if (s.type == "hostmeter")
			for (const ConfigOption &o : s.options)
				if (o.key == key)
					return o.value;
	return std::string(fallback);
}

void ConfigFile::put(const StationConfig &s)
{
	put_section("station", "mac", s.mac.lower(),
		    {
			    {"name", s.name},
			    {"group", s.group},
			    {"deny", s.deny ? "1" : ""},
			    {"deny_since", s.deny && s.deny_since ? std::to_string(s.deny_since) : ""},
			    {"deny_until", s.deny && s.deny_until ? std::to_string(s.deny_until) : ""},
			    {"deny_why", s.deny && s.deny_quota ? "quota" : ""},
		    },
		    s.empty());
}

void ConfigFile::put_section(std::string_view type, std::string_view key, std::string_view id,
			     const std::vector<std::pair<std::string, std::string>> &want, bool remove)
{
	const ConfigSection *found = nullptr;
	for (const ConfigSection &sec : sections_) {
		if (sec.type != type)
			continue;
		for (const ConfigOption &o : sec.options)
			if (o.key == key && o.value == id)
				found = &sec;
		if (found)
			break;
	}

	if (!found) {
		if (remove)
			return;
		if (!lines_.empty() && !lines_.back().empty())
			lines_.emplace_back();
		lines_.emplace_back("config " + std::string(type));
		lines_.emplace_back("\toption " + std::string(key) + " " + quoted(id));
		for (auto &[k, value] : want)
			if (!value.empty())
				lines_.emplace_back("\toption " + k + " " + quoted(value));
		reindex();
		return;
	}

	const ConfigSection sec = *found;
	if (remove) {
		/* The section goes whole, with the blank line that set it apart. */
		std::size_t first = sec.line, end = sec.last + 1;
		if (first > 0 && lines_[first - 1].empty())
			first--;
		lines_.erase(lines_.begin() + static_cast<long>(first),
			     lines_.begin() + static_cast<long>(end));
		reindex();
		return;
	}
	/* Options changed in place, dropped, or added after the section's last line. */
	std::vector<std::size_t> drop;
	std::vector<std::string> add;
	for (auto &[k, value] : want) {
		bool seen = false;
		for (const ConfigOption &o : sec.options) {
			if (o.key != k)
				continue;
			if (value.empty() || seen) {
				drop.push_back(o.line);
			} else if (o.value != value) {
				lines_[o.line] = "\toption " + k + " " + quoted(value);
			}
			seen = true;
		}
		if (!seen && !value.empty())
			add.push_back("\toption " + k + " " + quoted(value));
	}
	lines_.insert(lines_.begin() + static_cast<long>(sec.last + 1), add.begin(), add.end());
	std::sort(drop.rbegin(), drop.rend());
	for (std::size_t line : drop)
		lines_.erase(lines_.begin() + static_cast<long>(line));
	reindex();
}

std::string ConfigFile::text() const
{
	std::string t;
	for (std::size_t i = 0; i < lines_.size(); i++) {
		t += lines_[i];
		if (i + 1 < lines_.size() || !lines_[i].empty())
			t += '\n';
	}
	return t;
}

void ConfigFile::reindex()
{
	/* What put wrote parses: its values are checked before they come here. */
	std::string t = text();
	auto again = parse(t, origin_);
	if (again)
		*this = std::move(*again);
}

Result<ConfigFile> load_config(const std::string &path)
{
	std::string text;
	/* No file yet: nothing is configured. */
	if (int err = read_file_into(path, text); err && err != ENOENT)
		return Failure{path + ": " + std::strerror(err)};
	return ConfigFile::parse(text, path);
}

namespace {

Status write_all(int fd, std::string_view bytes, const std::string &path)
{
	while (!bytes.empty()) {
		ssize_t n = ::write(fd, bytes.data(), bytes.size());
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return Failure{path + ": " + std::strerror(errno)};
		}
		bytes.remove_prefix(static_cast<std::size_t>(n));
	}
	return ok();
}

/* The file at path, opened and locked, once it is still the file at path. */
Result<UniqueFd> open_locked(const std::string &path)
{
	for (;;) {
		UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
		/* The first station kept makes its directory (/etc/hostmeter). */
		if (fd.get() < 0 && errno == ENOENT) {
			auto slash = path.rfind('/');
			if (slash != path.npos && slash > 0 &&
			    ::mkdir(path.substr(0, slash).c_str(), 0755) == 0)
				continue;
			errno = ENOENT;
		}
		if (fd.get() < 0)
			return Failure{path + ": " + (errno == EACCES || errno == EPERM
							      ? std::string("permission denied: root is needed to change it")
							      : std::string(std::strerror(errno)))};
		while (::flock(fd.get(), LOCK_EX) < 0)
			if (errno != EINTR)
				return Failure{path + ": lock: " + std::strerror(errno)};
		/* A writer before us renamed a new file over the one we waited on. */
		struct stat held, now;
		if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
		    held.st_ino == now.st_ino && held.st_dev == now.st_dev)
			return fd;
	}
}

} // namespace

Status update_config(const std::string &path, const std::function<Status(ConfigFile &)> &edit)
{
	auto fd = open_locked(path);
	if (!fd)
		return Failure{fd.error()};
	auto file = load_config(path);
	if (!file)
		return Failure{file.error() + " (nothing was changed)"};
	std::string before = file->text();
	if (auto st = edit(*file); !st)
		return st;
	std::string after = file->text();
	if (after == before)
		return ok();

	std::string dir = ".", base = path;
	if (auto slash = path.rfind('/'); slash != path.npos) {
		dir = slash == 0 ? "/" : path.substr(0, slash);
		base = path.substr(slash + 1);
	}
	std::string tmp = dir + "/." + base + ".XXXXXX";
	UniqueFd out(::mkstemp(tmp.data()));
	if (out.get() < 0)
		return Failure{tmp + ": " + std::strerror(errno)};
	struct stat st;
	if (::fstat(fd->get(), &st) == 0)
		::fchmod(out.get(), st.st_mode & 07777);
	Status w = write_all(out.get(), after, tmp);
	if (w && ::fsync(out.get()) < 0)
		w = Failure{tmp + ": " + std::strerror(errno)};
	if (w && ::rename(tmp.c_str(), path.c_str()) < 0)
		w = Failure{path + ": " + std::strerror(errno)};
	if (!w)
		::unlink(tmp.c_str());
	return w;
}

std::optional<std::int64_t> block_duration(std::string_view text)
{
	/* Bare digits are refused here: a block "for 30" may be meant in minutes. */
	if (text.find_first_not_of("0123456789") == std::string_view::npos)
		return std::nullopt;
	auto seconds = parse_duration(text);
	if (!seconds || *seconds <= 0 || *seconds > max_block_s)
		return std::nullopt;
	return *seconds;
}

} // namespace hmctl
