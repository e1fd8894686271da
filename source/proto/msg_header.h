// Headers of the agent-controller channel messages: the 24-byte request
// header with its salted checksum, the 20-byte reply header, the
// authentication request body shared by the online and data channels, the
// initialisation request, and the library's text tables. Builders and
// parsers side by side; every received field is read through the bounded
// reader of msg_wire.h.
#ifndef VR_MSG_HEADER_H
#define VR_MSG_HEADER_H

#include "dev_version_info.h"
#include "msg_wire.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_HDR_LEN 24
#define MSG_REPLY_HDR_LEN 20
#define MSG_MAGIC 0xAAFE
#define MSG_REPLY_MAGIC 0x0000ACFCu
#define MSG_VER_MAJOR 1
#define MSG_VER_MINOR 0
// Largest message a channel end reassembles or builds (its buffer).
#define MSG_MAX_LEN (1024 * 1024)

// Topics.
#define MSG_TOPIC_INIT 1
#define MSG_TOPIC_ONLINE 101
#define MSG_TOPIC_REGISTER 102
#define MSG_TOPIC_DATA 103

// Sub-codes of the online and data channels.
#define MSG_SUB_CHALLENGE 1
#define MSG_SUB_AUTH 2
// Data channel: sub-code MSG_SUB_DATA_BASE + module id.
#define MSG_SUB_DATA_BASE 100
// Registration channel.
#define MSG_SUB_REG_FIRST 1
#define MSG_SUB_REG_DATA 2

// Reply status word.
#define MSG_STATUS_OK 1
#define MSG_STATUS_FIXED 2

#define MSG_NONCE_LEN 16
#define MSG_FINGER_LEN 32
#define MSG_DOMAIN_SIZE 64
#define MSG_SIG_MAX 512

#pragma pack(push, 1)

// Request header (agent to controller).
typedef struct msg_header {
    uint16_t magic;   // MSG_MAGIC
    uint8_t ver_major;
    uint8_t ver_minor;
    uint32_t length;  // whole message, header included
    uint16_t topic;
    uint16_t sub_code;
    uint32_t arg;     // 0 in every request an agent sends
    uint32_t checksum;
    uint32_t random;  // fresh per message
} msg_header;

// Reply header (controller to agent).
typedef struct msg_reply_header {
    uint32_t magic;   // MSG_REPLY_MAGIC
    uint32_t length;
    uint16_t topic;
    uint16_t sub_code;
    uint32_t status;  // MSG_STATUS_*
    uint32_t reserved; // left as it is; receivers ignore it
} msg_reply_header;

// Authentication request body (at MSG_HDR_LEN), followed by sig_len bytes
// of DER signature.
typedef struct auth_request {
    st_dev_version_info version;
    uint8_t zero[32];
    char finger[MSG_FINGER_LEN]; // no terminator
    char domain[MSG_DOMAIN_SIZE];
    uint8_t nonce[MSG_NONCE_LEN];
    uint32_t sig_len;
} auth_request;

// Initialisation request body (topic 1, sub-code 1).
typedef struct msg_init_request {
    char dev_name[64];
    char domain[64];
    char uuid[32];
    uint8_t digest[16];
    char auth_code[16];
} msg_init_request;

#pragma pack(pop)

#define MSG_AUTH_REQ_FIXED (MSG_HDR_LEN + (int)sizeof(auth_request)) // 224
#define MSG_INIT_REQ_LEN (MSG_HDR_LEN + (int)sizeof(msg_init_request)) // 216

#ifdef __cplusplus
static_assert(sizeof(msg_header) == 24, "request header is 24 bytes");
static_assert(offsetof(msg_header, length) == 4, "request header layout");
static_assert(offsetof(msg_header, topic) == 8, "request header layout");
static_assert(offsetof(msg_header, sub_code) == 10, "request header layout");
static_assert(offsetof(msg_header, arg) == 12, "request header layout");
static_assert(offsetof(msg_header, checksum) == 16, "request header layout");
static_assert(offsetof(msg_header, random) == 20, "request header layout");
static_assert(sizeof(msg_reply_header) == 20, "reply header is 20 bytes");
static_assert(offsetof(msg_reply_header, length) == 4, "reply header layout");
static_assert(offsetof(msg_reply_header, topic) == 8, "reply header layout");
static_assert(offsetof(msg_reply_header, sub_code) == 10, "reply header layout");
static_assert(offsetof(msg_reply_header, status) == 12, "reply header layout");
static_assert(sizeof(auth_request) == 200, "authentication body is 200 bytes before the signature");
static_assert(offsetof(auth_request, zero) == 52, "authentication body layout");
static_assert(offsetof(auth_request, finger) == 84, "authentication body layout");
static_assert(offsetof(auth_request, domain) == 116, "authentication body layout");
static_assert(offsetof(auth_request, nonce) == 180, "authentication body layout");
static_assert(offsetof(auth_request, sig_len) == 196, "authentication body layout");
static_assert(sizeof(msg_init_request) == 192, "initialisation body is 192 bytes");
static_assert(offsetof(msg_init_request, uuid) == 128, "initialisation body layout");
static_assert(offsetof(msg_init_request, digest) == 160, "initialisation body layout");
static_assert(offsetof(msg_init_request, auth_code) == 176, "initialisation body layout");
#endif

