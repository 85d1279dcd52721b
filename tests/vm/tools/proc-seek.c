// SPDX-License-Identifier: GPL-2.0
//
// proc-seek - does a file seek as a plain file does?
//
//   proc-seek FILE
//
// Reads FILE to the end, seeks back to its start and reads it again: the
// two first lines must be the same (what follows may have changed). Prints "seek ok", or what failed (a kernel
// whose file refuses lseek answers ESPIPE). Busybox's tools cannot tell:
// their skips fall back to reading when a seek fails.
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

int main(int argc, char **argv)
{
	static char first[MAX_TEXT], again[MAX_TEXT];
	ssize_t a, b;
	off_t to;
	int fd;

	if (argc != 2) {
		fprintf(stderr, "usage: proc-seek FILE\n");
		return 2;
	}
	fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		printf("open: %s\n", strerror(errno));
		return 1;
	}
	a = read_all(fd, first);
	to = lseek(fd, 0, SEEK_SET);
	if (to != 0) {
		printf("lseek: %s\n", to < 0 ? strerror(errno) : "moved elsewhere");
		return 1;
	}
	b = read_all(fd, again);
	const char *nl = a > 0 ? memchr(first, '\n', (size_t)a) : NULL;
	const size_t line = nl ? (size_t)(nl - first) + 1 : (size_t)(a > 0 ? a : 0);
	if (a < 0 || b < (ssize_t)line || memcmp(first, again, line) != 0) {
		printf("read again: %zd bytes, first %zd\n", b, a);
		return 1;
	}
	close(fd);
	printf("seek ok\n");
	return 0;
}
