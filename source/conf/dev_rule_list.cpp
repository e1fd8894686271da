// The list parsers of the rule file and of the console's rule operations:
// protocols, ports, device ids and address ranges.
#include "dev_rule_ini.h"

#include "zut.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Splits at ',' and skips empty pieces.
template <typename F>
bool for_each_token(std::string_view text, int capacity, F &&take)
{
    // Only non-empty pieces count against capacity. Once capacity pieces are taken, the rest of
    // the text is not read and the result is still true. Example: "80,,443" with capacity 1 calls
    // take once, with "80". The result is false only when take refuses a piece, which ends the
    // walk at once.
    int n = 0;
    size_t pos = 0;
    while (pos <= text.size() && n < capacity) {
        size_t comma = text.find(',', pos);
        size_t end = comma == std::string_view::npos ? text.size() : comma;
        // Empty pieces, from ",," or from a leading or trailing comma, are skipped and not
        // counted.
        if (end > pos) {
            if (!take(std::string(text.substr(pos, end - pos))))
                return false;
            ++n;
        }
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

// Only 1..65535 is accepted, so "0" and "65536" fail, as does any text zut_safe_atoi refuses.
bool port_value(const char *text, uint16_t *out)
{
    int v = 0;
    if (zut_safe_atoi(text, &v) != 0 || v < 1 || v > 65535)
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// The address comes out in host byte order, so ranges can be compared and masked as plain
// integers.
bool ipv4(const std::string &text, uint32_t *out)
{
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *out = ntohl(a.s_addr);
    return true;
}

// The 16 bytes stay in network order, so memcmp on two of them orders the addresses numerically.
// Text of INET6_ADDRSTRLEN characters or more is refused before inet_pton sees it.
bool ipv6(const std::string &text, uint8_t out[RULE_IP6_LEN])
{
    in6_addr a;
    if (text.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, text.c_str(), &a) != 1)
        return false;
    memcpy(out, &a, RULE_IP6_LEN);
    return true;
}

// One parsed IPv4 entry: inclusive bounds in host order, and form, which is the prefix length (32
// for a bare address) or RULE_IP_FORM_RANGE.
struct entry4 {
    uint32_t start, end;
    uint8_t form;
};

// One parsed IPv6 entry: inclusive bounds as network-order bytes, and form, which is the prefix
// length (128 for a bare address) or RULE_IP6_FORM_RANGE.
struct entry6 {
    uint8_t start[RULE_IP6_LEN], end[RULE_IP6_LEN];
    uint8_t form;
};

// a.b.c.d, a.b.c.d/len or a.b.c.d-e.f.g.h.
bool parse_entry4(const std::string &tok, entry4 &e)
{
    uint32_t a = 0, b = 0;
    size_t dash = tok.find('-');
    if (dash != std::string::npos) {
        if (!ipv4(tok.substr(0, dash), &a) || !ipv4(tok.substr(dash + 1), &b) || a > b)
            return false;
        e = {a, b, static_cast<uint8_t>(RULE_IP_FORM_RANGE)};
        return true;
    }
    int len = 32;
    std::string addr = tok;
    size_t slash = tok.find('/');
    if (slash != std::string::npos) {
        addr = tok.substr(0, slash);
        // The address part of a prefix form may be at most 15 characters, the length of the
        // longest dotted quad, and the length must lie in 0..32.
        if (addr.size() > 15 || zut_safe_atoi(tok.c_str() + slash + 1, &len) != 0 || len < 0 || len > 32)
            return false;
    }
    if (!ipv4(addr, &a))
        return false;
    uint32_t mask = len == 0 ? 0 : 0xFFFFFFFFu << (32 - len);
    a &= mask;
    e = {a, a | ~mask, static_cast<uint8_t>(len)};
    return true;
}

// An IPv6 address, address/len (0..128) or a-b; the prefix form keeps its
// network address, as the IPv4 form does.
bool parse_entry6(const std::string &tok, entry6 &e)
{
    size_t dash = tok.find('-');
    if (dash != std::string::npos) {
        if (!ipv6(tok.substr(0, dash), e.start) || !ipv6(tok.substr(dash + 1), e.end) ||
            memcmp(e.start, e.end, RULE_IP6_LEN) > 0)
            return false;
        e.form = RULE_IP6_FORM_RANGE;
        return true;
    }
    int len = 128;
    std::string addr = tok;
    size_t slash = tok.find('/');
    if (slash != std::string::npos) {
        addr = tok.substr(0, slash);
        if (zut_safe_atoi(tok.c_str() + slash + 1, &len) != 0 || len < 0 || len > 128)
            return false;
    }
    if (!ipv6(addr, e.start))
        return false;
    // The mask is built one byte at a time. Example for /20: bytes 0 and 1 take 0xFF, byte 2 has 4
    // bits left and takes 0xF0, and later bytes take 0. So start keeps the first 20 bits and end
    // sets all the rest.
    for (int i = 0; i < RULE_IP6_LEN; ++i) {
        int bits = len - 8 * i;
        uint8_t mask = bits >= 8 ? 0xFF : bits <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - bits));
        e.start[i] &= mask;
        e.end[i] = static_cast<uint8_t>(e.start[i] | ~mask);
    }
    e.form = static_cast<uint8_t>(len);
    return true;
}

} // namespace

