/*
 * Exercises the online (control) service over real loopback sockets: SetUp registers this
 * process's identity as device 7, fills the key pool and runs the service in its own thread on an
 * ephemeral port. Each test opens Client connections, sends a challenge request and then an
 * authentication request built by the message library, and checks the reply bytes or that the peer
 * closed. The service's clock is test_clock, so challenge windows, rate limits and the recorded
 * online time follow g_now, which tests move by hand. server_guard_reset in SetUp keeps guard
 * counters from carrying over between tests.
 */
#include "auth_lib.h"
#include "dev_sys.h"
#include "key_pool_entry.h"
#include "msg_header.h"
#include "msg_online.h"
#include "server_dev.h"
#include "server_guard.h"
#include "server_key_pool.h"
#include "server_online.h"
#include "server_tcp.h"
#include "zut.h"

#include "channel_client.h"
#include "identity_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using vrtest::Client;

namespace {

// Atomic because the service thread reads the clock through test_clock while the test thread moves
// it forward.
std::atomic<uint32_t> g_now{1700000000};
uint32_t test_clock()
{
    return g_now.load();
}

const char k_unknown_finger[] = "ffffffffeeeeeeeeddddddddcccccccc";

// A controller whose registry holds this process's own device identity as
// device 7, with a filled key pool and its control service on a loopback
// port.
class Online : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_identity("vr-online", &root_));
        // Installed before the service starts so every timestamp it takes comes from g_now;
        // TearDown restores the default with nullptr.
        zut_set_time_source(test_clock);
        server_guard_reset();
        sys_ = dev_sys_get_info();
        snprintf(sys_->server_remark, sizeof(sys_->server_remark), "ctl-east");
        ASSERT_EQ(server_hash_init(), 0);
        ASSERT_EQ(server_rule_key_init(), 0);
        ASSERT_EQ(server_rule_key_pool_update(), 0);
        // State 0 leaves the device enabled; the refusal cases re-enrol with 1 to disable it.
        enrol(0);
        task_.cmd_port = 0;
        st_tcp_svc_cfg cfg;
        server_online_svc_cfg(&cfg);
        // cmd_port 0 lets the system pick a port; the bound one is read back so clients know where
        // to connect.
        svc_ = tcp_svc_new(&cfg, &task_);
        ASSERT_EQ(tcp_svc_start_thread(svc_), 0);
        port_ = tcp_svc_get_bind_port(svc_);
    }
    void TearDown() override
    {
        // The service thread is stopped and joined before the registry is freed, because that
        // thread reads it while answering.
        tcp_svc_stop(svc_);
        tcp_svc_join(svc_);
        tcp_svc_free(svc_);
        server_hash_free();
        zut_set_time_source(nullptr);
        vrtest::remove_identity(root_);
    }
    void enrol(uint32_t state)
    {
        // Called again for the same fingerprint with a new state; RefusalsAndErrorReplies relies
        // on this to switch the device between enabled and disabled from case to case.
        ASSERT_EQ(server_finger_add(sys_->finger, "pc-1", 7, sys_->pub_key, "AbC1", sys_->pub_key_len, 7, state, 0), 0);
    }
    // Only the first 32 characters of the stored fingerprint are used.
    std::string finger() const { return std::string(sys_->finger, 32); }
    static std::vector<uint8_t> chal_request(const std::string &fp)
    {
        std::vector<uint8_t> m(MSG_CHAL_REQ_LEN);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(msg_chal_request_build(&b, MSG_TOPIC_ONLINE, fp.c_str()), 0);
        return m;
    }
    // Sends a challenge request; the reply's challenge and status word, or
    // false when the connection closed without one.
    bool challenge(Client &c, const std::string &fp, uint8_t chal[16], uint32_t *status)
    {
        if (!c.send_all(chal_request(fp)))
            return false;
        // An empty reply means the service closed the connection instead of answering.
        std::vector<uint8_t> r = c.read_reply();
        if (r.empty())
            return false;
        st_msg_buf rb{r.data(), static_cast<uint32_t>(r.size())};
        EXPECT_EQ(msg_check_reply_header(&rb, MSG_TOPIC_ONLINE), 0);
        // Every challenge reply here is 100 bytes; the status word is 1 for a registered
        // fingerprint and 2 for an unknown one.
        EXPECT_EQ(r.size(), 100u);
        msg_reply_header h{};
        msg_reply_header_parse(r.data(), r.size(), &h);
        *status = h.status;
        char ver[65];
        EXPECT_EQ(msg_chal_reply_parse(r.data(), r.size(), chal, ver), 0);
        EXPECT_STREQ(ver, "1.0.20260907.RAZ");
        return true;
    }
    static std::vector<uint8_t> auth_request(const uint8_t nonce[16])
    {
        std::vector<uint8_t> m(4096);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(msg_get_auth_request_v2(&b, MSG_TOPIC_ONLINE, MSG_SUB_AUTH, 0, nonce), 0);
        // Built in a 4096-byte area, then shrunk to the length the builder reports, so the request
        // is sent without trailing bytes.
        m.resize(b.size);
        return m;
    }
    // The authentication reply, or empty when the connection closed.
    std::vector<uint8_t> authenticate(Client &c, const std::vector<uint8_t> &req)
    {
        if (!c.send_all(req))
            return {};
        return c.read_reply();
    }
    static uint32_t result_of(const std::vector<uint8_t> &r)
    {
        st_auth_reply_view v{};
        EXPECT_EQ(msg_auth_reply_parse(r.data(), r.size(), &v), 0);
        return v.result;
    }

    std::string root_;
    st_dev_sys_info *sys_ = nullptr;
    task_cfg_t task_{};
    st_tcp_svc *svc_ = nullptr;
    uint16_t port_ = 0;
};

} // namespace

