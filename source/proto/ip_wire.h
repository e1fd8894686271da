// IPv4, IPv6 (with its extension headers), TCP, UDP, ICMP and ICMPv6
// headers as they stand on the wire (network byte order), read through the
// bounded reader of wire.h and parsed into a small view. Every packet
// handler reads queued bytes through these, never past the bytes the kernel
// handed over.
#ifndef VR_IP_WIRE_H
#define VR_IP_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "wire.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IP_PROTO_ICMP 1
#define IP_PROTO_TCP 6
#define IP_PROTO_UDP 17
#define IP_PROTO_ICMPV6 58

#define IP_HDR_MIN 20
#define IP_HDR_MAX 60
#define IP_TOTAL_MAX 65535
#define IP_OFF_TOTAL_LEN 2
#define IP_OFF_FRAG 6
#define IP_OFF_PROTO 9
#define IP_OFF_CSUM 10
#define IP_OFF_SRC 12
#define IP_OFF_DST 16
#define IP_FRAG_DF 0x4000
#define IP_FRAG_MF 0x2000
#define IP_FRAG_OFFSET_MASK 0x1FFF

#define TCP_HDR_MIN 20
#define TCP_HDR_MAX 60
#define TCP_OFF_SEQ 4
#define TCP_OFF_DOFF 12
#define TCP_OFF_FLAGS 13
#define TCP_OFF_CSUM 16
#define TCP_FLAG_FIN 0x01
#define TCP_FLAG_SYN 0x02
#define TCP_FLAG_RST 0x04
#define TCP_FLAG_ACK 0x10

#define UDP_HDR_LEN 8
#define UDP_OFF_LEN 4
#define UDP_OFF_CSUM 6

#define ICMP_HDR_LEN 8
#define ICMP_OFF_CSUM 2
#define ICMP_ECHO_REPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_REDIRECT 5
#define ICMP_ECHO_REQUEST 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAM_PROBLEM 12

// An IPv4 packet as far as the bytes at hand allow. Addresses host order.
typedef struct st_ip_view {
    uint16_t hdr_len;   // IHL x 4
    uint16_t total_len; // IP total length
    uint16_t frag;      // flags and fragment offset
    uint8_t proto;
    uint8_t ttl;
    uint32_t src;
    uint32_t dst;
} st_ip_view;

// Checks version 4, 20 <= IHL x 4 <= total length <= len. 0 or -1.
static inline int ip_view_parse(const void *pkt, size_t len, st_ip_view *v)
{
    st_wire_reader r = wire_reader_make(pkt, len);
    uint8_t b0 = 0;
    if (wire_u8(&r, 0, &b0) != 0 || (b0 >> 4) != 4)
        return -1;
    v->hdr_len = (uint16_t)((b0 & 0x0F) * 4);
    if (v->hdr_len < IP_HDR_MIN || !wire_has(&r, 0, v->hdr_len))
        return -1;
    if (wire_be16(&r, IP_OFF_TOTAL_LEN, &v->total_len) != 0 || v->total_len < v->hdr_len ||
        v->total_len > len)
        return -1;
    wire_be16(&r, IP_OFF_FRAG, &v->frag);
    wire_u8(&r, 8, &v->ttl);
    wire_u8(&r, IP_OFF_PROTO, &v->proto);
    wire_be32(&r, IP_OFF_SRC, &v->src);
    wire_be32(&r, IP_OFF_DST, &v->dst);
    return 0;
}

// The transport bytes of a parsed packet: from the end of the IP header to
// the IP total length.
static inline st_wire_reader ip_view_payload(const void *pkt, const st_ip_view *v)
{
    st_wire_reader r = wire_reader_make(pkt, v->total_len);
    return wire_reader_sub(&r, v->hdr_len, (size_t)v->total_len - v->hdr_len);
}

// The transport bytes of the IPv4 packet in pkt[0..len); empty when its
// header does not parse.
static inline st_wire_reader ip_packet_payload(const void *pkt, size_t len)
{
    st_ip_view v;
    if (ip_view_parse(pkt, len, &v) != 0)
        return wire_reader_make(NULL, 0);
    return ip_view_payload(pkt, &v);
}

static inline int ip_view_is_fragment(const st_ip_view *v)
{
    return (v->frag & (IP_FRAG_MF | IP_FRAG_OFFSET_MASK)) != 0;
}

static inline int ip_view_is_later_fragment(const st_ip_view *v)
{
    return (v->frag & IP_FRAG_OFFSET_MASK) != 0;
}

// The IP version of the bytes at hand: 4, 6, or 0 when there is no byte.
static inline int ip_packet_version(const void *pkt, size_t len)
{
    st_wire_reader r = wire_reader_make(pkt, len);
    uint8_t b0 = 0;
    if (wire_u8(&r, 0, &b0) != 0)
        return 0;
    return b0 >> 4;
}

