// SPDX-License-Identifier: GPL-2.0
//
// proc-hold - what open descriptors of a file pin.
//
//   proc-hold N FILE
//
// Opens FILE N times and reads one byte from each, then reads each to the
// end with all of them still open. Prints the kernel's free memory before,
// with the descriptors held and after the reads, in KiB, and the fewest
// and most lines a whole read gave:
//
//   free KIB held KIB read KIB lines MIN MAX
//
// or, on standard error, what failed. Its own memory is touched before the
// first figure, so the differences are the kernel's.
//
//   proc-hold -a N FILE TEXT
//
// Holds N descriptors of FILE across a change of what backs it (an
// unload): opens each for reading and writing and reads one byte from it,
// prints "held N", waits for a line (or the end) on standard input, then
// reads from each, writes TEXT to each and closes each, and prints what
// every one of the three calls gave, alike for all N descriptors or not:
//
//   after read R write W close C
//
// where each is "ok" (a read of anything, a whole write, a close), "eof"
// for a read of nothing, an errno name, or "mixed".
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_TEXT (4 << 20)
#define MAX_FDS 1000

static char text[MAX_TEXT];
static int fds[MAX_FDS];

static long mem_free_kib(void)
{
	char line[128];
	long kib = -1;
	FILE *f = fopen("/proc/meminfo", "r");

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "MemFree: %ld kB", &kib) == 1)
			break;
	fclose(f);
	return kib;
}

static const char *result_name(ssize_t rc, int err)
{
	if (rc > 0)
		return "ok";
	if (rc == 0)
		return "eof";
	switch (err) {
	case EIO:
		return "EIO";
	case ENOENT:
		return "ENOENT";
	case EBADF:
		return "EBADF";
	case EINVAL:
		return "EINVAL";
	case EPERM:
		return "EPERM";
	default:
		return "other";
	}
}

/* The same result for every descriptor, or "mixed". */
static void note_result(const char **seen, const char *now)
{
	if (!*seen)
		*seen = now;
	else if (strcmp(*seen, now))
		*seen = "mixed";
}

static int hold_across(int n, const char *path, const char *say)
{
	const char *r = NULL, *w = NULL, *c = NULL;
	size_t len = strlen(say);
	char line[16];
	int i;

	for (i = 0; i < n; ++i) {
		fds[i] = open(path, O_RDWR);
		if (fds[i] < 0 || read(fds[i], text, 1) != 1) {
			fprintf(stderr, "proc-hold: descriptor %d of %s: %s\n", i + 1, path,
				strerror(errno));
			return 1;
		}
	}
	printf("held %d\n", n);
	fflush(stdout);
	if (!fgets(line, sizeof(line), stdin) && ferror(stdin))
		return 1;
	for (i = 0; i < n; ++i) {
		ssize_t rc = read(fds[i], text, 4096);

		note_result(&r, result_name(rc, errno));
		rc = write(fds[i], say, len);
		note_result(&w, rc == (ssize_t)len ? "ok" : rc < 0 ? result_name(rc, errno) : "short");
		rc = close(fds[i]) ? -1 : 1;
		note_result(&c, result_name(rc, errno));
	}
	printf("after read %s write %s close %s\n", r, w, c);
	return 0;
}

int main(int argc, char **argv)
{
	long before, held, after, most = 0, fewest = -1;
	int n, i;

	if (argc == 5 && !strcmp(argv[1], "-a")) {
		n = atoi(argv[2]);
		if (n <= 0 || n > MAX_FDS) {
			fprintf(stderr, "proc-hold: -a takes 1 to %d descriptors\n", MAX_FDS);
			return 2;
		}
		return hold_across(n, argv[3], argv[4]);
	}

	if (argc != 3 || (n = atoi(argv[1])) <= 0 || n > MAX_FDS) {
		fprintf(stderr, "usage: proc-hold N FILE (N from 1 to %d), or -a N FILE TEXT\n", MAX_FDS);
		return 2;
	}
	memset(text, 1, sizeof(text));
	before = mem_free_kib();
	for (i = 0; i < n; ++i) {
		fds[i] = open(argv[2], O_RDONLY);
		if (fds[i] < 0 || read(fds[i], text, 1) != 1) {
			fprintf(stderr, "proc-hold: descriptor %d of %s: %s\n", i + 1, argv[2],
				strerror(errno));
			return 1;
		}
	}
	held = mem_free_kib();
	for (i = 0; i < n; ++i) {
		ssize_t total = 1, got;
		long lines = 0;

		while ((got = read(fds[i], text + total, MAX_TEXT - total)) > 0)
			total += got;
		if (got < 0 || total == MAX_TEXT) {
			fprintf(stderr, "proc-hold: reading descriptor %d: %s\n", i + 1,
				got < 0 ? strerror(errno) : "too long");
			return 1;
		}
		for (ssize_t k = 0; k < total; ++k)
			lines += text[k] == '\n';
		if (lines > most)
			most = lines;
		if (fewest < 0 || lines < fewest)
			fewest = lines;
	}
	after = mem_free_kib();
	printf("free %ld held %ld read %ld lines %ld %ld\n", before, held, after, fewest, most);
	return 0;
}
