/*
 * Implements the second protocol version's primitives. SHA-256, HKDF and AES-256-GCM run on
 * OpenSSL EVP objects that are fetched once and cached. The point of a key, signature verification
 * and encryption to a point are handed to the sm2c_ functions. A key's fingerprint is built as PEM
 * text, then its 65-byte point (auth_point_of_pem), then SHA-256 (auth_key_finger), then
 * hexadecimal. Failures after argument checks go through fail(), which empties OpenSSL's error
 * queue; rejected arguments return -1 without touching it.
 */
#include "auth_seal.h"

#include "auth_lib.h"
#include "auth_sm2_curve.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *c) const { EVP_KDF_CTX_free(c); }
};

// Empties the thread's OpenSSL error queue so a failed call leaves nothing queued for later
// callers, then returns the -1 of the error convention.
int fail()
{
    ERR_clear_error();
    return -1;
}

// Fetched once: implicit fetching on every call costs a lookup under a lock.
const EVP_MD *sha256()
{
    // A null fetch result stays cached and is not retried; every caller checks for null and then
    // returns -1.
    static EVP_MD *m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m;
}

const EVP_CIPHER *aes256_gcm()
{
    static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c;
}

EVP_KDF *hkdf()
{
    static EVP_KDF *k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return k;
}

// Bytes 0 to 3 are zero and bytes 4 to 11 hold seq big-endian: seq 0x0102 gives out[10] = 0x01 and
// out[11] = 0x02.
void nonce_of(uint64_t seq, uint8_t out[AUTH_AEAD_NONCE_LEN])
{
    memset(out, 0, AUTH_AEAD_NONCE_LEN);
    for (int i = 0; i < 8; ++i)
        out[4 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
}

bool fits_int(size_t n)
{
    return n <= static_cast<size_t>(INT_MAX);
}

// The AAD and the data go through EVP in pieces an int can count.
bool update_in_pieces(EVP_CIPHER_CTX *ctx, bool enc, const uint8_t *in, size_t len, uint8_t *out)
{
    // Since fits_int caps len at INT_MAX, at most two pieces occur: 2^31 - 1 bytes go as 2^30,
    // then 2^30 - 1.
    constexpr size_t k_piece = 1u << 30;
    while (len) {
        size_t n = len < k_piece ? len : k_piece;
        int got = 0;
        int ok = enc ? EVP_EncryptUpdate(ctx, out, &got, in, static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, out, &got, in, static_cast<int>(n));
        // GCM outputs exactly as many bytes as it takes in, so any other count fails. For AAD, out
        // is null and the count is not compared.
        if (ok != 1 || (out && static_cast<size_t>(got) != n))
            return false;
        in += n;
        if (out)
            out += n;
        len -= n;
    }
    return true;
}

int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = tolower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

extern "C" {

int auth_sha256(const st_auth_span *parts, size_t count, uint8_t out[AUTH_SHA256_LEN])
{
    if ((!parts && count) || !out || !sha256())
        return -1;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1)
        return fail();
    for (size_t i = 0; i < count; ++i) {
        // Empty pieces are skipped, so their data pointer may be null.
        if (!parts[i].len)
            continue;
        if (!parts[i].data || EVP_DigestUpdate(ctx.get(), parts[i].data, parts[i].len) != 1)
            return fail();
    }
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1 || n != AUTH_SHA256_LEN)
        return fail();
    return 0;
}

int auth_hkdf_sha256(const uint8_t *ikm, size_t ikm_len, const uint8_t *salt, size_t salt_len, const uint8_t *info,
                     size_t info_len, uint8_t *out, size_t out_len)
{
    // The cap of 255 * 32 = 8160 bytes is HKDF's limit of 255 digest blocks.
    if (!ikm || !ikm_len || (!salt && salt_len) || (!info && info_len) || !out || !out_len ||
        out_len > 255 * AUTH_SHA256_LEN || !hkdf())
        return -1;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx)
        return fail();
    // A writable array, since the utf8 parameter takes a char pointer; the 0 size lets OpenSSL
    // measure the string. The five slots hold digest, key, optional salt, optional info and the
    // end marker.
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(ikm), ikm_len);
    if (salt_len)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt), salt_len);
    if (info_len)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(info), info_len);
    params[n] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out, out_len, params) != 1) {
        // Clears out on failure so no partial key material is left.
        OPENSSL_cleanse(out, out_len);
        return fail();
    }
    return 0;
}

int auth_aead_seal(const uint8_t key[AUTH_AEAD_KEY_LEN], uint64_t seq, const uint8_t *aad, size_t aad_len,
                   const uint8_t *plain, size_t len, uint8_t *out)
{
    if (!key || (!aad && aad_len) || (!plain && len) || !out || !aes256_gcm() || !fits_int(len) ||
        !fits_int(aad_len))
        return -1;
    uint8_t nonce[AUTH_AEAD_NONCE_LEN];
    nonce_of(seq, nonce);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int tail = 0;
    // AAD must be fed before the plaintext. GCM adds nothing at Final (tail stays 0), so the tag
    // lands right after the ciphertext: len 10 gives ciphertext at out[0..9] and the tag at
    // out[10..25].
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256_gcm(), key, nonce, nullptr) != 1 ||
        !update_in_pieces(ctx.get(), true, aad, aad_len, nullptr) ||
        !update_in_pieces(ctx.get(), true, plain, len, out) || EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1 ||
        tail != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, AUTH_AEAD_TAG_LEN, out + len) != 1)
        return fail();
    return 0;
}

