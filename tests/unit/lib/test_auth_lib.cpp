#include "auth_lib.h"
#include "gen_rand.h"

#include "file_io.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kPass[] = "6f1d0c9e2b7a48d3a5e4c1b0f9e8d7c6";

using vrtest::read_file;

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// A key pair in a fresh temporary key directory; the process key state is
// dropped after every test.
class AuthKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/auth_lib_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        slash_ = dir_ + "/";
    }
    void TearDown() override
    {
        auth_release();
        std::filesystem::remove_all(dir_);
    }
    // Creates the pair and loads it as the process's own keys.
    void init_keys()
    {
        ASSERT_EQ(auth_create_key_pair(dir_.c_str(), kPass), 0);
        ASSERT_EQ(auth_check_key(slash_.c_str(), kPass), 1);
        char pub[1024];
        int len = sizeof(pub);
        ASSERT_EQ(auth_init(kPass, pub, &len), 0);
    }
    std::string pub_path() const { return dir_ + "/" AUTH_PUB_KEY_FILE; }
    std::string pri_path() const { return dir_ + "/" AUTH_PRI_KEY_FILE; }

    std::string dir_;
    std::string slash_;
};

TEST_F(AuthKeys, CreateCheckReload)
{
    EXPECT_EQ(auth_check_key(slash_.c_str(), kPass), 2); // no files yet
    ASSERT_EQ(auth_create_key_pair(dir_.c_str(), kPass), 0);
    EXPECT_EQ(auth_check_key(slash_.c_str(), kPass), 1);
    EXPECT_EQ(auth_check_key(slash_.c_str(), "another phrase"), 2);
    EXPECT_EQ(auth_check_key(dir_.c_str(), kPass), 2); // no separator is added

    std::string pri = read_file(pri_path());
    std::string pub = read_file(pub_path());
    EXPECT_EQ(pri.rfind("-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: SM4-CBC,", 0), 0u) << pri;
    EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pub;
    EXPECT_EQ(count_of(pub, "-----BEGIN "), 1u);

    struct stat st {};
    ASSERT_EQ(stat(pri_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A new pair replaces both files; the old phrase no longer opens it.
    ASSERT_EQ(auth_create_key_pair(dir_.c_str(), "second phrase"), 0);
    EXPECT_NE(read_file(pub_path()), pub);
    EXPECT_EQ(auth_check_key(slash_.c_str(), kPass), 2);
    EXPECT_EQ(auth_check_key(slash_.c_str(), "second phrase"), 1);
    std::vector<std::string> left;
    for (auto &e : std::filesystem::directory_iterator(dir_))
        left.push_back(e.path().filename());
    EXPECT_EQ(left.size(), 2u) << "temporary files left behind";
}

TEST_F(AuthKeys, HalvesOfDifferentPairsAreRejected)
{
    std::string other = dir_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(auth_create_key_pair(other.c_str(), kPass), 0);
    ASSERT_EQ(auth_create_key_pair(dir_.c_str(), kPass), 0);
    std::filesystem::copy_file(other + "/" AUTH_PUB_KEY_FILE, pub_path(),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(auth_check_key(slash_.c_str(), kPass), 2);
    char pub[1024];
    int len = sizeof(pub);
    EXPECT_EQ(auth_init(kPass, pub, &len), -1);
}

TEST_F(AuthKeys, BadArguments)
{
    std::string long_dir(925, 'd');
    std::string pass255(255, 'p');
    std::string pass256(256, 'p');
    EXPECT_EQ(auth_check_key(nullptr, kPass), -1);
    EXPECT_EQ(auth_check_key(slash_.c_str(), nullptr), -1);
    EXPECT_EQ(auth_check_key(long_dir.c_str(), kPass), -1);
    EXPECT_EQ(auth_check_key(std::string(924, 'd').c_str(), kPass), 2);
    EXPECT_EQ(auth_check_key(slash_.c_str(), pass256.c_str()), -1);
    EXPECT_EQ(auth_create_key_pair(nullptr, kPass), -1);
    EXPECT_EQ(auth_create_key_pair(dir_.c_str(), nullptr), -1);
    EXPECT_EQ(auth_create_key_pair(dir_.c_str(), ""), -1);
    EXPECT_EQ(auth_create_key_pair(dir_.c_str(), pass256.c_str()), -1);
    EXPECT_EQ(auth_create_key_pair((dir_ + "/missing").c_str(), kPass), -1);
    EXPECT_FALSE(std::filesystem::exists(pri_path()));

    ASSERT_EQ(auth_create_key_pair(dir_.c_str(), pass255.c_str()), 0);
    EXPECT_EQ(auth_check_key(slash_.c_str(), pass255.c_str()), 1);
}

TEST_F(AuthKeys, InitCopiesPublicKeyAndNeedsRoomForIt)
{
    ASSERT_EQ(auth_create_key_pair(dir_.c_str(), kPass), 0);
    ASSERT_EQ(auth_check_key(slash_.c_str(), kPass), 1);
    std::string file = read_file(pub_path());
    std::vector<char> out(file.size(), 'x');

    int len = static_cast<int>(file.size()) - 1;
    EXPECT_EQ(auth_init(kPass, out.data(), &len), -1);
    EXPECT_EQ(auth_init("wrong phrase", out.data(), &len), -1);

    len = static_cast<int>(file.size()); // exactly the file: no terminator needed
    ASSERT_EQ(auth_init(kPass, out.data(), &len), 0);
    EXPECT_EQ(len, static_cast<int>(file.size()));
    EXPECT_EQ(std::string(out.data(), out.size()), file);

    // A failed init leaves no key behind.
    unsigned char sig[128];
    int sig_len = sizeof(sig);
    const unsigned char digest[32] = {1};
    EXPECT_EQ(gen_none_with_ecdsa(digest, sizeof(digest), sig, &sig_len), 0);
    len = 10;
    EXPECT_EQ(auth_init(kPass, out.data(), &len), -1);
    sig_len = sizeof(sig);
    EXPECT_EQ(gen_none_with_ecdsa(digest, sizeof(digest), sig, &sig_len), -1);
}

// Textbook ECDSA verification, independent of the library: the peer
// checks these signatures with the plain ECDSA primitive, so an SM2
// signature (or a hashed digest) must not pass here.
bool plain_ecdsa_verifies(EVP_PKEY *key, const unsigned char *digest, size_t digest_len, const unsigned char *der,
                          size_t der_len)
{
    unsigned char pub[133];
    size_t pub_len = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &pub_len))
        return false;
    const unsigned char *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT *q = group ? EC_POINT_new(group) : nullptr;
    EC_POINT *x = group ? EC_POINT_new(group) : nullptr;
    BN_CTX *bn = BN_CTX_new();
    BIGNUM *e = BN_new(), *w = BN_new(), *u1 = BN_new(), *u2 = BN_new(), *xr = BN_new();
    bool ok = sig && q && x && bn && e && w && u1 && u2 && xr &&
              EC_POINT_oct2point(group, q, pub, pub_len, bn) == 1;
    if (ok) {
        const BIGNUM *order = EC_GROUP_get0_order(group);
        const BIGNUM *r = ECDSA_SIG_get0_r(sig);
        const BIGNUM *s = ECDSA_SIG_get0_s(sig);
        size_t n_bytes = static_cast<size_t>(BN_num_bytes(order)); // 256-bit order: no bit shift
        ok = BN_bin2bn(digest, static_cast<int>(std::min(digest_len, n_bytes)), e) && BN_mod_inverse(w, s, order, bn) &&
             BN_mod_mul(u1, e, w, order, bn) && BN_mod_mul(u2, r, w, order, bn) &&
             EC_POINT_mul(group, x, u1, q, u2, bn) == 1 &&
             EC_POINT_get_affine_coordinates(group, x, xr, nullptr, bn) == 1 && BN_nnmod(xr, xr, order, bn) &&
             BN_cmp(xr, r) == 0;
    }
    BN_free(e);
    BN_free(w);
    BN_free(u1);
    BN_free(u2);
    BN_free(xr);
    BN_CTX_free(bn);
    EC_POINT_free(x);
    EC_POINT_free(q);
    EC_GROUP_free(group);
    ECDSA_SIG_free(sig);
    return ok;
}

TEST_F(AuthKeys, RawEcdsaSignAndVerify)
{
    unsigned char sig[128];
    int sig_len = sizeof(sig);
    // salt(4) + fingerprint(32) + domain(10) + nonce(16), as the online request signs it
    std::vector<unsigned char> data(62);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(gen_none_with_ecdsa(data.data(), 62, sig, &sig_len), -1) << "no key loaded yet";
    init_keys();

    std::string pem = read_file(pub_path());
    BIO *handle = nullptr;
    EVP_PKEY *pub = gen_load_ecc_key_from_mem(pem.data(), static_cast<int>(pem.size()), &handle);
    ASSERT_NE(pub, nullptr);
    EXPECT_NE(handle, nullptr);

    sig_len = sizeof(sig);
    ASSERT_EQ(gen_none_with_ecdsa(data.data(), 62, sig, &sig_len), 0);
    ASSERT_GT(sig_len, 8);
    ASSERT_LE(sig_len, AUTH_SIG_MAX);
    EXPECT_EQ(sig[0], 0x30) << "DER SEQUENCE";
    EXPECT_EQ(verify_none_with_ecdsa(pub, data.data(), 62, sig, sig_len), 0);
    EXPECT_TRUE(plain_ecdsa_verifies(pub, data.data(), data.size(), sig, static_cast<size_t>(sig_len)));
    EXPECT_FALSE(plain_ecdsa_verifies(pub, data.data() + 1, data.size() - 1, sig, static_cast<size_t>(sig_len)));

    // Only the leftmost 256 bits are the digest.
    std::vector<unsigned char> tail_changed = data;
    tail_changed[40] ^= 1;
    EXPECT_EQ(verify_none_with_ecdsa(pub, tail_changed.data(), 62, sig, sig_len), 0);

    std::vector<unsigned char> changed = data;
    changed[5] ^= 1;
    EXPECT_EQ(verify_none_with_ecdsa(pub, changed.data(), 62, sig, sig_len), -1);
    std::vector<unsigned char> bad_sig(sig, sig + sig_len);
    bad_sig[static_cast<size_t>(sig_len) - 1] ^= 1;
    EXPECT_EQ(verify_none_with_ecdsa(pub, data.data(), 62, bad_sig.data(), sig_len), -1);
    EXPECT_EQ(verify_none_with_ecdsa(pub, data.data(), 62, sig, sig_len - 1), -1); // malformed DER
    EXPECT_EQ(verify_none_with_ecdsa(pub, data.data(), 62, sig, 0), -1);
    EXPECT_EQ(verify_none_with_ecdsa(nullptr, data.data(), 62, sig, sig_len), -1);

    // Another device's key does not verify it.
    char other_pub[1024];
    char other_pri[1024];
    int other_pub_len = 0;
    int other_pri_len = 0;
    ASSERT_EQ(auth_create_key_pair_pem_in_mem(other_pub, &other_pub_len, other_pri, &other_pri_len, 1024), 0);
    EVP_PKEY *other = auth_read_public_key_from_mem(other_pub, other_pub_len);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(verify_none_with_ecdsa(other, data.data(), 62, sig, sig_len), -1);
    free_evp_key(other);

    // The caller's capacity bounds the signature.
    int small = AUTH_SIG_MAX - 1;
    EXPECT_EQ(gen_none_with_ecdsa(data.data(), 62, sig, &small), -1);
    int zero_len = sizeof(sig);
    EXPECT_EQ(gen_none_with_ecdsa(data.data(), 0, sig, &zero_len), -1);

    // Signing from several threads at once.
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                unsigned char s[AUTH_SIG_MAX];
                int n = sizeof(s);
                if (gen_none_with_ecdsa(data.data(), 62, s, &n) != 0 ||
                    verify_none_with_ecdsa(pub, data.data(), 62, s, n) != 0)
                    ++bad[static_cast<size_t>(t)];
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));

    free_ecc_key_from_mem(pub, handle);
}

