// SPDX-License-Identifier: GPL-2.0
#include "quota_view.h"

#include "json.h"

namespace hmctl {
namespace {

/* used / allowed against other's, without the overflow of a product. */
bool fuller(const QuotaView &a, const QuotaView &b)
{
	const auto share = [](const QuotaView &q) {
		return q.allowed ? static_cast<long double>(q.used) / static_cast<long double>(q.allowed)
				 : static_cast<long double>(q.used ? 1 : 0);
	};
	return share(a) > share(b);
}

std::string use_since_json(const UseSince &u)
{
	return "{\"up_bytes\": " + std::to_string(u.up_bytes) +
	       ", \"down_bytes\": " + std::to_string(u.down_bytes) + "}";
}

} // namespace

std::string_view quota_level_name(QuotaLevel level)
{
	switch (level) {
	case QuotaLevel::warned:
		return "warned";
	case QuotaLevel::exceeded:
		return "exceeded";
	case QuotaLevel::blocked:
		return "blocked";
	case QuotaLevel::ok:
		break;
	}
	return "ok";
}

std::map<EtherAddr, std::size_t> worst_quotas(const std::vector<QuotaView> &quotas)
{
	std::map<EtherAddr, std::size_t> worst;
	for (std::size_t i = 0; i < quotas.size(); i++)
		for (const EtherAddr &m : quotas[i].members) {
			auto [it, made] = worst.try_emplace(m, i);
			if (made)
				continue;
			const QuotaView &was = quotas[it->second], &q = quotas[i];
			if (q.state > was.state || (q.state == was.state && fuller(q, was)))
				it->second = i;
		}
	return worst;
}

std::string quota_json(const QuotaView *q)
{
	if (!q)
		return {};
	return ", \"quota\": {\"target\": " + json_string(q->target) + ", \"state\": \"" +
	       std::string(quota_level_name(q->state)) + "\", \"used\": " + std::to_string(q->used) +
	       ", \"limit\": " + std::to_string(q->limit) + ", \"allowed\": " + std::to_string(q->allowed) +
	       ", \"period_end\": " + (q->period_end ? std::to_string(q->period_end) : "null") + "}";
}

std::string use_json(const Views &views, const EtherAddr &mac)
{
	auto it = views.use.find(mac);
	if (it == views.use.end())
		return {};
	return ", \"today\": " + use_since_json(it->second.today) +
	       ", \"month\": " + use_since_json(it->second.month);
}

} // namespace hmctl
