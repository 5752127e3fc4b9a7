// The plain kernels (one template per measure, instantiated for the 13 sizes so every loop
// has constant bounds) and the table's fill.
#include "codec/util/krv_distortion.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/util/krv_cpu.h"

namespace ns_util {
namespace {

// The product is formed in ptrdiff_t, so a large stride cannot overflow 32 bits and a negative one
// walks upwards in memory.
inline const uint8_t* row(const uint8_t* p, int32_t stride, int y) {
    return p + static_cast<ptrdiff_t>(y) * stride;
}
// Pointer arithmetic on int16_t scales by the sample size, which is why these strides count
// samples and not bytes.
inline const int16_t* row(const int16_t* p, int32_t stride, int y) {
    return p + static_cast<ptrdiff_t>(y) * stride;
}

template <int W, int H>
int32_t sad_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // The largest size cannot overflow: 64 * 64 * 255 = 1044480.
    int32_t sum = 0;
    for (int y = 0; y < H; ++y) {
        const uint8_t* ra = row(a, as, y);
        const uint8_t* rb = row(b, bs, y);
        for (int x = 0; x < W; ++x)
            sum += std::abs(ra[x] - rb[x]);
    }
    return sum;
}

template <int W, int H>
void sad_x4_plain(const uint8_t* cur, int32_t cs, const uint8_t* ref, int32_t rs, int32_t* out) {
    // The result order up, down, left, right is part of the entry's contract, and the SIMD forms
    // write the same slots. Only the reference moves; the current block is read at the same place
    // four times.
    out[0] = sad_plain<W, H>(cur, cs, ref - rs, rs);
    out[1] = sad_plain<W, H>(cur, cs, ref + rs, rs);
    out[2] = sad_plain<W, H>(cur, cs, ref - 1, rs);
    out[3] = sad_plain<W, H>(cur, cs, ref + 1, rs);
}

// Unnormalised Hadamard of N = 4 or 8 values in place (butterflies of sums and differences).
template <int N>
inline void hadamard(int32_t* v, int step) {
    // Each pass doubles the distance between the paired values: 1, 2 and, for N = 8, 4. Example
    // for N = 4: 1, 2, 3, 4 becomes 3, -1, 7, -1 after the first pass and 10, -2, -4, 0 after the
    // second. With step 1 the values are a row of the tile, with step N a column.
    for (int half = 1; half < N; half *= 2)
        for (int i = 0; i < N; i += 2 * half)
            for (int j = i; j < i + half; ++j) {
                // Both results are taken before either is stored, because the second needs the old
                // value of the first slot.
                const int32_t s = v[j * step] + v[(j + half) * step];
                const int32_t d = v[j * step] - v[(j + half) * step];
                v[j * step] = s;
                v[(j + half) * step] = d;
            }
}

// Sum of |coefficients| of the N×N Hadamard transform of one tile of differences.
template <int N>
int32_t hadamard_abs_sum(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Differences lie in -255 to 255, and a coefficient of the 8x8 transform is at most 64 * 255 =
    // 16320 in size, so int32_t leaves ample room. The tile is transformed in place, rows first
    // and then columns. The order of the two directions does not change the sum, which lets the
    // SIMD forms start with the columns.
    int32_t d[N * N];
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
            d[y * N + x] = row(a, as, y)[x] - row(b, bs, y)[x];
    for (int y = 0; y < N; ++y)
        hadamard<N>(d + y * N, 1);
    for (int x = 0; x < N; ++x)
        hadamard<N>(d + x, N);
    int32_t sum = 0;
    for (int32_t c : d)
        sum += std::abs(c);
    return sum;
}

// Every coefficient of one tile has the same parity, so halving per tile or per block is
// the same; halving per tile keeps the form of the SIMD kernels.
template <int W, int H>
int32_t satd_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Larger blocks are the plain sum of their 4x4 tiles. Example: a tile whose differences are
    // all 1 has one non-zero coefficient, 16, and adds 8.
    int32_t sum = 0;
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 4)
            sum += hadamard_abs_sum<4>(row(a, as, y) + x, as, row(b, bs, y) + x, bs) >> 1;
    return sum;
}

// Rounded per 8x8 tile, before the tiles are added.
template <int W, int H>
int32_t sa8d_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Example: an 8x8 tile whose differences are all 1 has the single coefficient 64 and adds (64
    // + 2) >> 2 = 16. A SIMD form handling several tiles at once has to keep their sums apart
    // until this rounding, or its result could differ from this one.
    int32_t sum = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
            sum += (hadamard_abs_sum<8>(row(a, as, y) + x, as, row(b, bs, y) + x, bs) + 2) >> 2;
    return sum;
}

