// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include "rates.h"

using namespace hmctl;

namespace {

Station st(std::uint8_t last, std::uint64_t up, std::uint64_t down, std::uint64_t pkts = 1)
{
	Station s;
	s.mac = EtherAddr(EtherAddr::Bytes{2, 0, 0, 0, 0, last});
	s.ip = Ipv4Addr(0x0A000000u | last);
	s.up_bytes = up;
	s.down_bytes = down;
	s.up_pkts = pkts;
	s.down_pkts = pkts;
	return s;
}

} // namespace

TEST(Rates, DeltasOverTheIntervalHighestTotalFirst)
{
	std::vector<Station> before = {st(1, 1000, 1000), st(2, 0, 0), st(3, 500, 500),
				       st(4, 100, 100)};
	std::vector<Station> after = {
		st(1, 1200, 1000),   /* +200 up */
		st(2, 4000, 2000),   /* +4000 up, +2000 down */
		st(3, 500, 500),     /* idle */
		st(5, 300, 100),     /* new since before: all of it is new */
		st(4, 50, 10, 0),    /* went backwards: created again, counting from zero */
	};
	auto r = compute_rates(before, after, 2.0);
	struct {
		std::uint8_t mac;
		double up, down;
	} want[] = {{2, 2000, 1000}, {5, 150, 50}, {1, 100, 0}, {4, 25, 5}, {3, 0, 0}};
	ASSERT_EQ(r.size(), std::size(want));
	for (std::size_t i = 0; i < r.size(); i++) {
		EXPECT_EQ(r[i].station.mac.bytes()[5], want[i].mac) << i;
		EXPECT_DOUBLE_EQ(r[i].up_rate, want[i].up) << i;
		EXPECT_DOUBLE_EQ(r[i].down_rate, want[i].down) << i;
	}
	/* The frame shows the later counters. */
	EXPECT_EQ(r[0].station.up_bytes, 4000u);
}

TEST(Rates, RecreatedWhenAnyCounterWentBackwards)
{
	/* Bytes grew but packets fell: a new record that has already moved more. */
	Station was = st(1, 100, 100, 50);
	Station now = st(1, 300, 200, 3);
	auto r = compute_rates({was}, {now}, 1.0);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_DOUBLE_EQ(r[0].up_rate, 300);
	EXPECT_DOUBLE_EQ(r[0].down_rate, 200);
}

TEST(Rates, GoneStationsAreNotListedAndTiesGoByAddress)
{
	auto r = compute_rates({st(1, 5, 5), st(9, 5, 5)}, {st(3, 0, 0), st(2, 0, 0)}, 1.0);
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].station.mac.bytes()[5], 2);
	EXPECT_EQ(r[1].station.mac.bytes()[5], 3);
	EXPECT_TRUE(compute_rates({st(1, 5, 5)}, {}, 1.0).empty());
}