TEST_F(AuthKeys, Sm2RoundTripAndCapacity)
{
    const unsigned char plain[24] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb,
                                     0xdc, 0xed, 0xfe, 0x0f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    char pub[1024];
    char pri[1024];
    int pub_len = 0;
    int pri_len = 0;
    ASSERT_EQ(auth_create_key_pair_pem_in_mem(pub, &pub_len, pri, &pri_len, sizeof(pub)), 0);

    unsigned char ct[256];
    int ct_len = sizeof(ct);
    ASSERT_EQ(auth_encrypt_info_by_pub_key(pub, pub_len, ct, &ct_len, plain, sizeof(plain)), 0);
    EXPECT_EQ(ct[0], 0x30) << "DER form";
    EXPECT_GT(ct_len, 24 + 64 + 32);

    unsigned char out[64];
    int out_len = sizeof(out);
    ASSERT_EQ(auth_decrypt_info_by_pri_key(pri, pri_len, nullptr, ct, ct_len, out, &out_len), 0);
    EXPECT_EQ(out_len, 24);
    EXPECT_EQ(memcmp(out, plain, sizeof(plain)), 0);

    // Capacity equal to the plaintext: refused, needed length reported.
    memset(out, 0xee, sizeof(out));
    out_len = 24;
    EXPECT_EQ(auth_decrypt_info_by_pri_key(pri, pri_len, nullptr, ct, ct_len, out, &out_len), -1);
    EXPECT_EQ(out_len, 24);
    EXPECT_EQ(out[0], 0xee);

    // Encryption capacity: refused, needed length reported.
    // DER lengths vary by a few bytes between draws, so stay well below.
    int short_len = ct_len - 8;
    EXPECT_EQ(auth_encrypt_info_by_pub_key(pub, pub_len, ct, &short_len, plain, sizeof(plain)), -1);
    EXPECT_GT(short_len, ct_len - 8);

    // Corrupted ciphertext, wrong key, bad inputs.
    unsigned char bad[256];
    memcpy(bad, ct, static_cast<size_t>(ct_len));
    bad[ct_len - 3] ^= 0x40;
    out_len = sizeof(out);
    EXPECT_EQ(auth_decrypt_info_by_pri_key(pri, pri_len, nullptr, bad, ct_len, out, &out_len), -1);
    init_keys(); // the device's own pair differs from the in-memory one
    out_len = sizeof(out);
    EXPECT_EQ(gen_decrypt_info_by_pri_key(ct, ct_len, out, &out_len), -1);
    out_len = sizeof(out);
    EXPECT_EQ(auth_decrypt_info_by_pri_key(pub, pub_len, nullptr, ct, ct_len, out, &out_len), -1);
    ct_len = sizeof(ct);
    EXPECT_EQ(auth_encrypt_info_by_pub_key(pri, pri_len, ct, &ct_len, plain, sizeof(plain)), -1);

    // gen_ variants: encrypt to the device's public key, decrypt with its own.
    std::string dev_pub = read_file(pub_path());
    BIO *handle = nullptr;
    EVP_PKEY *key = gen_load_ecc_key_from_mem(dev_pub.data(), static_cast<int>(dev_pub.size()), &handle);
    ASSERT_NE(key, nullptr);
    EVP_PKEY *enc = gen_evp_key_by_eckey(key);
    ASSERT_NE(enc, nullptr);
    ct_len = sizeof(ct);
    ASSERT_EQ(gen_encrypt_info_by_pub_key(enc, ct, &ct_len, plain, sizeof(plain)), 0);
    free_ecc_key_from_mem(key, handle); // the wrapped key holds its own reference
    out_len = sizeof(out);
    ASSERT_EQ(gen_decrypt_info_by_pri_key(ct, ct_len, out, &out_len), 0);
    EXPECT_EQ(out_len, 24);
    EXPECT_EQ(memcmp(out, plain, sizeof(plain)), 0);
    out_len = 24;
    EXPECT_EQ(gen_decrypt_info_by_pri_key(ct, ct_len, out, &out_len), -1);
    EXPECT_EQ(out_len, 24);

    // The encrypted private key file decrypts with its phrase only.
    std::string dev_pri = read_file(pri_path());
    out_len = sizeof(out);
    EXPECT_EQ(auth_decrypt_info_by_pri_key(dev_pri.data(), static_cast<int>(dev_pri.size()), kPass, ct, ct_len,
                                           out, &out_len),
              0);
    out_len = sizeof(out);
    EXPECT_EQ(auth_decrypt_info_by_pri_key(dev_pri.data(), static_cast<int>(dev_pri.size()), nullptr, ct, ct_len,
                                           out, &out_len),
              -1);
    free_evp_key(enc);

    auth_release();
    out_len = sizeof(out);
    EXPECT_EQ(gen_decrypt_info_by_pri_key(ct, ct_len, out, &out_len), -1);
    int nothing = sizeof(ct);
    EXPECT_EQ(gen_encrypt_info_by_pub_key(nullptr, ct, &nothing, plain, sizeof(plain)), -1);
}

