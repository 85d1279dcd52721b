// SPDX-License-Identifier: GPL-2.0
//
// internal.h - what the parts of the sim share and nobody else sees.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "hostmeter_kernel.h"
#include "sim.h"

// spinlock_t of the sim: a real mutex, so that free-running threads exclude
// each other as on a multiprocessor. Who holds it is per-thread context.
struct hm_spinlock {
	std::mutex m;
};

namespace sim::detail {

// Kernel error numbers the sim hands out.
inline constexpr int kEINTR = 4;
inline constexpr int kENOENT = 2;
inline constexpr int kEIO = 5;
inline constexpr int kENOMEM = 12;
inline constexpr int kEBUSY = 16;
inline constexpr int kEEXIST = 17;
inline constexpr int kEINVAL = 22;
inline constexpr int kESPIPE = 29;

// What the calling host thread is doing, in kernel terms.
struct Context {
	bool lock_held = false;		// hm_module_lock, by this thread
	unsigned lock_recursion = 0;	// recursive takes, reported and absorbed
	unsigned bh = 0;		// bottom halves disabled, nesting depth
	unsigned rcu = 0;		// RCU read side, nesting depth
	unsigned rcu_slot = 0;		// which reader count the read side uses
	unsigned softirq = 0;		// inside forward()
};
Context &context();

// Every broken kernel rule goes through here.
void report(const std::string &what);

// might_sleep(): reports a sleeping call from atomic context. Returns true
// when the caller may sleep; a caller that would wait for other threads
// skips the wait otherwise (the kernel would hang there).
bool might_sleep(const char *fn);

// Around a call into the module: whatever the callee left behind (the
// lock, bottom halves off, an RCU read side) is reported and undone, so a
// broken callback cannot hang the rest of a test.
class CallCheck {
public:
	explicit CallCheck(const char *what);
	~CallCheck();
	CallCheck(const CallCheck &) = delete;
	CallCheck &operator=(const CallCheck &) = delete;

private:
	const char *what_;
	Context saved_;
};

// RCU: readers never block; a grace period waits for the readers that
// were inside when it began.
void rcu_enter();
void rcu_exit();
void synchronize_rcu();
void rcu_reset_thread();	// leaves every read side of this thread

// Clocks.
std::uint64_t sleep_now_ms();
void tick();				// one second passes on both clocks
void sleep_advance(std::uint64_t ms);	// the sleeping clock alone
bool free_running();
// Free-running sleep: until wake_ms, or until *stop is set.
void wait_sleep_clock(std::uint64_t wake_ms, const std::atomic<bool> *stop = nullptr);
void clock_reset();

// Module state.
bool module_loaded();

// Devices, for the other parts.
hm_dev *dev_lookup(const std::string &name);	// registered only
std::string dev_name_of(const hm_dev *dev);

// Neighbours of a device that is going away.
void neigh_flush_dev(const hm_dev *dev);

// Threads.
void run_due_threads();

// The work item: runs a scheduled run now, from process context.
void run_pending_work();

// Per-part unload checks, cleanup after unload, and reset.
void memory_check();
void memory_cleanup();
void memory_reset();
void neigh_check();
void neigh_cleanup();
void neigh_reset();
void hooks_check();
void hooks_cleanup();
void hooks_reset();
void procfs_check();
void procfs_cleanup();
void procfs_reset();
void threads_check();
void threads_cleanup();
void threads_reset();
void devices_check();
void work_check();
void work_reset();
void devices_cleanup();
void devices_reset();
void events_reset();
void conntrack_reset();
void conntrack_check();
void sched_reset();
void slots_check();
void slots_reset();
void log_reset();
void bugs_reset();
void sched_reset();

// A user buffer as the module sees it: an address that only
// hm_copy_from_user() can read, of which the first `readable` bytes hold
// data. The pages behind it are inaccessible, so a direct dereference by
// the module faults as it would under SMAP.
class UserBuffer {
public:
	UserBuffer(const std::string &bytes, std::size_t n);
	~UserBuffer();
	UserBuffer(const UserBuffer &) = delete;
	UserBuffer &operator=(const UserBuffer &) = delete;
	bool ok() const { return addr_ != nullptr; }
	const char *ptr() const { return static_cast<const char *>(addr_); }

private:
	void *addr_ = nullptr;
	std::size_t mapped_ = 0;
};

} // namespace sim::detail
