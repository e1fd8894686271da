/*
 * Converts between one 2048-byte online file record and the fields the registry keeps, at a byte
 * offset in a caller's buffer. Building writes the whole record with its zero tail; parsing reads
 * only the first 49 bytes and ignores the rest.
 */
#include "server_online_db.h"

#include <cstring>

extern "C" {

int server_online_rec_build(void *buf, size_t cap, size_t off, const st_srv_online_fields *in)
{
    // off is checked against cap first so cap - off cannot wrap.
    if (!buf || !in || off > cap || cap - off < SERVER_ONLINE_REC_SIZE)
        return -1;
    // Built in a zeroed local so every unused byte of the record is written as zero.
    st_srv_online_file_rec rec;
    memset(&rec, 0, sizeof(rec));
    memcpy(rec.finger, in->finger, sizeof(rec.finger));
    rec.dev_id = in->dev_id;
    rec.last_online_ip = in->last_online_ip;
    rec.last_online_time = in->last_online_time;
    rec.reg_time = in->reg_time;
    rec.proto = in->proto;
    memcpy(static_cast<char *>(buf) + off, &rec, sizeof(rec));
    return 0;
}

int server_online_rec_parse(const void *buf, size_t len, size_t off, st_srv_online_fields *out)
{
    if (!buf || !out || off > len || len - off < SERVER_ONLINE_REC_SIZE)
        return -1;
    const char *p = static_cast<const char *>(buf) + off;
    // Byte copies let off be any offset; integers keep the file's byte order.
    memcpy(out->finger, p + offsetof(st_srv_online_file_rec, finger), sizeof(out->finger));
    memcpy(&out->dev_id, p + offsetof(st_srv_online_file_rec, dev_id), 4);
    memcpy(&out->last_online_ip, p + offsetof(st_srv_online_file_rec, last_online_ip), 4);
    memcpy(&out->last_online_time, p + offsetof(st_srv_online_file_rec, last_online_time), 4);
    memcpy(&out->reg_time, p + offsetof(st_srv_online_file_rec, reg_time), 4);
    out->proto = static_cast<uint8_t>(p[offsetof(st_srv_online_file_rec, proto)]);
    return 0;
}

} // extern "C"
