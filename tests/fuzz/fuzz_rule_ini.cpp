// Feeds arbitrary text to the rule-file reader. Whatever it accepts must be
// writable, and the written text must read back to an image that writes the
// same text again.
#include "dev_rule_ini.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Image a, b;
    char msg[512];
    if (rule_ini_parse_text(reinterpret_cast<const char *>(data), size, &a.img, msg, sizeof(msg)) != 0) {
        // The reader and its line walk disagreed about the text.
        if (strstr(msg, "could not be read consistently"))
            abort();
        return 0;
    }
    char *t1 = nullptr, *t2 = nullptr;
    size_t l1 = 0, l2 = 0;
    if (rule_ini_build_text(&a.img, &t1, &l1, msg, sizeof(msg)) != 0)
        abort();
    if (rule_ini_parse_text(t1, l1, &b.img, msg, sizeof(msg)) != 0)
        abort();
    if (rule_ini_build_text(&b.img, &t2, &l2, msg, sizeof(msg)) != 0)
        abort();
    if (l1 != l2 || memcmp(t1, t2, l1) != 0)
        abort();
    free(t1);
    free(t2);
    return 0;
}
