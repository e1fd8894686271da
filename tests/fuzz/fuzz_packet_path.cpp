// Any bytes a queue can hand over reach the inbound and outbound decisions
// of a controller with rules and of an agent with a center: they must stay
// inside the packet, give a verdict of 0 or 1, and build only replacements
// that fit the buffer and are whole packets; the queue loop's
// verdict policy must then ask only for what the packets allow.
//
// Both sides share one fixed key pool, so seed inputs can carry tokens
// that verify and reach the device and group rules (device 5 enabled with
// rules of its own, device 7 enabled in group 3). The host is past its
// boot window and the clock moves one second per input.
#include "agent_token_store.h"
#include "dev_path.h"
#include "dev_rule_ini.h"
#include "filter_fuzz_env.h"
#include "ip_core_flow.h"
#include "ip_core_input.h"
#include "ip_core_output.h"
#include "ip_wire.h"
#include "nf_core.h"
#include "server_key_pool.h"
#include "server_rule.h"
#include "temp_install.h"
#include "zut.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

const char *k_rules = "[global]\naction=deny\n[1]\nprotocol=tcp\nport=22\nwhiteDev=5\n"
                      "[2]\nprotocol=udp\nport=53\nwhiteDev=5\n[3]\nprotocol=all\nwhiteIp=10.0.0.0/8\n"
                      "[4]\nprotocol=tcp\nport=80\nwhiteDev=g3\n[5]\nprotocol=icmp\nwhiteDev=g3\n"
                      "[6]\nprotocol=udp\nport=5353\nblackDev=5\n";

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

// Controller and agent state, once.
void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzzenv::quiet_stdout();
    vrtest::make_process_install("vr-fuzz-path", &s_root, nullptr);
    zut_set_time_source(fuzz_now);
    input_set_uptime_source(past_boot_window);
    zut_sys_set_start_server();
    if (server_rule_init() != 0 || server_rule_rec_dev_state(5, 0) != 0 || server_rule_rec_dev_state(7, 0) != 0 ||
        cli_init() != 0)
        abort();
    fuzzenv::load_fixed_pool();
    server_rule_rec_grp_id(7, 3);
    load_rules();
    cli_set_my_dev_id(5, 1);
    cli_add_ip_to_map(0x0A000001, 5, 1); // 10.0.0.1
    ip_core_init();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    ++s_now;
    static unsigned s_runs = 0;
    if (++s_runs % 4096 == 0) {
        // A fresh table, and a rule reload so known flows are judged again.
        ip_core_release();
        ip_core_init();
        load_rules();
    }
    // An exact-size copy so any read past the end is caught.
    std::vector<uint8_t> in(data, data + size);
    const uint8_t *p = in.empty() ? nullptr : in.data();
    int hdr_len = size ? (in[0] & 0x0F) * 4 : 0;

    int drop = 0;
    ip_input_handle(p, size, hdr_len, &drop);
    if (drop != 0 && drop != 1)
        abort();

    static uint8_t out[OUTPUT_REPLACE_BUF_SIZE];
    size_t new_len = 0;
    int resend = 0;
    ip_output_handle(p, size, hdr_len, out, sizeof(out), &new_len, &resend);
    if (new_len > sizeof(out) || (resend != 0 && resend != 1) || (resend && !new_len))
        abort();
    if (new_len) {
        st_ip_view v;
        st_ip6_view v6;
        bool whole = ip_packet_version(out, new_len) == 6
                         ? ip6_view_parse(out, new_len, &v6) == 0 && v6.total_len == new_len
                         : ip_view_parse(out, new_len, &v) == 0 && v.total_len == new_len;
        if (!whole)
            abort();
    }

    // The queue loop's policy on a route of 576 bytes up to 9000 bytes.
    unsigned mtu = size > 1 ? 576 + (in[size - 1] * 33u) % 8425 : 1500;
    st_nf_out_plan plan{};
    nf_out_policy(p, size, out, new_len, sizeof(out), resend, mtu, &plan);
    if ((plan.replace && !new_len) || (plan.resend && !plan.replace) || (plan.resend && !resend))
        abort();
    if (plan.resend == NF_RESEND_WHOLE && size > mtu)
        abort();
    if (plan.resend == NF_RESEND_FRAGMENTS) {
        // Every fragment fits the route and together they carry the packet.
        uint8_t hdr[IP_HDR_MAX];
        size_t hdr_len = 0, off = 0, n = 0, next = IP_HDR_MIN, i = 0;
        int rc;
        while ((rc = nf_fragment_header(p, size, plan.frag_data, i++, hdr, sizeof(hdr), &hdr_len, &off, &n)) == 0) {
            if (hdr_len + n > mtu || off != next)
                abort();
            next = off + n;
        }
        if (rc != 1 || next != size)
            abort();
    }
    return 0;
}
