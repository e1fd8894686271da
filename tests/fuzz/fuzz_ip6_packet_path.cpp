// IPv6 packets as a queue hands them over reach the inbound and outbound
// decisions of a controller with rules of both families and of an agent
// with an IPv6 center: extension header chains of any shape and length,
// fragments, packets cut anywhere. The decisions must stay inside the
// packet and give a verdict of 0 or 1; a replacement must fit the buffer,
// be a whole IPv6 packet whose transport header its chain leads to, and
// carry a transport checksum that verifies; the verdict policy must ask
// only for what the packets allow.
//
// Input: one byte of flags, then the packet. Flag 1 sets the payload
// length to the bytes given (so mutations that grow or cut a chain keep a
// packet the kernel would hand over); flag 2 makes the packet an answer
// to the controller's own address.
//
// Both sides share one fixed key pool (filter_fuzz_env.h), so seeds carry
// tokens that verify and reach the device rules (device 5). The host is
// past its boot window and the clock moves one second per input.
#include "agent_token_store.h"
#include "dev_path.h"
#include "dev_rule_ini.h"
#include "filter_fuzz_env.h"
#include "ip_core_csum.h"
#include "ip_core_flow.h"
#include "ip_core_input.h"
#include "ip_core_output.h"
#include "ip_wire.h"
#include "nf_core.h"
#include "server_key_pool.h"
#include "server_rule.h"
#include "zut.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string s_root;
uint32_t s_now = 1760000000;

uint32_t fuzz_now()
{
    return s_now;
}

uint32_t past_boot_window()
{
    return 100000;
}

void remove_root()
{
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
}

const char *k_rules = "[global]\naction=deny\n[1]\nprotocol=tcp\nport=22\nwhiteDev=5\n"
                      "[2]\nprotocol=udp\nport=53\nwhiteDev=5\n[3]\nprotocol=icmp\nwhiteDev=5\n"
                      "[4]\nprotocol=all\nwhiteIp=fd66::2-fd66::20,10.0.0.0/8\n"
                      "[5]\nprotocol=tcp\nport=2222\nblackIp=fd77::/16\n";

void load_rules()
{
    std::vector<st_rule_sec> secs(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    img.rules = secs.data();
    char msg[256];
    if (rule_ini_parse_text(k_rules, strlen(k_rules), &img, msg, sizeof(msg)) != 0 ||
        server_rule_load_from_image(&img) != 0)
        abort();
}

const uint8_t k_center6[16] = {0xfd, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t k_reg6[16] = {0xfd, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzzenv::quiet_stdout();
    char tmpl[] = "/tmp/vr-fuzz-path6-XXXXXX";
    if (mkdtemp(tmpl)) {
        s_root = tmpl;
        dev_sys_set_ini_root_path(tmpl);
        for (const char *d : {"key", "package", "device", "center", "rule"})
            std::filesystem::create_directory(s_root + "/" + d);
    }
    atexit(remove_root);
    zut_set_time_source(fuzz_now);
    input_set_uptime_source(past_boot_window);
    zut_sys_set_start_server();
    if (server_rule_init() != 0 || server_rule_rec_dev_state(5, 0) != 0 || cli_init() != 0)
        abort();
    fuzzenv::load_fixed_pool();
    load_rules();
    cli_set_my_dev_id(5, 1);
    cli_add_ip6_to_map(k_center6, 5, 1);
    cli_rec_reg_ip6(k_reg6, 39001);
    ip_core_init();
}

// The replacement's transport checksum, computed again on a copy, is the
// one it carries.
void check_replacement(const uint8_t *out, size_t len)
{
    st_ip6_view v;
    if (ip6_view_parse(out, len, &v) != 0 || v.total_len != len || !v.l4_ok)
        abort();
    std::vector<uint8_t> copy(out, out + len);
    uint8_t *l4 = copy.data() + v.l4_off;
    size_t csum_off = 0;
    int rc = -1;
    if (v.proto == IP_PROTO_TCP) {
        csum_off = TCP_OFF_CSUM;
        rc = compute_tcp_checksum(copy.data(), len, l4);
    } else if (v.proto == IP_PROTO_UDP) {
        csum_off = UDP_OFF_CSUM;
        rc = compute_udp_checksum(copy.data(), len, l4);
    } else if (v.proto == IP_PROTO_ICMPV6) {
        csum_off = ICMP_OFF_CSUM;
        rc = compute_icmp6_checksum(copy.data(), len, l4);
    }
    if (rc != 0 || memcmp(copy.data() + v.l4_off + csum_off, out + v.l4_off + csum_off, 2) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    ++s_now;
    static unsigned s_runs = 0;
    if (++s_runs % 4096 == 0) {
        ip_core_release();
        ip_core_init();
        load_rules();
    }
    if (size == 0)
        return 0;
    uint8_t flags = data[0];
    // An exact-size copy so any read past the end is caught.
    std::vector<uint8_t> in(data + 1, data + size);
    size_t len = in.size();
    if ((flags & 1) && len >= IP6_HDR_LEN && len - IP6_HDR_LEN <= 0xFFFF)
        wire_put_be16(in.data() + IP6_OFF_PAYLOAD_LEN, static_cast<uint16_t>(len - IP6_HDR_LEN));
    if ((flags & 2) && len >= IP6_HDR_LEN)
        memcpy(in.data() + IP6_OFF_DST, k_center6, 16);
    const uint8_t *p = in.empty() ? nullptr : in.data();

    int drop = 0;
    ip_input_handle(p, len, IP6_HDR_LEN, &drop);
    if (drop != 0 && drop != 1)
        abort();

    static uint8_t out[OUTPUT_REPLACE_BUF_SIZE];
    size_t new_len = 0;
    int resend = 0;
    ip_output_handle(p, len, IP6_HDR_LEN, out, sizeof(out), &new_len, &resend);
    if (new_len > sizeof(out) || (resend != 0 && resend != 1) || (resend && !new_len))
        abort();
    if (new_len)
        check_replacement(out, new_len);

    unsigned mtu = 1280 + (flags >> 2) * 200u;
    st_nf_out_plan plan{};
    nf_out_policy(p, len, out, new_len, sizeof(out), resend, mtu, &plan);
    if ((plan.replace && !new_len) || (plan.resend && !plan.replace) || (plan.resend && !resend) ||
        plan.resend == NF_RESEND_FRAGMENTS || (plan.replace && new_len > mtu) ||
        (plan.resend == NF_RESEND_WHOLE && len > mtu))
        abort();

    // The same bytes quoted by an error message.
    st_flow_info key{};
    make_content_to_info(p, len, &key);
    return 0;
}
