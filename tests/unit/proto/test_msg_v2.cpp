// The second exchange version's layouts and primitives: known answers of
// HKDF-SHA256 and AES-256-GCM, golden bytes of each new message at its
// offsets, the marks that tell the versions apart, and parsers refusing
// what does not hold together.
#include "auth_seal.h"
#include "msg_online.h"
#include "msg_v2.h"
#include "msg_wire.h"

#include "identity_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const std::string &h)
{
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

uint32_t le32(const bytes &m, size_t off)
{
    return static_cast<uint32_t>(m[off] | m[off + 1] << 8 | m[off + 2] << 16 | static_cast<uint32_t>(m[off + 3]) << 24);
}

TEST(AuthSeal, KnownAnswers)
{
    // HKDF-SHA256, RFC 5869 test case 1.
    bytes ikm(22, 0x0b), salt = hex("000102030405060708090a0b0c"), info = hex("f0f1f2f3f4f5f6f7f8f9");
    bytes okm(42);
    ASSERT_EQ(auth_hkdf_sha256(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), okm.data(),
                               okm.size()),
              0);
    EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));

    // AES-256-GCM, zero key and nonce: one zero block.
    uint8_t key[32] = {};
    uint8_t plain[16] = {};
    uint8_t ct[32];
    ASSERT_EQ(auth_aead_seal(key, 0, nullptr, 0, plain, sizeof(plain), ct), 0);
    EXPECT_EQ(bytes(ct, ct + 32), hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
    uint8_t back[16];
    ASSERT_EQ(auth_aead_open(key, 0, nullptr, 0, ct, sizeof(ct), back), 0);
    // Another sequence number, associated data or a changed byte: refused,
    // and nothing of the plaintext is left.
    memset(back, 0x77, sizeof(back));
    EXPECT_EQ(auth_aead_open(key, 1, nullptr, 0, ct, sizeof(ct), back), -1);
    EXPECT_EQ(bytes(back, back + 16), bytes(16, 0));
    uint8_t aad = 1;
    EXPECT_EQ(auth_aead_open(key, 0, &aad, 1, ct, sizeof(ct), back), -1);
    ct[31] ^= 1;
    EXPECT_EQ(auth_aead_open(key, 0, nullptr, 0, ct, sizeof(ct), back), -1);
    EXPECT_EQ(auth_aead_open(key, 0, nullptr, 0, ct, 15, back), -1) << "shorter than a tag";

    // Key fingerprints: 64 hexadecimal characters, pairs may be separated.
    uint8_t fp[32];
    std::string text(64, 'a');
    EXPECT_EQ(auth_key_finger_parse(text.c_str(), fp), 0);
    EXPECT_EQ(bytes(fp, fp + 32), bytes(32, 0xaa));
    std::string colons;
    for (int i = 0; i < 32; ++i)
        colons += std::string(i ? ":" : "") + "AB";
    EXPECT_EQ(auth_key_finger_parse(colons.c_str(), fp), 0);
    EXPECT_EQ(bytes(fp, fp + 32), bytes(32, 0xab));
    for (const std::string &bad : {std::string(63, 'a'), std::string(66, 'a'), std::string(64, 'g'),
                                   ":" + std::string(64, 'a'), std::string(64, 'a') + ":", std::string("")})
        EXPECT_EQ(auth_key_finger_parse(bad.c_str(), fp), -1) << bad;
}

class MsgV2 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vrtest::make_identity("vr-msg2", &root_)); }
    void TearDown() override { vrtest::remove_identity(root_); }
    std::string root_;
};

