// Flow table of the packet filter: one record per connection, keyed the
// same way for both directions, so that a connection and its answers meet
// in one record. Lookups copy records out and updates go by key under the
// table's mutex: no pointer into the table ever leaves the lock, because
// the ageing thread deletes and moves records at any time.
#ifndef VR_IP_CORE_FLOW_H
#define VR_IP_CORE_FLOW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLOW_KEY_LEN 13
#define FLOW_TABLE_CAP 51200
#define FLOW_CLEAR_ABOVE 25600     // emergency clear above this many records
#define FLOW_SCAN_MAX_DELETE 10240 // deletions per scan
#define FLOW_IDLE_TCP 3600         // seconds, TCP without FIN or RST
#define FLOW_IDLE_OTHER 60         // seconds, everything else
#define FLOW_SCAN_PERIOD_MS 2000
#define FLOW_NO_DEVICE 0xFFFFFFFFu // ip_core_find_hash: no such flow

// State byte: origin (bits 0-1), decision source (bits 2-5), drop, token.
#define FLOW_ORIGIN_MASK 0x03
#define FLOW_ORIGIN_OUT 0x00   // opened by this host
#define FLOW_ORIGIN_IN 0x01    // opened by the peer
#define FLOW_ORIGIN_MID 0x02   // seen inbound mid-stream
#define FLOW_SRC_MASK 0x3C
#define FLOW_SRC_DEV 0x00
#define FLOW_SRC_IPV4 0x08
#define FLOW_SRC_CTRL 0x0C
#define FLOW_SRC_GLOBAL 0x10
#define FLOW_SRC_ICMP_ERR 0x14
#define FLOW_SRC_GROUP 0x18
#define FLOW_SRC_DEV_OFF 0x1C  // a valid token of a device that is not enabled: the address rules decided
#define FLOW_STATE_DROP 0x40
#define FLOW_STATE_VERIFIED 0x80

// Flag byte.
#define FLOW_FLAG_FIRST_DATA 0x01
#define FLOW_FLAG_FIN 0x04
#define FLOW_FLAG_RST 0x08
#define FLOW_FLAG_COUNTED 0x10
#define FLOW_FLAG_INBOUND 0x20
#define FLOW_FLAG_TOKEN 0x40
#define FLOW_FLAG_SYN 0x80

// Packet byte of a working record.
#define FLOW_PACK_TOKEN 0x01

#define FLOW_DEV_CONTROL 0xFFFFFFFFFFFFFFFFull // the control identity

#pragma pack(push, 1)
// Flow record; also the per-packet working record of the dispatchers.
// Addresses and ports host order; "local" is this host's side.
typedef struct st_flow_info {
    uint32_t local_addr;
    uint32_t remote_addr;
    uint16_t remote_port; // ICMP: pseudo-port
    uint16_t local_port;  // ICMP: pseudo-port
    uint8_t proto;        // last key byte
    uint8_t state;        // FLOW_ORIGIN_*, FLOW_SRC_*, FLOW_STATE_*
    uint8_t flag;         // FLOW_FLAG_*
    uint8_t pack;         // FLOW_PACK_* (working record only)
    uint32_t out_bytes;
    uint32_t in_bytes;
    uint32_t out_packets;
    uint32_t in_packets;
    uint32_t reserved1;
    uint64_t dev_id;      // 0 none, FLOW_DEV_CONTROL the control identity
    uint32_t reserved2;
    int32_t rule_id;
    uint32_t last_tm;     // last seen
    uint32_t rule_tm;     // rules last evaluated
} st_flow_info;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_flow_info) == 60, "flow record is 60 bytes");
static_assert(offsetof(st_flow_info, remote_port) == 8, "flow record layout");
static_assert(offsetof(st_flow_info, proto) == 12, "key is the first 13 bytes");
static_assert(offsetof(st_flow_info, state) == 13, "flow record layout");
static_assert(offsetof(st_flow_info, pack) == 15, "flow record layout");
static_assert(offsetof(st_flow_info, out_bytes) == 16, "flow record layout");
static_assert(offsetof(st_flow_info, in_packets) == 28, "flow record layout");
static_assert(offsetof(st_flow_info, dev_id) == 36, "flow record layout");
static_assert(offsetof(st_flow_info, rule_id) == 48, "flow record layout");
static_assert(offsetof(st_flow_info, last_tm) == 52, "flow record layout");
static_assert(offsetof(st_flow_info, rule_tm) == 56, "flow record layout");
#endif

// Creates the table (random hash seeds) once; 0 or -1.
int ip_core_init(void);
// Frees the table; later calls find nothing and store nothing.
void ip_core_release(void);

// Working record of a queued IPv4 packet, zeroed first: local side =
// destination when inbound (flag FLOW_FLAG_INBOUND set), else source;
// protocol; TCP and UDP ports (the first fragment's), others 0. Both
// directions of one connection give the same key. 0, or -1 when the IPv4
// header or the ports cannot be read.
int ip_core_make_key(const void *packet, size_t len, int inbound, st_flow_info *rec);

// Copy-out lookup by the key bytes of key: 0 and *out (may be null) = the
// stored record after setting its last-seen time to now; -1 when absent.
int hash_find(const st_flow_info *key, st_flow_info *out);
// Stores record with last-seen and rule-check time set to now (written
// back into *record, which then equals the stored record); a record with
// the same key is overwritten. Insertion and stamp happen in one lock hold.
// 0, or -1 when there is no table or no memory.
int hash_add(st_flow_info *record);
// Deletes by key; the caller holds the mutex (hash_lock).
void hash_del(const st_flow_info *key);
void hash_lock(void);
void hash_unlock(void);

// Update by key under the mutex. fn runs on the stored record and must not
// call the flow-table functions or take other locks. On success *out (may
// be null) is the stored record after fn. 0, or -1 when absent.
typedef void (*hash_update_fn)(st_flow_info *stored, void *arg);
int hash_update(const st_flow_info *key, hash_update_fn fn, void *arg, st_flow_info *out);
// One packet of bytes on the inbound (inbound != 0) or outbound counters.
int hash_count_packet(const st_flow_info *key, int inbound, uint32_t bytes);
// ORs bits into the flag byte: the flag byte as it was (0-255), or -1 when
// absent; *out (may be null) is the record afterwards.
int hash_set_flags(const st_flow_info *key, uint8_t bits, st_flow_info *out);
// state = (state & ~mask) | (bits & mask); the device id too when dev_id is
// not null; the rule-check time = now when touch_rule_tm. 0 or -1.
int hash_set_state(const st_flow_info *key, uint8_t mask, uint8_t bits, const uint64_t *dev_id,
                   int touch_rule_tm);
// Writes back a verdict evaluated on a copy: decision source, drop bit and
// rule number of evaluated, rule-check time = now. 0, or -1 when the flow
// went away meanwhile.
int hash_store_verdict(const st_flow_info *evaluated);

size_t ip_core_flow_count(void);

// Ageing: one scan, and the thread body (arg: st_nf_worker_arg).
void ip_hash_scan(void);
void ip_core_tm_task(void *arg);

// Device id (low 32 bits) of the flow, or FLOW_NO_DEVICE. Does not count as
// traffic: the flow's last-seen time is left alone.
uint32_t ip_core_find_hash(uint32_t remote_addr, uint16_t remote_port, uint32_t local_addr,
                           uint16_t local_port, uint8_t proto);

int ip_core_set_weak_trust(int value);
int ip_core_get_weak_config(void);

// 1 when the first octet of the host-order address is 224-239.
int is_multicast_ipv4(uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
