#include "drop_reasons.h"

#include <atomic>

namespace {

struct bucket {
    std::atomic<uint32_t> second{0};
    std::atomic<uint32_t> n[DROP_REASON_SLOTS];
};

bucket s_buckets[DROP_REASON_SPAN];

} // namespace

extern "C" {

void drop_reason_count(unsigned slot, uint32_t now)
{
    if (slot >= DROP_REASON_SLOTS)
        return;
    bucket &b = s_buckets[now % DROP_REASON_SPAN];
    // A bucket of an older second starts afresh. Only the packet thread
    // writes, so a reader sees at worst a bucket between the two states.
    if (b.second.load(std::memory_order_relaxed) != now) {
        for (auto &c : b.n)
            c.store(0, std::memory_order_relaxed);
        b.second.store(now, std::memory_order_release);
    }
    b.n[slot].fetch_add(1, std::memory_order_relaxed);
}

void drop_reason_minute(uint32_t now, uint32_t out[DROP_REASON_SLOTS])
{
    for (unsigned i = 0; i < DROP_REASON_SLOTS; ++i)
        out[i] = 0;
    for (bucket &b : s_buckets) {
        uint32_t s = b.second.load(std::memory_order_acquire);
        if (s == 0 || s > now || now - s >= DROP_REASON_SPAN)
            continue;
        for (unsigned i = 0; i < DROP_REASON_SLOTS; ++i)
            out[i] += b.n[i].load(std::memory_order_relaxed);
    }
}

void drop_reason_reset(void)
{
    for (bucket &b : s_buckets) {
        b.second.store(0);
        for (auto &c : b.n)
            c.store(0);
    }
}

} // extern "C"
