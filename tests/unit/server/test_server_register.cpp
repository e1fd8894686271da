// Registration service: the exchanges, the three registration states,
// the checks of the registrant's data and enrolment in the device files,
// the registry and the online record.
#include "dev_device_ini.h"
#include "device_ops.h"
#include "dev_path.h"
#include "dev_server_ini.h"
#include "dev_sys.h"
#include "server_dev.h"
#include "server_guard.h"
#include "server_init.h"
#include "server_register_state.h"
#include "server_v2.h"
#include "zut.h"

#include "channel_client.h"
#include "file_io.h"
#include "reg_client.h"
#include "temp_install.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace regtest;

namespace {

using vrtest::read_file;

std::atomic<uint32_t> g_now{1760000000};
uint32_t test_clock() { return g_now.load(); }

// Every file of the device directory with its content.
std::map<std::string, std::string> device_files(const std::string &root)
{
    std::map<std::string, std::string> out;
    for (auto &e : fs::directory_iterator(root + "/device"))
        out[e.path().filename().string()] = read_file(e.path().string());
    return out;
}

std::string p256_pub_key()
{
    EVP_PKEY *k = EVP_EC_gen("P-256");
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(k);
    return s;
}

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1760000000;
        zut_set_time_source(test_clock);
        server_register_set_wait_ms(0);
        // Every registration here comes from one address: no rates but in
        // the test of the rates.
        server_guard_reset();
        st_server_guard_cfg open{};
        open.max_conn_service = 256;
        open.max_conn_source = 8;
        open.msg_timeout = 10;
        open.auth_timeout = 15;
        server_guard_configure(&open);
        server_guard_reg_limits(1000, SRV_GUARD_REG_WAIT_MAX);
        ASSERT_TRUE(vrtest::make_temp_root("vr-reg", &root_));
        ASSERT_EQ(dev_ini_create_v2(), 0);
        ASSERT_EQ(dev_sys_create_keypair((root_ + "/key/").c_str(), vrtest::k_test_uuid), 0);
        ASSERT_EQ(server_init(), 0);
        server_register_init_state(SERVER_REG_STATE_AUTH_PASS);
        ASSERT_EQ(server_register_set_code("Ctl123", 0), 0);
        reg_.key = new_pub_key();
        reg_.code = "Ctl123";
    }
    void TearDown() override
    {
        server_register_set_wait_ms(SERVER_REG_WAIT_MS);
        server_guard_reset();
        server_v2_set_legacy(1);
        server_release();
        dev_sys_free();
        zut_set_time_source(nullptr);
        fs::remove_all(root_);
    }

    // Both exchanges on one connection; the result reply, or a result of 0
    // when the first exchange got no result reply.
    st_reg_result_view run(const Registrant &r, FakeConn &c)
    {
        int rc = c.handle(first_request(r.code, r.time ? r.time : g_now.load()));
        EXPECT_EQ(c.sent.size(), 1u);
        if (c.sent.empty())
            return {};
        if (c.sent[0].size() != MSG_REG_FIRST_REPLY_LEN) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(c.closed, 1);
            return result_of(c.sent[0]);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(c.fsm, 1);
        rc = c.handle(second_request(c.sent[0], r));
        EXPECT_EQ(c.closed, 1);
        EXPECT_EQ(c.sent.size(), 2u);
        if (c.sent.size() < 2)
            return {};
        st_reg_result_view v = result_of(c.sent[1]);
        EXPECT_EQ(rc, v.result == MSG_REG_OK ? 0 : -1);
        return v;
    }
    st_reg_result_view run(const Registrant &r)
    {
        FakeConn c;
        return run(r, c);
    }
    // The device file record of a fingerprint, or an empty record.
    st_srv_client_rec enrolled(const std::string &finger)
    {
        std::vector<st_srv_client_rec> recs(DEV_SRV_MAX_CLIENTS);
        st_srv_client_list img{};
        img.clients = recs.data();
        int line = 0;
        EXPECT_EQ(dev_srv_load_client_from_db(&line, &img), 0);
        for (auto &r : recs)
            if (r.used == DEV_CLIENT_USED && std::string(r.finger, 32) == finger)
                return r;
        return {};
    }
    // A device created by the administrator, waiting for its code.
    st_srv_client_rec waiting(const char *name)
    {
        char msg[128] = "";
        st_srv_client_rec rec{};
        EXPECT_EQ(dev_srv_device_add_new(msg, sizeof(msg), nullptr, 0, nullptr, name, nullptr, &rec), 0) << msg;
        EXPECT_EQ(rec.state, static_cast<uint32_t>(DEV_CLIENT_WAITING));
        return rec;
    }

    std::string root_;
    Registrant reg_;
};

