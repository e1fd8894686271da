// Any data request on an authenticated data-channel connection reaches the
// data service's real dispatch (the connection is put in the authenticated
// state directly; its key is the one drawn at acceptance).
//
// Input: flags, module byte, then the rest.
//   flags bit 0: the rest is a plain text, sent as a well-formed request
//                encrypted under the connection key to sub-code
//                100 + module byte; otherwise the rest is the request body
//                after the header (length field, zero word, digest,
//                ciphertext) as it is.
//   flags bit 1: the digest is recomputed over the ciphertext bytes the
//                length field names (as far as the message holds them).
//   flags bit 2: the length field is replaced by the module byte times 16.
// The service answers with one well-formed reply of status 1 or 2 and the
// request's sub-code, or closes without a reply.
#include "channel_fuzz_env.h"

#include "auth_lib.h"
#include "server_data.h"
#include "server_data_msg.h"

namespace {

st_tcp_svc *data_service()
{
    static st_tcp_svc *svc = nullptr;
    if (!svc) {
        // The dispatch's lines about absent modules follow the log's
        // console switch, which the environment turned off; libFuzzer and
        // the sanitizers keep standard error.
        st_tcp_svc_cfg cfg;
        server_data_svc_cfg(&cfg);
        svc = tcp_svc_new_detached(&cfg, &chanfuzz::s_task, chanfuzz::sink, nullptr);
        if (!svc)
            abort();
    }
    return svc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    chanfuzz::init_once();
    if (size < 2 || size > 70000)
        return 0;
    uint8_t flags = data[0];
    uint8_t module = data[1];
    const uint8_t *rest = data + 2;
    size_t n = size - 2;
    st_tcp_svc *svc = data_service();
    chanfuzz::s_replies.clear();
    uv_tcp_t *h = tcp_svc_detached_accept(svc, 0x7F000001, 40000);
    if (!h)
        abort();
    tcp_server_set_cli_fsm(svc, h, SRV_DATA_AUTHED);
    tcp_server_set_authed(svc, h);
    uint8_t key[TCP_SVC_KEY_LEN];
    int key_len = 0;
    if (tcp_server_get_en_key(svc, h, key, &key_len) != 0)
        abort();

    uint16_t sub = static_cast<uint16_t>(MSG_SUB_DATA_BASE + module);
    std::vector<uint8_t> m;
    if (flags & 1) {
        m.resize(MSG_DATA_REQ_FIXED + msg_data_padded_len(n));
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        if (msg_data_request_build(&b, sub, key, rest, n) != 0)
            abort();
        m.resize(b.size);
    } else {
        m = chanfuzz::request(MSG_TOPIC_DATA, sub, rest, n);
    }
    if (m.size() >= MSG_DATA_REQ_FIXED) {
        if (flags & 4)
            wire_put_le32(m.data() + MSG_HDR_LEN, static_cast<uint32_t>(module) * 16);
        if (flags & 2) {
            uint32_t l = 0;
            memcpy(&l, m.data() + MSG_HDR_LEN, 4);
            size_t avail = m.size() - MSG_DATA_REQ_FIXED;
            size_t cover = l < avail ? l : avail;
            gen_md5_and_salt(m.data() + MSG_DATA_REQ_FIXED, static_cast<int>(cover), msg_get_hdr_salt(),
                             m.data() + MSG_HDR_LEN + 8, 16);
        }
    }
    msg_get_header_1_0(m.data(), static_cast<uint32_t>(m.size()), MSG_TOPIC_DATA, sub, 0);
    tcp_svc_detached_read(svc, h, m.data(), static_cast<ssize_t>(m.size()));

    if (chanfuzz::s_replies.size() > 1)
        abort();
    for (auto &r : chanfuzz::s_replies) {
        st_msg_buf b{r.data(), static_cast<uint32_t>(r.size())};
        st_data_reply_view v{};
        if (msg_check_reply_header(&b, MSG_TOPIC_DATA) != 0 || msg_data_reply_parse(r.data(), r.size(), &v) != 0 ||
            v.sub_code != sub || (v.status != 1 && v.status != 2) || (v.status == 2 && v.body_len != 0))
            abort();
        // Only the built-in module 0 answers here.
        if (v.status == 1 && (module != 0 || v.body_len != 20 || memcmp(v.body, "This is test mod id.", 20) != 0))
            abort();
    }
    tcp_server_close_client(svc, h);
    tcp_svc_detached_read(svc, h, nullptr, 0);
    if (tcp_svc_conn_count(svc) != 0)
        abort();
    return 0;
}
