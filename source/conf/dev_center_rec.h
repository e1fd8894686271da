// Center record and center table: the agent's view of each controller it
// is registered with. The table travels byte for byte in the center-status
// reply of the management plane, so its layout is a wire format.
#ifndef VR_DEV_CENTER_REC_H
#define VR_DEV_CENTER_REC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_MAX_CENTERS 64 // slots 0..63; slot 0 is never used
#define DEV_DEFAULT_CMD_PORT 39000
#define DEV_DEFAULT_REG_PORT 39001

// Connection states of a center.
#define DEV_CENTER_NOT_TRIED 0
#define DEV_CENTER_FAILED 1
#define DEV_CENTER_ONLINE 2
#define DEV_CENTER_DELETED 3
#define DEV_CENTER_REFUSED 4

#pragma pack(push, 1)
typedef struct st_dev_center_info {
    uint32_t used;                    // 1 when the center is configured
    uint32_t server_id;               // the center's index 1..63
    char domain[256];
    char addr[128];                   // IPv4 text in use
    char server_name[64];             // the center's remark
    uint32_t resolve_time;            // last domain resolution
    uint16_t refuse_cnt;
    uint16_t delete_cnt;
    uint16_t fail_cnt;
    uint16_t port;
    uint16_t conn_state;              // DEV_CENTER_*
    uint16_t zero1;
    uint32_t last_time;               // last attempt
    uint32_t last_ok_time;            // last success
    uint32_t local_id;                // this device's id at the center
    char dev_name[64];                // this device's name at the center
    uint32_t today_times;             // denials today
    uint32_t today_permit_times;
    uint32_t yesterday_times;
    uint32_t yesterday_permit_times;
    uint8_t zero2[16];
    char server_version[64];
} st_dev_center_info;

typedef struct st_dev_center_tbl {
    uint32_t count; // records in use
    st_dev_center_info centers[DEV_MAX_CENTERS];
} st_dev_center_tbl;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_dev_center_info) == 644, "center record layout");
static_assert(offsetof(st_dev_center_info, domain) == 8, "center record layout");
static_assert(offsetof(st_dev_center_info, addr) == 264, "center record layout");
static_assert(offsetof(st_dev_center_info, server_name) == 392, "center record layout");
static_assert(offsetof(st_dev_center_info, resolve_time) == 456, "center record layout");
static_assert(offsetof(st_dev_center_info, port) == 466, "center record layout");
static_assert(offsetof(st_dev_center_info, conn_state) == 468, "center record layout");
static_assert(offsetof(st_dev_center_info, last_time) == 472, "center record layout");
static_assert(offsetof(st_dev_center_info, local_id) == 480, "center record layout");
static_assert(offsetof(st_dev_center_info, dev_name) == 484, "center record layout");
static_assert(offsetof(st_dev_center_info, today_times) == 548, "center record layout");
static_assert(offsetof(st_dev_center_info, yesterday_permit_times) == 560, "center record layout");
static_assert(offsetof(st_dev_center_info, server_version) == 580, "center record layout");
static_assert(sizeof(st_dev_center_tbl) == 41220, "center table layout");
#endif

// Parses a received center table: exactly sizeof(st_dev_center_tbl) bytes.
// Every text field of the copy is terminated and the count is clamped, so
// the console can print it without trusting the sender. 0 or -1.
int dev_center_tbl_parse(const void *data, size_t len, st_dev_center_tbl *out);

#ifdef __cplusplus
}
#endif

#endif
