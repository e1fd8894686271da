/*
 * Keeps three things for each center slot: a 128-entry token key pool, this device's id there, and
 * a generation number. Two maps point from a center's address to its slot, one for IPv4 and one
 * for IPv6, and there is one registration target of either family. cli_init creates the maps and
 * pools. An exchange with a center reads cli_center_gen before it starts and passes that number to
 * cli_install_center or cli_install_center6, which install nothing once cli_reset_a_center has
 * bumped it. The maps, the pools (with the receive buffer) and the target each have their own
 * mutex, and no function here holds two at once.
 */
#include "agent_token_store.h"

#include "auth_lib.h"
#include "dev_log.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "gen_rand.h"
#include "hashmap.h"
#include "zut.h"
#include "zut_i18n.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Both maps are created with these two seeds in cli_init.
constexpr uint64_t k_map_seed0 = 0x1234;
constexpr uint64_t k_map_seed1 = 0xABCD;

using center_pool = st_key_pool_entry[KEY_POOL_ENTRIES];

std::mutex s_map_mutex;
hashmap *s_p_center_map = nullptr; // guarded by s_map_mutex

std::mutex s_pool_mutex;
center_pool *s_p_key_pools = nullptr; // CLI_MAX_CENTERS pools, guarded by s_pool_mutex
uint8_t *s_p_pool_buf = nullptr;      // receive buffer, CLI_KEY_POOL_BUF_SIZE bytes

// An atomic, so cli_get_my_dev_id reads it without a lock. 0 means unknown, and it is what reset
// and release leave.
std::atomic<uint32_t> s_my_dev_id[CLI_MAX_CENTERS];
// Bumped before a center's slot is cleared: an exchange that began under
// an older number installs nothing.
std::atomic<uint32_t> s_center_gen[CLI_MAX_CENTERS];

std::mutex s_reg_mutex;
// The IPv4 target counts only while its addr is nonzero, and the IPv6 one only while s_reg6_set is
// true. Recording either clears the other, so at most one is live.
st_cli_reg_ip s_st_reg_ip{}; // guarded by s_reg_mutex
bool s_reg6_set = false;     // guarded by s_reg_mutex
uint8_t s_reg6_addr[16];
uint16_t s_reg6_port = 0;

// IPv6 addresses of centers, under the map mutex.
hashmap *s_p_center_map6 = nullptr;

// Hashing and comparing look only at the element's first 16 bytes, its addr. A lookup key
// therefore needs only addr filled, and dev_id, center and add_tm are the value.
uint64_t map6_hash(const void *item, uint64_t seed0, uint64_t seed1)
{
    return hashmap_sip(item, 16, seed0, seed1);
}

int map6_compare(const void *a, const void *b, void *)
{
    return memcmp(a, b, 16);
}

// Only the leading 4-byte addr is the key of the IPv4 map.
uint64_t map_hash(const void *item, uint64_t seed0, uint64_t seed1)
{
    return hashmap_sip(item, sizeof(uint32_t), seed0, seed1);
}

int map_compare(const void *a, const void *b, void *)
{
    return memcmp(a, b, sizeof(uint32_t));
}

// Deletes every element of the center from map (map mutex held). They are
// collected first and deleted in the same hold: none survives, and the
// iteration never sees a map it changed.
template <class El> void drop_center_entries(hashmap *map, int center)
{
    // A null map, as before cli_init or after cli_release, is left alone.
    if (!map)
        return;
    std::vector<El> doomed;
    size_t pos = 0;
    void *item = nullptr;
    while (hashmap_iter(map, &pos, &item)) {
        const auto *el = static_cast<const El *>(item);
        if (el->center == static_cast<uint32_t>(center))
            doomed.push_back(*el);
    }
    // The copies serve as keys for hashmap_delete, which matches on the leading address bytes
    // alone.
    for (const auto &el : doomed)
        hashmap_delete(map, &el);
}

// Valid slots are 0..63, and every exported entry point checks this before indexing the per-center
// arrays.
bool center_ok(int center)
{
    return center >= 0 && center < CLI_MAX_CENTERS;
}

