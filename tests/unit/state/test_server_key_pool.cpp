/*
 * Tests the server's token key pool: slots 0..127, where slot 0 carries the control key and never
 * expires and the others carry random 24-byte keys with staggered lifetimes. The pool is refreshed
 * by server_rule_key_pool_update and saved, encrypted, into the restart image. The helpers here
 * work out on their own what an agent computes: token() hashes id, key and nonce, dev_key()
 * derives a device's slot key by HMAC-SHA-256, and verify() sends the resulting token to
 * server_rule_check_auth_info. KeyPoolTest gives each test a temp root, the system record, reset
 * keys, a clock at k_t0 and enrolled devices. server_rule_init empties the pool and the device
 * bindings, so tests that call it enrol again.
 */
#include "auth_lib.h"
#include "dev_path.h"
#include "dev_sys.h"
#include "server_key_pool.h"
#include "server_restart.h"
#include "server_rule.h"
#include "zut.h"
#include "zut_keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "temp_install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Start time for every test; lifetimes and expiries are worked out from it.
constexpr uint32_t k_t0 = 1760000000;
// The all-ones id is treated as the control identity. It is verified with the control key itself,
// at any key index, and never with a derived key.
constexpr uint64_t k_ctrl = 0xFFFFFFFFFFFFFFFFull;

// Atomic because the writer thread in VerificationDuringRefreshNeverFails moves it forward while
// the main thread reads through test_clock.
std::atomic<uint32_t> g_now{k_t0};
uint32_t test_clock() { return g_now.load(); }

using pool_t = std::array<st_key_pool_entry, KEY_POOL_ENTRIES>;

// A copy of the controller's own pool, with the raw keys before derivation.
pool_t pool()
{
    pool_t p{};
    EXPECT_EQ(server_rule_key_get_own_buf(p.data(), sizeof(p)), 0);
    return p;
}

// A token hash as an agent makes it: device id (little-endian), key, nonce.
uint32_t token(uint64_t dev, const uint8_t *key, uint32_t nonce)
{
    // 8 bytes of id, 24 of key and 4 of nonce. The id is written little-endian byte by byte; the
    // nonce is copied in host order.
    uint8_t buf[36];
    for (int i = 0; i < 8; ++i)
        buf[i] = static_cast<uint8_t>(dev >> (8 * i));
    memcpy(buf + 8, key, 24);
    memcpy(buf + 32, &nonce, 4);
    return gen_mur32_value(buf, sizeof(buf));
}

// The fingerprint the tests enrol a device with.
std::string finger_of(uint64_t id)
{
    // 32 hex digits padded with zeros; for example, id 5 gives thirty-one '0' followed by '5'.
    char text[40];
    snprintf(text, sizeof(text), "%032llx", static_cast<unsigned long long>(id));
    return std::string(text, 32);
}

// A device's key of a pool key, computed here on its own: HMAC-SHA-256
// over the label, the id (little-endian) and the fingerprint, first 24
// bytes.
std::array<uint8_t, 24> dev_key(uint64_t dev, const uint8_t *pool_key, const std::string &finger)
{
    std::string msg = "voderiv device token key";
    for (int i = 0; i < 8; ++i)
        msg.push_back(static_cast<char>(dev >> (8 * i)));
    msg += finger;
    // The SHA-256 MAC is 32 bytes, and only its first 24 become the key.
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EXPECT_NE(HMAC(EVP_sha256(), pool_key, 24, reinterpret_cast<const uint8_t *>(msg.data()), msg.size(), mac, &len),
              nullptr);
    std::array<uint8_t, 24> out{};
    memcpy(out.data(), mac, out.size());
    return out;
}

// Devices with keys in these tests: the ids the cases name and one per
// ninth slot.
const std::vector<uint32_t> &enrolled()
{
    // Besides 5, 6 and 2999, slots 1, 10, 19, ... 127 (1 + 9k) are enrolled as ids, so the
    // concurrency test can verify id n against slot n.
    static const std::vector<uint32_t> ids = [] {
        std::vector<uint32_t> v{5, 6, 2999};
        for (uint32_t slot = 1; slot < KEY_POOL_ENTRIES; slot += 9)
            v.push_back(slot);
        return v;
    }();
    return ids;
}

