// The data channel: the real data client against the data service on
// loopback (modules built in the test tree and the example status module
// loaded), and the service's own dispatch driven without sockets for what
// a client never sends (data before authentication, bad digests, length
// fields that do not match the message). This process is both the
// controller and the agent: its own device is registered as device 7.
#include "auth_lib.h"
#include "dev_cli_data.h"
#include "dev_sys.h"
#include "msg_header.h"
#include "msg_online.h"
#include "msg_v2.h"
#include "server_data.h"
#include "server_data_msg.h"
#include "server_dev.h"
#include "server_plug.h"
#include "server_tcp.h"
#include "server_v2.h"
#include "zut.h"

#include "identity_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;

const char k_unknown_finger[] = "ffffffffeeeeeeeeddddddddcccccccc";

class DataChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrtest::make_identity("vr-data", &root_));
        sys_ = dev_sys_get_info();
        snprintf(sys_->server_remark, sizeof(sys_->server_remark), "ctl-east");
        ASSERT_EQ(server_hash_init(), 0);
        ASSERT_EQ(server_finger_add(sys_->finger, "pc-1", 7, sys_->pub_key, "AbC1", sys_->pub_key_len, 7, 0, 0), 0);
        // Modules of the test tree (echo as 7) and the example (status as 1).
        std::string mods = root_ + "/modules";
        fs::create_directory(mods);
        chmod(mods.c_str(), 0755);
        fs::copy_file(std::string(VR_PLUG_TEST_DIR) + "/mod_echo.so", mods + "/mod_echo.so");
        fs::copy_file(std::string(VR_MODULE_DIR) + "/status.so", mods + "/status.so");
        ::testing::internal::CaptureStdout();
        int loaded = plug_load_all_modules(mods.c_str());
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(loaded, 0);
        ASSERT_EQ(get_loaded_module_count(), 2u);
    }
    void TearDown() override
    {
        server_data_comm_stop();
        if (detached_)
            tcp_svc_free(detached_);
        ::testing::internal::CaptureStdout();
        plug_cleanup_all_modules();
        ::testing::internal::GetCapturedStdout();
        memset(&sys_->centers.centers[1], 0, sizeof(sys_->centers.centers[1]));
        server_hash_free();
        vrtest::remove_identity(root_);
    }

    // The data service on an ephemeral port and center 1 pointing at it.
    void start_service()
    {
        task_ = task_cfg_t{};
        task_.cmd_port = 0;
        ASSERT_EQ(server_data_comm_start(&task_), 0);
        uint16_t port = server_data_get_port();
        ASSERT_GT(port, 2);
        st_dev_center_info &c = sys_->centers.centers[1];
        c.used = 1;
        snprintf(c.addr, sizeof(c.addr), "127.0.0.1");
        c.port = static_cast<uint16_t>(port - 2);
    }
    // One call of the client; the answer as text.
    int ask(const std::string &req, uint16_t data_id, std::string *answer, int *status, size_t cap = 4096,
            int center = 1)
    {
        std::vector<char> buf(cap + 8, '#');
        size_t len = cap;
        int rc = cli_snd_data_to_center(req.data(), req.size(), center, data_id, buf.data(), &len, status);
        last_len_ = len;
        *answer = std::string(buf.data(), std::min(len, cap));
        return rc;
    }

    // --- the service's dispatch without sockets ---
    static void sink(void *arg, uv_tcp_t *, const uint8_t *d, uint32_t n)
    {
        static_cast<DataChannel *>(arg)->replies_.emplace_back(d, d + n);
    }
    st_tcp_svc *detached()
    {
        if (!detached_) {
            st_tcp_svc_cfg cfg;
            server_data_svc_cfg(&cfg);
            detached_ = tcp_svc_new_detached(&cfg, &dtask_, sink, this);
        }
        return detached_;
    }
    // Feeds a message; false once the connection is closed.
    bool feed(uv_tcp_t *h, const bytes &m)
    {
        return tcp_svc_detached_read(detached(), h, m.data(), static_cast<ssize_t>(m.size())) == 0;
    }
    static bytes chal_request(const char *finger)
    {
        bytes m(MSG_CHAL_REQ_LEN);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(msg_chal_request_build(&b, MSG_TOPIC_DATA, finger), 0);
        return m;
    }
    // A connection through challenge and authentication: its handle and
    // the connection key (empty when refused).
    uv_tcp_t *authenticated(bytes *key)
    {
        replies_.clear();
        uv_tcp_t *h = tcp_svc_detached_accept(detached(), 0x7F000001, 40000);
        EXPECT_NE(h, nullptr);
        EXPECT_TRUE(feed(h, chal_request(sys_->finger)));
        EXPECT_EQ(replies_.size(), 1u);
        if (replies_.empty())
            return h;
        uint8_t chal[16];
        char ver[65];
        EXPECT_EQ(msg_chal_reply_parse(replies_[0].data(), replies_[0].size(), chal, ver), 0);
        EXPECT_STREQ(ver, "1.0.20260907.RAZ");
        bytes auth(4096);
        st_msg_buf b{auth.data(), static_cast<uint32_t>(auth.size())};
        EXPECT_EQ(msg_get_auth_request_v2(&b, MSG_TOPIC_DATA, MSG_SUB_AUTH, 0, chal), 0);
        auth.resize(b.size);
        replies_.clear();
        bool open = feed(h, auth);
        EXPECT_EQ(replies_.size(), 1u);
        if (replies_.empty())
            return h;
        st_msg_buf rb{replies_[0].data(), static_cast<uint32_t>(replies_[0].size())};
        EXPECT_EQ(msg_check_reply_header(&rb, MSG_TOPIC_DATA), 0);
        st_data_auth_view v{};
        EXPECT_EQ(msg_data_auth_reply_parse(replies_[0].data(), replies_[0].size(), &v), 0);
        last_auth_ = v;
        last_auth_len_ = replies_[0].size();
        if (v.result != 1) {
            EXPECT_FALSE(open) << "a refused device is closed after its reply";
            return h;
        }
        EXPECT_TRUE(open);
        uint8_t plain[512];
        int n = sizeof(plain);
        EXPECT_EQ(gen_decrypt_info_by_pri_key(v.key_ct, v.key_ct_len, plain, &n), 0);
        key->assign(plain, plain + n);
        return h;
    }
    // A connection authenticated in the second version: its handle, the
    // request and answer keys (empty when refused).
    uv_tcp_t *authenticated_v2(bytes *key_req, bytes *key_ans)
    {
        replies_.clear();
        uv_tcp_t *h = tcp_svc_detached_accept(detached(), 0x7F000001, 40001);
        EXPECT_NE(h, nullptr);
        bytes chal = chal_request(sys_->finger);
        msg_v2_header(chal.data(), static_cast<uint32_t>(chal.size()), MSG_TOPIC_DATA, MSG_SUB_CHALLENGE);
        uint8_t t[32] = {};
        msg_v2_transcript(t, chal.data(), chal.size());
        EXPECT_TRUE(feed(h, chal));
        st_v2_chal_reply_view cv{};
        if (replies_.size() != 1 || msg_v2_chal_reply_parse(replies_[0].data(), replies_[0].size(), &cv) != 0) {
            ADD_FAILURE() << "no challenge reply of version 2";
            return h;
        }
        msg_v2_transcript(t, replies_[0].data(), replies_[0].size());
        uint8_t na[16], kfp[32];
        EXPECT_EQ(gen_rand_info(na, 16), 0);
        EXPECT_EQ(auth_key_finger(cv.point, kfp), 0);
        bytes auth(4096);
        st_msg_buf b{auth.data(), static_cast<uint32_t>(auth.size())};
        EXPECT_EQ(msg_v2_auth_request_build(&b, MSG_TOPIC_DATA, na, cv.challenge, kfp), 0);
        auth.resize(b.size);
        msg_v2_transcript(t, auth.data(), auth.size());
        replies_.clear();
        EXPECT_TRUE(feed(h, auth));
        st_v2_data_auth_view av{};
        if (replies_.size() != 1 || msg_v2_data_auth_parse(replies_[0].data(), replies_[0].size(), &av) != 0 ||
            av.result != 1) {
            ADD_FAILURE() << "not accepted in version 2";
            return h;
        }
        EXPECT_EQ(msg_v2_reply_signed_by(replies_[0].data(), replies_[0].size(), t, cv.point), 1);
        uint8_t ck[512];
        int n = sizeof(ck);
        EXPECT_EQ(gen_decrypt_info_by_pri_key(av.key_ct, av.key_ct_len, ck, &n), 0);
        key_req->assign(32, 0);
        key_ans->assign(32, 0);
        EXPECT_EQ(msg_v2_derive_key(ck, static_cast<size_t>(n), na, cv.challenge, MSG_V2_KEY_DATA_REQ, MSG_TOPIC_DATA,
                                    kfp, key_req->data()),
                  0);
        EXPECT_EQ(msg_v2_derive_key(ck, static_cast<size_t>(n), na, cv.challenge, MSG_V2_KEY_DATA_ANS, MSG_TOPIC_DATA,
                                    kfp, key_ans->data()),
                  0);
        replies_.clear();
        return h;
    }
    static bytes data_request_v2(const bytes &key, uint16_t sub, uint32_t seq, const std::string &text)
    {
        bytes m(MSG_MAX_LEN);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(msg_v2_data_request_build(&b, sub, key.data(), seq, text.data(), text.size()), 0);
        m.resize(b.size);
        return m;
    }
    // The answer of a version-2 reply, opened under key; "" when it does not.
    static std::string open_answer(const bytes &reply, const bytes &key, uint32_t *status)
    {
        st_v2_sealed_view v{};
        if (msg_v2_data_reply_parse(reply.data(), reply.size(), &v) != 0)
            return "";
        std::vector<uint8_t> plain(v.ct_len);
        if (msg_v2_sealed_open(reply.data(), &v, key.data(), plain.data()) != 0)
            return "";
        *status = v.status;
        return std::string(plain.begin(), plain.begin() + (v.ct_len - MSG_V2_TAG_LEN));
    }
    static bytes data_request(const bytes &key, uint16_t sub, const std::string &text)
    {
        bytes m(MSG_MAX_LEN);
        st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};
        EXPECT_EQ(msg_data_request_build(&b, sub, key.data(), text.data(), text.size()), 0);
        m.resize(b.size);
        return m;
    }
    // Sets L and, when redigest, the digest over the first L ciphertext
    // bytes (bounded by the message); fixes the header's length field and
    // checksum to the message.
    static void set_len(bytes &m, uint32_t l, bool redigest)
    {
        wire_put_le32(m.data() + 24, l);
        if (redigest) {
            size_t n = std::min<size_t>(l, m.size() - MSG_DATA_REQ_FIXED);
            gen_md5_and_salt(m.data() + MSG_DATA_REQ_FIXED, static_cast<int>(n), msg_get_hdr_salt(), m.data() + 32, 16);
        }
        msg_header hd{};
        msg_header_parse(m.data(), m.size(), &hd);
        msg_get_header_1_0(m.data(), static_cast<uint32_t>(m.size()), MSG_TOPIC_DATA, hd.sub_code, 0);
    }

    std::string root_;
    st_dev_sys_info *sys_ = nullptr;
    task_cfg_t task_{};
    task_cfg_t dtask_{};
    st_tcp_svc *detached_ = nullptr;
    std::vector<bytes> replies_;
    st_data_auth_view last_auth_{};
    size_t last_auth_len_ = 0;
    size_t last_len_ = 0;
};

