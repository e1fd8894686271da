// The second version of the online, data and registration exchanges:
// negotiation marks, the transcript, the signed digests, the key schedule
// and every layout that is new, builders and parsers side by side.
//
// Negotiation. An agent that speaks version 2 puts 2.0 into the version
// bytes of every request header (offsets 2 and 3); its first request of an
// exchange (the 72-byte challenge request, the 116-byte first
// registration request) keeps the first version's layout, so a controller
// of the first version, which never looks at those bytes, answers it as
// ever. A controller that speaks version 2 answers such a request in
// version 2: every version-2 reply carries 2 in the reply header's word at
// offset 16, which the first version leaves alone, and has a length of
// its own. Agents of the first version send 1.0 and get first-version
// replies.
//
// Transcript. Both ends hash the messages of an exchange in order as they
// travel, header included: t0 = 32 zero bytes, t(i) = SHA-256(t(i-1) ||
// message i). A reply that changes the agent's state is signed by the
// controller's key over SHA-256("voderiv-v2-reply" || t || the reply up to
// its signature block), t covering everything before the reply.
//
// Agent's signature: ECDSA with the device key over SHA-256(
// "voderiv-v2-auth" || salt (LE32) || topic (LE16) || fingerprint (32) ||
// domain length (1) || domain || agent nonce (16) || controller challenge
// (16) || controller key fingerprint (32)).
//
// Keys: HKDF-SHA256(IKM = the connection key or, in a registration, the
// agent's transfer secret; salt = agent nonce || controller challenge;
// info = label || topic (LE16) || controller key fingerprint), 32 bytes,
// for AES-256-GCM with nonce 0^4 || sequence number (big-endian).
#ifndef VR_MSG_V2_H
#define VR_MSG_V2_H

#include "auth_seal.h"
#include "filter_stat_rec.h"
#include "msg_header.h"
#include "server_register_msg.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_V2 2
#define MSG_V2_REPLY_MARK 2u         // reply header word at offset 16
#define MSG_V2_HASH_LEN AUTH_SHA256_LEN
#define MSG_V2_POINT_LEN AUTH_POINT_LEN
#define MSG_V2_KFP_LEN AUTH_KEY_FINGER_LEN
#define MSG_V2_KEY_LEN AUTH_AEAD_KEY_LEN
#define MSG_V2_TAG_LEN AUTH_AEAD_TAG_LEN
#define MSG_V2_SIG_AREA AUTH_DIGEST_SIG_MAX // 72
#define MSG_V2_SIG_BLOCK (1 + MSG_V2_SIG_AREA) // length byte, signature zero-filled
#define MSG_V2_SECRET_LEN 32          // registration transfer secret
#define MSG_V2_CT_AREA 256            // SM2 ciphertext fields

// Labels of the signed digests and the keys.
#define MSG_V2_LABEL_AUTH "voderiv-v2-auth"
#define MSG_V2_LABEL_REPLY "voderiv-v2-reply"
#define MSG_V2_KEY_POOL "voderiv-v2 pool"
#define MSG_V2_KEY_DATA_REQ "voderiv-v2 data request"
#define MSG_V2_KEY_DATA_ANS "voderiv-v2 data answer"
#define MSG_V2_KEY_REG "voderiv-v2 registration"

// Authentication result of a first-version request that the controller no
// longer takes (legacy_peers off, or a device that has spoken version 2).
#define MSG_AUTH_OLD_VERSION 10

