// SPDX-License-Identifier: GPL-2.0
/*
 * The server on libmicrohttpd, run from our own loop: the library's epoll
 * descriptor and a wake pipe are polled together, and the library runs
 * its connections on this thread between the ticks. The library bounds
 * each connection's memory and count, refuses what does not parse, and
 * drops a connection idle for long; the deadline of a connection that
 * keeps trickling bytes is ours (see expire()).
 */
#include "http.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

#include "fd.h"

namespace hmctl::http {
namespace {

using clock = std::chrono::steady_clock;

std::string errno_text(const char *what)
{
	return std::string(what) + ": " + std::strerror(errno);
}

std::string lower(std::string_view s)
{
	std::string out(s);
	for (char &c : out)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return out;
}

std::string peer_name(const sockaddr *sa)
{
	char buf[INET6_ADDRSTRLEN] = "";
	if (sa && sa->sa_family == AF_INET)
		::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf,
			    sizeof(buf));
	else if (sa && sa->sa_family == AF_INET6)
		::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf,
			    sizeof(buf));
	return buf;
}

struct DaemonStop {
	void operator()(MHD_Daemon *d) const { MHD_stop_daemon(d); }
};

} // namespace

struct Server::Impl {
	/* A connection open now, and the deadline it must meet next. */
	struct Conn {
		int fd;
		clock::time_point deadline;
	};

	Endpoint bound;
	Limits limits;
	UniqueFd wake_read, wake_write;
	std::unique_ptr<MHD_Daemon, DaemonStop> daemon;
	std::unordered_map<MHD_Connection *, Conn> conns;
	const Handler *handler = nullptr;
	std::atomic<bool> stopping{false};
	static_assert(std::atomic<bool>::is_always_lock_free); /* so stop() suits a signal handler */

	static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url,
				     const char *method, const char *version,
				     const char *upload_data, size_t *upload_data_size,
				     void **req_cls);
	static void *on_uri(void *cls, const char *uri, MHD_Connection *c);
	static void on_completed(void *cls, MHD_Connection *c, void **req_cls,
				 MHD_RequestTerminationCode toe);
	static void on_connection(void *cls, MHD_Connection *c, void **socket_context,
				  MHD_ConnectionNotificationCode toe);

	Response respond(MHD_Connection *c, const std::string &target, std::string_view method);
	void expire(clock::time_point now);
	Status loop(const std::function<void()> &tick, std::chrono::milliseconds interval);
};

/*
 * The target as sent, kept for the handler: the library hands over the
 * path decoded and the query split, and the commands parse it themselves.
 */
void *Server::Impl::on_uri(void *, const char *uri, MHD_Connection *)
{
	try {
		return new std::string(uri);
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

void Server::Impl::on_completed(void *, MHD_Connection *, void **req_cls,
				MHD_RequestTerminationCode)
{
	delete static_cast<std::string *>(*req_cls);
	*req_cls = nullptr;
}

void Server::Impl::on_connection(void *cls, MHD_Connection *c, void **,
				 MHD_ConnectionNotificationCode toe)
{
	auto *self = static_cast<Impl *>(cls);
	if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
		self->conns.erase(c);
		return;
	}
	const MHD_ConnectionInfo *info =
		MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
	if (!info)
		return;
	try {
		self->conns[c] = {info->connect_fd, clock::now() + self->limits.request_timeout};
	} catch (const std::bad_alloc &) {
		/* Without a deadline of ours: the library's idle timeout still ends it. */
	}
}

/*
 * A connection past its deadline, still trickling its request or taking
 * its answer slowly, is shut down: the library sees the end of the
 * stream at its next read or write and closes it as it would any other.
 * shutdown() leaves the descriptor the library's, open until then.
 */
void Server::Impl::expire(clock::time_point now)
{
	for (auto &[c, conn] : conns)
		if (now >= conn.deadline) {
			::shutdown(conn.fd, SHUT_RDWR);
			conn.deadline = clock::time_point::max();
		}
}

Response Server::Impl::respond(MHD_Connection *c, const std::string &target,
			       std::string_view method)
{
	if (method != "GET" && method != "HEAD")
		return error_response(405);
	Request req;
	req.method = std::string(method);
	req.target = target;
	/* The absolute form that proxies send: keep its path. */
	std::string_view t = req.target;
	if (t.starts_with("http://")) {
		std::size_t slash = t.find('/', 7);
		t = slash == t.npos ? std::string_view("/") : t.substr(slash);
	}
	if (!t.starts_with("/"))
		return error_response(400);
	std::size_t q = t.find('?');
	req.path = std::string(t.substr(0, q));
	if (q != t.npos)
		req.query = std::string(t.substr(q + 1));
	MHD_get_connection_values(
		c, MHD_HEADER_KIND,
		/* No exception may unwind through the library's C frames. */
		[](void *cls, MHD_ValueKind, const char *key, const char *value) noexcept {
			try {
				static_cast<Headers *>(cls)->emplace_back(lower(key),
									  value ? value : "");
				return MHD_YES;
			} catch (const std::bad_alloc &) {
				return MHD_NO;
			}
		},
		&req.headers);
	/* There is nothing to post here; a request with a body is not read. */
	if (auto cl = req.header("content-length");
	    (cl && *cl != "0") || req.header("transfer-encoding"))
		return error_response(400);
	const MHD_ConnectionInfo *info =
		MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
	req.peer = peer_name(info ? info->client_addr : nullptr);
	try {
		return (*handler)(req);
	} catch (const std::exception &) {
		return error_response(500);
	}
}

/* Called when the head is in; a response queued now leaves any body unread, and closes. */
MHD_Result Server::Impl::on_request(void *cls, MHD_Connection *c, const char *,
				    const char *method, const char *, const char *, size_t *,
				    void **req_cls)
{
	auto *self = static_cast<Impl *>(cls);
	auto *target = static_cast<std::string *>(*req_cls);
	if (!target)
		return MHD_NO; /* out of memory at on_uri: drop the connection */
	Response r;
	try {
		r = self->respond(c, *target, method);
	} catch (const std::exception &) {
		r = error_response(500);
	}
	MHD_Response *resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(),
							     MHD_RESPMEM_MUST_COPY);
	if (!resp)
		return MHD_NO;
	bool ok = MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE,
					  r.content_type.c_str()) == MHD_YES &&
		  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES;
	for (const auto &[k, v] : r.headers)
		ok = ok && MHD_add_response_header(resp, k.c_str(), v.c_str()) == MHD_YES;
	MHD_Result queued = ok ? MHD_queue_response(c, static_cast<unsigned>(r.status), resp)
			       : MHD_NO;
	MHD_destroy_response(resp);
	/* From now on the answer's own deadline. */
	if (auto it = self->conns.find(c); it != self->conns.end())
		it->second.deadline = clock::now() + self->limits.response_timeout;
	return queued;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server &&) noexcept = default;
