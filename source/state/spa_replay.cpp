#include "spa_replay.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

struct entry {
    uint32_t nonce;
    uint32_t key_gen;
    uint32_t next; // index + 1 of the next entry of the bucket, 0 none
    uint16_t dev;
    uint8_t slot;
    uint8_t family;
    uint16_t port;
    uint8_t addr[16];
};
static_assert(sizeof(entry) == 36, "replay entry is 36 bytes");

struct freer {
    void operator()(void *p) const { free(p); }
};

// Entries form a ring in the order they were admitted: head is the next to
// write, and once the ring is full the oldest. Buckets hold index + 1 of
// the first entry of their chain. Both come from calloc, so pages cost
// memory only once written.
std::mutex s_mu;
std::unique_ptr<entry[], freer> s_ring;
std::unique_ptr<uint32_t[], freer> s_buckets;
uint32_t s_capacity = 0;
uint32_t s_mask = 0;
uint32_t s_head = 0;
uint32_t s_count = 0;

uint32_t bucket_count(uint32_t capacity)
{
    uint32_t n = 1;
    while (n < capacity)
        n <<= 1;
    return n;
}

uint32_t bucket_of(uint32_t dev, uint32_t slot, uint32_t key_gen, uint32_t nonce)
{
    uint64_t k = (static_cast<uint64_t>(dev) << 40) ^ (static_cast<uint64_t>(slot) << 32) ^ nonce ^
                 (static_cast<uint64_t>(key_gen) * 0x9E3779B97F4A7C15ull);
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return static_cast<uint32_t>(k) & s_mask;
}

bool same_source(const entry &e, const st_spa_replay_src &src)
{
    return e.family == src.family && e.port == src.port && memcmp(e.addr, src.addr, sizeof(e.addr)) == 0;
}

void set_source(entry &e, const st_spa_replay_src &src)
{
    e.family = src.family;
    e.port = src.port;
    memcpy(e.addr, src.addr, sizeof(e.addr));
}

void unlink(uint32_t index)
{
    const entry &e = s_ring[index];
    uint32_t *link = &s_buckets[bucket_of(e.dev, e.slot, e.key_gen, e.nonce)];
    while (*link != 0) {
        if (*link == index + 1) {
            *link = e.next;
            return;
        }
        link = &s_ring[*link - 1].next;
    }
}

bool ensure_table()
{
    if (s_ring)
        return true;
    if (s_capacity == 0) {
        s_capacity = SPA_REPLAY_CAPACITY_DEFAULT;
        s_mask = bucket_count(s_capacity) - 1;
    }
    s_ring.reset(static_cast<entry *>(calloc(s_capacity, sizeof(entry))));
    s_buckets.reset(static_cast<uint32_t *>(calloc(static_cast<size_t>(s_mask) + 1, sizeof(uint32_t))));
    if (!s_ring || !s_buckets) {
        s_ring.reset();
        s_buckets.reset();
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int spa_replay_init(uint32_t capacity)
{
    if (capacity == 0)
        capacity = SPA_REPLAY_CAPACITY_DEFAULT;
    if (capacity > SPA_REPLAY_CAPACITY_MAX)
        capacity = SPA_REPLAY_CAPACITY_MAX;
    std::lock_guard<std::mutex> g(s_mu);
    s_ring.reset();
    s_buckets.reset();
    s_head = 0;
    s_count = 0;
    s_capacity = capacity;
    s_mask = bucket_count(capacity) - 1;
    return ensure_table() ? 0 : -1;
}

int spa_replay_admit(const st_spa_replay_token *token, uint32_t cur_gen, const st_spa_replay_src *src)
{
    if (!token || !src || token->dev_id > 0xFFFF || token->slot > 0xFF)
        return SPA_REPLAY_PASS;
    std::lock_guard<std::mutex> g(s_mu);
    // Without memory for the table nothing can be remembered: the token
    // passes as before this table existed, rather than every token failing.
    if (!ensure_table())
        return SPA_REPLAY_PASS;
    const auto dev = static_cast<uint16_t>(token->dev_id);
    const auto slot = static_cast<uint8_t>(token->slot);
    uint32_t *first = &s_buckets[bucket_of(dev, slot, token->key_gen, token->nonce)];
    for (uint32_t i = *first; i != 0; i = s_ring[i - 1].next) {
        entry &e = s_ring[i - 1];
        if (e.dev != dev || e.slot != slot || e.key_gen != token->key_gen || e.nonce != token->nonce)
            continue;
        // The key that made it is neither current nor previous: a token of
        // a key made anew under the same generation counts afresh.
        if (cur_gen - e.key_gen > 1) {
            set_source(e, *src);
            return SPA_REPLAY_PASS;
        }
        return same_source(e, *src) ? SPA_REPLAY_PASS : SPA_REPLAY_OTHER;
    }
    uint32_t index = s_head;
    if (s_count == s_capacity)
        unlink(index); // the oldest goes
    else
        ++s_count;
    entry &e = s_ring[index];
    e.nonce = token->nonce;
    e.key_gen = token->key_gen;
    e.dev = dev;
    e.slot = slot;
    set_source(e, *src);
    // The unlink may have changed the chain's first entry.
    e.next = *first;
    *first = index + 1;
    s_head = index + 1 == s_capacity ? 0 : index + 1;
    return SPA_REPLAY_PASS;
}

uint32_t spa_replay_count(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_count;
}

uint32_t spa_replay_capacity(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_capacity ? s_capacity : SPA_REPLAY_CAPACITY_DEFAULT;
}

size_t spa_replay_bytes_full(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    uint32_t cap = s_capacity ? s_capacity : SPA_REPLAY_CAPACITY_DEFAULT;
    return static_cast<size_t>(cap) * sizeof(entry) + static_cast<size_t>(bucket_count(cap)) * sizeof(uint32_t);
}

} // extern "C"
