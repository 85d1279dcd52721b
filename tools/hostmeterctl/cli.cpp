// SPDX-License-Identifier: GPL-2.0
#include "cli.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "blocks.h"
#include "config.h"
#include "deny.h"
#include "format.h"
#include "hotplug.h"
#include "keeper.h"
#include "leases.h"
#include "listen.h"
#include "metrics.h"
#include "names.h"
#include "offload.h"
#include "paths.h"
#include "procfs.h"
#include "rates.h"
#include "report.h"
#include "setting.h"

namespace hmctl {
namespace {

constexpr std::string_view tool_help =
	"Usage: hostmeterctl [--proc DIR] [--config FILE] COMMAND [OPTIONS]\n"
	"\n"
	"Shows and steers the hostmeter module of this router.\n"
	"\n"
	"Commands:\n"
	"  list [--json | --csv] [--sort FIELD]  the stations and their traffic\n"
	"  deny MAC [--for DURATION]             drop the forwarded packets of a station\n"
	"  allow MAC                             let them pass again\n"
	"  denied [--json]                       the remembered blocks\n"
	"  apply                                 write the remembered blocks into the module\n"
	"  name MAC NAME | name MAC --clear      a station's name\n"
	"  group MAC GROUP | group MAC --clear   a station's group\n"
	"  setting [N]                           show or set the report setting\n"
	"  events [--json] [--dev NAME]          print station events as they come\n"
	"  events --hotplug [--hotplug-dir DIR]  and run the hotplug scripts for each\n"
	"  top [--interval S] [--once]           upload and download rates, live\n"
	"  metrics [--output FILE | --listen A]  the stations for Prometheus\n"
	"  collect [--interval S]                keep the traffic history (a daemon)\n"
	"  history [--by hour|day|month]         the traffic history, per station\n"
	"  quota [list] [--json | --csv]         the allowances, their use and state\n"
	"  quota set TARGET LIMIT [OPTIONS]      give a station, group:NAME or unknown one\n"
	"  quota bonus|unblock|reset|clear TARGET  change one for now, or remove it\n"
	"  serve [--listen ADDR:PORT]            a web page of the stations and history\n"
	"  rpcd list | rpcd call METHOD          the rpcd plugin behind the LuCI page\n"
	"  help [COMMAND]                        this text, or a command's\n"
	"\n"
	"Options:\n"
	"  --proc DIR     use DIR/mac and DIR/hostmeter_report (default /proc)\n"
	"  --config FILE  the stations' blocks, names and groups (default\n"
	"                 /etc/config/hostmeter on OpenWrt, else /etc/hostmeter/stations)\n"
	"  --help         this text; COMMAND --help tells more about COMMAND\n"
	"  --version      the version of hostmeterctl\n"
	"\n"
	"Exit status: 0 done, 1 failed, 2 wrong usage.\n";

struct OptionDef {
	std::string_view name;
	bool takes_value;
};

struct Command {
	std::string_view name;
	std::vector<OptionDef> options;
	std::string_view help;
};

const std::vector<Command> &commands()
{
	static const std::vector<Command> all = {
		{"list",
		 {{"json", false}, {"csv", false}, {"sort", true}, {"proc", true}, {"leases", true},
		  {"db", true}},
		 "Usage: hostmeterctl list [--json | --csv] [--sort FIELD] [--proc DIR]\n"
		 "\n"
		 "Lists the stations of DIR/mac in report order: address, IPv4 address,\n"
		 "upload and download (sizes in B, KiB, MiB ...), packets, connections.\n"
		 "The table and JSON add each station's name and group (see name), and\n"
		 "mark a locally administered address (a phone's private one, most\n"
		 "often): LOCAL \"yes\", \"local\": true. The CSV keeps its columns.\n"
		 "Where a quota is set, a last column QUOTA gives each station's worst\n"
		 "quota state (ok, warned, exceeded, blocked) and the target it comes\n"
		 "from unless the station's own (\"warned kids\"); JSON a \"quota\" object.\n"
		 "\n"
		 "  --json        an array of objects with the exact counters\n"
		 "  --csv         a header line and one line per station, exact counters\n"
		 "  --sort FIELD  mac, ip (ascending), up, down, up_pkts, down_pkts or conn\n"
		 "                (descending; up and down are bytes)\n"
		 "  --proc DIR    read DIR/mac (default /proc)\n"
		 "  --leases FILE names from DHCP leases (default " HOSTMETERCTL_LEASES "), in\n"
		 "                the table and JSON; the CSV keeps its columns\n"
		 "  --db FILE     the quotas' use from the collector's database (default\n"
		 "                " HOSTMETERCTL_LIVE_DB ")\n"
		 "\n"
		 "While DIR/hostmeter_offload counts offloaded flows that no station was\n"
		 "credited with, a warning says so on standard error.\n"},
		{"deny",
		 {{"proc", true}, {"for", true}},
		 "Usage: hostmeterctl deny MAC [--for DURATION] [--config FILE] [--proc DIR]\n"
		 "\n"
		 "Adds MAC to the deny list: the router drops the packets it forwards\n"
		 "from that station. MAC may be written aa:bb:cc:dd:ee:ff,\n"
		 "aa-bb-cc-dd-ee-ff, aabb.ccdd.eeff or aabbccddeeff, in either case.\n"
		 "The block is kept in the configuration, so that it holds across a\n"
		 "reload of the module and a reboot (see apply). Needs root.\n"
		 "\n"
		 "  --for DURATION  a timed block, lifted by itself after DURATION:\n"
		 "                  90s, 30m, 2h, 1d or such parts together (1d12h)\n"
		 "  --config FILE   keep it in FILE\n"
		 "  --proc DIR      write DIR/mac (default /proc)\n"},
		{"allow",
		 {{"proc", true}},
		 "Usage: hostmeterctl allow MAC [--config FILE] [--proc DIR]\n"
		 "\n"
		 "Removes MAC from the deny list and its remembered block, so its\n"
		 "packets pass again. MAC is written as for deny. Needs root.\n"
		 "\n"
		 "  --config FILE  the configuration (see hostmeterctl --help)\n"
		 "  --proc DIR     write DIR/mac (default /proc)\n"},
		{"denied",
		 {{"json", false}, {"proc", true}},
		 "Usage: hostmeterctl denied [--json] [--config FILE]\n"
		 "\n"
		 "Lists the remembered blocks in force: address, name, since when, until\n"
		 "when (\"-\": until allowed) and why. Blocks written to /proc/mac\n"
		 "directly are the module's alone and not listed.\n"
		 "\n"
		 "  --json  an array of objects; since and until in seconds since the\n"
		 "          epoch, until null for a block without end\n"},
		{"apply",
		 {{"proc", true}},
		 "Usage: hostmeterctl apply [--config FILE] [--proc DIR]\n"
		 "\n"
		 "Writes every remembered block into the loaded module and lifts the\n"
		 "timed blocks that have ended, in the configuration and the module.\n"
		 "Doing it again changes nothing; what the module holds that the\n"
		 "configuration does not is left alone. The init script and the\n"
		 "system's units run it when the module is loaded; so does events --apply.\n"
		 "Fails when the module is not loaded.\n"},
		{"name",
		 {{"clear", false}, {"proc", true}},
		 "Usage: hostmeterctl name MAC NAME | name MAC --clear [--config FILE]\n"
		 "\n"
		 "Names a station in the configuration. A name set here wins over the\n"
		 "others: OpenWrt's dhcp host sections, /etc/ethers, dnsmasq's leases\n"
		 "(/tmp/dhcp.leases, /var/lib/misc/dnsmasq.leases) and odhcpd's DHCPv6\n"
		 "leases, in that order. At most 64 bytes, no control characters.\n"
		 "\n"
		 "  --clear  remove the name set here\n"},
		{"group",
		 {{"clear", false}, {"proc", true}},
		 "Usage: hostmeterctl group MAC GROUP | group MAC --clear [--config FILE]\n"
		 "\n"
		 "Puts a station in a group (kids, guests ...), kept in the configuration\n"
		 "and shown beside its name. At most 64 bytes, no control characters.\n"
		 "\n"
		 "  --clear  take it out of its group\n"},
		{"setting",
		 {{"proc", true}},
		 "Usage: hostmeterctl setting [N] [--proc DIR]\n"
		 "\n"
		 "Without N, prints the report setting. With N (a decimal number from 0\n"
		 "to 4294967295), sets it; needs root. The module keeps the setting for\n"
		 "user space and does not act on it.\n"
		 "\n"
		 "  --proc DIR  use DIR/hostmeter_report (default /proc)\n"},
		{"events",
		 {{"json", false}, {"dev", true}, {"count", true}, {"timeout", true},
		  {"hotplug", false}, {"hotplug-dir", true}, {"script-timeout", true}, {"proc", true},
		  {"apply", false}},
		 "Usage: hostmeterctl events [--json] [--dev NAME] [--count N] [--timeout S]\n"
		 "                           [--hotplug [--hotplug-dir DIR] [--script-timeout S]]\n"
		 "                           [--apply]\n"
		 "\n"
		 "Prints a line for each station event, as it comes:\n"
		 "  2026-12-22T18:00:00 online 00:1A:2B:3C:4D:5E\n"
		 "A station is online when it first sends through the router, offline\n"
		 "when it has been silent for a minute or so and is forgotten.\n"
		 "\n"
		 "  --json       one JSON object per line\n"
		 "  --dev NAME   the bridge that carries the events (default br-lan)\n"
		 "  --count N    stop after N events\n"
		 "  --timeout S  stop after S seconds; with --count, a failure if fewer\n"
		 "               than N events came\n"
		 "\n"
		 "With --hotplug, each event also runs \"hotplug-call hostmeter\" (OpenWrt's,\n"
		 "which runs /etc/hotplug.d/hostmeter/*), or where there is no\n"
		 "/sbin/hotplug-call, each executable of /etc/hotplug.d/hostmeter in name\n"
		 "order, with ACTION=online or offline, MACADDR=00:1a:2b:3c:4d:5e and, when\n"
		 "the station is or was in DIR/mac, IPADDR=192.168.1.5 in the environment.\n"
		 "A run that fails is reported; one that runs past its time is killed\n"
		 "with its children, and reported. Either way the next event is handled.\n"
		 "\n"
		 "  --hotplug-dir DIR   run the executables of DIR, even with hotplug-call\n"
		 "  --script-timeout S  time for each run (default 30)\n"
		 "  --proc DIR          read DIR/mac for the addresses (default /proc)\n"
		 "\n"
		 "With --apply, the remembered blocks are kept in the module: applied at\n"
		 "start and within a second or two of every load of the module, and a\n"
		 "timed block is lifted when it ends (see apply).\n"},
		{"top",
		 {{"interval", true}, {"once", false}, {"json", false}, {"proc", true}, {"leases", true},
		  {"db", true}},
		 "Usage: hostmeterctl top [--interval S] [--once] [--json] [--proc DIR]\n"
		 "\n"
		 "Shows the upload and download rate of each station, computed between\n"
		 "two reads of DIR/mac S seconds apart, highest total first, redrawn in\n"
		 "place every S seconds until interrupted.\n"
		 "\n"
		 "  --interval S  seconds between reads, may be fractional (default 2)\n"
		 "  --once        print one frame (two reads S seconds apart) and exit\n"
		 "  --json        frames as JSON objects, rates in bytes per second\n"
		 "  --proc DIR    read DIR/mac (default /proc)\n"
		 "  --leases FILE names from DHCP leases (default " HOSTMETERCTL_LEASES ")\n"
		 "  --db FILE     the quotas' use from the collector's database (default\n"
		 "                " HOSTMETERCTL_LIVE_DB "); a QUOTA column as in list\n"},
		{"collect",
		 {{"interval", true}, {"commit-interval", true}, {"write-interval", true}, {"db", true},
		  {"store", true}, {"month-start", true}, {"keep-hours", true}, {"keep-days", true},
		  {"keep-months", true}, {"proc", true}, {"dev", true}, {"hotplug-dir", true}},
		 "Usage: hostmeterctl collect [--interval S] [--commit-interval S] [--db FILE]\n"
		 "                            [--store FILE] [--write-interval S] [--month-start DAY]\n"
		 "                            [--keep-hours N] [--keep-days N] [--keep-months N]\n"
		 "                            [--dev NAME] [--proc DIR] [--config FILE]\n"
		 "                            [--hotplug-dir DIR]\n"
		 "\n"
		 "Reads DIR/mac every S seconds and adds what each station moved since the\n"
		 "last read to its hourly, daily and monthly traffic. A counter that went\n"
		 "backwards (the station was forgotten and came back, the module was\n"
		 "reloaded) starts again from zero, and so does a station whose offline\n"
		 "event came. Runs until SIGTERM or SIGINT.\n"
		 "\n"
		 "The database works in RAM (--db, on tmpfs), which takes the reads every\n"
		 "write interval (readers see them then), and is copied to --store at\n"
		 "every commit interval and when stopped: written beside it, synced and\n"
		 "renamed, so a power cut loses at most one interval. When --db is not\n"
		 "there at start (after a reboot), it is restored from --store.\n"
		 "\n"
		 "With quotas in the configuration (hostmeterctl help quota), each read\n"
		 "charges them, writes what is left of each into the module (which stops\n"
		 "a station within a packet of its end), blocks the members of a used-up\n"
		 "quota, lifts those blocks at the period's reset, and runs the hotplug\n"
		 "scripts with ACTION=quota-warn, quota-exceeded or quota-reset.\n"
		 "\n"
		 "  --interval S         seconds between reads, 1 to 60 (default 20): the\n"
		 "                       module forgets a station silent for 61 seconds\n"
		 "  --commit-interval S  seconds between commits (default 10800)\n"
		 "  --write-interval S   seconds between writes of --db (default 15 reads)\n"
		 "  --db FILE            the live database (default " HOSTMETERCTL_LIVE_DB ")\n"
		 "  --store FILE         the stored copy (default /var/lib/hostmeter/history.db)\n"
		 "  --month-start DAY    first day of the accounting month, 1 to 28 (default 1)\n"
		 "  --keep-hours N       hourly buckets kept (default 168)\n"
		 "  --keep-days N        daily buckets kept (default 400)\n"
		 "  --keep-months N      monthly buckets kept (default 120)\n"
		 "  --dev NAME           the bridge that carries the events (default br-lan)\n"
		 "  --hotplug-dir DIR    the quotas' notices to DIR's scripts, not hotplug-call\n"
		 "  --proc DIR           read DIR/mac (default /proc)\n"},
		{"quota",
		 {{"json", false}, {"csv", false}, {"period", true}, {"reset-day", true}, {"reset-hour", true},
		  {"dir", true}, {"warn", true}, {"action", true}, {"for", true}, {"db", true}, {"proc", true}},
		 "Usage: hostmeterctl quota [list] [--json | --csv]\n"
		 "       hostmeterctl quota set TARGET LIMIT [--period day|week|month]\n"
		 "                  [--reset-day D] [--reset-hour H] [--dir total|down|up]\n"
		 "                  [--warn PCT[,PCT...]] [--action block|notify]\n"
		 "       hostmeterctl quota bonus TARGET BYTES\n"
		 "       hostmeterctl quota unblock TARGET [--for DURATION]\n"
		 "       hostmeterctl quota reset TARGET | quota clear TARGET\n"
		 "       (each with [--config FILE] [--db FILE] [--proc DIR])\n"
		 "\n"
		 "An allowance of bytes per period for TARGET: a station's address, group:NAME\n"
		 "(the sum of its members) or unknown (each station the configuration names\n"
		 "in no way, such as a phone's rotating address). What counts is every byte\n"
		 "the station forwards, IPv4 and IPv6, offloaded or not. The collector\n"
		 "(hostmeterctl collect) keeps the use and acts on it; with --action block\n"
		 "(the default) the module stops the members at the end and each gets a\n"
		 "remembered block (why: quota), lifted at the period's reset, or by bonus,\n"
		 "unblock, a raised limit or clear.\n"
		 "\n"
		 "  list       per quota: used, limit, bonus, state (ok, warned, exceeded,\n"
		 "             blocked), the period's start and end, dir, action, members\n"
		 "  set        makes or changes TARGET's quota; LIMIT in bytes, with k, M, G,\n"
		 "             T (powers of 1000) or KiB, MiB, GiB, TiB (of 1024)\n"
		 "  bonus      BYTES more for the current period only\n"
		 "  unblock    lets the members on though the quota is used up, for DURATION\n"
		 "             (90s, 30m, 2h, 1d12h) or to the period's end\n"
		 "  reset      the current period's use starts again from nothing\n"
		 "  clear      removes TARGET's quota and its use\n"
		 "\n"
		 "  --period P      day, week or month (default month), in local time\n"
		 "  --reset-day D   a month's day 1 to 31 (31: its last; default 1), or a\n"
		 "                  week's first day mon to sun (default mon)\n"
		 "  --reset-hour H  the hour a period starts, 0 to 23 (default 0)\n"
		 "  --dir D         what counts: total (default), down or up\n"
		 "  --warn PCTS     percents of the limit that warn, e.g. 80,95\n"
		 "  --action A      block (default) or notify (the notices alone)\n"
		 "  --json, --csv   list as JSON (times in seconds since the epoch) or CSV\n"
		 "  --db FILE       the collector's database (default " HOSTMETERCTL_LIVE_DB ")\n"
		 "  --proc DIR      the module's files (default /proc)\n"},
		{"history",
		 {{"by", true}, {"since", true}, {"until", true}, {"mac", true}, {"top", true},
		  {"json", false}, {"csv", false}, {"db", true}, {"leases", true}},
		 "Usage: hostmeterctl history [--by hour|day|month] [--since T] [--until T]\n"
		 "                            [--mac MAC] [--top N] [--json | --csv]\n"
		 "                            [--db FILE] [--leases FILE]\n"
		 "\n"
		 "Prints the traffic that collect recorded: one line per station and\n"
		 "hour, day or month, then the totals. T is a local date or time\n"
		 "(2026-12-01, 2026-12-01T18:00) or @SECONDS since the epoch.\n"
		 "\n"
		 "  --by LEVEL      hour (default), day or month\n"
		 "  --since T       buckets that start at T or later\n"
		 "  --until T       buckets that start before T\n"
		 "  --mac MAC       one station only\n"
		 "  --top N         the N stations that moved most in all, one line each\n"
		 "  --json, --csv   exact counters for scripts\n"
		 "  --db FILE       the database (default " HOSTMETERCTL_LIVE_DB ")\n"
		 "  --leases FILE   DHCP leases for names (default " HOSTMETERCTL_LEASES ")\n"},
		{"serve",
		 {{"listen", true}, {"db", true}, {"leases", true}, {"proc", true}},
		 "Usage: hostmeterctl serve [--listen ADDR:PORT] [--db FILE] [--leases FILE]\n"
		 "                          [--proc DIR]\n"
		 "\n"
		 "Serves a page of the stations with their rates, and per station a chart\n"
		 "of its hourly, daily and monthly traffic from collect's database, with\n"
		 "the JSON it is drawn from (/api/live, /api/history). Read-only.\n"
		 "\n"
		 "  --listen ADDR:PORT  where to listen (default 127.0.0.1:8080); bind a\n"
		 "                      LAN address only by choice\n"
		 "  --db FILE           the database (default " HOSTMETERCTL_LIVE_DB ")\n"
		 "  --leases FILE       DHCP leases for names (default " HOSTMETERCTL_LEASES ")\n"
		 "  --proc DIR          read DIR/mac (default /proc)\n"},
		{"rpcd",
		 {{"db", true}, {"leases", true}, {"state", true}, {"proc", true}},
		 "Usage: hostmeterctl rpcd list | rpcd call METHOD [--db FILE] [--leases FILE]\n"
		 "                                                 [--state FILE] [--proc DIR]\n"
		 "\n"
		 "An rpcd exec plugin (installed as /usr/libexec/rpcd/hostmeter): \"list\"\n"
		 "prints the methods and their arguments as JSON; \"call METHOD\" reads the\n"
		 "arguments, one JSON object, on standard input and prints one JSON object.\n"
		 "\n"
		 "  stations                 the live table, with rates since the previous call,\n"
		 "                           today's and this month's use and the worst quota\n"
		 "  history {mac, by, since, until}  a station's hours, days or months;\n"
		 "                           since and until are seconds since the epoch\n"
		 "  deny {mac}, allow {mac}  as hostmeterctl deny and allow\n"
		 "  quota                    {\"quotas\": [...]}, as quota list has them in JSON\n"
		 "  quota_set {target, limit, period, reset_day, reset_hour, dir, warn, action}\n"
		 "  quota_bonus {target, bytes}, quota_unblock {target, for},\n"
		 "  quota_reset {target}     as hostmeterctl quota set, bonus, unblock, reset\n"
		 "\n"
		 "A call that cannot be done prints {\"error\": \"...\"} and changes nothing.\n"
		 "\n"
		 "  --db FILE      collect's database (default " HOSTMETERCTL_LIVE_DB ")\n"
		 "  --leases FILE  DHCP leases for names (default " HOSTMETERCTL_LEASES ")\n"
		 "  --state FILE   the previous read, for rates (default /tmp/hostmeter/rpcd.last)\n"
		 "  --proc DIR     use DIR/mac (default /proc)\n"},
		{"metrics",
		 {{"output", true}, {"listen", true}, {"proc", true}, {"leases", true}, {"db", true}},
		 "Usage: hostmeterctl metrics [--output FILE | --listen ADDR:PORT] [--proc DIR]\n"
		 "                            [--leases FILE] [--db FILE]\n"
		 "\n"
		 "Prints the stations in Prometheus's text format: for each station\n"
		 "(label mac; the byte and packet counters also family: ipv4, ipv6) the counters\n"
		 "  hostmeter_station_transmit_bytes_total    what it sent (uploads)\n"
		 "  hostmeter_station_transmit_packets_total\n"
		 "  hostmeter_station_receive_bytes_total     what it was sent (downloads)\n"
		 "  hostmeter_station_receive_packets_total\n"
		 "and the gauge hostmeter_station_connections; hostmeter_station_info is 1\n"
		 "with the station's ip and name as labels, to join on mac; the gauge\n"
		 "hostmeter_stations counts them. Bytes are IP lengths. Per quota (label\n"
		 "target) the gauges hostmeter_quota_limit_bytes, hostmeter_quota_used_bytes,\n"
		 "hostmeter_quota_state (0 ok, 1 warned, 2 exceeded, 3 blocked) and\n"
		 "hostmeter_quota_period_end_seconds.\n"
		 "\n"
		 "  --output FILE       write FILE, replaced whole in one step (for\n"
		 "                      node_exporter's textfile collector: name it *.prom)\n"
		 "  --listen ADDR:PORT  serve them on http://ADDR:PORT/metrics until\n"
		 "                      stopped; PORT alone is 127.0.0.1:PORT, [ADDR6]:PORT\n"
		 "                      listens on IPv6, 0.0.0.0:PORT on every IPv4 address\n"
		 "  --proc DIR          read DIR/mac (default /proc)\n"
		 "  --leases FILE       DHCP leases for names (default " HOSTMETERCTL_LEASES ")\n"
		 "  --db FILE           the quotas' use (default " HOSTMETERCTL_LIVE_DB ")\n"},
	};
	return all;
}

const Command *find_command(std::string_view name)
{
	for (const Command &c : commands())
		if (c.name == name)
			return &c;
	return nullptr;
}

/* What a command line gave: options by name (flags as ""), then the rest. */
struct Parsed {
	std::map<std::string, std::string, std::less<>> options;
	std::vector<std::string_view> positional;
	bool help = false;

