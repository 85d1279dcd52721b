// SPDX-License-Identifier: GPL-2.0
#include "ledger.h"

#include "limit.h"

namespace hmctl {
namespace {

constexpr std::string_view columns = "target, start, end_, down_bytes, up_bytes, bonus_bytes,"
				     " last_start, last_end, last_down_bytes, last_up_bytes";

std::int64_t i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::uint64_t u64(std::int64_t v) { return static_cast<std::uint64_t>(v); }

Account account_of(const Db::Stmt &q)
{
	Account a;
	a.period = {static_cast<std::time_t>(q.int64(1)), static_cast<std::time_t>(q.int64(2))};
	a.current = {u64(q.int64(3)), u64(q.int64(4))};
	a.bonus = u64(q.int64(5));
	a.last_period = {static_cast<std::time_t>(q.int64(6)), static_cast<std::time_t>(q.int64(7))};
	a.last = {u64(q.int64(8)), u64(q.int64(9))};
	return a;
}

} // namespace

Account roll(Account a, const PeriodRule &rule, std::time_t now)
{
	if (!clock_is_set(now))
		return a;
	const Period p = period_of(rule, now);
	if (!a.period.known() || a.period.holds(now)) {
		a.period = p;
		return a;
	}
	if (now < a.period.end)
		return a; /* set back before the period: not the time yet */
	const bool follows = a.period.end == p.start;
	a.last_period = follows ? a.period : period_of(rule, p.start - 1);
	a.last = follows ? a.current : Use{};
	a.period = p;
	a.current = {};
	a.bonus = 0;
	return a;
}

void Charges::add(const std::vector<Delta> &deltas, const TargetsOf &targets_of)
{
	std::vector<std::string> targets;
	for (const Delta &d : deltas) {
		if (d.moved.down_bytes == 0 && d.moved.up_bytes == 0)
			continue;
		targets.clear();
		targets_of(d.mac, targets);
		for (const std::string &t : targets)
			add(t, {d.moved.down_bytes, d.moved.up_bytes});
	}
}

Status Ledger::save(std::string_view target, const Account &a)
{
	auto q = db_->prepare("INSERT OR REPLACE INTO allowance_use (" + std::string(columns) +
			      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
	if (!q)
		return Failure{q.error()};
	q->bind(1, target)
		.bind(2, static_cast<std::int64_t>(a.period.start))
		.bind(3, static_cast<std::int64_t>(a.period.end))
		.bind(4, i64(a.current.down_bytes))
		.bind(5, i64(a.current.up_bytes))
		.bind(6, i64(a.bonus))
		.bind(7, static_cast<std::int64_t>(a.last_period.start))
		.bind(8, static_cast<std::int64_t>(a.last_period.end))
		.bind(9, i64(a.last.down_bytes))
		.bind(10, i64(a.last.up_bytes));
	return q->run();
}

Status Ledger::charge(Transaction &tx, const Charges &charges, const Rules &rules, std::time_t now)
{
	if (!tx.began())
		return Failure{db_->path() + ": the ledger is written only in a transaction"};
	auto stored = accounts();
	if (!stored)
		return Failure{stored.error()};
	for (const auto &[target, rule] : rules) {
		auto it = stored->find(target);
		const Account was = it == stored->end() ? Account{} : it->second;
		Account a = roll(was, rule, now);
		if (auto c = charges.use().find(target); c != charges.use().end())
			a.current += c->second;
		if (it != stored->end() && a == was)
			continue;
		if (auto st = save(target, a); !st)
			return st;
	}
	return ok();
}

Status Ledger::add_bonus(std::string_view target, std::uint64_t bytes, const PeriodRule &rule, std::time_t now)
{
	Transaction tx(*db_);
	if (!tx.began())
		return Failure{db_->path() + ": cannot begin a transaction"};
	auto stored = account(target);
	if (!stored)
		return Failure{stored.error()};
	Account a = roll(stored->value_or(Account{}), rule, now);
	if (bytes > max_limit_bytes - a.bonus)
		return Failure{"bonus of " + std::to_string(bytes) + " bytes for " + std::string(target) +
			       ": more than " + std::to_string(max_limit_bytes) + " bytes in all"};
	a.bonus += bytes;
	if (auto st = save(target, a); !st)
		return st;
	return tx.commit();
}

Status Ledger::drop_rows(std::string_view table, std::string_view target)
{
	auto q = db_->prepare("DELETE FROM " + std::string(table) + " WHERE target = ?1");
	if (!q)
		return Failure{q.error()};
	q->bind(1, target);
	return q->run();
}

Status Ledger::forget(std::string_view target)
{
	Transaction tx(*db_);
	if (!tx.began())
		return Failure{db_->path() + ": cannot begin a transaction"};
	for (std::string_view table : {"allowance_use", "allowance_pending"})
		if (auto st = drop_rows(table, target); !st)
			return st;
	return tx.commit();
}

Status Ledger::reset(std::string_view target, const PeriodRule &rule, std::time_t now)
{
	Transaction tx(*db_);
	if (!tx.began())
		return Failure{db_->path() + ": cannot begin a transaction"};
	auto stored = account(target);
	if (!stored)
		return Failure{stored.error()};
	Account a = roll(stored->value_or(Account{}), rule, now);
	a.current = {};
	a.bonus = 0;
	if (auto st = save(target, a); !st)
		return st;
	if (auto st = drop_rows("allowance_pending", target); !st)
		return st;
	return tx.commit();
}

Status Ledger::pend(const Charges &charges, const Rules &rules, std::time_t now)
{
	if (charges.empty())
		return ok();
	Transaction tx(*db_);
	if (!tx.began())
		return Failure{db_->path() + ": cannot begin a transaction"};
	auto q = db_->prepare("INSERT INTO allowance_pending (target, start, down_bytes, up_bytes)"
			      " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (target, start) DO UPDATE SET"
			      " down_bytes = down_bytes + excluded.down_bytes,"
			      " up_bytes = up_bytes + excluded.up_bytes");
	if (!q)
		return Failure{q.error()};
	for (const auto &[target, use] : charges.use()) {
		auto rule = rules.find(target);
		const std::time_t start =
			rule != rules.end() && clock_is_set(now) ? period_of(rule->second, now).start : 0;
		q->reset();
		q->bind(1, target)
			.bind(2, static_cast<std::int64_t>(start))
			.bind(3, i64(use.down_bytes))
			.bind(4, i64(use.up_bytes));
		if (auto st = q->run(); !st)
			return st;
	}
	return tx.commit();
}

Result<std::vector<Ledger::Waiting>> Ledger::pending()
{
	auto q = db_->prepare("SELECT target, start, down_bytes, up_bytes FROM allowance_pending");
	if (!q)
		return Failure{q.error()};
	std::vector<Waiting> out;
	for (;;) {
		auto row = q->step();
		if (!row)
			return Failure{row.error()};
		if (!*row)
			return out;
		out.push_back({q->text(0), static_cast<std::time_t>(q->int64(1)),
			       {u64(q->int64(2)), u64(q->int64(3))}});
	}
}

Result<std::map<std::string, Account, std::less<>>>
Ledger::with_pending(const Rules &rules, std::time_t now, std::map<std::string, Account, std::less<>> *stored_out)
{
	auto stored = accounts();
	if (!stored)
		return Failure{stored.error()};
	auto waiting = pending();
	if (!waiting)
		return Failure{waiting.error()};
	std::map<std::string, Account, std::less<>> out;
	for (const auto &[target, rule] : rules) {
		auto it = stored->find(target);
		Account a = it == stored->end() ? Account{} : it->second;
		/* What waits from a period that has ended goes in before the roll takes it to last. */
		for (const Waiting &w : *waiting)
			if (w.target == target && a.period.known() && w.start == a.period.start)
				a.current += w.use;
		const Period was = a.period;
		a = roll(a, rule, now);
		for (const Waiting &w : *waiting)
			if (w.target == target && !(was.known() && w.start == was.start) &&
			    (w.start == 0 || !a.period.known() || w.start == a.period.start))
				a.current += w.use;
		out[target] = a;
	}
	if (stored_out)
		*stored_out = std::move(*stored);
	return out;
}

Status Ledger::fold(Transaction &tx, const Rules &rules, std::time_t now)
{
	if (!tx.began())
		return Failure{db_->path() + ": the ledger is written only in a transaction"};
	std::map<std::string, Account, std::less<>> stored;
	auto now_accounts = with_pending(rules, now, &stored);
	if (!now_accounts)
		return Failure{now_accounts.error()};
	for (const auto &[target, a] : *now_accounts) {
		auto it = stored.find(target);
		if (it != stored.end() && it->second == a)
			continue;
		if (auto st = save(target, a); !st)
			return st;
	}
	return db_->exec("DELETE FROM allowance_pending");
}

Result<Ledger::Reflected> Ledger::reflected()
{
	auto q = db_->prepare("SELECT target, allowed FROM allowance_pool");
	if (!q)
		return Failure{q.error()};
	Reflected out;
	for (;;) {
		auto row = q->step();
		if (!row)
			return Failure{row.error()};
		if (!*row)
			return out;
		out[q->text(0)] = u64(q->int64(1));
	}
}

Status Ledger::save_reflected(const Reflected &r)
{
	Transaction tx(*db_);
	if (!tx.began())
		return Failure{db_->path() + ": cannot begin a transaction"};
	if (auto st = db_->exec("DELETE FROM allowance_pool"); !st)
		return st;
	auto q = db_->prepare("INSERT INTO allowance_pool (target, allowed) VALUES (?1, ?2)");
	if (!q)
		return Failure{q.error()};
	for (const auto &[target, allowed] : r) {
		q->reset();
		q->bind(1, target).bind(2, i64(allowed));
		if (auto st = q->run(); !st)
			return st;
	}
	return tx.commit();
}

Status Ledger::drop_pending()
{
	return db_->exec("DELETE FROM allowance_pending");
}

Result<std::map<std::string, Account, std::less<>>> Ledger::accounts_now(const Rules &rules, std::time_t now)
{
	return with_pending(rules, now, nullptr);
}

Result<std::optional<Account>> Ledger::account(std::string_view target)
{
	auto q = db_->prepare("SELECT " + std::string(columns) + " FROM allowance_use WHERE target = ?1");
	if (!q)
		return Failure{q.error()};
	q->bind(1, target);
	auto row = q->step();
	if (!row)
		return Failure{row.error()};
	if (!*row)
		return std::optional<Account>();
	return std::optional<Account>(account_of(*q));
}

Result<std::map<std::string, Account, std::less<>>> Ledger::accounts()
{
	auto q = db_->prepare("SELECT " + std::string(columns) + " FROM allowance_use");
	if (!q)
		return Failure{q.error()};
	std::map<std::string, Account, std::less<>> out;
	if (auto st = q->each([&](const Db::Stmt &r) { out[r.text(0)] = account_of(r); }); !st)
		return Failure{st.error()};
	return out;
}

} // namespace hmctl
