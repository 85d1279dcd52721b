// SPDX-License-Identifier: GPL-2.0
/*
 * A station's name and group, from wherever the router knows them. A name
 * set with hostmeterctl name wins; then, in this order, OpenWrt's dhcp
 * host sections, /etc/ethers, dnsmasq's leases and odhcpd's DHCPv6 leases.
 * Groups are only ever set here. A name that cannot be shown safely (a
 * control character, longer than label_max) is left out.
 */
#ifndef HOSTMETERCTL_NAMES_H
#define HOSTMETERCTL_NAMES_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leases.h"

namespace hmctl {

struct NameSources {
	std::string config;			 /* hostmeterctl's own: names and groups */
	std::string dhcp = "/etc/config/dhcp";	 /* its host sections; odhcpd's leasefile */
	std::string ethers = "/etc/ethers";
	std::vector<std::string> leases;	 /* dnsmasq's */
	std::string odhcpd = "/tmp/hosts/odhcpd"; /* unless dhcp names another leasefile */
};

/* dnsmasq's leases where OpenWrt and Debian keep them, or the one --leases names. */
NameSources name_sources(const std::string &config, const std::optional<std::string> &leases);

struct StationNames {
	Names names;
	Names groups;
};
StationNames read_names(const NameSources &sources);

/* Each source's lines, for tests. */
Names parse_ethers(std::string_view text);
Names parse_odhcpd(std::string_view text);

/* The address's own bit says it is not the maker's (a phone's private, rotating address). */
inline bool locally_administered(const EtherAddr &mac) { return (mac.bytes()[0] & 0x02) != 0; }

} // namespace hmctl

#endif
