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

} // namespace hmctl
