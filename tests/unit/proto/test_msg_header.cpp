/*
 * These tests check the framed message layer: building and parsing the 24-byte header with its
 * salted MurmurHash checksum and random word, the server reply header and the log text printed for
 * each rejection, the description and error text tables, and the byte layout of the signed data.
 * They also cover the bounds the auth request parser keeps, and the online challenge, error and
 * success replies. The MsgIdentity tests build a device identity in SetUp and remove it in
 * TearDown, so the registration and signed auth requests are built from the data that
 * dev_sys_get_info() returns for that identity. Each device-signed auth request is then verified
 * with that device's public key.
 */
#include "auth_lib.h"
#include "dev_sys.h"
#include "msg_header.h"
#include "msg_online.h"

#include "identity_fixture.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a version 1.0 header with arg 0. The EXPECT_EQ inside only reports a failure, so the
// vector is returned either way.
std::vector<uint8_t> header(uint32_t len, uint16_t topic, uint16_t sub)
{
    std::vector<uint8_t> h(MSG_HDR_LEN);
    EXPECT_EQ(msg_get_header_1_0(h.data(), len, topic, sub, 0), 0);
    return h;
}

} // namespace

TEST(MsgHeader, LayoutAndChecksum)
{
    std::vector<uint8_t> h = header(72, MSG_TOPIC_ONLINE, MSG_SUB_CHALLENGE);
    EXPECT_EQ(h[0], 0xFE);
    EXPECT_EQ(h[1], 0xAA);
    EXPECT_EQ(h[2], 1);
    EXPECT_EQ(h[3], 0);
    msg_header v{};
    ASSERT_EQ(msg_header_parse(h.data(), h.size(), &v), 0);
    // The unary + takes a copy of each packed field, since EXPECT_EQ binds references.
    EXPECT_EQ(+v.length, 72u);
    EXPECT_EQ(+v.topic, MSG_TOPIC_ONLINE);
    EXPECT_EQ(+v.sub_code, MSG_SUB_CHALLENGE);
    EXPECT_EQ(+v.arg, 0u);
    EXPECT_EQ(check_rcv_msg_hdr(h.data()), 0);
    // The checksum is the hash with the salt in its own field.
    std::vector<uint8_t> c = h;
    // The checksum sits at offset 16. It is recomputed by putting the salt there in little-endian
    // order and hashing all 24 header bytes.
    wire_put_le32(c.data() + 16, msg_get_hdr_salt());
    EXPECT_EQ(+v.checksum, gen_mur32_value(c.data(), c.size()));

    // Any changed byte, the random word included, breaks it.
    for (size_t i = 0; i < MSG_HDR_LEN; ++i) {
        std::vector<uint8_t> bad = h;
        bad[i] ^= 0x01;
        EXPECT_EQ(check_rcv_msg_hdr(bad.data()), -1) << "byte " << i;
    }
    std::vector<uint8_t> other = header(72, MSG_TOPIC_ONLINE, MSG_SUB_CHALLENGE);
    // Two headers built from the same fields differ in bytes 16 to 23, because the random word
    // changes with each build and the checksum follows it.
    EXPECT_NE(memcmp(other.data() + 16, h.data() + 16, 8), 0);

    std::vector<uint8_t> v11(MSG_HDR_LEN);
    ASSERT_EQ(msg_get_header_1_1(v11.data(), 30, 1, 1, 7), 0);
    EXPECT_EQ(v11[3], 1);
    EXPECT_EQ(msg_get_header(nullptr, 1, 1, 1, 0, 1, 0), -1);
    // The parser needs the whole 24-byte header, so 23 bytes is refused.
    EXPECT_EQ(msg_header_parse(h.data(), 23, &v), -1);
}

