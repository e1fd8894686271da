// The controller's side of the online exchange: raw ECDSA verification and
// SM2 encryption to a device's public key. Checked against answers and
// bytes recorded from the stock OpenSSL paths, and against OpenSSL itself
// on random inputs.
#define OPENSSL_SUPPRESS_DEPRECATED // RAND_METHOD: the only way to fix the random source

#include "auth_ecdsa.h"
#include "auth_lib.h"
#include "auth_sm2_curve.h"

#include "lib/sm2_vectors.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <random>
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

// Each recorded case runs through verify_none_with_ecdsa, and its return code must equal the
// recorded one. A failure message names the case and shows the data hex, so a broken vector can be
// found by its text.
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

// The key is read from kP256Pub, so verify_none_with_ecdsa is driven with a key that is not an SM2
// one. It must still return 0 for the recorded signature and -1 for the changed one.
TEST(Sm2Golden, KeyOnAnotherCurveStillVerifies)
{
    Key pub = pub_key(kP256Pub);
    ASSERT_TRUE(pub);
    // The data is the 62-byte pattern i * 7 + 3, taken modulo 256 by the cast. The recorded
    // signatures only hold for exactly these bytes.
    std::vector<unsigned char> data(62);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    std::vector<unsigned char> good = unhex(kP256Sig);
    std::vector<unsigned char> bad = unhex(kP256SigChanged);
    EXPECT_EQ(verify_none_with_ecdsa(pub.get(), data.data(), 62, good.data(), static_cast<int>(good.size())), 0);
    EXPECT_EQ(verify_none_with_ecdsa(pub.get(), data.data(), 62, bad.data(), static_cast<int>(bad.size())), -1);
}

// Each vector is encrypted twice under the same fixed nonce bytes, once from the derived EVP key
// and once from the PEM text. Both must give the same recorded hex, and the result must decrypt
// back with the matching private key.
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
        // out_len goes in as the buffer size and comes back as the ciphertext length. That is why
        // it is set again before the second call.
        unsigned char out[1400];
        int out_len = sizeof(out);
        int rc;
        {
            // The FixedRandom lives only in this block. The override is dropped before the results
            // are compared, and a fresh one with the same bytes is built for the PEM path.
            FixedRandom fixed(unhex(v.rand));
            rc = gen_encrypt_info_by_pub_key(enc.get(), out, &out_len, plain.data(), in_len);
        }
        // An empty recorded ciphertext marks a plaintext length the encryptor must refuse with -1.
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
            // Refused lengths produce no ciphertext, so there is nothing to decrypt and the loop
            // moves on.
            continue;
        }
        ASSERT_EQ(rc, 0) << v.what;
        EXPECT_EQ(hex(out, static_cast<size_t>(out_len)), v.ct) << v.what;

        // One byte more than AUTH_SM2_PLAIN_MAX leaves room for any allowed plaintext. The third
        // argument of the decryption is null.
        unsigned char back[AUTH_SM2_PLAIN_MAX + 1];
        int back_len = sizeof(back);
        ASSERT_EQ(auth_decrypt_info_by_pri_key(kGoldenPri, static_cast<int>(strlen(kGoldenPri)), nullptr, out,
                                               out_len, back, &back_len),
                  0)
            << v.what;
        EXPECT_EQ(std::vector<unsigned char>(back, back + back_len), plain) << v.what;
    }
}

