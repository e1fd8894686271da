// Hashes on the packet and header paths (every request header checksum and
// every token check runs MurmurHash3 x86-32 once), and the public-key work
// of an online exchange.
#define OPENSSL_SUPPRESS_DEPRECATED // the previous verification path used EC_KEY

#include "auth_lib.h"
#include "auth_sm2_curve.h"

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

static void BM_Mur32(benchmark::State &state)
{
    // One byte more than the hashed length, so the pointer can start one byte in and still cover
    // exactly range(0) bytes; with Arg(24) the vector holds 25 bytes and bytes 1 to 24 are hashed.
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)) + 1, 0x5a);
    const unsigned char *p = buf.data() + 1; // headers sit at any offset in a frame
    for (auto _ : state) {
        benchmark::DoNotOptimize(gen_mur32_value(p, static_cast<size_t>(state.range(0))));
        // Tells the compiler that memory may have changed, so it cannot hash the unchanged bytes
        // once and move that out of the loop.
        benchmark::ClobberMemory();
    }
    // Lets the report show throughput: for example, 1e6 iterations at Arg(1500) count as 1.5e9
    // bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 16: management header, 24: request header, 40: token input, 1500: a frame.
BENCHMARK(BM_Mur32)->Arg(16)->Arg(24)->Arg(40)->Arg(1500);

// Hashes range(0) bytes with a fixed salt into the same 16-byte buffer each time. The length is
// passed as int, so every Arg must fit in an int.
static void BM_SaltedMd5(benchmark::State &state)
{
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x33);
    unsigned char out[16];
    for (auto _ : state)
        benchmark::DoNotOptimize(gen_md5_and_salt(buf.data(), static_cast<int>(buf.size()), 0x12345678u, out, 16));
}
BENCHMARK(BM_SaltedMd5)->Arg(48)->Arg(1024);

// The online exchange's public-key work. Controller: verify the agent's
// raw ECDSA signature, then SM2-encrypt the 24-byte connection key to the
// device key (as loaded from the device table: PEM read once). Agent: sign,
// then decrypt the connection key with its own key pair.
namespace {

// Passphrase for creating the key pair in the temporary directory, checking it and unlocking it
// through auth_init. All three calls must get the same value.
constexpr char k_bench_pass[] = "bench-pass-0123456789";
// 4 + 32 + 10 + 16 = 62 bytes signed, and they are verified again in each iteration.
constexpr int k_signed_len = 4 + 32 + 10 + 16; // salt, fingerprint, domain, nonce
// Length of the connection key that the ciphertext carries. BM_AgentDecrypt gives its output one
// byte more.
constexpr int k_conn_key_len = 24;

// Built once by exchange_keys(). It holds a loaded public key, an encryption key derived from it,
// one message with its signature and one ciphertext, so the verify and decrypt benchmarks have
// valid inputs. ok is true only when every step of the constructor succeeded.
struct ExchangeKeys {
    std::string dir;
    EVP_PKEY *pub = nullptr; // the controller's copy of the device key
    // Derived from pub by gen_evp_key_by_eckey and used for encryption; pub is the key used for
    // verification.
    EVP_PKEY *enc = nullptr;
    unsigned char data[k_signed_len];
    unsigned char sig[AUTH_SIG_MAX];
    int sig_len = 0;
    // Filled once by the constructor and decrypted on each BM_AgentDecrypt iteration. ct_len holds
    // the buffer's capacity going into the call and the ciphertext length after it.
    unsigned char ct[512];
    int ct_len = 0;
    bool ok = false;

