// Outside bytes that reach the crypto toolkit: public keys sent at
// registration, private key texts, SM2 ciphertexts, ECDSA signatures and
// AES ciphertexts. The first byte picks the consumer. Signatures are also
// checked by OpenSSL's own ECDSA verification, which must agree.
#define OPENSSL_SUPPRESS_DEPRECATED // EC_KEY: OpenSSL's raw ECDSA for the oracle

#include "auth_lib.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Fixture {
    EVP_PKEY *key = nullptr;
    EC_KEY *stock = nullptr; // the same public key for OpenSSL's verification
    Fixture()
    {
        char pub[1024];
        char pri[1024];
        int pub_len = 0;
        int pri_len = 0;
        if (auth_create_key_pair_pem_in_mem(pub, &pub_len, pri, &pri_len, 1024) != 0)
            abort();
        key = auth_read_public_key_from_mem(pub, pub_len);
        unsigned char point[65];
        size_t point_len = 0;
        stock = EC_KEY_new_by_curve_name(NID_sm2);
        if (!key || !stock ||
            !EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &point_len) ||
            !EC_KEY_oct2key(stock, point, point_len, nullptr))
            abort();
        // The process's own key pair, for decryption without parsing a key
        // text on every input.
        char dir[] = "/tmp/fuzz_auth_input.XXXXXX";
        char own_pub[1024];
        int own_len = sizeof(own_pub);
        if (!key || !mkdtemp(dir) || auth_create_key_pair(dir, "phrase") != 0 ||
            auth_check_key((std::string(dir) + "/").c_str(), "phrase") != 1 ||
            auth_init("phrase", own_pub, &own_len) != 0)
            abort();
        std::filesystem::remove_all(dir);
    }
    ~Fixture()
    {
        EC_KEY_free(stock);
        free_evp_key(key);
        auth_release();
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    const uint8_t mode = data[0] % 4;
    // Exact-size copy so any read past the input is caught.
    std::vector<unsigned char> in(data + 1, data + size);
    const char *text = reinterpret_cast<const char *>(in.data());
    const int len = static_cast<int>(in.size());
    Fixture &f = fixture();
    unsigned char out[1200];

    switch (mode) {
    case 0: { // a public key as a peer sends it
        BIO *handle = nullptr;
        EVP_PKEY *key = gen_load_ecc_key_from_mem(text, len, &handle);
        // The add check and the registry must agree on what an SM2 key is.
        bool sm2 = auth_check_sm2_public_key(text, len) == 0;
        if (sm2 && !key)
            abort();
        if (key) {
            EVP_PKEY *enc = gen_evp_key_by_eckey(key);
            if (sm2 != (enc != nullptr))
                abort();
            const unsigned char secret[24] = {1, 2, 3};
            int out_len = sizeof(out);
            if (enc)
                gen_encrypt_info_by_pub_key(enc, out, &out_len, secret, sizeof(secret));
            free_evp_key(enc);
            const unsigned char digest[32] = {0};
            const unsigned char sig[8] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
            verify_none_with_ecdsa(key, digest, sizeof(digest), sig, sizeof(sig));
        }
        free_ecc_key_from_mem(key, handle);
        break;
    }
    case 1: { // a private key text, plain or protected
        free_evp_key(auth_read_private_key_from_mem(text, len, nullptr));
        free_evp_key(auth_read_private_key_from_mem(text, len, "phrase"));
        break;
    }
    case 2: { // SM2 ciphertext and ECDSA signature bytes
        int out_len = sizeof(out);
        gen_decrypt_info_by_pri_key(in.data(), len, out, &out_len);
        const unsigned char digest[32] = {7};
        int ours = verify_none_with_ecdsa(f.key, digest, sizeof(digest), in.data(), len);
        int stock = len > 0 && ECDSA_verify(0, digest, sizeof(digest), in.data(), len, f.stock) == 1 ? 0 : -1;
        if (ours != stock)
            abort();
        break;
    }
    case 3: { // AES ciphertext under a fixed key
        static const unsigned char key[24] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
        std::vector<unsigned char> plain(in.size());
        int plain_len = static_cast<int>(plain.size());
        if (plain_len > 0 && gen_aes_decrypt(in.data(), len, key, plain.data(), &plain_len) == 0 &&
            (plain_len < 0 || plain_len > len))
            abort();
        break;
    }
    }
    return 0;
}
