// SPDX-License-Identifier: GPL-2.0
/* Names and groups: where they come from, in which order, and what is kept out. */
#include <gtest/gtest.h>

#include "config.h"
#include "format.h"
#include "hotplug.h"
#include "metrics.h"
#include "names.h"
#include "tempdir.h"

using namespace hmctl;

namespace {

class Names_ : public hmtest::TempDir {
protected:
	NameSources sources() const
	{
		NameSources s;
		s.config = config_path();
		s.dhcp = path("dhcp");
		s.ethers = path("ethers");
		s.leases = {path("dhcp.leases"), path("dnsmasq.leases")};
		s.odhcpd = path("odhcpd");
		return s;
	}
};

EtherAddr mac(int n) { return EtherAddr({0x00, 0x1a, 0x2b, 0x3c, 0x4d, static_cast<std::uint8_t>(n)}); }

} // namespace

TEST_F(Names_, EachSourceInItsOrder)
{
	/* Station n is in source n and every later one: it must get source n's name. */
	put("hostmeter.conf", "config station\n\toption mac '00:1a:2b:3c:4d:01'\n\toption name 'set here'\n"
			      "\toption group 'kids'\n");
	put("dhcp", "config dnsmasq\n\toption domain 'lan'\n"
		    "config host\n\toption name 'static'\n\toption mac '00:1a:2b:3c:4d:01 00:1a:2b:3c:4d:02'\n"
		    "config host\n\toption name 'listed'\n\tlist mac '00:1A:2B:3C:4D:12'\n");
	put("ethers", "# the owner's\n00:1a:2b:3c:4d:01 ethers\n00:1a:2b:3c:4d:02 ethers\n"
		      "00-1a-2b-3c-4d-03 ethers  # a comment\n00:1a:2b:3c:4d:09 192.168.1.9\n");
	put("dhcp.leases", "1 00:1a:2b:3c:4d:01 192.168.1.1 lease *\n1 00:1a:2b:3c:4d:03 192.168.1.3 lease *\n"
			   "1 00:1a:2b:3c:4d:04 192.168.1.4 lease *\n");
	put("dnsmasq.leases", "1 00:1a:2b:3c:4d:04 192.168.1.4 other *\n1 00:1a:2b:3c:4d:0a 192.168.1.10 debian *\n");
	put("odhcpd", "# br-lan 00030001001a2b3c4d01 1 v6 3600 1 128 fd00::1/128\n"
		      "# br-lan 00010001aabbccdd001a2b3c4d05 7 phone6 3600 2 128 fd00::5/128\n"
		      "# br-lan 00030001001a2b3c4d04 1 v6 3600 1 128 fd00::4/128\n"
		      "# br-lan 0002000012345678 1 enterprise 3600 1 128 fd00::6/128\n"
		      "# br-lan 001a2b3c4d06 ipv4 v4host 3600 1 32 192.168.1.6/32\n"
		      "fd00::5 phone6.lan phone6\n");
	StationNames n = read_names(sources());
	const struct {
		int station;
		const char *name;
	} want[] = {
		{1, "set here"}, {2, "static"}, {0x12, "listed"}, {3, "ethers"}, {4, "lease"},
		{0x0a, "debian"}, {5, "phone6"}, {6, "v4host"}, {9, ""},
	};
	for (const auto &w : want)
		EXPECT_EQ(name_of(n.names, mac(w.station)), w.name) << w.station;
	EXPECT_EQ(n.names.size(), 8u);
	EXPECT_EQ(n.groups, (Names{{mac(1), "kids"}}));

	/* odhcpd's leases where dhcp's odhcpd section says. */
	put("elsewhere", "# br-lan 00030001001a2b3c4d07 1 moved 3600 1 128 fd00::7/128\n");
	put("dhcp", "config odhcpd 'odhcpd'\n\toption leasefile '" + path("elsewhere") + "'\n");
	EXPECT_EQ(name_of(read_names(sources()).names, mac(7)), "moved");
}

