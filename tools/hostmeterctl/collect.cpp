// SPDX-License-Identifier: GPL-2.0
#include "collect.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/netlink.h>
#include <optional>
#include <vector>
#include <unistd.h>

#include "cli.h"
#include "events.h"
#include "fd.h"
#include "listen.h"

namespace hmctl {
namespace {

bool exists(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0;
}

Status make_parent(const std::string &path)
{
	auto slash = path.rfind('/');
	if (slash == path.npos || slash == 0)
		return ok();
	std::string dir = path.substr(0, slash);
	if (exists(dir))
		return ok();
	if (auto st = make_parent(dir); !st)
		return st;
	if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
		return Failure{dir + ": cannot make the directory: " + std::strerror(errno)};
	return ok();
}

/*
 * The offline events queued on fd since the last call; none lost as far as
 * we know. True when a pool was used up: its members' blocks are to be
 * remembered now, not at the next read.
 */
bool take_events(int fd, const std::string &dev, Collector &c, std::ostream &log)
{
	bool used_up = false;
	std::vector<std::uint8_t> buf(64 * 1024);
	for (;;) {
		const LinkMessage m = receive_link_message(fd, buf, MSG_DONTWAIT);
		if (m.len < 0) {
			if (errno == EINTR)
				continue;
			if (errno == ENOBUFS) {
				log << "hostmeterctl: station events were lost (receive buffer overrun)\n";
				continue;
			}
			return used_up; /* EAGAIN: all taken */
		}
		if (m.truncated || !m.from_kernel)
			continue;
		const ssize_t n = m.len;
		Bytes datagram(buf.data(), static_cast<std::size_t>(n));
		for (const StationEvent &e : decode_netlink(datagram, dev))
			if (e.code == StationEventCode::offline)
				c.station_gone(e.mac);
			else if (e.code == StationEventCode::used_up)
				used_up = true;
	}
}

} // namespace

Result<Collector> Collector::start(const CollectOptions &opts, Clock &clock, std::ostream &log)
{
	for (const std::string *p : {&opts.live, &opts.stored})
		if (auto st = make_parent(*p); !st)
			return Failure{st.error()};
	bool fresh = !exists(opts.live);
	auto db = Db::open(opts.live);
	if (!db)
		return Failure{db.error()};
	if (fresh && exists(opts.stored)) {
		if (auto st = db->restore_from(opts.stored); !st)
			return Failure{st.error()};
		log << "hostmeterctl: restored " << opts.live << " from " << opts.stored << '\n';
	}
	/*
	 * Readers (history, serve) never hold up the collector's writes; and the
	 * RAM copy is not synced: what survives a power cut is the stored copy.
	 */
	if (auto st = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF"); !st)
		return Failure{st.error()};
	auto history = Store::open(std::move(*db));
	if (!history)
		return Failure{history.error()};
	auto baselines = history->baselines();
	if (!baselines)
		return Failure{baselines.error()};
	/* Charges of reads whose baselines were never saved: the next read counts them again. */
	if (auto st = Ledger(history->db()).drop_pending(); !st)
		return Failure{st.error()};
	return Collector(opts, clock, log, std::move(*history), std::move(*baselines));
}

Status Collector::sample()
{
	std::time_t now = clock_->now();
	std::vector<Station> stations;
	Skipped skipped;
	bool loaded = exists(opts_.proc.mac());
	if (loaded) {
		/* With the IPv6 share where the module meters IPv6. */
		auto text = read_reports(opts_.proc);
		if (!text)
			return Failure{text.error()};
		/* One bad line costs its station this read, not every station's. */
		auto parsed = parse_reports(*text, opts_.proc, &skipped);
		if (!parsed)
			return Failure{parsed.error()};
		stations = std::move(*parsed);
	}
	skipped_lines_ += skipped.lines;
	if (skipped.lines && !skipping_)
		*log_ << "hostmeterctl: " << skipped.first << ": skipped"
		      << (skipped.lines > 1 ? " with " + std::to_string(skipped.lines - 1) + " more" : "")
		      << ", the other stations recorded (logged once until a read has no such line)\n";
	skipping_ = skipped.lines != 0;
	if (loaded_ != loaded)
		*log_ << "hostmeterctl: " << (loaded ? "reading " + opts_.proc.mac()
						     : opts_.proc.mac() + " is gone: the module is not loaded")
		      << '\n';
	loaded_ = loaded;
	auto deltas = compute_deltas(baselines_, stations, pending_.baselines(), skipped.macs);
	pending_.add(Pending::starts_of(now, opts_.month_start_day), deltas);
	/* The last quota gone (a hand edit): once more, to take out its pools and lift its blocks. */
	const bool any = load_quotas();
	if ((any || had_quotas_) && file_) {
		/* Logged when it changes, not at every read. */
		Status st = allowances(deltas, stations, now);
		std::string error = st ? "" : st.error();
		if (!error.empty() && error != quota_error_)
			*log_ << "hostmeterctl: the quotas: " << error << '\n';
		quota_error_ = error;
	}
	had_quotas_ = any;
	/* Quotas made after the first read are new ones: their first pass tells. */
	enforcer_.prime();
	if (clock_->elapsed_s() - written_ >= opts_.write_s)
		return write();
	return ok();
}

Status Collector::write()
{
	std::time_t now = clock_->now();
	if (!pending_.empty()) {
		/* Kept on failure: the next write takes it with the rest. */
		/* The ledger takes what waits with the baselines it came from. */
		Ledger ledger(store_.db());
		const Rules r = rules();
		auto fold = [&](Transaction &tx) { return ledger.fold(tx, r, now); };
		if (auto st = store_.write(pending_, baselines_, now, opts_.month_start_day, opts_.keep, fold); !st)
			return st;
		pending_.clear();
	}
	written_ = clock_->elapsed_s();
	return ok();
}

bool Collector::load_quotas()
{
	struct stat sb;
	if (::stat(opts_.config.c_str(), &sb) != 0) {
		file_.reset();
		quotas_.clear();
		config_size_ = -1;
		return false;
	}
	if (file_ && sb.st_size == config_size_ && sb.st_mtim.tv_sec == config_mtime_.tv_sec &&
	    sb.st_mtim.tv_nsec == config_mtime_.tv_nsec)
		return !quotas_.empty();
	config_size_ = sb.st_size;
	config_mtime_ = sb.st_mtim;
	auto file = load_config(opts_.config);
	auto quotas = file ? quotas_of(*file) : Result<std::vector<QuotaConfig>>(Failure{file.error()});
	if (!quotas) {
		/* The last good one stays in force: a half-edited file must not lift every block. */
		if (!config_bad_)
			*log_ << "hostmeterctl: " << quotas.error() << " (the quotas read before stay)\n";
		config_bad_ = true;
		return !quotas_.empty();
	}
	config_bad_ = false;
	file_ = std::move(*file);
	quotas_ = std::move(*quotas);
	return !quotas_.empty();
}

Rules Collector::rules() const
{
	Rules r;
	for (const QuotaConfig &q : quotas_)
		r[q.target] = q.rule;
	return r;
}

void Collector::notify(const HotplugOptions &hotplug, const QuotaNotice &n, std::ostream &log)
{
	auto env = notice_env(n);
	for (const auto &cmd : hotplug_commands(hotplug)) {
		RunOutcome o = run_limited(cmd, env, hotplug.timeout);
		if (!o.ok())
			log << "hostmeterctl: " << cmd[0] << " for " << n.action << " of " << n.mac.str() << " "
			    << describe(o, hotplug.timeout) << '\n';
	}
}

Status Collector::allowances(const std::vector<Delta> &deltas, const std::vector<Station> &stations,
			     std::time_t now)
{
	Ledger ledger(store_.db());
	/* Summed by the quota's place first: one lookup of a target per quota, not per station. */
	const QuotaTargets index(quotas_);
	std::vector<std::optional<Use>> moved(quotas_.size());
	std::vector<std::size_t> places;
	for (const Delta &d : deltas) {
		if (d.moved.down_bytes == 0 && d.moved.up_bytes == 0)
			continue;
		index.indices(d.mac, *file_, places);
		for (std::size_t i : places) {
			if (!moved[i])
				moved[i].emplace();
			*moved[i] += Use{d.moved.down_bytes, d.moved.up_bytes};
		}
	}
	Charges charges;
	for (std::size_t i = 0; i < quotas_.size(); i++)
		if (moved[i])
			charges.add(quotas_[i].target, *moved[i]);
	if (auto st = ledger.pend(charges, rules(), now); !st)
		return st;
	auto accounts = ledger.accounts_now(rules(), now);
	if (!accounts)
		return Failure{accounts.error()};
	std::vector<EtherAddr> macs;
	macs.reserve(stations.size() + file_->stations().size());
	for (const Station &s : stations)
		macs.push_back(s.mac);
	for (const StationConfig &s : file_->stations())
		macs.push_back(s.mac);
	auto statuses = quota_status(*file_, quotas_, *accounts, macs, now);
	auto reflected = ledger.reflected();
	if (!reflected)
		return Failure{reflected.error()};
	const Ledger::Reflected was = *reflected;
	Status st = enforcer_.pass(*file_, statuses, now, {}, {}, &*reflected);
	/* Written when it changed, not at every read. */
	if (*reflected != was)
		if (auto saved = ledger.save_reflected(*reflected); !saved && st)
			st = saved;
	/* The blocks it made changed the file: read it again next time, not now. */
	return st;
}

Status Collector::commit(const std::function<void()> &before_rename)
{
	if (auto st = write(); !st)
		return st;
	if (auto st = store_.db().commit_to(opts_.stored, before_rename); !st)
		return st;
	committed_ = clock_->elapsed_s();
	*log_ << "hostmeterctl: committed " << opts_.live << " to " << opts_.stored << '\n';
	return ok();
}

int run_collector(const CollectOptions &opts, std::ostream &log)
{
	SystemClock clock;
	auto c = Collector::start(opts, clock, log);
	if (!c) {
		log << "hostmeterctl: " << c.error() << '\n';
		return exit_failure;
	}
	/*
	 * A station forgotten and back between two reads may have moved more
	 * than it had: only its offline event tells. Taken before each read.
	 */
	auto events = open_link_events();
	if (!events)
		log << "hostmeterctl: no station events (" << events.error()
		    << "): a station that is forgotten and comes back between two reads with more "
		       "traffic than before counts short\n";
	auto take = [&] { return events && take_events(events->get(), opts.dev, *c, log); };
	/* The signals are taken synchronously, between samples, never inside a write. */
	sigset_t stop;
	sigemptyset(&stop);
	sigaddset(&stop, SIGTERM);
	sigaddset(&stop, SIGINT);
	sigprocmask(SIG_BLOCK, &stop, nullptr);
	UniqueFd stops(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
	if (stops.get() < 0) {
		log << "hostmeterctl: signalfd: " << std::strerror(errno) << '\n';
		return exit_failure;
	}
	log << "hostmeterctl: collecting every " << opts.sample_s << " s into " << opts.live
	    << " (written every " << opts.write_s << " s), committed to " << opts.stored << " every "
	    << opts.commit_s << " s\n"
	    << std::flush;
	using steady = std::chrono::steady_clock;
	auto next = steady::now();
	for (;;) {
		take();
		if (auto st = c->sample(); !st)
			log << "hostmeterctl: " << st.error() << '\n';
		if (c->commit_due())
			if (auto st = c->commit(); !st)
				log << "hostmeterctl: " << st.error() << '\n';
		log << std::flush;
		next += std::chrono::seconds(opts.sample_s);
		for (;;) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - steady::now());
			if (left.count() <= 0)
				break;
			pollfd fds[2] = {{stops.get(), POLLIN, 0}, {events ? events->get() : -1, POLLIN, 0}};
			const int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
			if (n < 0 && errno != EINTR) {
				log << "hostmeterctl: poll: " << std::strerror(errno) << '\n';
				return exit_failure;
			}
			signalfd_siginfo si{};
			if (n > 0 && (fds[0].revents & POLLIN) &&
			    ::read(stops.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
				const int sig = static_cast<int>(si.ssi_signo);
				take();
				if (auto st = c->sample(); !st)
					log << "hostmeterctl: " << st.error() << '\n';
				auto st = c->commit();
				if (!st)
					log << "hostmeterctl: " << st.error() << '\n';
				if (c->skipped_lines())
					log << "hostmeterctl: " << c->skipped_lines()
					    << " malformed lines of the report skipped in all\n";
				log << "hostmeterctl: stopped by signal " << sig << '\n' << std::flush;
				return st ? exit_ok : exit_failure;
			}
			/* A pool ran out: its blocks remembered at once, the reads kept to their times. */
			if (n > 0 && (fds[1].revents & POLLIN) && take() && c->has_quotas()) {
				if (auto st = c->sample(); !st)
					log << "hostmeterctl: " << st.error() << '\n';
				log << std::flush;
			}
		}
		if (steady::now() - next > std::chrono::seconds(opts.sample_s))
			next = steady::now(); /* the machine slept: no burst of samples */
	}
}

} // namespace hmctl

namespace hmctl {

int collect_command(const CommandArgs &args, Console &con)
{
	if (!args.positional.empty())
		return usage_error(con, "collect takes no arguments");
	CollectOptions opts;
	opts.proc = ProcDir(args.proc);
	/* Each number: its option, where it goes, its smallest and largest value. */
	struct Number {
		std::string_view option;
		int *value;
		std::uint64_t min, max;
		std::string_view why;
	};
	const Number numbers[] = {
		{"interval", &opts.sample_s, 1, idle_limit_s - 1,
		 ": the module forgets a station after 61 idle seconds, and a read at least "
		 "every 60 s sees its last traffic"},
		{"commit-interval", &opts.commit_s, 1, 7 * 86400, ""},
		{"write-interval", &opts.write_s, 1, 86400, ""},
		{"month-start", &opts.month_start_day, 1, 28, " (a day that every month has)"},
		{"keep-hours", &opts.keep.hours, 1, 1000000, ""},
		{"keep-days", &opts.keep.days, 1, 1000000, ""},
		{"keep-months", &opts.keep.months, 1, 100000, ""},
	};
	opts.write_s = 0;
	for (const Number &n : numbers) {
		auto text = args.get(n.option);
		if (!text)
			continue;
		auto v = parse_u64(*text);
		if (!v || *v < n.min || *v > n.max)
			return usage_error(con, "--" + std::string(n.option) + " takes " +
						std::to_string(n.min) + " to " + std::to_string(n.max) +
						", not \"" + *text + "\"" + std::string(n.why));
		*n.value = static_cast<int>(*v);
	}
	if (opts.write_s == 0)
		opts.write_s = default_write_reads * opts.sample_s;
	for (auto [option, path] : {std::pair{"db", &opts.live}, std::pair{"store", &opts.stored}})
		if (auto v = args.get(option)) {
			if (v->empty())
				return usage_error(con, "--" + std::string(option) + " needs a file name");
			*path = *v;
		}
	if (auto dev = args.get("dev")) {
		if (dev->empty())
			return usage_error(con, "--dev needs a device name");
		opts.dev = *dev;
	}
	opts.config = args.config;
	if (auto dir = args.get("hotplug-dir")) {
		if (dir->empty())
			return usage_error(con, "--hotplug-dir needs a directory");
		opts.hotplug.dir = *dir;
		opts.hotplug.dir_only = true;
	}
	if (opts.live == opts.stored)
		return usage_error(con, "--db and --store must be two files");
	return run_collector(opts, con.err);
}

} // namespace hmctl
