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
#include <type_traits>

namespace {

std::mutex s_flow_mutex;
// IPv4 flows in a table of elements that end before the family (the
// record's IPv4 layout), IPv6 flows in one of whole records: IPv4 traffic
// keeps its compact table. Both guarded by s_flow_mutex.
hashmap *s_p_flow_tbl = nullptr;
hashmap *s_p_flow_tbl6 = nullptr;
std::atomic<int> s_weak_trust{0};

// A stored IPv4 flow: the record up to its family, field for field.
#pragma pack(push, 1)
struct flow_rec4 {
    uint32_t local_addr;
    uint32_t remote_addr;
    uint16_t remote_port;
    uint16_t local_port;
    uint8_t proto;
    uint8_t state;
    uint8_t flag;
    uint8_t pack;
    uint32_t out_bytes;
    uint32_t in_bytes;
    uint32_t out_packets;
    uint32_t in_packets;
    uint32_t reserved1;
    uint64_t dev_id;
    uint32_t reserved2;
    int32_t rule_id;
    uint32_t last_tm;
    uint32_t rule_tm;
};
#pragma pack(pop)
static_assert(sizeof(flow_rec4) == offsetof(st_flow_info, family), "IPv4 element: the record before its family");
static_assert(offsetof(flow_rec4, proto) == offsetof(st_flow_info, proto) &&
                  offsetof(flow_rec4, flag) == offsetof(st_flow_info, flag) &&
                  offsetof(flow_rec4, dev_id) == offsetof(st_flow_info, dev_id) &&
                  offsetof(flow_rec4, rule_tm) == offsetof(st_flow_info, rule_tm),
              "IPv4 element: the record's layout");

// The whole key of a record in one run of bytes: the IPv4 part, the
// family, and the IPv6 addresses.
constexpr size_t k_key6_len = FLOW_KEY_LEN + 1 + 2 * FLOW_ADDR6_LEN;
using flow_key = std::array<uint8_t, k_key6_len>;

// Keys collected by a scan, allocated with the tables so a scan allocates
// nothing.
flow_key *s_p_scan_keys = nullptr;

// Key bytes of a stored element: an IPv4 element has no IPv6 part.
template <class E>
void key_bytes(const E *rec, uint8_t *out)
{
    memset(out, 0, k_key6_len);
    memcpy(out, rec, FLOW_KEY_LEN);
    if constexpr (std::is_same_v<E, st_flow_info>) {
        out[FLOW_KEY_LEN] = rec->family;
        memcpy(out + FLOW_KEY_LEN + 1, rec->local6, FLOW_ADDR6_LEN);
        memcpy(out + FLOW_KEY_LEN + 1 + FLOW_ADDR6_LEN, rec->remote6, FLOW_ADDR6_LEN);
    } else {
        out[FLOW_KEY_LEN] = FLOW_FAMILY_V4;
    }
}

void key_record(const uint8_t *key, st_flow_info *rec)
{
    flow_clear(rec);
    memcpy(rec, key, FLOW_KEY_LEN);
    rec->family = key[FLOW_KEY_LEN];
    memcpy(rec->local6, key + FLOW_KEY_LEN + 1, FLOW_ADDR6_LEN);
    memcpy(rec->remote6, key + FLOW_KEY_LEN + 1 + FLOW_ADDR6_LEN, FLOW_ADDR6_LEN);
}

// A packet visits its flow two or three times (lookup, store, flags or
// counters), each visit hashing the same key with the same table's seeds,
// and SipHash over an IPv6 key costs more than the rest of a visit. The
// last key hashed for each family is kept with its seeds and hash and
// answered from there when the next visit brings the same key. Key and
// seeds are compared whole, so it never answers for another flow or
// another table; the tables call their hash function only under
// s_flow_mutex, which guards these too. The key words are zero-padded.
template <size_t N>
struct hash_memo {
    static constexpr size_t words = (N + 7) / 8;
    bool valid = false;
    uint64_t seed0 = 0;
    uint64_t seed1 = 0;
    uint64_t hash = 0;
    uint64_t key[words] = {};

