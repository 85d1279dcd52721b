// SPDX-License-Identifier: GPL-2.0
//
// procfs.cpp - /proc entries, open files, and seq_file.
//
// seq_read as the kernel has it (6.x's seq_read_iter): a read first hands
// out what the last one left in the buffer; then it calls start at the
// position where the last read ended, and show and next for as many
// records as fit the buffer (a page at first), and stop, before it copies
// anything. A first record that does not fit is thrown away and produced
// again, from start, with twice the buffer. A single_open() file is one
// record. A read or seek at a position other than where the last read
// ended produces the records again up to that position (traverse).
#include <atomic>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal.h"

struct hm_proc_entry {
	std::string name;
	hm_u16 mode = 0;
	const hm_proc_ops *ops = nullptr;
	// Operations hold it shared; removal takes it exclusively to wait
	// for them, then no new one starts.
	std::shared_mutex in_use;
	std::atomic<bool> removed{false};
};

struct hm_seq {
	const hm_seq_ops *ops = nullptr;
	hm_show_fn show = nullptr;	// a single_open() file's
	void *priv = nullptr;		// an iterator's private pointer
	std::string buf;		// the produced text
	std::size_t size = 0;		// the buffer that show writes into
	bool overflow = false;
	std::size_t from = 0;		// next byte of buf to hand out
	std::size_t count = 0;		// bytes of buf still to hand out
	long long index = 0;		// the position start is called with
	long long read_pos = 0;
	hm_file *file = nullptr;
};

struct hm_inode {
	hm_proc_entry *pde = nullptr;
};

struct hm_file {
	hm_seq *seq = nullptr;		// private_data of a single_open file
	long long pos = 0;		// f_pos
	unsigned show_calls = 0;
};