TEST_F(Online, SuccessReplyCarriesThePoolForTheDevice)
{
    Client c;
    ASSERT_TRUE(c.connect_to(port_));
    uint8_t chal[16];
    uint32_t status = 0;
    ASSERT_TRUE(challenge(c, finger(), chal, &status));
    EXPECT_EQ(status, 1u);
    EXPECT_NE(memcmp(chal, MSG_FIXED_CHALLENGE, 16), 0);
    // Moving the clock between challenge and authentication shows that the online record below
    // takes the time of the authentication.
    g_now = g_now + 5;
    std::vector<uint8_t> r = authenticate(c, auth_request(chal));
    ASSERT_EQ(r.size(), 7306u);
    st_msg_buf rb{r.data(), static_cast<uint32_t>(r.size())};
    EXPECT_EQ(msg_check_reply_header(&rb, MSG_TOPIC_ONLINE), 0);
    st_auth_reply_view v{};
    ASSERT_EQ(msg_auth_reply_parse(r.data(), r.size(), &v), 0);
    EXPECT_EQ(v.status, 1u);
    EXPECT_EQ(v.result, 1u);
    EXPECT_EQ(+v.ok.dev_id, 7u);
    EXPECT_EQ(+v.ok.pool_count, 128);
    EXPECT_EQ(+v.ok.pool_ct_len, 6800);
    EXPECT_LE(+v.ok.ip_count, 32u);
    EXPECT_EQ(+v.ok.dev_count, static_cast<uint32_t>(server_get_total_dev_nums()));

    // The connection key is for the device's private key only.
    uint8_t key[512];
    int key_len = sizeof(key);
    // Only this process's private key opens the 24-byte connection key, which then decrypts the
    // pool block.
    ASSERT_EQ(gen_decrypt_info_by_pri_key(v.ok.key_ct, v.ok.key_ct_len, key, &key_len), 0);
    ASSERT_EQ(key_len, 24);
    std::vector<uint8_t> block(6800);
    int block_len = static_cast<int>(block.size());
    ASSERT_EQ(gen_aes_decrypt(v.pool_ct, v.ok.pool_ct_len, key, block.data(), &block_len), 0);
    ASSERT_EQ(block_len, MSG_POOL_BLOCK_LEN);
    // The device's own pool: its keys derived for its id and fingerprint,
    // none of them the controller's key of the slot.
    std::vector<uint8_t> pool(KEY_POOL_SIZE);
    ASSERT_EQ(server_rule_key_get_dev_key_buf(7, finger().c_str(), pool.data(), pool.size()), 0);
    EXPECT_EQ(memcmp(block.data(), pool.data(), KEY_POOL_SIZE), 0);
    uint8_t raw[24], prev[24];
    int raw_len = 0;
    ASSERT_EQ(server_rule_key_get_token(9, raw, prev, &raw_len), 0);
    // Slot 9 at stride 48: its second 24 bytes are the device's derived key, checked to differ
    // from the controller's own token for that slot.
    EXPECT_NE(memcmp(pool.data() + 9 * 48 + 24, raw, 24), 0);
    // With 128 slots of 48 bytes the pool ends at 6144; the controller's remark follows there, the
    // device name 64 bytes later, then a zero area up to 6784.
    EXPECT_STREQ(reinterpret_cast<char *>(block.data() + 6144), "ctl-east");
    EXPECT_STREQ(reinterpret_cast<char *>(block.data() + 6208), "pc-1");
    EXPECT_TRUE(std::all_of(block.begin() + 6272, block.begin() + 6784, [](uint8_t x) { return x == 0; }));

    st_srv_online_rec on{};
    ASSERT_EQ(server_hash_disk_read(finger().c_str(), &on), 0);
    // Equal to the moved clock, and the address is the loopback peer the client connected from.
    EXPECT_EQ(on.last_online_time, g_now.load());
    EXPECT_EQ(on.last_online_ip, 0x7F000001u);

    // Nothing more on this connection.
    ASSERT_TRUE(c.send_all(auth_request(chal)));
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Online, RefusalsAndErrorReplies)
{
    uint8_t other_nonce[16];
    memset(other_nonce, 0x33, sizeof(other_nonce));
    struct Case {
        const char *what;
        uint32_t state;
        bool unknown;          // challenge and request for an unknown fingerprint
        // Codes 2 to 4 change only the request's length: a signature field of 128, one byte
        // dropped, or a request cut to 200 bytes.
        int change;            // 0 none, 1 other nonce, 2 signature of 128, 3 one byte short, 4 short of 224
        uint32_t chal_status;
        uint32_t result;
    };
    std::vector<Case> cases = {
        {"unknown fingerprint", 0, true, 0, 2, 5},
        {"disabled device", 1, false, 0, 1, 6},
        {"nonce other than the challenge", 0, false, 1, 1, 9},
        {"signature of 128 bytes", 0, false, 2, 1, 2},
        {"length one short of 224 + L", 0, false, 3, 1, 2},
        {"shorter than 224", 0, false, 4, 1, 2},
    };
    for (auto &c : cases) {
        enrol(c.state);
        Client cl;
        ASSERT_TRUE(cl.connect_to(port_));
        uint8_t chal[16];
        uint32_t status = 0;
        std::string fp = c.unknown ? std::string(k_unknown_finger) : finger();
        ASSERT_TRUE(challenge(cl, fp, chal, &status)) << c.what;
        EXPECT_EQ(status, c.chal_status) << c.what;
        if (c.unknown) {
            EXPECT_EQ(memcmp(chal, MSG_FIXED_CHALLENGE, 16), 0);
        }
        std::vector<uint8_t> req = auth_request(c.change == 1 ? other_nonce : chal);
        if (c.unknown) {
            // The unknown fingerprint is written into the request as well, so challenge and
            // authentication name the same unregistered device.
            memcpy(req.data() + 24 + 84, fp.data(), 32);
            vrtest::rehead(req);
        } else if (c.change == 2) {
            req.resize(224 + 128, 0x30);
            // The 32-bit field at offset 220 is the signature length L; a request is 224 + L
            // bytes, so this one is consistent but carries a 128-byte signature.
            wire_put_le32(req.data() + 220, 128);
            vrtest::rehead(req);
        } else if (c.change == 3) {
            req.pop_back();
            vrtest::rehead(req);
        } else if (c.change == 4) {
            req.resize(200);
            vrtest::rehead(req);
        }
        std::vector<uint8_t> r = authenticate(cl, req);
        // Every refusal is a 506-byte reply whose bytes past the first 24 are all zero, so no pool
        // or key leaves the controller.
        ASSERT_EQ(r.size(), 506u) << c.what;
        EXPECT_EQ(result_of(r), c.result) << c.what;
        EXPECT_TRUE(std::all_of(r.begin() + 24, r.end(), [](uint8_t x) { return x == 0; })) << c.what;
    }
    st_srv_online_rec on{};
    ASSERT_EQ(server_hash_disk_read(finger().c_str(), &on), 0);
    EXPECT_EQ(on.last_online_time, 0u) << "no refusal marks the device online";
}

