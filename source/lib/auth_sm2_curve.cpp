// SM2 curve arithmetic (y^2 = x^3 - 3x + b over p = 2^256 - 2^224 - 2^96 +
// 2^64 - 1, prime order n): Montgomery field arithmetic in 4 x 64-bit
// limbs, complete projective formulas (Renes, Costello, Batina 2016, a = -3)
// so that no input needs a special case, a fixed-base table for the
// generator and signed 4-bit windows for other points. OpenSSL keeps the
// parts that are not on the hot path: the nonce draw, the signature's DER
// and the arithmetic modulo n of a verification.
#include "auth_sm2_curve.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// The limb loops must become straight code: at -O2 GCC keeps them as loops
// with the carries in memory, three times slower.
#define VR_UNROLL4 _Pragma("GCC unroll 4")
#define VR_INLINE [[gnu::always_inline]] inline

// ------------------------------------------------------------------ field

// Little-endian limbs, Montgomery form (a * 2^256 mod p), always reduced.
struct Fe {
    u64 v[4];
};

constexpr u64 kP[4] = {0xffffffffffffffffULL, 0xffffffff00000000ULL, 0xffffffffffffffffULL,
                       0xfffffffeffffffffULL};
constexpr u64 kW0 = kP[1] + 1;
constexpr Fe kR2 = {{0x0000000200000003ULL, 0x00000002ffffffffULL, 0x0000000100000001ULL,
                     0x0000000400000002ULL}}; // 2^512 mod p
constexpr Fe kOne = {{0x0000000000000001ULL, 0x00000000ffffffffULL, 0x0000000000000000ULL,
                      0x0000000100000000ULL}}; // 1 in Montgomery form
constexpr Fe kB = {{0x90d230632bc0dd42ULL, 0x71cf379ae9b537abULL, 0x527981505ea51c3cULL,
                    0x240fe188ba20e2c8ULL}}; // b in Montgomery form
constexpr Fe kZero = {{0, 0, 0, 0}};

// Big-endian constants as the wire and OpenSSL carry them.
constexpr unsigned char kOrderBytes[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff, 0x72, 0x03, 0xdf, 0x6b, 0x21, 0xc6,
                                           0x05, 0x2b, 0x53, 0xbb, 0xf4, 0x09, 0x39, 0xd5, 0x41, 0x23};
constexpr unsigned char kGx[32] = {0x32, 0xc4, 0xae, 0x2c, 0x1f, 0x19, 0x81, 0x19, 0x5f, 0x99, 0x04,
                                   0x46, 0x6a, 0x39, 0xc9, 0x94, 0x8f, 0xe3, 0x0b, 0xbf, 0xf2, 0x66,
                                   0x0b, 0xe1, 0x71, 0x5a, 0x45, 0x89, 0x33, 0x4c, 0x74, 0xc7};
constexpr unsigned char kGy[32] = {0xbc, 0x37, 0x36, 0xa2, 0xf4, 0xf6, 0x77, 0x9c, 0x59, 0xbd, 0xce,
                                   0xe3, 0x6b, 0x69, 0x21, 0x53, 0xd0, 0xa9, 0x87, 0x7c, 0xc6, 0x2a,
                                   0x47, 0x40, 0x02, 0xdf, 0x32, 0xe5, 0x21, 0x39, 0xf0, 0xa0};
constexpr unsigned char kPMinus2[32] = {0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
                                        0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd};

VR_INLINE u64 adc(u64 a, u64 b, u64 &carry)
{
    u128 s = static_cast<u128>(a) + b + carry;
    carry = static_cast<u64>(s >> 64);
    return static_cast<u64>(s);
}

VR_INLINE u64 sbb(u64 a, u64 b, u64 &borrow)
{
    u128 d = static_cast<u128>(a) - b - borrow;
    borrow = static_cast<u64>(d >> 64) & 1;
    return static_cast<u64>(d);
}

// All ones when x is zero, else zero; no branch.
VR_INLINE u64 zero_mask(u64 x) { return ((x | (0 - x)) >> 63) - 1; }

// r = mask ? a : r, for mask all ones or zero.
VR_INLINE void fe_cmov(Fe &r, const Fe &a, u64 mask)
{
    VR_UNROLL4 for (int i = 0; i < 4; ++i)
        r.v[i] = (r.v[i] & ~mask) | (a.v[i] & mask);
}

// (hi:t) - p when that is not negative, else t; hi is 0 or 1, the value < 2p.
VR_INLINE void fe_reduce_once(Fe &r, const u64 t[4], u64 hi)
{
    u64 borrow = 0;
    Fe s;
    VR_UNROLL4 for (int i = 0; i < 4; ++i)
        s.v[i] = sbb(t[i], kP[i], borrow);
    u64 use_s = 0 - (hi | (borrow ^ 1));
    VR_UNROLL4 for (int i = 0; i < 4; ++i)
        r.v[i] = (s.v[i] & use_s) | (t[i] & ~use_s);
}

VR_INLINE void fe_add(Fe &r, const Fe &a, const Fe &b)
{
    u64 t[4];
    u64 carry = 0;
    VR_UNROLL4 for (int i = 0; i < 4; ++i)
        t[i] = adc(a.v[i], b.v[i], carry);
    fe_reduce_once(r, t, carry);
}