namespace sim {
namespace {

constexpr std::size_t kPageSize = 4096;
// seq_buf_alloc() gives up long before this; a show that keeps
// overflowing ends the read with -ENOMEM.
constexpr std::size_t kSeqMax = std::size_t{1} << 30;
constexpr hm_u16 kModeRegular = 0100000;	// S_IFREG
constexpr hm_u16 kModeDefault = 0444;
constexpr int kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2;
constexpr const char *kProcPrefix = "/proc/";

struct Procfs {
	std::mutex m;
	std::map<std::string, std::shared_ptr<hm_proc_entry>> entries;
	std::set<std::string> fail;
};

Procfs &pfs()
{
	static Procfs *p = new Procfs;
	return *p;
}

// Appends to the seq buffer as seq_puts/seq_printf do: a piece fits only
// if it leaves room in the buffer; otherwise the buffer is marked full
// and show's output will be produced again.
void seq_append(hm_seq *s, const char *text, std::size_t len)
{
	if (s->overflow || s->buf.size() + len >= s->size) {
		s->overflow = true;
		return;
	}
	s->buf.append(text, len);
}

bool is_err(const void *p)
{
	return reinterpret_cast<std::uintptr_t>(p) >= static_cast<std::uintptr_t>(-4095);
}

int err_of(const void *p)
{
	return static_cast<int>(reinterpret_cast<std::intptr_t>(p));
}

// single_open()'s iterator: one record, SEQ_START_TOKEN.
void *single_start(hm_seq *, long long *pos)
{
	return *pos ? nullptr : reinterpret_cast<void *>(1);
}

void *single_next(hm_seq *, void *, long long *pos)
{
	++*pos;
	return nullptr;
}

void single_stop(hm_seq *, void *) {}

int single_show(hm_seq *s, void *v)
{
	return s->show(s, v);
}

const hm_seq_ops kSingleOps = {single_start, single_next, single_stop, single_show};

void *call_start(hm_seq *s, long long *pos)
{
	detail::CallCheck check("seq_file start");
	return s->ops->start(s, pos);
}

int call_show(hm_seq *s, void *v)
{
	s->file->show_calls++;
	detail::CallCheck check("procfs show");
	return s->ops->show(s, v);
}

void *call_next(hm_seq *s, void *v, long long *pos)
{
	const long long was = *pos;
	void *p;
	{
		detail::CallCheck check("seq_file next");
		p = s->ops->next(s, v, pos);
	}
	if (*pos == was) {
		// 6.x logs "buggy .next function" and moves on by one.
		detail::report("seq_file next did not move the position on");
		++*pos;
	}
	return p;
}

void call_stop(hm_seq *s, void *v)
{
	detail::CallCheck check("seq_file stop");
	s->ops->stop(s, v);
}

void clear_buf(hm_seq *s)
{
	s->buf.clear();
	s->overflow = false;
}

// The buffer doubles; false past what seq_buf_alloc() would give.
bool grow(hm_seq *s)
{
	clear_buf(s);
	if (s->size >= kSeqMax)
		return false;
	s->size *= 2;
	return true;
}

// Positions the seq state at `offset` of the records produced afresh.
int traverse(hm_file *f, long long offset)
{
	hm_seq *s = f->seq;
	for (;;) {
		long long pos = 0;
		int err = 0;
		s->index = 0;
		s->count = 0;
		s->from = 0;
		if (!offset)
			return 0;
		if (!s->size)
			s->size = kPageSize;
		clear_buf(s);
		void *p = call_start(s, &s->index);
		bool overflowed = false;
		while (p) {
			if (is_err(p)) {
				err = err_of(p);
				break;
			}
			err = call_show(s, p);
			if (err < 0)
				break;
			if (err) {
				err = 0;
				clear_buf(s);
			}
			if (s->overflow) {
				overflowed = true;
				break;
			}
			p = call_next(s, p, &s->index);
			const auto len = static_cast<long long>(s->buf.size());
			if (pos + len > offset) {
				s->from = static_cast<std::size_t>(offset - pos);
				s->count = s->buf.size() - s->from;
				break;
			}
			pos += len;
			clear_buf(s);
			if (pos == offset)
				break;
		}
		call_stop(s, p);
		if (!overflowed)
			return err;
		if (!grow(s))
			return -detail::kENOMEM;
	}
}

} // namespace

struct File::Impl {
	std::mutex m;
	std::shared_ptr<hm_proc_entry> pde;
	hm_inode inode;
	hm_file file;
};

namespace {

// An operation on an open file: the entry held in use, or -EIO once it
// has been removed.
class Use {
public:
	explicit Use(hm_proc_entry &e) : lock_(e.in_use)
	{
		gone_ = e.removed.load();
	}
	bool gone() const { return gone_; }

private:
	std::shared_lock<std::shared_mutex> lock_;
	bool gone_;
};

} // namespace

void detail::procfs_check()
{
	std::vector<std::string> names;
	{
		std::lock_guard<std::mutex> l(pfs().m);
		for (const auto &[name, e] : pfs().entries)
			names.push_back(name);
	}
	for (const auto &n : names)
		report("procfs file " + n + " still present after unload");
}

void detail::procfs_cleanup()
{
	std::map<std::string, std::shared_ptr<hm_proc_entry>> gone;
	{
		std::lock_guard<std::mutex> l(pfs().m);
		gone.swap(pfs().entries);
	}
	for (auto &[name, e] : gone) {
		std::unique_lock<std::shared_mutex> l(e->in_use);
		e->removed = true;
	}
}

namespace {
std::atomic<bool> seq_read_4_4{false};
} // namespace

void legacy_seq_read(bool on)
{
	seq_read_4_4 = on;
}

void detail::procfs_reset()
{
	seq_read_4_4 = false;
	procfs_cleanup();
	std::lock_guard<std::mutex> l(pfs().m);
	pfs().fail.clear();
}

void fail_proc(const std::string &name)
{
	std::lock_guard<std::mutex> l(pfs().m);
	pfs().fail.insert(name);
}

bool proc_exists(const std::string &name)
{
	std::lock_guard<std::mutex> l(pfs().m);
	return pfs().entries.count(name) != 0;
}

File::~File()
{
	close();
}

int File::open(const std::string &path)
{
	close();
	const std::string prefix(kProcPrefix);
	if (path.compare(0, prefix.size(), prefix) != 0)
		return -detail::kENOENT;
	std::shared_ptr<hm_proc_entry> pde;
	{
		std::lock_guard<std::mutex> l(pfs().m);
		auto it = pfs().entries.find(path.substr(prefix.size()));
		if (it == pfs().entries.end())
			return -detail::kENOENT;
		pde = it->second;
	}
	auto impl = std::make_unique<Impl>();
	impl->pde = pde;
	impl->inode.pde = pde.get();
	{
		Use use(*pde);
		if (use.gone())
			return -detail::kENOENT;
		if (pde->ops->seq_ops) {
			// seq_open(): the file's own seq state, private NULL.
			impl->file.seq = new hm_seq;
			impl->file.seq->ops = pde->ops->seq_ops;
		} else if (pde->ops->open) {
			int rc;
			{
				detail::CallCheck check("procfs open");
				rc = pde->ops->open(&impl->inode, &impl->file);
			}
			if (rc) {
				delete impl->file.seq;
				return rc;
			}
		}
	}
	if (impl->file.seq)
		impl->file.seq->file = &impl->file;
	impl_ = impl.release();
	return 0;
}

long File::read(std::size_t n, std::string &out)
{
	if (!impl_)
		return -9;	// EBADF
	std::lock_guard<std::mutex> g(impl_->m);
	Use use(*impl_->pde);
	if (use.gone())
		return -detail::kEIO;
	hm_file *f = &impl_->file;
	hm_seq *s = f->seq;
	if (!s)
		return -detail::kEINVAL;
	if (!n)
		return 0;
	if (f->pos != s->read_pos) {
		if (const int err = traverse(f, f->pos)) {
			s->read_pos = 0;
			s->index = 0;
			s->count = 0;
			return err;
		}
		s->read_pos = f->pos;
	}
	if (!s->size)
		s->size = kPageSize;
	std::size_t copied = 0;
	int err = 0;
	auto done = [&]() -> long {
		if (!copied)
			return err;
		f->pos += static_cast<long long>(copied);
		s->read_pos += static_cast<long long>(copied);
		return static_cast<long>(copied);
	};
	// What the last read left first.
	if (s->count) {
		const std::size_t take = std::min(n, s->count);
		out.append(s->buf, s->from, take);
		s->from += take;
		s->count -= take;
		copied += take;
		if (s->count || copied == n)
			return done();
	}
	// One non-empty record in the buffer, which grows until it fits.
	s->from = 0;
	clear_buf(s);
	void *p = call_start(s, &s->index);
	for (;;) {
		if (!p || is_err(p)) {
			if (p)
				err = err_of(p);
			call_stop(s, p);
			clear_buf(s);
			return done();
		}
		err = call_show(s, p);
		if (err < 0) {
			call_stop(s, p);
			clear_buf(s);
			return done();
		}
		if (err)
			clear_buf(s);
		if (s->buf.empty() && !s->overflow) {
			p = call_next(s, p, &s->index);
			continue;
		}
		if (!s->overflow)
			break;
		call_stop(s, p);
		if (!grow(s)) {
			err = -detail::kENOMEM;
			return done();
		}
		p = call_start(s, &s->index);
	}
	err = 0;
	if (seq_read_4_4) {
		// 4.4's seq_read: more records only while the reader wants more,
		// a position from next() kept only for a record shown; then the
		// last shown record's position, moved on by one once all its
		// bytes are copied.
		long long pos = s->index;
		while (s->buf.size() < n - copied) {
			const std::size_t offs = s->buf.size();
			long long next = pos;
			p = call_next(s, p, &next);
			if (!p || is_err(p))
				break;
			const int e = call_show(s, p);
			if (e || s->overflow) {
				s->buf.resize(offs);
				s->overflow = false;
				if (e <= 0)
					break;
			}
			pos = next;
		}
		call_stop(s, p);
		const std::size_t take = std::min(n - copied, s->buf.size());
		out.append(s->buf, 0, take);
		s->from = take;
		s->count = s->buf.size() - take;
		copied += take;
		s->index = s->count ? pos : pos + 1;
		return done();
	}
	// More records while they fit and the reader wants more.
	for (;;) {
		const std::size_t offs = s->buf.size();
		p = call_next(s, p, &s->index);
		if (!p || is_err(p))
			break;
		if (s->buf.size() >= n - copied)
			break;
		const int e = call_show(s, p);
		if (e > 0) {
			s->buf.resize(offs);
		} else if (e || s->overflow) {
			s->buf.resize(offs);
			s->overflow = false;
			break;
		}
	}
	call_stop(s, p);
	const std::size_t take = std::min(n - copied, s->buf.size());
	out.append(s->buf, 0, take);
	s->from = take;
	s->count = s->buf.size() - take;
	copied += take;
	return done();
}

namespace {

long write_through(std::mutex &m, hm_proc_entry &pde, hm_file &file,
		   const std::string &bytes, std::size_t n)
{
	std::lock_guard<std::mutex> g(m);
	Use use(pde);
	if (use.gone())
		return -detail::kEIO;
	const hm_proc_ops *ops = pde.ops;
	if (!ops->write)
		return -detail::kEIO;	// proc_reg_write without a write op
	// vfs_write() caps every write at MAX_RW_COUNT.
	n = std::min<std::size_t>(n, 0x7ffff000);
	detail::UserBuffer user(bytes, n);
	if (!user.ok())
		return -detail::kENOMEM;
	long long pos = file.pos;
	long rc;
	{
		detail::CallCheck check("procfs write");
		rc = ops->write(&file, user.ptr(), n, &pos);
	}
	if (rc >= 0)
		file.pos = pos;
	return rc;
}

} // namespace

long File::write(const std::string &bytes)
{
	if (!impl_)
		return -9;
	return write_through(impl_->m, *impl_->pde, impl_->file, bytes,
			     bytes.size());
}

long File::write_fault(std::size_t n, std::size_t readable)
{
	if (!impl_)
		return -9;
	return write_through(impl_->m, *impl_->pde, impl_->file,
			     std::string(std::min(n, readable), '\0'), n);
}

long long File::lseek(long long offset, int whence)
{
	if (!impl_)
		return -9;
	std::lock_guard<std::mutex> g(impl_->m);
	Use use(*impl_->pde);
	if (use.gone())
		return -detail::kEIO;
	hm_file *f = &impl_->file;
	if (impl_->pde->ops->seq_ops)
		return -detail::kESPIPE;	// nonseekable_open()
	if (!impl_->pde->ops->seq_lseek) {
		// default_llseek; a proc file's size is 0.
		long long to;
		if (whence == kSeekSet)
			to = offset;
		else if (whence == kSeekCur)
			to = f->pos + offset;
		else if (whence == kSeekEnd)
			to = offset;
		else
			return -detail::kEINVAL;
		if (to < 0)
			return -detail::kEINVAL;
		f->pos = to;
		return to;
	}
	hm_seq *s = f->seq;
	if (!s)
		return -detail::kEINVAL;
	if (whence == kSeekCur)
		offset += f->pos;
	else if (whence != kSeekSet)
		return -detail::kEINVAL;
	if (offset < 0)
		return -detail::kEINVAL;
	if (offset != s->read_pos) {
		if (const int err = traverse(f, offset)) {
			f->pos = 0;
			s->read_pos = 0;
			s->index = 0;
			s->count = 0;
			return err;
		}
		s->read_pos = offset;
	}
	f->pos = offset;
	return offset;
}

void File::close()
{
	if (!impl_)
		return;
	// seq_release or single_release: what they free is the sim's own.
	delete impl_->file.seq;
	delete impl_;
	impl_ = nullptr;
}

unsigned File::show_calls() const
{
	return impl_ ? impl_->file.show_calls : 0;
}

std::size_t File::buffer_size() const
{
	return impl_ && impl_->file.seq ? impl_->file.seq->size : 0;
}

ReadResult cat(const std::string &path, std::size_t chunk)
{
	ReadResult r;
	File f;
	r.rc = f.open(path);
	if (r.rc)
		return r;
	for (;;) {
		const long n = f.read(chunk, r.text);
		if (n < 0)
			r.rc = static_cast<int>(n);
		if (n <= 0)
			break;
	}
	return r;
}

long write(const std::string &path, const std::string &bytes)
{
	File f;
	if (const int rc = f.open(path))
		return rc;
	return f.write(bytes);
}

long write_fault(const std::string &path, std::size_t n, std::size_t readable)
{
	File f;
	if (const int rc = f.open(path))
		return rc;
	return f.write_fault(n, readable);
}

} // namespace sim