template <int W, int H>
int32_t ssd_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // A signed sum is enough for 8-bit samples: 64 * 64 * 255 * 255 = 266342400 stays below 2^31.
    int32_t sum = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int32_t d = row(a, as, y)[x] - row(b, bs, y)[x];
            sum += d * d;
        }
    return sum;
}

// Squares of 16-bit differences can reach 2^32: summed modulo 2^32 so that what the caller
// promised (a sum that fits) gives the exact value and nothing else is undefined.
template <int W, int H>
int32_t ssd16_plain(const int16_t* a, int32_t as, const int16_t* b, int32_t bs) {
    uint32_t sum = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The subtraction is done in 32-bit signed arithmetic, where two 16-bit samples cannot
            // overflow, and only then made unsigned. The square comes out right for negative
            // differences too: -3 becomes 2^32 - 3, whose square modulo 2^32 is 9.
            const auto d = static_cast<uint32_t>(int32_t{row(a, as, y)[x]} - row(b, bs, y)[x]);
            sum += d * d;
        }
    return static_cast<int32_t>(sum);
}

template <int W, int H>
int32_t sqsum16_plain(const int16_t* p, int32_t stride) {
    uint32_t sum = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Widened with its sign before the conversion, so that a negative sample squares to
            // the right value modulo 2^32, as in ssd16_plain.
            const auto v = static_cast<uint32_t>(int32_t{row(p, stride, y)[x]});
            sum += v * v;
        }
    return static_cast<int32_t>(sum);
}

template <int W, int H>
int32_t same_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Compares W bytes of each row, so whatever lies between the rows has no effect on the answer.
    // The first unequal row ends the search.
    for (int y = 0; y < H; ++y)
        if (std::memcmp(row(a, as, y), row(b, bs, y), W) != 0) return 0;
    return 1;
}

// From the first row where one half differs on, only the other half is still looked at.
template <int Half, int H>
int32_t diff_halves_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    for (int y = 0; y < H; ++y) {
        const uint8_t* ra = row(a, as, y);
        const uint8_t* rb = row(b, bs, y);
        // Both halves are tested in the same row before anything is decided, since a row in which
        // both differ already gives the final answer 3.
        const bool left = std::memcmp(ra, rb, Half) != 0;
        const bool right = std::memcmp(ra + Half, rb + Half, Half) != 0;
        if (!left && !right) continue;
        if (left && right) return 3;
        // The offset of the half that has been equal so far. Example: if row 2 differs on the left
        // only, rows 3 onwards are compared at offset Half; a difference there gives 3, none gives
        // 1.
        const int other = left ? Half : 0;
        for (int z = y + 1; z < H; ++z)
            if (std::memcmp(row(a, as, z) + other, row(b, bs, z) + other, Half) != 0) return 3;
        return left ? 1 : 2;
    }
    return 0;
}

}  // namespace

// Wraps each template instance in a function with external linkage and a name built from its size,
// because the templates themselves are local to this unit. These names have to match what
// KRV_DECLARE_PLAIN declares in the header.
#define KRV_DEFINE_PLAIN(W, H)                                                                                \
    int32_t krv_sad_##W##x##H##_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {           \
        return sad_plain<W, H>(a, as, b, bs);                                                                 \
    }                                                                                                         \
    void krv_sad_x4_##W##x##H##_plain(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs, int32_t* o) { \
        sad_x4_plain<W, H>(c, cs, r, rs, o);                                                                  \
    }                                                                                                         \
    int32_t krv_satd_##W##x##H##_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {          \
        return satd_plain<W, H>(a, as, b, bs);                                                                \
    }                                                                                                         \
    int32_t krv_ssd_##W##x##H##_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {           \
        return ssd_plain<W, H>(a, as, b, bs);                                                                 \
    }                                                                                                         \
    int32_t krv_ssd16_##W##x##H##_plain(const int16_t* a, int32_t as, const int16_t* b, int32_t bs) {         \
        return ssd16_plain<W, H>(a, as, b, bs);                                                               \
    }                                                                                                         \
    int32_t krv_sqsum16_##W##x##H##_plain(const int16_t* p, int32_t s) { return sqsum16_plain<W, H>(p, s); }
KRV_DISTORTION_SIZES(KRV_DEFINE_PLAIN)
#undef KRV_DEFINE_PLAIN

