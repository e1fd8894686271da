// Device record and device list image of a controller: the in-memory form
// of the device list file and the per-device key files.
#ifndef VR_DEV_DEVICE_REC_H
#define VR_DEV_DEVICE_REC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_SRV_MAX_CLIENTS 3000 // ids 1..2999; slot 0 never holds a device

// Record states.
#define DEV_CLIENT_NORMAL 0
#define DEV_CLIENT_DISABLED 1
#define DEV_CLIENT_WAITING 2

// Values of the used field.
#define DEV_CLIENT_USED 1
#define DEV_CLIENT_DELETED 2

#pragma pack(push, 1)
typedef struct st_srv_client_rec {
    char section[32];   // "dev-%d" for devices this system creates
    uint32_t slot_id;
    char finger[32];    // 32 hexadecimal characters, no terminator
    uint32_t dev_id;    // names the key file
    uint32_t used;      // DEV_CLIENT_USED / DEV_CLIENT_DELETED / free
    uint32_t key_len;
    char pub_key[512];  // PEM, lines ended by '\n'
    char name[64];      // text only: the group is not read from it
    char uid[16];       // registration code: 10 characters (4 for devices of earlier builds), zero-filled
    uint32_t state;     // DEV_CLIENT_*
    uint32_t group;     // 0 none, 1..128; set by the operator
    uint32_t group_set; // 1 when the list gave the group (else taken once from an "@N" in the name)
} st_srv_client_rec;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_srv_client_rec) == 684, "device record layout");
static_assert(offsetof(st_srv_client_rec, finger) == 36, "device record layout");
static_assert(offsetof(st_srv_client_rec, pub_key) == 80, "device record layout");
static_assert(offsetof(st_srv_client_rec, uid) == 656, "device record layout");
#endif

typedef struct st_srv_client_list {
    uint32_t load_time;          // set when a load is copied into the list
    int32_t count;               // id keys read
    st_srv_client_rec *clients;  // DEV_SRV_MAX_CLIENTS records
} st_srv_client_list;

// The process-wide device list; its records are allocated by
// dev_sys_init_v2 (null before, and after dev_sys_free).
st_srv_client_list *dev_srv_get_client_buf(void);

#ifdef __cplusplus
}
#endif

#endif