VR_INLINE void fe_sub(Fe &r, const Fe &a, const Fe &b)
{
    u64 t[4];
    u64 borrow = 0;
    VR_UNROLL4 for (int i = 0; i < 4; ++i)
        t[i] = sbb(a.v[i], b.v[i], borrow);
    u64 mask = 0 - borrow;
    u64 carry = 0;
    VR_UNROLL4 for (int i = 0; i < 4; ++i)
        r.v[i] = adc(t[i], kP[i] & mask, carry);
}

// Montgomery product a * b / 2^256 mod p. Since p = -1 mod 2^64, the
// reduction factor m of each round is the low limb itself, and low limb +
// m p is m (p + 1): the low limb's product folds into kW0 = p1 + 1.
void fe_mul(Fe &r, const Fe &a, const Fe &b)
{
    u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    VR_UNROLL4 for (int i = 0; i < 4; ++i) {
        const u64 bi = b.v[i];
        u128 c = static_cast<u128>(a.v[0]) * bi + t0;
        t0 = static_cast<u64>(c);
        c = static_cast<u128>(a.v[1]) * bi + t1 + static_cast<u64>(c >> 64);
        t1 = static_cast<u64>(c);
        c = static_cast<u128>(a.v[2]) * bi + t2 + static_cast<u64>(c >> 64);
        t2 = static_cast<u64>(c);
        c = static_cast<u128>(a.v[3]) * bi + t3 + static_cast<u64>(c >> 64);
        t3 = static_cast<u64>(c);
        c = static_cast<u128>(t4) + static_cast<u64>(c >> 64);
        t4 = static_cast<u64>(c);
        const u64 t5 = static_cast<u64>(c >> 64);

        const u64 m = t0;
        c = static_cast<u128>(m) * kW0 + t1;
        t0 = static_cast<u64>(c);
        c = static_cast<u128>(m) * kP[2] + t2 + static_cast<u64>(c >> 64);
        t1 = static_cast<u64>(c);
        c = static_cast<u128>(m) * kP[3] + t3 + static_cast<u64>(c >> 64);
        t2 = static_cast<u64>(c);
        c = static_cast<u128>(t4) + static_cast<u64>(c >> 64);
        t3 = static_cast<u64>(c);
        t4 = t5 + static_cast<u64>(c >> 64);
    }
    const u64 t[4] = {t0, t1, t2, t3};
    fe_reduce_once(r, t, t4);
}

// Montgomery square: the 512-bit square from 10 limb products, then four
// reduction rounds.
void fe_sqr(Fe &r, const Fe &a)
{
    const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
    u64 t[8];
    u128 c = static_cast<u128>(a0) * a1;
    t[1] = static_cast<u64>(c);
    c = static_cast<u128>(a0) * a2 + static_cast<u64>(c >> 64);
    t[2] = static_cast<u64>(c);
    c = static_cast<u128>(a0) * a3 + static_cast<u64>(c >> 64);
    t[3] = static_cast<u64>(c);
    t[4] = static_cast<u64>(c >> 64);
    c = static_cast<u128>(a1) * a2 + t[3];
    t[3] = static_cast<u64>(c);
    c = static_cast<u128>(a1) * a3 + t[4] + static_cast<u64>(c >> 64);
    t[4] = static_cast<u64>(c);
    t[5] = static_cast<u64>(c >> 64);
    c = static_cast<u128>(a2) * a3 + t[5];
    t[5] = static_cast<u64>(c);
    t[6] = static_cast<u64>(c >> 64);
    // Cross products count twice.
    t[7] = t[6] >> 63;
    t[6] = (t[6] << 1) | (t[5] >> 63);
    t[5] = (t[5] << 1) | (t[4] >> 63);
    t[4] = (t[4] << 1) | (t[3] >> 63);
    t[3] = (t[3] << 1) | (t[2] >> 63);
    t[2] = (t[2] << 1) | (t[1] >> 63);
    t[1] <<= 1;
    // Plus the squares on the diagonal.
    c = static_cast<u128>(a0) * a0;
    t[0] = static_cast<u64>(c);
    c = static_cast<u128>(t[1]) + static_cast<u64>(c >> 64);
    t[1] = static_cast<u64>(c);
    c = static_cast<u128>(a1) * a1 + t[2] + static_cast<u64>(c >> 64);
    t[2] = static_cast<u64>(c);
    c = static_cast<u128>(t[3]) + static_cast<u64>(c >> 64);
    t[3] = static_cast<u64>(c);
    c = static_cast<u128>(a2) * a2 + t[4] + static_cast<u64>(c >> 64);
    t[4] = static_cast<u64>(c);
    c = static_cast<u128>(t[5]) + static_cast<u64>(c >> 64);
    t[5] = static_cast<u64>(c);
    c = static_cast<u128>(a3) * a3 + t[6] + static_cast<u64>(c >> 64);
    t[6] = static_cast<u64>(c);
    t[7] += static_cast<u64>(c >> 64);
    // Reduction: each round clears the lowest limb (factor: the limb
    // itself) and carries into the limb above the previous round's.
    u64 carry = 0;
    VR_UNROLL4 for (int i = 0; i < 4; ++i) {
        const u64 m = t[i];
        c = static_cast<u128>(m) * kW0 + t[i + 1];
        t[i + 1] = static_cast<u64>(c);
        c = static_cast<u128>(m) * kP[2] + t[i + 2] + static_cast<u64>(c >> 64);
        t[i + 2] = static_cast<u64>(c);
        c = static_cast<u128>(m) * kP[3] + t[i + 3] + static_cast<u64>(c >> 64);
        t[i + 3] = static_cast<u64>(c);
        c = static_cast<u128>(t[i + 4]) + static_cast<u64>(c >> 64) + carry;
        t[i + 4] = static_cast<u64>(c);
        carry = static_cast<u64>(c >> 64);
    }
    fe_reduce_once(r, t + 4, carry);
}

