// SPDX-License-Identifier: GPL-2.0
//
// udp-rate - UDP through the router at the rate one CPU gives, for the
// performance guest.
//
//   udp-rate up   -i IFACE -g ROUTER_MAC -d DEST_IP -n STATIONS -c PACKETS [-w N]
//   udp-rate down -i IFACE -g ROUTER_MAC -S OWN_MAC -s SRC_IP -d NAT_IP
//                 -n STATIONS -c PACKETS [-w N]
//   udp-rate time CMD [ARG...]
//
// "up" sends from the made-up stations behind a station's port: station k
// (0 <= k < N) from 02:66:6C:00:00:00 + k and 198.18.0.1 + k, source port
// 10000 + k, to DEST_IP port 9. "down" sends the answers from SRC_IP port 9
// to NAT_IP port 10000 + k, which the router's NAT takes back to station k.
// PACKETS packets go in turn to every station. Each send is forwarded
// before it returns (the packet is handed on in the sender's own bottom
// half), so the time taken is the path's. Prints the nanoseconds of the
// monotonic clock the sending took. -w N sleeps a millisecond after every
// N packets, so that the router's deferred work keeps up with new stations
// (the time printed then includes the sleeps).
//
// "time" runs CMD with its output thrown away and prints the nanoseconds
// it took, or fails as CMD did.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../tools/frame.h"

// IPv4 + UDP headers and 18 bytes of payload: the 60-byte minimum frame.
enum { PAYLOAD_LEN = 18, IP_LEN = 20 + 8 + PAYLOAD_LEN, FRAME_LEN = 14 + IP_LEN };
enum { FIRST_SPORT = 10000, FAR_PORT = 9, BATCH = 32 };
static const uint32_t first_ip = 0xc6120001; // 198.18.0.1

struct options {
	int down;
	const char *ifname;
	uint8_t router_mac[6];
	uint8_t own_mac[6];
	uint32_t src_ip; // host order
	uint32_t dest_ip;
	unsigned long stations;
	unsigned long packets;
	unsigned long pace; // packets between sleeps, 0: none
};

static void usage(void)
{
	fprintf(stderr,
		"usage: udp-rate up -i IFACE -g ROUTER_MAC -d DEST_IP -n STATIONS -c PACKETS [-w N]\n"
		"       udp-rate down -i IFACE -g ROUTER_MAC -S OWN_MAC -s SRC_IP -d NAT_IP\n"
		"                -n STATIONS -c PACKETS [-w N]\n"
		"       udp-rate time CMD [ARG...]\n");
	exit(2);
}

static unsigned long parse_count(const char *text, unsigned long max)
{
	char *end;
	unsigned long v;

	errno = 0;
	v = strtoul(text, &end, 10);
	if (errno || *end || end == text || v == 0 || v > max)
		usage();
	return v;
}

