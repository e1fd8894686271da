/*
 * Tests the hashmap library's growth and shrink rules, return values, iteration, behaviour when
 * allocation fails, and its hash functions. Elements are packed 20-byte Elem records identified by
 * key, and the hash callbacks choose how keys spread, from SipHash to a hash equal to the key.
 * bucket_count measures the bucket array through hashmap_probe and Geometry predicts it, so tests
 * check the layout without reaching inside the map. A long random run against std::unordered_map
 * drives the map up and down, and FailAlloc makes allocations fail to show the map stays usable.
 * SipHash and MurmurHash3 outputs are compared with published values.
 */
#include "hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// 20 bytes: the bucket size rounds up to 32, so element copies must honour
// the element size rather than the bucket size.
#pragma pack(push, 1)
struct Elem {
    // key alone is hashed and compared. value and tag tell two versions of the same key apart.
    uint64_t key;
    uint64_t value;
    uint32_t tag;
};
#pragma pack(pop)
static_assert(sizeof(Elem) == 20);

// Hashes only the 8 key bytes, so value and tag never affect placement.
uint64_t sip_key(const void *item, uint64_t s0, uint64_t s1)
{
    return hashmap_sip(&static_cast<const Elem *>(item)->key, sizeof(uint64_t), s0, s1);
}

// Few distinct hashes: long clusters, many equal stored hashes with
// different keys, so compare and the Robin Hood moves really matter.
uint64_t weak_key(const void *item, uint64_t, uint64_t)
{
    // Only 7 hash values exist. With the 300 keys of the weak model case, about 43 keys share each
    // hash.
    return static_cast<const Elem *>(item)->key % 7;
}

// Hash = key: tests can put an element in the bucket they choose.
uint64_t ident_key(const void *item, uint64_t, uint64_t)
{
    return static_cast<const Elem *>(item)->key;
}

