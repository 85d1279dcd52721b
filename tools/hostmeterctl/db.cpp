// SPDX-License-Identifier: GPL-2.0
#include "db.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "fd.h"

namespace hmctl {
namespace {

/* A collector's write holds the lock for milliseconds; a reader waits that long. */
constexpr int busy_timeout_ms = 5000;

Status sync_path(const std::string &path, int flags)
{
	UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
	if (!fd || ::fsync(fd.get()) != 0)
		return Failure{path + ": cannot sync: " + std::strerror(errno)};
	return ok();
}

std::string dir_of(const std::string &path)
{
	auto slash = path.rfind('/');
	if (slash == path.npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

/* Copies src into dst, page by page, in one go. */
bool backup(sqlite3 *dst, sqlite3 *src)
{
	sqlite3_backup *b = sqlite3_backup_init(dst, "main", src, "main");
	if (!b)
		return false;
	int rc = sqlite3_backup_step(b, -1);
	sqlite3_backup_finish(b);
	return rc == SQLITE_DONE;
}

} // namespace

void Db::Close::operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
void Db::Stmt::Finalize::operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }

Failure Db::failure(std::string_view what) const
{
	return Failure{path_ + ": " + std::string(what) + ": " + sqlite3_errmsg(db_.get())};
}

Result<Db> Db::open(const std::string &path, Mode mode)
{
	sqlite3 *raw = nullptr;
	int flags = mode == Mode::read_only ? SQLITE_OPEN_READONLY
					    : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
	int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
	Db db(raw, path);
	if (rc != SQLITE_OK)
		return db.failure("cannot open the database");
	sqlite3_busy_timeout(raw, busy_timeout_ms);
	return db;
}

Status Db::exec(std::string_view sql)
{
	std::string text(sql);
	if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
		return failure(text.substr(0, text.find(' ')));
	return ok();
}

Result<Db::Stmt> Db::prepare(std::string_view sql)
{
	sqlite3_stmt *s = nullptr;
	if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
	    SQLITE_OK)
		return failure("cannot prepare a statement");
	return Stmt(db_.get(), s);
}

Db::Stmt &Db::Stmt::bind(int i, std::int64_t v)
{
	sqlite3_bind_int64(s_.get(), i, v);
	return *this;
}

Db::Stmt &Db::Stmt::bind(int i, std::string_view v)
{
	sqlite3_bind_text(s_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
	return *this;
}

Result<bool> Db::Stmt::step()
{
	int rc = sqlite3_step(s_.get());
	if (rc == SQLITE_ROW)
		return true;
	if (rc == SQLITE_DONE)
		return false;
	return Failure{std::string("database: ") + sqlite3_errmsg(db_)};
}

Status Db::Stmt::run()
{
	for (;;) {
		auto row = step();
		if (!row) {
			reset(); /* usable again: the store keeps its statements */
			return Failure{row.error()};
		}
		if (!*row)
			break;
	}
	reset();
	return ok();
}

Status Db::Stmt::each(const std::function<void(const Stmt &)> &row)
{
	for (;;) {
		auto more = step();
		if (!more)
			return Failure{more.error()};
		if (!*more)
			return ok();
		row(*this);
	}
}

void Db::Stmt::reset()
{
	sqlite3_reset(s_.get());
	sqlite3_clear_bindings(s_.get());
}

std::int64_t Db::Stmt::int64(int col) const { return sqlite3_column_int64(s_.get(), col); }

std::string Db::Stmt::text(int col) const
{
	const unsigned char *t = sqlite3_column_text(s_.get(), col);
	return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
}

Status Db::commit_to(const std::string &path, const std::function<void()> &before_rename)
{
	std::string tmp = path + ".new";
	::unlink(tmp.c_str());
	{
		auto out = Db::open(tmp);
		if (!out)
			return Failure{out.error()};
		if (!backup(out->db_.get(), db_.get()))
			return out->failure("cannot write the copy");
		/* The copy stands alone on flash: no write-ahead log beside it. */
		if (auto st = out->exec("PRAGMA journal_mode=DELETE"); !st)
			return st;
	}
	if (auto st = sync_path(tmp, O_RDONLY); !st)
		return st;
	if (before_rename)
		before_rename();
	if (::rename(tmp.c_str(), path.c_str()) != 0)
		return Failure{path + ": cannot rename " + tmp + " over it: " + std::strerror(errno)};
	return sync_path(dir_of(path), O_RDONLY | O_DIRECTORY);
}

Status Db::restore_from(const std::string &path)
{
	auto in = Db::open(path, Mode::read_only);
	if (!in)
		return Failure{in.error()};
	if (!backup(db_.get(), in->db_.get()))
		return failure("cannot restore from " + path);
	return ok();
}

} // namespace hmctl
