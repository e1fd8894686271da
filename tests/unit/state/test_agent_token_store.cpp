/*
 * Tests the client-side token store: per-center key pools copied in from a receive buffer, IPv4
 * and IPv6 address-to-device maps, device ids, generation-guarded center installs, auth-info
 * hashing and registration-target checks. The CliSpa fixture calls cli_init before each test and
 * cli_release after it, so every test starts from a fresh store. CliSpaCenters adds a private
 * installation root and a system information record for tests that read centers from it. Small
 * helpers build pool entries, write them into the receive buffer, and parse a center's stored pool
 * back for comparison.
 */
#include "agent_token_store.h"
#include "dev_path.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "pkt_builder.h"
#include "spa_token.h"
#include "zut.h"

#include "temp_install.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using pkt::bytes;

class CliSpa : public ::testing::Test {
protected:
    // ASSERT inside SetUp stops the test before its body runs if the store cannot be initialised.
    void SetUp() override { ASSERT_EQ(cli_init(), 0); }
    void TearDown() override { cli_release(); }
};

// Key bytes are fill + i + k, so each slot and each fill gives a different key; for example i = 3
// and fill 0x10 give key[0] = 0x13. use_count and reserved1 are set to nonzero values so tests can
// check that the stored copy clears them rather than carrying them over.
st_key_pool_entry entry(size_t i, int32_t expiry, uint8_t fill)
{
    st_key_pool_entry e{};
    e.expiry = expiry;
    e.key_len = KEY_POOL_KEY_LEN;
    e.slot = static_cast<uint16_t>(i);
    e.use_count = 55;
    e.reserved1 = 66;
    e.flags = 2;
    for (int k = 0; k < KEY_POOL_KEY_LEN; ++k)
        e.key[k] = static_cast<uint8_t>(fill + i + k);
    return e;
}

// A pool as the online client leaves it in the receive buffer.
void receive_pool(const std::vector<st_key_pool_entry> &entries)
{
    // The buffer size must equal CLI_KEY_POOL_BUF_SIZE. Entries are written at indices 0 to n-1
    // only, so a shorter vector leaves the rest of the buffer as it was. A failed ASSERT returns
    // only from this helper.
    int size = 0;
    uint8_t *buf = cli_get_tmp_key_pool_buf(&size);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(size, CLI_KEY_POOL_BUF_SIZE);
    for (size_t i = 0; i < entries.size(); ++i)
        ASSERT_EQ(key_pool_entry_write(buf, static_cast<size_t>(size), i, &entries[i]), 0);
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. On
// a failed copy, the entries are parsed from the zero-filled vector.
std::vector<st_key_pool_entry> stored_pool(int center)
{
    std::vector<uint8_t> raw(KEY_POOL_SIZE);
    EXPECT_EQ(cli_copy_key_pool(center, raw.data(), raw.size()), 0);
    std::vector<st_key_pool_entry> out(KEY_POOL_ENTRIES);
    for (size_t i = 0; i < out.size(); ++i)
        key_pool_entry_parse(raw.data(), raw.size(), i, &out[i]);
    return out;
}

// Builds KEY_POOL_ENTRIES entries that share one expiry and fill.
std::vector<st_key_pool_entry> full_pool(int32_t expiry, uint8_t fill)
{
    std::vector<st_key_pool_entry> p;
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i)
        p.push_back(entry(i, expiry, fill));
    return p;
}