TEST_F(MsgV2, GoldenBytesOfTheNewLayouts)
{
    const uint8_t nc[16] = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xCF};
    const uint8_t na[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};
    uint8_t point[65];
    ASSERT_EQ(auth_get_own_point(point), 0);
    bytes m(MSG_MAX_LEN);
    st_msg_buf b{m.data(), static_cast<uint32_t>(m.size())};

    // Challenge reply: reply header with the mark at 16, then challenge,
    // version text, point, three zero bytes.
    ASSERT_EQ(msg_v2_chal_reply_build(&b, MSG_TOPIC_ONLINE, nc, MSG_STATUS_OK, "2.0.0.RAZ", point), 0);
    bytes r(m.begin(), m.begin() + b.size);
    ASSERT_EQ(r.size(), 168u);
    EXPECT_EQ(bytes(r.begin(), r.begin() + 20), hex("fcac0000a80000006500010001000000" "02000000"));
    EXPECT_EQ(bytes(r.begin() + 20, r.begin() + 36), bytes(nc, nc + 16));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.data()) + 36), "2.0.0.RAZ");
    EXPECT_EQ(bytes(r.begin() + 100, r.begin() + 165), bytes(point, point + 65));
    EXPECT_EQ(bytes(r.begin() + 165, r.end()), bytes(3, 0));
    st_v2_chal_reply_view cv{};
    ASSERT_EQ(msg_v2_chal_reply_parse(r.data(), r.size(), &cv), 0);
    // The first version's reader of the same bytes: not a reply of its own.
    EXPECT_EQ(msg_reply_is_v2(r.data(), r.size()), 1);
    r[16] = 0;
    EXPECT_EQ(msg_v2_chal_reply_parse(r.data(), r.size(), &cv), -1) << "no mark, no version 2";

    // Authentication request: the first version's layout, header 2.0, the
    // agent's nonce at 76, the challenge at 204.
    uint8_t kfp[32];
    ASSERT_EQ(auth_key_finger(point, kfp), 0);
    b.size = static_cast<uint32_t>(m.size());
    ASSERT_EQ(msg_v2_auth_request_build(&b, MSG_TOPIC_ONLINE, na, nc, kfp), 0);
    r.assign(m.begin(), m.begin() + b.size);
    EXPECT_EQ(r[2], 2);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(check_rcv_msg_hdr(r.data()), 0);
    EXPECT_EQ(bytes(r.begin() + 76, r.begin() + 92), bytes(na, na + 16));
    EXPECT_EQ(bytes(r.begin() + 92, r.begin() + 108), bytes(16, 0));
    EXPECT_EQ(bytes(r.begin() + 204, r.begin() + 220), bytes(nc, nc + 16));
    EXPECT_EQ(le32(r, 220) + 224u, r.size());
    st_auth_request_view av{};
    uint8_t na_back[16];
    ASSERT_EQ(msg_v2_auth_request_parse(r.data(), r.size(), &av, na_back), 0);
    EXPECT_EQ(bytes(na_back, na_back + 16), bytes(na, na + 16));
    uint8_t digest[32];
    ASSERT_EQ(msg_v2_auth_digest(msg_get_hdr_salt(), MSG_TOPIC_ONLINE, av.finger, av.domain, na, nc, kfp, digest), 0);
    EXPECT_EQ(auth_verify_digest(point, digest, av.sig, av.sig_len), 0);
    // One field of the digest changed: the signature does not verify.
    uint8_t other[32];
    ASSERT_EQ(msg_v2_auth_digest(msg_get_hdr_salt(), MSG_TOPIC_DATA, av.finger, av.domain, na, nc, kfp, other), 0);
    EXPECT_EQ(auth_verify_digest(point, other, av.sig, av.sig_len), -1);

    // Refused authentication reply: 363 bytes, result at 20, an empty
    // signature block at 290.
    b.size = static_cast<uint32_t>(m.size());
    ASSERT_EQ(msg_v2_auth_reply_build(&b, MSG_AUTH_BAD_SIG, 0, nullptr, 0, nullptr, 0), 0);
    r.assign(m.begin(), m.begin() + b.size);
    ASSERT_EQ(r.size(), 363u);
    EXPECT_EQ(bytes(r.begin(), r.begin() + 20), hex("fcac00006b0100006500020001000000" "02000000"));
    EXPECT_EQ(le32(r, 20), 9u);
    EXPECT_EQ(bytes(r.begin() + 24, r.end()), bytes(363 - 24, 0));
    uint8_t t[32] = {1};
    EXPECT_EQ(msg_v2_reply_signed_by(r.data(), r.size(), t, point), 0);
    ASSERT_EQ(msg_v2_sign_reply(r.data(), r.size(), t), 0);
    EXPECT_GT(r[290], 0);
    EXPECT_LE(r[290], 72);
    EXPECT_EQ(msg_v2_reply_signed_by(r.data(), r.size(), t, point), 1);
    r[20] ^= 1;
    EXPECT_EQ(msg_v2_reply_signed_by(r.data(), r.size(), t, point), 0) << "the signature covers the result";

    // Data request and reply: sequence number, ciphertext length,
    // ciphertext with its tag; header bytes are associated data.
    uint8_t key[32] = {7};
    b.size = static_cast<uint32_t>(m.size());
    ASSERT_EQ(msg_v2_data_request_build(&b, 101, key, 5, "hello", 5), 0);
    r.assign(m.begin(), m.begin() + b.size);
    ASSERT_EQ(r.size(), 32u + 5 + 16);
    EXPECT_EQ(r[2], 2);
    EXPECT_EQ(le32(r, 24), 5u);
    EXPECT_EQ(le32(r, 28), 21u);
    st_v2_sealed_view sv{};
    ASSERT_EQ(msg_v2_data_request_parse(r.data(), r.size(), &sv), 0);
    uint8_t plain[8] = {};
    ASSERT_EQ(msg_v2_sealed_open(r.data(), &sv, key, plain), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), 5), "hello");
    bytes moved = r;
    moved[10] = 102; // to another module: the header is bound
    ASSERT_EQ(msg_v2_data_request_parse(moved.data(), moved.size(), &sv), 0);
    EXPECT_EQ(msg_v2_sealed_open(moved.data(), &sv, key, plain), -1);
    r.pop_back();
    EXPECT_EQ(msg_v2_data_request_parse(r.data(), r.size(), &sv), -1) << "length field and size differ";

    // Data reply around an answer written in place at 28.
    b.size = static_cast<uint32_t>(m.size());
    memcpy(m.data() + 28, "answer", 6);
    ASSERT_EQ(msg_v2_data_reply_seal(&b, 101, MSG_STATUS_OK, 5, key, 6), 0);
    r.assign(m.begin(), m.begin() + b.size);
    ASSERT_EQ(r.size(), 28u + 6 + 16);
    EXPECT_EQ(bytes(r.begin(), r.begin() + 20), hex("fcac0000320000006700650001000000" "02000000"));
    EXPECT_EQ(le32(r, 20), 5u);
    EXPECT_EQ(le32(r, 24), 22u);
    EXPECT_EQ(std::string(r.begin() + 28, r.begin() + 34).find("answer"), std::string::npos) << "sealed";
    ASSERT_EQ(msg_v2_data_reply_parse(r.data(), r.size(), &sv), 0);
    ASSERT_EQ(msg_v2_sealed_open(r.data(), &sv, key, plain), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), 6), "answer");

    // Registration: first reply (challenge at 20, point at 36), second
    // request (key length at 24, key area at 28, data length at 284, data
    // at 288), result (the first version's 306 bytes and a signature block).
    b.size = static_cast<uint32_t>(m.size());
    ASSERT_EQ(msg_v2_reg_first_reply_build(&b, nc, point), 0);
    r.assign(m.begin(), m.begin() + b.size);
    ASSERT_EQ(r.size(), 104u);
    EXPECT_EQ(bytes(r.begin(), r.begin() + 20), hex("fcac0000680000006600010001000000" "02000000"));
    EXPECT_EQ(bytes(r.begin() + 20, r.begin() + 36), bytes(nc, nc + 16));
    EXPECT_EQ(bytes(r.begin() + 36, r.begin() + 101), bytes(point, point + 65));
    uint8_t ct[200];
    memset(ct, 0xEE, sizeof(ct));
    const uint8_t data[40] = {1, 2, 3};
    b.size = static_cast<uint32_t>(m.size());
    ASSERT_EQ(msg_v2_reg_second_build(&b, ct, 113, key, data, sizeof(data)), 0);
    r.assign(m.begin(), m.begin() + b.size);
    ASSERT_EQ(r.size(), 288u + 40 + 16);
    EXPECT_EQ(r[2], 2);
    EXPECT_EQ(r[24] | r[25] << 8, 113);
    EXPECT_EQ(bytes(r.begin() + 28, r.begin() + 141), bytes(113, 0xEE));
    EXPECT_EQ(bytes(r.begin() + 141, r.begin() + 284), bytes(143, 0));
    EXPECT_EQ(le32(r, 284), 56u);
    st_v2_reg_second_view rv{};
    ASSERT_EQ(msg_v2_reg_second_parse(r.data(), r.size(), &rv), 0);
    uint8_t data_back[40];
    ASSERT_EQ(msg_v2_reg_second_open(r.data(), &rv, key, data_back), 0);
    EXPECT_EQ(memcmp(data_back, data, sizeof(data)), 0);
    b.size = static_cast<uint32_t>(m.size());
    ASSERT_EQ(msg_v2_reg_result_build(&b, MSG_REG_OK, "", 39000, "ctl"), 0);
    r.assign(m.begin(), m.begin() + b.size);
    ASSERT_EQ(r.size(), 379u);
    EXPECT_EQ(le32(r, 16), 2u);
    EXPECT_EQ(bytes(r.begin() + 306, r.end()), bytes(73, 0));
    st_reg_result_view res{};
    ASSERT_EQ(msg_v2_reg_result_parse(r.data(), r.size(), &res), 0);
    EXPECT_EQ(res.cmd_port, 39000);
    EXPECT_STREQ(res.server_name, "ctl");
}

} // namespace