TEST_F(RegisterTest, AuthPassEnrolsANewDeviceAndReRegistrationKeepsItsSlot)
{
    st_reg_result_view v = run(reg_);
    ASSERT_EQ(v.result, 1u) << v.text;
    EXPECT_STREQ(v.text, "");
    EXPECT_EQ(v.cmd_port, 39000);

    st_srv_client_rec rec = enrolled(reg_.finger);
    ASSERT_NE(rec.dev_id, 0u);
    EXPECT_STREQ(rec.name, "office-pc");
    EXPECT_EQ(rec.state, static_cast<uint32_t>(DEV_CLIENT_NORMAL));
    EXPECT_EQ(strnlen(rec.uid, sizeof(rec.uid)), 10u) << "a fresh device code";
    EXPECT_EQ(rec.group, 0u);
    EXPECT_TRUE(fs::exists(root_ + "/device/" + std::to_string(rec.dev_id) + ".ini"));
    // Registry and online record.
    st_srv_finger_rec fr{};
    ASSERT_EQ(server_finger_read(reg_.finger.c_str(), &fr), 0);
    EXPECT_EQ(fr.dev_id, rec.dev_id);
    server_finger_release(&fr);
    st_srv_online_rec online{};
    ASSERT_EQ(server_hash_disk_read(reg_.finger.c_str(), &online), 0);
    EXPECT_EQ(online.reg_time, g_now.load());
    EXPECT_GE(fs::file_size(dev_srv_get_online_db()), 2048u);

    // Again, under a new name: same slot, same device code, and the group
    // stays the operator's whatever the name says.
    ASSERT_EQ(dev_srv_device_set_group(static_cast<int>(rec.dev_id), 3), 0);
    g_now += 60;
    reg_.name = "office-pc-2@7";
    v = run(reg_);
    ASSERT_EQ(v.result, 1u) << v.text;
    st_srv_client_rec again = enrolled(reg_.finger);
    EXPECT_EQ(again.dev_id, rec.dev_id);
    EXPECT_STREQ(again.uid, rec.uid);
    EXPECT_STREQ(again.name, "office-pc-2@7");
    EXPECT_EQ(again.group, 3u);
    ASSERT_EQ(server_finger_read(reg_.finger.c_str(), &fr), 0);
    EXPECT_EQ(fr.group, 3u);
    server_finger_release(&fr);
    EXPECT_EQ(server_get_total_dev_nums(), 1);
}

TEST_F(RegisterTest, SameFingerprintWithAnotherKeyIsRefused)
{
    ASSERT_EQ(run(reg_).result, 1u);
    auto before = device_files(root_);
    Registrant thief = reg_;
    thief.key = new_pub_key();
    st_reg_result_view v = run(thief);
    EXPECT_EQ(v.result, 11u);
    EXPECT_STREQ(v.text, "该设备已用另一个公钥注册，请先在控制器上删除该设备");
    EXPECT_EQ(device_files(root_), before);
}

