// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_presence.cpp - the presence thread and the station events.
//
// One kernel thread finds br-lan, then every 30 seconds sweeps the station
// table and removes the stations that have been silent for 61 seconds or
// more, logging each one and announcing it as a custom wireless event on
// the bridge.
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
		if (names_equal(hm_dev_name(dev), BRIDGE_DEV_NAME)) {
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
		hm_printk(HM_LOG_DEFAULT, "!!!cannot found br-lan dev , last dev name[%s]\n",
			  last ? hm_dev_name(last) : "");
	}
	hm_rcu_read_unlock();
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
	bridge_forget(dev);
}

// Caller holds hostmeter_lock.
static void station_remove(mac_statistic *rec)
{
	const u8 *b = rec->mac.bytes;
	hm_printk(HM_LOG_DEFAULT, "sta[%02X:%02X:%02X:%02X:%02X:%02X] offline\n",
		  b[0], b[1], b[2], b[3], b[4], b[5]);
	// A bridge renamed since it was found gets no more events.
	if (is_bridge_dev(bridge_dev))
		sta_event_send(bridge_dev, STA_EVENT_OFFLINE, rec->mac);
	hlist_del(&rec->node);
	--station_count;
	hm_kfree(rec);
}

// One pass over all heads in one hold of the lock. The clock is read for
// every record: a long sweep must not judge late records by an old time.
void station_sweep()
{
	BhGuard guard(hostmeter_lock);

	for (unsigned i = 0; i < STATION_TABLE_HEADS; ++i) {
		hlist_node *next;
		for (hlist_node *n = mac[i].first; n; n = next) {
			next = n->next;
			mac_statistic *rec = station_of(n);
			if (now_seconds().since(rec->last_seen) >= STATION_IDLE_LIMIT)
				station_remove(rec);
		}
	}
}

int check_status_task_thread(void *)
{
	if (!hm_kthread_should_stop()) {
		for (;;) {
			if (!bridge_known())
				bridge_search();
			station_sweep();
			// The sleep is not cut short by a stop request, so unload
			// can wait for up to one interval.
			hm_msleep(SWEEP_INTERVAL_MS);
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
