// SPDX-License-Identifier: GPL-2.0
/* Reading and writing the module's two files. */
#ifndef HOSTMETERCTL_PROCFS_H
#define HOSTMETERCTL_PROCFS_H

#include <string>
#include <string_view>

#include "result.h"

namespace hmctl {

/* Where the files are: /proc, or a stand-in directory for tests and chroots. */
class ProcDir {
public:
	explicit ProcDir(std::string dir = "/proc") : dir_(std::move(dir)) {}

	std::string mac() const { return dir_ + "/mac"; }
	std::string report_setting() const { return dir_ + "/hostmeter_report"; }
	/* There only where the module meters IPv6 (its ipv6 parameter). */
	std::string ipv6() const { return dir_ + "/hostmeter_ipv6"; }
	std::string offload() const { return dir_ + "/hostmeter_offload"; }
	std::string allowance() const { return dir_ + "/hostmeter_allowance"; }

private:
	std::string dir_;
};

/*
 * The whole file, read to its end, into text: 0, or the errno of the open
 * or read that failed (ENOENT: the file is not there), for callers that
 * take a missing file as empty or word their own errors.
 */
int read_file_into(const std::string &path, std::string &text);

/* The whole file, read to its end; a failure says what it means for the module's files. */
Result<std::string> read_file(const std::string &path);

/*
 * bytes in exactly one write(2) call, since the module judges each call on
 * its own; a short write is a failure. The file must exist.
 */
Status write_once(const std::string &path, std::string_view bytes);

} // namespace hmctl

#endif