TEST(MsgHeader, ReplyHeaderCheck)
{
    std::vector<uint8_t> m(100, 0xEE);
    // The server header starts with FC AC and version bytes 0 0. Its last argument lands in byte
    // 12, and bytes from 16 on keep their 0xEE.
    ASSERT_EQ(server_msg_set_header(m.data(), 100, MSG_TOPIC_ONLINE, 1), 0);
    EXPECT_EQ(m[0], 0xFC);
    EXPECT_EQ(m[1], 0xAC);
    EXPECT_EQ(m[2], 0);
    EXPECT_EQ(m[3], 0);
    EXPECT_EQ(m[12], 1);
    EXPECT_EQ(m[16], 0xEE) << "reserved bytes are left alone";

    st_msg_buf rcv{m.data(), 100};
    EXPECT_EQ(msg_check_reply_header(&rcv, MSG_TOPIC_ONLINE), 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t received;
        uint16_t topic;
        const char *log;
    };
    std::vector<uint8_t> ver = m;
    ver[2] = 1;
    std::vector<Case> cases = {
        {"version bytes in the magic word", ver, 100, MSG_TOPIC_ONLINE, "应答报文的格式不对"},
        {"one byte more received", m, 99, MSG_TOPIC_ONLINE, "msg len error(100:99)."},
        {"other topic", m, 100, MSG_TOPIC_REGISTER, "topic error(101)"},
        {"shorter than the header", m, 10, MSG_TOPIC_ONLINE, "msg len error(100:10)."},
        {"shorter than the magic", m, 3, MSG_TOPIC_ONLINE, "应答报文的格式不对"},
    };
    // Every case must be refused and must print its text on stdout. The length message shows the
    // header's length first and the received count second.
    for (auto &c : cases) {
        st_msg_buf b{c.bytes.data(), c.received};
        testing::internal::CaptureStdout();
        EXPECT_EQ(msg_check_reply_header(&b, c.topic), -1) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.log), std::string::npos) << c.what;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(msg_check_reply_header(nullptr, 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("rcv msg null"), std::string::npos);
}

TEST(MsgHeader, Texts)
{
    // Topics and sub codes outside the tables give an empty description. Error codes that are
    // unknown, whether negative, past the end or under topic 2, all give the same fallback text.
    EXPECT_STREQ(msg_get_description(101, 1), "");
    EXPECT_STREQ(msg_get_description(3, 1), "");
    EXPECT_STREQ(msg_get_description(2, 3), "设备上线交换设备ID");
    EXPECT_STREQ(msg_get_description(1, 7), "end-msg");
    EXPECT_STREQ(msg_get_description(1, 8), "");
    EXPECT_STREQ(msg_get_description(100, 1), "RDNS请求服务报文");
    EXPECT_STREQ(msg_get_description(4, -1), "");
    EXPECT_STREQ(msg_get_err(1, 24), "未知错误");
    EXPECT_STREQ(msg_get_err(1, -1), "未知错误");
    EXPECT_STREQ(msg_get_err(2, 0), "未知错误");
    EXPECT_STREQ(msg_get_err(1, 13), "接收消息错误");
    EXPECT_STREQ(msg_get_err(1, 0), "成功");
    EXPECT_STREQ(msg_get_err(1, 21), "上线过程构造发送报文错误");
    EXPECT_STREQ(msg_get_sub_name(MSG_TOPIC_DATA, 1), "设备交换随机数");
    EXPECT_STREQ(msg_get_sub_name(MSG_TOPIC_REGISTER, 1), "设备注册认证");
    EXPECT_STREQ(msg_get_sub_name(MSG_TOPIC_ONLINE, 3), "");
}

TEST(MsgHeader, SignedData)
{
    uint8_t nonce[16];
    memset(nonce, 7, sizeof(nonce));
    uint8_t out[128];
    std::string fp(32, 'a');
    int n = msg_auth_signed_data(0x01020304, fp.c_str(), "0123456789", nonce, out, sizeof(out));
    // The signed data is 62 bytes: the salt in little-endian order at 0 to 3, the 32-byte
    // fingerprint, the 10-byte domain at 36, then the 16-byte nonce at 46.
    ASSERT_EQ(n, 62);
    EXPECT_EQ(out[0], 0x04);
    EXPECT_EQ(out[3], 0x01);
    EXPECT_EQ(memcmp(out + 36, "0123456789", 10), 0);
    EXPECT_EQ(memcmp(out + 46, nonce, 16), 0);
    // A 64-character domain is refused, as is an output area one byte short of the 62 needed.
    EXPECT_EQ(msg_auth_signed_data(0, fp.c_str(), std::string(64, 'd').c_str(), nonce, out, sizeof(out)), -1);
    EXPECT_EQ(msg_auth_signed_data(0, fp.c_str(), "0123456789", nonce, out, 61), -1);
}

