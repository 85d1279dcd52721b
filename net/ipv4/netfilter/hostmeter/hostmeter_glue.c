// SPDX-License-Identifier: GPL-2.0
/*
 * hostmeter_glue.c - the kernel services of hostmeter_kernel.h on Linux.
 *
 * The only file of the module that sees a kernel header. It adapts the
 * module to the running kernel (LINUX_VERSION_CODE: the router's 4.4 and
 * current kernels) and does the reference counting of kernel objects; every
 * rule of the module lives on the other side of the seam.
 */
#include <linux/version.h>
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/mutex.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/printk.h>
#include <linux/net.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <net/tcp.h>
#include <linux/udp.h>
#include <net/ip.h>
#include <linux/skbuff.h>
#include <linux/rtnetlink.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <linux/kthread.h>
#include <linux/workqueue.h>
#include <linux/timekeeping.h>
#include <linux/jiffies.h>
#include <linux/jhash.h>
#include <linux/random.h>
#include <linux/sched.h>
#include <linux/moduleparam.h>
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include <net/ndisc.h>
#include <net/iw_handler.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_core.h>
#include <net/netfilter/nf_conntrack_tuple.h>
/* the counters of offloaded flows: flowtables came with 4.16 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
#include <net/netfilter/nf_conntrack_acct.h>
#endif
/* the per-namespace flowtable timeouts, 5.14 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 14, 0)
#include <net/netfilter/nf_conntrack_l4proto.h>
#endif

#include "hostmeter_kernel.h"

/* Memory */

void *hm_kmalloc(hm_size_t size, enum hm_gfp gfp)
{
	return kmalloc(size, gfp == HM_GFP_ATOMIC ? GFP_ATOMIC : GFP_KERNEL);
}

void hm_kfree(const void *p)
{
	kfree(p);
}

void *hm_kvmalloc(hm_size_t size)
{
	/* kvmalloc() came with 4.12 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 12, 0)
	/* kvmalloc's way: kmalloc first, without trying hard past a page */
	void *p = kmalloc(size, size > PAGE_SIZE ? GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY :
					      GFP_KERNEL);

	if (p || size <= PAGE_SIZE)
		return p;
	return vmalloc(size);
#else
	return kvmalloc(size, GFP_KERNEL);
#endif
}

void hm_kvfree(const void *p)
{
	kvfree(p);
}

void hm_cond_resched(void)
{
	cond_resched();
}

/* The lock: storage and lockdep name belong here, the policy to the module. */

struct hm_spinlock {
	spinlock_t lock;
};

struct hm_spinlock hm_module_lock = {
	.lock = __SPIN_LOCK_UNLOCKED(hostmeter_lock),
};

void hm_spin_lock_bh(struct hm_spinlock *lock)
{
	spin_lock_bh(&lock->lock);
}

void hm_spin_unlock_bh(struct hm_spinlock *lock)
{
	spin_unlock_bh(&lock->lock);
}

void hm_spin_lock(struct hm_spinlock *lock)
{
	spin_lock(&lock->lock);
}

void hm_spin_unlock(struct hm_spinlock *lock)
{
	spin_unlock(&lock->lock);
}

void hm_local_bh_disable(void)
{
	local_bh_disable();
}

void hm_local_bh_enable(void)
{
	local_bh_enable();
}

int hm_in_softirq(void)
{
	return in_softirq() != 0;
}

static DEFINE_MUTEX(hm_deny_mutex);

void hm_deny_mutex_lock(void)
{
	mutex_lock(&hm_deny_mutex);
}

void hm_deny_mutex_unlock(void)
{
	mutex_unlock(&hm_deny_mutex);
}

/* A semaphore's waiters queue in order, and up() hands the slot over. */
static struct semaphore hm_read_slots = __SEMAPHORE_INITIALIZER(hm_read_slots, HM_READ_SLOTS);

int hm_read_slot_take(void)
{
	return down_killable(&hm_read_slots);
}

void hm_read_slot_give(void)
{
	up(&hm_read_slots);
}

/*
 * Time: the wall clock, truncated to 32 bits as get_seconds() always was.
 * 6.1 has no get_seconds(): ktime_get_real_seconds() there (since 3.17).
 */
