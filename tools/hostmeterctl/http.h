// SPDX-License-Identifier: GPL-2.0
/*
 * The HTTP server of the commands that serve pages and metrics, on
 * libmicrohttpd. One thread runs the library's event loop and the
 * handler, so a handler needs no locks. What a client can cost is bounded
 * by Limits: a slot among max_connections, connection_memory for its
 * request, and a deadline to send the request and another to take the
 * answer, so a slow or broken client holds a slot for seconds and never
 * holds up the others. GET and HEAD only (405 otherwise), no request
 * body, one request per connection (Connection: close).
 */
#ifndef HOSTMETERCTL_HTTP_H
#define HOSTMETERCTL_HTTP_H

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace hmctl::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
	std::string method; /* GET or HEAD */
	std::string target; /* as sent: path and query */
	std::string path;   /* target up to '?' */
	std::string query;  /* after '?', undecoded; empty without one */
	Headers headers;    /* names in lower case, values trimmed */
	std::string peer;   /* the client's address */

	/* The first header of that (lower-case) name. */
	std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
	int status = 200;
	std::string content_type = "text/plain; charset=utf-8";
	std::string body;
	Headers headers; /* more header lines */
};

using Handler = std::function<Response(const Request &)>;

/* A plain-text answer with a status and its reason as body. */
Response error_response(int status);
std::string_view reason_phrase(int status);

/*
 * Where to listen: "PORT" (loopback), "ADDR:PORT" or "[ADDR6]:PORT",
 * numeric addresses only ("localhost" is taken as 127.0.0.1). Port 0 lets
 * the kernel choose (for tests).
 */
struct Endpoint {
	std::string host; /* numeric, without brackets */
	std::uint16_t port = 0;
	bool ipv6 = false;

	std::string to_string() const; /* "127.0.0.1:9100", "[::1]:9100" */
};

Result<Endpoint> parse_endpoint(std::string_view text);

/* ep as a socket address, for bind or connect; returns its length. */
socklen_t socket_address(const Endpoint &ep, sockaddr_storage &ss);

/*
 * A client's worst cost is connection_memory and a slot for
 * request_timeout + response_timeout; all slots at once take
 * 128 x 16 KiB = 2 MiB, affordable on a router. The slots outnumber the
 * idle connections one LAN host can leave open long enough to matter.
 */
struct Limits {
	std::chrono::milliseconds request_timeout{5000}; /* to send the whole request */
	std::chrono::milliseconds response_timeout{10000}; /* to take the whole answer */
	std::size_t connection_memory = 16384; /* request line and headers, answer's head */
	unsigned max_connections = 128; /* more wait in the kernel's backlog */
};

class Server {
public:
	/* A socket bound and listening on ep; a failure where built without libmicrohttpd. */
	static Result<Server> listen(const Endpoint &ep, Limits limits = {});

	Server(Server &&) noexcept;
	Server &operator=(Server &&) noexcept;
	~Server();

	/* Where it listens, with the port the kernel chose for port 0. */
	const Endpoint &endpoint() const;

	/*
	 * Serves until stop(). Between polls, tick() runs whenever interval
	 * has passed since it last ran (first at once), on the same thread as
	 * the handler; a tick that takes long delays the connections by as
	 * much, so keep it short.
	 */
	Status run(const Handler &handler, const std::function<void()> &tick = {},
		   std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

	/* Ends run() soon after; safe from a signal handler and another thread. */
	void stop();

private:
	struct Impl;
	explicit Server(std::unique_ptr<Impl> impl);

	std::unique_ptr<Impl> impl_;
};

} // namespace hmctl::http

#endif
