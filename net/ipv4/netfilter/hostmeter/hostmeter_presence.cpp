// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_presence.cpp - the presence thread and the station events.
//
// One kernel thread finds br-lan, then every 30 seconds sweeps the station
// table and removes the stations that have been silent for 61 seconds or
// more, logging each one and announcing it as a custom wireless event on
// the bridge. The sweep holds the lock for a few records at a time and
// logs and announces what it removed after each hold. The online lines
// that the packet hook queues are printed here too, by the work item.
#include "hostmeter.h"

hm_task *check_status_task;

// The bridge found by the search, held with a device reference so that it
// cannot go away under the thread. Guarded by hostmeter_lock: the thread
// uses it, and the device notifier drops it when the device is unregistered,
// after which the next pass searches again.
static hm_dev *bridge_dev;

void sta_event_send(hm_dev *dev, u8 code, const EtherAddr &addr)
{
	if (!dev)
		return;
	sta_event ev{};
	ev.code = code;
	ev.mac = addr;
	hm_wireless_send_event(dev, HM_IWEVCUSTOM, reinterpret_cast<const u8 *>(&ev),
			       STA_EVENT_LEN, 0);
}

void TokenBucket::reset()
{
	tokens = burst;
	refilled_ms = hm_monotonic_ms();
	suppressed = 0;
}

bool TokenBucket::take_locked()
{
	// Unsigned differences: the millisecond clock may wrap.
	const u32 earned = (hm_monotonic_ms() - refilled_ms) / refill_ms;
	if (earned) {
		refilled_ms += earned * refill_ms;
		tokens = earned >= burst - tokens ? burst : tokens + earned;
	}
	if (tokens == 0) {
		++suppressed;
		return false;
	}
	--tokens;
	return true;
}

static TokenBucket event_budget{STA_EVENT_BURST, STA_EVENT_REFILL_MS, 0, 0, 0};
static TokenBucket line_budget{PRESENCE_LINE_BURST, PRESENCE_LINE_REFILL_MS, 0, 0, 0};

// New stations whose online line the work item has yet to print, oldest
// at online_first. Guarded by hostmeter_lock.
static EtherAddr online_queue[PRESENCE_LINE_BURST];
static u32 online_first;
static u32 online_queued;

void sta_event_budget_reset()
{
	event_budget.reset();
	line_budget.reset();
	online_first = 0;
	online_queued = 0;
}

bool sta_event_take_locked()
{
	return event_budget.take_locked();
}

bool presence_line_take_locked()
{
	return line_budget.take_locked();
}

bool station_online_queue_locked(const EtherAddr &addr)
{
	if (!line_budget.take_locked())
		return false;
	// Full only when the work has not run for a whole burst's refill.
	if (online_queued == PRESENCE_LINE_BURST) {
		++line_budget.suppressed;
		return false;
	}
	online_queue[(online_first + online_queued) % PRESENCE_LINE_BURST] = addr;
	++online_queued;
	return true;
}

static void print_station_line(const EtherAddr &addr, const char *what)
{
	const u8 *b = addr.bytes;
	hm_printk(HM_LOG_DEFAULT, "sta[%02X:%02X:%02X:%02X:%02X:%02X] %s\n",
		  b[0], b[1], b[2], b[3], b[4], b[5], what);
}

// The work item: prints the queued online lines, a few per hold of the
// lock, none of them with it held, and announces the pools that a hook
// used up.
void hostmeter_work_run()
{
	constexpr u32 per_hold = 16;
	for (;;) {
		EtherAddr batch[per_hold];
		u32 n = 0;
		{
			BhGuard guard(hostmeter_lock);
			for (; n < per_hold && online_queued; ++n, --online_queued) {
				batch[n] = online_queue[online_first];
				online_first = (online_first + 1) % PRESENCE_LINE_BURST;
			}
		}
		if (n == 0)
			break;
		for (u32 i = 0; i < n; ++i)
			print_station_line(batch[i], "online");
		hm_cond_resched();
	}
	allowance_announce();
}

// Logs a bucket's suppressed count when there is one and net_ratelimit
// allows; refused, the count waits for the next pass.
static void report_suppressed(TokenBucket &bucket, const char *what)
{
	u32 n;
	{
		BhGuard guard(hostmeter_lock);
		n = bucket.suppressed;
	}
	if (n == 0 || !hm_net_ratelimit())
		return;
	{
		BhGuard guard(hostmeter_lock);
		bucket.suppressed -= n;
	}
	hm_printk(HM_LOG_DEFAULT, "hostmeter: %u %s suppressed\n", n, what);
}

void sta_event_report_suppressed()
{
	report_suppressed(event_budget, "station events");
}

void presence_lines_report_suppressed()
{
	report_suppressed(line_budget, "online/offline lines");
}

static bool bridge_known()
{
	BhGuard guard(hostmeter_lock);
	return bridge_dev != nullptr;
}

