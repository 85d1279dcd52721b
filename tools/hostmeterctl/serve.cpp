// SPDX-License-Identifier: GPL-2.0
/*
 * serve: the page and its JSON. A process of its own beside the collector:
 * it reads /proc/mac for the live rates and the collector's database
 * read-only for the history, so a client can never hold up a sample or a
 * commit, and the collector's write never waits for a client.
 */
#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <optional>

#include "cli.h"
#include "format.h"
#include "history.h"
#include "http.h"
#include "leases.h"
#include "names.h"
#include "offload.h"
#include "page.h"
#include "procfs.h"
#include "quota_view.h"
#include "rates.h"
#include "store.h"

namespace hmctl {
namespace {

constexpr std::string_view default_listen = "127.0.0.1:8080";
/* The report is read this often; rates span the last few reads, about 10 s, to read calmly. */
constexpr std::chrono::milliseconds rate_interval{2000};
constexpr std::size_t rate_reads = 6;

http::Server *running = nullptr;
void on_stop(int) { running->stop(); }

std::string query_value(std::string_view query, std::string_view key)
{
	while (!query.empty()) {
		auto amp = query.find('&');
		std::string_view part = query.substr(0, amp);
		if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=') {
			std::string out;
			std::string_view v = part.substr(key.size() + 1);
			auto hex = [](char c) {
				return c >= '0' && c <= '9'   ? c - '0'
				       : c >= 'a' && c <= 'f' ? c - 'a' + 10
				       : c >= 'A' && c <= 'F' ? c - 'A' + 10
							      : -1;
			};
			for (std::size_t i = 0; i < v.size(); i++) {
				if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 &&
				    hex(v[i + 2]) >= 0) {
					out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
					i += 2;
				} else {
					out += v[i];
				}
			}
			return out;
		}
		if (amp == query.npos)
			break;
		query = query.substr(amp + 1);
	}
	return {};
}

http::Response json(std::string body)
{
	http::Response r;
	r.content_type = "application/json";
	r.body = std::move(body);
	r.headers.push_back({"Cache-Control", "no-store"});
	return r;
}

class Site {
public:
	Site(ProcDir proc, std::string db, NameSources names)
		: proc_(std::move(proc)), db_path_(std::move(db)), sources_(std::move(names))
	{
	}

	/* Every rate_interval: a new read of the report, the rates since the oldest kept. */
	void tick()
	{
		names_ = read_names(sources_);
		auto now = std::chrono::steady_clock::now();
		std::vector<Station> after;
		if (auto text = read_reports(proc_))
			if (auto parsed = parse_reports(*text, proc_))
				after = std::move(*parsed);
		if (reads_.size() == rate_reads)
			reads_.pop_front();
		reads_.push_back({now, std::move(after)});
		const auto &[t0, before] = reads_.front();
		double seconds = std::chrono::duration<double>(now - t0).count();
		rates_ = compute_rates(before, reads_.back().second, seconds > 0 ? seconds : 1);
	}