// Three-way compare of keys only; zero means the same key.
int cmp_key(const void *a, const void *b, void *)
{
    uint64_t ka = static_cast<const Elem *>(a)->key, kb = static_cast<const Elem *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

Elem make(uint64_t key, uint64_t value = 0)
{
    // tag is derived from key and value, so a wrongly copied field in any position shows up in
    // memcmp.
    return Elem{key, value, static_cast<uint32_t>(key ^ value)};
}

struct MapDeleter {
    // Frees through hashmap_free, so each test's map is released even when an ASSERT returns
    // early.
    void operator()(hashmap *m) const { hashmap_free(m); }
};
using MapPtr = std::unique_ptr<hashmap, MapDeleter>;

MapPtr new_map(size_t cap, hashmap_hash_fn hash = sip_key)
{
    // Fixed seeds make the sip layout repeat from run to run. The last two arguments leave out the
    // element free callback and the user data.
    return MapPtr(hashmap_new(sizeof(Elem), cap, 0x1234, 0xABCD, hash, cmp_key, nullptr, nullptr));
}

// Bucket count seen from outside: probe() wraps positions by the mask, so the
// smallest power of two step that lands on the same bucket is the count.
// Needs a non-empty map.
size_t bucket_count(hashmap *m)
{
    // hashmap_iter moves pos past the element it returns, so pos - 1 indexes an occupied bucket.
    size_t pos = 0;
    void *item = nullptr;
    if (!hashmap_iter(m, &pos, &item))
        return 0;
    void *at = hashmap_probe(m, pos - 1);
    // Doubles n from 1 until the probe lands on the same element. With 16 buckets, steps 1, 2, 4
    // and 8 reach other buckets and 16 wraps back to the start.
    for (uint64_t n = 1; n <= (uint64_t(1) << 40); n <<= 1)
        if (hashmap_probe(m, pos - 1 + n) == at)
            return static_cast<size_t>(n);
    // 0 if no step up to 2^40 matched.
    return 0;
}

// Bucket count expected after each operation, by the growth rules.
struct Geometry {
    // cap is the floor the map never shrinks below; n is the bucket count expected now.
    size_t cap, n;
    void on_set(size_t count_before)
    {
        // Uses the count before the set, and the model calls it before every set, replacing or
        // not. With 16 buckets, the set made at count 12 (16 * 3 / 4) doubles the array to 32.
        if (count_before >= n * 3 / 4)
            n *= 2;
    }
    void on_delete(size_t count_after)
    {
        // Halves when the count after a delete is at most a tenth of the buckets, but never below
        // cap. With 256 buckets the shrink comes at count 25 (256 / 10).
        if (n > cap && count_after <= n / 10)
            n /= 2;
    }
};

TEST(Hashmap, CapacityRounding)
{
    struct {
        size_t cap, buckets;
    } cases[] = {{0, 16}, {1, 16}, {10, 16}, {16, 16}, {17, 32}, {1000, 1024}, {4096, 4096}, {51200, 65536}};
    for (auto c : cases) {
        auto m = new_map(c.cap);
        ASSERT_TRUE(m);
        Elem e = make(1);
        EXPECT_EQ(hashmap_set(m.get(), &e), nullptr);
        EXPECT_EQ(bucket_count(m.get()), c.buckets) << "capacity " << c.cap;
    }
}

TEST(Hashmap, GrowsAtThreeQuarters)
{
    struct {
        size_t cap, buckets, grow_at;
    } cases[] = {{10, 16, 12}, {51200, 65536, 49152}};
    for (auto c : cases) {
        auto m = new_map(c.cap);
        for (uint64_t k = 0; k < c.grow_at; ++k) {
            Elem e = make(k, k);
            ASSERT_EQ(hashmap_set(m.get(), &e), nullptr);
        }
        EXPECT_EQ(hashmap_count(m.get()), c.grow_at);
        EXPECT_EQ(bucket_count(m.get()), c.buckets);
        Elem e = make(c.grow_at, 1);
        EXPECT_EQ(hashmap_set(m.get(), &e), nullptr);
        EXPECT_EQ(bucket_count(m.get()), c.buckets * 2);
        // Every earlier key survives the rehash, and the newest key holds value 1.
        for (uint64_t k = 0; k <= c.grow_at; ++k) {
            Elem q = make(k);
            auto *got = static_cast<Elem *>(hashmap_get(m.get(), &q));
            ASSERT_NE(got, nullptr) << k;
            EXPECT_EQ(got->value, k == c.grow_at ? 1u : k);
        }
    }
}

TEST(Hashmap, ShrinksAtOneTenthNeverBelowInitial)
{
    auto m = new_map(16);
    for (uint64_t k = 0; k < 100; ++k) {
        Elem e = make(k);
        ASSERT_EQ(hashmap_set(m.get(), &e), nullptr);
    }
    // 100 inserts grow the array at counts 12, 24, 48 and 96: 16 to 32 to 64 to 128 to 256.
    ASSERT_EQ(bucket_count(m.get()), 256u);
    // (count after the delete, buckets expected) while deleting keys 99..1
    std::vector<std::pair<size_t, size_t>> steps = {
        {26, 256}, {25, 128}, {13, 128}, {12, 64}, {7, 64}, {6, 32}, {4, 32}, {3, 16}, {1, 16}};
    uint64_t next = 99;
    // Each pair sits on either side of a threshold. 26 keeps 256 buckets and 25 halves them; 13
    // and 12 do the same for 128 (128 / 10 = 12), 7 and 6 for 64, 4 and 3 for 32. At 16 the floor
    // stops any further halving.
    for (auto [count, buckets] : steps) {
        while (hashmap_count(m.get()) > count) {
            Elem q = make(next--);
            ASSERT_NE(hashmap_delete(m.get(), &q), nullptr);
        }
        EXPECT_EQ(bucket_count(m.get()), buckets) << "count " << count;
    }

    // A larger initial capacity is a floor as well.
    auto big = new_map(1024);
    // 2000 inserts grow 1024 buckets at counts 768 and 1536, ending at 4096. Deleting down to one
    // element then halves the array until it reaches the 1024 floor.
    for (uint64_t k = 0; k < 2000; ++k) {
        Elem e = make(k);
        hashmap_set(big.get(), &e);
    }
    ASSERT_EQ(bucket_count(big.get()), 4096u);
    for (uint64_t k = 1; k < 2000; ++k) {
        Elem q = make(k);
        ASSERT_NE(hashmap_delete(big.get(), &q), nullptr);
    }
    EXPECT_EQ(bucket_count(big.get()), 1024u);
}

TEST(Hashmap, ReplaceAndDeleteReturnTheOldElement)
{
    auto m = new_map(16);
    Elem a = make(5, 100);
    EXPECT_EQ(hashmap_set(m.get(), &a), nullptr);
    Elem b = make(5, 200);
    // A replacing set returns the element it displaced, with the old value intact, and the count
    // stays 1.
    auto *old = static_cast<Elem *>(hashmap_set(m.get(), &b));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(memcmp(old, &a, sizeof(Elem)), 0);
    EXPECT_EQ(hashmap_count(m.get()), 1u);
    Elem q = make(5);
    auto *cur = static_cast<Elem *>(hashmap_get(m.get(), &q));
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(memcmp(cur, &b, sizeof(Elem)), 0);

    auto *gone = static_cast<Elem *>(hashmap_delete(m.get(), &q));
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(memcmp(gone, &b, sizeof(Elem)), 0);
    EXPECT_EQ(hashmap_count(m.get()), 0u);
    EXPECT_EQ(hashmap_get(m.get(), &q), nullptr);
    // Deleting an absent key returns null and changes nothing.
    EXPECT_EQ(hashmap_delete(m.get(), &q), nullptr);
}

// The element returned by a shrinking delete must survive the resize.
TEST(Hashmap, DeleteThatShrinksStillReturnsTheElement)
{
    auto m = new_map(16);
    for (uint64_t k = 0; k < 13; ++k) {
        Elem e = make(k, k * 10);
        hashmap_set(m.get(), &e);
    }
    // 13 inserts grow 16 buckets to 32 at count 12.
    ASSERT_EQ(bucket_count(m.get()), 32u);
    // Leaves 4 elements; 4 > 32 / 10, so no shrink happens yet.
    for (uint64_t k = 12; k >= 4; --k) {
        Elem q = make(k);
        hashmap_delete(m.get(), &q);
    }
    ASSERT_EQ(bucket_count(m.get()), 32u);
    Elem q = make(3);
    auto *gone = static_cast<Elem *>(hashmap_delete(m.get(), &q)); // count 3 <= 32/10
    // The returned element must still hold key 3's data after the array has been halved underneath
    // it.
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->key, 3u);
    EXPECT_EQ(gone->value, 30u);
    EXPECT_EQ(gone->tag, make(3, 30).tag);
    EXPECT_EQ(bucket_count(m.get()), 16u);
}

