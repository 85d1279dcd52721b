// SPDX-License-Identifier: GPL-2.0
/* What the server and a build without it share: where to listen, and the plain answers. */
#include "http.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace hmctl::http {

std::optional<std::string_view> Request::header(std::string_view name) const
{
	for (const auto &[k, v] : headers)
		if (k == name)
			return std::string_view(v);
	return std::nullopt;
}

std::string_view reason_phrase(int status)
{
	switch (status) {
	case 200: return "OK";
	case 204: return "No Content";
	case 301: return "Moved Permanently";
	case 302: return "Found";
	case 304: return "Not Modified";
	case 400: return "Bad Request";
	case 403: return "Forbidden";
	case 404: return "Not Found";
	case 405: return "Method Not Allowed";
	case 408: return "Request Timeout";
	case 431: return "Request Header Fields Too Large";
	case 500: return "Internal Server Error";
	case 501: return "Not Implemented";
	case 503: return "Service Unavailable";
	case 505: return "HTTP Version Not Supported";
	default: return "Unknown";
	}
}

Response error_response(int status)
{
	Response r;
	r.status = status;
	r.body = std::to_string(status) + " " + std::string(reason_phrase(status)) + "\n";
	if (status == 405)
		r.headers.emplace_back("Allow", "GET, HEAD");
	return r;
}

std::string Endpoint::to_string() const
{
	std::string h = ipv6 ? "[" + host + "]" : host;
	return h + ":" + std::to_string(port);
}

Result<Endpoint> parse_endpoint(std::string_view text)
{
	auto bad = [&](const std::string &why) {
		return Failure{"not an address to listen on: \"" + std::string(text) + "\" (" + why +
			       ")"};
	};
	Endpoint ep;
	std::string_view port;
	if (text.starts_with("[")) {
		std::size_t close = text.find(']');
		if (close == text.npos || close + 1 >= text.size() || text[close + 1] != ':')
			return bad("write [ADDR6]:PORT");
		ep.host = std::string(text.substr(1, close - 1));
		ep.ipv6 = true;
		port = text.substr(close + 2);
	} else if (std::size_t colon = text.rfind(':'); colon != text.npos) {
		if (text.find(':') != colon)
			return bad("an IPv6 address goes in brackets: [ADDR6]:PORT");
		ep.host = std::string(text.substr(0, colon));
		port = text.substr(colon + 1);
		if (ep.host.empty())
			return bad("give the address too: 127.0.0.1:PORT, 0.0.0.0:PORT for every one");
	} else {
		ep.host = "127.0.0.1";
		port = text;
	}
	if (ep.host == "localhost")
		ep.host = "127.0.0.1";
	if (port.empty() || port.size() > 5 ||
	    !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
		return bad("the port is a number from 0 to 65535");
	unsigned long p = std::stoul(std::string(port));
	if (p > 65535)
		return bad("the port is a number from 0 to 65535");
	ep.port = static_cast<std::uint16_t>(p);
	unsigned char buf[sizeof(in6_addr)];
	if (::inet_pton(ep.ipv6 ? AF_INET6 : AF_INET, ep.host.c_str(), buf) != 1)
		return bad(ep.ipv6 ? "not a numeric IPv6 address" : "not a numeric IPv4 address");
	return ep;
}

socklen_t socket_address(const Endpoint &ep, sockaddr_storage &ss)
{
	ss = sockaddr_storage{};
	if (ep.ipv6) {
		auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
		a.sin6_family = AF_INET6;
		a.sin6_port = htons(ep.port);
		::inet_pton(AF_INET6, ep.host.c_str(), &a.sin6_addr);
		return sizeof(a);
	}
	auto &a = reinterpret_cast<sockaddr_in &>(ss);
	a.sin_family = AF_INET;
	a.sin_port = htons(ep.port);
	::inet_pton(AF_INET, ep.host.c_str(), &a.sin_addr);
	return sizeof(a);
}

} // namespace hmctl::http