	http::Response handle(const http::Request &req)
	{
		if (req.path == "/" || req.path == "/index.html")
			return asset(page::html, "text/html; charset=utf-8");
		if (req.path == "/page.css")
			return asset(page::css, "text/css; charset=utf-8");
		if (req.path == "/page.js")
			return asset(page::script, "text/javascript; charset=utf-8");
		if (req.path == "/chart.js")
			return asset(page::chart, "text/javascript; charset=utf-8");
		if (req.path == "/api/live")
			return json(live());
		if (req.path == "/api/history")
			return history(req.query);
		return http::error_response(404);
	}

private:
	static http::Response asset(std::string_view body, std::string type)
	{
		http::Response r;
		r.content_type = std::move(type);
		r.body = std::string(body);
		/* The page runs its own script and style and nothing from elsewhere. */
		r.headers.push_back({"Content-Security-Policy",
				     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"});
		r.headers.push_back({"X-Content-Type-Options", "nosniff"});
		return r;
	}

	std::string live() const
	{
		/* Read at each request, not each tick: nothing is read while no one looks. */
		std::vector<EtherAddr> macs;
		for (const StationRate &r : rates_)
			macs.push_back(r.station.mac);
		auto views = read_views(sources_.config, db_path_, macs, std::time(nullptr), true);
		if (!views)
			views = Views{};
		std::string out = "{\"stations\": [";
		double up = 0, down = 0;
		for (std::size_t i = 0; i < rates_.size(); i++) {
			const StationRate &r = rates_[i];
			up += r.up_rate;
			down += r.down_rate;
			out += (i ? ",\n  " : "\n  ");
			out += live_station_json(r, names_.names, names_.groups, {},
						 use_json(*views, r.station.mac) +
							 quota_json(views->worst_of(r.station.mac)));
		}
		out += rates_.empty() ? "]" : "\n]";
		/* Only where the kernel has flowtables. */
		if (auto offload = read_offload(proc_))
			out += ", \"offload_unattributed\": " + std::to_string(offload->unattributed);
		return out + ", \"totals\": {\"up_rate\": " + std::to_string(std::llround(up)) +
		       ", \"down_rate\": " + std::to_string(std::llround(down)) + "}}\n";
	}

	http::Response history(std::string_view query)
	{
		auto mac = EtherAddr::parse(query_value(query, "mac"));
		auto level = parse_level(query_value(query, "by"));
		if (!mac || !level)
			return http::error_response(400);
		if (!store_) {
			auto db = Db::open(db_path_, Db::Mode::read_only);
			if (db)
				if (auto s = Store::open(std::move(*db), Db::Mode::read_only))
					store_.emplace(std::move(*s));
		}
		std::string out = "{\"mac\": \"" + mac->str() + "\", \"by\": \"" +
				  std::string(level_name(*level)) + "\", \"points\": [";
		if (store_) {
			Query q;
			q.level = *level;
			q.mac = mac;
			auto buckets = store_->query(q);
			if (!buckets) {
				store_.reset(); /* opened again at the next request */
				return http::error_response(503);
			}
			for (std::size_t i = 0; i < buckets->size(); i++) {
				const Bucket &b = (*buckets)[i];
				out += (i ? ",\n  " : "\n  ");
				out += "{\"start\": " + std::to_string(b.start) +
				       ", \"up_bytes\": " + std::to_string(b.c.up_bytes) +
				       ", \"down_bytes\": " + std::to_string(b.c.down_bytes) +
				       ", \"up6_bytes\": " + std::to_string(b.c.up6_bytes) +
				       ", \"down6_bytes\": " + std::to_string(b.c.down6_bytes) + "}";
			}
			if (!buckets->empty())
				out += "\n";
		}
		return json(out + "]}\n");
	}

	ProcDir proc_;
	std::string db_path_;
	NameSources sources_;
	StationNames names_;
	std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<Station>>> reads_;
	std::vector<StationRate> rates_;
	std::optional<Store> store_;
};

} // namespace

int serve_command(const CommandArgs &args, Console &con)
{
	if (!args.positional.empty())
		return usage_error(con, "serve takes no arguments");
	std::string listen = args.get("listen").value_or(std::string(default_listen));
	auto ep = http::parse_endpoint(listen);
	if (!ep)
		return usage_error(con, "--listen: " + ep.error());
	auto server = http::Server::listen(*ep);
	if (!server)
		return run_failure(con, server.error());
	Site site(ProcDir(args.proc), args.get("db").value_or(std::string(default_live_db)),
		  name_sources(args.config, args.get("leases")));
	running = &*server;
	std::signal(SIGTERM, on_stop);
	std::signal(SIGINT, on_stop);
	con.err << "hostmeterctl: serving http://" << server->endpoint().to_string() << "/\n"
		<< std::flush;
	auto st = server->run([&](const http::Request &r) { return site.handle(r); },
			      [&] { site.tick(); }, rate_interval);
	running = nullptr;
	if (!st)
		return run_failure(con, st.error());
	return exit_ok;
}

} // namespace hmctl
