// Tokens the controller admitted, with the source each came from, so that
// the same token from another source is known for a replay. Only tokens
// that verified are remembered (a stranger cannot fill the table), each for
// as long as the key that made it is the current or the previous key of its
// slot. The table holds a fixed number of tokens: when it is full the
// oldest is forgotten first. Kept in memory only.
#ifndef VR_SPA_REPLAY_H
#define VR_SPA_REPLAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPA_REPLAY_CAPACITY_DEFAULT 262144u
#define SPA_REPLAY_CAPACITY_MAX (1u << 24)

// Where a token came from: family 4 or 6, the address (IPv4: 4 bytes in
// network order, the rest 0), the source port (for ICMP the pseudo-port).
typedef struct st_spa_replay_src {
    uint8_t family;
    uint8_t addr[16];
    uint16_t port;
} st_spa_replay_src;

// A token: its device, the slot and the generation of the key that made it,
// and its nonce.
typedef struct st_spa_replay_token {
    uint32_t dev_id;
    uint32_t slot;
    uint32_t key_gen;
    uint32_t nonce;
} st_spa_replay_token;

#define SPA_REPLAY_PASS 0   // first seen (now remembered), or again from its source
#define SPA_REPLAY_OTHER 1  // seen before from another source: a replay

// Forgets every token and sets the capacity (0: the default; at most
// SPA_REPLAY_CAPACITY_MAX). Memory is taken as tokens come. 0, or -1 with
// the table empty at the old capacity when memory is short.
int spa_replay_init(uint32_t capacity);
// Judges an admitted token: cur_gen is the current generation of its
// slot, so a token whose key is neither current nor previous any more
// counts as not remembered. Remembers a token first seen, forgetting the
// oldest when full. SPA_REPLAY_PASS or SPA_REPLAY_OTHER.
int spa_replay_admit(const st_spa_replay_token *token, uint32_t cur_gen, const st_spa_replay_src *src);
// Tokens remembered now (some may be of keys gone by), the capacity, and
// the bytes the table takes when full.
uint32_t spa_replay_count(void);
uint32_t spa_replay_capacity(void);
size_t spa_replay_bytes_full(void);

#ifdef __cplusplus
}
#endif

#endif
