// The controller's token key pool: 128 keys with staggered lifetimes that
// every authenticated device receives, the previous key of each slot, the
// verification of tokens against them, and the pool's encrypted copy in the
// restart image. Slot 0 holds the control key, used only by the control
// identity.
#ifndef VR_SERVER_KEY_POOL_H
#define VR_SERVER_KEY_POOL_H

#include "key_pool_entry.h"
#include "server_restart.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SRV_TOKEN_MAGIC 163
#define SRV_KEY_LIFE_BASE 43200       // seconds: 12 hours ...
#define SRV_KEY_LIFE_PER_SLOT 7200    // ... plus 2 hours per slot index
#define SRV_KEY_REFRESH_AHEAD 299     // refresh this close to expiry
#define SRV_KEY_MAX_USES 10000
// Longest pool plaintext accepted from the restart image.
#define SRV_KEY_PLAIN_MAX 12288

// Entry flag bits.
#define SRV_KEY_FLAG_BIT0 0x01   // unused by the controller; cleared by loading
#define SRV_KEY_FLAG_FRESH 0x02  // refreshed or loaded
#define SRV_KEY_FLAG_LOADED 0x04 // loaded from disk, becomes FRESH at the next pass

// Zeroes the pool and the previous-key pool. 0.
int server_rule_key_init(void);

// Copies the pool (KEY_POOL_SIZE bytes, wire layout) into out. 0, or -1
// when capacity is smaller.
int server_rule_key_get_key_buf(void *out, size_t capacity);
// Keys of a slot (24 bytes each into cur and prev): slot 0 gives the control
// key and leaves prev alone; slots 1..127 give the current and previous key.
// *len = 24. 0, or -1 for a slot above 127.
int server_rule_key_get_token(uint32_t slot, uint8_t *cur, uint8_t *prev, int *len);

// Refresh pass: slot 0 to the control key, slots 1..127 that were never
// filled, expire within 299 s or were used more than 10000 times get a new
// key (the old entry becomes the slot's previous one). Saves the pool when
// a slot was refreshed. 0, or -1 when a key could not be drawn or the save
// failed.
int server_rule_key_pool_update(void);
// Writes the pool, encrypted under the storage key, into the restart
// image. 0 or -1 (the old image stays).
int server_rule_key_save_to_disk(void);
// Takes the pool from the restart image: the ciphertext must decrypt to
// exactly KEY_POOL_SIZE bytes. Marks every entry loaded. 0, or -1 with the
// pool unchanged.
int server_rule_key_load_from_disk(void);
// The same from an image in memory.
int server_rule_key_load_from_image(const st_srv_restart_image *image);

// Token verification. kind: the token's magic byte; nonce: the 4 bytes as
// the packet carries them, copied into the word unchanged; hash: the carried
// hash read little-endian. The control identity (all ones) is checked with
// the control key only; other ids need a slot of 1..127 and match its
// current or previous key. 0 valid, -1 otherwise.
int server_rule_check_auth_info(uint32_t kind, uint64_t dev_id, uint32_t key_slot, uint32_t nonce, uint32_t hash);

// 24 fresh random bytes into out (capacity at least 24); *len = 24. 0 or -1.
int server_gen_24bytes_key(uint8_t *out, int capacity, int *len);

#ifdef __cplusplus
}
#endif

#endif
