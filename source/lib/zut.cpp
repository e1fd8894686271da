/*
 * Utility functions behind a C interface: IPv4 and IPv6 text parsing and formatting, host lookup,
 * time stamps and their text, file and directory helpers, process limits, run-mode flags, and
 * small byte and number routines. Process-wide state lives in atomics: the start type, the usb and
 * portable flags, and an optional clock function that zut_get_cur_timestamp calls instead of
 * time(). Functions that return text without a caller buffer use a per-thread buffer that the next
 * call on the same thread overwrites. Most functions return 0 on success and -1 on failure.
 */
#include "zut.h"
#include "text_out.h"
#include "zut_keys.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libgen.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace {

// Zero until set, which reads as neither client nor server.
std::atomic<int32_t> s_zut_system_start_type{0};
std::atomic<int32_t> s_sys_is_usb{0};
std::atomic<int32_t> s_sys_is_portable{0};
// Null means time() is used; set through zut_set_time_source.
std::atomic<uint32_t (*)(void)> s_time_source{nullptr};

// Address texts longer than this are refused; strnlen reads at most one byte past it.
constexpr size_t k_max_ip_text = 128;

// All characters decimal digits (an empty text is not a number).
bool all_digits(const char *s, size_t n)
{
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// Value of a digit run, saturated so long runs cannot overflow.
long digits_value(const char *s, size_t n)
{
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = v * 10 + (s[i] - '0');
        // Saturated at 0xFFFFF, above both 65535 and 255, so the callers' range checks still
        // refuse a long run such as "99999999".
        if (v > 0xFFFFF)
            return 0xFFFFF;
    }
    return v;
}

// Dotted quad over s[0..n): runs of dots count as one separator, so empty
// fields are skipped; exactly four all-digit fields of 0..255.
bool dotted_quad(const char *s, size_t n)
{
    int fields = 0;
    size_t i = 0;
    while (i < n) {
        while (i < n && s[i] == '.')
            ++i;
        if (i >= n)
            break;
        size_t start = i;
        while (i < n && s[i] != '.')
            ++i;
        if (!all_digits(s + start, i - start))
            return false;
        if (digits_value(s + start, i - start) >= 256)
            return false;
        if (++fields > 4)
            return false;
    }
    return fields == 4;
}

// Writes YYYY-MM-DD, and with with_clock also " HH:MM:SS " including a trailing space; text_out
// cuts the text at size.
bool format_time(uint32_t t, char *buf, size_t size, bool with_clock)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    // On failure buf is left empty.
    if (!localtime_r(&tt, &tmv)) {
        buf[0] = '\0';
        return false;
    }
    // Every log line carries it: appends, not a format interpreter.
    text_out o{buf, size};
    o.put_i64(tmv.tm_year + 1900).put("-").put_2(static_cast<unsigned>(tmv.tm_mon + 1)).put("-");
    o.put_2(static_cast<unsigned>(tmv.tm_mday));
    if (with_clock) {
        o.put(" ").put_2(static_cast<unsigned>(tmv.tm_hour)).put(":").put_2(static_cast<unsigned>(tmv.tm_min));
        o.put(":").put_2(static_cast<unsigned>(tmv.tm_sec)).put(" ");
    }
    o.finish();
    return true;
}

} // namespace

