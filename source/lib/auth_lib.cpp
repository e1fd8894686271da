/*
 * Implements the process's key and crypto helpers on OpenSSL. It creates an SM2 key pair and
 * stores it as two PEM files, loads the pair into process-wide state, and offers SM2 encryption,
 * AES-128-ECB, raw ECDSA signing, MD5 and a 32-bit hash, hex text, random bytes and a machine
 * code. auth_check_key must run first: it records the two file paths that auth_init later loads,
 * checks as one pair and publishes. auth_release, or a later auth_init, frees them again. Each use
 * of the stored keys holds s_key_lock shared, while recording paths, loading and releasing hold it
 * exclusively.
 */
#include "auth_lib.h"

#include "auth_ecdsa.h"
#include "auth_sm2_curve.h"
#include "zut_file.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

// Salt of the machine code. Not a secret; it only has to be the same in
// every program so that a host always yields the same code.
constexpr uint32_t kMachineCodeSalt = 0x6D2C9A41u;

// Each stored path is a directory of at most kKeyDirMax bytes followed by a key file name, and
// must end with its terminator inside this size.
constexpr size_t kKeyPathSize = 1024;
constexpr size_t kKeyDirMax = 924;      // leaves room for the file name
constexpr long kKeyFileMax = 64 * 1024; // far above any PEM key file
constexpr size_t kSm2WorkSize = 1024;   // largest SM2 plaintext handled
// The private key file is read and written by its owner only; the public file is readable by all.
constexpr unsigned kPriKeyMode = 0600;
constexpr unsigned kPubKeyMode = 0644;

// Process key state: set at start by auth_check_key/auth_init, then read
// from any thread; the lock only keeps a late release from racing a use.
std::shared_mutex s_key_lock;
// Written by auth_check_key and read by auth_init, both under the exclusive lock, so auth_init
// loads whatever pair was checked last.
char s_sz_dev_pub_file[kKeyPathSize];
char s_sz_dev_pri_file[kKeyPathSize];
// A copy of the phrase that unlocked the loaded key; release_keys_locked wipes it.
char s_dev_pri_pass[AUTH_PASS_MAX + 1];
// s_dev_pri_key and s_dev_pri_evp_key point to one object but each owns its own reference
// (auth_init takes a second one), so freeing both pointers releases it exactly once per reference.
EVP_PKEY *s_dev_pri_key;
EVP_PKEY *s_dev_pub_key;
EVP_PKEY *s_dev_pri_evp_key; // same key, held for SM2 decryption

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Wipes a buffer that held key material when it goes out of scope.
template <size_t N> struct SecretBuf {
    // Zero-initialised, then cleansed with OPENSSL_cleanse so that the wipe is not dropped as a
    // dead store.
    std::array<unsigned char, N> b{};
    ~SecretBuf() { OPENSSL_cleanse(b.data(), b.size()); }
};

// OpenSSL queues errors per thread; nothing here reports them, so drop
// them on every failure path instead of letting them pile up.
int fail()
{
    ERR_clear_error();
    return -1;
}

// Fetched once: implicit fetching on every call costs a lookup under a lock.
const EVP_MD *md5()
{
    // A function-local static is initialised once even when threads race, and is never freed. A
    // failed fetch stays null, and every user checks for that.
    static EVP_MD *m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return m;
}
const EVP_CIPHER *aes128_ecb()
{
    static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return c;
}

// Null fails. strnlen stops one byte past the limit, so an unterminated or overlong phrase is
// rejected without reading further.
bool pass_ok(const char *pass) { return pass && strnlen(pass, AUTH_PASS_MAX + 1) <= AUTH_PASS_MAX; }