TEST(MsgAuthRequest, ParseBounds)
{
    std::vector<uint8_t> m(MSG_AUTH_REQ_FIXED + 70, 0);
    // The signature length word is at offset 220 and the signature starts at 224. The 64-byte
    // domain field at offset 140 is filled without a terminator, and the parser reports 64 as its
    // length.
    wire_put_le32(m.data() + 24 + 196, 70);
    memcpy(m.data() + 24 + 116, std::string(64, 'x').data(), 64); // no terminator in the field
    st_auth_request_view v{};
    ASSERT_EQ(msg_auth_request_parse(m.data(), m.size(), &v), 0);
    EXPECT_EQ(v.domain_len, 64u);
    EXPECT_EQ(v.sig, m.data() + 224);
    // If fewer bytes arrive than the declared signature needs, the parser returns -2 and clears
    // sig. Fewer than 224 bytes gives -1, and a declared length of 513 gives -2 even when all the
    // bytes are present.
    EXPECT_EQ(msg_auth_request_parse(m.data(), m.size() - 1, &v), -2);
    EXPECT_EQ(v.sig, nullptr);
    EXPECT_EQ(msg_auth_request_parse(m.data(), 223, &v), -1);
    wire_put_le32(m.data() + 24 + 196, 513);
    m.resize(224 + 513);
    EXPECT_EQ(msg_auth_request_parse(m.data(), m.size(), &v), -2);
}

class MsgIdentity : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vrtest::make_identity("vr-msg", &root_)); }
    void TearDown() override { vrtest::remove_identity(root_); }
    std::string root_;
};

TEST_F(MsgIdentity, AuthRequestIsSignedByTheDevice)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    std::vector<uint8_t> area(MSG_MAX_LEN);
    uint8_t nonce[16];
    for (int i = 0; i < 16; ++i)
        nonce[i] = static_cast<uint8_t>(i * 11);

    // A 223-byte area is refused, and its size field is left as it was.
    st_msg_buf small{area.data(), 223};
    EXPECT_EQ(msg_get_auth_request_v2(&small, MSG_TOPIC_ONLINE, MSG_SUB_AUTH, 0, nonce), -1);
    EXPECT_EQ(small.size, 223u);

    st_msg_buf buf{area.data(), static_cast<uint32_t>(area.size())};
    ASSERT_EQ(msg_get_auth_request_v2(&buf, MSG_TOPIC_ONLINE, MSG_SUB_AUTH, 0, nonce), 0);
    EXPECT_EQ(check_rcv_msg_hdr(area.data()), 0);
    st_auth_request_view v{};
    ASSERT_EQ(msg_auth_request_parse(area.data(), buf.size, &v), 0);
    // The request's size is the 224 fixed bytes plus the signature, and the fingerprint is the
    // first 32 characters of the device's.
    EXPECT_EQ(buf.size, 224u + v.sig_len);
    EXPECT_EQ(std::string(v.finger), std::string(sys->finger, 32));
    EXPECT_STREQ(v.domain, DEV_SYS_DOMAIN_LABEL);
    EXPECT_EQ(memcmp(v.nonce, nonce, 16), 0);
    EXPECT_STREQ(v.version.os, "linux");
    uint32_t build = v.version.build;
    EXPECT_EQ(build, 20260907u);

    uint8_t data[128];
    // The signed bytes are rebuilt from the parsed fields and checked with the device's public
    // key.
    int n = msg_auth_signed_data(msg_get_hdr_salt(), v.finger, v.domain, v.nonce, data, sizeof(data));
    BIO *bio = nullptr;
    EVP_PKEY *pub = gen_load_ecc_key_from_mem(sys->pub_key, sys->pub_key_len, &bio);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(verify_none_with_ecdsa(pub, data, n, v.sig, static_cast<int>(v.sig_len)), 0);
    // Raw ECDSA takes the bytes as the digest: only the first 32 count, so
    // the nonce is not covered (the controller compares it on its own).
    data[n - 1] ^= 1;
    EXPECT_EQ(verify_none_with_ecdsa(pub, data, n, v.sig, static_cast<int>(v.sig_len)), 0);
    // Byte 31 lies within the fingerprint, which spans bytes 4 to 35, so it falls inside the 32
    // bytes that do count.
    data[31] ^= 1;
    EXPECT_EQ(verify_none_with_ecdsa(pub, data, n, v.sig, static_cast<int>(v.sig_len)), -1);
    free_ecc_key_from_mem(pub, bio);

    // Fresh nonces from the other builder.
    st_msg_buf b2{area.data(), static_cast<uint32_t>(area.size())};
    // This builder draws its own nonce, so it must differ from the fixed pattern used above.
    ASSERT_EQ(msg_get_auth_request(&b2, MSG_TOPIC_DATA, MSG_SUB_AUTH, 0), 0);
    st_auth_request_view v2{};
    ASSERT_EQ(msg_auth_request_parse(area.data(), b2.size, &v2), 0);
    EXPECT_NE(memcmp(v2.nonce, nonce, 16), 0);
}