// One random byte per key index.
uint8_t next_random_byte()
{
    uint8_t b = 0;
    gen_rand_pool(&b, 1);
    return b;
}

// A used center at addr whose port window [port, port + 100] holds port.
// The center table is rewritten by other threads without a lock shared
// with us: fields are read once into locals and the address text is
// copied and terminated before it is parsed.
bool center_window_match(uint32_t addr, uint16_t port)
{
    const st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys)
        return false;
    // Entry 0 of the center table is not consulted; the scan runs over 1..DEV_MAX_CENTERS-1.
    for (int i = 1; i < DEV_MAX_CENTERS; ++i) {
        const st_dev_center_info &c = sys->centers.centers[i];
        uint32_t used = c.used;
        uint32_t base = c.port;
        // base + window is computed in 32 bits, so it cannot wrap. For example, base 8000 accepts
        // ports 8000..8100, and port 8101 moves on to the next center.
        if (used != 1 || port < base || port > base + CLI_CTRL_PORT_WINDOW)
            continue;
        char text[sizeof(c.addr)];
        memcpy(text, c.addr, sizeof(text));
        text[sizeof(text) - 1] = '\0';
        uint32_t center_addr = 0;
        // Text that does not parse as an address just skips this center.
        if (zut_ip_str_to_addr(text, &center_addr) == 0 && center_addr == addr)
            return true;
    }
    return false;
}

// The same for an IPv6 address: among the center's IPv6 addresses.
bool center_window_match6(const uint8_t *addr, uint16_t port)
{
    const st_dev_sys_info *sys = dev_sys_get_info();
    if (!sys)
        return false;
    for (int i = 1; i < DEV_MAX_CENTERS; ++i) {
        const st_dev_center_info &c = sys->centers.centers[i];
        uint32_t used = c.used;
        uint32_t base = c.port;
        if (used != 1 || port < base || port > base + CLI_CTRL_PORT_WINDOW)
            continue;
        uint8_t list[DEV_CENTER_IP6_MAX][16];
        // The loop below uses only the n addresses returned, so an n of 0 or less adds no match.
        int n = dev_cli_get_center_ip6(i, list, DEV_CENTER_IP6_MAX);
        for (int k = 0; k < n; ++k)
            if (memcmp(list[k], addr, 16) == 0)
                return true;
    }
    return false;
}

// Takes the 128 entries of pool as center's (pool mutex held): the
// number of entries refused.
int take_pool(int center, const void *pool, size_t len)
{
    int refused = 0;
    center_pool &stored = s_p_key_pools[center];
    // Parses each of the 128 wire entries of pool into rx, whatever their number in the stored
    // copy.
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
        st_key_pool_entry rx;
        key_pool_entry_parse(pool, len, i, &rx);
        // The length comes from the peer: anything but 24 would make us
        // compare or hash bytes that are not a key.
        if (rx.key_len != KEY_POOL_KEY_LEN) {
            ++refused;
            continue;
        }
        st_key_pool_entry &cur = stored[i];
        // Unchanged entries are left as they are, so their use_count survives a repeated pool. A
        // changed entry is copied and gets row = center, slot = index and a zero use_count.
        bool changed = cur.expiry != rx.expiry || cur.key_len != rx.key_len ||
                       memcmp(cur.key, rx.key, KEY_POOL_KEY_LEN) != 0;
        if (!changed)
            continue;
        cur = rx;
        cur.row = static_cast<uint32_t>(center);
        cur.slot = static_cast<uint16_t>(i);
        cur.use_count = 0;
        cur.reserved1 = 0;
    }
    return refused;
}

} // namespace

extern "C" {

int key_pool_init(void)
{
    std::lock_guard<std::mutex> lock(s_pool_mutex);
    // A second call while pools exist returns 0 and keeps their contents.
    if (s_p_key_pools)
        return 0;
    // Both buffers are allocated before either is published. If one fails, unique_ptr frees the
    // other, so the two globals are both set or both null.
    std::unique_ptr<center_pool[]> pools(new (std::nothrow) center_pool[CLI_MAX_CENTERS]);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[CLI_KEY_POOL_BUF_SIZE]);
    if (!pools || !buf) {
        perror(_("初始化密钥池解密缓存失败"));
        return -1;
    }
    memset(static_cast<void *>(pools.get()), 1, sizeof(center_pool) * CLI_MAX_CENTERS);
    memset(buf.get(), 0, CLI_KEY_POOL_BUF_SIZE);
    s_p_key_pools = pools.release();
    s_p_pool_buf = buf.release();
    return 0;
}