Server &Server::operator=(Server &&) noexcept = default;
Server::~Server() = default;

const Endpoint &Server::endpoint() const { return impl_->bound; }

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

	auto impl = std::make_unique<Impl>();
	impl->bound = ep;
	impl->bound.port = ntohs(ep.ipv6 ? reinterpret_cast<sockaddr_in6 &>(ss).sin6_port
					 : reinterpret_cast<sockaddr_in &>(ss).sin_port);
	impl->limits = limits;
	int pipefd[2];
	if (::pipe2(pipefd, O_NONBLOCK | O_CLOEXEC) < 0)
		return Failure{errno_text("pipe")};
	impl->wake_read = UniqueFd(pipefd[0]);
	impl->wake_write = UniqueFd(pipefd[1]);

	/* The library's idle timeout is in whole seconds; our deadlines are finer. */
	auto idle = std::chrono::ceil<std::chrono::seconds>(
		std::max(limits.request_timeout, limits.response_timeout));
	Impl *cls = impl.get();
	MHD_Daemon *d = MHD_start_daemon(
		MHD_USE_EPOLL | (ep.ipv6 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr,
		&Impl::on_request, cls,
		MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd.get()),
		MHD_OPTION_CONNECTION_LIMIT, limits.max_connections,
		MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connection_memory,
		MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(idle.count()),
		MHD_OPTION_STRICT_FOR_CLIENT, 1,
		MHD_OPTION_URI_LOG_CALLBACK, &Impl::on_uri, cls,
		MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, cls,
		MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, cls,
		MHD_OPTION_END);
	if (!d)
		return Failure{"cannot serve on " + ep.to_string() + ": libmicrohttpd did not start"};
	fd.release(); /* the library's now: it closes it when it stops */
	impl->daemon.reset(d);
	return Server(std::move(impl));
}

void Server::stop()
{
	impl_->stopping = true;
	char c = 0;
	/* A full pipe already wakes the loop. */
	[[maybe_unused]] ssize_t n = ::write(impl_->wake_write.get(), &c, 1);
}

Status Server::Impl::loop(const std::function<void()> &tick, std::chrono::milliseconds interval)
{
	const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_EPOLL_FD);
	if (!info)
		return Failure{"libmicrohttpd has no epoll descriptor"};
	int epoll_fd = info->epoll_fd;
	info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_LISTEN_FD);
	if (!info)
		return Failure{"libmicrohttpd has no listening socket"};
	int listen_fd = info->listen_fd;
	auto next_tick = clock::now();
	while (!stopping) {
		auto now = clock::now();
		if (tick && now >= next_tick) {
			tick();
			now = clock::now();
			next_tick = now + interval;
		}
		expire(now);

		auto wake = tick ? next_tick : now + std::chrono::hours(1);
		for (const auto &[c, conn] : conns)
			wake = std::min(wake, conn.deadline);
		MHD_UNSIGNED_LONG_LONG lib_ms = 0;
		if (MHD_get_timeout(daemon.get(), &lib_ms) == MHD_YES)
			wake = std::min(wake, now + std::chrono::milliseconds(
							    std::min<MHD_UNSIGNED_LONG_LONG>(lib_ms,
											     3600000)));
		auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
		int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
			wait.count(), 0, 3600 * 1000));

		/*
		 * At its connection limit the library takes the listening socket
		 * out of its epoll set and puts it back only in a later run: a
		 * client waiting in the backlog must wake us for that run.
		 */
		bool accepting = conns.size() < limits.max_connections;
		pollfd fds[3] = {{wake_read.get(), POLLIN, 0},
				 {epoll_fd, POLLIN, 0},
				 {accepting ? listen_fd : -1, POLLIN, 0}};
		if (::poll(fds, 3, timeout) < 0) {
			if (errno == EINTR)
				continue;
			return Failure{errno_text("poll")};
		}
		if (fds[0].revents) {
			char drain[64];
			while (::read(wake_read.get(), drain, sizeof(drain)) > 0) {
			}
		}
		if (MHD_run(daemon.get()) != MHD_YES)
			return Failure{"libmicrohttpd stopped serving"};
	}
	return ok();
}

Status Server::run(const Handler &handler, const std::function<void()> &tick,
		   std::chrono::milliseconds interval)
{
	impl_->handler = &handler;
	Status st = impl_->loop(tick, interval);
	impl_->handler = nullptr;
	return st;
}

} // namespace hmctl::http