struct ModelCase {
    // key_range keeps keys few enough that sets often replace. ops is the run length, cut into 10
    // phases.
    const char *name;
    hashmap_hash_fn hash;
    uint64_t key_range;
    int ops;
};

class HashmapModel : public ::testing::TestWithParam<ModelCase> {};

// Checks in three ways: the count matches, every model key is found with equal bytes, and
// iteration visits each key once with no stray keys.
void check_against_model(hashmap *m, const std::unordered_map<uint64_t, Elem> &model)
{
    ASSERT_EQ(hashmap_count(m), model.size());
    for (const auto &[k, e] : model) {
        Elem q = make(k);
        auto *got = static_cast<Elem *>(hashmap_get(m, &q));
        ASSERT_NE(got, nullptr) << "key " << k << " lost";
        ASSERT_EQ(memcmp(got, &e, sizeof(Elem)), 0) << "key " << k;
    }
    std::unordered_map<uint64_t, int> seen;
    size_t pos = 0;
    void *item;
    while (hashmap_iter(m, &pos, &item)) {
        auto *e = static_cast<Elem *>(item);
        ASSERT_EQ(++seen[e->key], 1) << "key " << e->key << " visited twice";
        ASSERT_TRUE(model.count(e->key)) << "stray key " << e->key;
    }
    ASSERT_EQ(seen.size(), model.size());
}