void key_pool_release(void)
{
    std::lock_guard<std::mutex> lock(s_pool_mutex);
    // delete[] of null does nothing, so releasing twice is harmless.
    delete[] s_p_key_pools;
    delete[] s_p_pool_buf;
    s_p_key_pools = nullptr;
    s_p_pool_buf = nullptr;
}

int cli_init(void)
{
    {
        std::lock_guard<std::mutex> lock(s_map_mutex);
        // Maps that already exist are kept, so a retry after a failure creates only what is
        // missing. The lock scope closes before key_pool_init, which takes the pool mutex itself.
        if (!s_p_center_map) {
            s_p_center_map = hashmap_new(sizeof(st_cli_center_ip), CLI_MAP_CAP, k_map_seed0, k_map_seed1,
                                         map_hash, map_compare, nullptr, nullptr);
            if (!s_p_center_map)
                return -1;
        }
        if (!s_p_center_map6) {
            s_p_center_map6 = hashmap_new(sizeof(st_cli_center_ip6), CLI_MAP6_CAP, k_map_seed0, k_map_seed1,
                                          map6_hash, map6_compare, nullptr, nullptr);
            if (!s_p_center_map6)
                return -1;
        }
    }
    return key_pool_init();
}

void cli_release(void)
{
    {
        std::lock_guard<std::mutex> lock(s_map_mutex);
        if (s_p_center_map)
            hashmap_free(s_p_center_map);
        s_p_center_map = nullptr;
        if (s_p_center_map6)
            hashmap_free(s_p_center_map6);
        s_p_center_map6 = nullptr;
    }
    key_pool_release();
    // Device ids are zeroed here, but the generation numbers keep their values.
    for (auto &id : s_my_dev_id)
        id.store(0);
    cli_clear_reg_ip();
}

int cli_add_ip_to_map(uint32_t addr, uint32_t dev_id, int center)
{
    if (!center_ok(center))
        return -1;
    // The element is built before the lock is taken.
    st_cli_center_ip el{addr, dev_id, static_cast<uint32_t>(center), zut_get_cur_timestamp()};
    std::lock_guard<std::mutex> lock(s_map_mutex);
    if (!s_p_center_map)
        return -1;
    if (hashmap_get(s_p_center_map, &el))
        return 0; // the first mapping of an address stays
    hashmap_set(s_p_center_map, &el);
    // hashmap_oom tells whether the set just made failed for lack of memory.
    return hashmap_oom(s_p_center_map) ? -1 : 0;
}

int cli_find_dev_by_ip(uint32_t addr, st_cli_center_ip *out)
{
    st_cli_center_ip key{};
    // Only addr takes part in the lookup.
    key.addr = addr;
    std::lock_guard<std::mutex> lock(s_map_mutex);
    if (!s_p_center_map)
        return -1;
    const auto *el = static_cast<const st_cli_center_ip *>(hashmap_get(s_p_center_map, &key));
    if (!el)
        return -1;
    if (out)
        *out = *el;
    return 0;
}

int cli_add_ip6_to_map(const uint8_t *addr, uint32_t dev_id, int center)
{
    if (!addr || !center_ok(center))
        return -1;
    st_cli_center_ip6 el{};
    memcpy(el.addr, addr, 16);
    el.dev_id = dev_id;
    el.center = static_cast<uint32_t>(center);
    el.add_tm = zut_get_cur_timestamp();
    std::lock_guard<std::mutex> lock(s_map_mutex);
    if (!s_p_center_map6)
        return -1;
    if (hashmap_get(s_p_center_map6, &el))
        return 0; // the first mapping of an address stays
    hashmap_set(s_p_center_map6, &el);
    return hashmap_oom(s_p_center_map6) ? -1 : 0;
}