void enrol()
{
    for (uint32_t id : enrolled())
        ASSERT_EQ(server_rule_key_set_device(id, finger_of(id).c_str()), 0);
}

// A token of device dev made with its key of the pool key key (the control
// identity's with the key itself).
int verify(uint64_t dev, uint32_t slot, const uint8_t *key, uint32_t nonce = 0x11223344)
{
    if (dev == k_ctrl)
        return server_rule_check_auth_info(SRV_TOKEN_MAGIC, dev, slot, nonce, token(dev, key, nonce));
    auto k = dev_key(dev, key, finger_of(dev));
    return server_rule_check_auth_info(SRV_TOKEN_MAGIC, dev, slot, nonce, token(dev, k.data(), nonce));
}

// Expiry of slot i when it was filled at t.
int32_t life(uint32_t t, int i) { return static_cast<int32_t>(t + 43200 + 7200 * i); }

class KeyPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_temp_root("vr-keypool", &root_));
        // The system record brings the cross-process restart lock.
        ASSERT_TRUE(vrtest::init_sys_record());
        zut_keys_reset();
        g_now = k_t0;
        // The clock is installed before server_rule_init and the enrolment, so any time they
        // record is k_t0.
        zut_set_time_source(test_clock);
        ASSERT_EQ(server_rule_init(), 0);
        enrol();
    }
    void TearDown() override
    {
        // Clears the pool and bindings so no keys carry over into the next test.
        server_rule_init();
        zut_set_time_source(nullptr);
        dev_sys_free();
        zut_keys_reset();
        fs::remove_all(root_);
    }
    std::string restart_path() const { return dev_srv_get_restart_name(); }
    // Puts ciphertext into the restart image as the pool's copy.
    void store_cipher(const std::vector<uint8_t> &cipher, uint32_t len_field)
    {
        struct arg_t {
            const std::vector<uint8_t> *c;
            uint32_t len;
        } arg{&cipher, len_field};
        ASSERT_EQ(server_restart_update(
                      [](st_srv_restart_image *im, int, void *p) {
                          auto *a = static_cast<arg_t *>(p);
                          memset(im->key_cipher, 0, sizeof(im->key_cipher));
                          memcpy(im->key_cipher, a->c->data(), std::min<size_t>(a->c->size(), sizeof(im->key_cipher)));
                          im->key_cipher_len = a->len;
                          return 0;
                      },
                      &arg),
                  0);
    }
    std::vector<uint8_t> encrypt(const std::vector<uint8_t> &plain)
    {
        // 16 bytes of room for padding; the 6144-byte pool encrypts to 6160.
        std::vector<uint8_t> out(plain.size() + 16);
        int len = 0;
        EXPECT_EQ(gen_aes_encrypt(plain.data(), static_cast<int>(plain.size()), zut_keys_get()->storage_key,
                                  out.data(), static_cast<int>(out.size()), &len),
                  0);
        out.resize(static_cast<size_t>(len));
        return out;
    }
    std::string root_;
};