extern "C" {

int zut_parse_ip_v4_with_port(const char *text, char *addr, size_t addr_size, uint16_t *port)
{
    if (!text)
        return -1;
    size_t len = strnlen(text, k_max_ip_text + 1);
    if (len > k_max_ip_text)
        return -1;
    // The first colon splits address from port, so a second colon lands in the port and fails the
    // digit test.
    const char *colon = static_cast<const char *>(memchr(text, ':', len));
    if (!colon)
        return -1;
    const char *p = colon + 1;
    size_t plen = len - static_cast<size_t>(p - text);
    // The port must be 1 to 5 digits, so an empty port is refused, and its value at most 65535.
    if (plen > 5 || !all_digits(p, plen))
        return -1;
    long pv = digits_value(p, plen);
    if (pv > 65535)
        return -1;
    size_t alen = static_cast<size_t>(colon - text);
    if (!dotted_quad(text, alen))
        return -1;
    if (addr) {
        // addr needs room for the address and its terminator; when it lacks it, -1 is returned
        // before port is written.
        if (alen + 1 > addr_size)
            return -1;
        memcpy(addr, text, alen);
        addr[alen] = '\0';
    }
    if (port)
        *port = static_cast<uint16_t>(pv);
    return 0;
}

int zut_is_ip_v4_addr(const char *text)
{
    if (!text)
        return -1;
    size_t len = strnlen(text, k_max_ip_text + 1);
    if (len > k_max_ip_text)
        return -1;
    // The same rules as the address part of zut_parse_ip_v4_with_port.
    return dotted_quad(text, len) ? 0 : -1;
}

int zut_ip_str_to_addr(const char *text, uint32_t *addr)
{
    if (!text || !addr)
        return -1;
    uint32_t v = 0;
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.')
                return -1;
            ++p;
        }
        char *end = nullptr;
        errno = 0;
        // strtol skips leading whitespace and accepts a '+'; text after the fourth field is not
        // examined.
        long f = strtol(p, &end, 10);
        if (end == p || errno == ERANGE || f < 0 || f > 255)
            return -1;
        v = (v << 8) | static_cast<uint32_t>(f);
        p = end;
    }
    *addr = v;
    return 0;
}

char *zut_ip_addr_to_str(uint32_t addr, char *buf)
{
    thread_local char s_buf[64];
    // A buf given by the caller must hold 64 bytes, the size snprintf is told.
    char *out = buf ? buf : s_buf;
    snprintf(out, 64, "%d.%d.%d.%d", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
             addr & 0xFF);
    return out;
}

int zut_is_ip_v6_addr(const char *text)
{
    uint8_t a[16];
    return zut_ip6_str_to_addr(text, a);
}

int zut_ip6_str_to_addr(const char *text, uint8_t addr[16])
{
    if (!text || !addr)
        return -1;
    // Texts of INET6_ADDRSTRLEN bytes or more are refused before inet_pton sees them.
    size_t len = strnlen(text, INET6_ADDRSTRLEN);
    if (len >= INET6_ADDRSTRLEN)
        return -1;
    in6_addr a;
    if (inet_pton(AF_INET6, text, &a) != 1)
        return -1;
    // Bytes in network order, as inet_pton gives them.
    memcpy(addr, &a, 16);
    return 0;
}

// The text inet_ntop gives (RFC 5952: lower-case hexadecimal without
// leading zeros, the longest run of two or more zero groups, the first of
// equals, as "::", an embedded IPv4 address in ::a.b.c.d and
// ::ffff:a.b.c.d), written without a format interpreter and without a
// branch per digit: the packet thread writes two per filter line.
namespace {
char *ip6_text_buffer()
{
    thread_local char s_buf[ZUT_IP6_TEXT_SIZE];
    return s_buf;
}

// The run of zero groups that becomes "::" (bit i of zeros: group i is
// zero): the longest of two or more, the first of equals. *len 0: none.
inline int zero_run(unsigned zeros, int *len)
{
    // starts: groups that begin a run of at least n zero groups.
    unsigned starts = zeros, longest = 0;
    int n = 0;
    // Each step keeps the groups whose next n groups are zero too. Example: groups 1, 2, 3, 5 and
    // 6 zero (zeros 0x6E): starts goes 0x6E, 0x26, 0x02, 0, so n ends at 3 with longest 0x02, and
    // the run is groups 1 to 3.
    while (starts) {
        longest = starts;
        ++n;
        starts &= zeros >> n;
    }
    *len = n >= 2 ? n : 0;
    return n >= 2 ? __builtin_ctz(longest) : -1;
}

// One group in hexadecimal without leading zeros. Writes four bytes
// whatever the length; returns the end of the digits.
inline char *put_hex_group(char *p, unsigned v)
{
    // The four nibbles, first digit in the lowest byte.
    uint32_t x = (v >> 12) | ((v >> 8) & 0xF) << 8 | ((v >> 4) & 0xF) << 16 | (v & 0xF) << 24;
    // '0' + n, and 39 more for n >= 10 ('a' - '0' - 10).
    uint32_t letters = ((x + 0x76767676u) >> 7) & 0x01010101u;
    // Trace for 0xA3: x holds the nibbles 0, 0, A, 3 from the lowest byte; only the A byte reaches
    // 0x80 after adding 0x76, so the text bytes are '0', '0', 'a', '3', and shifting out the two
    // unused digits leaves "a3". No byte carries into the next, since 0xF + 0x76 stays below
    // 0x100.
    uint32_t text = x + 0x30303030u + letters * 39;
    int digits = v >= 0x1000 ? 4 : v >= 0x100 ? 3 : v >= 0x10 ? 2 : 1;
    text >>= 8 * (4 - digits);
    // Little-endian bytes: the first digit goes first.
    unsigned char b[4] = {static_cast<unsigned char>(text), static_cast<unsigned char>(text >> 8),
                          static_cast<unsigned char>(text >> 16), static_cast<unsigned char>(text >> 24)};
    // All four bytes are stored, so the buffer needs room past the digits; the next write covers
    // the extra ones.
    memcpy(p, b, 4);
    return p + digits;
}

inline char *put_dec_octet(char *p, unsigned v)
{
    if (v >= 100)
        *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10)
        *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}
} // namespace