extern "C" {

// Protocol names match regardless of case. Any other text gives the number at its start, so "6"
// gives 6, "17x" gives 17 and "abc" gives 0. Null text and numbers outside int also give 0, which
// callers cannot tell from a literal 0.
int rule_parse_pro(const char *text)
{
    if (!text)
        return 0;
    if (!strcasecmp(text, "tcp"))
        return static_cast<int>(RULE_PROTO_TCP);
    if (!strcasecmp(text, "udp"))
        return static_cast<int>(RULE_PROTO_UDP);
    if (!strcasecmp(text, "icmp"))
        return static_cast<int>(RULE_PROTO_ICMP);
    if (!strcasecmp(text, "all"))
        return static_cast<int>(RULE_PROTO_ALL);
    // Leading number as atoi reads it, without its overflow.
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    return static_cast<int>(v);
}

// starts and ends are filled only once every token has parsed, so a refused list leaves both
// arrays untouched. Returns the entry count or -1. Example: "80,8000-8080,all" gives (80,80),
// (8000,8080) and (1,65535), while "90-80" fails. Tokens past capacity are not read.
int rule_parse_port(const char *text, uint16_t *starts, uint16_t *ends, int capacity)
{
    if (!text || !starts || !ends || capacity < 0)
        return -1;
    std::vector<uint16_t> s, e;
    // Allocation failures in the vectors or strings become -1 instead of an exception crossing the
    // C interface.
    try {
        bool ok = for_each_token(text, capacity, [&](const std::string &tok) {
            uint16_t a = 0, b = 0;
            size_t dash = tok.find('-');
            if (dash != std::string::npos) {
                if (!port_value(tok.substr(0, dash).c_str(), &a) || !port_value(tok.substr(dash + 1).c_str(), &b) ||
                    b < a)
                    return false;
            } else if (!strcasecmp(tok.c_str(), "all")) {
                a = 1;
                b = 65535;
            } else {
                if (!port_value(tok.c_str(), &a))
                    return false;
                b = a;
            }
            s.push_back(a);
            e.push_back(b);
            return true;
        });
        if (!ok)
            return -1;
    } catch (...) {
        return -1;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        starts[i] = s[i];
        ends[i] = e[i];
    }
    return static_cast<int>(s.size());
}

// Each token becomes one id. "all" gives RULE_DEV_ALL. 'g' followed by 1..RULE_DEV_GROUP_MAX gives
// RULE_DEV_GROUP_BASE plus that number. Plain digits in 1..RULE_DEV_VALUE_MAX are kept as they
// are. Example: "5,g2" gives 5 and RULE_DEV_GROUP_BASE+2. ids is written only after the whole list
// is accepted.
int rule_parse_id(const char *text, int32_t *ids, int capacity)
{
    if (!text || !ids || capacity < 0)
        return -1;
    std::vector<int32_t> out;
    try {
        bool ok = for_each_token(text, capacity, [&](const std::string &tok) {
            long v = 0;
            if (!strcasecmp(tok.c_str(), "all")) {
                out.push_back(RULE_DEV_ALL);
            } else if (tok[0] == 'g') {
                if (zut_parse_digits(tok.c_str() + 1, INT_MAX, &v) != 0 || v < 1 || v > RULE_DEV_GROUP_MAX)
                    return false;
                out.push_back(static_cast<int32_t>(RULE_DEV_GROUP_BASE + v));
            } else {
                if (zut_parse_digits(tok.c_str(), INT_MAX, &v) != 0 || v < 1 || v > RULE_DEV_VALUE_MAX)
                    return false;
                out.push_back(static_cast<int32_t>(v));
            }
            return true;
        });
        if (!ok)
            return -1;
    } catch (...) {
        return -1;
    }
    for (size_t i = 0; i < out.size(); ++i)
        ids[i] = out[i];
    return static_cast<int>(out.size());
}

// This parser takes IPv4 only: a token with a colon fails inet_pton and so refuses the whole list.
int rule_parse_ip_ranges(const char *text, uint32_t *starts, uint32_t *ends, uint8_t *forms, int capacity)
{
    if (!text || !starts || !ends || !forms || capacity < 0)
        return -1;
    std::vector<entry4> out;
    try {
        bool ok = for_each_token(text, capacity, [&](const std::string &tok) {
            entry4 e{};
            if (!parse_entry4(tok, e))
                return false;
            out.push_back(e);
            return true;
        });
        if (!ok)
            return -1;
    } catch (...) {
        return -1;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        starts[i] = out[i].start;
        ends[i] = out[i].end;
        forms[i] = out[i].form;
    }
    return static_cast<int>(out.size());
}

// Splits one list into IPv4 and IPv6 entries by whether a token holds a colon. An IPv6 token that
// fails to parse, or one past RULE_LIST6_MAX, refuses the whole list, while IPv4 tokens past
// capacity are skipped unchecked. Outputs are written only on success, and *v6 is cleared first so
// its unused slots are zero. The return is the IPv4 count; v6->cnt holds the IPv6 count.
int rule_parse_ip_lists(const char *text, uint32_t *starts, uint32_t *ends, uint8_t *forms, int capacity,
                        st_rule_ip6_list *v6)
{
    if (!text || !starts || !ends || !forms || !v6 || capacity < 0)
        return -1;
    std::vector<entry4> out4;
    std::vector<entry6> out6;
    try {
        std::string_view all(text);
        size_t pos = 0;
        while (pos <= all.size()) {
            size_t comma = all.find(',', pos);
            size_t end = comma == std::string_view::npos ? all.size() : comma;
            if (end > pos) {
                std::string tok(all.substr(pos, end - pos));
                if (tok.find(':') != std::string::npos) {
                    entry6 e{};
                    if (!parse_entry6(tok, e) || out6.size() >= RULE_LIST6_MAX)
                        return -1;
                    out6.push_back(e);
                } else if (out4.size() < static_cast<size_t>(capacity)) {
                    // IPv4 entries past the capacity are left unread, as the
                    // list always did.
                    entry4 e{};
                    if (!parse_entry4(tok, e))
                        return -1;
                    out4.push_back(e);
                }
            }
            if (comma == std::string_view::npos)
                break;
            pos = comma + 1;
        }
    } catch (...) {
        return -1;
    }
    for (size_t i = 0; i < out4.size(); ++i) {
        starts[i] = out4[i].start;
        ends[i] = out4[i].end;
        forms[i] = out4[i].form;
    }
    *v6 = st_rule_ip6_list{};
    for (size_t i = 0; i < out6.size(); ++i) {
        memcpy(v6->start[i], out6[i].start, RULE_IP6_LEN);
        memcpy(v6->end[i], out6[i].end, RULE_IP6_LEN);
        v6->form[i] = out6[i].form;
    }
    v6->cnt = static_cast<uint32_t>(out6.size());
    return static_cast<int>(out4.size());
}

// Turns entry i back into list text, as address/len or start-end. It returns -1 for a form over
// 128 that is not the range form, and for a range whose start is above its end. The 96-byte
// minimum fits two addresses of up to INET6_ADDRSTRLEN-1 characters, plus the dash and the
// terminator.
int rule_ip6_entry_text(const st_rule_ip6_list *list, uint32_t i, char *out, size_t size)
{
    if (!list || !out || size < 96 || i >= RULE_LIST6_MAX)
        return -1;
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, list->start[i], a, sizeof(a)))
        return -1;
    if (list->form[i] == RULE_IP6_FORM_RANGE) {
        if (memcmp(list->start[i], list->end[i], RULE_IP6_LEN) > 0 ||
            !inet_ntop(AF_INET6, list->end[i], b, sizeof(b)))
            return -1;
        snprintf(out, size, "%s-%s", a, b);
        return 0;
    }
    if (list->form[i] > 128)
        return -1;
    snprintf(out, size, "%s/%u", a, static_cast<unsigned>(list->form[i]));
    return 0;
}

