// The online client against a center double that speaks the channel's
// wire format: what a success installs (pool, address map, device id,
// names, version, statistics), and every answer that must install nothing.
#include "auth_lib.h"
#include "agent_token_store.h"
#include "dev_cli_online.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "key_pool_entry.h"
#include "msg_online.h"

#include "center_double.h"
#include "identity_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using vrtest::bytes;

constexpr int k_center = 3;
constexpr uint8_t k_challenge[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds the plaintext pool the double encrypts. The buffer starts at no less than KEY_POOL_SIZE
// bytes, so all KEY_POOL_ENTRIES entries can be written even when len is shorter. The final resize
// then cuts it to len. Entry i gets expiry 1900000000+i, slot i and key bytes seed+i*3+k. For
// example, seed 4 gives entry 5 a key[0] of 4+15 = 19.
bytes pool_block(size_t len, uint8_t seed, const char *center_name = "center-A", const char *dev_name = "pc-1")
{
    bytes b(std::max(len, size_t(KEY_POOL_SIZE)), 0);
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
        st_key_pool_entry e{};
        e.expiry = 1900000000 + static_cast<int32_t>(i);
        e.key_len = KEY_POOL_KEY_LEN;
        e.slot = static_cast<uint16_t>(i);
        for (size_t k = 0; k < KEY_POOL_KEY_LEN; ++k)
            e.key[k] = static_cast<uint8_t>(seed + i * 3 + k);
        key_pool_entry_write(b.data(), b.size(), i, &e);
    }
    // The two 64-byte name fields follow the pool only when len has room for both. The buffer is
    // zero-filled, so a short name copied without its terminator still ends in zero. A null center
    // name instead fills its whole field with 'N', which leaves no terminator.
    if (len >= KEY_POOL_SIZE + 128) {
        if (center_name)
            memcpy(b.data() + KEY_POOL_SIZE, center_name, strlen(center_name));
        else
            memset(b.data() + KEY_POOL_SIZE, 'N', 64); // no terminator in the field
        if (dev_name)
            memcpy(b.data() + KEY_POOL_SIZE + 64, dev_name, strlen(dev_name));
    }
    // Shrinks only when len is below KEY_POOL_SIZE. This is how the 6128-byte case drops the tail
    // of the last entries.
    b.resize(len);
    return b;
}

// What the double puts into its answers.
struct Script {
    // Length the challenge answer is padded with zeros or cut to. The cases use 35, which is
    // refused, and 36, which is accepted but carries no version.
    size_t chal_len = MSG_CHAL_REPLY_LEN;
    std::string version = "1.0.20260907.RAZ";
    // When set, chal_reply overwrites the version field so that no terminator is left inside it.
    bool version_unterminated = false;
    // Any value other than MSG_AUTH_OK makes auth_reply build an error answer carrying this code
    // instead of a grant.
    uint32_t result = MSG_AUTH_OK;
    // Written into bytes 12..15 of both error and success authentication answers, after they are
    // built.
    uint32_t status = MSG_STATUS_OK;
    // How many bytes of the 32-byte transfer key get encrypted to the device's key. The pool
    // itself is encrypted under all 32 bytes. Only 24 is accepted here; 16 and 32 are both
    // refused.
    size_t transfer_key_len = 24;
    bytes pool = pool_block(MSG_POOL_BLOCK_LEN, 7);
    // Addresses granted to the device. Only the first MSG_AUTH_MAX_IPS are copied into the answer.
    std::vector<uint32_t> addrs = {0x0A010203, 0x0A010204};
    uint32_t announced = 0; // address count sent; 0: the real one
    uint32_t dev_id = 42;
    size_t cut_auth_to = 0; // send only so many bytes of the answer (length field fixed)
    bool auth_first = false; // answer the challenge request with an authentication answer
    // Both magic and topic are stamped over the built answer in answer(). A wrong value therefore
    // reaches the client inside an otherwise well-formed message.
    uint32_t magic = MSG_REPLY_MAGIC;
    uint16_t topic = MSG_TOPIC_ONLINE;
};

