// The filter statistics record (32 bytes: permits, then denials, for TCP,
// UDP, ICMP and other), stored in the restart image and carried in
// management replies.
#ifndef VR_FILTER_STAT_REC_H
#define VR_FILTER_STAT_REC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILTER_STAT_TCP 0
#define FILTER_STAT_UDP 1
#define FILTER_STAT_ICMP 2
#define FILTER_STAT_OTHER 3
#define FILTER_STAT_PROTOS 4

#pragma pack(push, 1)
typedef struct st_filter_stat {
    uint32_t pass[FILTER_STAT_PROTOS]; // TCP, UDP, ICMP, other
    uint32_t deny[FILTER_STAT_PROTOS];
} st_filter_stat;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_filter_stat) == 32, "filter statistics record is 32 bytes");
static_assert(offsetof(st_filter_stat, deny) == 16, "denials follow the four permits");
#endif

// The record at offset off of buf[0..len) (no alignment assumed). 0 or -1.
int filter_stat_parse(const void *buf, size_t len, size_t off, st_filter_stat *out);
int filter_stat_write(void *buf, size_t cap, size_t off, const st_filter_stat *rec);

#ifdef __cplusplus
}
#endif

#endif
