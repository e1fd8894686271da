// The management service's request parsers alone: no dispatch, no
// operation. The input is a datagram (an exact-size copy); its header's
// code picks the body parser, as the service does, after the header check
// (whose outcome does not matter here: the checksum is a plain hash).
// Accepted texts must end inside their fields; code 23's strings inside
// the datagram.
#include "mng_proto.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

template <size_t N>
void text_ends(const char (&field)[N])
{
    if (strnlen(field, N) >= N)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MNG_UDP_MAX)
        return 0;
    std::vector<uint8_t> d(data, data + size);
    const uint8_t *p = d.data();
    const size_t n = d.size();
    mng_hdr_verify(p, n, mng_salt());
    if (n < MNG_HDR_LEN)
        return 0;
    uint32_t code = 0;
    memcpy(&code, p + 4, 4);
    long body = mng_req_body_size(code);
    switch (code) {
    case MNG_LOG_SAVE: {
        st_mng_log_save_req r{};
        if (mng_parse_log_save_req(p, n, &r) == 0)
            text_ends(r.path);
        break;
    }
    case MNG_CENTER_UPDATE: {
        st_mng_center_update_req r{};
        if (mng_parse_center_update_req(p, n, &r) == 0)
            text_ends(r.host);
        break;
    }
    case MNG_CENTER_REG: {
        st_mng_center_reg_req r{};
        if (mng_parse_center_reg_req(p, n, &r) == 0) {
            text_ends(r.auth_code);
            text_ends(r.host);
            text_ends(r.dev_name);
        }
        break;
    }
    case MNG_CENTER_REG_KEY: {
        st_mng_center_reg_key_req r{};
        if (mng_parse_center_reg_key_req(p, n, &r) == 0) {
            text_ends(r.reg.auth_code);
            text_ends(r.reg.host);
            text_ends(r.reg.dev_name);
            text_ends(r.key_finger);
        }
        break;
    }
    case MNG_REGISTER_AUTH_CODE: {
        st_mng_auth_code_req r{};
        if (mng_parse_auth_code_req(p, n, &r) == 0)
            text_ends(r.code);
        break;
    }
    case MNG_DEVICE_LIST: {
        st_mng_dev_list_req r{};
        if (mng_parse_dev_list_req(p, n, &r) == 0)
            text_ends(r.key);
        break;
    }
    case MNG_SERVER_NAME: {
        st_mng_server_name_req r{};
        if (mng_parse_server_name_req(p, n, &r) == 0)
            text_ends(r.name);
        break;
    }
    case MNG_RULE_EDIT: {
        st_mng_rule_edit r{};
        if (mng_parse_rule_edit_req(p, n, &r) == 0)
            for (const char *s : r.str)
                if (s && (reinterpret_cast<const uint8_t *>(s) < p || reinterpret_cast<const uint8_t *>(s) >= p + n ||
                          !memchr(s, 0, static_cast<size_t>(p + n - reinterpret_cast<const uint8_t *>(s)))))
                    abort();
        break;
    }
    default: {
        // The fixed bodies of the other codes.
        uint8_t out[512];
        size_t want = body >= 0 && static_cast<size_t>(body) <= sizeof(out) ? static_cast<size_t>(body) : sizeof(out);
        if (mng_parse_req_fixed(p, n, code, out, want) == 0 && (body < 0 || n < MNG_HDR_LEN + want))
            abort();
        break;
    }
    }
    return 0;
}
