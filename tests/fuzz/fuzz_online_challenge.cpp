// Any challenge-request body reaches the control service's real dispatch:
// it answers with a 100-byte challenge or closes, never reads past the
// message.
#include "channel_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    chanfuzz::init_once();
    if (size > 4096)
        return 0;
    st_tcp_svc *svc = chanfuzz::service();
    uv_tcp_t *h = chanfuzz::accept_one();
    std::vector<uint8_t> m = chanfuzz::request(MSG_TOPIC_ONLINE, MSG_SUB_CHALLENGE, data, size);
    int rc = tcp_svc_detached_read(svc, h, m.data(), static_cast<ssize_t>(m.size()));
    chanfuzz::check_replies();
    if (rc == 0 && (chanfuzz::s_replies.size() != 1 || chanfuzz::s_replies[0].size() != MSG_CHAL_REPLY_LEN))
        abort();
    chanfuzz::finish(h);
    return 0;
}