	bool has(std::string_view name) const { return options.find(name) != options.end(); }
	std::optional<std::string> get(std::string_view name) const
	{
		auto it = options.find(name);
		if (it == options.end())
			return std::nullopt;
		return it->second;
	}
};

Result<Parsed> parse_args(const std::vector<std::string_view> &args, std::size_t from,
			  const std::vector<OptionDef> &defs)
{
	Parsed p;
	bool options_done = false;
	for (std::size_t i = from; i < args.size(); i++) {
		std::string_view a = args[i];
		if (options_done || !a.starts_with("-") || a == "-") {
			p.positional.push_back(a);
			continue;
		}
		if (a == "--") {
			options_done = true;
			continue;
		}
		if (a == "--help" || a == "-h") {
			p.help = true;
			continue;
		}
		if (!a.starts_with("--"))
			return Failure{"unknown option " + std::string(a)};
		std::string_view name = a.substr(2);
		std::optional<std::string_view> value;
		if (auto eq = name.find('='); eq != name.npos) {
			value = name.substr(eq + 1);
			name = name.substr(0, eq);
		}
		/* Every command takes --config, as every command sees the owner's controls. */
		static constexpr OptionDef config_option{"config", true};
		const OptionDef *def = name == "config" ? &config_option : nullptr;
		for (const OptionDef &s : defs)
			if (s.name == name)
				def = &s;
		if (!def)
			return Failure{"unknown option --" + std::string(name)};
		if (def->takes_value && !value) {
			if (i + 1 == args.size())
				return Failure{"--" + std::string(name) + " needs a value"};
			value = args[++i];
		}
		if (!def->takes_value && value)
			return Failure{"--" + std::string(name) + " takes no value"};
		p.options[std::string(name)] = std::string(value.value_or(""));
	}
	return p;
}

/* Seconds as digits with an optional fraction, more than 0 and at most a day. */
std::optional<double> parse_seconds(std::string_view text)
{
	std::size_t dot = text.find('.');
	std::string_view whole = text.substr(0, dot);
	std::string_view frac = dot == text.npos ? std::string_view() : text.substr(dot + 1);
	if ((whole.empty() && frac.empty()) || (dot != text.npos && frac.empty()))
		return std::nullopt;
	for (std::string_view part : {whole, frac})
		for (char c : part)
			if (c < '0' || c > '9')
				return std::nullopt;
	if (whole.size() > 6)
		return std::nullopt;
	double v = std::stod(std::string(text));
	if (v <= 0 || v > 86400)
		return std::nullopt;
	return v;
}

class Runner {
public:
	Runner(Console &con, ProcDir proc, std::string config = {})
		: con_(con), proc_(std::move(proc)), config_(std::move(config))
	{
	}

