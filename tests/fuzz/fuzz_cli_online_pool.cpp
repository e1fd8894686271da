// The online client's reading of a decrypted pool block: the pool is taken
// only whole, the names only when both end inside their fields.
#include "dev_cli_online.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    st_cli_online_pool p;
    if (cli_online_parse_pool(data, size, &p) != 0) {
        if (size >= CLI_ONLINE_POOL_LEN)
            abort();
        return 0;
    }
    if (size < CLI_ONLINE_POOL_LEN || p.pool != data)
        abort();
    if (!memchr(p.center_name, 0, sizeof(p.center_name)) || !memchr(p.dev_name, 0, sizeof(p.dev_name)))
        abort();
    if (p.has_names && size < CLI_ONLINE_NAMES_LEN)
        abort();
    return 0;
}
