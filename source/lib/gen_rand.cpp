/*
 * Hands out random bytes from a 256-byte block kept per thread, refilled by gen_rand_info only
 * when a request does not fit in what is left, so most calls are one memcpy. If the refill fails,
 * the bytes come from a splitmix64 counter instead.
 */
#include "gen_rand.h"

#include "auth_lib.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t k_block = 256;

uint64_t splitmix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

} // namespace

extern "C" int gen_rand_pool(void *out, int len)
{
    thread_local uint8_t s_block[k_block];
    // Starting at the block end forces a refill on each thread's first call; leftover bytes too
    // few for a request are dropped.
    thread_local size_t s_pos = k_block;
    thread_local uint64_t s_fallback = 0;
    if (!out || len <= 0 || len > GEN_RAND_POOL_MAX)
        return -1;
    size_t n = static_cast<size_t>(len);
    if (s_pos + n > k_block) {
        if (gen_rand_info(s_block, static_cast<int>(k_block)) != 0) {
            // Distinct per call within the thread, also across threads
            // (the counter starts from the thread's own address).
            if (s_fallback == 0)
                s_fallback = reinterpret_cast<uintptr_t>(&s_fallback);
            auto *p = static_cast<uint8_t *>(out);
            // s_pos is left unchanged, so the next call retries the refill; for len 20 the loop
            // copies 8, 8 and 4 bytes.
            for (size_t i = 0; i < n; i += 8) {
                uint64_t v = splitmix64(++s_fallback);
                memcpy(p + i, &v, n - i < 8 ? n - i : 8);
            }
            return 1;
        }
        s_pos = 0;
    }
    memcpy(out, s_block + s_pos, n);
    s_pos += n;
    return 0;
}
