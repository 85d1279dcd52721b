// SPDX-License-Identifier: GPL-2.0
#include "offload.h"

#include <charconv>

namespace hmctl {

std::optional<OffloadStatus> parse_offload(std::string_view text)
{
	OffloadStatus s;
	unsigned seen = 0;
	while (!text.empty()) {
		const std::size_t nl = text.find('\n');
		if (nl == text.npos)
			return std::nullopt;
		std::string_view line = text.substr(0, nl);
		text.remove_prefix(nl + 1);
		const std::size_t sp = line.find(' ');
		if (sp == line.npos)
			return std::nullopt;
		std::string_view key = line.substr(0, sp), digits = line.substr(sp + 1);
		std::uint64_t v = 0;
		auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
		if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
			return std::nullopt;
		if (key == "tracked") {
			s.tracked = v;
			seen |= 1;
		} else if (key == "unattributed") {
			s.unattributed = v;
			seen |= 2;
		} else if (key == "limit") {
			s.limit = v;
			seen |= 4;
		}
		/* Other keys are a later module's: ignored. */
	}
	if (seen != 7)
		return std::nullopt;
	return s;
}

std::optional<OffloadStatus> read_offload(const ProcDir &proc)
{
	auto text = read_file(proc.offload());
	if (!text)
		return std::nullopt;
	return parse_offload(*text);
}

std::string offload_warning(const OffloadStatus &s)
{
	if (s.unattributed == 0)
		return "";
	return "hostmeterctl: warning: " + std::to_string(s.unattributed) +
	       " offloaded flows are not counted (see the kernel log; the flowtable needs its"
	       " counter flag and net.netfilter.nf_conntrack_acct=1)\n";
}

std::string format_offload_metrics(const std::optional<OffloadStatus> &s)
{
	if (!s)
		return "";
	return "# HELP hostmeter_offload_flows Offloaded flows the module counts.\n"
	       "# TYPE hostmeter_offload_flows gauge\n"
	       "hostmeter_offload_flows " + std::to_string(s->tracked) + "\n"
	       "# HELP hostmeter_offload_flows_unattributed Offloaded flows counted for no station.\n"
	       "# TYPE hostmeter_offload_flows_unattributed gauge\n"
	       "hostmeter_offload_flows_unattributed " + std::to_string(s->unattributed) + "\n";
}

} // namespace hmctl