// A nonce whose key stream is all zero would send the plaintext in clear
// (and OpenSSL's decryption refuses it): the next draw is used instead.
TEST(Sm2Golden, ANonceWithAnAllZeroKeyStreamIsDrawnAgain)
{
    Key pub = pub_key(kGoldenPub);
    ASSERT_TRUE(pub);
    unsigned char point[SM2C_POINT_LEN];
    ASSERT_EQ(sm2c_point_of_key(pub.get(), point), 0);
    const unsigned char plain[1] = {0x41};
    // The first vector's random bytes serve as the second draw. want, the ciphertext made from
    // them alone, is what a retry has to reproduce exactly.
    std::vector<unsigned char> next = unhex(kEncryptVectors[0].rand);
    // This encrypts the one-byte plaintext with the random source fixed to stream. On success ct
    // is trimmed to the reported length, and on failure it is emptied.
    auto encrypt = [&](const std::vector<unsigned char> &stream, std::vector<unsigned char> &ct) {
        FixedRandom fixed(stream);
        ct.assign(128, 0);
        int len = static_cast<int>(ct.size());
        int rc = sm2c_encrypt(point, plain, sizeof(plain), ct.data(), &len);
        ct.resize(rc == 0 ? static_cast<size_t>(len) : 0);
        return rc;
    };
    std::vector<unsigned char> want;
    ASSERT_EQ(encrypt(next, want), 0);

    // With a one-byte plaintext about one nonce in 256 gives a zero stream;
    // it shows as a ciphertext whose C1 is not the first nonce's k G.
    std::mt19937_64 rng(1);
    int found = 0;
    for (int i = 0; i < 4096 && !found; ++i) {
        std::vector<unsigned char> k(32);
        for (auto &b : k)
            b = static_cast<unsigned char>(rng());
        k[0] &= 0x7f; // below n
        unsigned char c1[SM2C_POINT_LEN];
        ASSERT_EQ(sm2c_mul(nullptr, k.data(), c1), 0);
        // The candidate nonce comes first and the known next draw follows. If the encryptor
        // rejects the candidate, its second draw is next.
        std::vector<unsigned char> stream = k;
        stream.insert(stream.end(), next.begin(), next.end());
        std::vector<unsigned char> ct;
        ASSERT_EQ(encrypt(stream, ct), 0);
        // x1 as the DER integer carries it (a leading zero byte may be dropped).
        if (hex(ct.data(), ct.size()).find(hex(c1 + 1, 32).substr(2)) != std::string::npos)
            continue; // the first nonce was used
        // Adding 1 keeps found nonzero even when the first candidate hits, so the loop condition
        // and the final check both work.
        found = i + 1;
        // Equality with want shows the retry took exactly the next draw and nothing in between.
        EXPECT_EQ(hex(ct.data(), ct.size()), hex(want.data(), want.size())) << "the next draw, nothing else";
        // Eight bytes are plenty for the one-byte plaintext. back_len must come back as 1.
        unsigned char back[8];
        int back_len = sizeof(back);
        ASSERT_EQ(auth_decrypt_info_by_pri_key(kGoldenPri, static_cast<int>(strlen(kGoldenPri)), nullptr,
                                               ct.data(), static_cast<int>(ct.size()), back, &back_len),
                  0);
        EXPECT_EQ(back_len, 1);
        EXPECT_EQ(back[0], plain[0]);
    }
    EXPECT_NE(found, 0) << "no nonce with a zero key stream among 4096";
}

// ------------------------------------------------- the curve against OpenSSL

using Bytes = std::vector<unsigned char>;

