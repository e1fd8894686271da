// Keys and salts that every program of an installation must agree on.
// Each has a built-in default; an operator may replace them in one
// root-only file, "<key dir>/keys.conf" (see README).
#ifndef VR_ZUT_KEYS_H
#define VR_ZUT_KEYS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUT_KEYS_FILE_NAME "keys.conf"

typedef struct zut_keys {
    uint8_t control_key[24]; // token key of the control identity (pool slot 0)
    uint8_t storage_key[24]; // protects the key pool inside restart.db (AES uses 16)
    uint32_t protocol_salt;  // agent-controller header checksum and salted digests
    uint32_t mng_salt;       // management datagram checksum
    uint32_t mng_udp;        // 1: the management UDP service runs (default); 0: only the local socket
    uint32_t mng_salt_set;   // 1 when the file sets mng_salt
} zut_keys;

// The settings in force: loaded once per process from the settings file of
// the current installation root; the defaults when the file is absent.
const zut_keys *zut_keys_get(void);
// Fills *out with the defaults overridden by the file at path. Returns 0
// (also for a missing file), -1 with a reason in err for a bad file.
int zut_keys_load(const char *path, zut_keys *out, char *err, size_t err_size);
void zut_keys_defaults(zut_keys *out);
// Checks the settings file of the current root: 0 when it is absent or
// good, -1 with the reason in err when it exists but is refused.
int zut_keys_check(char *err, size_t err_size);
// Forgets the cached settings so the next zut_keys_get reads again.
void zut_keys_reset(void);
// Makes sure the settings file at path sets mng_salt: a missing file is
// written (root, 0600) with a random salt; a good file without one gets a
// random salt added, its other lines kept; a file that sets one is left
// alone. 0, or -1 with the reason in err (a refused file is not touched).
int zut_keys_ensure_mng_salt(const char *path, char *err, size_t err_size);

#ifdef __cplusplus
}
#endif

#endif