hm_u32 hm_get_seconds(void)
{
	/*
	 * Once per packet: on 32 bits ktime_get_real_seconds() reads under
	 * the timekeeper's seqcount, where get_seconds() (until 4.19) is
	 * one load of the low word, all that is kept here.
	 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 19, 0)
	return (hm_u32)get_seconds();
#else
	return (hm_u32)ktime_get_real_seconds();
#endif
}

/* Log */

void hm_printk(int level, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	/* printk takes the level from the text it formats */
	if (level >= 0 && level <= 7)
		printk(KERN_SOH "%c%pV", '0' + level, &vaf);
	else
		printk("%pV", &vaf);
	va_end(args);
}

int hm_net_ratelimit(void)
{
	return net_ratelimit();
}

/* Netfilter */

/*
 * The module registers up to three hooks (IPv4, and IPv6's gate and
 * meter): one kernel record each, its priv the module's record.
 */
#define HM_NF_SLOTS 3
static struct nf_hook_ops hm_nf_ops[HM_NF_SLOTS];
/* The slots' priv: the IPv6 gate comes and goes under the deny mutex while
 * load or unload may register or unregister others. */
static DEFINE_MUTEX(hm_nf_slots_mutex);

/* A mac header shorter than Ethernet's is no Ethernet header. */
static const struct hm_ethhdr *hm_eth_of(const struct sk_buff *skb)
{
	if (skb_mac_header_was_set(skb) &&
	    skb_network_header(skb) - skb_mac_header(skb) >= ETH_HLEN)
		return (const struct hm_ethhdr *)skb_mac_header(skb);
	return NULL;
}

/*
 * A GSO or GRO aggregate's segments and the headers that each repeats:
 * IP and TCP, IP and UDP (UDP segmentation), or IP alone (the fragments
 * of UDP fragmentation offload); hdr is the IP header's length.
 */
static void hm_packet_segs(const struct sk_buff *skb, unsigned int hdr,
			   struct hm_packet *pkt)
{
	const struct skb_shared_info *si = skb_shinfo(skb);
	unsigned int segs;

	if (si->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
		struct tcphdr _th;
		const struct tcphdr *th = skb_header_pointer(skb, hdr, sizeof(_th), &_th);

		if (!th)
			return;
		hdr += th->doff * 4;
	}
	/* UDP segmentation offload came with 4.18 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 18, 0)
	else if (si->gso_type & SKB_GSO_UDP_L4) {
		hdr += sizeof(struct udphdr);
	}
#endif
	segs = si->gso_segs;
	/* not every path sets gso_segs */
	if (!segs && skb->len > hdr)
		segs = DIV_ROUND_UP(skb->len - hdr, si->gso_size);
	segs = min_t(unsigned int, segs, U16_MAX);
	if (segs > 1) {
		pkt->segs = segs;
		pkt->len += (segs - 1) * hdr;
	}
}

/* br_netfilter names an out port only for a frame the bridge forwards. */
static inline hm_u8 hm_bridge_forwards(const struct sk_buff *skb)
{
#if IS_ENABLED(CONFIG_BRIDGE_NETFILTER)
	return nf_bridge_get_physoutdev(skb) != NULL;
#else
	return 0;
#endif
}

/*
 * An aggregate's view, out of line so that a plain packet pays only the
 * test of gso_size and keeps nothing across a call before the module's.
 * An IPv6 aggregate is counted by segments where the TCP or UDP header
 * follows the fixed header; behind extension headers it counts as one
 * packet of its length.
 */
static noinline unsigned int hm_nf_aggregate(const struct hm_nf_hook_ops *ops,
					     const struct sk_buff *skb,
					     struct hm_packet *pkt, bool v6)
{
	if (!v6)
		hm_packet_segs(skb, ip_hdrlen(skb), pkt);
	else if (ipv6_hdr(skb)->nexthdr == IPPROTO_TCP ||
		 ipv6_hdr(skb)->nexthdr == IPPROTO_UDP)
		hm_packet_segs(skb, sizeof(struct ipv6hdr), pkt);
	return ops->hook(ops->priv, pkt);
}

/*
 * Both families' view of the packet. Every member is set by the one
 * initializer, and the view has no padding, so that nothing is cleared
 * before it is filled (CONFIG_INIT_STACK_ALL_ZERO).
 */
static __always_inline unsigned int hm_nf_view(void *priv, struct sk_buff *skb,
					       const struct nf_hook_state *state,
					       bool v6)
{
	const struct hm_nf_hook_ops *ops = priv;
	struct hm_packet pkt = {
		.eth = hm_eth_of(skb),
		.iph = (const struct hm_iphdr *)skb_network_header(skb),
		.in = (struct hm_dev *)state->in,
		.out = (struct hm_dev *)state->out,
		.len = skb->len,
		.segs = 1,
		.pkt_type = skb->pkt_type,
		.bridged = hm_bridge_forwards(skb),
	};

	if (unlikely(skb_is_gso(skb)))
		return hm_nf_aggregate(ops, skb, &pkt, v6);
	return ops->hook(ops->priv, &pkt);
}

static unsigned int hm_nf_hook(void *priv, struct sk_buff *skb,
			       const struct nf_hook_state *state)
{
	return hm_nf_view(priv, skb, state, false);
}

static unsigned int hm_nf_hook6(void *priv, struct sk_buff *skb,
				const struct nf_hook_state *state)
{
	return hm_nf_view(priv, skb, state, true);
}

static struct nf_hook_ops *hm_nf_slot_of(const struct hm_nf_hook_ops *ops)
{
	int i;

	for (i = 0; i < HM_NF_SLOTS; i++)
		if (hm_nf_ops[i].priv == ops)
			return &hm_nf_ops[i];
	return NULL;
}

int hm_nf_register_hook(const struct hm_nf_hook_ops *ops)
{
	struct nf_hook_ops *slot;
	int err = -EBUSY;

	if (ops->pf == HM_NFPROTO_IPV6 && !IS_ENABLED(CONFIG_IPV6))
		return -EAFNOSUPPORT;
	mutex_lock(&hm_nf_slots_mutex);
	if (hm_nf_slot_of(ops))
		goto out;
	slot = hm_nf_slot_of(NULL);
	if (!slot)
		goto out;
	slot->hook = ops->pf == HM_NFPROTO_IPV6 ? hm_nf_hook6 : hm_nf_hook;
	slot->priv = (void *)ops;
	slot->pf = ops->pf;
	slot->hooknum = ops->hooknum;
	slot->priority = ops->priority;
	/*
	 * The initial namespace's hooks alone (nf_register_net_hook, from
	 * 4.3), not every namespace's through nf_register_hook: before 4.13
	 * that one races a namespace's teardown, which takes the namespace
	 * off the list before its exit unhooks the global hooks, so a hook
	 * unregistered in between stays behind in it, never freed.
	 */
	err = nf_register_net_hook(&init_net, slot);
	if (err)
		slot->priv = NULL;
out:
	mutex_unlock(&hm_nf_slots_mutex);
	return err;
}

void hm_nf_unregister_hook(const struct hm_nf_hook_ops *ops)
{
	struct nf_hook_ops *slot;

	mutex_lock(&hm_nf_slots_mutex);
	slot = hm_nf_slot_of(ops);
	if (WARN_ON(!slot)) {
		mutex_unlock(&hm_nf_slots_mutex);
		return;
	}
	nf_unregister_net_hook(&init_net, slot);
	/* Unregistration does not wait for packets already inside the hook. */
	synchronize_net();
	slot->priv = NULL;
	mutex_unlock(&hm_nf_slots_mutex);
}

/* Devices of the initial namespace */

const char *hm_dev_name(const struct hm_dev *dev)
{
	return ((const struct net_device *)dev)->name;
}

void hm_rcu_read_lock(void)
{
	rcu_read_lock();
}

void hm_rcu_read_unlock(void)
{
	rcu_read_unlock();
}

struct hm_dev *hm_dev_first_rcu(void)
{
	return (struct hm_dev *)first_net_device_rcu(&init_net);
}

struct hm_dev *hm_dev_next_rcu(struct hm_dev *dev)
{
	return (struct hm_dev *)next_net_device_rcu((struct net_device *)dev);
}

void hm_dev_hold(struct hm_dev *dev)
{
	dev_hold((struct net_device *)dev);
}

void hm_dev_put(struct hm_dev *dev)
{
	dev_put((struct net_device *)dev);
}

/* ARP neighbours */

struct hm_neigh *hm_arp_lookup(hm_u32 daddr, struct hm_dev *dev)
{
	return (struct hm_neigh *)neigh_lookup(&arp_tbl, &daddr,
					       (struct net_device *)dev);
}

void hm_neigh_ha(const struct hm_neigh *n, hm_u8 ha[6])
{
	const struct neighbour *neigh = (const struct neighbour *)n;
	/* only dev->addr_len bytes are copied: 4 on ipip or NBMA GRE */
	char buf[MAX_ADDR_LEN] = { 0 };

	/* ha changes under its seqlock when the neighbour moves */
	neigh_ha_snapshot(buf, neigh, neigh->dev);
	memcpy(ha, buf, ETH_ALEN);
}

void hm_neigh_release(struct hm_neigh *n)
{
	neigh_release((struct neighbour *)n);
}

/*
 * ha copied out of a neighbour found without a reference: it changes under
 * its seqlock when the neighbour moves; the array is MAX_ADDR_LEN long, so
 * six bytes can always be read. The builtin is expanded inline even where
 * the kernel is built -ffreestanding (MIPS), which makes plain memcpy a call.
 * Inline in both lookups: a download pays no call for it.
 */
static __always_inline void hm_neigh_ha_noref(const struct neighbour *n,
			      const struct net_device *ndev, hm_u8 ha[6])
{
	unsigned int len = min_t(unsigned int, ndev->addr_len, ETH_ALEN);
	unsigned int seq;

	do {
		seq = read_seqbegin(&n->ha_lock);
		__builtin_memcpy(ha, n->ha, ETH_ALEN);
	} while (read_seqretry(&n->ha_lock, seq));
	/* only addr_len bytes are an address: 4 on ipip or NBMA GRE */
	if (unlikely(len < ETH_ALEN))
		memset(ha + len, 0, ETH_ALEN - len);
}

/* No reference taken and given back: two atomics less per download. The
 * read side is the one the kernel's own lookups use (RCU-bh before 5.2). */
int hm_arp_ha(hm_u32 daddr, struct hm_dev *dev, hm_u8 ha[6])
{
	struct net_device *ndev = (struct net_device *)dev;
	const struct neighbour *n;

	/*
	 * The hook runs inside the netfilter core's rcu_read_lock() with
	 * bottom halves off, which covers the neighbour table's readers on
	 * every version (rcu_read_lock_bh() before 5.2).
	 */
	n = __ipv4_neigh_lookup_noref(ndev, daddr);
	if (!n)
		return 0;
	hm_neigh_ha_noref(n, ndev, ha);
	return 1;
}

/*
 * The IPv6 neighbour table, read as hm_arp_ha() reads ARP's. Referencing
 * nd_tbl makes hostmeter depend on the ipv6 module where IPv6 is one
 * (modinfo: depends: ipv6), so the deny gate is in place whenever the
 * kernel can forward IPv6.
 */
int hm_nd_ha(const hm_u8 daddr[16], struct hm_dev *dev, hm_u8 ha[6])
{
#if IS_ENABLED(CONFIG_IPV6)
	struct net_device *ndev = (struct net_device *)dev;
	const struct neighbour *n;

	n = __ipv6_neigh_lookup_noref(ndev, daddr);
	if (!n)
		return 0;
	hm_neigh_ha_noref(n, ndev, ha);
	return 1;
#else
	return 0;
#endif
}

/* Connection tracking of the initial namespace */

static void hm_ct_visit(const struct nf_conntrack_tuple_hash *h,
			hm_ct_visit_fn visit, void *ctx)
{
	struct hm_ct_tuple t = {
		.src_ip = h->tuple.src.u3.ip,
		.l3num = h->tuple.src.l3num,
		.dir = h->tuple.dst.dir,
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 9, 0)
		/*
		 * 4.9 dropped the per-connection timer: no timer reaps it,
		 * the gc worker or the next lookup will
		 */
		.expired = nf_ct_is_expired(nf_ct_tuplehash_to_ctrack(h)),
#endif
	};

	if (t.l3num == AF_INET6)
		memcpy(t.src_ip6, h->tuple.src.u3.ip6, sizeof(t.src_ip6));
	visit(ctx, &t);
}

