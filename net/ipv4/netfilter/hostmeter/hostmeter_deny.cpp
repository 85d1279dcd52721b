// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_deny.cpp - the deny list and the writes to /proc/mac that keep it.
//
// Forwarded packets whose Ethernet source is listed here are dropped by the
// hook. A write to /proc/mac is one command, chosen by its length alone:
// 6 to 19 bytes add the address in its first twelve bytes, 21 or more
// remove it, anything else does nothing.
#include "hostmeter.h"
#include "hostmeter_addr.h"

node_mac *node_mac_list[DENY_TABLE_HEADS];
u16 g_count_deny_mac;

// The deny chains are keyed too: a station whose address shares the XOR of
// a long list of denied ones would otherwise make every one of its packets
// compare them all. Their order is shown nowhere.
static u32 deny_key;

// Every forwarded IPv6 packet pays for one more hook while the gate is
// in, and with the list empty it has nothing to drop: it is in only while
// the list is not, or an allowance exists (one is used up by a packet, in
// softirq, where no hook can be registered). The deny mutex orders it
// against the list's writers: in before the first address is stored, out
// only after the last is removed, so no denied station ever finds it missing. Unload shuts it
// for good before /proc/mac goes, and before the offloaded connections'
// state, which a deny reads under the same mutex, is freed.
static bool gate_in;
static bool gate_shut;

// Caller holds the deny mutex. A kernel without IPv6 has nothing to gate.
bool deny_gate_open_locked()
{
	if (gate_in || gate_shut)
		return true;
	const int err = hm_nf_register_hook(&nfho6_gate);
	if (err == -HM_EAFNOSUPPORT)
		return true;
	if (err) {
		hm_printk(HM_LOG_ERR, "hostmeter: cannot register the IPv6 gate hook: %d\n", err);
		return false;
	}
	gate_in = true;
	return true;
}

// Caller holds the deny mutex; only its holders change the count and
// the pools.
void deny_gate_close_if_unused_locked()
{
	if (gate_in && read_once(g_count_deny_mac) == 0 && !allowance_in_use()) {
		hm_nf_unregister_hook(&nfho6_gate);
		gate_in = false;
	}
}

void deny_gate_shut()
{
	DenyMutexGuard guard;
	gate_shut = true;
	if (gate_in) {
		hm_nf_unregister_hook(&nfho6_gate);
		gate_in = false;
	}
}

void deny_table_init()
{
	hm_get_random_bytes(&deny_key, sizeof(deny_key));
	write_once(g_count_deny_mac, static_cast<u16>(0));
	gate_in = gate_shut = false;
}

unsigned deny_hash(const EtherAddr &addr)
{
	return keyed_hash(addr, deny_key) % DENY_TABLE_HEADS;
}

// Caller holds hostmeter_lock.
node_mac *lookup(const EtherAddr &addr)
{
	for (node_mac *n = node_mac_list[deny_hash(addr)]; n; n = n->next)
		if (n->mac == addr)
			return n;
	return nullptr;
}

// Process context: the allocation may sleep, so it sits between two holds
// of the lock, and the second search keeps a concurrent add of the same
// address from making a second node.
static deny_result deny_store(const EtherAddr &addr)
{
	{
		BhGuard guard(hostmeter_lock);
		if (lookup(addr))
			return deny_result::present;
		if (g_count_deny_mac >= DENY_TABLE_LIMIT)
			return deny_result::full;
	}

	auto *node = static_cast<node_mac *>(hm_kmalloc(sizeof(node_mac), HM_GFP_KERNEL));
	if (!node)
		return deny_result::no_memory;
	node->mac = addr;

	deny_result result;
	{
		BhGuard guard(hostmeter_lock);
		if (lookup(addr)) {
			result = deny_result::present;
		} else if (g_count_deny_mac >= DENY_TABLE_LIMIT) {
			result = deny_result::full;
		} else {
			node_mac **head = &node_mac_list[deny_hash(addr)];
			node->next = *head;
			*head = node;
			write_once(g_count_deny_mac, static_cast<u16>(g_count_deny_mac + 1));
			return deny_result::added;
		}
	}
	hm_kfree(node);
	return result;
}

deny_result deny_mac_add(const EtherAddr &addr)
{
	DenyMutexGuard guard;
	if (!deny_gate_open_locked())
		return deny_result::no_gate;
	const deny_result result = deny_store(addr);
	if (result != deny_result::added)
		deny_gate_close_if_unused_locked();
	else if (!gate_shut)
		offload_deny(&addr);	// the fast path passes by the hook
	return result;
}

static deny_result deny_remove(const EtherAddr &addr)
{
	node_mac *gone = nullptr;
	{
		BhGuard guard(hostmeter_lock);
		for (node_mac **link = &node_mac_list[deny_hash(addr)]; *link;) {
			node_mac *n = *link;
			if (n->mac == addr) {
				*link = n->next;
				write_once(g_count_deny_mac,
					   static_cast<u16>(g_count_deny_mac - 1));
				// Addresses are unique, so this is the only one.
				n->next = gone;
				gone = n;
			} else {
				link = &n->next;
			}
		}
	}
	if (!gone)
		return deny_result::absent;
	// No search keeps a node past its hold of the lock: free outside it.
	while (gone) {
		node_mac *next = gone->next;
		hm_kfree(gone);
		gone = next;
	}
	return deny_result::removed;
}

deny_result deny_mac_del(const EtherAddr &addr)
{
	DenyMutexGuard guard;
	const deny_result result = deny_remove(addr);
	deny_gate_close_if_unused_locked();
	return result;
}

// Unload, once the hook and /proc/mac are gone: no other user is left.
void deny_mac_clear()
{
	for (unsigned i = 0; i < DENY_TABLE_HEADS; ++i) {
		node_mac *n = node_mac_list[i];
		while (n) {
			node_mac *next = n->next;
			hm_kfree(n);
			n = next;
		}
		node_mac_list[i] = nullptr;
	}
	write_once(g_count_deny_mac, static_cast<u16>(0));
}

// Twelve bare hex digits, nothing else.
int str2mac(const char *text, EtherAddr *out)
{
	if (!text)
		return -1;
	size_t len = 0;
	while (len <= 12 && text[len] != '\0')
		++len;
	return hm_addr::parse_mac(text, len, 0, 0, out->bytes) ? 0 : -1;
}

enum class deny_op { none, add, remove };

static constexpr deny_op deny_op_for(size_t count)
{
	if (count >= 6 && count <= 19)
		return deny_op::add;
	if (count >= 21)
		return deny_op::remove;
	return deny_op::none;
}

// Reports every command as taken: the writer learns nothing from the result.
long mac_proc_write_for_deny(hm_file *, const char __user *buf, size_t count,
			     long long *)
{
	const long taken = static_cast<long>(count);
	const deny_op op = deny_op_for(count);
	if (op == deny_op::none)
		return taken;

	// Zero-filled, so the 13th byte always ends the text.
	char text[13] = {};
	const size_t len = count < 12 ? count : 12;
	if (hm_copy_from_user(text, buf, len) != 0)
		return taken;

	EtherAddr addr;
	if (str2mac(text, &addr) != 0)
		return taken;

	if (op == deny_op::add)
		deny_mac_add(addr);
	else
		deny_mac_del(addr);
	return taken;
}
