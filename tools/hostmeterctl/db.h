// SPDX-License-Identifier: GPL-2.0
/* The one wrapper around SQLite: a connection, its statements, and copies to files. */
#ifndef HOSTMETERCTL_DB_H
#define HOSTMETERCTL_DB_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hmctl {

class Db {
public:
	enum class Mode { read_write, read_only };

	class Stmt {
	public:
		/* Parameters count from 1, as in SQL's ?1. */
		Stmt &bind(int i, std::int64_t v);
		Stmt &bind(int i, std::string_view v);
		/* true: a row is there to read; false: done. */
		Result<bool> step();
		Status run(); /* step to the end */
		/* Steps to the end, handing each row to row. */
		Status each(const std::function<void(const Stmt &)> &row);
		void reset();
		std::int64_t int64(int col) const;
		std::string text(int col) const;

	private:
		friend class Db;
		struct Finalize {
			void operator()(sqlite3_stmt *s) const;
		};
		Stmt(sqlite3 *db, sqlite3_stmt *s) : db_(db), s_(s) {}
		sqlite3 *db_;
		std::unique_ptr<sqlite3_stmt, Finalize> s_;
	};

	/* Creates the file when writing; waits for a writer up to a few seconds. */
	static Result<Db> open(const std::string &path, Mode mode = Mode::read_write);

	Status exec(std::string_view sql);
	Result<Stmt> prepare(std::string_view sql);

	/*
	 * The whole database into a new file at path, safely: written beside
	 * it, synced, renamed over it, the directory synced. A crash at any
	 * point leaves either the old file or the new one at path, never a
	 * part. before_rename runs between the write and the rename (tests).
	 */
	Status commit_to(const std::string &path, const std::function<void()> &before_rename = {});
	/* Replaces this database's content with the file's. */
	Status restore_from(const std::string &path);

	const std::string &path() const { return path_; }

private:
	struct Close {
		void operator()(sqlite3 *db) const;
	};
	Db(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
	Failure failure(std::string_view what) const;

	std::unique_ptr<sqlite3, Close> db_;
	std::string path_;
};

/* One transaction, rolled back unless commit() was called. */
class Transaction {
public:
	explicit Transaction(Db &db) : db_(db) { began_ = static_cast<bool>(db_.exec("BEGIN IMMEDIATE")); }
	Transaction(const Transaction &) = delete;
	Transaction &operator=(const Transaction &) = delete;
	~Transaction()
	{
		if (began_)
			(void)db_.exec("ROLLBACK");
	}
	bool began() const { return began_; }
	Status commit()
	{
		began_ = false;
		return db_.exec("COMMIT");
	}

private:
	Db &db_;
	bool began_ = false;
};

} // namespace hmctl

#endif
