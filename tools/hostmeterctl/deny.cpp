// SPDX-License-Identifier: GPL-2.0
#include "deny.h"

namespace hmctl {

std::string deny_write(const EtherAddr &mac, DenyOp op)
{
	std::string bytes = mac.bare();
	if (op == DenyOp::remove)
		bytes.append(deny_remove_len - bytes.size() - 1, ' ');
	bytes += '\n';
	return bytes;
}

Status deny_station(const ProcDir &proc, const EtherAddr &mac, DenyOp op)
{
	return write_once(proc.mac(), deny_write(mac, op));
}

std::string not_an_address(std::string_view text)
{
	return "not an Ethernet address: \"" + std::string(text) +
	       "\" (write aa:bb:cc:dd:ee:ff, aa-bb-cc-dd-ee-ff, aabb.ccdd.eeff or aabbccddeeff)";
}

} // namespace hmctl