u64 fe_is_zero(const Fe &a) { return zero_mask(a.v[0] | a.v[1] | a.v[2] | a.v[3]); }

u64 fe_equal(const Fe &a, const Fe &b)
{
    return zero_mask((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3]));
}

// Big-endian bytes below p into Montgomery form; false when not below p
// (a public value: the comparison may branch).
bool fe_from_bytes(Fe &r, const unsigned char b[32])
{
    Fe raw;
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | b[31 - 8 * i - 7 + j];
        raw.v[i] = w;
    }
    u64 borrow = 0;
    VR_UNROLL4 for (int i = 0; i < 4; ++i)
        (void)sbb(raw.v[i], kP[i], borrow);
    if (!borrow)
        return false;
    fe_mul(r, raw, kR2);
    return true;
}

void fe_to_bytes(unsigned char b[32], const Fe &a)
{
    static constexpr Fe raw_one = {{1, 0, 0, 0}};
    Fe raw;
    fe_mul(raw, a, raw_one);
    VR_UNROLL4 for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            b[31 - 8 * i - j] = static_cast<unsigned char>(raw.v[i] >> (8 * j));
}

// a^(p-2) = 1/a (0 for 0) by fixed 4-bit windows over the public exponent.
void fe_inv(Fe &r, const Fe &a)
{
    Fe tab[16];
    tab[0] = kOne;
    for (int i = 1; i < 16; ++i)
        fe_mul(tab[i], tab[i - 1], a);
    Fe acc = kOne;
    for (int i = 0; i < 32; ++i) {
        for (int half = 0; half < 2; ++half) {
            const unsigned nib = half == 0 ? kPMinus2[i] >> 4 : kPMinus2[i] & 15;
            if (i || half)
                for (int s = 0; s < 4; ++s)
                    fe_sqr(acc, acc);
            fe_mul(acc, acc, tab[nib]);
        }
    }
    r = acc;
    OPENSSL_cleanse(tab, sizeof(tab));
}

// ------------------------------------------------------------------ points

// Homogeneous projective (X : Y : Z), x = X/Z, y = Y/Z; infinity (0 : 1 : 0).
struct Pt {
    Fe x, y, z;
};

constexpr Pt kInfinity = {kZero, kOne, kZero};

// Complete addition: any two points, equal, opposite or at infinity alike.
void pt_add(Pt &out, const Pt &p, const Pt &q)
{
    Fe t0, t1, t2, t3, t4, x3, y3, z3;
    fe_mul(t0, p.x, q.x);
    fe_mul(t1, p.y, q.y);
    fe_mul(t2, p.z, q.z);
    fe_add(t3, p.x, p.y);
    fe_add(t4, q.x, q.y);
    fe_mul(t3, t3, t4);
    fe_add(t4, t0, t1);
    fe_sub(t3, t3, t4);
    fe_add(t4, p.y, p.z);
    fe_add(x3, q.y, q.z);
    fe_mul(t4, t4, x3);
    fe_add(x3, t1, t2);
    fe_sub(t4, t4, x3);
    fe_add(x3, p.x, p.z);
    fe_add(y3, q.x, q.z);
    fe_mul(x3, x3, y3);
    fe_add(y3, t0, t2);
    fe_sub(y3, x3, y3);
    fe_mul(z3, kB, t2);
    fe_sub(x3, y3, z3);
    fe_add(z3, x3, x3);
    fe_add(x3, x3, z3);
    fe_sub(z3, t1, x3);
    fe_add(x3, t1, x3);
    fe_mul(y3, kB, y3);
    fe_add(t1, t2, t2);
    fe_add(t2, t1, t2);
    fe_sub(y3, y3, t2);
    fe_sub(y3, y3, t0);
    fe_add(t1, y3, y3);
    fe_add(y3, t1, y3);
    fe_add(t1, t0, t0);
    fe_add(t0, t1, t0);
    fe_sub(t0, t0, t2);
    fe_mul(t1, t4, y3);
    fe_mul(t2, t0, y3);
    fe_mul(y3, x3, z3);
    fe_add(y3, y3, t2);
    fe_mul(x3, t3, x3);
    fe_sub(x3, x3, t1);
    fe_mul(z3, t4, z3);
    fe_mul(t1, t3, t0);
    fe_add(z3, z3, t1);
    out.x = x3;
    out.y = y3;
    out.z = z3;
}

