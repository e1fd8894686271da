// Version block: operating system, program version and kernel numbers,
// sent in the agent's requests. A wire format (little-endian).
#ifndef VR_DEV_VERSION_INFO_H
#define VR_DEV_VERSION_INFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
typedef struct st_dev_version_info {
    char os[16];   // "linux"
    char arch[16]; // "x64"
    uint8_t major;
    uint8_t minor;
    uint32_t build; // unaligned
    uint8_t word_size; // 64, 32 or 0
    uint8_t zero;
    uint32_t kernel_major;
    uint32_t kernel_minor;
    uint32_t kernel_patch;
} st_dev_version_info;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_dev_version_info) == 52, "version block layout");
static_assert(offsetof(st_dev_version_info, build) == 34, "version block layout");
static_assert(offsetof(st_dev_version_info, word_size) == 38, "version block layout");
static_assert(offsetof(st_dev_version_info, kernel_major) == 40, "version block layout");
static_assert(offsetof(st_dev_version_info, kernel_patch) == 48, "version block layout");
#endif

// Fills the block from the system information record. 0, or -1 without a
// record or block.
int dev_get_version_info(st_dev_version_info *block);

// Parses a received block: at least 52 bytes; texts of the copy are
// terminated. 0 or -1.
int dev_version_info_parse(const void *data, size_t len, st_dev_version_info *out);

#ifdef __cplusplus
}
#endif

#endif