int hm_ct_walk_bucket(hm_u32 j, hm_ct_visit_fn visit, void *ctx)
{
	spinlock_t *lock = &nf_conntrack_locks[j % CONNTRACK_LOCKS];
	struct nf_conntrack_tuple_hash *h;
	struct hlist_nulls_node *n;
	int in_table;

	local_bh_disable();
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 7, 0)
	/*
	 * one table per namespace until 4.7; a resize takes every bucket
	 * lock
	 */
	spin_lock(lock);
	in_table = j < init_net.ct.htable_size;
	if (in_table)
		hlist_nulls_for_each_entry(h, n, &init_net.ct.hash[j], hnnode)
			hm_ct_visit(h, visit, ctx);
#else
	/*
	 * One table for all namespaces. Holding a bucket lock taken through
	 * nf_conntrack_lock() holds off a resize, so the size and the table
	 * read under it stay valid until it is dropped.
	 */
	nf_conntrack_lock(lock);
	in_table = j < nf_conntrack_htable_size;
	if (in_table)
		hlist_nulls_for_each_entry(h, n, &nf_conntrack_hash[j], hnnode)
			if (net_eq(nf_ct_net(nf_ct_tuplehash_to_ctrack(h)),
				   &init_net))
				hm_ct_visit(h, visit, ctx);
#endif
	spin_unlock(lock);
	local_bh_enable();
	return in_table;
}