    // Order: make the temporary directory, create the key pair there, check it, then auth_init
    // unlocks it and hands back the public key as PEM. An early return leaves ok false and both
    // key pointers null.
    ExchangeKeys()
    {
        char tmpl[] = "/tmp/bench_auth.XXXXXX";
        // mkdtemp rewrites the XXXXXX in place. On failure dir stays empty, so the destructor
        // removes nothing.
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        char pub_pem[2048];
        int pub_len = sizeof(pub_pem);
        std::string slash = dir + "/";
        if (auth_create_key_pair(dir.c_str(), k_bench_pass) != 0 || auth_check_key(slash.c_str(), k_bench_pass) != 1 ||
            auth_init(k_bench_pass, pub_pem, &pub_len) != 0)
            return;
        // The PEM is parsed once here, and every benchmark reuses the result instead of parsing it
        // per exchange.
        pub = gen_load_ecc_key_from_mem(pub_pem, pub_len, nullptr);
        enc = gen_evp_key_by_eckey(pub);
        // Fixed message: byte i is (i*7+1) mod 256, so byte 0 is 1 and byte 40 is 281 mod 256 =
        // 25.
        for (int i = 0; i < k_signed_len; ++i)
            data[i] = static_cast<unsigned char>(i * 7 + 1);
        sig_len = sizeof(sig);
        // Only the first three bytes are given; the remaining 21 are zero-initialised.
        unsigned char key[k_conn_key_len] = {1, 2, 3};
        ct_len = sizeof(ct);
        // Short-circuits: with a null enc nothing is signed or encrypted. On success sig_len and
        // ct_len hold the lengths actually produced.
        ok = enc && gen_none_with_ecdsa(data, k_signed_len, sig, &sig_len) == 0 &&
             gen_encrypt_info_by_pub_key(enc, ct, &ct_len, key, k_conn_key_len) == 0;
    }
    // Runs at static destruction after all benchmarks. It frees both keys, releases the auth
    // library and deletes the key directory.
    ~ExchangeKeys()
    {
        free_evp_key(enc);
        free_evp_key(pub);
        auth_release();
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

// Function-local static: the first exchange benchmark to call it pays for key generation outside
// its timed loop, and every later call gets the same object.
ExchangeKeys &exchange_keys()
{
    static ExchangeKeys k;
    return k;
}

} // namespace

// Verifies the one stored signature on every iteration; a failed check marks the run with an
// error.
static void BM_ControllerVerify(benchmark::State &state)
{
    ExchangeKeys &k = exchange_keys();
    if (!k.ok) {
        state.SkipWithError("no keys");
        return;
    }
    for (auto _ : state)
        if (verify_none_with_ecdsa(k.pub, k.data, k_signed_len, k.sig, k.sig_len) != 0)
            state.SkipWithError("verify failed");
}
BENCHMARK(BM_ControllerVerify);

static void BM_ControllerEncrypt(benchmark::State &state)
{
    ExchangeKeys &k = exchange_keys();
    if (!k.ok) {
        state.SkipWithError("no keys");
        return;
    }
    unsigned char key[k_conn_key_len] = {9, 8, 7};
    unsigned char out[512];
    for (auto _ : state) {
        int out_len = sizeof(out);
        // out_len is reset in each iteration because it goes in as capacity and comes back as the
        // written length.
        if (gen_encrypt_info_by_pub_key(k.enc, out, &out_len, key, k_conn_key_len) != 0)
            state.SkipWithError("encrypt failed");
    }
}
BENCHMARK(BM_ControllerEncrypt);

// One exchange's public-key work on the controller; items/s is the
// capacity of one core.
static void BM_ControllerExchange(benchmark::State &state)
{
    ExchangeKeys &k = exchange_keys();
    if (!k.ok) {
        state.SkipWithError("no keys");
        return;
    }
    unsigned char key[k_conn_key_len] = {9, 8, 7};
    unsigned char out[512];
    for (auto _ : state) {
        int out_len = sizeof(out);
        // If verification fails the encryption is skipped, and the exchange is reported as failed.
        if (verify_none_with_ecdsa(k.pub, k.data, k_signed_len, k.sig, k.sig_len) != 0 ||
            gen_encrypt_info_by_pub_key(k.enc, out, &out_len, key, k_conn_key_len) != 0)
            state.SkipWithError("exchange failed");
    }
    // One item is one verify plus one encrypt, so items per second is exchanges per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControllerExchange);

// The same work as the toolkit did it before the curve code of its own:
// OpenSSL's generic arithmetic (EC_KEY rebuilt per verification as it was,
// EVP SM2 encryption with its size query). For before/after in one run.
namespace {

// Gets the raw public point from the EVP key, then builds an SM2 group, an EC_KEY and a point on
// every call before ECDSA_verify. It returns 0 only for a valid signature. All three objects are
// freed on every path, and OpenSSL's free functions accept null.
int previous_verify(EVP_PKEY *key, const unsigned char *data, int len, const unsigned char *sig, int sig_len)
{
    unsigned char point[SM2C_POINT_LEN];
    size_t point_len = 0;
    // A point longer than SM2C_POINT_LEN makes this fail before anything is allocated.
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &point_len))
        return -1;
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_KEY *ec = EC_KEY_new();
    EC_POINT *p = group ? EC_POINT_new(group) : nullptr;
    int rc = -1;
    if (ec && p && EC_KEY_set_group(ec, group) && EC_POINT_oct2point(group, p, point, point_len, nullptr) &&
        EC_KEY_set_public_key(ec, p))
        rc = ECDSA_verify(0, data, len, sig, sig_len, ec) == 1 ? 0 : -1;
    EC_POINT_free(p);
    EC_KEY_free(ec);
    EC_GROUP_free(group);
    return rc;
}

// The first EVP_PKEY_encrypt, with a null output, only asks for a size bound. A bound above the
// caller's capacity gives -1 before anything is written; otherwise the second call writes the
// ciphertext and updates *out_len.
int previous_encrypt(EVP_PKEY *key, unsigned char *out, size_t *out_len, const unsigned char *in, size_t in_len)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t bound = 0;
    int rc = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, nullptr, &bound, in, in_len) == 1 &&
                     bound <= *out_len && EVP_PKEY_encrypt(ctx, out, out_len, in, in_len) == 1
                 ? 0
                 : -1;
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

} // namespace

