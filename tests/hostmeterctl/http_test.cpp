// SPDX-License-Identifier: GPL-2.0
/* The HTTP server: its parser by table, and a live server on loopback against real sockets. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "http.h"

using namespace hmctl;
using namespace std::chrono_literals;

namespace {

struct ParseCase {
	const char *name;
	std::string_view received;
	int refuse;		 /* 0: accepted, or incomplete when path is empty */
	std::string_view path;	 /* of an accepted request */
	std::string_view query;
};

const ParseCase parse_cases[] = {
	{"get", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 0, "/metrics", ""},
	{"head", "HEAD / HTTP/1.0\r\n\r\n", 0, "/", ""},
	{"query", "GET /api?since=10&x HTTP/1.1\r\n\r\n", 0, "/api", "since=10&x"},
	{"bare_lf", "GET /a HTTP/1.1\nHost: a\n\n", 0, "/a", ""},
	{"leading_empty_lines", "\r\n\r\nGET /a HTTP/1.1\r\n\r\n", 0, "/a", ""},
	{"absolute_form", "GET http://h:9/x?y HTTP/1.1\r\n\r\n", 0, "/x", "y"},
	{"empty_body_length", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, "/", ""},
	{"incomplete_line", "GET /metrics HT", 0, "", ""},
	{"incomplete_headers", "GET / HTTP/1.1\r\nHost: a\r\n", 0, "", ""},
	{"post", "POST / HTTP/1.1\r\n\r\n", 405, "", ""},
	{"delete", "DELETE / HTTP/1.1\r\n\r\n", 405, "", ""},
	{"garbage", "hello\r\n\r\n", 400, "", ""},
	{"two_words", "GET /\r\n\r\n", 400, "", ""},
	{"four_words", "GET / x HTTP/1.1\r\n\r\n", 400, "", ""},
	{"not_http", "GET / FTP/1.1\r\n\r\n", 400, "", ""},
	{"http2", "GET / HTTP/2.0\r\n\r\n", 505, "", ""},
	{"relative_target", "GET metrics HTTP/1.1\r\n\r\n", 400, "", ""},
	{"control_in_target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, "", ""},
	{"header_without_colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400, "", ""},
	{"header_name_with_space", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n", 400, "", ""},
	{"body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400, "", ""},
	{"chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "", ""},
};

TEST(HttpParse, Cases)
{
	for (const ParseCase &c : parse_cases) {
		SCOPED_TRACE(c.name);
		http::Parse p = http::parse_request(c.received, 8192);
		EXPECT_EQ(p.refuse, c.refuse);
		if (c.refuse != 0 || c.path.empty()) {
			EXPECT_FALSE(p.request);
			continue;
		}
		ASSERT_TRUE(p.request);
		EXPECT_EQ(p.request->path, c.path);
		EXPECT_EQ(p.request->query, c.query);
	}
}

TEST(HttpParse, HeadersAreFoldedToLowerCaseNamesAndTrimmedValues)
{
	http::Parse p = http::parse_request("GET / HTTP/1.1\r\nHOST:  a.b \r\nX-A:1\r\n\r\n", 8192);
	ASSERT_TRUE(p.request);
	EXPECT_EQ(p.request->header("host"), "a.b");
	EXPECT_EQ(p.request->header("x-a"), "1");
	EXPECT_FALSE(p.request->header("accept"));
}

TEST(HttpParse, AHeadLongerThanTheLimitIsRefusedWhetherOrNotItEnded)
{
	std::string head = "GET / HTTP/1.1\r\nX: " + std::string(200, 'a') + "\r\n";
	EXPECT_EQ(http::parse_request(head, 100).refuse, 431);		/* not ended */
	EXPECT_EQ(http::parse_request(head + "\r\n", 100).refuse, 431); /* ended */
	EXPECT_TRUE(http::parse_request(head + "\r\n", 8192).request);
}

TEST(HttpSerialize, HeadKeepsTheLengthAndDropsTheBody)
{
	http::Response r;
	r.body = "hello";
	r.headers.emplace_back("Cache-Control", "no-store");
	std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
			   "Content-Length: 5\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
	EXPECT_EQ(http::serialize(r, false), head + "hello");
	EXPECT_EQ(http::serialize(r, true), head);
}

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
	slow.send("TP/1.1\r\n\r\n");
	EXPECT_EQ(body_of(slow.read_all()), "GET /slow from 127.0.0.1\n");
}

TEST(HttpServer, AClientThatNeverFinishesItsRequestIsAnsweredAtItsDeadline)
{
	http::Limits limits;
	limits.request_timeout = 100ms;
	LiveServer s(limits);
	ASSERT_TRUE(s.up()) << s.error();
	Client idle(s.endpoint()); /* sends nothing at all */
	Client slow(s.endpoint());
	slow.send("GET / HTTP/1.1\r\n");
	EXPECT_TRUE(slow.read_all().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
	EXPECT_TRUE(idle.read_all().starts_with("HTTP/1.1 408 "));
}

TEST(HttpServer, MalformedAndOversizeRequestsAreRefusedAndServingGoesOn)
{
	http::Limits limits;
	limits.max_request = 1024;
	LiveServer s(limits);
	ASSERT_TRUE(s.up()) << s.error();
	struct Case {
		std::string sent;
		std::string_view status_line;
	} cases[] = {
		{"\x16\x03\x01\x02\xfc\x03\x03 \x01\r\n\r\n", "HTTP/1.1 400 "},
		{"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 "},
		{"PUT /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
		{"GET / HTTP/1.1\r\nX: " + std::string(4000, 'a'), "HTTP/1.1 431 "},
		{"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 "},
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
	put.send("PUT / HTTP/1.1\r\n\r\n");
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
	hog.send("GET /big HTTP/1.1\r\n\r\n");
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
	head.send("HEAD / HTTP/1.1\r\n\r\n");
	std::string r = head.read_all();
	EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos);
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
		clients.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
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
