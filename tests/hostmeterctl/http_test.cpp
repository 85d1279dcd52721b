// SPDX-License-Identifier: GPL-2.0
/* The HTTP server: where it listens, and a live server on loopback against real sockets. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "fd.h"
#include "http.h"

using namespace hmctl;
using namespace std::chrono_literals;

namespace {

TEST(HttpEndpoint, Forms)
{
	struct Case {
		std::string_view text;
		std::string_view host; /* empty: refused */
		std::uint16_t port;
		bool ipv6;
	} cases[] = {
		{"9100", "127.0.0.1", 9100, false},
		{"0.0.0.0:80", "0.0.0.0", 80, false},
		{"192.168.1.1:9100", "192.168.1.1", 9100, false},
		{"localhost:9100", "127.0.0.1", 9100, false},
		{"[::1]:9100", "::1", 9100, true},
		{"[::]:0", "::", 0, true},
		{":9100", "", 0, false},
		{"::1:9100", "", 0, false},
		{"[::1]9100", "", 0, false},
		{"[::1]", "", 0, false},
		{"127.0.0.1:", "", 0, false},
		{"127.0.0.1:65536", "", 0, false},
		{"127.0.0.1:9x", "", 0, false},
		{"router:9100", "", 0, false},
		{"[127.0.0.1]:80", "", 0, false},
		{"1.2.3:80", "", 0, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		auto ep = http::parse_endpoint(c.text);
		if (c.host.empty()) {
			ASSERT_FALSE(ep);
			EXPECT_NE(ep.error().find(c.text), std::string::npos);
			continue;
		}
		ASSERT_TRUE(ep) << ep.error();
		EXPECT_EQ(ep->host, c.host);
		EXPECT_EQ(ep->port, c.port);
		EXPECT_EQ(ep->ipv6, c.ipv6);
	}
	EXPECT_EQ(http::parse_endpoint("[::1]:80")->to_string(), "[::1]:80");
}

/* A blocking client socket, with a receive limit so that a fault fails the test instead of hanging it. */
class Client {
public:
	explicit Client(const http::Endpoint &ep)
	{
		sockaddr_storage ss{};
		const socklen_t len = http::socket_address(ep, ss);
		fd_ = UniqueFd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
		timeval tv{20, 0};
		::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr *>(&ss), len) == 0;
	}

	bool connected() const { return connected_; }
	void send(std::string_view s) { ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL); }

	/* Everything until the server closes (or the receive limit passes). */
	std::string read_all()
	{
		std::string out;
		char buf[65536];
		ssize_t n;
		while ((n = ::recv(fd_.get(), buf, sizeof(buf), 0)) > 0)
			out.append(buf, static_cast<std::size_t>(n));
		return out;
	}

	/* The server has closed without an answer. */
	bool closed()
	{
		char c;
		pollfd p{fd_.get(), POLLIN, 0};
		return ::poll(&p, 1, 0) == 1 && ::recv(fd_.get(), &c, 1, MSG_PEEK) == 0;
	}

	/* The server has neither answered nor closed: nothing to read right now. */
	bool quiet()
	{
		pollfd p{fd_.get(), POLLIN, 0};
		return ::poll(&p, 1, 0) == 0;
	}

private:
	UniqueFd fd_;
	bool connected_ = false;
};

/* A server on a kernel-chosen loopback port, served by a thread for the test's length. */
class LiveServer {
public:
	explicit LiveServer(http::Limits limits = {}, http::Handler handler = echo,
			    std::function<void()> tick = {}, const char *addr = "127.0.0.1:0")
	{
		auto s = http::Server::listen(*http::parse_endpoint(addr), limits);
		if (!s) {
			error_ = s.error();
			return;
		}
		server_.emplace(std::move(*s));
		thread_ = std::thread([this, handler, tick] {
			auto st = server_->run(handler, tick, 5ms);
			EXPECT_TRUE(st) << st.error();
		});
	}
	~LiveServer()
	{
		if (server_) {
			server_->stop();
			thread_.join();
		}
	}

	bool up() const { return server_.has_value(); }
	const std::string &error() const { return error_; }
	const http::Endpoint &endpoint() const { return server_->endpoint(); }

