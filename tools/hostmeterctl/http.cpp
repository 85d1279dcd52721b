// SPDX-License-Identifier: GPL-2.0
#include "http.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hmctl::http {
namespace {

using clock = std::chrono::steady_clock;

std::string lower(std::string_view s)
{
	std::string out(s);
	for (char &c : out)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return out;
}

std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
		s.remove_suffix(1);
	return s;
}

/* A header field name is a token: visible characters but separators. */
bool is_token(std::string_view s)
{
	constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
	if (s.empty())
		return false;
	return std::all_of(s.begin(), s.end(), [&](char c) {
		return c > 32 && c < 127 && separators.find(c) == separators.npos;
	});
}

/* Lines of the head end in CRLF; a bare LF is taken too, as most servers do. */
std::vector<std::string_view> split_lines(std::string_view head)
{
	std::vector<std::string_view> lines;
	while (!head.empty()) {
		std::size_t nl = head.find('\n');
		std::string_view line = head.substr(0, nl);
		if (line.ends_with('\r'))
			line.remove_suffix(1);
		lines.push_back(line);
		if (nl == head.npos)
			break;
		head.remove_prefix(nl + 1);
	}
	return lines;
}

/* Where the head ends (just past its empty line), if it has ended. */
std::optional<std::size_t> head_end(std::string_view s)
{
	for (std::size_t i = s.find('\n'); i != s.npos; i = s.find('\n', i + 1)) {
		std::size_t next = i + 1;
		if (next < s.size() && s[next] == '\n')
			return next + 1;
		if (next + 1 < s.size() && s[next] == '\r' && s[next + 1] == '\n')
			return next + 2;
	}
	return std::nullopt;
}

std::string peer_name(const sockaddr_storage &ss)
{
	char buf[INET6_ADDRSTRLEN] = "";
	if (ss.ss_family == AF_INET) {
		const auto &a = reinterpret_cast<const sockaddr_in &>(ss);
		::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
	} else if (ss.ss_family == AF_INET6) {
		const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
		::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof(buf));
	}
	return buf;
}