#define IP6_HDR_LEN 40
#define IP6_ADDR_LEN 16
#define IP6_OFF_PAYLOAD_LEN 4
#define IP6_OFF_NEXT 6
#define IP6_OFF_HOP_LIMIT 7
#define IP6_OFF_SRC 8
#define IP6_OFF_DST 24
#define IP6_NH_HOPOPTS 0
#define IP6_NH_ROUTING 43
#define IP6_NH_FRAGMENT 44
#define IP6_NH_AUTH 51
#define IP6_NH_NONE 59
#define IP6_NH_DSTOPTS 60
#define IP6_FRAG_HDR_LEN 8
#define IP6_FRAG_OFFSET_MASK 0xFFF8
#define IP6_FRAG_MORE 0x0001
// Extension headers walked before giving up on finding the transport
// header: more than any sender needs, few enough to bound the work.
#define IP6_EXT_MAX 8

#define ICMP6_DEST_UNREACH 1
#define ICMP6_PACKET_TOO_BIG 2
#define ICMP6_TIME_EXCEEDED 3
#define ICMP6_PARAM_PROBLEM 4
#define ICMP6_ECHO_REQUEST 128
#define ICMP6_ECHO_REPLY 129

// An IPv6 packet as far as the bytes at hand allow, its extension headers
// walked. When l4_ok is 0 the transport header cannot be read from this
// packet (a later fragment, a chain cut short or too long, an unknown or
// misplaced extension header): proto is then the last next-header value
// seen and l4_off where the walk stopped.
typedef struct st_ip6_view {
    uint32_t total_len; // 40 + payload length
    uint16_t l4_off;    // offset of the transport header
    uint8_t proto;      // upper-layer protocol
    uint8_t l4_ok;
    uint8_t hop_limit;
    uint8_t fragment;   // a fragment header is present
    uint8_t later_fragment; // ... with an offset other than 0
    uint8_t routing;    // a routing header is present
    uint8_t ext_count;
    uint8_t src[IP6_ADDR_LEN];
    uint8_t dst[IP6_ADDR_LEN];
} st_ip6_view;

// Walks the extension headers that start at offset off of p with next
// header nh, filling proto, l4_off, l4_ok and the extension flags of v.
static inline void ip6_walk(const st_wire_reader *p, size_t off, uint8_t nh, st_ip6_view *v)
{
    for (;;) {
        v->proto = nh;
        v->l4_off = (uint16_t)off;
        if (nh != IP6_NH_HOPOPTS && nh != IP6_NH_ROUTING && nh != IP6_NH_DSTOPTS && nh != IP6_NH_FRAGMENT &&
            nh != IP6_NH_AUTH)
            break;
        // Hop-by-hop options are only allowed first.
        if (nh == IP6_NH_HOPOPTS && off != IP6_HDR_LEN)
            return;
        if (v->ext_count >= IP6_EXT_MAX)
            return;
        uint8_t next = 0, hl = 0;
        if (wire_u8(p, off, &next) != 0 || wire_u8(p, off + 1, &hl) != 0)
            return;
        size_t ext_len;
        if (nh == IP6_NH_FRAGMENT) {
            uint16_t fo = 0;
            if (wire_be16(p, off + 2, &fo) != 0 || !wire_has(p, off, IP6_FRAG_HDR_LEN))
                return;
            v->fragment = 1;
            ext_len = IP6_FRAG_HDR_LEN;
            if (fo & IP6_FRAG_OFFSET_MASK) {
                // What follows is the middle of a packet, not a header.
                v->later_fragment = 1;
                v->proto = next;
                v->l4_off = (uint16_t)(off + ext_len);
                v->ext_count++;
                return;
            }
        } else if (nh == IP6_NH_AUTH) {
            ext_len = ((size_t)hl + 2) * 4;
        } else {
            ext_len = ((size_t)hl + 1) * 8;
            if (nh == IP6_NH_ROUTING)
                v->routing = 1;
        }
        if (!wire_has(p, off, ext_len))
            return;
        off += ext_len;
        nh = next;
        v->ext_count++;
    }
    v->l4_ok = 1;
}

// The fixed header of r into v (zeroed first); the next header in *nh. 0,
// or -1 when r does not hold a version 6 header.
static inline int ip6_fixed_header(const st_wire_reader *r, st_ip6_view *v, uint8_t *nh)
{
    uint8_t b0 = 0;
    if (wire_u8(r, 0, &b0) != 0 || (b0 >> 4) != 6 || !wire_has(r, 0, IP6_HDR_LEN))
        return -1;
    memset(v, 0, sizeof(*v));
    wire_u8(r, IP6_OFF_NEXT, nh);
    wire_u8(r, IP6_OFF_HOP_LIMIT, &v->hop_limit);
    wire_bytes(r, IP6_OFF_SRC, v->src, IP6_ADDR_LEN);
    wire_bytes(r, IP6_OFF_DST, v->dst, IP6_ADDR_LEN);
    return 0;
}