// Writes the buffer's current size into bytes 4..7. After a resize, this keeps the declared length
// equal to what is actually sent, so a short answer looks complete at the header.
void fix_length(bytes &m)
{
    uint32_t n = static_cast<uint32_t>(m.size());
    memcpy(m.data() + 4, &n, 4);
}

// Builds a valid challenge answer around k_challenge and the script's version, then applies the
// script's damage. A 36-byte answer ends where the version text starts, which is why the 36-byte
// case leaves the stored version at "kept".
bytes chal_reply(const Script &s)
{
    bytes m(MSG_CHAL_REPLY_LEN);
    st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
    EXPECT_EQ(msg_chal_reply_build(&b, MSG_TOPIC_ONLINE, k_challenge, MSG_STATUS_OK, s.version.c_str()), 0);
    if (s.version_unterminated)
        memset(m.data() + 36, 'V', 64);
    m.resize(s.chal_len, 0);
    fix_length(m);
    return m;
}

// The success branch encrypts the transfer key 0xA0..0xBF to the device's public key, then
// AES-encrypts the pool under that same key. The client can only recover the pool by decrypting
// the transfer key first.
bytes auth_reply(const Script &s)
{
    bytes m(MSG_MAX_LEN);
    st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
    if (s.result != MSG_AUTH_OK) {
        EXPECT_EQ(msg_auth_err_build(&b, MSG_TOPIC_ONLINE, s.result), 0);
    } else {
        st_dev_sys_info *sys = dev_sys_get_info();
        uint8_t key[32];
        for (size_t i = 0; i < sizeof(key); ++i)
            key[i] = static_cast<uint8_t>(0xA0 + i);
        msg_auth_ok f{};
        f.result = MSG_AUTH_OK;
        f.dev_id = s.dev_id;
        f.ip_count = static_cast<uint32_t>(s.addrs.size());
        // ip_count keeps the full list size even when the copy stops at MSG_AUTH_MAX_IPS.
        for (size_t i = 0; i < s.addrs.size() && i < MSG_AUTH_MAX_IPS; ++i)
            f.ips[i] = s.addrs[i];
        // Each array is four permitted counts followed by four other counts. The success test
        // expects today_times 100 (10+20+30+40), today_permit_times 10 (1+2+3+4), yesterday_times
        // 28 (4×7) and yesterday_permit_times 20 (4×5).
        uint32_t today[8] = {1, 2, 3, 4, 10, 20, 30, 40};
        uint32_t yesterday[8] = {5, 5, 5, 5, 7, 7, 7, 7};
        memcpy(&f.today, today, 32);
        memcpy(&f.yesterday, yesterday, 32);
        int ct_len = sizeof(f.key_ct);
        EXPECT_EQ(auth_encrypt_info_by_pub_key(sys->pub_key, sys->pub_key_len, f.key_ct, &ct_len, key,
                                               static_cast<int>(s.transfer_key_len)),
                  0);
        f.key_ct_len = static_cast<uint16_t>(ct_len);
        f.pool_count = 128;
        // Leaves 32 bytes of room beyond the plaintext for the cipher's padding.
        bytes ct(s.pool.size() + 32);
        int ct_out = 0;
        EXPECT_EQ(gen_aes_encrypt(s.pool.data(), static_cast<int>(s.pool.size()), key, ct.data(),
                                  static_cast<int>(ct.size()), &ct_out),
                  0);
        f.pool_ct_len = static_cast<uint16_t>(ct_out);
        EXPECT_EQ(msg_auth_ok_build(&b, &f, ct.data(), static_cast<uint16_t>(ct_out)), 0);
        // Patches ip_count in the encoded answer itself, at the header length plus the field's
        // offset. The announced count can then disagree with the addresses actually sent.
        if (s.announced)
            memcpy(m.data() + MSG_REPLY_HDR_LEN + offsetof(msg_auth_ok, ip_count), &s.announced, 4);
    }
    // Trims the buffer to b.size, the length the builder leaves there, before the status word is
    // patched in.
    m.resize(b.size);
    memcpy(m.data() + 12, &s.status, 4);
    // Cuts the answer and rewrites its length field, so the client meets a short message that
    // declares itself complete. The cases cut at 400, 2000 and 20 bytes.
    if (s.cut_auth_to) {
        m.resize(s.cut_auth_to);
        fix_length(m);
    }
    return m;
}

