// IPv4, TCP, UDP and ICMP headers as they stand on the wire (network byte
// order), read through the bounded reader of wire.h and parsed into a small
// view. Every packet handler reads queued bytes through these, never past
// the bytes the kernel handed over.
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