// Hands the stored phrase to the PEM reader; a missing phrase fails
// instead of falling back to a terminal prompt.
int pass_cb(char *buf, int size, int, void *u)
{
    // The callback gives back the phrase bytes and their count without a terminator, which is what
    // the PEM reader expects.
    const char *pass = static_cast<const char *>(u);
    if (!pass || size <= 0)
        return -1;
    size_t n = strnlen(pass, AUTH_PASS_MAX + 1);
    // A phrase longer than the reader's buffer fails instead of being cut short, since a cut
    // phrase would only decrypt wrongly.
    if (n > AUTH_PASS_MAX || n > static_cast<size_t>(size))
        return -1;
    memcpy(buf, pass, n);
    return static_cast<int>(n);
}

// Public keys carry no pass phrase: text that asks for one (encryption
// headers) fails instead of prompting on the terminal or standard input.
int refuse_pass_cb(char *, int, int, void *)
{
    return -1;
}

// Keys of any other type, such as RSA, are dropped by both PEM readers, so callers only ever get
// SM2 or EC keys.
bool is_ecc(EVP_PKEY *k) { return k && (EVP_PKEY_is_a(k, "SM2") || EVP_PKEY_is_a(k, "EC")); }

PkeyPtr read_pub_pem(const void *pem, int len)
{
    if (!pem || len <= 0)
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem, len));
    PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_pass_cb, nullptr) : nullptr);
    if (!is_ecc(key.get()))
        key.reset();
    ERR_clear_error();
    return key;
}

PkeyPtr read_pri_pem(const void *pem, int len, const char *pass)
{
    // A null pass is allowed and reads an unencrypted key. An encrypted key with no pass then
    // fails, because pass_cb returns -1 on null.
    if (!pem || len <= 0 || (pass && !pass_ok(pass)))
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem, len));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_cb, const_cast<char *>(pass)) : nullptr);
    if (!is_ecc(key.get()))
        key.reset();
    ERR_clear_error();
    return key;
}

bool read_small_file(const char *path, std::string &out)
{
    if (!path || !*path)
        return false;
    // The "e" mode flag opens the file close-on-exec on glibc, so child processes do not inherit
    // the key file descriptor.
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "rbe"), fclose);
    if (!f)
        return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f.get())) > 0) {
        // A file over kKeyFileMax fails as soon as the limit is passed, so an oversized file is
        // never buffered in full.
        if (out.size() + n > static_cast<size_t>(kKeyFileMax))
            return false;
        out.append(buf, n);
    }
    // An empty file counts as a failure, as does a read error.
    return !ferror(f.get()) && !out.empty();
}

// Both halves present, readable and of the same key pair.
bool load_pair(const char *pub_path, const char *pri_path, const char *pass, PkeyPtr &pub, PkeyPtr &pri,
               std::string *pub_text)
{
    std::string text;
    std::string pri_text;
    if (!read_small_file(pub_path, text) || !read_small_file(pri_path, pri_text))
        return false;
    pub = read_pub_pem(text.data(), static_cast<int>(text.size()));
    pri = read_pri_pem(pri_text.data(), static_cast<int>(pri_text.size()), pass);
    // The private PEM text is wiped as soon as it is parsed, whatever the outcome; the public text
    // is kept only when the caller asks for it.
    OPENSSL_cleanse(pri_text.data(), pri_text.size());
    // A crash between the two file writes of a key pair creation could
    // leave halves of different pairs; such a pair is as good as none.
    bool ok = pub && pri && EVP_PKEY_eq(pub.get(), pri.get()) == 1;
    ERR_clear_error();
    if (ok && pub_text)
        *pub_text = std::move(text);
    return ok;
}

// The PEM text in a memory BIO, copied out (the private form is wiped by
// the secure memory BIO when it is freed).
bool bio_text(BIO *bio, std::string &out)
{
    char *p = nullptr;
    // The memory pointer is not NUL-terminated; n bytes are copied and nothing more.
    long n = BIO_get_mem_data(bio, &p);
    if (n <= 0 || !p)
        return false;
    out.assign(p, static_cast<size_t>(n));
    return true;
}

