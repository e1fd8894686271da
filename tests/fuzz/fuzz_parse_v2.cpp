// The second exchange version's parsers alone: no keys, no registry, no
// dispatch. The first byte picks the parser, the rest is the message (an
// exact-size copy, so a read past it is caught):
//   0: challenge reply             5: data request
//   1: authentication request      6: data reply
//   2: authentication reply        7: registration first reply and nonce
//   3: online body                 8: registration second request
//   4: data authentication reply   9: registration result
//  10: center trust file text     11: reply signature block
// What a parser accepts must lie inside the message.
#include "dev_center_trust.h"
#include "msg_online.h"
#include "msg_v2.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool inside(const std::vector<uint8_t> &m, const uint8_t *p, size_t n)
{
    return p >= m.data() && n <= m.size() && static_cast<size_t>(p - m.data()) <= m.size() - n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    std::vector<uint8_t> m(data + 1, data + size);
    switch (data[0] % 12) {
    case 0: {
        st_v2_chal_reply_view v{};
        if (msg_v2_chal_reply_parse(m.data(), m.size(), &v) == 0 &&
            (m.size() != MSG_V2_CHAL_REPLY_LEN || strnlen(v.version, sizeof(v.version)) > 64))
            abort();
        break;
    }
    case 1: {
        st_auth_request_view v{};
        uint8_t na[MSG_NONCE_LEN];
        if (msg_v2_auth_request_parse(m.data(), m.size(), &v, na) == 0 &&
            (v.sig_len == 0 || v.sig_len > MSG_V2_SIG_AREA || !inside(m, v.sig, v.sig_len)))
            abort();
        break;
    }
    case 2: {
        st_v2_auth_reply_view v{};
        if (msg_v2_auth_reply_parse(m.data(), m.size(), &v) == 0 && v.result == MSG_AUTH_OK &&
            (!inside(m, v.key_ct, v.key_ct_len) || !inside(m, v.body_ct, v.body_ct_len) ||
             m.size() != MSG_V2_AUTH_OK_LEN))
            abort();
        break;
    }
    case 3: {
        msg_v2_online_body b{};
        if (msg_v2_online_body_parse(m.data(), m.size(), &b) == 0 &&
            (b.ip_count > 31 || strnlen(b.center_name, sizeof(b.center_name)) > 63 ||
             strnlen(b.dev_name, sizeof(b.dev_name)) > 63))
            abort();
        break;
    }
    case 4: {
        st_v2_data_auth_view v{};
        if (msg_v2_data_auth_parse(m.data(), m.size(), &v) == 0 && v.result == MSG_AUTH_OK &&
            !inside(m, v.key_ct, v.key_ct_len))
            abort();
        break;
    }
    case 5:
    case 6: {
        st_v2_sealed_view v{};
        int rc = data[0] % 12 == 5 ? msg_v2_data_request_parse(m.data(), m.size(), &v)
                                   : msg_v2_data_reply_parse(m.data(), m.size(), &v);
        if (rc == 0) {
            if (v.ct_len < MSG_V2_TAG_LEN || !inside(m, v.ct, v.ct_len) || v.aad_len > m.size())
                abort();
            // Opening under some key must fail cleanly, never read outside.
            static const uint8_t key[MSG_V2_KEY_LEN] = {1};
            std::vector<uint8_t> plain(v.ct_len - MSG_V2_TAG_LEN + 1);
            msg_v2_sealed_open(m.data(), &v, key, plain.data());
        }
        break;
    }
    case 7: {
        uint8_t chal[MSG_NONCE_LEN], point[MSG_V2_POINT_LEN], na[MSG_NONCE_LEN];
        if (msg_v2_reg_first_reply_parse(m.data(), m.size(), chal, point) == 0 &&
            m.size() != MSG_V2_REG_FIRST_REPLY_LEN)
            abort();
        if (msg_v2_reg_first_nonce(m.data(), m.size(), na) == 0 && m.size() != MSG_REG_FIRST_LEN)
            abort();
        break;
    }
    case 8: {
        st_v2_reg_second_view v{};
        if (msg_v2_reg_second_parse(m.data(), m.size(), &v) == 0 &&
            (!inside(m, v.key_ct, v.key_ct_len) || !inside(m, v.data_ct, v.data_ct_len) ||
             v.data_ct_len < MSG_V2_TAG_LEN))
            abort();
        break;
    }
    case 9: {
        st_reg_result_view v{};
        if (msg_v2_reg_result_parse(m.data(), m.size(), &v) == 0 && m.size() != MSG_V2_REG_RESULT_LEN)
            abort();
        break;
    }
    case 10: {
        std::string text(m.begin(), m.end());
        std::vector<st_center_trust> table(DEV_MAX_CENTERS);
        if (dev_center_trust_parse_text(text.c_str(), table.data()) == 0)
            for (const st_center_trust &t : table)
                if (t.used && t.point[0] != 0x04)
                    abort();
        break;
    }
    case 11: {
        // Any point, any block: a verdict, never a read outside.
        static const uint8_t t[MSG_V2_HASH_LEN] = {7};
        uint8_t point[MSG_V2_POINT_LEN] = {0x04};
        if (m.size() >= MSG_V2_POINT_LEN)
            memcpy(point, m.data(), MSG_V2_POINT_LEN);
        msg_v2_reply_signed_by(m.data(), m.size(), t, point);
        break;
    }
    }
    return 0;
}
