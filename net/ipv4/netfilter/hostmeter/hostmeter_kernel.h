/* SPDX-License-Identifier: GPL-2.0 */
/*
 * hostmeter_kernel.h - the kernel services that hostmeter uses.
 *
 * This is the only way the module logic reaches the kernel. It speaks plain
 * C types and opaque handles so that two platforms can implement it: the C
 * glue over the real kernel headers (hostmeter_glue.c) and the user-space
 * kernel in sim/. It carries mechanism only; every rule of the module lives
 * on the other side of it.
 *
 * No header is included: the fixed-width types come from the compiler, so
 * the file builds with -nostdinc both inside Kbuild and in the freestanding
 * check of the user-space build.
 */
#ifndef HOSTMETER_KERNEL_H
#define HOSTMETER_KERNEL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef __UINT8_TYPE__ hm_u8;
typedef __UINT16_TYPE__ hm_u16;
typedef __UINT32_TYPE__ hm_u32;
typedef __UINT64_TYPE__ hm_u64;
typedef __INT32_TYPE__ hm_s32;
typedef __SIZE_TYPE__ hm_size_t;

#ifndef __user
#define __user
#endif

/* Opaque kernel objects. */
struct hm_dev;		/* struct net_device */
struct hm_neigh;	/* struct neighbour */
struct hm_task;		/* struct task_struct */
struct hm_seq;		/* struct seq_file */
struct hm_file;		/* struct file */
struct hm_inode;	/* struct inode */
struct hm_proc_entry;	/* struct proc_dir_entry */
struct hm_spinlock;	/* spinlock_t */

/* Memory: kmalloc/kfree. NULL on failure. */
enum hm_gfp {
	HM_GFP_KERNEL = 0,	/* may sleep: process context, no lock held */
	HM_GFP_ATOMIC = 1,	/* never sleeps */
};
void *hm_kmalloc(hm_size_t size, enum hm_gfp gfp);
void hm_kfree(const void *p);

/*
 * Memory that may be large (kvmalloc with GFP_KERNEL, vmalloc before 4.12):
 * may sleep, so process context and no lock held. NULL on failure. Freed
 * with hm_kvfree() only.
 */
void *hm_kvmalloc(hm_size_t size);
void hm_kvfree(const void *p);

/*
 * cond_resched(): lets other tasks run on a kernel that does not preempt.
 * Process context, no lock held, bottom halves on.
 */
void hm_cond_resched(void);

/*
 * The module's one spinlock. Its storage belongs to the platform (the size
 * of a spinlock_t depends on the kernel's configuration); it is statically
 * initialised unlocked. Always taken with bottom halves disabled.
 */
extern struct hm_spinlock hm_module_lock;
void hm_spin_lock_bh(struct hm_spinlock *lock);
void hm_spin_unlock_bh(struct hm_spinlock *lock);
/* The same lock where bottom halves are off already (the hook's softirq):
 * spin_lock, without turning them off and on again. */
void hm_spin_lock(struct hm_spinlock *lock);
void hm_spin_unlock(struct hm_spinlock *lock);
/* local_bh_disable()/local_bh_enable(): they nest. */
void hm_local_bh_disable(void);
void hm_local_bh_enable(void);
/* in_softirq(): bottom halves are off, or a softirq is being served. */
int hm_in_softirq(void);

/*
 * The deny list's writers' mutex, which also orders the IPv6 gate's
 * registration against them. Process context: it sleeps.
 */
void hm_deny_mutex_lock(void);
void hm_deny_mutex_unlock(void);

/*
 * The read slots of the report's files: a counting semaphore of
 * HM_READ_SLOTS (down_killable and up). hm_read_slot_take() waits for a
 * slot, first come first served (a slot given back goes to the longest
 * waiter), and returns 0 with one, or -EINTR (HM_EINTR) when a fatal
 * signal ends the wait. Process context, no lock held.
 */
#define HM_READ_SLOTS 4
int hm_read_slot_take(void);
void hm_read_slot_give(void);

/* Wall-clock seconds, unsigned 32-bit (get_seconds). */
hm_u32 hm_get_seconds(void);

/*
 * Kernel log. level is HM_LOG_DEFAULT (no level prefix: the kernel's default
 * message level) or a KERN_* level number. The format takes the standard C
 * conversions only.
 */
