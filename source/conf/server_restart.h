// The controller's restart image "restart.db": one 2 MiB file holding the
// state that survives a restart (deny statistics, authorisation code, the
// encrypted token key pool, listening-port state). Several modules own
// parts of it, so every change goes through one read-change-write cycle
// (server_restart_update) that no other cycle, thread or process can
// interleave with.
#ifndef VR_SERVER_RESTART_H
#define VR_SERVER_RESTART_H

#include "filter_stat_rec.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SRV_RESTART_SIZE 2097152u
#define SRV_RESTART_MAGIC 11247u
#define SRV_RESTART_CODE_SIZE 8
// Room for the key-pool ciphertext: from offset 88 up to the port block.
#define SRV_RESTART_KEY_AREA 102400u
#define SRV_RESTART_PORT_BLOCK_SIZE 9216u
#define SRV_RESTART_FILE_MODE 0600

#pragma pack(push, 1)
// Little-endian, as the file holds it.
typedef struct st_srv_restart_image {
    uint32_t magic;               // SRV_RESTART_MAGIC
    uint32_t write_tm;            // stamped by every write
    st_filter_stat today;         // deny statistics
    st_filter_stat yesterday;
    char auth_code[SRV_RESTART_CODE_SIZE]; // 6 characters and terminator
    int32_t code_period;          // seconds, 0 = fixed code
    uint32_t key_cipher_len;      // bytes of key_cipher in use
    uint8_t key_cipher[SRV_RESTART_KEY_AREA];
    uint8_t port_state[SRV_RESTART_PORT_BLOCK_SIZE];
    uint8_t rest[SRV_RESTART_SIZE - 88 - SRV_RESTART_KEY_AREA - SRV_RESTART_PORT_BLOCK_SIZE];
} st_srv_restart_image;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_srv_restart_image) == SRV_RESTART_SIZE, "restart image is 2 MiB");
static_assert(offsetof(st_srv_restart_image, write_tm) == 4, "restart image layout");
static_assert(offsetof(st_srv_restart_image, today) == 8, "restart image layout");
static_assert(offsetof(st_srv_restart_image, yesterday) == 40, "restart image layout");
static_assert(offsetof(st_srv_restart_image, auth_code) == 72, "restart image layout");
static_assert(offsetof(st_srv_restart_image, code_period) == 80, "restart image layout");
static_assert(offsetof(st_srv_restart_image, key_cipher_len) == 84, "restart image layout");
static_assert(offsetof(st_srv_restart_image, key_cipher) == 88, "restart image layout");
static_assert(offsetof(st_srv_restart_image, port_state) == 102488, "restart image layout");
#endif

// Building and parsing.
// Zero image with its magic.
void server_restart_init_image(st_srv_restart_image *image);
// 0 when buf[0..len) is a restart image (exact size, magic), else -1.
int server_restart_parse(const void *buf, size_t len, st_srv_restart_image *out);
// The key-pool ciphertext of image: 0 with *data/*len inside the image, or
// -1 when the stored length is 0 or exceeds the area.
int server_restart_get_key_cipher(const st_srv_restart_image *image, const uint8_t **data, uint32_t *len);
// Stores len bytes of ciphertext and zeroes the rest of the area. 0, or -1
// when it does not fit.
int server_restart_set_key_cipher(st_srv_restart_image *image, const void *data, uint32_t len);

// File. A newly allocated copy (release with free) read under the restart
// locks, or null when the file is missing, unreadable, or has another size
// or magic.
st_srv_restart_image *server_restart_read_to_mem(void);
// Stamps the write time with now and replaces the file whole (temporary
// file and rename, mode 0600) under the restart locks. 0 or -1 (the old
// file stays).
int server_restart_write_to_disk(st_srv_restart_image *image);

// One read-change-write cycle. Under the process's restart mutex and the
// cross-process restart lock: reads the image (a missing file, or one of
// another size or magic, gives a fresh image and fresh = 1), calls
// edit(image, fresh, arg), and writes the image back when edit returns 0.
// edit returns 0 to write, 1 to leave the file alone, -1 to fail; it must
// not call the functions of this module. A file that exists but cannot be
// read fails without calling edit, so its other parts are never lost.
// 0 (written or left alone) or -1.
typedef int (*server_restart_edit_fn)(st_srv_restart_image *image, int fresh, void *arg);
int server_restart_update(server_restart_edit_fn edit, void *arg);

#ifdef __cplusplus
}
#endif

#endif
