// SPDX-License-Identifier: GPL-2.0
/* The offloaded flows' file: parsed, warned about by list, exported by metrics. */
#include <gtest/gtest.h>

#include "offload.h"
#include "tempdir.h"

using namespace hmctl;
using hmtest::Outcome;

namespace {

const std::string one_station = std::string(hmtest::report_header) +
	"00:1A:2B:3C:4D:5E 192.168.1.5              100                1              200                2                0\n";

} // namespace

TEST(Offload, ParsesTheFileAndRefusesAStrangeOne)
{
	auto s = parse_offload("tracked 12\nunattributed 3\nlimit 2048\n");
	ASSERT_TRUE(s);
	EXPECT_EQ(s->tracked, 12u);
	EXPECT_EQ(s->unattributed, 3u);
	EXPECT_EQ(s->limit, 2048u);
	EXPECT_TRUE(parse_offload("limit 1\nnew_key 5\ntracked 0\nunattributed 0\n"));
	for (const char *bad : {"", "tracked 1\nunattributed 0\n", "tracked 1\nunattributed x\nlimit 1\n",
				"tracked 1\nunattributed 0\nlimit 1", "tracked -1\nunattributed 0\nlimit 1\n",
				"tracked\nunattributed 0\nlimit 1\n"})
		EXPECT_FALSE(parse_offload(bad)) << bad;
}

using OffloadCommands = hmtest::TempDir;

/* The warning goes to standard error, so a script's JSON or CSV stays whole. */
TEST_F(OffloadCommands, ListWarnsAndMetricsExportWhileFlowsAreNotAttributed)
{
	put("mac", one_station);
	const Outcome plain = run({"list", "--json"});
	EXPECT_EQ(plain.status, 0);
	EXPECT_EQ(plain.err, "");	// no file: a kernel without flowtables
	EXPECT_EQ(run({"metrics"}).out.find("hostmeter_offload"), std::string::npos);

	put("hostmeter_offload", "tracked 4\nunattributed 0\nlimit 2048\n");
	EXPECT_EQ(run({"list"}).err, "");
	put("hostmeter_offload", "tracked 4\nunattributed 7\nlimit 2048\n");
	Outcome o = run({"list", "--json"});
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, plain.out);
	EXPECT_NE(o.err.find("warning: 7 offloaded flows are not counted"), std::string::npos) << o.err;

	o = run({"metrics"});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_NE(o.out.find("\n# TYPE hostmeter_offload_flows gauge\nhostmeter_offload_flows 4\n"),
		  std::string::npos) << o.out;
	EXPECT_NE(o.out.find("\nhostmeter_offload_flows_unattributed 7\n"), std::string::npos) << o.out;
}
