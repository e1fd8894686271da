// Any authentication-request body, sent after a real challenge of the
// registered device, reaches the control service's real dispatch. When the
// body holds the nonce field it carries the challenge sent, and a
// fingerprint field starting with '@' is replaced by the registered
// device's, so the signature check is reached. The service answers with
// one 506-byte error reply or a 7306-byte success, or closes.
#include "channel_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    chanfuzz::init_once();
    if (size > 4096)
        return 0;
    st_tcp_svc *svc = chanfuzz::service();
    uv_tcp_t *h = chanfuzz::accept_one();
    std::vector<uint8_t> chal(MSG_CHAL_REQ_LEN);
    st_msg_buf cb{chal.data(), static_cast<uint32_t>(chal.size())};
    if (msg_chal_request_build(&cb, MSG_TOPIC_ONLINE, dev_sys_get_info()->finger) != 0 ||
        tcp_svc_detached_read(svc, h, chal.data(), static_cast<ssize_t>(chal.size())) != 0 ||
        chanfuzz::s_replies.size() != 1)
        abort();
    uint8_t challenge[16];
    char ver[65];
    if (msg_chal_reply_parse(chanfuzz::s_replies[0].data(), chanfuzz::s_replies[0].size(), challenge, ver) != 0)
        abort();
    std::vector<uint8_t> body(data, data + size);
    const size_t nonce_off = offsetof(auth_request, nonce);
    if (body.size() >= nonce_off + 16)
        memcpy(body.data() + nonce_off, challenge, 16);
    // A fingerprint field starting with '@' stands for the registered one.
    const size_t finger_off = offsetof(auth_request, finger);
    if (body.size() >= finger_off + 32 && body[finger_off] == '@')
        memcpy(body.data() + finger_off, dev_sys_get_info()->finger, 32);
    std::vector<uint8_t> m = chanfuzz::request(MSG_TOPIC_ONLINE, MSG_SUB_AUTH, body.data(), body.size());
    tcp_svc_detached_read(svc, h, m.data(), static_cast<ssize_t>(m.size()));
    chanfuzz::check_replies();
    if (chanfuzz::s_replies.size() > 2)
        abort();
    if (chanfuzz::s_replies.size() == 2) {
        size_t n = chanfuzz::s_replies[1].size();
        if (n != MSG_AUTH_ERR_LEN && n != MSG_AUTH_OK_FIXED + 6800)
            abort();
    }
    chanfuzz::finish(h);
    return 0;
}