bool pem_of_pub(EVP_PKEY *key, std::string &out)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    return bio && PEM_write_bio_PUBKEY(bio.get(), key) == 1 && bio_text(bio.get(), out);
}

// "EC PRIVATE KEY" block; encrypted with SM4-CBC when a phrase is given.
bool pem_of_pri(EVP_PKEY *key, const char *pass, std::string &out)
{
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio)
        return false;
    // A null pass writes the key unencrypted, as auth_create_key_pair_pem_in_mem does.
    const EVP_CIPHER *enc = pass ? EVP_sm4_cbc() : nullptr;
    const unsigned char *k = reinterpret_cast<const unsigned char *>(pass);
    int klen = pass ? static_cast<int>(strlen(pass)) : 0;
    return PEM_write_bio_PrivateKey_traditional(bio.get(), key, enc, k, klen, nullptr, nullptr) == 1 &&
           bio_text(bio.get(), out);
}

PkeyPtr new_sm2_key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

void wipe(std::string &s) { OPENSSL_cleanse(s.data(), s.size()); }

void release_keys_locked()
{
    // The caller must hold s_key_lock exclusively. Setting the pointers to null afterwards makes
    // the users' null checks fail instead of touching freed keys.
    EVP_PKEY_free(s_dev_pri_evp_key);
    EVP_PKEY_free(s_dev_pri_key);
    EVP_PKEY_free(s_dev_pub_key);
    s_dev_pri_evp_key = s_dev_pri_key = s_dev_pub_key = nullptr;
    OPENSSL_cleanse(s_dev_pri_pass, sizeof(s_dev_pri_pass));
}

// *out_len: capacity in, ciphertext length out (also when it did not fit).
int sm2_encrypt(EVP_PKEY *key, unsigned char *out, int *out_len, const unsigned char *in, int in_len)
{
    if (!key || !out || !out_len || *out_len <= 0 || !in || in_len <= 0 ||
        static_cast<size_t>(in_len) > kSm2WorkSize)
        return -1;
    // The same ciphertext as OpenSSL's SM2 encryption below, on the
    // curve's own arithmetic (several times faster).
    unsigned char point[SM2C_POINT_LEN];
    // The fast path is tried only for keys typed SM2; an EC key, or a key the curve code rejects,
    // falls through to OpenSSL.
    if (EVP_PKEY_is_a(key, "SM2") && sm2c_point_of_key(key, point) == 0)
        return sm2c_encrypt(point, in, static_cast<size_t>(in_len), out, out_len);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t bound = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &bound, in, in_len) != 1 || bound == 0)
        return fail();
    // The size query gives an upper bound; the DER form may come out shorter.
    std::vector<unsigned char> work(bound);
    size_t n = work.size();
    if (EVP_PKEY_encrypt(ctx.get(), work.data(), &n, in, in_len) != 1)
        return fail();
    // The length is reported before the capacity check, so a caller who gets -1 with a larger
    // *out_len can retry with that size.
    int capacity = *out_len;
    *out_len = static_cast<int>(n);
    if (static_cast<int>(n) > capacity)
        return -1;
    memcpy(out, work.data(), n);
    return 0;
}

// Copies out only when the plaintext is strictly shorter than the
// capacity; *out_len becomes the plaintext length in both cases.
int sm2_decrypt(EVP_PKEY *key, const unsigned char *in, int in_len, unsigned char *out, int *out_len)
{
    if (!key || !in || in_len <= 0 || !out || !out_len)
        return -1;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The plaintext is first decrypted into a wiped stack buffer of kSm2WorkSize bytes and copied
    // out only once it is known to fit.
    SecretBuf<kSm2WorkSize> work;
    size_t n = work.b.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), work.b.data(), &n, in, in_len) != 1 || n > work.b.size())
        return fail();
    int capacity = *out_len;
    *out_len = static_cast<int>(n);
    // Example: with a capacity of 16, a 16-byte plaintext sets *out_len to 16 but returns -1,
    // while a 15-byte one is copied.
    if (static_cast<int>(n) >= capacity)
        return -1;
    memcpy(out, work.b.data(), n);
    return 0;
}

