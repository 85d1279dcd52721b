// SPDX-License-Identifier: GPL-2.0
/*
 * wext-events - prints the wireless extension events that the kernel
 * raises on any device, one line each:
 *
 *	IFNAME CMD LENGTH FLAGS PAYLOAD
 *
 * CMD in hex (0x8c02 for IWEVCUSTOM), LENGTH and FLAGS of the event's
 * iw_point in decimal, the payload as hex bytes. Only events with a
 * variable payload (an iw_point) are shown.
 *
 * iwevent receives such events on br-lan as well, but it decodes an event
 * by the wireless extension version that it asks of the device, and a
 * bridge has none: it shows "Custom driver event:" with an empty payload.
 * This listener decodes by the layout the kernel sends, <linux/wireless.h>
 * for this architecture (IW_EV_LCP_LEN and IW_EV_POINT_LEN differ between
 * 64-bit and 32-bit kernels), so it must be built for the guest's.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>

static void print_events(const char *ifname, const unsigned char *p,
			 unsigned int len)
{
	while (len >= IW_EV_LCP_LEN) {
		struct iw_event ev;
		struct iw_point pt;
		unsigned int i;

		memcpy(&ev, p, IW_EV_LCP_LEN);
		if (ev.len < IW_EV_LCP_LEN || ev.len > len)
			return;
		/* the kernel leaves the iw_point's pointer out */
		if (ev.cmd == IWEVCUSTOM && ev.len >= IW_EV_POINT_LEN) {
			memcpy((char *)&pt + IW_EV_POINT_OFF, p + IW_EV_LCP_LEN,
			       sizeof(pt) - IW_EV_POINT_OFF);
			printf("%s 0x%04x %u %u", ifname, ev.cmd, pt.length,
			       pt.flags);
			for (i = IW_EV_POINT_LEN; i < ev.len; i++)
				printf(" %02x", p[i]);
			printf("\n");
		}
		p += ev.len;
		len -= ev.len;
	}
}

int main(void)
{
	struct sockaddr_nl sa = {
		.nl_family = AF_NETLINK,
		.nl_groups = RTMGRP_LINK,
	};
	static unsigned char buf[65536];
	int fd;

	fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		perror("wext-events: rtnetlink");
		return 1;
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	fprintf(stderr, "wext-events: listening\n");
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		struct nlmsghdr *h;

		if (n < 0) {
			if (errno == EINTR || errno == ENOBUFS)
				continue;
			perror("wext-events: recv");
			return 1;
		}
		for (h = (struct nlmsghdr *)buf; NLMSG_OK(h, n);
		     h = NLMSG_NEXT(h, n)) {
			struct ifinfomsg *ifi = NLMSG_DATA(h);
			int alen = IFLA_PAYLOAD(h);
			const char *ifname = "?";
			struct rtattr *a, *wext = NULL;

			if (h->nlmsg_type != RTM_NEWLINK)
				continue;
			for (a = IFLA_RTA(ifi); RTA_OK(a, alen);
			     a = RTA_NEXT(a, alen)) {
				if (a->rta_type == IFLA_IFNAME)
					ifname = RTA_DATA(a);
				else if (a->rta_type == IFLA_WIRELESS)
					wext = a;
			}
			if (wext)
				print_events(ifname, RTA_DATA(wext),
					     RTA_PAYLOAD(wext));
		}
	}
}