enum hm_loglevel {
	HM_LOG_DEFAULT = -1,
	HM_LOG_ERR = 3,
};
void hm_printk(int level, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
/* Non-zero when the kernel's shared networking rate limiter allows a message. */
int hm_net_ratelimit(void);

/*
 * Netfilter. The packet reaches the hook as a small view built by the
 * platform; no sk_buff layout crosses the seam.
 */
enum {
	HM_NF_DROP = 0,
	HM_NF_ACCEPT = 1,
};
enum {
	HM_NFPROTO_IPV4 = 2,
	HM_NFPROTO_IPV6 = 10,
	HM_NF_INET_FORWARD = 2,
};
#define HM_NF_IP_PRI_FIRST (-__INT_MAX__ - 1)
#define HM_NF_IP_PRI_LAST __INT_MAX__

enum {
	HM_PACKET_HOST = 0,
	HM_PACKET_BROADCAST = 1,
	HM_PACKET_MULTICAST = 2,
	HM_PACKET_OTHERHOST = 3,
};

/* Wire layouts, as they stand in the packet. */
struct hm_ethhdr {
	hm_u8 h_dest[6];
	hm_u8 h_source[6];
	hm_u16 h_proto;
};

struct hm_iphdr {
	hm_u8 version_ihl;
	hm_u8 tos;
	hm_u16 tot_len;
	hm_u16 id;
	hm_u16 frag_off;
	hm_u8 ttl;
	hm_u8 protocol;
	hm_u16 check;
	hm_u32 saddr;		/* network byte order */
	hm_u32 daddr;		/* network byte order */
};

struct hm_ipv6hdr {
	hm_u8 version_tc_flow[4];
	hm_u16 payload_len;
	hm_u8 nexthdr;
	hm_u8 hop_limit;
	hm_u8 saddr[16];
	hm_u8 daddr[16];
};

struct hm_packet {
	/* NULL unless the mac header is set and holds a whole Ethernet header */
	const struct hm_ethhdr *eth;
	union {			/* the hook's family says which */
		const struct hm_iphdr *iph;
		const struct hm_ipv6hdr *ip6h;
	};
	struct hm_dev *in;	/* ingress device */
	struct hm_dev *out;	/* egress device */
	/*
	 * The IP bytes the packet is on the wire: skb->len (from the IP header
	 * on), or for a GSO or GRO aggregate the IP lengths of the segs
	 * segments it stands for (each repeats the headers). segs is 1 for a
	 * plain packet.
	 */
	hm_u32 len;
	hm_u16 segs;
	hm_u8 pkt_type;		/* HM_PACKET_* */
	/* Non-zero for a frame the bridge forwards from one of its ports to
	 * another, which br_netfilter passes through the forward hook too. */
	hm_u8 bridged;
};

typedef unsigned int (*hm_nf_hookfn)(void *priv, const struct hm_packet *pkt);

struct hm_nf_hook_ops {
	hm_nf_hookfn hook;
	void *priv;
	hm_u8 pf;		/* HM_NFPROTO_* */
	unsigned int hooknum;	/* HM_NF_INET_* */
	int priority;
};

/*
 * Returns 0 or a negative error number: -EAFNOSUPPORT for an IPv6 hook
 * where the kernel has no IPv6. At most three hooks at a time.
 */
int hm_nf_register_hook(const struct hm_nf_hook_ops *ops);
/* Returns once no call of the hook is running and none can start. */
void hm_nf_unregister_hook(const struct hm_nf_hook_ops *ops);

/* Network devices of the initial namespace. A name is NUL-terminated in a
 * buffer of IFNAMSIZ (16) bytes. */
const char *hm_dev_name(const struct hm_dev *dev);
void hm_rcu_read_lock(void);
void hm_rcu_read_unlock(void);
/* The device list in order, under hm_rcu_read_lock(); NULL past the end. */
struct hm_dev *hm_dev_first_rcu(void);
struct hm_dev *hm_dev_next_rcu(struct hm_dev *dev);
void hm_dev_hold(struct hm_dev *dev);
void hm_dev_put(struct hm_dev *dev);

/* ARP neighbours. A found entry comes with a reference for the caller. */
struct hm_neigh *hm_arp_lookup(hm_u32 daddr, struct hm_dev *dev);
/* A consistent copy of the entry's hardware address (six bytes). */
void hm_neigh_ha(const struct hm_neigh *n, hm_u8 ha[6]);
void hm_neigh_release(struct hm_neigh *n);
/* The packet path's form: the hardware address of daddr's neighbour on dev
 * copied into ha (zero-filled past a shorter address), read without a
 * reference. The caller is the packet hook, inside the netfilter core's RCU
 * read side with bottom halves off. 1 if found, else 0. */
int hm_arp_ha(hm_u32 daddr, struct hm_dev *dev, hm_u8 ha[6]);
/* The same in the IPv6 neighbour table (nd_tbl); 0 where the kernel has no
 * IPv6. */
int hm_nd_ha(const hm_u8 daddr[16], struct hm_dev *dev, hm_u8 ha[6]);

/*
 * Connection tracking of the initial namespace. One tuple of the table, as
 * the walk shows it: src_ip is the first 32 bits of the source address as
 * stored (the whole address for AF_INET); src_ip6 is the whole address of
 * an AF_INET6 tuple and undefined for any other.
 */
enum {
	HM_IP_CT_DIR_ORIGINAL = 0,
	HM_IP_CT_DIR_REPLY = 1,
};
enum {
	HM_AF_INET = 2,
	HM_AF_INET6 = 10,
};
struct hm_ct_tuple {
	hm_u32 src_ip;
	hm_u16 l3num;
	hm_u8 dir;
	hm_u8 src_ip6[16];
	/* Non-zero: the connection's timeout has passed and the kernel's
	 * garbage collector has not reaped it yet (kernels from 4.9). */
	hm_u8 expired;
};
typedef void (*hm_ct_visit_fn)(void *ctx, const struct hm_ct_tuple *t);
/*
 * Visits every entry of bucket j, inside that bucket's protected section
 * (bottom halves off, and the bucket's lock or read side where the kernel
 * has one). The bucket count is read anew on each call: returns 0 without
 * visiting anything when j is not below it, 1 otherwise. Never sleeps.
 * Never called with hm_module_lock held: visits of hm_ct_walk_offloaded()
 * take that lock inside a bucket's section, so the bucket's lock comes
 * first, and the other order would deadlock against them.
 */
int hm_ct_walk_bucket(hm_u32 j, hm_ct_visit_fn visit, void *ctx);

/*
 * Offloaded connections: entries that a fast path (an nftables flowtable,
 * or hardware behind it) forwards past the forward hook, with the
 * accounting that conntrack keeps for them. One visit per connection, in
 * its original direction; addresses in network order, the IPv4 ones only
 * (0 for other families).
 */
struct hm_ct_flow {
	hm_u64 id;		/* the entry's identity while it lives */
	hm_u64 bytes[2];	/* accounting by direction (HM_IP_CT_DIR_*) */
	hm_u64 pkts[2];
	hm_u32 orig_src;	/* original direction's source */
	hm_u32 reply_src;	/* reply direction's source (after NAT) */
	hm_u32 ports;		/* original source port << 16 | destination port */
	hm_u16 l3num;		/* HM_AF_* */
	hm_u8 proto;		/* IPPROTO_* */
	hm_u8 has_acct;		/* an accounting extension (nf_conntrack_acct) */
	hm_u8 offloaded;	/* a fast path forwards it now */
	hm_u8 hw;		/* offloaded to hardware */
	hm_u8 alive;		/* still in the table (not dying) */
	/* From the offload hook's packet only (0 elsewhere): its IP and
	 * transport headers' length, and by direction the MTU of the device
	 * that the direction leaves by. */
	hm_u16 seg_hdr;
	hm_u16 mtu[2];
	/* Also from the hook's packet only: by direction the Ethernet address
	 * of that direction's sender (the packet's own source, and the
	 * neighbour it is sent to), each where ha_known has bit 1 << dir. */
	hm_u8 ha[2][6];
	hm_u8 ha_known;
	/* TCP only (0 elsewhere): by direction the end of the sequence space
	 * that conntrack's window tracking has seen that direction send
	 * (td_end), which a fast path does not move; seq_known where the
	 * tracking holds it: not between a flowtable's teardown, which makes
	 * it learn anew, and the next packet that passes conntrack. */
	hm_u32 seq_end[2];
	hm_u8 seq_known;
};
typedef void (*hm_ct_flow_fn)(void *ctx, const struct hm_ct_flow *f);
/*
 * A reference to a connection, so that its last counters can be read after
 * it has left the table. hm_ct_hold() is called only inside a walk's visit
 * or the offload hook's fn, with the f they gave (the entry is alive
 * there), or with the id of an entry that a reference of the module
 * keeps; NULL if the entry is already on its way out. hm_ct_read()
 * refreshes *out from the entry (any context; takes no lock);
 * hm_ct_put() gives the reference back, in process context, with no lock
 * of the module held (the last one frees the entry).
 */
struct hm_ct_ref;
struct hm_ct_ref *hm_ct_hold(const struct hm_ct_flow *f);
void hm_ct_read(struct hm_ct_ref *ref, struct hm_ct_flow *out);
void hm_ct_put(struct hm_ct_ref *ref);
/*
 * Ends the connection, as conntrack's own kill does: out of the table at
 * once, and a flowtable forwards none of its packets after it (its lookup
 * passes over a dying entry), so that they meet the forward hooks again,
 * on a new entry. Process context or softirq, with no lock of the module
 * held (it takes the table's); the reference stays the caller's.
 */
void hm_ct_kill(struct hm_ct_ref *ref);
/* Non-zero where the kernel has flowtables (4.16 and later). */
int hm_ct_offload_supported(void);
/*
 * How long, in seconds, a flowtable keeps a flow of protocol proto
 * (IPPROTO_*) that forwards nothing: the initial namespace's setting as it
 * is now. Never sleeps, takes no lock.
 */
hm_u32 hm_ct_offload_timeout(hm_u8 proto);
/*
 * As hm_ct_walk_bucket(), visiting the connections of bucket j (the
 * initial namespace) once each, offloaded or not: a flow that the fast
 * path gave back still has its last counts to collect. Always 0 where
 * offload is not supported.
 */
int hm_ct_walk_offloaded(hm_u32 j, hm_ct_flow_fn visit, void *ctx);
/*
 * The offload hook: a second forward hook of each family, after every other (the
 * flowtable's rule has run), that hands fn each packet whose connection a
 * fast path has taken: the packet that made it take it, and those it gives
 * back to the slow path one by one. Also, with f->offloaded 0, each packet
 * of a TCP connection that a FIN or RST has begun to close: the flowtable
 * clears the mark when such a packet ends its fast path, before giving it
 * back. dir is HM_IP_CT_DIR_*, len skb->len; fn runs in softirq. When it
 * returns non-zero the connection is ended (hm_ct_kill) and the packet
 * dropped: the fast path had taken a connection that must not pass.
 * Registration is in process context and may sleep; it returns 0 once the
 * hook is in, or when it is to go in as the kernel's fast path loads,
 * before any connection can be offloaded (hm_offload_hook_state() tells
 * how that went). Unregistration
 * returns once no call of fn is running. Both fail (or do nothing) where
 * offload is not supported.
 */
typedef int (*hm_offload_fn)(const struct hm_ct_flow *f, unsigned int dir, hm_u32 len);
int hm_offload_hook_register(hm_offload_fn fn);
void hm_offload_hook_unregister(void);
/*
 * Where the hook stands after a registration that returned 0: ABSENT until
 * the kernel's fast path is loaded (nothing can be offloaded before),
 * HOOKED once the hook is in, UNHOOKED when the fast path came but the
 * hook could not go in (its load is not refused for that). Never sleeps,
 * takes no lock.
 */
enum {
	HM_OFFLOAD_ABSENT = 0,
	HM_OFFLOAD_HOOKED = 1,
	HM_OFFLOAD_UNHOOKED = 2,
};
int hm_offload_hook_state(void);

/* Wireless extension events. */
enum {
	HM_IWEVCUSTOM = 0x8C02,
};
/*
 * Raises event cmd on dev with a zeroed request whose data member holds
 * extra, length and flags; extra is copied before the call returns.
 * Never sleeps.
 */
void hm_wireless_send_event(struct hm_dev *dev, unsigned int cmd,
			    const hm_u8 *extra, hm_u16 length, hm_u16 flags);

/*
 * procfs and seq_file. Read is seq_read; a file is a single_open() file
 * (released by single_release) or an iterator file (below).
 */
typedef int (*hm_show_fn)(struct hm_seq *seq, void *v);

/*
 * A seq_file with an iterator (seq_open and seq_release). Each read runs
 * start at the position where the last one ended, show and next for the
 * records that fit a page, then stop, before anything is copied to the
 * reader: nothing of the module's lives between two reads but the
 * position. next moves *pos on also when it returns NULL; start may
 * return HM_ERR_PTR(-errno) (the kernel's ERR_PTR), which fails the read.
 */
struct hm_seq_ops {
	void *(*start)(struct hm_seq *seq, long long *pos);
	void *(*next)(struct hm_seq *seq, void *v, long long *pos);
	void (*stop)(struct hm_seq *seq, void *v);
	int (*show)(struct hm_seq *seq, void *v);
};
#define HM_ERR_PTR(err) ((void *)(long)(err))
/* The seq_file's private pointer, NULL at open: the module's own. */
void **hm_seq_private(struct hm_seq *seq);

struct hm_proc_ops {
	int (*open)(struct hm_inode *inode, struct hm_file *file);
	long (*write)(struct hm_file *file, const char __user *buf,
		      hm_size_t count, long long *ppos);
	int seq_lseek;		/* non-zero: llseek is seq_lseek; 0: default_llseek */
	/* Non-NULL: an iterator file, opened by the platform with these;
	 * open is not called, and the file is not seekable: lseek and
	 * pread fail with ESPIPE. */
	const struct hm_seq_ops *seq_ops;
};
/* Under the procfs root; NULL on failure. */
struct hm_proc_entry *hm_proc_create(const char *name, hm_u16 mode,
				     const struct hm_proc_ops *ops);
/* Returns once the file is gone and none of its operations is running. */
void hm_proc_remove(const char *name);
/*
 * single_open(); the seq_file's private data carries show. size is the
 * buffer to start with, at least a page (0: a page): a show whose output
 * does not fit is called again with a buffer twice as large.
 */
int hm_single_open(struct hm_file *file, hm_show_fn show, hm_size_t size);
void hm_seq_puts(struct hm_seq *seq, const char *s);
void hm_seq_printf(struct hm_seq *seq, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* Returns the number of bytes left uncopied; may sleep. */
hm_size_t hm_copy_from_user(void *to, const void __user *from, hm_size_t n);

/* Kernel threads. */
typedef int (*hm_thread_fn)(void *data);
/*
 * Creates a thread that does not run before hm_wake_up_process(). Returns 0
 * and the thread in *task, or a negative error number.
 */
long hm_kthread_create(hm_thread_fn fn, void *data, const char *name,
		       struct hm_task **task);
void hm_wake_up_process(struct hm_task *task);
int hm_kthread_should_stop(void);
/* Sets the stop request and returns the thread function's result. */
int hm_kthread_stop(struct hm_task *task);
/*
 * Sleeps ms milliseconds in a kernel thread, or until hm_kthread_stop() of
 * it, whichever comes first: unload does not wait out a thread's interval.
 */
void hm_kthread_sleep(unsigned int ms);

/*
 * Keyed hashing, for tables whose keys a LAN host chooses. hm_hash_words
 * hashes two 32-bit words under seed so that colliding keys cannot be
 * chosen without knowing it (jhash_2words on Linux: the mix of jhash
 * without its byte-tail loop); hm_get_random_bytes draws such a seed from
 * the kernel's pool. Neither sleeps.
 */
void hm_get_random_bytes(void *buf, hm_size_t len);
hm_u32 hm_hash_words(hm_u32 a, hm_u32 b, hm_u32 seed);

/* A monotonic clock in milliseconds, wrapping at 32 bits (jiffies). */
hm_u32 hm_monotonic_ms(void);

/*
 * The module's one work item. After hm_schedule_work(), hostmeter_work_run()
 * runs soon in process context: once for any number of calls made before
 * it starts, and never on two processors at once. hm_schedule_work() does
 * not sleep and may be called in softirq. hm_flush_work() returns once a
 * run scheduled before it has finished; it may sleep.
 */
void hm_schedule_work(void);
void hm_flush_work(void);

/*
 * Module parameters: set by the platform before hlist_module_init() and
 * never changed while the module is loaded.
 *   hostmeter_max_stations  the station bound ("max_stations")
 */
extern hm_u32 hostmeter_max_stations;
/*   hostmeter_bridge        the metered bridge's name ("bridge"), NUL-terminated
 *                           within its IFNAMSIZ bytes */
#define HM_BRIDGE_NAME_SIZE 16
extern char hostmeter_bridge[HM_BRIDGE_NAME_SIZE];
/*   hostmeter_ipv6          whether IPv6 is metered ("ipv6"); the deny gate
 *                           holds for IPv6 whatever it says */
#ifdef __cplusplus
extern bool hostmeter_ipv6;
#else
extern _Bool hostmeter_ipv6;
#endif

/*
 * Entry points of the module, called by the platform.
 *
 * hostmeter_dev_unregister() is called in process context for every device
 * that is being unregistered, after it has left the device list and before
 * the platform waits for its last reference to go.
 *
 * hostmeter_dev_named() is called in process context for every device that
 * is registered (once it is on the device list) or renamed (with its new
 * name), in the order of those changes.
 *
 * hostmeter_work_run() is the work item's function (hm_schedule_work).
 */
int hlist_module_init(void);
void hlist_module_exit(void);
void hostmeter_dev_unregister(struct hm_dev *dev);
void hostmeter_dev_named(struct hm_dev *dev);
void hostmeter_work_run(void);

#ifdef __cplusplus
}
#endif

#endif /* HOSTMETER_KERNEL_H */
