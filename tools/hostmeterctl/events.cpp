// SPDX-License-Identifier: GPL-2.0
#include "events.h"

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace hmctl {
namespace {

/* Netlink and iw_event fields are in the host's byte order. */
std::uint16_t load16(Bytes b, std::size_t off)
{
	std::uint16_t v;
	std::memcpy(&v, b.data() + off, sizeof(v));
	return v;
}

std::uint32_t load32(Bytes b, std::size_t off)
{
	std::uint32_t v;
	std::memcpy(&v, b.data() + off, sizeof(v));
	return v;
}

constexpr std::size_t align4(std::size_t n)
{
	return (n + 3) & ~std::size_t{3};
}

/* The data of an iw_point event read in layout l, when its length agrees. */
std::optional<Bytes> point_data(Bytes event, const IwLayout &l)
{
	if (event.size() < l.point_len)
		return std::nullopt;
	std::uint16_t length = load16(event, l.lcp_len);
	if (l.point_len + length != event.size())
		return std::nullopt;
	return event.subspan(l.point_len);
}

/* rtattr walk: calls fn(type, payload) for each well-formed attribute. */
template <class Fn>
void for_each_attr(Bytes attrs, Fn fn)
{
	constexpr std::size_t hdr = sizeof(struct rtattr);
	std::size_t off = 0;
	while (attrs.size() - off >= hdr) {
		std::size_t len = load16(attrs, off);
		auto type = static_cast<std::uint16_t>(load16(attrs, off + 2) & NLA_TYPE_MASK);
		if (len < hdr || len > attrs.size() - off)
			return;
		fn(type, attrs.subspan(off + hdr, len - hdr));
		off += align4(len);
		if (off > attrs.size())
			return;
	}
}

void decode_link(Bytes body, std::string_view dev, std::vector<StationEvent> &out)
{
	constexpr std::size_t ifinfo = align4(sizeof(struct ifinfomsg));
	if (body.size() < ifinfo)
		return;
	std::optional<std::string_view> name;
	std::optional<Bytes> wireless;
	for_each_attr(body.subspan(ifinfo), [&](std::uint16_t type, Bytes payload) {
		if (type == IFLA_IFNAME) {
			std::string_view s(reinterpret_cast<const char *>(payload.data()),
					   payload.size());
			name = s.substr(0, s.find('\0'));
		} else if (type == IFLA_WIRELESS) {
			wireless = payload;
		}
	});
	if (!name || *name != dev || !wireless)
		return;
	for (const StationEvent &e : decode_wireless(*wireless))
		out.push_back(e);
}

} // namespace

std::optional<StationEvent> decode_station_payload(Bytes data)
{
	if (data.size() != station_payload_len)
		return std::nullopt;
	auto code = static_cast<StationEventCode>(data[0]);
	if (code != StationEventCode::online && code != StationEventCode::offline &&
	    code != StationEventCode::used_up)
		return std::nullopt;
	EtherAddr::Bytes mac;
	std::memcpy(mac.data(), data.data() + 1, mac.size());
	return StationEvent{code, EtherAddr(mac)};
}

std::optional<StationEvent> decode_iw_event(Bytes event)
{
	if (event.size() < 4 || load16(event, 2) != iwevcustom)
		return std::nullopt;
	for (const IwLayout &l : {iw_layout_64, iw_layout_32}) {
		auto data = point_data(event, l);
		if (!data)
			continue;
		if (auto e = decode_station_payload(*data))
			return e;
	}
	return std::nullopt;
}

std::vector<StationEvent> decode_wireless(Bytes stream)
{
	std::vector<StationEvent> out;
	std::size_t off = 0;
	while (stream.size() - off >= 4) {
		std::size_t len = load16(stream, off);
		if (len < 4 || len > stream.size() - off)
			break;
		if (auto e = decode_iw_event(stream.subspan(off, len)))
			out.push_back(*e);
		off += len;
	}
	return out;
}

std::vector<StationEvent> decode_netlink(Bytes datagram, std::string_view dev)
{
	std::vector<StationEvent> out;
	std::size_t off = 0;
	while (datagram.size() - off >= NLMSG_HDRLEN) {
		std::size_t len = load32(datagram, off);
		std::uint16_t type = load16(datagram, off + 4);
		if (len < NLMSG_HDRLEN || len > datagram.size() - off)
			break;
		if (type == RTM_NEWLINK)
			decode_link(datagram.subspan(off + NLMSG_HDRLEN, len - NLMSG_HDRLEN), dev, out);
		off += align4(len);
		if (off > datagram.size())
			break;
	}
	return out;
}

} // namespace hmctl
