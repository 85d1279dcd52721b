// SPDX-License-Identifier: GPL-2.0
/*
 * Deny writes to /proc/mac. The module picks the operation by the length of
 * one write alone and reads only its first twelve bytes, the address as
 * bare hex digits: 6 to 19 bytes add, 21 or more remove, anything else
 * does nothing.
 */
#ifndef HOSTMETERCTL_DENY_H
#define HOSTMETERCTL_DENY_H

#include <cstddef>
#include <string>

#include "addr.h"
#include "procfs.h"
#include "result.h"

namespace hmctl {

enum class DenyOp { add, remove };

/* The digits and a newline. */
inline constexpr std::size_t deny_add_len = 13;
/* The digits, filler up to the first remove length, and a newline. */
inline constexpr std::size_t deny_remove_len = 21;
static_assert(deny_add_len >= 6 && deny_add_len <= 19);
static_assert(deny_remove_len >= 21);

/* The exact bytes of the one write for op. */
std::string deny_write(const EtherAddr &mac, DenyOp op);

/* The one write of op for mac to DIR/mac: deny, allow and the rpcd methods all go here. */
Status deny_station(const ProcDir &proc, const EtherAddr &mac, DenyOp op);

/* What a refused address is told: the text, and the notations that are taken. */
std::string not_an_address(std::string_view text);

} // namespace hmctl

#endif