// The stored copy takes the key and expiry and keeps the flags. It sets row to the center and slot
// to the index, and zeroes use_count and reserved1. A later update copies an entry only if its key
// or expiry changed and its key length is valid.
TEST_F(CliSpa, PoolUpdateCopiesChangedEntriesOnly)
{
    // Before any pool arrives every byte is 1.
    auto initial = stored_pool(5);
    EXPECT_EQ(initial[3].key[0], 1);
    EXPECT_EQ(pkt::val(initial[3].key_len), 0x0101);

    auto first = full_pool(1000, 0x10);
    receive_pool(first);
    ASSERT_EQ(cli_update_key_pool(5), 0);
    auto stored = stored_pool(5);
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
        EXPECT_EQ(memcmp(stored[i].key, first[i].key, KEY_POOL_KEY_LEN), 0) << i;
        EXPECT_EQ(pkt::val(stored[i].row), 5u);
        EXPECT_EQ(pkt::val(stored[i].slot), i);
        EXPECT_EQ(pkt::val(stored[i].use_count), 0u);
        EXPECT_EQ(pkt::val(stored[i].reserved1), 0u);
        EXPECT_EQ(stored[i].flags, 2);
    }

    // Second pool: slot 1 new key, slot 2 new expiry, slot 3 only new
    // flags (unchanged), slot 4 a bad key length (refused).
    auto second = first;
    // A new key byte in slot 1 counts as a change, so the slot is copied.
    second[1].key[23] ^= 0xFF;
    second[2].expiry = 2000;
    // A change of flags alone does not count, so the stored flags stay 2.
    second[3].flags = 9;
    second[4].key_len = 200;
    second[4].key[0] ^= 0xFF;
    // A length of 16 is refused even though the flipped byte lies past it. The stored key and
    // length stay those of the first pool.
    second[5].key_len = 16;
    second[5].key[20] ^= 0xFF; // beyond 16 bytes, but a bad length all the same
    receive_pool(second);
    ASSERT_EQ(cli_update_key_pool(5), 0);
    auto after = stored_pool(5);
    EXPECT_EQ(memcmp(after[1].key, second[1].key, KEY_POOL_KEY_LEN), 0);
    EXPECT_EQ(pkt::val(after[2].expiry), 2000);
    EXPECT_EQ(after[3].flags, 2);
    EXPECT_EQ(memcmp(after[4].key, first[4].key, KEY_POOL_KEY_LEN), 0);
    EXPECT_EQ(pkt::val(after[4].key_len), KEY_POOL_KEY_LEN);
    EXPECT_EQ(memcmp(after[5].key, first[5].key, KEY_POOL_KEY_LEN), 0);

    uint8_t key[24];
    int len = sizeof(key);
    // Index 1 of center 5 reads slot 1, and len comes back as the key's length, 24.
    ASSERT_EQ(cli_get_cur_token_key(1, 5, key, &len), 0);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(memcmp(key, second[1].key, 24), 0);

    // Other centers are untouched.
    EXPECT_EQ(stored_pool(6)[1].key[0], 1);
}

// Centers run from 0 to 63, so 64 and -1 are refused. A source one byte shorter than KEY_POOL_SIZE
// is refused too. Afterwards every center checked still holds its initial all-ones bytes.
TEST_F(CliSpa, PoolUpdateRefusesBadCentersAndShortBuffers)
{
    receive_pool(full_pool(1000, 0x20));
    EXPECT_EQ(cli_update_key_pool(64), -1);
    EXPECT_EQ(cli_update_key_pool(-1), -1);
    std::vector<uint8_t> small(KEY_POOL_SIZE - 1, 0);
    EXPECT_EQ(cli_update_key_pool_from(7, small.data(), small.size()), -1);
    for (int c : {0, 7, 63})
        EXPECT_EQ(stored_pool(c)[9].key[0], 1) << c;
}