	int list(const Parsed &p)
	{
		if (!p.positional.empty())
			return usage("list takes no arguments");
		if (p.has("json") && p.has("csv"))
			return usage("--json and --csv exclude each other");
		std::optional<SortKey> key;
		if (auto name = p.get("sort")) {
			key = parse_sort_key(*name);
			if (!key)
				return usage("--sort takes mac, ip, up, down, up_pkts, down_pkts or conn, not \"" +
					     *name + "\"");
		}
		auto stations = read_stations();
		if (!stations)
			return failure(stations.error());
		if (key)
			sort_stations(*stations, *key);
		StationNames n = read_names(name_sources(config_, p.get("leases")));
		if (p.has("json"))
			con_.out << format_json(*stations, n.names, n.groups, views(p, *stations));
		else if (p.has("csv"))
			con_.out << format_csv(*stations);
		else
			con_.out << format_table(*stations, n.names, n.groups, views(p, *stations));
		if (auto offload = read_offload(proc_))
			con_.err << offload_warning(*offload);
		return exit_ok;
	}

	int setting(const Parsed &p)
	{
		if (p.positional.size() > 1)
			return usage("setting takes at most one number");
		if (p.positional.size() == 1) {
			auto v = parse_setting_arg(p.positional[0]);
			if (!v)
				return usage("the setting is a decimal number from 0 to 4294967295, not \"" +
					     std::string(p.positional[0]) + "\"");
			if (auto st = write_once(proc_.report_setting(), setting_write(*v)); !st)
				return failure(st.error());
			return exit_ok;
		}
		auto text = read_file(proc_.report_setting());
		if (!text)
			return failure(text.error());
		auto v = parse_setting_file(*text);
		if (!v)
			return failure(proc_.report_setting() + ": " + v.error());
		con_.out << *v << '\n';
		return exit_ok;
	}

