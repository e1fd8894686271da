// Loads rule-set images with arbitrary section contents (counts past the
// lists, any protocol, any device or address values) into the rule tables
// and runs the checks on flows taken from the same bytes. The loader must
// stay inside every list and the checks must decide within their codes.
#include "dev_rule_ini.h"
#include "ip_core_flow.h"
#include "server_rule.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Image {
    std::vector<st_rule_sec> rules = std::vector<st_rule_sec>(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    Image() { img.rules = rules.data(); }
};

// Keeps a section's lists small enough that a run stays quick: at most
// 8 devices times 8 ports per list.
void tame(st_rule_sec &s)
{
    s.used = 1;
    s.port_cnt %= 9;
    s.white_dev_cnt %= 9;
    s.black_dev_cnt %= 9;
    // Counts past the lists are cut by the loader.
    s.white_ip_cnt = s.white_ip_cnt % 2 ? 1000 : s.white_ip_cnt % 129;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Image im;
    const size_t sec = sizeof(st_rule_sec);
    size_t sections = size / sec < 4 ? size / sec : 4;
    for (size_t i = 0; i < 4; ++i)
        memset(&im.rules[1 + i], 0, sec);
    for (size_t i = 0; i < sections; ++i) {
        memcpy(&im.rules[1 + i], data + i * sec, sec);
        tame(im.rules[1 + i]);
    }
    im.img.action = size ? data[0] : 0;
    if (server_rule_load_from_image(&im.img) != 0)
        abort();
    for (size_t off = 0; off + sizeof(st_flow_info) <= size && off < 64 * sizeof(st_flow_info);
         off += sizeof(st_flow_info)) {
        st_flow_info f;
        memcpy(&f, data + off, sizeof(f));
        server_rule_rec_grp_id(static_cast<uint32_t>(f.dev_id), f.flag % 130);
        server_rule_rec_dev_state(static_cast<uint32_t>(f.dev_id), static_cast<int>(f.dev_id % 4));
        int r = server_rule_check_dev_rule(&f);
        if (r < 0 || r > 2)
            abort();
        r = server_rule_check_grp_rule(&f);
        if (r < 0 || r > 2)
            abort();
        r = server_rule_check_ipv4_rule(&f);
        if (r != 0 && r != 1)
            abort();
    }
    return 0;
}
