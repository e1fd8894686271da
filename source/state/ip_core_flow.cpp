#include "ip_core_flow.h"

#include "auth_lib.h"
#include "ip_wire.h"
#include "hashmap.h"
#include "nf_worker.h"
#include "zut.h"
#include "zut_sleep.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex s_flow_mutex;
hashmap *s_p_flow_tbl = nullptr; // guarded by s_flow_mutex
std::atomic<int> s_weak_trust{0};

// The whole key of a record in one run of bytes: the IPv4 part, the
// family, and the IPv6 addresses.
constexpr size_t k_key6_len = FLOW_KEY_LEN + 1 + 2 * FLOW_ADDR6_LEN;
using flow_key = std::array<uint8_t, k_key6_len>;

// Keys collected by a scan, allocated with the table so a scan allocates
// nothing.
flow_key *s_p_scan_keys = nullptr;

void key_bytes(const st_flow_info *rec, uint8_t *out)
{
    memcpy(out, rec, FLOW_KEY_LEN);
    out[FLOW_KEY_LEN] = rec->family;
    memcpy(out + FLOW_KEY_LEN + 1, rec->local6, FLOW_ADDR6_LEN);
    memcpy(out + FLOW_KEY_LEN + 1 + FLOW_ADDR6_LEN, rec->remote6, FLOW_ADDR6_LEN);
}

void key_record(const uint8_t *key, st_flow_info *rec)
{
    *rec = st_flow_info{};
    memcpy(rec, key, FLOW_KEY_LEN);
    rec->family = key[FLOW_KEY_LEN];
    memcpy(rec->local6, key + FLOW_KEY_LEN + 1, FLOW_ADDR6_LEN);
    memcpy(rec->remote6, key + FLOW_KEY_LEN + 1 + FLOW_ADDR6_LEN, FLOW_ADDR6_LEN);
}

// Ports and protocol of the key (after the two IPv4 addresses).
constexpr size_t k_ports_off = 8;
constexpr size_t k_ports_len = FLOW_KEY_LEN - k_ports_off;

uint64_t flow_hash(const void *item, uint64_t seed0, uint64_t seed1)
{
    const auto *rec = static_cast<const st_flow_info *>(item);
    // IPv4 flows hash their 13 key bytes alone, as they always did; IPv6
    // flows their ports, protocol and addresses (their IPv4 fields are
    // zero, and the compare tells the families apart).
    if (rec->family == FLOW_FAMILY_V4)
        return hashmap_sip(item, FLOW_KEY_LEN, seed0, seed1);
    uint8_t key[k_ports_len + 2 * FLOW_ADDR6_LEN];
    memcpy(key, reinterpret_cast<const uint8_t *>(rec) + k_ports_off, k_ports_len);
    memcpy(key + k_ports_len, rec->local6, FLOW_ADDR6_LEN);
    memcpy(key + k_ports_len + FLOW_ADDR6_LEN, rec->remote6, FLOW_ADDR6_LEN);
    return hashmap_sip(key, sizeof(key), seed0, seed1);
}

bool same_key(const st_flow_info *x, const st_flow_info *y)
{
    return memcmp(x, y, FLOW_KEY_LEN) == 0 && x->family == y->family &&
           (x->family == FLOW_FAMILY_V4 || (memcmp(x->local6, y->local6, FLOW_ADDR6_LEN) == 0 &&
                                            memcmp(x->remote6, y->remote6, FLOW_ADDR6_LEN) == 0));
}

int flow_compare(const void *a, const void *b, void *)
{
    return same_key(static_cast<const st_flow_info *>(a), static_cast<const st_flow_info *>(b)) ? 0 : 1;
}

// Stored record of key; the caller holds the mutex and drops the pointer
// before releasing it.
st_flow_info *locked_get(const st_flow_info *key)
{
    if (!s_p_flow_tbl || !key)
        return nullptr;
    return static_cast<st_flow_info *>(hashmap_get(s_p_flow_tbl, key));
}

} // namespace

extern "C" {

int ip_core_init(void)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    if (s_p_flow_tbl)
        return 0;
    // Peers pick the addresses and ports that form the key: secret seeds
    // keep them from precomputing colliding flows.
    uint64_t seeds[2] = {0, 0};
    if (gen_rand_info(seeds, sizeof(seeds)) != 0)
        return -1;
    auto *keys = new (std::nothrow) flow_key[FLOW_SCAN_MAX_DELETE];
    if (!keys)
        return -1;
    s_p_flow_tbl = hashmap_new(sizeof(st_flow_info), FLOW_TABLE_CAP, seeds[0], seeds[1], flow_hash,
                               flow_compare, nullptr, nullptr);
    if (!s_p_flow_tbl) {
        delete[] keys;
        return -1;
    }
    s_p_scan_keys = keys;
    return 0;
}