int md5_into(const void *data, int len, const uint32_t *salt, unsigned char out[16])
{
    if (len < 0 || (!data && len > 0) || !md5())
        return -1;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned int n = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md5(), nullptr) != 1 ||
        (len > 0 && EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(len)) != 1))
        return fail();
    // The salt is hashed after the data as four little-endian bytes; salt 0x01020304 adds the
    // bytes 04 03 02 01.
    if (salt) {
        const unsigned char le[4] = {static_cast<unsigned char>(*salt), static_cast<unsigned char>(*salt >> 8),
                                     static_cast<unsigned char>(*salt >> 16),
                                     static_cast<unsigned char>(*salt >> 24)};
        if (EVP_DigestUpdate(ctx.get(), le, sizeof(le)) != 1)
            return fail();
    }
    // A 16-byte digest is required, so out is only valid when 0 is returned.
    if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1 || n != 16)
        return fail();
    return 0;
}

int hex_into(const unsigned char *bytes, size_t count, char *text, size_t capacity)
{
    static const char digits[] = "0123456789abcdef";
    // Each byte becomes two lowercase digits plus a final terminator: 16 bytes need 33 chars,
    // which is the 33 the MD5 text functions check for.
    if (!text || (!bytes && count) || capacity < 2 * count + 1)
        return -1;
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    text[2 * count] = '\0';
    return 0;
}

