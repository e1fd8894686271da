// The online client in the second version against a center double: the
// double is the genuine controller when it signs with this process's key
// (which the test uses as the controller's), and a fake one when it shows
// another key, replays a signed reply of an earlier exchange, leaves its
// replies unsigned or answers in the first version to an agent that keeps
// its key. A fake installs nothing and deletes nothing.
#include "auth_lib.h"
#include "agent_token_store.h"
#include "dev_center_trust.h"
#include "dev_cli_online.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "key_pool_entry.h"
#include "msg_online.h"
#include "msg_v2.h"
#include "msg_wire.h"

#include "center_double.h"
#include "identity_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using vrtest::bytes;

// SetUp saves centers 1..2, so the second one lands in this slot.
constexpr int k_center = 2;
constexpr uint8_t k_challenge[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// The 24-byte connection key the controller encrypts to the device's key. It is also an input to
// the derivation of the body key.
constexpr uint8_t k_conn_key[24] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                    0xDD, 0xEE, 0xF0, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89};

// This process's public point. A double showing it counts as the genuine controller.
bytes own_point()
{
    bytes p(MSG_V2_POINT_LEN);
    EXPECT_EQ(auth_get_own_point(p.data()), 0);
    return p;
}

// A point of the curve that is not this process's key.
bytes other_point()
{
    char pub[1024], pri[2048];
    int pub_len = sizeof(pub), pri_len = sizeof(pri);
    // Makes a fresh key pair and takes the point of its public half, so the point differs from
    // own_point().
    EXPECT_EQ(auth_create_key_pair_pem_in_mem(pub, &pub_len, pri, &pri_len, sizeof(pri)), 0);
    bytes p(MSG_V2_POINT_LEN);
    EXPECT_EQ(auth_point_of_pem(pub, pub_len, p.data()), 0);
    return p;
}

struct Script {
    bytes point = own_point();     // the key the double shows
    bool sign = true;              // signs its replies with this process's key
    bool first_version = false;    // answers as a controller of the first version
    uint32_t result = MSG_AUTH_OK;
    uint32_t dev_id = 77;
    uint8_t pool_seed = 3;
    const bytes *replay = nullptr; // sends this authentication reply instead
};

// A plain KEY_POOL_SIZE pool whose entry i has key bytes seed+i+k. pool_is compares only these
// keys.
bytes pool_of(uint8_t seed)
{
    bytes b(KEY_POOL_SIZE, 0);
    for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
        st_key_pool_entry e{};
        e.expiry = 1900000000 + static_cast<int32_t>(i);
        e.key_len = KEY_POOL_KEY_LEN;
        e.slot = static_cast<uint16_t>(i);
        for (size_t k = 0; k < KEY_POOL_KEY_LEN; ++k)
            e.key[k] = static_cast<uint8_t>(seed + i + k);
        key_pool_entry_write(b.data(), b.size(), i, &e);
    }
    return b;
}

