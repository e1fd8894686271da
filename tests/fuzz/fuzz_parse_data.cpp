// The data channel's request parser alone: no keys, no decryption, no
// module. The input is the message (an exact-size copy); an accepted
// request's ciphertext must lie inside it, whole blocks, as its length
// field says.
#include "server_data_msg.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 70000)
        return 0;
    std::vector<uint8_t> m(data, data + size);
    st_data_request_view v{};
    if (msg_data_request_parse(m.data(), m.size(), &v) == 0 &&
        (v.ct_len == 0 || v.ct_len % MSG_DATA_AES_BLOCK != 0 || m.size() != MSG_DATA_REQ_FIXED + static_cast<size_t>(v.ct_len) ||
         v.ct < m.data() || v.ct + v.ct_len > m.data() + m.size()))
        abort();
    return 0;
}
