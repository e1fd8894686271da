// Token key pool entry: 128 of them form a controller's pool, which the
// controller keeps, saves and sends to its devices in this exact layout,
// and which every agent keeps one copy of per center.
#ifndef VR_KEY_POOL_ENTRY_H
#define VR_KEY_POOL_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KEY_POOL_ENTRIES 128
#define KEY_POOL_KEY_LEN 24
#define KEY_POOL_ENTRY_SIZE 48
#define KEY_POOL_SIZE (KEY_POOL_ENTRIES * KEY_POOL_ENTRY_SIZE) // 6144
// The control identity: the device id of tokens made with the control key
// (index 0).
#define SRV_CTRL_DEV_ID 0xFFFFFFFFFFFFFFFFull

#pragma pack(push, 1)
typedef struct st_key_pool_entry {
    uint32_t row;       // reserved on the controller; the center index on an agent
    int32_t expiry;     // seconds since 1970, -1 never
    uint16_t key_len;   // 24
    uint16_t slot;      // 0..127
    uint32_t use_count;
    uint32_t reserved1;
    uint8_t flags;
    uint8_t reserved2[3];
    uint8_t key[KEY_POOL_KEY_LEN];
} st_key_pool_entry;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_key_pool_entry) == KEY_POOL_ENTRY_SIZE, "key pool entry is 48 bytes");
static_assert(offsetof(st_key_pool_entry, expiry) == 4, "key pool entry layout");
static_assert(offsetof(st_key_pool_entry, key_len) == 8, "key pool entry layout");
static_assert(offsetof(st_key_pool_entry, slot) == 10, "key pool entry layout");
static_assert(offsetof(st_key_pool_entry, use_count) == 12, "key pool entry layout");
static_assert(offsetof(st_key_pool_entry, reserved1) == 16, "key pool entry layout");
static_assert(offsetof(st_key_pool_entry, flags) == 20, "key pool entry layout");
static_assert(offsetof(st_key_pool_entry, key) == 24, "key pool entry layout");
#endif

// Entry index of the pool in buf[0..len) (little-endian fields). 0, or -1
// when the entry is not wholly inside the buffer.
int key_pool_entry_parse(const void *buf, size_t len, size_t index, st_key_pool_entry *out);
// Writes entry at index of buf (capacity cap). 0 or -1.
int key_pool_entry_write(void *buf, size_t cap, size_t index, const st_key_pool_entry *entry);

#ifdef __cplusplus
}
#endif

#endif