TEST_F(KeyPoolTest, FirstRefreshFillsEverySlotAndSaves)
{
    EXPECT_FALSE(fs::exists(restart_path()));
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    pool_t p = pool();

    const st_key_pool_entry &z = p[0];
    // Slot 0 holds the control key itself and never expires (-1).
    EXPECT_EQ(memcmp(z.key, zut_keys_get()->control_key, 24), 0);
    EXPECT_EQ(z.expiry, -1);
    EXPECT_EQ(z.key_len, 24);
    EXPECT_EQ(z.slot, 0);
    EXPECT_TRUE(z.flags & SRV_KEY_FLAG_FRESH);
    for (int i = 1; i < KEY_POOL_ENTRIES; ++i) {
        const st_key_pool_entry &e = p[i];
        EXPECT_EQ(e.expiry, life(k_t0, i)) << i;
        EXPECT_EQ(e.key_len, 24);
        EXPECT_EQ(e.slot, i);
        EXPECT_EQ(e.use_count, 0u);
        EXPECT_EQ(e.row, 0u);
        EXPECT_TRUE(e.flags & SRV_KEY_FLAG_FRESH);
        EXPECT_NE(zut_is_all_zero(e.key, 24), 0) << "slot " << i << " has a key";
        // Neighbouring slots must not share a key.
        EXPECT_NE(memcmp(e.key, p[i - 1].key, 24), 0);
    }
    // Slot lifetimes: 14 hours for slot 1 up to 266 hours for slot 127.
    EXPECT_EQ(p[1].expiry - static_cast<int32_t>(k_t0), 14 * 3600);
    EXPECT_EQ(p[127].expiry - static_cast<int32_t>(k_t0), 266 * 3600);

    // The pool went to the restart image, encrypted, owner-only.
    struct stat st;
    ASSERT_EQ(stat(restart_path().c_str(), &st), 0);
    // Owner-only mode, the fixed image size and write time k_t0. The key cipher is 6144 bytes of
    // pool plus one 16-byte padding block.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), SRV_RESTART_SIZE);
    std::unique_ptr<st_srv_restart_image, decltype(&free)> im(server_restart_read_to_mem(), &free);
    ASSERT_TRUE(im);
    EXPECT_EQ(im->write_tm, k_t0);
    EXPECT_EQ(im->key_cipher_len, 6160u);
    // Searching the cipher for a plain slot key must find nothing.
    EXPECT_EQ(memmem(im->key_cipher, im->key_cipher_len, p[5].key, 24), nullptr) << "no key in the clear";
}

TEST_F(KeyPoolTest, RefreshFollowsLifetimes)
{
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    const pool_t first = pool();
    struct Case {
        const char *what;
        uint32_t now;
        std::vector<int> refreshed; // of slots 1..3
    } cases[] = {
        {"300 s before slot 1 expires", static_cast<uint32_t>(life(k_t0, 1)) - 300, {}},
        {"299 s before", static_cast<uint32_t>(life(k_t0, 1)) - 299, {1}},
        {"slot 2 long expired", static_cast<uint32_t>(life(k_t0, 2)) + 5000, {2}},
    };
    pool_t before = first;
    for (const Case &c : cases) {
        g_now = c.now;
        ASSERT_EQ(server_rule_key_pool_update(), 0) << c.what;
        pool_t after = pool();
        for (int i = 1; i <= 3; ++i) {
            bool changed = memcmp(after[i].key, before[i].key, 24) != 0;
            bool want = std::find(c.refreshed.begin(), c.refreshed.end(), i) != c.refreshed.end();
            EXPECT_EQ(changed, want) << c.what << ", slot " << i;
            if (want) {
                EXPECT_EQ(after[i].expiry, life(c.now, i)) << c.what;
            }
        }
        EXPECT_EQ(after[0].expiry, -1) << "slot 0 never expires";
        // Each case is compared with the pool left by the previous one, not with the first fill.
        before = after;
    }
}

