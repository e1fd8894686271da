/*
 * Copies the 32-byte filter statistics record out of or into a byte buffer at offset off. The fit
 * is checked first, with off tested before len - off so the subtraction cannot wrap. memcpy avoids
 * any alignment need.
 */
#include "filter_stat_rec.h"

#include <cstring>

extern "C" {

int filter_stat_parse(const void *buf, size_t len, size_t off, st_filter_stat *out)
{
    if (!buf || !out || off > len || len - off < sizeof(st_filter_stat))
        return -1;
    memcpy(out, static_cast<const uint8_t *>(buf) + off, sizeof(st_filter_stat));
    return 0;
}

int filter_stat_write(void *buf, size_t cap, size_t off, const st_filter_stat *rec)
{
    if (!buf || !rec || off > cap || cap - off < sizeof(st_filter_stat))
        return -1;
    memcpy(static_cast<uint8_t *>(buf) + off, rec, sizeof(st_filter_stat));
    return 0;
}

} // extern "C"
