#include "server_key_pool.h"

#include "auth_lib.h"
#include "dev_log.h"
#include "server_restart.h"
#include "server_rule.h"
#include "spa_wire.h"
#include "zut.h"
#include "zut_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

constexpr int k_cipher_max = SRV_KEY_PLAIN_MAX + 16;

using pool_t = std::array<st_key_pool_entry, KEY_POOL_ENTRIES>;
static_assert(sizeof(pool_t) == KEY_POOL_SIZE, "pool is 6144 bytes");

constexpr uint32_t k_ids = SRV_MAX_DEVICES;

// What the verifier keeps per device: for every slot the hash state after
// device id and the device's key (spa_token_hash_prefix), of the current
// and of the previous key. 1 KB a device, 3 MB for every id.
struct dev_row {
    uint32_t cur[KEY_POOL_ENTRIES];
    uint32_t prev[KEY_POOL_ENTRIES];
};

// Readers (packet thread, online service) take it shared; the refresh pass,
// loading and device changes take it exclusively, so nobody sees half a
// key or a pool that does not match the device rows.
std::shared_mutex s_pool_mu;
pool_t s_pool{};
pool_t s_prev{};
// Generation of each slot's current key: one more at every refresh of the
// slot; the previous key's is one less.
std::array<uint32_t, KEY_POOL_ENTRIES> s_gen{};
// Slots whose current / previous key is filled (an all-zero key never
// verifies).
std::array<uint8_t, KEY_POOL_ENTRIES> s_cur_ok{};
std::array<uint8_t, KEY_POOL_ENTRIES> s_prev_ok{};
// Devices with keys: their fingerprint (the derivation input besides the
// id, so an id given to another device never inherits the keys of the one
// deleted before) and their rows. Untouched rows cost no memory.
dev_row s_rows[k_ids];
char s_finger[k_ids][SRV_KEY_FINGER_LEN];
uint8_t s_has[k_ids];
// Orders refresh passes, saves, loads and device changes: the only writers
// of everything above, so a holder reads it without the pool lock.
std::mutex s_update_mu;
// A refreshed pool that did not reach the disk; the next pass tries again.
bool s_unsaved = false;

// Wipes key material when it goes out of scope.
template <class T>
struct wiped {
    T v{};
    ~wiped() { explicit_bzero(&v, sizeof(v)); }
};

const uint8_t *control_key() { return zut_keys_get()->control_key; }

// zut_is_all_zero gives 0 for all zero.
bool filled(const uint8_t *key) { return zut_is_all_zero(key, KEY_POOL_KEY_LEN) != 0; }

