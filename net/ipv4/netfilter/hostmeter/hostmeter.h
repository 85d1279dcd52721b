// SPDX-License-Identifier: GPL-2.0
//
// hostmeter.h - types and state shared by the module's subsystems.
//
// Freestanding C++: nothing here or in the module's sources includes a
// hosted header, allocates but through kmalloc, throws, or needs a static
// constructor. The kernel is reached only through hostmeter_kernel.h.
#ifndef HOSTMETER_H
#define HOSTMETER_H

#include "hostmeter_kernel.h"

using u8 = hm_u8;
using u16 = hm_u16;
using u32 = hm_u32;
using u64 = hm_u64;
using s32 = hm_s32;
using s64 = long long;
using size_t = hm_size_t;

// ---- Constants ----------------------------------------------------------

constexpr int HM_EINTR = 4;
constexpr int HM_ENOMEM = 12;
constexpr int HM_EFAULT = 14;
constexpr int HM_EINVAL = 22;
constexpr int HM_EAFNOSUPPORT = 97;

constexpr unsigned STATION_TABLE_HEADS = 2048;
constexpr unsigned DENY_TABLE_HEADS = 256;

// A station that has not been heard from for this many seconds is removed.
constexpr u32 STATION_IDLE_LIMIT = 61;
constexpr unsigned SWEEP_INTERVAL_MS = 30000;

// Any LAN host can make new stations by spraying source addresses, and each
// one costs a record of atomic memory, its links in both indexes and the
// events it causes. The bound is the max_stations parameter; its default is
// sized for a 32 MiB router, worst case, on the 32-bit MIPS target:
//   records     2048 x 128 B = 256 KiB  (128-byte records; kmalloc's
//                                        size there, ARCH_DMA_MINALIGN)
//   index heads 2048 x   4 B =   8 KiB  (one head per record, below)
//   chain heads 2048 x   4 B =   8 KiB  (fixed, STATION_TABLE_HEADS)
//   events        64 x 4.2 KiB = 269 KiB in flight at most (the burst of
//                                        the event budget; an skb of a page
//                                        and its head each)
// about 541 KiB, under 2% of the RAM. 2048 is eight times the hosts of a
// /24 and twice those of a /22, so no LAN a 32 MiB router serves reaches it.
constexpr u32 MAX_STATIONS_DEFAULT = 2048;
// A larger value still has to fit its index in one kmalloc at load:
// 65536 heads are 256 KiB on 32 bits, 512 KiB on 64.
constexpr u32 MAX_STATIONS_CAP = 65536;

// The lookup index has the power of two of heads at or above max_stations
// (at least this many), so its chains average at most one record.
constexpr u32 STATION_INDEX_MIN_HEADS = 16;

// The sweep examines at most this many records in one hold of the lock,
// then drops it, logs and announces what it removed, and yields: a few
// microseconds with bottom halves off on the target, however long a chain
// an attacker made. Its batch of removed records (5 bytes each on 32 bits)
// sits on the stack. The report's walks hold the lock for as many.
constexpr unsigned SWEEP_HOLD_RECORDS = 64;

// Station events: each one is a netlink skb of about a page from atomic
// memory (two on a 64-bit kernel with 32-bit compat), queued until a work
// item runs. At most STA_EVENT_BURST are sent at once, and the budget
// refills by one every STA_EVENT_REFILL_MS (10 a second); the events beyond
// it are not sent, and the sweep logs how many, rate-limited:
// "hostmeter: N station events suppressed".
constexpr u32 STA_EVENT_BURST = 64;
constexpr u32 STA_EVENT_REFILL_MS = 100;

// The online and offline lines: on a serial console a line costs 2.5-3 ms
// with interrupts off, so a host spraying addresses could buy seconds of a
// router doing nothing else. They share a budget of their own: a burst of
// PRESENCE_LINE_BURST (every station of a /23 coming or going at once),
// then one line every PRESENCE_LINE_REFILL_MS; the lines beyond it are not
// printed, and the sweep logs how many, rate-limited:
// "hostmeter: N online/offline lines suppressed". The hook never prints:
// it queues the address of a new station (at most PRESENCE_LINE_BURST of
// them, 6 bytes each, in a static ring) and the module's work item prints
// the line in process context.
constexpr u32 PRESENCE_LINE_BURST = 512;
constexpr u32 PRESENCE_LINE_REFILL_MS = 100;

