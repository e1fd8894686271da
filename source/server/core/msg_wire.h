// Little-endian fields of the agent-controller channel messages, read
// through the bounded reader of the packet path (ip_wire.h) and written
// into areas whose capacity the caller states. A short message is an error
// here, never a read past its end.
#ifndef VR_MSG_WIRE_H
#define VR_MSG_WIRE_H

#include "ip_wire.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline int msg_rd_le16(const st_pkt_reader *r, size_t off, uint16_t *v)
{
    if (!pkt_has(r, off, 2))
        return -1;
    *v = (uint16_t)(r->data[off] | (r->data[off + 1] << 8));
    return 0;
}

static inline int msg_rd_le32(const st_pkt_reader *r, size_t off, uint32_t *v)
{
    if (!pkt_has(r, off, 4))
        return -1;
    *v = (uint32_t)r->data[off] | ((uint32_t)r->data[off + 1] << 8) | ((uint32_t)r->data[off + 2] << 16) |
         ((uint32_t)r->data[off + 3] << 24);
    return 0;
}

static inline int msg_rd_le64(const st_pkt_reader *r, size_t off, uint64_t *v)
{
    uint32_t lo = 0, hi = 0;
    if (msg_rd_le32(r, off, &lo) != 0 || msg_rd_le32(r, off + 4, &hi) != 0)
        return -1;
    *v = ((uint64_t)hi << 32) | lo;
    return 0;
}

// A text field of width bytes at off: its characters up to the first NUL
// inside the field (all width bytes when there is none), copied into out
// and terminated. out_size must exceed width. *len (may be null) gets the
// text length. 0, or -1 when the field is not wholly inside the message.
static inline int msg_rd_text(const st_pkt_reader *r, size_t off, size_t width, char *out, size_t out_size,
                              size_t *len)
{
    if (!out || out_size <= width || !pkt_has(r, off, width))
        return -1;
    const uint8_t *p = r->data + off;
    const void *nul = memchr(p, 0, width);
    size_t n = nul ? (size_t)((const uint8_t *)nul - p) : width;
    memcpy(out, p, n);
    out[n] = '\0';
    if (len)
        *len = n;
    return 0;
}

static inline void msg_put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline void msg_put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline void msg_put_le64(uint8_t *p, uint64_t v)
{
    msg_put_le32(p, (uint32_t)v);
    msg_put_le32(p + 4, (uint32_t)(v >> 32));
}

#ifdef __cplusplus
}
#endif

#endif