TEST_F(KeyPoolTest, TokenVerification)
{
    const uint8_t zero[24] = {};
    // Before any refresh the pool is empty, so even a zero key verifies nothing.
    EXPECT_EQ(verify(5, 9, zero), -1) << "an unfilled slot verifies nothing";

    ASSERT_EQ(server_rule_key_pool_update(), 0);
    pool_t p = pool();
    const uint8_t *ctrl = zut_keys_get()->control_key;
    struct Case {
        const char *what;
        uint64_t dev;
        uint32_t slot;
        const uint8_t *key;
        int want;
    } cases[] = {
        {"current key", 5, 9, p[9].key, 0},
        {"current key, slot 1", 2999, 1, p[1].key, 0},
        {"current key, slot 127", 1, 127, p[127].key, 0},
        {"another slot's key", 5, 9, p[10].key, -1},
        {"key index 200", 5, 200, p[9].key, -1},
        {"key index 128", 5, 128, p[9].key, -1},
        {"key index 0 with an ordinary id", 5, 0, ctrl, -1},
        {"key index 0, id 0", 0, 0, ctrl, -1},
        {"control identity, index 0", k_ctrl, 0, ctrl, 0},
        {"control identity, any index", k_ctrl, 77, ctrl, 0},
        {"control identity, index 200", k_ctrl, 200, ctrl, 0},
        {"control identity with a pool key", k_ctrl, 9, p[9].key, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verify(c.dev, c.slot, c.key), c.want) << c.what;

    uint32_t h = token(5, dev_key(5, p[9].key, finger_of(5)).data(), 42);
    EXPECT_EQ(server_rule_check_auth_info(SRV_TOKEN_MAGIC, 5, 9, 42, h), 0);
    // The magic, nonce, device and hash are each checked: changing any one of them, even by one
    // hash bit, is refused.
    EXPECT_EQ(server_rule_check_auth_info(162, 5, 9, 42, h), -1) << "wrong magic";
    EXPECT_EQ(server_rule_check_auth_info(SRV_TOKEN_MAGIC, 5, 9, 43, h), -1) << "other nonce";
    EXPECT_EQ(server_rule_check_auth_info(SRV_TOKEN_MAGIC, 6, 9, 42, h), -1) << "other device";
    EXPECT_EQ(server_rule_check_auth_info(SRV_TOKEN_MAGIC, 5, 9, 42, h ^ 1), -1);
}

// What a device receives: every filled key of slots 1..127 derived for its
// id and fingerprint, all else as in the controller's pool.
TEST_F(KeyPoolTest, DevicePoolIsDerivedForTheDevice)
{
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    const pool_t own = pool();
    pool_t five{}, six{}, by_id{};
    ASSERT_EQ(server_rule_key_get_dev_key_buf(5, finger_of(5).c_str(), five.data(), sizeof(five)), 0);
    ASSERT_EQ(server_rule_key_get_dev_key_buf(6, finger_of(6).c_str(), six.data(), sizeof(six)), 0);
    ASSERT_EQ(server_rule_key_get_id_key_buf(5, by_id.data(), sizeof(by_id)), 0);
    // Lookup by id uses the fingerprint the id is bound to, so it equals the lookup with
    // finger_of(5).
    EXPECT_EQ(memcmp(five.data(), by_id.data(), sizeof(five)), 0);
    // Slot 0 is passed on as it stands; slots 1..127 carry keys derived for id and fingerprint,
    // with expiry and slot copied.
    EXPECT_EQ(memcmp(&five[0], &own[0], sizeof(own[0])), 0) << "slot 0: the control key";
    for (int i = 1; i < KEY_POOL_ENTRIES; ++i) {
        auto want = dev_key(5, own[i].key, finger_of(5));
        EXPECT_EQ(memcmp(five[i].key, want.data(), 24), 0) << i;
        EXPECT_NE(memcmp(five[i].key, six[i].key, 24), 0) << i;
        EXPECT_EQ(five[i].expiry, own[i].expiry);
        EXPECT_EQ(five[i].slot, own[i].slot);
    }
    // The same id with another fingerprint (the id passed to another
    // device) gets other keys.
    pool_t other{};
    ASSERT_EQ(server_rule_key_get_dev_key_buf(5, finger_of(7).c_str(), other.data(), sizeof(other)), 0);
    EXPECT_NE(memcmp(other[9].key, five[9].key, 24), 0);
}

// Verification follows the device table: an id without keys (deleted),
// or whose keys were given for another fingerprint, verifies nothing.
TEST_F(KeyPoolTest, DeviceKeysFollowTheDeviceTable)
{
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    const pool_t p = pool();
    ASSERT_EQ(verify(5, 9, p[9].key), 0);
    // A null fingerprint removes the id's binding, so its tokens fail. Rebinding to finger_of(8)
    // makes only keys derived for that fingerprint work.
    ASSERT_EQ(server_rule_key_set_device(5, nullptr), 0);
    EXPECT_EQ(verify(5, 9, p[9].key), -1) << "deleted";
    ASSERT_EQ(server_rule_key_set_device(5, finger_of(8).c_str()), 0);
    EXPECT_EQ(verify(5, 9, p[9].key), -1) << "the id now another device's";
    auto k = dev_key(5, p[9].key, finger_of(8));
    EXPECT_EQ(server_rule_check_auth_info(SRV_TOKEN_MAGIC, 5, 9, 7, token(5, k.data(), 7)), 0) << "the new device";
    // Ids 0 and 3000 lie outside the device table and cannot be bound.
    EXPECT_EQ(server_rule_key_set_device(0, finger_of(0).c_str()), -1);
    EXPECT_EQ(server_rule_key_set_device(3000, finger_of(0).c_str()), -1);
    // Which key matched, for the replay table.
    ASSERT_EQ(server_rule_key_set_device(5, finger_of(5).c_str()), 0);
    st_srv_key_match m{};
    uint32_t h = token(5, dev_key(5, p[9].key, finger_of(5)).data(), 7);
    // The match reports the slot and the generation of the key that matched, next to the current
    // generation.
    ASSERT_EQ(server_rule_key_verify(SRV_TOKEN_MAGIC, 5, 9, 7, h, &m), 0);
    EXPECT_EQ(m.slot, 9u);
    EXPECT_EQ(m.key_gen, m.cur_gen);
    // 299 s before slot 9 expires it is renewed. The old token still verifies as the previous key:
    // key_gen stays put and cur_gen moves on by one.
    g_now = static_cast<uint32_t>(p[9].expiry) - 299;
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    st_srv_key_match later{};
    ASSERT_EQ(server_rule_key_verify(SRV_TOKEN_MAGIC, 5, 9, 7, h, &later), 0);
    EXPECT_EQ(later.key_gen, m.key_gen) << "the same key, the same generation";
    EXPECT_EQ(later.cur_gen, m.cur_gen + 1);
}

TEST_F(KeyPoolTest, PreviousKeyLastsOneRefresh)
{
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    const pool_t gen1 = pool();
    // Slot 9 is due 299 s before its expiry; slot 10 is not yet.
    g_now = static_cast<uint32_t>(gen1[9].expiry) - 299;
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    const pool_t gen2 = pool();
    ASSERT_NE(memcmp(gen2[9].key, gen1[9].key, 24), 0);
    EXPECT_EQ(memcmp(gen2[10].key, gen1[10].key, 24), 0);
    EXPECT_EQ(verify(5, 9, gen2[9].key), 0) << "new key";
    // Each slot keeps one previous key, so the key from before this refresh still verifies.
    EXPECT_EQ(verify(5, 9, gen1[9].key), 0) << "previous key after one refresh";

    uint8_t cur[24], prev[24];
    int len = 0;
    ASSERT_EQ(server_rule_key_get_token(9, cur, prev, &len), 0);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(memcmp(cur, gen2[9].key, 24), 0);
    EXPECT_EQ(memcmp(prev, gen1[9].key, 24), 0);

    // 10 s before gen2 expires slot 9 is renewed again, and gen1's key falls out.
    g_now = static_cast<uint32_t>(gen2[9].expiry) - 10;
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    const pool_t gen3 = pool();
    EXPECT_EQ(verify(5, 9, gen1[9].key), -1) << "refused after two refreshes";
    EXPECT_EQ(verify(5, 9, gen2[9].key), 0);
    EXPECT_EQ(verify(5, 9, gen3[9].key), 0);
}

TEST_F(KeyPoolTest, UseCountForcesRefresh)
{
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    pool_t p = pool();
    // Only the pool's own copy can carry a use count: go through the image.
    p[4].use_count = 10001;
    p[5].use_count = 10000;
    std::vector<uint8_t> plain(reinterpret_cast<uint8_t *>(p.data()), reinterpret_cast<uint8_t *>(p.data()) + 6144);
    auto cipher = encrypt(plain);
    store_cipher(cipher, static_cast<uint32_t>(cipher.size()));
    ASSERT_EQ(server_rule_key_load_from_disk(), 0);
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    pool_t q = pool();
    EXPECT_NE(memcmp(q[4].key, p[4].key, 24), 0);
    // The renewed slot starts counting again from 0.
    EXPECT_EQ(q[4].use_count, 0u);
    EXPECT_EQ(memcmp(q[5].key, p[5].key, 24), 0);
}

TEST_F(KeyPoolTest, SaveLoadRoundTrip)
{
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    const pool_t saved = pool();
    ASSERT_EQ(server_rule_init(), 0);
    // After init the pool is empty, and enrolling alone brings back no keys.
    EXPECT_EQ(verify(5, 9, saved[9].key), -1) << "pool emptied";
    enrol(); // as at start: the devices before the pool
    EXPECT_EQ(verify(5, 9, saved[9].key), -1) << "pool still empty";

    ASSERT_EQ(server_rule_key_load_from_disk(), 0);
    pool_t loaded = pool();
    for (int i = 0; i < KEY_POOL_ENTRIES; ++i) {
        EXPECT_EQ(memcmp(loaded[i].key, saved[i].key, 24), 0) << i;
        EXPECT_EQ(loaded[i].expiry, saved[i].expiry);
        // Loaded slots carry SRV_KEY_FLAG_LOADED in the low three flag bits.
        EXPECT_EQ(loaded[i].flags & 0x07, SRV_KEY_FLAG_LOADED) << i;
    }
    EXPECT_EQ(verify(5, 9, saved[9].key), 0) << "tokens survive a restart";

    // The next pass turns "loaded" into "refreshed" and keeps live keys.
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    pool_t after = pool();
    for (int i = 0; i < KEY_POOL_ENTRIES; ++i) {
        EXPECT_EQ(memcmp(after[i].key, saved[i].key, 24), 0) << i;
        EXPECT_EQ(after[i].flags & 0x07, SRV_KEY_FLAG_FRESH) << i;
    }
}

TEST_F(KeyPoolTest, LoadRefusesBadImagesAndKeepsThePool)
{
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    const pool_t good = pool();
    // The pool's plain bytes, used to build correct and broken ciphertexts.
    std::vector<uint8_t> plain(reinterpret_cast<const uint8_t *>(good.data()),
                               reinterpret_cast<const uint8_t *>(good.data()) + 6144);
    struct Case {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"no file", [&] { fs::remove(restart_path()); }},
        {"short file", [&] { fs::resize_file(restart_path(), 100000); }},
        {"one byte too long", [&] { fs::resize_file(restart_path(), SRV_RESTART_SIZE + 1); }},
        {"wrong magic",
         [&] {
             std::fstream f(restart_path(), std::ios::in | std::ios::out | std::ios::binary);
             f.write("\x00\x00\x00\x00", 4);
         }},
        {"length 0", [&] { store_cipher(encrypt(plain), 0); }},
        {"length past the area", [&] { store_cipher(encrypt(plain), SRV_RESTART_KEY_AREA + 16); }},
        {"length not a block multiple", [&] { store_cipher(encrypt(plain), 6150); }},
        {"cut ciphertext", [&] { store_cipher(encrypt(plain), 6144); }},
        {"garbage", [&] { store_cipher(std::vector<uint8_t>(6160, 0xA5), 6160); }},
        {"decrypts to 6128 bytes",
         [&] {
             auto c = encrypt(std::vector<uint8_t>(plain.begin(), plain.end() - 16));
             store_cipher(c, static_cast<uint32_t>(c.size()));
         }},
        {"decrypts to 6160 bytes",
         [&] {
             std::vector<uint8_t> longer = plain;
             longer.resize(6160, 0);
             auto c = encrypt(longer);
             store_cipher(c, static_cast<uint32_t>(c.size()));
         }},
        {"plaintext over the limit",
         [&] {
             auto c = encrypt(std::vector<uint8_t>(SRV_KEY_PLAIN_MAX + 16, 1));
             store_cipher(c, static_cast<uint32_t>(c.size()));
         }},
    };
    uint32_t step = 0;
    for (const Case &c : cases) {
        // A different pool in memory (and on disk) that a refused load must
        // leave alone.
        g_now = k_t0 + 1000000 * ++step;
        ASSERT_EQ(server_rule_key_pool_update(), 0);
        const pool_t mem = pool();
        ASSERT_NE(memcmp(mem[1].key, good[1].key, 24), 0);
        c.make();
        // Each refused load must leave the pool in memory exactly as it was.
        EXPECT_EQ(server_rule_key_load_from_disk(), -1) << c.what;
        pool_t now = pool();
        EXPECT_EQ(memcmp(now.data(), mem.data(), sizeof(now)), 0) << c.what;
    }
}