EVP_MAC *hmac()
{
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// One MAC context for a run of derivations.
struct deriver {
    EVP_MAC_CTX *ctx = nullptr;
    deriver()
    {
        if (EVP_MAC *m = hmac())
            ctx = EVP_MAC_CTX_new(m);
    }
    ~deriver() { EVP_MAC_CTX_free(ctx); }
    deriver(const deriver &) = delete;
    deriver &operator=(const deriver &) = delete;

    // HMAC-SHA-256 keyed with the pool key over a label, the device id
    // (little-endian) and its fingerprint, cut to the 24-byte key size.
    bool derive(const uint8_t pool_key[KEY_POOL_KEY_LEN], uint64_t dev_id, const char *finger,
                uint8_t out[KEY_POOL_KEY_LEN])
    {
        static const char label[] = "voderiv device token key";
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        uint8_t id[8];
        for (int i = 0; i < 8; ++i)
            id[i] = static_cast<uint8_t>(dev_id >> (8 * i));
        wiped<std::array<uint8_t, EVP_MAX_MD_SIZE>> mac;
        size_t len = 0;
        if (!ctx || EVP_MAC_init(ctx, pool_key, KEY_POOL_KEY_LEN, params) != 1 ||
            EVP_MAC_update(ctx, reinterpret_cast<const uint8_t *>(label), sizeof(label) - 1) != 1 ||
            EVP_MAC_update(ctx, id, sizeof(id)) != 1 ||
            EVP_MAC_update(ctx, reinterpret_cast<const uint8_t *>(finger), SRV_KEY_FINGER_LEN) != 1 ||
            EVP_MAC_final(ctx, mac.v.data(), &len, mac.v.size()) != 1 || len < KEY_POOL_KEY_LEN)
            return false;
        memcpy(out, mac.v.data(), KEY_POOL_KEY_LEN);
        return true;
    }

    // The verifier's state for the device's key of pool_key (0 for an
    // unfilled key, which never verifies).
    bool prefix(const uint8_t pool_key[KEY_POOL_KEY_LEN], uint32_t dev_id, const char *finger, uint32_t *out)
    {
        *out = 0;
        if (!filled(pool_key))
            return true;
        wiped<std::array<uint8_t, KEY_POOL_KEY_LEN>> key;
        if (!derive(pool_key, dev_id, finger, key.v.data()))
            return false;
        *out = spa_token_hash_prefix(dev_id, key.v.data());
        return true;
    }
};

// A device's whole row from pool and prev (slot 0 stays 0: the control
// key is no device's). Caller holds s_update_mu.
bool build_row(deriver &d, const pool_t &pool, const pool_t &prev, uint32_t id, const char *finger, dev_row *row)
{
    *row = dev_row{};
    for (uint32_t i = 1; i < KEY_POOL_ENTRIES; ++i) {
        if (!d.prefix(pool[i].key, id, finger, &row->cur[i]) || !d.prefix(prev[i].key, id, finger, &row->prev[i]))
            return false;
    }
    return true;
}

void note_filled(const pool_t &pool, const pool_t &prev)
{
    for (uint32_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
        s_cur_ok[i] = i != 0 && filled(pool[i].key);
        s_prev_ok[i] = i != 0 && filled(prev[i].key);
    }
}

int save_locked()
{
    wiped<pool_t> pool;
    {
        std::shared_lock<std::shared_mutex> g(s_pool_mu);
        pool.v = s_pool;
    }
    wiped<std::array<uint8_t, KEY_POOL_SIZE>> plain;
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i)
        key_pool_entry_write(plain.v.data(), plain.v.size(), i, &pool.v[i]);
    wiped<std::array<uint8_t, KEY_POOL_SIZE + 16>> cipher;
    int len = 0;
    if (gen_aes_encrypt(plain.v.data(), KEY_POOL_SIZE,
                        zut_keys_get()->storage_key, cipher.v.data(), static_cast<int>(cipher.v.size()),
                        &len) != 0) {
        dev_log_err(LOG_CODE_ERROR, "key pool: encryption failed, not saved");
        s_unsaved = true;
        return -1;
    }
    struct edit_arg {
        const uint8_t *data;
        uint32_t len;
    } arg{cipher.v.data(), static_cast<uint32_t>(len)};
    auto edit = [](st_srv_restart_image *image, int, void *p) -> int {
        auto *a = static_cast<edit_arg *>(p);
        return server_restart_set_key_cipher(image, a->data, a->len);
    };
    if (server_restart_update(edit, &arg) != 0) {
        dev_log_err(LOG_CODE_ERROR, "key pool: restart image not written");
        s_unsaved = true;
        return -1;
    }
    s_unsaved = false;
    return 0;
}

} // namespace

extern "C" {

int server_rule_key_init(void)
{
    std::lock_guard<std::mutex> u(s_update_mu);
    std::unique_lock<std::shared_mutex> g(s_pool_mu);
    explicit_bzero(s_pool.data(), sizeof(s_pool));
    explicit_bzero(s_prev.data(), sizeof(s_prev));
    // A controller takes the rows of every id now, so that its resident
    // size holds them from the start; elsewhere only rows in use are
    // cleared (the others are zero), and the memory is never touched.
    if (zut_sys_is_server_type()) {
        explicit_bzero(s_rows, sizeof(s_rows));
    } else {
        for (uint32_t id = 0; id < k_ids; ++id)
            if (s_has[id])
                explicit_bzero(&s_rows[id], sizeof(dev_row));
    }
    memset(s_finger, 0, sizeof(s_finger));
    memset(s_has, 0, sizeof(s_has));
    s_gen.fill(0);
    s_cur_ok.fill(0);
    s_prev_ok.fill(0);
    s_unsaved = false;
    return 0;
}

int server_rule_key_get_own_buf(void *out, size_t capacity)
{
    if (!out || capacity < KEY_POOL_SIZE)
        return -1;
    std::shared_lock<std::shared_mutex> g(s_pool_mu);
    memcpy(out, s_pool.data(), KEY_POOL_SIZE);
    return 0;
}

int server_rule_key_get_dev_key_buf(uint64_t dev_id, const char *finger, void *out, size_t capacity)
{
    if (!out || !finger || capacity < KEY_POOL_SIZE || dev_id == 0 || dev_id >= k_ids)
        return -1;
    wiped<pool_t> pool;
    {
        std::shared_lock<std::shared_mutex> g(s_pool_mu);
        pool.v = s_pool;
    }
    deriver d;
    wiped<std::array<uint8_t, KEY_POOL_KEY_LEN>> key;
    for (uint32_t i = 1; i < KEY_POOL_ENTRIES; ++i) {
        st_key_pool_entry &e = pool.v[i];
        if (!filled(e.key))
            continue;
        if (!d.derive(e.key, dev_id, finger, key.v.data()))
            return -1;
        memcpy(e.key, key.v.data(), KEY_POOL_KEY_LEN);
    }
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i)
        key_pool_entry_write(out, capacity, i, &pool.v[i]);
    return 0;
}

