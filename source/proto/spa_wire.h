// Authorisation token formats: the authorisation record the agent fills,
// the 16-byte TCP option (kind 36) and the 18-byte content carried by ICMP
// echo data and by the separate UDP authorisation datagram. Writers and
// readers of each layout sit side by side; multi-byte token fields are
// little-endian.
#ifndef VR_SPA_WIRE_H
#define VR_SPA_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPA_MAGIC 0xA3
#define SPA_LEGACY_TAG 2235     // carried in network order in the record
#define SPA_KEY_LEN 24
#define SPA_HASH_INPUT_LEN 36   // device id, key, nonce
#define SPA_OPT_KIND 0x24
#define SPA_OPT_LEN 16
#define SPA_CONTENT_LEN 18
#define SPA_OPT_WALK_MAX 16     // options looked at per header
#define SPA_TCP_HDR_ROOM 44     // longest TCP header that still takes the option
#define SPA_UDP_DATAGRAM_LEN 26 // UDP header and content
#define SPA_ICMP_MIN_MSG 32     // shortest echo request that carries a token
#define SPA_ICMP_CONTENT_OFF 8  // start of the echo data

#pragma pack(push, 1)
// Authorisation record: input of the builders.
typedef struct st_spa_auth_info {
    uint8_t nonce[4];     // TCP: the sequence-number bytes as carried; else random
    uint32_t zero1;
    uint64_t dev_id;      // all ones: the control identity
    uint32_t center;      // center index, 0 with the control identity
    uint32_t zero2;
    uint32_t hash;        // token hash
    uint16_t legacy_tag;  // SPA_LEGACY_TAG in network order
    uint8_t magic;        // SPA_MAGIC
    uint8_t ctrl;         // 1: the control key
    uint8_t key_index;    // 1..127
    uint8_t proto;        // flow fields, for the log only
    uint16_t zero3;
    uint32_t local_addr;
    uint32_t remote_addr;
    uint16_t local_port;
    uint16_t remote_port;
} st_spa_auth_info;

// The TCP option as carried.
typedef struct st_spa_tcp_opt {
    uint8_t kind;       // SPA_OPT_KIND
    uint8_t len;        // SPA_OPT_LEN
    uint8_t magic;
    uint8_t key_index;
    uint64_t dev_id;
    uint32_t hash;
} st_spa_tcp_opt;

// The ICMP / UDP content as carried.
typedef struct st_spa_content {
    uint8_t magic;
    uint8_t key_index;
    uint8_t nonce[4];
    uint64_t dev_id;
    uint32_t hash;
} st_spa_content;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_spa_auth_info) == 48, "authorisation record is 48 bytes");
static_assert(offsetof(st_spa_auth_info, dev_id) == 8, "authorisation record layout");
static_assert(offsetof(st_spa_auth_info, center) == 16, "authorisation record layout");
static_assert(offsetof(st_spa_auth_info, hash) == 24, "authorisation record layout");
static_assert(offsetof(st_spa_auth_info, legacy_tag) == 28, "authorisation record layout");
static_assert(offsetof(st_spa_auth_info, magic) == 30, "authorisation record layout");
static_assert(offsetof(st_spa_auth_info, key_index) == 32, "authorisation record layout");
static_assert(offsetof(st_spa_auth_info, proto) == 33, "authorisation record layout");
static_assert(offsetof(st_spa_auth_info, local_addr) == 36, "authorisation record layout");
static_assert(offsetof(st_spa_auth_info, remote_port) == 46, "authorisation record layout");
static_assert(sizeof(st_spa_tcp_opt) == SPA_OPT_LEN, "token option is 16 bytes");
static_assert(offsetof(st_spa_tcp_opt, dev_id) == 4, "token option layout");
static_assert(offsetof(st_spa_tcp_opt, hash) == 12, "token option layout");
static_assert(sizeof(st_spa_content) == SPA_CONTENT_LEN, "token content is 18 bytes");
static_assert(offsetof(st_spa_content, nonce) == 2, "token content layout");
static_assert(offsetof(st_spa_content, dev_id) == 6, "token content layout");
static_assert(offsetof(st_spa_content, hash) == 14, "token content layout");
#endif

// MurmurHash3 x86 32-bit, seed 0, over device id (little-endian) || key (24
// bytes) || nonce (4 bytes as carried).
uint32_t spa_token_hash(uint64_t dev_id, const uint8_t key[SPA_KEY_LEN], const uint8_t nonce[4]);
// The same hash in two steps: the state after device id and key, which a
// verifier can keep per key instead of the key, and the nonce and
// finalisation on top of it. finish(prefix(d, k), n) == spa_token_hash(d, k, n).
uint32_t spa_token_hash_prefix(uint64_t dev_id, const uint8_t key[SPA_KEY_LEN]);
uint32_t spa_token_hash_finish(uint32_t prefix, uint32_t nonce_word);

// Writes the 16 option bytes from the record.
void spa_tcp_opt_write(uint8_t out[SPA_OPT_LEN], const st_spa_auth_info *rec);
// Walks the options of the TCP header at tcp: hdr_len is its data offset x
// 4, avail the bytes at hand from tcp on. At most 16 options; kinds 0 and 1
// take one byte, others their length byte. Stops at kind 36, which counts
// only when its 16 bytes lie inside the header and the bytes at hand. An
// option that runs past either, or a length below 2, ends the walk with
// no token. 0 and *out, or -1.
int spa_tcp_opt_find(const uint8_t *tcp, size_t hdr_len, size_t avail, st_spa_tcp_opt *out);

// Writes the 18 content bytes from the record.
void spa_content_write(uint8_t out[SPA_CONTENT_LEN], const st_spa_auth_info *rec);
// Reads the first 18 bytes of p[0..len). 0, or -1 when len < 18.
int spa_content_parse(const uint8_t *p, size_t len, st_spa_content *out);

#ifdef __cplusplus
}
#endif

#endif