// The double's side of the exchange: it keeps the transcript as a
// controller does.
class Controller {
public:
    explicit Controller(Script s) : s_(std::move(s)) {}
    bytes answer(const bytes &req)
    {
        uint16_t sub = 0;
        memcpy(&sub, req.data() + 10, 2);
        // The request goes into the transcript before the answer is built, so the authentication
        // request is covered by the signature on its reply.
        msg_v2_transcript(t_, req.data(), req.size());
        if (sub == MSG_SUB_CHALLENGE)
            return challenge();
        // A replayed reply is returned as captured, with no new signature over this exchange's
        // transcript.
        if (s_.replay)
            return *s_.replay;
        return auth(req);
    }
    bytes last_auth;

private:
    bytes challenge()
    {
        bytes m(MSG_MAX_LEN);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        // A first-version challenge answer carries no point, while the second version shows
        // s_.point.
        if (s_.first_version) {
            EXPECT_EQ(msg_chal_reply_build(&b, MSG_TOPIC_ONLINE, k_challenge, MSG_STATUS_OK, "1.0.0.RAZ"), 0);
        } else {
            EXPECT_EQ(msg_v2_chal_reply_build(&b, MSG_TOPIC_ONLINE, k_challenge, MSG_STATUS_OK, "2.0.0.RAZ",
                                              s_.point.data()),
                      0);
        }
        m.resize(b.size);
        msg_v2_transcript(t_, m.data(), m.size());
        return m;
    }
    // Error replies carry only the result. A grant seals the online body under a key derived from
    // the connection key, the agent's nonce, the challenge, the key-pool purpose, the topic and
    // the fingerprint of the shown point.
    bytes auth(const bytes &req)
    {
        bytes m(MSG_MAX_LEN);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        if (s_.result != MSG_AUTH_OK) {
            EXPECT_EQ(msg_v2_auth_reply_build(&b, s_.result, 0, nullptr, 0, nullptr, 0), 0);
        } else {
            st_dev_sys_info *sys = dev_sys_get_info();
            uint8_t ct[512];
            int ct_len = sizeof(ct);
            EXPECT_EQ(auth_encrypt_info_by_pub_key(sys->pub_key, sys->pub_key_len, ct, &ct_len, k_conn_key, 24), 0);
            uint8_t na[16], kfp[32], key[32];
            // The agent's nonce, read from the zero field of the authentication request.
            memcpy(na, req.data() + MSG_HDR_LEN + offsetof(auth_request, zero), 16);
            EXPECT_EQ(auth_key_finger(s_.point.data(), kfp), 0);
            EXPECT_EQ(msg_v2_derive_key(k_conn_key, 24, na, k_challenge, MSG_V2_KEY_POOL, MSG_TOPIC_ONLINE, kfp, key),
                      0);
            msg_v2_online_body body{};
            bytes pool = pool_of(s_.pool_seed);
            memcpy(body.pool, pool.data(), pool.size());
            snprintf(body.center_name, sizeof(body.center_name), "ctl-v2");
            snprintf(body.dev_name, sizeof(body.dev_name), "pc-v2");
            body.ip_count = 1;
            body.ips[0] = 0x0A000009;
            body.dev_count = 5;
            bytes plain(MSG_V2_ONLINE_BODY_LEN);
            EXPECT_EQ(msg_v2_online_body_build(&body, plain.data()), 0);
            // The builder is given no body, only the sealed length. The seal below then writes the
            // body into the space reserved after the fixed part.
            EXPECT_EQ(msg_v2_auth_reply_build(&b, MSG_AUTH_OK, s_.dev_id, ct, static_cast<uint16_t>(ct_len), nullptr,
                                              MSG_V2_ONLINE_BODY_LEN + MSG_V2_TAG_LEN),
                      0);
            // Seals the body with the derived key, binding the first MSG_V2_AUTH_REPLY_FIXED bytes
            // of the reply, and writes the result after them.
            EXPECT_EQ(auth_aead_seal(key, 0, m.data(), MSG_V2_AUTH_REPLY_FIXED, plain.data(), plain.size(),
                                     m.data() + MSG_V2_AUTH_REPLY_FIXED),
                      0);
        }
        m.resize(b.size);
        // Signs the whole reply over the transcript. With sign false, the reply goes out unsigned.
        if (s_.sign) {
            EXPECT_EQ(msg_v2_sign_reply(m.data(), m.size(), t_), 0);
        }
        // Kept so a later exchange can replay it.
        last_auth = m;
        return m;
    }

    Script s_;
    uint8_t t_[32] = {};
};