TEST_F(MsgIdentity, InitialisationRequest)
{
    st_dev_sys_info *sys = dev_sys_get_info();
    snprintf(sys->dev_name, sizeof(sys->dev_name), "pc-1");
    snprintf(sys->auth_code, sizeof(sys->auth_code), "Ab12Cd");
    std::vector<uint8_t> area(512, 0xEE);
    st_msg_buf small{area.data(), 215};
    EXPECT_EQ(msg_get_register_auth_request(&small), -1);
    st_msg_buf buf{area.data(), static_cast<uint32_t>(area.size())};
    ASSERT_EQ(msg_get_register_auth_request(&buf), 0);
    // The request is 216 bytes: the 24-byte header, then the name at 24, the UUID at 152, the
    // 16-byte digest at 184 and the code at 200.
    ASSERT_EQ(buf.size, 216u);
    msg_header h{};
    ASSERT_EQ(msg_header_parse(area.data(), buf.size, &h), 0);
    EXPECT_EQ(+h.topic, 1);
    EXPECT_EQ(+h.sub_code, 1);
    EXPECT_EQ(+h.length, 216u);
    EXPECT_STREQ(reinterpret_cast<char *>(area.data() + 24), "pc-1");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area.data() + 24 + 128), 32), vrtest::k_test_uuid);
    EXPECT_STREQ(reinterpret_cast<char *>(area.data() + 24 + 176), "Ab12Cd");
    // The digest is the salted MD5 of the name, domain label, UUID and a fixed 32-character text
    // joined in that order.
    std::string data = std::string("pc-1") + DEV_SYS_DOMAIN_LABEL + vrtest::k_test_uuid +
                       "d41d8cd98f00b204e9800998ecf8427e"; // MD5 of the empty text
    uint8_t digest[16];
    ASSERT_EQ(gen_md5_and_salt(data.data(), static_cast<int>(data.size()), msg_get_hdr_salt(), digest, 16), 0);
    EXPECT_EQ(memcmp(area.data() + 24 + 160, digest, 16), 0);
    // A code of 16 characters is not copied.
    snprintf(sys->auth_code, sizeof(sys->auth_code), "%s", std::string(16, 'c').c_str());
    buf.size = static_cast<uint32_t>(area.size());
    ASSERT_EQ(msg_get_register_auth_request(&buf), 0);
    // The area still held "Ab12Cd" from the first build, so a 0 here shows the builder clears the
    // code field rather than skipping it.
    EXPECT_EQ(area[24 + 176], 0);
}

