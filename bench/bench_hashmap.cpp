// The hash map against std::unordered_map on the flow-table workload:
// 60-byte records keyed by their first 13 bytes, initial capacity 51200,
// SipHash with the flow table's seeds, about 30k live flows while new flows
// arrive, old ones age out and packets look theirs up.
#include "hashmap.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Both the hash and the comparison read only the first 13 bytes of a record, which is the key.
constexpr size_t k_key_len = 13;
// Passed to hashmap_new and to reserve, so both maps start at the same size, with 30000 live flows
// below it.
constexpr size_t k_cap = 51200;
// The same seeds go to hashmap_new and SipKeyHash, so both maps get identical hash values.
constexpr uint64_t k_seed0 = 0x1234, k_seed1 = 0xABCD;
constexpr size_t k_live = 30000;
// Indices are taken modulo 65536, so after 65536 steps the same flows are inserted again; by then
// they have been deleted.
constexpr size_t k_pool = 1 << 16; // keys cycled through the live window
// With one insert and one delete, each step counts 2 + 8 = 10 operations.
constexpr size_t k_lookups_per_step = 8;

#pragma pack(push, 1)
// Packed to exactly 60 bytes with key at offset 0, so flow_hash and flow_cmp, which get the whole
// record, see the key first.
struct Flow {
    uint8_t key[k_key_len]; // addresses, ports, protocol
    uint8_t state;
    uint8_t flags;
    uint8_t pad;
    uint32_t times[3];
    uint8_t rest[32];
};
#pragma pack(pop)
static_assert(sizeof(Flow) == 60);

using Key = std::array<uint8_t, k_key_len>;

// For std::unordered_map; it hashes the same 13 bytes as flow_hash, and the map then reduces the
// value to its own bucket count.
struct SipKeyHash {
    size_t operator()(const Key &k) const { return hashmap_sip(k.data(), k.size(), k_seed0, k_seed1); }
};

uint64_t flow_hash(const void *item, uint64_t s0, uint64_t s1)
{
    return hashmap_sip(item, k_key_len, s0, s1);
}

// Returns 0 when the keys match; the third argument is not used.
int flow_cmp(const void *a, const void *b, void *)
{
    return memcmp(a, b, k_key_len);
}

struct Workload {
    std::vector<Flow> flows;   // k_pool flows, the live window slides over them
    std::vector<Flow> absent;  // never inserted
    std::vector<uint32_t> pick; // random numbers for lookups
    Workload()
    {
        // Fixed seed, so every run and both maps see the same keys and lookup sequence.
        std::mt19937_64 rng(42);
        auto fill = [&](Flow &f) {
            for (auto &b : f.key)
                b = static_cast<uint8_t>(rng());
            f.state = 1;
            f.flags = 0;
            f.pad = 0;
            for (auto &t : f.times)
                t = static_cast<uint32_t>(rng());
            memset(f.rest, 0, sizeof(f.rest));
        };
        flows.resize(k_pool);
        for (auto &f : flows)
            fill(f);
        absent.resize(4096);
        for (auto &f : absent)
            fill(f);
        // 65536 entries, read as r & 0xFFFF, so the sequence repeats after that many draws.
        pick.resize(1 << 16);
        for (auto &p : pick)
            p = static_cast<uint32_t>(rng());
    }
    // Copies the key into a std::array to act as the unordered_map key.
    static Key key_of(const Flow &f)
    {
        Key k;
        memcpy(k.data(), f.key, k_key_len);
        return k;
    }
};

const Workload &workload()
{
    static Workload w;
    return w;
}

