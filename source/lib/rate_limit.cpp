/*
 * Token-bucket limiter keyed by source, with an optional bucket shared by all sources, all of it
 * in one st_rate_table under its mutex. rate_table_take finds or creates the source's bucket,
 * refills it and the total from the caller's seconds, and charges one token to each only when both
 * have one. When the map is at max_sources, purge first drops buckets that are full again; a
 * source still without room is checked against the total alone. rate_table_configure clips stored
 * tokens to the new bursts.
 */
#include "rate_limit.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// Tokens are kept in sixtieths, so a rate per minute adds whole units
// every second.
constexpr uint64_t k_unit = 60;

struct bucket {
    uint64_t units;
    uint32_t last; // second of the last refill
};

// Refills b to now at per_min tokens a minute, at most burst tokens. A
// clock that went back refills nothing.
void refill(bucket &b, uint32_t now, uint32_t per_min, uint32_t burst)
{
    // Example: burst 5 and per_min 30 give a cap of 300 units; an empty bucket gains 30 units a
    // second, so a request (60 units) passes again after 2 seconds.
    uint64_t cap = static_cast<uint64_t>(burst) * k_unit;
    if (now > b.last) {
        uint64_t gain = static_cast<uint64_t>(now - b.last) * per_min;
        b.units = std::min(cap, b.units + gain);
    }
    // last moves even when the clock went back, so later gains count from the earlier time rather
    // than the later one.
    b.last = now;
    // Also cuts a bucket holding more than the cap, as after a lower burst.
    b.units = std::min(cap, b.units);
}

// Whether b would be full at now, worked out on a copy so the stored bucket is untouched; purge
// uses it to find sources that lose nothing by being dropped.
bool full_at(const bucket &b, uint32_t now, uint32_t per_min, uint32_t burst)
{
    uint64_t units = b.units;
    if (now > b.last)
        units += static_cast<uint64_t>(now - b.last) * per_min;
    return units >= static_cast<uint64_t>(burst) * k_unit;
}

} // namespace

struct st_rate_table {
    std::mutex mu;
    st_rate_cfg cfg{};
    size_t max_sources = 0;
    std::unordered_map<uint32_t, bucket> sources;
    // The bucket shared by all sources; it is filled on the first take under a total limit, which
    // total_started records.
    bucket total{};
    bool total_started = false;
    uint32_t last_purge = 0;
    // Atomic so rate_table_refused can read it without taking mu.
    std::atomic<uint64_t> refused{0};
};

namespace {

// A limit with burst 0 would have a cap of 0 units and refuse every request, so such a burst is
// raised to 1.
st_rate_cfg sane(const st_rate_cfg &c)
{
    st_rate_cfg s = c;
    if (s.per_min && !s.burst)
        s.burst = 1;
    if (s.total_per_min && !s.total_burst)
        s.total_burst = 1;
    return s;
}

// Drops the sources whose bucket is full again: they are as good as new.
// At most once a second, so a stream of new sources costs little.
void purge(st_rate_table *t, uint32_t now)
{
    if (t->last_purge == now)
        return;
    t->last_purge = now;
    for (auto it = t->sources.begin(); it != t->sources.end();) {
        if (full_at(it->second, now, t->cfg.per_min, t->cfg.burst))
            it = t->sources.erase(it);
        else
            ++it;
    }
}

} // namespace

extern "C" {

st_rate_table *rate_table_new(const st_rate_cfg *cfg, size_t max_sources)
{
    // With cfg null the config stays zero: both limits are off and every take is allowed.
    auto *t = new (std::nothrow) st_rate_table;
    if (!t)
        return nullptr;
    if (cfg)
        t->cfg = sane(*cfg);
    t->max_sources = max_sources;
    return t;
}

void rate_table_free(st_rate_table *t)
{
    delete t;
}

void rate_table_configure(st_rate_table *t, const st_rate_cfg *cfg)
{
    if (!t || !cfg)
        return;
    std::lock_guard<std::mutex> g(t->mu);
    t->cfg = sane(*cfg);
    for (auto &e : t->sources)
        e.second.units = std::min(e.second.units, static_cast<uint64_t>(t->cfg.burst) * k_unit);
    t->total.units = std::min(t->total.units, static_cast<uint64_t>(t->cfg.total_burst) * k_unit);
}

int rate_table_take(st_rate_table *t, uint32_t source, uint32_t now)
{
    // A null table allows the request.
    if (!t)
        return 1;
    std::lock_guard<std::mutex> g(t->mu);
    const st_rate_cfg &c = t->cfg;
    bucket *src = nullptr;
    if (c.per_min) {
        auto it = t->sources.find(source);
        if (it == t->sources.end()) {
            // Purging runs only when the map is full, and at most once a second; if the map is
            // still full afterwards the source goes untracked.
            if (t->sources.size() >= t->max_sources)
                purge(t, now);
            if (t->sources.size() < t->max_sources) {
                try {
                    // A new source starts with a full bucket, as a purged one would come back; an
                    // allocation failure also leaves it untracked.
                    it = t->sources.emplace(source, bucket{static_cast<uint64_t>(c.burst) * k_unit, now}).first;
                } catch (...) {
                    it = t->sources.end();
                }
            }
        }
        if (it != t->sources.end()) {
            src = &it->second;
            refill(*src, now, c.per_min, c.burst);
        }
    }
    if (c.total_per_min) {
        if (!t->total_started) {
            t->total = bucket{static_cast<uint64_t>(c.total_burst) * k_unit, now};
            t->total_started = true;
        }
        refill(t->total, now, c.total_per_min, c.total_burst);
    }
    // Both buckets are checked before either is charged, so a refused request costs no token at
    // all.
    bool ok = (!src || src->units >= k_unit) && (!c.total_per_min || t->total.units >= k_unit);
    if (!ok) {
        t->refused.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (src)
        src->units -= k_unit;
    if (c.total_per_min)
        t->total.units -= k_unit;
    return 1;
}

uint64_t rate_table_refused(const st_rate_table *t)
{
    return t ? t->refused.load(std::memory_order_relaxed) : 0;
}

size_t rate_table_sources(const st_rate_table *t)
{
    if (!t)
        return 0;
    // Locking changes the mutex, hence the const_cast on a const table.
    std::lock_guard<std::mutex> g(const_cast<st_rate_table *>(t)->mu);
    return t->sources.size();
}

} // extern "C"