    // The hash of the key (N bytes at k, then zeros to the word).
    template <class Fn>
    uint64_t get(const uint64_t (&k)[words], uint64_t s0, uint64_t s1, Fn compute)
    {
        uint64_t diff = (seed0 ^ s0) | (seed1 ^ s1);
        for (size_t i = 0; i < words; ++i)
            diff |= key[i] ^ k[i];
        if (valid && diff == 0)
            return hash;
        hash = compute();
        memcpy(key, k, sizeof(key));
        seed0 = s0;
        seed1 = s1;
        valid = true;
        return hash;
    }
};

hash_memo<FLOW_KEY_LEN> s_memo4;

// IPv4: the 13 key bytes, as always.
uint64_t flow_hash4(const void *item, uint64_t seed0, uint64_t seed1)
{
    uint64_t k[decltype(s_memo4)::words] = {};
    memcpy(k, item, FLOW_KEY_LEN);
    return s_memo4.get(k, seed0, seed1, [&] { return hashmap_sip(k, FLOW_KEY_LEN, seed0, seed1); });
}

inline uint64_t load64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The 13 key bytes as two overlapping words: no call per comparison.
inline uint64_t key4_diff(const void *a, const void *b)
{
    constexpr size_t tail = FLOW_KEY_LEN - 8;
    const auto *x = static_cast<const uint8_t *>(a);
    const auto *y = static_cast<const uint8_t *>(b);
    return (load64(x) ^ load64(y)) | (load64(x + tail) ^ load64(y + tail));
}

int flow_compare4(const void *a, const void *b, void *)
{
    return key4_diff(a, b) == 0 ? 0 : 1;
}

// Ports and protocol of the key (after the two IPv4 addresses).
constexpr size_t k_ports_off = 8;
constexpr size_t k_ports_len = FLOW_KEY_LEN - k_ports_off;
constexpr size_t k_hash6_len = k_ports_len + 2 * FLOW_ADDR6_LEN;

hash_memo<k_hash6_len> s_memo6;

// IPv6: ports, protocol and both addresses (the IPv4 fields are zero).
uint64_t flow_hash6(const void *item, uint64_t seed0, uint64_t seed1)
{
    const auto *rec = static_cast<const st_flow_info *>(item);
    uint64_t k[decltype(s_memo6)::words] = {};
    auto *key = reinterpret_cast<uint8_t *>(k);
    memcpy(key, reinterpret_cast<const uint8_t *>(rec) + k_ports_off, k_ports_len);
    memcpy(key + k_ports_len, rec->local6, FLOW_ADDR6_LEN);
    memcpy(key + k_ports_len + FLOW_ADDR6_LEN, rec->remote6, FLOW_ADDR6_LEN);
    return s_memo6.get(k, seed0, seed1, [&] { return hashmap_sip(key, k_hash6_len, seed0, seed1); });
}

int flow_compare6(const void *a, const void *b, void *)
{
    const auto *x = static_cast<const st_flow_info *>(a);
    const auto *y = static_cast<const st_flow_info *>(b);
    uint64_t diff = key4_diff(x, y);
    for (size_t i = 0; i < FLOW_ADDR6_LEN; i += 8)
        diff |= (load64(x->local6 + i) ^ load64(y->local6 + i)) | (load64(x->remote6 + i) ^ load64(y->remote6 + i));
    return diff == 0 ? 0 : 1;
}

bool same_key(const st_flow_info *x, const st_flow_info *y)
{
    return x->family == y->family &&
           (x->family == FLOW_FAMILY_V6 ? flow_compare6(x, y, nullptr) == 0 : flow_compare4(x, y, nullptr) == 0);
}

bool is_v6(const st_flow_info *key)
{
    return key->family == FLOW_FAMILY_V6;
}

// Runs fn on the stored element of key (a flow_rec4 or an st_flow_info);
// the caller holds the mutex. false when there is none.
template <class Fn>
bool with_stored(const st_flow_info *key, Fn fn)
{
    if (!key)
        return false;
    if (is_v6(key)) {
        auto *el = s_p_flow_tbl6 ? static_cast<st_flow_info *>(hashmap_get(s_p_flow_tbl6, key)) : nullptr;
        if (el)
            fn(*el);
        return el != nullptr;
    }
    auto *el = s_p_flow_tbl ? static_cast<flow_rec4 *>(hashmap_get(s_p_flow_tbl, key)) : nullptr;
    if (el)
        fn(*el);
    return el != nullptr;
}

// A whole record from a stored element.
void copy_out(const st_flow_info &el, st_flow_info *out)
{
    *out = el;
}

void copy_out(const flow_rec4 &el, st_flow_info *out)
{
    memcpy(out, &el, sizeof(el));
    memset(reinterpret_cast<uint8_t *>(out) + sizeof(el), 0, sizeof(st_flow_info) - sizeof(el));
}

hashmap *new_table(bool v6, uint64_t seed0, uint64_t seed1)
{
    return v6 ? hashmap_new(sizeof(st_flow_info), FLOW_TABLE_CAP, seed0, seed1, flow_hash6, flow_compare6, nullptr,
                            nullptr)
              : hashmap_new(sizeof(flow_rec4), FLOW_TABLE_CAP, seed0, seed1, flow_hash4, flow_compare4, nullptr,
                            nullptr);
}

// One scan of one table: idle flows deleted, a flooded table cleared.
template <class E>
void scan_table(hashmap *t, uint32_t now)
{
    if (!t)
        return;
    if (hashmap_count(t) > FLOW_CLEAR_ABOVE) {
        // A flood of new flows: start over rather than walk and grow.
        hashmap_clear(t, false);
        return;
    }
    size_t collected = 0;
    size_t pos = 0;
    void *item = nullptr;
    while (collected < FLOW_SCAN_MAX_DELETE && hashmap_iter(t, &pos, &item)) {
        const auto *rec = static_cast<const E *>(item);
        bool open_tcp = rec->proto == 6 && !(rec->flag & (FLOW_FLAG_FIN | FLOW_FLAG_RST));
        uint32_t limit = open_tcp ? FLOW_IDLE_TCP : FLOW_IDLE_OTHER;
        if (static_cast<uint32_t>(now - rec->last_tm) > limit)
            key_bytes(rec, s_p_scan_keys[collected++].data());
    }
    st_flow_info key{};
    for (size_t i = 0; i < collected; ++i) {
        key_record(s_p_scan_keys[i].data(), &key);
        hashmap_delete(t, &key);
    }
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
    uint64_t seeds[4] = {0, 0, 0, 0};
    if (gen_rand_info(seeds, sizeof(seeds)) != 0)
        return -1;
    auto *keys = new (std::nothrow) flow_key[FLOW_SCAN_MAX_DELETE];
    if (!keys)
        return -1;
    s_p_flow_tbl = new_table(false, seeds[0], seeds[1]);
    s_p_flow_tbl6 = new_table(true, seeds[2], seeds[3]);
    if (!s_p_flow_tbl || !s_p_flow_tbl6) {
        if (s_p_flow_tbl)
            hashmap_free(s_p_flow_tbl);
        if (s_p_flow_tbl6)
            hashmap_free(s_p_flow_tbl6);
        s_p_flow_tbl = s_p_flow_tbl6 = nullptr;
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
    if (s_p_flow_tbl6)
        hashmap_free(s_p_flow_tbl6);
    s_p_flow_tbl = nullptr;
    s_p_flow_tbl6 = nullptr;
    delete[] s_p_scan_keys;
    s_p_scan_keys = nullptr;
}

namespace {

// The TCP or UDP ports of a flow key from the transport header's first
// four bytes, oriented like the addresses.
int take_ports(st_wire_reader l4, int inbound, st_flow_info *rec)
{
    uint16_t src = 0, dst = 0;
    if (wire_be16(&l4, 0, &src) != 0 || wire_be16(&l4, 2, &dst) != 0)
        return -1;
    rec->local_port = inbound ? dst : src;
    rec->remote_port = inbound ? src : dst;
    return 0;
}

} // namespace

int ip_core_make_key6(const void *packet, const st_ip6_view *v6, int inbound, st_flow_info *rec)
{
    if (!packet || !v6 || !rec)
        return -1;
    flow_clear(rec);
    rec->family = FLOW_FAMILY_V6;
    rec->proto = v6->proto;
    memcpy(rec->local6, inbound ? v6->dst : v6->src, FLOW_ADDR6_LEN);
    memcpy(rec->remote6, inbound ? v6->src : v6->dst, FLOW_ADDR6_LEN);
    if (inbound)
        rec->flag = FLOW_FLAG_INBOUND;
    if (!v6->l4_ok)
        return -1;
    if (v6->proto == IP_PROTO_TCP || v6->proto == IP_PROTO_UDP)
        return take_ports(ip6_view_payload(packet, v6), inbound, rec);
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
    flow_clear(rec);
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
    if ((v.proto == IP_PROTO_TCP || v.proto == IP_PROTO_UDP) && !ip_view_is_later_fragment(&v))
        return take_ports(ip_view_payload(packet, &v), inbound, rec);
    return 0;
}

int hash_find(const st_flow_info *key, st_flow_info *out)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    uint32_t now = zut_get_cur_timestamp();
    bool found = with_stored(key, [&](auto &rec) {
        rec.last_tm = now;
        if (out)
            copy_out(rec, out);
    });
    return found ? 0 : -1;
}

int hash_add(st_flow_info *record)
{
    if (!record)
        return -1;
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    hashmap *t = is_v6(record) ? s_p_flow_tbl6 : s_p_flow_tbl;
    if (!t)
        return -1;
    // Stamped before it becomes visible, so the ageing thread never sees a
    // record that looks idle since 1970.
    uint32_t now = zut_get_cur_timestamp();
    record->last_tm = now;
    record->rule_tm = now;
    // The IPv4 table takes the record's first bytes, up to its family.
    hashmap_set(t, record);
    if (hashmap_oom(t))
        return -1;
    return 0;
}

void hash_del(const st_flow_info *key)
{
    if (!key)
        return;
    hashmap *t = is_v6(key) ? s_p_flow_tbl6 : s_p_flow_tbl;
    if (t)
        hashmap_delete(t, key);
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
    bool found = with_stored(key, [&](auto &rec) {
        // fn sees a whole record; what it changed goes back.
        st_flow_info whole;
        copy_out(rec, &whole);
        if (fn)
            fn(&whole, arg);
        memcpy(&rec, &whole, sizeof(rec));
        if (out)
            *out = whole;
    });
    return found ? 0 : -1;
}

int hash_count_packet(const st_flow_info *key, int inbound, uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    bool found = with_stored(key, [&](auto &rec) {
        if (inbound) {
            rec.in_packets += 1;
            rec.in_bytes += bytes;
        } else {
            rec.out_packets += 1;
            rec.out_bytes += bytes;
        }
    });
    return found ? 0 : -1;
}

int hash_set_flags(const st_flow_info *key, uint8_t bits, st_flow_info *out)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    int before = -1;
    with_stored(key, [&](auto &rec) {
        before = rec.flag;
        rec.flag = static_cast<uint8_t>(rec.flag | bits);
        if (out)
            copy_out(rec, out);
    });
    return before;
}