// OpenSSL's view of the curve, the reference for every product below.
class Sm2Curve : public ::testing::Test {
protected:
    // Every test gets its own group and BN_CTX. g_ holds the generator in the same 65-byte form
    // the sm2c_ calls take.
    void SetUp() override
    {
        group_ = EC_GROUP_new_by_curve_name(NID_sm2);
        ctx_ = BN_CTX_new();
        ASSERT_TRUE(group_ && ctx_);
        g_ = encode(EC_GROUP_get0_generator(group_));
    }
    void TearDown() override
    {
        BN_CTX_free(ctx_);
        EC_GROUP_free(group_);
    }
    // The point is encoded as 0x04 || x || y. Any other length that OpenSSL writes gives an empty
    // result, the same value this fixture uses for infinity and errors.
    Bytes encode(const EC_POINT *p) const
    {
        Bytes out(SM2C_POINT_LEN);
        if (EC_POINT_point2oct(group_, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx_) !=
            out.size())
            return {};
        return out;
    }
    // u1 G + u2 P (either scalar may be null), empty at infinity.
    Bytes reference(const Bytes *u1, const Bytes *u2, const Bytes &point) const
    {
        std::unique_ptr<BIGNUM, void (*)(BIGNUM *)> a(u1 ? BN_bin2bn(u1->data(), 32, nullptr) : nullptr, BN_free);
        std::unique_ptr<BIGNUM, void (*)(BIGNUM *)> b(u2 ? BN_bin2bn(u2->data(), 32, nullptr) : nullptr, BN_free);
        std::unique_ptr<EC_POINT, void (*)(EC_POINT *)> p(EC_POINT_new(group_), EC_POINT_free);
        std::unique_ptr<EC_POINT, void (*)(EC_POINT *)> r(EC_POINT_new(group_), EC_POINT_free);
        // The point is decoded only when it is needed, so random_point can pass an empty one. A
        // point that fails to decode yields empty.
        if (u2 && !EC_POINT_oct2point(group_, p.get(), point.data(), point.size(), ctx_))
            return {};
        if (!EC_POINT_mul(group_, r.get(), a.get(), u2 ? p.get() : nullptr, b.get(), ctx_) ||
            EC_POINT_is_at_infinity(group_, r.get()))
            return {};
        return encode(r.get());
    }
    // This returns n - k as 32 big-endian bytes, padded with zeros on the left. order_minus(0) is
    // n itself.
    Bytes order_minus(unsigned long k) const
    {
        std::unique_ptr<BIGNUM, void (*)(BIGNUM *)> n(BN_dup(EC_GROUP_get0_order(group_)), BN_free);
        BN_sub_word(n.get(), k);
        Bytes out(32);
        BN_bn2binpad(n.get(), out.data(), 32);
        return out;
    }
    // The point is k G for a random k. It would be empty only if k happened to be a multiple of n.
    Bytes random_point(std::mt19937_64 &rng) const
    {
        Bytes k = random_scalar(rng);
        return reference(&k, nullptr, {});
    }
    // Every byte is random, top bit included, so the scalar may be n or larger.
    static Bytes random_scalar(std::mt19937_64 &rng)
    {
        Bytes k(32);
        for (auto &b : k)
            b = static_cast<unsigned char>(rng());
        return k;
    }
    // Every byte is v, so 0x77 puts 7 in every nibble.
    static Bytes filled(unsigned char v) { return Bytes(32, v); }
    // v is placed big-endian in the last two bytes, and only its low 16 bits count. For example,
    // small(0x1ff) ends in 01 ff.
    static Bytes small(unsigned v)
    {
        Bytes k(32, 0);
        k[31] = static_cast<unsigned char>(v);
        k[30] = static_cast<unsigned char>(v >> 8);
        return k;
    }

    EC_GROUP *group_ = nullptr;
    BN_CTX *ctx_ = nullptr;
    Bytes g_;
};

// An empty point is printed as "infinity", so failure messages stay readable.
std::string point_hex(const Bytes &p) { return p.empty() ? "infinity" : hex(p.data(), p.size()); }

// Our product, empty where it reports infinity or an error.
Bytes ours_mul(const Bytes *point, const Bytes &k)
{
    // A null point means the generator, which ours_mul(nullptr, k) is compared against as k G. A
    // non-zero return becomes empty, just as reference gives empty for infinity.
    Bytes out(SM2C_POINT_LEN);
    return sm2c_mul(point ? point->data() : nullptr, k.data(), out.data()) == 0 ? out : Bytes{};
}

// The argument order matches reference: u1 times the generator plus u2 times point.
Bytes ours_mul2(const Bytes &u1, const Bytes &u2, const Bytes &point)
{
    Bytes out(SM2C_POINT_LEN);
    return sm2c_mul2_public(u1.data(), u2.data(), point.data(), out.data()) == 0 ? out : Bytes{};
}