// Picks the reply from the request's sub-type in bytes 10..11. A challenge request gets a
// challenge answer unless auth_first is set; any other request gets an authentication answer.
bytes answer(const Script &s, const bytes &req)
{
    uint16_t sub = 0;
    memcpy(&sub, req.data() + 10, 2);
    bytes m = sub == MSG_SUB_CHALLENGE && !s.auth_first ? chal_reply(s) : auth_reply(s);
    memcpy(m.data(), &s.magic, 4);
    memcpy(m.data() + 8, &s.topic, 2);
    return m;
}

class CliOnlineTest : public ::testing::Test {
protected:
    // Saves three centers at 127.0.0.1..3, so the third lands in slot k_center, as asserted. Marks
    // that slot's version "kept" so tests can tell whether an answer installed one. The answer and
    // tick limits let a fragmented answer arrive in many reads within the wait.
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_identity("vr-online", &root_));
        ASSERT_EQ(cli_init(), 0);
        ASSERT_EQ(dev_ini_create_v2(), 0);
        sys_ = dev_sys_get_info();
        int index = 0;
        for (int i = 1; i <= k_center; ++i)
            ASSERT_EQ(dev_cli_save_center_v2(("127.0.0." + std::to_string(i)).c_str(), "", 39000, "old", &index), 0);
        ASSERT_EQ(index, k_center);
        snprintf(sys_->centers.centers[k_center].server_version, 64, "kept");
        st_cli_tcp_limits l;
        cli_tcp_get_limits(dev_cli_online_conn(), &l);
        l.answer_ms = 5000;
        l.tick_ms = 20;
        cli_tcp_set_limits(dev_cli_online_conn(), &l);
    }
    void TearDown() override
    {
        cli_tcp_set_limits(dev_cli_online_conn(), nullptr);
        cli_release();
        vrtest::remove_identity(root_);
    }
    // Runs one exchange against slot k_center, passing the slot's generation as read now. The task
    // runs to completion in this call, so progress.done and arg.result are final when it returns.
    int run(vrtest::CenterDouble &c)
    {
        st_task_arg arg{};
        st_progress progress{};
        arg.progress = &progress;
        arg.center_id = k_center;
        arg.center_gen = cli_center_gen(k_center);
        snprintf(arg.addr, sizeof(arg.addr), "127.0.0.1");
        arg.port = c.port();
        EXPECT_EQ(light_online_tcp_task(&arg), &progress);
        EXPECT_EQ(progress.done, 1);
        return arg.result;
    }
    // Snapshot of the slot's installed pool, used to compare before and after an exchange.
    bytes agent_pool()
    {
        bytes out(KEY_POOL_SIZE);
        EXPECT_EQ(cli_copy_key_pool(k_center, out.data(), out.size()), 0);
        return out;
    }
    // Nothing of an answer was installed.
    void expect_nothing_installed(const bytes &before)
    {
        EXPECT_EQ(agent_pool(), before);
        EXPECT_EQ(cli_map_count(), 0u);
        EXPECT_EQ(cli_get_my_dev_id(k_center), 0u);
        EXPECT_STREQ(sys_->centers.centers[k_center].server_name, "old");
        EXPECT_EQ(sys_->centers.centers[k_center].today_times, 0u);
    }

    std::string root_;
    st_dev_sys_info *sys_ = nullptr;
};

