// Device records of the management protocol: the 104-byte management view
// record (device listing) and the 52-byte summary record, with their
// builders and bounded readers.
#ifndef VR_SERVER_DEV_VIEW_H
#define VR_SERVER_DEV_VIEW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

typedef struct st_srv_dev_view_rec {
    char name[32];      // at most 31 bytes and a terminator
    char finger[32];    // 32 characters, no terminator
    char uid[8];        // registration code, at most 7 characters, zero-filled
    uint32_t dev_id;    // 0 for a free slot
    uint32_t group;     // 0 when the device is not in the fingerprint index
    uint32_t reg_time;
    uint32_t last_online_time;
    uint32_t last_online_ip; // host order
    uint32_t state;     // 0 normal, 1 disabled, 2 waiting for registration
    // Protocol version of the last accepted exchange (1, 2; 0 none yet).
    // A console of an earlier build ignores it; a daemon of one sends 0.
    uint8_t proto;
    // Characters 8 to 10 of a ten-character code, zero-filled (uid holds
    // the first seven; a console of an earlier build shows those).
    char uid_more[3];
    uint8_t reserved[4];
} st_srv_dev_view_rec;

typedef struct st_srv_dev_summary {
    char name[32]; // at most 31 bytes and a terminator
    char uid[8];   // at most 7 characters, zero-filled
    uint32_t dev_id;
    uint32_t group;
    uint32_t state;
} st_srv_dev_summary;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_srv_dev_view_rec) == 104, "management view record is 104 bytes");
static_assert(offsetof(st_srv_dev_view_rec, finger) == 32, "view: fingerprint at 32");
static_assert(offsetof(st_srv_dev_view_rec, uid) == 64, "view: code at 64");
static_assert(offsetof(st_srv_dev_view_rec, dev_id) == 72, "view: device id at 72");
static_assert(offsetof(st_srv_dev_view_rec, group) == 76, "view: group at 76");
static_assert(offsetof(st_srv_dev_view_rec, reg_time) == 80, "view: registration time at 80");
static_assert(offsetof(st_srv_dev_view_rec, last_online_time) == 84, "view: last online time at 84");
static_assert(offsetof(st_srv_dev_view_rec, last_online_ip) == 88, "view: last online address at 88");
static_assert(offsetof(st_srv_dev_view_rec, state) == 92, "view: state at 92");
static_assert(offsetof(st_srv_dev_view_rec, proto) == 96, "view: protocol version at 96");
static_assert(offsetof(st_srv_dev_view_rec, uid_more) == 97, "view: rest of the code at 97");
static_assert(sizeof(st_srv_dev_summary) == 52, "summary record is 52 bytes");
static_assert(offsetof(st_srv_dev_summary, uid) == 32, "summary: code at 32");
static_assert(offsetof(st_srv_dev_summary, dev_id) == 40, "summary: device id at 40");
static_assert(offsetof(st_srv_dev_summary, state) == 48, "summary: state at 48");
#endif

// Copies text (of which at most text_max bytes may be read) into a fixed
// field of size bytes: at most size - 1 bytes, never splitting a UTF-8
// character, zero-filled to the end.
void server_dev_copy_text(char *field, size_t size, const char *text, size_t text_max);

// A device code of up to 10 characters into the record's two code fields,
// and back (out holds at least 11 bytes).
#define SERVER_DEV_VIEW_CODE_MAX 10
void server_dev_view_set_code(st_srv_dev_view_rec *view, const char *code, size_t code_max);
void server_dev_view_code(const st_srv_dev_view_rec *view, char *out, size_t out_size);

// The summary of a view record.
void server_dev_summary_build(const st_srv_dev_view_rec *view, st_srv_dev_summary *out);

// Record number index of a reply body of len bytes; the texts are forced
// to end inside their fields. 0, or -1 when the record is not wholly inside.
int server_dev_view_parse(const void *buf, size_t len, size_t index, st_srv_dev_view_rec *out);
int server_dev_summary_parse(const void *buf, size_t len, size_t index, st_srv_dev_summary *out);

#ifdef __cplusplus
}
#endif

#endif
