// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_allowance.cpp - allowances: pools of bytes that the stations
// in them may still forward, counted down by the module itself.
//
// A collector that reads the report every few seconds sees a station pass
// its allowance only long after: the hook and the offload thread charge
// every byte they count to the station's pool, under the lock they hold
// anyway, and at zero the pool is used up: from that packet on the hooks
// drop every packet of its members, both ways and in both families, and
// their offloaded connections are ended so that the next packets meet the
// hooks. Setting the pool's bytes again lets them on at once.
//
// /proc/hostmeter_allowance (root's alone) takes one command per write:
//   pool ID BYTES     the pool's remaining bytes (0: used up now)
//   pool ID +BYTES    adds to them, what the last packet overdrew included
//   pool ID -         removes the pool and its members
//   member MAC ID     MAC (twelve hex digits) joins pool ID, leaving its
//                     pool if it had one
//   member MAC -      MAC leaves its pool
// and a read lists the pools and members. A refused write changes nothing.
//
// Pools live apart from the station records: a member that ages out and
// comes back is still one. They are lost at unload.
#include "hostmeter.h"

u32 allowance_members;
u32 allowance_used_up;
u32 allowance_near;
u32 allowance_find_steps_most;

namespace {

constexpr int HM_ENOENT = 2;
constexpr int HM_ENOSPC = 28;

constexpr u32 NO_SLOT = ~u32{0};
// Past this a set or an addition is refused: sums stay far from overflow.
constexpr s64 MAX_BYTES = s64{1} << 62;
// The longest command: "member " 12 digits, a space, 10 digits, "\n".
constexpr size_t COMMAND_MAX = 64;
// Pool and member slots examined per hold of the lock by a removal, an
// announcement or a read.
constexpr u32 HOLD_SLOTS = 64;

struct pool {
	s64 left;		// may go below 0 by the packet that used it up
	u32 id;
	u32 members;
	u8 in_use;
	u8 used_up;
	u8 announce;		// used up, its line and events not yet given
	// Less left than the offload thread credited its members in one scan:
	// the credits come ten times a second until it is used up, or until
	// a second credits it nothing.
	u8 near;
	u8 credited;		// by the offload thread since its last second
};

struct member {
	EtherAddr mac;
	u32 pool;		// slot; NO_SLOT when the slot is free
	u32 next;		// chain of the keyed index
};

// One allocation at the first write: limit pools, limit members and
// the member index's heads (GFP_KERNEL; no atomic memory).
struct allowance_state {
	void *mem;
	pool *pools;
	member *members;
	u32 *heads;
	u32 limit;
	u32 head_mask;
	u32 key;
	u32 pools_in_use;
	u32 announce_pending;
};

allowance_state al;
hm_proc_entry *proc_allowance;

u32 member_hash(const EtherAddr &a)
{
	return keyed_hash(a, al.key) & al.head_mask;
}

// Caller holds hostmeter_lock, or is the writer (the deny mutex), which
// alone changes the index.
member *member_find(const EtherAddr &a)
{
	u32 steps = 0;
	member *found = nullptr;
	for (u32 i = al.heads[member_hash(a)]; i != NO_SLOT; i = al.members[i].next) {
		++steps;
		if (al.members[i].mac == a) {
			found = &al.members[i];
			break;
		}
	}
	if (__builtin_expect(steps > allowance_find_steps_most, 0))
		allowance_find_steps_most = steps;
	return found;
}

// The writer's: the pools' ids change only under the deny mutex.
u32 pool_find(u32 id)
{
	for (u32 i = 0; i < al.limit; ++i)
		if (al.pools[i].in_use && al.pools[i].id == id)
			return i;
	return NO_SLOT;
}

bool state_alloc()
{
	if (al.mem)
		return true;
	const u32 limit = station_limit;
	u32 heads = STATION_INDEX_MIN_HEADS;
	while (heads < limit)
		heads *= 2;
	static_assert(sizeof(pool) % alignof(member) == 0);
	static_assert(sizeof(member) % alignof(u32) == 0);
	const size_t size = size_t{limit} * (sizeof(pool) + sizeof(member)) +
			    size_t{heads} * sizeof(u32);
	void *mem = hm_kvmalloc(size);
	if (!mem)
		return false;
	auto *pools = static_cast<pool *>(mem);
	auto *members = reinterpret_cast<member *>(pools + limit);
	auto *index = reinterpret_cast<u32 *>(members + limit);
	for (u32 i = 0; i < limit; ++i) {
		pools[i] = pool{};
		members[i] = member{};
		members[i].pool = NO_SLOT;
		members[i].next = NO_SLOT;
	}
	for (u32 h = 0; h < heads; ++h)
		index[h] = NO_SLOT;
	u32 key;
	hm_get_random_bytes(&key, sizeof(key));
	// The packet path looks at the tables only once a member exists,
	// which is after this hold.
	BhGuard guard(hostmeter_lock);
	al.pools = pools;
	al.members = members;
	al.heads = index;
	al.limit = limit;
	al.head_mask = heads - 1;
	al.key = key;
	al.mem = mem;
	return true;
}

// Caller holds hostmeter_lock.
void pool_near_clear_locked(pool &p)
{
	if (p.near) {
		p.near = 0;
		write_once(allowance_near, allowance_near - 1);
	}
}

// Caller holds hostmeter_lock.
void pool_use_up_locked(pool &p)
{
	pool_near_clear_locked(p);
	if (p.used_up)
		return;
	p.used_up = 1;
	p.announce = 1;
	++al.announce_pending;
	write_once(allowance_used_up, allowance_used_up + 1);
}

// Caller holds hostmeter_lock.
void pool_set_locked(pool &p, s64 left)
{
	p.left = left;
	pool_near_clear_locked(p);
	if (left <= 0) {
		pool_use_up_locked(p);
	} else if (p.used_up) {
		p.used_up = 0;
		if (p.announce) {
			p.announce = 0;
			--al.announce_pending;
		}
		write_once(allowance_used_up, allowance_used_up - 1);
	}
}

// Caller holds hostmeter_lock; the member is linked.
void member_unlink_locked(member &m)
{
	for (u32 *link = &al.heads[member_hash(m.mac)]; *link != NO_SLOT;
	     link = &al.members[*link].next) {
		if (&al.members[*link] == &m) {
			*link = m.next;
			break;
		}
	}
	--al.pools[m.pool].members;
	m.pool = NO_SLOT;
	m.next = NO_SLOT;
	write_once(allowance_members, allowance_members - 1);
}

// The members of pool slot p, a bounded number of slots per hold; with
// remove they leave it, else fn is called on each under the lock.
template <typename Fn> void members_walk(u32 p, Fn fn)
{
	for (u32 i = 0; i < al.limit;) {
		{
			BhGuard guard(hostmeter_lock);
			for (u32 k = 0; k < HOLD_SLOTS && i < al.limit; ++k, ++i)
				if (al.members[i].pool == p)
					fn(al.members[i]);
		}
		hm_cond_resched();
	}
}

int pool_write(u32 id, const char *arg)
{
	const bool remove = arg[0] == '-' && arg[1] == '\0';
	const bool add = arg[0] == '+';
	s64 bytes = 0;
	if (!remove) {
		const char *p = add ? arg + 1 : arg;
		if (*p == '\0')
			return -HM_EINVAL;
		for (; *p; ++p) {
			if (*p < '0' || *p > '9')
				return -HM_EINVAL;
			// tested before it is made: 2^62 * 10 would overflow
			if (bytes > (MAX_BYTES - (*p - '0')) / 10)
				return -HM_EINVAL;
			bytes = bytes * 10 + (*p - '0');
		}
	}
	u32 slot = al.mem ? pool_find(id) : NO_SLOT;
	if (remove) {
		if (slot == NO_SLOT)
			return -HM_ENOENT;
		members_walk(slot, [](member &m) { member_unlink_locked(m); });
		{
			BhGuard guard(hostmeter_lock);
			pool_set_locked(al.pools[slot], 1);
			al.pools[slot] = pool{};
		}
		--al.pools_in_use;
		deny_gate_close_if_unused_locked();
		return 0;
	}
	if (slot == NO_SLOT) {
		if (add)
			return -HM_ENOENT;
		if (!state_alloc())
			return -HM_ENOMEM;
		if (al.pools_in_use == al.limit)
			return -HM_ENOSPC;
		// Before the pool can be used up: the IPv6 gate drops its
		// members' packets also where IPv6 is not metered.
		if (!deny_gate_open_locked())
			return -HM_ENOMEM;
		for (slot = 0; al.pools[slot].in_use; ++slot) {
		}
		BhGuard guard(hostmeter_lock);
		al.pools[slot] = pool{.left = 1, .id = id, .members = 0, .in_use = 1,
				      .used_up = 0, .announce = 0, .near = 0,
				      .credited = 0};
		++al.pools_in_use;
	}
	BhGuard guard(hostmeter_lock);
	pool &p = al.pools[slot];
	s64 left = bytes;
	if (add)
		left = p.left + bytes > MAX_BYTES ? MAX_BYTES : p.left + bytes;
	pool_set_locked(p, left);
	return 0;
}

int member_write(const EtherAddr &addr, const char *arg)
{
	const bool leave = arg[0] == '-' && arg[1] == '\0';
	u32 id = 0;
	if (!leave) {
		if (*arg == '\0')
			return -HM_EINVAL;
		u64 v = 0;
		for (const char *p = arg; *p; ++p) {
			if (*p < '0' || *p > '9')
				return -HM_EINVAL;
			v = v * 10 + static_cast<u64>(*p - '0');
			if (v > ~u32{0})
				return -HM_EINVAL;
		}
		id = static_cast<u32>(v);
	}
	if (!al.mem)
		return -HM_ENOENT;
	const u32 slot = leave ? NO_SLOT : pool_find(id);
	if (!leave && slot == NO_SLOT)
		return -HM_ENOENT;
	bool blocked = false;
	{
		BhGuard guard(hostmeter_lock);
		member *m = member_find(addr);
		if (leave) {
			if (!m)
				return -HM_ENOENT;
			member_unlink_locked(*m);
			return 0;
		}
		if (m) {
			--al.pools[m->pool].members;
		} else {
			u32 i = 0;
			while (i < al.limit && al.members[i].pool != NO_SLOT)
				++i;
			if (i == al.limit)
				return -HM_ENOSPC;
			m = &al.members[i];
			m->mac = addr;
			u32 &head = al.heads[member_hash(addr)];
			m->next = head;
			head = i;
			write_once(allowance_members, allowance_members + 1);
		}
		m->pool = slot;
		++al.pools[slot].members;
		blocked = al.pools[slot].used_up;
	}
	if (blocked)
		offload_deny(&addr);	// the fast path passes by the hooks
	return 0;
}

// Splits "a b c" at runs of blanks into at most three words; false for
// more, or for none.
unsigned split(char *text, char *(&words)[3])
{
	unsigned n = 0;
	for (char *p = text; *p;) {
		while (*p == ' ' || *p == '\t')
			*p++ = '\0';
		if (!*p)
			break;
		if (n == 3)
			return 0;
		words[n++] = p;
		while (*p && *p != ' ' && *p != '\t')
			++p;
	}
	return n;
}

long allowance_write(hm_file *, const char __user *buf, size_t count, long long *)
{
	if (count == 0 || count > COMMAND_MAX)
		return -HM_EINVAL;
	char text[COMMAND_MAX + 1] = {};
	if (hm_copy_from_user(text, buf, count) != 0)
		return -HM_EFAULT;
	if (text[count - 1] == '\n')
		text[count - 1] = '\0';
	for (size_t i = 0; text[i]; ++i)
		if (text[i] == '\n')
			return -HM_EINVAL;
	char *words[3] = {};
	if (split(text, words) != 3)
		return -HM_EINVAL;

	int err = -HM_EINVAL;
	{
		DenyMutexGuard guard;
		if (names_equal(words[0], "pool")) {
			u64 id = 0;
			bool ok = *words[1] != '\0';
			for (const char *p = words[1]; ok && *p; ++p) {
				ok = *p >= '0' && *p <= '9';
				id = id * 10 + static_cast<u64>(*p - '0');
				ok = ok && id <= ~u32{0};
			}
			if (ok)
				err = pool_write(static_cast<u32>(id), words[2]);
		} else if (names_equal(words[0], "member")) {
			EtherAddr addr;
			if (str2mac(words[1], &addr) == 0)
				err = member_write(addr, words[2]);
		}
	}
	allowance_announce();
	return err ? err : static_cast<long>(count);
}

struct shown_pool {
	s64 left;
	u32 id;
	u32 members;
	u8 used_up;
};

struct shown_member {
	EtherAddr mac;
	u32 id;
};

// A page of text per 60 or so lines: the seq_file's buffer grows with the
// tables, up to limit pool and limit member lines.
int allowance_show(hm_seq *seq, void *)
{
	DenyMutexGuard writers;	// ids and slots hold still
	for (u32 i = 0; al.mem && i < al.limit;) {
		shown_pool batch[16];
		u32 n = 0;
		{
			BhGuard guard(hostmeter_lock);
			for (; n < 16 && i < al.limit; ++i) {
				const pool &p = al.pools[i];
				if (p.in_use)
					batch[n++] = shown_pool{p.left, p.id, p.members, p.used_up};
			}
		}
		for (u32 k = 0; k < n; ++k)
			hm_seq_printf(seq, "pool %u %lld %s %u\n", batch[k].id,
				      static_cast<long long>(batch[k].left),
				      batch[k].used_up ? "used_up" : "ok", batch[k].members);
		hm_cond_resched();
	}
	for (u32 i = 0; al.mem && i < al.limit;) {
		shown_member batch[16];
		u32 n = 0;
		{
			BhGuard guard(hostmeter_lock);
			for (; n < 16 && i < al.limit; ++i) {
				const member &m = al.members[i];
				if (m.pool != NO_SLOT)
					batch[n++] = shown_member{m.mac, al.pools[m.pool].id};
			}
		}
		for (u32 k = 0; k < n; ++k) {
			char text[18];
			format_mac(batch[k].mac, text);
			hm_seq_printf(seq, "member %s %u\n", text, batch[k].id);
		}
		hm_cond_resched();
	}
	return 0;
}

int allowance_open(hm_inode *, hm_file *file)
{
	return hm_single_open(file, allowance_show, 0);
}

const hm_proc_ops allowance_proc_ops = {
	.open = allowance_open,
	.write = allowance_write,
	.seq_lseek = 1,
	.seq_ops = nullptr,
};

} // namespace