// Only called here with r = 15.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t load_le32(const unsigned char *p)
{
    // The first byte is least significant: bytes 01 02 03 04 give 0x04030201.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

// ---------------------------------------------------------------- key files

extern "C" int auth_create_key_pair(const char *dir, const char *pass)
{
    // Unlike auth_check_key, a phrase is required here, so the private key file is always written
    // encrypted.
    if (!dir || !pass || !*pass || !pass_ok(pass))
        return -1;
    std::string pub_path = std::string(dir) + "/" + AUTH_PUB_KEY_FILE;
    std::string pri_path = std::string(dir) + "/" + AUTH_PRI_KEY_FILE;
    if (pub_path.size() >= kKeyPathSize || pri_path.size() >= kKeyPathSize)
        return -1;
    PkeyPtr key = new_sm2_key();
    std::string pri_pem;
    std::string pub_pem;
    // The private file is written before the public one. Each write is atomic, but the pair as a
    // whole is not, which is the case load_pair rejects.
    bool ok = key && pem_of_pri(key.get(), pass, pri_pem) && pem_of_pub(key.get(), pub_pem) &&
              zut_write_file_atomic(pri_path.c_str(), pri_pem.data(), pri_pem.size(), kPriKeyMode) == 0 &&
              zut_write_file_atomic(pub_path.c_str(), pub_pem.data(), pub_pem.size(), kPubKeyMode) == 0;
    wipe(pri_pem);
    return ok ? 0 : fail();
}

extern "C" int auth_check_key(const char *dir, const char *pass)
{
    // Fails with -1 on bad arguments. Otherwise 1 means a matching pair loaded and 2 means it did
    // not; the paths are recorded in both cases.
    if (!dir || !pass || strnlen(dir, kKeyDirMax + 1) > kKeyDirMax || !pass_ok(pass))
        return -1;
    char pub_path[kKeyPathSize];
    char pri_path[kKeyPathSize];
    // The file name is appended to dir exactly as given, with no separator added.
    snprintf(pub_path, sizeof(pub_path), "%s%s", dir, AUTH_PUB_KEY_FILE);
    snprintf(pri_path, sizeof(pri_path), "%s%s", dir, AUTH_PRI_KEY_FILE);
    {
        std::unique_lock lock(s_key_lock);
        memcpy(s_sz_dev_pub_file, pub_path, sizeof(pub_path));
        memcpy(s_sz_dev_pri_file, pri_path, sizeof(pri_path));
    }
    PkeyPtr pub;
    PkeyPtr pri;
    return load_pair(pub_path, pri_path, pass, pub, pri, nullptr) ? 1 : 2;
}

extern "C" int auth_init(const char *pass, char *pub_out, int *len_in_out)
{
    std::unique_lock lock(s_key_lock);
    // Keys are released before the arguments are checked, so any call, even a failed one, leaves
    // no keys loaded until it succeeds.
    release_keys_locked();
    if (!pass_ok(pass) || !pub_out || !len_in_out || *len_in_out <= 0)
        return -1;
    PkeyPtr pub;
    PkeyPtr pri;
    std::string text;
    if (!load_pair(s_sz_dev_pub_file, s_sz_dev_pri_file, pass, pub, pri, &text) ||
        text.size() > static_cast<size_t>(*len_in_out))
        return -1;
    memcpy(pub_out, text.data(), text.size());
    if (text.size() < static_cast<size_t>(*len_in_out))
        pub_out[text.size()] = '\0';
    *len_in_out = static_cast<int>(text.size());
    // The second reference lets s_dev_pri_evp_key and s_dev_pri_key be freed separately. The keys
    // are published only after everything else has succeeded.
    if (EVP_PKEY_up_ref(pri.get()) != 1)
        return fail();
    s_dev_pri_evp_key = pri.get();
    s_dev_pri_key = pri.release();
    s_dev_pub_key = pub.release();
    // pass_ok was checked above, so the phrase fits s_dev_pri_pass without truncation.
    snprintf(s_dev_pri_pass, sizeof(s_dev_pri_pass), "%s", pass);
    return 0;
}

extern "C" void auth_thread_release(void)
{
    // Frees OpenSSL's per-thread state, such as the error queue; call it on each thread that used
    // these functions before the thread exits.
    OPENSSL_thread_stop();
}

extern "C" void auth_release(void)
{
    std::unique_lock lock(s_key_lock);
    release_keys_locked();
}

extern "C" int auth_create_key_pair_pem_in_mem(char *pub_out, int *pub_len, char *pri_out, int *pri_len,
                                               int capacity)
{
    if (!pub_out || !pub_len || !pri_out || !pri_len || capacity <= 0)
        return -1;
    PkeyPtr key = new_sm2_key();
    std::string pri_pem;
    std::string pub_pem;
    // The in-memory private PEM is unencrypted. Both texts must fit capacity, or neither buffer is
    // written.
    bool ok = key && pem_of_pri(key.get(), nullptr, pri_pem) && pem_of_pub(key.get(), pub_pem) &&
              pri_pem.size() <= static_cast<size_t>(capacity) && pub_pem.size() <= static_cast<size_t>(capacity);
    if (ok) {
        memcpy(pri_out, pri_pem.data(), pri_pem.size());
        memcpy(pub_out, pub_pem.data(), pub_pem.size());
        if (pri_pem.size() < static_cast<size_t>(capacity))
            pri_out[pri_pem.size()] = '\0';
        if (pub_pem.size() < static_cast<size_t>(capacity))
            pub_out[pub_pem.size()] = '\0';
        *pri_len = static_cast<int>(pri_pem.size());
        *pub_len = static_cast<int>(pub_pem.size());
    }
    wipe(pri_pem);
    return ok ? 0 : fail();
}

extern "C" EVP_PKEY *auth_read_private_key_from_mem(const char *pem, int len, const char *pass)
{
    return read_pri_pem(pem, len, pass).release();
}

extern "C" EVP_PKEY *auth_read_public_key_from_mem(const char *pem, int len)
{
    return read_pub_pem(pem, len).release();
}

extern "C" int auth_check_sm2_public_key(const char *pem, int len)
{
    PkeyPtr key = read_pub_pem(pem, len);
    return key && EVP_PKEY_is_a(key.get(), "SM2") ? 0 : -1;
}

// Unlike auth_read_public_key_from_mem, this one can return the memory BIO through handle;
// free_ecc_key_from_mem releases both. With a null handle the BIO is freed before returning.
extern "C" EVP_PKEY *gen_load_ecc_key_from_mem(const char *pem, int len, BIO **handle)
{
    if (handle)
        *handle = nullptr;
    if (!pem || len <= 0)
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem, len));
    PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_pass_cb, nullptr) : nullptr);
    ERR_clear_error();
    if (!is_ecc(key.get()))
        return nullptr;
    if (handle)
        *handle = bio.release();
    return key.release();
}

