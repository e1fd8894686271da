// The main configuration reader on arbitrary text; whatever it accepts and
// the writer agrees to write must read back to the same image.
#include "dev_server_ini.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Compares what the round trip must keep: both ports, the registration state, the remark, the
// limits byte for byte, and center slots from index 1 up; slot 0 is never compared, and neither
// are the other fields of an unused slot.
bool same(const st_dev_ini_cfg &a, const st_dev_ini_cfg &b)
{
    if (a.cmd_port != b.cmd_port || a.reg_port != b.reg_port || a.reg_state != b.reg_state ||
        strcmp(a.remark, b.remark) != 0 || memcmp(&a.limits, &b.limits, sizeof(a.limits)) != 0)
        return false;
    for (int i = 1; i < DEV_MAX_CENTERS; ++i) {
        const st_dev_ini_center &x = a.centers[i];
        const st_dev_ini_center &y = b.centers[i];
        bool ux = x.used == DEV_INI_CENTER_USED, uy = y.used == DEV_INI_CENTER_USED;
        if (ux != uy)
            return false;
        if (ux && (x.index != y.index || x.port != y.port || strcmp(x.ip, y.ip) != 0 || strcmp(x.dom, y.dom) != 0 ||
                   strcmp(x.remark, y.remark) != 0))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    auto image = std::make_unique<st_dev_ini_cfg>();
    if (dev_ini_parse_server_text(text.c_str(), image.get()) != 0)
        return 0;
    // Each text the reader filled must end inside its array; a field filled to its last byte has
    // no terminator, and strcmp in same would read past it.
    for (const auto &c : image->centers)
        if (strnlen(c.ip, sizeof(c.ip)) == sizeof(c.ip) || strnlen(c.dom, sizeof(c.dom)) == sizeof(c.dom) ||
            strnlen(c.remark, sizeof(c.remark)) == sizeof(c.remark))
            abort();
    size_t len = 0;
    char *out = dev_ini_server_to_text(image.get(), &len);
    if (!out)
        return 0; // a value the writer refuses (a control character)
    auto back = std::make_unique<st_dev_ini_cfg>();
    // The written text goes into a fresh image, so nothing left over from the first parse can make
    // the comparison pass.
    int rc = dev_ini_parse_server_text(out, back.get());
    free(out);
    if (rc != 0 || !same(*image, *back))
        abort();
    return 0;
}