	int events(const Parsed &p)
	{
		if (!p.positional.empty())
			return usage("events takes no arguments");
		ListenOptions opts;
		opts.json = p.has("json");
		if (auto dev = p.get("dev")) {
			if (dev->empty())
				return usage("--dev needs a device name");
			opts.dev = *dev;
		}
		if (auto count = p.get("count")) {
			auto n = parse_u64(*count);
			if (!n || *n == 0)
				return usage("--count takes a number of events from 1 on");
			opts.count = *n;
		}
		if (auto timeout = p.get("timeout")) {
			auto s = parse_seconds(*timeout);
			if (!s)
				return usage("--timeout takes seconds, such as 30 or 0.5");
			opts.timeout_ms = static_cast<int>(*s * 1000);
		}
		std::optional<Hotplug> hotplug;
		if (auto st = hotplug_options(p, opts, hotplug); st != exit_ok)
			return st;
		std::optional<BlockKeeper> keeper;
		if (p.has("apply")) {
			keeper.emplace(config_, proc_, con_.err);
			opts.on_tick = [&keeper] { keeper->tick(); };
		}
		auto fd = open_link_events();
		if (!fd)
			return failure(fd.error());
		if (hotplug) {
			end_runs_on_signals();
			hotplug->learn();
		}
		con_.err << "hostmeterctl: listening for station events on " << opts.dev << '\n'
			 << std::flush;
		auto end = listen_events(fd->get(), opts, con_.out, con_.err);
		if (!end)
			return failure(end.error());
		if (*end == ListenEnd::timed_out && opts.count != 0)
			return failure("timed out before " + std::to_string(opts.count) +
				       (opts.count == 1 ? " event" : " events") + " came");
		return exit_ok;
	}

