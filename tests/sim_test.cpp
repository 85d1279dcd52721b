// SPDX-License-Identifier: GPL-2.0
//
// sim_test.cpp - the user-space kernel's own behaviour: the rule checks,
// seq_file, user copies, conntrack buckets, threads. Nothing here loads
// the module; what needs a hook, a file or a thread registers its own
// through the kernel services, as the module would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "sim.h"

namespace {

class SimKernel : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }
	void TearDown() override { sim::reset(); }
};

const std::string kSleeping =
	"sleeping function called from invalid context: ";

std::uint32_t ip(const char *text)
{
	std::uint32_t be = 0;
	EXPECT_TRUE(sim::parse_ipv4(text, be)) << text;
	return be;
}

// A hook of the test's own, for what must run in softirq context.
std::function<unsigned()> g_hook_body;

unsigned test_hook(void *, const hm_packet *)
{
	return g_hook_body ? g_hook_body() : unsigned{HM_NF_ACCEPT};
}

const hm_nf_hook_ops kTestHook = {test_hook, nullptr, HM_NFPROTO_IPV4,
				  HM_NF_INET_FORWARD, HM_NF_IP_PRI_FIRST};

unsigned forward_through(std::function<unsigned()> body)
{
	g_hook_body = std::move(body);
	EXPECT_TRUE(sim::dev_add("br-lan"));
	EXPECT_TRUE(sim::dev_add("eth0"));
	EXPECT_EQ(hm_nf_register_hook(&kTestHook), 0);
	sim::Packet p;
	p.in = "br-lan";
	p.out = "eth0";
	const unsigned verdict = sim::forward(p);
	hm_nf_unregister_hook(&kTestHook);
	g_hook_body = nullptr;
	return verdict;
}

void visit_nothing(void *, const hm_ct_tuple *) {}

} // namespace

