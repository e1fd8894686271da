/*
 * Holds the keys and salts of an installation: built-in defaults, a parser for the root-only name
 * = value file that overrides them, a per-process cache behind a mutex, and a writer that adds a
 * random management salt. zut_keys_load is the core. zut_keys_check and zut_keys_get build the
 * path from the key directory and call it, and zut_keys_get caches the result until
 * zut_keys_reset. zut_keys_ensure_mng_salt loads first to validate the file before it appends a
 * salt.
 */
#include "zut_keys.h"

#include "dev_log.h"
#include "dev_path.h"
#include "gen_rand.h"
#include "zut_file.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Built-in values; an installation overrides them in its keys.conf.
constexpr uint8_t k_default_control_key[24] = {
    0x5a, 0x3c, 0x91, 0x0e, 0xd7, 0x62, 0x48, 0xb5, 0x1f, 0xa3, 0x7c, 0x26,
    0xe9, 0x04, 0x8d, 0x53, 0xc1, 0x7a, 0x2f, 0x96, 0x0b, 0xde, 0x65, 0x38};
constexpr uint8_t k_default_storage_key[24] = {
    0x83, 0x1d, 0x6e, 0xf2, 0x47, 0xa9, 0x0c, 0x5b, 0xd4, 0x38, 0x92, 0xe7,
    0x16, 0x7f, 0xc3, 0x2a, 0x9e, 0x51, 0x04, 0xbb, 0x68, 0xf5, 0x2d, 0x70};
constexpr uint32_t k_default_protocol_salt = 0x5a17c3e9u;
constexpr uint32_t k_default_mng_salt = 0x3b8d42f1u;

// Guards s_keys_loaded and the load into s_keys, for both zut_keys_get and zut_keys_reset.
std::mutex s_keys_lock;
bool s_keys_loaded = false;
zut_keys s_keys;

void set_err(char *err, size_t size, const std::string &msg)
{
    if (err && size)
        dev_msg_format(err, size, "%s", msg.c_str());
}

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Takes exactly 48 hex digits, two per byte, in order, so "0a..." gives out[0] = 10. Bytes already
// written stay behind when a later digit is bad, and the caller then discards the whole copy.
bool parse_hex_key(const std::string &v, uint8_t out[24])
{
    if (v.size() != 48)
        return false;
    for (size_t i = 0; i < 24; ++i) {
        unsigned int b = 0;
        for (int j = 0; j < 2; ++j) {
            char c = v[2 * i + j];
            if (!isxdigit(static_cast<unsigned char>(c)))
                return false;
            b = b * 16 + static_cast<unsigned int>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
        }
        out[i] = static_cast<uint8_t>(b);
    }
    return true;
}

