// Address and number parsers of the utilities on arbitrary text: no crash,
// no read or write outside the buffers, and results that agree with each
// other.
#include "zut.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok, const char *what, const std::string &text)
{
    if (!ok) {
        fprintf(stderr, "fuzz_zut_ip: %s for \"%s\"\n", what, text.c_str());
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 512)
        return 0;
    // The parsers take C strings: stop at the first NUL like a caller would.
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const char *t = text.c_str();

    // Address and port, into an output of exactly the needed size and into
    // one byte less (which must fail and leave the guard byte alone).
    char addr[160];
    memset(addr, 'G', sizeof(addr));
    uint16_t port = 0;
    int rc = zut_parse_ip_v4_with_port(t, addr, sizeof(addr) - 1, &port);
    check(addr[sizeof(addr) - 1] == 'G', "wrote past the address capacity", text);
    if (rc == 0) {
        size_t colon = text.find(':');
        check(colon != std::string::npos && colon <= 128, "accepted without a colon", text);
        check(text.compare(0, colon, addr) == 0 && strlen(addr) == colon, "address text differs", text);
        check(zut_is_ip_v4_addr(addr) == 0, "address part is no dotted quad", text);
        std::string p = text.substr(colon + 1);
        check(!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos,
              "accepted a bad port", text);
        check(std::stoul(p) == port, "port value differs", text);
        if (colon > 0) {
            char tight[160];
            memset(tight, 'G', sizeof(tight));
            check(zut_parse_ip_v4_with_port(t, tight, colon, nullptr) == -1, "address does not fit but passed", text);
            check(tight[colon] == 'G', "wrote past a tight capacity", text);
        }
    }

    if (zut_is_ip_v4_addr(t) == 0)
        check(text.size() <= 128 && text.find_first_not_of("0123456789.") == std::string::npos,
              "dotted quad with foreign characters", text);

    uint32_t a = 0;
    if (zut_ip_str_to_addr(t, &a) == 0) {
        char buf[64];
        uint32_t back = 0;
        check(zut_ip_str_to_addr(zut_ip_addr_to_str(a, buf), &back) == 0 && back == a,
              "address does not round-trip", text);
    }

    int v = 0;
    if (zut_safe_atoi(t, &v) == 0) {
        errno = 0;
        char *end = nullptr;
        long long ref = strtoll(t, &end, 10);
        check(errno == 0 && *end == '\0' && ref == v, "integer differs from strtoll", text);
    }
    return 0;
}