TEST_F(Online, OutOfOrderAndMalformedRequestsClose)
{
    uint8_t nonce[16] = {};
    std::vector<uint8_t> bad_digest = chal_request(finger());
    // Flipping byte 60 spoils the fingerprint digest; the short request drops one byte and offset
    // 10 gets sub-code 3.
    bad_digest[60] ^= 1;
    vrtest::rehead(bad_digest);
    std::vector<uint8_t> short_chal = chal_request(finger());
    short_chal.pop_back();
    vrtest::rehead(short_chal);
    std::vector<uint8_t> other_sub = chal_request(finger());
    other_sub[10] = 3;
    vrtest::rehead(other_sub);
    struct Case {
        const char *what;
        // Each message before the last must be answered, which proves the connection was still
        // open when the last one arrived.
        std::vector<std::vector<uint8_t>> msgs; // all but the last get a reply
    };
    std::vector<Case> cases = {
        {"authentication first", {auth_request(nonce)}},
        {"second challenge", {chal_request(finger()), chal_request(finger())}},
        {"wrong fingerprint digest", {bad_digest}},
        {"challenge of 71 bytes", {short_chal}},
        {"unknown sub-code", {other_sub}},
    };
    for (auto &c : cases) {
        Client cl;
        ASSERT_TRUE(cl.connect_to(port_));
        for (size_t i = 0; i + 1 < c.msgs.size(); ++i) {
            ASSERT_TRUE(cl.send_all(c.msgs[i]));
            EXPECT_FALSE(cl.read_reply().empty()) << c.what;
        }
        ASSERT_TRUE(cl.send_all(c.msgs.back()));
        EXPECT_TRUE(cl.closed_by_peer()) << c.what;
    }
}