int auth_aead_open(const uint8_t key[AUTH_AEAD_KEY_LEN], uint64_t seq, const uint8_t *aad, size_t aad_len,
                   const uint8_t *ct, size_t ct_len, uint8_t *out)
{
    if (!key || (!aad && aad_len) || !ct || ct_len < AUTH_AEAD_TAG_LEN || !out || !aes256_gcm() ||
        !fits_int(ct_len) || !fits_int(aad_len))
        return -1;
    // The tag is the last 16 bytes: ct_len 40 gives 24 bytes of plaintext and the tag at ct + 24.
    size_t len = ct_len - AUTH_AEAD_TAG_LEN;
    uint8_t tag[AUTH_AEAD_TAG_LEN];
    memcpy(tag, ct + len, sizeof(tag));
    uint8_t nonce[AUTH_AEAD_NONCE_LEN];
    nonce_of(seq, nonce);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int tail = 0;
    // The expected tag is set after the data and before Final, which compares it; a mismatch makes
    // Final fail.
    bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), aes256_gcm(), key, nonce, nullptr) == 1 &&
              update_in_pieces(ctx.get(), false, aad, aad_len, nullptr) &&
              update_in_pieces(ctx.get(), false, ct, len, out) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, AUTH_AEAD_TAG_LEN, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1 && tail == 0;
    if (!ok) {
        // Nothing of a forged message is left behind.
        OPENSSL_cleanse(out, len);
        return fail();
    }
    return 0;
}

int auth_point_of_key(EVP_PKEY *key, uint8_t out[AUTH_POINT_LEN])
{
    // Ties this header's point length to the curve module's.
    static_assert(AUTH_POINT_LEN == SM2C_POINT_LEN, "points of the SM2 curve");
    if (!key || !out)
        return -1;
    return sm2c_point_of_key(key, out) == 0 ? 0 : fail();
}

int auth_point_of_pem(const char *pem, int len, uint8_t out[AUTH_POINT_LEN])
{
    // A failed read gives a null key, which auth_point_of_key rejects with -1.
    EVP_PKEY *key = auth_read_public_key_from_mem(pem, len);
    int rc = auth_point_of_key(key, out);
    free_evp_key(key);
    return rc;
}

// A null out is rejected by auth_sha256.
int auth_key_finger(const uint8_t point[AUTH_POINT_LEN], uint8_t out[AUTH_KEY_FINGER_LEN])
{
    if (!point)
        return -1;
    st_auth_span part = {point, AUTH_POINT_LEN};
    return auth_sha256(&part, 1, out);
}

// Neither pointer is checked. Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
void auth_key_finger_hex(const uint8_t finger[AUTH_KEY_FINGER_LEN], char out[AUTH_KEY_FINGER_HEX + 1])
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < AUTH_KEY_FINGER_LEN; ++i) {
        out[2 * i] = digits[finger[i] >> 4];
        out[2 * i + 1] = digits[finger[i] & 0x0F];
    }
    out[AUTH_KEY_FINGER_HEX] = '\0';
}

int auth_key_finger_parse(const char *text, uint8_t out[AUTH_KEY_FINGER_LEN])
{
    if (!text || !out)
        return -1;
    uint8_t v[AUTH_KEY_FINGER_LEN];
    size_t n = 0;
    const char *p = text;
    while (*p) {
        // A colon is allowed only between pairs. "ab:cd" passes, while a leading colon, "::", a
        // trailing colon or a colon after the 32nd byte returns -1.
        if (*p == ':') {
            // Only between two byte pairs.
            if (n == 0 || n == AUTH_KEY_FINGER_LEN || p[1] == '\0' || p[1] == ':')
                return -1;
            ++p;
            continue;
        }
        int hi = hex_value(static_cast<unsigned char>(p[0]));
        // An odd digit count leaves a lone character before the terminator; lo is then -1 and
        // parsing fails.
        int lo = p[1] ? hex_value(static_cast<unsigned char>(p[1])) : -1;
        // n == 32 here means a 65th digit pair, which is rejected.
        if (hi < 0 || lo < 0 || n == AUTH_KEY_FINGER_LEN)
            return -1;
        v[n++] = static_cast<uint8_t>(hi << 4 | lo);
        p += 2;
    }
    if (n != AUTH_KEY_FINGER_LEN)
        return -1;
    // out is written only once the whole text has parsed.
    memcpy(out, v, sizeof(v));
    return 0;
}

int auth_verify_digest(const uint8_t point[AUTH_POINT_LEN], const uint8_t digest[AUTH_SHA256_LEN],
                       const uint8_t *sig, size_t sig_len)
{
    // The bound of 72 makes the later cast to int lossless.
    if (!point || !digest || !sig || sig_len == 0 || sig_len > AUTH_DIGEST_SIG_MAX)
        return -1;
    return sm2c_ecdsa_verify(point, digest, AUTH_SHA256_LEN, sig, static_cast<int>(sig_len)) == 0 ? 0 : -1;
}

int auth_encrypt_to_point(const uint8_t point[AUTH_POINT_LEN], const uint8_t *in, size_t in_len, uint8_t *out,
                          int *out_len)
{
    // Plaintexts are capped at AUTH_SM2_PLAIN_MAX (1024 bytes), the same range as the PEM-key
    // encryption.
    if (!point || !in || !in_len || in_len > AUTH_SM2_PLAIN_MAX || !out || !out_len)
        return -1;
    return sm2c_encrypt(point, in, in_len, out, out_len) == 0 ? 0 : -1;
}

} // extern "C"