TEST_F(CliOnlineTest, SuccessInstallsPoolAddressesIdNamesVersionAndStatistics)
{
    // The pool buffer shared with other modules stays out of the exchange:
    // a concurrent user of it can neither spoil nor see this pool.
    int shared_size = 0;
    // Filled with 0xEE before the run and compared after it. Any write by the exchange into this
    // buffer would show.
    uint8_t *shared = cli_get_tmp_key_pool_buf(&shared_size);
    ASSERT_NE(shared, nullptr);
    memset(shared, 0xEE, static_cast<size_t>(shared_size));

    Script s;
    vrtest::CenterDouble c([&](const bytes &req, int) { return answer(s, req); });
    c.set_piece(97); // every answer arrives in many reads
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(bytes(shared, shared + shared_size), bytes(static_cast<size_t>(shared_size), 0xEE));

    // The requests: challenge request, then an authentication request over
    // the received challenge, signed with the device's key.
    auto reqs = c.requests();
    // Exactly two requests: the challenge request, then the authentication request.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].size(), MSG_CHAL_REQ_LEN);
    char finger[MSG_FINGER_LEN + 1];
    uint8_t digest[16];
    ASSERT_EQ(msg_chal_request_parse(reqs[0].data(), reqs[0].size(), finger, digest), 0);
    EXPECT_STREQ(finger, sys_->finger);
    st_auth_request_view v;
    ASSERT_EQ(msg_auth_request_parse(reqs[1].data(), reqs[1].size(), &v), 0);
    EXPECT_EQ(memcmp(v.nonce, k_challenge, 16), 0);
    uint8_t signed_data[256];
    // Rebuilds the signed bytes from the parsed request and the header salt, then verifies the
    // signature against the device's public key. A result of 0 means it verified.
    int n = msg_auth_signed_data(msg_get_hdr_salt(), v.finger, v.domain, v.nonce, signed_data, sizeof(signed_data));
    ASSERT_GT(n, 0);
    EVP_PKEY *pub = auth_read_public_key_from_mem(sys_->pub_key, sys_->pub_key_len);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(verify_none_with_ecdsa(pub, signed_data, n, v.sig, static_cast<int>(v.sig_len)), 0);
    free_evp_key(pub);

    bytes pool = agent_pool();
    // Each installed entry must carry the sent key and expiry, with its row set to the slot
    // number.
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
        st_key_pool_entry got{}, sent{};
        key_pool_entry_parse(pool.data(), pool.size(), i, &got);
        key_pool_entry_parse(s.pool.data(), s.pool.size(), i, &sent);
        EXPECT_EQ(memcmp(got.key, sent.key, KEY_POOL_KEY_LEN), 0) << i;
        EXPECT_EQ(got.expiry, sent.expiry);
        EXPECT_EQ(got.row, static_cast<uint32_t>(k_center));
    }
    EXPECT_EQ(cli_get_my_dev_id(k_center), 42u);
    // Three addresses: the two granted ones plus 0x7F000001, the address the connection reached.
    EXPECT_EQ(cli_map_count(), 3u);
    for (uint32_t a : {0x0A010203u, 0x0A010204u, 0x7F000001u}) {
        st_cli_center_ip e{};
        ASSERT_EQ(cli_find_dev_by_ip(a, &e), 0) << std::hex << a;
        EXPECT_EQ(e.dev_id, 42u);
        EXPECT_EQ(e.center, static_cast<uint32_t>(k_center));
    }
    const st_dev_center_info &rec = sys_->centers.centers[k_center];
    EXPECT_STREQ(rec.server_name, "center-A");
    EXPECT_STREQ(rec.dev_name, "pc-1");
    EXPECT_STREQ(rec.server_version, "1.0.20260907.RAZ");
    EXPECT_EQ(rec.today_times, 100u);
    EXPECT_EQ(rec.today_permit_times, 10u);
    EXPECT_EQ(rec.yesterday_times, 28u);
    EXPECT_EQ(rec.yesterday_permit_times, 20u);
}