TEST_F(Names_, WhatCannotBeShownSafelyIsLeftOut)
{
	const std::string long_name(300, 'x');
	put("ethers", "00:1a:2b:3c:4d:01 " + long_name + "\n00:1a:2b:3c:4d:02 ok\n");
	put("dhcp", "config host\n\toption name 'a\x1b]0;owned\x07'\n\toption mac '00:1a:2b:3c:4d:03'\n"
		    "config host\n\toption name '" + long_name + "'\n\toption mac '00:1a:2b:3c:4d:04'\n");
	put("dhcp.leases", "1 00:1a:2b:3c:4d:05 192.168.1.5 a\x01" "b *\n");
	StationNames n = read_names(sources());
	EXPECT_EQ(n.names, (Names{{mac(2), "ok"}}));

	/* Given here, refused with the reason, and nothing is written. */
	put("hostmeter.conf", "");
	struct {
		std::vector<std::string> args;
		const char *why;
	} refused[] = {
		{{"name", "00:1a:2b:3c:4d:01", long_name}, "the name has longer than 64 bytes"},
		{{"name", "00:1a:2b:3c:4d:01", "tab\tlet"}, "the name has a control character in it"},
		{{"group", "00:1a:2b:3c:4d:01", "kids\n"}, "the group has a control character in it"},
		{{"name", "00:1a:2b:3c:4d:01", " padded"}, "the name has blanks around it"},
		{{"name", "00:1a:2b:3c:4d:01", ""}, "an empty name (to remove it: --clear)"},
		{{"name", "00:1a:2b:3c:4d", "x"}, "not an Ethernet address"},
		{{"group", "00:1a:2b:3c:4d:01"}, "group takes an Ethernet address and a group"},
		{{"name", "00:1a:2b:3c:4d:01", "x", "--clear"}, "name takes an Ethernet address and a name"},
	};
	for (const auto &r : refused) {
		hmtest::Outcome o = run(r.args);
		EXPECT_EQ(o.status, 2) << r.why;
		EXPECT_NE(o.err.find(r.why), std::string::npos) << o.err;
		EXPECT_EQ(get("hostmeter.conf"), "") << r.why;
	}
}

TEST_F(Names_, SetAndClearedHereShownEverywhere)
{
	put("mac", std::string(hmtest::report_header) + "00:1A:2B:3C:4D:01 192.168.1.5 10 1 20 2 0\n"
							 "02:00:5E:00:00:01 192.168.1.6 30 3 40 4 1\n");
	put("dhcp.leases", "1 00:1a:2b:3c:4d:01 192.168.1.5 fromlease *\n");
	ASSERT_EQ(run({"name", "00:1a:2b:3c:4d:01", "Kid's \"tablet\""}).status, 0);
	ASSERT_EQ(run({"group", "00-1A-2B-3C-4D-01", "kids"}).status, 0);
	ASSERT_EQ(run({"group", "02:00:5e:00:00:01", "guests"}).status, 0);
	EXPECT_EQ(get("hostmeter.conf"), "config station\n\toption mac '00:1a:2b:3c:4d:01'\n"
					 "\toption name 'Kid'\\''s \"tablet\"'\n\toption group 'kids'\n\n"
					 "config station\n\toption mac '02:00:5e:00:00:01'\n\toption group 'guests'\n");

	std::string leases = path("dhcp.leases");
	hmtest::Outcome list = run({"list", "--leases", leases});
	EXPECT_EQ(list.out,
		  "MAC                NAME            GROUP   IPV4         UPLOAD  UP PKTS  DOWNLOAD  DOWN PKTS  CONN  LOCAL\n"
		  "00:1A:2B:3C:4D:01  Kid's \"tablet\"  kids    192.168.1.5    10 B        1      20 B          2     0\n"
		  "02:00:5E:00:00:01                  guests  192.168.1.6    30 B        3      40 B          4     1    yes\n");
	hmtest::Outcome json = run({"list", "--json", "--leases", leases});
	EXPECT_NE(json.out.find("\"conn\": 0, \"name\": \"Kid's \\\"tablet\\\"\", \"group\": \"kids\"}"),
		  std::string::npos) << json.out;
	EXPECT_NE(json.out.find("\"conn\": 1, \"group\": \"guests\", \"local\": true}"), std::string::npos)
		<< json.out;
	hmtest::Outcome metrics = run({"metrics", "--leases", leases});
	EXPECT_NE(metrics.out.find("hostmeter_station_info{mac=\"00:1a:2b:3c:4d:01\",ip=\"192.168.1.5\","
				   "name=\"Kid's \\\"tablet\\\"\",group=\"kids\"} 1\n"),
		  std::string::npos) << metrics.out;
	EXPECT_EQ(hotplug_env(StationEvent{StationEventCode::online, mac(1)}, std::nullopt, "Kid's", "kids"),
		  (std::vector<std::string>{"ACTION=online", "MACADDR=00:1a:2b:3c:4d:01", "NAME=Kid's",
					    "GROUP=kids"}));

	/* Cleared: the lease's name shows again; a station left with nothing loses its section. */
	ASSERT_EQ(run({"name", "00:1a:2b:3c:4d:01", "--clear"}).status, 0);
	ASSERT_EQ(run({"group", "02:00:5e:00:00:01", "--clear"}).status, 0);
	EXPECT_EQ(get("hostmeter.conf"), "config station\n\toption mac '00:1a:2b:3c:4d:01'\n"
					 "\toption group 'kids'\n");
	EXPECT_NE(run({"list", "--json", "--leases", leases}).out.find("\"name\": \"fromlease\", \"group\": \"kids\""),
		  std::string::npos);
}
