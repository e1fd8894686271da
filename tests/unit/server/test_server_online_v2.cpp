// The control service in the second version: a request of header 2.0 is
// answered with the controller's key, the accepted reply is sealed under a
// key of the exchange and signed over it; a captured authentication does
// not verify for another challenge, topic or controller; and agents of the
// first version are refused while legacy_peers is off or once their
// device has spoken version 2. This process is both the device (its
// identity registered as device 7) and the controller (the same key).
#include "auth_lib.h"
#include "dev_sys.h"
#include "key_pool_entry.h"
#include "msg_header.h"
#include "msg_online.h"
#include "msg_v2.h"
#include "server_dev.h"
#include "server_guard.h"
#include "server_key_pool.h"
#include "server_online.h"
#include "server_tcp.h"
#include "server_v2.h"
#include "zut.h"

#include "channel_client.h"
#include "identity_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

using vrtest::Client;

namespace {

using bytes = std::vector<uint8_t>;

std::atomic<uint32_t> g_now{1700000000};
uint32_t test_clock()
{
    return g_now.load();
}

// One side of an exchange as an agent of the second version runs it.
struct Agent {
    uint8_t t[32] = {};
    uint8_t na[16] = {};
    uint8_t chal[16] = {};
    uint8_t point[65] = {};
    uint8_t kfp[32] = {};
    uint32_t status = 0;
};

class OnlineV2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_identity("vr-online2", &root_));
        zut_set_time_source(test_clock);
        server_guard_reset();
        server_v2_set_legacy(1);
        sys_ = dev_sys_get_info();
        snprintf(sys_->server_remark, sizeof(sys_->server_remark), "ctl-east");
        ASSERT_EQ(server_hash_init(), 0);
        ASSERT_EQ(server_rule_key_init(), 0);
        ASSERT_EQ(server_rule_key_pool_update(), 0);
        ASSERT_EQ(server_finger_add(sys_->finger, "pc-1", 7, sys_->pub_key, "AbC1", sys_->pub_key_len, 7, 0, 0), 0);
        task_.cmd_port = 0;
        st_tcp_svc_cfg cfg;
        server_online_svc_cfg(&cfg);
        svc_ = tcp_svc_new(&cfg, &task_);
        ASSERT_EQ(tcp_svc_start_thread(svc_), 0);
        port_ = tcp_svc_get_bind_port(svc_);
    }
    void TearDown() override
    {
        tcp_svc_stop(svc_);
        tcp_svc_join(svc_);
        tcp_svc_free(svc_);
        server_hash_free();
        server_v2_set_legacy(1);
        zut_set_time_source(nullptr);
        vrtest::remove_identity(root_);
    }
    std::string finger() const { return std::string(sys_->finger, 32); }
    static bytes chal_request(int version)
    {
        bytes m(MSG_CHAL_REQ_LEN);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(msg_chal_request_build(&b, MSG_TOPIC_ONLINE, dev_sys_get_info()->finger), 0);
        if (version == MSG_V2) {
            EXPECT_EQ(msg_v2_header(m.data(), MSG_CHAL_REQ_LEN, MSG_TOPIC_ONLINE, MSG_SUB_CHALLENGE), 0);
        }
        return m;
    }
    // Challenge of version 2: the controller's challenge and key.
    bool challenge(Client &c, Agent &a)
    {
        bytes req = chal_request(MSG_V2);
        msg_v2_transcript(a.t, req.data(), req.size());
        if (!c.send_all(req))
            return false;
        bytes r = c.read_reply();
        st_v2_chal_reply_view v{};
        if (msg_v2_chal_reply_parse(r.data(), r.size(), &v) != 0)
            return false;
        memcpy(a.chal, v.challenge, 16);
        memcpy(a.point, v.point, 65);
        a.status = v.status;
        msg_v2_transcript(a.t, r.data(), r.size());
        return auth_key_finger(a.point, a.kfp) == 0 && gen_rand_info(a.na, 16) == 0;
    }
    static bytes auth_request(const Agent &a, uint16_t topic = MSG_TOPIC_ONLINE, const uint8_t *kfp = nullptr)
    {
        bytes m(4096);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(msg_v2_auth_request_build(&b, topic, a.na, a.chal, kfp ? kfp : a.kfp), 0);
        m.resize(b.size);
        if (topic != MSG_TOPIC_ONLINE) {
            EXPECT_EQ(msg_v2_header(m.data(), b.size, MSG_TOPIC_ONLINE, MSG_SUB_AUTH), 0);
        }
        return m;
    }
    bytes authenticate(Client &c, Agent &a, const bytes &req)
    {
        msg_v2_transcript(a.t, req.data(), req.size());
        if (!c.send_all(req))
            return {};
        return c.read_reply();
    }
    uint32_t last_online() const
    {
        st_srv_online_rec on{};
        EXPECT_EQ(server_hash_disk_read(finger().c_str(), &on), 0);
        return on.last_online_time;
    }
    uint8_t proto() const
    {
        st_srv_online_rec on{};
        EXPECT_EQ(server_hash_disk_read(finger().c_str(), &on), 0);
        return on.proto;
    }
    // A whole version-2 exchange; the accepted request (for capture).
    bytes online_v2()
    {
        Client c;
        EXPECT_TRUE(c.connect_to(port_));
        Agent a;
        EXPECT_TRUE(challenge(c, a));
        bytes req = auth_request(a);
        bytes r = authenticate(c, a, req);
        st_v2_auth_reply_view v{};
        EXPECT_EQ(msg_v2_auth_reply_parse(r.data(), r.size(), &v), 0);
        EXPECT_EQ(v.result, 1u);
        return req;
    }

    std::string root_;
    st_dev_sys_info *sys_ = nullptr;
    task_cfg_t task_{};
    st_tcp_svc *svc_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(OnlineV2, AcceptedReplyIsSignedOverTheExchangeAndOpensUnderItsKey)
{
    Client c;
    ASSERT_TRUE(c.connect_to(port_));
    Agent a;
    ASSERT_TRUE(challenge(c, a));
    EXPECT_EQ(a.status, 1u);
    uint8_t own[65];
    ASSERT_EQ(auth_get_own_point(own), 0);
    EXPECT_EQ(memcmp(a.point, own, 65), 0) << "the controller shows its key";
    g_now = g_now + 5;
    bytes r = authenticate(c, a, auth_request(a));
    ASSERT_EQ(r.size(), size_t(MSG_V2_AUTH_OK_LEN));
    EXPECT_EQ(msg_reply_is_v2(r.data(), r.size()), 1);
    EXPECT_EQ(msg_v2_reply_signed_by(r.data(), r.size(), a.t, a.point), 1);
    // Signed over this exchange only: another transcript does not verify.
    uint8_t other_t[32];
    memcpy(other_t, a.t, 32);
    other_t[0] ^= 1;
    EXPECT_EQ(msg_v2_reply_signed_by(r.data(), r.size(), other_t, a.point), 0);

    st_v2_auth_reply_view v{};
    ASSERT_EQ(msg_v2_auth_reply_parse(r.data(), r.size(), &v), 0);
    EXPECT_EQ(v.result, 1u);
    EXPECT_EQ(v.dev_id, 7u);
    uint8_t ck[512];
    int ck_len = sizeof(ck);
    ASSERT_EQ(gen_decrypt_info_by_pri_key(v.key_ct, v.key_ct_len, ck, &ck_len), 0);
    ASSERT_EQ(ck_len, 24);
    uint8_t key[32];
    ASSERT_EQ(msg_v2_derive_key(ck, 24, a.na, a.chal, MSG_V2_KEY_POOL, MSG_TOPIC_ONLINE, a.kfp, key), 0);
    bytes plain(MSG_V2_ONLINE_BODY_LEN);
    ASSERT_EQ(auth_aead_open(key, 0, r.data(), MSG_V2_AUTH_REPLY_FIXED, v.body_ct, v.body_ct_len, plain.data()), 0);
    msg_v2_online_body body{};
    ASSERT_EQ(msg_v2_online_body_parse(plain.data(), plain.size(), &body), 0);
    // The device's own pool: its keys derived for its id and fingerprint,
    // none of them the controller's key of the slot.
    std::vector<uint8_t> pool(KEY_POOL_SIZE);
    ASSERT_EQ(server_rule_key_get_dev_key_buf(7, finger().c_str(), pool.data(), pool.size()), 0);
    EXPECT_EQ(memcmp(body.pool, pool.data(), KEY_POOL_SIZE), 0);
    uint8_t raw[24], prev[24];
    int raw_len = 0;
    ASSERT_EQ(server_rule_key_get_token(9, raw, prev, &raw_len), 0);
    EXPECT_NE(memcmp(pool.data() + 9 * 48 + 24, raw, 24), 0);
    EXPECT_STREQ(body.center_name, "ctl-east");
    EXPECT_STREQ(body.dev_name, "pc-1");
    EXPECT_EQ(body.dev_count, static_cast<uint32_t>(server_get_total_dev_nums()));
    // A flipped bit of the sealed body does not open.
    r[MSG_V2_AUTH_REPLY_FIXED + 100] ^= 0x01;
    EXPECT_EQ(auth_aead_open(key, 0, r.data(), MSG_V2_AUTH_REPLY_FIXED, v.body_ct, v.body_ct_len, plain.data()), -1);

    EXPECT_EQ(last_online(), g_now.load());
    EXPECT_EQ(proto(), MSG_V2);
}