// Lengths.
#define MSG_V2_CHAL_REPLY_LEN 168
#define MSG_V2_AUTH_REPLY_FIXED 290   // online authentication reply before the body ciphertext
#define MSG_V2_AUTH_ERR_LEN (MSG_V2_AUTH_REPLY_FIXED + MSG_V2_SIG_BLOCK) // 363
#define MSG_V2_ONLINE_BODY_LEN 6472   // plain secret body of an accepted device
#define MSG_V2_AUTH_OK_LEN (MSG_V2_AUTH_ERR_LEN + MSG_V2_ONLINE_BODY_LEN + MSG_V2_TAG_LEN) // 6851
#define MSG_V2_DATA_AUTH_LEN (286 + MSG_V2_SIG_BLOCK) // 359
#define MSG_V2_DATA_REQ_FIXED 32
#define MSG_V2_DATA_REPLY_FIXED 28
#define MSG_V2_REG_FIRST_REPLY_LEN 104
#define MSG_V2_REG_SECOND_FIXED 288
#define MSG_V2_REG_RESULT_LEN (MSG_REG_RESULT_LEN + MSG_V2_SIG_BLOCK) // 379

#pragma pack(push, 1)

// Challenge reply (online and data), after the reply header.
typedef struct msg_v2_chal_reply {
    uint8_t challenge[MSG_NONCE_LEN];
    char version[64];
    uint8_t point[MSG_V2_POINT_LEN]; // the controller's key
    uint8_t zero[3];
} msg_v2_chal_reply;

// Online authentication reply, after the reply header; body_ct_len bytes
// of ciphertext and the signature block follow.
typedef struct msg_v2_auth_reply {
    uint32_t result;
    uint32_t dev_id;                 // accepted only, else 0
    uint16_t key_ct_len;             // accepted only, else 0
    uint8_t key_ct[MSG_V2_CT_AREA];  // connection key, SM2-encrypted to the device
    uint32_t body_ct_len;            // accepted: the body and its tag; else 0
} msg_v2_auth_reply;

// Plain secret body of an accepted online authentication.
typedef struct msg_v2_online_body {
    uint8_t pool[6144];
    char center_name[64];
    char dev_name[64];
    uint32_t ip_count;
    uint32_t ips[32];                // host order
    st_filter_stat today;            // the controller's filter statistics
    st_filter_stat yesterday;
    uint32_t dev_count;
} msg_v2_online_body;

// Data channel authentication reply, after the reply header; the
// signature block follows.
typedef struct msg_v2_data_auth_reply {
    uint32_t result;
    uint32_t dev_id;
    uint16_t key_ct_len;
    uint8_t key_ct[MSG_V2_CT_AREA];
} msg_v2_data_auth_reply;

// Data request after the request header (and data reply after the reply
// header): sequence number, ciphertext length (plain + 16), ciphertext.
typedef struct msg_v2_data_seal {
    uint32_t seq;
    uint32_t ct_len;
} msg_v2_data_seal;

// Registration first reply, after the reply header.
typedef struct msg_v2_reg_first_reply {
    uint8_t challenge[MSG_NONCE_LEN];
    uint8_t point[MSG_V2_POINT_LEN];
    uint8_t zero[3];
} msg_v2_reg_first_reply;

// Registration second request, after the request header; data_ct_len
// bytes of ciphertext of the registration data follow.
typedef struct msg_v2_reg_second {
    uint16_t key_ct_len;
    uint16_t zero;
    uint8_t key_ct[MSG_V2_CT_AREA];  // transfer secret, SM2-encrypted to the controller's key
    uint32_t data_ct_len;
} msg_v2_reg_second;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_v2_chal_reply) == MSG_V2_CHAL_REPLY_LEN, "challenge reply layout");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_v2_chal_reply, version) == 36, "challenge reply layout");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_v2_chal_reply, point) == 100, "challenge reply layout");
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_v2_auth_reply) == MSG_V2_AUTH_REPLY_FIXED, "authentication reply layout");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_v2_auth_reply, key_ct_len) == 28, "authentication reply layout");
static_assert(MSG_REPLY_HDR_LEN + offsetof(msg_v2_auth_reply, body_ct_len) == 286, "authentication reply layout");
static_assert(sizeof(msg_v2_online_body) == MSG_V2_ONLINE_BODY_LEN, "online body layout");
static_assert(offsetof(msg_v2_online_body, ip_count) == 6272, "online body layout");
static_assert(offsetof(msg_v2_online_body, today) == 6404, "online body layout");
static_assert(offsetof(msg_v2_online_body, dev_count) == 6468, "online body layout");
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_v2_data_auth_reply) + MSG_V2_SIG_BLOCK == MSG_V2_DATA_AUTH_LEN,
              "data authentication reply layout");