void ip_core_release(void)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    if (s_p_flow_tbl)
        hashmap_free(s_p_flow_tbl);
    s_p_flow_tbl = nullptr;
    delete[] s_p_scan_keys;
    s_p_scan_keys = nullptr;
}

int ip_core_make_key6(const void *packet, const st_ip6_view *v6, int inbound, st_flow_info *rec)
{
    if (!packet || !v6 || !rec)
        return -1;
    *rec = st_flow_info{};
    rec->family = FLOW_FAMILY_V6;
    rec->proto = v6->proto;
    memcpy(rec->local6, inbound ? v6->dst : v6->src, FLOW_ADDR6_LEN);
    memcpy(rec->remote6, inbound ? v6->src : v6->dst, FLOW_ADDR6_LEN);
    if (inbound)
        rec->flag = FLOW_FLAG_INBOUND;
    if (!v6->l4_ok)
        return -1;
    if (v6->proto == IP_PROTO_TCP || v6->proto == IP_PROTO_UDP) {
        st_wire_reader l4 = ip6_view_payload(packet, v6);
        uint16_t src = 0, dst = 0;
        if (wire_be16(&l4, 0, &src) != 0 || wire_be16(&l4, 2, &dst) != 0)
            return -1;
        rec->local_port = inbound ? dst : src;
        rec->remote_port = inbound ? src : dst;
    }
    return 0;
}

int flow_same_key(const st_flow_info *a, const st_flow_info *b)
{
    return a && b && same_key(a, b) ? 1 : 0;
}

int ip_core_make_key(const void *packet, size_t len, int inbound, st_flow_info *rec)
{
    if (!rec)
        return -1;
    *rec = st_flow_info{};
    if (ip_packet_version(packet, len) == 6) {
        st_ip6_view v6;
        if (ip6_view_parse(packet, len, &v6) != 0)
            return -1;
        return ip_core_make_key6(packet, &v6, inbound, rec);
    }
    st_ip_view v;
    if (ip_view_parse(packet, len, &v) != 0)
        return -1;
    rec->proto = v.proto;
    rec->local_addr = inbound ? v.dst : v.src;
    rec->remote_addr = inbound ? v.src : v.dst;
    if (inbound)
        rec->flag = FLOW_FLAG_INBOUND;
    if ((v.proto == IP_PROTO_TCP || v.proto == IP_PROTO_UDP) && !ip_view_is_later_fragment(&v)) {
        st_wire_reader l4 = ip_view_payload(packet, &v);
        uint16_t src = 0, dst = 0;
        if (wire_be16(&l4, 0, &src) != 0 || wire_be16(&l4, 2, &dst) != 0)
            return -1;
        rec->local_port = inbound ? dst : src;
        rec->remote_port = inbound ? src : dst;
    }
    return 0;
}

int hash_find(const st_flow_info *key, st_flow_info *out)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    st_flow_info *rec = locked_get(key);
    if (!rec)
        return -1;
    rec->last_tm = zut_get_cur_timestamp();
    if (out)
        *out = *rec;
    return 0;
}

int hash_add(st_flow_info *record)
{
    if (!record)
        return -1;
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    if (!s_p_flow_tbl)
        return -1;
    // Stamped before it becomes visible, so the ageing thread never sees a
    // record that looks idle since 1970.
    uint32_t now = zut_get_cur_timestamp();
    record->last_tm = now;
    record->rule_tm = now;
    hashmap_set(s_p_flow_tbl, record);
    if (hashmap_oom(s_p_flow_tbl))
        return -1;
    return 0;
}

void hash_del(const st_flow_info *key)
{
    if (s_p_flow_tbl && key)
        hashmap_delete(s_p_flow_tbl, key);
}

void hash_lock(void)
{
    s_flow_mutex.lock();
}

void hash_unlock(void)
{
    s_flow_mutex.unlock();
}

int hash_update(const st_flow_info *key, hash_update_fn fn, void *arg, st_flow_info *out)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    st_flow_info *rec = locked_get(key);
    if (!rec)
        return -1;
    if (fn)
        fn(rec, arg);
    if (out)
        *out = *rec;
    return 0;
}

int hash_count_packet(const st_flow_info *key, int inbound, uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    st_flow_info *rec = locked_get(key);
    if (!rec)
        return -1;
    if (inbound) {
        rec->in_packets += 1;
        rec->in_bytes += bytes;
    } else {
        rec->out_packets += 1;
        rec->out_bytes += bytes;
    }
    return 0;
}

int hash_set_flags(const st_flow_info *key, uint8_t bits, st_flow_info *out)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    st_flow_info *rec = locked_get(key);
    if (!rec)
        return -1;
    int before = rec->flag;
    rec->flag = static_cast<uint8_t>(rec->flag | bits);
    if (out)
        *out = *rec;
    return before;
}

