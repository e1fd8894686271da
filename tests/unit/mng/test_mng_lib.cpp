// Request library against a loopback fake daemon: the bytes of every
// request (code, length, fields at their offsets), and how replies are
// taken: refused status, short, wrong echo, stranger's datagram, oversized
// bodies, result words.
#include "mng_fake.h"
#include "mng_lib.h"

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstring>
#include <string>

namespace {

class MngLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sets the short and long reply limits in milliseconds, and points the library at the
        // fake's loopback UDP port. TimeLimitsByCode shows that the first limit governs the flow
        // lookup and the second governs the version probe and unknown codes.
        mng_set_wait_limits(1000, 2000);
        mng_set_remote_addr("127.0.0.1", fake_.port());
    }
    void TearDown() override
    {
        // Zero limits plus an empty address and port 0 put the library back on its defaults.
        // EndpointDefaultsAndOverride shows that these stand for the default endpoint, so a later
        // test does not inherit this fake's port.
        mng_set_wait_limits(0, 0);
        mng_set_remote_addr("", 0);
    }
    // Answers every request with status 0 and body.
    void answer(const Bytes &body)
    {
        // The body is captured by value because the fake's own thread runs the handler later,
        // after a temporary argument to answer() would already be gone.
        fake_.set_handler([body](const Bytes &req) {
            return std::vector<FakeDgram>{{fake_reply(req, body.data(), body.size()), false}};
        });
    }
    FakeDaemon fake_;
};

Bytes zeros(size_t n) { return Bytes(n, 0); }

} // namespace

TEST_F(MngLib, GoldenRequestsOfTheWordCodes)
{
    // One row per request: how to call it, the code and total datagram length expected, (offset,
    // value) pairs that must sit in the request, and the body the fake replies with.
    struct Case {
        const char *what;
        std::function<int()> call;
        uint32_t code;
        size_t len;
        std::vector<std::pair<size_t, int32_t>> fields;
        Bytes reply;
    };
    // These buffers are captured by reference in every lambda below, so they must outlive the
    // whole table.
    char msg[600];
    int id = 0;
    uint32_t count = 0;
    uint8_t logs[4096];
    int loglen = 0;
    // The device add reply starts with the word 12, which the call hands back as the id checked at
    // the end, and is padded to 140 bytes.
    Bytes add_reply = words({12});
    add_reply.resize(140);
    // Lengths are the 16-byte header plus the body words. For example, err log is 16 + 3 * 4 = 28,
    // with the words 1, 0 and the argument 3 at offsets 16, 20 and 24.
    const Case cases[] = {
        {"err log", [&] { return mng_get_err_log(3, logs, sizeof(logs), &loglen); }, 1, 28, {{16, 1}, {20, 0}, {24, 3}}, {}},
        {"info log", [&] { return mng_get_info_log(0, logs, sizeof(logs), &loglen); }, 1, 28, {{16, 2}, {20, 0}}, {}},
        {"in acl", [&] { return mng_get_in_acl(0, logs, sizeof(logs), &loglen); }, 1, 28, {{16, 2}, {20, 1}}, {}},
        {"out acl", [&] { return mng_get_out_acl(0, logs, sizeof(logs), &loglen); }, 1, 28, {{16, 2}, {20, 2}}, {}},
        {"hashmap log", [&] { return mng_get_hashmap_log(5, logs, sizeof(logs), &loglen); }, 1, 28, {{16, 2}, {20, 6}, {24, 5}}, {}},
        {"save err", [&] { return mng_save_err_log("/tmp/x.log", &count); }, 5, 276, {{16, 1}}, words({9})},
        {"save acl", [&] { return mng_save_acl_in_log("/tmp/y.log", &count); }, 5, 276, {{16, 3}}, words({9})},
        {"check", [&] { return mng_check_voderiv_state(); }, 3, 16, {}, {}},
        {"connect", [&] { return mng_center_connect(4); }, 6, 20, {{16, 4}}, {}},
        {"center del", [&] { return mng_center_del(5); }, 8, 20, {{16, 5}}, words({0})},
        {"center update", [&] { return mng_center_update(2, "10.0.0.9", 4000); }, 9, 152, {{16, 2}, {20, 4000}}, words({0})},
        {"auth code", [&] { return mng_register_set_auth_code("", 300); }, 12, 36, {{32, 300}}, words({0})},
        {"device del", [&] { return mng_device_del_by_id(12); }, 14, 20, {{16, 12}}, words({0})},
        {"device state", [&] { return mng_device_update_state(3, 1); }, 16, 24, {{16, 3}, {20, 1}}, words({0})},
        {"reg state", [&] { return mng_server_register_set_state(2); }, 20, 20, {{16, 2}}, words({0})},
        {"rule show", [&] { return mng_rule_show_info(4, 10, 1, msg, sizeof(msg)); }, 21, 28, {{16, 1}, {20, 4}, {24, 10}}, words({0})},
        {"rule dev", [&] { return mng_rules_update_dev(1, 2, 1, 7, msg, sizeof(msg)); }, 22, 32, {{16, 1}, {20, 2}, {24, 1}, {28, 7}}, zeros(516)},
        {"global", [&] { return mng_rule_global_act(1, msg, sizeof(msg)); }, 24, 20, {{16, 1}}, zeros(516)},
        {"quit", [&] { return mng_sys_qv_quit(); }, 29, 16, {}, {}},
        {"reload", [&] { return mng_server_reload(msg, sizeof(msg)); }, 19, 16, {}, zeros(516)},
        {"device add", [&] { char uid[8]; return mng_device_add_only(&id, uid, msg, sizeof(msg)); }, 18, 16, {}, add_reply},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The handler is set before clearing, so last() can only return the request this row's
        // call sent.
        answer(c.reply);
        fake_.clear();
        EXPECT_EQ(c.call(), 0);
        Bytes req = fake_.last();
        ASSERT_EQ(req.size(), c.len);
        EXPECT_EQ(req_code(req), c.code);
        // The word at offset 8 and the status bytes 2..3 must both be zero in an outgoing request,
        // and the header must pass the same salted check the fake applies.
        EXPECT_EQ(i32_at(req, 8), 0);
        EXPECT_EQ(req[2] | req[3], 0) << "status 0 in a request";
        EXPECT_EQ(mng_hdr_verify(req.data(), req.size(), mng_salt()), 0);
        for (auto [off, v] : c.fields)
            EXPECT_EQ(i32_at(req, off), v) << "at offset " << off;
    }
    // Both save rows answer with the word 9, so count ends at 9 whichever wrote it last.
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(id, 12);
}

