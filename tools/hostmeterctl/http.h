// SPDX-License-Identifier: GPL-2.0
/*
 * A small HTTP/1.1 server for the commands that serve pages and metrics.
 * One thread polls every socket without blocking: each connection has a
 * deadline to send its request and to take the answer, and a cap on the
 * request's size, so a slow or broken client costs a slot for a few
 * seconds and never holds up the others. GET and HEAD only, one request
 * per connection (Connection: close); requests carry no body.
 */
#ifndef HOSTMETERCTL_HTTP_H
#define HOSTMETERCTL_HTTP_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.h"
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

struct Limits {
	std::chrono::milliseconds request_timeout{5000}; /* to send the whole request */
	std::chrono::milliseconds response_timeout{10000}; /* to take the whole answer */
	std::size_t max_request = 8192; /* request line and headers */
	std::size_t max_connections = 32; /* more wait in the kernel's backlog */
};

/*
 * The outcome of parsing what a client has sent so far: the request, a
 * status to refuse it with, or nothing yet (more bytes needed).
 */
struct Parse {
	std::optional<Request> request;
	int refuse = 0;
};

Parse parse_request(std::string_view received, std::size_t max_request);

/* The bytes on the wire; HEAD gets the head alone. */
std::string serialize(const Response &r, bool head);

class Server {
public:
	/* A socket bound and listening on ep. */
	static Result<Server> listen(const Endpoint &ep, Limits limits = {});

	Server(Server &&) noexcept;
	Server &operator=(Server &&) noexcept;
	~Server();

	/* Where it listens, with the port the kernel chose for port 0. */
	const Endpoint &endpoint() const { return bound_; }

	/*
	 * Serves until stop(). Between polls, tick() runs whenever interval
	 * has passed since it last ran (first at once); a tick that takes long
	 * delays the connections by as much, so keep it short.
	 */
	Status run(const Handler &handler, const std::function<void()> &tick = {},
		   std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

	/* Ends run() soon after; safe from a signal handler and another thread. */
	void stop();

private:
	struct Conn;
	Server(UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write, Endpoint bound,
	       Limits limits);
	void accept_all();
	void on_readable(Conn &c, const Handler &handler);
	void on_writable(Conn &c);
	void respond(Conn &c, const Response &r, bool head);

	UniqueFd listener_;
	UniqueFd wake_read_;
	UniqueFd wake_write_;
	Endpoint bound_;
	Limits limits_;
	std::vector<Conn> conns_;
	std::atomic<bool> stopping_{false};
	static_assert(std::atomic<bool>::is_always_lock_free); /* so stop() suits a signal handler */
};

} // namespace hmctl::http

#endif
