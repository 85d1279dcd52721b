// SPDX-License-Identifier: GPL-2.0
#include "leases.h"

#include <sstream>

#include "procfs.h"

namespace hmctl {

Names parse_leases(std::string_view text)
{
	Names names;
	std::istringstream in{std::string(text)};
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string expiry, mac, ip, name;
		if (!(fields >> expiry >> mac >> ip >> name) || name == "*")
			continue;
		/* A name goes into HTML and JSON: printable ASCII only, as DHCP has it. */
		bool plain = true;
		for (char c : name)
			plain = plain && c > ' ' && c < 127;
		if (auto m = EtherAddr::parse(mac); m && plain)
			names[*m] = name;
	}
	return names;
}

Names read_leases(const std::string &path)
{
	auto text = read_file(path);
	return text ? parse_leases(*text) : Names();
}

} // namespace hmctl
