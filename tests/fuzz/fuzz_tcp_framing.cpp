// Any byte stream, cut into reads, reaches the framing of a service
// instance and, through it, the control handler. The first header's
// checksum is put right so lengths and topics are explored; the first
// input byte chooses the read sizes.
#include "channel_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    chanfuzz::init_once();
    if (size < 1 || size > 8192)
        return 0;
    uint8_t cut = data[0];
    std::vector<uint8_t> in(data + 1, data + size);
    if (in.size() >= MSG_HDR_LEN) {
        msg_header hd{};
        msg_header_parse(in.data(), in.size(), &hd);
        msg_get_header(in.data(), hd.length, hd.topic, hd.sub_code, hd.arg, hd.ver_major, hd.ver_minor);
    }
    st_tcp_svc *svc = chanfuzz::service();
    uv_tcp_t *h = chanfuzz::accept_one();
    size_t step = 1 + cut % 97;
    int rc = 0;
    for (size_t off = 0; off < in.size() && rc == 0; off += step) {
        size_t n = std::min(step, in.size() - off);
        rc = tcp_svc_detached_read(svc, h, in.data() + off, static_cast<ssize_t>(n));
    }
    if (rc == 0 && (cut & 0x80))
        tcp_svc_detached_read(svc, h, nullptr, UV_EOF);
    chanfuzz::check_replies();
    // A tick walks the whole table: only now and then.
    if ((cut & 0x60) == 0x60)
        tcp_svc_detached_tick(svc);
    chanfuzz::finish(h);
    return 0;
}