extern "C" void free_ecc_key_from_mem(EVP_PKEY *key, BIO *handle)
{
    EVP_PKEY_free(key);
    BIO_free(handle);
}

extern "C" EVP_PKEY *gen_evp_key_by_eckey(EVP_PKEY *key)
{
    // Keys on the SM2 curve are already typed SM2 and encrypt with SM2;
    // anything else cannot serve as an encryption key here.
    if (!key || !EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_up_ref(key) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

extern "C" void free_evp_key(EVP_PKEY *key) { EVP_PKEY_free(key); }

// --------------------------------------------------------------- encryption

extern "C" int auth_encrypt_info_by_pub_key(const char *pem, int pem_len, unsigned char *out, int *out_len,
                                            const unsigned char *in, int in_len)
{
    // The PEM is parsed again on every call; only SM2-typed keys encrypt here, while
    // gen_encrypt_info_by_pub_key passes any key on.
    PkeyPtr key = read_pub_pem(pem, pem_len);
    if (!key || !EVP_PKEY_is_a(key.get(), "SM2"))
        return -1;
    return sm2_encrypt(key.get(), out, out_len, in, in_len);
}

extern "C" int auth_decrypt_info_by_pri_key(const char *pem, int pem_len, const char *pass, const unsigned char *in,
                                            int in_len, unsigned char *out, int *out_len)
{
    PkeyPtr key = read_pri_pem(pem, pem_len, pass);
    if (!key || !EVP_PKEY_is_a(key.get(), "SM2"))
        return -1;
    return sm2_decrypt(key.get(), in, in_len, out, out_len);
}

extern "C" int gen_encrypt_info_by_pub_key(EVP_PKEY *key, unsigned char *out, int *out_len, const unsigned char *in,
                                           int in_len)
{
    return sm2_encrypt(key, out, out_len, in, in_len);
}

extern "C" int gen_decrypt_info_by_pri_key(const unsigned char *in, int in_len, unsigned char *out, int *out_len)
{
    // The shared lock keeps auth_release from freeing the key during decryption; with no key
    // loaded, sm2_decrypt gets null and returns -1.
    std::shared_lock lock(s_key_lock);
    return sm2_decrypt(s_dev_pri_evp_key, in, in_len, out, out_len);
}

extern "C" int gen_aes_encrypt(const unsigned char *plain, int plain_len, const unsigned char *key,
                               unsigned char *out, int out_capacity, int *out_len)
{
    if ((!plain && plain_len) || plain_len < 0 || !key || !out || !out_len || !aes128_ecb())
        return -1;
    // PKCS#7 padding always adds 1 to 16 bytes: 20 bytes need 32 and 32 bytes need 48, and
    // out_capacity must cover that.
    long long padded = (static_cast<long long>(plain_len) / 16 + 1) * 16;
    if (padded > out_capacity)
        return -1;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes128_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &n, plain, plain_len) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1 || n + tail != padded)
        return fail();
    *out_len = n + tail;
    return 0;
}

