// SPDX-License-Identifier: GPL-2.0
//
// uaccess.cpp - user buffers and copy_from_user.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"

namespace sim::detail {
namespace {

// Address space reserved per buffer at most; a longer count is never
// copied anyway (kmalloc refuses it first), and its tail reads as
// unreadable like any address outside a buffer.
constexpr std::size_t kMapMax = std::size_t{1} << 30;

struct Region {
	std::size_t size;	// the write's count
	std::string data;	// the readable prefix
};

struct Regions {
	std::mutex m;
	std::map<std::uintptr_t, Region> by_start;
};

Regions &regions()
{
	static Regions *r = new Regions;
	return *r;
}

std::size_t page_size()
{
	static const auto p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	return p;
}

} // namespace

UserBuffer::UserBuffer(const std::string &bytes, std::size_t n)
{
	const std::size_t page = page_size();
	const std::size_t want = std::min(std::max<std::size_t>(n, 1), kMapMax);
	const std::size_t len = (want + page - 1) / page * page;
	// PROT_NONE: the module can reach the bytes through
	// hm_copy_from_user() only.
	void *p = mmap(nullptr, len, PROT_NONE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		return;
	addr_ = p;
	mapped_ = len;
	Regions &r = regions();
	std::lock_guard<std::mutex> l(r.m);
	r.by_start.emplace(reinterpret_cast<std::uintptr_t>(p),
			   Region{n, bytes.substr(0, n)});
}

UserBuffer::~UserBuffer()
{
	if (!addr_)
		return;
	{
		Regions &r = regions();
		std::lock_guard<std::mutex> l(r.m);
		r.by_start.erase(reinterpret_cast<std::uintptr_t>(addr_));
	}
	munmap(addr_, mapped_);
}

} // namespace sim::detail

hm_size_t hm_copy_from_user(void *to, const void __user *from, hm_size_t n)
{
	using namespace sim::detail;
	might_sleep("copy_from_user");
	if (!n)
		return 0;
	const auto addr = reinterpret_cast<std::uintptr_t>(from);
	std::size_t copied = 0;
	{
		Regions &r = regions();
		std::lock_guard<std::mutex> l(r.m);
		auto it = r.by_start.upper_bound(addr);
		if (it != r.by_start.begin()) {
			--it;
			const std::size_t off = addr - it->first;
			const Region &reg = it->second;
			if (off < reg.size && off < reg.data.size()) {
				copied = std::min(n, reg.data.size() - off);
				std::memcpy(to, reg.data.data() + off, copied);
			}
		}
	}
	// As the kernel does: the part that could not be read is zeroed.
	std::memset(static_cast<char *>(to) + copied, 0, n - copied);
	return n - copied;
}
