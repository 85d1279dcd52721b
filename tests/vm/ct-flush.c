// SPDX-License-Identifier: GPL-2.0
/*
 * ct-flush - empties the IPv4 conntrack table of the current network
 * namespace through ctnetlink, as "conntrack -F" does, for a guest that
 * has no conntrack tool (big-endian MIPS: Debian has no packages for it).
 * It lists nothing: /proc/net/nf_conntrack does.
 */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>

int main(void)
{
	struct {
		struct nlmsghdr nh;
		struct nfgenmsg nfg;
	} req = {
		.nh = {
			.nlmsg_len = sizeof(req),
			/* a delete with no tuple deletes every entry */
			.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE,
			.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK,
			.nlmsg_seq = 1,
		},
		.nfg = { .nfgen_family = AF_INET, .version = NFNETLINK_V0 },
	};
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK };
	unsigned char buf[4096];
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	ssize_t n;
	int fd;

	fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
	if (fd < 0 || sendto(fd, &req, sizeof(req), 0, (struct sockaddr *)&sa,
			     sizeof(sa)) < 0) {
		perror("ct-flush: ctnetlink");
		return 1;
	}
	n = recv(fd, buf, sizeof(buf), 0);
	if (n < 0 || !NLMSG_OK(h, n) || h->nlmsg_type != NLMSG_ERROR) {
		fprintf(stderr, "ct-flush: no answer from ctnetlink\n");
		return 1;
	}
	if (((struct nlmsgerr *)NLMSG_DATA(h))->error) {
		fprintf(stderr, "ct-flush: %s\n",
			strerror(-((struct nlmsgerr *)NLMSG_DATA(h))->error));
		return 1;
	}
	return 0;
}