// Long random runs of set/replace/delete/get against std::unordered_map,
// in phases that fill the map and drain it again so it grows and shrinks.
TEST_P(HashmapModel, MatchesReferenceModel)
{
    const ModelCase &c = GetParam();
    auto m = new_map(16, c.hash);
    std::unordered_map<uint64_t, Elem> model;
    // Starts at 16 buckets with a floor of 16, matching new_map(16, ...).
    Geometry geo{16, 16};
    size_t max_buckets = 16;
    bool shrunk = false;
    // A fixed seed makes a failing op number repeat on the next run.
    std::mt19937_64 rng(20260907);
    const int phase_len = c.ops / 10;
    for (int op = 0; op < c.ops; ++op) {
        int phase = op / phase_len;
        // Even phases fill (60 % set), odd phases drain (5 % set); the last
        // drains to empty.
        unsigned set_pct = phase == 9 ? 0 : (phase % 2 == 0 ? 60 : 5);
        // Fill phases delete 30 % of ops and drain phases 85 %; the rest are gets. Phase 9 has no
        // sets, so it is 85 % delete and 15 % get.
        unsigned del_pct = phase % 2 == 0 ? 30 : 85;
        uint64_t key = rng() % c.key_range;
        unsigned r = rng() % 100;
        if (r < set_pct) {
            Elem e = make(key, rng());
            size_t before = hashmap_count(m.get());
            // Predicted from the count before the call, whether or not the key is already present.
            geo.on_set(before);
            auto *old = static_cast<Elem *>(hashmap_set(m.get(), &e));
            // The model assumes every set succeeds; a failed growth would leave the element out.
            ASSERT_FALSE(hashmap_oom(m.get()));
            auto it = model.find(key);
            if (it == model.end()) {
                ASSERT_EQ(old, nullptr) << "op " << op;
            } else {
                ASSERT_NE(old, nullptr) << "op " << op;
                ASSERT_EQ(memcmp(old, &it->second, sizeof(Elem)), 0) << "op " << op;
            }
            model[key] = e;
        } else if (r < set_pct + del_pct) {
            Elem q = make(key);
            auto *gone = static_cast<Elem *>(hashmap_delete(m.get(), &q));
            auto it = model.find(key);
            if (it == model.end()) {
                ASSERT_EQ(gone, nullptr) << "op " << op;
            } else {
                ASSERT_NE(gone, nullptr) << "op " << op;
                ASSERT_EQ(memcmp(gone, &it->second, sizeof(Elem)), 0) << "op " << op;
                model.erase(it);
                // Only a delete that removed an element can trigger a shrink.
                geo.on_delete(model.size());
            }
        } else {
            Elem q = make(key);
            auto *got = static_cast<Elem *>(hashmap_get(m.get(), &q));
            auto it = model.find(key);
            if (it == model.end()) {
                ASSERT_EQ(got, nullptr) << "op " << op;
            } else {
                ASSERT_TRUE(got && memcmp(got, &it->second, sizeof(Elem)) == 0) << "op " << op;
            }
        }
        ASSERT_EQ(hashmap_count(m.get()), model.size()) << "op " << op;
        // bucket_count needs a non-empty map, so an empty map skips the layout check.
        if (!model.empty()) {
            ASSERT_EQ(bucket_count(m.get()), geo.n) << "op " << op;
            max_buckets = std::max(max_buckets, geo.n);
        }
        if (geo.n < max_buckets)
            shrunk = true;
        // A full check runs every 997 ops, and on every op of a drain phase once fewer than 40
        // keys remain, where the shrinks happen.
        if (op % 997 == 0 || (phase % 2 == 1 && model.size() < 40)) {
            ASSERT_NO_FATAL_FAILURE(check_against_model(m.get(), model)) << "op " << op;
        }
    }
    // The phases must really have driven the map up and down.
    EXPECT_GE(max_buckets, 256u);
    EXPECT_TRUE(shrunk);
    ASSERT_NO_FATAL_FAILURE(check_against_model(m.get(), model));
}