// Complete doubling.
void pt_dbl(Pt &out, const Pt &p)
{
    Fe t0, t1, t2, t3, x3, y3, z3;
    fe_sqr(t0, p.x);
    fe_sqr(t1, p.y);
    fe_sqr(t2, p.z);
    fe_mul(t3, p.x, p.y);
    fe_add(t3, t3, t3);
    fe_mul(z3, p.x, p.z);
    fe_add(z3, z3, z3);
    fe_mul(y3, kB, t2);
    fe_sub(y3, y3, z3);
    fe_add(x3, y3, y3);
    fe_add(y3, x3, y3);
    fe_sub(x3, t1, y3);
    fe_add(y3, t1, y3);
    fe_mul(y3, x3, y3);
    fe_mul(x3, x3, t3);
    fe_add(t3, t2, t2);
    fe_add(t2, t2, t3);
    fe_mul(z3, kB, z3);
    fe_sub(z3, z3, t2);
    fe_sub(z3, z3, t0);
    fe_add(t3, z3, z3);
    fe_add(z3, z3, t3);
    fe_add(t3, t0, t0);
    fe_add(t0, t3, t0);
    fe_sub(t0, t0, t2);
    fe_mul(t0, t0, z3);
    fe_add(y3, y3, t0);
    fe_mul(t0, p.y, p.z);
    fe_add(t0, t0, t0);
    fe_mul(z3, t0, z3);
    fe_sub(x3, x3, z3);
    fe_mul(z3, t0, t1);
    fe_add(z3, z3, z3);
    fe_add(z3, z3, z3);
    out.x = x3;
    out.y = y3;
    out.z = z3;
}

void pt_cmov(Pt &r, const Pt &a, u64 mask)
{
    fe_cmov(r.x, a.x, mask);
    fe_cmov(r.y, a.y, mask);
    fe_cmov(r.z, a.z, mask);
}

void pt_neg_if(Pt &r, u64 mask)
{
    Fe ny;
    fe_sub(ny, kZero, r.y);
    fe_cmov(r.y, ny, mask);
}

// Jacobian (X, Y, Z): x = X/Z^2, y = Y/Z^3, infinity (1, 1, 0). Used for
// runs of doublings only, where it costs 3M + 5S against 11M + 2 products
// by b in projective form.
struct Jac {
    Fe x, y, z;
};

// dbl-2001-b for a = -3. Without exceptions here: Z = 0 stays 0 and the
// curve has no point of order two.
void jac_dbl(Jac &r, const Jac &p)
{
    Fe delta, gamma, beta, alpha, t, u, x3, y3, z3;
    fe_sqr(delta, p.z);
    fe_sqr(gamma, p.y);
    fe_mul(beta, p.x, gamma);
    fe_sub(t, p.x, delta);
    fe_add(u, p.x, delta);
    fe_mul(alpha, t, u);
    fe_add(t, alpha, alpha);
    fe_add(alpha, alpha, t); // 3 (X - delta)(X + delta)
    fe_sqr(x3, alpha);
    fe_add(t, beta, beta);
    fe_add(t, t, t); // 4 beta
    fe_add(u, t, t);
    fe_sub(x3, x3, u); // alpha^2 - 8 beta
    fe_add(z3, p.y, p.z);
    fe_sqr(z3, z3);
    fe_sub(z3, z3, gamma);
    fe_sub(z3, z3, delta); // (Y + Z)^2 - gamma - delta
    fe_sub(t, t, x3);
    fe_mul(y3, alpha, t);
    fe_sqr(u, gamma);
    fe_add(u, u, u);
    fe_add(u, u, u);
    fe_add(u, u, u);
    fe_sub(y3, y3, u); // alpha (4 beta - X3) - 8 gamma^2
    r.x = x3;
    r.y = y3;
    r.z = z3;
}

// (X : Y : Z) -> (X Z, Y Z^2, Z); infinity (Z = 0) becomes (1, 1, 0).
void pt_to_jac(Jac &r, const Pt &p)
{
    Fe z2;
    fe_sqr(z2, p.z);
    fe_mul(r.x, p.x, p.z);
    fe_mul(r.y, p.y, z2);
    r.z = p.z;
    const u64 inf = fe_is_zero(p.z);
    fe_cmov(r.x, kOne, inf);
    fe_cmov(r.y, kOne, inf);
}

// (X, Y, Z) -> (X Z : Y : Z^3); infinity (1, 1, 0) becomes (0 : 1 : 0).
void jac_to_pt(Pt &r, const Jac &p)
{
    Fe z2;
    fe_sqr(z2, p.z);
    fe_mul(r.x, p.x, p.z);
    r.y = p.y;
    fe_mul(r.z, z2, p.z);
}

// 16 P, through Jacobian form.
void pt_dbl4(Pt &r, const Pt &p)
{
    Jac j;
    pt_to_jac(j, p);
    for (int s = 0; s < 4; ++s)
        jac_dbl(j, j);
    jac_to_pt(r, j);
}

