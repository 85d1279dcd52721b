// SPDX-License-Identifier: GPL-2.0
//
// The packet path: the input drives a sequence of operations on a router
// with the module loaded, with IPv6 metered or not (IPv4 and IPv6 packets
// with random views, neighbours of both families, deny
// entries, clock moves, time passing so that the presence thread sweeps,
// the bridge going down and up, tracked connections, reads of the report). Next to the module
// runs a model of what it must do, and after every operation the verdict,
// the kernel log and the station events are compared with it; after the
// input the tables' invariants are checked and the counters compared, and
// the unload must leave nothing behind. Every input starts from a fresh
// kernel, so a crash reproduces from its input alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "check.h"

namespace {

using fuzz::Addr;

// A few addresses, so that packets, neighbours and deny entries meet: the
// first three share chain 1, the next two chain 0.
constexpr Addr addrs[] = {
	{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
	{0x02, 0x00, 0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
	{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
	{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x02, 0x00, 0x00, 0x00, 0x00, 0xfe},
};

// br-lan, a WAN port, a wireless port and a name one letter off the bridge;
// tun0 is where packets without an Ethernet header come from.
const std::string devices[] = {"br-lan", "eth0", "wlan0", "br-lan0", "tun0"};
const std::string bridge = "br-lan";

// Network byte order: 0.0.0.0, 192.168.1.2, 192.168.1.3, 10.0.0.1,
// 255.255.255.255, 198.51.100.1.
constexpr std::uint32_t ips[] = {0x00000000, 0x0201a8c0, 0x0301a8c0,
				 0x0100000a, 0xffffffff, 0x016433c6};

// 2001:db8:1::2, 2001:db8:1::3, ::, ff02::1, 2001:db8:2::1.
const sim::Ipv6 ip6s[] = {
	{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
	{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},
	{},
	{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
	{0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
};

constexpr std::uint8_t pkt_types[] = {HM_PACKET_HOST, HM_PACKET_BROADCAST,
				      HM_PACKET_MULTICAST, HM_PACKET_OTHERHOST, 4, 7};

struct Station {
	std::uint64_t up_bytes = 0, up_pkts = 0, down_bytes = 0, down_pkts = 0;
	std::uint64_t up6_bytes = 0, up6_pkts = 0, down6_bytes = 0, down6_pkts = 0;
	std::uint32_t ip = 0;
	sim::Ipv6 ip6{};
	std::uint32_t last_seen = 0;
	std::uint64_t seq = 0;	// creation order: newer records head a chain
};

unsigned hash_of(const Addr &a)
{
	return a[0] ^ a[1] ^ a[2] ^ a[3] ^ a[4] ^ a[5];
}

std::string upper_mac(const Addr &a)
{
	char t[18];
	std::snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3],
		      a[4], a[5]);
	return t;
}

std::string hex12(const Addr &a)
{
	char t[13];
	std::snprintf(t, sizeof(t), "%02x%02x%02X%02X%02x%02x", a[0], a[1], a[2], a[3], a[4],
		      a[5]);
	return t;
}

sim::Mac sim_mac(const Addr &a)
{
	return {a[0], a[1], a[2], a[3], a[4], a[5]};
}

// What the module must have done, in the same terms.
class Model {
public:
	std::map<Addr, Station> stations;
	std::set<Addr> denied;
	std::map<std::pair<std::uint32_t, std::string>, Addr> neigh;
	std::map<std::pair<sim::Ipv6, std::string>, Addr> neigh6;
	bool ipv6 = false;	// the module's parameter
	std::map<std::uint32_t, unsigned> connections;	// IPv4, by source address
	std::uint32_t ct_buckets = 1;	// 0: the walk finds nothing
	std::vector<std::string> log;			// expected since the last check
	std::vector<std::pair<std::uint8_t, Addr>> events;	// on br-lan
	std::uint32_t wall = 0;
	std::uint64_t sleep_ms = 0;
	std::uint64_t next_pass_ms = 0;
	bool bridge_known = true;	// found by the pass at load
	std::uint64_t next_seq = 0;

	unsigned forward(const sim::Packet &p, const Addr &src)
	{
		if (p.has_eth && denied.count(src))
			return HM_NF_DROP;
		if (p.pkt_type == HM_PACKET_BROADCAST || p.pkt_type == HM_PACKET_MULTICAST)
			return HM_NF_ACCEPT;
		if (p.in != bridge) {
			auto n = neigh.find({p.daddr, p.out});
			if (n == neigh.end())
				return HM_NF_ACCEPT;
			auto s = stations.find(n->second);
			if (s != stations.end()) {
				s->second.down_pkts++;
				s->second.down_bytes += p.len;
				s->second.last_seen = wall;
			}
			return HM_NF_ACCEPT;
		}
		if (!p.has_eth)
			return HM_NF_ACCEPT;
		auto s = stations.find(src);
		if (s == stations.end()) {
			s = stations.emplace(src, Station{}).first;
			s->second.seq = next_seq++;
			log.push_back("sta[" + upper_mac(src) + "] online\n");
			events.push_back({STA_EVENT_ONLINE, src});
		}
		s->second.ip = p.saddr;
		s->second.up_pkts++;
		s->second.up_bytes += p.len;
		s->second.last_seen = wall;
		return HM_NF_ACCEPT;
	}

	// IPv6: the gate whatever ipv6 says, then (with it) the same rules
	// with the IPv6 counters beside the totals.
	unsigned forward6(const sim::Packet6 &p, const Addr &src)
	{
		if (p.has_eth && denied.count(src))
			return HM_NF_DROP;
		if (!ipv6 || p.daddr[0] == 0xff)
			return HM_NF_ACCEPT;
		if (p.pkt_type == HM_PACKET_BROADCAST || p.pkt_type == HM_PACKET_MULTICAST)
			return HM_NF_ACCEPT;
		if (p.in != bridge) {
			auto n = neigh6.find({p.daddr, p.out});
			if (n == neigh6.end())
				return HM_NF_ACCEPT;
			auto s = stations.find(n->second);
			if (s != stations.end()) {
				s->second.down_pkts++;
				s->second.down_bytes += p.len;
				s->second.down6_pkts++;
				s->second.down6_bytes += p.len;
				s->second.last_seen = wall;
			}
			return HM_NF_ACCEPT;
		}
		if (!p.has_eth)
			return HM_NF_ACCEPT;
		auto s = stations.find(src);
		if (s == stations.end()) {
			s = stations.emplace(src, Station{}).first;
			s->second.seq = next_seq++;
			log.push_back("sta[" + upper_mac(src) + "] online\n");
			events.push_back({STA_EVENT_ONLINE, src});
		}
		s->second.ip6 = p.saddr;
		s->second.up_pkts++;
		s->second.up_bytes += p.len;
		s->second.up6_pkts++;
		s->second.up6_bytes += p.len;
		s->second.last_seen = wall;
		return HM_NF_ACCEPT;
	}

	// In the order of the table: chain by chain, newest first.
	std::vector<Addr> table_order() const
	{
		std::vector<Addr> v;
		for (const auto &[a, s] : stations)
			v.push_back(a);
		std::sort(v.begin(), v.end(), [&](const Addr &x, const Addr &y) {
			return std::make_tuple(hash_of(x), -static_cast<long long>(stations.at(x).seq)) <
			       std::make_tuple(hash_of(y), -static_cast<long long>(stations.at(y).seq));
		});
		return v;
	}

	// One pass of the presence thread: find the bridge if it is not
	// known, then remove the stations silent for 61 seconds or more.
	void pass()
	{
		if (!bridge_known) {
			log.push_back("Find dev name[br-lan]\n");
			bridge_known = true;
		}
		for (const Addr &a : table_order()) {
			if (static_cast<std::uint32_t>(wall - stations.at(a).last_seen) <
			    STATION_IDLE_LIMIT)
				continue;
			log.push_back("sta[" + upper_mac(a) + "] offline\n");
			events.push_back({STA_EVENT_OFFLINE, a});
			stations.erase(a);
		}
	}

	void run(std::uint32_t seconds)
	{
		for (std::uint32_t i = 0; i < seconds; ++i) {
			wall++;
			sleep_ms += 1000;
			if (sleep_ms >= next_pass_ms) {
				pass();
				next_pass_ms = sleep_ms + SWEEP_INTERVAL_MS;
			}
		}
	}

	std::string report() const
	{
		std::string r = "mac                          ip         up_bytes          up_pkts"
				"       down_bytes        down_pkts             conn\n";
		for (const Addr &a : table_order()) {
			const Station &s = stations.at(a);
			if (!s.ip)
				continue;
			const auto c = connections.find(s.ip);
			char line[160];
			std::snprintf(line, sizeof(line), "%s %s %16llu %16llu %16llu %16llu %16u\n",
				      upper_mac(a).c_str(), sim::format_ipv4(s.ip).c_str(),
				      static_cast<unsigned long long>(s.up_bytes),
				      static_cast<unsigned long long>(s.up_pkts),
				      static_cast<unsigned long long>(s.down_bytes),
				      static_cast<unsigned long long>(s.down_pkts),
				      c == connections.end() || !ct_buckets ? 0u : c->second);
			r += line;
		}
		return r;
	}
};

// The log and the events since the last check, against the model's.
void check_output(Model &m, const char *after)
{
	std::vector<std::string> log;
	for (const auto &r : sim::dmesg())
		log.push_back(r.text);
	if (log != m.log) {
		for (const auto &l : log)
			std::fprintf(stderr, "  logged:   %s", l.c_str());
		for (const auto &l : m.log)
			std::fprintf(stderr, "  expected: %s", l.c_str());
		fuzz::fail("kernel log differs after %s", after);
	}
	m.log.clear();

	const auto evs = sim::events();
	if (evs.size() != m.events.size())
		fuzz::fail("%zu events after %s, %zu expected", evs.size(), after, m.events.size());
	for (std::size_t i = 0; i < evs.size(); ++i) {
		std::vector<std::uint8_t> payload(STA_EVENT_LEN, 0);
		payload[0] = m.events[i].first;
		std::copy(m.events[i].second.begin(), m.events[i].second.end(), payload.begin() + 1);
		if (evs[i].dev != bridge || evs[i].cmd != HM_IWEVCUSTOM ||
		    evs[i].length != STA_EVENT_LEN || evs[i].flags != 0 || evs[i].payload != payload)
			fuzz::fail("event %zu after %s differs", i, after);
	}
	m.events.clear();
}

void check_tables(const Model &m)
{
	if (fuzz::check_deny_table() != m.denied)
		fuzz::fail("deny table differs from the model");
	std::set<Addr> want;
	for (const auto &[a, s] : m.stations)
		want.insert(a);
	if (fuzz::check_station_table() != want)
		fuzz::fail("stations differ from the model");

	BhGuard guard(hostmeter_lock);
	for (const auto &[a, s] : m.stations) {
		const mac_statistic *rec = statistic_get_by_mac(
			nullptr, mac, EtherAddr::from(a.data()), 0);
		if (rec->up_bytes != s.up_bytes || rec->up_pkts != s.up_pkts ||
		    rec->down_bytes != s.down_bytes || rec->down_pkts != s.down_pkts ||
		    rec->up6_bytes != s.up6_bytes || rec->up6_pkts != s.up6_pkts ||
		    rec->down6_bytes != s.down6_bytes || rec->down6_pkts != s.down6_pkts ||
		    std::memcmp(rec->ip6.bytes, s.ip6.data(), 16) != 0 ||
		    rec->ip.raw != s.ip || rec->last_seen.value != s.last_seen)
			fuzz::fail("station %s: counters differ from the model", upper_mac(a).c_str());
	}
}

template <typename T, std::size_t N> const T &pick(FuzzedDataProvider &in, const T (&set)[N])
{
	return set[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

void write_deny(const std::string &bytes)
{
	const long rc = sim::write("/proc/mac", bytes);
	if (rc != static_cast<long>(bytes.size()))
		fuzz::fail("deny write of %zu bytes returned %ld", bytes.size(), rc);
}

void one_op(FuzzedDataProvider &in, Model &m)
{
	enum Op { packet, neigh_add, neigh_del, deny_add, deny_del, clock_move, clock_set,
		  run, bridge_cycle, ct_add, ct_add6, ct_clear, ct_buckets, report, packet6,
		  neigh6_add, neigh6_del, op_count };
	// Packets are the common case.
	unsigned op = in.ConsumeIntegralInRange<unsigned>(0, op_count + 3);
	if (op >= op_count)
		op = packet;

	switch (op) {
	case packet: {
		sim::Packet p;
		p.in = pick(in, devices);
		p.out = pick(in, devices);
		const Addr &src = pick(in, addrs);
		p.src = sim_mac(src);
		p.has_eth = in.ConsumeBool();
		p.pkt_type = pick(in, pkt_types);
		p.saddr = pick(in, ips);
		p.daddr = pick(in, ips);
		p.len = in.ConsumeIntegral<std::uint32_t>();
		const unsigned want = m.forward(p, src);
		const unsigned got = sim::forward(p);
		if (got != want)
			fuzz::fail("verdict %u, expected %u", got, want);
		check_output(m, "a packet");
		break;
	}
	case packet6: {
		sim::Packet6 p;
		p.in = pick(in, devices);
		p.out = pick(in, devices);
		const Addr &src = pick(in, addrs);
		p.src = sim_mac(src);
		p.has_eth = in.ConsumeBool();
		p.pkt_type = pick(in, pkt_types);
		p.saddr = pick(in, ip6s);
		p.daddr = pick(in, ip6s);
		p.len = in.ConsumeIntegral<std::uint32_t>();
		const unsigned want = m.forward6(p, src);
		const unsigned got = sim::forward6(p);
		if (got != want)
			fuzz::fail("IPv6 verdict %u, expected %u", got, want);
		check_output(m, "an IPv6 packet");
		break;
	}
	case neigh6_add: {
		const sim::Ipv6 &ip = pick(in, ip6s);
		const Addr &a = pick(in, addrs);
		const std::string &dev = pick(in, devices);
		if (!sim::neigh6_add(ip, sim_mac(a), dev))
			fuzz::fail("neigh6_add");
		m.neigh6[{ip, dev}] = a;
		break;
	}
	case neigh6_del: {
		const sim::Ipv6 &ip = pick(in, ip6s);
		const std::string &dev = pick(in, devices);
		if (sim::neigh6_del(ip, dev) != (m.neigh6.erase({ip, dev}) == 1))
			fuzz::fail("neigh6_del");
		break;
	}
	case neigh_add: {
		const std::uint32_t ip = pick(in, ips);
		const Addr &a = pick(in, addrs);
		const std::string &dev = pick(in, devices);
		if (!sim::neigh_add(ip, sim_mac(a), dev))
			fuzz::fail("neigh_add");
		m.neigh[{ip, dev}] = a;
		break;
	}
	case neigh_del: {
		const std::uint32_t ip = pick(in, ips);
		const std::string &dev = pick(in, devices);
		if (sim::neigh_del(ip, dev) != (m.neigh.erase({ip, dev}) == 1))
			fuzz::fail("neigh_del");
		break;
	}
	case deny_add: {
		const Addr &a = pick(in, addrs);
		write_deny(hex12(a) + "\n");
		m.denied.insert(a);
		break;
	}
	case deny_del: {
		const Addr &a = pick(in, addrs);
		write_deny(hex12(a) + "         ");
		m.denied.erase(a);
		break;
	}
	case clock_move: {
		const auto s = in.ConsumeIntegralInRange<std::uint32_t>(0, 100);
		sim::clock_advance(s);
		m.wall += s;
		break;
	}
	case clock_set: {
		// Anywhere, backwards included: ages are unsigned differences.
		const auto s = in.ConsumeIntegral<std::uint32_t>();
		sim::clock_set(s);
		m.wall = s;
		break;
	}
	case run: {
		const auto s = in.ConsumeIntegralInRange<std::uint32_t>(1, 70);
		sim::run(s);
		m.run(s);
		if (sim::clock_now() != m.wall || sim::sleep_clock_ms() != m.sleep_ms)
			fuzz::fail("clocks moved otherwise than run() says");
		check_output(m, "time passing");
		break;
	}
	case bridge_cycle:
		// The bridge goes away (its neighbours with it) and comes back
		// as a new device: the thread must let go of the old one and
		// find the new one on its next pass.
		if (!sim::dev_del(bridge) || !sim::dev_add(bridge))
			fuzz::fail("bridge down and up");
		for (auto it = m.neigh.begin(); it != m.neigh.end();)
			it = it->first.second == bridge ? m.neigh.erase(it) : std::next(it);
		for (auto it = m.neigh6.begin(); it != m.neigh6.end();)
			it = it->first.second == bridge ? m.neigh6.erase(it) : std::next(it);
		m.bridge_known = false;
		check_output(m, "the bridge going down and up");
		break;
	case ct_add: {
		const std::uint32_t src = pick(in, ips);
		sim::ct_add(src, pick(in, ips));
		m.connections[src]++;
		break;
	}
	case ct_add6: {
		// An IPv6 connection whose address starts with a station's
		// IPv4 bytes: never counted.
		sim::Ipv6 src{}, dst{};
		const std::uint32_t ip = pick(in, ips);
		std::memcpy(src.data(), &ip, sizeof(ip));
		dst[15] = 1;
		sim::ct_add6(src, dst);
		break;
	}
	case ct_clear:
		sim::ct_clear();
		m.connections.clear();
		break;
	case ct_buckets:
		// Rehashing keeps every entry; no bucket at all is allowed.
		m.ct_buckets = in.ConsumeIntegralInRange<std::uint32_t>(0, 5);
		sim::ct_buckets(m.ct_buckets);
		break;
	case report: {
		const sim::ReadResult r = sim::cat("/proc/mac", in.ConsumeIntegralInRange<std::size_t>(1, 4096));
		if (r.rc != 0 || r.text != m.report())
			fuzz::fail("report differs from the model:\n%s---\n%s", r.text.c_str(),
				   m.report().c_str());
		break;
	}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	sim::reset();
	fuzz::abort_on_bugs();
	for (const auto &d : devices)
		sim::dev_add(d);
	sim::clock_set(1000);
	FuzzedDataProvider in(data, size);
	Model m;
	m.ipv6 = in.ConsumeBool();
	if (sim::load({m.ipv6 ? "ipv6=1" : "ipv6=0"}) != 0)
		fuzz::fail("load");

	m.wall = sim::clock_now();
	m.sleep_ms = sim::sleep_clock_ms();
	m.next_pass_ms = m.sleep_ms + SWEEP_INTERVAL_MS;
	m.log.push_back("Find dev name[br-lan]\n");
	check_output(m, "load");

	for (unsigned ops = 0; in.remaining_bytes() && ops < 512; ++ops)
		one_op(in, m);

	check_tables(m);
	sim::unload();
	if (sim::bug_count() != 0)
		fuzz::fail("unload reported a bug");
	sim::reset();
	return 0;
}