TEST_F(CliOnlineTest, AnswersThatInstallNothing)
{
    struct Case {
        const char *what;
        std::function<void(Script &)> change;
        int code;
    };
    // Each case changes one field of a default script. code is the result the task must report,
    // and the same empty state must follow every case.
    const std::vector<Case> cases = {
        {"center does not know the device", [](Script &s) { s.result = 5; }, 22},
        {"device disabled at the center", [](Script &s) { s.result = 6; }, 23},
        {"signature refused", [](Script &s) { s.result = 9; }, 20},
        {"status word not 1", [](Script &s) { s.status = 2; }, 20},
        {"challenge answer of 35 bytes", [](Script &s) { s.chal_len = 35; }, 20},
        {"authentication answer before the challenge", [](Script &s) { s.auth_first = true; }, 20},
        {"wrong magic", [](Script &s) { s.magic = 0x0001ACFC; }, 13},
        {"wrong topic", [](Script &s) { s.topic = MSG_TOPIC_REGISTER; }, 13},
        {"transfer key of 16 bytes", [](Script &s) { s.transfer_key_len = 16; }, 20},
        {"transfer key of 32 bytes", [](Script &s) { s.transfer_key_len = 32; }, 20},
        {"pool shorter than 6144 bytes", [](Script &s) { s.pool = pool_block(6128, 9); }, 20},
        {"success answer cut inside its fixed part", [](Script &s) { s.cut_auth_to = 400; }, 20},
        {"success answer cut inside the pool", [](Script &s) { s.cut_auth_to = 2000; }, 20},
        {"error answer of the header alone", [](Script &s) { s.result = 6, s.cut_auth_to = 20; }, 20},
    };
    // One snapshot serves all cases, because a case that installed something would change it for
    // the next.
    bytes before = agent_pool();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Script s;
        k.change(s);
        vrtest::CenterDouble c([&](const bytes &req, int) { return answer(s, req); });
        EXPECT_EQ(run(c), k.code);
        expect_nothing_installed(before);
    }
}

// The slot is deleted, or given to another center, while its exchange
// runs: the answer installs nothing, and the slot's new center keeps
// nothing of it.
TEST_F(CliOnlineTest, ChangedSlotInstallsNothing)
{
    // Two ways to change the slot in the middle of an exchange: delete it, or repoint it to
    // another address.
    const std::function<void()> changes[] = {
        [] { EXPECT_EQ(dev_cli_del_center_v2(k_center), 0); },
        [] { EXPECT_EQ(dev_cli_update_center_v2(k_center, "10.5.5.5", 0), 0); },
    };
    bool deleted = true;
    for (const auto &change : changes) {
        Script s;
        vrtest::CenterDouble c([&](const bytes &req, int index) {
            if (index == 1)
                change(); // after the challenge, before the accepted answer
            return answer(s, req);
        });
        bytes before = agent_pool();
        // The generation run() read before the change no longer matches the slot, and the task
        // answers with CLI_TCP_ERR_REJECTED.
        EXPECT_EQ(run(c), CLI_TCP_ERR_REJECTED);
        EXPECT_EQ(agent_pool(), before);
        EXPECT_EQ(cli_map_count(), 0u);
        EXPECT_EQ(cli_get_my_dev_id(k_center), 0u);
        EXPECT_EQ(sys_->centers.centers[k_center].today_times, 0u);
        if (deleted) {
            int index = 0;
            ASSERT_EQ(dev_cli_save_center_v2("127.0.0.3", "", 39000, "old", &index), 0);
            ASSERT_EQ(index, k_center);
            deleted = false;
        }
    }
}

// Each accepted answer replaces the center's addresses: one it no longer
// names stops being tokened, and an address another center held moves.
TEST_F(CliOnlineTest, EachAnswerReplacesTheAddressSet)
{
    Script s;
    vrtest::CenterDouble c([&](const bytes &req, int) { return answer(s, req); });
    ASSERT_EQ(run(c), 0);
    ASSERT_EQ(cli_find_dev_by_ip(0x0A010203u, nullptr), 0);
    // Puts an address into the map as if center 1 held it for device 7, so the next answer can be
    // seen taking it over.
    ASSERT_EQ(cli_add_ip_to_map(0x0A0909FFu, 7, 1), 0); // held by center 1
    s.addrs = {0x0A0909FFu};
    ASSERT_EQ(run(c), 0);
    EXPECT_EQ(cli_find_dev_by_ip(0x0A010203u, nullptr), -1);
    EXPECT_EQ(cli_find_dev_by_ip(0x0A010204u, nullptr), -1);
    st_cli_center_ip e{};
    ASSERT_EQ(cli_find_dev_by_ip(0x0A0909FFu, &e), 0);
    EXPECT_EQ(e.center, static_cast<uint32_t>(k_center));
    EXPECT_EQ(e.dev_id, 42u);
    EXPECT_EQ(cli_map_count(), 2u); // and the address reached, 127.0.0.1
}