class CliOnlineV2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_identity("vr-online2", &root_));
        ASSERT_EQ(cli_init(), 0);
        ASSERT_EQ(dev_ini_create_v2(), 0);
        sys_ = dev_sys_get_info();
        int index = 0;
        for (int i = 1; i <= k_center; ++i)
            ASSERT_EQ(dev_cli_save_center_v2(("127.0.0." + std::to_string(i)).c_str(), "", 39000, "old", &index), 0);
        ASSERT_EQ(index, k_center);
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
    // One exchange with a double playing ctl; the result code.
    int run(Controller &ctl, std::vector<bytes> *requests = nullptr)
    {
        vrtest::CenterDouble c([&](const bytes &req, int) { return ctl.answer(req); });
        st_task_arg arg{};
        st_progress progress{};
        arg.progress = &progress;
        arg.center_id = k_center;
        arg.center_gen = cli_center_gen(k_center);
        snprintf(arg.addr, sizeof(arg.addr), "127.0.0.1");
        arg.port = c.port();
        EXPECT_EQ(light_online_tcp_task(&arg), &progress);
        if (requests)
            *requests = c.requests();
        return arg.result;
    }
    bytes agent_pool()
    {
        bytes out(KEY_POOL_SIZE);
        EXPECT_EQ(cli_copy_key_pool(k_center, out.data(), out.size()), 0);
        return out;
    }
    bool pool_is(uint8_t seed)
    {
        bytes want = pool_of(seed), got = agent_pool();
        for (size_t i = 0; i < KEY_POOL_ENTRIES; ++i) {
            st_key_pool_entry a{}, b{};
            key_pool_entry_parse(want.data(), want.size(), i, &a);
            key_pool_entry_parse(got.data(), got.size(), i, &b);
            if (memcmp(a.key, b.key, KEY_POOL_KEY_LEN) != 0)
                return false;
        }
        return true;
    }
    // Reads the kept key record for the slot: whether it is used, whether an operator gave it, and
    // its point.
    st_center_trust trust()
    {
        st_center_trust t{};
        EXPECT_EQ(dev_center_trust_get(k_center, &t), 0);
        return t;
    }

    std::string root_;
    st_dev_sys_info *sys_ = nullptr;
};

TEST_F(CliOnlineV2, GenuineControllerIsTrustedOnFirstUseAndItsGrantInstalled)
{
    // No controller key is kept before the first exchange.
    ASSERT_EQ(trust().used, 0);
    Controller ctl{Script{}};
    std::vector<bytes> reqs;
    ASSERT_EQ(run(ctl, &reqs), 0);

    // Requests of header 2.0; the authentication signs the digest over the
    // exchange, the controller's key fingerprint included.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(msg_request_version(reqs[0].data(), reqs[0].size()), MSG_V2);
    EXPECT_EQ(reqs[0].size(), size_t(MSG_CHAL_REQ_LEN));
    st_auth_request_view v{};
    uint8_t na[16];
    ASSERT_EQ(msg_v2_auth_request_parse(reqs[1].data(), reqs[1].size(), &v, na), 0);
    EXPECT_EQ(memcmp(v.nonce, k_challenge, 16), 0);
    uint8_t kfp[32], digest[32];
    bytes point = own_point();
    ASSERT_EQ(auth_key_finger(point.data(), kfp), 0);
    // Recomputes the digest from the agent's nonce, the challenge and the fingerprint of the shown
    // key. The agent's signature must verify against it.
    ASSERT_EQ(msg_v2_auth_digest(msg_get_hdr_salt(), MSG_TOPIC_ONLINE, v.finger, v.domain, na, k_challenge, kfp,
                                 digest),
              0);
    EXPECT_EQ(auth_verify_digest(point.data(), digest, v.sig, v.sig_len), 0);

    EXPECT_TRUE(pool_is(3));
    EXPECT_EQ(cli_get_my_dev_id(k_center), 77u);
    const st_dev_center_info &rec = sys_->centers.centers[k_center];
    EXPECT_STREQ(rec.server_name, "ctl-v2");
    EXPECT_STREQ(rec.dev_name, "pc-v2");
    EXPECT_STREQ(rec.server_version, "2.0.0.RAZ");
    st_cli_center_ip e{};
    EXPECT_EQ(cli_find_dev_by_ip(0x0A000009, &e), 0);

    // After the first exchange, the shown point is kept as a learned key rather than a given one.
    st_center_trust t = trust();
    EXPECT_EQ(t.used, 1);
    EXPECT_EQ(t.given, 0);
    EXPECT_EQ(bytes(t.point, t.point + 65), point);

    // The same controller again: accepted under the kept key.
    Controller again{Script{.pool_seed = 4}};
    EXPECT_EQ(run(again), 0);
    EXPECT_TRUE(pool_is(4));
}