allowance_verdict allowance_charge_slow_locked(const EtherAddr &addr, u64 bytes)
{
	member *m = member_find(addr);
	if (!m)
		return allowance_verdict::pass;
	pool &p = al.pools[m->pool];
	if (p.used_up)
		return allowance_verdict::drop;
	p.left -= static_cast<s64>(bytes < u64{MAX_BYTES} ? bytes : u64{MAX_BYTES});
	if (p.left > 0)
		return allowance_verdict::pass;
	pool_use_up_locked(p);
	return allowance_verdict::used_up;
}

void allowance_charge_offloaded_locked(const EtherAddr &addr, u64 bytes)
{
	if (read_once(allowance_members) == 0)
		return;
	member *m = member_find(addr);
	if (!m)
		return;
	pool &p = al.pools[m->pool];
	p.credited = 1;
	if (allowance_charge_slow_locked(addr, bytes) != allowance_verdict::pass ||
	    p.near || static_cast<u64>(p.left) >= bytes)
		return;
	p.near = 1;
	write_once(allowance_near, allowance_near + 1);
}

void allowance_offload_second()
{
	if (!read_once(allowance_near))
		return;
	for (u32 i = 0; i < al.limit;) {
		{
			BhGuard guard(hostmeter_lock);
			for (u32 k = 0; k < HOLD_SLOTS && i < al.limit; ++k, ++i) {
				pool &p = al.pools[i];
				if (p.near && !p.credited)
					pool_near_clear_locked(p);
				p.credited = 0;
			}
		}
		hm_cond_resched();
	}
}

