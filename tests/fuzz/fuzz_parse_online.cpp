// The online channel's parsers alone: no keys, no registry, no dispatch.
// The first byte picks the parser, the rest is the message (an exact-size
// copy, so a read past it is caught):
//   0: request header (checksum check and header fields)
//   1: challenge request
//   2: authentication request, and the signed data rebuilt from it
// What a parser accepts must lie inside the message.
#include "msg_header.h"
#include "msg_online.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    std::vector<uint8_t> m(data + 1, data + size);
    const uint8_t *end = m.data() + m.size();
    switch (data[0] % 3) {
    case 0: {
        msg_header hd{};
        int rc = msg_header_parse(m.data(), m.size(), &hd);
        if (rc == 0 && m.size() < MSG_HDR_LEN)
            abort();
        if (m.size() >= MSG_HDR_LEN)
            check_rcv_msg_hdr(m.data());
        break;
    }
    case 1: {
        char finger[MSG_FINGER_LEN + 1];
        uint8_t digest[16];
        if (msg_chal_request_parse(m.data(), m.size(), finger, digest) == 0 &&
            (m.size() != MSG_CHAL_REQ_LEN || strnlen(finger, sizeof(finger)) > MSG_FINGER_LEN))
            abort();
        break;
    }
    case 2: {
        st_auth_request_view v{};
        int rc = msg_auth_request_parse(m.data(), m.size(), &v);
        if (rc == 0) {
            if (v.sig_len > MSG_SIG_MAX || m.size() != static_cast<size_t>(MSG_AUTH_REQ_FIXED) + v.sig_len ||
                (v.sig_len && (v.sig < m.data() || v.sig + v.sig_len > end)))
                abort();
        } else if (rc == -2 && v.sig) {
            abort();
        }
        if (rc != -1) {
            if (strnlen(v.finger, sizeof(v.finger)) > MSG_FINGER_LEN || strnlen(v.domain, sizeof(v.domain)) > MSG_DOMAIN_SIZE)
                abort();
            uint8_t signed_data[4 + MSG_FINGER_LEN + MSG_DOMAIN_SIZE + MSG_NONCE_LEN];
            int n = msg_auth_signed_data(0x12345678, v.finger, v.domain, v.nonce, signed_data, sizeof(signed_data));
            if (n > static_cast<int>(sizeof(signed_data)))
                abort();
        }
        break;
    }
    }
    return 0;
}
