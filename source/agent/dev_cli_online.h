// Online channel client: the agent's side of the online exchange with one
// center (challenge, signed authentication request, the answer's key pool,
// addresses, statistics and names installed for that center).
#ifndef VR_DEV_CLI_ONLINE_H
#define VR_DEV_CLI_ONLINE_H

#include "dev_cli_tcp.h"
#include "filter_stat_rec.h"
#include "msg_online.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Challenge answers carry the center's version text only from this length.
#define CLI_ONLINE_VERSION_REPLY_LEN 100
#define CLI_ONLINE_CHALLENGE_REPLY_MIN 36
#define CLI_ONLINE_MAX_ADDRS 31
// The decrypted pool block of msg_online.h: the pool, then the names.
#define CLI_ONLINE_POOL_LEN MSG_POOL_BLOCK_NAMES
#define CLI_ONLINE_NAMES_LEN (MSG_POOL_BLOCK_NAMES + 2 * MSG_NAME_SIZE)

// The challenge answer as the client takes it.
typedef struct st_cli_online_challenge {
    uint32_t status; // header status word: 1, or 2 for the fixed challenge
    uint8_t challenge[16];
    int has_version;
    char version[64]; // terminated; empty without a version
} st_cli_online_challenge;

// The authentication answer as the client takes it.
typedef struct st_cli_online_auth {
    uint32_t status; // header status word
    int32_t result;  // 1 accepted, 5 unknown device, 6 disabled, other refusals
    // The fields below are filled only for result 1.
    uint32_t dev_id;
    uint32_t addr_count; // 0 when the answer announced more than 31
    uint32_t addrs[32];  // host order
    st_filter_stat today; // statistics of the center
    st_filter_stat yesterday;
    uint16_t key_len;    // encrypted transfer key, 1..256 bytes
    const uint8_t *key;  // inside the message
    uint16_t pool_len;   // encrypted pool, not empty
    const uint8_t *pool; // inside the message
} st_cli_online_auth;

// The decrypted pool block: the 6144-byte pool, then optionally the
// center's name and this device's name there.
typedef struct st_cli_online_pool {
    const uint8_t *pool;
    int has_names;
    char center_name[64];
    char dev_name[64];
} st_cli_online_pool;

// The client's reading of the center's answers (whole messages, header
// included), on the channel's parsers: the version only from a 100-byte
// answer and only when terminated in its field; the success fields only
// when each lies inside the message. 0, or -1 when the answer is unusable.
int cli_online_parse_challenge(const void *msg, size_t len, st_cli_online_challenge *out);
int cli_online_parse_auth(const void *msg, size_t len, st_cli_online_auth *out);
// 0, or -1 when the block is shorter than the pool; names only from 6272
// bytes and only when both are terminated in their fields.
int cli_online_parse_pool(const void *plain, size_t len, st_cli_online_pool *out);

// Task body for one center (task argument: center id, address, port):
// runs the exchange, sets the result code and the progress's done flag.
void *light_online_tcp_task(st_task_arg *arg);
// The module's connection instance (limits can be set on it).
st_cli_tcp *dev_cli_online_conn(void);

#ifdef __cplusplus
}
#endif

#endif