// Affine point on the curve from 0x04 || X || Y.
bool pt_from_bytes(Pt &r, const unsigned char *b)
{
    if (!b || b[0] != 0x04 || !fe_from_bytes(r.x, b + 1) || !fe_from_bytes(r.y, b + 33))
        return false;
    r.z = kOne;
    // y^2 = x^3 - 3x + b
    Fe lhs, rhs, t;
    fe_sqr(lhs, r.y);
    fe_sqr(rhs, r.x);
    fe_mul(rhs, rhs, r.x);
    fe_add(t, r.x, r.x);
    fe_add(t, t, r.x);
    fe_sub(rhs, rhs, t);
    fe_add(rhs, rhs, kB);
    return fe_equal(lhs, rhs) != 0;
}

// Affine coordinates of several points with one inversion; false when any
// is at infinity (its coordinates are then zero). Constant time.
template <size_t N> bool pt_to_affine(Fe (&x)[N], Fe (&y)[N], const Pt *const (&p)[N])
{
    Fe prefix[N];
    Fe acc = kOne;
    u64 any_inf = 0;
    for (size_t i = 0; i < N; ++i) {
        any_inf |= fe_is_zero(p[i]->z);
        prefix[i] = acc;
        fe_mul(acc, acc, p[i]->z);
    }
    Fe inv;
    fe_inv(inv, acc);
    for (size_t i = N; i-- > 0;) {
        Fe zi;
        fe_mul(zi, inv, prefix[i]);
        fe_mul(inv, inv, p[i]->z);
        fe_mul(x[i], p[i]->x, zi);
        fe_mul(y[i], p[i]->y, zi);
    }
    OPENSSL_cleanse(prefix, sizeof(prefix));
    OPENSSL_cleanse(&inv, sizeof(inv));
    return any_inf == 0;
}

void pt_to_bytes(unsigned char out[SM2C_POINT_LEN], const Fe &x, const Fe &y)
{
    out[0] = 0x04;
    fe_to_bytes(out + 1, x);
    fe_to_bytes(out + 33, y);
}

// ----------------------------------------------------------------- scalars

// Signed 4-bit digits d[0..64] in [-8, 8], k = sum d[i] 16^i, for any
// 256-bit k (big-endian). No branch on k.
constexpr int kDigits = 65;

void recode(signed char d[kDigits], const unsigned char k[32])
{
    int carry = 0;
    for (int i = 0; i < 64; ++i) {
        const int nib = (k[31 - i / 2] >> (4 * (i & 1))) & 15;
        int v = nib + carry;
        carry = (v + 7) >> 4;
        v -= carry << 4;
        d[i] = static_cast<signed char>(v);
    }
    d[64] = static_cast<signed char>(carry);
}

// Magnitude and sign mask of a digit, without branches.
inline void digit_split(int d, unsigned &mag, u64 &neg)
{
    const int s = d >> 31; // -1 when negative (arithmetic shift)
    mag = static_cast<unsigned>((d ^ s) - s);
    neg = 0 - static_cast<u64>(s & 1);
}

// ---------------------------------------------------- fixed-base table

// For window i, j * 16^i * G for j = 1..8, affine.
struct Affine {
    Fe x, y;
};
struct BaseTable {
    Affine t[kDigits][8];
};

const BaseTable &base_table()
{
    static const BaseTable *table = [] {
        auto *tb = new BaseTable;
        Pt g;
        g.z = kOne;
        fe_from_bytes(g.x, kGx);
        fe_from_bytes(g.y, kGy);
        // Temporaries of the build only (about 70 KiB).
        std::unique_ptr<Pt[]> proj_store(new Pt[kDigits * 8]);
        auto proj = reinterpret_cast<Pt(*)[8]>(proj_store.get());
        std::unique_ptr<Fe[]> prefix(new Fe[kDigits * 8]);
        Pt base = g;
        for (int i = 0; i < kDigits; ++i) {
            proj[i][0] = base;
            for (int j = 1; j < 8; ++j)
                pt_add(proj[i][j], proj[i][j - 1], base);
            for (int s = 0; s < 4; ++s)
                pt_dbl(base, base);
        }
        // One inversion for all: none of these multiples is at infinity.
        Fe acc = kOne;
        for (int k = 0; k < kDigits * 8; ++k) {
            prefix[k] = acc;
            fe_mul(acc, acc, proj[k / 8][k % 8].z);
        }
        Fe inv;
        fe_inv(inv, acc);
        for (int k = kDigits * 8; k-- > 0;) {
            const Pt &p = proj[k / 8][k % 8];
            Fe zi;
            fe_mul(zi, inv, prefix[k]);
            fe_mul(inv, inv, p.z);
            fe_mul(tb->t[k / 8][k % 8].x, p.x, zi);
            fe_mul(tb->t[k / 8][k % 8].y, p.y, zi);
        }
        return tb;
    }();
    return *table;
}

// d * 16^i * G for a digit of window i: in constant time (the whole row is
// read, the sign applied by mask) or, for public digits, directly.
void base_select(Pt &r, int window, int d, bool secret)
{
    const Affine *row = base_table().t[window];
    unsigned mag;
    u64 neg;
    digit_split(d, mag, neg);
    if (!secret) {
        if (mag == 0) {
            r = kInfinity;
            return;
        }
        r.x = row[mag - 1].x;
        r.y = row[mag - 1].y;
        r.z = kOne;
        pt_neg_if(r, neg);
        return;
    }
    r = kInfinity;
    for (unsigned j = 0; j < 8; ++j) {
        const u64 hit = zero_mask(static_cast<u64>(j + 1) ^ mag);
        fe_cmov(r.x, row[j].x, hit);
        fe_cmov(r.y, row[j].y, hit);
        fe_cmov(r.z, kOne, hit);
    }
    pt_neg_if(r, neg);
}

