#include "server_key_pool.h"

#include "auth_lib.h"
#include "dev_log.h"
#include "server_restart.h"
#include "spa_wire.h"
#include "zut.h"
#include "zut_keys.h"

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

// Readers (packet thread, online service) take it shared; the refresh pass
// and loading take it exclusively, so nobody sees half a key.
std::shared_mutex s_pool_mu;
pool_t s_pool{};
pool_t s_prev{};
// Orders refresh passes, saves and loads, so an older pool is never saved
// over a newer one.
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
    s_unsaved = false;
    return 0;
}

int server_rule_key_get_key_buf(void *out, size_t capacity)
{
    if (!out || capacity < KEY_POOL_SIZE)
        return -1;
    std::shared_lock<std::shared_mutex> g(s_pool_mu);
    memcpy(out, s_pool.data(), KEY_POOL_SIZE);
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
    bool refreshed = false;
    {
        std::unique_lock<std::shared_mutex> g(s_pool_mu);
        for (st_key_pool_entry &e : s_pool) {
            if (e.flags & SRV_KEY_FLAG_LOADED)
                e.flags = static_cast<uint8_t>((e.flags | SRV_KEY_FLAG_FRESH) & ~SRV_KEY_FLAG_LOADED);
        }
        st_key_pool_entry &zero = s_pool[0];
        if (memcmp(zero.key, ctrl, KEY_POOL_KEY_LEN) != 0) {
            memcpy(zero.key, ctrl, KEY_POOL_KEY_LEN);
            zero.expiry = -1;
            zero.key_len = KEY_POOL_KEY_LEN;
            zero.slot = 0;
            zero.use_count = 0;
            zero.flags |= SRV_KEY_FLAG_FRESH;
        }
        for (uint32_t i = 1; i < KEY_POOL_ENTRIES; ++i) {
            st_key_pool_entry &e = s_pool[i];
            // Wrapping difference: right across the 32-bit clock's sign change.
            int32_t left = static_cast<int32_t>(static_cast<uint32_t>(e.expiry) - now);
            bool never = e.expiry == 0;
            if (!never && left > SRV_KEY_REFRESH_AHEAD && e.use_count <= SRV_KEY_MAX_USES)
                continue;
            if (never)
                e.row = 0;
            else
                s_prev[i] = e;
            e.slot = static_cast<uint16_t>(i);
            e.expiry = static_cast<int32_t>(now + i * SRV_KEY_LIFE_PER_SLOT + SRV_KEY_LIFE_BASE);
            memcpy(e.key, fresh.v.data() + i * KEY_POOL_KEY_LEN, KEY_POOL_KEY_LEN);
            e.key_len = KEY_POOL_KEY_LEN;
            e.use_count = 0;
            e.flags |= SRV_KEY_FLAG_FRESH;
            refreshed = true;
        }
    }
    if (refreshed || s_unsaved)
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
        std::unique_lock<std::shared_mutex> g(s_pool_mu);
        s_pool = taken.v;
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

int server_rule_check_auth_info(uint32_t kind, uint64_t dev_id, uint32_t key_slot, uint32_t nonce, uint32_t hash)
{
    if (kind != SRV_TOKEN_MAGIC)
        return -1;
    wiped<uint8_t[2][KEY_POOL_KEY_LEN]> keys;
    if (dev_id == SRV_CTRL_DEV_ID) {
        // The control key is for the control identity alone.
        memcpy(keys.v[0], control_key(), KEY_POOL_KEY_LEN);
    } else {
        if (key_slot == 0 || key_slot >= KEY_POOL_ENTRIES)
            return -1;
        std::shared_lock<std::shared_mutex> g(s_pool_mu);
        memcpy(keys.v[0], s_pool[key_slot].key, KEY_POOL_KEY_LEN);
        memcpy(keys.v[1], s_prev[key_slot].key, KEY_POOL_KEY_LEN);
    }
    for (const auto &key : keys.v) {
        if (zut_is_all_zero(key, KEY_POOL_KEY_LEN) == 0) // an unfilled slot
            return -1;
        if (spa_token_hash(dev_id, key, reinterpret_cast<const uint8_t *>(&nonce)) == hash)
            return 0;
    }
    return -1;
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
