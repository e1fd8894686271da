// The device list and key file on arbitrary text, both ways round.
// Reader first: whatever the readers accept the writers must write, and it
// must read back to the same records. Writer first: a device built from the
// input ('|' separates section, name, uid, state and group (one byte
// each) and key text) that the
// writers accept must read back exactly as it was built.
#include "dev_device_ini.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Images for the whole run: the parser clears only what it filled, so no
// input pays for the 2 MB of a full image.
struct Image {
    std::vector<st_srv_client_rec> recs = std::vector<st_srv_client_rec>(DEV_SRV_MAX_CLIENTS);
    st_srv_client_list list{};
    Image() { list.clients = recs.data(); }
};

Image &image_a()
{
    static Image a;
    return a;
}

Image &image_b()
{
    static Image b;
    return b;
}

bool same_rec(const st_srv_client_rec &x, const st_srv_client_rec &y)
{
    return strcmp(x.section, y.section) == 0 && x.dev_id == y.dev_id && x.slot_id == y.slot_id &&
           strcmp(x.name, y.name) == 0 && memcmp(x.uid, y.uid, sizeof(x.uid)) == 0 && x.state == y.state &&
           x.group == y.group;
}

bool same_lists(const Image &a, const Image &b)
{
    if (a.list.count != b.list.count)
        return false;
    for (int i = 1; i < DEV_SRV_MAX_CLIENTS; ++i) {
        const st_srv_client_rec &x = a.recs[i], &y = b.recs[i];
        bool ux = x.used == DEV_CLIENT_USED, uy = y.used == DEV_CLIENT_USED;
        if (ux != uy || (ux && !same_rec(x, y)))
            return false;
    }
    return true;
}

void check_list(const std::string &text)
{
    Image &img = image_a();
    if (dev_srv_parse_client_text(text.c_str(), &img.list) != 0)
        return;
    for (int i = 0; i < DEV_SRV_MAX_CLIENTS; ++i) {
        const st_srv_client_rec &r = img.recs[i];
        if (!r.used)
            continue;
        if (i == 0)
            abort(); // slot 0 never holds a device
        if (strnlen(r.section, sizeof(r.section)) == sizeof(r.section) || strnlen(r.name, sizeof(r.name)) == sizeof(r.name) ||
            strnlen(r.pub_key, sizeof(r.pub_key)) == sizeof(r.pub_key) || r.state > DEV_CLIENT_WAITING ||
            r.group > DEV_DEVICE_GROUP_MAX || !r.group_set ||
            (r.used == DEV_CLIENT_USED && (r.dev_id != static_cast<uint32_t>(i) || r.slot_id != r.dev_id)))
            abort();
    }
    size_t len = 0;
    char *out = dev_srv_client_list_to_text(&img.list, &len);
    if (!out)
        abort(); // read, so it must be writable
    Image &back = image_b();
    int rc = dev_srv_parse_client_text(out, &back.list);
    free(out);
    if (rc != 0 || !same_lists(img, back))
        abort();
}

void check_key_back(const st_srv_client_rec &rec)
{
    size_t len = 0;
    char *out = dev_srv_key_file_to_text(&rec, &len);
    if (!out)
        return;
    st_srv_client_rec back{};
    int rc = dev_srv_parse_key_text(out, &back);
    free(out);
    if (rc != 0 || memcmp(rec.finger, back.finger, sizeof(rec.finger)) != 0 ||
        strcmp(rec.pub_key, back.pub_key) != 0 || rec.key_len != back.key_len)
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
    free(out);
    check_key_back(rec);
}

template <size_t N>
void put_field(char (&field)[N], const std::string &value)
{
    memset(field, 0, N);
    memcpy(field, value.data(), value.size() < N - 1 ? value.size() : N - 1);
}

// Writer first: one device in slot 1 built from the input's fields.
void check_built(const std::string &text)
{
    std::vector<std::string> f;
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        size_t bar = text.find('|', pos);
        if (bar == std::string::npos)
            return;
        f.push_back(text.substr(pos, bar - pos));
        pos = bar + 1;
    }
    f.push_back(text.substr(pos));

    Image &img = image_a();
    if (dev_srv_parse_client_text("", &img.list) != 0)
        abort();
    st_srv_client_rec &r = img.recs[1];
    put_field(r.section, f[0]);
    put_field(r.name, f[1]);
    // The reader keeps a code of ten characters whole, else its first four.
    memcpy(r.uid, f[2].data(), f[2].size() == DEV_DEVICE_CODE_MAX ? f[2].size() : std::min<size_t>(f[2].size(), 4));
    r.state = f[3].empty() ? 0u : static_cast<uint32_t>(f[3][0] - '0');
    r.group = f[3].size() > 1 ? static_cast<uint8_t>(f[3][1]) : 0u;
    r.slot_id = r.dev_id = 1;
    r.used = DEV_CLIENT_USED;
    memcpy(r.finger, "0123456789abcdef0123456789ABCDEF", sizeof(r.finger));
    put_field(r.pub_key, f[4]);
    r.key_len = static_cast<uint32_t>(strnlen(r.pub_key, sizeof(r.pub_key)));
    img.list.count = 1;

    size_t len = 0;
    char *out = dev_srv_client_list_to_text(&img.list, &len);
    if (out) {
        Image &back = image_b();
        int rc = dev_srv_parse_client_text(out, &back.list);
        free(out);
        if (rc != 0 || back.list.count != 1 || !same_rec(r, back.recs[1]))
            abort();
    }
    check_key_back(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the readers take text up to its first NUL
    check_list(text);
    check_key(text);
    check_built(text);
    return 0;
}
