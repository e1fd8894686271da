// The flow table's hash seeds must be secret: peers choose the addresses
// and ports that make up the key. This program stands in for hashmap_new
// (the library calls it through the dynamic linker) to see the seeds.
#include "hashmap.h"
#include "ip_core_flow.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<uint64_t, uint64_t>> g_seeds;
// The IPv6 table stores whole records, the IPv4 one the part before the
// family.
size_t g_flow_elsize = sizeof(st_flow_info);
size_t g_flow4_elsize = offsetof(st_flow_info, family);

} // namespace

extern "C" struct hashmap *hashmap_new(size_t elsize, size_t cap, uint64_t seed0, uint64_t seed1,
                                       hashmap_hash_fn hash, hashmap_compare_fn compare,
                                       hashmap_free_fn elfree, void *udata)
{
    using fn_t = struct hashmap *(*)(size_t, size_t, uint64_t, uint64_t, hashmap_hash_fn,
                                     hashmap_compare_fn, hashmap_free_fn, void *);
    static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "hashmap_new"));
    if (elsize == g_flow_elsize || elsize == g_flow4_elsize)
        g_seeds.emplace_back(seed0, seed1);
    return real(elsize, cap, seed0, seed1, hash, compare, elfree, udata);
}

TEST(FlowTableSeeds, DrawnAtRandomForEveryTable)
{
    std::set<std::pair<uint64_t, uint64_t>> seen;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ip_core_init(), 0);
        ip_core_release();
    }
    ASSERT_EQ(g_seeds.size(), 8u) << "the flow tables are not made with hashmap_new";
    for (const auto &s : g_seeds) {
        EXPECT_FALSE(s.first == 0x1234 && s.second == 0xABCD) << "the public fixed seeds";
        EXPECT_FALSE(s.first == 0 && s.second == 0);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), g_seeds.size()) << "seeds repeat between tables";
}
