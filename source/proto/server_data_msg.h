// Bodies of the data channel, topic 103: the authentication reply in its
// success and error forms, the encrypted data request and the data reply.
// The challenge messages and the authentication request are those of the
// online channel with topic 103. Builders and parsers side by side; every
// received field is read through the bounded reader of msg_wire.h.
#ifndef VR_SERVER_DATA_MSG_H
#define VR_SERVER_DATA_MSG_H

#include "msg_header.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_DATA_AUTH_LEN 36        // error form; the success form adds the key ciphertext
#define MSG_DATA_KEY_CT_MAX 256
#define MSG_DATA_PLAIN_KEY_LEN 24
#define MSG_DATA_REQ_FIXED 48       // header, length, zero word, digest
#define MSG_DATA_AES_BLOCK 16
// Largest module answer: the send buffer less the reply header.
#define MSG_DATA_REPLY_BODY_MAX (MSG_MAX_LEN - MSG_REPLY_HDR_LEN)
// Reply status words.
#define MSG_DATA_STATUS_OK 1
#define MSG_DATA_STATUS_FAILED 2

#pragma pack(push, 1)

// Authentication reply body (at MSG_REPLY_HDR_LEN), followed by key_ct_len
// bytes of SM2 ciphertext of the connection key.
typedef struct msg_data_auth_reply {
    uint32_t result;
    uint64_t dev_id;     // 32-bit id, zero-extended
    uint16_t key_ct_len; // at most 256
    uint16_t key_len;    // 24
} msg_data_auth_reply;

// Data request body (at MSG_HDR_LEN), followed by ct_len bytes of
// AES-128-ECB ciphertext.
typedef struct msg_data_request {
    uint32_t ct_len;
    uint32_t zero;
    uint8_t digest[16];  // salted MD5 of the ciphertext
} msg_data_request;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(msg_data_auth_reply) == 16, "data authentication body is 16 bytes before the key");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_data_auth_reply, dev_id) == 24, "data authentication layout");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_data_auth_reply, key_ct_len) == 32, "data authentication layout");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_data_auth_reply, key_len) == 34, "data authentication layout");
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_data_auth_reply) == MSG_DATA_AUTH_LEN, "data authentication layout");
static_assert(MSG_HDR_LEN + offsetof(msg_data_request, zero) == 28, "data request layout");
static_assert(MSG_HDR_LEN + offsetof(msg_data_request, digest) == 32, "data request layout");
static_assert(MSG_HDR_LEN + sizeof(msg_data_request) == MSG_DATA_REQ_FIXED, "data request layout");
#endif

// Success form: result 1, the device id, the key ciphertext (1..256 bytes)
// and the plain key length 24; 36 + key_ct_len bytes. 0 or -1.
int msg_data_auth_ok_build(st_msg_buf *buf, uint32_t dev_id, const uint8_t *key_ct, uint16_t key_ct_len);
// Error form: 36 bytes, result at offset 20, the rest zero. 0 or -1.
int msg_data_auth_err_build(st_msg_buf *buf, uint32_t result);

// A received authentication reply.
typedef struct st_data_auth_view {
    uint32_t status;        // header status word
    uint32_t result;
    uint64_t dev_id;        // result 1 only
    uint16_t key_ct_len;    // result 1 only
    uint16_t key_len;       // result 1 only: the stated plain key length
    const uint8_t *key_ct;  // result 1 only, inside the message
} st_data_auth_view;
// 0; -1 when shorter than 36 bytes, or a success form whose key ciphertext
// is empty, over 256 bytes, or not exactly the rest of the message.
int msg_data_auth_reply_parse(const void *data, size_t len, st_data_auth_view *out);

// The request's padded ciphertext length for a plain text of len bytes
// (PKCS#7 always adds 1..16 bytes).
size_t msg_data_padded_len(size_t len);
// Data request: plain encrypted under the key's first 16 bytes, its
// salted digest, header (topic 103, the sub-code, version 1.0, argument
// 0). -1 unless 48 + the padded length fits the area's capacity.
int msg_data_request_build(st_msg_buf *buf, uint16_t sub_code, const uint8_t *key, const void *plain, size_t len);

// A received data request.
typedef struct st_data_request_view {
    uint16_t sub_code;
    uint32_t ct_len;
    uint8_t digest[16];
    const uint8_t *ct;      // inside the message
} st_data_request_view;
// 0 when the message is exactly 48 + L bytes with L > 0 and a multiple of
// 16; -1 otherwise (nothing past the fixed part is looked at then). The
// digest is not checked here.
int msg_data_request_parse(const void *data, size_t len, st_data_request_view *out);

// Data reply around a body already written at msg + 20 (body_len bytes):
// header with the request's sub-code and the status word. 0 or -1.
int msg_data_reply_finish(st_msg_buf *buf, uint16_t sub_code, uint32_t status, uint32_t body_len);

// A received data reply: status word, sub-code and the body (the bytes
// after the header). 0, or -1 when shorter than the header.
typedef struct st_data_reply_view {
    uint32_t status;
    uint16_t sub_code;
    uint32_t body_len;
    const uint8_t *body;    // inside the message
} st_data_reply_view;
int msg_data_reply_parse(const void *data, size_t len, st_data_reply_view *out);

#ifdef __cplusplus
}
#endif

#endif