// The captured-authentication attack: the request of one accepted exchange
// sent again from another host, its nonce field set to a fresh challenge;
// and the same request moved to another topic or controller.
TEST_F(OnlineV2, CapturedAuthenticationDoesNotVerifyElsewhere)
{
    bytes captured = online_v2();
    uint32_t accepted_at = last_online();
    uint8_t other_kfp[32];
    memset(other_kfp, 0x5A, sizeof(other_kfp));
    struct Case {
        const char *what;
        std::function<bytes(const Agent &)> forge;
    };
    const Case cases[] = {
        {"captured request with the fresh challenge in its nonce field",
         [&](const Agent &a) {
             bytes m = captured;
             memcpy(m.data() + MSG_HDR_LEN + offsetof(::auth_request, nonce), a.chal, 16);
             return m;
         }},
        {"captured request as it was", [&](const Agent &) { return captured; }},
        {"signed for the data channel", [&](const Agent &a) { return auth_request(a, MSG_TOPIC_DATA); }},
        {"signed for another controller", [&](const Agent &a) { return auth_request(a, MSG_TOPIC_ONLINE, other_kfp); }},
        {"agent's nonce changed after signing",
         [&](const Agent &a) {
             bytes m = auth_request(a);
             m[MSG_HDR_LEN + offsetof(::auth_request, zero)] ^= 0x80;
             return m;
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        g_now = g_now + 10;
        Client c;
        ASSERT_TRUE(c.connect_to(port_, 0x7F000002));
        Agent a;
        ASSERT_TRUE(challenge(c, a));
        bytes r = authenticate(c, a, k.forge(a));
        ASSERT_EQ(r.size(), size_t(MSG_V2_AUTH_ERR_LEN));
        st_v2_auth_reply_view v{};
        ASSERT_EQ(msg_v2_auth_reply_parse(r.data(), r.size(), &v), 0);
        EXPECT_EQ(v.result, uint32_t(MSG_AUTH_BAD_SIG));
        EXPECT_EQ(v.dev_id, 0u);
        EXPECT_EQ(r[r.size() - MSG_V2_SIG_BLOCK], 0) << "a refusal that changes nothing goes unsigned";
        EXPECT_EQ(last_online(), accepted_at) << "the device's record is not touched";
    }
}

TEST_F(OnlineV2, FirstVersionRefusedWhileLegacyPeersIsOffAndOnceTheDeviceSpokeVersion2)
{
    // A first-version exchange as an agent of an earlier build runs it; its
    // result.
    auto online_v1 = [&]() -> uint32_t {
        Client c;
        EXPECT_TRUE(c.connect_to(port_));
        EXPECT_TRUE(c.send_all(chal_request(1)));
        bytes r = c.read_reply();
        uint8_t chal[16];
        char ver[65];
        EXPECT_EQ(r.size(), size_t(MSG_CHAL_REPLY_LEN)) << "a first-version agent gets the first version's bytes";
        EXPECT_EQ(msg_reply_is_v2(r.data(), r.size()), 0);
        EXPECT_EQ(msg_chal_reply_parse(r.data(), r.size(), chal, ver), 0);
        bytes m(4096);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(msg_get_auth_request_v2(&b, MSG_TOPIC_ONLINE, MSG_SUB_AUTH, 0, chal), 0);
        m.resize(b.size);
        EXPECT_TRUE(c.send_all(m));
        bytes a = c.read_reply();
        st_auth_reply_view v{};
        EXPECT_EQ(msg_auth_reply_parse(a.data(), a.size(), &v), 0);
        return v.result;
    };
    EXPECT_EQ(online_v1(), uint32_t(MSG_AUTH_OK)) << "legacy_peers on: the first version works";
    EXPECT_EQ(proto(), 1);

    server_v2_set_legacy(0);
    EXPECT_EQ(online_v1(), uint32_t(MSG_AUTH_OLD_VERSION));
    online_v2();
    EXPECT_EQ(proto(), MSG_V2);

    // A device that has spoken version 2 is never taken in the first
    // version again, whatever the setting.
    server_v2_set_legacy(1);
    EXPECT_EQ(online_v1(), uint32_t(MSG_AUTH_OLD_VERSION));
}

} // namespace