static_assert(MSG_HDR_LEN + sizeof(msg_v2_data_seal) == MSG_V2_DATA_REQ_FIXED, "data request layout");
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_v2_data_seal) == MSG_V2_DATA_REPLY_FIXED, "data reply layout");
static_assert(MSG_REPLY_HDR_LEN + sizeof(msg_v2_reg_first_reply) == MSG_V2_REG_FIRST_REPLY_LEN,
              "registration first reply layout");
static_assert(MSG_HDR_LEN + sizeof(msg_v2_reg_second) == MSG_V2_REG_SECOND_FIXED, "registration second layout");
static_assert(MSG_HDR_LEN + offsetof(msg_v2_reg_second, key_ct) == 28, "registration second layout");
#endif

// ---------------------------------------------------------------- marks

// A request header of version 2.0 (see msg_get_header). 0 or -1.
int msg_v2_header(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code);
// The version a received request speaks: 2 for header version 2.x, 1
// for anything else (the first version never looks at these bytes).
int msg_request_version(const void *msg, size_t len);
// A reply header with the version-2 mark; bytes past the header are left.
int msg_v2_reply_header(void *msg, uint32_t length, uint16_t topic, uint16_t sub_code, uint32_t status);
// 1 when a received reply carries the version-2 mark, else 0.
int msg_reply_is_v2(const void *msg, size_t len);

// ----------------------------------------------------- digests and keys

// t = SHA-256(t || msg): the transcript after one more message.
int msg_v2_transcript(uint8_t t[MSG_V2_HASH_LEN], const void *msg, size_t len);
// The digest the agent signs (see above). domain: its characters up to the
// terminator, fewer than 64. 0 or -1.
int msg_v2_auth_digest(uint32_t salt, uint16_t topic, const char *finger, const char *domain,
                       const uint8_t na[MSG_NONCE_LEN], const uint8_t nc[MSG_NONCE_LEN],
                       const uint8_t kfp[MSG_V2_KFP_LEN], uint8_t out[MSG_V2_HASH_LEN]);
// The digest the controller signs: the reply's first signed_len bytes after
// the transcript t.
int msg_v2_reply_digest(const uint8_t t[MSG_V2_HASH_LEN], const void *reply, size_t signed_len,
                        uint8_t out[MSG_V2_HASH_LEN]);
// A key of the exchange (label one of MSG_V2_KEY_*).
int msg_v2_derive_key(const uint8_t *ikm, size_t ikm_len, const uint8_t na[MSG_NONCE_LEN],
                      const uint8_t nc[MSG_NONCE_LEN], const char *label, uint16_t topic,
                      const uint8_t kfp[MSG_V2_KFP_LEN], uint8_t out[MSG_V2_KEY_LEN]);

// Signature block at the end of a reply of len bytes (len >= 73): signs the
// reply digest over the bytes before the block with the process's key. 0
// or -1.
int msg_v2_sign_reply(uint8_t *reply, size_t len, const uint8_t t[MSG_V2_HASH_LEN]);
// Leaves the block empty (length 0): a reply that changes nothing.
void msg_v2_unsigned_reply(uint8_t *reply, size_t len);
// 1 when the reply's last 73 bytes hold a signature (length 1..72), by the
// key of point, of the digest over the bytes before them; 0 otherwise.
int msg_v2_reply_signed_by(const uint8_t *reply, size_t len, const uint8_t t[MSG_V2_HASH_LEN],
                           const uint8_t point[MSG_V2_POINT_LEN]);

// ------------------------------------------------ online and data channel

// Challenge reply: 168 bytes, status as given. 0 or -1.
int msg_v2_chal_reply_build(st_msg_buf *buf, uint16_t topic, const uint8_t challenge[MSG_NONCE_LEN], uint32_t status,
                            const char *version, const uint8_t point[MSG_V2_POINT_LEN]);
