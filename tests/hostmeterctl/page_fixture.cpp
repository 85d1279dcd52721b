// SPDX-License-Identifier: GPL-2.0
/*
 * The world of the page test: DIR/proc/mac with N stations, DIR/dhcp.leases
 * naming most of them, and DIR/history.db with a year and more of traffic
 * for the first few, as collect would have recorded it up to now. With
 * "later", only the report again, a few seconds' traffic on: rates to show.
 * Every fifth station has an IPv6 share in DIR/proc/hostmeter_ipv6, and two
 * more stations are there only, without an IPv4 address. DIR/hostmeter.conf
 * puts stations 1 and 2 in a group and sets three quotas, one used up, one
 * warned, one (unknown's, every other station's) untouched.
 */
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>

#include "ledger.h"
#include "store.h"

using namespace hmctl;

namespace {

constexpr int history_stations = 8;
constexpr int only6_stations = 2;

/* Every fourth one locally administered, as a phone's private address is. */
EtherAddr mac_of(int i)
{
	return EtherAddr({static_cast<std::uint8_t>(i % 4 ? 0x00 : 0x02), 0x00, 0x5e,
			  static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x01});
}

Ipv4Addr ip_of(int i) { return Ipv4Addr(0xc0a80000u + static_cast<std::uint32_t>(i + 10)); }

std::string ip6_of(int i)
{
	char text[40];
	std::snprintf(text, sizeof(text), "2001:0db8:0000:0000:0000:0000:%04x:%04x", i >> 16, i & 0xffff);
	return text;
}

/* Deterministic, uneven figures. */
std::uint64_t figure(std::uint64_t seed)
{
	seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
	return (seed >> 33) % 50000000;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "later")) {
		std::fprintf(stderr, "usage: page_fixture DIR STATIONS [later]\n");
		return 2;
	}
	std::string dir = argv[1];
	int n = std::stoi(argv[2]);
	bool later = argc == 4;
	{
		/* Renamed into place: serve never reads half a report. */
		std::ofstream mac(dir + "/proc/mac.new");
		std::ofstream leases;
		if (!later)
			leases.open(dir + "/dhcp.leases");
		mac << report_header;
		for (int i = 0; i < n; i++) {
			/* A few stations busy, most idle, as on a real LAN. */
			std::uint64_t more = later && i % 7 == 0 ? figure(i) / 5 : 0;
			char line[256];
			std::snprintf(line, sizeof(line), "%s %s %16llu %16llu %16llu %16llu %16u\n",
				      mac_of(i).str().c_str(), ip_of(i).str().c_str(),
				      static_cast<unsigned long long>(figure(i * 4) + more / 8),
				      static_cast<unsigned long long>(figure(i * 4 + 1) / 1000),
				      static_cast<unsigned long long>(figure(i * 4 + 2) * 8 + more),
				      static_cast<unsigned long long>(figure(i * 4 + 3) / 100),
				      static_cast<unsigned>(i % 40));
			mac << line;
			if (i % 3 != 2)
				leases << "1798023590 " << mac_of(i).str() << ' ' << ip_of(i).str()
				       << " host-" << i << " *\n";
		}
		mac.close();
		std::rename((dir + "/proc/mac.new").c_str(), (dir + "/proc/mac").c_str());

		std::ofstream v6(dir + "/proc/hostmeter_ipv6.new");
		v6 << ipv6_header;
		auto share = [&](int i, std::uint64_t up, std::uint64_t down) {
			char line[256];
			std::snprintf(line, sizeof(line), "%s %s %16llu %16llu %16llu %16llu %16u\n",
				      mac_of(i).str().c_str(), ip6_of(i).c_str(),
				      static_cast<unsigned long long>(up), static_cast<unsigned long long>(up / 900),
				      static_cast<unsigned long long>(down),
				      static_cast<unsigned long long>(down / 1400), static_cast<unsigned>(i % 3));
			v6 << line;
		};
		/* A quarter of a dual-stack station's totals. */
		for (int i = 1; i < n; i += 5)
			share(i, figure(i * 4) / 4, figure(i * 4 + 2) * 2);
		for (int i = n; i < n + only6_stations; i++)
			share(i, figure(i) + (later ? 40000 : 0), figure(i + 1) + (later ? 900000 : 0));
		v6.close();
		std::rename((dir + "/proc/hostmeter_ipv6.new").c_str(), (dir + "/proc/hostmeter_ipv6").c_str());
	}
	if (later)
		return 0;
	auto db = Db::open(dir + "/history.db");
	if (!db) {
		std::fprintf(stderr, "%s\n", db.error().c_str());
		return 1;
	}
	auto store = Store::open(std::move(*db));
	if (!store || !store->db().exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF")) {
		std::fprintf(stderr, "cannot make the database\n");
		return 1;
	}
	std::time_t now = std::time(nullptr);
	constexpr int step = 6 * 3600;
	constexpr int days = 430;
	Retention keep;
	std::uint64_t k = 0;
	/* The charted station is quiet for a whole local day, ten days ago:
	 * the chart must leave its place empty. */
	std::tm quiet{};
	const std::time_t ten_days_ago = now - 10 * 86400;
	localtime_r(&ten_days_ago, &quiet);
	for (std::time_t t = now - static_cast<std::time_t>(days) * 86400; t <= now; t += step) {
		std::vector<Delta> deltas;
		std::tm day{};
		localtime_r(&t, &day);
		const bool quiet_day = day.tm_year == quiet.tm_year && day.tm_yday == quiet.tm_yday;
		for (int i = 0; i < history_stations; i++) {
			if (i == 0 && quiet_day) {
				k += 4;
				continue;
			}
			/* a third of the upload and half the download over IPv6 */
			Counters c{figure(++k), figure(++k) / 1000, figure(++k) * 6, figure(++k) / 100};
			c.up6_bytes = c.up_bytes / 3;
			c.down6_bytes = c.down_bytes / 2;
			deltas.push_back({mac_of(i), ip_of(i), c, static_cast<std::uint32_t>(i)});
		}
		if (auto st = store->record(t, deltas, {}, 1, keep); !st) {
			std::fprintf(stderr, "%s\n", st.error().c_str());
			return 1;
		}
	}
	/* And the last hours in full, for the hourly chart. */
	for (std::time_t t = now - 47 * 3600; t <= now; t += 3600) {
		std::vector<Delta> deltas;
		for (int i = 0; i < history_stations; i++)
			deltas.push_back({mac_of(i), ip_of(i), {figure(++k) / 4, 10, figure(++k), 20}, 1});
		if (auto st = store->record(t, deltas, {}, 1, keep); !st)
			return 1;
	}
	{
		std::ofstream conf(dir + "/hostmeter.conf");
		for (int i : {1, 2})
			conf << "config station\n\toption mac '" << mac_of(i).lower() << "'\n\toption group 'kids'\n";
		conf << "config quota\n\toption target '" << mac_of(0).lower()
		     << "'\n\toption limit '1G'\n\toption period 'day'\n"
		     << "config quota\n\toption target 'group:kids'\n\toption limit '5G'\n\toption warn '80'\n"
		     << "config quota\n\toption target 'unknown'\n\toption limit '100GiB'\n";
		Charges charges;
		charges.add(mac_of(0).lower(), {1500000000, 0});
		charges.add("group:kids", {3000000000, 1500000000});
		Rules rules = {{mac_of(0).lower(), daily()}, {"group:kids", monthly()}, {"unknown", monthly()}};
		Ledger ledger(store->db());
		Transaction tx(store->db());
		if (!ledger.charge(tx, charges, rules, now) || !tx.commit())
			return 1;
	}
	std::printf("%s\n", mac_of(0).str().c_str());
	return 0;
}
