// SPDX-License-Identifier: GPL-2.0
#include "store.h"

#include <array>

namespace hmctl {
namespace {

constexpr std::array<std::string_view, 3> level_names = {"hour", "day", "month"};

std::tm local(std::time_t t)
{
	std::tm tm{};
	localtime_r(&t, &tm);
	return tm;
}

std::time_t midnight(std::tm tm)
{
	tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
	tm.tm_isdst = -1;
	return std::mktime(&tm);
}

constexpr std::string_view schema =
	"CREATE TABLE IF NOT EXISTS traffic ("
	" level INTEGER NOT NULL, start INTEGER NOT NULL, mac TEXT NOT NULL,"
	" ip TEXT NOT NULL, up_bytes INTEGER NOT NULL, up_pkts INTEGER NOT NULL,"
	" down_bytes INTEGER NOT NULL, down_pkts INTEGER NOT NULL, conn INTEGER NOT NULL,"
	" PRIMARY KEY (level, start, mac)) WITHOUT ROWID;"
	"CREATE TABLE IF NOT EXISTS baseline ("
	" mac TEXT PRIMARY KEY, up_bytes INTEGER NOT NULL, up_pkts INTEGER NOT NULL,"
	" down_bytes INTEGER NOT NULL, down_pkts INTEGER NOT NULL) WITHOUT ROWID;";

constexpr std::string_view add_sql =
	"INSERT INTO traffic VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
	" ON CONFLICT (level, start, mac) DO UPDATE SET ip = excluded.ip,"
	" up_bytes = up_bytes + excluded.up_bytes, up_pkts = up_pkts + excluded.up_pkts,"
	" down_bytes = down_bytes + excluded.down_bytes,"
	" down_pkts = down_pkts + excluded.down_pkts, conn = max(conn, excluded.conn)";

std::int64_t i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t u64(std::int64_t v) { return static_cast<std::uint64_t>(v); }

} // namespace

std::optional<Level> parse_level(std::string_view name)
{
	for (std::size_t i = 0; i < level_names.size(); i++)
		if (level_names[i] == name)
			return static_cast<Level>(i);
	return std::nullopt;
}

std::string_view level_name(Level level) { return level_names[static_cast<std::size_t>(level)]; }

std::time_t bucket_start(Level level, std::time_t t, int month_start_day)
{
	std::tm tm = local(t);
	switch (level) {
	case Level::hour:
		/* Keeps tm_isdst: the repeated hour of autumn stays two buckets. */
		tm.tm_min = tm.tm_sec = 0;
		return std::mktime(&tm);
	case Level::day:
		return midnight(tm);
	case Level::month:
		if (tm.tm_mday < month_start_day)
			tm.tm_mon--;
		tm.tm_mday = month_start_day;
		return midnight(tm);
	}
	return t;
}

std::time_t bucket_back(Level level, std::time_t t, int n, int month_start_day)
{
	std::time_t start = bucket_start(level, t, month_start_day);
	if (level == Level::hour)
		return start - static_cast<std::time_t>(n) * 3600;
	std::tm tm = local(start);
	if (level == Level::day)
		tm.tm_mday -= n;
	else
		tm.tm_mon -= n;
	return midnight(tm);
}

std::vector<Delta> compute_deltas(Baselines &baselines, const std::vector<Station> &report)
{
	std::vector<Delta> out;
	Baselines next;
	for (const Station &s : report) {
		Counters now = counters_of(s);
		Counters moved = now;
		if (auto it = baselines.find(s.mac); it != baselines.end()) {
			const Counters &was = it->second;
			bool backwards = now.up_bytes < was.up_bytes || now.up_pkts < was.up_pkts ||
					 now.down_bytes < was.down_bytes ||
					 now.down_pkts < was.down_pkts;
			if (!backwards)
				moved = {now.up_bytes - was.up_bytes, now.up_pkts - was.up_pkts,
					 now.down_bytes - was.down_bytes, now.down_pkts - was.down_pkts};
		}
		next[s.mac] = now;
		out.push_back({s.mac, s.ip, moved, s.conn});
	}
	baselines = std::move(next);
	return out;
}

Result<Store> Store::open(Db db, Db::Mode mode)
{
	if (mode == Db::Mode::read_write)
		if (auto st = db.exec(schema); !st)
		return Failure{st.error()};
	return Store(std::move(db));
}

Status Store::record(std::time_t now, const std::vector<Delta> &deltas,
		       const Baselines &baselines, int month_start_day, const Retention &keep)
{
	Transaction tx(db_);
	if (!tx.began())
		return Failure{db_.path() + ": cannot begin a transaction"};
	auto add = db_.prepare(add_sql);
	if (!add)
		return Failure{add.error()};
	for (Level level : {Level::hour, Level::day, Level::month}) {
		std::time_t start = bucket_start(level, now, month_start_day);
		for (const Delta &d : deltas) {
			if (d.moved == Counters{} && d.conn == 0)
				continue; /* present and silent */
			add->bind(1, static_cast<std::int64_t>(level))
				.bind(2, static_cast<std::int64_t>(start))
				.bind(3, d.mac.str())
				.bind(4, d.ip.str())
				.bind(5, i64(d.moved.up_bytes))
				.bind(6, i64(d.moved.up_pkts))
				.bind(7, i64(d.moved.down_bytes))
				.bind(8, i64(d.moved.down_pkts))
				.bind(9, static_cast<std::int64_t>(d.conn));
			if (auto st = add->run(); !st)
				return st;
		}
	}
	if (auto st = db_.exec("DELETE FROM baseline"); !st)
		return st;
	auto base = db_.prepare("INSERT INTO baseline VALUES (?1, ?2, ?3, ?4, ?5)");
	if (!base)
		return Failure{base.error()};
	for (const auto &[mac, c] : baselines) {
		base->bind(1, mac.str())
			.bind(2, i64(c.up_bytes))
			.bind(3, i64(c.up_pkts))
			.bind(4, i64(c.down_bytes))
			.bind(5, i64(c.down_pkts));
		if (auto st = base->run(); !st)
			return st;
	}
	auto prune = db_.prepare("DELETE FROM traffic WHERE level = ?1 AND start < ?2");
	if (!prune)
		return Failure{prune.error()};
	const std::array<std::pair<Level, int>, 3> kept = {
		{{Level::hour, keep.hours}, {Level::day, keep.days}, {Level::month, keep.months}}};
	for (auto [level, n] : kept) {
		std::time_t oldest = bucket_back(level, now, n - 1, month_start_day);
		prune->bind(1, static_cast<std::int64_t>(level)).bind(2, static_cast<std::int64_t>(oldest));
		if (auto st = prune->run(); !st)
			return st;
	}
	return tx.commit();
}

Result<Baselines> Store::baselines()
{
	auto q = db_.prepare("SELECT mac, up_bytes, up_pkts, down_bytes, down_pkts FROM baseline");
	if (!q)
		return Failure{q.error()};
	Baselines out;
	for (;;) {
		auto row = q->step();
		if (!row)
			return Failure{row.error()};
		if (!*row)
			return out;
		auto mac = EtherAddr::parse_colon(q->text(0));
		if (!mac)
			continue;
		out[*mac] = {u64(q->int64(1)), u64(q->int64(2)), u64(q->int64(3)), u64(q->int64(4))};
	}
}

Result<std::vector<Bucket>> Store::query(const Query &query)
{
	auto q = db_.prepare(
		"SELECT start, mac, ip, up_bytes, up_pkts, down_bytes, down_pkts, conn FROM traffic"
		" WHERE level = ?1 AND start >= ?2 AND start < ?3 AND (?4 = '' OR mac = ?4)"
		" ORDER BY start, mac");
	if (!q)
		return Failure{q.error()};
	q->bind(1, static_cast<std::int64_t>(query.level))
		/* Open ends as 64-bit bounds: in a 32-bit time_t they would wrap (until to -1). */
		.bind(2, query.since ? static_cast<std::int64_t>(*query.since) : INT64_MIN)
		.bind(3, query.until ? static_cast<std::int64_t>(*query.until) : INT64_MAX)
		.bind(4, query.mac ? query.mac->str() : std::string());
	std::vector<Bucket> out;
	for (;;) {
		auto row = q->step();
		if (!row)
			return Failure{row.error()};
		if (!*row)
			return out;
		Bucket b;
		b.start = static_cast<std::time_t>(q->int64(0));
		b.mac = EtherAddr::parse_colon(q->text(1)).value_or(EtherAddr());
		b.ip = Ipv4Addr::parse(q->text(2)).value_or(Ipv4Addr());
		b.c = {u64(q->int64(3)), u64(q->int64(4)), u64(q->int64(5)), u64(q->int64(6))};
		b.conn = static_cast<std::uint32_t>(q->int64(7));
		out.push_back(b);
	}
}

} // namespace hmctl