int server_rule_key_get_id_key_buf(uint32_t dev_id, void *out, size_t capacity)
{
    char finger[SRV_KEY_FINGER_LEN];
    {
        std::lock_guard<std::mutex> u(s_update_mu);
        if (dev_id == 0 || dev_id >= k_ids || !s_has[dev_id])
            return -1;
        memcpy(finger, s_finger[dev_id], sizeof(finger));
    }
    return server_rule_key_get_dev_key_buf(dev_id, finger, out, capacity);
}

int server_rule_key_set_device(uint32_t dev_id, const char *finger)
{
    if (dev_id == 0 || dev_id >= k_ids)
        return -1;
    std::lock_guard<std::mutex> u(s_update_mu);
    if (!finger) {
        if (!s_has[dev_id])
            return 0;
        std::unique_lock<std::shared_mutex> g(s_pool_mu);
        s_has[dev_id] = 0;
        memset(s_finger[dev_id], 0, SRV_KEY_FINGER_LEN);
        explicit_bzero(&s_rows[dev_id], sizeof(dev_row));
        return 0;
    }
    if (s_has[dev_id] && memcmp(s_finger[dev_id], finger, SRV_KEY_FINGER_LEN) == 0)
        return 0;
    // Derived aside: the packet threads wait only for the copy.
    auto row = std::make_unique<wiped<dev_row>>();
    deriver d;
    if (!build_row(d, s_pool, s_prev, dev_id, finger, &row->v)) {
        dev_log_err(LOG_CODE_ERROR, "key pool: keys of device %u not derived", static_cast<unsigned>(dev_id));
        std::unique_lock<std::shared_mutex> g(s_pool_mu);
        s_has[dev_id] = 0;
        explicit_bzero(&s_rows[dev_id], sizeof(dev_row));
        return -1;
    }
    std::unique_lock<std::shared_mutex> g(s_pool_mu);
    s_rows[dev_id] = row->v;
    memcpy(s_finger[dev_id], finger, SRV_KEY_FINGER_LEN);
    s_has[dev_id] = 1;
    return 0;
}

int server_rule_key_get_token(uint32_t slot, uint8_t *cur, uint8_t *prev, int *len)
{
    if (slot >= KEY_POOL_ENTRIES || !cur || !len)
        return -1;
    if (slot == 0) {
        memcpy(cur, control_key(), KEY_POOL_KEY_LEN);
    } else {
        if (!prev)
            return -1;
        std::shared_lock<std::shared_mutex> g(s_pool_mu);
        memcpy(cur, s_pool[slot].key, KEY_POOL_KEY_LEN);
        memcpy(prev, s_prev[slot].key, KEY_POOL_KEY_LEN);
    }
    *len = KEY_POOL_KEY_LEN;
    return 0;
}

