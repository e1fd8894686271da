// The controller's token key pool: 128 keys with staggered lifetimes, the
// previous key of each slot, the pools derived from it for each device,
// the verification of tokens against the derived keys, and the pool's
// encrypted copy in the restart image. Slot 0 holds the control key, used
// only by the control identity, and is the same in every device's pool.
//
// A device's key of slot i is HMAC-SHA-256(pool key i, label || device id
// || device fingerprint) cut to 24 bytes: one device's pool tells nothing
// about another's, and an id that passes to another device gets new keys.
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
// Fingerprint bytes that enter a device's keys.
#define SRV_KEY_FINGER_LEN 32
// Longest pool plaintext accepted from the restart image.
#define SRV_KEY_PLAIN_MAX 12288

// Entry flag bits.
#define SRV_KEY_FLAG_BIT0 0x01   // unused by the controller; cleared by loading
#define SRV_KEY_FLAG_FRESH 0x02  // refreshed or loaded
#define SRV_KEY_FLAG_LOADED 0x04 // loaded from disk, becomes FRESH at the next pass

// Zeroes the pool, the previous-key pool and every device's keys. 0.
int server_rule_key_init(void);

// Copies the controller's own pool (KEY_POOL_SIZE bytes, wire layout)
// into out: for saving and inspection, never for a device. 0, or -1 when
// capacity is smaller.
int server_rule_key_get_own_buf(void *out, size_t capacity);
// The pool as the device dev_id (1..2999) with fingerprint finger (32
// bytes) receives it (KEY_POOL_SIZE bytes, wire layout): every filled key
// of slots 1..127 replaced by the device's key, slot 0 as it is. 0, or -1
// for another id, a smaller capacity or a failed derivation.
int server_rule_key_get_dev_key_buf(uint64_t dev_id, const char *finger, void *out, size_t capacity);
// The same for the fingerprint dev_id's keys were given for; -1 when the
// id has none.
int server_rule_key_get_id_key_buf(uint32_t dev_id, void *out, size_t capacity);
// Gives the device at dev_id (1..2999) keys for fingerprint finger (32
// bytes), derived now from the current and previous pool and kept for the
// verifier; the same fingerprint again costs nothing. A null finger takes
// the id's keys away: its tokens verify no more. 0, or -1 for another id
// or a failed derivation (the id then has no keys).
int server_rule_key_set_device(uint32_t dev_id, const char *finger);
// Keys of a slot (24 bytes each into cur and prev): slot 0 gives the control
// key and leaves prev alone; slots 1..127 give the current and previous key.
// *len = 24. 0, or -1 for a slot above 127.
int server_rule_key_get_token(uint32_t slot, uint8_t *cur, uint8_t *prev, int *len);

// Refresh pass: slot 0 to the control key, slots 1..127 that were never
// filled, expire within 299 s or were used more than 10000 times get a new
// key (the old entry becomes the slot's previous one), and every device
// with keys its keys of those slots. Saves the pool when a slot was
// refreshed. 0, or -1 when a key could not be drawn or derived (nothing
// changed) or the save failed.
int server_rule_key_pool_update(void);
// Writes the pool, encrypted under the storage key, into the restart
// image. 0 or -1 (the old image stays).
int server_rule_key_save_to_disk(void);
// Takes the pool from the restart image: the ciphertext must decrypt to
// exactly KEY_POOL_SIZE bytes. Marks every entry loaded and derives every
// device's keys again. 0, or -1 with the pool unchanged.
int server_rule_key_load_from_disk(void);
// The same from an image in memory.
int server_rule_key_load_from_image(const st_srv_restart_image *image);

// Which key a verified token was made with: its slot, the generation of
// that key and the slot's current generation (the current key has the
// slot's generation, the previous one one less; every refresh of the slot
// adds one). All 0 for the control identity.
typedef struct st_srv_key_match {
    uint32_t slot;
    uint32_t key_gen;
    uint32_t cur_gen;
} st_srv_key_match;

// Token verification. kind: the token's magic byte; nonce: the 4 bytes as
// the packet carries them, copied into the word unchanged; hash: the carried
// hash read little-endian. The control identity (all ones) is checked with
// the control key only; other ids need keys (server_rule_key_set_device)
// and a slot of 1..127, and match their own current or previous key of
// it. 0 valid (and *match filled when match is not null), -1 otherwise.
int server_rule_key_verify(uint32_t kind, uint64_t dev_id, uint32_t key_slot, uint32_t nonce, uint32_t hash,
                           st_srv_key_match *match);
// The same without the match.
int server_rule_check_auth_info(uint32_t kind, uint64_t dev_id, uint32_t key_slot, uint32_t nonce, uint32_t hash);

// 24 fresh random bytes into out (capacity at least 24); *len = 24. 0 or -1.
int server_gen_24bytes_key(uint8_t *out, int capacity, int *len);

#ifdef __cplusplus
}
#endif

#endif