std::string errno_text(const char *what)
{
	return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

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

Parse parse_request(std::string_view received, std::size_t max_request)
{
	/* Empty lines before the request line are allowed, and ignored. */
	std::size_t skipped = 0;
	while (skipped < received.size() && (received[skipped] == '\r' || received[skipped] == '\n'))
		skipped++;
	if (skipped >= max_request)
		return {std::nullopt, 431};
	auto end = head_end(received.substr(skipped));
	if (end)
		*end += skipped;
	if (!end) {
		if (received.size() >= max_request)
			return {std::nullopt, 431};
		return {};
	}
	if (*end > max_request)
		return {std::nullopt, 431};
	std::vector<std::string_view> lines = split_lines(received.substr(skipped, *end - skipped));

	/* METHOD SP TARGET SP HTTP/1.x */
	std::string_view line = lines.front();
	std::size_t sp1 = line.find(' ');
	std::size_t sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
	if (sp2 == line.npos || line.find(' ', sp2 + 1) != line.npos)
		return {std::nullopt, 400};
	std::string_view method = line.substr(0, sp1);
	std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
	std::string_view version = line.substr(sp2 + 1);
	if (!is_token(method) || target.empty())
		return {std::nullopt, 400};
	if (!version.starts_with("HTTP/") || version.size() != 8 || version[6] != '.')
		return {std::nullopt, 400};
	if (version[5] != '1')
		return {std::nullopt, 505};
	if (!std::all_of(target.begin(), target.end(), [](char c) { return c > 32 && c < 127; }))
		return {std::nullopt, 400};
	/* The absolute form that proxies send: keep its path. */
	if (target.starts_with("http://")) {
		std::size_t slash = target.find('/', 7);
		target = slash == target.npos ? std::string_view("/") : target.substr(slash);
	}
	if (!target.starts_with("/"))
		return {std::nullopt, 400};

	Request req;
	req.method = std::string(method);
	req.target = std::string(target);
	std::size_t q = target.find('?');
	req.path = std::string(target.substr(0, q));
	if (q != target.npos)
		req.query = std::string(target.substr(q + 1));
	for (std::size_t i = 1; i < lines.size(); i++) {
		if (lines[i].empty())
			break;
		std::size_t colon = lines[i].find(':');
		if (colon == lines[i].npos || !is_token(lines[i].substr(0, colon)))
			return {std::nullopt, 400};
		req.headers.emplace_back(lower(lines[i].substr(0, colon)),
					 std::string(trim(lines[i].substr(colon + 1))));
	}
	/* There is nothing to post here; a request with a body is not read. */
	if (auto cl = req.header("content-length"); (cl && *cl != "0") ||
						   req.header("transfer-encoding"))
		return {std::nullopt, 400};
	if (req.method != "GET" && req.method != "HEAD")
		return {std::nullopt, 405};
	return {std::move(req), 0};
}

std::string serialize(const Response &r, bool head)
{
	std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
			  std::string(reason_phrase(r.status)) + "\r\n";
	out += "Content-Type: " + r.content_type + "\r\n";
	out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
	for (const auto &[k, v] : r.headers)
		out += k + ": " + v + "\r\n";
	out += "Connection: close\r\n\r\n";
	if (!head)
		out += r.body;
	return out;
}

struct Server::Conn {
	UniqueFd fd;
	std::string peer;
	clock::time_point deadline;
	std::string in;
	std::string out;
	std::size_t sent = 0;
	bool writing = false;
	bool done = false;
};

Server::Server(UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write, Endpoint bound,
	       Limits limits)
	: listener_(std::move(listener)), wake_read_(std::move(wake_read)),
	  wake_write_(std::move(wake_write)), bound_(std::move(bound)), limits_(limits)
{
}

Server::Server(Server &&other) noexcept
	: listener_(std::move(other.listener_)), wake_read_(std::move(other.wake_read_)),
	  wake_write_(std::move(other.wake_write_)), bound_(std::move(other.bound_)),
	  limits_(other.limits_), conns_(std::move(other.conns_)), stopping_(other.stopping_.load())
{
}

Server &Server::operator=(Server &&other) noexcept
{
	listener_ = std::move(other.listener_);
	wake_read_ = std::move(other.wake_read_);
	wake_write_ = std::move(other.wake_write_);
	bound_ = std::move(other.bound_);
	limits_ = other.limits_;
	conns_ = std::move(other.conns_);
	stopping_ = other.stopping_.load();
	return *this;
}

Server::~Server() = default;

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

Result<Server> Server::listen(const Endpoint &ep, Limits limits)
{
	int family = ep.ipv6 ? AF_INET6 : AF_INET;
	UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
	if (!fd)
		return Failure{errno_text("socket")};
	int one = 1;
	::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	/* [::] means IPv6 only: IPv4 is asked for by its own address. */
	if (ep.ipv6)
		::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
	sockaddr_storage ss{};
	socklen_t len = socket_address(ep, ss);
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) < 0)
		return Failure{"cannot listen on " + ep.to_string() + ": " + std::strerror(errno)};
	if (::listen(fd.get(), 64) < 0)
		return Failure{errno_text("listen")};
	len = sizeof(ss);
	if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &len) < 0)
		return Failure{errno_text("getsockname")};
	Endpoint bound = ep;
	bound.port = ntohs(ep.ipv6 ? reinterpret_cast<sockaddr_in6 &>(ss).sin6_port
				   : reinterpret_cast<sockaddr_in &>(ss).sin_port);

	int pipefd[2];
	if (::pipe2(pipefd, O_NONBLOCK | O_CLOEXEC) < 0)
		return Failure{errno_text("pipe")};
	return Server(std::move(fd), UniqueFd(pipefd[0]), UniqueFd(pipefd[1]), bound, limits);
}