// sip runs 200000 ops over 3000 keys. weak runs fewer ops over 300 keys, since with 7 hash values
// each lookup walks a long cluster.
INSTANTIATE_TEST_SUITE_P(Hashes, HashmapModel,
                         ::testing::Values(ModelCase{"sip", sip_key, 3000, 200000},
                                           ModelCase{"weak", weak_key, 300, 40000}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Hashmap, ClearBothWays)
{
    // Static so the captureless lambda can reach it and still convert to the free callback
    // pointer.
    static int freed;
    auto count_free = [](void *) { ++freed; };
    struct {
        bool update_cap;
        size_t buckets_after; // right after clear (measured with one element)
        size_t floor;         // bucket count once drained again
    } cases[] = {{false, 16, 16}, {true, 256, 256}};
    for (auto c : cases) {
        MapPtr m(hashmap_new(sizeof(Elem), 16, 1, 2, sip_key, cmp_key, count_free, nullptr));
        for (uint64_t k = 0; k < 100; ++k) {
            Elem e = make(k);
            hashmap_set(m.get(), &e);
        }
        ASSERT_EQ(bucket_count(m.get()), 256u);
        freed = 0;
        hashmap_clear(m.get(), c.update_cap);
        // Clear calls the free callback once for each of the 100 elements.
        EXPECT_EQ(freed, 100);
        EXPECT_EQ(hashmap_count(m.get()), 0u);
        Elem q = make(7);
        EXPECT_EQ(hashmap_get(m.get(), &q), nullptr);
        // Key 7 gives bucket_count an element to measure and stays in the map until reset.
        EXPECT_EQ(hashmap_set(m.get(), &q), nullptr);
        EXPECT_EQ(bucket_count(m.get()), c.buckets_after) << "update_cap " << c.update_cap;

        // 300 inserts grow past the floor; after the 300 deletes only key 7 is left, so the shrink
        // floor can be measured.
        for (uint64_t k = 100; k < 400; ++k) {
            Elem e = make(k);
            hashmap_set(m.get(), &e);
        }
        for (uint64_t k = 100; k < 400; ++k) {
            Elem e = make(k);
            ASSERT_NE(hashmap_delete(m.get(), &e), nullptr);
        }
        EXPECT_EQ(bucket_count(m.get()), c.floor) << "update_cap " << c.update_cap;
        freed = 0;
        m.reset();
        EXPECT_EQ(freed, 1); // key 7 freed with the map
    }
}

TEST(Hashmap, IterScanAndProbe)
{
    auto m = new_map(16, ident_key);
    // Identity hash with mask 15: keys 3, 19 and 35 share home 3, key 4 is pushed along, 1000
    // lands at 8, and 15 and 31 share home 15.
    std::vector<uint64_t> keys = {3, 19, 35, 4, 1000, 15, 31}; // 3, 19, 35 share a home
    for (auto k : keys) {
        Elem e = make(k, k + 1);
        hashmap_set(m.get(), &e);
    }
    ASSERT_EQ(bucket_count(m.get()), 16u);

    std::unordered_map<uint64_t, int> seen;
    size_t pos = 0;
    void *item;
    while (hashmap_iter(m.get(), &pos, &item))
        ++seen[static_cast<Elem *>(item)->key];
    EXPECT_EQ(seen.size(), keys.size());
    for (auto k : keys)
        EXPECT_EQ(seen[k], 1) << k;

    struct Ctx {
        int calls = 0;
        int stop_after = 1 << 30;
    } all, three;
    three.stop_after = 3;
    // Returning false stops the scan; hashmap_scan then returns false itself.
    auto visit = [](const void *, void *ud) {
        auto *ctx = static_cast<Ctx *>(ud);
        return ++ctx->calls < ctx->stop_after;
    };
    EXPECT_TRUE(hashmap_scan(m.get(), visit, &all));
    EXPECT_EQ(all.calls, static_cast<int>(keys.size()));
    // three stops on its third call, so the scan ends early.
    EXPECT_FALSE(hashmap_scan(m.get(), visit, &three));
    EXPECT_EQ(three.calls, 3);

    // Identity hash: 3, 19, 35 and 4 form one run over buckets 3..6; bucket 2
    // stays empty.
    EXPECT_EQ(hashmap_probe(m.get(), 2), nullptr);
    std::vector<uint64_t> run;
    for (uint64_t p = 3; p <= 6; ++p) {
        auto *e = static_cast<Elem *>(hashmap_probe(m.get(), p));
        ASSERT_NE(e, nullptr) << p;
        run.push_back(e->key);
    }
    std::sort(run.begin(), run.end());
    EXPECT_EQ(run, (std::vector<uint64_t>{3, 4, 19, 35}));
    // 1080 & 15 = 8, the home bucket of key 1000.
    auto *e = static_cast<Elem *>(hashmap_probe(m.get(), 1000 + 16 * 5)); // wraps by the mask
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, 1000u);
    // 15 at home in the last bucket, 31 wrapped round to bucket 0.
    e = static_cast<Elem *>(hashmap_probe(m.get(), 0));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, 31u);
}