TEST_F(DataChannel, ClientGetsTheModulesAnswers)
{
    start_service();
    std::string answer;
    int status = -9;
    EXPECT_EQ(ask("anything", 100, &answer, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(answer, "This is test mod id.");

    EXPECT_EQ(ask("hello there", 107, &answer, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(answer, "echo:hello there") << "the text arrives whole and terminated";
    // An empty request is one padding block.
    EXPECT_EQ(ask("", 107, &answer, &status), 0);
    EXPECT_EQ(answer, "echo:");

    // A failing or missing module: status 2 and nothing else; the call itself worked.
    status = -9;
    EXPECT_EQ(ask("fail", 107, &answer, &status), 0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(last_len_, 0u);
    status = -9;
    EXPECT_EQ(ask("x", 105, &answer, &status), 0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(last_len_, 0u);

    // The example module: the controller's status as JSON.
    EXPECT_EQ(ask("{}", 101, &answer, &status), 0);
    EXPECT_EQ(status, 1);
    cJSON *o = cJSON_ParseWithLength(answer.data(), answer.size());
    ASSERT_NE(o, nullptr) << answer;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(o, "name")), "ctl-east");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(o, "devices")), server_get_total_dev_nums());
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(o, "request_bytes")), 2.0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(o, "version")), zut_sys_get_version());
    cJSON_Delete(o);
}

