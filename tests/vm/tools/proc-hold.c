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

int main(int argc, char **argv)
{
	long before, held, after, most = 0, fewest = -1;
	int n, i;

	if (argc != 3 || (n = atoi(argv[1])) <= 0 || n > MAX_FDS) {
		fprintf(stderr, "usage: proc-hold N FILE (N from 1 to %d)\n", MAX_FDS);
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