void mul_base(Pt &r, const signed char d[kDigits], bool secret)
{
    Pt acc = kInfinity;
    Pt t;
    for (int i = 0; i < kDigits; ++i) {
        if (!secret && d[i] == 0)
            continue;
        base_select(t, i, d[i], secret);
        pt_add(acc, acc, t);
    }
    r = acc;
    OPENSSL_cleanse(&t, sizeof(t));
}

// ------------------------------------------------- variable-base windows

// j * Q for j = 1..8.
void point_table(Pt tab[8], const Pt &q)
{
    tab[0] = q;
    pt_dbl(tab[1], q);
    for (int j = 2; j < 8; ++j)
        pt_add(tab[j], tab[j - 1], q);
}

void table_select(Pt &r, const Pt tab[8], int d, bool secret)
{
    unsigned mag;
    u64 neg;
    digit_split(d, mag, neg);
    if (!secret) {
        r = mag ? tab[mag - 1] : kInfinity;
        pt_neg_if(r, neg);
        return;
    }
    r = kInfinity;
    for (unsigned j = 0; j < 8; ++j)
        pt_cmov(r, tab[j], zero_mask(static_cast<u64>(j + 1) ^ mag));
    pt_neg_if(r, neg);
}

// acc = sum d[i] 16^i Q, most significant window first.
void mul_point(Pt &r, const Pt tab[8], const signed char d[kDigits], bool secret)
{
    Pt acc;
    Pt t;
    table_select(acc, tab, d[kDigits - 1], secret);
    for (int i = kDigits - 2; i >= 0; --i) {
        pt_dbl4(acc, acc);
        if (!secret && d[i] == 0)
            continue;
        table_select(t, tab, d[i], secret);
        pt_add(acc, acc, t);
    }
    r = acc;
    OPENSSL_cleanse(&t, sizeof(t));
}

// u1 G + u2 Q for public scalars (a verification's): variable time.
void mul2_public(Pt &r, const unsigned char u1[32], const unsigned char u2[32], const Pt &q)
{
    signed char d1[kDigits], d2[kDigits];
    recode(d1, u1);
    recode(d2, u2);
    Pt b, tab[8];
    mul_base(r, d1, false);
    point_table(tab, q);
    mul_point(b, tab, d2, false);
    pt_add(r, r, b);
}

// ----------------------------------------------------------------- helpers