int server_rule_key_pool_update(void)
{
    std::lock_guard<std::mutex> u(s_update_mu);
    // Drawn before taking the pool lock; only slots that refresh use theirs.
    wiped<std::array<uint8_t, KEY_POOL_ENTRIES * KEY_POOL_KEY_LEN>> fresh;
    if (gen_rand_info(fresh.v.data(), static_cast<int>(fresh.v.size())) != 0) {
        dev_log_err(LOG_CODE_ERROR, "key pool: no random bytes, refresh skipped");
        return -1;
    }
    const uint32_t now = zut_get_cur_timestamp();
    const uint8_t *ctrl = control_key();
    // The new pool is made aside (this thread is the only writer), the
    // devices' keys of the refreshed slots derived from it, and both put in
    // at once.
    auto pool = std::make_unique<wiped<pool_t>>();
    auto prev = std::make_unique<wiped<pool_t>>();
    pool->v = s_pool;
    prev->v = s_prev;
    for (st_key_pool_entry &e : pool->v) {
        if (e.flags & SRV_KEY_FLAG_LOADED)
            e.flags = static_cast<uint8_t>((e.flags | SRV_KEY_FLAG_FRESH) & ~SRV_KEY_FLAG_LOADED);
    }
    st_key_pool_entry &zero = pool->v[0];
    if (memcmp(zero.key, ctrl, KEY_POOL_KEY_LEN) != 0) {
        memcpy(zero.key, ctrl, KEY_POOL_KEY_LEN);
        zero.expiry = -1;
        zero.key_len = KEY_POOL_KEY_LEN;
        zero.slot = 0;
        zero.use_count = 0;
        zero.flags |= SRV_KEY_FLAG_FRESH;
    }
    std::vector<uint32_t> refreshed;
    std::vector<uint8_t> had_prev; // the old key became the previous one
    for (uint32_t i = 1; i < KEY_POOL_ENTRIES; ++i) {
        st_key_pool_entry &e = pool->v[i];
        // Wrapping difference: right across the 32-bit clock's sign change.
        int32_t left = static_cast<int32_t>(static_cast<uint32_t>(e.expiry) - now);
        bool never = e.expiry == 0;
        if (!never && left > SRV_KEY_REFRESH_AHEAD && e.use_count <= SRV_KEY_MAX_USES)
            continue;
        if (never)
            e.row = 0;
        else
            prev->v[i] = e;
        e.slot = static_cast<uint16_t>(i);
        e.expiry = static_cast<int32_t>(now + i * SRV_KEY_LIFE_PER_SLOT + SRV_KEY_LIFE_BASE);
        memcpy(e.key, fresh.v.data() + i * KEY_POOL_KEY_LEN, KEY_POOL_KEY_LEN);
        e.key_len = KEY_POOL_KEY_LEN;
        e.use_count = 0;
        e.flags |= SRV_KEY_FLAG_FRESH;
        refreshed.push_back(i);
        had_prev.push_back(never ? 0 : 1);
    }
    // The refreshed slots' new keys of every device with keys, column by
    // column (k_ids words each).
    std::vector<uint32_t> cols(refreshed.size() * k_ids, 0);
    deriver d;
    bool derived = true;
    for (size_t n = 0; n < refreshed.size() && derived; ++n) {
        const uint8_t *key = pool->v[refreshed[n]].key;
        for (uint32_t id = 1; id < k_ids && derived; ++id) {
            if (s_has[id])
                derived = d.prefix(key, id, s_finger[id], &cols[n * k_ids + id]);
        }
    }
    if (!derived) {
        explicit_bzero(cols.data(), cols.size() * sizeof(uint32_t)); // not empty: a derivation ran
        dev_log_err(LOG_CODE_ERROR, "key pool: device keys not derived, refresh skipped");
        return -1;
    }
    {
        std::unique_lock<std::shared_mutex> g(s_pool_mu);
        s_pool = pool->v;
        s_prev = prev->v;
        for (size_t n = 0; n < refreshed.size(); ++n) {
            uint32_t slot = refreshed[n];
            ++s_gen[slot];
            for (uint32_t id = 1; id < k_ids; ++id) {
                if (!s_has[id])
                    continue;
                dev_row &row = s_rows[id];
                if (had_prev[n])
                    row.prev[slot] = row.cur[slot];
                row.cur[slot] = cols[n * k_ids + id];
            }
        }
        note_filled(s_pool, s_prev);
    }
    if (!cols.empty())
        explicit_bzero(cols.data(), cols.size() * sizeof(uint32_t));
    if (!refreshed.empty() || s_unsaved)
        return save_locked();
    return 0;
}

int server_rule_key_save_to_disk(void)
{
    std::lock_guard<std::mutex> u(s_update_mu);
    return save_locked();
}

