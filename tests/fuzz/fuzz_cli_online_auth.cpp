// The online client's reading of an authentication answer: an accepted
// success answer points only inside the message, with a transfer key of
// 1..256 bytes, a pool ciphertext and at most 31 addresses.
#include "dev_cli_online.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool inside(const uint8_t *base, size_t size, const uint8_t *p, size_t n)
{
    return p >= base && static_cast<size_t>(p - base) <= size && n <= size - static_cast<size_t>(p - base);
}

volatile unsigned s_sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    st_cli_online_auth a;
    if (cli_online_parse_auth(data, size, &a) != 0 || a.result != 1)
        return 0;
    if (a.key_len == 0 || a.key_len > 256 || a.pool_len == 0 || a.addr_count > CLI_ONLINE_MAX_ADDRS)
        abort();
    if (!inside(data, size, a.key, a.key_len) || !inside(data, size, a.pool, a.pool_len))
        abort();
    unsigned sum = 0;
    for (size_t i = 0; i < a.key_len; ++i)
        sum += a.key[i];
    for (size_t i = 0; i < a.pool_len; ++i)
        sum += a.pool[i];
    s_sink = sum; // the reads must happen
    return 0;
}