TEST_F(DataChannel, AnswersThatDoNotFitAndFailedExchangesLeaveNoLength)
{
    start_service();
    std::string answer;
    int status = -9;
    // Strictly shorter than the capacity is delivered.
    EXPECT_EQ(ask("size:63", 107, &answer, &status, 64), 0);
    EXPECT_EQ(last_len_, 63u);
    EXPECT_EQ(answer, std::string(63, 'x'));
    // As large as the capacity, or larger: length 0, the status still told.
    for (const char *req : {"size:64", "size:5000"}) {
        status = -9;
        EXPECT_EQ(ask(req, 107, &answer, &status, 64), -1) << req;
        EXPECT_EQ(last_len_, 0u) << req;
        EXPECT_EQ(status, 1) << req;
    }

    // Failures: -1, length 0, result code untouched.
    struct {
        const char *what;
        int center;
        uint16_t data_id;
        size_t req_len;
    } cases[] = {
        {"center not in use", 2, 100, 4},
        {"center index out of range", 64, 100, 4},
        {"data id below 100", 1, 2, 4},
        {"request does not fit the send buffer", 1, 100, MSG_MAX_LEN - MSG_DATA_REQ_FIXED},
    };
    for (auto &c : cases) {
        status = -9;
        EXPECT_EQ(ask(std::string(c.req_len, 'r'), c.data_id, &answer, &status, 64, c.center), -1) << c.what;
        EXPECT_EQ(last_len_, 0u) << c.what;
        EXPECT_EQ(status, -9) << c.what;
    }
    // The largest request that fits goes through.
    size_t biggest = MSG_MAX_LEN - MSG_DATA_REQ_FIXED - 16;
    EXPECT_EQ(ask(std::string(biggest, 'r'), 100, &answer, &status), 0);
    EXPECT_EQ(answer, "This is test mod id.");

    // Nothing listening, and a device the controller refuses.
    server_data_comm_stop();
    status = -9;
    EXPECT_EQ(ask("x", 100, &answer, &status), -1);
    EXPECT_EQ(last_len_, 0u);
    EXPECT_EQ(status, -9);
    start_service();
    // Disabled at the controller: refused after authentication.
    ASSERT_EQ(server_finger_add(sys_->finger, "pc-1", 7, sys_->pub_key, "AbC1", sys_->pub_key_len, 7, 1, 0), 0);
    EXPECT_EQ(ask("x", 100, &answer, &status), -1);
    EXPECT_EQ(last_len_, 0u);
    EXPECT_EQ(status, -9);
}

