// Feeds arbitrary text to the rule-file reader. Whatever it accepts must be
// writable, the written text must read back to the same image, and that
// image must write the same text again.
#include "dev_rule_ini.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Image {
    std::vector<st_rule_sec> rules = std::vector<st_rule_sec>(SRV_MAX_RULES_SEC);
    st_rule_ini img{};
    Image() { img.rules = rules.data(); }
};

// The message of the reader disagreeing with its own line walk, whatever
// the line; a text the input merely quotes is no finding.
bool is_lost_message(const char *msg)
{
    const char head[] = "An error occurred at ";
    const char tail[] = " lines. \n The rule file could not be read consistently.";
    if (strncmp(msg, head, sizeof(head) - 1) != 0)
        return false;
    const char *p = msg + sizeof(head) - 1;
    if (*p == '-')
        ++p;
    const char *digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    return p > digits && strcmp(p, tail) == 0;
}

template <typename T>
bool same_list(uint32_t n, const T *a, const T *b)
{
    return memcmp(a, b, n * sizeof(T)) == 0;
}

bool same_rule(const st_rule_sec &a, const st_rule_sec &b)
{
    return a.used == b.used && a.id == b.id && a.protocol == b.protocol && a.port_cnt == b.port_cnt &&
           same_list(a.port_cnt, a.port_start, b.port_start) && same_list(a.port_cnt, a.port_end, b.port_end) &&
           a.white_dev_cnt == b.white_dev_cnt && same_list(a.white_dev_cnt, a.white_dev, b.white_dev) &&
           a.black_dev_cnt == b.black_dev_cnt && same_list(a.black_dev_cnt, a.black_dev, b.black_dev) &&
           a.white_ip_cnt == b.white_ip_cnt && same_list(a.white_ip_cnt, a.white_ip_start, b.white_ip_start) &&
           same_list(a.white_ip_cnt, a.white_ip_end, b.white_ip_end) &&
           same_list(a.white_ip_cnt, a.white_ip_form, b.white_ip_form) && a.black_ip_cnt == b.black_ip_cnt &&
           same_list(a.black_ip_cnt, a.black_ip_start, b.black_ip_start) &&
           same_list(a.black_ip_cnt, a.black_ip_end, b.black_ip_end) &&
           same_list(a.black_ip_cnt, a.black_ip_form, b.black_ip_form) && strcmp(a.remark, b.remark) == 0;
}

bool same_images(const st_rule_ini &a, const st_rule_ini &b)
{
    if (a.rule_cnt != b.rule_cnt || a.action != b.action || a.white_dev_total != b.white_dev_total ||
        a.white_ip_total != b.white_ip_total)
        return false;
    for (unsigned i = 0; i < SRV_MAX_RULES_SEC; ++i)
        if ((a.rules[i].used || b.rules[i].used) && !same_rule(a.rules[i], b.rules[i]))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Image a, b;
    char msg[512];
    if (rule_ini_parse_text(reinterpret_cast<const char *>(data), size, &a.img, msg, sizeof(msg)) != 0) {
        if (is_lost_message(msg))
            abort();
        return 0;
    }
    char *t1 = nullptr, *t2 = nullptr;
    size_t l1 = 0, l2 = 0;
    if (rule_ini_build_text(&a.img, &t1, &l1, msg, sizeof(msg)) != 0)
        abort();
    if (rule_ini_parse_text(t1, l1, &b.img, msg, sizeof(msg)) != 0)
        abort();
    if (!same_images(a.img, b.img))
        abort(); // the writer dropped or changed what the reader took
    if (rule_ini_build_text(&b.img, &t2, &l2, msg, sizeof(msg)) != 0)
        abort();
    if (l1 != l2 || memcmp(t1, t2, l1) != 0)
        abort();
    free(t1);
    free(t2);
    return 0;
}