// A second add for a known address returns 0 but keeps the first device and center. A center of 64
// or -1 is refused. The copy out includes a nonzero add time.
TEST_F(CliSpa, AddressMapKeepsTheFirstMappingAndCopiesOut)
{
    uint32_t a = pkt::ip(10, 9, 8, 7);
    EXPECT_EQ(cli_add_ip_to_map(a, 17, 3), 0);
    EXPECT_EQ(cli_add_ip_to_map(a, 18, 4), 0);
    EXPECT_EQ(cli_add_ip_to_map(a + 1, 1, 64), -1);
    EXPECT_EQ(cli_add_ip_to_map(a + 1, 1, -1), -1);
    st_cli_center_ip el{};
    ASSERT_EQ(cli_find_dev_by_ip(a, &el), 0);
    EXPECT_EQ(pkt::val(el.addr), a);
    EXPECT_EQ(pkt::val(el.dev_id), 17u);
    EXPECT_EQ(pkt::val(el.center), 3u);
    EXPECT_NE(pkt::val(el.add_tm), 0u);
    EXPECT_EQ(cli_find_dev_by_ip(a + 1, &el), -1);
    EXPECT_EQ(cli_map_count(), 1u);
}

// The 300 addresses on center 3 check that a reset removes many entries, not just the first one.
// The five addresses on center 4 must survive the reset.
TEST_F(CliSpa, ResetForgetsEveryAddressOfTheCenterOnly)
{
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(cli_add_ip_to_map(pkt::ip(10, 3, 0, 0) + i, 11, 3), 0);
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(cli_add_ip_to_map(pkt::ip(10, 4, 0, 0) + i, 12, 4), 0);
    receive_pool(full_pool(1000, 0x30));
    ASSERT_EQ(cli_update_key_pool(3), 0);
    ASSERT_EQ(cli_update_key_pool(4), 0);
    ASSERT_EQ(cli_set_my_dev_id(11, 3), 0);
    ASSERT_EQ(cli_set_my_dev_id(12, 4), 0);

    // Reset clears center 3's addresses and device id and zeroes its pool, so its token key reads
    // as all zeros rather than the initial ones.
    cli_reset_a_center(3);
    for (uint32_t i = 0; i < 300; ++i)
        EXPECT_EQ(cli_find_dev_by_ip(pkt::ip(10, 3, 0, 0) + i, nullptr), -1) << i;
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(cli_find_dev_by_ip(pkt::ip(10, 4, 0, 0) + i, nullptr), 0) << i;
    EXPECT_EQ(cli_map_count(), 5u);
    EXPECT_EQ(cli_get_my_dev_id(3), 0u);
    EXPECT_EQ(cli_get_my_dev_id(4), 12u);
    uint8_t key[24], zero[24] = {};
    int len = sizeof(key);
    ASSERT_EQ(cli_get_cur_token_key(9, 3, key, &len), 0);
    EXPECT_EQ(memcmp(key, zero, 24), 0);
    ASSERT_EQ(cli_get_cur_token_key(9, 4, key, &len), 0);
    EXPECT_NE(memcmp(key, zero, 24), 0);

    // Out-of-range centers are ignored without changing the map.
    cli_reset_a_center(64); // ignored
    cli_reset_a_center(-1);
    EXPECT_EQ(cli_map_count(), 5u);
}

// An answer is installed only under the generation its exchange began
// with; the center's address set is then exactly the answer's.
TEST_F(CliSpa, InstallUnderTheSlotsGeneration)
{
    std::vector<uint8_t> pool(KEY_POOL_SIZE);
    auto entries = full_pool(1000, 0x40);
    for (size_t i = 0; i < entries.size(); ++i)
        ASSERT_EQ(key_pool_entry_write(pool.data(), pool.size(), i, &entries[i]), 0);
    // The generation is taken before the exchange begins, and every install in this test passes
    // this same value.
    uint32_t gen = cli_center_gen(5);
    const uint32_t first[] = {pkt::ip(10, 5, 0, 1), pkt::ip(10, 5, 0, 2)};
    ASSERT_EQ(cli_install_center(5, gen, 21, first, 2, pool.data(), pool.size()), 0);
    EXPECT_EQ(cli_get_my_dev_id(5), 21u);
    EXPECT_EQ(stored_pool(5)[9].key[0], entries[9].key[0]);
    const uint32_t second[] = {pkt::ip(10, 5, 0, 2), pkt::ip(10, 5, 0, 3)};
    ASSERT_EQ(cli_install_center(5, gen, 21, second, 2, pool.data(), pool.size()), 0);
    EXPECT_EQ(cli_find_dev_by_ip(pkt::ip(10, 5, 0, 1), nullptr), -1) << "an address the answer no longer names";
    EXPECT_EQ(cli_map_count(), 2u);

    // The reset bumps the generation, so the stale gen is refused. Nothing is installed: the map
    // stays empty, the device id stays 0 and the pool stays zeroed.
    cli_reset_a_center(5);
    EXPECT_NE(cli_center_gen(5), gen);
    EXPECT_EQ(cli_install_center(5, gen, 21, first, 2, pool.data(), pool.size()), -1);
    EXPECT_EQ(cli_map_count(), 0u);
    EXPECT_EQ(cli_get_my_dev_id(5), 0u);
    EXPECT_EQ(stored_pool(5)[9].key[0], 0);
    EXPECT_EQ(cli_install_center(64, 0, 1, first, 2, pool.data(), pool.size()), -1);
}