int cli_find_dev_by_ip6(const uint8_t *addr, st_cli_center_ip6 *out)
{
    if (!addr)
        return -1;
    st_cli_center_ip6 key{};
    memcpy(key.addr, addr, 16);
    std::lock_guard<std::mutex> lock(s_map_mutex);
    if (!s_p_center_map6)
        return -1;
    const auto *el = static_cast<const st_cli_center_ip6 *>(hashmap_get(s_p_center_map6, &key));
    if (!el)
        return -1;
    if (out)
        *out = *el;
    return 0;
}

size_t cli_map_count(void)
{
    std::lock_guard<std::mutex> lock(s_map_mutex);
    // A map that is absent counts as 0.
    return (s_p_center_map ? hashmap_count(s_p_center_map) : 0) +
           (s_p_center_map6 ? hashmap_count(s_p_center_map6) : 0);
}

uint8_t *cli_get_tmp_key_pool_buf(int *size)
{
    std::lock_guard<std::mutex> lock(s_pool_mutex);
    // With no buffer, the size is 0 and the caller gets null.
    if (size)
        *size = s_p_pool_buf ? CLI_KEY_POOL_BUF_SIZE : 0;
    return s_p_pool_buf;
}

int cli_update_key_pool_from(int center, const void *pool, size_t len)
{
    // take_pool reads all 128 entries, so a buffer shorter than KEY_POOL_SIZE is refused before
    // the lock is taken.
    if (!center_ok(center) || !pool || len < KEY_POOL_SIZE)
        return -1;
    int refused = 0;
    {
        std::lock_guard<std::mutex> lock(s_pool_mutex);
        if (!s_p_key_pools)
            return -1;
        refused = take_pool(center, pool, len);
    }
    // The log line is written after the pool mutex is released.
    if (refused)
        dev_log_err(LOG_CODE_ERROR, "key pool of center %d: %d entries without a 24-byte key kept their old key",
                    center, refused);
    return 0;
}

int cli_update_key_pool(int center)
{
    if (!center_ok(center))
        return -1;
    int size = 0;
    // Without pools the buffer is null with size 0, and cli_update_key_pool_from then returns -1.
    const uint8_t *buf = cli_get_tmp_key_pool_buf(&size);
    return cli_update_key_pool_from(center, buf, static_cast<size_t>(size));
}

int cli_copy_key_pool(int center, void *out, size_t cap)
{
    if (!center_ok(center) || !out || cap < KEY_POOL_SIZE)
        return -1;
    std::lock_guard<std::mutex> lock(s_pool_mutex);
    if (!s_p_key_pools)
        return -1;
    // The entries are written in wire layout, the reverse of take_pool's parse.
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i)
        key_pool_entry_write(out, cap, i, &s_p_key_pools[center][i]);
    return 0;
}

void cli_reset_a_center(int center)
{
    if (!center_ok(center))
        return;
    // The number first: an install that checks it after this sees the
    // change; one that checked it before has finished under the lock the
    // clearing below waits for.
    s_center_gen[center].fetch_add(1);
    {
        // The generation has already been bumped above. Pool bytes become 0 here, unlike the 1s
        // that key_pool_init writes, and the device id is cleared in the same hold.
        std::lock_guard<std::mutex> lock(s_pool_mutex);
        if (s_p_key_pools)
            memset(static_cast<void *>(s_p_key_pools[center]), 0, sizeof(center_pool));
        s_my_dev_id[center].store(0);
    }
    {
        // The maps are cleared in a separate hold of their own mutex, after the pool hold ends.
        std::lock_guard<std::mutex> lock(s_map_mutex);
        drop_center_entries<st_cli_center_ip>(s_p_center_map, center);
        drop_center_entries<st_cli_center_ip6>(s_p_center_map6, center);
    }
    s_my_dev_id[center].store(0);
}

uint32_t cli_center_gen(int center)
{
    // A slot outside 0..63 reads as 0.
    return center_ok(center) ? s_center_gen[center].load() : 0;
}

