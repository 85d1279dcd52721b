// SPDX-License-Identifier: GPL-2.0
#include "procfs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fd.h"

namespace hmctl {
namespace {

Failure io_failure(const std::string &path, int err, bool writing)
{
	std::string why;
	switch (err) {
	case ENOENT:
		why = "no such file (is the hostmeter module loaded?)";
		break;
	case EACCES:
	case EPERM:
		why = writing ? "permission denied: root is needed to write it"
			      : "permission denied";
		break;
	default:
		why = std::strerror(err);
	}
	return Failure{path + ": " + why};
}

} // namespace

int read_file_into(const std::string &path, std::string &text)
{
	UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (fd.get() < 0)
		return errno;
	text.clear();
	char buf[4096];
	for (;;) {
		ssize_t n = ::read(fd.get(), buf, sizeof(buf));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		if (n == 0)
			return 0;
		text.append(buf, static_cast<std::size_t>(n));
	}
}

Result<std::string> read_file(const std::string &path)
{
	std::string text;
	if (int err = read_file_into(path, text))
		return io_failure(path, err, false);
	return text;
}

Status write_once(const std::string &path, std::string_view bytes)
{
	UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
	if (fd.get() < 0)
		return io_failure(path, errno, true);
	ssize_t n;
	do
		n = ::write(fd.get(), bytes.data(), bytes.size());
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return io_failure(path, errno, true);
	if (static_cast<std::size_t>(n) != bytes.size())
		return Failure{path + ": short write (" + std::to_string(n) + " of " +
			       std::to_string(bytes.size()) + " bytes)"};
	return ok();
}

} // namespace hmctl