	/* --hotplug and its options: a Hotplug to run for each event. */
	int hotplug_options(const Parsed &p, ListenOptions &opts, std::optional<Hotplug> &hotplug)
	{
		if (!p.has("hotplug")) {
			if (p.has("hotplug-dir") || p.has("script-timeout"))
				return usage("--hotplug-dir and --script-timeout go with --hotplug");
			return exit_ok;
		}
		HotplugOptions h;
		if (auto dir = p.get("hotplug-dir")) {
			if (dir->empty())
				return usage("--hotplug-dir needs a directory");
			h.dir = *dir;
			h.dir_only = true;
		}
		if (auto s = p.get("script-timeout")) {
			auto v = parse_seconds(*s);
			if (!v)
				return usage("--script-timeout takes seconds, such as 30 or 0.5");
			h.timeout = std::chrono::milliseconds(static_cast<long>(*v * 1000));
		}
		hotplug.emplace(std::move(h), proc_, con_.err, name_sources(config_, std::nullopt));
		opts.on_event = [&hotplug](const StationEvent &e) { hotplug->handle(e); };
		return exit_ok;
	}

	int top(const Parsed &p)
	{
		if (!p.positional.empty())
			return usage("top takes no arguments");
		double interval = 2;
		if (auto s = p.get("interval")) {
			auto v = parse_seconds(*s);
			if (!v)
				return usage("--interval takes seconds, such as 2 or 0.5");
			interval = *v;
		}
		bool once = p.has("once");
		bool json = p.has("json");
		using clock = std::chrono::steady_clock;

		auto before = read_stations();
		if (!before)
			return failure(before.error());
		auto t0 = clock::now();
		for (bool first = true;; first = false) {
			std::this_thread::sleep_for(std::chrono::duration<double>(interval));
			auto after = read_stations();
			if (!after)
				return failure(after.error());
			auto t1 = clock::now();
			double seconds = std::chrono::duration<double>(t1 - t0).count();
			auto rates = compute_rates(*before, *after, seconds);
			StationNames n = read_names(name_sources(config_, p.get("leases")));
			const Views v = views(p, *after);
			if (json) {
				con_.out << format_top_json(rates, seconds, n.names, n.groups, v);
			} else {
				if (con_.tty && !once)
					con_.out << "\033[H\033[2J";
				else if (!once && !first)
					con_.out << '\n';
				con_.out << format_top(rates, seconds, n.names, n.groups, v);
			}
			con_.out << std::flush;
			if (once)
				return exit_ok;
			before = std::move(after);
			t0 = t1;
		}
	}