int hash_set_state(const st_flow_info *key, uint8_t mask, uint8_t bits, const uint64_t *dev_id,
                   int touch_rule_tm)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    st_flow_info *rec = locked_get(key);
    if (!rec)
        return -1;
    rec->state = static_cast<uint8_t>((rec->state & ~mask) | (bits & mask));
    if (dev_id)
        rec->dev_id = *dev_id;
    if (touch_rule_tm)
        rec->rule_tm = zut_get_cur_timestamp();
    return 0;
}

int hash_store_verdict(const st_flow_info *evaluated)
{
    if (!evaluated)
        return -1;
    constexpr uint8_t mask = FLOW_SRC_MASK | FLOW_STATE_DROP;
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    st_flow_info *rec = locked_get(evaluated);
    if (!rec)
        return -1;
    rec->state = static_cast<uint8_t>((rec->state & ~mask) | (evaluated->state & mask));
    rec->rule_id = evaluated->rule_id;
    rec->rule_tm = zut_get_cur_timestamp();
    return 0;
}

size_t ip_core_flow_count(void)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    return s_p_flow_tbl ? hashmap_count(s_p_flow_tbl) : 0;
}

void ip_hash_scan(void)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    if (!s_p_flow_tbl)
        return;
    if (hashmap_count(s_p_flow_tbl) > FLOW_CLEAR_ABOVE) {
        // A flood of new flows: start over rather than walk and grow.
        hashmap_clear(s_p_flow_tbl, false);
        return;
    }
    uint32_t now = zut_get_cur_timestamp();
    size_t collected = 0;
    size_t pos = 0;
    void *item = nullptr;
    while (collected < FLOW_SCAN_MAX_DELETE && hashmap_iter(s_p_flow_tbl, &pos, &item)) {
        const auto *rec = static_cast<const st_flow_info *>(item);
        bool open_tcp = rec->proto == 6 && !(rec->flag & (FLOW_FLAG_FIN | FLOW_FLAG_RST));
        uint32_t limit = open_tcp ? FLOW_IDLE_TCP : FLOW_IDLE_OTHER;
        if (static_cast<uint32_t>(now - rec->last_tm) > limit)
            key_bytes(rec, s_p_scan_keys[collected++].data());
    }
    st_flow_info key{};
    for (size_t i = 0; i < collected; ++i) {
        key_record(s_p_scan_keys[i].data(), &key);
        hashmap_delete(s_p_flow_tbl, &key);
    }
}

void ip_core_tm_task(void *arg)
{
    while (!nf_worker_should_stop(arg)) {
        ip_hash_scan();
        zut_sleep_ms(FLOW_SCAN_PERIOD_MS, nf_worker_should_stop, arg);
    }
}

uint32_t ip_core_find_hash(uint32_t remote_addr, uint16_t remote_port, uint32_t local_addr,
                           uint16_t local_port, uint8_t proto)
{
    st_flow_info key{};
    key.local_addr = local_addr;
    key.remote_addr = remote_addr;
    key.remote_port = remote_port;
    key.local_port = local_port;
    key.proto = proto;
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    const st_flow_info *rec = locked_get(&key);
    return rec ? static_cast<uint32_t>(rec->dev_id) : FLOW_NO_DEVICE;
}

uint32_t ip_core_find_hash6(const uint8_t *remote_addr, uint16_t remote_port, const uint8_t *local_addr,
                            uint16_t local_port, uint8_t proto)
{
    if (!remote_addr || !local_addr)
        return FLOW_NO_DEVICE;
    st_flow_info key{};
    key.family = FLOW_FAMILY_V6;
    memcpy(key.remote6, remote_addr, FLOW_ADDR6_LEN);
    memcpy(key.local6, local_addr, FLOW_ADDR6_LEN);
    key.remote_port = remote_port;
    key.local_port = local_port;
    key.proto = proto;
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    const st_flow_info *rec = locked_get(&key);
    return rec ? static_cast<uint32_t>(rec->dev_id) : FLOW_NO_DEVICE;
}

int ip_core_set_weak_trust(int value)
{
    s_weak_trust.store(value);
    return value;
}

int ip_core_get_weak_config(void)
{
    return s_weak_trust.load();
}

int is_multicast_ipv4(uint32_t addr)
{
    uint32_t first = addr >> 24;
    return first >= 224 && first <= 239 ? 1 : 0;
}

int flow_local_is_multicast(const st_flow_info *rec)
{
    if (!rec)
        return 0;
    if (rec->family == FLOW_FAMILY_V6)
        return ip6_is_multicast(rec->local6);
    return is_multicast_ipv4(rec->local_addr);
}

} // extern "C"
