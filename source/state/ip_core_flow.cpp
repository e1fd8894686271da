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

// Keys collected by a scan, allocated with the table so a scan allocates
// nothing.
using flow_key = std::array<uint8_t, FLOW_KEY_LEN>;
flow_key *s_p_scan_keys = nullptr;

uint64_t flow_hash(const void *item, uint64_t seed0, uint64_t seed1)
{
    return hashmap_sip(item, FLOW_KEY_LEN, seed0, seed1);
}

int flow_compare(const void *a, const void *b, void *)
{
    return memcmp(a, b, FLOW_KEY_LEN);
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

int ip_core_make_key(const void *packet, size_t len, int inbound, st_flow_info *rec)
{
    if (!rec)
        return -1;
    *rec = st_flow_info{};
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
            memcpy(s_p_scan_keys[collected++].data(), rec, FLOW_KEY_LEN);
    }
    st_flow_info key{};
    for (size_t i = 0; i < collected; ++i) {
        memcpy(&key, s_p_scan_keys[i].data(), FLOW_KEY_LEN);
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

} // extern "C"
