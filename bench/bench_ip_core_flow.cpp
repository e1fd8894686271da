// The flow table as the packet thread uses it (lookup with copy-out, store
// of a new flow, counter update by key, each under the table's mutex) on
// about 30k live flows with flows arriving and ageing out, against
// std::unordered_map behind a std::mutex doing the same work.
#include "ip_core_flow.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t k_live = 30000;
constexpr size_t k_pool = 1 << 16;
constexpr size_t k_lookups = 8;

std::vector<st_flow_info> make_flows()
{
    std::mt19937_64 rng(42);
    std::vector<st_flow_info> flows(k_pool);
    for (auto &f : flows) {
        f = st_flow_info{};
        f.local_addr = 0x0A000001;
        f.remote_addr = static_cast<uint32_t>(rng());
        f.remote_port = static_cast<uint16_t>(rng());
        f.local_port = 443;
        f.proto = 6;
    }
    return flows;
}

std::vector<uint32_t> make_picks()
{
    std::mt19937 rng(7);
    std::vector<uint32_t> p(1 << 16);
    for (auto &x : p)
        x = static_cast<uint32_t>(rng() % k_live);
    return p;
}

void BM_FlowTable(benchmark::State &state)
{
    auto flows = make_flows();
    auto picks = make_picks();
    ip_core_release();
    ip_core_init();
    for (size_t i = 0; i < k_live; ++i)
        hash_add(&flows[i]);
    size_t head = k_live, tail = 0, pick = 0;
    st_flow_info copy;
    for (auto _ : state) {
        // A new flow: miss, then store.
        st_flow_info rec = flows[head++ % k_pool];
        if (hash_find(&rec, &copy) != 0)
            hash_add(&rec);
        // Packets of live flows: lookup and count.
        for (size_t i = 0; i < k_lookups; ++i) {
            const st_flow_info &k = flows[(tail + picks[pick++ & 0xFFFF]) % k_pool];
            if (hash_find(&k, &copy) == 0)
                hash_count_packet(&k, 1, 60);
        }
        // The oldest flow ages out.
        hash_lock();
        hash_del(&flows[tail++ % k_pool]);
        hash_unlock();
    }
    state.SetItemsProcessed(state.iterations() * (k_lookups + 2));
    ip_core_release();
}
BENCHMARK(BM_FlowTable);

using Key = std::array<uint8_t, FLOW_KEY_LEN>;
struct KeyHash {
    size_t operator()(const Key &k) const
    {
        // FNV-1a: the usual cheap choice for std::unordered_map keys.
        uint64_t h = 1469598103934665603ull;
        for (uint8_t b : k)
            h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

Key key_of(const st_flow_info &f)
{
    Key k;
    memcpy(k.data(), &f, FLOW_KEY_LEN);
    return k;
}

void BM_UnorderedMap(benchmark::State &state)
{
    auto flows = make_flows();
    auto picks = make_picks();
    std::unordered_map<Key, st_flow_info, KeyHash> map;
    map.reserve(51200);
    std::mutex mu;
    for (size_t i = 0; i < k_live; ++i)
        map.emplace(key_of(flows[i]), flows[i]);
    size_t head = k_live, tail = 0, pick = 0;
    st_flow_info copy;
    for (auto _ : state) {
        st_flow_info rec = flows[head++ % k_pool];
        Key nk = key_of(rec);
        bool found;
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = map.find(nk);
            found = it != map.end();
            if (found)
                copy = it->second;
        }
        if (!found) {
            std::lock_guard<std::mutex> g(mu);
            map.insert_or_assign(nk, rec);
        }
        for (size_t i = 0; i < k_lookups; ++i) {
            Key k = key_of(flows[(tail + picks[pick++ & 0xFFFF]) % k_pool]);
            std::lock_guard<std::mutex> g(mu);
            auto it = map.find(k);
            if (it != map.end()) {
                copy = it->second;
                it->second.in_packets += 1;
                it->second.in_bytes += 60;
            }
        }
        {
            std::lock_guard<std::mutex> g(mu);
            map.erase(key_of(flows[tail++ % k_pool]));
        }
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * (k_lookups + 2));
}
BENCHMARK(BM_UnorderedMap);

} // namespace