	int metrics(const Parsed &p)
	{
		if (!p.positional.empty())
			return usage("metrics takes no arguments");
		if (p.has("output") && p.has("listen"))
			return usage("--output and --listen exclude each other");
		NameSources sources = name_sources(config_, p.get("leases"));
		auto render = [this, sources, &p]() -> Result<std::string> {
			auto stations = read_stations();
			if (!stations)
				return Failure{stations.error()};
			StationNames n = read_names(sources);
			return format_metrics(*stations, n.names, n.groups) +
			       format_offload_metrics(read_offload(proc_)) +
			       format_quota_metrics(views(p, *stations));
		};
		if (auto listen = p.get("listen")) {
			auto ep = http::parse_endpoint(*listen);
			if (!ep)
				return usage(ep.error());
			auto server = http::Server::listen(*ep);
			if (!server)
				return failure(server.error());
			con_.err << "hostmeterctl: serving metrics on http://"
				 << server->endpoint().to_string() << "/metrics\n"
				 << std::flush;
			auto st = serve_until_signal(*server, [&](const http::Request &req) {
				return metrics_response(req, render);
			});
			return st ? exit_ok : failure(st.error());
		}
		auto text = render();
		if (!text)
			return failure(text.error());
		if (auto output = p.get("output")) {
			if (output->empty())
				return usage("--output needs a file name");
			auto st = write_atomically(*output, *text);
			return st ? exit_ok : failure(st.error());
		}
		con_.out << *text;
		return exit_ok;
	}