static void bridge_search()
{
	hm_rcu_read_lock();
	hm_dev *last = nullptr;
	hm_dev *found = nullptr;
	for (hm_dev *dev = hm_dev_first_rcu(); dev; dev = hm_dev_next_rcu(dev)) {
		last = dev;
		if (names_equal(hm_dev_name(dev), hostmeter_bridge)) {
			found = dev;
			break;
		}
	}
	if (found) {
		// Kept before the read side ends: an unregistration of the
		// device waits for this read side, then finds it kept.
		hm_dev_hold(found);
		{
			BhGuard guard(hostmeter_lock);
			bridge_dev = found;
		}
		hm_printk(HM_LOG_DEFAULT, "Find dev name[%s]\n", hm_dev_name(found));
	} else {
		hm_printk(HM_LOG_DEFAULT, "!!!cannot found %s dev , last dev name[%s]\n",
			  hostmeter_bridge, last ? hm_dev_name(last) : "");
	}
	hm_rcu_read_unlock();
}

hm_dev *station_bridge_get()
{
	BhGuard guard(hostmeter_lock);
	if (!is_bridge_dev(bridge_dev))
		return nullptr;
	hm_dev_hold(bridge_dev);
	return bridge_dev;
}

static void bridge_forget(const hm_dev *only)
{
	hm_dev *dev;
	{
		BhGuard guard(hostmeter_lock);
		dev = bridge_dev;
		if (!dev || (only && dev != only))
			return;
		bridge_dev = nullptr;
	}
	hm_dev_put(dev);
}

// Process context, for every device being unregistered.
void hostmeter_dev_unregister(hm_dev *dev)
{
	lan_bridge_forget(dev);
	bridge_forget(dev);
}

// What one hold of the sweep removed: already unlinked, so reachable only
// from here, and logged, announced and freed once the lock is dropped.
struct sweep_batch {
	mac_statistic *recs[SWEEP_HOLD_RECORDS];
	bool print[SWEEP_HOLD_RECORDS];
	bool send[SWEEP_HOLD_RECORDS];
	unsigned n;
	hm_dev *bridge;	// held for the events, or null
};

static void sweep_batch_finish(sweep_batch &batch)
{
	for (unsigned i = 0; i < batch.n; ++i) {
		mac_statistic *rec = batch.recs[i];
		if (batch.print[i])
			print_station_line(rec->mac, "offline");
		if (batch.send[i])
			sta_event_send(batch.bridge, STA_EVENT_OFFLINE, rec->mac);
		hm_kfree(rec);
	}
	if (batch.bridge)
		hm_dev_put(batch.bridge);
}

// Examines up to SWEEP_HOLD_RECORDS records from chain *head, starting at
// *cursor (null: the chain's first record), moving on to the next chains
// while the hold has room. Leaves *head and *cursor where the next hold
// starts. Only the sweep unlinks records, and nothing runs two sweeps at
// once, so a record kept in *cursor between holds is still in its chain;
// records added meanwhile go in front of it and are new.
static void sweep_hold(unsigned *head, hlist_node **cursor, sweep_batch &batch)
{
	BhGuard guard(hostmeter_lock);

	// A bridge renamed since it was found gets no more events.
	const bool announce = is_bridge_dev(bridge_dev);
	unsigned examined = 0;
	while (*head < STATION_TABLE_HEADS) {
		hlist_node *n = *cursor ? *cursor : mac[*head].first;
		*cursor = nullptr;
		for (; n; n = n->next) {
			if (examined == SWEEP_HOLD_RECORDS) {
				*cursor = n;
				break;
			}
			++examined;
			mac_statistic *rec = station_of(n);
			// The clock is read for every record: a long sweep must
			// not judge late records by an old time.
			if (now_seconds().since(rec->last_seen) < STATION_IDLE_LIMIT)
				continue;
			batch.recs[batch.n] = rec;
			batch.print[batch.n] = presence_line_take_locked();
			batch.send[batch.n] = announce && sta_event_take_locked();
			++batch.n;
		}
		if (*cursor)
			break;
		++*head;
	}
	// Unlinked after the walk, which follows each record's next link.
	for (unsigned i = 0; i < batch.n; ++i)
		station_unlink_locked(batch.recs[i]);
	if (announce && batch.n) {
		batch.bridge = bridge_dev;
		hm_dev_hold(batch.bridge);
	}
}

// One pass over all heads, a few records per hold of the lock, yielding
// between holds: on the non-preemptive target nothing else would run.
void station_sweep()
{
	unsigned head = 0;
	hlist_node *cursor = nullptr;
	while (head < STATION_TABLE_HEADS) {
		sweep_batch batch{};
		sweep_hold(&head, &cursor, batch);
		sweep_batch_finish(batch);
		hm_cond_resched();
	}
	sta_event_report_suppressed();
	presence_lines_report_suppressed();
}

int check_status_task_thread(void *)
{
	if (!hm_kthread_should_stop()) {
		for (;;) {
			if (!bridge_known())
				bridge_search();
			station_sweep();
			// A stop request ends the sleep: unload does not wait.
			hm_kthread_sleep(SWEEP_INTERVAL_MS);
			if (hm_kthread_should_stop())
				break;
		}
	}
	bridge_forget(nullptr);
	return 0;
}

void presence_start()
{
	hm_task *task = nullptr;
	const long err = hm_kthread_create(check_status_task_thread, nullptr,
					   "check_status_task_thread", &task);
	if (err) {
		check_status_task = nullptr;
		hm_printk(HM_LOG_DEFAULT, "error %d create thread_name check_status_task_thread",
			  static_cast<int>(err));
		return;
	}
	hm_wake_up_process(task);
	check_status_task = task;
}

void presence_stop()
{
	if (!check_status_task)
		return;
	hm_kthread_stop(check_status_task);
	check_status_task = nullptr;
}