int server_rule_key_load_from_image(const st_srv_restart_image *image)
{
    const uint8_t *cipher = nullptr;
    uint32_t cipher_len = 0;
    if (server_restart_get_key_cipher(image, &cipher, &cipher_len) != 0 || cipher_len > k_cipher_max) {
        dev_log_err(LOG_CODE_ERROR, "key pool: restart image holds no usable pool");
        return -1;
    }
    std::vector<uint8_t> plain(cipher_len);
    int len = static_cast<int>(plain.size());
    int r = gen_aes_decrypt(cipher, static_cast<int>(cipher_len), zut_keys_get()->storage_key, plain.data(), &len);
    // Entries are taken only from a whole pool of exactly 128 entries.
    bool ok = r == 0 && len == KEY_POOL_SIZE;
    wiped<pool_t> taken;
    for (size_t i = 0; ok && i < KEY_POOL_ENTRIES; ++i) {
        st_key_pool_entry &e = taken.v[i];
        ok = key_pool_entry_parse(plain.data(), static_cast<size_t>(len), i, &e) == 0;
        e.flags = static_cast<uint8_t>((e.flags | SRV_KEY_FLAG_LOADED) & ~(SRV_KEY_FLAG_FRESH | SRV_KEY_FLAG_BIT0));
    }
    if (ok) {
        std::lock_guard<std::mutex> u(s_update_mu);
        // Every device's keys again, aside, from the pool taken.
        std::vector<uint32_t> ids;
        for (uint32_t id = 1; id < k_ids; ++id)
            if (s_has[id])
                ids.push_back(id);
        std::vector<dev_row> rows(ids.size());
        deriver d;
        for (size_t n = 0; n < ids.size() && ok; ++n)
            ok = build_row(d, taken.v, s_prev, ids[n], s_finger[ids[n]], &rows[n]);
        if (ok) {
            std::unique_lock<std::shared_mutex> g(s_pool_mu);
            s_pool = taken.v;
            for (size_t n = 0; n < ids.size(); ++n)
                s_rows[ids[n]] = rows[n];
            // Keys of before count as new ones: nothing remembered of
            // tokens under the old generations can match them.
            for (uint32_t &gen : s_gen)
                gen += 2;
            note_filled(s_pool, s_prev);
        }
        if (!rows.empty())
            explicit_bzero(rows.data(), rows.size() * sizeof(dev_row));
    }
    explicit_bzero(plain.data(), plain.size());
    if (!ok) {
        dev_log_err(LOG_CODE_ERROR, "key pool: restart image pool refused (%s)",
                    r != 0 ? "does not decrypt" : "wrong size");
        return -1;
    }
    return 0;
}

int server_rule_key_load_from_disk(void)
{
    std::unique_ptr<st_srv_restart_image, decltype(&free)> image(server_restart_read_to_mem(), &free);
    if (!image)
        return -1;
    return server_rule_key_load_from_image(image.get());
}

int server_rule_key_verify(uint32_t kind, uint64_t dev_id, uint32_t key_slot, uint32_t nonce, uint32_t hash,
                           st_srv_key_match *match)
{
    if (kind != SRV_TOKEN_MAGIC)
        return -1;
    if (dev_id == SRV_CTRL_DEV_ID) {
        // The control key is for the control identity alone.
        if (!filled(control_key()) ||
            spa_token_hash(dev_id, control_key(), reinterpret_cast<const uint8_t *>(&nonce)) != hash)
            return -1;
        if (match)
            *match = st_srv_key_match{0, 0, 0};
        return 0;
    }
    if (key_slot == 0 || key_slot >= KEY_POOL_ENTRIES || dev_id == 0 || dev_id >= k_ids)
        return -1;
    const auto id = static_cast<uint32_t>(dev_id);
    uint32_t cur = 0, prev = 0, gen = 0;
    bool cur_ok = false, prev_ok = false;
    {
        std::shared_lock<std::shared_mutex> g(s_pool_mu);
        if (!s_has[id])
            return -1; // no device, or one that lost its keys
        cur = s_rows[id].cur[key_slot];
        prev = s_rows[id].prev[key_slot];
        cur_ok = s_cur_ok[key_slot] != 0;
        prev_ok = s_prev_ok[key_slot] != 0;
        gen = s_gen[key_slot];
    }
    uint32_t key_gen;
    if (cur_ok && spa_token_hash_finish(cur, nonce) == hash)
        key_gen = gen;
    else if (prev_ok && spa_token_hash_finish(prev, nonce) == hash)
        key_gen = gen - 1;
    else
        return -1;
    if (match)
        *match = st_srv_key_match{key_slot, key_gen, gen};
    return 0;
}

int server_rule_check_auth_info(uint32_t kind, uint64_t dev_id, uint32_t key_slot, uint32_t nonce, uint32_t hash)
{
    return server_rule_key_verify(kind, dev_id, key_slot, nonce, hash, nullptr);
}

int server_gen_24bytes_key(uint8_t *out, int capacity, int *len)
{
    if (!out || !len || capacity < KEY_POOL_KEY_LEN)
        return -1;
    if (gen_rand_info(out, KEY_POOL_KEY_LEN) != 0)
        return -1;
    *len = KEY_POOL_KEY_LEN;
    return 0;
}

} // extern "C"
