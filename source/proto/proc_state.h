// Per-program decision counters of the inbound filter (288 bytes each,
// record 0 is "Unknown"): kept by the listening-port table, carried in the
// server information reply and stored in the restart image.
#ifndef VR_PROC_STATE_H
#define VR_PROC_STATE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_PROC_NAME_SIZE 256
#define DEV_PROC_STATE_COUNT 32

#pragma pack(push, 1)
// Per-program decision counters; record 0 is "Unknown".
typedef struct st_pro_state_info {
    char name[DEV_PROC_NAME_SIZE];
    uint32_t total;
    uint32_t pass;
    uint32_t drop;
    uint32_t with_dev;
    uint32_t without_dev;
    uint8_t reserved[12];
} st_pro_state_info;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_pro_state_info) == 288, "statistics record is 288 bytes");
static_assert(offsetof(st_pro_state_info, total) == 256, "statistics record layout");
static_assert(offsetof(st_pro_state_info, without_dev) == 272, "statistics record layout");
}
#endif

#endif
