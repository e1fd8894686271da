// The agent's side of the tokens: for each center (controller) a copy of
// its token key pool and this device's id there, one map from IPv4 address
// to center, the registration target, and the completion of authorisation
// records for the outbound filter. The online client fills it; the packet
// thread reads it. Lookups copy out under the module's mutexes.
#ifndef VR_AGENT_TOKEN_STORE_H
#define VR_AGENT_TOKEN_STORE_H

#include "key_pool_entry.h"
#include "spa_wire.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_MAX_CENTERS 64
#define CLI_MAP_CAP 4096
#define CLI_MAP6_CAP 256 // IPv6 addresses: 8 per center at most
#define CLI_KEY_POOL_BUF_SIZE 0x3000 // receive buffer of a decrypted pool
#define CLI_CTRL_PORT_WINDOW 100     // center port .. center port + 100
#define CLI_REG_ADDR_TEXT_SIZE 16

#pragma pack(push, 1)
// Center address map element.
typedef struct st_cli_center_ip {
    uint32_t addr;   // host order (key)
    uint32_t dev_id; // this agent's id at the center
    uint32_t center; // center slot index
    uint32_t add_tm; // when added
} st_cli_center_ip;

// Center address map element of an IPv6 address.
typedef struct st_cli_center_ip6 {
    uint8_t addr[16]; // network order (key)
    uint32_t dev_id;
    uint32_t center;
    uint32_t add_tm;
} st_cli_center_ip6;

// Registration target.
typedef struct st_cli_reg_ip {
    uint32_t addr; // host order, 0 = none
    uint16_t port;
    uint16_t zero;
    char addr_text[CLI_REG_ADDR_TEXT_SIZE];
} st_cli_reg_ip;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_cli_center_ip) == 16, "center map element is 16 bytes");
static_assert(offsetof(st_cli_center_ip, center) == 8, "center map element layout");
static_assert(offsetof(st_cli_center_ip, add_tm) == 12, "center map element layout");
static_assert(sizeof(st_cli_reg_ip) == 24, "registration target is 24 bytes");
static_assert(sizeof(st_cli_center_ip6) == 28, "IPv6 center map element is 28 bytes");
static_assert(offsetof(st_cli_reg_ip, addr_text) == 8, "registration target layout");
#endif

// Creates the map, then the pools (key_pool_init). 0 or -1.
int cli_init(void);
// Frees the map and the pools (tests, stop).
void cli_release(void);
// Pools filled with bytes of 1 and a zeroed receive buffer. 0 or -1.
int key_pool_init(void);
void key_pool_release(void);

// Adds address -> (device id, center) stamped with now; an address already
// mapped keeps its element. 0, or -1 (no map, center outside 0..63).
int cli_add_ip_to_map(uint32_t addr, uint32_t dev_id, int center);
// Copy of the element of addr (out may be null). 0, or -1 when absent.
int cli_find_dev_by_ip(uint32_t addr, st_cli_center_ip *out);
// The same for IPv6 addresses (16 bytes, network order).
int cli_add_ip6_to_map(const uint8_t *addr, uint32_t dev_id, int center);
int cli_find_dev_by_ip6(const uint8_t *addr, st_cli_center_ip6 *out);
// Elements of both maps.
size_t cli_map_count(void);

// The receive buffer the online client decrypts a pool into, and its size.
uint8_t *cli_get_tmp_key_pool_buf(int *size);
// Takes the 128 entries of the receive buffer as center's pool. Entries
// whose key length is not 24 are refused (the stored entry stays); changed
// entries (expiry, length or key differ) are copied. 0, or -1 for a center
// outside 0..63.
int cli_update_key_pool(int center);
// The same from a caller's buffer of len bytes (at least 6144). 0 or -1.
int cli_update_key_pool_from(int center, const void *pool, size_t len);
// Copies center's pool (6144 bytes, wire layout) into out. 0 or -1.
int cli_copy_key_pool(int center, void *out, size_t cap);
// Forgets a center: bumps its generation, zeroes its pool, removes every
// address mapped to it, clears its device id. Indices outside 0..63 are
// ignored. Called whenever a center slot is deleted, reused or changed.
void cli_reset_a_center(int center);
// The center slot's generation: read before an exchange with the center
// starts, handed to cli_install_center when it ends.
uint32_t cli_center_gen(int center);
// Installs what an accepted online answer gave, only while the slot's
// generation is still gen: the center's address set becomes exactly
// addrs[0..count) (an address another center held moves to this one), the
// pool (as cli_update_key_pool_from) and this device's id there. 0, or -1
// when the slot changed meanwhile (nothing, or only what the next reset
// removes, was installed) or an argument is bad.
int cli_install_center(int center, uint32_t gen, uint32_t dev_id, const uint32_t *addrs, size_t count,
                       const void *pool, size_t pool_len);
// The same for the center's IPv6 addresses (16 bytes each, network order),
// only while the generation is still gen: its IPv6 set becomes exactly
// addrs[0..count). 0, or -1 when the slot changed or an argument is bad.
int cli_install_center6(int center, uint32_t gen, uint32_t dev_id, const uint8_t (*addrs)[16], size_t count);

int cli_set_my_dev_id(uint32_t dev_id, int center); // 0 or -1 (center outside 0..63)
uint32_t cli_get_my_dev_id(int center);              // 0 when unknown

// The 24-byte key: the control key for key index 0 of center 0, else the
// key of that index in the center's pool. *len: capacity in (at least 24),
// 24 out. 0, or -1 for an index above 127 or a center above 63.
int cli_get_cur_token_key(int key_index, int center, uint8_t *out, int *len);
// Completes an authorisation record: legacy tag, magic, a fresh key index,
// and the token hash over device id, key and nonce. The nonce is used as
// the caller left it (TCP: the sequence number, which may be 0; UDP and
// ICMP callers put random bytes there first). 0, or -1 when no key.
int cli_get_auth_info(st_spa_auth_info *rec);
// 1 when a TCP connection to (addr, port) carries the control identity's
// token: the registration target, or a port within 100 above the
// configured port of a used center at that address; else 0.
int cli_check_rdns_pack(uint32_t addr, uint16_t port);
// The same toward an IPv6 address: the IPv6 registration target, or a port
// within 100 above the configured port of a used center that has addr
// among its IPv6 addresses (dev_cli_get_center_ip6).
int cli_check_rdns_pack6(const uint8_t *addr, uint16_t port);
// Registration target: address (host order), port and its text (cut to 15
// characters). 0, or -1 for a null text.
int cli_rec_reg_ip(uint32_t addr, uint16_t port, const char *addr_text);
// An IPv6 registration target (replaces any target). 0 or -1.
int cli_rec_reg_ip6(const uint8_t *addr, uint16_t port);
// Clears the target of either family.
void cli_clear_reg_ip(void);
// "client: [ip:%d][server:%d]" (map elements, centers), per-thread buffer.
const char *cli_show_core_summary(void);
// A key index 1..127.
int key_gen_rand_id(void);

#ifdef __cplusplus
}
#endif

#endif
