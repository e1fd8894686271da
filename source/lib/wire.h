// The bounded reader and the byte-order helpers: every byte that comes from
// outside (packets, channel messages, management datagrams, files) is read
// through a st_wire_reader, so a short input is an error, never a read past
// its end. Fixed-width fields of this system's records are little-endian;
// IP headers are big-endian.
#ifndef VR_WIRE_H
#define VR_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// A byte range that knows what remains; every read checks it.
typedef struct st_wire_reader {
    const uint8_t *data;
    size_t len;
} st_wire_reader;

static inline st_wire_reader wire_reader_make(const void *data, size_t len)
{
    st_wire_reader r;
    r.data = (const uint8_t *)data;
    r.len = data ? len : 0;
    return r;
}

// The sub-range [off, off + len), or an empty reader when it is not inside.
static inline st_wire_reader wire_reader_sub(const st_wire_reader *r, size_t off, size_t len)
{
    if (off > r->len || len > r->len - off)
        return wire_reader_make(NULL, 0);
    return wire_reader_make(r->data + off, len);
}

static inline int wire_has(const st_wire_reader *r, size_t off, size_t n)
{
    return off <= r->len && n <= r->len - off;
}

static inline int wire_u8(const st_wire_reader *r, size_t off, uint8_t *v)
{
    if (!wire_has(r, off, 1))
        return -1;
    *v = r->data[off];
    return 0;
}

static inline int wire_be16(const st_wire_reader *r, size_t off, uint16_t *v)
{
    if (!wire_has(r, off, 2))
        return -1;
    *v = (uint16_t)((r->data[off] << 8) | r->data[off + 1]);
    return 0;
}

static inline int wire_be32(const st_wire_reader *r, size_t off, uint32_t *v)
{
    if (!wire_has(r, off, 4))
        return -1;
    *v = ((uint32_t)r->data[off] << 24) | ((uint32_t)r->data[off + 1] << 16) |
         ((uint32_t)r->data[off + 2] << 8) | r->data[off + 3];
    return 0;
}

static inline int wire_bytes(const st_wire_reader *r, size_t off, void *out, size_t n)
{
    if (!wire_has(r, off, n))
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

static inline void wire_put_be32(uint8_t *p, uint32_t v)
{
    wire_put_be16(p, (uint16_t)(v >> 16));
    wire_put_be16(p + 2, (uint16_t)v);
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
static inline int wire_le16(const st_wire_reader *r, size_t off, uint16_t *v)
{
    if (!wire_has(r, off, 2))
        return -1;
    *v = wire_get_le16(r->data + off);
    return 0;
}

static inline int wire_le32(const st_wire_reader *r, size_t off, uint32_t *v)
{
    if (!wire_has(r, off, 4))
        return -1;
    *v = wire_get_le32(r->data + off);
    return 0;
}

static inline int wire_le64(const st_wire_reader *r, size_t off, uint64_t *v)
{
    if (!wire_has(r, off, 8))
        return -1;
    *v = wire_get_le64(r->data + off);
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif
