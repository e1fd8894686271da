// Any bytes a queue can hand over reach the inbound and outbound decisions
// of a controller with rules and of an agent with a center: they must stay
// inside the packet, give a verdict of 0 or 1, and build only replacements
// that fit the buffer and are well-formed IPv4 packets.
#include "cli_spa.h"
#include "dev_path.h"
#include "dev_rule_ini.h"
#include "ip_core_flow.h"
#include "ip_core_input.h"
#include "ip_core_output.h"
#include "ip_wire.h"
#include "server_key_pool.h"
#include "server_rule.h"
#include "zut.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int server_dev_get_state_by_id(uint32_t dev_id)
{
    return dev_id == 5 ? 0 : 3;
}

namespace {

int s_saved_stdout = -1;
std::string s_root;

void restore()
{
    if (s_saved_stdout >= 0)
        dup2(s_saved_stdout, 1);
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
}

// Controller and agent state, once; the filter's per-decision lines go to
// /dev/null until the end.
void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fflush(stdout);
    s_saved_stdout = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
    char tmpl[] = "/tmp/vr-fuzz-path-XXXXXX";
    if (mkdtemp(tmpl)) {
        s_root = tmpl;
        dev_sys_set_ini_root_path(tmpl);
        for (const char *d : {"key", "package", "device", "center", "rule"})
            std::filesystem::create_directory(s_root + "/" + d);
    }
    atexit(restore);
    zut_sys_set_start_server();
    server_rule_init();
    server_rule_key_pool_update();
    std::vector<uint8_t> pool(KEY_POOL_SIZE);
    server_rule_key_get_key_buf(pool.data(), pool.size());
    const char *text = "[global]\naction=deny\n[1]\nprotocol=tcp\nport=22\nwhiteDev=5\n"
                       "[2]\nprotocol=udp\nport=53\nwhiteDev=5\n[3]\nprotocol=all\nwhiteIp=10.0.0.0/8\n";
    std::vector<st_rule_sec> secs(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    img.rules = secs.data();
    char msg[256];
    if (rule_ini_parse_text(text, strlen(text), &img, msg, sizeof(msg)) != 0 || server_rule_load_from_image(&img) != 0)
        abort();
    cli_init();
    cli_update_key_pool_from(1, pool.data(), pool.size());
    cli_set_my_dev_id(5, 1);
    cli_add_ip_to_map(0x0A000001, 5, 1); // 10.0.0.1
    ip_core_init();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    static unsigned s_runs = 0;
    if (++s_runs % 4096 == 0) {
        ip_core_release();
        ip_core_init();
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
        if (ip_view_parse(out, new_len, &v) != 0 || v.total_len != new_len)
            abort();
    }
    return 0;
}