	static http::Response echo(const http::Request &r)
	{
		http::Response out;
		out.body = r.method + " " + r.path + " from " + r.peer + "\n";
		return out;
	}

	std::string get(std::string_view path)
	{
		Client c(endpoint());
		c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n");
		return c.read_all();
	}

private:
	std::optional<http::Server> server_;
	std::thread thread_;
	std::string error_;
};

std::string body_of(const std::string &response)
{
	auto at = response.find("\r\n\r\n");
	return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST(HttpServer, AnswersAndCloses)
{
	LiveServer s;
	ASSERT_TRUE(s.up()) << s.error();
	std::string r = s.get("/metrics?x=1");
	EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
	EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
	EXPECT_EQ(body_of(r), "GET /metrics from 127.0.0.1\n");
}

TEST(HttpServer, TheHandlerSeesTheTargetAsSent)
{
	struct Case {
		std::string_view sent, path, query;
	} cases[] = {
		{"/api/history?mac=00%3A11&by=day", "/api/history", "mac=00%3A11&by=day"},
		{"/a%20b", "/a%20b", ""},
		{"/x?", "/x", ""},
		{"http://router:8080/live?y", "/live", "y"},
	};
	auto handler = [](const http::Request &r) {
		http::Response out;
		out.body = r.path + "|" + r.query + "|" + std::string(r.header("host").value_or(""));
		return out;
	};
	LiveServer s({}, handler);
	ASSERT_TRUE(s.up()) << s.error();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.sent);
		EXPECT_EQ(body_of(s.get(c.sent)), std::string(c.path) + "|" + std::string(c.query) + "|t");
	}
}

TEST(HttpServer, ASlowClientDoesNotHoldUpAnother)
{
	LiveServer s;
	ASSERT_TRUE(s.up()) << s.error();
	Client slow(s.endpoint());
	slow.send("GET /slow HT");
	/* The other client is served in full while the slow one is still open and unanswered. */
	EXPECT_EQ(body_of(s.get("/fast")), "GET /fast from 127.0.0.1\n");
	EXPECT_EQ(body_of(s.get("/again")), "GET /again from 127.0.0.1\n");
	EXPECT_TRUE(slow.quiet());
	slow.send("TP/1.1\r\nHost: t\r\n\r\n");
	EXPECT_EQ(body_of(slow.read_all()), "GET /slow from 127.0.0.1\n");
}

/*
 * The clients a LAN host can aim at the server, all at once: a request
 * sent a byte a second, a 1 MiB header, a hundred connections that send
 * nothing. Between two bytes of the slow one, a normal client is
 * answered in full: none of them holds up the loop. The slow one, never
 * idle long enough for the library's own timeout, is cut at the request
 * deadline before its request is whole.
 */
TEST(HttpServer, SlowAndMalformedClientsAtOnceDoNotHoldUpANormalOne)
{
	http::Limits limits;
	limits.request_timeout = 3s;
	LiveServer s(limits);
	ASSERT_TRUE(s.up()) << s.error();
	std::vector<std::unique_ptr<Client>> idle;
	for (int i = 0; i < 100; i++)
		idle.push_back(std::make_unique<Client>(s.endpoint()));
	Client huge(s.endpoint());
	std::thread sender([&] {
		huge.send("GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n");
	});
	Client slow(s.endpoint());
	const std::string_view request = "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n";
	std::size_t sent = 0;
	for (; sent < request.size() && !slow.closed(); sent++) {
		slow.send(request.substr(sent, 1));
		EXPECT_EQ(body_of(s.get("/normal")), "GET /normal from 127.0.0.1\n");
		std::this_thread::sleep_for(1s);
	}
	EXPECT_LT(sent, request.size());
	EXPECT_EQ(slow.read_all(), "");
	std::string r = huge.read_all();
	EXPECT_TRUE(r.starts_with("HTTP/1.1 431 ")) << r.substr(0, 80);
	sender.join();
	/* The idle ones are dropped at the same deadline. */
	for (auto &c : idle)
		EXPECT_EQ(c->read_all(), "");
	EXPECT_EQ(body_of(s.get("/after")), "GET /after from 127.0.0.1\n");
}