TEST_F(DataChannel, ServiceAuthenticatesThenAnswersOnTheSameConnection)
{
    bytes key;
    uv_tcp_t *h = authenticated(&key);
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(last_auth_len_, MSG_DATA_AUTH_LEN + last_auth_.key_ct_len);
    EXPECT_EQ(last_auth_.dev_id, 7u);
    EXPECT_EQ(last_auth_.key_len, 24);
    // Any number of requests, each answered.
    for (int i = 0; i < 2; ++i) {
        replies_.clear();
        ASSERT_TRUE(feed(h, data_request(key, 105, "x")));
        ASSERT_EQ(replies_.size(), 1u);
        st_data_reply_view r{};
        ASSERT_EQ(msg_data_reply_parse(replies_[0].data(), replies_[0].size(), &r), 0);
        EXPECT_EQ(replies_[0].size(), 20u);
        EXPECT_EQ(r.status, 2u);
        EXPECT_EQ(r.sub_code, 105);
    }
    replies_.clear();
    ASSERT_TRUE(feed(h, data_request(key, 100, "")));
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(std::string(replies_[0].begin() + 20, replies_[0].end()), "This is test mod id.");
    tcp_server_close_client(detached(), h);
    tcp_svc_detached_read(detached(), h, nullptr, 0);

    // An unknown fingerprint gets the fixed challenge with status word 2.
    replies_.clear();
    h = tcp_svc_detached_accept(detached(), 0x7F000001, 40003);
    EXPECT_TRUE(feed(h, chal_request(k_unknown_finger)));
    ASSERT_EQ(replies_.size(), 1u);
    msg_reply_header rh{};
    ASSERT_EQ(msg_reply_header_parse(replies_[0].data(), replies_[0].size(), &rh), 0);
    EXPECT_EQ(rh.status, 2u);
    EXPECT_EQ(memcmp(replies_[0].data() + 20, MSG_FIXED_CHALLENGE, 16), 0);
    tcp_server_close_client(detached(), h);
    tcp_svc_detached_read(detached(), h, nullptr, 0);

    // A disabled device: the 36-byte error form with result 6, then closed.
    ASSERT_EQ(server_finger_add(sys_->finger, "pc-1", 7, sys_->pub_key, "AbC1", sys_->pub_key_len, 7, 1, 0), 0);
    bytes none;
    authenticated(&none);
    EXPECT_EQ(last_auth_.result, 6u);
    EXPECT_EQ(last_auth_len_, size_t(MSG_DATA_AUTH_LEN));
    EXPECT_EQ(tcp_svc_conn_count(detached()), 0);
}

