// The list parsers of the rule file and of the console's rule operations:
// protocols, ports, device ids and address ranges.
#include "dev_rule_ini.h"

#include "zut.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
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
    int n = 0;
    size_t pos = 0;
    while (pos <= text.size() && n < capacity) {
        size_t comma = text.find(',', pos);
        size_t end = comma == std::string_view::npos ? text.size() : comma;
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

bool port_value(const char *text, uint16_t *out)
{
    int v = 0;
    if (zut_safe_atoi(text, &v) != 0 || v < 1 || v > 65535)
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

bool ipv4(const std::string &text, uint32_t *out)
{
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *out = ntohl(a.s_addr);
    return true;
}

} // namespace

extern "C" {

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

int rule_parse_port(const char *text, uint16_t *starts, uint16_t *ends, int capacity)
{
    if (!text || !starts || !ends || capacity < 0)
        return -1;
    std::vector<uint16_t> s, e;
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

int rule_parse_ip_ranges(const char *text, uint32_t *starts, uint32_t *ends, uint8_t *forms, int capacity)
{
    if (!text || !starts || !ends || !forms || capacity < 0)
        return -1;
    struct Entry {
        uint32_t start, end;
        uint8_t form;
    };
    std::vector<Entry> out;
    try {
        bool ok = for_each_token(text, capacity, [&](const std::string &tok) {
            uint32_t a = 0, b = 0;
            size_t dash = tok.find('-');
            if (dash != std::string::npos) {
                if (!ipv4(tok.substr(0, dash), &a) || !ipv4(tok.substr(dash + 1), &b) || a > b)
                    return false;
                out.push_back({a, b, static_cast<uint8_t>(RULE_IP_FORM_RANGE)});
                return true;
            }
            int len = 32;
            std::string addr = tok;
            size_t slash = tok.find('/');
            if (slash != std::string::npos) {
                addr = tok.substr(0, slash);
                if (addr.size() > 15 || zut_safe_atoi(tok.c_str() + slash + 1, &len) != 0 || len < 0 || len > 32)
                    return false;
            }
            if (!ipv4(addr, &a))
                return false;
            uint32_t mask = len == 0 ? 0 : 0xFFFFFFFFu << (32 - len);
            a &= mask;
            out.push_back({a, a | ~mask, static_cast<uint8_t>(len)});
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

int rule_dev_value_is_valid(int32_t value)
{
    return value == RULE_DEV_ALL || (value >= 1 && value <= RULE_DEV_VALUE_MAX);
}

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
int rule_dev_list_check(const char *text, char *bad, size_t bad_size)
{
    if (!text)
        return 0;
    std::string refused;
    try {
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