TEST_F(Online, ChallengeCounterWindow)
{
    uint32_t t0 = g_now;
    uint8_t chal[16];
    uint32_t status = 0;
    // A stranger with the device's fingerprint (every challenge carries it
    // in clear) uses up only its own address's window.
    constexpr uint32_t k_stranger = 0x7F000002;
    for (int i = 1; i <= 31; ++i) {
        Client c;
        ASSERT_TRUE(c.connect_to(port_, k_stranger));
        EXPECT_EQ(challenge(c, finger(), chal, &status), i <= 30) << "stranger's challenge " << i;
    }
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_CHALLENGE), 1u);
    for (int i = 1; i <= 30; ++i) {
        Client c;
        ASSERT_TRUE(c.connect_to(port_));
        ASSERT_TRUE(challenge(c, finger(), chal, &status)) << "challenge " << i;
        // i % 30 keeps the clock between t0 and t0 + 29, so all thirty challenges from this
        // address fall in one window.
        g_now = t0 + static_cast<uint32_t>(i % 30);
    }
    {
        Client c;
        ASSERT_TRUE(c.connect_to(port_));
        ASSERT_TRUE(c.send_all(chal_request(finger())));
        // The 31st challenge inside the window is closed without a reply, while the stranger's
        // exhaustion above did not count against this address.
        EXPECT_TRUE(c.closed_by_peer()) << "the 31st within 30 s";
    }
    {
        // Unknown fingerprints are not counted.
        Client c;
        ASSERT_TRUE(c.connect_to(port_));
        ASSERT_TRUE(challenge(c, k_unknown_finger, chal, &status));
    }
    // Thirty-one seconds after t0 the window has passed, and a full authentication succeeds again.
    g_now = t0 + 31;
    Client c;
    ASSERT_TRUE(c.connect_to(port_));
    ASSERT_TRUE(challenge(c, finger(), chal, &status)) << "a new window";
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(authenticate(c, auth_request(chal)).size(), 7306u);
}

// Each authentication costs a signature check: an address gets its burst,
// then closes without a reply; other addresses are not held back.
TEST_F(Online, SignatureChecksAreBoundedPerAddress)
{
    st_server_guard_cfg cfg;
    st_dev_ini_limits lim;
    dev_ini_default_limits(&lim);
    // A burst of two authentications per address; the lower-level guard settings are derived from
    // these limits.
    lim.auth_burst = 2;
    server_guard_cfg_from_ini(&lim, &cfg);
    server_guard_configure(&cfg);
    auto attempt = [&](uint32_t from) {
        Client c;
        EXPECT_TRUE(c.connect_to(port_, from));
        uint8_t chal[16];
        uint32_t status = 0;
        EXPECT_TRUE(challenge(c, finger(), chal, &status));
        return authenticate(c, auth_request(chal)).size();
    };
    EXPECT_EQ(attempt(0x7F000001), 7306u);
    EXPECT_EQ(attempt(0x7F000001), 7306u);
    EXPECT_EQ(attempt(0x7F000001), 0u) << "closed without a reply";
    EXPECT_EQ(attempt(0x7F000003), 7306u);
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_AUTH), 1u);
    g_now = g_now + 1; // 300 a minute: 5 a second
    EXPECT_EQ(attempt(0x7F000001), 7306u);
}

TEST_F(Online, StarterOfTheControlService)
{
    task_cfg_t task{};
    task.cmd_port = 0;
    ASSERT_EQ(server_control_start(&task), 0);
    // The starter records 0 in task.result while the service runs and -1 once it stops or fails to
    // start.
    EXPECT_EQ(task.result, 0);
    uint16_t port = server_control_get_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(server_control_start(&task), -1) << "one control service";
    {
        Client c;
        ASSERT_TRUE(c.connect_to(port));
        uint8_t chal[16];
        uint32_t status = 0;
        EXPECT_TRUE(challenge(c, finger(), chal, &status));
    }
    server_control_stop();
    EXPECT_EQ(server_control_get_port(), 0);
    EXPECT_EQ(task.result, -1);

    // Its port taken: the starter reports the failure.
    task_cfg_t busy{};
    // The fixture's own service already holds this port, so binding fails and nothing is left
    // listening.
    busy.cmd_port = port_;
    EXPECT_EQ(server_control_start(&busy), -1);
    EXPECT_EQ(busy.result, -1);
    EXPECT_EQ(server_control_get_port(), 0);
}
