#include "ip_core_csum.h"

#include "ip_wire.h"

#include <cstring>

namespace {

// Sum of the bytes as native 16-bit words: one's complement addition is
// byte-order independent, so the folded result is already in wire order.
uint64_t sum_words(uint64_t sum, const uint8_t *p, size_t len)
{
    while (len >= 8) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + 4, 4);
        sum += a;
        sum += b;
        p += 8;
        len -= 8;
    }
    while (len >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        sum += w;
        p += 2;
        len -= 2;
    }
    if (len) {
        uint16_t w = 0;
        memcpy(&w, p, 1); // the pad byte follows in wire order
        sum += w;
    }
    return sum;
}

uint16_t fold(uint64_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// Pseudo header plus transport bytes, with the checksum at csum_off
// cleared first. 0 or -1.
int transport_checksum(void *ip_packet, size_t packet_len, void *l4, uint8_t proto, size_t csum_off,
                       bool zero_is_ffff)
{
    if (!ip_packet || !l4)
        return -1;
    auto *pkt = static_cast<uint8_t *>(ip_packet);
    auto *seg = static_cast<uint8_t *>(l4);
    if (ip_packet_version(ip_packet, packet_len) == 6) {
        // The pseudo header of the final destination: a routing header
        // would name another one, and fragments hold only part of the sum.
        st_ip6_view v6;
        if (ip6_view_parse(ip_packet, packet_len, &v6) != 0 || !v6.l4_ok || v6.proto != proto || v6.routing ||
            v6.fragment || seg != pkt + v6.l4_off)
            return -1;
        size_t seg_len = static_cast<size_t>(v6.total_len) - v6.l4_off;
        if (seg_len < csum_off + 2)
            return -1;
        seg[csum_off] = 0;
        seg[csum_off + 1] = 0;
        uint8_t pseudo[40] = {};
        memcpy(pseudo, v6.src, 16);
        memcpy(pseudo + 16, v6.dst, 16);
        // Source, destination, 32-bit upper-layer length, 3 zero bytes,
        // next header.
        pseudo[32] = static_cast<uint8_t>(seg_len >> 24);
        pseudo[33] = static_cast<uint8_t>(seg_len >> 16);
        wire_put_be16(pseudo + 34, static_cast<uint16_t>(seg_len));
        pseudo[39] = proto;
        uint16_t c = fold(sum_words(sum_words(0, pseudo, sizeof(pseudo)), seg, seg_len));
        if (c == 0 && zero_is_ffff)
            c = 0xFFFF;
        memcpy(seg + csum_off, &c, 2);
        return 0;
    }
    st_ip_view v;
    if (ip_view_parse(ip_packet, packet_len, &v) != 0)
        return -1;
    if (seg != pkt + v.hdr_len)
        return -1;
    size_t seg_len = static_cast<size_t>(v.total_len) - v.hdr_len;
    if (seg_len < csum_off + 2)
        return -1;
    seg[csum_off] = 0;
    seg[csum_off + 1] = 0;
    uint8_t pseudo[12];
    memcpy(pseudo, pkt + IP_OFF_SRC, 8);
    pseudo[8] = 0;
    pseudo[9] = proto;
    wire_put_be16(pseudo + 10, static_cast<uint16_t>(seg_len));
    uint16_t c = fold(sum_words(sum_words(0, pseudo, sizeof(pseudo)), seg, seg_len));
    if (c == 0 && zero_is_ffff)
        c = 0xFFFF;
    memcpy(seg + csum_off, &c, 2);
    return 0;
}

} // namespace

extern "C" {

uint16_t compute_ip_checksum(const void *header, size_t length)
{
    if (!header)
        return 0;
    return fold(sum_words(0, static_cast<const uint8_t *>(header), length));
}

int compute_tcp_checksum(void *ip_packet, size_t packet_len, void *tcp_header)
{
    return transport_checksum(ip_packet, packet_len, tcp_header, IP_PROTO_TCP, TCP_OFF_CSUM, false);
}

int compute_udp_checksum(void *ip_packet, size_t packet_len, void *udp_header)
{
    return transport_checksum(ip_packet, packet_len, udp_header, IP_PROTO_UDP, UDP_OFF_CSUM, true);
}

int compute_icmp6_checksum(void *ip_packet, size_t packet_len, void *icmp_header)
{
    return transport_checksum(ip_packet, packet_len, icmp_header, IP_PROTO_ICMPV6, ICMP_OFF_CSUM, false);
}

uint16_t calculate_icmp_checksum(const void *data, size_t length)
{
    if (!data)
        return 0;
    return fold(sum_words(0, static_cast<const uint8_t *>(data), length));
}

} // extern "C"