// Checks the raw stored value: RULE_DEV_ALL, or any value in 1..RULE_DEV_VALUE_MAX, a span that
// rule_dev_entry_kind divides into devices and groups.
int rule_dev_value_is_valid(int32_t value)
{
    return value == RULE_DEV_ALL || (value >= 1 && value <= RULE_DEV_VALUE_MAX);
}

// Devices are 1..RULE_DEV_ID_MAX, and groups lie above RULE_DEV_GROUP_BASE up to
// RULE_DEV_VALUE_MAX. Anything else, zero included, is RULE_ENTRY_BAD.
int rule_dev_entry_kind(int32_t value)
{
    if (value == RULE_DEV_ALL)
        return RULE_ENTRY_ALL;
    if (value >= 1 && value <= RULE_DEV_ID_MAX)
        return RULE_ENTRY_DEVICE;
    if (value > RULE_DEV_GROUP_BASE && value <= RULE_DEV_VALUE_MAX)
        return RULE_ENTRY_GROUP;
    return RULE_ENTRY_BAD;
}
// Refuses only plain numbers outside the device range, such as "0" or a number above
// RULE_DEV_ID_MAX. "all", any token starting with 'g', and tokens that are not digits all pass
// here and are left to rule_parse_id. On refusal the first refused token is copied into bad, cut
// to bad_size, and -1 is returned; otherwise 0.
int rule_dev_list_check(const char *text, char *bad, size_t bad_size)
{
    if (!text)
        return 0;
    std::string refused;
    try {
        // Capacity INT_MAX lets every token be looked at. Returning false at the first refused
        // token ends the walk, so refused holds that token.
        for_each_token(text, INT_MAX, [&](const std::string &tok) {
            long v = 0;
            if (!strcasecmp(tok.c_str(), "all") || tok[0] == 'g' || zut_parse_digits(tok.c_str(), INT_MAX, &v) != 0 ||
                (v >= 1 && v <= RULE_DEV_ID_MAX))
                return true;
            refused = tok;
            return false;
        });
    } catch (...) {
        return 0; // the parser refuses what cannot be looked at here
    }
    if (refused.empty())
        return 0;
    if (bad && bad_size)
        snprintf(bad, bad_size, "%s", refused.c_str());
    return -1;
}

} // extern "C"
