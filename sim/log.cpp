// SPDX-License-Identifier: GPL-2.0
//
// log.cpp - printk into a record list, and net_ratelimit.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace sim {
namespace {

// KERN_DEFAULT messages land at the console's default level, 4 (warning).
constexpr int kDefaultLevel = 4;

struct Log {
	std::mutex m;
	std::vector<LogRecord> records;
	std::atomic<bool> ratelimit_allow{true};
};

Log &klog()
{
	static Log *l = new Log;
	return *l;
}

} // namespace

void detail::log_reset()
{
	Log &l = klog();
	std::lock_guard<std::mutex> g(l.m);
	l.records.clear();
	l.ratelimit_allow = true;
}

std::vector<LogRecord> dmesg()
{
	Log &l = klog();
	std::lock_guard<std::mutex> g(l.m);
	std::vector<LogRecord> out;
	out.swap(l.records);
	return out;
}

void set_ratelimit(bool allow)
{
	klog().ratelimit_allow = allow;
}

} // namespace sim

void hm_printk(int level, const char *fmt, ...)
{
	using namespace sim;
	std::va_list ap, ap2;
	va_start(ap, fmt);
	va_copy(ap2, ap);
	const int n = std::vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	std::string text;
	if (n > 0) {
		text.resize(static_cast<std::size_t>(n) + 1);
		std::vsnprintf(text.data(), text.size(), fmt, ap2);
		text.resize(static_cast<std::size_t>(n));
	}
	va_end(ap2);
	const detail::Context &c = detail::context();
	Log &l = klog();
	std::lock_guard<std::mutex> g(l.m);
	l.records.push_back({level == HM_LOG_DEFAULT ? kDefaultLevel : level, std::move(text),
			     c.lock_held, c.softirq > 0});
}

int hm_net_ratelimit(void)
{
	return sim::klog().ratelimit_allow ? 1 : 0;
}