bool allowance_blocked_locked(const EtherAddr &addr)
{
	if (!read_once(allowance_used_up))
		return false;
	const member *m = member_find(addr);
	return m && al.pools[m->pool].used_up;
}

bool allowance_in_use()
{
	return al.pools_in_use != 0;
}

// The pools used up since the last call: a line each, an event for each
// member (from the events' budget), and the offloaded connections of every
// blocked station ended. Process context, no lock held.
void allowance_announce()
{
	bool any = false;
	for (;;) {
		u32 slot = NO_SLOT;
		u32 id = 0;
		{
			BhGuard guard(hostmeter_lock);
			if (!al.announce_pending)
				break;
			for (u32 i = 0; i < al.limit && slot == NO_SLOT; ++i)
				if (al.pools[i].announce)
					slot = i;
			al.pools[slot].announce = 0;
			--al.announce_pending;
			id = al.pools[slot].id;
		}
		any = true;
		hm_printk(HM_LOG_DEFAULT, "hostmeter: allowance %u used up\n", id);
		hm_dev *bridge = station_bridge_get();
		for (u32 i = 0; i < al.limit;) {
			EtherAddr batch[16];
			u32 n = 0;
			{
				BhGuard guard(hostmeter_lock);
				for (u32 k = 0; k < HOLD_SLOTS && n < 16 && i < al.limit; ++k, ++i)
					if (al.members[i].pool == slot && sta_event_take_locked())
						batch[n++] = al.members[i].mac;
			}
			for (u32 k = 0; k < n; ++k)
				sta_event_send(bridge, STA_EVENT_ALLOWANCE_USED_UP, batch[k]);
			hm_cond_resched();
		}
		if (bridge)
			hm_dev_put(bridge);
	}
	if (any)
		offload_deny(nullptr);
}

// Load, before the hooks are in: their packets and the work item read it.
void allowance_table_init()
{
	write_once(allowance_members, u32{0});
	write_once(allowance_used_up, u32{0});
	write_once(allowance_near, u32{0});
	allowance_find_steps_most = 0;
	al = allowance_state{};
}

void allowance_proc_init()
{
	// Only a writer that may override permissions, as /proc/mac's.
	proc_allowance = proc_create_logged("hostmeter_allowance", 0600, &allowance_proc_ops);
}

void allowance_proc_exit()
{
	if (proc_allowance) {
		hm_proc_remove("hostmeter_allowance");
		proc_allowance = nullptr;
	}
}

// Unload, once the hooks, the thread and the file are gone.
void allowance_clear()
{
	hm_flush_work();	// its announcement reads the tables
	hm_kvfree(al.mem);
	al = allowance_state{};
	write_once(allowance_members, u32{0});
	write_once(allowance_used_up, u32{0});
	write_once(allowance_near, u32{0});
}