// Checks version 6 and 40 + payload length <= len (a payload length of 0,
// a jumbogram, is refused), then walks the extension headers inside the
// payload. 0 or -1; a chain that cannot be walked is not an error (l4_ok).
static inline int ip6_view_parse(const void *pkt, size_t len, st_ip6_view *v)
{
    st_wire_reader r = wire_reader_make(pkt, len);
    uint8_t nh = 0;
    uint16_t plen = 0;
    if (ip6_fixed_header(&r, v, &nh) != 0)
        return -1;
    wire_be16(&r, IP6_OFF_PAYLOAD_LEN, &plen);
    if (plen == 0 || (size_t)IP6_HDR_LEN + plen > len)
        return -1;
    v->total_len = (uint32_t)IP6_HDR_LEN + plen;
    // Only the packet's own bytes count, never what follows them.
    st_wire_reader p = wire_reader_make(pkt, v->total_len);
    ip6_walk(&p, IP6_HDR_LEN, nh, v);
    return 0;
}

// The packet quoted by an ICMPv6 error message: its header and as much of
// what follows as was quoted (q[0..len)); its payload length refers to the
// original packet and is not looked at. 0 or -1.
static inline int ip6_quoted_parse(const void *q, size_t len, st_ip6_view *v)
{
    st_wire_reader r = wire_reader_make(q, len);
    uint8_t nh = 0;
    if (ip6_fixed_header(&r, v, &nh) != 0)
        return -1;
    v->total_len = (uint32_t)len;
    ip6_walk(&r, IP6_HDR_LEN, nh, v);
    return 0;
}

// The transport bytes of a parsed IPv6 packet: from its transport header to
// the end of the payload; empty when l4_ok is 0.
static inline st_wire_reader ip6_view_payload(const void *pkt, const st_ip6_view *v)
{
    if (!v->l4_ok)
        return wire_reader_make(NULL, 0);
    st_wire_reader r = wire_reader_make(pkt, v->total_len);
    return wire_reader_sub(&r, v->l4_off, (size_t)v->total_len - v->l4_off);
}

// The transport bytes of an IPv4 or IPv6 packet in pkt[0..len) and its
// upper-layer protocol; empty when the header does not parse or the
// transport header cannot be reached.
static inline st_wire_reader ip_any_payload(const void *pkt, size_t len, uint8_t *proto)
{
    if (ip_packet_version(pkt, len) == 6) {
        st_ip6_view v6;
        if (ip6_view_parse(pkt, len, &v6) != 0)
            return wire_reader_make(NULL, 0);
        if (proto)
            *proto = v6.proto;
        return ip6_view_payload(pkt, &v6);
    }
    st_ip_view v4;
    if (ip_view_parse(pkt, len, &v4) != 0 || ip_view_is_later_fragment(&v4))
        return wire_reader_make(NULL, 0);
    if (proto)
        *proto = v4.proto;
    return ip_view_payload(pkt, &v4);
}

// 1 for an IPv6 multicast address (ff00::/8).
static inline int ip6_is_multicast(const uint8_t a[IP6_ADDR_LEN])
{
    return a[0] == 0xFF;
}

// TCP header fields; hdr_len is the data offset x 4.
typedef struct st_tcp_view {
    uint16_t src_port;
    uint16_t dst_port;
    uint16_t hdr_len;
    uint8_t flags;
    uint8_t seq[4]; // as carried
} st_tcp_view;

// Checks 20 <= data offset x 4 <= bytes at hand. 0 or -1.
static inline int tcp_view_parse(const st_wire_reader *seg, st_tcp_view *t)
{
    uint8_t doff = 0;
    if (wire_be16(seg, 0, &t->src_port) != 0 || wire_be16(seg, 2, &t->dst_port) != 0 ||
        wire_bytes(seg, TCP_OFF_SEQ, t->seq, 4) != 0 || wire_u8(seg, TCP_OFF_DOFF, &doff) != 0 ||
        wire_u8(seg, TCP_OFF_FLAGS, &t->flags) != 0)
        return -1;
    t->hdr_len = (uint16_t)((doff >> 4) * 4);
    if (t->hdr_len < TCP_HDR_MIN || !wire_has(seg, 0, t->hdr_len))
        return -1;
    return 0;
}

// The TCP segment that starts at tcp_header inside the len bytes of pkt:
// its reader (to the end of the bytes at hand) and its header view. 0 or -1.
static inline int tcp_view_at(const void *pkt, size_t len, const void *tcp_header, st_wire_reader *seg,
                              st_tcp_view *t)
{
    const uint8_t *p = (const uint8_t *)pkt;
    const uint8_t *h = (const uint8_t *)tcp_header;
    if (!p || !h || h < p || h > p + len)
        return -1;
    *seg = wire_reader_make(h, len - (size_t)(h - p));
    return tcp_view_parse(seg, t);
}

static inline int tcp_is_pure_syn(uint8_t flags)
{
    return (flags & (TCP_FLAG_SYN | TCP_FLAG_ACK)) == TCP_FLAG_SYN;
}

#ifdef __cplusplus
}
#endif

#endif
