// The registration channel's parsers alone: no key pair, no decryption, no
// enrolment. The first byte picks the parser, the rest is the message (an
// exact-size copy):
//   0: first request (length and digest)
//   1: second request
//   2: registration data (the decrypted body: fields and digest)
// What a parser accepts must lie inside the message and its texts must end
// inside their fields.
#include "server_register_msg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > MSG_REG_MAX_LEN + 1)
        return 0;
    std::vector<uint8_t> m(data + 1, data + size);
    const uint8_t *end = m.data() + m.size();
    switch (data[0] % 3) {
    case 0: {
        st_reg_first_view v{};
        int rc = msg_reg_first_request_parse(m.data(), m.size(), &v);
        if (rc != -1 && (m.size() != MSG_REG_FIRST_LEN || strnlen(v.machine_code, sizeof(v.machine_code)) > MSG_REG_MACHINE_LEN))
            abort();
        break;
    }
    case 1: {
        st_reg_second_view v{};
        if (msg_reg_second_request_parse(m.data(), m.size(), &v) == 0 &&
            (v.key_ct_len > MSG_REG_KEY_CT_MAX || m.size() != MSG_REG_SECOND_FIXED + static_cast<size_t>(v.data_len) ||
             v.key_ct < m.data() || v.key_ct + v.key_ct_len > end ||
             (v.data_len && (v.data_ct < m.data() || v.data_ct + v.data_len > end))))
            abort();
        break;
    }
    case 2: {
        st_reg_data_view v{};
        if (msg_reg_data_parse(m.data(), m.size(), &v) == 0 &&
            (v.key_len > MSG_REG_DEV_KEY_MAX || m.size() != MSG_REG_DATA_FIXED + static_cast<size_t>(v.key_len) ||
             strnlen(v.dev_name, sizeof(v.dev_name)) > MSG_REG_NAME_SIZE ||
             strnlen(v.code, sizeof(v.code)) > MSG_REG_CODE_TEXT || v.finger_len > MSG_FINGER_LEN ||
             strnlen(v.pub_key, sizeof(v.pub_key)) > v.key_len))
            abort();
        break;
    }
    }
    return 0;
}
