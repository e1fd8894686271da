// Arithmetic of the SM2 curve for the controller's side of the online
// exchange: raw ECDSA verification and SM2 encryption to a device's public
// key, byte for byte what OpenSSL's generic paths give, several times
// faster. Field elements live in four 64-bit limbs; a scalar multiplication
// by a secret (the encryption nonce) neither branches nor indexes memory on
// its bits, and the field operations do neither on any value.
#ifndef VR_AUTH_SM2_CURVE_H
#define VR_AUTH_SM2_CURVE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Points travel as 65 bytes: 0x04, X and Y big-endian.
#define SM2C_POINT_LEN 65
#define SM2C_SCALAR_LEN 32

typedef struct evp_pkey_st EVP_PKEY;

// The public point of a key on the SM2 curve, whatever type OpenSSL gives
// the key; -1 for other curves and keys without an uncompressed point.
int sm2c_point_of_key(EVP_PKEY *key, unsigned char out[SM2C_POINT_LEN]);

// Raw ECDSA: data is the digest (its leftmost 256 bits count), sig DER as
// OpenSSL verifies it (canonical encoding, 0 < r, s < n). 0 valid, -1 not
// (also for a public point that is not on the curve).
int sm2c_ecdsa_verify(const unsigned char pub[SM2C_POINT_LEN], const unsigned char *data, int len,
                      const unsigned char *sig, int sig_len);

// SM2 encryption with SM3 (DER: C1 x, C1 y, C3, C2), plaintexts of 1 to
// 16384 bytes. The nonce is drawn by OpenSSL's BN_priv_rand_range as its
// own SM2 encryption draws it, so a fixed random source gives the same
// bytes. A nonce whose key stream is all zero is drawn again, as OpenSSL
// does (which takes random bytes for its blinding in between, so there the
// bytes differ; chance 2^-(8 * length)). *out_len: capacity in, ciphertext
// length out (also when it did not fit: then -1).
int sm2c_encrypt(const unsigned char pub[SM2C_POINT_LEN], const unsigned char *in, size_t in_len,
                 unsigned char *out, int *out_len);

// Scalar multiplications, for tests and benchmarks. Scalars are 32 bytes
// big-endian, any value. sm2c_mul: k * point (point null: the generator),
// constant time in k. sm2c_mul2_public: u1 * G + u2 * point, variable
// time (public inputs only). 0, or -1 for a point not on the curve or a
// result at infinity.
int sm2c_mul(const unsigned char *point, const unsigned char k[SM2C_SCALAR_LEN], unsigned char out[SM2C_POINT_LEN]);
int sm2c_mul2_public(const unsigned char u1[SM2C_SCALAR_LEN], const unsigned char u2[SM2C_SCALAR_LEN],
                     const unsigned char point[SM2C_POINT_LEN], unsigned char out[SM2C_POINT_LEN]);

#ifdef __cplusplus
}
#endif

#endif