extern "C" int gen_aes_decrypt(const unsigned char *cipher, int cipher_len, const unsigned char *key,
                               unsigned char *out, int *len_in_out)
{
    // The capacity must be at least cipher_len, since decryption may write that many bytes before
    // padding is removed.
    if (!cipher || cipher_len <= 0 || cipher_len % 16 || !key || !out || !len_in_out ||
        *len_in_out < cipher_len || !aes128_ecb())
        return -1;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes128_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &n, cipher, cipher_len) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
        // Leave no partial plaintext of a rejected message behind.
        OPENSSL_cleanse(out, static_cast<size_t>(cipher_len));
        return fail();
    }
    *len_in_out = n + tail;
    return 0;
}

// --------------------------------------------------------------- signatures

extern "C" int gen_none_with_ecdsa(const unsigned char *data, int len, unsigned char *sig, int *sig_len)
{
    // The lock is held across the whole signature so the key cannot be released mid-use.
    std::shared_lock lock(s_key_lock);
    if (!s_dev_pri_key)
        return -1;
    return auth_ecdsa_sign_raw(s_dev_pri_key, data, len, sig, sig_len);
}

extern "C" int gen_sign_digest_with_ecdsa(const unsigned char *digest, unsigned char *sig, int *sig_len)
{
    std::shared_lock lock(s_key_lock);
    if (!s_dev_pri_key || !digest)
        return -1;
    // The digest is exactly AUTH_DIGEST_LEN bytes; a shorter buffer would be overread.
    return auth_ecdsa_sign_raw(s_dev_pri_key, digest, AUTH_DIGEST_LEN, sig, sig_len);
}

extern "C" int auth_get_own_point(unsigned char out[SM2C_POINT_LEN])
{
    std::shared_lock lock(s_key_lock);
    if (!s_dev_pub_key || !out)
        return -1;
    // The point is taken from the loaded public key, not from the private one.
    return sm2c_point_of_key(s_dev_pub_key, out) == 0 ? 0 : fail();
}

extern "C" int verify_none_with_ecdsa(EVP_PKEY *key, const unsigned char *data, int len, const unsigned char *sig,
                                      int sig_len)
{
    return auth_ecdsa_verify_raw(key, data, len, sig, sig_len);
}

// ---------------------------------------------------------- digests, hashes

extern "C" int gen_md5_info(const void *data, int len, unsigned char *out, int *len_in_out)
{
    // On success *len_in_out is set to 16, whatever larger capacity was given.
    if (!out || !len_in_out || *len_in_out < 16 || md5_into(data, len, nullptr, out) != 0)
        return -1;
    *len_in_out = 16;
    return 0;
}

extern "C" int gen_md5_and_salt(const void *data, int len, uint32_t salt, unsigned char *out, int capacity)
{
    if (!out || capacity < 16)
        return -1;
    // The 16-byte digest covers the data followed by the salt's four little-endian bytes.
    return md5_into(data, len, &salt, out);
}

extern "C" int gen_md5_ascii_info(const void *data, int len, char *text_out, int capacity)
{
    unsigned char d[16];
    if (!text_out || capacity < 33 || md5_into(data, len, nullptr, d) != 0)
        return -1;
    return hex_into(d, sizeof(d), text_out, static_cast<size_t>(capacity));
}

extern "C" int gen_md5_salt_ascii_info(const void *data, int len, uint32_t salt, char *text_out, int capacity)
{
    unsigned char d[16];
    if (!text_out || capacity < 33 || md5_into(data, len, &salt, d) != 0)
        return -1;
    return hex_into(d, sizeof(d), text_out, static_cast<size_t>(capacity));
}