// A center's IPv6 addresses follow the same rule: each install replaces
// the set, and nothing is installed once the slot changed.
TEST_F(CliSpa, InstallReplacesTheCentersIPv6Addresses)
{
    // a and b are single addresses for lookup, while first and second are the lists passed to
    // install.
    const uint8_t a[16] = {0xfd, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t b[16] = {0xfd, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t first[2][16] = {{0xfd, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                  {0xfd, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    const uint8_t second[1][16] = {{0xfd, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    uint32_t gen = cli_center_gen(6);
    ASSERT_EQ(cli_install_center6(6, gen, 22, first, 2), 0);
    st_cli_center_ip6 got{};
    ASSERT_EQ(cli_find_dev_by_ip6(a, &got), 0);
    EXPECT_EQ(pkt::val(got.dev_id), 22u);
    // Installing a one-address list removes a from the center's set and keeps b.
    ASSERT_EQ(cli_install_center6(6, gen, 22, second, 1), 0);
    EXPECT_EQ(cli_find_dev_by_ip6(a, nullptr), -1) << "an address no longer kept for the center";
    EXPECT_EQ(cli_find_dev_by_ip6(b, nullptr), 0);

    // The reset removes b and bumps the generation, so the install with the old gen returns -1.
    cli_reset_a_center(6);
    EXPECT_EQ(cli_find_dev_by_ip6(b, nullptr), -1);
    EXPECT_EQ(cli_install_center6(6, gen, 22, first, 2), -1) << "the slot changed during the exchange";
    EXPECT_EQ(cli_map_count(), 0u);
    EXPECT_EQ(cli_install_center6(64, 0, 1, first, 2), -1);
}

// Out-of-range centers are refused when setting an id and read as device 0 when getting one.
TEST_F(CliSpa, DeviceIdsAndKeyLookups)
{
    EXPECT_EQ(cli_set_my_dev_id(9, 63), 0);
    EXPECT_EQ(cli_get_my_dev_id(63), 9u);
    EXPECT_EQ(cli_set_my_dev_id(9, 64), -1);
    EXPECT_EQ(cli_get_my_dev_id(64), 0u);
    EXPECT_EQ(cli_get_my_dev_id(-1), 0u);

    uint8_t key[32];
    int len = sizeof(key);
    // Index 0 of center 0 yields the control key from zut_get_register_key, which is 24 bytes
    // long.
    ASSERT_EQ(cli_get_cur_token_key(0, 0, key, &len), 0);
    int clen = 0;
    const uint8_t *control = zut_get_register_key(&clen);
    ASSERT_EQ(len, 24);
    EXPECT_EQ(memcmp(key, control, 24), 0);
    struct {
        int index, center, cap;
    } refused[] = {{128, 1, 32}, {-1, 1, 32}, {1, 64, 32}, {1, -1, 32}, {1, 1, 23}};
    for (const auto &c : refused) {
        len = c.cap;
        EXPECT_EQ(cli_get_cur_token_key(c.index, pkt::val(c.center), key, &len), -1) << c.index << "/" << pkt::val(c.center);
    }
}

// 20000 draws should be enough for all 127 values from 1 to 127 to appear. Both bounds and full
// coverage are checked.
TEST_F(CliSpa, KeyIndexIsNeverZeroNorAbove127)
{
    std::set<int> seen;
    for (int i = 0; i < 20000; ++i) {
        int id = key_gen_rand_id();
        ASSERT_GE(id, 1);
        ASSERT_LE(id, 127);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 127u);
}

// cli_get_auth_info leaves the nonce as given and fills in the magic, the legacy tag in network
// byte order, a key index from 1 to 127 and the hash. The hash is computed over the device id, the
// chosen key and the nonce.
TEST_F(CliSpa, AuthInfoHashesTheCallersNonce)
{
    auto pool = full_pool(1000, 0x40);
    receive_pool(pool);
    ASSERT_EQ(cli_update_key_pool(2), 0);
    struct Case {
        const char *name;
        uint8_t nonce[4];
        uint8_t ctrl;
        uint64_t dev;
        uint32_t center;
    } cases[] = {
        {"TCP sequence number 0 stays 0", {0, 0, 0, 0}, 0, 21, 2},
        {"random nonce", {9, 8, 7, 6}, 0, 21, 2},
        {"control identity", {1, 2, 3, 4}, 1, FLOW_DEV_CONTROL, 0},
    };
    int clen = 0;
    const uint8_t *control = zut_get_register_key(&clen);
    for (const auto &c : cases) {
        st_spa_auth_info rec{};
        memcpy(rec.nonce, c.nonce, 4);
        rec.ctrl = c.ctrl;
        rec.dev_id = c.dev;
        rec.center = c.center;
        ASSERT_EQ(cli_get_auth_info(&rec), 0) << c.name;
        EXPECT_EQ(memcmp(rec.nonce, c.nonce, 4), 0) << c.name;
        EXPECT_EQ(rec.magic, SPA_MAGIC);
        EXPECT_EQ(pkt::val(rec.legacy_tag), htons(SPA_LEGACY_TAG));
        ASSERT_GE(rec.key_index, 1);
        ASSERT_LE(rec.key_index, 127);
        // With ctrl set, the hash uses the control key whatever the center. Otherwise it uses the
        // center's pool slot numbered by key_index, so slot 0 is never used.
        const uint8_t *key = c.ctrl ? control : pool[rec.key_index].key;
        EXPECT_EQ(pkt::val(rec.hash), spa_token_hash(c.dev, key, c.nonce)) << c.name;
    }
    // A center of 64 and a null record are both refused.
    st_spa_auth_info bad{};
    bad.center = 64;
    EXPECT_EQ(cli_get_auth_info(&bad), -1);
    EXPECT_EQ(cli_get_auth_info(nullptr), -1);
}

// A recorded target matches only its exact address and port. Neighbouring ports and addresses, a
// cleared target and a null name all fail.
TEST_F(CliSpa, RegistrationTargetCarriesTheControlIdentity)
{
    uint32_t target = pkt::ip(172, 16, 0, 9);
    EXPECT_EQ(cli_check_rdns_pack(target, 39001), 0);
    ASSERT_EQ(cli_rec_reg_ip(target, 39001, "172.16.0.9-and-a-long-tail"), 0);
    EXPECT_EQ(cli_check_rdns_pack(target, 39001), 1);
    EXPECT_EQ(cli_check_rdns_pack(target, 39002), 0);
    EXPECT_EQ(cli_check_rdns_pack(target + 1, 39001), 0);
    cli_clear_reg_ip();
    EXPECT_EQ(cli_check_rdns_pack(target, 39001), 0);
    EXPECT_EQ(cli_rec_reg_ip(target, 39001, nullptr), -1);
}

// Centers of the system information record, in a private installation root.
class CliSpaCenters : public CliSpa {
protected:
    // The base SetUp runs first, so the store is initialised before the root and record exist.
    // TearDown undoes these steps in reverse order.
    void SetUp() override
    {
        CliSpa::SetUp();
        ASSERT_TRUE(vrtest::make_temp_root("vr-cli-spa", &root_));
        ASSERT_TRUE(vrtest::init_sys_record(&sys_));
    }
    void TearDown() override
    {
        dev_sys_free();
        std::filesystem::remove_all(root_);
        CliSpa::TearDown();
    }
    // server_id is set to the slot number. snprintf truncates the address to the field and always
    // terminates it.
    void center(int slot, uint32_t used, const char *addr, uint16_t port)
    {
        st_dev_center_info &c = sys_->centers.centers[slot];
        c.used = used;
        c.server_id = static_cast<uint32_t>(slot);
        snprintf(c.addr, sizeof(c.addr), "%s", addr);
        c.port = port;
    }
    std::string root_;
    st_dev_sys_info *sys_ = nullptr;
};

// For a center in use, the window runs from its port up to port + 100 inclusive. For example,
// 39000 accepts ports 39000 to 39100 and rejects 39101 and 38999.
TEST_F(CliSpaCenters, ControlIdentityWindowAboveACentersPort)
{
    center(1, 1, "10.20.30.40", 39000);
    center(2, 0, "10.20.30.41", 39000);  // not in use
    // 65500 + 100 would pass 65535, so the window stops at 65535, which still matches.
    center(3, 1, "10.20.30.42", 65500);  // window cut by the port range
    // Fills the whole address field with '7' and leaves no terminating zero.
    memset(sys_->centers.centers[4].addr, '7', sizeof(sys_->centers.centers[4].addr));
    sys_->centers.centers[4].used = 1;  // unterminated address text
    sys_->centers.centers[4].port = 39000;
    sys_->centers.count = 3;
    struct Case {
        const char *name;
        uint32_t addr;
        uint16_t port;
        int want;
    } cases[] = {
        {"center port", pkt::ip(10, 20, 30, 40), 39000, 1},
        {"center port + 2 (data channel)", pkt::ip(10, 20, 30, 40), 39002, 1},
        {"center port + 100", pkt::ip(10, 20, 30, 40), 39100, 1},
        {"center port + 101", pkt::ip(10, 20, 30, 40), 39101, 0},
        {"below the center port", pkt::ip(10, 20, 30, 40), 38999, 0},
        {"other address", pkt::ip(10, 20, 30, 43), 39000, 0},
        {"center not in use", pkt::ip(10, 20, 30, 41), 39000, 0},
        {"top of the port range", pkt::ip(10, 20, 30, 42), 65535, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli_check_rdns_pack(c.addr, c.port), c.want) << c.name;

    ASSERT_EQ(cli_add_ip_to_map(pkt::ip(10, 20, 30, 40), 5, 1), 0);
    // The summary reports one mapped address and three servers.
    EXPECT_STREQ(cli_show_core_summary(), "client: [ip:1][server:3]");
}

// IPv6 addresses of centers: their own map, the same reset, and the
// control identity toward the registration target and a center's IPv6
// addresses (its ip when IPv6 and its ip6 list, from om_server.ini).
TEST_F(CliSpaCenters, IPv6AddressesOfCenters)
{
    // IPv6 mappings keep the first device per address and refuse center 64, just as IPv4 mappings
    // do.
    const pkt::addr6 a = pkt::a6("fd66::1"), b = pkt::a6("fd66::2"), c = pkt::a6("fd66::3");
    EXPECT_EQ(cli_add_ip6_to_map(a.data(), 17, 3), 0);
    EXPECT_EQ(cli_add_ip6_to_map(a.data(), 18, 4), 0) << "the first mapping stays";
    EXPECT_EQ(cli_add_ip6_to_map(b.data(), 12, 4), 0);
    EXPECT_EQ(cli_add_ip6_to_map(c.data(), 1, 64), -1);
    ASSERT_EQ(cli_add_ip_to_map(pkt::ip(10, 0, 0, 1), 17, 3), 0);
    st_cli_center_ip6 el{};
    ASSERT_EQ(cli_find_dev_by_ip6(a.data(), &el), 0);
    EXPECT_EQ(pkt::val(el.dev_id), 17u);
    EXPECT_EQ(pkt::val(el.center), 3u);
    EXPECT_EQ(cli_find_dev_by_ip6(c.data(), &el), -1);
    // cli_map_count counts IPv4 and IPv6 entries together: a, b and the one IPv4 address make 3.
    EXPECT_EQ(cli_map_count(), 3u);
    // Resetting center 3 removes a and the IPv4 address, leaving only b.
    cli_reset_a_center(3);
    EXPECT_EQ(cli_find_dev_by_ip6(a.data(), nullptr), -1);
    EXPECT_EQ(cli_find_dev_by_ip6(b.data(), nullptr), 0);
    EXPECT_EQ(cli_map_count(), 1u);

    // The center's ip is IPv6 and also appears in its ip6 list. Copying the image makes ip the
    // address in use and yields two IPv6 addresses, with the duplicate dropped and fd66::6 second.
    auto image = std::make_unique<st_dev_ini_cfg>();
    st_dev_ini_center &e = image->centers[5];
    e.used = DEV_INI_CENTER_USED;
    e.index = 5;
    e.port = 40000;
    snprintf(e.ip, sizeof(e.ip), "fd66::5");
    snprintf(e.ip6, sizeof(e.ip6), "fd66::6, fd66::5");
    dev_ini_cp_to_sys_v2(image.get());
    EXPECT_STREQ(sys_->centers.centers[5].addr, "fd66::5") << "an IPv6 ip is the address in use";
    uint8_t got[DEV_CENTER_IP6_MAX][16];
    ASSERT_EQ(dev_cli_get_center_ip6(5, got, DEV_CENTER_IP6_MAX), 2) << "ip and ip6, once each";
    EXPECT_EQ(memcmp(got[1], pkt::a6("fd66::6").data(), 16), 0);
    struct Case {
        const char *name;
        const char *addr;
        uint16_t port;
        int want;
    } cases[] = {
        {"the center's ip, its port", "fd66::5", 40000, 1},
        {"an ip6 address, port + 100", "fd66::6", 40100, 1},
        {"port + 101", "fd66::6", 40101, 0},
        {"another address", "fd66::7", 40000, 0},
    };
    // The IPv6 window follows the same rule of the port up to port + 100, checked against each of
    // the center's IPv6 addresses.
    for (const auto &k : cases)
        EXPECT_EQ(cli_check_rdns_pack6(pkt::a6(k.addr).data(), k.port), k.want) << k.name;

    ASSERT_EQ(cli_rec_reg_ip6(c.data(), 39001), 0);
    EXPECT_EQ(cli_check_rdns_pack6(c.data(), 39001), 1);
    EXPECT_EQ(cli_check_rdns_pack6(c.data(), 39002), 0);
    // Recording an IPv4 target replaces the IPv6 one, so the IPv6 check then fails.
    ASSERT_EQ(cli_rec_reg_ip(pkt::ip(10, 0, 0, 9), 39001, "10.0.0.9"), 0);
    EXPECT_EQ(cli_check_rdns_pack6(c.data(), 39001), 0) << "one registration target at a time";
    cli_clear_reg_ip();

    // The center dropped from the file takes its IPv6 addresses along.
    image->centers[5].used = 0;
    // Marking the center unused and copying again removes its IPv6 addresses and its window.
    dev_ini_cp_to_sys_v2(image.get());
    EXPECT_EQ(dev_cli_get_center_ip6(5, got, DEV_CENTER_IP6_MAX), 0);
    EXPECT_EQ(cli_check_rdns_pack6(pkt::a6("fd66::5").data(), 40000), 0);
}

// The agent's token, built into a SYN, carries what the controller needs to
// recompute its hash from the same pool and the segment's sequence number.
TEST_F(CliSpa, AgentTokenVerifiesWithTheSamePool)
{
    auto pool = full_pool(1000, 0x50);
    receive_pool(pool);
    ASSERT_EQ(cli_update_key_pool(1), 0);
    ASSERT_EQ(cli_set_my_dev_id(321, 1), 0);
    // Sequence numbers 0 and 0xFFFFFFFF test the ends of the range.
    for (uint32_t seq : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
        bytes syn = pkt::tcp(pkt::ip(10, 0, 0, 2), pkt::ip(10, 0, 0, 1), 40000, 22, pkt::SYN, seq, pkt::syn_options());
        st_spa_auth_info rec{};
        // Bytes 24 to 27 are the TCP sequence number: a 20-byte IPv4 header, then offset 4 in the
        // TCP header.
        memcpy(rec.nonce, syn.data() + 24, 4);
        rec.dev_id = cli_get_my_dev_id(1);
        rec.center = 1;
        ASSERT_EQ(cli_get_auth_info(&rec), 0);
        bytes out(2048);
        size_t out_len = 0;
        ASSERT_EQ(build_tcp_spa_in_opt_v5(syn.data(), syn.size(), &rec, out.data(), out.size(), &out_len), 0);
        st_spa_tcp_opt opt{};
        ASSERT_EQ(spa_tcp_opt_find(out.data() + 20, 56, out_len - 20, &opt), 0);
        EXPECT_EQ(opt.magic, SPA_MAGIC);
        EXPECT_EQ(pkt::val(opt.dev_id), 321u);
        // The hash is recomputed from the option's device id, the pool slot it names and the
        // sequence bytes of the built packet. It matches only if building left the sequence number
        // unchanged.
        EXPECT_EQ(pkt::val(opt.hash), spa_token_hash(pkt::val(opt.dev_id), pool[opt.key_index].key, out.data() + 24)) << seq;
    }
}

TEST_F(CliSpa, ResetsBesideThePacketThread)
{
    std::atomic<bool> stop{false};
    // Runs lookups while the main thread adds and resets the same addresses. Any entry that is
    // found must belong to center 5. ASSERT inside the lambda returns only from the lambda.
    std::thread packets([&] {
        st_cli_center_ip el{};
        while (!stop.load()) {
            for (uint32_t i = 0; i < 200; ++i) {
                if (cli_find_dev_by_ip(pkt::ip(10, 5, 0, 0) + i, &el) == 0) {
                    ASSERT_EQ(pkt::val(el.center), 5u);
                }
            }
        }
    });
    // Fifty rounds of filling and resetting center 5. After the last reset the map must be empty.
    for (int round = 0; round < 50; ++round) {
        for (uint32_t i = 0; i < 200; ++i)
            cli_add_ip_to_map(pkt::ip(10, 5, 0, 0) + i, 1, 5);
        cli_reset_a_center(5);
    }
    stop = true;
    packets.join();
    EXPECT_EQ(cli_map_count(), 0u);
}

// Runs without the fixture, so cli_init is never called. Adds, lookups, pool updates and key reads
// all fail, and the summary shows zero counts.
TEST(CliSpaLifecycle, WithoutInitNothingIsFound)
{
    EXPECT_EQ(cli_add_ip_to_map(1, 1, 1), -1);
    EXPECT_EQ(cli_find_dev_by_ip(1, nullptr), -1);
    EXPECT_EQ(cli_update_key_pool(1), -1);
    uint8_t key[24];
    int len = 24;
    EXPECT_EQ(cli_get_cur_token_key(1, 1, key, &len), -1);
    EXPECT_STREQ(cli_show_core_summary(), "client: [ip:0][server:0]");
}

} // namespace
