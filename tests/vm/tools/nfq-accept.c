// SPDX-License-Identifier: GPL-2.0
//
// nfq-accept - a queue daemon that accepts every packet
//
//   nfq-accept QUEUE
//
// Binds nfnetlink_queue's queue QUEUE (raw netlink, metadata only) and
// gives each packet it receives the verdict accept, as an inline IDS does
// for traffic it lets through. Prints "bound" once the queue is its own,
// and on SIGTERM or SIGINT "N verdicts" and exits. The kernel then runs
// the hooks after the queue from this process's sendmsg.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
	(void)sig;
	stop = 1;
}

struct request {
	struct nlmsghdr nh;
	struct nfgenmsg nfg;
	char attrs[64];
};

static void put_attr(struct request *r, unsigned short type, const void *data, size_t len)
{
	struct nlattr *a = (struct nlattr *)((char *)r + NLMSG_ALIGN(r->nh.nlmsg_len));

	a->nla_type = type;
	a->nla_len = (unsigned short)(NLA_HDRLEN + len);
	memcpy((char *)a + NLA_HDRLEN, data, len);
	r->nh.nlmsg_len = NLMSG_ALIGN(r->nh.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

static void start(struct request *r, unsigned char msg, unsigned short queue, unsigned short flags)
{
	memset(r, 0, sizeof(*r));
	r->nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct nfgenmsg));
	r->nh.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | msg;
	r->nh.nlmsg_flags = NLM_F_REQUEST | flags;
	r->nfg.nfgen_family = AF_UNSPEC;
	r->nfg.version = NFNETLINK_V0;
	r->nfg.res_id = htons(queue);
}

// Sends r and, when it asked for one, waits for its acknowledgement.
static int send_request(int fd, struct request *r)
{
	char buf[4096];
	ssize_t n;

	if (send(fd, r, r->nh.nlmsg_len, 0) < 0)
		return -errno;
	if (!(r->nh.nlmsg_flags & NLM_F_ACK))
		return 0;
	n = recv(fd, buf, sizeof(buf), 0);
	if (n < 0)
		return -errno;
	const struct nlmsghdr *nh = (const struct nlmsghdr *)buf;
	if (nh->nlmsg_type == NLMSG_ERROR)
		return ((const struct nlmsgerr *)NLMSG_DATA(nh))->error;
	return 0;
}

static int configure(int fd, unsigned short queue)
{
	struct request r;
	struct nfqnl_msg_config_cmd cmd = { .command = NFQNL_CFG_CMD_BIND };
	struct nfqnl_msg_config_params params = {
		.copy_range = htonl(0),
		.copy_mode = NFQNL_COPY_META,
	};
	int err;

	start(&r, NFQNL_MSG_CONFIG, queue, NLM_F_ACK);
	put_attr(&r, NFQA_CFG_CMD, &cmd, sizeof(cmd));
	err = send_request(fd, &r);
	if (err)
		return err;
	start(&r, NFQNL_MSG_CONFIG, queue, NLM_F_ACK);
	put_attr(&r, NFQA_CFG_PARAMS, &params, sizeof(params));
	return send_request(fd, &r);
}

// The packet's id, from its NFQA_PACKET_HDR; 0 if it has none.
static int packet_id(const struct nlmsghdr *nh, __be32 *id)
{
	const char *p = (const char *)NLMSG_DATA(nh) + NLMSG_ALIGN(sizeof(struct nfgenmsg));
	const char *end = (const char *)nh + nh->nlmsg_len;

	while (p + NLA_HDRLEN <= end) {
		const struct nlattr *a = (const struct nlattr *)p;

		if (a->nla_len < NLA_HDRLEN || p + a->nla_len > end)
			break;
		if ((a->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR &&
		    a->nla_len >= NLA_HDRLEN + sizeof(struct nfqnl_msg_packet_hdr)) {
			const struct nfqnl_msg_packet_hdr *h =
				(const void *)(p + NLA_HDRLEN);
			*id = h->packet_id;
			return 1;
		}
		p += NLA_ALIGN(a->nla_len);
	}
	return 0;
}

int main(int argc, char **argv)
{
	static char buf[65536];
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK };
	struct sigaction act = { .sa_handler = on_signal };
	unsigned long verdicts = 0;
	unsigned short queue;
	int fd, err, size = 1 << 20;

	if (argc != 2) {
		fprintf(stderr, "usage: nfq-accept QUEUE\n");
		return 2;
	}
	queue = (unsigned short)atoi(argv[1]);
	sigaction(SIGTERM, &act, NULL);
	sigaction(SIGINT, &act, NULL);
	fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		perror("nfq-accept: netlink");
		return 1;
	}
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	err = configure(fd, queue);
	if (err) {
		fprintf(stderr, "nfq-accept: binding queue %u: %s\n", queue, strerror(-err));
		return 1;
	}
	printf("bound\n");
	fflush(stdout);
	while (!stop) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);

		if (n < 0) {
			if (errno == EINTR)
				continue;
			// ENOBUFS: the kernel dropped what did not fit
			fprintf(stderr, "nfq-accept: recv: %s\n", strerror(errno));
			if (errno == ENOBUFS)
				continue;
			return 1;
		}
		for (struct nlmsghdr *nh = (struct nlmsghdr *)buf; NLMSG_OK(nh, (unsigned)n);
		     nh = NLMSG_NEXT(nh, n)) {
			struct request r;
			struct nfqnl_msg_verdict_hdr v = { .verdict = htonl(NF_ACCEPT) };

			if (nh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET) ||
			    !packet_id(nh, &v.id))
				continue;
			start(&r, NFQNL_MSG_VERDICT, queue, 0);
			put_attr(&r, NFQA_VERDICT_HDR, &v, sizeof(v));
			err = send_request(fd, &r);
			if (err) {
				fprintf(stderr, "nfq-accept: verdict: %s\n", strerror(-err));
				return 1;
			}
			verdicts++;
		}
	}
	printf("%lu verdicts\n", verdicts);
	return 0;
}