	int usage(const std::string &message)
	{
		con_.err << "hostmeterctl: " << message << "\nTry 'hostmeterctl --help'.\n";
		return exit_usage;
	}

	int failure(const std::string &message)
	{
		con_.err << "hostmeterctl: " << message << '\n';
		return exit_failure;
	}

private:
	/* The quotas' states beside the counters; one that cannot be read is said and left out. */
	Views views(const Parsed &p, const std::vector<Station> &stations, bool use = false)
	{
		std::vector<EtherAddr> macs;
		for (const Station &s : stations)
			macs.push_back(s.mac);
		auto v = read_views(config_, p.get("db").value_or(std::string(HOSTMETERCTL_LIVE_DB)), macs,
				    std::time(nullptr), use);
		if (!v) {
			con_.err << "hostmeterctl: no quota states: " << v.error() << '\n';
			return {};
		}
		return std::move(*v);
	}

	Result<std::vector<Station>> read_stations()
	{
		auto text = read_reports(proc_);
		if (!text)
			return Failure{text.error()};
		return parse_reports(*text, proc_);
	}

	Console &con_;
	ProcDir proc_;
	std::string config_;
};

} // namespace

int needs_sqlite(std::string_view command, Console &con)
{
	return run_failure(con, std::string(command) +
					": this hostmeterctl was built without SQLite, which the "
					"traffic history needs (on OpenWrt, install "
					"hostmeterctl-full; else rebuild it with libsqlite3)");
}

int run(const std::vector<std::string_view> &args, Console &con)
{
	/* Options before the command: --proc and --help. */
	std::size_t i = 0;
	std::optional<std::string> proc;
	std::optional<std::string> config;
	for (; i < args.size() && args[i].starts_with("-"); i++) {
		std::string_view a = args[i];
		if (a == "--help" || a == "-h") {
			con.out << tool_help;
			return exit_ok;
		}
		if (a == "--version") {
			con.out << "hostmeterctl " HOSTMETERCTL_VERSION "\n";
			return exit_ok;
		}
		if (a == "--proc" && i + 1 < args.size()) {
			proc = std::string(args[++i]);
		} else if (a.starts_with("--proc=")) {
			proc = std::string(a.substr(7));
		} else if (a == "--config" && i + 1 < args.size()) {
			config = std::string(args[++i]);
		} else if (a.starts_with("--config=")) {
			config = std::string(a.substr(9));
		} else {
			Runner r(con, ProcDir());
			return r.usage(a == "--proc" || a == "--config"
					       ? std::string(a) + " needs a value"
					       : "unknown option " + std::string(a));
		}
	}
	Runner plain(con, ProcDir());
	if (i == args.size())
		return plain.usage("no command given");

	std::string_view name = args[i];
	if (name == "help") {
		if (i + 1 == args.size()) {
			con.out << tool_help;
			return exit_ok;
		}
		const Command *c = find_command(args[i + 1]);
		if (!c || i + 2 != args.size())
			return plain.usage("help takes one command name");
		con.out << c->help;
		return exit_ok;
	}
	const Command *cmd = find_command(name);
	if (!cmd)
		return plain.usage("unknown command " + std::string(name));
	auto parsed = parse_args(args, i + 1, cmd->options);
	if (!parsed)
		return plain.usage(parsed.error());
	if (parsed->help) {
		con.out << cmd->help;
		return exit_ok;
	}
	if (auto p = parsed->get("proc"))
		proc = *p;
	if (proc && proc->empty())
		return plain.usage("--proc needs a directory");
	if (auto c = parsed->get("config"))
		config = *c;
	if (config && config->empty())
		return plain.usage("--config needs a file name");

	CommandArgs a{parsed->options, parsed->positional, proc.value_or("/proc"),
		      config.value_or(default_config_path())};
	if (name == "deny")
		return deny_command(a, con);
	if (name == "allow")
		return allow_command(a, con);
	if (name == "denied")
		return denied_command(a, con);
	if (name == "apply")
		return apply_command(a, con);
	if (name == "name")
		return name_command(a, con);
	if (name == "group")
		return group_command(a, con);
	if (name == "quota")
		return quota_command(a, con);
	if (name == "collect" || name == "history" || name == "serve" || name == "rpcd") {
		if (name == "rpcd")
			return rpcd_command(a, con);
		if (name == "collect")
			return collect_command(a, con);
		if (name == "history")
			return history_command(a, con);
		return serve_command(a, con);
	}

	Runner r(con, ProcDir(proc.value_or("/proc")), a.config);
	if (name == "list")
		return r.list(*parsed);
	if (name == "setting")
		return r.setting(*parsed);
	if (name == "events")
		return r.events(*parsed);
	if (name == "metrics")
		return r.metrics(*parsed);
	return r.top(*parsed);
}

} // namespace hmctl
