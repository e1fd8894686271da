/*
 * Reads one line of the filter log back into an st_filter_line and turns it into a sentence.
 * filter_line_parse bounds the text with strnlen and skips an optional "[n][n]" prefix. It then
 * searches backwards for the last "][" from which parse_tail can read the whole fixed tail, so the
 * program name before it may hold anything. The cursor checks what is left before each field, and
 * parse_tail needs the line to end right after the last port. filter_line_explain builds the
 * sentence from the endpoints, the protocol, the token and syn flags, and filter_reason_words.
 */
#include "cmd_filter_line.h"

#include "safe_text.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// device_text names this id specially, and filter_reason_words uses it to recognise the
// controller's own token in a UK decision.
constexpr uint64_t k_control_id = ~0ull; // the controller's own control identity

// A cursor over the line: every step checks what is left.
struct cursor {
    // Moves forward only; end is one past the last byte and is never read.
    const char *p;
    const char *end;

    // Matches s exactly at p and steps over it; on a mismatch, or when fewer bytes are left, p
    // does not move.
    bool lit(const char *s)
    {
        size_t n = strlen(s);
        if (static_cast<size_t>(end - p) < n || memcmp(p, s, n) != 0)
            return false;
        p += n;
        return true;
    }
    // Reads decimal digits up to max: x > (max - d) / 10 means x * 10 + d would pass max. With max
    // 65535, "65535" passes (x 6553, d 5, bound 6553) but "65536" fails (d 6, bound 6552). No
    // digits, or more than 20, also fail.
    bool num(uint64_t max, uint64_t *v)
    {
        uint64_t x = 0;
        const char *start = p;
        while (p < end && *p >= '0' && *p <= '9') {
            unsigned d = static_cast<unsigned>(*p - '0');
            if (x > (max - d) / 10)
                return false;
            x = x * 10 + d;
            ++p;
        }
        *v = x;
        return p != start && p - start <= 20;
    }
    // An optional '-' allows one more in magnitude, so the range is -2^63..2^63-1; the negative
    // value is formed as unsigned 0 - x, then cast.
    bool snum(int64_t *v)
    {
        bool neg = lit("-");
        uint64_t x;
        if (!num(neg ? 1ull << 63 : (1ull << 63) - 1, &x))
            return false;
        *v = neg ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
        return true;
    }
    // An address of either family up to the next ']'.
    bool addr(std::string *text, uint8_t out[16])
    {
        const char *start = p;
        // Takes only hex digits, '.' and ':'; 46 or more such characters fail. The ']' that
        // follows is left for the caller.
        while (p < end && p - start <= 45 && (isxdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == ':'))
            ++p;
        text->assign(start, p);
        return p - start <= 45 && filter_addr_parse(text->c_str(), out);
    }
    // One byte that must be yes or no; *out is true for yes, e.g. 'T' in flag('T', 'F').
    bool flag(char yes, char no, bool *out)
    {
        if (p >= end || (*p != yes && *p != no))
            return false;
        *out = *p++ == yes;
        return true;
    }
    // Up to 8 capital letters; none at all is allowed and gives an empty source.
    bool word(std::string *out)
    {
        const char *start = p;
        while (p < end && *p >= 'A' && *p <= 'Z')
            ++p;
        if (p - start > 8)
            return false;
        out->assign(start, p);
        return true;
    }
};

// The fixed part after the program's name, from its "][".
bool parse_tail(cursor c, st_filter_line *l)
{
    uint64_t v;
    int64_t s;
    // Fields in line order: token T/F, syn S/N, device id, the literal "->0]-[", verdict D/P,
    // source word, rule, protocol 0..255, then source address and port. Any mismatch stops the
    // chain. The cursor is a copy, so a failed try leaves the caller's cursor untouched.
    if (!c.lit("][") || !c.flag('T', 'F', &l->token) || !c.lit("][") || !c.flag('S', 'N', &l->syn) ||
        !c.lit("][") || !c.num(~0ull, &l->dev_id) || !c.lit("->0]-[") || !c.flag('D', 'P', &l->dropped) ||
        !c.lit("][") || !c.word(&l->source) || !c.lit("][") || !c.snum(&l->rule) || !c.lit("]-[") ||
        !c.snum(&s) || s < 0 || s > 255 || !c.lit("][") || !c.addr(&l->src_text, l->src) || !c.lit("]:[") || !c.num(65535, &v))
        return false;
    l->proto = static_cast<int>(s);
    l->src_port = static_cast<uint16_t>(v);
    if (!c.lit("]->[") || !c.addr(&l->dst_text, l->dst) || !c.lit("]:[") || !c.num(65535, &v) || !c.lit("]"))
        return false;
    l->dst_port = static_cast<uint16_t>(v);
    // The tail must use the whole rest of the line; trailing bytes make this start position fail.
    return c.p == c.end;
}