TEST_F(SimKernel, SleepingInAtomicContextIsReported)
{
	char to[4];
	const char from[4] = {};
	auto locked = [](std::function<void()> f) {
		return [f] {
			hm_spin_lock_bh(&hm_module_lock);
			f();
			hm_spin_unlock_bh(&hm_module_lock);
		};
	};
	auto kfree_kernel = [] { hm_kfree(hm_kmalloc(8, HM_GFP_KERNEL)); };
	const struct {
		const char *name;
		std::function<void()> act;
		std::string bug;	// empty: allowed
	} cases[] = {
		{"a sleep under the lock", locked([] { hm_kthread_sleep(1); }),
		 kSleeping + "kthread_sleep with the hostmeter lock held"},
		{"GFP_KERNEL under the lock", locked(kfree_kernel),
		 kSleeping + "kmalloc(GFP_KERNEL) with the hostmeter lock held"},
		{"copy_from_user under the lock",
		 locked([&] { hm_copy_from_user(to, from, sizeof(to)); }),
		 kSleeping + "copy_from_user with the hostmeter lock held"},
		{"a sleep in RCU",
		 [] {
			 hm_rcu_read_lock();
			 hm_kthread_sleep(1);
			 hm_rcu_read_unlock();
		 },
		 kSleeping + "kthread_sleep inside an RCU read-side section"},
		{"GFP_KERNEL in a conntrack bucket",
		 [] {
			 sim::ct_add(1, 2);
			 for (hm_u32 j = 0; j < sim::ct_bucket_count(); j++)
				 hm_ct_walk_bucket(
					 j,
					 [](void *, const hm_ct_tuple *t) {
						 if (t->dir == HM_IP_CT_DIR_ORIGINAL)
							 hm_kfree(hm_kmalloc(
								 8, HM_GFP_KERNEL));
					 },
					 nullptr);
		 },
		 kSleeping + "kmalloc(GFP_KERNEL) with bottom halves disabled"},
		{"a sleep in a hook",
		 [] {
			 forward_through([] {
				 hm_kthread_sleep(1);
				 return HM_NF_ACCEPT;
			 });
		 },
		 kSleeping + "kthread_sleep in softirq"},
		{"kvmalloc under the lock", locked([] { hm_kvfree(hm_kvmalloc(8)); }),
		 kSleeping + "kvmalloc with the hostmeter lock held"},
		{"cond_resched under the lock", locked(hm_cond_resched),
		 kSleeping + "cond_resched with the hostmeter lock held"},
		{"cond_resched in a conntrack bucket",
		 [] {
			 sim::ct_add(1, 2);
			 for (hm_u32 j = 0; j < sim::ct_bucket_count(); j++)
				 hm_ct_walk_bucket(
					 j,
					 [](void *, const hm_ct_tuple *t) {
						 if (t->dir == HM_IP_CT_DIR_ORIGINAL)
							 hm_cond_resched();
					 },
					 nullptr);
		 },
		 kSleeping + "cond_resched with bottom halves disabled"},
		{"kvmalloc and cond_resched in process context",
		 [] {
			 hm_kvfree(hm_kvmalloc(8));
			 hm_cond_resched();
		 },
		 ""},
		{"GFP_ATOMIC under the lock",
		 locked([] { hm_kfree(hm_kmalloc(8, HM_GFP_ATOMIC)); }), ""},
		// Not a sleep, but a deadlock: the offload walk takes the lock
		// inside a bucket's section.
		{"conntrack walk under the lock",
		 locked([] { hm_ct_walk_bucket(0, visit_nothing, nullptr); }),
		 "conntrack bucket walked under the hostmeter lock"},
		{"a sleep in process context", [] { hm_kthread_sleep(1500); }, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sim::reset();
		c.act();
		const auto bugs = sim::bugs();
		if (c.bug.empty()) {
			EXPECT_EQ(bugs, std::vector<std::string>{});
		} else {
			EXPECT_EQ(bugs, std::vector<std::string>{c.bug});
		}
	}
	// A test's own sleep just moves the sleeping clock.
	EXPECT_EQ(sim::sleep_clock_ms(), 1500U);
	EXPECT_EQ(sim::clock_now(), 0U);
}

TEST_F(SimKernel, LockMisuseIsReportedWithoutHanging)
{
	const struct {
		const char *name;
		std::function<void()> act;
		std::string bug;
	} cases[] = {
		{"unlock without lock",
		 [] { hm_spin_unlock_bh(&hm_module_lock); },
		 "unbalanced unlock of the hostmeter lock"},
		{"lock twice",
		 [] {
			 hm_spin_lock_bh(&hm_module_lock);
			 hm_spin_lock_bh(&hm_module_lock);
			 hm_spin_unlock_bh(&hm_module_lock);
			 hm_spin_unlock_bh(&hm_module_lock);
		 },
		 "recursive locking of the hostmeter lock"},
		{"softirq's lock taken with bottom halves on",
		 [] { hm_spin_lock(&hm_module_lock); },
		 "spin_lock of the hostmeter lock with bottom halves on"},
		{"hook keeps the lock",
		 [] {
			 forward_through([] {
				 hm_spin_lock_bh(&hm_module_lock);
				 return HM_NF_ACCEPT;
			 });
		 },
		 "netfilter hook returned with the hostmeter lock held"},
		{"hook keeps the RCU read side",
		 [] {
			 forward_through([] {
				 hm_rcu_read_lock();
				 return HM_NF_ACCEPT;
			 });
		 },
		 "netfilter hook returned inside an RCU read-side section"},
		{"unregister a hook never registered",
		 [] { hm_nf_unregister_hook(&kTestHook); },
		 "nf_unregister_hook of a hook that is not registered"},
		{"connection ended under the lock",
		 [] {
			 sim::ct_offload_supported(true);
			 const sim::CtFlow f = sim::ct_add_flow(1, 2);
			 hm_ct_flow v{};
			 v.id = reinterpret_cast<std::uintptr_t>(f.conn);
			 hm_ct_ref *ref = hm_ct_hold(&v);
			 hm_spin_lock_bh(&hm_module_lock);
			 hm_ct_kill(ref);
			 hm_spin_unlock_bh(&hm_module_lock);
			 hm_ct_put(ref);
		 },
		 "nf_ct_kill under the hostmeter lock"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sim::reset();
		c.act();
		EXPECT_EQ(sim::bugs(), std::vector<std::string>{c.bug});
		// Whatever went wrong, the lock is free and balanced again.
		hm_spin_lock_bh(&hm_module_lock);
		hm_spin_unlock_bh(&hm_module_lock);
		EXPECT_EQ(sim::bug_count(), 1U);
	}
}

TEST_F(SimKernel, MemoryIsTrackedAndLeaksAreReported)
{
	void *p = hm_kmalloc(24, HM_GFP_ATOMIC);
	void *q = hm_kmalloc(0, HM_GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	ASSERT_NE(q, nullptr);	// a zero-size allocation succeeds
	hm_kfree(q);
	EXPECT_EQ(sim::allocations_outstanding(), 1U);
	EXPECT_EQ(sim::bytes_outstanding(), 24U);
	EXPECT_EQ(sim::allocations_total(HM_GFP_ATOMIC), 1U);
	EXPECT_EQ(sim::allocations_total(HM_GFP_KERNEL), 1U);

	sim::check_leaks();
	EXPECT_EQ(sim::bugs(), std::vector<std::string>{
				       "memory leak: 1 allocations (24 bytes) not freed"});

	hm_kfree(p);
	hm_kfree(nullptr);
	EXPECT_EQ(sim::bug_count(), 1U);
	hm_kfree(p);
	EXPECT_EQ(sim::bugs().back(), "kfree of invalid pointer");

	sim::fail_next_kmalloc(HM_GFP_ATOMIC);
	void *k = hm_kmalloc(8, HM_GFP_KERNEL);
	EXPECT_NE(k, nullptr);		// the other kind is not affected
	EXPECT_EQ(hm_kmalloc(8, HM_GFP_ATOMIC), nullptr);
	void *a = hm_kmalloc(8, HM_GFP_ATOMIC);
	EXPECT_NE(a, nullptr);		// only the next one fails
	hm_kfree(k);
	hm_kfree(a);
	EXPECT_EQ(sim::allocations_outstanding(), 0U);

	// kvmalloc: tracked alike, its own fault, and kvfree only.
	sim::fail_next_kvmalloc();
	EXPECT_EQ(hm_kvmalloc(8), nullptr);
	void *v = hm_kvmalloc(1 << 20);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(sim::kvmallocs_total(), 1U);
	EXPECT_EQ(sim::bytes_outstanding(), std::size_t{1} << 20);
	hm_kfree(v);
	EXPECT_EQ(sim::bugs().back(), "kfree of kvmalloc'd memory");
	hm_kvfree(v);
	hm_kvfree(hm_kmalloc(8, HM_GFP_ATOMIC));	// kvfree takes either kind
	EXPECT_EQ(sim::allocations_outstanding(), 0U);
}

TEST_F(SimKernel, NeighbourReferencesAreCounted)
{
	ASSERT_TRUE(sim::dev_add("br-lan"));
	hm_dev *dev = sim::dev_find("br-lan");
	const sim::Mac mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	ASSERT_TRUE(sim::neigh_add(ip("192.168.1.5"), mac, "br-lan"));

	EXPECT_EQ(hm_arp_lookup(ip("192.168.1.6"), dev), nullptr);
	hm_neigh *n = hm_arp_lookup(ip("192.168.1.5"), dev);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(sim::neigh_refs_outstanding(), 1);
	sim::check_leaks();
	EXPECT_EQ(sim::bugs(),
		  std::vector<std::string>{"neighbour reference not released (1)"});

	// Deleted while referenced: unlinked, but alive until released.
	EXPECT_TRUE(sim::neigh_del(ip("192.168.1.5"), "br-lan"));
	EXPECT_EQ(hm_arp_lookup(ip("192.168.1.5"), dev), nullptr);
	hm_u8 ha[6];
	hm_neigh_ha(n, ha);
	EXPECT_EQ(std::memcmp(ha, mac.data(), 6), 0);
	hm_neigh_release(n);
	EXPECT_EQ(sim::neigh_refs_outstanding(), 0);

	// Releasing more than was taken.
	ASSERT_TRUE(sim::neigh_add(ip("192.168.1.7"), mac, "br-lan"));
	n = hm_arp_lookup(ip("192.168.1.7"), dev);
	hm_neigh_release(n);
	hm_neigh_release(n);
	EXPECT_EQ(sim::bugs().back(),
		  "neigh_release of a neighbour without a reference");
	EXPECT_EQ(sim::neigh_refs_outstanding(), 0);

	// The packet path's form takes no reference and relies on the hook's
	// read side: outside one it is reported.
	hm_u8 got[6] = {};
	EXPECT_EQ(hm_arp_ha(ip("192.168.1.7"), dev, got), 1);
	EXPECT_EQ(sim::bugs().back(), "arp_ha outside an RCU read side with bottom halves off");
	const std::size_t reported = sim::bug_count();
	hm_rcu_read_lock();
	hm_spin_lock_bh(&hm_module_lock);
	EXPECT_EQ(hm_arp_ha(ip("192.168.1.9"), dev, got), 0);
	EXPECT_EQ(hm_arp_ha(ip("192.168.1.7"), dev, got), 1);
	hm_spin_unlock_bh(&hm_module_lock);
	hm_rcu_read_unlock();
	EXPECT_EQ(std::memcmp(got, mac.data(), 6), 0);
	EXPECT_EQ(sim::bug_count(), reported);
	EXPECT_EQ(sim::neigh_refs_outstanding(), 0);
}

TEST_F(SimKernel, DeviceReferencesOutliveUnregistration)
{
	ASSERT_TRUE(sim::dev_add("br-lan"));
	ASSERT_TRUE(sim::dev_add("eth0"));
	EXPECT_FALSE(sim::dev_add("eth0"));
	EXPECT_FALSE(sim::dev_add("a-name-too-long0"));
	hm_dev *br = sim::dev_find("br-lan");
	hm_dev_hold(br);
	EXPECT_EQ(sim::dev_refcount("br-lan"), 1);

	EXPECT_TRUE(sim::dev_del("br-lan"));
	EXPECT_EQ(sim::bugs(),
		  std::vector<std::string>{"unregister_netdevice: waiting for br-lan "
					   "to become free. Usage count = 1"});
	EXPECT_EQ(sim::dev_find("br-lan"), nullptr);
	// Still readable through the reference; the last put frees it.
	EXPECT_STREQ(hm_dev_name(br), "br-lan");
	hm_wireless_send_event(br, HM_IWEVCUSTOM, nullptr, 0, 0);
	EXPECT_EQ(sim::bugs().back(), "wireless event on an unregistered device");
	hm_dev_put(br);

	hm_rcu_read_lock();
	hm_dev *first = hm_dev_first_rcu();
	ASSERT_NE(first, nullptr);
	EXPECT_STREQ(hm_dev_name(first), "eth0");
	EXPECT_EQ(hm_dev_next_rcu(first), nullptr);
	hm_rcu_read_unlock();
	EXPECT_EQ(sim::bug_count(), 2U);
	hm_dev_first_rcu();
	EXPECT_EQ(sim::bugs().back(),
		  "device list walked outside an RCU read-side section");
}

namespace {

// A show function whose output is `g_show_size` bytes: "call N\n", then
// padding, written in small pieces as a real report is.
std::size_t g_show_size;
unsigned g_show_calls;

int sized_show(hm_seq *seq, void *)
{
	g_show_calls++;
	const std::string head = "call " + std::to_string(g_show_calls) + "\n";
	hm_seq_puts(seq, head.c_str());
	for (std::size_t n = head.size(); n < g_show_size; n += 100) {
		const std::string pad(std::min<std::size_t>(100, g_show_size - n), 'x');
		hm_seq_printf(seq, "%s", pad.c_str());
	}
	return 0;
}

int sized_open(hm_inode *, hm_file *file)
{
	return hm_single_open(file, sized_show, 0);
}

const hm_proc_ops kSizedOps = {sized_open, nullptr, 1, nullptr};

} // namespace

TEST_F(SimKernel, SeqFileRetriesWithDoubledBuffer)
{
	// A show's output must leave room in the buffer, as seq_puts and
	// seq_printf require: 4095 bytes fit a page, 4096 do not.
	const struct {
		std::size_t size;
		unsigned calls;
	} cases[] = {{10, 1}, {4095, 1}, {4096, 2}, {5000, 2}, {9000, 3}};
	ASSERT_NE(hm_proc_create("sized", 0, &kSizedOps), nullptr);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		g_show_size = c.size;
		for (std::size_t chunk : {std::size_t{4096}, std::size_t{7}}) {
			g_show_calls = 0;
			const auto r = sim::cat("/proc/sized", chunk);
			EXPECT_EQ(r.rc, 0);
			EXPECT_EQ(g_show_calls, c.calls);
			ASSERT_EQ(r.text.size(), c.size);
			// Only the last call's text, nothing of the earlier ones.
			EXPECT_EQ(r.text.rfind("call ", 0), 0U);
			EXPECT_EQ(r.text.find("call "), r.text.rfind("call "));
			EXPECT_EQ(r.text.substr(0, r.text.find('\n')),
				  "call " + std::to_string(c.calls));
		}
	}

	// One open: the text is produced once and served piece by piece.
	g_show_size = 5000;
	g_show_calls = 0;
	sim::File f;
	ASSERT_EQ(f.open("/proc/sized"), 0);
	std::string text;
	while (f.read(1000, text) > 0)
		;
	EXPECT_EQ(text.size(), 5000U);
	EXPECT_EQ(f.show_calls(), 2U);
	EXPECT_EQ(f.read(1000, text), 0);
	EXPECT_EQ(f.lseek(3, 0), 3);
	std::string again;
	EXPECT_EQ(f.read(10, again), 10);
	// Produced again, in the buffer that has already grown: one call.
	EXPECT_EQ(again.substr(0, 3), "l 3");
	EXPECT_EQ(f.show_calls(), 3U);
	EXPECT_EQ(f.write("x"), -5);		// no write operation

	hm_proc_remove("sized");
	EXPECT_EQ(f.read(10, again), -5);	// removed under an open file
	EXPECT_EQ(sim::cat("/proc/sized").rc, -2);
	EXPECT_EQ(sim::bug_count(), 0U);
}

namespace {

struct Copied {
	hm_size_t left;
	std::string bytes;
};
Copied g_copied;

long copying_write(hm_file *, const char *buf, hm_size_t n, long long *)
{
	std::string to(n, '?');
	g_copied.left = hm_copy_from_user(to.data(), buf, n);
	g_copied.bytes = to;
	return static_cast<long>(n - g_copied.left);
}

int plain_open(hm_inode *, hm_file *file)
{
	return hm_single_open(file, [](hm_seq *, void *) { return 0; }, 0);
}

const hm_proc_ops kCopyOps = {plain_open, copying_write, 0, nullptr};

} // namespace

TEST_F(SimKernel, CopyFromUserCopiesTheReadablePrefix)
{
	ASSERT_NE(hm_proc_create("copy", 0644, &kCopyOps), nullptr);
	const struct {
		std::size_t n, readable, left;
	} cases[] = {{10, 0, 10}, {10, 4, 6}, {10, 10, 0}, {10, 20, 0}, {0, 0, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.n << "/" << c.readable);
		g_copied = {};
		EXPECT_EQ(sim::write_fault("/proc/copy", c.n, c.readable),
			  static_cast<long>(c.n - c.left));
		EXPECT_EQ(g_copied.left, c.left);
		// Uncopied bytes are zeroed, as the kernel leaves them.
		EXPECT_EQ(g_copied.bytes, std::string(c.n, '\0'));
	}
	EXPECT_EQ(sim::write("/proc/copy", std::string("ab\0c", 4)), 4);
	EXPECT_EQ(g_copied.bytes, std::string("ab\0c", 4));
	EXPECT_EQ(g_copied.left, 0U);

	// An address outside every user buffer cannot be read at all.
	char to[4] = {'?', '?', '?', '?'};
	const char from[4] = {'a', 'b', 'c', 'd'};
	EXPECT_EQ(hm_copy_from_user(to, from, sizeof(to)), sizeof(to));
	EXPECT_EQ(std::string(to, 4), std::string(4, '\0'));
	EXPECT_EQ(sim::write("/proc/nothing", "x"), -2);
	hm_proc_remove("copy");
	EXPECT_EQ(sim::bug_count(), 0U);
}

namespace {

using Tuple = std::tuple<hm_u32, hm_u16, hm_u8>;

void collect(void *ctx, const hm_ct_tuple *t)
{
	static_cast<std::vector<Tuple> *>(ctx)->emplace_back(t->src_ip, t->l3num,
							     t->dir);
}

} // namespace

TEST_F(SimKernel, ConntrackBucketsHoldBothDirections)
{
	sim::Ipv6 a6{}, b6{};
	ASSERT_TRUE(sim::parse_ipv6("2001:db8::1", a6));
	ASSERT_TRUE(sim::parse_ipv6("2001:db9::2", b6));
	sim::ct_add(ip("192.168.1.5"), ip("8.8.8.8"));
	sim::ct_add(ip("192.168.1.5"), ip("1.1.1.1"));
	sim::ct_add(ip("10.0.0.1"), ip("192.168.1.5"));
	sim::ct_add6(a6, b6);
	EXPECT_EQ(sim::ct_entries(), 8U);
	hm_u32 a6_first, b6_first;
	std::memcpy(&a6_first, a6.data(), 4);
	std::memcpy(&b6_first, b6.data(), 4);
	std::vector<Tuple> expected = {
		{ip("192.168.1.5"), HM_AF_INET, HM_IP_CT_DIR_ORIGINAL},
		{ip("8.8.8.8"), HM_AF_INET, HM_IP_CT_DIR_REPLY},
		{ip("192.168.1.5"), HM_AF_INET, HM_IP_CT_DIR_ORIGINAL},
		{ip("1.1.1.1"), HM_AF_INET, HM_IP_CT_DIR_REPLY},
		{ip("10.0.0.1"), HM_AF_INET, HM_IP_CT_DIR_ORIGINAL},
		{ip("192.168.1.5"), HM_AF_INET, HM_IP_CT_DIR_REPLY},
		{a6_first, HM_AF_INET6, HM_IP_CT_DIR_ORIGINAL},
		{b6_first, HM_AF_INET6, HM_IP_CT_DIR_REPLY},
	};
	std::sort(expected.begin(), expected.end());

	EXPECT_EQ(sim::ct_bucket_count(), 1024U);
	for (std::uint32_t n : {1024U, 1U, 7U, 0U}) {
		SCOPED_TRACE(n);
		sim::ct_buckets(n);
		EXPECT_EQ(sim::ct_bucket_count(), n);
		std::vector<Tuple> seen;
		hm_u32 j = 0;
		while (hm_ct_walk_bucket(j, collect, &seen))
			j++;
		EXPECT_EQ(j, n);
		std::sort(seen.begin(), seen.end());
		EXPECT_EQ(seen, n ? expected : std::vector<Tuple>{});
	}
	sim::ct_buckets(16);
	sim::ct_clear();
	EXPECT_EQ(sim::ct_entries(), 0U);
	EXPECT_EQ(sim::ct_bucket_count(), 16U);
	EXPECT_EQ(sim::bug_count(), 0U);
}

namespace {

int g_passes;

// A presence-like thread: one pass, then 30 s of sleep, until stopped.
int pass_thread(void *)
{
	while (!hm_kthread_should_stop()) {
		g_passes++;
		hm_kthread_sleep(30000);
	}
	return 7;
}

} // namespace

TEST_F(SimKernel, ThreadsRunInLockStepWithTime)
{
	g_passes = 0;
	hm_task *t = nullptr;
	ASSERT_EQ(hm_kthread_create(pass_thread, nullptr,
				    "check_status_task_thread", &t),
		  0);
	EXPECT_EQ(g_passes, 0);		// not before it is woken
	EXPECT_EQ(sim::threads(), std::vector<std::string>{"check_status_ta"});
	hm_wake_up_process(t);
	EXPECT_EQ(g_passes, 1);		// ran until its first sleep
	sim::run(29);
	EXPECT_EQ(g_passes, 1);
	sim::run(1);
	EXPECT_EQ(g_passes, 2);
	EXPECT_EQ(sim::clock_now(), 30U);
	sim::run(10);
	// Stopping ends the sleep at once: no time passes, no further pass.
	EXPECT_EQ(hm_kthread_stop(t), 7);
	EXPECT_EQ(g_passes, 2);
	EXPECT_EQ(sim::clock_now(), 40U);
	EXPECT_EQ(sim::sleep_clock_ms(), 40000U);

	// Never woken: stopped without running.
	ASSERT_EQ(hm_kthread_create(pass_thread, nullptr, "idle", &t), 0);
	EXPECT_EQ(hm_kthread_stop(t), -4);
	EXPECT_EQ(g_passes, 2);

	sim::fail_next_thread(-12);
	EXPECT_EQ(hm_kthread_create(pass_thread, nullptr, "failing", &t), -12);
	EXPECT_EQ(sim::bug_count(), 0U);

	ASSERT_EQ(hm_kthread_create(pass_thread, nullptr, "left behind", &t), 0);
	hm_wake_up_process(t);
	sim::check_leaks();
	EXPECT_EQ(sim::bugs(),
		  std::vector<std::string>{"thread left behind still running after unload"});
}

TEST(SimParse, AddressTexts)
{
	const struct {
		const char *text;
		bool ok;
	} macs[] = {{"00:1a:2B:3c:4D:5e", true}, {"00:1a:2b:3c:4d", false},
		    {"00:1a:2b:3c:4d:5e:", false}, {"001a:2b:3c:4d:5e:6", false},
		    {"00-1a-2b-3c-4d-5e", false}, {"0g:1a:2b:3c:4d:5e", false}};
	for (const auto &c : macs) {
		sim::Mac m{};
		EXPECT_EQ(sim::parse_mac(c.text, m), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(m, (sim::Mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
		}
	}
	const struct {
		const char *text;
		bool ok;
	} ips[] = {{"192.168.1.5", true}, {"0.0.0.0", true},
		   {"255.255.255.255", true}, {"256.1.1.1", false},
		   {"1.2.3", false}, {"1.2.3.4.5", false}, {"01.2.3.4", false},
		   {"1.2.3.4 ", false}, {"+1.2.3.4", false}, {"1..3.4", false},
		   {"", false}};
	for (const auto &c : ips) {
		std::uint32_t be = 0;
		EXPECT_EQ(sim::parse_ipv4(c.text, be), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(sim::format_ipv4(be), c.text);
		}
	}
	std::uint32_t be = 0;
	ASSERT_TRUE(sim::parse_ipv4("192.168.1.5", be));
	const auto *b = reinterpret_cast<const std::uint8_t *>(&be);
	EXPECT_EQ(b[0], 192);	// network order: as it stands in a header
	EXPECT_EQ(b[3], 5);
	sim::Ipv6 a{};
	EXPECT_TRUE(sim::parse_ipv6("2001:db8::1", a));
	EXPECT_EQ(a[0], 0x20);
	EXPECT_EQ(a[15], 0x01);
	EXPECT_FALSE(sim::parse_ipv6("2001:db8::g", a));
}