// A message area: on entry to a builder, size is the capacity; on success
// the builder stores the message length in it. As a receive buffer, size
// is the number of bytes received.
typedef struct st_msg_buf {
    uint8_t *msg;
    uint32_t size;
} st_msg_buf;

// Request header into msg[0..24): fields, then the salt in the checksum
// field and a random word, then the checksum over the 24 bytes. 0, or -1
// for a null message or no random bytes.
int msg_get_header(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code, uint32_t arg,
                   uint8_t ver_major, uint8_t ver_minor);
int msg_get_header_1_0(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code, uint32_t arg);
int msg_get_header_1_1(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code, uint32_t arg);
// The protocol salt in force (keys.conf setting).
uint32_t msg_get_hdr_salt(void);

// Reply header into msg[0..16) with status word 1; bytes 16..19 stay. 0 or -1.
int server_msg_set_header(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code);
// Overwrites the status word of a built reply.
void server_msg_set_status(void *msg, uint32_t status);

// Checksum of a received request header (its first 24 bytes; hdr must hold
// them). 0 right, -1 wrong or null. Nothing else is checked.
int check_rcv_msg_hdr(const void *hdr);
// Request header fields of a received message (at least 24 bytes). 0 or -1.
int msg_header_parse(const void *data, size_t len, msg_header *out);
// Reply header fields of a received message (at least 20 bytes). 0 or -1.
int msg_reply_header_parse(const void *data, size_t len, msg_reply_header *out);
// Received reply: not null, magic word, length field equal to the bytes
// received, expected topic; each failure logged. 0 or -1.
int msg_check_reply_header(const st_msg_buf *rcv, uint16_t topic);

// Authentication request signed with the device's key (after auth_init),
// with the given 16-byte nonce, or fresh random bytes. Capacity at least
// 224; the size is left alone on failure. 0 or -1.
int msg_get_auth_request_v2(st_msg_buf *buf, uint16_t topic, uint16_t sub_code, uint32_t arg,
                            const uint8_t *nonce);
int msg_get_auth_request(st_msg_buf *buf, uint16_t topic, uint16_t sub_code, uint32_t arg);
// Both versions' authentication requests: the fixed part (version,
// fingerprint, domain, nonce; the second version's own nonce in the zero
// field, or nothing there), then the signature after it. The fixed part
// needs MSG_AUTH_REQ_FIXED bytes; the signature returns the whole length,
// or 0 when it does not fit.
int msg_auth_request_fixed(st_msg_buf *buf, const uint8_t *zero_field, const uint8_t *nonce);
uint32_t msg_auth_request_sign_in(st_msg_buf *buf, const uint8_t *sig, int sig_len);
// Bytes the signature covers: salt (little-endian) || fingerprint (32) ||
// domain characters || nonce (16). out holds at least 4 + 32 + 63 + 16.
// The length, or -1 when the domain has 64 characters or more.
int msg_auth_signed_data(uint32_t salt, const char *finger, const char *domain, const uint8_t *nonce,
                         uint8_t *out, size_t capacity);

// A received authentication request, its texts terminated.
typedef struct st_auth_request_view {
    st_dev_version_info version;
    char finger[MSG_FINGER_LEN + 1];
    char domain[MSG_DOMAIN_SIZE + 1];
    size_t domain_len;
    uint8_t nonce[MSG_NONCE_LEN];
    uint32_t sig_len;
    const uint8_t *sig; // inside the message
} st_auth_request_view;

// Reads an authentication request of exactly 224 + L bytes, L <= 512.
// 0, -1 when shorter than 224 (nothing usable), -2 when the fixed part is
// read but the length does not match L or L exceeds 512 (view filled, sig
// null).
int msg_auth_request_parse(const void *data, size_t len, st_auth_request_view *out);

// Initialisation request (216 bytes). 0 or -1.
int msg_get_register_auth_request(st_msg_buf *buf);

// Texts of the library: descriptions as they are (translate them where
// they are shown), result texts in the operator's language.
const char *msg_get_description(int kind, int index);
const char *msg_get_err(int kind, int code);
// Sub-code names of the channels (topic 101, 102, 103; MSG_NAME_UPDATE for
// the update kind); the empty text outside a table.
#define MSG_NAME_UPDATE 0
const char *msg_get_sub_name(int topic, int sub_code);

#ifdef __cplusplus
}
#endif

#endif