struct BnFree {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct SigFree {
    void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

const BIGNUM *order_bn()
{
    static const BIGNUM *n = BN_bin2bn(kOrderBytes, sizeof(kOrderBytes), nullptr);
    return n;
}

const EVP_MD *sm3()
{
    static EVP_MD *m = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return m;
}

int fail()
{
    ERR_clear_error();
    return -1;
}

bool bn_to_32(const BIGNUM *b, unsigned char out[32]) { return BN_bn2binpad(b, out, 32) == 32; }

// DER length octets; returns their count.
size_t der_len(unsigned char *p, size_t len)
{
    if (len < 0x80) {
        p[0] = static_cast<unsigned char>(len);
        return 1;
    }
    if (len < 0x100) {
        p[0] = 0x81;
        p[1] = static_cast<unsigned char>(len);
        return 2;
    }
    p[0] = 0x82;
    p[1] = static_cast<unsigned char>(len >> 8);
    p[2] = static_cast<unsigned char>(len);
    return 3;
}

size_t der_len_size(size_t len) { return len < 0x80 ? 1 : len < 0x100 ? 2 : 3; }

// A non-negative INTEGER from 32 big-endian bytes (a public coordinate):
// leading zeros dropped, a zero byte added when the top bit is set.
struct DerInt {
    unsigned char b[33];
    size_t len;
};

DerInt der_int(const unsigned char v[32])
{
    size_t skip = 0;
    while (skip < 31 && v[skip] == 0)
        ++skip;
    DerInt r{};
    size_t pos = 0;
    if (v[skip] & 0x80)
        r.b[pos++] = 0;
    memcpy(r.b + pos, v + skip, 32 - skip);
    r.len = pos + 32 - skip;
    return r;
}

size_t der_tlv_size(size_t len) { return 1 + der_len_size(len) + len; }

unsigned char *der_put(unsigned char *p, unsigned char tag, const unsigned char *v, size_t len)
{
    *p++ = tag;
    p += der_len(p, len);
    memcpy(p, v, len);
    return p + len;
}

// Largest plaintext (DER lengths here take at most two octets).
constexpr size_t kEncryptMax = 16 * 1024;
// Draws before giving up on a key stream that is never non-zero (each is
// all zero with probability 2^-(8 * length)).
constexpr int kNonceAttempts = 8;

// SM3 key derivation (as X9.63 without shared info): SM3(x2 || y2 || 1),
// SM3(x2 || y2 || 2), ... truncated to len bytes.
bool sm3_kdf(EVP_MD_CTX *md, const unsigned char x2y2[64], unsigned char *out, size_t len)
{
    unsigned char block[32];
    bool ok = true;
    for (uint32_t counter = 1; ok && len > 0; ++counter) {
        const unsigned char ct[4] = {static_cast<unsigned char>(counter >> 24),
                                     static_cast<unsigned char>(counter >> 16),
                                     static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
        ok = EVP_DigestInit_ex(md, sm3(), nullptr) == 1 && EVP_DigestUpdate(md, x2y2, 64) == 1 &&
             EVP_DigestUpdate(md, ct, sizeof(ct)) == 1 && EVP_DigestFinal_ex(md, block, nullptr) == 1;
        const size_t n = len < sizeof(block) ? len : sizeof(block);
        memcpy(out, block, n);
        out += n;
        len -= n;
    }
    OPENSSL_cleanse(block, sizeof(block));
    return ok;
}

// A nonce k drawn as OpenSSL's SM2 encryption draws it (uniform in [0, n),
// zero refused), then C1 = k G and (x2, y2) = k Q, in constant time.
bool draw_nonce_and_points(const Pt tab[8], unsigned char x1[32], unsigned char y1[32], unsigned char x2y2[64])
{
    BnPtr kb(BN_secure_new());
    unsigned char k[32];
    const bool drawn = kb && BN_priv_rand_range(kb.get(), order_bn()) && !BN_is_zero(kb.get()) &&
                       bn_to_32(kb.get(), k);
    kb.reset();
    if (!drawn) {
        OPENSSL_cleanse(k, sizeof(k));
        return false;
    }
    signed char d[kDigits];
    recode(d, k);
    OPENSSL_cleanse(k, sizeof(k));
    Pt c1, kq;
    mul_base(c1, d, true);
    mul_point(kq, tab, d, true);
    OPENSSL_cleanse(d, sizeof(d));
    Fe x[2], y[2];
    const Pt *const pts[2] = {&c1, &kq};
    const bool finite = pt_to_affine(x, y, pts); // always, for k in [1, n)
    fe_to_bytes(x1, x[0]);
    fe_to_bytes(y1, y[0]);
    fe_to_bytes(x2y2, x[1]);
    fe_to_bytes(x2y2 + 32, y[1]);
    OPENSSL_cleanse(&kq, sizeof(kq));
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
    return finite;
}

} // namespace

// ---------------------------------------------------------------- exported

extern "C" int sm2c_point_of_key(EVP_PKEY *key, unsigned char out[SM2C_POINT_LEN])
{
    char group[16] = {0};
    size_t len = 0;
    if (!key || !out ||
        !EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) ||
        strcmp(group, "SM2") != 0 ||
        !EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out, SM2C_POINT_LEN, &len) ||
        len != SM2C_POINT_LEN || out[0] != 0x04)
        return fail();
    return 0;
}

extern "C" int sm2c_mul(const unsigned char *point, const unsigned char k[SM2C_SCALAR_LEN],
                        unsigned char out[SM2C_POINT_LEN])
{
    if (!k || !out)
        return -1;
    signed char d[kDigits];
    recode(d, k);
    Pt r;
    if (!point) {
        mul_base(r, d, true);
    } else {
        Pt q;
        if (!pt_from_bytes(q, point))
            return -1;
        Pt tab[8];
        point_table(tab, q);
        mul_point(r, tab, d, true);
        OPENSSL_cleanse(tab, sizeof(tab));
    }
    OPENSSL_cleanse(d, sizeof(d));
    Fe x[1], y[1];
    const Pt *const pts[1] = {&r};
    if (!pt_to_affine(x, y, pts))
        return -1;
    pt_to_bytes(out, x[0], y[0]);
    return 0;
}

extern "C" int sm2c_mul2_public(const unsigned char u1[SM2C_SCALAR_LEN], const unsigned char u2[SM2C_SCALAR_LEN],
                                const unsigned char point[SM2C_POINT_LEN], unsigned char out[SM2C_POINT_LEN])
{
    Pt q;
    if (!u1 || !u2 || !out || !pt_from_bytes(q, point))
        return -1;
    Pt a;
    mul2_public(a, u1, u2, q);
    Fe x[1], y[1];
    const Pt *const pts[1] = {&a};
    if (!pt_to_affine(x, y, pts))
        return -1;
    pt_to_bytes(out, x[0], y[0]);
    return 0;
}