TEST_F(MngLib, GoldenRequestsWithTexts)
{
    answer(words({0}));
    // Port 0 still leaves the text field at offset 24, 128 bytes wide.
    ASSERT_EQ(mng_center_update(2, "ctl.example", 0), 0);
    Bytes r = fake_.last();
    EXPECT_EQ(text_at(r, 24, 128), "ctl.example");

    ASSERT_EQ(mng_save_err_log("/var/log/x", nullptr), 0);
    r = fake_.last();
    EXPECT_EQ(text_at(r, 20, 256), "/var/log/x");
    // A 256-character path leaves no room for its terminator in the 256-byte field, so the call
    // fails before anything is sent.
    std::string long_path(256, 'p');
    fake_.clear();
    EXPECT_EQ(mng_save_err_log(long_path.c_str(), nullptr), -1);
    EXPECT_EQ(fake_.count(), 0u) << "a path beyond 255 characters is not sent";

    // The reply is the result word 0, then slot 3, then the message text at offset 8, padded to
    // 264 bytes.
    Bytes reg_reply = words({0, 3});
    reg_reply.resize(264);
    memcpy(reg_reply.data() + 8, "ok", 2);
    answer(reg_reply);
    char msg[300];
    int slot = 0;
    ASSERT_EQ(mng_center_register("AbC123", "dev1", "10.0.0.9", 39001, msg, sizeof(msg), &slot), 0);
    r = fake_.last();
    // Body of 16 (code) + 128 (address) + 32 (name) + 2 (port) = 178 bytes, at offsets 16, 32, 160
    // and 192.
    ASSERT_EQ(r.size(), 16u + 178);
    EXPECT_EQ(text_at(r, 16, 16), "AbC123");
    EXPECT_EQ(text_at(r, 32, 128), "10.0.0.9");
    EXPECT_EQ(text_at(r, 160, 32), "dev1");
    // The port is read low byte first.
    EXPECT_EQ(r[192] | (r[193] << 8), 39001);
    EXPECT_EQ(slot, 3);
    EXPECT_STREQ(msg, "ok");

    // The request still goes out, but an empty reply has no result word, so the call reports -1.
    answer(zeros(0));
    ASSERT_EQ(mng_register_set_auth_code("XyZ987", 0), -1) << "a reply without its result word";
    r = fake_.last();
    EXPECT_EQ(text_at(r, 16, 16), "XyZ987");
    EXPECT_EQ(i32_at(r, 32), 0);

    // The reply holds 12 bytes, and the call returns that count through cap in place of the
    // capacity it was given.
    answer(words({5, 0x41414141, 0x41414141}));
    uint8_t list[3340];
    int cap = sizeof(list);
    ASSERT_EQ(mng_device_get_info(list, &cap, 32, 40, MNG_KEY_FINGER, "abcd"), 0);
    EXPECT_EQ(cap, 12);
    r = fake_.last();
    // Body of three words plus a 64-byte key text = 76 bytes. MNG_KEY_FINGER goes out as the value
    // 3.
    ASSERT_EQ(r.size(), 16u + 76);
    EXPECT_EQ(i32_at(r, 16), 32);
    EXPECT_EQ(i32_at(r, 20), 40);
    EXPECT_EQ(i32_at(r, 24), 3);
    EXPECT_EQ(text_at(r, 28, 64), "abcd");

    // An empty reply is accepted here. The body is the 64-byte name field followed by one word at
    // offset 80.
    answer({});
    ASSERT_EQ(mng_server_update_ini_info(0, 0, "srv-a"), 0);
    r = fake_.last();
    ASSERT_EQ(r.size(), 16u + 68);
    EXPECT_EQ(text_at(r, 16, 64), "srv-a");
    EXPECT_EQ(i32_at(r, 80), 0);

    // The reply word -1 comes back in found, yet the call itself succeeds.
    answer(words({-1}));
    int found = 0;
    ASSERT_EQ(mng_sys_hash_find("10.0.0.2", "10.0.0.1", 443, 50000, 6, &found), 0);
    EXPECT_EQ(found, -1);
    r = fake_.last();
    // Body of 4 + 2 + 4 + 2 + 1 = 13 bytes: each address is a raw 32-bit number followed by its
    // 16-bit port, then one protocol byte.
    ASSERT_EQ(r.size(), 16u + 13);
    uint32_t rip, lip;
    memcpy(&rip, r.data() + 16, 4);
    memcpy(&lip, r.data() + 22, 4);
    EXPECT_EQ(rip, 0x0A000002u);
    EXPECT_EQ(r[20] | (r[21] << 8), 443);
    EXPECT_EQ(lip, 0x0A000001u);
    EXPECT_EQ(r[26] | (r[27] << 8), 50000);
    EXPECT_EQ(r[28], 6);
    fake_.clear();
    // An address with only three parts is refused before anything is sent.
    EXPECT_EQ(mng_sys_hash_find("10.0.0", "10.0.0.1", 1, 2, 6, &found), -1);
    EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(MngLib, RuleEditRequestAndItsTotalLength)
{
    // The reply is result 0 and new id 3, padded to 520 bytes.
    Bytes rsp = words({0, 3});
    rsp.resize(520);
    answer(rsp);
    char msg[512];
    int new_id = 0;
    ASSERT_EQ(mng_rules_add_new(1, 0, &new_id, "tcp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, msg,
                                sizeof(msg)),
              0);
    EXPECT_EQ(new_id, 3);
    Bytes r = fake_.last();
    // Header 16 + two words (1, 0) + a length word of 4 + "tcp" with its terminator in 4 bytes +
    // one zero length word for each of the six absent parts.
    ASSERT_EQ(r.size(), 16u + 8 + 4 + 4 + 24);
    EXPECT_EQ(req_code(r), 23u);
    EXPECT_EQ(i32_at(r, 16), 1);
    EXPECT_EQ(i32_at(r, 20), 0);
    EXPECT_EQ(i32_at(r, 24), 4);
    EXPECT_EQ(text_at(r, 28, 4), "tcp");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(i32_at(r, 32 + 4 * i), 0);

    fake_.clear();
    // Six 2000-byte parts come to about 12000 bytes, beyond the 10240-byte ceiling, so the request
    // is never sent.
    std::string part(2000, '1');
    EXPECT_EQ(mng_rules_add_new(1, 0, &new_id, part.c_str(), part.c_str(), part.c_str(), part.c_str(), part.c_str(),
                                part.c_str(), nullptr, msg, sizeof(msg)),
              -1);
    EXPECT_EQ(fake_.count(), 0u) << "nothing sent beyond 10240 bytes";
}

TEST_F(MngLib, RefusedStatusAndResultWordsAreFailures)
{
    // Every reply here carries MNG_STATUS_FAIL with an empty body.
    fake_.set_handler([](const Bytes &req) {
        return std::vector<FakeDgram>{{fake_reply(req, nullptr, 0, MNG_STATUS_FAIL), false}};
    });
    EXPECT_EQ(mng_center_del(1), -1);
    EXPECT_EQ(mng_check_voderiv_state(), -1);
    char msg[64];
    EXPECT_EQ(mng_server_reload(msg, sizeof(msg)), -1);
    // Each call writes its own failure text into msg, as the three different expected strings
    // show.
    EXPECT_STREQ(msg, "ipc error");
    EXPECT_EQ(mng_rule_global_act(0, msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "ipc err");
    int slot = 0;
    EXPECT_EQ(mng_center_register("", "d", "1.2.3.4", 1, msg, sizeof(msg), &slot), -1);
    EXPECT_STREQ(msg, "服务请求超时");

    // A result word of -1 turns an otherwise good reply into a failure, while 0 is success.
    answer(words({-1}));
    EXPECT_EQ(mng_center_del(1), -1);
    EXPECT_EQ(mng_center_update(1, "1.2.3.4", 0), -1);
    EXPECT_EQ(mng_device_del_by_id(1), -1);
    EXPECT_EQ(mng_center_connect(1), -1);
    answer(words({0}));
    EXPECT_EQ(mng_center_del(1), 0);
    answer({});
    EXPECT_EQ(mng_center_connect(0), 0) << "an empty body is the daemon's plain acknowledgement";
}

TEST_F(MngLib, OnlyTheEchoFromTheEndpointIsTaken)
{
    // A stranger's datagram and a datagram with the wrong echo come first;
    // both are passed over and the real reply is taken.
    Bytes good(768, 0);
    // A 768-byte body with the version text at its start, the size the version call requires.
    memcpy(good.data(), "1.0.20260907.RAZ", 16);
    fake_.set_handler([good](const Bytes &req) {
        Bytes fake_ver(768, 0);
        memcpy(fake_ver.data(), "9.9.9.ZUZ", 9);
        // This is a well-formed reply, but it is sent from the second socket, so it arrives from
        // an unexpected source port.
        Bytes stranger = fake_reply(req, fake_ver.data(), fake_ver.size());
        Bytes wrong_echo = stranger;
        // Flipping the byte at offset 13 changes a header byte the reply carries over from the
        // request.
        wrong_echo[13] ^= 0xFF;
        // Ten bytes are shorter than the 16-byte header seen in the requests above.
        Bytes short_one(10, 0);
        return std::vector<FakeDgram>{{stranger, true}, {wrong_echo, false}, {short_one, false},
                                      {fake_reply(req, good.data(), good.size()), false}};
    });
    char ver[128];
    ASSERT_EQ(mng_sys_version_get(ver, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(ver, "1.0.20260907.RAZ");

    // With only the stranger answering, the wait runs out.
    fake_.set_handler([](const Bytes &req) {
        Bytes v(768, 'x');
        return std::vector<FakeDgram>{{fake_reply(req, v.data(), v.size()), true}};
    });
    EXPECT_EQ(mng_sys_version_get(ver, nullptr, nullptr, nullptr), -1);
}

TEST_F(MngLib, BodiesAreTakenByTheRequestsCode)
{
    // Any reply to a version request that claims code 7 is refused by its
    // size instead of being copied as a center table.
    fake_.set_handler([](const Bytes &req) {
        Bytes r = fake_reply(req, Bytes(41220, 1).data(), 41220);
        uint32_t seven = 7;
        memcpy(r.data() + 4, &seven, 4);
        return std::vector<FakeDgram>{{r, false}};
    });
    char ver[128];
    EXPECT_EQ(mng_sys_version_get(ver, nullptr, nullptr, nullptr), -1);

    // Oversized bodies are refused, never cut, except log records.
    answer(Bytes(2000, 0));
    EXPECT_EQ(mng_center_del(1), -1);
    // One byte under the 768 the version body needs.
    answer(Bytes(767, 0));
    EXPECT_EQ(mng_sys_version_get(ver, nullptr, nullptr, nullptr), -1) << "short version body";
    // Log records are the exception: 640 bytes into a 400-byte buffer are cut to 400, and the call
    // succeeds.
    answer(Bytes(160 * 4, 'a'));
    uint8_t logs[400];
    int len = 0;
    ASSERT_EQ(mng_get_info_log(0, logs, sizeof(logs), &len), 0);
    EXPECT_EQ(len, 400);

    // The center table must be whole.
    st_dev_center_tbl *tbl = new st_dev_center_tbl;
    // One byte short of a whole 41220-byte table is refused, while the exact size is accepted.
    answer(Bytes(41219, 0));
    EXPECT_EQ(mng_center_get_stats(tbl), -1);
    answer(Bytes(41220, 0));
    EXPECT_EQ(mng_center_get_stats(tbl), 0);
    delete tbl;

    // Device listing into the caller's capacity only.
    answer(Bytes(12 + 104 * 33, 0));
    uint8_t list[3340];
    int cap = sizeof(list);
    EXPECT_EQ(mng_device_get_info(list, &cap, 32, 0, 0, nullptr), -1);
    answer(Bytes(12 + 104 * 32, 0));
    cap = sizeof(list);
    EXPECT_EQ(mng_device_get_info(list, &cap, 32, 0, 0, nullptr), 0);
    EXPECT_EQ(cap, 3340);
}

TEST_F(MngLib, TimeLimitsByCode)
{
    mng_set_wait_limits(100, 1000);
    // A slow limit of 2000 ms is chosen for exchanges with a center, separate from the short and
    // long limits.
    mng_set_slow_wait(2000);
    EXPECT_EQ(mng_code_wait_ms(MNG_HASH_FIND), 100) << "the flow lookup uses the short limit";
    EXPECT_EQ(mng_code_wait_ms(MNG_SYS_VERSION), 1000) << "the version probe allows for a loaded daemon";
    EXPECT_EQ(mng_code_wait_ms(MNG_CENTER_CONNECT), 2000) << "an exchange with a center takes the slow limit";
    EXPECT_EQ(mng_code_wait_ms(0xFFFF), 1000) << "an unknown code the long one";

    // A silent daemon: the console gives up once the limit has passed, busy.
    fake_.set_handler(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int found = 0;
    EXPECT_EQ(mng_sys_hash_find("10.0.0.1", "10.0.0.2", 1, 2, 6, &found), -1);
    auto waited = std::chrono::steady_clock::now() - t0;
    // Running out of time is reported as MNG_ERR_BUSY, not as a generic failure.
    EXPECT_EQ(mng_last_error(), MNG_ERR_BUSY);
    // The deadline counts whole milliseconds.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(waited).count(), 99000);
    // TearDown does not reset the slow limit, so it is cleared here.
    mng_set_slow_wait(0);
}

TEST_F(MngLib, EndpointDefaultsAndOverride)
{
    // Port 0 and an empty address stand for the default endpoint, which a
    // test moves to the fake daemon.
    answer({});
    // With the remote cleared, the call goes to the default endpoint, now aimed at the fake. A
    // count of 1 shows the request arrived.
    mng_set_remote_addr("", 0);
    mng_set_default_remote("127.0.0.1", fake_.port());
    fake_.clear();
    EXPECT_EQ(mng_sys_qv_quit(), 0);
    EXPECT_EQ(fake_.count(), 1u);
    mng_set_default_remote(nullptr, 0);
    // An address that does not parse makes the call fail.
    mng_set_remote_addr("not-an-address", fake_.port());
    EXPECT_EQ(mng_sys_qv_quit(), -1);
}