char *zut_ip6_addr_to_str(const uint8_t addr[16], char *buf)
{
    // The per-thread buffer is reached only when asked for: the packet
    // thread passes its own.
    char *out = buf ? buf : ip6_text_buffer();
    if (!addr) {
        out[0] = '\0';
        return out;
    }
    unsigned w[8];
    unsigned zeros = 0;
    for (int i = 0; i < 8; ++i) {
        w[i] = static_cast<unsigned>(addr[2 * i] << 8 | addr[2 * i + 1]);
        zeros |= (w[i] == 0 ? 1u : 0u) << i;
    }
    int best_len = 0;
    int best = zero_run(zeros, &best_len);
    char *p = out;
    for (int i = 0; i < 8; ++i) {
        // The run becomes this ':' plus the ':' the next group writes before itself; a run at
        // group 0 thus gives "::x", and a run ending at group 7 gets its second ':' here.
        if (i == best) {
            *p++ = ':';
            i += best_len - 1;
            if (i == 7)
                *p++ = ':';
            continue;
        }
        if (i != 0)
            *p++ = ':';
        // With groups 0 to 5 zero, or 0 to 4 zero and group 5 ffff, the last four bytes print as a
        // dotted quad, giving ::a.b.c.d or ::ffff:a.b.c.d.
        if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && w[5] == 0xffff))) {
            for (int k = 12; k < 16; ++k) {
                p = put_dec_octet(p, addr[k]);
                if (k != 15)
                    *p++ = '.';
            }
            break;
        }
        p = put_hex_group(p, w[i]);
    }
    *p = '\0';
    return out;
}

int zut_parse_ip_with_port(const char *text, char *addr, size_t addr_size, uint16_t *port)
{
    if (!text)
        return -1;
    // Text not starting with '[' is parsed as IPv4 with a port.
    if (text[0] != '[')
        return zut_parse_ip_v4_with_port(text, addr, addr_size, port);
    size_t len = strnlen(text, k_max_ip_text + 1);
    if (len > k_max_ip_text)
        return -1;
    const char *close = static_cast<const char *>(memchr(text, ']', len));
    // The port must follow the bracket directly, as in "[::1]:53".
    if (!close || close[1] != ':')
        return -1;
    const char *p = close + 2;
    size_t plen = len - static_cast<size_t>(p - text);
    if (plen > 5 || !all_digits(p, plen))
        return -1;
    long pv = digits_value(p, plen);
    if (pv > 65535)
        return -1;
    // alen excludes both brackets; inner holds at most INET6_ADDRSTRLEN - 1 characters.
    size_t alen = static_cast<size_t>(close - text - 1);
    char inner[INET6_ADDRSTRLEN];
    if (alen >= sizeof(inner))
        return -1;
    memcpy(inner, text + 1, alen);
    inner[alen] = '\0';
    if (zut_is_ip_v6_addr(inner) != 0)
        return -1;
    if (addr) {
        if (alen + 1 > addr_size)
            return -1;
        // addr gets the address without brackets, terminator included.
        memcpy(addr, inner, alen + 1);
    }
    if (port)
        *port = static_cast<uint16_t>(pv);
    return 0;
}