int cli_install_center(int center, uint32_t gen, uint32_t dev_id, const uint32_t *addrs, size_t count,
                       const void *pool, size_t pool_len)
{
    // A count of 0 with null addrs is allowed, and it empties the center's IPv4 set.
    if (!center_ok(center) || (count && !addrs) || !pool || pool_len < KEY_POOL_SIZE)
        return -1;
    {
        // The center's addresses are the answer's, and only the answer's.
        std::lock_guard<std::mutex> lock(s_map_mutex);
        // The generation is checked under the lock. For example, if gen 5 was read and a reset has
        // since made it 6, this returns -1 with nothing changed.
        if (!s_p_center_map || s_center_gen[center].load() != gen)
            return -1;
        drop_center_entries<st_cli_center_ip>(s_p_center_map, center);
        uint32_t now = zut_get_cur_timestamp();
        for (size_t i = 0; i < count; ++i) {
            // The newest answer that names an address owns it.
            st_cli_center_ip el{addrs[i], dev_id, static_cast<uint32_t>(center), now};
            hashmap_set(s_p_center_map, &el);
            // An allocation failure here returns -1 and leaves the addresses already set in the
            // map.
            if (hashmap_oom(s_p_center_map))
                return -1;
        }
    }
    int refused;
    {
        std::lock_guard<std::mutex> lock(s_pool_mutex);
        // The generation is checked again because a reset may have come between the two holds. The
        // addresses set in the first hold are then removed by that reset's own map clearing, which
        // runs after its bump.
        if (!s_p_key_pools || s_center_gen[center].load() != gen)
            return -1;
        refused = take_pool(center, pool, pool_len);
        // The id is stored in the same hold as the pool it belongs to.
        s_my_dev_id[center].store(dev_id);
    }
    if (refused)
        dev_log_err(LOG_CODE_ERROR, "key pool of center %d: %d entries without a 24-byte key kept their old key",
                    center, refused);
    return 0;
}

int cli_install_center6(int center, uint32_t gen, uint32_t dev_id, const uint8_t (*addrs)[16], size_t count)
{
    if (!center_ok(center) || (count && !addrs))
        return -1;
    std::lock_guard<std::mutex> lock(s_map_mutex);
    // The same generation rule applies as for the IPv4 set.
    if (!s_p_center_map6 || s_center_gen[center].load() != gen)
        return -1;
    drop_center_entries<st_cli_center_ip6>(s_p_center_map6, center);
    uint32_t now = zut_get_cur_timestamp();
    for (size_t i = 0; i < count; ++i) {
        st_cli_center_ip6 el{};
        memcpy(el.addr, addrs[i], 16);
        el.dev_id = dev_id;
        el.center = static_cast<uint32_t>(center);
        el.add_tm = now;
        hashmap_set(s_p_center_map6, &el);
        if (hashmap_oom(s_p_center_map6))
            return -1;
    }
    return 0;
}

int cli_set_my_dev_id(uint32_t dev_id, int center)
{
    if (!center_ok(center))
        return -1;
    s_my_dev_id[center].store(dev_id);
    return 0;
}

uint32_t cli_get_my_dev_id(int center)
{
    return center_ok(center) ? s_my_dev_id[center].load() : 0;
}

int cli_get_cur_token_key(int key_index, int center, uint8_t *out, int *len)
{
    // On entry *len is the capacity of out, and it must be at least 24.
    if (key_index < 0 || key_index >= KEY_POOL_ENTRIES || !center_ok(center) || !out || !len ||
        *len < KEY_POOL_KEY_LEN)
        return -1;
    // Index 0 of center 0 always takes the control key from zut_get_register_key, never the pool.
    // That key must be exactly 24 bytes long.
    if (key_index == 0 && center == 0) {
        int klen = 0;
        const uint8_t *key = zut_get_register_key(&klen);
        if (!key || klen != KEY_POOL_KEY_LEN)
            return -1;
        memcpy(out, key, KEY_POOL_KEY_LEN);
        *len = KEY_POOL_KEY_LEN;
        return 0;
    }
    std::lock_guard<std::mutex> lock(s_pool_mutex);
    if (!s_p_key_pools)
        return -1;
    // The stored key is copied as it is. An entry never taken still holds what init (1s) or reset
    // (0s) left there.
    memcpy(out, s_p_key_pools[center][key_index].key, KEY_POOL_KEY_LEN);
    *len = KEY_POOL_KEY_LEN;
    return 0;
}

