// Crafted IPv4 and IPv6 packets for the packet-filter tests, and an
// independent byte-wise RFC 1071 checksum to verify rewritten packets
// against.
#ifndef VR_TEST_PKT_BUILDER_H
#define VR_TEST_PKT_BUILDER_H

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pkt {

using std::size_t;

using bytes = std::vector<uint8_t>;

// By-value copy of a packed record's field (test macros bind references).
template <class T> T val(T x)
{
    return x;
}

inline uint32_t ip(int a, int b, int c, int d)
{
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
           static_cast<uint32_t>(d);
}

inline void put16(bytes &b, size_t off, uint16_t v)
{
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}

inline void put32(bytes &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint16_t get16(const bytes &b, size_t off)
{
    return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

inline uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Reference checksum: big-endian 16-bit words, odd byte padded, folded,
// complemented; returned as a host number (the value of the wire field).
inline uint16_t ref_csum(const uint8_t *p, size_t len, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len & 1)
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sum over a whole header/segment including its checksum field: 0 when valid.
inline bool ip_header_ok(const bytes &b)
{
    size_t ihl = (b[0] & 0x0F) * 4u;
    return ref_csum(b.data(), ihl) == 0;
}

inline bool l4_ok(const bytes &b)
{
    size_t ihl = (b[0] & 0x0F) * 4u;
    size_t total = get16(b, 2);
    size_t len = total - ihl;
    uint32_t sum = 0;
    for (int i = 12; i < 20; i += 2)
        sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    sum += b[9];
    sum += static_cast<uint32_t>(len);
    return ref_csum(b.data() + ihl, len, sum) == 0;
}

inline bool icmp_ok(const bytes &b)
{
    size_t ihl = (b[0] & 0x0F) * 4u;
    return ref_csum(b.data() + ihl, get16(b, 2) - ihl) == 0;
}

// IPv4 header of ihl bytes (options zero-filled) followed by l4.
inline bytes ipv4(uint8_t proto, uint32_t src, uint32_t dst, const bytes &l4, size_t ihl = 20)
{
    bytes b(ihl + l4.size(), 0);
    b[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    put16(b, 2, static_cast<uint16_t>(b.size()));
    put16(b, 4, 0x1234);
    put16(b, 6, 0x4000); // DF
    b[8] = 64;
    b[9] = proto;
    put32(b, 12, src);
    put32(b, 16, dst);
    put16(b, 10, ref_csum(b.data(), ihl));
    if (!l4.empty())
        std::copy(l4.begin(), l4.end(), b.begin() + static_cast<long>(ihl));
    return b;
}

// Flags and fragment offset field, header checksum made good again.
inline void set_frag(bytes &b, uint16_t v)
{
    put16(b, 6, v);
    put16(b, 10, 0);
    put16(b, 10, ref_csum(b.data(), (b[0] & 0x0F) * 4u));
}

inline void fix_l4_csum(bytes &b, size_t csum_off)
{
    size_t ihl = (b[0] & 0x0F) * 4u;
    put16(b, ihl + csum_off, 0);
    size_t len = get16(b, 2) - ihl;
    uint32_t sum = 0;
    for (int i = 12; i < 20; i += 2)
        sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    sum += b[9];
    sum += static_cast<uint32_t>(len);
    put16(b, ihl + csum_off, ref_csum(b.data() + ihl, len, sum));
}

inline bytes tcp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq,
                 const bytes &options = {}, const bytes &payload = {})
{
    size_t hl = 20 + options.size();
    bytes seg(hl + payload.size(), 0);
    put16(seg, 0, sport);
    put16(seg, 2, dport);
    put32(seg, 4, seq);
    seg[12] = static_cast<uint8_t>((hl / 4) << 4);
    seg[13] = flags;
    put16(seg, 14, 64240);
    if (!options.empty())
        std::copy(options.begin(), options.end(), seg.begin() + 20);
    if (!payload.empty())
        std::copy(payload.begin(), payload.end(), seg.begin() + static_cast<long>(hl));
    bytes b = ipv4(6, src, dst, seg);
    fix_l4_csum(b, 16);
    return b;
}

inline bytes udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const bytes &payload)
{
    bytes d(8 + payload.size(), 0);
    put16(d, 0, sport);
    put16(d, 2, dport);
    put16(d, 4, static_cast<uint16_t>(d.size()));
    if (!payload.empty())
        std::copy(payload.begin(), payload.end(), d.begin() + 8);
    bytes b = ipv4(17, src, dst, d);
    fix_l4_csum(b, 6);
    return b;
}

inline bytes icmp(uint32_t src, uint32_t dst, uint8_t type, size_t data_len)
{
    bytes m(8 + data_len, 0);
    m[0] = type;
    put16(m, 4, 0x77);
    put16(m, 6, 1);
    for (size_t i = 0; i < data_len; ++i)
        m[8 + i] = static_cast<uint8_t>(0x10 + i);
    put16(m, 2, ref_csum(m.data(), m.size()));
    return ipv4(1, src, dst, m);
}

constexpr uint8_t SYN = 0x02, ACK = 0x10, FIN = 0x01, RST = 0x04;

// The 20 option bytes of a Linux SYN: MSS, SACK permitted, timestamps, NOP, window scale.
inline bytes syn_options()
{
    return {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
}

// ---- IPv6

using addr6 = std::array<uint8_t, 16>;

inline addr6 a6(const char *text)
{
    addr6 a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

// One extension header: type (0 hop-by-hop, 43 routing, 60 destination
// options, 44 fragment, 51 authentication) and its bytes after the next
// header byte; options headers are padded to 8 bytes and get their length
// byte; a fragment header is {offset and flags (2), id (4)} after a zero.
struct ext6 {
    uint8_t type;
    bytes body;
};

inline ext6 frag6(uint16_t offset_units, bool more, uint32_t id = 0x1234)
{
    bytes b(7, 0);
    put16(b, 1, static_cast<uint16_t>(offset_units << 3 | (more ? 1 : 0)));
    b[3] = static_cast<uint8_t>(id >> 24);
    b[4] = static_cast<uint8_t>(id >> 16);
    b[5] = static_cast<uint8_t>(id >> 8);
    b[6] = static_cast<uint8_t>(id);
    return {44, b};
}

inline ext6 opts6(uint8_t type, size_t len8 = 1)
{
    // PadN filling the header: 8 * len8 bytes with next and length.
    bytes b(8 * len8 - 1, 0);
    b[1] = 1;
    b[2] = static_cast<uint8_t>(8 * len8 - 4);
    return {type, b};
}

// Fixed header (payload length and next header set), the extension headers,
// then l4 of protocol proto.
inline bytes ipv6(uint8_t proto, const addr6 &src, const addr6 &dst, const bytes &l4,
                  const std::vector<ext6> &exts = {})
{
    bytes b(40, 0);
    b[0] = 0x60;
    b[7] = 64;
    std::copy(src.begin(), src.end(), b.begin() + 8);
    std::copy(dst.begin(), dst.end(), b.begin() + 24);
    size_t next_at = 6;
    for (const ext6 &e : exts) {
        b[next_at] = e.type;
        next_at = b.size();
        b.push_back(0);
        if (e.type == 44) {
            b.insert(b.end(), e.body.begin(), e.body.end());
        } else if (e.type == 51) {
            b.push_back(static_cast<uint8_t>((e.body.size() + 1) / 4 - 2));
            b.insert(b.end(), e.body.begin() + 1, e.body.end());
        } else {
            b.push_back(static_cast<uint8_t>((e.body.size() + 1) / 8 - 1));
            b.insert(b.end(), e.body.begin() + 1, e.body.end());
        }
    }
    b[next_at] = proto;
    b.insert(b.end(), l4.begin(), l4.end());
    put16(b, 4, static_cast<uint16_t>(b.size() - 40));
    return b;
}

// Offset of the transport header: after the extension headers.
inline size_t l4_off6(const bytes &b)
{
    size_t off = 40;
    uint8_t nh = b[6];
    while (nh == 0 || nh == 43 || nh == 60 || nh == 44 || nh == 51) {
        uint8_t next = b[off];
        off += nh == 44 ? 8 : nh == 51 ? (b[off + 1] + 2u) * 4 : (b[off + 1] + 1u) * 8;
        nh = next;
    }
    return off;
}

// Sum over the IPv6 pseudo header and the transport bytes from l4: 0 when
// the checksum in them is right.
inline uint16_t csum6(const bytes &b, size_t l4, uint8_t proto)
{
    uint32_t sum = 0;
    for (int i = 8; i < 40; i += 2)
        sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    uint32_t len = static_cast<uint32_t>(b.size() - l4);
    sum += len >> 16;
    sum += len & 0xFFFF;
    sum += proto;
    return ref_csum(b.data() + l4, b.size() - l4, sum);
}

inline void fix_csum6(bytes &b, uint8_t proto, size_t csum_off)
{
    size_t l4 = l4_off6(b);
    put16(b, l4 + csum_off, 0);
    put16(b, l4 + csum_off, csum6(b, l4, proto));
}

inline bool l4_ok6(const bytes &b, uint8_t proto)
{
    return csum6(b, l4_off6(b), proto) == 0;
}

inline bytes tcp6(const addr6 &src, const addr6 &dst, uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq,
                  const bytes &options = {}, const std::vector<ext6> &exts = {})
{
    size_t hl = 20 + options.size();
    bytes seg(hl, 0);
    put16(seg, 0, sport);
    put16(seg, 2, dport);
    put32(seg, 4, seq);
    seg[12] = static_cast<uint8_t>((hl / 4) << 4);
    seg[13] = flags;
    put16(seg, 14, 64800);
    std::copy(options.begin(), options.end(), seg.begin() + 20);
    bytes b = ipv6(6, src, dst, seg, exts);
    fix_csum6(b, 6, 16);
    return b;
}

inline bytes udp6(const addr6 &src, const addr6 &dst, uint16_t sport, uint16_t dport, const bytes &payload)
{
    bytes d(8 + payload.size(), 0);
    put16(d, 0, sport);
    put16(d, 2, dport);
    put16(d, 4, static_cast<uint16_t>(d.size()));
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    bytes b = ipv6(17, src, dst, d);
    fix_csum6(b, 17, 6);
    return b;
}

inline bytes icmp6(const addr6 &src, const addr6 &dst, uint8_t type, size_t data_len, uint8_t code = 0)
{
    bytes m(8 + data_len, 0);
    m[0] = type;
    m[1] = code;
    put16(m, 4, 0x66);
    put16(m, 6, 1);
    for (size_t i = 0; i < data_len; ++i)
        m[8 + i] = static_cast<uint8_t>(0x20 + i);
    bytes b = ipv6(58, src, dst, m);
    fix_csum6(b, 58, 2);
    return b;
}

} // namespace pkt

#endif
