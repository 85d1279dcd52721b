// SPDX-License-Identifier: GPL-2.0
//
// sim.h - the user-space kernel behind the module's kernel services.
//
// The module links against sim/ in place of the real kernel. This header is
// the other face of the sim: what tests, benchmarks, fuzzers and
// hostmeter-sim use to build the world around the module (devices,
// neighbours, connection tracking, time), to send it packets, to use its
// files, and to see what the kernel did (log, events, rule violations).
//
// Deterministic by default: one thread of control. The presence thread runs
// on its own host thread, but in lock-step: it runs only while the caller
// waits for it, from its wake-up until it sleeps (or returns). A free-running
// mode lets real threads race for the stress test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostmeter_kernel.h"

namespace sim {

using Mac = std::array<std::uint8_t, 6>;
using Ipv6 = std::array<std::uint8_t, 16>;

// Parses "aa:bb:cc:dd:ee:ff" (either case), dotted-quad IPv4 (result in
// network byte order, as it stands in a header) and IPv6 text.
bool parse_mac(const std::string &text, Mac &out);
bool parse_ipv4(const std::string &text, std::uint32_t &out_be);
bool parse_ipv6(const std::string &text, Ipv6 &out);
std::string format_ipv4(std::uint32_t be);

// ---- The whole kernel ---------------------------------------------------

// A fresh kernel: no devices, neighbours, connections, log, events, faults
// or reported bugs; both clocks at 0; ratelimit allows; deterministic mode.
// The module must not be loaded.
void reset();

// ---- Rule checks --------------------------------------------------------

// A broken kernel rule is reported as one text, e.g. "sleeping function
// called from invalid context: kthread_sleep with the hostmeter lock
// held". Every report goes to the sink (set one to print as it happens)
// and is kept.
void set_bug_sink(std::function<void(const std::string &)> sink);
std::vector<std::string> bugs();	// every report since reset()
std::size_t bug_count();

// ---- The module ---------------------------------------------------------

// init_module: returns its result. In deterministic mode the presence
// thread has run its first pass when this returns.
int load();
// The same with module parameters as insmod takes them ("ipv6=1",
// "max_stations=64", a bare "ipv6" for a bool): an unknown name fails the
// load with -ENOENT and a bad value with -EINVAL, each with the kernel's
// log line, and init does not run.
int load(const std::vector<std::string> &params);
// cleanup_module, then the unload checks: memory not freed, neighbour or
// device references not given back, hook or procfs files still registered,
// thread still running. In deterministic mode the wait for the presence
// thread lets time pass (both clocks) until its sleep ends.
void unload();
bool loaded();
// The unload checks alone, without the module's exit: what is still
// allocated, referenced, registered or running is reported.
void check_leaks();
// Kernel threads created and not yet stopped, by the name the kernel
// shows (at most 15 characters), in creation order.
std::vector<std::string> threads();

// ---- Memory -------------------------------------------------------------

std::size_t allocations_outstanding();	// module allocations not freed
std::size_t bytes_outstanding();
std::size_t allocations_total(hm_gfp gfp);	// successful, since reset()
std::size_t kvmallocs_total();			// successful, since reset()

// ---- Devices ------------------------------------------------------------

// register_netdevice at the end of the device list; false if the name is
// in use or longer than 15 characters.
bool dev_add(const std::string &name);
// unregister_netdevice: leaves the list, the module's notifier runs, the
// device's neighbours are flushed; a reference still held afterwards is
// reported. false if there is no such device.
bool dev_del(const std::string &name);
bool dev_rename(const std::string &old_name, const std::string &new_name);
hm_dev *dev_find(const std::string &name);	// registered devices only
int dev_refcount(const std::string &name);	// references besides the list's

// ---- Neighbours (arp_tbl) -----------------------------------------------

bool neigh_add(std::uint32_t ip_be, const Mac &ha, const std::string &dev);
// Unlinks the entry; one still referenced lives until its last reference.
bool neigh_del(std::uint32_t ip_be, const std::string &dev);
// References taken by hm_arp_lookup() and not yet released.
long neigh_refs_outstanding();

// ---- IPv6 neighbours (nd_tbl) -------------------------------------------

// An existing entry takes the new address. false: no such device (add),
// or no such entry (del).
bool neigh6_add(const Ipv6 &ip, const Mac &ha, const std::string &dev);
bool neigh6_del(const Ipv6 &ip, const std::string &dev);

// ---- Connection tracking ------------------------------------------------

void ct_add(std::uint32_t src_be, std::uint32_t dst_be);	// both directions
// One whose timeout has passed, not reaped yet (6.x keeps it until its gc
// worker or a lookup comes by).
void ct_add_expired(std::uint32_t src_be, std::uint32_t dst_be);
void ct_add6(const Ipv6 &src, const Ipv6 &dst);
void ct_add6_expired(const Ipv6 &src, const Ipv6 &dst);
void ct_clear();
void ct_buckets(std::uint32_t n);	// rehashes; 0 allowed
std::uint32_t ct_bucket_count();
std::size_t ct_entries();	// tuples, two per connection
// Buckets walked by hm_ct_walk_bucket since reset().
std::size_t ct_bucket_walks();

// Flowtables, as a kernel of 4.16 or later has them; off at reset(), as on
// 4.4. A connection added here can be offloaded and its accounting moved;
// accounting (nf_conntrack_acct) is given to entries added while it is on.
void ct_offload_supported(bool on);
void ct_acct_enabled(bool on);
// The flowtable's idle timeout of protocol proto (IPPROTO_*), in seconds,
// as its sysctl sets it; 30 for each at reset(), the kernel's default.
void ct_offload_timeout(std::uint8_t proto, std::uint32_t seconds);
struct CtFlow {
	void *conn;	// the entry, opaque
	void offload(bool on, bool hw = false) const;	// IPS_OFFLOAD set or cleared
	// A FIN or RST that the flowtable gives back: its teardown clears
	// IPS_OFFLOAD first; the connection is closing from then on.
	void teardown() const;
	void count(unsigned dir, std::uint64_t bytes, std::uint64_t pkts) const;
	// TCP's window tracking has seen direction dir send up to sequence
	// end (td_end): what a packet through conntrack teaches it. None is
	// known until then, nor after offload(false) or teardown(), whose
	// fixup makes it learn anew from the next packet.
	void track(unsigned dir, std::uint32_t end) const;
	void remove() const;	// the entry leaves the table
	// A packet of the connection on the slow path after the flowtable's
	// rule: accounted, and handed to the offload hook if the connection
	// is offloaded (the packet that made it so, or one given back) or
	// closing (after teardown(), as every closing TCP connection). The
	// main hook is the caller's to run (forward()). false: the offload
	// hook dropped it and ended the connection.
	// reinjected: after a queue's verdict, with bottom halves on (reinject()).
	bool slow_path(unsigned dir, std::uint32_t len, bool reinjected = false) const;
	// The Ethernet senders of each direction that the offload hook's
	// packets show from now on (none until this is called).
	void senders(const Mac &orig, const Mac &reply) const;
	// Still in the table: not removed, not ended by the module. Safe on
	// an entry already freed.
	bool in_table() const;
};
bool offload_hook_registered();	// in: packets reach it
// nf_flow_table, loaded at reset(). Not loaded at the module's load: the
// offload hook waits for it; flow_table_load() brings it, and with
// hook_err the hook fails to go in (its load goes on all the same).
void flow_table_loaded(bool on);
void flow_table_load(int hook_err = 0);
// References to entries that the module holds now (dying ones included).
long ct_refs_outstanding();
// reply_src 0: the original destination (no NAT).
CtFlow ct_add_flow(std::uint32_t src_be, std::uint32_t dst_be, std::uint32_t reply_src_be = 0,
		   std::uint16_t sport = 40000, std::uint16_t dport = 80,
		   std::uint8_t proto = 6);
CtFlow ct_add_flow6(const Ipv6 &src, const Ipv6 &dst);

// While held, each conntrack bucket walk waits at its start: a table so
// long that readers hold their read slots for as long as a test needs.
// Released by reset().
void ct_walks_hold(bool hold);
unsigned ct_walks_waiting();	// walks waiting there now

// ---- Tasks and the report's read slots ----------------------------------

// The calling host thread's task.
using TaskId = std::uint64_t;
TaskId current_task();
// A fatal signal (SIGKILL) to a task: its killable wait ends with -EINTR,
// now or when it begins.
void fatal_signal(TaskId task);
// The read slots: free now, tasks waiting now, and the task given each
// slot since reset(), in order.
unsigned read_slots_free();
unsigned read_slot_waiters();
std::vector<TaskId> read_slot_grants();

// ---- Scheduling ---------------------------------------------------------

// cond_resched() calls since reset(). In deterministic mode `fn` runs at
// each one (nothing: no function); reset() removes it.
std::size_t resched_calls();
void at_resched(std::function<void()> fn);

// ---- Traffic ------------------------------------------------------------

struct Packet {
	std::string in;			// ingress device name
	std::string out;		// egress device name
	Mac src{};			// Ethernet source
	bool has_eth = true;		// false: no Ethernet header (nomac)
	std::uint32_t saddr = 0;	// network byte order
	std::uint32_t daddr = 0;	// network byte order
	std::uint32_t len = 0;		// skb->len
	std::uint8_t pkt_type = HM_PACKET_HOST;
	// A GSO/GRO aggregate: its segments and the headers each repeats.
	std::uint32_t segs = 1;
	std::uint32_t seg_hdr_len = 0;
	// A frame the bridge forwards between two of its ports (br_netfilter).
	bool bridged = false;
};
// One packet through the IPv4 forwarding hooks, in softirq context; then,
// back in process context, the module's work item if a hook scheduled it.
// Returns HM_NF_ACCEPT or HM_NF_DROP (HM_NF_ACCEPT when no hook is
// registered). Both devices must exist: an unknown name is a caller error
// (reported as a bug).
unsigned forward(const Packet &pkt);

struct Packet6 {
	std::string in;			// ingress device name
	std::string out;		// egress device name
	Mac src{};			// Ethernet source
	bool has_eth = true;		// false: no Ethernet header (nomac)
	Ipv6 saddr{};
	Ipv6 daddr{};
	std::uint32_t len = 0;		// skb->len, from the IPv6 header on
	std::uint8_t pkt_type = HM_PACKET_HOST;
	std::uint32_t segs = 1;		// as Packet's
	std::uint32_t seg_hdr_len = 0;
	bool bridged = false;
};
// The same through the IPv6 forwarding hooks.
unsigned forward6(const Packet6 &pkt);
// A packet that a queue rule at priority `after` gave to user space, its
// verdict (accept) come back: as 4.4's nf_reinject, the hooks of a higher
// priority run from the queue daemon's sendmsg, in process context with
// bottom halves on.
unsigned reinject(const Packet &pkt, int after);
unsigned reinject6(const Packet6 &pkt, int after);
bool hook_registered();			// any hook
bool hook_registered(hm_u8 pf);		// a hook of that family (HM_NFPROTO_*)

// ---- procfs -------------------------------------------------------------

// An open file of /proc, as a reader or writer holds it.
class File {
public:
	File() = default;
	File(const File &) = delete;
	File &operator=(const File &) = delete;
	~File();
	// open(2) of "/proc/NAME": 0 or a negative error number.
	int open(const std::string &path);
	// read(2) of up to n bytes at the file position; appends to out.
	// Returns bytes read, 0 at the end, or a negative error number.
	long read(std::size_t n, std::string &out);
	// write(2) of the given bytes from a readable user buffer.
	long write(const std::string &bytes);
	// write(2) of n bytes from a user buffer of which only the first
	// `readable` bytes can be read.
	long write_fault(std::size_t n, std::size_t readable = 0);
	long long lseek(long long offset, int whence);
	void close();
	bool is_open() const { return impl_ != nullptr; }
	// How many times the show function ran for this open file.
	unsigned show_calls() const;
	// The seq_file buffer the open file holds (what the kernel would
	// have allocated for it): 0 before a read needs one.
	std::size_t buffer_size() const;

private:
	struct Impl;
	Impl *impl_ = nullptr;
};

// Reads as Linux 4.4's seq_read does (off at reset(): as 6.1's): it asks
// for no record past those the reader wants, and keeps a position that
// next() gave only for a record it showed.
void legacy_seq_read(bool on);

// cat: open, read to the end in chunks of `chunk` bytes, close.
struct ReadResult {
	int rc = 0;		// the open's result
	std::string text;
};
ReadResult cat(const std::string &path, std::size_t chunk = 4096);
// One write(2) of exactly `bytes`; the open's error if it fails.
long write(const std::string &path, const std::string &bytes);
long write_fault(const std::string &path, std::size_t n,
		 std::size_t readable = 0);
bool proc_exists(const std::string &name);

// ---- Time ---------------------------------------------------------------

void clock_set(std::uint32_t seconds);
void clock_advance(std::uint32_t seconds);	// nothing else runs
std::uint32_t clock_now();
// S seconds pass, second by second: both clocks move and the presence
// thread runs whenever its sleep has ended.
void run(std::uint32_t seconds);
std::uint64_t sleep_clock_ms();
// The sleep clock (the threads' sleep, and the monotonic milliseconds)
// alone moves by ms, and the threads whose sleep has ended run; the wall
// clock stays. Deterministic mode only.
void run_ms(std::uint32_t ms);

// ---- What the kernel did -----------------------------------------------

struct LogRecord {
	int level;		// 4: the default level, 3: error
	std::string text;	// as printed, a final newline included
	bool under_lock = false;	// printed with the hostmeter lock held
	bool in_softirq = false;	// printed from a packet hook
};
std::vector<LogRecord> dmesg();		// records since the last call

struct WirelessEvent {
	std::string dev;
	unsigned cmd;
	std::uint16_t length;
	std::uint16_t flags;
	std::vector<std::uint8_t> payload;	// `length` bytes of extra
	bool under_lock = false;	// sent with the hostmeter lock held
};
std::vector<WirelessEvent> events();	// events since the last call

// ---- Faults and limits --------------------------------------------------

void fail_next_kmalloc(hm_gfp gfp);
void fail_next_kvmalloc();
void fail_next_thread(int err);			// err negative, e.g. -12
// The next thread woken is runnable but does not run until a second of
// run() or its kthread_stop: as when a module is unloaded at once.
void defer_next_thread();
void fail_proc(const std::string &name);	// its next creation
// After skip others, the next hook registration of family pf (0: any)
// fails with err; HM_NFPROTO_IPV6 and -97 (EAFNOSUPPORT) is a kernel
// without IPv6.
void fail_next_hook_register(hm_u8 pf = 0, int err = -12, unsigned skip = 0);
void set_ratelimit(bool allow);

// ---- Free-running mode --------------------------------------------------

// Real threads may now call forward(), File operations and the clock
// functions concurrently. A ticker thread moves both clocks by one second
// every `real_us_per_second` microseconds, and a thread's sleep waits on
// it. Call before load(); stop after unload().
void start_free_running(unsigned real_us_per_second = 1000);
void stop_free_running();

} // namespace sim