TEST_F(RegisterTest, NormalStateClaimsTheWaitingSlotWithTheDeviceCode)
{
    server_register_init_state(SERVER_REG_STATE_NORMAL);
    st_srv_client_rec slot_a = waiting("pc-a");
    st_srv_client_rec slot_b = waiting("pc-b");

    // A device code drawn now counts whole: its last four alone, or behind
    // other characters, claim nothing.
    ASSERT_EQ(strlen(slot_a.uid), 10u);
    Registrant a = reg_;
    a.name = "pc-a";
    for (std::string code : {std::string("Pc29qz") + (slot_a.uid + 6), std::string(slot_a.uid + 6)}) {
        a.code = code;
        EXPECT_EQ(run(a).result, 11u) << code;
    }
    a.code = slot_a.uid;
    ASSERT_EQ(run(a).result, 1u);
    st_srv_client_rec rec = enrolled(a.finger);
    EXPECT_EQ(rec.dev_id, slot_a.dev_id);
    EXPECT_EQ(rec.state, static_cast<uint32_t>(DEV_CLIENT_NORMAL));

    // A four-character code of an earlier build: alone, or as the last
    // four of ten (the first six are not looked at).
    std::string list = read_file(dev_srv_get_device_config_db());
    size_t at = list.find(std::string("uid=") + slot_b.uid);
    ASSERT_NE(at, std::string::npos);
    list.replace(at, 14, "uid=OsOo");
    vrtest::write_file(dev_srv_get_device_config_db(), list);
    Registrant b = reg_;
    b.name = "pc-b";
    b.finger = "fedcba9876543210fedcba9876543210";
    b.key = new_pub_key();
    b.code = "Pc29qzOsOo";
    ASSERT_EQ(run(b).result, 1u);
    EXPECT_EQ(enrolled(b.finger).dev_id, slot_b.dev_id);
    b.code = "OsOo";
    EXPECT_EQ(run(b).result, 1u) << "its own code again";

    // Six characters are the controller's form, not a device code.
    Registrant c = reg_;
    c.finger = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    c.key = new_pub_key();
    c.code = "Ctl123";
    st_reg_result_view v = run(c);
    EXPECT_EQ(v.result, 11u);
    EXPECT_STREQ(v.text, "验证码错误");
    // A code no slot waits for.
    c.code = "QQQQ";
    EXPECT_EQ(run(c).result, 11u);
    EXPECT_EQ(server_get_total_dev_nums(), 2);
}

