// SPDX-License-Identifier: GPL-2.0
//
// clock.cpp - the wall clock (get_seconds), the sleeping clock, and the
// ticker that moves both in free-running mode.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "internal.h"

namespace sim {
namespace {

struct Clock {
	std::atomic<std::uint32_t> wall{0};
	std::atomic<std::uint64_t> sleep_ms{0};
	// Free-running: the ticker, and the sleepers that wait for it.
	std::mutex m;
	std::condition_variable ticked;
	std::atomic<bool> free{false};
	bool stopping = false;
	std::thread ticker;
};

Clock &clk()
{
	static Clock *c = new Clock;
	return *c;
}

void ticker_loop(Clock &c, unsigned us)
{
	std::unique_lock<std::mutex> l(c.m);
	for (;;) {
		c.ticked.wait_for(l, std::chrono::microseconds(us),
				  [&] { return c.stopping; });
		if (c.stopping)
			return;
		c.wall.fetch_add(1);
		c.sleep_ms.fetch_add(1000);
		c.ticked.notify_all();
	}
}

} // namespace

std::uint64_t detail::sleep_now_ms()
{
	return clk().sleep_ms.load();
}

void detail::tick()
{
	Clock &c = clk();
	std::lock_guard<std::mutex> l(c.m);
	c.wall.fetch_add(1);
	c.sleep_ms.fetch_add(1000);
	c.ticked.notify_all();
}

void detail::sleep_advance(std::uint64_t ms)
{
	clk().sleep_ms.fetch_add(ms);
}

bool detail::free_running()
{
	return clk().free.load();
}

void detail::wait_sleep_clock(std::uint64_t wake_ms, const std::atomic<bool> *stop)
{
	Clock &c = clk();
	std::unique_lock<std::mutex> l(c.m);
	// Leaving free-running mode releases the sleepers rather than
	// leaving them stuck on a clock that no longer ticks. A stop request
	// is seen at the next tick.
	c.ticked.wait(l, [&] { return c.sleep_ms >= wake_ms || !c.free || (stop && *stop); });
}

void detail::clock_reset()
{
	Clock &c = clk();
	c.wall = 0;
	c.sleep_ms = 0;
}

void clock_set(std::uint32_t seconds)
{
	clk().wall = seconds;
}

void clock_advance(std::uint32_t seconds)
{
	clk().wall.fetch_add(seconds);
}

std::uint32_t clock_now()
{
	return clk().wall.load();
}

std::uint64_t sleep_clock_ms()
{
	return clk().sleep_ms.load();
}

void run(std::uint32_t seconds)
{
	Clock &c = clk();
	if (c.free) {
		const std::uint64_t until =
			c.sleep_ms.load() + std::uint64_t{seconds} * 1000;
		detail::wait_sleep_clock(until);
		return;
	}
	for (std::uint32_t s = 0; s < seconds; s++) {
		detail::tick();
		detail::run_due_threads();
	}
}

void run_ms(std::uint32_t ms)
{
	if (clk().free)
		return;
	detail::sleep_advance(ms);
	detail::run_due_threads();
}

void start_free_running(unsigned real_us_per_second)
{
	Clock &c = clk();
	std::lock_guard<std::mutex> l(c.m);
	if (c.free)
		return;
	c.free = true;
	c.stopping = false;
	const unsigned us = real_us_per_second ? real_us_per_second : 1;
	c.ticker = std::thread([&c, us] { ticker_loop(c, us); });
}

void stop_free_running()
{
	Clock &c = clk();
	{
		std::lock_guard<std::mutex> l(c.m);
		if (!c.free)
			return;
		c.stopping = true;
		c.free = false;
		c.ticked.notify_all();
	}
	c.ticker.join();
}

} // namespace sim

hm_u32 hm_get_seconds(void)
{
	return sim::clock_now();
}