TEST_F(CliOnlineTest, OptionalPartsOfTheAnswers)
{
    st_dev_center_info &rec = sys_->centers.centers[k_center];
    {
        SCOPED_TRACE("36-byte challenge answer, pool of exactly 6144 bytes");
        Script s;
        // A pool of exactly KEY_POOL_SIZE has no name fields, and a 36-byte challenge answer has
        // no version. The old name and version stay, while the device id is still installed.
        s.chal_len = 36;
        s.pool = pool_block(KEY_POOL_SIZE, 3);
        vrtest::CenterDouble c([&](const bytes &req, int) { return answer(s, req); });
        ASSERT_EQ(run(c), 0);
        EXPECT_STREQ(rec.server_version, "kept");
        EXPECT_STREQ(rec.server_name, "old");
        EXPECT_EQ(cli_get_my_dev_id(k_center), 42u);
    }
    {
        SCOPED_TRACE("version and center name not terminated in their fields");
        Script s;
        s.version_unterminated = true;
        // A null center name makes pool_block fill that field with 'N', so the name has no
        // terminator.
        s.pool = pool_block(MSG_POOL_BLOCK_LEN, 4, nullptr, "pc-1");
        vrtest::CenterDouble c([&](const bytes &req, int) { return answer(s, req); });
        ASSERT_EQ(run(c), 0);
        EXPECT_STREQ(rec.server_version, "kept");
        EXPECT_STREQ(rec.server_name, "old");
        bytes pool = agent_pool();
        st_key_pool_entry e{};
        key_pool_entry_parse(pool.data(), pool.size(), 5, &e);
        // Seed 4, entry 5: 4 + 5×3 = 19.
        EXPECT_EQ(e.key[0], static_cast<uint8_t>(4 + 15)) << "the pool itself is taken";
    }
    // Clears the slot's map so each count case starts from an empty map.
    cli_reset_a_center(k_center);
    // With 32 addresses sent, announcing 40 or 32 still lets the exchange succeed, but no address
    // from the list is installed.
    for (uint32_t count : {40u, 32u}) {
        SCOPED_TRACE(count);
        Script s;
        s.addrs.assign(32, 0);
        for (uint32_t i = 0; i < 32; ++i)
            s.addrs[i] = 0x0B000001 + i;
        s.announced = count;
        vrtest::CenterDouble c([&](const bytes &req, int) { return answer(s, req); });
        ASSERT_EQ(run(c), 0);
        EXPECT_EQ(cli_map_count(), 1u) << "only the connection's own address";
        EXPECT_EQ(cli_find_dev_by_ip(0x7F000001, nullptr), 0);
        // Reset again so the next count is judged on its own.
        cli_reset_a_center(k_center);
    }
    {
        Script s;
        s.addrs.assign(31, 0);
        for (uint32_t i = 0; i < 31; ++i)
            s.addrs[i] = 0x0B000001 + i;
        vrtest::CenterDouble c([&](const bytes &req, int) { return answer(s, req); });
        ASSERT_EQ(run(c), 0);
        // 31 announced addresses are all taken, which plus the connection's own address makes 32.
        EXPECT_EQ(cli_map_count(), 32u);
    }
}

TEST_F(CliOnlineTest, ACenterThatNeverAnswersGives4)
{
    st_cli_tcp_limits l;
    cli_tcp_get_limits(dev_cli_online_conn(), &l);
    // Shortens the wait so a silent center is given up on quickly.
    l.answer_ms = 300;
    cli_tcp_set_limits(dev_cli_online_conn(), &l);
    // An empty answer for every request, so nothing comes back after the challenge request.
    vrtest::CenterDouble c([](const bytes &, int) { return bytes(); });
    EXPECT_EQ(run(c), 4);
    // Only the challenge request is sent; the agent never gets as far as authenticating.
    EXPECT_EQ(c.requests().size(), 1u);
}

} // namespace