// Stored hashes keep only 48 bits; keys whose hashes differ above them must
// still be told apart by compare.
TEST(Hashmap, HashBitsAbove48AreDropped)
{
    auto m = new_map(16, [](const void *item, uint64_t, uint64_t) {
        // All ten keys get stored hash 0 and share one home bucket, so only compare can pick the
        // right one.
        return static_cast<const Elem *>(item)->key << 48; // low 48 bits all zero
    });
    for (uint64_t k = 0; k < 10; ++k) {
        Elem e = make(k, k);
        ASSERT_EQ(hashmap_set(m.get(), &e), nullptr);
    }
    for (uint64_t k = 0; k < 10; ++k) {
        Elem q = make(k);
        auto *got = static_cast<Elem *>(hashmap_get(m.get(), &q));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->value, k);
    }
}

// Lookups compare the stored hash first: with a good hash, compare runs
// once per hit and never for a miss.
TEST(Hashmap, CompareOnlyOnEqualStoredHash)
{
    // Static so the captureless lambda can reach it and convert to the compare pointer.
    static long compares;
    auto counting_cmp = [](const void *a, const void *b, void *ud) {
        ++compares;
        return cmp_key(a, b, ud);
    };
    // A capacity of 4096 gives 4096 buckets. 3000 keys stay below 3072 (three quarters), so the
    // map never grows during the test.
    MapPtr m(hashmap_new(sizeof(Elem), 4096, 0x1234, 0xABCD, sip_key, counting_cmp, nullptr, nullptr));
    for (uint64_t k = 0; k < 3000; ++k) {
        Elem e = make(k);
        hashmap_set(m.get(), &e);
    }
    // Resetting here leaves out the compares made during the inserts.
    compares = 0;
    for (uint64_t k = 0; k < 6000; ++k) {
        Elem q = make(k);
        EXPECT_EQ(hashmap_get(m.get(), &q) != nullptr, k < 3000);
    }
    EXPECT_EQ(compares, 3000);
}

// Allocator that can be told to fail, and counts what is outstanding.
struct FailAlloc {
    // fail makes both alloc and re fail; fail_after limits only alloc.
    static inline bool fail = false;
    static inline int fail_after = -1; // successful calls left before failing
    // Counts blocks obtained through alloc minus non-null blocks released. re leaves it unchanged,
    // because realloc keeps one block per pointer.
    static inline long live = 0;
    static void *alloc(size_t n)
    {
        if (fail || fail_after == 0)
            return nullptr;
        if (fail_after > 0)
            --fail_after;
        ++live;
        return malloc(n);
    }
    static void *re(void *p, size_t n)
    {
        if (fail)
            return nullptr;
        return realloc(p, n);
    }
    static void release(void *p)
    {
        if (p)
            --live;
        free(p);
    }
    static void reset()
    {
        fail = false;
        fail_after = -1;
        live = 0;
    }
};

MapPtr new_fail_map(size_t cap)
{
    // Seeds 3 and 4, with no free callback and no user data.
    return MapPtr(hashmap_new_with_allocator(FailAlloc::alloc, FailAlloc::re, FailAlloc::release,
                                             sizeof(Elem), cap, 3, 4, sip_key, cmp_key, nullptr,
                                             nullptr));
}

TEST(HashmapOom, CreationFailsCleanly)
{
    // fail_after 0 fails the first allocation and 1 fails the second. DefaultAllocatorHook shows
    // creation makes two, so both steps of creation are covered, and neither may leave a block
    // behind.
    for (int ok_calls : {0, 1}) {
        FailAlloc::reset();
        FailAlloc::fail_after = ok_calls;
        EXPECT_EQ(new_fail_map(16), nullptr);
        EXPECT_EQ(FailAlloc::live, 0) << "leak after " << ok_calls << " allocations";
    }
    FailAlloc::reset();
}

