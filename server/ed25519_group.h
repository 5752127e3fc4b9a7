// The Ed25519 group: points of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 over
// GF(2^255 - 19), held in extended coordinates (X:Y:Z:T) with x = X/Z, y = Y/Z, xy = T/Z.
// Shared by the signature code and by the X25519 base-point multiplication.
//
// The curve constants and the tables of multiples of the base point are computed once, on
// first use, from the curve's definition (d = -121665/121666, base point y = 4/5 with x
// even), so no constant here is typed in by hand. Fixed-base multiplication selects table
// entries by scanning with masks: constant time.
#pragma once

#include "server/curve25519_field.h"

#include <cstdint>

namespace pairing_detail {

struct ge_p3 {  // extended
    fe X, Y, Z, T;
};
struct ge_p2 {  // projective
    fe X, Y, Z;
};
struct ge_p1p1 {  // completed: ((X:Z), (Y:T)); possibly uncarried, read only by products
    fe X, Y, Z, T;
};
struct ge_niels {  // affine, for additions: y + x, y - x, 2dxy
    fe yplusx, yminusx, xy2d;
};
struct ge_cached {  // projective, for additions: Y + X, Y - X, Z, 2dT
    fe YplusX, YminusX, Z, T2d;
};

struct curve_constants {
    fe d, d2, sqrtm1;
};

inline fe fe_pow(const fe& base, const uint8_t exponent_le[32]) {
    fe r = F::one();
    for (int bit = 255; bit >= 0; --bit) {
        r = F::sq(r);
        if ((exponent_le[bit / 8] >> (bit % 8)) & 1) r = F::mul(r, base);
    }
    return r;
}

inline curve_constants make_constants() {
    curve_constants c;
    c.d = F::neg(F::mul(F::from_int(121665), F::invert(F::from_int(121666))));
    c.d2 = F::add(c.d, c.d);
    // sqrt(-1) = 2^((p - 1) / 4), the exponent being 2^253 - 5.
    uint8_t e[32] = {};
    for (auto& b : e)
        b = 0xff;
    e[0] = 0xfb;
    e[31] = 0x1f;
    c.sqrtm1 = fe_pow(F::from_int(2), e);
    return c;
}

// Computed on first use; thread-safe.
const curve_constants& curve();

inline ge_p3 ge_identity() {
    return {F::zero(), F::one(), F::one(), F::zero()};
}

inline ge_p2 to_p2(const ge_p1p1& p) {
    return {F::mul(p.X, p.T), F::mul(p.Y, p.Z), F::mul(p.Z, p.T)};
}
inline ge_p3 to_p3(const ge_p1p1& p) {
    return {F::mul(p.X, p.T), F::mul(p.Y, p.Z), F::mul(p.Z, p.T), F::mul(p.X, p.Y)};
}
inline ge_p2 to_p2(const ge_p3& p) {
    return {p.X, p.Y, p.Z};
}
inline ge_cached to_cached(const ge_p3& p) {
    return {F::add(p.Y, p.X), F::sub(p.Y, p.X), p.Z, F::mul(p.T, curve().d2)};
}

// 2P, with a = -1 (the negated completed form is the same projective point).
inline ge_p1p1 dbl(const ge_p2& p) {
    ge_p1p1 r;
    const fe xx = F::sq(p.X);
    const fe yy = F::sq(p.Y);
    const fe zz2 = F::add(F::sq(p.Z), F::sq(p.Z));
    const fe s = F::sq(F::add_uncarried(p.X, p.Y));
    r.Y = F::add(yy, xx);
    r.Z = F::sub(yy, xx);
    r.X = F::sub_uncarried(s, r.Y);
    r.T = F::sub_uncarried(zz2, r.Z);
    return r;
}
inline ge_p1p1 dbl(const ge_p3& p) {
    return dbl(to_p2(p));
}

// P + Q and P - Q for Q in cached form; `minus` swaps the roles of Y + X and Y - X.
inline ge_p1p1 add_cached(const ge_p3& p, const ge_cached& q, bool minus) {
    ge_p1p1 r;
    const fe a = F::mul(F::add_uncarried(p.Y, p.X), minus ? q.YminusX : q.YplusX);
    const fe b = F::mul(F::sub_uncarried(p.Y, p.X), minus ? q.YplusX : q.YminusX);
    const fe c = F::mul(q.T2d, p.T);
    const fe zz = F::mul(p.Z, q.Z);
    const fe d = F::add(zz, zz);
    r.X = F::sub_uncarried(a, b);
    r.Y = F::add_uncarried(a, b);
    r.Z = minus ? F::sub_uncarried(d, c) : F::add_uncarried(d, c);
    r.T = minus ? F::add_uncarried(d, c) : F::sub_uncarried(d, c);
    return r;
}

inline ge_p1p1 add_niels(const ge_p3& p, const ge_niels& q, bool minus) {
    ge_p1p1 r;
    const fe a = F::mul(F::add_uncarried(p.Y, p.X), minus ? q.yminusx : q.yplusx);
    const fe b = F::mul(F::sub_uncarried(p.Y, p.X), minus ? q.yplusx : q.yminusx);
    const fe c = F::mul(q.xy2d, p.T);
    const fe d = F::add(p.Z, p.Z);
    r.X = F::sub_uncarried(a, b);
    r.Y = F::add_uncarried(a, b);
    r.Z = minus ? F::sub_uncarried(d, c) : F::add_uncarried(d, c);
    r.T = minus ? F::add_uncarried(d, c) : F::sub_uncarried(d, c);
    return r;
}

inline ge_p3 add(const ge_p3& p, const ge_p3& q) {
    return to_p3(add_cached(p, to_cached(q), false));
}

// The 32-byte encoding: y, with the sign of x in the top bit.
inline void ge_to_bytes(uint8_t out[32], const fe& X, const fe& Y, const fe& Z) {
    const fe zi = F::invert(Z);
    const fe x = F::mul(X, zi);
    const fe y = F::mul(Y, zi);
    F::to_bytes(out, y);
    out[31] ^= static_cast<uint8_t>(F::is_negative(x) << 7);
}

// Decodes an encoded point; false when it is not on the curve (RFC 8032 section 5.1.3).
inline bool ge_from_bytes(ge_p3* p, const uint8_t s[32]) {
    const fe y = F::from_bytes(s);
    const fe yy = F::sq(y);
    const fe u = F::sub(yy, F::one());
    const fe v = F::add(F::mul(yy, curve().d), F::one());
    // x = u v^3 (u v^7)^((p - 5) / 8)
    const fe v3 = F::mul(F::sq(v), v);
    const fe uv7 = F::mul(F::mul(F::sq(v3), v), u);
    fe x = F::mul(F::mul(F::pow22523(uv7), v3), u);
    const fe vxx = F::mul(F::sq(x), v);
    if (!F::is_zero(F::sub(vxx, u))) {
        if (!F::is_zero(F::add(vxx, u))) return false;
        x = F::mul(x, curve().sqrtm1);
    }
    const bool sign = s[31] >> 7;
    if (F::is_zero(x) && sign) return false;
    if (F::is_negative(x) != sign) x = F::neg(x);
    *p = {x, y, F::one(), F::mul(x, y)};
    return true;
}

inline ge_niels to_niels_affine(const fe& x, const fe& y) {
    return {F::add(y, x), F::sub(y, x), F::mul(F::mul(x, y), curve().d2)};
}

inline ge_p3 make_base_point() {
    uint8_t s[32] = {};
    F::to_bytes(s, F::mul(F::from_int(4), F::invert(F::from_int(5))));
    ge_p3 b;
    ge_from_bytes(&b, s);
    return b;
}

// The affine forms of n (at most 256) points, with one inversion for all denominators
// (prefix products).
inline void to_niels_affine_batch(ge_niels* out, const ge_p3* points, int n) {
    fe prefix[256];
    fe acc = F::one();
    for (int i = 0; i < n; ++i) {
        prefix[i] = acc;
        acc = F::mul(acc, points[i].Z);
    }
    fe inv = F::invert(acc);
    for (int i = n - 1; i >= 0; --i) {
        const fe zi = F::mul(inv, prefix[i]);
        inv = F::mul(inv, points[i].Z);
        out[i] = to_niels_affine(F::mul(points[i].X, zi), F::mul(points[i].Y, zi));
    }
}

// base_table[i][j] = (j + 1) * 256^i * B, affine, for the radix-16 fixed-base method.
struct base_table_t {
    ge_niels entry[32][8];
};

inline base_table_t make_base_table() {
    ge_p3 points[32][8];
    ge_p3 row = make_base_point();
    for (int i = 0; i < 32; ++i) {
        points[i][0] = row;
        for (int j = 1; j < 8; ++j)
            points[i][j] = add(points[i][j - 1], row);
        for (int k = 0; k < 8; ++k)
            row = to_p3(dbl(row));
    }
    base_table_t t;
    to_niels_affine_batch(&t.entry[0][0], &points[0][0], 256);
    return t;
}

// Odd multiples B, 3B, ..., 127B for the variable-time double multiplication: the base point's
// digits are width-8 non-adjacent, so about one addition in nine doublings instead of one in six.
struct odd_table_t {
    static constexpr int kWidth = 8;
    ge_niels entry[1 << (kWidth - 2)];
};

inline odd_table_t make_odd_base_table() {
    constexpr int n = 1 << (odd_table_t::kWidth - 2);
    const ge_p3 b = make_base_point();
    const ge_p3 b2 = to_p3(dbl(b));
    ge_p3 points[n];
    points[0] = b;
    for (int i = 1; i < n; ++i)
        points[i] = add(points[i - 1], b2);
    odd_table_t t;
    to_niels_affine_batch(t.entry, points, n);
    return t;
}

// a * B for a 32-byte little-endian scalar below 2^255; constant time.
ge_p3 scalar_mult_base(const uint8_t a[32]);

// a * P + b * B for public scalars below 2^256 (variable time: only for public data).
ge_p3 double_scalar_mult_vartime(const uint8_t a[32], const ge_p3& p, const uint8_t b[32]);

// a * P for a public scalar (variable time).
ge_p3 scalar_mult_vartime(const uint8_t a[32], const ge_p3& p);

inline bool ge_is_identity(const ge_p3& p) {
    // x = 0 and y = 1: X = 0 and Y = Z.
    return F::is_zero(p.X) && F::is_zero(F::sub(p.Y, p.Z));
}

}  // namespace pairing_detail
