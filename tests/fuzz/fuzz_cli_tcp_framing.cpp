// Framing of the center's replies on the agent's side: the input is a
// stream cut into reads by its first bytes. A message handed over is never
// shorter than the reply header and always as long as its length field;
// nothing is written past the receive area.
#include "dev_cli_tcp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t cap = 64 + data[0] * 16; // a small area makes the limit reachable
    size_t piece = 1 + data[1] % 37;
    data += 2;
    size -= 2;
    std::vector<uint8_t> area(cap);
    st_cli_frame f{area.data(), cap, 0, 0};
    for (size_t off = 0; off < size;) {
        size_t n = size - off < piece ? size - off : piece;
        int rc = cli_tcp_frame_put(&f, data + off, n);
        off += n;
        if (rc < 0)
            return 0; // the connection would close here
        if (rc == 1) {
            uint32_t total = 0;
            memcpy(&total, f.buf + 4, 4);
            if (f.len < CLI_TCP_REPLY_HDR_LEN || f.len != total || f.len > cap)
                abort();
            cli_tcp_frame_reset(&f);
        }
    }
    return 0;
}