int zut_get_ipv4_by_name(const char *name, int reserved, char *buf, size_t size)
{
    (void)reserved;
    if (!name || !buf)
        return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM keeps the results to one entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "getaddrinfo error: %s\n", gai_strerror(rc));
        // A lookup failure returns 1, not -1.
        return 1;
    }
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)))
            continue;
        if (strlen(text) >= size) {
            freeaddrinfo(res);
            return -1;
        }
        // Each IPv4 result overwrites buf and is printed, so buf ends with the last one; with no
        // IPv4 result buf is untouched and 0 is returned.
        memcpy(buf, text, strlen(text) + 1);
        printf("IP address: %s\n", buf);
    }
    freeaddrinfo(res);
    return 0;
}

void zut_set_time_source(uint32_t (*now)(void))
{
    // Null restores time().
    s_time_source.store(now);
}

uint32_t zut_get_cur_timestamp(void)
{
    if (auto fn = s_time_source.load())
        return fn();
    return static_cast<uint32_t>(time(nullptr));
}

const char *zut_get_time_string(uint32_t t)
{
    thread_local char s_buf[256];
    // Per-thread buffer, overwritten by the next call on this thread; empty when localtime_r
    // fails.
    format_time(t, s_buf, sizeof(s_buf), true);
    return s_buf;
}

const char *zut_get_time_string_ymd(uint32_t t)
{
    thread_local char s_buf[256];
    format_time(t, s_buf, sizeof(s_buf), false);
    return s_buf;
}

const char *zut_get_current_localtime(void)
{
    return zut_get_time_string(zut_get_cur_timestamp());
}

uint32_t zut_get_sys_start_time(void)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        perror("sysinfo");
        return static_cast<uint32_t>(-1);
    }
    // Seconds since boot as sysinfo reports them; UINT32_MAX on failure.
    return static_cast<uint32_t>(si.uptime);
}

int zut_check_dir_exists(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    return 0;
}

int zut_create_dir(const char *path)
{
    if (!path)
        return -1;
    if (zut_check_dir_exists(path) == 0)
        return 0;
    // Only the last path component is created, with mode 0755 before the umask; a missing parent
    // makes it fail.
    return mkdir(path, 0755) == 0 ? 0 : -1;
}

int zut_del_file(const char *path)
{
    if (!path)
        return -1;
    // remove deletes a file or an empty directory.
    if (remove(path) == 0)
        return 0;
    // Nothing there (or a path that cannot name a file): nothing to delete.
    // Checked after the attempt so a concurrent removal is no failure.
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

const char *zut_get_cur_mod_path(void)
{
    thread_local char s_buf[1024];
    // readlink does not terminate its output, hence the spare byte and the terminator below;
    // dirname then edits s_buf in place.
    ssize_t n = readlink("/proc/self/exe", s_buf, sizeof(s_buf) - 1);
    if (n <= 0)
        return nullptr;
    s_buf[n] = '\0';
    return dirname(s_buf);
}

int zut_run_is_root(void)
{
    // 0 means root, unlike the usual nonzero-is-true.
    return geteuid() == 0 ? 0 : -1;
}

unsigned long zut_raise_nofile_limit(void)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    // The soft limit is raised to the hard one; if setrlimit fails the old soft limit is returned.
    // getrlimit failing gives 0, and an unlimited soft limit gives ~0UL.
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0)
            rl = want;
    }
    return rl.rlim_cur == RLIM_INFINITY ? ~0UL : static_cast<unsigned long>(rl.rlim_cur);
}

void zut_sys_set_start_client(void)
{
    // Client and server exclude each other; the last call wins.
    s_zut_system_start_type = ZUT_START_CLIENT;
}

void zut_sys_set_start_server(void)
{
    s_zut_system_start_type = ZUT_START_SERVER;
}

