// SPDX-License-Identifier: GPL-2.0
//
// udp-rate - UDP through the router at the rate one CPU gives, for the
// performance guest.
//
//   udp-rate up   -i IFACE -g ROUTER_MAC -d DEST_IP -n STATIONS -c PACKETS [-w N [-W MS]]
//   udp-rate down -i IFACE -g ROUTER_MAC -S OWN_MAC -s SRC_IP -d NAT_IP
//                 -n STATIONS -c PACKETS [-w N [-W MS]]
//   udp-rate up6   -i IFACE -g ROUTER_MAC -d DEST_IP6 -n STATIONS -c PACKETS [-w N [-W MS]]
//   udp-rate down6 -i IFACE -g ROUTER_MAC -S OWN_MAC -s SRC_IP6
//                  -n STATIONS -c PACKETS [-w N [-W MS]]
//   udp-rate time CMD [ARG...]
//
// "up" sends from the made-up stations behind a station's port: station k
// (0 <= k < N) from 02:66:6C:00:00:00 + k and 198.18.0.1 + k, source port
// 10000 + k, to DEST_IP port 9. "down" sends the answers from SRC_IP port 9
// to NAT_IP port 10000 + k, which the router's NAT takes back to station k.
// PACKETS packets go in turn to every station. Each send is forwarded
// before it returns (the packet is handed on in the sender's own bottom
// half), so the time taken is the path's.
//
// "up6" and "down6" are the same over IPv6, where there is no NAT: station
// k is 2001:db8:18::1 + k, and "down6" sends to it directly. Prints the nanoseconds of the
// monotonic clock the sending took. -w N sleeps a millisecond (-W: MS
// milliseconds) after every N packets, so that the router's deferred work
// keeps up with new stations (the time printed then includes the sleeps).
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
// IPv6 + UDP headers and the 8 bytes of the name: past the minimum already.
enum { PAYLOAD6_LEN = 8, IP6_LEN = 40 + 8 + PAYLOAD6_LEN, FRAME6_LEN = 14 + IP6_LEN };
enum { FIRST_SPORT = 10000, FAR_PORT = 9, BATCH = 32 };
static const uint32_t first_ip = 0xc6120001; // 198.18.0.1
// 2001:db8:18::1, the last word counting the stations
static const uint8_t first_ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x18, 0, 0,
				      0,    0,    0,    0,    0,    0,    0, 1};

struct options {
	int down;
	int v6;
	const char *ifname;
	uint8_t router_mac[6];
	uint8_t own_mac[6];
	uint32_t src_ip; // host order
	uint32_t dest_ip;
	uint8_t src_ip6[16];
	uint8_t dest_ip6[16];
	unsigned long stations;
	unsigned long packets;
	unsigned long pace; // packets between sleeps, 0: none
	unsigned long pause_ms; // each sleep's length
};