// The second version: requests and answers sealed under keys of the
// connection's exchange, modules told the calling device; a captured
// request replayed on the same connection or on another one never reaches
// a module.
TEST_F(DataChannel, VersionTwoRequestsAreSealedBoundAndNotReplayed)
{
    bytes kreq, kans;
    uv_tcp_t *h = authenticated_v2(&kreq, &kans);
    ASSERT_EQ(kreq.size(), 32u);
    bytes captured = data_request_v2(kreq, 107, 0, "hi");
    ASSERT_TRUE(feed(h, captured));
    ASSERT_EQ(replies_.size(), 1u);
    uint32_t status = 0;
    EXPECT_EQ(open_answer(replies_[0], kans, &status), "echo:hi");
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(open_answer(replies_[0], kreq, &status), "") << "answers travel under their own key";
    replies_.clear();
    ASSERT_TRUE(feed(h, data_request_v2(kreq, 101, 1, "{}")));
    ASSERT_EQ(replies_.size(), 1u);
    std::string json = open_answer(replies_[0], kans, &status);
    EXPECT_NE(json.find("\"device\":7,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"protocol\":2"), std::string::npos) << json;

    // The captured request again on its connection: closed, no answer.
    replies_.clear();
    EXPECT_FALSE(feed(h, captured));
    EXPECT_TRUE(replies_.empty());

    // On another authenticated connection: its keys differ.
    bytes kreq2, kans2;
    uv_tcp_t *h2 = authenticated_v2(&kreq2, &kans2);
    ASSERT_EQ(kreq2.size(), 32u);
    EXPECT_NE(kreq2, kreq);
    EXPECT_FALSE(feed(h2, captured));
    EXPECT_TRUE(replies_.empty());

    // A first-version request on a version-2 connection closes it.
    bytes kreq3, kans3;
    uv_tcp_t *h3 = authenticated_v2(&kreq3, &kans3);
    ASSERT_EQ(kreq3.size(), 32u);
    EXPECT_FALSE(feed(h3, data_request(bytes(kreq3.begin(), kreq3.begin() + 24), 107, "hi")));
    EXPECT_TRUE(replies_.empty());
}

// First-version devices on the data channel: served while legacy_peers is
// on, refused (result 10) while it is off and once the device has spoken
// version 2.
TEST_F(DataChannel, FirstVersionOnlyWhileLegacyPeersIsOnAndBeforeVersionTwo)
{
    bytes key;
    authenticated(&key);
    EXPECT_EQ(last_auth_.result, 1u);
    server_v2_set_legacy(0);
    authenticated(&key);
    EXPECT_EQ(last_auth_.result, uint32_t(MSG_AUTH_OLD_VERSION));
    server_v2_set_legacy(1);
    bytes kreq, kans;
    authenticated_v2(&kreq, &kans);
    authenticated(&key);
    EXPECT_EQ(last_auth_.result, uint32_t(MSG_AUTH_OLD_VERSION));
}

