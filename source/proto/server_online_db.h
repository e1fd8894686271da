// The online record file "online.db": one 2048-byte record per device
// known to the online index, with its builder and bounded reader.
#ifndef VR_SERVER_ONLINE_DB_H
#define VR_SERVER_ONLINE_DB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVER_ONLINE_REC_SIZE 2048

#pragma pack(push, 1)
typedef struct st_srv_online_file_rec {
    char finger[32];
    uint32_t dev_id;
    uint32_t last_online_ip; // host order
    uint32_t last_online_time;
    uint32_t reg_time;
    // Protocol version of the device's last accepted exchange: 1, 2, or 0
    // before any (and in files of earlier builds, which leave it zero).
    uint8_t proto;
    uint8_t zero[SERVER_ONLINE_REC_SIZE - 49];
} st_srv_online_file_rec;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_srv_online_file_rec) == SERVER_ONLINE_REC_SIZE, "online record file entry is 2048 bytes");
static_assert(offsetof(st_srv_online_file_rec, dev_id) == 32, "online record: device id at 32");
static_assert(offsetof(st_srv_online_file_rec, last_online_ip) == 36, "online record: address at 36");
static_assert(offsetof(st_srv_online_file_rec, last_online_time) == 40, "online record: last online at 40");
static_assert(offsetof(st_srv_online_file_rec, reg_time) == 44, "online record: registration time at 44");
static_assert(offsetof(st_srv_online_file_rec, proto) == 48, "online record: protocol version at 48");
#endif

// The fields of one record, as the registry keeps them.
typedef struct st_srv_online_fields {
    char finger[32];
    uint32_t dev_id;
    uint32_t last_online_ip;
    uint32_t last_online_time;
    uint32_t reg_time;
    uint8_t proto;
} st_srv_online_fields;

// Writes the record at offset off of buf[0..cap). 0 or -1 (no room).
int server_online_rec_build(void *buf, size_t cap, size_t off, const st_srv_online_fields *in);
// Reads the record at offset off of buf[0..len). 0, or -1 when fewer than
// 2048 bytes remain there.
int server_online_rec_parse(const void *buf, size_t len, size_t off, st_srv_online_fields *out);

#ifdef __cplusplus
}
#endif

#endif