static uint64_t now_ns(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void build_frame(uint8_t *f, const struct options *o, unsigned long k)
{
	uint8_t *ip = f + 14;
	uint8_t *udp = ip + 20;
	const uint8_t station_mac[6] = {0x02, 0x66, 0x6c, (uint8_t)(k >> 16), (uint8_t)(k >> 8),
					(uint8_t)k};

	memset(f, 0, FRAME_LEN);
	memcpy(f, o->router_mac, 6);
	memcpy(f + 6, o->down ? o->own_mac : station_mac, 6);
	put16(f + 12, ETHERTYPE_IP);

	ip[0] = 0x45;
	put16(ip + 2, IP_LEN);
	ip[6] = 0x40; // DF
	ip[8] = 64;
	ip[9] = 17; // UDP
	put32(ip + 12, o->down ? o->src_ip : first_ip + (uint32_t)k);
	put32(ip + 16, o->dest_ip);
	put16(ip + 10, ip_checksum(ip, 20));

	// A zero UDP checksum: none computed, which IPv4 allows.
	put16(udp, o->down ? FAR_PORT : (unsigned)(FIRST_SPORT + k));
	put16(udp + 2, o->down ? (unsigned)(FIRST_SPORT + k) : FAR_PORT);
	put16(udp + 4, 8 + PAYLOAD_LEN);
	memcpy(udp + 8, "udp-rate", 8);
}

static int send_packets(const struct options *o)
{
	const unsigned ifindex = if_nametoindex(o->ifname);
	if (!ifindex) {
		fprintf(stderr, "udp-rate: %s: %s\n", o->ifname, strerror(errno));
		return 1;
	}
	// Protocol 0: the socket only sends, and sees none of the traffic.
	int fd = socket(AF_PACKET, SOCK_RAW, 0);
	if (fd < 0) {
		fprintf(stderr, "udp-rate: packet socket: %s\n", strerror(errno));
		return 1;
	}
	struct sockaddr_ll to = {
		.sll_family = AF_PACKET,
		.sll_protocol = htons(ETH_P_IP),
		.sll_ifindex = (int)ifindex,
		.sll_halen = 6,
	};
	memcpy(to.sll_addr, o->router_mac, 6);

	// Every station's frame made before the clock starts.
	uint8_t *frames = malloc(o->stations * FRAME_LEN);
	if (!frames) {
		fprintf(stderr, "udp-rate: no memory for %lu frames\n", o->stations);
		return 1;
	}
	for (unsigned long k = 0; k < o->stations; ++k)
		build_frame(frames + k * FRAME_LEN, o, k);

	struct mmsghdr msgs[BATCH];
	struct iovec iov[BATCH];
	unsigned long k = 0, sent = 0;
	const unsigned batch = o->pace && o->pace < BATCH ? (unsigned)o->pace : BATCH;
	const struct timespec pause = {0, 1000000};
	unsigned long next_pause = o->pace;
	const uint64_t t0 = now_ns();
	while (sent < o->packets) {
		unsigned n = 0;
		if (o->pace && sent >= next_pause) {
			nanosleep(&pause, NULL);
			next_pause = sent + o->pace;
		}
		for (; n < batch && sent + n < o->packets; ++n) {
			iov[n] = (struct iovec){frames + k * FRAME_LEN, FRAME_LEN};
			msgs[n] = (struct mmsghdr){.msg_hdr = {.msg_name = &to,
							       .msg_namelen = sizeof(to),
							       .msg_iov = &iov[n],
							       .msg_iovlen = 1}};
			if (++k == o->stations)
				k = 0;
		}
		int r = sendmmsg(fd, msgs, n, 0);
		if (r <= 0) {
			fprintf(stderr, "udp-rate: send on %s after %lu packets: %s\n", o->ifname,
				sent, strerror(errno));
			return 1;
		}
		sent += (unsigned)r;
		// What was not taken is sent again: rewind the station too.
		k = (k + o->stations - (n - (unsigned)r) % o->stations) % o->stations;
	}
	const uint64_t t1 = now_ns();
	printf("%llu\n", (unsigned long long)(t1 - t0));
	free(frames);
	close(fd);
	return 0;
}

static int time_command(char **argv)
{
	const uint64_t t0 = now_ns();
	pid_t pid = fork();
	if (pid < 0)
		return 1;
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0) {
			dup2(null, 1);
			dup2(null, 2);
		}
		execvp(argv[0], argv);
		_exit(127);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
		return 1;
	printf("%llu\n", (unsigned long long)(now_ns() - t0));
	return 0;
}

int main(int argc, char **argv)
{
	struct options o = {0};
	int c;

	if (argc < 2)
		usage();
	if (!strcmp(argv[1], "time")) {
		if (argc < 3)
			usage();
		return time_command(argv + 2);
	}
	if (!strcmp(argv[1], "down"))
		o.down = 1;
	else if (strcmp(argv[1], "up"))
		usage();
	optind = 2;
	int have = 0;
	while ((c = getopt(argc, argv, "i:g:S:s:d:n:c:w:")) != -1) {
		switch (c) {
		case 'i':
			o.ifname = optarg;
			break;
		case 'g':
			if (parse_mac(optarg, o.router_mac))
				usage();
			have |= 1;
			break;
		case 'S':
			if (parse_mac(optarg, o.own_mac))
				usage();
			have |= 2;
			break;
		case 's':
			if (parse_ip(optarg, &o.src_ip))
				usage();
			have |= 4;
			break;
		case 'd':
			if (parse_ip(optarg, &o.dest_ip))
				usage();
			have |= 8;
			break;
		case 'n':
			o.stations = parse_count(optarg, 65535 - FIRST_SPORT);
			break;
		case 'c':
			o.packets = parse_count(optarg, 1UL << 30);
			break;
		case 'w':
			o.pace = parse_count(optarg, 1UL << 30);
			break;
		default:
			usage();
		}
	}
	const int want = o.down ? 15 : 9;
	if (!o.ifname || (have & want) != want || !o.stations || !o.packets || optind != argc)
		usage();
	return send_packets(&o);
}
