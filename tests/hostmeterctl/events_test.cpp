// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <optional>
#include <sstream>
#include <sys/socket.h>

#include "events.h"
#include "fd.h"
#include "format.h"
#include "listen.h"

using namespace hmctl;

namespace {

using Buf = std::vector<std::uint8_t>;

void put16(Buf &b, std::size_t off, std::size_t v)
{
	auto x = static_cast<std::uint16_t>(v);
	std::memcpy(b.data() + off, &x, sizeof(x));
}

void put32(Buf &b, std::size_t off, std::size_t v)
{
	auto x = static_cast<std::uint32_t>(v);
	std::memcpy(b.data() + off, &x, sizeof(x));
}

Buf payload(std::uint8_t code, std::size_t size = 32)
{
	Buf p(size, 0);
	const std::uint8_t mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	if (size > 0)
		p[0] = code;
	for (std::size_t i = 0; i < 6 && i + 1 < size; i++)
		p[i + 1] = mac[i];
	return p;
}

/* An iw_point event as a 64-bit kernel lays it out: len, cmd, 4 pad, length, flags, 4 pad, data. */
Buf point64(std::uint16_t cmd, const Buf &data)
{
	Buf e(16 + data.size(), 0);
	put16(e, 0, e.size());
	put16(e, 2, cmd);
	put16(e, 8, data.size());
	std::copy(data.begin(), data.end(), e.begin() + 16);
	return e;
}

/* The same from a 32-bit kernel: len, cmd, length, flags, data. */
Buf point32(std::uint16_t cmd, const Buf &data)
{
	Buf e(8 + data.size(), 0);
	put16(e, 0, e.size());
	put16(e, 2, cmd);
	put16(e, 4, data.size());
	std::copy(data.begin(), data.end(), e.begin() + 8);
	return e;
}

/* A 32-bit value event (a mode change, say): len, cmd, pad to lcp, value. */
Buf uint_event(std::uint16_t cmd, std::size_t lcp)
{
	Buf e(lcp + 4, 0);
	put16(e, 0, e.size());
	put16(e, 2, cmd);
	put32(e, lcp, 3);
	return e;
}

Buf cat(std::initializer_list<Buf> parts)
{
	Buf out;
	for (const Buf &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

void put_attr(Buf &msg, std::uint16_t type, const Buf &data)
{
	std::size_t off = msg.size();
	msg.resize(off + NLMSG_ALIGN(4 + data.size()), 0);
	put16(msg, off, 4 + data.size());
	put16(msg, off + 2, type);
	std::copy(data.begin(), data.end(), msg.begin() + static_cast<std::ptrdiff_t>(off + 4));
}

/* RTM_NEWLINK as wireless_send_event builds it: ifinfomsg, IFLA_IFNAME, IFLA_WIRELESS. */
Buf link_msg(std::string_view dev, std::optional<Buf> wireless, std::uint16_t type = RTM_NEWLINK)
{
	Buf msg(NLMSG_HDRLEN + sizeof(ifinfomsg), 0);
	put16(msg, 4, type);
	put16(msg, NLMSG_HDRLEN + 2, 1); /* ARPHRD_ETHER */
	put32(msg, NLMSG_HDRLEN + 4, 7); /* ifindex */
	Buf name(dev.begin(), dev.end());
	name.push_back(0);
	put_attr(msg, IFLA_IFNAME, name);
	if (wireless)
		put_attr(msg, IFLA_WIRELESS, *wireless);
	put32(msg, 0, msg.size());
	return msg;
}

std::string decoded(const Buf &datagram, std::string_view dev = "br-lan")
{
	std::string s;
	for (const StationEvent &e : decode_netlink(datagram, dev))
		s += format_event(e, 0, false).substr(20);
	return s;
}

const std::string online = "online 00:1A:2B:3C:4D:5E\n";
const std::string offline = "offline 00:1A:2B:3C:4D:5E\n";

} // namespace

TEST(Events, LayoutsFollowTheKernelRules)
{
	/* This machine's own kernel header gives the native one. */
	IwLayout native = iw_layout(sizeof(void *));
	EXPECT_EQ(native.lcp_len, IW_EV_LCP_LEN);
	EXPECT_EQ(native.point_len, IW_EV_POINT_LEN);
}

TEST(Events, CapturedDatagramOfA64BitKernel)
{
	if constexpr (std::endian::native != std::endian::little)
		GTEST_SKIP() << "the bytes are those of a little-endian machine";
	/* "online 00:1A:2B:3C:4D:5E" on br-lan, as an x86_64 kernel sends it. */
	const Buf datagram = {
		0x60, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, /* nlmsghdr: 96 bytes, RTM_NEWLINK */
		0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
		0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, /* ifinfomsg: ether, index 5 */
		0x43, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, /* flags up, running */
		0x0b, 0x00, 0x03, 0x00, 'b',  'r',  '-',  'l',	/* IFLA_IFNAME */
		'a',  'n',  0x00, 0x00,
		0x34, 0x00, 0x0b, 0x00,				/* IFLA_WIRELESS, 48 bytes */
		0x30, 0x00, 0x02, 0x8c, 0x00, 0x00, 0x00, 0x00, /* len 48, IWEVCUSTOM, pad */
		0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* length 32, flags 0, pad */
		0x04, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x00, /* code 4, the address */
		0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
		0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	};
	ASSERT_EQ(datagram.size(), 96u);
	EXPECT_EQ(decoded(datagram), online);
	/* The builders below lay the same bytes out. */
	Buf built = link_msg("br-lan", point64(iwevcustom, payload(4)));
	for (std::size_t i : {16u, 20u, 24u})
		std::memcpy(built.data() + i, datagram.data() + i, 4);
	EXPECT_EQ(built, datagram);
}

TEST(Events, DecodesStationEventsOfBothLayoutsAndIgnoresTheRest)
{
	struct Case {
		const char *name;
		Buf datagram;
		std::string want;
	} cases[] = {
		{"64-bit online", link_msg("br-lan", point64(iwevcustom, payload(4))), online},
		{"64-bit offline", link_msg("br-lan", point64(iwevcustom, payload(5))), offline},
		{"32-bit online", link_msg("br-lan", point32(iwevcustom, payload(4))), online},
		{"32-bit offline", link_msg("br-lan", point32(iwevcustom, payload(5))), offline},
		{"an allowance used up, for the collector", link_msg("br-lan", point64(iwevcustom, payload(6))),
		 "used_up 00:1A:2B:3C:4D:5E\n"},
		{"other code", link_msg("br-lan", point64(iwevcustom, payload(7))), ""},
		{"code 0", link_msg("br-lan", point32(iwevcustom, payload(0))), ""},
		{"31 bytes", link_msg("br-lan", point64(iwevcustom, payload(4, 31))), ""},
		{"33 bytes", link_msg("br-lan", point32(iwevcustom, payload(4, 33))), ""},
		{"empty custom", link_msg("br-lan", point64(iwevcustom, {})), ""},
		{"not custom", link_msg("br-lan", point64(IWEVGENIE, payload(4))), ""},
		{"value event", link_msg("br-lan", uint_event(SIOCGIWMODE, 8)), ""},
		{"other device", link_msg("br-lan0", point64(iwevcustom, payload(4))), ""},
		{"shorter name", link_msg("br-la", point64(iwevcustom, payload(4))), ""},
		{"no wireless data", link_msg("br-lan", std::nullopt), ""},
		{"link deleted", link_msg("br-lan", point64(iwevcustom, payload(4)), RTM_DELLINK), ""},
		{"events after others in one stream",
		 link_msg("br-lan", cat({uint_event(SIOCGIWMODE, 4), point32(iwevcustom, payload(5)),
					 point32(IWEVGENIE, payload(4)), point32(iwevcustom, payload(4))})),
		 offline + online},
		{"two messages in one datagram",
		 cat({link_msg("br-lan", point64(iwevcustom, payload(5))),
		      link_msg("eth0", point64(iwevcustom, payload(5))),
		      link_msg("br-lan", point64(iwevcustom, payload(4)))}),
		 offline + online},
	};
	for (const Case &c : cases)
		EXPECT_EQ(decoded(c.datagram), c.want) << c.name;

	EXPECT_EQ(decoded(link_msg("wlan0", point32(iwevcustom, payload(4))), "wlan0"), online);
}

TEST(Events, MalformedLengthsAreIgnoredWithoutReadingPastTheData)
{
	Buf good = point64(iwevcustom, payload(4));

	Buf length_off = good;
	put16(length_off, 8, 31); /* point length disagrees with the event length */
	Buf len_past_end = good;
	put16(len_past_end, 0, good.size() + 1);
	Buf len_tiny = good;
	put16(len_tiny, 0, 2);
	Buf cut = good;
	cut.resize(good.size() - 1); /* event length says 48, 47 are there */

	for (const Buf *stream : {&length_off, &len_past_end, &len_tiny, &cut})
		EXPECT_TRUE(decode_wireless(*stream).empty());

	/* A netlink message longer than its datagram, and a bogus attribute. */
	Buf msg = link_msg("br-lan", good);
	Buf long_msg = msg;
	put32(long_msg, 0, msg.size() + 4);
	EXPECT_EQ(decoded(long_msg), "");
	Buf bad_attr = msg;
	put16(bad_attr, NLMSG_HDRLEN + sizeof(ifinfomsg), 2); /* IFLA_IFNAME shorter than its header */
	EXPECT_EQ(decoded(bad_attr), "");
	EXPECT_EQ(decoded(Buf(msg.begin(), msg.begin() + 10)), "");
}

TEST(Events, FormatsLocalTimeAndJson)
{
	const char *old = std::getenv("TZ");
	std::string saved = old ? old : "";
	setenv("TZ", "UTC0", 1);
	tzset();
	StationEvent e{StationEventCode::offline, *EtherAddr::parse("001a2b3c4d5e")};
	std::time_t t = 1797962400; /* 2026-12-22 18:00:00 UTC */
	EXPECT_EQ(format_event(e, t, false), "2026-12-22T18:00:00 offline 00:1A:2B:3C:4D:5E\n");
	EXPECT_EQ(format_event(e, t, true),
		  "{\"time\": \"2026-12-22T18:00:00\", \"event\": \"offline\", \"mac\": \"00:1A:2B:3C:4D:5E\"}\n");
	if (old)
		setenv("TZ", saved.c_str(), 1);
	else
		unsetenv("TZ");
	tzset();
}

TEST(Events, ListenerPrintsEachEventAndStopsAtCountOrTimeout)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
	UniqueFd rx(sv[0]), tx(sv[1]);
	auto send = [&](const Buf &b) {
		ASSERT_EQ(::send(tx.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
	};
	send(link_msg("br-lan", uint_event(SIOCGIWMODE, 8)));
	send(link_msg("br-lan", point32(iwevcustom, payload(4))));
	send(link_msg("eth1", point64(iwevcustom, payload(4))));
	send(cat({link_msg("br-lan", point64(iwevcustom, payload(5))),
		  link_msg("br-lan", point64(iwevcustom, payload(4)))}));

	ListenOptions opts;
	opts.count = 2;
	opts.timeout_ms = 5000;
	opts.now = [] { return std::time_t{0}; };
	std::ostringstream out, err;
	auto end = listen_events(rx.get(), opts, out, err);
	ASSERT_TRUE(end) << end.error();
	EXPECT_EQ(*end, ListenEnd::count_reached);
	std::string lines = out.str();
	ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
	EXPECT_NE(lines.find(' ' + online), std::string::npos);
	EXPECT_NE(lines.find(' ' + offline), std::string::npos);

	/* The third event of the last datagram is gone with it; nothing more comes. */
	opts.count = 1;
	opts.timeout_ms = 50;
	opts.json = true;
	std::ostringstream out2;
	end = listen_events(rx.get(), opts, out2, err);
	ASSERT_TRUE(end);
	EXPECT_EQ(*end, ListenEnd::timed_out);
	EXPECT_EQ(out2.str(), "");

	send(link_msg("br-lan", point32(iwevcustom, payload(5))));
	end = listen_events(rx.get(), opts, out2, err);
	ASSERT_TRUE(end);
	EXPECT_EQ(*end, ListenEnd::count_reached);
	EXPECT_NE(out2.str().find("\"event\": \"offline\""), std::string::npos);
	EXPECT_EQ(err.str(), "");
}
