// SPDX-License-Identifier: GPL-2.0
/*
 * Station events. The module raises a custom wireless event on br-lan whose
 * 32-byte payload is a code (4 online, 5 offline), the station's address
 * and 25 zero bytes; the kernel hands it to rtnetlink listeners of the link
 * group as the IFLA_WIRELESS attribute of an RTM_NEWLINK message.
 */
#ifndef HOSTMETERCTL_EVENTS_H
#define HOSTMETERCTL_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "addr.h"

namespace hmctl {

using Bytes = std::span<const std::uint8_t>;

/* used_up: a member of an allowance's pool whose pool ran out (for the collector; events shows none). */
enum class StationEventCode : std::uint8_t { online = 4, offline = 5, used_up = 6 };

struct StationEvent {
	StationEventCode code;
	EtherAddr mac;
	bool operator==(const StationEvent &) const = default;
};

inline constexpr std::uint16_t iwevcustom = 0x8C02;
inline constexpr std::size_t station_payload_len = 32;

/*
 * Where the parts of an iw_event sit. The event is
 *   struct iw_event { __u16 len; __u16 cmd; union iwreq_data u; };
 * and the union holds a pointer, so it starts at the pointer's alignment
 * (lcp_len). An iw_point event leaves the pointer out: the request's
 * length and flags follow the header directly and the data follows them
 * at point_len. A 64-bit kernel sends 8 and 16, a 32-bit one 4 and 8; a
 * 64-bit kernel gives 32-bit processes the 32-bit form.
 */
struct IwLayout {
	std::size_t lcp_len;
	std::size_t point_len;
};

constexpr IwLayout iw_layout(std::size_t pointer_size)
{
	auto round_up = [](std::size_t n, std::size_t a) { return (n + a - 1) / a * a; };
	std::size_t lcp = round_up(4, pointer_size);
	/* struct iw_point { void *pointer; __u16 length; __u16 flags; } */
	std::size_t point_size = round_up(pointer_size + 4, pointer_size);
	return {lcp, lcp + point_size - pointer_size};
}

inline constexpr IwLayout iw_layout_64 = iw_layout(8);
inline constexpr IwLayout iw_layout_32 = iw_layout(4);
static_assert(iw_layout_64.lcp_len == 8 && iw_layout_64.point_len == 16);
static_assert(iw_layout_32.lcp_len == 4 && iw_layout_32.point_len == 8);

/* A station payload: exactly 32 bytes with code 4 or 5. */
std::optional<StationEvent> decode_station_payload(Bytes data);

/*
 * One iw_event, len bytes as its first field says. Only custom events in
 * either layout whose point length agrees with the event's length and
 * whose data is a station payload are station events. The point length
 * tells the layouts apart: a 64-bit event has zero padding where the
 * 32-bit form has its length, and a 32-bit station event's payload never
 * reads as a 64-bit length that fits.
 */
std::optional<StationEvent> decode_iw_event(Bytes event);

/* The station events in a stream of iw_events (the IFLA_WIRELESS data). */
std::vector<StationEvent> decode_wireless(Bytes stream);

/*
 * The station events in one datagram of rtnetlink messages: those in the
 * RTM_NEWLINK messages of the device named dev that carry IFLA_WIRELESS.
 */
std::vector<StationEvent> decode_netlink(Bytes datagram, std::string_view dev);

} // namespace hmctl

#endif
