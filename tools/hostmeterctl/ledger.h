// SPDX-License-Identifier: GPL-2.0
/*
 * The ledger of the allowances: per target (a station's address,
 * group:NAME or unknown) its use in the current and the last period and
 * the bonus of the current one, kept in the history's database. It takes
 * the same per-station deltas as the buckets and is written in the same
 * transaction as their baselines: a collector killed at any point leaves
 * both or neither, so no use is lost or counted twice.
 */
#ifndef HOSTMETERCTL_LEDGER_H
#define HOSTMETERCTL_LEDGER_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "period.h"
#include "store.h"

namespace hmctl {

struct Use {
	std::uint64_t down_bytes = 0;
	std::uint64_t up_bytes = 0;

	std::uint64_t total() const { return down_bytes + up_bytes; }
	bool operator==(const Use &) const = default;
	Use &operator+=(const Use &o)
	{
		down_bytes += o.down_bytes;
		up_bytes += o.up_bytes;
		return *this;
	}
};

struct Account {
	Period period; /* not known: begun before the clock was set */
	Use current;
	std::uint64_t bonus = 0; /* extra allowance for the current period */
	Period last_period;
	Use last;

	bool operator==(const Account &) const = default;
};

/*
 * The account at now under rule. Past its period's end, the use moves to
 * last (only when the new period follows it: after a longer silence the
 * last period used nothing) and the bonus goes. No period ends while the
 * clock is not set: before the sane floor, or set back before the period's
 * start (a clock at the build date), the use goes on into the current
 * period; an account begun then takes the period that holds the first sane
 * time, keeping its use. A rule changed within a period takes effect at
 * once, keeping the use.
 */
Account roll(Account a, const PeriodRule &rule, std::time_t now);

/* The targets a station's bytes count for: its own, its group's, unknown. */
using TargetsOf = std::function<void(const EtherAddr &, std::vector<std::string> &)>;

/* What the reads since the last write moved, per target. */
class Charges {
public:
	void add(const std::vector<Delta> &deltas, const TargetsOf &targets_of);
	void add(const std::string &target, const Use &use) { use_[target] += use; }
	const std::map<std::string, Use, std::less<>> &use() const { return use_; }
	bool empty() const { return use_.empty(); }
	void clear() { use_.clear(); }

private:
	std::map<std::string, Use, std::less<>> use_;
};

/* The period rule of each target that has an allowance. */
using Rules = std::map<std::string, PeriodRule, std::less<>>;

class Ledger {
public:
	explicit Ledger(Db &db) : db_(&db) {}

	/*
	 * In the caller's transaction (Store::write's): every target of rules
	 * rolled to now, then charged. Targets without a rule are not kept.
	 */
	Status charge(Transaction &tx, const Charges &charges, const Rules &rules, std::time_t now);
	/*
	 * Each read's charges, at once and in a transaction of their own, so
	 * that the allowances act on use a read old, not a write old; they wait
	 * beside the accounts until the write that saves the baselines they
	 * came from takes them in (fold). A collector that starts drops what
	 * waits (drop_pending): its reads will be counted again from the
	 * baselines saved. Each waits with the period it was read in (at now,
	 * under rules), so that a read before a reset never counts after it.
	 */
	Status pend(const Charges &charges, const Rules &rules, std::time_t now);
	Status fold(Transaction &tx, const Rules &rules, std::time_t now);
	Status drop_pending();
	/* The accounts at now with what waits charged: what the allowances act on. */
	Result<std::map<std::string, Account, std::less<>>> accounts_now(const Rules &rules, std::time_t now);
	/*
	 * The allowance each of the module's pools was last set for, by
	 * whoever set it (the collector or a command): a change of limit or
	 * bonus moves the pool by as much once, whoever notices it.
	 */
	using Reflected = std::map<std::string, std::uint64_t, std::less<>>;
	Result<Reflected> reflected();
	Status save_reflected(const Reflected &r);
	/* The current period starts again from nothing, its bonus gone. */
	Status reset(std::string_view target, const PeriodRule &rule, std::time_t now);
	/* bytes more for the target's current period, rolled to now first. */
	Status add_bonus(std::string_view target, std::uint64_t bytes, const PeriodRule &rule, std::time_t now);
	Status forget(std::string_view target); /* its account and what waits */

	/* As last written: roll() one to show it at another time. */
	Result<std::optional<Account>> account(std::string_view target);
	Result<std::map<std::string, Account, std::less<>>> accounts();

private:
	/* The target's rows of one of the ledger's tables, in the caller's transaction. */
	Status drop_rows(std::string_view table, std::string_view target);
	struct Waiting {
		std::string target;
		std::time_t start; /* of the period it was read in; 0: the clock was not set */
		Use use;
	};
	Result<std::vector<Waiting>> pending();
	/* The accounts of rules at now, with what waits charged to its period. */
	Result<std::map<std::string, Account, std::less<>>> with_pending(const Rules &rules, std::time_t now,
									std::map<std::string, Account, std::less<>> *stored);
	Status save(std::string_view target, const Account &a);
	Db *db_;
};

} // namespace hmctl

#endif