std::string g_log;
void log_sink(const char *line, size_t len)
{
    g_log.append(line, len);
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Guessing codes: every failure before a code matched gets the same
// refusal, whether the name or the fingerprint exists or not; a source
// past three failures waits twice as long after each further one and is
// refused unchecked meanwhile, even with a right code; one error line a
// minute per source; another source registers at once.
TEST_F(RegisterTest, GuessesAreHeldBackAndRefusedAlike)
{
    server_register_init_state(SERVER_REG_STATE_NORMAL);
    server_guard_reg_limits(SRV_GUARD_REG_FREE, SRV_GUARD_REG_WAIT_MAX);
    st_srv_client_rec taken = waiting("taken");
    Registrant owner = reg_;
    owner.name = "taken";
    owner.code = taken.uid;
    ASSERT_EQ(run(owner).result, 1u);
    st_srv_client_rec slot = waiting("spare");
    g_log.clear();
    dev_log_set_sink(log_sink);

    // Wrong codes with a free name, the enrolled name, the enrolled
    // fingerprint, a bad name and a code of the controller's form.
    Registrant guess = reg_;
    guess.finger = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    guess.key = new_pub_key();
    std::vector<Registrant> tries(5, guess);
    tries[0].code = "Zz00000000";
    tries[1].code = "Zz00000001";
    tries[1].name = "taken";
    tries[2].code = "Zz00000002";
    tries[2].finger = owner.finger;
    tries[2].key = owner.key;
    tries[3].code = "Zz00000003";
    tries[3].name = "pc@x";
    tries[4].code = "Ctl123";
    uint32_t checked = 0;
    for (size_t i = 0; i < tries.size(); ++i) {
        FakeConn c;
        st_reg_result_view v = run(tries[i], c);
        EXPECT_EQ(v.result, 11u) << i;
        EXPECT_STREQ(v.text, "验证码错误") << i;
        checked += c.sent.size() == 2 ? 1 : 0;
    }
    // Three free failures, the fourth set a wait of 1 s: the fifth came
    // within it and was refused at its first request, unchecked.
    EXPECT_EQ(checked, 4u);
    EXPECT_EQ(server_guard_reg_failures(), 5u);
    EXPECT_EQ(server_guard_reg_waiting(), 1u);

    // Each checked failure doubles the wait: 1, 2, 4, 8 s.
    for (uint32_t wait : {1u, 2u, 4u, 8u}) {
        Registrant r = tries[0];
        g_now += wait - 1;
        FakeConn early;
        run(r, early);
        EXPECT_EQ(early.sent.size(), 1u) << "refused unchecked " << wait;
        g_now += 1;
        FakeConn due;
        st_reg_result_view v = run(r, due);
        EXPECT_EQ(due.sent.size(), 2u) << "checked " << wait;
        EXPECT_STREQ(v.text, "验证码错误");
    }
    // The right code from the waiting source is refused unchecked and
    // claims nothing.
    Registrant right = guess;
    right.code = slot.uid;
    FakeConn held;
    st_reg_result_view v = run(right, held);
    EXPECT_EQ(held.sent.size(), 1u);
    EXPECT_STREQ(v.text, "验证码错误");
    EXPECT_EQ(enrolled(right.finger).dev_id, 0u);

    // From another address the right code registers at once.
    FakeConn other;
    other.io.peer = [](void *, uint32_t *a, uint16_t *p) {
        *a = 0x0A000009;
        *p = 1;
        return 0;
    };
    ASSERT_EQ(run(right, other).result, 1u);
    EXPECT_EQ(enrolled(right.finger).dev_id, slot.dev_id);

    // All of that within a minute: one line for the source, with its count.
    EXPECT_EQ(count_of(g_log, "failed attempts from 127.0.0.1"), 1u) << g_log;
    EXPECT_EQ(count_of(g_log, "registration: 1 failed attempts from 127.0.0.1"), 1u) << g_log;
    g_now += 60;
    FakeConn later;
    run(tries[0], later);
    EXPECT_EQ(count_of(g_log, "failed attempts from 127.0.0.1"), 2u) << g_log;
    dev_log_set_sink(nullptr);
    EXPECT_EQ(server_guard_reg_failures(), 15u);
}

TEST_F(RegisterTest, AuthPassNeedsTheControllersCurrentCode)
{
    for (const char *code : {"Ctl124", "ctl123", "Ctl1234567", "AbCd"}) {
        Registrant r = reg_;
        r.code = code;
        st_reg_result_view v = run(r);
        EXPECT_EQ(v.result, 11u) << code;
        EXPECT_STREQ(v.text, "验证码错误") << code;
    }
    EXPECT_EQ(server_get_total_dev_nums(), 0);
}

TEST_F(RegisterTest, DisabledStateRefusesAtTheFirstRequest)
{
    server_register_init_state(SERVER_REG_STATE_DISABLE);
    FakeConn c;
    EXPECT_EQ(c.handle(first_request("Ctl123", g_now)), -1);
    ASSERT_EQ(c.sent.size(), 1u);
    ASSERT_EQ(c.sent[0].size(), static_cast<size_t>(MSG_REG_RESULT_LEN));
    msg_reply_header h{};
    ASSERT_EQ(msg_reply_header_parse(c.sent[0].data(), c.sent[0].size(), &h), 0);
    EXPECT_EQ(h.sub_code, MSG_SUB_REG_DATA);
    st_reg_result_view v = result_of(c.sent[0]);
    EXPECT_EQ(v.result, 11u);
    EXPECT_STREQ(v.text, "当前系统不允许注册");
    EXPECT_EQ(c.closed, 1);
    EXPECT_EQ(c.fsm, 0);
}

// legacy_peers off: a first-version registration is refused at its first
// request, with a text that says why, and nothing is enrolled.
TEST_F(RegisterTest, FirstVersionRefusedWhileLegacyPeersIsOff)
{
    server_v2_set_legacy(0);
    FakeConn c;
    EXPECT_EQ(c.handle(first_request("Ctl123", g_now)), -1);
    ASSERT_EQ(c.sent.size(), 1u);
    ASSERT_EQ(c.sent[0].size(), static_cast<size_t>(MSG_REG_RESULT_LEN)) << "the first version's bytes";
    st_reg_result_view v = result_of(c.sent[0]);
    EXPECT_EQ(v.result, 11u);
    EXPECT_STREQ(v.text, "first-version registration refused: this controller takes agents of protocol version 2 only");
    EXPECT_EQ(c.closed, 1);
    EXPECT_EQ(server_get_total_dev_nums(), 0);
}

TEST_F(RegisterTest, ClockSkewOf300SecondsIsTheLimit)
{
    struct {
        int64_t skew;
        bool accepted;
    } cases[] = {{300, true}, {-300, true}, {301, false}, {-301, false}};
    for (auto &c : cases) {
        FakeConn conn;
        int rc = conn.handle(first_request("Ctl123", static_cast<uint32_t>(g_now + c.skew)));
        ASSERT_EQ(conn.sent.size(), 1u) << c.skew;
        if (c.accepted) {
            EXPECT_EQ(rc, 0) << c.skew;
            EXPECT_EQ(conn.sent[0].size(), static_cast<size_t>(MSG_REG_FIRST_REPLY_LEN));
            EXPECT_EQ(conn.fsm, 1);
        } else {
            EXPECT_EQ(rc, -1) << c.skew;
            st_reg_result_view v = result_of(conn.sent[0]);
            EXPECT_EQ(v.result, 11u);
            EXPECT_STREQ(v.text, "client's clock error");
            EXPECT_EQ(conn.closed, 1);
        }
    }
}

TEST_F(RegisterTest, BadRegistrantDataIsRefusedBeforeEnrolment)
{
    std::string bad_pem = reg_.key;
    bad_pem[40] = bad_pem[40] == 'A' ? 'B' : 'A';
    struct Case {
        const char *what;
        std::string name, finger, key, code;
        bool break_digest;
        uint32_t result;
        const char *text;
    } cases[] = {
        {"group beyond 128", "pc@200", "", "", "", false, 12, "设备名不符合要求"},
        {"newline in the name", "pc\nx", "", "", "", false, 12, "设备名不符合要求"},
        {"tab in the name", "pc\tx", "", "", "", false, 12, "设备名不符合要求"},
        {"empty name", "", "", "", "", false, 12, "设备名不符合要求"},
        {"non-hex fingerprint", "", "0123456789abcdef0123456789abcdeg", "", "", false, 11, nullptr},
        {"short fingerprint", "", "0123456789abcdef", "", "", false, 11, nullptr},
        {"unloadable key", "", "", bad_pem, "", false, 11, nullptr},
        {"key not on the SM2 curve", "", "", p256_pub_key(), "", false, 11, nullptr},
        // Before the code matched, one text for every failure.
        {"code of five characters", "pc@200", "", "", "Ctl12", false, 11, "验证码错误"},
        {"digest mismatch", "", "", "", "", true, 11, "验证码错误"},
        {"data longer than its key", "", "", "", "", false, 11, "验证码错误"},
    };
    auto before = device_files(root_);
    for (auto &c : cases) {
        Registrant r = reg_;
        if (!c.name.empty() || std::string(c.what) == "empty name")
            r.name = c.name;
        if (!c.finger.empty())
            r.finger = c.finger;
        if (!c.key.empty())
            r.key = c.key;
        if (!c.code.empty())
            r.code = c.code;
        r.break_digest = c.break_digest;
        if (std::string(c.what) == "data longer than its key")
            r.extra_tail = 1;
        st_reg_result_view v = run(r);
        EXPECT_EQ(v.result, c.result) << c.what;
        if (c.text) {
            EXPECT_STREQ(v.text, c.text) << c.what;
        }
        EXPECT_EQ(device_files(root_), before) << c.what;
    }
    EXPECT_EQ(server_get_total_dev_nums(), 0);
}

TEST_F(RegisterTest, MessagesOutOfOrderOrMalformed)
{
    // Second request without a first exchange: closed, no reply.
    {
        FakeConn a;
        ASSERT_EQ(a.handle(first_request("Ctl123", g_now)), 0);
        FakeConn c;
        EXPECT_EQ(c.handle(second_request(a.sent[0], reg_)), -1);
        EXPECT_TRUE(c.sent.empty());
    }
    // A first request of the wrong length, or with a broken digest: no reply.
    {
        FakeConn c;
        auto m = first_request("Ctl123", g_now);
        m.pop_back();
        EXPECT_EQ(c.handle(m), -1);
        m = first_request("Ctl123", g_now);
        m[MSG_HDR_LEN + 40] ^= 1; // inside the masked code, covered by the digest
        EXPECT_EQ(c.handle(m), -1);
        EXPECT_TRUE(c.sent.empty());
        EXPECT_EQ(c.fsm, 0);
    }
    // A first request twice on one connection.
    {
        FakeConn c;
        ASSERT_EQ(c.handle(first_request("Ctl123", g_now)), 0);
        EXPECT_EQ(c.handle(first_request("Ctl123", g_now)), -1);
        EXPECT_EQ(c.sent.size(), 1u);
    }
    // Second requests whose announced lengths do not match: result 11.
    for (int variant = 0; variant < 3; ++variant) {
        FakeConn c;
        ASSERT_EQ(c.handle(first_request("Ctl123", g_now)), 0);
        auto m = second_request(c.sent[0], reg_);
        if (variant == 0)
            m.push_back(0); // one byte past the ciphertext
        else if (variant == 1)
            wire_put_le16(m.data() + 40, 257); // key ciphertext over 256
        else
            m[MSG_HDR_LEN] ^= 1; // proof
        EXPECT_EQ(c.handle(m), -1) << variant;
        ASSERT_EQ(c.sent.size(), 2u);
        EXPECT_EQ(result_of(c.sent[1]).result, 11u);
        EXPECT_EQ(c.closed, 1);
    }
    // Unknown sub-code: closed, handled; foreign topic: refused.
    {
        FakeConn c;
        std::vector<uint8_t> m(MSG_HDR_LEN);
        ASSERT_EQ(msg_get_header_1_0(m.data(), MSG_HDR_LEN, MSG_TOPIC_REGISTER, 7, 0), 0);
        EXPECT_EQ(c.handle(m), 0);
        EXPECT_EQ(c.closed, 1);
        ASSERT_EQ(msg_get_header_1_0(m.data(), MSG_HDR_LEN, MSG_TOPIC_ONLINE, 1, 0), 0);
        EXPECT_EQ(c.handle(m), -1);
        m.resize(23);
        EXPECT_EQ(c.handle(m), -1);
    }
    EXPECT_EQ(server_get_total_dev_nums(), 0);
}

TEST_F(RegisterTest, ServiceOnLoopbackEnrolsOverTcp)
{
    task_cfg_t task{};
    task.type = TASK_TYPE_REGISTER;
    task.cmd_port = 41000;
    task.reg_port = 0; // ephemeral
    ASSERT_EQ(server_register_start(&task), 0);
    uint16_t port = server_register_get_bind_port();
    ASSERT_NE(port, 0);

    vrtest::Client c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send_all(first_request(reg_.code, g_now)));
    std::vector<uint8_t> first = c.read_reply();
    ASSERT_EQ(first.size(), static_cast<size_t>(MSG_REG_FIRST_REPLY_LEN));
    ASSERT_TRUE(c.send_all(second_request(first, reg_)));
    std::vector<uint8_t> result = c.read_reply();
    ASSERT_EQ(result.size(), static_cast<size_t>(MSG_REG_RESULT_LEN));
    st_reg_result_view v = result_of(result);
    EXPECT_EQ(v.result, 1u) << v.text;
    EXPECT_EQ(v.cmd_port, 41000);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_NE(enrolled(reg_.finger).dev_id, 0u);

    // A second start while one runs is refused; after a stop it works again.
    EXPECT_EQ(server_register_start(&task), -1);
    server_register_stop();
    EXPECT_EQ(server_register_get_bind_port(), 0);
    ASSERT_EQ(server_register_start(&task), 0);
    server_register_stop();
}