TEST(AuthPem, InMemoryPairAndLoaders)
{
    char pub[1024];
    char pri[1024];
    int pub_len = 0;
    int pri_len = 0;
    ASSERT_EQ(auth_create_key_pair_pem_in_mem(pub, &pub_len, pri, &pri_len, sizeof(pub)), 0);
    std::string pub_text(pub, static_cast<size_t>(pub_len));
    std::string pri_text(pri, static_cast<size_t>(pri_len));
    EXPECT_EQ(count_of(pub_text, "-----BEGIN "), 1u);
    EXPECT_EQ(pub_text.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(pub_text.substr(pub_text.size() - 25), "-----END PUBLIC KEY-----\n");
    EXPECT_EQ(pri_text.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(pri_text.find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(pub[pub_len], '\0');

    EVP_PKEY *k = auth_read_private_key_from_mem(pri, pri_len, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(k, "SM2"));
    free_evp_key(k);
    EXPECT_EQ(auth_read_private_key_from_mem(pub, pub_len, nullptr), nullptr);
    EXPECT_EQ(auth_read_public_key_from_mem(pri, pri_len), nullptr);
    EXPECT_EQ(auth_read_public_key_from_mem(pub, pub_len - 30), nullptr); // cut short
    EXPECT_EQ(auth_read_public_key_from_mem(pub, 0), nullptr);
    BIO *handle = reinterpret_cast<BIO *>(1);
    EXPECT_EQ(gen_load_ecc_key_from_mem("garbage", 7, &handle), nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(gen_evp_key_by_eckey(nullptr), nullptr);

    // Neither text is written when one does not fit.
    char small_pub[160] = {0};
    char small_pri[160] = {0};
    pub_len = pri_len = -7;
    EXPECT_EQ(auth_create_key_pair_pem_in_mem(small_pub, &pub_len, small_pri, &pri_len, 160), -1);
    EXPECT_EQ(pub_len, -7);
    EXPECT_EQ(small_pub[0], '\0');
}

// Key text with encryption headers asks for a pass phrase: every reader
// refuses at once instead of prompting on standard input, here a pipe
// nobody writes to.
TEST(AuthPem, EncryptedHeadersNeverPrompt)
{
    // 48 bytes: a length the decryption step takes.
    const std::string body = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB\n";
    const std::string pub = "-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\n"
                            "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
                            body + "-----END PUBLIC KEY-----\n";
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid(); // no terminal to prompt on: standard input is the pipe
        dup2(in[0], 0);
        close(in[1]);
        int len = static_cast<int>(pub.size());
        bool none = auth_read_public_key_from_mem(pub.c_str(), len) == nullptr &&
                    gen_load_ecc_key_from_mem(pub.c_str(), len, nullptr) == nullptr &&
                    auth_check_sm2_public_key(pub.c_str(), len) == -1;
        _exit(none ? 0 : 1);
    }
    close(in[0]);
    int status = -1;
    pid_t got = 0;
    for (int i = 0; i < 500 && got == 0; ++i) {
        got = waitpid(pid, &status, WNOHANG);
        if (got == 0)
            usleep(10000);
    }
    if (got == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(in[1]);
    ASSERT_EQ(got, pid) << "the reader waited for a pass phrase";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(AuthPem, OnlySm2PublicKeysPass)
{
    char pub[1024], pri[1024];
    int pub_len = 0, pri_len = 0;
    ASSERT_EQ(auth_create_key_pair_pem_in_mem(pub, &pub_len, pri, &pri_len, sizeof(pub)), 0);
    EXPECT_EQ(auth_check_sm2_public_key(pub, pub_len), 0);
    const char p256[] = "-----BEGIN PUBLIC KEY-----\n"
                        "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEln6xGpfrxGM9egvSA1CFdcT5Es0T\n"
                        "O0ftAAN1GfG81Eg6x4oQpy9agkqtgQT0bnL23Ik0IVtwTFZI9hlu000Fhg==\n"
                        "-----END PUBLIC KEY-----\n";
    EXPECT_EQ(auth_check_sm2_public_key(p256, static_cast<int>(sizeof(p256) - 1)), -1);
    EXPECT_EQ(auth_check_sm2_public_key(pri, pri_len), -1);
    EXPECT_EQ(auth_check_sm2_public_key("garbage", 7), -1);
    EXPECT_EQ(auth_check_sm2_public_key(nullptr, 0), -1);
}

TEST(AuthAes, SizesRoundTripAndFailures)
{
    const unsigned char key[24] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88,
                                   0x09, 0xcf, 0x4f, 0x3c, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
    unsigned char key_tail[24];
    memcpy(key_tail, key, sizeof(key));
    key_tail[20] ^= 0xff; // only the first 16 bytes are used
    unsigned char wrong[24];
    memcpy(wrong, key, sizeof(key));
    wrong[0] ^= 1;

    unsigned char plain[64];
    for (size_t i = 0; i < sizeof(plain); ++i)
        plain[i] = static_cast<unsigned char>(i * 13);
    struct Case {
        int in;
        int out;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {64, 80}};
    for (const auto &c : cases) {
        unsigned char ct[96];
        int ct_len = 0;
        ASSERT_EQ(gen_aes_encrypt(plain, c.in, key, ct, sizeof(ct), &ct_len), 0) << c.in;
        EXPECT_EQ(ct_len, c.out) << c.in;
        unsigned char ct2[96];
        int ct2_len = 0;
        ASSERT_EQ(gen_aes_encrypt(plain, c.in, key_tail, ct2, sizeof(ct2), &ct2_len), 0);
        EXPECT_EQ(memcmp(ct, ct2, static_cast<size_t>(ct_len)), 0) << c.in;

        unsigned char back[96];
        int back_len = ct_len; // capacity equal to the ciphertext is enough
        ASSERT_EQ(gen_aes_decrypt(ct, ct_len, key, back, &back_len), 0) << c.in;
        EXPECT_EQ(back_len, c.in);
        EXPECT_EQ(memcmp(back, plain, static_cast<size_t>(c.in)), 0) << c.in;

        back_len = ct_len - 1;
        EXPECT_EQ(gen_aes_decrypt(ct, ct_len, key, back, &back_len), -1) << c.in;
        int small_len = 0;
        EXPECT_EQ(gen_aes_encrypt(plain, c.in, key, ct2, c.out - 1, &small_len), -1) << c.in;
    }

    // FIPS-197 style known answer: one block of plaintext, ECB.
    const unsigned char block[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                     0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    unsigned char ct[32];
    int ct_len = 0;
    ASSERT_EQ(gen_aes_encrypt(block, 16, key, ct, sizeof(ct), &ct_len), 0);
    EXPECT_EQ(hex(ct, 16), "3ad77bb40d7a3660a89ecaf32466ef97"); // NIST SP 800-38A F.1.1

    unsigned char back[32];
    int back_len = sizeof(back);
    EXPECT_EQ(gen_aes_decrypt(ct, ct_len, wrong, back, &back_len), -1);
    back_len = sizeof(back);
    EXPECT_EQ(gen_aes_decrypt(ct, 17, key, back, &back_len), -1);
    back_len = sizeof(back);
    EXPECT_EQ(gen_aes_decrypt(ct, 0, key, back, &back_len), -1);
    ct[20] ^= 1; // corrupt the padding block
    back_len = sizeof(back);
    EXPECT_EQ(gen_aes_decrypt(ct, ct_len, key, back, &back_len), -1);
    int len = 0;
    EXPECT_EQ(gen_aes_encrypt(plain, -1, key, ct, sizeof(ct), &len), -1);
    EXPECT_EQ(gen_aes_encrypt(plain, 4, nullptr, ct, sizeof(ct), &len), -1);
}

TEST(AuthDigest, Md5Vectors)
{
    // RFC 1321 appendix A.5
    struct Case {
        const char *in;
        const char *md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        int len = static_cast<int>(strlen(c.in));
        char text[33];
        ASSERT_EQ(gen_md5_ascii_info(c.in, len, text, sizeof(text)), 0) << c.in;
        EXPECT_STREQ(text, c.md5);
        unsigned char bin[20];
        int bin_len = sizeof(bin);
        ASSERT_EQ(gen_md5_info(c.in, len, bin, &bin_len), 0);
        EXPECT_EQ(bin_len, 16);
        EXPECT_EQ(hex(bin, 16), c.md5);
    }
    char text[33];
    unsigned char bin[16];
    int bin_len = 15;
    EXPECT_EQ(gen_md5_ascii_info("abc", 3, text, 32), -1);
    EXPECT_EQ(gen_md5_info("abc", 3, bin, &bin_len), -1);
    EXPECT_EQ(gen_md5_info(nullptr, 3, bin, &bin_len), -1);
    EXPECT_EQ(gen_md5_ascii_info("abc", -1, text, sizeof(text)), -1);
}

TEST(AuthDigest, SaltedMd5AppendsSaltLittleEndian)
{
    struct Case {
        const char *in;
        uint32_t salt;
        const char *md5;
    } cases[] = {
        {"abc", 0x12345678, "a7e33be7c2164ebddcb3da6720a2d7d4"}, // md5("abc" 78 56 34 12)
        {"", 0xdeadbeef, "c05a39b953283d9422d7a641498a797e"},    // md5(ef be ad de)
    };
    for (const auto &c : cases) {
        int len = static_cast<int>(strlen(c.in));
        unsigned char bin[16];
        ASSERT_EQ(gen_md5_and_salt(c.in, len, c.salt, bin, sizeof(bin)), 0);
        EXPECT_EQ(hex(bin, 16), c.md5) << c.in;
        char text[33];
        ASSERT_EQ(gen_md5_salt_ascii_info(c.in, len, c.salt, text, sizeof(text)), 0);
        EXPECT_STREQ(text, c.md5);
    }
    unsigned char bin[16];
    char text[33];
    EXPECT_EQ(gen_md5_and_salt("abc", 3, 1, bin, 15), -1);
    EXPECT_EQ(gen_md5_salt_ascii_info("abc", 3, 1, text, 32), -1);
}

TEST(AuthDigest, Murmur3x86_32Vectors)
{
    // Seed 0; values of the reference implementation.
    struct Case {
        std::string in;
        uint32_t h;
    } cases[] = {
        {"", 0},
        {"a", 0x3c2569b2},
        {"ab", 0x9bbfd75f},
        {"abc", 0xb3dd93fa},
        {"abcd", 0x43ed676a},
        {"foo", 0xf6a5c420},
        {"hello", 0x248bfa47},
        {"Hello, world!", 0xc0363e43},
        {"The quick brown fox jumps over the lazy dog", 0x2e4ff723},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(gen_mur32_value(c.in.data(), c.in.size()), c.h) << c.in;
        unsigned char out[4];
        ASSERT_EQ(gen_mur32_hash(c.in.data(), static_cast<int>(c.in.size()), out, sizeof(out)), 0);
        EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24, c.h) << c.in;
    }
    unsigned char all[257];
    for (int i = 0; i < 256; ++i)
        all[i + 1] = static_cast<unsigned char>(i);
    EXPECT_EQ(gen_mur32_value(all + 1, 256), 0xe40a0e56u); // unaligned start
    EXPECT_EQ(gen_mur32_value(nullptr, 0), 0u);
    unsigned char out[4];
    EXPECT_EQ(gen_mur32_hash("abc", 3, out, 3), -1);
    EXPECT_EQ(gen_mur32_hash("abc", -1, out, 4), -1);
}

TEST(AuthDigest, HexAsciiOut)
{
    const unsigned char bytes[] = {0x0a, 0x0b, 0xff};
    char text[8];
    memset(text, 'x', sizeof(text));
    ASSERT_EQ(hex_ascii_out(bytes, 3, text, 7), 0);
    EXPECT_STREQ(text, "0a0bff");
    EXPECT_EQ(hex_ascii_out(bytes, 3, text, 6), -1);
    EXPECT_EQ(hex_ascii_out(bytes, 0, text, 1), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(hex_ascii_out(bytes, -1, text, 8), -1);
    EXPECT_EQ(hex_ascii_out(nullptr, 3, text, 8), -1);
}

TEST(AuthRandom, StringAlphabetAndTerminator)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char buf[8];
    memset(buf, '#', sizeof(buf));
    ASSERT_EQ(gen_rand_string(buf, 6), 0);
    EXPECT_EQ(strlen(buf), 6u);
    EXPECT_EQ(buf[7], '#');
    EXPECT_EQ(std::string(buf).find_first_not_of(alphabet), std::string::npos) << buf;

    // Every character of the alphabet shows up, and nothing else.
    std::vector<char> big(62 * 200 + 1);
    ASSERT_EQ(gen_rand_string(big.data(), static_cast<int>(big.size()) - 1), 0);
    std::set<char> seen(big.begin(), big.end() - 1);
    EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));

    EXPECT_EQ(gen_rand_string(buf, 0), -1);
    EXPECT_EQ(gen_rand_string(nullptr, 6), -1);

    unsigned char a[32] = {0};
    unsigned char b[32] = {0};
    ASSERT_EQ(gen_rand_info(a, sizeof(a)), 0);
    ASSERT_EQ(gen_rand_info(b, sizeof(b)), 0);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(gen_rand_info(a, 0), -1);
    EXPECT_EQ(gen_rand_info(nullptr, 4), -1);
}

TEST(AuthMachine, CodeIsStableHex)
{
    char code[33];
    EXPECT_EQ(auth_gen_machine_code(code, 32), -1);
    if (geteuid() != 0) {
        EXPECT_EQ(auth_gen_machine_code(code, sizeof(code)), -1);
        GTEST_SKIP() << "the machine code needs root";
    }
    if (auth_gen_machine_code(code, sizeof(code)) != 0)
        GTEST_SKIP() << "no machine identity file on this host";
    EXPECT_EQ(strlen(code), 32u);
    EXPECT_EQ(std::string(code).find_first_not_of("0123456789abcdef"), std::string::npos);
    char again[33];
    ASSERT_EQ(auth_gen_machine_code(again, sizeof(again)), 0);
    EXPECT_STREQ(code, again);
}

// The key files stay readable by the standard tools.
TEST_F(AuthKeys, OpensslCommandLineReadsKeyFiles)
{
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl command line not installed";
    ASSERT_EQ(auth_create_key_pair(dir_.c_str(), kPass), 0);
    std::string out = dir_ + "/out.txt";
    std::string cmd = "openssl pkey -in '" + pri_path() + "' -passin pass:" + kPass + " -noout -text >'" + out +
                      "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(out);
    EXPECT_NE(read_file(out).find("ASN1 OID: SM2"), std::string::npos) << read_file(out);
    cmd = "openssl pkey -in '" + pri_path() + "' -passin pass:wrong -noout >/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    cmd = "openssl pkey -pubin -in '" + pub_path() + "' -noout -text >'" + out + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(out);
    EXPECT_NE(read_file(out).find("ASN1 OID: SM2"), std::string::npos) << read_file(out);
}

} // namespace

TEST(AuthRandom, PoolHandsOutFreshBytes)
{
    uint8_t a[GEN_RAND_POOL_MAX], b[GEN_RAND_POOL_MAX];
    EXPECT_EQ(gen_rand_pool(a, 0), -1);
    EXPECT_EQ(gen_rand_pool(a, GEN_RAND_POOL_MAX + 1), -1);
    EXPECT_EQ(gen_rand_pool(nullptr, 4), -1);
    // Across block refills no two draws repeat.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(gen_rand_pool(a, GEN_RAND_POOL_MAX), 0);
        EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char *>(a), sizeof(a))).second);
    }
    ASSERT_EQ(gen_rand_pool(b, 4), 0);
}