int cli_get_auth_info(st_spa_auth_info *rec)
{
    if (!rec)
        return -1;
    // The tag is stored in network byte order.
    rec->legacy_tag = htons(SPA_LEGACY_TAG);
    rec->magic = SPA_MAGIC;
    rec->key_index = static_cast<uint8_t>(key_gen_rand_id());
    // The nonce is the caller's: a TCP sequence number of 0 is a valid
    // nonce that the controller reads back from the segment.
    uint8_t key[KEY_POOL_KEY_LEN];
    int klen = sizeof(key);
    // When ctrl is set, the record is hashed with the control key (index 0 of center 0), whatever
    // key_index was drawn. Otherwise the drawn index in rec->center's pool is used, and a center
    // outside 0..63 fails.
    int rc = rec->ctrl ? cli_get_cur_token_key(0, 0, key, &klen)
                       : cli_get_cur_token_key(rec->key_index, static_cast<int>(rec->center), key, &klen);
    if (rc != 0)
        return -1;
    rec->hash = spa_token_hash(rec->dev_id, key, rec->nonce);
    return 0;
}

int cli_check_rdns_pack(uint32_t addr, uint16_t port)
{
    {
        std::lock_guard<std::mutex> lock(s_reg_mutex);
        // A target addr of 0 means none, so address 0 never matches here.
        if (s_st_reg_ip.addr != 0 && s_st_reg_ip.addr == addr && s_st_reg_ip.port == port)
            return 1;
    }
    // The center table is read after the registration mutex is released.
    return center_window_match(addr, port) ? 1 : 0;
}

int cli_check_rdns_pack6(const uint8_t *addr, uint16_t port)
{
    if (!addr)
        return 0;
    {
        std::lock_guard<std::mutex> lock(s_reg_mutex);
        if (s_reg6_set && memcmp(s_reg6_addr, addr, 16) == 0 && s_reg6_port == port)
            return 1;
    }
    return center_window_match6(addr, port) ? 1 : 0;
}

int cli_rec_reg_ip6(const uint8_t *addr, uint16_t port)
{
    if (!addr)
        return -1;
    std::lock_guard<std::mutex> lock(s_reg_mutex);
    // The IPv4 target is cleared so that only the IPv6 one counts.
    s_st_reg_ip = st_cli_reg_ip{};
    memcpy(s_reg6_addr, addr, 16);
    s_reg6_port = port;
    s_reg6_set = true;
    return 0;
}

int cli_rec_reg_ip(uint32_t addr, uint16_t port, const char *addr_text)
{
    if (!addr_text)
        return -1;
    std::lock_guard<std::mutex> lock(s_reg_mutex);
    s_reg6_set = false;
    s_st_reg_ip = st_cli_reg_ip{};
    s_st_reg_ip.addr = addr;
    s_st_reg_ip.port = port;
    // snprintf keeps at most 15 characters plus the terminating NUL.
    snprintf(s_st_reg_ip.addr_text, sizeof(s_st_reg_ip.addr_text), "%s", addr_text);
    return 0;
}

void cli_clear_reg_ip(void)
{
    std::lock_guard<std::mutex> lock(s_reg_mutex);
    s_st_reg_ip = st_cli_reg_ip{};
    s_reg6_set = false;
}

int key_gen_rand_id(void)
{
    // For example, byte 0xC5 & 0x7F gives 69. Bytes 0x00 and 0x80 give 0, which becomes 1, so the
    // result is always in 1..127.
    int id = next_random_byte() & 0x7F;
    return id == 0 ? 1 : id;
}

const char *cli_show_core_summary(void)
{
    // Each thread has its own buffer, and the returned pointer stays valid until that thread's
    // next call.
    thread_local char s_sz_summary[64];
    const st_dev_sys_info *sys = dev_sys_get_info();
    // Without system info, the count of centers reads 0.
    int centers = sys ? static_cast<int>(sys->centers.count) : 0;
    snprintf(s_sz_summary, sizeof(s_sz_summary), "client: [ip:%d][server:%d]", static_cast<int>(cli_map_count()),
             centers);
    return s_sz_summary;
}

} // extern "C"