TEST_F(Sm2Curve, MultiplesMatchOpenSsl)
{
    std::mt19937_64 rng(26);
    // Digits at the edges of the signed windows (7, 8, 9 in every nibble),
    // the order and its neighbours (wrap-around inside the sums), 0.
    std::vector<Bytes> scalars = {small(0),       small(1),        small(2),        small(3),
                                  small(8),       small(9),        small(15),       small(16),
                                  small(17),      small(0x1ff),    filled(0x77),    filled(0x88),
                                  filled(0x99),   filled(0xff),    order_minus(0),  order_minus(1),
                                  order_minus(2), order_minus(8),  order_minus(9)};
    Bytes above = order_minus(0);
    // Together with order_minus(0), this checks that scalars of n and above give the same product
    // as OpenSSL.
    above[31] += 1; // n + 1
    scalars.push_back(above);
    Bytes top(32, 0);
    // The scalar is 2^255, with only the highest bit set.
    top[0] = 0x80;
    scalars.push_back(top);
    for (int i = 0; i < 24; ++i)
        scalars.push_back(random_scalar(rng));

    const Bytes q = random_point(rng);
    ASSERT_FALSE(q.empty());
    for (const Bytes &k : scalars) {
        // One reference product serves both the generator path and the explicit point g_. The two
        // must agree with each other as well as with OpenSSL.
        const Bytes want_g = reference(&k, nullptr, {});
        EXPECT_EQ(point_hex(ours_mul(nullptr, k)), point_hex(want_g)) << "k G, k " << hex(k.data(), 32);
        EXPECT_EQ(point_hex(ours_mul(&g_, k)), point_hex(want_g)) << "k G as a point, k " << hex(k.data(), 32);
        // Multiples of a point other than G go down the variable-point path of sm2c_mul.
        EXPECT_EQ(point_hex(ours_mul(&q, k)), point_hex(reference(nullptr, &k, q))) << "k Q, k " << hex(k.data(), 32);
    }
}

TEST_F(Sm2Curve, DoubleMultiplesMatchOpenSsl)
{
    std::mt19937_64 rng(2026);
    const Bytes q = random_point(rng);
    // This starts as a copy of g_ so it has the right size. The block below overwrites it with -G.
    Bytes neg_g = g_;
    {
        // -G: same x, y negated.
        std::unique_ptr<EC_POINT, void (*)(EC_POINT *)> p(EC_POINT_new(group_), EC_POINT_free);
        ASSERT_TRUE(EC_POINT_oct2point(group_, p.get(), g_.data(), g_.size(), ctx_));
        ASSERT_TRUE(EC_POINT_invert(group_, p.get(), ctx_));
        neg_g = encode(p.get());
    }
    struct Case {
        const char *what;
        Bytes u1, u2, point;
    };
    Bytes r1 = random_scalar(rng);
    // "Same point twice" gives r1 G + r1 G, so the sum needs a doubling. (n - 1) G + G is n G,
    // which is infinity. (n - 1) G + 2 G is G again.
    std::vector<Case> cases = {
        {"u1 zero", small(0), r1, q},
        {"u2 zero", r1, small(0), q},
        {"both zero", small(0), small(0), q},
        {"same point twice (a doubling)", r1, r1, g_},
        {"opposite points (infinity)", r1, r1, neg_g},
        {"n - 1 and 1 on G (infinity)", order_minus(1), small(1), g_},
        {"n - 1 and 2 on G", order_minus(1), small(2), g_},
    };
    for (int i = 0; i < 24; ++i)
        cases.push_back({"random", random_scalar(rng), random_scalar(rng), i % 2 ? q : random_point(rng)});
    for (const Case &c : cases)
        EXPECT_EQ(point_hex(ours_mul2(c.u1, c.u2, c.point)), point_hex(reference(&c.u1, &c.u2, c.point))) << c.what;
}

