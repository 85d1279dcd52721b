// SPDX-License-Identifier: GPL-2.0
#include "metrics.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fd.h"

namespace hmctl {
namespace {

struct Family {
	std::string_view name;
	std::string_view type;
	std::string_view help;
	std::uint64_t (*value)(const Station &);
	/* The IPv6 part of value, for the series split by a family label; null: not split. */
	std::uint64_t (*v6)(const Station &);
};

/* Uploads are what a station transmits, downloads what it receives; byte counts are IP lengths. */
constexpr Family families[] = {
	{"hostmeter_station_transmit_bytes_total", "counter",
	 "Bytes the station sent through the router (IP length).",
	 [](const Station &s) { return s.up_bytes; }, [](const Station &s) { return s.v6.up_bytes; }},
	{"hostmeter_station_transmit_packets_total", "counter",
	 "Packets the station sent through the router.",
	 [](const Station &s) { return s.up_pkts; }, [](const Station &s) { return s.v6.up_pkts; }},
	{"hostmeter_station_receive_bytes_total", "counter",
	 "Bytes the router forwarded to the station (IP length).",
	 [](const Station &s) { return s.down_bytes; },
	 [](const Station &s) { return s.v6.down_bytes; }},
	{"hostmeter_station_receive_packets_total", "counter",
	 "Packets the router forwarded to the station.",
	 [](const Station &s) { return s.down_pkts; },
	 [](const Station &s) { return s.v6.down_pkts; }},
	{"hostmeter_station_connections", "gauge",
	 "Tracked IPv4 connections the station opened.",
	 [](const Station &s) { return std::uint64_t{s.conn}; }, nullptr},
};

} // namespace

std::string escape_label(std::string_view value)
{
	std::string out;
	for (char c : value) {
		if (c == '\\')
			out += "\\\\";
		else if (c == '"')
			out += "\\\"";
		else if (c == '\n')
			out += "\\n";
		else
			out += c;
	}
	return out;
}

namespace {

/* A group label only for a station in a group: the others' series stay as they were. */
std::string group_label(const Names &groups, const EtherAddr &mac)
{
	std::string group = name_of(groups, mac);
	return group.empty() ? std::string() : ",group=\"" + escape_label(group) + "\"";
}

} // namespace

std::string format_metrics(const std::vector<Station> &stations, const Names &names,
			   const Names &groups)
{
	std::string out;
	out += "# HELP hostmeter_stations Stations the module is metering.\n";
	out += "# TYPE hostmeter_stations gauge\n";
	out += "hostmeter_stations " + std::to_string(stations.size()) + "\n";
	/* What may change under a station, apart from its counters: a new address starts no new series. */
	out += "# HELP hostmeter_station_info The station's address and name, to join on mac.\n";
	out += "# TYPE hostmeter_station_info gauge\n";
	std::vector<std::string> labels;
	labels.reserve(stations.size());
	for (const Station &s : stations) {
		std::string mac = "{mac=\"" + escape_label(s.mac.lower()) + "\"";
		out += "hostmeter_station_info" + mac + ",ip=\"" + escape_label(s.ip.str()) +
		       "\",name=\"" + escape_label(name_of(names, s.mac)) + "\"" + group_label(groups, s.mac) +
		       "} 1\n";
		labels.push_back(mac + "} ");
	}
	for (const Family &f : families) {
		out += "# HELP ";
		out += f.name;
		out += ' ';
		out += f.help;
		out += "\n# TYPE ";
		out += f.name;
		out += ' ';
		out += f.type;
		out += '\n';
		for (std::size_t i = 0; i < stations.size(); i++) {
			const Station &st = stations[i];
			if (!f.v6) {
				out += f.name;
				out += labels[i];
				out += std::to_string(f.value(st));
				out += '\n';
				continue;
			}
			/* One series per family; together they are the station's total. */
			std::string_view l = labels[i];
			l.remove_suffix(2); /* "} " */
			const std::uint64_t v6 = f.v6(st);
			out += f.name;
			out += l;
			out += ",family=\"ipv4\"} " + std::to_string(f.value(st) - v6) + '\n';
			if (!st.v6.ip6.empty()) {
				out += f.name;
				out += l;
				out += ",family=\"ipv6\"} " + std::to_string(v6) + '\n';
			}
		}
	}
	return out;
}

std::string format_quota_metrics(const Views &views)
{
	if (views.quotas.empty())
		return {};
	struct QuotaFamily {
		std::string_view name;
		std::string_view help;
		std::uint64_t (*value)(const QuotaView &);
		bool needs_clock; /* no sample while the clock is not set, rather than 1970 */
	};
	static constexpr QuotaFamily quota_families[] = {
		{"hostmeter_quota_limit_bytes", "The quota's limit of bytes per period.",
		 [](const QuotaView &q) { return q.limit; }, false},
		{"hostmeter_quota_used_bytes", "Bytes the quota's target used in its current period.",
		 [](const QuotaView &q) { return q.used; }, false},
		{"hostmeter_quota_state", "The quota's state: 0 ok, 1 warned, 2 exceeded, 3 blocked.",
		 [](const QuotaView &q) { return static_cast<std::uint64_t>(q.state); }, false},
		{"hostmeter_quota_period_end_seconds",
		 "When the quota's current period ends, in seconds since the epoch.",
		 [](const QuotaView &q) { return static_cast<std::uint64_t>(q.period_end); }, true},
	};
	std::string out;
	for (const QuotaFamily &f : quota_families) {
		out += "# HELP " + std::string(f.name) + ' ' + std::string(f.help) + '\n';
		out += "# TYPE " + std::string(f.name) + " gauge\n";
		for (const QuotaView &q : views.quotas) {
			if (f.needs_clock && !q.period_end)
				continue;
			out += std::string(f.name) + "{target=\"" + escape_label(q.target) + "\"} " +
			       std::to_string(f.value(q)) + '\n';
		}
	}
	return out;
}

Status write_atomically(const std::string &path, std::string_view text)
{
	/* Not *.prom: the textfile collector skips it while it is being written. */
	std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
	auto fail = [&](const char *what) {
		std::string message = tmp + ": " + what + ": " + std::strerror(errno);
		::unlink(tmp.c_str());
		return Failure{message};
	};
	UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	if (!fd)
		return Failure{tmp + ": " + std::strerror(errno)};
	while (!text.empty()) {
		ssize_t n = ::write(fd.get(), text.data(), text.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return fail("write");
		text.remove_prefix(static_cast<std::size_t>(n));
	}
	if (::fsync(fd.get()) < 0)
		return fail("fsync");
	if (::close(fd.release()) < 0)
		return fail("close");
	if (::rename(tmp.c_str(), path.c_str()) < 0)
		return fail(("rename to " + path).c_str());
	return ok();
}

namespace {
http::Server *serving = nullptr;
extern "C" void stop_serving(int)
{
	if (serving)
		serving->stop();
}
} // namespace

Status serve_until_signal(http::Server &server, const http::Handler &handler)
{
	serving = &server;
	struct sigaction sa{};
	sa.sa_handler = stop_serving;
	::sigemptyset(&sa.sa_mask);
	struct sigaction old_term{}, old_int{};
	::sigaction(SIGTERM, &sa, &old_term);
	::sigaction(SIGINT, &sa, &old_int);
	Status st = server.run(handler);
	::sigaction(SIGTERM, &old_term, nullptr);
	::sigaction(SIGINT, &old_int, nullptr);
	serving = nullptr;
	return st;
}

http::Response metrics_response(const http::Request &req,
				const std::function<Result<std::string>()> &render)
{
	if (req.path == "/") {
		http::Response r;
		r.content_type = "text/html; charset=utf-8";
		r.body = "<!DOCTYPE html>\n<title>hostmeter</title>\n"
			 "<p>The stations' traffic: <a href=\"/metrics\">/metrics</a></p>\n";
		return r;
	}
	if (req.path != "/metrics")
		return http::error_response(404);
	auto text = render();
	if (!text) {
		/* A failed scrape: Prometheus marks the target down and keeps the message. */
		http::Response r = http::error_response(503);
		r.body = text.error() + "\n";
		return r;
	}
	http::Response r;
	r.content_type = std::string(metrics_content_type);
	r.body = std::move(*text);
	return r;
}

} // namespace hmctl