using namespace sim;
using namespace sim::detail;

struct hm_proc_entry *hm_proc_create(const char *name, hm_u16 mode,
				     const struct hm_proc_ops *ops)
{
	might_sleep("proc_create_data");
	if (!name || !*name || !ops) {
		report("proc_create_data without a name or operations");
		return nullptr;
	}
	std::lock_guard<std::mutex> l(pfs().m);
	if (pfs().fail.erase(name) || pfs().entries.count(name))
		return nullptr;
	auto e = std::make_shared<hm_proc_entry>();
	e->name = name;
	e->mode = static_cast<hm_u16>(kModeRegular | (mode ? mode : kModeDefault));
	e->ops = ops;
	hm_proc_entry *p = e.get();
	pfs().entries.emplace(name, std::move(e));
	return p;
}

void hm_proc_remove(const char *name)
{
	const bool may_wait = might_sleep("remove_proc_entry");
	std::shared_ptr<hm_proc_entry> e;
	{
		std::lock_guard<std::mutex> l(pfs().m);
		auto it = pfs().entries.find(name ? name : "");
		if (it == pfs().entries.end()) {
			report(std::string("remove_proc_entry of a missing file ") +
			       (name ? name : "(null)"));
			return;
		}
		e = it->second;
		pfs().entries.erase(it);
	}
	if (!may_wait) {
		e->removed = true;
		return;
	}
	// Waits for the operations in progress; later ones see it gone.
	std::unique_lock<std::shared_mutex> l(e->in_use);
	e->removed = true;
}

int hm_single_open(struct hm_file *file, hm_show_fn show, hm_size_t size)
{
	might_sleep("single_open");
	if (file->seq) {
		report("single_open on a file that is already open");
		return -kEBUSY;
	}
	file->seq = new hm_seq;
	file->seq->ops = &kSingleOps;
	file->seq->show = show;
	// single_open_size() starts with the buffer asked for.
	file->seq->size = size > kPageSize ? std::min<std::size_t>(size, kSeqMax) : kPageSize;
	return 0;
}

void hm_seq_puts(struct hm_seq *seq, const char *s)
{
	seq_append(seq, s, std::char_traits<char>::length(s));
}

void hm_seq_printf(struct hm_seq *seq, const char *fmt, ...)
{
	std::va_list ap, ap2;
	va_start(ap, fmt);
	va_copy(ap2, ap);
	const int n = std::vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	if (n >= 0) {
		std::string text(static_cast<std::size_t>(n) + 1, '\0');
		std::vsnprintf(text.data(), text.size(), fmt, ap2);
		seq_append(seq, text.data(), static_cast<std::size_t>(n));
	}
	va_end(ap2);
}

void **hm_seq_private(struct hm_seq *seq)
{
	return &seq->priv;
}