TEST_F(Sm2Curve, PointsOffTheCurveAreRefused)
{
    std::mt19937_64 rng(7);
    const Bytes q = random_point(rng);
    Bytes off = q;
    // Flipping the low bit of the last y byte, index 64, moves the point off the curve while
    // keeping the x coordinate.
    off[64] ^= 1;
    Bytes x_is_p = q;
    const unsigned char p_bytes[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
                                       0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    memcpy(x_is_p.data() + 1, p_bytes, 32);
    Bytes y_above_p = q;
    // y becomes 2^256 - 1, which is not below any 256-bit prime.
    memset(y_above_p.data() + 33, 0xff, 32);
    Bytes compressed = q;
    // The prefix claims a compressed point while the length stays at 65 bytes.
    compressed[0] = 0x02;
    Bytes zeros(SM2C_POINT_LEN, 0);
    Bytes origin(SM2C_POINT_LEN, 0);
    origin[0] = 0x04; // (0, 0): b is not 0, so not on the curve
    const std::pair<const char *, Bytes> bad[] = {{"y changed", off},       {"x = p", x_is_p},
                                                  {"y above p", y_above_p}, {"compressed prefix", compressed},
                                                  {"infinity encoding", zeros}, {"(0, 0)", origin}};

    const Bytes k = random_scalar(rng);
    Bytes out(SM2C_POINT_LEN);
    const unsigned char data[32] = {1, 2, 3};
    // The signature is a minimal DER SEQUENCE of two INTEGERs, r = 1 and s = 1.
    const unsigned char sig[8] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
    const unsigned char plain[24] = {9};
    unsigned char ct[256];
    // Each bad encoding must be refused with -1 by all four entry points: single multiple, double
    // multiple, verification and encryption.
    for (const auto &[what, point] : bad) {
        EXPECT_EQ(sm2c_mul(point.data(), k.data(), out.data()), -1) << what;
        EXPECT_EQ(sm2c_mul2_public(k.data(), k.data(), point.data(), out.data()), -1) << what;
        EXPECT_EQ(sm2c_ecdsa_verify(point.data(), data, sizeof(data), sig, sizeof(sig)), -1) << what;
        int ct_len = sizeof(ct);
        EXPECT_EQ(sm2c_encrypt(point.data(), plain, sizeof(plain), ct, &ct_len), -1) << what;
    }
    // The same scalar with the untouched point succeeds. This shows each refusal above comes from
    // the point.
    EXPECT_EQ(sm2c_mul(q.data(), k.data(), out.data()), 0) << "the point itself is fine";
}

// ------------------------------------------- through the toolkit's own calls

struct KeyPair {
    std::string pub_pem, pri_pem;
    Key pub, pri;
};

// If key generation fails, the pair is returned empty. Its null keys are caught by the callers'
// ASSERT_TRUE.
KeyPair new_pair()
{
    KeyPair k;
    // sizeof(pub) is passed as the room for both buffers, so both must stay the same size.
    char pub[1024], pri[1024];
    int pub_len = 0, pri_len = 0;
    if (auth_create_key_pair_pem_in_mem(pub, &pub_len, pri, &pri_len, sizeof(pub)) != 0)
        return k;
    k.pub_pem.assign(pub, static_cast<size_t>(pub_len));
    k.pri_pem.assign(pri, static_cast<size_t>(pri_len));
    k.pub = pub_key(k.pub_pem.c_str());
    // The private key is read from the PEM with a null third argument, as the decryption calls do.
    k.pri.reset(auth_read_private_key_from_mem(pri, pri_len, nullptr));
    return k;
}

// OpenSSL's own ECDSA verification of a raw digest, as the toolkit did it
// before: the reference for any signature bytes.
int stock_verify(EVP_PKEY *pub, const Bytes &data, const Bytes &sig)
{
    // The device's raw public point is taken from the EVP key.
    Bytes point(SM2C_POINT_LEN);
    size_t len = 0;
    // Setup failures return -2, so they can never be mistaken for a refusal (-1) in the
    // comparisons.
    if (!EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len))
        return -2;
    // The point is rebuilt on the SM2 curve. This reference therefore holds only for keys on that
    // curve, such as the ones new_pair makes.
    std::unique_ptr<EC_KEY, void (*)(EC_KEY *)> ec(EC_KEY_new_by_curve_name(NID_sm2), EC_KEY_free);
    if (!ec || !EC_KEY_oct2key(ec.get(), point.data(), len, nullptr))
        return -2;
    // ECDSA_verify returns 1 for a valid signature, 0 for an invalid one and -1 on error. Both 0
    // and -1 map to a refusal here.
    return ECDSA_verify(0, data.data(), static_cast<int>(data.size()), sig.data(), static_cast<int>(sig.size()),
                        ec.get()) == 1
               ? 0
               : -1;
}