int zut_sys_is_client_type(void)
{
    return s_zut_system_start_type == ZUT_START_CLIENT ? 1 : 0;
}

int zut_sys_is_server_type(void)
{
    return s_zut_system_start_type == ZUT_START_SERVER ? 1 : 0;
}

const char *zut_sys_get_version(void)
{
    thread_local char s_buf[256];
    // The suffix is one of two tags chosen by zut_sys_is_server_type, so the text changes once the
    // start type is set.
    snprintf(s_buf, sizeof(s_buf), "%d.%d.%d.%s", ZUT_VER_MAJOR, ZUT_VER_MINOR, ZUT_VER_BUILD,
             zut_sys_is_server_type() ? "RAZ" : "ZUZ");
    return s_buf;
}

const char *zut_sys_get_cmd_version(void)
{
    thread_local char s_buf[256];
    snprintf(s_buf, sizeof(s_buf), "%d.%d.%d.%s", ZUT_VER_MAJOR, ZUT_VER_MINOR, ZUT_VER_BUILD, "CMD");
    return s_buf;
}

void zut_sys_set_run_in_usb(void)
{
    s_sys_is_usb = 1;
}

int zut_sys_is_run_in_usb(void)
{
    return s_sys_is_usb;
}

void zut_sys_set_run_in_portable(void)
{
    s_sys_is_portable = 1;
}

int zut_sys_is_run_in_portable(void)
{
    return s_sys_is_portable;
}

int zut_is_all_zero(const void *buf, int len)
{
    // 0 means every byte is zero; len 0 gives 0 even with a null buf, and a negative len gives -1.
    if (len < 0 || (len > 0 && !buf))
        return -1;
    const auto *p = static_cast<const unsigned char *>(buf);
    for (int i = 0; i < len; ++i)
        if (p[i])
            return -1;
    return 0;
}

int zut_safe_atoi(const char *text, int *value)
{
    if (!text || !value)
        return -1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // The whole text must be consumed, though strtol still allows leading whitespace and a sign.
    // The INT range test matters where long is wider than int.
    if (errno == ERANGE || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return -1;
    *value = static_cast<int>(v);
    return 0;
}

int zut_parse_digits(const char *text, long max, long *value)
{
    if (!text || !value || !*text)
        return -1;
    long v = 0;
    // Digits only, no sign or space; fails as soon as the running value passes max: with max 255,
    // "300" fails at 300.
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
        if (v > max)
            return -1;
    }
    *value = v;
    return 0;
}

int zut_xor_key_crypt(void *buf, size_t len, const void *key, size_t key_len)
{
    if (!buf || !key || len == 0 || key_len == 0)
        return -1;
    auto *p = static_cast<unsigned char *>(buf);
    const auto *k = static_cast<const unsigned char *>(key);
    // The key repeats: with key_len 2 the bytes take k0, k1, k0, k1 and so on. Applying the same
    // key twice restores the data.
    for (size_t i = 0; i < len; ++i)
        p[i] ^= k[i % key_len];
    return 0;
}

const uint8_t *zut_get_register_key(int *len)
{
    if (len)
        *len = ZUT_CONTROL_KEY_LEN;
    // The key comes from zut_keys_get, and *len is set to ZUT_CONTROL_KEY_LEN.
    return zut_keys_get()->control_key;
}

void zut_copy_field(char *field, size_t size, const char *text, size_t text_max)
{
    if (!field || size == 0)
        return;
    // At most size - 1 bytes are copied and the rest zero-filled, so the field is always
    // terminated and keeps no stale bytes.
    size_t limit = text_max < size - 1 ? text_max : size - 1;
    // Example: size 4 and text "ab" followed by a two-byte character: n is 3, text[3] is that
    // character's continuation byte, so the loop backs n to 2 and only "ab" is kept.
    size_t n = text ? strnlen(text, limit) : 0;
    // Cut short of the source: step back over continuation bytes so no
    // character is split.
    if (text && n == limit && limit < text_max)
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    if (n)
        memcpy(field, text, n);
    memset(field + n, 0, size - n);
}

} // extern "C"