/*
 * Offloaded connections. Flowtables came with 4.16: before it no fast path
 * passes the forward hook, and the module starts nothing for them.
 */
int hm_ct_offload_supported(void)
{
	return LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0);
}

/*
 * From 5.14 the flowtable's idle timeouts are per namespace
 * (net.netfilter.nf_flowtable_tcp_timeout, _udp_timeout, in jiffies);
 * before it every flow had NF_FLOW_TIMEOUT, 30 s, as other protocols do.
 */
hm_u32 hm_ct_offload_timeout(hm_u8 proto)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 14, 0) && IS_ENABLED(CONFIG_NF_FLOW_TABLE)
	unsigned int t;

	if (proto == IPPROTO_TCP)
		t = READ_ONCE(nf_tcp_pernet(&init_net)->offload_timeout);
	else if (proto == IPPROTO_UDP)
		t = READ_ONCE(nf_udp_pernet(&init_net)->offload_timeout);
	else
		return 30;
	return t / HZ + (t % HZ != 0);
#else
	return 30;
#endif
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
/* One read of the status: the second hook asks it of every packet. */
static __always_inline bool hm_ct_offloaded(const struct nf_conn *ct)
{
	unsigned long bits = IPS_OFFLOAD;

	/* the hardware's mark came with 5.7 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 7, 0)
	bits |= IPS_HW_OFFLOAD;
#endif
	return READ_ONCE(ct->status) & bits;
}

static void hm_ct_flow_fill(const struct nf_conn *ct, struct hm_ct_flow *out)
{
	const struct nf_conntrack_tuple *orig = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	const struct nf_conntrack_tuple *reply = &ct->tuplehash[IP_CT_DIR_REPLY].tuple;
	const struct nf_conn_acct *acct = nf_conn_acct_find(ct);
	struct hm_ct_flow f = {
		.id = (unsigned long)ct,
		.l3num = orig->src.l3num,
		.proto = orig->dst.protonum,
		.ports = (u32)ntohs(orig->src.u.all) << 16 | ntohs(orig->dst.u.all),
		.has_acct = acct != NULL,
		.offloaded = hm_ct_offloaded(ct),
		.alive = !nf_ct_is_dying(ct),
	};
	int dir;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 7, 0)
	f.hw = test_bit(IPS_HW_OFFLOAD_BIT, &ct->status);
#endif
	if (f.l3num == AF_INET) {
		f.orig_src = orig->src.u3.ip;
		f.reply_src = reply->src.u3.ip;
	}
	for (dir = 0; acct && dir < IP_CT_DIR_MAX; dir++) {
		f.bytes[dir] = atomic64_read(&acct->counter[dir].bytes);
		f.pkts[dir] = atomic64_read(&acct->counter[dir].packets);
	}
	/*
	 * The fast path bypasses conntrack, and the teardown (6.1's and
	 * 6.12's flow_offload_fixup_tcp) zeroes both directions' td_maxwin:
	 * the next packet sets its sender's td_end from its own sequence and
	 * the receiver's from its acknowledgement. Racy reads of 32-bit
	 * words, as ctnetlink's dump makes them.
	 */
	if (f.proto == IPPROTO_TCP) {
		const struct ip_ct_tcp *tcp = &ct->proto.tcp;

		for (dir = 0; dir < IP_CT_DIR_MAX; dir++)
			f.seq_end[dir] = READ_ONCE(tcp->seen[dir].td_end);
		f.seq_known = READ_ONCE(tcp->seen[0].td_maxwin) ||
			      READ_ONCE(tcp->seen[1].td_maxwin);
	}
	*out = f;
}

static void hm_ct_flow_visit(const struct nf_conn *ct, hm_ct_flow_fn visit,
			     void *ctx)
{
	struct hm_ct_flow f;

	hm_ct_flow_fill(ct, &f);
	visit(ctx, &f);
}

static hm_offload_fn hm_offload_cb;

/*
 * What each data segment of the flow repeats: the IP header, TCP's 20
 * bytes and, where the connection uses them, its timestamps (10 bytes,
 * padded to 12). Not the packet's own options: the one that offloads the
 * flow may be an acknowledgement with SACK blocks, which data segments do
 * not carry. 0 for other protocols, whose segments are not estimated.
 */
static u16 hm_seg_hdr_len(const struct sk_buff *skb, u16 l3num)
{
	unsigned int thoff, optlen, i;
	u8 _opt[40];
	const u8 *opt;
	struct tcphdr _th;
	const struct tcphdr *th;

	/* IPv6: TCP right after the fixed header, as a data segment has it */
	if (l3num == AF_INET6) {
		if (ipv6_hdr(skb)->nexthdr != IPPROTO_TCP)
			return 0;
		thoff = sizeof(struct ipv6hdr);
	} else {
		if (ip_hdr(skb)->protocol != IPPROTO_TCP)
			return 0;
		thoff = ip_hdrlen(skb);
	}
	th = skb_header_pointer(skb, thoff, sizeof(_th), &_th);
	if (!th || th->doff < 5)
		return 0;
	optlen = th->doff * 4 - sizeof(*th);
	opt = skb_header_pointer(skb, thoff + sizeof(*th), optlen, _opt);
	for (i = 0; opt && i < optlen && opt[i] != TCPOPT_EOL;) {
		if (opt[i] == TCPOPT_NOP) {
			i++;
			continue;
		}
		if (opt[i] == TCPOPT_TIMESTAMP)
			return thoff + sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED;
		if (i + 1 >= optlen || opt[i + 1] < 2)
			break;
		i += opt[i + 1];
	}
	return thoff + sizeof(*th);
}
#endif

struct hm_ct_ref *hm_ct_hold(const struct hm_ct_flow *f)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 16, 0)
	return NULL;
