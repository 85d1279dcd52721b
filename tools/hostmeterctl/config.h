// SPDX-License-Identifier: GPL-2.0
/*
 * The owner's controls: what is kept of each station (its name, its group,
 * a block and until when) in the router's configuration. OpenWrt keeps it
 * in /etc/config/hostmeter, where uci and LuCI read and write it; Debian in
 * /etc/hostmeter/stations, in the same syntax:
 *
 *   config station
 *           option mac '00:1a:2b:3c:4d:5e'
 *           option name 'tablet'
 *           option group 'kids'
 *           option deny '1'
 *           option deny_since '1798761600'   # seconds since the epoch
 *           option deny_until '1798763400'   # none: until allowed
 *           option deny_why 'quota'          # none: by hand; quota: an allowance used up
 *
 * Writes keep every other line as it was (comments, the main section, an
 * unknown option), so a file edited by hand stays the owner's.
 */
#ifndef HOSTMETERCTL_CONFIG_H
#define HOSTMETERCTL_CONFIG_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "addr.h"
#include "result.h"

namespace hmctl {

/* /etc/config/hostmeter where there is /etc/config (OpenWrt), else /etc/hostmeter/stations. */
std::string default_config_path();

/* Names and groups are shown in tables, labels and environments: kept short and printable. */
inline constexpr std::size_t label_max = 64;
/* Why a name or group cannot be kept, or nullopt when it can. */
std::optional<std::string> bad_label(std::string_view text);

struct StationConfig {
	EtherAddr mac;
	std::string name;
	std::string group;
	bool deny = false;
	std::int64_t deny_since = 0; /* 0: not known */
	std::int64_t deny_until = 0; /* 0: until allowed */
	bool deny_quota = false;     /* the block is an allowance's, lifted with it */

	/* A block that is in force at now (a timed one until its end). */
	bool denied_at(std::time_t now) const { return deny && (deny_until == 0 || now < deny_until); }
	bool empty() const { return name.empty() && group.empty() && !deny; }
};

/* One option of a section: its line (from 0) and its value, unquoted. */
struct ConfigOption {
	std::string key;
	std::string value;
	std::size_t line;
};

struct ConfigSection {
	std::string type;
	std::string name;
	std::size_t line; /* of its "config" line */
	std::size_t last; /* its last option's line, or its config line */
	std::vector<ConfigOption> options;
};

/* A configuration file, line by line, with its sections and the stations read from them. */
class ConfigFile {
public:
	/* origin names the file in errors: "PATH:LINE: what". */
	static Result<ConfigFile> parse(std::string_view text, const std::string &origin);

	const std::vector<StationConfig> &stations() const { return stations_; }
	const std::vector<ConfigSection> &sections() const { return sections_; }
	const StationConfig *find(const EtherAddr &mac) const;
	/* What errors name the file by. */
	const std::string &origin() const { return origin_; }
	/* The main section's option, or fallback. */
	std::string main_option(std::string_view key, std::string_view fallback = "") const;

	/* Replaces mac's station with s (by s.mac); an empty s removes the section. */
	void put(const StationConfig &s);
	/*
	 * The section of type whose option key is id: its options set to want
	 * (an empty value drops one), made after the last line if there is
	 * none, or removed whole. Values must be checked before: what is
	 * written here must parse.
	 */
	void put_section(std::string_view type, std::string_view key, std::string_view id,
			 const std::vector<std::pair<std::string, std::string>> &want, bool remove);

	std::string text() const;

private:
	void reindex();

	std::vector<std::string> lines_;
	std::vector<ConfigSection> sections_;
	std::vector<StationConfig> stations_;
	std::vector<std::size_t> station_section_; /* stations_[i] is sections_[station_section_[i]] */
	std::unordered_map<EtherAddr, std::size_t> by_mac_; /* into stations_: a router's 2,048 */
	std::string origin_;
};

/* The file at path; a missing file is an empty configuration. */
Result<ConfigFile> load_config(const std::string &path);

/*
 * Changes the file at path by edit, with no other writer in between: under
 * an exclusive flock(2) of the file (the lock uci takes to commit), read
 * again, edited, written beside it, synced and renamed over it. A file that
 * does not parse is left as it is and its error returned. A missing file
 * is made.
 */
Status update_config(const std::string &path, const std::function<Status(ConfigFile &)> &edit);

/* The longest timed block, ten years: a longer one is a typing error. */
inline constexpr std::int64_t max_block_s = 3650LL * 86400;

/*
 * A timed block's length as parse_duration reads it ("30m", "2h", "1d12h",
 * "90s") but with its unit always: seconds, more than none and at most
 * max_block_s; nullopt for anything else.
 */
std::optional<std::int64_t> block_duration(std::string_view text);

} // namespace hmctl

#endif