// One step: a new flow, an aged-out flow, and packets of live flows (one
// in eight for a flow that is not there).
void BM_FlowMix_Hashmap(benchmark::State &state)
{
    const Workload &w = workload();
    hashmap *map = hashmap_new(sizeof(Flow), k_cap, k_seed0, k_seed1, flow_hash, flow_cmp, nullptr, nullptr);
    // The live window is [lo, hi) in pool indices and starts as [0, 30000).
    size_t lo = 0, hi = 0;
    for (; hi < k_live; ++hi)
        hashmap_set(map, &w.flows[hi]);
    size_t r = 0;
    for (auto _ : state) {
        // Inserting flows[hi] and deleting flows[lo] in each step keeps the count at 30000 and hi
        // - lo at 30000.
        hashmap_set(map, &w.flows[hi++ % k_pool]);
        benchmark::DoNotOptimize(hashmap_delete(map, &w.flows[lo++ % k_pool]));
        for (size_t i = 0; i < k_lookups_per_step; ++i) {
            uint32_t p = w.pick[r++ & 0xFFFF];
            // The eighth lookup (i == 7) goes to the absent pool. The others land in [lo, hi): for
            // example lo = 65530 and p % 30000 = 10 give 65540 % 65536 = 4, a live index after
            // wraparound.
            const Flow *q = (i == 7) ? &w.absent[p % w.absent.size()] : &w.flows[(lo + p % k_live) % k_pool];
            benchmark::DoNotOptimize(hashmap_get(map, q));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (2 + k_lookups_per_step));
    // Reports the final count, which should be 30000 if every insert and delete took effect.
    state.counters["live"] = static_cast<double>(hashmap_count(map));
    hashmap_free(map);
}

// The same sequence of inserts, deletes and lookups on std::unordered_map, with keys copied out of
// the records.
void BM_FlowMix_Unordered(benchmark::State &state)
{
    const Workload &w = workload();
    std::unordered_map<Key, Flow, SipKeyHash> map;
    map.reserve(k_cap);
    size_t lo = 0, hi = 0;
    for (; hi < k_live; ++hi)
        map[Workload::key_of(w.flows[hi])] = w.flows[hi];
    size_t r = 0;
    for (auto _ : state) {
        const Flow &nf = w.flows[hi++ % k_pool];
        map.insert_or_assign(Workload::key_of(nf), nf);
        benchmark::DoNotOptimize(map.erase(Workload::key_of(w.flows[lo++ % k_pool])));
        for (size_t i = 0; i < k_lookups_per_step; ++i) {
            uint32_t p = w.pick[r++ & 0xFFFF];
            const Flow *q = (i == 7) ? &w.absent[p % w.absent.size()] : &w.flows[(lo + p % k_live) % k_pool];
            auto it = map.find(Workload::key_of(*q));
            benchmark::DoNotOptimize(it == map.end() ? nullptr : &it->second);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (2 + k_lookups_per_step));
    state.counters["live"] = static_cast<double>(map.size());
}

// Lookups alone, hits or misses, at 30k live flows.
void BM_Lookup_Hashmap(benchmark::State &state)
{
    const Workload &w = workload();
    // Arg 1 looks up the live flows 0 to 29999; Arg 0 looks up keys from the absent pool.
    const bool hit = state.range(0) != 0;
    hashmap *map = hashmap_new(sizeof(Flow), k_cap, k_seed0, k_seed1, flow_hash, flow_cmp, nullptr, nullptr);
    for (size_t i = 0; i < k_live; ++i)
        hashmap_set(map, &w.flows[i]);
    size_t r = 0;
    for (auto _ : state) {
        uint32_t p = w.pick[r++ & 0xFFFF];
        const Flow *q = hit ? &w.flows[p % k_live] : &w.absent[p % w.absent.size()];
        benchmark::DoNotOptimize(hashmap_get(map, q));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    hashmap_free(map);
}

void BM_Lookup_Unordered(benchmark::State &state)
{
    const Workload &w = workload();
    const bool hit = state.range(0) != 0;
    std::unordered_map<Key, Flow, SipKeyHash> map;
    map.reserve(k_cap);
    for (size_t i = 0; i < k_live; ++i)
        map[Workload::key_of(w.flows[i])] = w.flows[i];
    size_t r = 0;
    for (auto _ : state) {
        uint32_t p = w.pick[r++ & 0xFFFF];
        const Flow *q = hit ? &w.flows[p % k_live] : &w.absent[p % w.absent.size()];
        auto it = map.find(Workload::key_of(*q));
        benchmark::DoNotOptimize(it == map.end() ? nullptr : &it->second);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The hash alone, on one flow key.
void BM_Sip13(benchmark::State &state)
{
    const Workload &w = workload();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(hashmap_sip(w.flows[i++ & 0xFFFF].key, k_key_len, k_seed0, k_seed1));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_FlowMix_Hashmap);
BENCHMARK(BM_FlowMix_Unordered);
// ArgName labels the runs hit:1 and hit:0.
BENCHMARK(BM_Lookup_Hashmap)->ArgName("hit")->Arg(1)->Arg(0);
BENCHMARK(BM_Lookup_Unordered)->ArgName("hit")->Arg(1)->Arg(0);
BENCHMARK(BM_Sip13);
