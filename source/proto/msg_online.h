// Bodies of the online (control) channel, topic 101: challenge request and
// reply, authentication reply in its error and success forms. The
// authentication request is the shared one of msg_header.h. Builders (for
// the side that sends) and parsers (for the side that receives) together.
#ifndef VR_MSG_ONLINE_H
#define VR_MSG_ONLINE_H

#include "filter_stat_rec.h"
#include "msg_header.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_CHAL_REQ_LEN 72
#define MSG_CHAL_REPLY_LEN 100
#define MSG_VERSION_TEXT_SIZE 64
#define MSG_AUTH_ERR_LEN 506
#define MSG_AUTH_OK_FIXED 506 // success reply without the pool ciphertext
#define MSG_AUTH_KEY_CT_MAX 256
// Longest request of the channel: an authentication request with the
// longest signature its field allows.
#define MSG_ONLINE_MAX_LEN (MSG_AUTH_REQ_FIXED + MSG_SIG_MAX) // 736
#define MSG_AUTH_MAX_IPS 32
// Plain pool block: pool, controller name, device name, zero tail.
#define MSG_POOL_BLOCK_LEN 6784
#define MSG_POOL_BLOCK_NAMES 6144
#define MSG_NAME_SIZE 64

// Fixed challenge for fingerprints the controller does not know.
#define MSG_FIXED_CHALLENGE "wxyz3456wxyz3456"

// Authentication results.
#define MSG_AUTH_OK 1
#define MSG_AUTH_BAD_REQUEST 2  // request missing or signature of 128 bytes or more
#define MSG_AUTH_UNKNOWN 5      // fingerprint not registered
#define MSG_AUTH_DISABLED 6     // device not in state 0
#define MSG_AUTH_BAD_SIG 9      // signature (or nonce) does not verify
#define MSG_AUTH_SIG_LIMIT 128

#pragma pack(push, 1)

// Challenge request body (at MSG_HDR_LEN).
typedef struct msg_chal_request {
    char finger[MSG_FINGER_LEN];
    uint8_t digest[16]; // salted MD5 of the fingerprint
} msg_chal_request;

// Challenge reply body (at MSG_REPLY_HDR_LEN).
typedef struct msg_chal_reply {
    uint8_t challenge[MSG_NONCE_LEN];
    char version[MSG_VERSION_TEXT_SIZE];
} msg_chal_reply;

// Success authentication reply body (at MSG_REPLY_HDR_LEN), followed by
// pool_ct_len bytes of pool ciphertext.
typedef struct msg_auth_ok {
    uint32_t result;
    uint64_t dev_id;
    uint32_t ip_count;
    uint32_t ips[MSG_AUTH_MAX_IPS]; // host order
    st_filter_stat today;           // the controller's filter statistics
    st_filter_stat yesterday;
    uint8_t reserved[12];
    uint32_t dev_count;
    uint16_t key_ct_len;
    uint8_t key_ct[MSG_AUTH_KEY_CT_MAX];
    uint16_t pool_count;            // 128
    uint16_t pool_ct_len;
} msg_auth_ok;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(MSG_HDR_LEN + sizeof(msg_chal_request) == MSG_CHAL_REQ_LEN, "challenge request is 72 bytes");
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_chal_reply) == MSG_CHAL_REPLY_LEN, "challenge reply is 100 bytes");
static_assert(sizeof(msg_auth_ok) == 486, "success body is 486 bytes before the pool");
static_assert(offsetof(msg_auth_ok, dev_id) == 4, "success body layout");
static_assert(offsetof(msg_auth_ok, ip_count) == 12, "success body layout");
static_assert(offsetof(msg_auth_ok, ips) == 16, "success body layout");
static_assert(offsetof(msg_auth_ok, today) == 144, "success body layout");
static_assert(offsetof(msg_auth_ok, yesterday) == 176, "success body layout");
static_assert(offsetof(msg_auth_ok, reserved) == 208, "success body layout");
static_assert(offsetof(msg_auth_ok, dev_count) == 220, "success body layout");
static_assert(offsetof(msg_auth_ok, key_ct_len) == 224, "success body layout");
static_assert(offsetof(msg_auth_ok, key_ct) == 226, "success body layout");
static_assert(offsetof(msg_auth_ok, pool_count) == 482, "success body layout");
static_assert(offsetof(msg_auth_ok, pool_ct_len) == 484, "success body layout");
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_auth_ok) == MSG_AUTH_OK_FIXED, "success reply fixed part");
#endif

// Challenge request (topic: 101, or 103 on the data channel): the 32
// fingerprint characters and their salted MD5. 0 or -1.
int msg_chal_request_build(st_msg_buf *buf, uint16_t topic, const char *finger);
// Exactly 72 bytes. finger gets the 32 characters and a terminator. 0 or -1.
int msg_chal_request_parse(const void *data, size_t len, char finger[MSG_FINGER_LEN + 1], uint8_t digest[16]);

// Challenge reply: 100 bytes, status word as given, version text cut to 63.
int msg_chal_reply_build(st_msg_buf *buf, uint16_t topic, const uint8_t *challenge, uint32_t status,
                         const char *version);
// The challenge (bytes 20..35) and, when the reply is longer than 36
// bytes, the version text (up to 64 bytes after it; empty otherwise).
// 0, or -1 when the reply is shorter than 36 bytes.
int msg_chal_reply_parse(const void *data, size_t len, uint8_t challenge[MSG_NONCE_LEN],
                         char version[MSG_VERSION_TEXT_SIZE + 1]);

// Error authentication reply: 506 bytes, result at offset 20, rest zero.
int msg_auth_err_build(st_msg_buf *buf, uint16_t topic, uint32_t result);

// Success reply from its fields and the pool ciphertext. 0 or -1 (key
// ciphertext over 256 bytes, more than 32 addresses, no room).
int msg_auth_ok_build(st_msg_buf *buf, const msg_auth_ok *fields, const uint8_t *pool_ct, uint16_t pool_ct_len);

// A received authentication reply: status word and result always; the
// success fields when result is 1 (pool_ct points into the message).
typedef struct st_auth_reply_view {
    uint32_t status;
    uint32_t result;
    msg_auth_ok ok;
    const uint8_t *pool_ct;
} st_auth_reply_view;
// 0; -1 when shorter than 24 bytes, or a success reply whose fixed part,
// key ciphertext (over 256) or pool ciphertext does not fit the message.
// The address count is passed on as received.
int msg_auth_reply_parse(const void *data, size_t len, st_auth_reply_view *out);

#ifdef __cplusplus
}
#endif

#endif