// The same verify-then-encrypt as BM_ControllerExchange through the two functions above, so both
// rates appear in one report. out_len is size_t here to match the EVP interface.
static void BM_PreviousControllerExchange(benchmark::State &state)
{
    ExchangeKeys &k = exchange_keys();
    if (!k.ok) {
        state.SkipWithError("no keys");
        return;
    }
    unsigned char key[k_conn_key_len] = {9, 8, 7};
    unsigned char out[512];
    for (auto _ : state) {
        size_t out_len = sizeof(out);
        if (previous_verify(k.pub, k.data, k_signed_len, k.sig, k.sig_len) != 0 ||
            previous_encrypt(k.enc, out, &out_len, key, k_conn_key_len) != 0)
            state.SkipWithError("exchange failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreviousControllerExchange);

// Signs into a local buffer, so the stored signature that the verify benchmarks use stays
// unchanged.
static void BM_AgentSign(benchmark::State &state)
{
    ExchangeKeys &k = exchange_keys();
    if (!k.ok) {
        state.SkipWithError("no keys");
        return;
    }
    unsigned char sig[AUTH_SIG_MAX];
    for (auto _ : state) {
        int sig_len = sizeof(sig);
        if (gen_none_with_ecdsa(k.data, k_signed_len, sig, &sig_len) != 0)
            state.SkipWithError("sign failed");
    }
}
BENCHMARK(BM_AgentSign);

// Decrypts the same stored ciphertext on each iteration. The call takes no key argument, and
// key_len is reset because it is passed as capacity.
static void BM_AgentDecrypt(benchmark::State &state)
{
    ExchangeKeys &k = exchange_keys();
    if (!k.ok) {
        state.SkipWithError("no keys");
        return;
    }
    unsigned char key[k_conn_key_len + 1];
    for (auto _ : state) {
        int key_len = sizeof(key);
        if (gen_decrypt_info_by_pri_key(k.ct, k.ct_len, key, &key_len) != 0)
            state.SkipWithError("decrypt failed");
    }
}
BENCHMARK(BM_AgentDecrypt);

// The curve operations under the exchange (auth_sm2_curve.h).
namespace {

// Fixed inputs for the curve benchmarks. The point is computed from k2 once, so the point
// multiplications get a valid curve point.
struct CurveInputs {
    unsigned char k[SM2C_SCALAR_LEN];
    unsigned char k2[SM2C_SCALAR_LEN];
    unsigned char point[SM2C_POINT_LEN];
    CurveInputs()
    {
        for (int i = 0; i < SM2C_SCALAR_LEN; ++i) {
            k[i] = static_cast<unsigned char>(0x9d + 31 * i);
            k2[i] = static_cast<unsigned char>(0x4b + 17 * i);
        }
        // Clears the top bit of the first byte of k.
        k[0] &= 0x7f;
        // Called with a null point, as in BM_Sm2MulBase. The result is written to point and the
        // return value is ignored.
        sm2c_mul(nullptr, k2, point);
    }
};

// Built on first use, so the multiplication that prepares the inputs stays outside every timed
// loop.
const CurveInputs &curve_inputs()
{
    static CurveInputs c;
    return c;
}

} // namespace

static void BM_Sm2MulBase(benchmark::State &state)
{
    const CurveInputs &c = curve_inputs();
    unsigned char out[SM2C_POINT_LEN];
    for (auto _ : state)
        benchmark::DoNotOptimize(sm2c_mul(nullptr, c.k, out));
}
BENCHMARK(BM_Sm2MulBase);

static void BM_Sm2MulPoint(benchmark::State &state)
{
    const CurveInputs &c = curve_inputs();
    unsigned char out[SM2C_POINT_LEN];
    for (auto _ : state)
        benchmark::DoNotOptimize(sm2c_mul(c.point, c.k, out));
}
BENCHMARK(BM_Sm2MulPoint);

// Takes both scalars and the point in one call; out is overwritten on each iteration.
static void BM_Sm2Mul2Public(benchmark::State &state)
{
    const CurveInputs &c = curve_inputs();
    unsigned char out[SM2C_POINT_LEN];
    for (auto _ : state)
        benchmark::DoNotOptimize(sm2c_mul2_public(c.k, c.k2, c.point, out));
}
BENCHMARK(BM_Sm2Mul2Public);