bool parse_u32(const std::string &v, uint32_t *out)
{
    // Decimal, or hexadecimal after 0x; a leading zero is not octal.
    bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    const char *digits = v.c_str() + (hex ? 2 : 0);
    // A digit must follow right after any prefix, so strtoull never accepts leading blanks or a
    // sign. "0x" alone (size 2) is read as decimal and refused at the 'x'; "0x10" gives 16 and
    // "010" gives 10.
    if (!isxdigit(static_cast<unsigned char>(*digits)))
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(digits, &end, hex ? 16 : 10);
    // errno catches overflow, *end catches trailing text, and the bound keeps the value within 32
    // bits, so 4294967296 is refused.
    if (errno || *end || n > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

bool parse_switch(const std::string &v, uint32_t *out)
{
    if (v == "on" || v == "yes" || v == "1")
        *out = 1;
    else if (v == "off" || v == "no" || v == "0")
        *out = 0;
    else
        return false;
    return true;
}

} // namespace

extern "C" {

void zut_keys_defaults(zut_keys *out)
{
    memcpy(out->control_key, k_default_control_key, sizeof(out->control_key));
    memcpy(out->storage_key, k_default_storage_key, sizeof(out->storage_key));
    out->protocol_salt = k_default_protocol_salt;
    out->mng_salt = k_default_mng_salt;
    out->mng_udp = 1;
    out->mng_salt_set = 0;
}

int zut_keys_load(const char *path, zut_keys *out, char *err, size_t err_size)
{
    if (!path || !out)
        return -1;
    // The defaults go in first, so a missing file, or a file that names only some settings, leaves
    // everything else at the built-in values.
    zut_keys_defaults(out);
    FILE *f = fopen(path, "re");
    if (!f) {
        // Only a file that does not exist counts as having no settings; any other open failure is
        // an error.
        if (errno == ENOENT)
            return 0;
        set_err(err, err_size, std::string("cannot open ") + path + ": " + strerror(errno));
        return -1;
    }
    struct stat st;
    // Secrets: only root may own, read or write the file.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077)) {
        fclose(f);
        set_err(err, err_size, std::string(path) + " must be a regular file owned by root with mode 0600");
        return -1;
    }
    // Settings accumulate in a copy and reach *out only when every line has parsed, so a bad line
    // leaves *out holding only the defaults.
    zut_keys k = *out;
    char line[512];
    int lineno = 0;
    int rc = 0;
    while (fgets(line, sizeof(line), f)) {
        ++lineno;
        std::string s(line);
        // fgets stopped without a newline before the end of the file, which means the line is
        // longer than 511 bytes. The last line of a file may still lack its newline.
        if (!s.empty() && s.back() != '\n' && !feof(f)) {
            set_err(err, err_size, std::string(path) + ":" + std::to_string(lineno) + ": line too long");
            rc = -1;
            break;
        }
        s = trim(s);
        if (s.empty() || s[0] == '#' || s[0] == ';')
            continue;
        size_t eq = s.find('=');
        if (eq == std::string::npos) {
            set_err(err, err_size, std::string(path) + ":" + std::to_string(lineno) + ": expected name = value");
            rc = -1;
            break;
        }
        std::string name = trim(s.substr(0, eq));
        std::string value = trim(s.substr(eq + 1));
        bool ok;
        if (name == "control_key")
            ok = parse_hex_key(value, k.control_key);
        else if (name == "storage_key")
            ok = parse_hex_key(value, k.storage_key);
        else if (name == "protocol_salt")
            ok = parse_u32(value, &k.protocol_salt);
        else if (name == "mng_salt")
            ok = (k.mng_salt_set = parse_u32(value, &k.mng_salt)) != 0;
        else if (name == "mng_udp")
            ok = parse_switch(value, &k.mng_udp);
        else {
            // Unknown names are refused rather than skipped, so a misspelt setting cannot quietly
            // fall back to its default.
            set_err(err, err_size, std::string(path) + ":" + std::to_string(lineno) + ": unknown setting " + name);
            rc = -1;
            break;
        }
        if (!ok) {
            set_err(err, err_size, std::string(path) + ":" + std::to_string(lineno) + ": bad value for " + name);
            rc = -1;
            break;
        }
    }
    fclose(f);
    if (rc == 0)
        *out = k;
    return rc;
}

int zut_keys_check(char *err, size_t err_size)
{
    char path[512];
    // The loaded values are discarded; only the verdict and its reason are returned.
    snprintf(path, sizeof(path), "%s/%s", dev_sys_get_key_path(), ZUT_KEYS_FILE_NAME);
    zut_keys k;
    return zut_keys_load(path, &k, err, err_size);
}

const zut_keys *zut_keys_get(void)
{
    std::lock_guard<std::mutex> g(s_keys_lock);
    // The first call loads; later calls return the cache without reading the file again until
    // zut_keys_reset clears the flag.
    if (!s_keys_loaded) {
        char path[512];
        char err[512] = "";
        snprintf(path, sizeof(path), "%s/%s", dev_sys_get_key_path(), ZUT_KEYS_FILE_NAME);
        if (zut_keys_load(path, &s_keys, err, sizeof(err)) != 0) {
            // A bad file must not pass silently: say so and keep the defaults,
            // which peers using this installation's real keys will refuse.
            fprintf(stderr, "%s; using the built-in keys\n", err);
            zut_keys_defaults(&s_keys);
        }
        // The flag is set even after a failure, so the warning is printed once per load rather
        // than on every call.
        s_keys_loaded = true;
    }
    return &s_keys;
}

int zut_keys_ensure_mng_salt(const char *path, char *err, size_t err_size)
{
    if (!path)
        return -1;
    zut_keys k;
    // A refused file stops here, before anything is written, so it is never overwritten.
    if (zut_keys_load(path, &k, err, err_size) != 0)
        return -1;
    if (k.mng_salt_set)
        return 0;
    std::string text;
    if (FILE *f = fopen(path, "re")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        fclose(f);
        // The existing text is kept as it is, and a last line without a newline gets one, so the
        // new setting starts on its own line.
        if (!text.empty() && text.back() != '\n')
            text += '\n';
    } else if (errno != ENOENT) {
        // On ENOENT the text stays empty, and a new file holding only the comment and the salt is
        // written.
        set_err(err, err_size, std::string("cannot open ") + path + ": " + strerror(errno));
        return -1;
    }
    uint32_t salt = 0;
    // Any failure to get random bytes leaves the file untouched.
    if (gen_rand_pool(&salt, sizeof(salt)) != 0) {
        set_err(err, err_size, "no random bytes for the management salt");
        return -1;
    }
    char line[64];
    // %08x always gives eight hex digits after 0x, for example 0x0000abcd, which parse_u32 reads
    // back as hexadecimal.
    snprintf(line, sizeof(line), "mng_salt = 0x%08x\n", salt);
    text += "# checksum salt of this host's management datagrams (made by raz-init)\n";
    text += line;
    // The file is written atomically with mode 0600 and owned by the calling process, so it passes
    // the root-owner check only when this runs as root.
    if (zut_write_file_atomic(path, text.data(), text.size(), 0600) != 0) {
        set_err(err, err_size, std::string("cannot write ") + path + ": " + strerror(errno));
        return -1;
    }
    return 0;
}

void zut_keys_reset(void)
{
    std::lock_guard<std::mutex> g(s_keys_lock);
    // Only the flag is cleared; s_keys keeps its old values until the next zut_keys_get reloads
    // it.
    s_keys_loaded = false;
}

} // extern "C"
