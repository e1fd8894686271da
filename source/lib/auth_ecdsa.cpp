// The only place that uses the deprecated EC_KEY interface: plain ECDSA
// with a caller-prepared digest on keys that OpenSSL 3 types as SM2.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "auth_ecdsa.h"

#include "auth_sm2_curve.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>
#include <vector>

namespace {

struct EcKeyFree {
    void operator()(EC_KEY *k) const { EC_KEY_free(k); }
};
struct EcGroupFree {
    void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct EcPointFree {
    void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
struct BnClearFree {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using EcKeyPtr = std::unique_ptr<EC_KEY, EcKeyFree>;

// Builds a stand-alone EC_KEY from the group and points of an EVP key, so
// the signature primitive is plain ECDSA whatever type the key carries.
EcKeyPtr rebuild_ec_key(EVP_PKEY *key, bool with_private)
{
    if (!key)
        return nullptr;
    char group_name[80] = {0};
    size_t name_len = 0;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group_name, sizeof(group_name),
                                        &name_len))
        return nullptr;
    int nid = OBJ_txt2nid(group_name);
    if (nid == NID_undef)
        nid = EC_curve_nist2nid(group_name);
    if (nid == NID_undef)
        return nullptr;
    std::unique_ptr<EC_GROUP, EcGroupFree> group(EC_GROUP_new_by_curve_name(nid));
    EcKeyPtr ec(EC_KEY_new());
    if (!group || !ec || !EC_KEY_set_group(ec.get(), group.get()))
        return nullptr;

    size_t pub_len = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &pub_len) || pub_len == 0)
        return nullptr;
    std::vector<unsigned char> pub(pub_len);
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &pub_len))
        return nullptr;
    std::unique_ptr<EC_POINT, EcPointFree> point(EC_POINT_new(group.get()));
    if (!point || !EC_POINT_oct2point(group.get(), point.get(), pub.data(), pub_len, nullptr) ||
        !EC_KEY_set_public_key(ec.get(), point.get()))
        return nullptr;

    if (with_private) {
        std::unique_ptr<BIGNUM, BnClearFree> priv(BN_secure_new());
        BIGNUM *p = priv.get();
        if (!p || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &p) ||
            !EC_KEY_set_private_key(ec.get(), p))
            return nullptr;
    }
    return ec;
}

} // namespace

extern "C" int auth_ecdsa_sign_raw(EVP_PKEY *pri, const unsigned char *data, int len, unsigned char *sig,
                                   int *sig_len)
{
    if (!pri || !data || len <= 0 || !sig || !sig_len || *sig_len <= 0)
        return -1;
    EcKeyPtr ec = rebuild_ec_key(pri, true);
    if (!ec || *sig_len < ECDSA_size(ec.get())) {
        ERR_clear_error();
        return -1;
    }
    unsigned int out_len = 0;
    if (ECDSA_sign(0, data, len, sig, &out_len, ec.get()) != 1) {
        ERR_clear_error();
        return -1;
    }
    *sig_len = static_cast<int>(out_len);
    return 0;
}

extern "C" int auth_ecdsa_verify_raw(EVP_PKEY *key, const unsigned char *data, int len, const unsigned char *sig,
                                     int sig_len)
{
    if (!key || !data || len <= 0 || !sig || sig_len <= 0)
        return -1;
    // Device keys are on the SM2 curve, where OpenSSL has only its generic
    // arithmetic: the curve's own code gives the same answers much faster.
    unsigned char point[SM2C_POINT_LEN];
    if (sm2c_point_of_key(key, point) == 0)
        return sm2c_ecdsa_verify(point, data, len, sig, sig_len) == 0 ? 0 : -1;
    EcKeyPtr ec = rebuild_ec_key(key, false);
    // ECDSA_verify answers 1 valid, 0 invalid, -1 malformed or error.
    int rc = ec ? ECDSA_verify(0, data, len, sig, sig_len, ec.get()) : -1;
    ERR_clear_error();
    return rc == 1 ? 0 : -1;
}
