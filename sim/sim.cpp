// SPDX-License-Identifier: GPL-2.0
//
// sim.cpp - the module's life in the sim: load, unload and its checks,
// and reset of the whole kernel.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace sim {
namespace {

// Whether the module is in the kernel. Set before init runs: the glue's
// device notifier is live before init and until after exit.
std::atomic<bool> g_present{false};
std::atomic<bool> g_loaded{false};

// What unload leaves behind is reported once, then taken away, so the
// next load starts clean.
void cleanup_after_module()
{
	using namespace detail;
	hooks_cleanup();
	threads_cleanup();
	procfs_cleanup();
	memory_cleanup();
	neigh_cleanup();
	devices_cleanup();
}

} // namespace

bool detail::module_loaded()
{
	return g_present.load();
}

int load()
{
	if (g_present) {
		detail::report("load of a module that is already loaded");
		return -detail::kEEXIST;
	}
	g_present = true;
	int rc;
	{
		detail::CallCheck check("init_module");
		rc = hlist_module_init();
	}
	if (rc) {
		// A failed init must leave nothing behind.
		g_present = false;
		check_leaks();
		cleanup_after_module();
		return rc;
	}
	g_loaded = true;
	return 0;
}

namespace {

// Module parameters as a fresh module image has them: the variables are
// constant-initialised, so this copy is taken before anything changes them.
const hm_u32 g_max_stations_default = hostmeter_max_stations;
const bool g_ipv6_default = hostmeter_ipv6;
constexpr char g_bridge_default[] = "br-lan";

void params_reset()
{
	hostmeter_max_stations = g_max_stations_default;
	hostmeter_ipv6 = g_ipv6_default;
	std::memcpy(hostmeter_bridge, g_bridge_default, sizeof(g_bridge_default));
}

// param_set_copystring: the value must fit with its NUL.
int set_string(const char *val, char *out, std::size_t size)
{
	if (!val)
		return -EINVAL;
	if (std::strlen(val) >= size) {
		hm_printk(HM_LOG_ERR, "bridge: string doesn't fit in %u chars.\n",
			  static_cast<unsigned>(size - 1));
		return -ENOSPC;
	}
	std::strcpy(out, val);
	return 0;
}

// param_set_bool: kstrtobool on the value, "1" when there is none.
int set_bool(const char *val, bool &out)
{
	if (!val)
		val = "1";
	switch (val[0]) {
	case 'y': case 'Y': case '1':
		out = true;
		return 0;
	case 'n': case 'N': case '0':
		out = false;
		return 0;
	case 'o': case 'O':
		if (val[1] == 'n' || val[1] == 'N') {
			out = true;
			return 0;
		}
		if (val[1] == 'f' || val[1] == 'F') {
			out = false;
			return 0;
		}
		break;
	}
	return -EINVAL;
}

// param_set_uint: kstrtouint base 0 (0x hex, 0 octal), one newline allowed.
int set_uint(const char *val, hm_u32 &out)
{
	if (!val || !*val)
		return -EINVAL;
	std::string s(val);
	if (s.back() == '\n')
		s.pop_back();
	if (s.empty() || s[0] == '-')
		return -EINVAL;
	if (s[0] == '+')
		s.erase(0, 1);
	unsigned base = 10;
	std::size_t i = 0;
	if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		i = 2;
	} else if (s.size() > 1 && s[0] == '0') {
		base = 8;
		i = 1;
	}
	if (i == s.size())
		return -EINVAL;
	std::uint64_t v = 0;
	for (; i < s.size(); ++i) {
		const char c = s[i];
		unsigned d;
		if (c >= '0' && c <= '9')
			d = static_cast<unsigned>(c - '0');
		else if (c >= 'a' && c <= 'f')
			d = static_cast<unsigned>(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F')
			d = static_cast<unsigned>(c - 'A' + 10);
		else
			return -EINVAL;
		if (d >= base)
			return -EINVAL;
		v = v * base + d;
		if (v > 0xffffffffu)
			return -ERANGE;
	}
	out = static_cast<hm_u32>(v);
	return 0;
}

// parse_args() as load_module() runs it: an unknown name is logged and
// ignored, a bad value is logged and fails the load.
int apply_param(const std::string &arg)
{
	const std::size_t eq = arg.find('=');
	const std::string name = arg.substr(0, eq);
	const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
	const char *val = eq == std::string::npos ? nullptr : value.c_str();
	int err;
	if (name == "max_stations") {
		err = set_uint(val, hostmeter_max_stations);
	} else if (name == "ipv6") {
		err = set_bool(val, hostmeter_ipv6);
	} else if (name == "bridge") {
		err = set_string(val, hostmeter_bridge, sizeof(hostmeter_bridge));
	} else {
		hm_printk(HM_LOG_DEFAULT, "hostmeter: unknown parameter '%s' ignored\n",
			  name.c_str());
		return 0;
	}
	if (err)
		hm_printk(HM_LOG_ERR, "hostmeter: `%s' invalid for parameter `%s'\n",
			  val ? val : "", name.c_str());
	return err;
}

} // namespace

int load(const std::vector<std::string> &params)
{
	if (g_present) {
		detail::report("load of a module that is already loaded");
		return -detail::kEEXIST;
	}
	params_reset();
	for (const std::string &p : params) {
		const int err = apply_param(p);
		if (err) {
			params_reset();
			return err;
		}
	}
	return load();
}

void unload()
{
	if (!g_loaded) {
		detail::report("unload of a module that is not loaded");
		return;
	}
	{
		detail::CallCheck check("cleanup_module");
		hlist_module_exit();
	}
	g_loaded = false;
	g_present = false;
	check_leaks();
	cleanup_after_module();
}

bool loaded()
{
	return g_loaded.load();
}

void check_leaks()
{
	using namespace detail;
	memory_check();
	neigh_check();
	conntrack_check();
	hooks_check();
	procfs_check();
	slots_check();
	threads_check();
	devices_check();
	work_check();
}

void reset()
{
	using namespace detail;
	if (g_loaded)
		unload();
	threads_reset();
	stop_free_running();
	hooks_reset();
	procfs_reset();
	memory_reset();
	neigh_reset();
	devices_reset();
	events_reset();
	work_reset();
	conntrack_reset();
	sched_reset();
	slots_reset();
	ct_walks_hold(false);
	log_reset();
	clock_reset();
	bugs_reset();
	sched_reset();
	params_reset();
	// Whatever the calling thread was left holding.
	Context &c = context();
	if (c.lock_held)
		hm_module_lock.m.unlock();
	rcu_reset_thread();
	c = Context{};
}

} // namespace sim