TEST_F(DataChannel, RequestsThatDoNotHoldTogetherCloseWithoutReply)
{
    bytes key;
    // Data before the challenge, and between challenge and authentication.
    {
        replies_.clear();
        uv_tcp_t *h = tcp_svc_detached_accept(detached(), 0x7F000001, 40001);
        EXPECT_FALSE(feed(h, data_request(bytes(24, 1), 100, "x")));
        EXPECT_TRUE(replies_.empty());
        h = tcp_svc_detached_accept(detached(), 0x7F000001, 40002);
        EXPECT_TRUE(feed(h, chal_request(sys_->finger)));
        replies_.clear();
        EXPECT_FALSE(feed(h, data_request(bytes(24, 1), 100, "x")));
        EXPECT_TRUE(replies_.empty());
    }
    struct {
        const char *what;
        void (*spoil)(bytes &m, const bytes &key);
    } cases[] = {
        {"bad digest", [](bytes &m, const bytes &) { m[40] ^= 1; }},
        {"ciphertext changed", [](bytes &m, const bytes &) { m.back() ^= 1; set_len(m, static_cast<uint32_t>(m.size() - 48), false); }},
        // Under another key about 1 ciphertext in 256 still ends in valid
        // padding under the connection's (the first version's known
        // weakness): take a wrong key whose request really fails.
        {"wrong key", [](bytes &m, const bytes &key) {
             for (uint8_t k = 9;; ++k) {
                 m = data_request(bytes(24, k), 100, "x");
                 st_data_request_view v{};
                 EXPECT_EQ(msg_data_request_parse(m.data(), m.size(), &v), 0);
                 unsigned char plain[64];
                 int n = sizeof(plain);
                 if (bytes(24, k) != key && gen_aes_decrypt(v.ct, static_cast<int>(v.ct_len), key.data(), plain, &n) != 0)
                     return;
             }
         }},
        // The digest covers exactly L bytes and the decryption would succeed
        // on them: only the length check stops this one.
        {"L shorter than the message", [](bytes &m, const bytes &) {
             uint32_t l = static_cast<uint32_t>(m.size() - MSG_DATA_REQ_FIXED);
             m.insert(m.end(), 16, 0x5a);
             set_len(m, l, true);
         }},
        {"L longer than the message", [](bytes &m, const bytes &) { set_len(m, static_cast<uint32_t>(m.size() - 48 + 16), true); }},
        {"L huge", [](bytes &m, const bytes &) { set_len(m, 0xFFFFFFF0u, true); }},
        {"L zero", [](bytes &m, const bytes &) { set_len(m, 0, true); }},
        {"L not a block multiple", [](bytes &m, const bytes &) {
             m.pop_back();
             set_len(m, static_cast<uint32_t>(m.size() - 48), true);
         }},
        {"no ciphertext at all", [](bytes &m, const bytes &) {
             m.resize(MSG_DATA_REQ_FIXED - 8);
             set_len(m, 0, false);
         }},
    };
    for (auto &c : cases) {
        uv_tcp_t *h = authenticated(&key);
        ASSERT_EQ(key.size(), 24u) << c.what;
        bytes m = data_request(key, 100, "0123456789abcdef0123");
        c.spoil(m, key);
        replies_.clear();
        EXPECT_FALSE(feed(h, m)) << c.what;
        EXPECT_TRUE(replies_.empty()) << c.what;
    }
    EXPECT_EQ(tcp_svc_conn_count(detached()), 0);
}

