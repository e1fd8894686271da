// The online client's reading of a challenge answer: whatever it accepts
// carries a terminated version text, and only a whole answer carries one.
#include "dev_cli_online.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    st_cli_online_challenge c;
    if (cli_online_parse_challenge(data, size, &c) != 0)
        return 0;
    if (size < CLI_ONLINE_CHALLENGE_REPLY_MIN || !memchr(c.version, 0, sizeof(c.version)))
        abort();
    if (c.has_version && size < CLI_ONLINE_VERSION_REPLY_LEN)
        abort();
    if (!c.has_version && c.version[0])
        abort();
    return 0;
}