TEST(MsgOnline, ChallengeAndReplies)
{
    std::vector<uint8_t> area(8192);
    st_msg_buf b{area.data(), static_cast<uint32_t>(area.size())};
    std::string fp = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(msg_chal_request_build(&b, MSG_TOPIC_ONLINE, fp.c_str()), 0);
    // The challenge request is 72 bytes: the header, the 32-character fingerprint and a 16-byte
    // salted MD5 of it. The parser refuses any other length.
    ASSERT_EQ(b.size, 72u);
    EXPECT_EQ(check_rcv_msg_hdr(area.data()), 0);
    char f[33];
    uint8_t d[16], want[16];
    ASSERT_EQ(msg_chal_request_parse(area.data(), 72, f, d), 0);
    EXPECT_EQ(std::string(f), fp);
    gen_md5_and_salt(fp.data(), 32, msg_get_hdr_salt(), want, 16);
    EXPECT_EQ(memcmp(d, want, 16), 0);
    EXPECT_EQ(msg_chal_request_parse(area.data(), 71, f, d), -1);
    EXPECT_EQ(msg_chal_request_parse(area.data(), 73, f, d), -1);

    uint8_t chal[16];
    memcpy(chal, MSG_FIXED_CHALLENGE, 16);
    b.size = static_cast<uint32_t>(area.size());
    ASSERT_EQ(msg_chal_reply_build(&b, MSG_TOPIC_ONLINE, chal, MSG_STATUS_FIXED, "1.0.20260907.RAZ"), 0);
    ASSERT_EQ(b.size, 100u);
    st_msg_buf rcv{area.data(), 100};
    EXPECT_EQ(msg_check_reply_header(&rcv, MSG_TOPIC_ONLINE), 0);
    EXPECT_EQ(area[12], 2);
    uint8_t got[16];
    char ver[65];
    ASSERT_EQ(msg_chal_reply_parse(area.data(), 100, got, ver), 0);
    EXPECT_EQ(memcmp(got, chal, 16), 0);
    EXPECT_STREQ(ver, "1.0.20260907.RAZ");
    // 36 bytes is the least the reply parser accepts, and with no version bytes it yields an empty
    // version. At 35 bytes it refuses.
    ASSERT_EQ(msg_chal_reply_parse(area.data(), 36, got, ver), 0);
    EXPECT_STREQ(ver, "");
    EXPECT_EQ(msg_chal_reply_parse(area.data(), 35, got, ver), -1);

    b.size = static_cast<uint32_t>(area.size());
    ASSERT_EQ(msg_auth_err_build(&b, MSG_TOPIC_ONLINE, MSG_AUTH_UNKNOWN), 0);
    // The error reply has the fixed 506-byte layout, and its result and status come back as 5 and
    // 1.
    ASSERT_EQ(b.size, 506u);
    st_auth_reply_view rv{};
    ASSERT_EQ(msg_auth_reply_parse(area.data(), b.size, &rv), 0);
    EXPECT_EQ(rv.result, 5u);
    EXPECT_EQ(rv.status, 1u);

    msg_auth_ok ok{};
    ok.result = 1;
    ok.dev_id = 17;
    ok.ip_count = 2;
    ok.ips[0] = 0x0A000001;
    ok.ips[1] = 0xC0A80101;
    ok.dev_count = 3;
    ok.key_ct_len = 130;
    ok.pool_count = 128;
    std::vector<uint8_t> pool(6800, 0x5A);
    b.size = static_cast<uint32_t>(area.size());
    ASSERT_EQ(msg_auth_ok_build(&b, &ok, pool.data(), 6800), 0);
    // The success reply is the 506 fixed bytes followed by the 6800-byte pool, so pool_ct points
    // at offset 506.
    ASSERT_EQ(b.size, 7306u);
    ASSERT_EQ(msg_auth_reply_parse(area.data(), b.size, &rv), 0);
    EXPECT_EQ(+rv.ok.dev_id, 17u);
    EXPECT_EQ(+rv.ok.ips[1], 0xC0A80101u);
    EXPECT_EQ(+rv.ok.pool_ct_len, 6800);
    EXPECT_EQ(rv.pool_ct, area.data() + 506);
    EXPECT_EQ(msg_auth_reply_parse(area.data(), b.size - 1, &rv), -1);
    // A key length of 130 was accepted, while 257 makes the builder refuse.
    ok.key_ct_len = 257;
    EXPECT_EQ(msg_auth_ok_build(&b, &ok, pool.data(), 6800), -1);
}