extern "C" int sm2c_ecdsa_verify(const unsigned char pub[SM2C_POINT_LEN], const unsigned char *data, int len,
                                 const unsigned char *sig, int sig_len)
{
    Pt q;
    if (!data || len <= 0 || !sig || sig_len <= 0 || !pt_from_bytes(q, pub))
        return -1;
    // The signature as OpenSSL takes it: DER that encodes back to the same
    // bytes, nothing after it, 0 < r, s < n.
    const unsigned char *p = sig;
    std::unique_ptr<ECDSA_SIG, SigFree> s(d2i_ECDSA_SIG(nullptr, &p, sig_len));
    if (!s)
        return fail();
    unsigned char *der = nullptr;
    int der_len_out = i2d_ECDSA_SIG(s.get(), &der);
    bool canonical = der_len_out == sig_len && memcmp(der, sig, static_cast<size_t>(sig_len)) == 0;
    OPENSSL_free(der);
    if (!canonical)
        return fail();
    const BIGNUM *r = ECDSA_SIG_get0_r(s.get());
    const BIGNUM *sv = ECDSA_SIG_get0_s(s.get());
    const BIGNUM *n = order_bn();
    if (!n || BN_is_zero(r) || BN_is_negative(r) || BN_ucmp(r, n) >= 0 || BN_is_zero(sv) ||
        BN_is_negative(sv) || BN_ucmp(sv, n) >= 0)
        return -1;

    // u1 = e / s, u2 = r / s modulo n; e is the leftmost 256 bits of data.
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    BnPtr e(BN_bin2bn(data, len > 32 ? 32 : len, nullptr));
    BnPtr w(BN_new()), u1(BN_new()), u2(BN_new());
    unsigned char u1b[32], u2b[32], rb[32];
    if (!ctx || !e || !w || !u1 || !u2 || !BN_mod_inverse(w.get(), sv, n, ctx.get()) ||
        !BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx.get()) ||
        !BN_mod_mul(u2.get(), r, w.get(), n, ctx.get()) || !bn_to_32(u1.get(), u1b) || !bn_to_32(u2.get(), u2b) ||
        !bn_to_32(r, rb))
        return fail();

    Pt a;
    mul2_public(a, u1b, u2b, q);
    if (fe_is_zero(a.z))
        return -1;
    // x(R) mod n == r, without an inversion: X == r Z, or X == (r + n) Z
    // when r + n is still below p.
    Fe rf, rz;
    if (!fe_from_bytes(rf, rb))
        return -1;
    fe_mul(rz, rf, a.z);
    if (fe_equal(rz, a.x))
        return 0;
    BnPtr rn(BN_new());
    unsigned char rnb[32];
    if (!rn || !BN_add(rn.get(), r, n))
        return fail();
    if (BN_num_bytes(rn.get()) > 32 || !bn_to_32(rn.get(), rnb) || !fe_from_bytes(rf, rnb))
        return -1; // r + n is not below p: no second candidate
    fe_mul(rz, rf, a.z);
    return fe_equal(rz, a.x) ? 0 : -1;
}

extern "C" int sm2c_encrypt(const unsigned char pub[SM2C_POINT_LEN], const unsigned char *in, size_t in_len,
                            unsigned char *out, int *out_len)
{
    Pt q;
    if (!in || in_len == 0 || in_len > kEncryptMax || !out || !out_len || *out_len <= 0 || !sm3() ||
        !order_bn() || !pt_from_bytes(q, pub))
        return -1;
    Pt tab[8];
    point_table(tab, q);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    std::vector<unsigned char> mask(in_len);
    if (!md)
        return fail();

    // A nonce whose key stream is all zero would leave the plaintext in
    // clear; the receiver refuses such a ciphertext and OpenSSL draws again.
    unsigned char x1[32], y1[32], x2y2[64];
    bool ok = false;
    for (int attempt = 0; attempt < kNonceAttempts && !ok; ++attempt) {
        if (!draw_nonce_and_points(tab, x1, y1, x2y2))
            break;
        ok = sm3_kdf(md.get(), x2y2, mask.data(), in_len);
        if (!ok)
            break;
        u64 any = 0;
        for (unsigned char b : mask)
            any |= b;
        ok = zero_mask(any) == 0;
    }
    OPENSSL_cleanse(tab, sizeof(tab));
    if (!ok) {
        OPENSSL_cleanse(x2y2, sizeof(x2y2));
        OPENSSL_cleanse(mask.data(), mask.size());
        return fail();
    }

    // DER: SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }.
    unsigned char c3[32];
    const DerInt ix = der_int(x1);
    const DerInt iy = der_int(y1);
    const size_t body =
        der_tlv_size(ix.len) + der_tlv_size(iy.len) + der_tlv_size(sizeof(c3)) + der_tlv_size(in_len);
    const size_t total = 1 + der_len_size(body) + body;
    int rc = -1;
    if (total > static_cast<size_t>(*out_len)) {
        *out_len = static_cast<int>(total);
    } else if (EVP_DigestInit_ex(md.get(), sm3(), nullptr) != 1 || EVP_DigestUpdate(md.get(), x2y2, 32) != 1 ||
               EVP_DigestUpdate(md.get(), in, in_len) != 1 || EVP_DigestUpdate(md.get(), x2y2 + 32, 32) != 1 ||
               EVP_DigestFinal_ex(md.get(), c3, nullptr) != 1) {
        rc = fail();
    } else {
        unsigned char *w = out;
        *w++ = 0x30;
        w += der_len(w, body);
        w = der_put(w, 0x02, ix.b, ix.len);
        w = der_put(w, 0x02, iy.b, iy.len);
        w = der_put(w, 0x04, c3, sizeof(c3));
        *w++ = 0x04;
        w += der_len(w, in_len);
        for (size_t i = 0; i < in_len; ++i)
            w[i] = static_cast<unsigned char>(in[i] ^ mask[i]);
        *out_len = static_cast<int>(total);
        rc = 0;
    }
    OPENSSL_cleanse(x2y2, sizeof(x2y2));
    OPENSSL_cleanse(mask.data(), mask.size());
    return rc;
}
