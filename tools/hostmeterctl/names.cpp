// SPDX-License-Identifier: GPL-2.0
#include "names.h"

#include <sstream>

#include "config.h"
#include "hostmeter_addr.h"
#include "procfs.h"

namespace hmctl {
namespace {

void put_name(Names &names, const EtherAddr &mac, const std::string &name)
{
	if (!name.empty() && name != "*" && name != "-" && !bad_label(name))
		names[mac] = name;
}

std::optional<std::uint8_t> hex_byte(std::string_view two)
{
	int hi = hm_addr::hex_value(two[0]), lo = hm_addr::hex_value(two[1]);
	if (hi < 0 || lo < 0)
		return std::nullopt;
	return static_cast<std::uint8_t>(hi << 4 | lo);
}

/* The Ethernet address in a DUID of link-layer kind (DUID-LLT, DUID-LL), as hex digits. */
std::optional<EtherAddr> duid_mac(std::string_view hex)
{
	std::size_t at;
	if (hex.size() == 28 && hex.starts_with("00010001"))
		at = 16; /* type, hardware type, 4 bytes of time */
	else if (hex.size() == 20 && hex.starts_with("00030001"))
		at = 8;
	else if (hex.size() == 12)
		at = 0; /* a DHCPv4 lease of odhcpd's: the address itself */
	else
		return std::nullopt;
	EtherAddr::Bytes b;
	for (std::size_t i = 0; i < 6; i++) {
		auto v = hex_byte(hex.substr(at + 2 * i, 2));
		if (!v)
			return std::nullopt;
		b[i] = *v;
	}
	return EtherAddr(b);
}

/* dhcp's host sections, and where odhcpd keeps its leases. */
void from_dhcp(const std::string &path, Names &names, std::string &odhcpd)
{
	auto text = read_file(path);
	if (!text)
		return;
	auto file = ConfigFile::parse(*text, path);
	if (!file)
		return;
	for (const ConfigSection &s : file->sections()) {
		if (s.type == "odhcpd") {
			for (const ConfigOption &o : s.options)
				if (o.key == "leasefile" && !o.value.empty())
					odhcpd = o.value;
			continue;
		}
		if (s.type != "host")
			continue;
		std::string name;
		std::vector<EtherAddr> macs;
		for (const ConfigOption &o : s.options) {
			if (o.key == "name")
				name = o.value;
			if (o.key != "mac")
				continue;
			/* One address, or several apart (option mac 'a b', list mac). */
			std::istringstream words(o.value);
			std::string w;
			while (words >> w)
				if (auto m = EtherAddr::parse(w))
					macs.push_back(*m);
		}
		for (const EtherAddr &m : macs)
			put_name(names, m, name);
	}
}

} // namespace

Names parse_ethers(std::string_view text)
{
	Names names;
	std::istringstream in{std::string(text)};
	std::string line;
	while (std::getline(in, line)) {
		line = line.substr(0, line.find('#'));
		std::istringstream fields(line);
		std::string mac, name;
		if (!(fields >> mac >> name))
			continue;
		/* The second field may be an address instead of a name. */
		if (Ipv4Addr::parse(name))
			continue;
		if (auto m = EtherAddr::parse(mac))
			put_name(names, *m, name);
	}
	return names;
}

Names parse_odhcpd(std::string_view text)
{
	/* "# IFACE DUID IAID HOSTNAME VALID ..." a lease; the rest are hosts lines. */
	Names names;
	std::istringstream in{std::string(text)};
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string hash, iface, duid, iaid, name;
		if (!(fields >> hash >> iface >> duid >> iaid >> name) || hash != "#")
			continue;
		if (auto m = duid_mac(duid))
			put_name(names, *m, name);
	}
	return names;
}

NameSources name_sources(const std::string &config, const std::optional<std::string> &leases)
{
	NameSources s;
	s.config = config;
	/* The platform's dnsmasq keeps them in one place (set at build time). */
	s.leases = {leases ? *leases : std::string(default_leases)};
	return s;
}

StationNames read_names(const NameSources &sources)
{
	/* From the last in order to the first, each overwriting what came before. */
	Names dhcp;
	std::string odhcpd = sources.odhcpd;
	from_dhcp(sources.dhcp, dhcp, odhcpd);

	StationNames out;
	Names &names = out.names;
	if (auto text = read_file(odhcpd))
		names = parse_odhcpd(*text);
	for (auto it = sources.leases.rbegin(); it != sources.leases.rend(); ++it)
		for (auto &[mac, name] : read_leases(*it))
			names[mac] = name;
	if (auto text = read_file(sources.ethers))
		for (auto &[mac, name] : parse_ethers(*text))
			names[mac] = name;
	for (auto &[mac, name] : dhcp)
		names[mac] = name;
	/* A configuration that does not parse gives no names; its writers say why. */
	if (auto file = load_config(sources.config))
		for (const StationConfig &s : file->stations()) {
			if (!s.name.empty())
				names[s.mac] = s.name;
			if (!s.group.empty())
				out.groups[s.mac] = s.group;
		}
	return out;
}

} // namespace hmctl
