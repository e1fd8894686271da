// Queued packets from anywhere reach the token readers and builders: the
// option walk, the content reader and the three builders must stay inside
// the bytes given and produce only well-formed results.
//
// The controller's pool is a fixed one (seed inputs carry tokens that
// verify), 10.0.0.1 and 10.0.0.2 are center addresses, and weak trust is
// on for inputs of odd length, so every outcome of both checks is
// reachable: a verified token must name its device, a tokenless pass must
// be a weakly trusted pure SYN from a center.
#include "filter_fuzz_env.h"
#include "ip_core_flow.h"
#include "ip_wire.h"
#include "server_rule.h"
#include "spa_token.h"
#include "spa_wire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzzenv::quiet_stdout();
    if (server_rule_init() != 0 || cli_init() != 0)
        abort();
    fuzzenv::load_fixed_pool();
    cli_add_ip_to_map(0x0A000001, 5, 1); // 10.0.0.1
    cli_add_ip_to_map(0x0A000002, 5, 1); // 10.0.0.2
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    const bool weak = size & 1;
    ip_core_set_weak_trust(weak);
    // An exact-size copy so any read past the end is caught.
    std::vector<uint8_t> in(data, data + size);
    const uint8_t *p = in.empty() ? nullptr : in.data();

    // The input as a TCP header whose data offset it carries.
    if (size > 12) {
        size_t hdr_len = static_cast<size_t>(in[12] >> 4) * 4;
        st_spa_tcp_opt opt;
        spa_tcp_opt_find(p, hdr_len, size, &opt);
    }
    st_spa_content content;
    if (spa_content_parse(p, size, &content) == 0 && size < SPA_CONTENT_LEN)
        abort();
    uint64_t dev = 1;
    if (check_spa_by_content_v5(p, size, &dev) != 0) {
        if (dev != 0)
            abort();
    } else if (content.dev_id != dev) {
        abort();
    }

    // The input as a queued IPv4 packet.
    st_flow_info key;
    if (ip_core_make_key(p, size, size & 1, &key) == 0) {
        st_ip_view v;
        ip_view_parse(p, size, &v);
        st_wire_reader seg = ip_view_payload(p, &v);
        dev = 1;
        int rc = check_spa_by_opt_v5(&key, seg.data, seg.len, &dev);
        uint8_t doff = 0, flags = 0;
        wire_u8(&seg, TCP_OFF_DOFF, &doff);
        wire_u8(&seg, TCP_OFF_FLAGS, &flags);
        size_t hdr_len = static_cast<size_t>(doff >> 4) * 4;
        st_spa_tcp_opt opt{};
        bool has_token = hdr_len > TCP_HDR_MIN && spa_tcp_opt_find(seg.data, hdr_len, seg.len, &opt) == 0 &&
                         opt.magic != 0;
        if (rc != 0 && dev != 0)
            abort();
        if (rc == 0 && has_token && dev != opt.dev_id)
            abort();
        // Without a token only weak trust passes, a pure SYN from a center,
        // with no device.
        if (rc == 0 && !has_token &&
            (!weak || dev != 0 || !tcp_is_pure_syn(flags) || cli_find_dev_by_ip(key.remote_addr, nullptr) != 0))
            abort();
    }
    st_spa_auth_info rec{};
    rec.magic = SPA_MAGIC;
    rec.key_index = 5;
    rec.dev_id = 7;
    static uint8_t out[2048];
    size_t out_len = 1;
    if (build_tcp_spa_in_opt_v5(p, size, &rec, out, sizeof(out), &out_len) == 0) {
        st_ip_view v;
        if (out_len > sizeof(out) || ip_view_parse(out, out_len, &v) != 0 || v.total_len != out_len)
            abort();
        // The option closes the grown header (the options before it are
        // the sender's, well-formed or not).
        st_wire_reader seg = ip_view_payload(out, &v);
        st_tcp_view t;
        if (tcp_view_parse(&seg, &t) != 0 || t.hdr_len > TCP_HDR_MAX || t.hdr_len < TCP_HDR_MIN + SPA_OPT_LEN)
            abort();
        const uint8_t *opt = seg.data + t.hdr_len - SPA_OPT_LEN;
        if (opt[0] != SPA_OPT_KIND || opt[1] != SPA_OPT_LEN || opt[2] != SPA_MAGIC)
            abort();
    } else if (out_len != 0) {
        abort();
    }
    out_len = 1;
    if (build_icmp_spa_content_v5(p, size, &rec, out, sizeof(out), &out_len) == 0) {
        if (out_len > sizeof(out) || out_len > size)
            abort();
    } else if (out_len != 0) {
        abort();
    }
    out_len = 1;
    if (build_udp_spa_packet_v5(p, size, &rec, out, sizeof(out), &out_len) == 0) {
        if (out_len < 46 || out_len > 58)
            abort();
    } else if (out_len != 0) {
        abort();
    }
    return 0;
}
