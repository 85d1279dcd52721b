// SPDX-License-Identifier: GPL-2.0
#include "store.h"

#include <algorithm>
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

/* The IPv6 columns come last: a file of an earlier collector gains them (migrate). */
constexpr std::string_view schema =
	"CREATE TABLE IF NOT EXISTS traffic ("
	" level INTEGER NOT NULL, start INTEGER NOT NULL, mac TEXT NOT NULL,"
	" ip TEXT NOT NULL, up_bytes INTEGER NOT NULL, up_pkts INTEGER NOT NULL,"
	" down_bytes INTEGER NOT NULL, down_pkts INTEGER NOT NULL, conn INTEGER NOT NULL,"
	" up6_bytes INTEGER NOT NULL DEFAULT 0, down6_bytes INTEGER NOT NULL DEFAULT 0,"
	" PRIMARY KEY (level, start, mac)) WITHOUT ROWID;"
	"CREATE TABLE IF NOT EXISTS baseline ("
	" mac TEXT PRIMARY KEY, up_bytes INTEGER NOT NULL, up_pkts INTEGER NOT NULL,"
	" down_bytes INTEGER NOT NULL, down_pkts INTEGER NOT NULL,"
	" up6_bytes INTEGER, down6_bytes INTEGER) WITHOUT ROWID;"
	/* The allowances' ledger (ledger.h); start = end_ = 0: a period not yet known. */
	"CREATE TABLE IF NOT EXISTS allowance_use ("
	" target TEXT PRIMARY KEY, start INTEGER NOT NULL, end_ INTEGER NOT NULL,"
	" down_bytes INTEGER NOT NULL, up_bytes INTEGER NOT NULL, bonus_bytes INTEGER NOT NULL,"
	" last_start INTEGER NOT NULL, last_end INTEGER NOT NULL,"
	" last_down_bytes INTEGER NOT NULL, last_up_bytes INTEGER NOT NULL) WITHOUT ROWID;"
	/* The reads since the last write, per target and period (ledger.h: Ledger::pend). */
	"CREATE TABLE IF NOT EXISTS allowance_pending ("
	" target TEXT NOT NULL, start INTEGER NOT NULL, down_bytes INTEGER NOT NULL, up_bytes INTEGER NOT NULL,"
	" PRIMARY KEY (target, start)) WITHOUT ROWID;"
	/* The allowance (limit and bonus) that each of the module's pools was last set for. */
	"CREATE TABLE IF NOT EXISTS allowance_pool ("
	" target TEXT PRIMARY KEY, allowed INTEGER NOT NULL) WITHOUT ROWID;";

/*
 * What an earlier collector's file lacks. A bucket it wrote had no IPv6
 * share that anyone knows: 0. A baseline it saved says nothing of the share
 * the station had then: NULL, which the next read takes as its baseline.
 */
struct Added {
	std::string_view table, column, type;
};
constexpr Added added_columns[] = {
	{"traffic", "up6_bytes", "INTEGER NOT NULL DEFAULT 0"},
	{"traffic", "down6_bytes", "INTEGER NOT NULL DEFAULT 0"},
	{"baseline", "up6_bytes", "INTEGER"},
	{"baseline", "down6_bytes", "INTEGER"},
};

Result<bool> has_column(Db &db, std::string_view table, std::string_view column)
{
	auto q = db.prepare("SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2");
	if (!q)
		return Failure{q.error()};
	q->bind(1, table).bind(2, column);
	auto row = q->step();
	if (!row)
		return Failure{row.error()};
	return *row && q->int64(0) > 0;
}

Status migrate(Db &db)
{
	Transaction tx(db);
	if (!tx.began())
		return Failure{db.path() + ": cannot begin a transaction"};
	if (auto st = db.exec(schema); !st)
		return st;
	for (const Added &a : added_columns) {
		auto has = has_column(db, a.table, a.column);
		if (!has)
			return Failure{has.error()};
		if (*has)
			continue;
		if (auto st = db.exec("ALTER TABLE " + std::string(a.table) + " ADD COLUMN " +
				      std::string(a.column) + ' ' + std::string(a.type));
		    !st)
			return st;
	}
	return tx.commit();
}

constexpr std::string_view add_sql =
	"INSERT INTO traffic (level, start, mac, ip, up_bytes, up_pkts, down_bytes, down_pkts,"
	" conn, up6_bytes, down6_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
	" ON CONFLICT (level, start, mac) DO UPDATE SET ip = excluded.ip,"
	" up_bytes = up_bytes + excluded.up_bytes, up_pkts = up_pkts + excluded.up_pkts,"
	" down_bytes = down_bytes + excluded.down_bytes,"
	" down_pkts = down_pkts + excluded.down_pkts, conn = max(conn, excluded.conn),"
	" up6_bytes = up6_bytes + excluded.up6_bytes,"
	" down6_bytes = down6_bytes + excluded.down6_bytes";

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

