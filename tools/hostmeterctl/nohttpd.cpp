// SPDX-License-Identifier: GPL-2.0
/* A build without libmicrohttpd (a router image without it) serves nothing over HTTP. */
#include "http.h"

namespace hmctl::http {

struct Server::Impl {
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server &&) noexcept = default;
Server &Server::operator=(Server &&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::listen(const Endpoint &ep, Limits)
{
	return Failure{"cannot serve on " + ep.to_string() +
		       ": hostmeterctl was built without libmicrohttpd (on OpenWrt, install "
		       "hostmeterctl-full); write the metrics to a file with --output instead"};
}

const Endpoint &Server::endpoint() const
{
	static const Endpoint none;
	return none;
}

Status Server::run(const Handler &, const std::function<void()> &, std::chrono::milliseconds)
{
	return Failure{"hostmeterctl was built without libmicrohttpd"};
}

void Server::stop() {}

} // namespace hmctl::http