#else
	struct nf_conn *ct = (struct nf_conn *)(unsigned long)f->id;

	/* a zero count: on its way to being freed; a refcount_t since 6.0 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 0, 0)
	if (!refcount_inc_not_zero(&ct->ct_general.use))
		return NULL;
#else
	if (!atomic_inc_not_zero(&ct->ct_general.use))
		return NULL;
#endif
	return (struct hm_ct_ref *)ct;
#endif
}

void hm_ct_read(struct hm_ct_ref *ref, struct hm_ct_flow *out)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
	hm_ct_flow_fill((const struct nf_conn *)ref, out);
#endif
}

void hm_ct_put(struct hm_ct_ref *ref)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
	nf_ct_put((struct nf_conn *)ref);
#endif
}

void hm_ct_kill(struct hm_ct_ref *ref)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
	nf_ct_kill((struct nf_conn *)ref);
#endif
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)

/*
 * A TCP connection that a FIN or RST has begun to close. The flowtable
 * gives such a packet back to the slow path after its teardown has already
 * cleared IPS_OFFLOAD, so the mark alone does not show it.
 */
static __always_inline bool hm_ct_tcp_closing(const struct nf_conn *ct)
{
	u8 state;

	if (nf_ct_protonum(ct) != IPPROTO_TCP)
		return false;
	state = READ_ONCE(ct->proto.tcp.state);
	return state > TCP_CONNTRACK_ESTABLISHED && state <= TCP_CONNTRACK_CLOSE;
}

/*
 * Out of line, with the flow on its stack: most packets never come here.
 * True: the connection must not pass, and is ended.
 */
static noinline bool hm_offload_packet(struct nf_conn *ct,
				       enum ip_conntrack_info ctinfo,
				       const struct sk_buff *skb,
				       const struct nf_hook_state *state)
{
	const struct hm_ethhdr *eth = hm_eth_of(skb);
	struct hm_ct_flow f;
	unsigned int dir;
	int known = 0;

	hm_ct_flow_fill(ct, &f);
	dir = CTINFO2DIR(ctinfo);
	f.seg_hdr = hm_seg_hdr_len(skb, f.l3num);
	if (state->out)
		f.mtu[dir] = state->out->mtu;
	if (state->in)
		f.mtu[!dir] = state->in->mtu;
	/* each end's Ethernet address: the sender's, and the neighbour that
	 * the packet is sent to (on the WAN side a gateway, or nothing) */
	if (eth) {
		memcpy(f.ha[dir], eth->h_source, ETH_ALEN);
		f.ha_known |= 1 << dir;
	}
	if (state->out && f.l3num == AF_INET)
		known = hm_arp_ha(ip_hdr(skb)->daddr, (struct hm_dev *)state->out, f.ha[!dir]);
	else if (state->out && f.l3num == AF_INET6)
		known = hm_nd_ha(ipv6_hdr(skb)->daddr.s6_addr, (struct hm_dev *)state->out,
				 f.ha[!dir]);
	if (known)
		f.ha_known |= 1 << !dir;
	if (!hm_offload_cb(&f, dir, skb->len))
		return false;
	nf_ct_kill(ct);
	return true;
}

/*
 * Runs after the flowtable's rule: only its packets, and those of closing
 * TCP connections, cost more than a test.
 */
static unsigned int hm_offload_nf_hook(void *priv, struct sk_buff *skb,
				       const struct nf_hook_state *state)
{
	enum ip_conntrack_info ctinfo;
	struct nf_conn *ct = nf_ct_get(skb, &ctinfo);

	if (unlikely(ct && (hm_ct_offloaded(ct) || hm_ct_tcp_closing(ct))) &&
	    hm_offload_packet(ct, ctinfo, skb, state))
		return NF_DROP;
	return NF_ACCEPT;
}

static struct nf_hook_ops hm_offload_ops[] = {
	{
		.hook = hm_offload_nf_hook,
		.pf = NFPROTO_IPV4,
		.hooknum = NF_INET_FORWARD,
		.priority = NF_IP_PRI_LAST,
	},
#if IS_ENABLED(CONFIG_IPV6)
	{
		.hook = hm_offload_nf_hook,
		.pf = NFPROTO_IPV6,
		.hooknum = NF_INET_FORWARD,
		.priority = INT_MAX,	/* NF_IP6_PRI_LAST */
	},
#endif
};

/*
 * Every fast path of conntrack (nftables' flowtables, tc's act_ct) is
 * nf_flow_table's: until its code is loaded no connection can be
 * offloaded, and the hook would only cost every forwarded packet a call.
 * It goes in at the module's load when nf_flow_table is there (or built
 * in), else as nf_flow_table comes, before its init has run, and stays
 * until the module unloads.
 */
#define HM_FLOW_TABLE "nf_flow_table"
static DEFINE_MUTEX(hm_offload_mutex);
static bool hm_offload_hooked;	/* under hm_offload_mutex */
static int hm_offload_state;	/* HM_OFFLOAD_*, written under it */

static int hm_offload_hook_in(void)
{
	int err = 0;

	mutex_lock(&hm_offload_mutex);
	if (!hm_offload_hooked) {
		err = nf_register_net_hooks(&init_net, hm_offload_ops,
					    ARRAY_SIZE(hm_offload_ops));
		hm_offload_hooked = !err;
	}
	WRITE_ONCE(hm_offload_state, err ? HM_OFFLOAD_UNHOOKED : HM_OFFLOAD_HOOKED);
	mutex_unlock(&hm_offload_mutex);
	return err;
}

/*
 * nf_flow_table's load is never refused for the hook (5.10 and later fail
 * a load that a notifier fails, and a whole firewall ruleset with it):
 * without it the module's scan takes the connections over, each counted
 * from the first scan that finds it. (The live state is for a load whose
 * coming the notifier was registered too late to see.)
 */
static int hm_offload_module_event(struct notifier_block *nb,
				   unsigned long state, void *data)
{
	const struct module *mod = data;
	int err;

	if ((state != MODULE_STATE_COMING && state != MODULE_STATE_LIVE) ||
	    strcmp(mod->name, HM_FLOW_TABLE))
		return NOTIFY_DONE;
	err = hm_offload_hook_in();
	if (err)
		pr_err("hostmeter: no hook for offloaded flows (%d): their first "
		       "second is not counted\n", err);
	return NOTIFY_DONE;
}

static struct notifier_block hm_offload_module_nb = {
	.notifier_call = hm_offload_module_event,
};