static void usage(void)
{
	fprintf(stderr,
		"usage: udp-rate up -i IFACE -g ROUTER_MAC -d DEST_IP -n STATIONS -c PACKETS [-w N [-W MS]]\n"
		"       udp-rate down -i IFACE -g ROUTER_MAC -S OWN_MAC -s SRC_IP -d NAT_IP\n"
		"                -n STATIONS -c PACKETS [-w N [-W MS]]\n"
		"       udp-rate up6 -i IFACE -g ROUTER_MAC -d DEST_IP6 -n STATIONS -c PACKETS [-w N [-W MS]]\n"
		"       udp-rate down6 -i IFACE -g ROUTER_MAC -S OWN_MAC -s SRC_IP6\n"
		"                -n STATIONS -c PACKETS [-w N [-W MS]]\n"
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

static int parse_ip6(const char *text, uint8_t ip[16])
{
	return inet_pton(AF_INET6, text, ip) == 1 ? 0 : -1;
}

static void station_ip6(uint8_t ip[16], unsigned long k)
{
	memcpy(ip, first_ip6, 16);
	put32(ip + 12, 1 + (uint32_t)k);
}

// IPv6 has no checksum of its own and makes UDP's compulsory: conntrack
// takes a zero one for invalid, which the firewall then drops.
static uint16_t udp6_checksum(const uint8_t *ip6, const uint8_t *udp, unsigned len)
{
	uint32_t sum = len + 17;

	for (unsigned i = 8; i < 40; i += 2) // both addresses
		sum += (uint32_t)(ip6[i] << 8 | ip6[i + 1]);
	for (unsigned i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(udp[i] << 8 | udp[i + 1]);
	if (len & 1)
		sum += (uint32_t)udp[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	sum = ~sum & 0xffff;
	return (uint16_t)(sum ? sum : 0xffff);
}

static void build_frame6(uint8_t *f, const struct options *o, unsigned long k)
{
	uint8_t *ip = f + 14;
	uint8_t *udp = ip + 40;
	const uint8_t station_mac[6] = {0x02, 0x66, 0x6c, (uint8_t)(k >> 16), (uint8_t)(k >> 8),
					(uint8_t)k};

	memset(f, 0, FRAME6_LEN);
	memcpy(f, o->router_mac, 6);
	memcpy(f + 6, o->down ? o->own_mac : station_mac, 6);
	put16(f + 12, ETHERTYPE_IPV6);

	ip[0] = 0x60;
	put16(ip + 4, 8 + PAYLOAD6_LEN);
	ip[6] = 17; // UDP
	ip[7] = 64;
	if (o->down) {
		memcpy(ip + 8, o->src_ip6, 16);
		station_ip6(ip + 24, k);
	} else {
		station_ip6(ip + 8, k);
		memcpy(ip + 24, o->dest_ip6, 16);
	}

	put16(udp, o->down ? FAR_PORT : (unsigned)(FIRST_SPORT + k));
	put16(udp + 2, o->down ? (unsigned)(FIRST_SPORT + k) : FAR_PORT);
	put16(udp + 4, 8 + PAYLOAD6_LEN);
	memcpy(udp + 8, "udp-rate", 8);
	put16(udp + 6, udp6_checksum(ip, udp, 8 + PAYLOAD6_LEN));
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
		.sll_protocol = htons(o->v6 ? ETH_P_IPV6 : ETH_P_IP),
		.sll_ifindex = (int)ifindex,
		.sll_halen = 6,
	};
	memcpy(to.sll_addr, o->router_mac, 6);

	// Every station's frame made before the clock starts.
	const size_t len = o->v6 ? FRAME6_LEN : FRAME_LEN;
	uint8_t *frames = malloc(o->stations * len);
	if (!frames) {
		fprintf(stderr, "udp-rate: no memory for %lu frames\n", o->stations);
		return 1;
	}
	for (unsigned long k = 0; k < o->stations; ++k) {
		if (o->v6)
			build_frame6(frames + k * len, o, k);
		else
			build_frame(frames + k * len, o, k);
	}

	struct mmsghdr msgs[BATCH];
	struct iovec iov[BATCH];
	unsigned long k = 0, sent = 0;
	const unsigned batch = o->pace && o->pace < BATCH ? (unsigned)o->pace : BATCH;
	const struct timespec pause = {(time_t)(o->pause_ms / 1000),
				       (long)(o->pause_ms % 1000) * 1000000};
	unsigned long next_pause = o->pace;
	const uint64_t t0 = now_ns();
	while (sent < o->packets) {
		unsigned n = 0;
		if (o->pace && sent >= next_pause) {
			nanosleep(&pause, NULL);
			next_pause = sent + o->pace;
		}
		for (; n < batch && sent + n < o->packets; ++n) {
			iov[n] = (struct iovec){frames + k * len, len};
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
	struct options o = {.pause_ms = 1};
	int c;

	if (argc < 2)
		usage();
	if (!strcmp(argv[1], "time")) {
		if (argc < 3)
			usage();
		return time_command(argv + 2);
	}
	if (!strcmp(argv[1], "down") || !strcmp(argv[1], "down6"))
		o.down = 1;
	else if (strcmp(argv[1], "up") && strcmp(argv[1], "up6"))
		usage();
	o.v6 = argv[1][strlen(argv[1]) - 1] == '6';
	optind = 2;
	int have = 0;
	while ((c = getopt(argc, argv, "i:g:S:s:d:n:c:w:W:")) != -1) {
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
			if (o.v6 ? parse_ip6(optarg, o.src_ip6) : parse_ip(optarg, &o.src_ip))
				usage();
			have |= 4;
			break;
		case 'd':
			if (o.v6 ? parse_ip6(optarg, o.dest_ip6) : parse_ip(optarg, &o.dest_ip))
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
		case 'W':
			o.pause_ms = parse_count(optarg, 60000);
			break;
		default:
			usage();
		}
	}
	// down6 sends to the stations themselves: no NAT address
	const int want = o.down ? (o.v6 ? 7 : 15) : 9;
	if (!o.ifname || (have & want) != want || !o.stations || !o.packets || optind != argc)
		usage();
	return send_packets(&o);
}