// The signer is auth_ecdsa_sign_raw, with room for AUTH_SIG_MAX bytes. An empty signature means
// signing failed.
Bytes stock_sign(EVP_PKEY *pri, const Bytes &data)
{
    Bytes sig(AUTH_SIG_MAX);
    int len = static_cast<int>(sig.size());
    if (auth_ecdsa_sign_raw(pri, data.data(), static_cast<int>(data.size()), sig.data(), &len) != 0)
        return {};
    sig.resize(static_cast<size_t>(len));
    return sig;
}

TEST(Sm2Exchange, SignaturesOfTheStockSignerVerifyAndTamperedOnesDoNot)
{
    std::mt19937_64 rng(62);
    for (int pair = 0; pair < 3; ++pair) {
        KeyPair k = new_pair();
        ASSERT_TRUE(k.pub && k.pri);
        for (int round = 0; round < 8; ++round) {
            // The data is 1 to 80 bytes long, so it may be shorter or longer than the 32 bytes
            // ECDSA reads.
            Bytes data(1 + rng() % 80);
            for (auto &b : data)
                b = static_cast<unsigned char>(rng());
            Bytes sig = stock_sign(k.pri.get(), data);
            ASSERT_FALSE(sig.empty());
            EXPECT_EQ(verify_none_with_ecdsa(k.pub.get(), data.data(), static_cast<int>(data.size()), sig.data(),
                                             static_cast<int>(sig.size())),
                      0);
            // Any byte of the signature, or of the digest's first 32 bytes:
            // the answer is OpenSSL's (a refusal, bar a changed DER that
            // still encodes the same numbers, which the DER check excludes).
            Bytes bad_sig = sig;
            // A single bit is flipped at a random position in the signature.
            bad_sig[rng() % bad_sig.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
            EXPECT_EQ(verify_none_with_ecdsa(k.pub.get(), data.data(), static_cast<int>(data.size()),
                                             bad_sig.data(), static_cast<int>(bad_sig.size())),
                      stock_verify(k.pub.get(), data, bad_sig));
            EXPECT_EQ(stock_verify(k.pub.get(), data, bad_sig), -1);
            Bytes bad_data = data;
            // ECDSA reads only the leftmost bits of the digest, up to the order's 256 bits. The
            // flip is kept inside the first 32 bytes, where it always matters.
            bad_data[rng() % std::min<size_t>(bad_data.size(), 32)] ^= 0x10;
            EXPECT_EQ(verify_none_with_ecdsa(k.pub.get(), bad_data.data(), static_cast<int>(bad_data.size()),
                                             sig.data(), static_cast<int>(sig.size())),
                      -1);
        }
    }
}

TEST(Sm2Exchange, RandomEncryptionsDecryptWithTheStockDecryption)
{
    std::mt19937_64 rng(24);
    for (int pair = 0; pair < 3; ++pair) {
        KeyPair k = new_pair();
        ASSERT_TRUE(k.pub);
        Key enc(gen_evp_key_by_eckey(k.pub.get()));
        ASSERT_TRUE(enc);
        // The lengths cover 1, lengths around 32 and the largest allowed plaintext.
        for (size_t len : {size_t{1}, size_t{24}, size_t{31}, size_t{32}, size_t{33}, size_t{200},
                           size_t{AUTH_SM2_PLAIN_MAX}}) {
            Bytes plain(len);
            for (auto &b : plain)
                b = static_cast<unsigned char>(rng());
            // This leaves 200 bytes of room beyond the plaintext for the ciphertext's other parts.
            Bytes ct(len + 200);
            int ct_len = static_cast<int>(ct.size());
            ASSERT_EQ(gen_encrypt_info_by_pub_key(enc.get(), ct.data(), &ct_len, plain.data(), static_cast<int>(len)),
                      0);
            Bytes back(AUTH_SM2_PLAIN_MAX + 1);
            int back_len = static_cast<int>(back.size());
            ASSERT_EQ(auth_decrypt_info_by_pri_key(k.pri_pem.data(), static_cast<int>(k.pri_pem.size()), nullptr,
                                                   ct.data(), ct_len, back.data(), &back_len),
                      0)
                << len;
            back.resize(static_cast<size_t>(back_len));
            EXPECT_EQ(back, plain) << len;

            // Too little room: refused, the needed length reported. Lengths
            // differ between draws by the coordinates' leading bytes only.
            int short_len = ct_len - 8;
            EXPECT_EQ(gen_encrypt_info_by_pub_key(enc.get(), ct.data(), &short_len, plain.data(),
                                                  static_cast<int>(len)),
                      -1);
            EXPECT_GT(short_len, ct_len - 8);
            EXPECT_LE(short_len, ct_len + 8);
        }
    }
}

// The controller keeps a device's key as long as the device does; a new key
// (same device, maybe even the same memory) must be used as given.
TEST(Sm2Exchange, AChangedDeviceKeyIsUsedAsGiven)
{
    KeyPair old_pair = new_pair();
    // The trailing underscore keeps the variable from hiding the function new_pair.
    KeyPair new_pair_ = new_pair();
    const Bytes data(62, 0x42);
    const Bytes old_sig = stock_sign(old_pair.pri.get(), data);
    const Bytes new_sig = stock_sign(new_pair_.pri.get(), data);
    const unsigned char plain[24] = {7, 7, 7};
    for (int round = 0; round < 4; ++round) {
        // The rounds alternate old, new, old, new. Each key is used again after the other one, and
        // the public key is read from its PEM afresh every round.
        const KeyPair &k = round % 2 ? new_pair_ : old_pair;
        const Bytes &good = round % 2 ? new_sig : old_sig;
        // The other pair's signature over the same data must be refused under this key.
        const Bytes &other = round % 2 ? old_sig : new_sig;
        Key pub = pub_key(k.pub_pem.c_str());
        ASSERT_TRUE(pub);
        EXPECT_EQ(verify_none_with_ecdsa(pub.get(), data.data(), 62, good.data(), static_cast<int>(good.size())), 0);
        EXPECT_EQ(verify_none_with_ecdsa(pub.get(), data.data(), 62, other.data(), static_cast<int>(other.size())),
                  -1);
        Key enc(gen_evp_key_by_eckey(pub.get()));
        unsigned char ct[256];
        int ct_len = sizeof(ct);
        ASSERT_EQ(gen_encrypt_info_by_pub_key(enc.get(), ct, &ct_len, plain, sizeof(plain)), 0);
        unsigned char back[64];
        int back_len = sizeof(back);
        EXPECT_EQ(auth_decrypt_info_by_pri_key(k.pri_pem.data(), static_cast<int>(k.pri_pem.size()), nullptr, ct,
                                               ct_len, back, &back_len),
                  0);
        // The other pair's private key must fail to decrypt, with -1.
        const KeyPair &wrong = round % 2 ? old_pair : new_pair_;
        back_len = sizeof(back);
        EXPECT_EQ(auth_decrypt_info_by_pri_key(wrong.pri_pem.data(), static_cast<int>(wrong.pri_pem.size()), nullptr,
                                               ct, ct_len, back, &back_len),
                  -1);
    }
}

} // namespace