/* Loaded and live, or built in. */
static bool hm_flow_table_present(void)
{
	if (!__symbol_get("nf_flow_table_init"))
		return false;
	__symbol_put("nf_flow_table_init");
	return true;
}
#endif

/*
 * 0 once the hook is in or will be when nf_flow_table comes: the notifier
 * is registered before the test, so that a load between the two is seen
 * (a module still in its init fails the test, and is seen as it goes live).
 */
int hm_offload_hook_register(hm_offload_fn fn)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 16, 0)
	return -EOPNOTSUPP;
#else
	int err;

	hm_offload_cb = fn;
	err = register_module_notifier(&hm_offload_module_nb);
	if (err)
		return err;
	if (hm_flow_table_present()) {
		err = hm_offload_hook_in();
		if (err)
			unregister_module_notifier(&hm_offload_module_nb);
	}
	return err;
#endif
}

int hm_offload_hook_state(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
	return READ_ONCE(hm_offload_state);
#else
	return HM_OFFLOAD_ABSENT;
#endif
}

void hm_offload_hook_unregister(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 16, 0)
	unregister_module_notifier(&hm_offload_module_nb);
	mutex_lock(&hm_offload_mutex);
	WRITE_ONCE(hm_offload_state, HM_OFFLOAD_ABSENT);
	if (hm_offload_hooked) {
		nf_unregister_net_hooks(&init_net, hm_offload_ops,
					ARRAY_SIZE(hm_offload_ops));
		/* as for the main hook: packets inside it are waited for */
		synchronize_net();
		hm_offload_hooked = false;
	}
	mutex_unlock(&hm_offload_mutex);
#endif
}

int hm_ct_walk_offloaded(hm_u32 j, hm_ct_flow_fn visit, void *ctx)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 16, 0)
	return 0;
#else
	spinlock_t *lock = &nf_conntrack_locks[j % CONNTRACK_LOCKS];
	struct nf_conntrack_tuple_hash *h;
	struct hlist_nulls_node *n;
	int in_table;

	/* the bucket lock holds off a resize, as in hm_ct_walk_bucket() */
	local_bh_disable();
	nf_conntrack_lock(lock);
	in_table = j < nf_conntrack_htable_size;
	if (in_table)
		hlist_nulls_for_each_entry(h, n, &nf_conntrack_hash[j], hnnode) {
			const struct nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);

			if (NF_CT_DIRECTION(h) == IP_CT_DIR_ORIGINAL &&
			    net_eq(nf_ct_net(ct), &init_net))
				hm_ct_flow_visit(ct, visit, ctx);
		}
	spin_unlock(lock);
	local_bh_enable();
	return in_table;
#endif
}

/* Wireless extension events */

void hm_wireless_send_event(struct hm_dev *dev, unsigned int cmd,
			    const hm_u8 *extra, hm_u16 length, hm_u16 flags)
{
	union iwreq_data wrqu;

	memset(&wrqu, 0, sizeof(wrqu));
	wrqu.data.pointer = (void __force __user *)extra;
	wrqu.data.length = length;
	wrqu.data.flags = flags;
	wireless_send_event((struct net_device *)dev, cmd, &wrqu,
			    (const char *)extra);
}

/*
 * procfs. The entry's data is the module's hm_proc_ops; the thunks find it
 * there. A single_open() file's seq private carries the show function.
 * An iterator file reads one page a read(2), so an open descriptor holds
 * the seq_file's page and nothing of the module's.
 */