int hash_set_state(const st_flow_info *key, uint8_t mask, uint8_t bits, const uint64_t *dev_id,
                   int touch_rule_tm)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    uint32_t now = zut_get_cur_timestamp();
    bool found = with_stored(key, [&](auto &rec) {
        rec.state = static_cast<uint8_t>((rec.state & ~mask) | (bits & mask));
        if (dev_id)
            rec.dev_id = *dev_id;
        if (touch_rule_tm)
            rec.rule_tm = now;
    });
    return found ? 0 : -1;
}

int hash_store_verdict(const st_flow_info *evaluated)
{
    if (!evaluated)
        return -1;
    constexpr uint8_t mask = FLOW_SRC_MASK | FLOW_STATE_DROP;
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    uint32_t now = zut_get_cur_timestamp();
    bool found = with_stored(evaluated, [&](auto &rec) {
        rec.state = static_cast<uint8_t>((rec.state & ~mask) | (evaluated->state & mask));
        rec.rule_id = evaluated->rule_id;
        rec.rule_tm = now;
    });
    return found ? 0 : -1;
}

size_t ip_core_flow_count(void)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    return (s_p_flow_tbl ? hashmap_count(s_p_flow_tbl) : 0) + (s_p_flow_tbl6 ? hashmap_count(s_p_flow_tbl6) : 0);
}

void ip_hash_scan(void)
{
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    uint32_t now = zut_get_cur_timestamp();
    // Each family's table on its own: a flood of one clears only its own.
    scan_table<flow_rec4>(s_p_flow_tbl, now);
    scan_table<st_flow_info>(s_p_flow_tbl6, now);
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
    uint32_t dev = FLOW_NO_DEVICE;
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    with_stored(&key, [&](auto &rec) { dev = static_cast<uint32_t>(rec.dev_id); });
    return dev;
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
    uint32_t dev = FLOW_NO_DEVICE;
    std::lock_guard<std::mutex> lock(s_flow_mutex);
    with_stored(&key, [&](auto &rec) { dev = static_cast<uint32_t>(rec.dev_id); });
    return dev;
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