// "addr:port", an IPv6 address in brackets then.
std::string endpoint_text(const std::string &addr, bool with_port, uint16_t port)
{
    if (!with_port)
        return addr;
    bool v6 = addr.find(':') != std::string::npos;
    return (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
}

// IP protocol numbers by name; any other number is shown as "protocol N".
std::string proto_text(int p)
{
    switch (p) {
    case 6: return "TCP";
    case 17: return "UDP";
    case 1: return "ICMP";
    case 58: return "ICMPv6";
    default: return "protocol " + std::to_string(p);
    }
}

std::string device_text(uint64_t id)
{
    return id == k_control_id ? std::string("the controller's control identity") : "device " + std::to_string(id);
}

} // namespace

// IPv4 is tried first and stored as ten zero bytes, two 0xFF bytes and the four address bytes, so
// an IPv4 address and its ::ffff: form compare equal with memcmp.
bool filter_addr_parse(const char *text, uint8_t out[16])
{
    in_addr a4;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        memset(out, 0, 10);
        out[10] = out[11] = 0xFF;
        memcpy(out + 12, &a4, 4);
        return true;
    }
    return inet_pton(AF_INET6, text, out) == 1;
}

bool filter_line_parse(const char *text, size_t max, st_filter_line *out)
{
    if (!text || !out)
        return false;
    // strnlen stops at max, so a record without a terminator is read no further than its buffer.
    size_t n = strnlen(text, max);
    cursor c{text, text + n};
    // The ring's own prefix: "[seconds][code]".
    uint64_t v;
    // The prefix is optional: if any part of it fails, the cursor goes back to save and the line
    // is read from its start.
    const char *save = c.p;
    if (!(c.lit("[") && c.num(~0ull, &v) && c.lit("][") && c.num(~0ull, &v) && c.lit("]")))
        c.p = save;
    if (!c.lit("["))
        return false;
    // The program's name may hold anything: the fixed tail decides where
    // it ends (the last place the tail parses from).
    for (const char *q = c.end; q-- > c.p;) {
        if (q[0] != ']' || q + 1 >= c.end || q[1] != '[')
            continue;
        st_filter_line l;
        if (!parse_tail(cursor{q, c.end}, &l))
            continue;
        l.program.assign(c.p, q);
        // A single space marks an unknown program and becomes empty, so the explanation leaves the
        // name out.
        if (l.program == " ")
            l.program.clear();
        *out = l;
        return true;
    }
    return false;
}

std::string filter_reason_words(const st_filter_line &l)
{
    // Only rule numbers above 0 are shown; 0 and negative numbers add nothing.
    std::string rule = l.rule > 0 ? " (rule " + std::to_string(l.rule) + ")" : "";
    const std::string &s = l.source;
    if (s == "TL")
        return "a rule of " + device_text(l.dev_id) + " decided" + rule;
    if (s == "TD")
        return "a device rule decided" + rule;
    if (s == "GROUP")
        return "a rule of the group of " + device_text(l.dev_id) + " decided" + rule;
    if (s == "UD")
        return std::string(l.token ? "no device or group rule decided; " : "") + "the address rules decided" + rule;
    if (s == "GR")
        return std::string("no rule matched: the global action (rule global) decided");
    if (s == "CR")
        return "an ICMP error about a UDP flow this host opened: it follows that flow's verdict";
    if (s == "DS")
        return device_text(l.dev_id) + " is not enabled (disabled or waiting for registration), so its rules do "
                                       "not apply: the address rules or the global action decided" + rule;
    if (s == "REPLAY")
        return "a token of " + device_text(l.dev_id) +
               " that was admitted before from another address or port: a replay, dropped";
    if (s == "UK")
        return l.dev_id == k_control_id ? "the controller's own control token admitted it"
                                        : "the decision has no known source (UK)";
    if (s.empty())
        return "no rule was consulted";
    // Any other code is shown as it is; an empty source, from a word with no letters, is handled
    // just above.
    return "decision source " + s + " (not known to this console)";
}

std::string filter_line_explain(const st_filter_line &l)
{
    // Ports are shown only for TCP (6) and UDP (17).
    bool ports = l.proto == 6 || l.proto == 17;
    std::string who = endpoint_text(l.src_text, ports, l.src_port);
    std::string to = endpoint_text(l.dst_text, ports, l.dst_port);
    if (!l.program.empty())
        to += " (" + safe_text(l.program.c_str(), l.program.size()) + ")";
    // A TCP packet without the syn flag is noted as mid-stream.
    std::string t = std::string(l.dropped ? "Dropped " : "Passed ") + proto_text(l.proto) + " from " + who + " to " +
                    to + (l.syn || l.proto != 6 ? "" : " (a packet in mid-stream)") + ": ";
    // For a mid-stream TCP packet without a token nothing is said about the token; a dropped UDP
    // packet without one reads "Dropped UDP from ...: it carried no valid token; " followed by the
    // reason.
    if (l.token)
        t += "it carried a valid token of " + device_text(l.dev_id) + "; ";
    else if (l.syn || l.proto != 6)
        t += "it carried no valid token; ";
    return t + filter_reason_words(l) + ".";
}