TEST(HashmapOom, FailedGrowthLeavesTheMapUnchanged)
{
    FailAlloc::reset();
    auto m = new_fail_map(16);
    ASSERT_TRUE(m);
    // 12 elements reach three quarters of 16 buckets, so the next set must grow.
    for (uint64_t k = 0; k < 12; ++k) {
        Elem e = make(k, k);
        ASSERT_EQ(hashmap_set(m.get(), &e), nullptr);
    }
    FailAlloc::fail = true;
    Elem extra = make(99, 1);
    // When growth fails, the set returns null just as a new insert would. Only hashmap_oom tells
    // the two apart, and the element is not stored.
    EXPECT_EQ(hashmap_set(m.get(), &extra), nullptr);
    EXPECT_TRUE(hashmap_oom(m.get()));
    EXPECT_EQ(hashmap_count(m.get()), 12u);
    EXPECT_EQ(hashmap_get(m.get(), &extra), nullptr);
    for (uint64_t k = 0; k < 12; ++k) {
        Elem q = make(k);
        auto *got = static_cast<Elem *>(hashmap_get(m.get(), &q));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->value, k);
    }
    FailAlloc::fail = false;
    EXPECT_EQ(hashmap_set(m.get(), &extra), nullptr);
    EXPECT_FALSE(hashmap_oom(m.get()));
    EXPECT_EQ(hashmap_count(m.get()), 13u);
    // With memory back, the same set grows the array to 32 and inserts.
    EXPECT_EQ(bucket_count(m.get()), 32u);

    // A shrink or a clear without memory keeps the larger array and works on.
    FailAlloc::fail = true;
    // The deletes leave 3 elements, at most 32 / 10, so a shrink is due. It cannot allocate, and
    // the 32 buckets stay.
    for (uint64_t k = 0; k < 10; ++k) {
        Elem q = make(k);
        ASSERT_NE(hashmap_delete(m.get(), &q), nullptr);
    }
    EXPECT_EQ(bucket_count(m.get()), 32u);
    for (uint64_t k : {10, 11, 99}) {
        Elem q = make(k);
        ASSERT_NE(hashmap_get(m.get(), &q), nullptr) << k;
    }
    // Clearing without update_cap would go back to 16 buckets. With allocation failing, it keeps
    // the 32 and still empties the map.
    hashmap_clear(m.get(), false);
    EXPECT_EQ(hashmap_count(m.get()), 0u);
    Elem q = make(5);
    EXPECT_EQ(hashmap_set(m.get(), &q), nullptr);
    EXPECT_EQ(bucket_count(m.get()), 32u);
    FailAlloc::fail = false;
    m.reset();
    // Every block counted by FailAlloc has been released by hashmap_free.
    EXPECT_EQ(FailAlloc::live, 0);
}

TEST(Hashmap, DefaultAllocatorHook)
{
    FailAlloc::reset();
    // Changes what hashmap_new allocates with by default. live drops to 0 at reset even after the
    // default is set back, so the map keeps the functions it was made with.
    hashmap_set_allocator(FailAlloc::alloc, FailAlloc::release);
    auto m = new_map(16);
    hashmap_set_allocator(nullptr, nullptr); // back to malloc/free
    ASSERT_TRUE(m);
    // A new map holds two blocks.
    EXPECT_EQ(FailAlloc::live, 2);
    m.reset();
    EXPECT_EQ(FailAlloc::live, 0);
    FailAlloc::fail = true;
    hashmap_set_allocator(FailAlloc::alloc, FailAlloc::release);
    EXPECT_EQ(new_map(16), nullptr);
    hashmap_set_allocator(nullptr, nullptr);
    FailAlloc::reset();
    EXPECT_TRUE(new_map(16)); // plain malloc again
}

TEST(HashmapDeathTest, NullElementOrKeyPanics)
{
    // The threadsafe style re-runs the test binary for each death check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto m = new_map(16);
    // The panic message ends with the source location as a file name and line number in
    // parentheses.
    const char *where = "\\(source/3thd/hashmap/hashmap:[0-9]+\\)";
    EXPECT_EXIT(hashmap_set(m.get(), nullptr), ::testing::ExitedWithCode(1),
                std::string("panic: item is null ") + where);
    EXPECT_EXIT(hashmap_get(m.get(), nullptr), ::testing::ExitedWithCode(1),
                std::string("panic: key is null ") + where);
    EXPECT_EXIT(hashmap_delete(m.get(), nullptr), ::testing::ExitedWithCode(1),
                std::string("panic: key is null ") + where);
}

