// SPDX-License-Identifier: GPL-2.0
//
// The packet hook on a known station's upload and download, and the deny
// gate in front of it, each against the same packet through a hook that
// only returns its verdict: the view is built and the hook dispatched
// alike, so the ratio is what the module adds to the forwarding path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ratio.h"
#include "world.h"

namespace {

unsigned int empty_hook(void *, const hm_packet *pkt)
{
	benchmark::DoNotOptimize(pkt);
	return HM_NF_ACCEPT;
}

const hm_nf_hook_ops empty_ops = {
	.hook = empty_hook,
	.priv = nullptr,
	.pf = HM_NFPROTO_IPV4,
	.hooknum = HM_NF_INET_FORWARD,
	.priority = HM_NF_IP_PRI_FIRST,
};

// The module stays loaded (its tables, thread and files as in the cases),
// but the empty hook takes the place of its own for the guard's scope.
class EmptyHookInstead {
public:
	EmptyHookInstead()
	{
		hm_nf_unregister_hook(&nfho);
		hm_nf_register_hook(&empty_ops);
	}
	~EmptyHookInstead()
	{
		hm_nf_unregister_hook(&empty_ops);
		hm_nf_register_hook(&nfho);
	}
	EmptyHookInstead(const EmptyHookInstead &) = delete;
	EmptyHookInstead &operator=(const EmptyHookInstead &) = delete;
};

void forward_loop(benchmark::State &state, const sim::Packet &pkt, unsigned want)
{
	for (auto _ : state) {
		const unsigned verdict = sim::forward(pkt);
		benchmark::DoNotOptimize(verdict);
	}
	if (sim::forward(pkt) != want)
		state.SkipWithError("unexpected verdict");
	bench::check_bugs("forward");
}

// Station 0 is the oldest record of its chain: at 4,000 stations its
// lookup walks 16 records.
void BM_hook_upload(benchmark::State &state)
{
	bench::World world(static_cast<unsigned>(state.range(0)));
	const sim::Packet pkt = bench::upload_of(0);
	forward_loop(state, pkt, HM_NF_ACCEPT);
}

void BM_hook_download(benchmark::State &state)
{
	bench::World world(static_cast<unsigned>(state.range(0)));
	const sim::Packet pkt = bench::download_to(0);
	forward_loop(state, pkt, HM_NF_ACCEPT);
}

void BM_empty_hook_upload(benchmark::State &state)
{
	bench::World world(1);
	EmptyHookInstead instead;
	forward_loop(state, bench::upload_of(0), HM_NF_ACCEPT);
}

void BM_empty_hook_download(benchmark::State &state)
{
	bench::World world(1);
	EmptyHookInstead instead;
	forward_loop(state, bench::download_to(0), HM_NF_ACCEPT);
}

BENCHMARK(BM_hook_upload)->Arg(1)->Arg(100)->Arg(4000)->Apply(bench::repeated);
BENCHMARK(BM_hook_download)->Arg(1)->Arg(100)->Arg(4000)->Apply(bench::repeated);
BENCHMARK(BM_empty_hook_upload)->Apply(bench::repeated);
BENCHMARK(BM_empty_hook_download)->Apply(bench::repeated);
RegisterRatio upload_1("BM_hook_upload/1", "BM_empty_hook_upload");
RegisterRatio upload_100("BM_hook_upload/100", "BM_empty_hook_upload");
RegisterRatio upload_4000("BM_hook_upload/4000", "BM_empty_hook_upload");
RegisterRatio download_1("BM_hook_download/1", "BM_empty_hook_download");
RegisterRatio download_100("BM_hook_download/100", "BM_empty_hook_download");
RegisterRatio download_4000("BM_hook_download/4000", "BM_empty_hook_download");

// An upload of a station that is not denied, with the deny table empty
// (one relaxed read decides) or holding 1,000 addresses spread over its
// 256 chains: the station's chain holds 4 of them, all compared.
void BM_deny_gate(benchmark::State &state)
{
	bench::World world(1);
	const auto entries = static_cast<unsigned>(state.range(0));
	for (unsigned i = 0; i < entries; ++i) {
		const sim::Mac m = bench::station_mac(i, 0x0d);
		if (deny_mac_add(EtherAddr::from(m.data())) != deny_result::added) {
			state.SkipWithError("deny entry not added");
			return;
		}
	}
	forward_loop(state, bench::upload_of(0), HM_NF_ACCEPT);
}

BENCHMARK(BM_deny_gate)->Arg(0)->Arg(1000)->Apply(bench::repeated);

// An upload with allowances set: 100 pools of 20 members each, the
// station one of them (its pool charged under the lock already held),
// against the same hook with none (one relaxed read more each).
void BM_allowance_upload(benchmark::State &state)
{
	bench::World world(100);
	const bool member = state.range(0) != 0;
	for (unsigned p = 0; member && p < 100; ++p) {
		const std::string id = std::to_string(p);
		if (sim::write("/proc/hostmeter_allowance", "pool " + id + " 4611686018427387904") < 0) {
			state.SkipWithError("pool not set");
			return;
		}
		for (unsigned m = 0; m < 20; ++m) {
			const sim::Mac a = bench::station_mac(p * 20 + m);
			char text[64];
			std::snprintf(text, sizeof(text), "member %02X%02X%02X%02X%02X%02X %s", a[0],
				      a[1], a[2], a[3], a[4], a[5], id.c_str());
			if (sim::write("/proc/hostmeter_allowance", text) < 0) {
				state.SkipWithError("member not added");
				return;
			}
		}
	}
	forward_loop(state, bench::upload_of(0), HM_NF_ACCEPT);
}

BENCHMARK(BM_allowance_upload)->Arg(0)->Arg(1)->Apply(bench::repeated);
RegisterRatio allowance_none("BM_allowance_upload/0", "BM_hook_upload/100");
RegisterRatio allowance_member("BM_allowance_upload/1", "BM_allowance_upload/0");
RegisterRatio deny_0("BM_deny_gate/0", "BM_empty_hook_upload");
RegisterRatio deny_1000("BM_deny_gate/1000", "BM_deny_gate/0");

// Address k of a family whose six bytes XOR to the same value as
// station 0's: 02:0a:00:HI:LO:X, all in station 0's XOR chain.
sim::Mac aimed_at_station_0(unsigned k)
{
	const sim::Mac s0 = bench::station_mac(0);
	const std::uint8_t chain = s0[0] ^ s0[1] ^ s0[2] ^ s0[3] ^ s0[4] ^ s0[5];
	const auto hi = static_cast<std::uint8_t>(k >> 8);
	const auto lo = static_cast<std::uint8_t>(k);
	return sim::Mac{0x02, 0x0a, 0, hi, lo, static_cast<std::uint8_t>(chain ^ 0x02 ^ 0x0a ^ hi ^ lo)};
}

// The table at its bound, every record in station 0's XOR chain and
// station 0 the oldest: what a host that aims its addresses makes of it.
class AimedWorld : public bench::World {
public:
	AimedWorld() : World(1)
	{
		sim::Packet p = bench::upload_of(0);
		for (unsigned k = 1; station_count < station_limit; ++k) {
			p.src = aimed_at_station_0(k);
			sim::forward(p);
		}
		quiet();
	}
};

void BM_hook_upload_aimed(benchmark::State &state)
{
	AimedWorld world;
	forward_loop(state, bench::upload_of(0), HM_NF_ACCEPT);
}

void BM_hook_download_aimed(benchmark::State &state)
{
	AimedWorld world;
	forward_loop(state, bench::download_to(0), HM_NF_ACCEPT);
}

BENCHMARK(BM_hook_upload_aimed)->Apply(bench::repeated);
BENCHMARK(BM_hook_download_aimed)->Apply(bench::repeated);
RegisterRatio upload_aimed("BM_hook_upload_aimed", "BM_hook_upload/1");
RegisterRatio download_aimed("BM_hook_download_aimed", "BM_hook_download/1");

// The deny gate for a station that is not denied, when root has denied
// `entries` addresses that share its XOR chain (say, those a sprayer
// used): every packet of the station compares them all.
void BM_deny_gate_aimed(benchmark::State &state)
{
	bench::World world(1);
	const auto entries = static_cast<unsigned>(state.range(0));
	for (unsigned k = 1; k <= entries; ++k)
		if (deny_mac_add(EtherAddr::from(aimed_at_station_0(k).data())) !=
		    deny_result::added) {
			state.SkipWithError("deny entry not added");
			return;
		}
	forward_loop(state, bench::upload_of(0), HM_NF_ACCEPT);
}

BENCHMARK(BM_deny_gate_aimed)->Arg(1000)->Arg(8000)->Apply(bench::repeated);
RegisterRatio deny_aimed_1000("BM_deny_gate_aimed/1000", "BM_deny_gate/1000");
RegisterRatio deny_aimed_8000("BM_deny_gate_aimed/8000", "BM_deny_gate/1000");

} // namespace