std::vector<Delta> compute_deltas(Baselines &baselines, const std::vector<Station> &report,
				  BaselineChanges &changes, const std::vector<EtherAddr> &unread)
{
	std::vector<Delta> out;
	out.reserve(report.size());
	for (const Station &s : report) {
		Counters now = counters_of(s);
		Counters moved = now;
		auto [it, fresh] = baselines.try_emplace(s.mac, Baseline{now, true});
		bool v6_known = it->second.v6_known;
		if (!fresh) {
			Counters was = it->second.c;
			if (!it->second.v6_known) {
				was.up6_bytes = now.up6_bytes;
				was.down6_bytes = now.down6_bytes;
			}
			bool backwards = now.up_bytes < was.up_bytes || now.up_pkts < was.up_pkts ||
					 now.down_bytes < was.down_bytes ||
					 now.down_pkts < was.down_pkts ||
					 now.up6_bytes < was.up6_bytes ||
					 now.down6_bytes < was.down6_bytes;
			if (!backwards)
				moved = {now.up_bytes - was.up_bytes,	  now.up_pkts - was.up_pkts,
					 now.down_bytes - was.down_bytes, now.down_pkts - was.down_pkts,
					 now.up6_bytes - was.up6_bytes,	  now.down6_bytes - was.down6_bytes};
			it->second = {now, true};
		}
		moved.up6_bytes = std::min(moved.up6_bytes, moved.up_bytes);
		moved.down6_bytes = std::min(moved.down6_bytes, moved.down_bytes);
		if (fresh || moved != Counters{} || !v6_known)
			changes.changed.insert(s.mac);
		out.push_back({s.mac, s.ip, moved, s.conn});
	}
	/* The forgotten: the table holds stations that the report no longer lists. */
	std::vector<EtherAddr> listed;
	listed.reserve(report.size() + unread.size());
	for (const Station &s : report)
		listed.push_back(s.mac);
	/* Only those with a baseline: listed must stay a subset of baselines' keys. */
	for (const EtherAddr &mac : unread)
		if (baselines.contains(mac))
			listed.push_back(mac);
	std::sort(listed.begin(), listed.end());
	listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
	if (baselines.size() != listed.size())
		for (auto it = baselines.begin(); it != baselines.end();) {
			if (std::binary_search(listed.begin(), listed.end(), it->first)) {
				++it;
				continue;
			}
			changes.gone.insert(it->first);
			it = baselines.erase(it);
		}
	return out;
}

Pending::Starts Pending::starts_of(std::time_t t, int month_start_day)
{
	Starts starts;
	for (Level level : {Level::hour, Level::day, Level::month})
		starts[static_cast<std::size_t>(level)] = bucket_start(level, t, month_start_day);
	return starts;
}

void Pending::add(const Starts &starts, const std::vector<Delta> &deltas)
{
	for (const Delta &d : deltas) {
		if (d.moved == Counters{} && d.conn == 0)
			continue; /* present and silent */
		if (spans_.empty() || spans_.back().starts != starts)
			spans_.push_back({starts, {}});
		Row &r = spans_.back().rows[d.mac];
		r.ip = d.ip;
		r.c += d.moved;
		r.conn = std::max(r.conn, d.conn);
	}
}

void Pending::clear()
{
	spans_.clear();
	baselines_.changed.clear();
	baselines_.gone.clear();
}

Result<Store> Store::open(Db db, Db::Mode mode)
{
	if (mode == Db::Mode::read_write) {
		if (auto st = migrate(db); !st)
			return Failure{st.error()};
		return Store(std::move(db), true);
	}
	/* A file written before the IPv6 share: its buckets read with none. */
	auto v6 = has_column(db, "traffic", "up6_bytes");
	if (!v6)
		return Failure{v6.error()};
	return Store(std::move(db), *v6);
}

Result<Db::Stmt *> Store::statement(std::optional<Db::Stmt> &slot, std::string_view sql)
{
	if (!slot) {
		auto st = db_.prepare(sql);
		if (!st)
			return Failure{st.error()};
		slot.emplace(std::move(*st));
	}
	return &*slot;
}