TEST_F(KeyPoolTest, FailedSaveIsRetriedByTheNextPass)
{
    // A directory in the image's place makes the write fail.
    fs::create_directories(restart_path() + "/blocker");
    // The save fails and the pass returns -1, yet the slots are filled in memory.
    EXPECT_EQ(server_rule_key_pool_update(), -1);
    const pool_t filled = pool();
    EXPECT_EQ(filled[1].key_len, 24) << "the pool is refreshed in memory all the same";
    fs::remove_all(restart_path());

    // Nothing is due at the same time, but the unsaved pool goes out.
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    ASSERT_TRUE(fs::exists(restart_path()));
    ASSERT_EQ(server_rule_init(), 0);
    ASSERT_EQ(server_rule_key_load_from_disk(), 0);
    EXPECT_EQ(memcmp(pool()[1].key, filled[1].key, 24), 0);
}

TEST_F(KeyPoolTest, SaveKeepsTheOtherOwnersParts)
{
    struct arg_t {
        int unused;
    } arg{};
    ASSERT_EQ(server_restart_update(
                  [](st_srv_restart_image *im, int fresh, void *) {
                      // No image exists yet, so the callback is told the image is fresh (1). The
                      // fields set here belong to other users of the image, and the key save must
                      // keep them.
                      EXPECT_EQ(fresh, 1);
                      memcpy(im->auth_code, "Ab3dE9", 7);
                      im->code_period = 600;
                      im->today.deny[0] = 17;
                      im->port_state[0] = 'x';
                      im->port_state[SRV_RESTART_PORT_BLOCK_SIZE - 1] = 'y';
                      return 0;
                  },
                  &arg),
              0);
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    std::unique_ptr<st_srv_restart_image, decltype(&free)> im(server_restart_read_to_mem(), &free);
    ASSERT_TRUE(im);
    EXPECT_STREQ(im->auth_code, "Ab3dE9");
    EXPECT_EQ(im->code_period, 600);
    EXPECT_EQ(im->today.deny[0], 17u);
    EXPECT_EQ(im->port_state[0], 'x');
    EXPECT_EQ(im->port_state[SRV_RESTART_PORT_BLOCK_SIZE - 1], 'y');
    EXPECT_EQ(im->key_cipher_len, 6160u);
}