typedef struct st_v2_chal_reply_view {
    uint32_t status;
    uint8_t challenge[MSG_NONCE_LEN];
    char version[65];                // terminated
    uint8_t point[MSG_V2_POINT_LEN];
} st_v2_chal_reply_view;
// Exactly 168 bytes with the version-2 mark. 0 or -1.
int msg_v2_chal_reply_parse(const void *data, size_t len, st_v2_chal_reply_view *out);

// Authentication request (topic 101 or 103, sub-code 2): the first
// version's layout with the agent's nonce at body offset 52, header 2.0,
// signed as above with the process's key. 0 or -1.
int msg_v2_auth_request_build(st_msg_buf *buf, uint16_t topic, const uint8_t na[MSG_NONCE_LEN],
                              const uint8_t nc[MSG_NONCE_LEN], const uint8_t kfp[MSG_V2_KFP_LEN]);
// A received one: the first version's reading (msg_auth_request_parse)
// plus the agent's nonce; the signature at most 72 bytes. 0 or -1.
int msg_v2_auth_request_parse(const void *data, size_t len, st_auth_request_view *view,
                              uint8_t na[MSG_NONCE_LEN]);

// Online authentication reply. Accepted: the key ciphertext (1..256) and
// the body ciphertext (6488 bytes; null leaves the field zero, for the
// body to be sealed in place with the 290 bytes before it as associated
// data); refused: result only. The signature block is left empty
// (msg_v2_sign_reply fills it). 0 or -1.
int msg_v2_auth_reply_build(st_msg_buf *buf, uint32_t result, uint32_t dev_id, const uint8_t *key_ct,
                            uint16_t key_ct_len, const uint8_t *body_ct, uint32_t body_ct_len);
typedef struct st_v2_auth_reply_view {
    uint32_t status;
    uint32_t result;
    uint32_t dev_id;
    uint16_t key_ct_len;
    const uint8_t *key_ct;           // inside the message
    uint32_t body_ct_len;
    const uint8_t *body_ct;          // inside the message
} st_v2_auth_reply_view;
// The mark, a length of exactly 363 (refused, no key nor body) or 6851
// (accepted, key 1..256 bytes); the signature is checked apart. 0 or -1.
int msg_v2_auth_reply_parse(const void *data, size_t len, st_v2_auth_reply_view *out);
// Online body: plain into out (6472 bytes). 0 or -1.
int msg_v2_online_body_build(const msg_v2_online_body *in, uint8_t out[MSG_V2_ONLINE_BODY_LEN]);
// A decrypted body of exactly 6472 bytes: names terminated in their fields,
// more than 31 addresses read as none. 0 or -1.
int msg_v2_online_body_parse(const uint8_t *plain, size_t len, msg_v2_online_body *out);

// Data channel authentication reply (359 bytes), signature block empty.
int msg_v2_data_auth_build(st_msg_buf *buf, uint32_t result, uint32_t dev_id, const uint8_t *key_ct,
                           uint16_t key_ct_len);
typedef struct st_v2_data_auth_view {
    uint32_t status;
    uint32_t result;
    uint32_t dev_id;
    uint16_t key_ct_len;
    const uint8_t *key_ct;
} st_v2_data_auth_view;
// The mark, exactly 359 bytes, a key ciphertext of 1..256 bytes when
// accepted and none otherwise. 0 or -1.
int msg_v2_data_auth_parse(const void *data, size_t len, st_v2_data_auth_view *out);

// Data request: header 2.0 (topic 103, sub-code), sequence number and the
// plain request sealed under key with it (aad: the 32 bytes before the
// ciphertext). -1 unless 32 + len + 16 fits the capacity.
int msg_v2_data_request_build(st_msg_buf *buf, uint16_t sub_code, const uint8_t key[MSG_V2_KEY_LEN], uint32_t seq,
                              const void *plain, size_t len);
