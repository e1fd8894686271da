// Messages of the registration channel, topic 102: the first request and
// its reply, the second request with its encrypted registration data, and
// the result reply. Builders (for the side that sends) and parsers (for
// the side that receives) side by side; every received field is read
// through the bounded reader of msg_wire.h.
#ifndef VR_SERVER_REGISTER_MSG_H
#define VR_SERVER_REGISTER_MSG_H

#include "dev_online_info.h"
#include "dev_version_info.h"
#include "msg_header.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_REG_MARKER 0x2A3B4C5Du
#define MSG_REG_FIRST_LEN 116
#define MSG_REG_FIRST_REPLY_LEN 552
#define MSG_REG_SECOND_FIXED 304   // second request without the ciphertext
#define MSG_REG_RESULT_LEN 306
#define MSG_REG_MACHINE_LEN 32
#define MSG_REG_CODE_AREA 32       // masked code field of the first request
#define MSG_REG_PEM_AREA 512
#define MSG_REG_KEY_CT_MAX 256     // SM2 ciphertext of the transfer key
#define MSG_REG_TRANSFER_KEY_LEN 24
#define MSG_REG_DATA_FIXED 16342   // registration data without the device key
#define MSG_REG_DEV_KEY_MAX 511    // device public key text
#define MSG_REG_PLAIN_MAX 20480    // decryption area of the controller
#define MSG_REG_CIPHER_MAX MSG_REG_PLAIN_MAX
#define MSG_REG_MAX_LEN (MSG_REG_SECOND_FIXED + MSG_REG_CIPHER_MAX) // longest request: 20784
#define MSG_REG_TEXT_WIDTH 127
#define MSG_REG_CODE_TEXT 16       // code text field of the registration data
#define MSG_REG_NAME_SIZE 64

// Result codes of the result reply.
#define MSG_REG_OK 1
#define MSG_REG_REFUSED 11
#define MSG_REG_BAD_NAME 12

#pragma pack(push, 1)

// First request body (at MSG_HDR_LEN).
typedef struct msg_reg_first_request {
    uint32_t marker;                        // MSG_REG_MARKER
    char machine_code[MSG_REG_MACHINE_LEN]; // 32 hexadecimal characters
    uint8_t masked_code[MSG_REG_CODE_AREA]; // code area XOR machine code
    uint32_t time;                          // agent's clock
    uint16_t zero0;
    uint16_t zero1;
    uint8_t digest[16];                     // salted MD5 of the body with this field zero
} msg_reg_first_request;

// First reply body (at MSG_REPLY_HDR_LEN).
typedef struct msg_reg_first_reply {
    uint8_t challenge[MSG_NONCE_LEN];
    uint32_t pem_len;
    char pem[MSG_REG_PEM_AREA];             // fresh SM2-curve public key, zero-filled
} msg_reg_first_reply;

// Second request body (at MSG_HDR_LEN), followed by data_len bytes of
// AES-128-ECB ciphertext.
typedef struct msg_reg_second_request {
    uint8_t proof[16];                      // salted MD5 of machine code text || challenge
    uint16_t key_ct_len;
    uint16_t zero;
    uint8_t key_ct[MSG_REG_KEY_CT_MAX];     // transfer key, SM2-encrypted
    uint32_t data_len;
} msg_reg_second_request;

// Registration data (plaintext of the second request), followed by
// key_len bytes of the device's public key text.
typedef struct msg_reg_data {
    uint32_t zero0;
    char dev_name[MSG_REG_NAME_SIZE];
    char domain[MSG_REG_NAME_SIZE];
    char finger[MSG_FINGER_LEN];
    char code[MSG_REG_CODE_TEXT];
    char second_name[16];
    st_dev_version_info version;
    uint8_t zero1[32];
    st_dev_online_info online;
    uint8_t zero2[4096];
    uint8_t digest[16];                     // MD5 of the whole data with this field zero
    uint32_t key_len;
} msg_reg_data;

// Result reply body (at MSG_REPLY_HDR_LEN).
typedef struct msg_reg_result {
    uint32_t result;
    char text[MSG_REG_TEXT_WIDTH];
    uint8_t reserved0;
    uint16_t cmd_port;
    uint8_t reserved1[24];
    char server_name[MSG_REG_TEXT_WIDTH];
    uint8_t reserved2;
} msg_reg_result;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(MSG_HDR_LEN + sizeof(msg_reg_first_request) == MSG_REG_FIRST_LEN, "first request is 116 bytes");
static_assert(MSG_HDR_LEN + offsetof(msg_reg_first_request, machine_code) == 28, "first request layout");
static_assert(MSG_HDR_LEN + offsetof(msg_reg_first_request, masked_code) == 60, "first request layout");
static_assert(MSG_HDR_LEN + offsetof(msg_reg_first_request, time) == 92, "first request layout");
static_assert(MSG_HDR_LEN + offsetof(msg_reg_first_request, digest) == 100, "first request layout");
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_reg_first_reply) == MSG_REG_FIRST_REPLY_LEN, "first reply is 552 bytes");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_reg_first_reply, pem_len) == 36, "first reply layout");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_reg_first_reply, pem) == 40, "first reply layout");
static_assert(MSG_HDR_LEN + sizeof(msg_reg_second_request) == MSG_REG_SECOND_FIXED, "second request fixed part");
static_assert(MSG_HDR_LEN + offsetof(msg_reg_second_request, key_ct_len) == 40, "second request layout");
static_assert(MSG_HDR_LEN + offsetof(msg_reg_second_request, key_ct) == 44, "second request layout");
static_assert(MSG_HDR_LEN + offsetof(msg_reg_second_request, data_len) == 300, "second request layout");
static_assert(sizeof(msg_reg_data) == MSG_REG_DATA_FIXED, "registration data fixed part");
static_assert(offsetof(msg_reg_data, dev_name) == 4, "registration data layout");
static_assert(offsetof(msg_reg_data, domain) == 68, "registration data layout");
static_assert(offsetof(msg_reg_data, finger) == 132, "registration data layout");
static_assert(offsetof(msg_reg_data, code) == 164, "registration data layout");
static_assert(offsetof(msg_reg_data, second_name) == 180, "registration data layout");
static_assert(offsetof(msg_reg_data, version) == 196, "registration data layout");
static_assert(offsetof(msg_reg_data, online) == 280, "registration data layout");
static_assert(offsetof(msg_reg_data, zero2) == 12226, "registration data layout");
static_assert(offsetof(msg_reg_data, digest) == 16322, "registration data layout");
static_assert(offsetof(msg_reg_data, key_len) == 16338, "registration data layout");
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_reg_result) == MSG_REG_RESULT_LEN, "result reply is 306 bytes");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_reg_result, text) == 24, "result reply layout");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_reg_result, cmd_port) == 152, "result reply layout");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_reg_result, server_name) == 178, "result reply layout");
#endif