TEST_F(CliOnlineV2, FakeControllersInstallNothingAndDeleteNothing)
{
    Controller genuine{Script{}};
    ASSERT_EQ(run(genuine), 0);
    ASSERT_TRUE(pool_is(3));
    bytes captured = genuine.last_auth;
    // The genuine reply captured here is replayed in the last case.
    ASSERT_EQ(captured.size(), size_t(MSG_V2_AUTH_OK_LEN));

    struct Case {
        const char *what;
        Script s;
        // A count of 1 means the agent stopped after the challenge answer without authenticating;
        // 2 means it refused the reply to its authentication.
        size_t requests; // what the agent sent before refusing
    };
    const Case cases[] = {
        {"another key than the kept one", Script{.point = other_point(), .pool_seed = 8}, 1},
        {"first version from a controller that has spoken version 2",
         Script{.first_version = true, .pool_seed = 8}, 1},
        {"accepted without the controller's signature", Script{.sign = false, .pool_seed = 8}, 2},
        {"'unknown device' without the controller's signature",
         Script{.sign = false, .result = MSG_AUTH_UNKNOWN}, 2},
        {"'disabled' without the controller's signature", Script{.sign = false, .result = MSG_AUTH_DISABLED}, 2},
        {"a signed reply of an earlier exchange replayed", Script{.replay = &captured}, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Controller fake{k.s};
        std::vector<bytes> reqs;
        EXPECT_EQ(run(fake, &reqs), CLI_TCP_ERR_REJECTED);
        EXPECT_EQ(reqs.size(), k.requests);
        // Every fake leaves the genuine grant, the device id, the slot and the kept key as they
        // were.
        EXPECT_TRUE(pool_is(3));
        EXPECT_EQ(cli_get_my_dev_id(k_center), 77u);
        EXPECT_EQ(sys_->centers.centers[k_center].used, 1u);
        st_center_trust t = trust();
        EXPECT_EQ(bytes(t.point, t.point + 65), own_point());
    }

    // The genuine controller's signed verdicts are taken.
    Controller unknown{Script{.result = MSG_AUTH_UNKNOWN}};
    EXPECT_EQ(run(unknown), CLI_TCP_ERR_UNKNOWN_DEV);
}

TEST_F(CliOnlineV2, OperatorGivenKeyRefusesEveryOtherFromTheStart)
{
    bytes given = other_point();
    // Sets another point for the slot with the given flag on, before any exchange.
    ASSERT_EQ(dev_center_trust_set(k_center, given.data(), 1), 0);
    Controller ctl{Script{}};
    std::vector<bytes> reqs;
    EXPECT_EQ(run(ctl, &reqs), CLI_TCP_ERR_REJECTED);
    // The shown point differs from the given one, so the agent stops after the challenge answer.
    EXPECT_EQ(reqs.size(), 1u) << "no authentication goes to a controller with another key";
    EXPECT_EQ(cli_get_my_dev_id(k_center), 0u);
    st_center_trust t = trust();
    EXPECT_EQ(t.given, 1);
    EXPECT_EQ(bytes(t.point, t.point + 65), given);
}

TEST_F(CliOnlineV2, FirstVersionControllerWithoutAKeptKeyIsStillServed)
{
    // No key is kept yet, so a first-version answer is still answered, in the first version.
    Controller old{Script{.first_version = true}};
    std::vector<bytes> reqs;
    // The double cannot answer the first version's authentication; what
    // matters is that the agent sends it, in the first version.
    run(old, &reqs);
    ASSERT_EQ(reqs.size(), 2u);
    msg_header h{};
    ASSERT_EQ(msg_header_parse(reqs[1].data(), reqs[1].size(), &h), 0);
    EXPECT_EQ(h.ver_major, 1);
    st_auth_request_view v{};
    ASSERT_EQ(msg_auth_request_parse(reqs[1].data(), reqs[1].size(), &v), 0);
    EXPECT_EQ(memcmp(v.nonce, k_challenge, 16), 0);
    // A first-version exchange keeps no key.
    EXPECT_EQ(trust().used, 0);
}

} // namespace
