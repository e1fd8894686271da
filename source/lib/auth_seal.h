// Primitives of the second protocol version: SHA-256, HKDF-SHA256,
// AES-256-GCM, ECDSA over a SHA-256 digest on the SM2 curve (public keys
// as 65-byte points) and the key fingerprint, SHA-256 of the point. All on
// OpenSSL 3's EVP interfaces, except the verification and the encryption
// to a point, which use the curve's own arithmetic (auth_sm2_curve.h).
#ifndef VR_AUTH_SEAL_H
#define VR_AUTH_SEAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AUTH_SHA256_LEN 32
#define AUTH_AEAD_KEY_LEN 32
#define AUTH_AEAD_NONCE_LEN 12
#define AUTH_AEAD_TAG_LEN 16
#define AUTH_POINT_LEN 65      // 0x04, X, Y
#define AUTH_KEY_FINGER_LEN 32 // SHA-256 of the point
#define AUTH_KEY_FINGER_HEX 64
#define AUTH_DIGEST_SIG_MAX 72 // DER ECDSA signature on a 256-bit curve

typedef struct evp_pkey_st EVP_PKEY;

// One piece of a message to digest.
typedef struct st_auth_span {
    const void *data;
    size_t len;
} st_auth_span;

// SHA-256 over the pieces in order (a piece may be empty). 0 or -1.
int auth_sha256(const st_auth_span *parts, size_t count, uint8_t out[AUTH_SHA256_LEN]);

// HKDF with SHA-256 (RFC 5869): out_len bytes (1..255 * 32). 0 or -1.
int auth_hkdf_sha256(const uint8_t *ikm, size_t ikm_len, const uint8_t *salt, size_t salt_len, const uint8_t *info,
                     size_t info_len, uint8_t *out, size_t out_len);

// AES-256-GCM with the 12-byte nonce 0^4 || seq (big-endian): a key must
// never seal two messages with one sequence number. Seal writes len bytes
// of ciphertext and the 16-byte tag to out (len + 16 bytes; out may be
// plain). Open checks the tag of ct (ct_len >= 16, tag last) and writes
// ct_len - 16 bytes to out (may be ct); on failure out holds nothing of
// the plaintext. 0 or -1.
int auth_aead_seal(const uint8_t key[AUTH_AEAD_KEY_LEN], uint64_t seq, const uint8_t *aad, size_t aad_len,
                   const uint8_t *plain, size_t len, uint8_t *out);
int auth_aead_open(const uint8_t key[AUTH_AEAD_KEY_LEN], uint64_t seq, const uint8_t *aad, size_t aad_len,
                   const uint8_t *ct, size_t ct_len, uint8_t *out);

// The uncompressed point of a public key on the SM2 curve. 0 or -1.
int auth_point_of_key(EVP_PKEY *key, uint8_t out[AUTH_POINT_LEN]);
// The same of a public key's PEM text.
int auth_point_of_pem(const char *pem, int len, uint8_t out[AUTH_POINT_LEN]);
// The key fingerprint: SHA-256 of the 65-byte point.
int auth_key_finger(const uint8_t point[AUTH_POINT_LEN], uint8_t out[AUTH_KEY_FINGER_LEN]);
// 64 lower-case hexadecimal characters and a terminator.
void auth_key_finger_hex(const uint8_t finger[AUTH_KEY_FINGER_LEN], char out[AUTH_KEY_FINGER_HEX + 1]);
// Reads 64 hexadecimal characters (either case; ':' between byte pairs
// allowed) and nothing else. 0 or -1.
int auth_key_finger_parse(const char *text, uint8_t out[AUTH_KEY_FINGER_LEN]);

// ECDSA verification of a 32-byte digest under a point on the SM2 curve
// (a point off the curve never verifies). 0 valid, -1 not.
int auth_verify_digest(const uint8_t point[AUTH_POINT_LEN], const uint8_t digest[AUTH_SHA256_LEN],
                       const uint8_t *sig, size_t sig_len);
// SM2 encryption to a point (as auth_encrypt_info_by_pub_key does to a
// PEM key). *out_len: capacity in, ciphertext length out. 0 or -1.
int auth_encrypt_to_point(const uint8_t point[AUTH_POINT_LEN], const uint8_t *in, size_t in_len, uint8_t *out,
                          int *out_len);

#ifdef __cplusplus
}
#endif

#endif