// The counter is 16 bits wide and must not read 0 while nodes remain.
constexpr u16 DENY_TABLE_LIMIT = 65535;

constexpr char BRIDGE_DEV_NAME_DEFAULT[] = "br-lan";
static_assert(sizeof(BRIDGE_DEV_NAME_DEFAULT) <= HM_BRIDGE_NAME_SIZE);

// Station events: a custom wireless event with a 32-byte payload.
constexpr u16 STA_EVENT_LEN = 32;
constexpr u8 STA_EVENT_ONLINE = 4;
constexpr u8 STA_EVENT_OFFLINE = 5;
constexpr u8 STA_EVENT_ALLOWANCE_USED_UP = 6;

// ---- Small helpers ------------------------------------------------------

// Data that is read without hostmeter_lock (the deny count, the report
// setting) goes through these, never through a plain racy access.
template <typename T> inline T read_once(const T &v)
{
	return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

template <typename T> inline void write_once(T &v, T value)
{
	__atomic_store_n(&v, value, __ATOMIC_RELAXED);
}

// Whole NUL-terminated strings, byte for byte, terminators included.
constexpr bool names_equal(const char *a, const char *b)
{
	for (;; ++a, ++b) {
		if (*a != *b)
			return false;
		if (*a == '\0')
			return true;
	}
}

// A word of any alignment, as the bytes stand in memory: one load where the
// processor allows it (lwl/lwr on MIPS), never a call.
template <typename T> inline T load_unaligned(const void *p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

// The device named by `bridge`, or null: followed through registration,
// renaming and unregistration (hostmeter_dev_named and _unregister) and
// looked up at load, so that a packet's test is one compare. Written
// under hostmeter_lock, read without it; never dereferenced.
extern hm_dev *lan_bridge;

// Once per packet.
inline bool is_bridge_dev(const hm_dev *dev)
{
	return dev && dev == read_once(lan_bridge);
}

// The bridge named at load, if it is there, and a device unregistered;
// process context.
void lan_bridge_lookup();
void lan_bridge_forget(const hm_dev *dev);

// ---- Strong small types -------------------------------------------------

// An Ethernet address, byte 0 first as in the frame.
struct EtherAddr {
	u8 bytes[6];

	static EtherAddr from(const u8 *p)
	{
		EtherAddr a;
		__builtin_memcpy(a.bytes, p, sizeof(a.bytes));
		return a;
	}

	constexpr bool operator==(const EtherAddr &o) const
	{
		// At run time a record's test: two loads each side, not six, and
		// no call to memcmp.
		if (!__builtin_is_constant_evaluated())
			return load_unaligned<u32>(bytes) == load_unaligned<u32>(o.bytes) &&
			       load_unaligned<u16>(bytes + 4) == load_unaligned<u16>(o.bytes + 4);
		for (unsigned i = 0; i < 6; ++i)
			if (bytes[i] != o.bytes[i])
				return false;
		return true;
	}
};
static_assert(sizeof(EtherAddr) == 6);

// A keyed hash of the address for the lookup chains: bytes 0-3 and 4-5 as
// two words, in memory order (the hash only has to be the same for equal
// addresses on one machine).
inline u32 keyed_hash(const EtherAddr &a, u32 key)
{
	return hm_hash_words(load_unaligned<u32>(a.bytes), load_unaligned<u16>(a.bytes + 4), key);
}

// The report's chains are the XOR of the six bytes: 0 to 255.
constexpr unsigned mac_hash(const EtherAddr &a)
{
	return a.bytes[0] ^ a.bytes[1] ^ a.bytes[2] ^ a.bytes[3] ^ a.bytes[4] ^
	       a.bytes[5];
}

// An IPv4 address as it stands in the header: network byte order.
struct Ipv4Addr {
	u32 raw;
	constexpr bool operator==(const Ipv4Addr &) const = default;
	constexpr bool is_zero() const { return raw == 0; }
};

// An IPv6 address as it stands in the header.
struct Ipv6Addr {
	u8 bytes[16];

	static Ipv6Addr from(const u8 *p)
	{
		Ipv6Addr a;
		__builtin_memcpy(a.bytes, p, sizeof(a.bytes));
		return a;
	}
	u32 word(unsigned i) const { return load_unaligned<u32>(bytes + 4 * i); }
	bool operator==(const Ipv6Addr &o) const
	{
		return word(0) == o.word(0) && word(1) == o.word(1) &&
		       word(2) == o.word(2) && word(3) == o.word(3);
	}
	bool is_zero() const { return (word(0) | word(1) | word(2) | word(3)) == 0; }
	// ff00::/8
	bool is_multicast() const { return bytes[0] == 0xff; }
};
static_assert(sizeof(Ipv6Addr) == 16);

// Wall-clock seconds. Ages are unsigned differences, so a clock set back
// makes a huge age rather than a negative one.
struct Seconds {
	u32 value;
	constexpr u32 since(Seconds earlier) const { return value - earlier.value; }
};

inline Seconds now_seconds() { return Seconds{hm_get_seconds()}; }

// ---- The lock -----------------------------------------------------------

// hostmeter_lock guards the station table and the deny table. It is always
// taken with bottom halves disabled, in every context, so that the packet
// hook cannot break in on a holder on its own processor.
class BhSpinLock {
public:
	constexpr explicit BhSpinLock(hm_spinlock *lock) : lock_(lock) {}
	void lock() { hm_spin_lock_bh(lock_); }
	void unlock() { hm_spin_unlock_bh(lock_); }
	void lock_in_bh() { hm_spin_lock(lock_); }
	void unlock_in_bh() { hm_spin_unlock(lock_); }

private:
	hm_spinlock *lock_;
};

// Holds a BhSpinLock for the guard's scope.
class BhGuard {
public:
	explicit BhGuard(BhSpinLock &lock) : lock_(lock) { lock_.lock(); }
	~BhGuard() { lock_.unlock(); }
	BhGuard(const BhGuard &) = delete;
	BhGuard &operator=(const BhGuard &) = delete;

private:
	BhSpinLock &lock_;
};

// Holds the lock in the packet hook, where bottom halves are off already.
class SoftirqGuard {
public:
	explicit SoftirqGuard(BhSpinLock &lock) : lock_(lock) { lock_.lock_in_bh(); }
	~SoftirqGuard() { lock_.unlock_in_bh(); }
	SoftirqGuard(const SoftirqGuard &) = delete;
	SoftirqGuard &operator=(const SoftirqGuard &) = delete;

private:
	BhSpinLock &lock_;
};

// Bottom halves off for the guard's scope, for a hook that runs after a
// queue rule could have taken its packet: 4.4's nf_reinject runs such
// hooks from the queue daemon's sendmsg with bottom halves on, where a
// softirq taking the lock would break in on the holder. Inside, the
// SoftirqGuard form is right. Turned off only where they are on: in
// softirq, the common case, that costs a test, where 4.4's
// local_bh_enable is a call with checks of its own.
class BhOffGuard {
public:
	BhOffGuard() : taken_(!hm_in_softirq())
	{
		if (__builtin_expect(taken_, 0))
			hm_local_bh_disable();
	}
	~BhOffGuard()
	{
		if (__builtin_expect(taken_, 0))
			hm_local_bh_enable();
	}
	BhOffGuard(const BhOffGuard &) = delete;
	BhOffGuard &operator=(const BhOffGuard &) = delete;

private:
	bool taken_;
};

extern BhSpinLock hostmeter_lock;

// Holds the mutex of the deny list's and the allowances' writers.
class DenyMutexGuard {
public:
	DenyMutexGuard() { hm_deny_mutex_lock(); }
	~DenyMutexGuard() { hm_deny_mutex_unlock(); }
	DenyMutexGuard(const DenyMutexGuard &) = delete;
	DenyMutexGuard &operator=(const DenyMutexGuard &) = delete;
};

// ---- Intrusive hash chains (the kernel's hlist) --------------------------

struct hlist_node {
	hlist_node *next;
	hlist_node **pprev;
};

struct hlist_head {
	hlist_node *first;
};

// A chain's links are written with write_once, as the kernel's own hlist
// does: the report takes a relaxed look at a chain's head without the lock
// to skip empty chains.
inline void hlist_add_head(hlist_node *n, hlist_head *h)
{
	n->next = h->first;
	if (h->first)
		h->first->pprev = &n->next;
	write_once(h->first, n);
	n->pprev = &h->first;
}

inline void hlist_del(hlist_node *n)
{
	write_once(*n->pprev, n->next);
	if (n->next)
		n->next->pprev = n->pprev;
	n->next = nullptr;
	n->pprev = nullptr;
}

// ---- The station table --------------------------------------------------

// One station. Every field is guarded by hostmeter_lock. The four
// counters are both families' totals; the IPv6 share stands beside them.
struct mac_statistic {
	EtherAddr mac;		// the key; never changes
	// IPv6 connections at the last report's count, at most 65,535: two
	// bytes keep the record within 128 on 32 bits.
	u16 conn6;
	Ipv4Addr ip;		// source of the latest IPv4 upload; 0 until one
	Seconds last_seen;	// latest accounted packet, either way
	Seconds first_seen;	// creation; kept for user space tools
	u32 conn;		// connections at the last report's count
	hlist_node node;	// chain link in the station table (the report's)
	hlist_node index_node;	// chain link in the lookup index
	u64 up_bytes;
	u64 down_bytes;
	u64 up_pkts;
	u64 down_pkts;
	Ipv6Addr ip6;		// source of the latest IPv6 upload; :: until one
	u64 up6_bytes;
	u64 down6_bytes;
	u64 up6_pkts;
	u64 down6_pkts;
	// Order of creation, from 1: a chain runs from the highest down, so
	// a read of the report resumes a chain by it. 2^48 never comes.
	u64 serial;
};
static_assert(sizeof(void *) != 4 || sizeof(mac_statistic) <= 128,
	      "a record past 128 bytes takes kmalloc-256 on 32-bit MIPS");

inline mac_statistic *station_of(hlist_node *n)
{
	return reinterpret_cast<mac_statistic *>(
		reinterpret_cast<char *>(n) - __builtin_offsetof(mac_statistic, node));
}

inline mac_statistic *station_of_index(hlist_node *n)
{
	return reinterpret_cast<mac_statistic *>(
		reinterpret_cast<char *>(n) - __builtin_offsetof(mac_statistic, index_node));
}

// STATION_TABLE_HEADS heads; null before load and after a failed load.
extern hlist_head *mac;
extern u32 station_count;	// records in the table, under the lock
extern u32 station_limit;	// max_stations as taken at load
extern u64 station_serial;	// the latest record's serial, under the lock

// The lookup index: every record of `mac` again, chained by a hash keyed
// at load, so that no LAN host can aim its addresses at one chain. The
// report keeps the XOR chains; every lookup of the hook goes through here.
extern hlist_head *station_index;
extern u32 station_index_mask;	// heads - 1, a power of two less one
// Drawn at every load; with it a LAN host cannot tell which addresses share
// an index chain.
extern u32 station_index_key;

// The index chain of addr. Inline: it is on every packet's path.
inline unsigned station_index_hash(const EtherAddr &addr)
{
	return keyed_hash(addr, station_index_key) & station_index_mask;
}

// Caller holds hostmeter_lock; the record is valid only while it does.
// With create, an absent station gets a record and *created is set: the
// caller takes an event from the budget and queues the online line while
// it holds the lock, then announces the station once the lock is dropped.
mac_statistic *statistic_get_by_mac(hm_dev *dev, hlist_head *const &table,
				    const EtherAddr &addr, int create,
				    bool *created = nullptr);
// Takes a line from the budget and queues the online line of addr for
// the work item. Caller holds hostmeter_lock; true when a line was queued,
// and the caller schedules the work once the lock is dropped.
bool station_online_queue_locked(const EtherAddr &addr);
// Unlinks rec from both indexes. Caller holds hostmeter_lock. Only the
// sweep removes records, so it alone may keep a record across holds.
void station_unlink_locked(mac_statistic *rec);
bool station_table_create();
void station_table_destroy();

// A frame that stays on the LAN: the bridge forwards it between two of
// its ports, and only br_netfilter shows it to the forward hook. It is no
// station's traffic to count or to deny, in either family.
inline bool bridge_forwards(const hm_packet *pkt) { return pkt->bridged != 0; }

extern const hm_nf_hook_ops nfho;
unsigned int hook_func(void *priv, const hm_packet *pkt);
// IPv6: the deny gate at the forward hook's first priority while the deny
// list is not empty; the meter at its last, after the firewall, with the
// ipv6 parameter.
extern const hm_nf_hook_ops nfho6_gate;
extern const hm_nf_hook_ops nfho6_meter;
unsigned int hook6_gate(void *priv, const hm_packet *pkt);
unsigned int hook6_meter(void *priv, const hm_packet *pkt);

// ---- The deny table -----------------------------------------------------

struct node_mac {
	EtherAddr mac;
	node_mac *next;
};

extern node_mac *node_mac_list[DENY_TABLE_HEADS];
extern u16 g_count_deny_mac;	// nodes in the table; read without the lock

// no_gate: the IPv6 gate could not be registered, so nothing was stored.
enum class deny_result { added, present, removed, absent, no_memory, full, no_gate };

// Draws the deny chains' key; at load, the table empty.
void deny_table_init();
unsigned deny_hash(const EtherAddr &addr);
node_mac *lookup(const EtherAddr &addr);
deny_result deny_mac_add(const EtherAddr &addr);
deny_result deny_mac_del(const EtherAddr &addr);
// Unload: takes the IPv6 gate out and keeps it out.
void deny_gate_shut();
// The IPv6 gate for the allowances: in before a pool can be used up, out
// once neither a pool nor a denied address is left. Caller holds the deny
// mutex.
bool deny_gate_open_locked();
void deny_gate_close_if_unused_locked();
void deny_mac_clear();

int str2mac(const char *text, EtherAddr *out);
long mac_proc_write_for_deny(hm_file *file, const char __user *buf,
			     size_t count, long long *ppos);

// ---- The presence thread and station events ------------------------------

// A token bucket: `burst` at once, then one more every `refill_ms`; what
// it refuses is counted until the count is reported. Guarded by
// hostmeter_lock.
struct TokenBucket {
	u32 burst;
	u32 refill_ms;
	u32 tokens;
	u32 refilled_ms;	// when the tokens were last counted up
	u32 suppressed;		// since the last line that told of them

	void reset();
	bool take_locked();
};

// Layout of a station event's payload.
struct sta_event {
	u8 code;
	EtherAddr mac;
	u8 reserved[25];
};
static_assert(sizeof(sta_event) == STA_EVENT_LEN);

// Sends a station event; never with hostmeter_lock held.
void sta_event_send(hm_dev *dev, u8 code, const EtherAddr &addr);
// The bridge that station events go out on, with a reference for the
// caller (hm_dev_put); null while none is known. Process context.
hm_dev *station_bridge_get();
// Takes one event from the budget, or counts it as suppressed when the
// budget is spent. Caller holds hostmeter_lock, which guards the budget.
bool sta_event_take_locked();
// Logs how many events were suppressed since the last such line, when
// there were any and net_ratelimit allows. Without hostmeter_lock.
void sta_event_report_suppressed();
// Fills the events' and the lines' budgets and empties the line queue.
void sta_event_budget_reset();
// Takes an online or offline line from its budget. Caller holds
// hostmeter_lock.
bool presence_line_take_locked();
void presence_lines_report_suppressed();

extern hm_task *check_status_task;
int check_status_task_thread(void *data);
void station_sweep();
void presence_start();
void presence_stop();

// ---- The procfs files ---------------------------------------------------

extern hm_proc_entry *proc_mac;
extern hm_proc_entry *proc_report_entry;
extern hm_proc_entry *proc_ipv6;
extern s32 hostmeter_report;
extern const hm_proc_ops mac_proc_ops;
extern const hm_proc_ops hostmeter_proc_fops;

int hostmeter_single_open(hm_inode *inode, hm_file *file);
int hostmeter_read_proc(hm_seq *seq, void *v);
long hostmeter_single_write(hm_file *file, const char __user *buf, size_t n,
			    long long *ppos);

bool hostmeter_proc_init();
void hostmeter_proc_exit();
// A file of the module, its failure logged.
hm_proc_entry *proc_create_logged(const char *name, u16 mode, const hm_proc_ops *ops);
// /proc/hostmeter_ipv6, made only when IPv6 is metered.
extern const hm_proc_ops ipv6_proc_ops;
void ipv6_proc_init();
void ipv6_proc_exit();

// One station's line of a report, copied out under the lock: the
// station's address in the file's family, its counters and the
// connections that address opened.
template <typename Addr> struct station_row {
	u64 up_bytes;
	u64 up_pkts;
	u64 down_bytes;
	u64 down_pkts;
	Addr ip;
	u32 conn;
	EtherAddr mac;
};
// /proc/mac's: both families' totals.
using report_row = station_row<Ipv4Addr>;
// /proc/hostmeter_ipv6's: the IPv6 share alone.
using ipv6_row = station_row<Ipv6Addr>;

// What /proc/hostmeter_ipv6 adds to the report's iterator (hostmeter_proc.cpp).
extern const hm_seq_ops ipv6_seq_ops;
extern const char ipv6_header[144];	// 143 characters and a NUL
bool ipv6_listed(const mac_statistic &rec);
ipv6_row ipv6_row_of(const mac_statistic &rec);
void ipv6_show_row(hm_seq *seq, const ipv6_row &row);
// Connections of either family are counted by the tuple of the direction
// in which they were opened, and not once expired: conntrack -L hides
// those that wait for its garbage collector.
inline bool ct_counts(const hm_ct_tuple *t, u16 family)
{
	return t->dir == HM_IP_CT_DIR_ORIGINAL && t->l3num == family && !t->expired;
}

// The most records one hold of the lock by the report looked at since
// load; under hostmeter_lock. For the tests and a debugger.
extern u32 report_hold_records_most;

// "00:1A:2B:3C:4D:5E": upper-case pairs; 17 characters and a NUL.
void format_mac(const EtherAddr &a, char (&out)[18]);

// ---- Offloaded connections ----------------------------------------------

// The thread that counts what a flowtable forwards past the hook, and
// /proc/hostmeter_offload; nothing where the kernel has no flowtables.
void offload_start();
void offload_stop();
// The most steps (records looked at, address slots probed) that one hold
// of the lock made in the offload thread's copy of the addresses.
extern u32 offload_copy_steps_most;
// Ends the offloaded connections of a station just blocked (null: of every
// blocked station); process context.
void offload_deny(const EtherAddr *addr);

// ---- Allowances ---------------------------------------------------------

// Members in a pool, and pools used up; read without the lock.
extern u32 allowance_members;
extern u32 allowance_used_up;
// The longest walk of the member index since load, in members compared;
// under hostmeter_lock. For the tests and a debugger.
extern u32 allowance_find_steps_most;

enum class allowance_verdict { pass, drop, used_up };

allowance_verdict allowance_charge_slow_locked(const EtherAddr &addr, u64 bytes);

// Charges bytes that a station forwards to its pool, if it has one: drop
// when the pool was used up before them, used_up when they used it up
// (the caller schedules the work item once the lock is dropped). With no
// member anywhere, one relaxed read. Caller holds hostmeter_lock.
inline allowance_verdict allowance_charge_locked(const EtherAddr &addr, u64 bytes)
{
	if (__builtin_expect(read_once(allowance_members) == 0, 1))
		return allowance_verdict::pass;
	return allowance_charge_slow_locked(addr, bytes);
}

// Whether addr's pool is used up. Caller holds hostmeter_lock.
bool allowance_blocked_locked(const EtherAddr &addr);

// Pools with less left than their members' offloaded connections moved in
// one scan; read without the lock. While there is one, the offload thread
// credits ten times a second.
extern u32 allowance_near;
// The offload thread's credit: charged like the hooks', and a pool left
// with less than the credit comes near. Caller holds hostmeter_lock.
void allowance_charge_offloaded_locked(const EtherAddr &addr, u64 bytes);
// After each second's scan: a pool near its end whose members' offloaded
// connections moved nothing in that second is near no more. Process
// context.
void allowance_offload_second();
// A pool exists; caller holds the deny mutex.
bool allowance_in_use();
// Logs and announces the pools used up since the last call, and ends the
// offloaded connections of their members. Process context.
void allowance_announce();
void allowance_table_init();
void allowance_proc_init();
void allowance_proc_exit();
void allowance_clear();

// Anything for the hooks to drop: one relaxed read each when not.
inline bool blocks_possible()
{
	return read_once(g_count_deny_mac) != 0 || read_once(allowance_used_up) != 0;
}

// Denied, or in a pool used up. Caller holds hostmeter_lock.
inline bool station_blocked_locked(const EtherAddr &addr)
{
	return lookup(addr) != nullptr || allowance_blocked_locked(addr);
}

#endif // HOSTMETER_H
