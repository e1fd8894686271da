// Raw ECDSA over caller bytes for the device keys (SM2 curve). Kept apart:
// OpenSSL 3 types these keys SM2, whose EVP signing makes SM2 signatures,
// so the ECDSA primitive is reached through the old EC_KEY interface.
#ifndef VR_AUTH_ECDSA_H
#define VR_AUTH_ECDSA_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct evp_pkey_st EVP_PKEY;

// Signs len bytes taken as the digest (only the leftmost bits of the
// curve order's size count) with the private key. *sig_len: capacity of
// sig in, signature length out. 0 or -1.
int auth_ecdsa_sign_raw(EVP_PKEY *pri, const unsigned char *data, int len, unsigned char *sig, int *sig_len);
// 0 when sig is a valid signature of data under the key's public point;
// -1 for an invalid or malformed signature or any failure.
int auth_ecdsa_verify_raw(EVP_PKEY *key, const unsigned char *data, int len, const unsigned char *sig,
                          int sig_len);

#ifdef __cplusplus
}
#endif

#endif
