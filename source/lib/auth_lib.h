// Cryptography of the system over OpenSSL 3: the device key pair on the
// SM2 curve and its PEM files, raw ECDSA over caller bytes or a digest,
// SM2 encryption, AES-128-ECB, MD5 forms, MurmurHash3, random values and
// the machine code. The second protocol version's primitives are in
// auth_seal.h.
#ifndef VR_AUTH_LIB_H
#define VR_AUTH_LIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct evp_pkey_st EVP_PKEY;
typedef struct bio_st BIO;

#define AUTH_PUB_KEY_FILE "dev_pub_key.pem"
#define AUTH_PRI_KEY_FILE "dev_pri_key.pem"
#define AUTH_PASS_MAX 255

// Key files and the process's own key state. Keys are EVP_PKEY typed SM2
// (an EC key on the SM2 curve). Pass phrases: 1 to AUTH_PASS_MAX characters.
// Writes "<dir>/dev_pri_key.pem" (EC PRIVATE KEY, SM4-CBC, mode 0600) and
// "<dir>/dev_pub_key.pem" (PUBLIC KEY), each replaced whole.
int auth_create_key_pair(const char *dir, const char *pass);
// 1 both files load (the private one with pass) and form one pair, 2 not,
// -1 bad argument (dir longer than 924). Remembers dir + file name (no
// separator added) for auth_init.
int auth_check_key(const char *dir, const char *pass); // 1 both load, 2 not, -1 bad argument
// Loads the pair remembered by auth_check_key and copies the public key
// file into pub_out (*len_in_out: capacity in, file size out; too small
// fails; a terminator follows when room is left). Failure leaves no key.
int auth_init(const char *pass, char *pub_out, int *len_in_out);
void auth_release(void);
// Frees the calling thread's own crypto state (its random generators): a
// short-lived thread calls it before it reports that it is done, so none
// of it outlives the thread while the process ends.
void auth_thread_release(void);
// Fresh pair as PEM texts (private one unencrypted); fails when either
// exceeds capacity. A terminator follows each when room is left.
int auth_create_key_pair_pem_in_mem(char *pub_out, int *pub_len, char *pri_out, int *pri_len, int capacity);
// Keys from PEM text (null for non-EC keys); free with free_evp_key. A
// null pass only reads unencrypted private keys.
EVP_PKEY *auth_read_private_key_from_mem(const char *pem, int len, const char *pass);
EVP_PKEY *auth_read_public_key_from_mem(const char *pem, int len);
// 0 when the text loads as a public key on the SM2 curve, else -1.
int auth_check_sm2_public_key(const char *pem, int len);
EVP_PKEY *gen_load_ecc_key_from_mem(const char *pem, int len, BIO **handle);
void free_ecc_key_from_mem(EVP_PKEY *key, BIO *handle);
// The SM2 encryption key of a loaded key (one more reference to the same
// key), or null when the key is not on the SM2 curve.
EVP_PKEY *gen_evp_key_by_eckey(EVP_PKEY *key);
void free_evp_key(EVP_PKEY *key);

// SM2 encryption (DER ciphertext), plaintexts of 1 to 1024 bytes.
// Encrypt: *out_len is the capacity in and the ciphertext length out.
// Decrypt: *out_len is the capacity in; the plaintext is copied only when
// it is strictly shorter; *out_len becomes its length either way.
#define AUTH_SM2_PLAIN_MAX 1024
int auth_encrypt_info_by_pub_key(const char *pem, int pem_len, unsigned char *out, int *out_len,
                                 const unsigned char *in, int in_len);
int auth_decrypt_info_by_pri_key(const char *pem, int pem_len, const char *pass, const unsigned char *in,
                                 int in_len, unsigned char *out, int *out_len);
int gen_encrypt_info_by_pub_key(EVP_PKEY *key, unsigned char *out, int *out_len, const unsigned char *in,
                                int in_len);
// With the process's own private key (after auth_init).
int gen_decrypt_info_by_pri_key(const unsigned char *in, int in_len, unsigned char *out, int *out_len);

// AES-128-ECB with PKCS#7 padding under the first 16 key bytes. The
// ciphertext is (plain_len / 16 + 1) * 16 bytes and must fit out_capacity.
int gen_aes_encrypt(const unsigned char *plain, int plain_len, const unsigned char *key, unsigned char *out,
                    int out_capacity, int *out_len);
// *len_in_out: capacity (at least cipher_len) in, plaintext length out.
int gen_aes_decrypt(const unsigned char *cipher, int cipher_len, const unsigned char *key, unsigned char *out,
                    int *len_in_out);

// Raw ECDSA: the bytes are the digest (no hashing inside; only the
// leftmost 256 bits count). DER signatures of at most AUTH_SIG_MAX bytes.
// *sig_len: capacity of sig in (at least AUTH_SIG_MAX), length out.
#define AUTH_SIG_MAX 72
int gen_none_with_ecdsa(const unsigned char *data, int len, unsigned char *sig, int *sig_len);
// 0 when valid, -1 otherwise.
int verify_none_with_ecdsa(EVP_PKEY *key, const unsigned char *data, int len, const unsigned char *sig,
                           int sig_len);

// ECDSA over a 32-byte digest (SHA-256 of the signed message) with the
// process's own private key (after auth_init). 0 or -1.
#define AUTH_DIGEST_LEN 32
int gen_sign_digest_with_ecdsa(const unsigned char *digest, unsigned char *sig, int *sig_len);
// The process's own public key as its 65-byte uncompressed point. 0 or -1.
int auth_get_own_point(unsigned char out[65]);

// Digests and hashes. Salted forms digest data followed by the salt's 4
// bytes in little-endian order. Texts are lower-case hexadecimal.
int gen_md5_info(const void *data, int len, unsigned char *out, int *len_in_out);
int gen_md5_and_salt(const void *data, int len, uint32_t salt, unsigned char *out, int capacity);
int gen_md5_ascii_info(const void *data, int len, char *text_out, int capacity);
int gen_md5_salt_ascii_info(const void *data, int len, uint32_t salt, char *text_out, int capacity);
// MurmurHash3 x86 32-bit, seed 0; out gets the value little-endian.
int gen_mur32_hash(const void *data, int len, unsigned char *out, int capacity);
uint32_t gen_mur32_value(const void *data, size_t len); // the same hash as a number
int hex_ascii_out(const unsigned char *bytes, int count, char *text_out, int capacity);

// Random values. gen_rand_string writes len characters of [A-Za-z0-9] and
// a terminator (buf holds len + 1 bytes).
int gen_rand_info(void *buf, int len);
int gen_rand_string(char *buf, int len);

// 32 hexadecimal characters identifying the host (root only).
int auth_gen_machine_code(char *text_out, int capacity);

#ifdef __cplusplus
}
#endif

// MurmurHash3 in steps, for hashes whose first blocks are taken once and
// finished many times: one body round of the 32-bit hash on a
// little-endian block, and the final mix (the 32-bit hash mixes its value
// xor its length; the 128-bit one each word).
static inline uint32_t gen_mur32_round(uint32_t h, uint32_t k)
{
    k *= 0xcc9e2d51u;
    k = (k << 15) | (k >> 17);
    k *= 0x1b873593u;
    h ^= k;
    h = (h << 13) | (h >> 19);
    return h * 5 + 0xe6546b64u;
}

static inline uint32_t gen_mur32_fmix(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

#endif
