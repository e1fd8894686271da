// The controller's device registry: the fingerprint index the online
// channel authenticates against, the online index (last address and times
// of every device, kept in "online.db"), the management view of all 3000
// slots, the device counts and the device-name rule.
#ifndef VR_SERVER_DEV_H
#define VR_SERVER_DEV_H

#include "dev_device_rec.h"
#include "server_dev_view.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct evp_pkey_st EVP_PKEY;
typedef struct bio_st BIO;

#define SERVER_DEV_SLOTS 3000       // slot 0 never holds a device
#define SERVER_DEV_GROUP_MAX 128    // groups 1..128
#define SERVER_DEV_STATE_NONE 3     // state of an id that holds no device

// Kinds of server_get_client_list_buf.
#define SERVER_LIST_ALL 0
#define SERVER_LIST_BY_NAME 1
#define SERVER_LIST_BY_UID 2
#define SERVER_LIST_BY_FINGER 3

#pragma pack(push, 1)

// Element of the fingerprint index. Copies handed out by server_finger_read
// hold their own references to the key objects.
typedef struct st_srv_finger_rec {
    char finger[32];      // key of the index
    char name[64];
    char uid[8];          // 4-character registration code
    uint32_t slot;
    uint32_t dev_id;
    uint32_t group;
    uint32_t reserved;
    uint32_t state;       // copy of the device record's state
    uint32_t pad;
    EVP_PKEY *pub_key;    // the device's EC public key
    BIO *pub_key_bio;     // reader the key came through (none kept)
    EVP_PKEY *enc_key;    // the same key for SM2 encryption
    uint32_t chal_start;  // challenge window start, seconds
    uint32_t chal_count;  // challenges in the window
} st_srv_finger_rec;

// Element of the online index.
typedef struct st_srv_online_rec {
    char finger[32];
    uint32_t dev_id;
    uint32_t last_online_ip; // host order
    uint32_t last_online_time;
    uint32_t reg_time;
    uint8_t proto;        // protocol version of the last accepted exchange, 0 before any
    uint8_t reserved[47];
} st_srv_online_rec;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_srv_finger_rec) == 160, "fingerprint index element is 160 bytes");
static_assert(offsetof(st_srv_finger_rec, name) == 32, "fingerprint record: name at 32");
static_assert(offsetof(st_srv_finger_rec, slot) == 104, "fingerprint record: slot at 104");
static_assert(offsetof(st_srv_finger_rec, state) == 120, "fingerprint record: state at 120");
static_assert(offsetof(st_srv_finger_rec, pub_key) == 128, "fingerprint record: keys at 128");
static_assert(offsetof(st_srv_finger_rec, chal_start) == 152, "fingerprint record: challenge window at 152");
static_assert(sizeof(st_srv_online_rec) == 96, "online index element is 96 bytes");
static_assert(offsetof(st_srv_online_rec, reg_time) == 44, "online record: registration time at 44");
#endif

// Creates both indexes and the management view; 0 also when they exist.
int server_hash_init(void);
// Releases everything server_hash_init created.
void server_hash_free(void);

// Rebuilds the registry from a device table (reload). Devices that cannot
// be added are logged and left out. 0, or -1 before server_hash_init.
int server_load_finger_ini_to_hash(const st_srv_client_list *table);

// Adds a device to the fingerprint index (and its online record when it
// has none); a fingerprint already indexed gets its name, code, slot, id,
// group and state refreshed. The group is the operator's (0..128); the
// name is text only. 0 or -1.
int server_finger_add(const char *finger, const char *name, uint32_t dev_id, const char *pub_key, const char *uid,
                      int key_len, uint32_t slot, uint32_t state, uint32_t group);
// Copies the record of a fingerprint (32 bytes) into out, with references
// to its key objects that stay valid after any reload; give them back
// with server_finger_release. 0, or -1 when not indexed.
int server_finger_read(const char *finger, st_srv_finger_rec *out);
void server_finger_release(st_srv_finger_rec *rec);
// Counts one challenge of a fingerprint: a window older than window
// seconds starts afresh at now. *count gets the count including this one.
// 0, or -1 when not indexed.
int server_finger_challenge_hit(const char *finger, uint32_t window, uint32_t *count);
// Adds an online record for an indexed fingerprint that has none. 0, or -1
// when the fingerprint is not indexed.
int server_finger_disk_create(const char *finger, uint32_t dev_id);

// Device-name rule of registration: no '@', or after the first '@' a
// number 1..128 (which earlier builds took for the group; the group now
// comes from the device files). 0 or -1; *group gets that number.
int server_reg_check_dev_name(const char *name, int *group);

// Online record updates; each also updates the device's management view
// record. 0, or -1 when the fingerprint has no online record.
int server_hash_disk_update_online_ip(const char *finger, uint32_t addr);
int server_hash_disk_update_last_online_time(const char *finger, uint32_t t);
int server_hash_disk_update_reg_time(const char *finger, uint32_t t);
// The protocol version (1 or 2) of the device's last accepted exchange.
int server_hash_disk_update_proto(const char *finger, uint8_t version);
// Copy of a fingerprint's online record. 0 or -1.
int server_hash_disk_read(const char *finger, st_srv_online_rec *out);

// online.db: written whole from the online index; loading applies each
// record to the online record of its fingerprint (a newer time wins).
// Write: 0 or -1. Load: 0 (also without a file), or -1 at a short record
// (the records before it are applied).
int server_write_finger_info_to_disk(void);
int server_load_finger_info_from_disk(void);
// Every change of an online record (a device online, its address) marks
// online.db for writing; the flush writes it when marked and at least
// SERVER_ONLINE_DB_BATCH seconds after the last flush that wrote (force:
// at once, for a stopping daemon). 1 written, 0 nothing due, -1 the write
// failed (the mark stays).
#define SERVER_ONLINE_DB_BATCH 5
int server_online_db_flush(uint32_t now, int force);
// 1 while a change waits to be written.
int server_online_db_pending(void);

// State of a device id from the management view: 0..2, or 3 for an id
// that holds no device, id 0 and ids above 2999.
int server_dev_get_state_by_id(uint32_t id);
int server_get_total_dev_nums(void);
int server_get_bind_dev_nums(void);

// count 1..2999 records from slot max(1, start), kind SERVER_LIST_*;
// a malloc'd array (free it) with *count_out records, or null when
// nothing matches.
st_srv_dev_view_rec *server_get_client_list_buf(int *count_out, int count, int start, int kind,
                                               const char *search);
// A malloc'd array of 3000 summary records (free it) holding one record
// per slot in use, in slot order; *count_out of them are filled.
st_srv_dev_summary *server_get_all_client_summary(int *count_out);
// The same; tails (when given, SERVER_DEV_SLOTS * SERVER_DEV_CODE_TAIL
// bytes) gets per record the characters of its code past the summary's
// seven (zero-filled), taken under the same lock.
#define SERVER_DEV_CODE_TAIL 3
st_srv_dev_summary *server_get_all_client_summary_tails(int *count_out, char *tails);

#ifdef __cplusplus
}
#endif

#endif
