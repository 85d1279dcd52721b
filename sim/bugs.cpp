// SPDX-License-Identifier: GPL-2.0
//
// bugs.cpp - reports of broken kernel rules.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace sim {
namespace {

struct Bugs {
	std::mutex m;
	std::vector<std::string> all;
	std::function<void(const std::string &)> sink;
};

Bugs &bugs_state()
{
	// Never destroyed: a thread left behind may still report at exit.
	static Bugs *b = new Bugs;
	return *b;
}

} // namespace

void detail::report(const std::string &what)
{
	Bugs &b = bugs_state();
	std::function<void(const std::string &)> sink;
	{
		std::lock_guard<std::mutex> l(b.m);
		b.all.push_back(what);
		sink = b.sink;
	}
	// Outside the lock: the sink may well ask for bugs() itself.
	if (sink)
		sink(what);
}

void detail::bugs_reset()
{
	Bugs &b = bugs_state();
	std::lock_guard<std::mutex> l(b.m);
	b.all.clear();
}

void set_bug_sink(std::function<void(const std::string &)> sink)
{
	Bugs &b = bugs_state();
	std::lock_guard<std::mutex> l(b.m);
	b.sink = std::move(sink);
}

std::vector<std::string> bugs()
{
	Bugs &b = bugs_state();
	std::lock_guard<std::mutex> l(b.m);
	return b.all;
}

std::size_t bug_count()
{
	Bugs &b = bugs_state();
	std::lock_guard<std::mutex> l(b.m);
	return b.all.size();
}

} // namespace sim
