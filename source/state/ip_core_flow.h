// Flow table of the packet filter: one record per connection, keyed the
// same way for both directions, so that a connection and its answers meet
// in one record. IPv4 and IPv6 flows are kept in two tables of their own
// (the IPv4 one stores the record without its IPv6 part), each with its
// capacity, emergency clear and secret seeds. Lookups copy records out and
// updates go by key under the tables' mutex: no pointer into a table ever
// leaves the lock, because the ageing thread deletes and moves records at
// any time.
#ifndef VR_IP_CORE_FLOW_H
#define VR_IP_CORE_FLOW_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLOW_KEY_LEN 13 // the IPv4 part of the key: addresses, ports, protocol
#define FLOW_TABLE_CAP 51200       // per family
#define FLOW_CLEAR_ABOVE 25600     // emergency clear of a family's table above this many records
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
#define FLOW_SRC_REPLAY 0x20   // a valid token admitted before from another source: dropped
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

// Address family of a record; part of the key.
#define FLOW_FAMILY_V4 0
#define FLOW_FAMILY_V6 6
#define FLOW_ADDR6_LEN 16

#pragma pack(push, 1)
// Flow record; also the per-packet working record of the dispatchers.
// Addresses and ports host order; "local" is this host's side. An IPv6
// flow keeps its addresses in local6/remote6 (network order) and zero in
// the IPv4 fields. The key is the first 13 bytes with family, local6 and
// remote6.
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
    uint8_t family;       // FLOW_FAMILY_*
    uint8_t reserved3[3];
    uint8_t local6[FLOW_ADDR6_LEN];
    uint8_t remote6[FLOW_ADDR6_LEN];
} st_flow_info;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(st_flow_info) == 96, "flow record is 96 bytes");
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
static_assert(offsetof(st_flow_info, family) == 60, "flow record layout");
static_assert(offsetof(st_flow_info, local6) == 64 && offsetof(st_flow_info, remote6) == 80, "flow record layout");
#endif

// Zeroes a record with plain stores. Compilers turn a zero initialisation
// of the whole 96 bytes into a string store whose start-up costs more
// than a packet decision's other work on the record; the packet path
// clears its records with this instead.
static inline void flow_clear(st_flow_info *rec)
{
    memset(rec, 0, 64);
    memset((uint8_t *)rec + 64, 0, sizeof(*rec) - 64);
}

// Creates the tables (random hash seeds each) once; 0 or -1.
int ip_core_init(void);
// Frees the tables; later calls find nothing and store nothing.
void ip_core_release(void);

// Working record of a queued IPv4 or IPv6 packet, zeroed first: family;
// local side = destination when inbound (flag FLOW_FLAG_INBOUND set), else
// source; protocol (IPv6: the upper-layer protocol after the extension
// headers); TCP and UDP ports (the first fragment's), others 0. Both
// directions of one connection give the same key. 0, or -1 when the IP
// header or the ports cannot be read (an IPv6 packet whose transport
// header cannot be reached gives -1 with the addresses and protocol set).
int ip_core_make_key(const void *packet, size_t len, int inbound, st_flow_info *rec);
// The same from an IPv6 packet's parsed view (packet: the bytes it was
// parsed from).
typedef struct st_ip6_view st_ip6_view;
int ip_core_make_key6(const void *packet, const st_ip6_view *v6, int inbound, st_flow_info *rec);
// 1 when a and b name the same flow (key bytes), else 0.
int flow_same_key(const st_flow_info *a, const st_flow_info *b);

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

// Flows of both families.
size_t ip_core_flow_count(void);

// Ageing: one scan, and the thread body (arg: st_nf_worker_arg).
void ip_hash_scan(void);
void ip_core_tm_task(void *arg);

// Device id (low 32 bits) of the flow, or FLOW_NO_DEVICE. Does not count as
// traffic: the flow's last-seen time is left alone.
uint32_t ip_core_find_hash(uint32_t remote_addr, uint16_t remote_port, uint32_t local_addr,
                           uint16_t local_port, uint8_t proto);
// The same for an IPv6 flow (addresses network order, 16 bytes each).
uint32_t ip_core_find_hash6(const uint8_t *remote_addr, uint16_t remote_port, const uint8_t *local_addr,
                            uint16_t local_port, uint8_t proto);

int ip_core_set_weak_trust(int value);
int ip_core_get_weak_config(void);

// 1 when the first octet of the host-order address is 224-239.
int is_multicast_ipv4(uint32_t addr);
// 1 when the record's local address is a multicast address of its family.
int flow_local_is_multicast(const st_flow_info *rec);

#ifdef __cplusplus
}
#endif

#endif
