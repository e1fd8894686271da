// The device list and key file readers on arbitrary text; whatever they
// accept the writers must write, and it must read back to the same records.
#include "dev_device_ini.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Image {
    std::vector<st_srv_client_rec> recs = std::vector<st_srv_client_rec>(DEV_SRV_MAX_CLIENTS);
    st_srv_client_list list{};
    Image() { list.clients = recs.data(); }
};

bool same_lists(const Image &a, const Image &b)
{
    if (a.list.count != b.list.count)
        return false;
    for (int i = 1; i < DEV_SRV_MAX_CLIENTS; ++i) {
        const st_srv_client_rec &x = a.recs[i], &y = b.recs[i];
        bool ux = x.used == DEV_CLIENT_USED, uy = y.used == DEV_CLIENT_USED;
        if (ux != uy)
            return false;
        if (ux && (strcmp(x.section, y.section) != 0 || x.dev_id != y.dev_id || x.slot_id != y.slot_id ||
                   strcmp(x.name, y.name) != 0 || memcmp(x.uid, y.uid, sizeof(x.uid)) != 0 || x.state != y.state))
            return false;
    }
    return true;
}

void check_list(const std::string &text)
{
    Image img;
    if (dev_srv_parse_client_text(text.c_str(), &img.list) != 0)
        return;
    for (int i = 0; i < DEV_SRV_MAX_CLIENTS; ++i) {
        const st_srv_client_rec &r = img.recs[i];
        if (i == 0 && r.used)
            abort(); // slot 0 never holds a device
        if (strnlen(r.section, sizeof(r.section)) == sizeof(r.section) || strnlen(r.name, sizeof(r.name)) == sizeof(r.name) ||
            strnlen(r.pub_key, sizeof(r.pub_key)) == sizeof(r.pub_key) || r.state > DEV_CLIENT_WAITING ||
            (r.used == DEV_CLIENT_USED && (r.dev_id != static_cast<uint32_t>(i) || r.slot_id != r.dev_id)))
            abort();
    }
    size_t len = 0;
    char *out = dev_srv_client_list_to_text(&img.list, &len);
    if (!out)
        abort(); // read, so it must be writable
    Image back;
    int rc = dev_srv_parse_client_text(out, &back.list);
    free(out);
    if (rc != 0 || !same_lists(img, back))
        abort();
}

void check_key(const std::string &text)
{
    st_srv_client_rec rec{};
    if (dev_srv_parse_key_text(text.c_str(), &rec) != 0)
        return;
    if (rec.key_len != strnlen(rec.pub_key, sizeof(rec.pub_key)) || rec.key_len > DEV_DEVICE_KEY_MAX)
        abort();
    bool has_finger = false;
    for (char ch : rec.finger)
        has_finger |= ch != 0;
    if (!has_finger)
        return; // the writer writes no key file for a device without one
    size_t len = 0;
    char *out = dev_srv_key_file_to_text(&rec, &len);
    if (!out)
        abort();
    st_srv_client_rec back{};
    int rc = dev_srv_parse_key_text(out, &back);
    free(out);
    if (rc != 0 || memcmp(rec.finger, back.finger, sizeof(rec.finger)) != 0 || strcmp(rec.pub_key, back.pub_key) != 0 ||
        rec.key_len != back.key_len)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the readers take text up to its first NUL
    check_list(text);
    check_key(text);
    return 0;
}