static const struct hm_proc_ops *hm_proc_ops_of(const struct inode *inode)
{
	/* PDE_DATA() became pde_data() in 5.17 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 17, 0)
	return PDE_DATA(inode);
#else
	return pde_data(inode);
#endif
}

/*
 * An iterator file's seq_operations: the module's hm_seq_ops, found from
 * the file's entry; the seq private pointer is the module's own.
 */
static const struct hm_seq_ops *hm_seq_ops_of(const struct seq_file *m)
{
	return hm_proc_ops_of(file_inode(m->file))->seq_ops;
}

static void *hm_iter_start(struct seq_file *m, loff_t *pos)
{
	long long p = *pos;
	void *v = hm_seq_ops_of(m)->start((struct hm_seq *)m, &p);

	*pos = p;
	return v;
}

static void *hm_iter_next(struct seq_file *m, void *v, loff_t *pos)
{
	long long p = *pos;

	v = hm_seq_ops_of(m)->next((struct hm_seq *)m, v, &p);
	*pos = p;
	return v;
}

static void hm_iter_stop(struct seq_file *m, void *v)
{
	hm_seq_ops_of(m)->stop((struct hm_seq *)m, v);
}

static int hm_iter_show(struct seq_file *m, void *v)
{
	return hm_seq_ops_of(m)->show((struct hm_seq *)m, v);
}

static const struct seq_operations hm_iter_ops = {
	.start = hm_iter_start,
	.next = hm_iter_next,
	.stop = hm_iter_stop,
	.show = hm_iter_show,
};

void **hm_seq_private(struct hm_seq *seq)
{
	return &((struct seq_file *)seq)->private;
}

static int hm_proc_open(struct inode *inode, struct file *file)
{
	const struct hm_proc_ops *ops = hm_proc_ops_of(inode);

	if (ops->seq_ops) {
		int err = seq_open(file, &hm_iter_ops);

		/* each read ends at a chunk, where seq_file's seek would stop */
		if (!err)
			err = nonseekable_open(inode, file);
		return err;
	}
	return ops->open((struct hm_inode *)inode, (struct hm_file *)file);
}

static ssize_t hm_proc_write(struct file *file, const char __user *buf,
			     size_t count, loff_t *ppos)
{
	const struct hm_proc_ops *ops = hm_proc_ops_of(file_inode(file));

	if (!ops->write)
		return -EINVAL;
	return ops->write((struct hm_file *)file, buf, count, ppos);
}

/* procfs has its own proc_ops since 5.6 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
static const struct file_operations hm_proc_fops_lseek = {
	.open = hm_proc_open,
	.read = seq_read,
	.write = hm_proc_write,
	.llseek = seq_lseek,
	.release = single_release,
};

static const struct file_operations hm_proc_fops = {
	.open = hm_proc_open,
	.read = seq_read,
	.write = hm_proc_write,
	.release = single_release,
};

static const struct file_operations hm_proc_fops_iter = {
	.open = hm_proc_open,
	.read = seq_read,
	.write = hm_proc_write,
	.llseek = no_llseek,
	.release = seq_release,
};
#define hm_proc_kops_lseek hm_proc_fops_lseek
#define hm_proc_kops hm_proc_fops
#define hm_proc_kops_iter hm_proc_fops_iter
#else
static const struct proc_ops hm_proc_kops_lseek = {
	.proc_open = hm_proc_open,
	.proc_read = seq_read,
	.proc_write = hm_proc_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* Without proc_lseek, procfs refuses lseek (ESPIPE); 4.4 fell back to this. */
static const struct proc_ops hm_proc_kops = {
	.proc_open = hm_proc_open,
	.proc_read = seq_read,
	.proc_write = hm_proc_write,
	.proc_lseek = default_llseek,
	.proc_release = single_release,
};

static const struct proc_ops hm_proc_kops_iter = {
	.proc_open = hm_proc_open,
	.proc_read = seq_read,
	.proc_write = hm_proc_write,
	.proc_release = seq_release,
};
#endif

struct hm_proc_entry *hm_proc_create(const char *name, hm_u16 mode,
				     const struct hm_proc_ops *ops)
{
	return (struct hm_proc_entry *)proc_create_data(name, mode, NULL,
			ops->seq_ops ? &hm_proc_kops_iter :
			ops->seq_lseek ? &hm_proc_kops_lseek : &hm_proc_kops,
			(void *)ops);
}

void hm_proc_remove(const char *name)
{
	remove_proc_entry(name, NULL);
}

static int hm_seq_show(struct seq_file *m, void *v)
{
	hm_show_fn show = (hm_show_fn)m->private;

	return show((struct hm_seq *)m, v);
}

int hm_single_open(struct hm_file *file, hm_show_fn show, hm_size_t size)
{
	/* seq private holds the show function */
	if (size <= PAGE_SIZE)
		return single_open((struct file *)file, hm_seq_show, (void *)show);
	return single_open_size((struct file *)file, hm_seq_show, (void *)show, size);
}

void hm_seq_puts(struct hm_seq *seq, const char *s)
{
	seq_puts((struct seq_file *)seq, s);
}

void hm_seq_printf(struct hm_seq *seq, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	seq_vprintf((struct seq_file *)seq, fmt, args);
	va_end(args);
}

hm_size_t hm_copy_from_user(void *to, const void __user *from, hm_size_t n)
{
	return copy_from_user(to, from, n);
}

/* Kernel threads */

long hm_kthread_create(hm_thread_fn fn, void *data, const char *name,
		       struct hm_task **task)
{
	struct task_struct *t;

	t = kthread_create_on_node(fn, data, NUMA_NO_NODE, "%s", name);
	if (IS_ERR(t))
		return PTR_ERR(t);
	*task = (struct hm_task *)t;
	return 0;
}

void hm_wake_up_process(struct hm_task *task)
{
	wake_up_process((struct task_struct *)task);
}

int hm_kthread_should_stop(void)
{
	return kthread_should_stop();
}

int hm_kthread_stop(struct hm_task *task)
{
	return kthread_stop((struct task_struct *)task);
}

/*
 * msleep() sleeps on through kthread_stop()'s wake-up. kthread_stop() sets
 * the stop bit before it wakes the thread: with the state set before the
 * bit is read, either the read sees it or the wake-up ends the sleep.
 * Any other wake-up sleeps again for what is left.
 */
void hm_kthread_sleep(unsigned int ms)
{
	long left = msecs_to_jiffies(ms) + 1;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop() || left <= 0)
			break;
		left = schedule_timeout(left);
	}
	__set_current_state(TASK_RUNNING);
}

/* Keyed hashing, the clock of the event budget */

void hm_get_random_bytes(void *buf, hm_size_t len)
{
	get_random_bytes(buf, len);
}

hm_u32 hm_hash_words(hm_u32 a, hm_u32 b, hm_u32 seed)
{
	return jhash_2words(a, b, seed);
}

hm_u32 hm_monotonic_ms(void)
{
	return jiffies_to_msecs(jiffies);
}

static void hm_work_fn(struct work_struct *work)
{
	hostmeter_work_run();
}

static DECLARE_WORK(hm_work, hm_work_fn);

void hm_schedule_work(void)
{
	schedule_work(&hm_work);
}

void hm_flush_work(void)
{
	flush_work(&hm_work);
}

/* Module parameters: the variables are the module's, the names the kernel's. */
module_param_named(max_stations, hostmeter_max_stations, uint, 0444);
MODULE_PARM_DESC(max_stations,
		 "Most stations tracked; past it new stations pass uncounted (1..65536, default 2048)");
module_param_string(bridge, hostmeter_bridge, sizeof(hostmeter_bridge), 0444);
MODULE_PARM_DESC(bridge, "The bridge whose stations are metered (default br-lan)");
module_param_named(ipv6, hostmeter_ipv6, bool, 0444);
MODULE_PARM_DESC(ipv6,
		 "Meter IPv6 too, and list its share in /proc/hostmeter_ipv6 (default off; denied stations are dropped over IPv6 either way)");

/* A vtable's empty slot; the module defines no pure virtual call. */
void __cxa_pure_virtual(void);
void __cxa_pure_virtual(void)
{
	BUG();
}

/*
 * Devices registered, renamed and unregistered. The notifier spans the
 * module's whole life, so a device the module holds is always given back
 * before the kernel waits for its references. Its registration and removal also replay events for every
 * device present: only calls between the module's entries are passed on.
 */
static bool hm_entries_live;

