// Interface record and online information block: the host's addresses
// and interfaces as sent to a controller. Both are wire formats.
#ifndef VR_DEV_ONLINE_INFO_H
#define VR_DEV_ONLINE_INFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_MAX_IFS 32
#define DEV_MAX_HOST_IPS 32

#pragma pack(push, 1)
typedef struct st_dev_if_info {
    char name[64];
    char remark[64];    // always "--"
    char addr[32];      // "a.b.c.d/len"
    char gateway[32];   // dotted, or "-"
    char dst_state[32]; // "启用" / "禁用"
    char dns[32];
    char mac[32];       // "%02X:..."
    char type[32];      // loopback / point-to-point / ethernet text
    char speed[32];     // "%d/%d(Mbps)" or "-/-"
    char state[16];     // up "启用", else "禁用"
} st_dev_if_info;

typedef struct st_dev_online_info {
    uint8_t head[36];                 // filled by the message builder
    uint32_t ip_count;                // 0..32
    uint32_t ips[DEV_MAX_HOST_IPS];   // host order
    uint16_t if_count;                // 0..32
    st_dev_if_info ifs[DEV_MAX_IFS];
} st_dev_online_info;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_dev_if_info) == 368, "interface record layout");
static_assert(offsetof(st_dev_if_info, addr) == 128, "interface record layout");
static_assert(offsetof(st_dev_if_info, dns) == 224, "interface record layout");
static_assert(offsetof(st_dev_if_info, speed) == 320, "interface record layout");
static_assert(offsetof(st_dev_if_info, state) == 352, "interface record layout");
static_assert(sizeof(st_dev_online_info) == 11946, "online information block layout");
static_assert(offsetof(st_dev_online_info, ip_count) == 36, "online information block layout");
static_assert(offsetof(st_dev_online_info, if_count) == 168, "online information block layout");
static_assert(offsetof(st_dev_online_info, ifs) == 170, "online information block layout");
#endif

// Fills the block's addresses and interfaces (the first 36 bytes are left
// as the caller set them). 0 or -1.
int dev_get_online_info(st_dev_online_info *block);

// Parses a received block: exactly sizeof(st_dev_online_info) bytes; counts
// are clamped to 32 and every text of the copy is terminated. 0 or -1.
int dev_online_info_parse(const void *data, size_t len, st_dev_online_info *out);

#ifdef __cplusplus
}
#endif

#endif