// A stranger's cheap requests cost the controller a key pair each (first
// exchange) or a decryption and a code check (second request): both are
// bounded per address, and refused ones get no reply and cost nothing.
TEST_F(RegisterTest, RatesBoundKeyPairsAndSecondRequestsPerAddress)
{
    server_guard_reset(); // the defaults: 10 at once, then 60 a minute; second requests 5, then 20 a minute
    server_guard_reg_limits(1000, SRV_GUARD_REG_WAIT_MAX); // no back-off after failed codes here
    std::vector<std::vector<uint8_t>> firsts;
    for (int i = 1; i <= 11; ++i) {
        FakeConn c;
        int rc = c.handle(first_request(reg_.code, g_now));
        if (i <= 10) {
            ASSERT_EQ(rc, 0) << i;
            ASSERT_EQ(c.sent.size(), 1u);
            firsts.push_back(c.sent[0]);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(c.sent.empty()) << "no key pair, no reply";
        EXPECT_EQ(c.closed, 1);
    }
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_REG_FIRST), 1u);
    {
        // Another address is not held back; a second later this one may again.
        FakeConn other;
        other.io.peer = [](void *, uint32_t *a, uint16_t *p) {
            *a = 0x0A000009;
            *p = 1;
            return 0;
        };
        EXPECT_EQ(other.handle(first_request(reg_.code, g_now)), 0);
        g_now += 1;
        FakeConn again;
        EXPECT_EQ(again.handle(first_request(reg_.code, g_now)), 0);
    }

    // Second requests: 5 are decided (refused here: wrong code), the 6th
    // is closed undecided.
    Registrant wrong = reg_;
    wrong.code = "Nope12";
    g_now += 60; // both rates full again
    for (int i = 1; i <= 6; ++i) {
        FakeConn c;
        ASSERT_EQ(c.handle(first_request(reg_.code, g_now)), 0);
        c.handle(second_request(c.sent[0], wrong));
        EXPECT_EQ(c.closed, 1);
        EXPECT_EQ(c.sent.size(), i <= 5 ? 2u : 1u) << i;
    }
    EXPECT_EQ(server_guard_refused(SRV_REFUSED_REG_DATA), 1u);
    EXPECT_EQ(server_get_total_dev_nums(), 0);
}