Status Store::write(const Pending &pending, const Baselines &baselines, std::time_t now,
		    int month_start_day, const Retention &keep,
		    const std::function<Status(Transaction &)> &also)
{
	auto add = statement(add_, add_sql);
	auto save = statement(save_, "INSERT OR REPLACE INTO baseline (mac, up_bytes, up_pkts, down_bytes,"
				     " down_pkts, up6_bytes, down6_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
	auto drop = statement(drop_, "DELETE FROM baseline WHERE mac = ?1");
	auto prune = statement(prune_, "DELETE FROM traffic WHERE level = ?1 AND start < ?2");
	for (auto *st : {&add, &save, &drop, &prune})
		if (!*st)
			return Failure{st->error()};
	Transaction tx(db_);
	if (!tx.began())
		return Failure{db_.path() + ": cannot begin a transaction"};
	for (const Pending::Span &span : pending.spans_)
		for (Level level : {Level::hour, Level::day, Level::month})
			for (const auto &[mac, r] : span.rows) {
				(*add)->bind(1, static_cast<std::int64_t>(level))
					.bind(2, static_cast<std::int64_t>(
							 span.starts[static_cast<std::size_t>(level)]))
					.bind(3, mac.str())
					.bind(4, r.ip.str())
					.bind(5, i64(r.c.up_bytes))
					.bind(6, i64(r.c.up_pkts))
					.bind(7, i64(r.c.down_bytes))
					.bind(8, i64(r.c.down_pkts))
					.bind(9, static_cast<std::int64_t>(r.conn))
					.bind(10, i64(r.c.up6_bytes))
					.bind(11, i64(r.c.down6_bytes));
				if (auto st = (*add)->run(); !st)
					return st;
			}
	/* Gone and back since the last write: saved again below. */
	for (const EtherAddr &mac : pending.baselines_.gone)
		if (!baselines.contains(mac))
			if (auto st = (*drop)->bind(1, mac.str()).run(); !st)
				return st;
	for (const EtherAddr &mac : pending.baselines_.changed) {
		auto it = baselines.find(mac);
		if (it == baselines.end())
			continue; /* changed, then gone */
		const Counters &c = it->second.c;
		(*save)->bind(1, mac.str())
			.bind(2, i64(c.up_bytes))
			.bind(3, i64(c.up_pkts))
			.bind(4, i64(c.down_bytes))
			.bind(5, i64(c.down_pkts))
			.bind(6, i64(c.up6_bytes))
			.bind(7, i64(c.down6_bytes));
		if (auto st = (*save)->run(); !st)
			return st;
	}
	const std::array<std::pair<Level, int>, 3> kept = {
		{{Level::hour, keep.hours}, {Level::day, keep.days}, {Level::month, keep.months}}};
	for (auto [level, n] : kept) {
		std::time_t oldest = bucket_back(level, now, n - 1, month_start_day);
		(*prune)->bind(1, static_cast<std::int64_t>(level)).bind(2, static_cast<std::int64_t>(oldest));
		if (auto st = (*prune)->run(); !st)
			return st;
	}
	if (also)
		if (auto st = also(tx); !st)
			return st;
	return tx.commit();
}

Status Store::record(std::time_t now, const std::vector<Delta> &deltas,
		     const Baselines &baselines, int month_start_day, const Retention &keep)
{
	Pending one;
	one.add(Pending::starts_of(now, month_start_day), deltas);
	for (const auto &[mac, c] : baselines)
		one.baselines().changed.insert(mac);
	return write(one, baselines, now, month_start_day, keep);
}

Result<Baselines> Store::baselines()
{
	auto q = db_.prepare(v6_ ? "SELECT mac, up_bytes, up_pkts, down_bytes, down_pkts,"
				   " up6_bytes, down6_bytes, up6_bytes IS NOT NULL FROM baseline"
				 : "SELECT mac, up_bytes, up_pkts, down_bytes, down_pkts, 0, 0, 0"
				   " FROM baseline");
	if (!q)
		return Failure{q.error()};
	Baselines out;
	auto st = q->each([&](const Db::Stmt &r) {
		auto mac = EtherAddr::parse_colon(r.text(0));
		if (!mac)
			return;
		out[*mac] = {{u64(r.int64(1)), u64(r.int64(2)), u64(r.int64(3)), u64(r.int64(4)),
			      u64(r.int64(5)), u64(r.int64(6))},
			     r.int64(7) != 0};
	});
	if (!st)
		return Failure{st.error()};
	return out;
}

Result<std::vector<Bucket>> Store::query(const Query &query)
{
	auto q = db_.prepare(
		std::string("SELECT start, mac, ip, up_bytes, up_pkts, down_bytes, down_pkts, conn, ") +
		(v6_ ? "up6_bytes, down6_bytes" : "0, 0") +
		" FROM traffic WHERE level = ?1 AND start >= ?2 AND start < ?3 AND (?4 = '' OR mac = ?4)"
		" ORDER BY start, mac");
	if (!q)
		return Failure{q.error()};
	q->bind(1, static_cast<std::int64_t>(query.level))
		/* Open ends as 64-bit bounds: in a 32-bit time_t they would wrap (until to -1). */
		.bind(2, query.since ? static_cast<std::int64_t>(*query.since) : INT64_MIN)
		.bind(3, query.until ? static_cast<std::int64_t>(*query.until) : INT64_MAX)
		.bind(4, query.mac ? query.mac->str() : std::string());
	std::vector<Bucket> out;
	auto st = q->each([&](const Db::Stmt &r) {
		Bucket b;
		b.start = static_cast<std::time_t>(r.int64(0));
		b.mac = EtherAddr::parse_colon(r.text(1)).value_or(EtherAddr());
		b.ip = Ipv4Addr::parse(r.text(2)).value_or(Ipv4Addr());
		b.c = {u64(r.int64(3)), u64(r.int64(4)), u64(r.int64(5)), u64(r.int64(6)),
		       u64(r.int64(8)), u64(r.int64(9))};
		b.conn = static_cast<std::uint32_t>(r.int64(7));
		out.push_back(b);
	});
	if (!st)
		return Failure{st.error()};
	return out;
}

} // namespace hmctl