// First request: machine code (32 characters), the code text (at most 31
// characters) masked with it or, with a null code, a zero field, the time,
// and the salted digest. 0 or -1.
int msg_reg_first_request_build(st_msg_buf *buf, const char *machine_code, const char *code, uint32_t time);
// A received first request: exactly 116 bytes; machine_code gets the 32
// bytes and a terminator, the digest is checked. 0, -1 for a wrong length,
// -2 for a wrong digest.
typedef struct st_reg_first_view {
    char machine_code[MSG_REG_MACHINE_LEN + 1];
    uint32_t time;
} st_reg_first_view;
int msg_reg_first_request_parse(const void *data, size_t len, st_reg_first_view *out);

// First reply: challenge and the public key text (1..512 bytes). 0 or -1.
int msg_reg_first_reply_build(st_msg_buf *buf, const uint8_t *challenge, const char *pem, uint32_t pem_len);
// A received first reply (at least 552 bytes): challenge and key text
// (pem gets pem_len bytes and a terminator; pem_len at most 512). 0 or -1.
int msg_reg_first_reply_parse(const void *data, size_t len, uint8_t challenge[MSG_NONCE_LEN],
                              char pem[MSG_REG_PEM_AREA + 1], uint32_t *pem_len);

// Proof of the second request: salted MD5 of the machine code text (up to
// its first NUL, at most 32 characters) followed by the challenge.
int msg_reg_proof(const char *machine_code, const uint8_t *challenge, uint8_t out[16]);

// Registration data into out (capacity at least 16342 + key length): the
// fields given, the digest filled in. *len gets the length. 0 or -1 (name
// or domain of 64 characters or more, code of 16 or more, key over 511).
typedef struct st_reg_data_fields {
    const char *dev_name;
    const char *domain;
    const char *finger;  // 32 characters
    const char *code;
    const st_dev_version_info *version;   // may be null (zero)
    const st_dev_online_info *online;     // may be null (zero)
    const char *pub_key;
    uint32_t key_len;
} st_reg_data_fields;
int msg_reg_data_build(const st_reg_data_fields *fields, uint8_t *out, size_t capacity, size_t *len);

// The fields the controller uses, read from received registration data of
// exactly 16342 + key length bytes, key length at most 511. Texts are read
// up to their field widths and terminated. 0, or -1 for a wrong length
// (nothing else is filled). The digest is checked apart
// (msg_reg_data_digest_ok).
typedef struct st_reg_data_view {
    char dev_name[MSG_REG_NAME_SIZE + 1];
    char finger[MSG_FINGER_LEN + 1];
    size_t finger_len;   // characters before a NUL in the field
    char code[MSG_REG_CODE_TEXT + 1];
    uint32_t key_len;
    char pub_key[MSG_REG_DEV_KEY_MAX + 1];
} st_reg_data_view;
int msg_reg_data_parse(const uint8_t *data, size_t len, st_reg_data_view *out);
// 1 when the MD5 field of registration data matches its content (MD5 over
// the whole with the field zero), else 0.
int msg_reg_data_digest_ok(const uint8_t *data, size_t len);

// Second request from the encrypted transfer key and the ciphertext.
// Capacity at least 304 + data_len. 0 or -1.
int msg_reg_second_request_build(st_msg_buf *buf, const uint8_t proof[16], const uint8_t *key_ct,
                                 uint16_t key_ct_len, const uint8_t *data_ct, uint32_t data_len);
// A received second request of exactly 304 + D bytes with K <= 256. The
// pointers lead into the message. 0 or -1.
typedef struct st_reg_second_view {
    uint8_t proof[16];
    uint16_t key_ct_len;
    const uint8_t *key_ct;
    uint32_t data_len;
    const uint8_t *data_ct;
} st_reg_second_view;
int msg_reg_second_request_parse(const void *data, size_t len, st_reg_second_view *out);

// Result reply (306 bytes), texts cut to 126 bytes at a character boundary;
// reserved bytes zero. 0 or -1.
int msg_reg_result_build(st_msg_buf *buf, uint32_t result, const char *text, uint16_t cmd_port,
                         const char *server_name);
// A received result reply of at least 306 bytes; texts terminated. 0 or -1.
typedef struct st_reg_result_view {
    uint32_t result;
    char text[MSG_REG_TEXT_WIDTH + 1];
    uint16_t cmd_port;
    char server_name[MSG_REG_TEXT_WIDTH + 1];
} st_reg_result_view;
int msg_reg_result_parse(const void *data, size_t len, st_reg_result_view *out);

#ifdef __cplusplus
}
#endif

#endif
