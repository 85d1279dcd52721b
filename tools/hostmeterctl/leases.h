// SPDX-License-Identifier: GPL-2.0
/* Station names from a DHCP server's leases file (dnsmasq's format). */
#ifndef HOSTMETERCTL_LEASES_H
#define HOSTMETERCTL_LEASES_H

#include <map>
#include <string>
#include <string_view>

#include "addr.h"
#include "paths.h"

namespace hmctl {

inline constexpr std::string_view default_leases = HOSTMETERCTL_LEASES;

using Names = std::map<EtherAddr, std::string>;

/*
 * "EXPIRY MAC IP NAME CLIENT-ID" a line; a NAME of "*" is no name, and a
 * line that does not fit is skipped (the server rewrites the file whole).
 */
Names parse_leases(std::string_view text);
/* The names in the file at path; none when it cannot be read. */
Names read_leases(const std::string &path);

inline std::string name_of(const Names &names, const EtherAddr &mac)
{
	auto it = names.find(mac);
	return it == names.end() ? std::string() : it->second;
}

} // namespace hmctl

#endif
