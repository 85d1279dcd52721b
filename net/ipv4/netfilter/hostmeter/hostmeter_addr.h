// SPDX-License-Identifier: GPL-2.0
//
// hostmeter_addr.h - address texts, read the same way by the module, the
// simulator and hostmeterctl.
//
// Freestanding and header-only: no header of its own, nothing but
// constexpr functions over bytes, so both the kernel build and user space
// can include it.
#ifndef HOSTMETER_ADDR_H
#define HOSTMETER_ADDR_H

namespace hm_addr {

using size = decltype(sizeof 0);

constexpr int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// An Ethernet address as twelve hex digits of either case, in groups of
// `group` digits (2 or 4) with `sep` between them, or bare when group is
// 0: "aabbccddeeff", "aa:bb:cc:dd:ee:ff", "aabb.ccdd.eeff". len must be
// the form's length exactly; out is written only when the whole text fits.
constexpr bool parse_mac(const char *text, size len, unsigned group, char sep,
			 unsigned char *out)
{
	const size want = group ? 12 + 12 / group - 1 : 12;
	if (len != want || (group && 12 % group))
		return false;
	unsigned char bytes[6] = {};
	size at = 0;
	for (unsigned d = 0; d < 12; d++) {
		if (group && d && d % group == 0) {
			if (text[at] != sep)
				return false;
			at++;
		}
		const int v = hex_value(text[at++]);
		if (v < 0)
			return false;
		bytes[d / 2] = static_cast<unsigned char>(bytes[d / 2] << 4 | v);
	}
	for (unsigned i = 0; i < 6; i++)
		out[i] = bytes[i];
	return true;
}

// Dotted decimal: four parts 0 to 255, no sign, leading zero or blank.
// out gets the bytes in the text's order (network order).
constexpr bool parse_ipv4(const char *text, size len, unsigned char *out)
{
	unsigned char bytes[4] = {};
	size at = 0;
	for (unsigned part = 0; part < 4; part++) {
		if (part) {
			if (at == len || text[at] != '.')
				return false;
			at++;
		}
		const size start = at;
		unsigned v = 0;
		while (at < len && text[at] >= '0' && text[at] <= '9' && at - start < 3)
			v = v * 10 + static_cast<unsigned>(text[at++] - '0');
		const size n = at - start;
		if (!n || v > 255 || (n > 1 && text[start] == '0'))
			return false;
		bytes[part] = static_cast<unsigned char>(v);
	}
	if (at != len)
		return false;
	for (unsigned i = 0; i < 4; i++)
		out[i] = bytes[i];
	return true;
}

} // namespace hm_addr

#endif
