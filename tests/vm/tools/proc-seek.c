// SPDX-License-Identifier: GPL-2.0
//
// proc-seek - what a seek in a file gives
//
//   proc-seek FILE [OFFSET]
//
// Reads FILE to the end, then reads it again from OFFSET (0 unless given)
// twice: after lseek, and with pread. Each must give the bytes that the
// whole read had there, up to the end of that line (the rest may have
// changed in between). Prints "seek ok"; "seek refused" when both the
// seek and the pread fail with ESPIPE (a file that cannot seek); else what
// went wrong. Busybox's tools cannot tell: their skips fall back to
// reading when a seek fails.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_TEXT (1 << 20)

static ssize_t read_all(int fd, char *buf)
{
	ssize_t total = 0, n;

	while ((n = read(fd, buf + total, MAX_TEXT - total)) > 0)
		total += n;
	return n < 0 ? -1 : total;
}

static ssize_t pread_all(int fd, char *buf, off_t at)
{
	ssize_t total = 0, n;

	while ((n = pread(fd, buf + total, MAX_TEXT - total, at + total)) > 0)
		total += n;
	return n < 0 ? -1 : total;
}

// The bytes from `at` to the end of that line in the whole read.
static size_t line_at(const char *whole, ssize_t len, off_t at)
{
	if (at >= len)
		return 0;
	const char *nl = memchr(whole + at, '\n', (size_t)(len - at));
	return nl ? (size_t)(nl - (whole + at)) + 1 : (size_t)(len - at);
}

int main(int argc, char **argv)
{
	static char whole[MAX_TEXT], again[MAX_TEXT];
	ssize_t a, b;
	off_t at = 0, to;
	int fd, seek_err = 0, pread_err = 0;
	size_t line;

	if (argc != 2 && argc != 3) {
		fprintf(stderr, "usage: proc-seek FILE [OFFSET]\n");
		return 2;
	}
	if (argc == 3)
		at = strtol(argv[2], NULL, 10);
	fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		printf("open: %s\n", strerror(errno));
		return 1;
	}
	a = read_all(fd, whole);
	if (a < 0) {
		printf("read: %s\n", strerror(errno));
		return 1;
	}
	line = line_at(whole, a, at);

	to = lseek(fd, at, SEEK_SET);
	if (to < 0) {
		seek_err = errno;
	} else if (to != at) {
		printf("lseek: moved to %lld\n", (long long)to);
		return 1;
	} else {
		b = read_all(fd, again);
		if (b < (ssize_t)line || memcmp(whole + at, again, line) != 0) {
			printf("read after lseek %lld: %zd bytes, other than the whole read's\n",
			       (long long)at, b);
			return 1;
		}
	}
	b = pread_all(fd, again, at);
	if (b < 0) {
		pread_err = errno;
	} else if (b < (ssize_t)line || memcmp(whole + at, again, line) != 0) {
		printf("pread at %lld: %zd bytes, other than the whole read's\n", (long long)at, b);
		return 1;
	}
	close(fd);
	if (seek_err == ESPIPE && pread_err == ESPIPE) {
		printf("seek refused\n");
		return 0;
	}
	if (seek_err || pread_err) {
		printf("lseek: %s, pread: %s\n", seek_err ? strerror(seek_err) : "ok",
		       pread_err ? strerror(pread_err) : "ok");
		return 1;
	}
	printf("seek ok\n");
	return 0;
}
