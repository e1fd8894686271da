// Fields of the agent-controller channel messages: numbers are read with
// the bounded reader of the packet path (ip_wire.h: wire_le16/32/64) and
// written with its wire_put_le16/32/64 into areas whose capacity the caller
// states; text fields are read here. A short message is an error, never a
// read past its end.
#ifndef VR_MSG_WIRE_H
#define VR_MSG_WIRE_H

#include "wire.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// A text field of width bytes at off: its characters up to the first NUL
// inside the field (all width bytes when there is none), copied into out
// and terminated. out_size must exceed width. *len (may be null) gets the
// text length. 0, or -1 when the field is not wholly inside the message.
static inline int msg_rd_text(const st_wire_reader *r, size_t off, size_t width, char *out, size_t out_size,
                              size_t *len)
{
    if (!out || out_size <= width || !wire_has(r, off, width))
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

#ifdef __cplusplus
}
#endif

#endif