typedef struct st_v2_sealed_view {
    uint16_t sub_code;
    uint32_t status;                 // replies only
    uint32_t seq;
    uint32_t ct_len;
    const uint8_t *ct;               // inside the message
    size_t aad_len;                  // the bytes before ct
} st_v2_sealed_view;
// A data request of exactly 32 + ct_len bytes, ct_len >= 16. 0 or -1.
int msg_v2_data_request_parse(const void *data, size_t len, st_v2_sealed_view *out);
// Data reply around an answer already written at msg + 28 (len bytes):
// reply header with the mark, sequence number, the answer sealed in place
// and its tag. -1 unless 28 + len + 16 fits the capacity.
int msg_v2_data_reply_seal(st_msg_buf *buf, uint16_t sub_code, uint32_t status, uint32_t seq,
                           const uint8_t key[MSG_V2_KEY_LEN], size_t len);
// A data reply with the mark of exactly 28 + ct_len bytes, ct_len >= 16.
int msg_v2_data_reply_parse(const void *data, size_t len, st_v2_sealed_view *out);
// Opens a parsed request or reply of msg: plain gets ct_len - 16 bytes.
int msg_v2_sealed_open(const void *msg, const st_v2_sealed_view *v, const uint8_t key[MSG_V2_KEY_LEN],
                       uint8_t *plain);

// ---------------------------------------------------------- registration

// First request: the first version's 116 bytes with header 2.0 and the
// agent's nonce in the first 16 bytes of the code field (the rest zero).
int msg_v2_reg_first_build(st_msg_buf *buf, const char *machine_code, const uint8_t na[MSG_NONCE_LEN], uint32_t time);
// The agent's nonce of a received version-2 first request (its first
// version reading is msg_reg_first_request_parse). 0 or -1.
int msg_v2_reg_first_nonce(const void *data, size_t len, uint8_t na[MSG_NONCE_LEN]);
// First reply (104 bytes).
int msg_v2_reg_first_reply_build(st_msg_buf *buf, const uint8_t challenge[MSG_NONCE_LEN],
                                 const uint8_t point[MSG_V2_POINT_LEN]);
// Exactly 104 bytes with the mark. 0 or -1.
int msg_v2_reg_first_reply_parse(const void *data, size_t len, uint8_t challenge[MSG_NONCE_LEN],
                                 uint8_t point[MSG_V2_POINT_LEN]);
// Second request: the transfer secret's ciphertext (1..256 bytes) and the
// registration data sealed under key (sequence 0, aad: the 288 bytes before
// the ciphertext). -1 unless it fits the capacity.
int msg_v2_reg_second_build(st_msg_buf *buf, const uint8_t *key_ct, uint16_t key_ct_len,
                            const uint8_t key[MSG_V2_KEY_LEN], const uint8_t *data, size_t data_len);
typedef struct st_v2_reg_second_view {
    uint16_t key_ct_len;
    const uint8_t *key_ct;
    uint32_t data_ct_len;
    const uint8_t *data_ct;
} st_v2_reg_second_view;
// Exactly 288 + D bytes, key ciphertext 1..256, D at least 16. 0 or -1.
int msg_v2_reg_second_parse(const void *data, size_t len, st_v2_reg_second_view *out);
// Opens the registration data of a parsed second request into plain
// (data_ct_len - 16 bytes). 0 or -1.
int msg_v2_reg_second_open(const void *msg, const st_v2_reg_second_view *v, const uint8_t key[MSG_V2_KEY_LEN],
                           uint8_t *plain);
// Result reply: the first version's 306 bytes (msg_reg_result_build) with
// the mark, then the signature block, empty.
int msg_v2_reg_result_build(st_msg_buf *buf, uint32_t result, const char *text, uint16_t cmd_port,
                            const char *server_name);
// Exactly 379 bytes with the mark; the first 306 read as the first
// version's (msg_reg_result_parse). 0 or -1.
int msg_v2_reg_result_parse(const void *data, size_t len, st_reg_result_view *out);

#ifdef __cplusplus
}
#endif

#endif