TEST_F(DataChannel, StartUpFromTheModuleDirectoryAndPortLimits)
{
    // The control port 65534 or above would wrap: not started, logged.
    for (uint16_t p : {uint16_t(65534), uint16_t(65535)}) {
        task_cfg_t t{};
        t.cmd_port = p;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(server_data_comm_start(&t), -1) << p;
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("out of range"), std::string::npos) << out;
        EXPECT_EQ(server_data_get_port(), 0);
    }
    // The framework refuses the wrap on its own too.
    {
        task_cfg_t t{};
        t.cmd_port = 65535;
        st_tcp_svc_cfg cfg;
        server_data_svc_cfg(&cfg);
        st_tcp_svc *svc = nullptr;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(tcp_svc_launch(&cfg, &t, &svc), -1);
        ::testing::internal::GetCapturedStdout();
    }

    // The start-up: modules of <root>/modules, then the service on the
    // control port + 2.
    ::testing::internal::CaptureStdout();
    plug_cleanup_all_modules();
    task_cfg_t ctl{};
    ctl.type = TASK_TYPE_CONTROL;
    ctl.cmd_port = 0;
    int rc = server_data_start_with_modules(&ctl);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(get_loaded_module_count(), 2u);
    EXPECT_NE(server_data_get_port(), 0);
    EXPECT_EQ(ctl.type, TASK_TYPE_CONTROL) << "the control task is not touched";
    EXPECT_NE(out.find("data module 1: status 1.1.0"), std::string::npos) << out;
    EXPECT_NE(out.find("data module 7: echo 2.3.4"), std::string::npos) << out;
    // Modules stay while it serves; stopping lets them go.
    EXPECT_EQ(plug_load_all_modules((root_ + "/modules").c_str()), -1);
    server_data_comm_stop();
    ::testing::internal::CaptureStdout();
    plug_cleanup_all_modules();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_loaded_module_count(), 0u);

    // No module loads (all unsafe), or no directory: not offered.
    chmod((root_ + "/modules/mod_echo.so").c_str(), 0666);
    chmod((root_ + "/modules/status.so").c_str(), 0666);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(server_data_start_with_modules(&ctl), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(server_data_get_port(), 0);
    fs::remove_all(root_ + "/modules");
    EXPECT_EQ(server_data_start_with_modules(&ctl), 1);
}

} // namespace

namespace {

// The request fits its area or nothing is written; the readers take only
// what lies inside the message.
TEST(DataMessages, RequestCapacityAndReplyBounds)
{
    const uint8_t key[24] = {1, 2, 3};
    std::string text(40, 't'); // 48 bytes of ciphertext: 96 in all
    std::vector<uint8_t> area(200, 0xEE);
    st_msg_buf short_buf{area.data(), 95};
    EXPECT_EQ(msg_data_request_build(&short_buf, 100, key, text.data(), text.size()), -1);
    EXPECT_EQ(short_buf.size, 95u);
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.end()), std::vector<uint8_t>(200, 0xEE)) << "nothing written";
    st_msg_buf fit{area.data(), 96};
    ASSERT_EQ(msg_data_request_build(&fit, 100, key, text.data(), text.size()), 0);
    EXPECT_EQ(fit.size, 96u);
    st_data_request_view v{};
    ASSERT_EQ(msg_data_request_parse(area.data(), 96, &v), 0);
    EXPECT_EQ(v.ct_len, 48u);
    EXPECT_EQ(v.sub_code, 100);
    EXPECT_EQ(msg_data_request_parse(area.data(), 95, &v), -1);
    EXPECT_EQ(msg_data_request_parse(area.data(), 97, &v), -1);

    // Authentication replies: the key ciphertext must be the rest of the
    // message, 1..256 bytes.
    std::vector<uint8_t> r(MSG_DATA_AUTH_LEN + 300);
    st_msg_buf rb{r.data(), static_cast<uint32_t>(r.size())};
    std::vector<uint8_t> ct(256, 7);
    ASSERT_EQ(msg_data_auth_ok_build(&rb, 9, ct.data(), 256), 0);
    EXPECT_EQ(rb.size, MSG_DATA_AUTH_LEN + 256u);
    st_data_auth_view a{};
    ASSERT_EQ(msg_data_auth_reply_parse(r.data(), rb.size, &a), 0);
    EXPECT_EQ(a.dev_id, 9u);
    EXPECT_EQ(a.key_len, 24);
    EXPECT_EQ(msg_data_auth_reply_parse(r.data(), rb.size - 1, &a), -1);
    wire_put_le16(r.data() + 32, 257);
    EXPECT_EQ(msg_data_auth_reply_parse(r.data(), MSG_DATA_AUTH_LEN + 257, &a), -1);
    rb.size = static_cast<uint32_t>(r.size());
    EXPECT_EQ(msg_data_auth_ok_build(&rb, 9, ct.data(), 0), -1);
    EXPECT_EQ(msg_data_auth_reply_parse(r.data(), MSG_DATA_AUTH_LEN - 1, &a), -1);
}

} // namespace