TEST_F(KeyPoolTest, StorageKeyIsTheSetting)
{
    // The settings file is read only when running as root.
    if (geteuid() != 0)
        GTEST_SKIP() << "the settings file is taken only from root";
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    const pool_t saved = pool();
    // Another storage key: the saved pool no longer opens.
    std::string conf = root_ + "/key/keys.conf";
    std::ofstream(conf) << "storage_key = 00112233445566778899aabbccddeeff0011223344556677\n";
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    zut_keys_reset();
    // Byte 1 of the storage key shows the file's value was taken.
    ASSERT_EQ(zut_keys_get()->storage_key[1], 0x11);
    // The pool saved under the old storage key no longer decrypts; saving again under the new key
    // makes it load.
    EXPECT_EQ(server_rule_key_load_from_disk(), -1);
    // Saved under the new key, it opens again.
    ASSERT_EQ(server_rule_key_save_to_disk(), 0);
    ASSERT_EQ(server_rule_init(), 0);
    ASSERT_EQ(server_rule_key_load_from_disk(), 0);
    EXPECT_EQ(memcmp(pool()[7].key, saved[7].key, 24), 0);
}

TEST_F(KeyPoolTest, TokenKeysAndBuffers)
{
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    uint8_t cur[24], prev[24];
    memset(prev, 0xEE, sizeof(prev));
    int len = 0;
    ASSERT_EQ(server_rule_key_get_token(0, cur, prev, &len), 0);
    EXPECT_EQ(memcmp(cur, zut_keys_get()->control_key, 24), 0);
    // Slot 0 has no previous key, so prev is left as the 0xEE filler.
    EXPECT_EQ(prev[0], 0xEE) << "slot 0 has no previous key";
    EXPECT_EQ(server_rule_key_get_token(128, cur, prev, &len), -1);

    // One byte short of the 6144-byte pool, so both getters refuse the buffer.
    std::vector<uint8_t> small(6143);
    EXPECT_EQ(server_rule_key_get_own_buf(small.data(), small.size()), -1);
    EXPECT_EQ(server_rule_key_get_dev_key_buf(5, finger_of(5).c_str(), small.data(), small.size()), -1);
    std::vector<uint8_t> whole(KEY_POOL_SIZE);
    // The device getter refuses ids 0, 3000 and the control identity. The id getter refuses id 2,
    // which was never bound.
    for (uint64_t id : {uint64_t{0}, uint64_t{3000}, k_ctrl})
        EXPECT_EQ(server_rule_key_get_dev_key_buf(id, finger_of(5).c_str(), whole.data(), whole.size()), -1) << id;
    EXPECT_EQ(server_rule_key_get_id_key_buf(2, whole.data(), whole.size()), -1) << "an id without keys";

    uint8_t a[32] = {}, b[32] = {};
    // A buffer under 24 bytes is refused. Each call writes exactly 24 new bytes and leaves a[24]
    // at its zero.
    EXPECT_EQ(server_gen_24bytes_key(a, 23, &len), -1);
    ASSERT_EQ(server_gen_24bytes_key(a, sizeof(a), &len), 0);
    EXPECT_EQ(len, 24);
    ASSERT_EQ(server_gen_24bytes_key(b, sizeof(b), &len), 0);
    EXPECT_NE(memcmp(a, b, 24), 0) << "each call draws anew into the caller's buffer";
    EXPECT_EQ(a[24], 0) << "nothing past 24 bytes";
}

TEST_F(KeyPoolTest, VerificationDuringRefreshNeverFails)
{
    // A key copied from the pool stays valid until the second refresh after
    // the copy; a failure with fewer refreshes in between means a torn copy
    // or a torn verification.
    ASSERT_EQ(server_rule_key_pool_update(), 0);
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i) {
            ++started;
            // 2,000,000 s is past the longest 266 h lifetime, so every slot is renewed on every
            // pass.
            g_now += 2000000; // every slot is due
            server_rule_key_pool_update();
        }
        done = true;
    });
    int checked = 0, torn = 0;
    while (!done) {
        // Read before the copy: a failure counts as torn only if no further pass has started
        // since, so the copy is at most one refresh old.
        int before = started.load();
        pool_t p = pool();
        for (int slot = 1; slot < KEY_POOL_ENTRIES; slot += 9) {
            ++checked;
            if (verify(static_cast<uint64_t>(slot), static_cast<uint32_t>(slot), p[slot].key) != 0 &&
                started.load() == before)
                ++torn;
        }
    }
    writer.join();
    EXPECT_GT(checked, 0);
    EXPECT_EQ(torn, 0);
}

} // namespace