// Published SipHash-2-4 vectors: key 00 01 .. 0f, message i bytes 00 01 .. i-1.
constexpr uint64_t k_sip_vectors[64] = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
    0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull, 0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull,
    0xbed65cf21aa2ee98ull, 0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull, 0x2f2e6163076bcfadull,
    0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull, 0xad87a3535c49ef28ull, 0x32d892fad841c342ull,
    0x7127512f72f27cceull, 0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull, 0x9abfd8766a33735cull,
    0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull, 0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull,
    0xf935451de4f21df2ull, 0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull, 0xa192d576b245165aull,
    0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full, 0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull,
    0xb78dbfaf3a8d83bdull, 0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull, 0x958a324ceb064572ull,
};

TEST(HashmapSip, ReferenceVectors)
{
    // The key bytes 00 to 0f read as two little-endian 64-bit words.
    const uint64_t seed0 = 0x0706050403020100ull, seed1 = 0x0f0e0d0c0b0a0908ull;
    uint8_t msg[64];
    for (int i = 0; i < 64; ++i)
        msg[i] = static_cast<uint8_t>(i);
    for (size_t len = 0; len < 64; ++len)
        EXPECT_EQ(hashmap_sip(msg, len, seed0, seed1), k_sip_vectors[len]) << "length " << len;
}

// Two lowercase hex digits per byte; b holds two digits and the terminating NUL.
std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// The published verification value of MurmurHash3 x86 128: hash keys
// {}, {0}, {0,1}, ... {0..254} with seed 256 - length, then hash the 256
// digests with seed 0; the first four bytes, little-endian, are 0xB3ECE62A.
TEST(HashmapMurmur, VerificationValue)
{
    uint8_t key[256];
    uint8_t digests[256 * 16];
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<uint8_t>(i);
        // key[i] is set before hashing but only the first i bytes are hashed, so step i sees bytes
        // 0 to i-1.
        hashmap_murmur3_x86_128(key, static_cast<size_t>(i), static_cast<uint32_t>(256 - i), digests + i * 16);
    }
    uint8_t final_digest[16];
    hashmap_murmur3_x86_128(digests, sizeof(digests), 0, final_digest);
    // Reads the first four digest bytes as a little-endian 32-bit value.
    uint32_t v = uint32_t(final_digest[0]) | uint32_t(final_digest[1]) << 8 |
                 uint32_t(final_digest[2]) << 16 | uint32_t(final_digest[3]) << 24;
    EXPECT_EQ(v, 0xB3ECE62Au);
}

TEST(HashmapMurmur, Digests)
{
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    uint8_t seq[31];
    for (int i = 0; i < 31; ++i)
        seq[i] = static_cast<uint8_t>(i);
    // digest is all 16 bytes in lowercase hex, as hex() prints them.
    struct {
        std::string data;
        uint32_t seed;
        const char *digest;
    } cases[] = {
        {"", 0, "00000000000000000000000000000000"},
        {"", 1, "ecadc488b901d254b901d254b901d254"},
        {"hello", 0, "a044242bf7de91dbb631db9ab631db9a"},
        {fox, 0, "c383152f672ceeec6cf67b5d2c1de9e5"},
        {fox, 0x9747b28c, "5ed5d48a7161b84c9c3aa78e3e79b6cd"},
        {std::string(reinterpret_cast<char *>(seq), sizeof(seq)), 0x1234, "2084165d788d0a901b4db33422b2a176"},
    };
    for (const auto &c : cases) {
        uint8_t d[16];
        hashmap_murmur3_x86_128(c.data.data(), c.data.size(), c.seed, d);
        EXPECT_EQ(hex(d, 16), c.digest) << c.data << " seed " << c.seed;
        // hashmap_murmur: first 8 digest bytes little-endian; seed1 unused.
        uint64_t first = 0;
        // Builds the value from byte 7 down to byte 0, so d[0] ends up in the lowest 8 bits.
        for (int i = 7; i >= 0; --i)
            first = first << 8 | d[i];
        EXPECT_EQ(hashmap_murmur(c.data.data(), c.data.size(), c.seed, 0), first);
        EXPECT_EQ(hashmap_murmur(c.data.data(), c.data.size(), c.seed, 0xFFFF), first);
    }
}

} // namespace
