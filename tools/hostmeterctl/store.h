// SPDX-License-Identifier: GPL-2.0
/*
 * The traffic history: per station, in hourly, daily and monthly buckets of
 * local time, kept in SQLite, and what the collector last saw of each
 * station's counters (its baseline), so that a restarted collector goes on
 * where it stopped.
 */
#ifndef HOSTMETERCTL_STORE_H
#define HOSTMETERCTL_STORE_H

#include <cstdint>
#include <ctime>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "addr.h"
#include "db.h"
#include "paths.h"
#include "report.h"

namespace hmctl {

/* The collector's live database, in RAM, which the readers use too. */
inline constexpr std::string_view default_live_db = HOSTMETERCTL_LIVE_DB;

enum class Level { hour = 0, day = 1, month = 2 };

std::optional<Level> parse_level(std::string_view name);
std::string_view level_name(Level level);

/*
 * The start of the bucket that holds t, in local time. A month runs from
 * its first day (1 to 28) at midnight to the same day of the next month.
 */
std::time_t bucket_start(Level level, std::time_t t, int month_start_day);
/* The start of the bucket n buckets before the one that holds t. */
std::time_t bucket_back(Level level, std::time_t t, int n, int month_start_day);

struct Counters {
	std::uint64_t up_bytes = 0;
	std::uint64_t up_pkts = 0;
	std::uint64_t down_bytes = 0;
	std::uint64_t down_pkts = 0;
	/* The IPv6 share of the bytes, where the module meters IPv6 */
	std::uint64_t up6_bytes = 0;
	std::uint64_t down6_bytes = 0;

	bool operator==(const Counters &) const = default;
	Counters &operator+=(const Counters &o)
	{
		up_bytes += o.up_bytes;
		up_pkts += o.up_pkts;
		down_bytes += o.down_bytes;
		down_pkts += o.down_pkts;
		up6_bytes += o.up6_bytes;
		down6_bytes += o.down6_bytes;
		return *this;
	}
};

inline Counters counters_of(const Station &s)
{
	return {s.up_bytes, s.up_pkts, s.down_bytes, s.down_pkts, s.v6.up_bytes, s.v6.down_bytes};
}

/* What a station moved since the last read, with what it looked like then. */
struct Delta {
	EtherAddr mac;
	Ipv4Addr ip;
	Counters moved;
	std::uint32_t conn = 0;
};

struct Baseline {
	Counters c;
	/*
	 * false: saved by a collector that kept no IPv6 share, so the share
	 * moved since is not known and counts nothing once.
	 */
	bool v6_known = true;
};

using Baselines = std::unordered_map<EtherAddr, Baseline>;

/* The stations whose baseline changed since the database last took them. */
struct BaselineChanges {
	std::unordered_set<EtherAddr> changed;
	std::unordered_set<EtherAddr> gone;
};

/*
 * The traffic of report since baselines, which become the report's
 * counters (in place: a read costs no copy of the table). A station that
 * baselines lack, or whose counters went backwards (it aged out and came
 * back, the module was reloaded, the router rebooted), has a fresh record:
 * all of its counters are new. A station missing from report is forgotten,
 * so its next record counts whole, unless it is in unread (its line could
 * not be read this time): that one keeps its baseline. What changed is
 * noted in changes.
 * The IPv6 share moved is at most the bytes moved: /proc/hostmeter_ipv6 is
 * read after /proc/mac and may be a packet ahead of it.
 */
std::vector<Delta> compute_deltas(Baselines &baselines, const std::vector<Station> &report,
				  BaselineChanges &changes, const std::vector<EtherAddr> &unread = {});

/* How many buckets of each level are kept, the current one included. */
struct Retention {
	int hours = 24 * 7;
	int days = 400;
	int months = 120;
};

struct Bucket {
	std::time_t start = 0;
	EtherAddr mac;
	Ipv4Addr ip; /* the last the station had in the bucket */
	Counters c;
	std::uint32_t conn = 0; /* the most connections seen at once */
};

/*
 * What the reads since the last write added, held in RAM until the next:
 * a read of 2,048 stations costs a few milliseconds of parsing, but writing
 * it costs three rows each, so the database takes many reads at once. The
 * rows of one bucket merge as the database would merge them (bytes and
 * packets add up, the last address stays, the most connections stay).
 */
class Pending {
public:
	/* The starts of the hour, day and month that hold a read. */
	using Starts = std::array<std::time_t, 3>;

	static Starts starts_of(std::time_t t, int month_start_day);

	void add(const Starts &starts, const std::vector<Delta> &deltas);
	BaselineChanges &baselines() { return baselines_; }
	bool empty() const { return spans_.empty() && baselines_.changed.empty() && baselines_.gone.empty(); }
	void clear();

private:
	friend class Store;
	struct Row {
		Ipv4Addr ip;
		Counters c;
		std::uint32_t conn = 0;
	};
	/* The reads that fell in the same buckets; a write spans one or two. */
	struct Span {
		Starts starts;
		std::unordered_map<EtherAddr, Row> rows;
	};
	std::vector<Span> spans_;
	BaselineChanges baselines_;
};

struct Query {
	Level level = Level::hour;
	std::optional<std::time_t> since; /* buckets starting at or after */
	std::optional<std::time_t> until; /* buckets starting before */
	std::optional<EtherAddr> mac;
};

class Store {
public:
	/* Writing, it creates the tables when they are missing. */
	static Result<Store> open(Db db, Db::Mode mode = Db::Mode::read_write);

	/*
	 * In one transaction: adds what is pending to the buckets of each
	 * level, saves the baselines that changed (from baselines, which the
	 * pending reads left), prunes what is older than keep at time now,
	 * and runs also, for what must be kept with the baselines (the
	 * allowances' ledger).
	 */
	Status write(const Pending &pending, const Baselines &baselines, std::time_t now,
		     int month_start_day, const Retention &keep,
		     const std::function<Status(Transaction &)> &also = {});
	/* One read written at once, its baselines saved (tests, and stand-in histories). */
	Status record(std::time_t now, const std::vector<Delta> &deltas, const Baselines &baselines,
		      int month_start_day, const Retention &keep);
	Result<Baselines> baselines();
	/* In order of start, then address. */
	Result<std::vector<Bucket>> query(const Query &q);

	Db &db() { return db_; }

private:
	Store(Db db, bool v6) : db_(std::move(db)), v6_(v6) {}
	/* A statement prepared once and kept for every write. */
	Result<Db::Stmt *> statement(std::optional<Db::Stmt> &slot, std::string_view sql);

	Db db_;
	/* false: a file of a collector before the IPv6 share, read only */
	bool v6_;
	std::optional<Db::Stmt> add_, save_, drop_, prune_;
};

} // namespace hmctl

#endif