static int hm_netdev_event(struct notifier_block *nb, unsigned long event,
			   void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (!net_eq(dev_net(dev), &init_net) || !READ_ONCE(hm_entries_live))
		return NOTIFY_DONE;
	if (event == NETDEV_UNREGISTER)
		hostmeter_dev_unregister((struct hm_dev *)dev);
	else if (event == NETDEV_REGISTER || event == NETDEV_CHANGENAME)
		hostmeter_dev_named((struct hm_dev *)dev);
	return NOTIFY_DONE;
}

static struct notifier_block hm_netdev_notifier = {
	.notifier_call = hm_netdev_event,
};

/* The notifier runs under RTNL: setting the flag under it orders the two. */
static void hm_set_entries_live(bool live)
{
	rtnl_lock();
	WRITE_ONCE(hm_entries_live, live);
	rtnl_unlock();
}

/* The seam's constants and layouts are the kernel's own. */
#define HM_SAME(a, b) BUILD_BUG_ON((long)(a) != (long)(b))

static void __init hm_check_seam(void)
{
	BUILD_BUG_ON(sizeof(struct hm_ethhdr) != ETH_HLEN);
	BUILD_BUG_ON(HM_BRIDGE_NAME_SIZE != IFNAMSIZ);
	HM_SAME(offsetof(struct hm_ethhdr, h_source),
		offsetof(struct ethhdr, h_source));
	BUILD_BUG_ON(sizeof(struct hm_iphdr) != sizeof(struct iphdr));
	HM_SAME(offsetof(struct hm_iphdr, saddr), offsetof(struct iphdr, saddr));
	HM_SAME(offsetof(struct hm_iphdr, daddr), offsetof(struct iphdr, daddr));
	BUILD_BUG_ON(sizeof(struct hm_ipv6hdr) != sizeof(struct ipv6hdr));
	/* no padding in the packet view, which each hook fills on its stack */
	BUILD_BUG_ON(sizeof(struct hm_packet) != 4 * sizeof(void *) + 8);
	HM_SAME(offsetof(struct hm_ipv6hdr, saddr), offsetof(struct ipv6hdr, saddr));
	HM_SAME(offsetof(struct hm_ipv6hdr, daddr), offsetof(struct ipv6hdr, daddr));
	HM_SAME(HM_NFPROTO_IPV6, NFPROTO_IPV6);
	HM_SAME(HM_NF_IP_PRI_LAST, NF_IP_PRI_LAST);
	HM_SAME(HM_NF_DROP, NF_DROP);
	HM_SAME(HM_NF_ACCEPT, NF_ACCEPT);
	HM_SAME(HM_NFPROTO_IPV4, NFPROTO_IPV4);
	HM_SAME(HM_NF_INET_FORWARD, NF_INET_FORWARD);
	HM_SAME(HM_NF_IP_PRI_FIRST, NF_IP_PRI_FIRST);
	HM_SAME(HM_PACKET_HOST, PACKET_HOST);
	HM_SAME(HM_PACKET_BROADCAST, PACKET_BROADCAST);
	HM_SAME(HM_PACKET_MULTICAST, PACKET_MULTICAST);
	HM_SAME(HM_PACKET_OTHERHOST, PACKET_OTHERHOST);
	HM_SAME(HM_IP_CT_DIR_ORIGINAL, IP_CT_DIR_ORIGINAL);
	HM_SAME(HM_IP_CT_DIR_REPLY, IP_CT_DIR_REPLY);
	HM_SAME(HM_AF_INET, AF_INET);
	HM_SAME(HM_AF_INET6, AF_INET6);
	HM_SAME(HM_IWEVCUSTOM, IWEVCUSTOM);
	BUILD_BUG_ON(sizeof(hm_size_t) != sizeof(size_t));
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 10, 0)
/*
 * From 4.10 conntrack tracks a namespace only while something there asks
 * it to (a stateful rule, NAT): under an empty ruleset the connection
 * counts would stay 0. IPv6's is taken where its connections are counted.
 */
static bool hm_ct_ipv6_taken;

static int hm_ct_take(void)
{
	int err = nf_ct_netns_get(&init_net, NFPROTO_IPV4);

	if (err)
		return err;
	if (IS_ENABLED(CONFIG_IPV6) && hostmeter_ipv6)
		hm_ct_ipv6_taken = nf_ct_netns_get(&init_net, NFPROTO_IPV6) == 0;
	return 0;
}

static void hm_ct_give_back(void)
{
	if (hm_ct_ipv6_taken)
		nf_ct_netns_put(&init_net, NFPROTO_IPV6);
	hm_ct_ipv6_taken = false;
	nf_ct_netns_put(&init_net, NFPROTO_IPV4);
}
#else
/* Before 4.10 conntrack's hooks are in wherever it is loaded. */
static int hm_ct_take(void)
{
	return 0;
}

static void hm_ct_give_back(void)
{
}
#endif

static int __init hostmeter_init(void)
{
	int err;

	hm_check_seam();
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 7, 0)
	/*
	 * Before 4.7's one table (nf_conntrack_hash, its locks), on a
	 * uniprocessor kernel nothing else here references nf_conntrack:
	 * without this, modprobe would not load it and rmmod would free the
	 * table the report walks.
	 */
	need_conntrack();
#endif
	err = hm_ct_take();
	if (err)
		return err;
	err = register_netdevice_notifier(&hm_netdev_notifier);
	if (err) {
		hm_ct_give_back();
		return err;
	}
	hm_set_entries_live(true);
	err = hlist_module_init();
	if (err) {
		hm_set_entries_live(false);
		unregister_netdevice_notifier(&hm_netdev_notifier);
		hm_ct_give_back();
	}
	return err;
}

static void __exit hostmeter_exit(void)
{
	hlist_module_exit();
	hm_set_entries_live(false);
	unregister_netdevice_notifier(&hm_netdev_notifier);
	hm_ct_give_back();
}

#if !defined(__copy) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 9
/* Older module_init aliases lack __copy: the alias drops __init's __cold. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-attributes"
module_init(hostmeter_init);
module_exit(hostmeter_exit);
#pragma GCC diagnostic pop
#else
module_init(hostmeter_init);
module_exit(hostmeter_exit);
#endif

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Per-station traffic meter and deny list for the LAN bridge");
