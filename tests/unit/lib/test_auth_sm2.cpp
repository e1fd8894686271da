// The controller's side of the online exchange: raw ECDSA verification and
// SM2 encryption to a device's public key. Checked against answers and
// bytes recorded from the stock OpenSSL paths, and against OpenSSL itself
// on random inputs.
#define OPENSSL_SUPPRESS_DEPRECATED // RAND_METHOD: the only way to fix the random source

#include "auth_lib.h"

#include "lib/sm2_vectors.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace sm2_vectors;

std::vector<unsigned char> unhex(const char *h)
{
    std::vector<unsigned char> v;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        v.push_back(static_cast<unsigned char>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return v;
}

std::string hex(const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// While alive, the process's random source yields the given bytes, then a
// fixed filler (what blinding inside OpenSSL may draw).
class FixedRandom {
public:
    explicit FixedRandom(const std::vector<unsigned char> &bytes)
    {
        s_bytes = bytes;
        s_pos = 0;
        RAND_set_rand_method(&s_method);
    }
    ~FixedRandom() { RAND_set_rand_method(nullptr); }
    FixedRandom(const FixedRandom &) = delete;
    FixedRandom &operator=(const FixedRandom &) = delete;

private:
    static int bytes(unsigned char *buf, int num)
    {
        for (int i = 0; i < num; ++i)
            buf[i] = s_pos < s_bytes.size() ? s_bytes[s_pos++] : 0x5a;
        return 1;
    }
    static int status() { return 1; }
    static inline std::vector<unsigned char> s_bytes;
    static inline size_t s_pos = 0;
    static inline RAND_METHOD s_method = {nullptr, bytes, nullptr, nullptr, bytes, status};
};

struct KeyFree {
    void operator()(EVP_PKEY *k) const { free_evp_key(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key pub_key(const char *pem) { return Key(auth_read_public_key_from_mem(pem, static_cast<int>(strlen(pem)))); }

std::vector<unsigned char> vector_plain(size_t len)
{
    std::vector<unsigned char> p(len);
    for (size_t i = 0; i < len; ++i)
        p[i] = plain_byte(i, len);
    return p;
}

TEST(Sm2Golden, VerifyGivesTheRecordedAnswers)
{
    Key pub = pub_key(kGoldenPub);
    ASSERT_TRUE(pub);
    for (const VerifyVector &v : kVerifyVectors) {
        std::vector<unsigned char> data = unhex(v.data);
        std::vector<unsigned char> sig = unhex(v.sig);
        EXPECT_EQ(verify_none_with_ecdsa(pub.get(), data.data(), static_cast<int>(data.size()), sig.data(),
                                         static_cast<int>(sig.size())),
                  v.rc)
            << v.what << " data " << v.data;
    }
}

TEST(Sm2Golden, KeyOnAnotherCurveStillVerifies)
{
    Key pub = pub_key(kP256Pub);
    ASSERT_TRUE(pub);
    std::vector<unsigned char> data(62);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    std::vector<unsigned char> good = unhex(kP256Sig);
    std::vector<unsigned char> bad = unhex(kP256SigChanged);
    EXPECT_EQ(verify_none_with_ecdsa(pub.get(), data.data(), 62, good.data(), static_cast<int>(good.size())), 0);
    EXPECT_EQ(verify_none_with_ecdsa(pub.get(), data.data(), 62, bad.data(), static_cast<int>(bad.size())), -1);
}

TEST(Sm2Golden, EncryptionWithAFixedRandomSourceGivesTheRecordedBytes)
{
    Key pub = pub_key(kGoldenPub);
    ASSERT_TRUE(pub);
    Key enc(gen_evp_key_by_eckey(pub.get()));
    ASSERT_TRUE(enc);
    const int pub_len = static_cast<int>(strlen(kGoldenPub));
    for (const EncryptVector &v : kEncryptVectors) {
        std::vector<unsigned char> plain = vector_plain(v.plain_len);
        std::vector<unsigned char> want = unhex(v.ct);
        const int in_len = static_cast<int>(plain.size());
        unsigned char out[1400];
        int out_len = sizeof(out);
        int rc;
        {
            FixedRandom fixed(unhex(v.rand));
            rc = gen_encrypt_info_by_pub_key(enc.get(), out, &out_len, plain.data(), in_len);
        }
        if (want.empty()) {
            EXPECT_EQ(rc, -1) << v.what;
        } else {
            ASSERT_EQ(rc, 0) << v.what;
            EXPECT_EQ(hex(out, static_cast<size_t>(out_len)), v.ct) << v.what;
        }
        // The same through the PEM form of the key.
        out_len = sizeof(out);
        {
            FixedRandom fixed(unhex(v.rand));
            rc = auth_encrypt_info_by_pub_key(kGoldenPub, pub_len, out, &out_len, plain.data(), in_len);
        }
        if (want.empty()) {
            EXPECT_EQ(rc, -1) << v.what;
            continue;
        }
        ASSERT_EQ(rc, 0) << v.what;
        EXPECT_EQ(hex(out, static_cast<size_t>(out_len)), v.ct) << v.what;

        unsigned char back[AUTH_SM2_PLAIN_MAX + 1];
        int back_len = sizeof(back);
        ASSERT_EQ(auth_decrypt_info_by_pri_key(kGoldenPri, static_cast<int>(strlen(kGoldenPri)), nullptr, out,
                                               out_len, back, &back_len),
                  0)
            << v.what;
        EXPECT_EQ(std::vector<unsigned char>(back, back + back_len), plain) << v.what;
    }
}

} // namespace