void Server::stop()
{
	stopping_ = true;
	char c = 0;
	/* A full pipe already wakes the loop. */
	[[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &c, 1);
}

void Server::accept_all()
{
	while (conns_.size() < limits_.max_connections) {
		sockaddr_storage ss{};
		socklen_t len = sizeof(ss);
		int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr *>(&ss), &len,
				   SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0)
			return; /* EAGAIN, or a client gone before it was taken */
		Conn c;
		c.fd = UniqueFd(fd);
		c.peer = peer_name(ss);
		c.deadline = clock::now() + limits_.request_timeout;
		conns_.push_back(std::move(c));
	}
}

void Server::respond(Conn &c, const Response &r, bool head)
{
	c.out = serialize(r, head);
	c.sent = 0;
	c.writing = true;
	c.deadline = clock::now() + limits_.response_timeout;
	/* What else the client sends is not read. */
	::shutdown(c.fd.get(), SHUT_RD);
	on_writable(c);
}

void Server::on_readable(Conn &c, const Handler &handler)
{
	char buf[4096];
	for (;;) {
		ssize_t n = ::recv(c.fd.get(), buf, sizeof(buf), 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				c.done = true;
			break;
		}
		if (n == 0) {
			/* The client stopped sending before its request was whole. */
			c.done = true;
			return;
		}
		c.in.append(buf, static_cast<std::size_t>(n));
		if (c.in.size() >= limits_.max_request)
			break;
	}
	if (c.done)
		return;
	Parse p = parse_request(c.in, limits_.max_request);
	if (p.refuse) {
		respond(c, error_response(p.refuse), false);
		return;
	}
	if (!p.request)
		return;
	p.request->peer = c.peer;
	bool head = p.request->method == "HEAD";
	Response r;
	try {
		r = handler(*p.request);
	} catch (const std::exception &) {
		r = error_response(500);
	}
	respond(c, r, head);
}

void Server::on_writable(Conn &c)
{
	while (c.sent < c.out.size()) {
		ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent,
				   MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				c.done = true;
			return;
		}
		c.sent += static_cast<std::size_t>(n);
	}
	c.done = true;
}

Status Server::run(const Handler &handler, const std::function<void()> &tick,
		   std::chrono::milliseconds interval)
{
	auto next_tick = clock::now();
	std::vector<pollfd> fds;
	while (!stopping_) {
		auto now = clock::now();
		if (tick && now >= next_tick) {
			tick();
			now = clock::now();
			next_tick = now + interval;
		}
		/* A connection past its deadline is answered or dropped. */
		for (Conn &c : conns_) {
			if (now < c.deadline)
				continue;
			if (!c.writing)
				respond(c, error_response(408), false);
			if (c.writing && !c.done && clock::now() >= c.deadline)
				c.done = true;
		}
		std::erase_if(conns_, [](const Conn &c) { return c.done; });

		auto wake = tick ? next_tick : now + std::chrono::hours(1);
		for (const Conn &c : conns_)
			wake = std::min(wake, c.deadline);
		auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
		int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
			wait.count(), 0, 3600 * 1000));

		fds.clear();
		fds.push_back({wake_read_.get(), POLLIN, 0});
		bool accepting = conns_.size() < limits_.max_connections;
		fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
		for (const Conn &c : conns_)
			fds.push_back({c.fd.get(), static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});

		if (::poll(fds.data(), fds.size(), timeout) < 0) {
			if (errno == EINTR)
				continue;
			return Failure{errno_text("poll")};
		}
		if (fds[0].revents) {
			char drain[64];
			while (::read(wake_read_.get(), drain, sizeof(drain)) > 0) {
			}
		}
		/* conns_ may grow below: walk the ones polled, by index. */
		std::size_t polled = conns_.size();
		for (std::size_t i = 0; i < polled; i++) {
			short ev = fds[i + 2].revents;
			if (!ev)
				continue;
			Conn &c = conns_[i];
			if (c.writing)
				on_writable(c);
			else
				on_readable(c, handler);
			if ((ev & (POLLERR | POLLNVAL)) != 0)
				c.done = true;
		}
		if (fds[1].revents & POLLIN)
			accept_all();
	}
	conns_.clear();
	return ok();
}

} // namespace hmctl::http