// After its answer a connection stays open for a second, as agents expect,
// without holding the service: a connection waiting out its second does
// not delay the next registration, and goes once its second has passed.
TEST_F(RegisterTest, TheSecondAfterAnAnswerHoldsNoOtherConnection)
{
    server_register_set_wait_ms(SERVER_REG_WAIT_MS);
    task_cfg_t task{};
    task.type = TASK_TYPE_REGISTER;
    task.cmd_port = 41000;
    task.reg_port = 0;
    ASSERT_EQ(server_register_start(&task), 0);
    uint16_t port = server_register_get_bind_port();
    Registrant wrong = reg_;
    wrong.code = "Nope12";
    std::vector<vrtest::Client> waiting(3);
    for (auto &w : waiting) {
        ASSERT_TRUE(w.connect_to(port));
        ASSERT_TRUE(w.send_all(first_request(reg_.code, g_now)));
        std::vector<uint8_t> first = w.read_reply();
        ASSERT_EQ(first.size(), static_cast<size_t>(MSG_REG_FIRST_REPLY_LEN));
        ASSERT_TRUE(w.send_all(second_request(first, wrong)));
        EXPECT_EQ(result_of(w.read_reply()).result, 11u);
    }
    vrtest::Client c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send_all(first_request(reg_.code, g_now)));
    std::vector<uint8_t> first = c.read_reply();
    ASSERT_TRUE(c.send_all(second_request(first, reg_)));
    EXPECT_EQ(result_of(c.read_reply()).result, 1u);
    // The clock has not moved: every answered connection is still open.
    for (auto &w : waiting)
        EXPECT_TRUE(w.open_now());
    g_now += 2; // surely a second later, in whole seconds
    for (auto &w : waiting)
        EXPECT_TRUE(w.closed_by_peer());
    server_register_stop();
}

TEST_F(RegisterTest, ResultTextIsCutAtACharacterBoundary)
{
    std::string text;
    while (text.size() < 200)
        text += "设备";
    uint8_t m[MSG_REG_RESULT_LEN];
    memset(m, 0xEE, sizeof(m));
    st_msg_buf buf = {m, sizeof(m)};
    ASSERT_EQ(msg_reg_result_build(&buf, 11, text.c_str(), 39000, "center"), 0);
    st_reg_result_view v = result_of(std::vector<uint8_t>(m, m + sizeof(m)));
    EXPECT_EQ(strlen(v.text), 126u);
    EXPECT_EQ(text.compare(0, 126, v.text), 0);
    EXPECT_EQ(m[151], 0);
    EXPECT_EQ(m[305], 0);
}

} // namespace