// SA8D exists from 8x8 up; below, the table holds the SATD kernels.
#define KRV_DEFINE_SA8D(W, H)                                                                                 \
    int32_t krv_sa8d_##W##x##H##_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {          \
        return sa8d_plain<W, H>(a, as, b, bs);                                                                \
    }
KRV_DEFINE_SA8D(8, 8)
KRV_DEFINE_SA8D(8, 16)
KRV_DEFINE_SA8D(16, 8)
KRV_DEFINE_SA8D(16, 16)
KRV_DEFINE_SA8D(16, 32)
KRV_DEFINE_SA8D(32, 16)
KRV_DEFINE_SA8D(32, 32)
KRV_DEFINE_SA8D(32, 64)
KRV_DEFINE_SA8D(64, 32)
KRV_DEFINE_SA8D(64, 64)
#undef KRV_DEFINE_SA8D
// The three small sizes only so that every size has a named entry point; not in the table.
int32_t krv_sa8d_4x4_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    // Below 8x8 there is no whole 8x8 tile to transform, so the 4x4-tiled measure stands in with
    // its own scaling.
    return satd_plain<4, 4>(a, as, b, bs);
}
int32_t krv_sa8d_4x8_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return satd_plain<4, 8>(a, as, b, bs);
}
int32_t krv_sa8d_8x4_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return satd_plain<8, 4>(a, as, b, bs);
}

int32_t krv_same_8x8_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return same_plain<8, 8>(a, as, b, bs);
}
int32_t krv_same_16x16_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return same_plain<16, 16>(a, as, b, bs);
}
// The name gives the whole block, while the template takes the width of one half: 32x16 is two
// halves of 16.
int32_t krv_diff_halves_32x16_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return diff_halves_plain<16, 16>(a, as, b, bs);
}
int32_t krv_diff_halves_16x8_plain(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
    return diff_halves_plain<8, 8>(a, as, b, bs);
}

krvCDistortion* krvCDistortion::Create(uint32_t flags) {
    // The nothrow form returns null when the allocation fails, so the result has to be tested
    // before use.
    return new (std::nothrow) krvCDistortion(flags);  // the caller owns it
}

krvCDistortion::krvCDistortion(uint32_t flags) {
    // The members have no initialisers, so the table is usable only once level 0 has filled it.
    // That level has to come before the SIMD ones: InstallPlainForms writes every entry and would
    // wipe out their choices, while a SIMD level writes only the entries it has a form for and
    // leaves the rest as they stand.
    krv_choose_kernels(flags, [this](uint32_t level) {
        if (level == 0) {
            InstallPlainForms();
        } else {
            krv_install_distortion_level(this, level);
        }
    });
}

void krvCDistortion::InstallPlainForms() {
    // The index advances once per size, so the order of KRV_DISTORTION_SIZES is what ties a slot
    // to its block size. Reordering that list without the width and height arrays and the fixed
    // indices in the SIMD installer would put kernels into the wrong slots.
    int i = 0;
#define KRV_FILL(W, H)                                  \
    sad[i] = sad2[i] = krv_sad_##W##x##H##_plain;       \
    sad_x4[i] = krv_sad_x4_##W##x##H##_plain;           \
    satd[i] = satd2[i] = krv_satd_##W##x##H##_plain;    \
    sa8d[i] = sa8d2[i] = krv_sa8d_##W##x##H##_plain;    \
    ssd[i] = krv_ssd_##W##x##H##_plain;                 \
    ssd16[i] = krv_ssd16_##W##x##H##_plain;             \
    sqsum16[i] = krv_sqsum16_##W##x##H##_plain;         \
    ++i;
    KRV_DISTORTION_SIZES(KRV_FILL)
#undef KRV_FILL
    sad_x4[0] = nullptr;
    // Replaces the named small entry points that the fill has just stored. The values are the
    // same, but the slots now hold the SATD functions themselves. The SIMD levels replace satd[0]
    // and leave sa8d[0] to sa8d[2] alone, so these stay plain.
    sa8d[0] = sa8d2[0] = krv_satd_4x4_plain;
    sa8d[1] = sa8d2[1] = krv_satd_4x8_plain;
    sa8d[2] = sa8d2[2] = krv_satd_8x4_plain;
    same_8x8 = krv_same_8x8_plain;
    // Plain code has no alignment demands, so one function serves both entries; the SSE2 level
    // later gives them different ones.
    same_16x16 = same_16x16_aligned = krv_same_16x16_plain;
    diff_halves_32x16 = krv_diff_halves_32x16_plain;
    diff_halves_16x8 = krv_diff_halves_16x8_plain;
}

}  // namespace ns_util