extern "C" uint32_t gen_mur32_value(const void *data, size_t len)
{
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // Null data is hashed as empty input, whatever len says.
    if (!p)
        len = 0;
    uint32_t h = 0;
    size_t blocks = len / 4;
    for (size_t i = 0; i < blocks; ++i)
        h = gen_mur32_round(h, load_le32(p + 4 * i));
    // The 0 to 3 bytes left after the 4-byte blocks are mixed in here: with len 7, one block is
    // hashed and tail[0..2] form k.
    const unsigned char *tail = p + 4 * blocks;
    uint32_t k = 0;
    switch (len & 3) {
    case 3:
        k ^= static_cast<uint32_t>(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k ^= static_cast<uint32_t>(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
    }
    // The total length is folded in before the final mix, so inputs that differ only in trailing
    // zero bytes hash differently.
    return gen_mur32_fmix(h ^ static_cast<uint32_t>(len));
}

extern "C" int gen_mur32_hash(const void *data, int len, unsigned char *out, int capacity)
{
    if (len < 0 || (!data && len) || !out || capacity < 4)
        return -1;
    // The value is written in a fixed byte order, so the bytes are the same on any host.
    uint32_t h = gen_mur32_value(data, static_cast<size_t>(len));
    // Little-endian, as the checksum fields carry it.
    out[0] = static_cast<unsigned char>(h);
    out[1] = static_cast<unsigned char>(h >> 8);
    out[2] = static_cast<unsigned char>(h >> 16);
    out[3] = static_cast<unsigned char>(h >> 24);
    return 0;
}

extern "C" int hex_ascii_out(const unsigned char *bytes, int count, char *text_out, int capacity)
{
    if (count < 0 || capacity < 0)
        return -1;
    return hex_into(bytes, static_cast<size_t>(count), text_out, static_cast<size_t>(capacity));
}

// ------------------------------------------------------------ random values

extern "C" int gen_rand_info(void *buf, int len)
{
    if (!buf || len <= 0)
        return -1;
    // RAND_bytes draws from OpenSSL's generator; it fails rather than returning weak bytes.
    return RAND_bytes(static_cast<unsigned char *>(buf), len) == 1 ? 0 : fail();
}

extern "C" int gen_rand_string(char *buf, int len)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kAlpha = sizeof(alphabet) - 1;
    // Bytes from 248 up would favour the first letters; they are redrawn.
    constexpr unsigned kLimit = 256 - 256 % kAlpha;
    if (!buf || len <= 0)
        return -1;
    // Bytes are drawn 64 at a time until len characters have been kept, so the loop count varies
    // with the rejects.
    unsigned char r[64];
    int filled = 0;
    while (filled < len) {
        if (RAND_bytes(r, sizeof(r)) != 1) {
            buf[0] = '\0';
            return fail();
        }
        for (size_t i = 0; i < sizeof(r) && filled < len; ++i)
            if (r[i] < kLimit)
                buf[filled++] = alphabet[r[i] % kAlpha];
    }
    // buf must hold len + 1 bytes, because the terminator goes at buf[len].
    buf[len] = '\0';
    OPENSSL_cleanse(r, sizeof(r));
    return 0;
}

// --------------------------------------------------------- machine identity

extern "C" int auth_gen_machine_code(char *text_out, int capacity)
{
    if (!text_out || capacity < 33)
        return -1;
    // Checked before any file is read, so a non-root caller never gets a code from a file it can
    // read.
    if (geteuid() != 0) {
        puts("Get machine code requires root privileges.");
        return -1;
    }
    static const char *const sources[] = {"/sys/class/dmi/id/product_uuid", "/var/lib/dbus/machine-id",
                                          "/etc/machine-id"};
    // The first source whose first line is not empty wins, and later sources are not read.
    for (const char *path : sources) {
        std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "re"), fclose);
        char line[256];
        if (!f || !fgets(line, sizeof(line), f.get()))
            continue;
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n')
            line[--n] = '\0';
        // An empty identity would give every such host the same code.
        if (n == 0)
            continue;
        // The identity is lowercased so that values differing only in letter case give the same
        // code.
        for (size_t i = 0; i < n; ++i)
            line[i] = static_cast<char>(tolower(static_cast<unsigned char>(line[i])));
        // The code is the 32-char lowercase hex of MD5 over the identity followed by the salt.
        return gen_md5_salt_ascii_info(line, static_cast<int>(n), kMachineCodeSalt, text_out, capacity);
    }
    // Reached only when every source is missing, unreadable or empty.
    return -1;
}
