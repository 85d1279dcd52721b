// SPDX-License-Identifier: GPL-2.0
/* A directory of its own for a test, removed after it, and the command line run with --proc there. */
#ifndef HOSTMETERCTL_TEST_TEMPDIR_H
#define HOSTMETERCTL_TEST_TEMPDIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace hmtest {

namespace fs = std::filesystem;

inline constexpr std::string_view report_header =
	"mac                          ip         up_bytes          up_pkts"
	"       down_bytes        down_pkts             conn\n";

struct Outcome {
	int status;
	std::string out;
	std::string err;
};

class TempDir : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl = ::testing::TempDir() + "hostmeterctl.XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override { fs::remove_all(dir_); }

	void put(const std::string &name, std::string_view text, fs::perms mode = fs::perms::none)
	{
		std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
		if (mode != fs::perms::none)
			fs::permissions(dir_ / name, mode);
	}
	std::string get(const std::string &name) const
	{
		std::ifstream in(dir_ / name, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
	std::string path(const std::string &name) const { return (dir_ / name).string(); }
	std::string config_path() const { return path("hostmeter.conf"); }

	/* hostmeterctl ARGS --proc DIR --config DIR/hostmeter.conf, never the system's */
	Outcome run(std::vector<std::string> args)
	{
		args.push_back("--proc");
		args.push_back(dir_.string());
		args.push_back("--config");
		args.push_back(config_path());
		std::vector<std::string_view> views(args.begin(), args.end());
		std::ostringstream out, err;
		hmctl::Console con{out, err, false};
		int status = hmctl::run(views, con);
		return {status, out.str(), err.str()};
	}

	fs::path dir_;
};

} // namespace hmtest

#endif