TEST(HttpServer, MalformedAndOversizeRequestsAreRefusedAndServingGoesOn)
{
	http::Limits limits;
	limits.connection_memory = 4096;
	LiveServer s(limits);
	ASSERT_TRUE(s.up()) << s.error();
	struct Case {
		std::string sent;
		std::string_view status_line; /* empty: dropped without an answer */
	} cases[] = {
		{"\x16\x03\x01\x02\xfc\x03\x03 \x01\r\n\r\n", "HTTP/1.1 400 "},
		{"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "}, /* no Host */
		{"GET metrics HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 "},
		{"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 "},
		{"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 405 "},
		{"PUT /metrics HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 405 "},
		{"GET / HTTP/2.0\r\nHost: t\r\n\r\n", "HTTP/1.1 505 "},
		{"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(8000, 'a'), "HTTP/1.1 431 "},
		{"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.sent.substr(0, 40));
		Client cl(s.endpoint());
		cl.send(c.sent);
		std::string r = cl.read_all();
		EXPECT_TRUE(r.starts_with(c.status_line)) << r.substr(0, 80);
		EXPECT_EQ(s.get("/ok").substr(0, 15), "HTTP/1.1 200 OK");
	}
	Client put(s.endpoint());
	put.send("PUT / HTTP/1.1\r\nHost: t\r\n\r\n");
	EXPECT_NE(put.read_all().find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
}

TEST(HttpServer, AClientThatDoesNotReadItsAnswerDoesNotHoldUpAnother)
{
	auto handler = [](const http::Request &r) {
		http::Response out;
		out.body = r.path == "/big" ? std::string(32 << 20, 'x') : "small\n";
		return out;
	};
	LiveServer s({}, handler);
	ASSERT_TRUE(s.up()) << s.error();
	Client hog(s.endpoint());
	hog.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
	EXPECT_EQ(body_of(s.get("/small")), "small\n");
	EXPECT_EQ(body_of(hog.read_all()).size(), std::size_t{32} << 20);
}

TEST(HttpServer, HeadAndAThrowingHandler)
{
	auto handler = [](const http::Request &r) -> http::Response {
		if (r.path == "/throw")
			throw std::runtime_error("boom");
		http::Response out;
		out.body = "body\n";
		return out;
	};
	LiveServer s({}, handler);
	ASSERT_TRUE(s.up()) << s.error();
	Client head(s.endpoint());
	head.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
	std::string r = head.read_all();
	EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos) << r;
	EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
	EXPECT_TRUE(s.get("/throw").starts_with("HTTP/1.1 500 "));
	EXPECT_EQ(body_of(s.get("/")), "body\n");
}

TEST(HttpServer, TheTickRunsBetweenPollsWhileIdle)
{
	std::atomic<int> ticks{0};
	LiveServer s({}, LiveServer::echo, [&] { ticks++; });
	ASSERT_TRUE(s.up()) << s.error();
	/* Waits for the condition: a broken tick hook fails by the test's timeout. */
	while (ticks < 3)
		std::this_thread::sleep_for(1ms);
	EXPECT_EQ(body_of(s.get("/")), "GET / from 127.0.0.1\n");
}

TEST(HttpServer, ManyClientsAtOnceBeyondTheConnectionCap)
{
	http::Limits limits;
	limits.max_connections = 4;
	LiveServer s(limits);
	ASSERT_TRUE(s.up()) << s.error();
	std::vector<std::unique_ptr<Client>> clients;
	for (int i = 0; i < 20; i++) {
		clients.push_back(std::make_unique<Client>(s.endpoint()));
		clients.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n");
	}
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(body_of(clients[i]->read_all()),
			  "GET /" + std::to_string(i) + " from 127.0.0.1\n");
}

TEST(HttpServer, IPv6Loopback)
{
	LiveServer s({}, LiveServer::echo, {}, "[::1]:0");
	if (!s.up())
		GTEST_SKIP() << "no IPv6 loopback here: " << s.error();
	EXPECT_EQ(body_of(s.get("/six")), "GET /six from ::1\n");
}

TEST(HttpServer, ABusyPortIsAFailureThatNamesIt)
{
	LiveServer s;
	ASSERT_TRUE(s.up()) << s.error();
	auto again = http::Server::listen(s.endpoint());
	ASSERT_FALSE(again);
	EXPECT_NE(again.error().find(s.endpoint().to_string()), std::string::npos) << again.error();
}

} // namespace
