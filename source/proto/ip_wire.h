// IPv4, TCP, UDP and ICMP headers as they stand on the wire (network byte
// order), read through a bounded reader and parsed into a small view. Every
// packet handler reads queued bytes through these, never past the bytes the
// kernel handed over.
#ifndef VR_IP_WIRE_H
#define VR_IP_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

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

// A byte range that knows what remains; every read checks it.
typedef struct st_pkt_reader {
    const uint8_t *data;
    size_t len;
} st_pkt_reader;

static inline st_pkt_reader pkt_reader_make(const void *data, size_t len)
{
    st_pkt_reader r;
    r.data = (const uint8_t *)data;
    r.len = data ? len : 0;
    return r;
}

// The sub-range [off, off + len), or an empty reader when it is not inside.
static inline st_pkt_reader pkt_reader_sub(const st_pkt_reader *r, size_t off, size_t len)
{
    if (off > r->len || len > r->len - off)
        return pkt_reader_make(NULL, 0);
    return pkt_reader_make(r->data + off, len);
}

static inline int pkt_has(const st_pkt_reader *r, size_t off, size_t n)
{
    return off <= r->len && n <= r->len - off;
}

static inline int pkt_u8(const st_pkt_reader *r, size_t off, uint8_t *v)
{
    if (!pkt_has(r, off, 1))
        return -1;
    *v = r->data[off];
    return 0;
}

static inline int pkt_be16(const st_pkt_reader *r, size_t off, uint16_t *v)
{
    if (!pkt_has(r, off, 2))
        return -1;
    *v = (uint16_t)((r->data[off] << 8) | r->data[off + 1]);
    return 0;
}

static inline int pkt_be32(const st_pkt_reader *r, size_t off, uint32_t *v)
{
    if (!pkt_has(r, off, 4))
        return -1;
    *v = ((uint32_t)r->data[off] << 24) | ((uint32_t)r->data[off + 1] << 16) |
         ((uint32_t)r->data[off + 2] << 8) | r->data[off + 3];
    return 0;
}

static inline int pkt_bytes(const st_pkt_reader *r, size_t off, void *out, size_t n)
{
    if (!pkt_has(r, off, n))
        return -1;
    if (n) // out may be null for an empty read
        memcpy(out, r->data + off, n);
    return 0;
}

static inline void wire_put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline uint16_t wire_get_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

// Little-endian fields of this system's own wire records (tokens, key pool
// entries, channel messages); the callers check the bounds.
static inline void wire_put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline void wire_put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

static inline void wire_put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

static inline uint16_t wire_get_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static inline uint32_t wire_get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint64_t wire_get_le64(const uint8_t *p)
{
    return (uint64_t)wire_get_le32(p) | (uint64_t)wire_get_le32(p + 4) << 32;
}

// Little-endian fields through the bounded reader.
static inline int pkt_le16(const st_pkt_reader *r, size_t off, uint16_t *v)
{
    if (!pkt_has(r, off, 2))
        return -1;
    *v = wire_get_le16(r->data + off);
    return 0;
}

static inline int pkt_le32(const st_pkt_reader *r, size_t off, uint32_t *v)
{
    if (!pkt_has(r, off, 4))
        return -1;
    *v = wire_get_le32(r->data + off);
    return 0;
}

static inline int pkt_le64(const st_pkt_reader *r, size_t off, uint64_t *v)
{
    if (!pkt_has(r, off, 8))
        return -1;
    *v = wire_get_le64(r->data + off);
    return 0;
}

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
    st_pkt_reader r = pkt_reader_make(pkt, len);
    uint8_t b0 = 0;
    if (pkt_u8(&r, 0, &b0) != 0 || (b0 >> 4) != 4)
        return -1;
    v->hdr_len = (uint16_t)((b0 & 0x0F) * 4);
    if (v->hdr_len < IP_HDR_MIN || !pkt_has(&r, 0, v->hdr_len))
        return -1;
    if (pkt_be16(&r, IP_OFF_TOTAL_LEN, &v->total_len) != 0 || v->total_len < v->hdr_len ||
        v->total_len > len)
        return -1;
    pkt_be16(&r, IP_OFF_FRAG, &v->frag);
    pkt_u8(&r, 8, &v->ttl);
    pkt_u8(&r, IP_OFF_PROTO, &v->proto);
    pkt_be32(&r, IP_OFF_SRC, &v->src);
    pkt_be32(&r, IP_OFF_DST, &v->dst);
    return 0;
}

// The transport bytes of a parsed packet: from the end of the IP header to
// the IP total length.
static inline st_pkt_reader ip_view_payload(const void *pkt, const st_ip_view *v)
{
    st_pkt_reader r = pkt_reader_make(pkt, v->total_len);
    return pkt_reader_sub(&r, v->hdr_len, (size_t)v->total_len - v->hdr_len);
}

// The transport bytes of the IPv4 packet in pkt[0..len); empty when its
// header does not parse.
static inline st_pkt_reader ip_packet_payload(const void *pkt, size_t len)
{
    st_ip_view v;
    if (ip_view_parse(pkt, len, &v) != 0)
        return pkt_reader_make(NULL, 0);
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
static inline int tcp_view_parse(const st_pkt_reader *seg, st_tcp_view *t)
{
    uint8_t doff = 0;
    if (pkt_be16(seg, 0, &t->src_port) != 0 || pkt_be16(seg, 2, &t->dst_port) != 0 ||
        pkt_bytes(seg, TCP_OFF_SEQ, t->seq, 4) != 0 || pkt_u8(seg, TCP_OFF_DOFF, &doff) != 0 ||
        pkt_u8(seg, TCP_OFF_FLAGS, &t->flags) != 0)
        return -1;
    t->hdr_len = (uint16_t)((doff >> 4) * 4);
    if (t->hdr_len < TCP_HDR_MIN || !pkt_has(seg, 0, t->hdr_len))
        return -1;
    return 0;
}

// The TCP segment that starts at tcp_header inside the len bytes of pkt:
// its reader (to the end of the bytes at hand) and its header view. 0 or -1.
static inline int tcp_view_at(const void *pkt, size_t len, const void *tcp_header, st_pkt_reader *seg,
                              st_tcp_view *t)
{
    const uint8_t *p = (const uint8_t *)pkt;
    const uint8_t *h = (const uint8_t *)tcp_header;
    if (!p || !h || h < p || h > p + len)
        return -1;
    *seg = pkt_reader_make(h, len - (size_t)(h - p));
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
