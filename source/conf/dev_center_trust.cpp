/*
 * Keeps the controller public keys this agent trusts in an INI file, one section per center slot,
 * read into a table of DEV_MAX_CENTERS entries with slot 0 unused. Reads parse through
 * trust_callback. Writes go through modify, which holds the server lock while it loads the whole
 * table, applies one change, renders it with to_text and replaces the file atomically. Points are
 * 65 bytes kept as lowercase hexadecimal text.
 */
#include "dev_center_trust.h"

#include "dev_ini_parse.h"
#include "dev_lock.h"
#include "dev_log.h"
#include "dev_path.h"
#include "zut_file.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned k_mode = 0644; // public keys; root's directory keeps others out

struct ServerLock : DevFileLock {
    ServerLock() : DevFileLock(dev_sys_server_ini_lock, dev_sys_server_ini_unlock) {}
};

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool read_point(const char *text, uint8_t out[DEV_TRUST_POINT_LEN])
{
    // Exactly 130 characters are required, so for example a 128-character value is refused before
    // any digit is read.
    if (strlen(text) != 2 * DEV_TRUST_POINT_LEN)
        return false;
    for (size_t i = 0; i < DEV_TRUST_POINT_LEN; ++i) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // For the pair "4f", hi is 4 and lo is 15, giving the byte 0x4f.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // Uncompressed form only; whether it lies on the curve is the
    // verifier's question (a point off it never verifies).
    return out[0] == 0x04;
}

int trust_callback(void *user, const char *section, const char *name, const char *value)
{
    auto *table = static_cast<st_center_trust *>(user);
    char *end = nullptr;
    errno = 0;
    // The section must be an entire decimal number from 1 to 63: "7" is slot 7, while "", "7a" and
    // "64" are refused. Returning 0 makes the parse report this line.
    long slot = strtol(section, &end, 10);
    if (!section[0] || !end || *end || errno || slot < 1 || slot >= DEV_MAX_CENTERS)
        return 0;
    st_center_trust &t = table[slot];
    if (strcasecmp(name, "key") == 0) {
        // A second key for a slot that already has one fails the parse rather than replacing the
        // first.
        if (t.used || !read_point(value, t.point))
            return 0;
        t.used = 1;
        return 1;
    }
    if (strcasecmp(name, "source") == 0) {
        // Only these two exact, case-sensitive values are accepted.
        if (strcmp(value, "given") == 0)
            t.given = 1;
        else if (strcmp(value, "first-use") == 0)
            t.given = 0;
        else
            return 0;
        return 1;
    }
    // Any other name fails the parse.
    return 0;
}

std::string to_text(const st_center_trust *table)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = ";controller keys trusted by this agent, one section per center of om_server.ini\n";
    for (int i = 1; i < DEV_MAX_CENTERS; ++i) {
        const st_center_trust &t = table[i];
        if (!t.used)
            continue;
        // Sections come out in slot order, and unused slots write nothing.
        out += "[" + std::to_string(i) + "]\nkey=";
        for (uint8_t b : t.point) {
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
        out += std::string("\nsource=") + (t.given ? "given" : "first-use") + "\n\n";
    }
    return out;
}

// 0 loaded (or no file: empty table), -1 not loaded.
int load(std::vector<st_center_trust> &table)
{
    // The table is reset to zeroed entries before anything else, so it is empty even when loading
    // fails.
    table.assign(DEV_MAX_CENTERS, st_center_trust{});
    const char *path = dev_center_trust_path();
    struct stat st;
    // A missing file means an empty table; any other stat failure, such as EACCES, returns -1.
    if (stat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    // A nonzero rc is the line the parser stopped at, which goes into the log.
    int rc = dev_ini_parse(path, trust_callback, table.data());
    if (rc != 0) {
        dev_log_err(LOG_CODE_ERROR, "center trust file %s does not load (line %d)", path, rc);
        return -1;
    }
    return 0;
}

// One read-change-write cycle under the server lock.
template <typename Fn> int modify(Fn change)
{
    // The lock covers load, change and write together, so two writers cannot both start from the
    // same old table and lose one change.
    ServerLock hold;
    std::vector<st_center_trust> table;
    if (load(table) != 0)
        return -1;
    change(table);
    std::string text = to_text(table.data());
    return zut_write_file_atomic(dev_center_trust_path(), text.data(), text.size(), k_mode) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

const char *dev_center_trust_path(void)
{
    // Each thread has its own buffer, and a later call from the same thread overwrites it.
    thread_local char buf[DEV_PATH_SIZE + 32];
    snprintf(buf, sizeof(buf), "%s/%s", dev_sys_get_ini_center_path(), DEV_TRUST_FILE_NAME);
    return buf;
}

int dev_center_trust_parse_text(const char *text, st_center_trust *table)
{
    if (!text || !table)
        return -1;
    // The caller's table must hold DEV_MAX_CENTERS entries, because all of them are cleared.
    memset(table, 0, sizeof(st_center_trust) * DEV_MAX_CENTERS);
    return dev_ini_parse_string(text, trust_callback, table);
}

int dev_center_trust_get(int slot, st_center_trust *out)
{
    if (slot < 1 || slot >= DEV_MAX_CENTERS || !out)
        return -1;
    memset(out, 0, sizeof(*out));
    std::vector<st_center_trust> table;
    {
        ServerLock hold;
        if (load(table) != 0)
            return -1;
    }
    *out = table[static_cast<size_t>(slot)];
    return 0;
}

int dev_center_trust_set(int slot, const uint8_t point[DEV_TRUST_POINT_LEN], int given)
{
    if (slot < 1 || slot >= DEV_MAX_CENTERS || !point || point[0] != 0x04)
        return -1;
    return modify([&](std::vector<st_center_trust> &table) {
        st_center_trust &t = table[static_cast<size_t>(slot)];
        t.used = 1;
        t.given = given ? 1 : 0;
        memcpy(t.point, point, DEV_TRUST_POINT_LEN);
    });
}

int dev_center_trust_del(int slot)
{
    if (slot < 1 || slot >= DEV_MAX_CENTERS)
        return -1;
    st_center_trust t{};
    // When the read fails, modify still runs and returns -1 if its own load fails.
    if (dev_center_trust_get(slot, &t) == 0 && !t.used)
        return 0; // nothing to write
    return modify([&](std::vector<st_center_trust> &table) { table[static_cast<size_t>(slot)] = st_center_trust{}; });
}

} // extern "C"
