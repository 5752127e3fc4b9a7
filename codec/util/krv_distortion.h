// Block distortion measures for the encoder and its analysis stages: one table of kernels,
// one entry per measure and block size, filled once by the constructor from a CPU-feature
// word and read-only afterwards. Callers read an entry and call it with block pointers and
// strides; the object is never passed to a kernel, and any number of threads may call the
// entries of one object at once.
//
// Size index of every 13-entry bank (width × height):
//   0 4x4, 1 4x8, 2 8x4, 3 8x8, 4 8x16, 5 16x8, 6 16x16, 7 16x32, 8 32x16, 9 32x32,
//   10 32x64, 11 64x32, 12 64x64.
//
// What callers guarantee, whatever level the table was built for:
//   - blocks lie wholly in readable memory at the given (any signed) strides;
//   - sad_x4: the reference has readable pixels one row above and below and one column left
//     and right of it; index 0 is empty and never called;
//   - 16-byte alignment of the first block for sad2[5], sad2[6] and same_16x16, of the
//     current block for sad_x4[5] and sad_x4[6], of both blocks for same_16x16_aligned and
//     diff_halves_32x16; every other entry takes any alignment;
//   - ssd16 and sqsum16: the sum of squares fits a signed 32-bit integer (9-bit residuals
//     always do, up to 64x64).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_util {

// First block minus second; strides in bytes.
using krv_pixel_pair_fn = int32_t (*)(const uint8_t* a, int32_t a_stride, const uint8_t* b, int32_t b_stride);
// SADs of `cur` against `ref` moved one row up, one row down, one pixel left, one pixel right.
using krv_sad_x4_fn = void (*)(const uint8_t* cur, int32_t cur_stride, const uint8_t* ref, int32_t ref_stride,
                               int32_t* results);
// Signed 16-bit samples; strides count samples.
using krv_sample_pair_fn = int32_t (*)(const int16_t* a, int32_t a_stride, const int16_t* b, int32_t b_stride);
using krv_sample_block_fn = int32_t (*)(const int16_t* block, int32_t stride);

inline constexpr int krv_distortion_sizes = 13;
inline constexpr int krv_distortion_width[krv_distortion_sizes] = {4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64};
inline constexpr int krv_distortion_height[krv_distortion_sizes] = {4, 8, 4, 8, 16, 8, 16, 32, 16, 32, 64, 32, 64};

class krvCDistortion {
public:
    // A new object for the feature word (layout of g_krvCpuFlags); the caller owns it and
    // deletes it through the virtual destructor. Null only when memory is out.
    static krvCDistortion* Create(uint32_t flags);

    // Plain kernel in every entry, then the SIMD forms the word allows: SSE2, SSSE3,
    // SSE4.1, AVX2 in that order, each step overwriting what an earlier one chose.
    explicit krvCDistortion(uint32_t flags);
    virtual ~krvCDistortion() = default;

    krv_pixel_pair_fn sad[krv_distortion_sizes];
    krv_pixel_pair_fn sad2[krv_distortion_sizes];
    krv_sad_x4_fn sad_x4[krv_distortion_sizes];
    krv_pixel_pair_fn satd[krv_distortion_sizes];
    krv_pixel_pair_fn sa8d[krv_distortion_sizes];  // 0 to 2 are the SATD kernels of those sizes
    krv_pixel_pair_fn satd2[krv_distortion_sizes];
    krv_pixel_pair_fn sa8d2[krv_distortion_sizes];
    krv_pixel_pair_fn ssd[krv_distortion_sizes];
    krv_sample_pair_fn ssd16[krv_distortion_sizes];
    krv_sample_block_fn sqsum16[krv_distortion_sizes];
    krv_pixel_pair_fn same_8x8;            // 1 when every byte is equal, else 0
    krv_pixel_pair_fn same_16x16;
    krv_pixel_pair_fn same_16x16_aligned;
    krv_pixel_pair_fn diff_halves_32x16;   // bit 0: the left 16x16 differs; bit 1: the right
    krv_pixel_pair_fn diff_halves_16x8;    // the same with 8x8 halves

private:
    void InstallPlainForms();
};

static_assert(sizeof(krvCDistortion) == sizeof(void*) * (1 + 135), "a vtable, then exactly 135 entries");

// ---- plain kernels, one per measure and size

#define KRV_DISTORTION_SIZES(X) \
    X(4, 4) X(4, 8) X(8, 4) X(8, 8) X(8, 16) X(16, 8) X(16, 16) X(16, 32) X(32, 16) X(32, 32) X(32, 64) X(64, 32) X(64, 64)

#define KRV_DECLARE_PLAIN(W, H)                                                                                   \
    int32_t krv_sad_##W##x##H##_plain(const uint8_t*, int32_t, const uint8_t*, int32_t);                          \
    void krv_sad_x4_##W##x##H##_plain(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*);                \
    int32_t krv_satd_##W##x##H##_plain(const uint8_t*, int32_t, const uint8_t*, int32_t);                         \
    int32_t krv_sa8d_##W##x##H##_plain(const uint8_t*, int32_t, const uint8_t*, int32_t);                         \
    int32_t krv_ssd_##W##x##H##_plain(const uint8_t*, int32_t, const uint8_t*, int32_t);                          \
    int32_t krv_ssd16_##W##x##H##_plain(const int16_t*, int32_t, const int16_t*, int32_t);                        \
    int32_t krv_sqsum16_##W##x##H##_plain(const int16_t*, int32_t);
KRV_DISTORTION_SIZES(KRV_DECLARE_PLAIN)
#undef KRV_DECLARE_PLAIN

int32_t krv_same_8x8_plain(const uint8_t* a, int32_t a_stride, const uint8_t* b, int32_t b_stride);
int32_t krv_same_16x16_plain(const uint8_t* a, int32_t a_stride, const uint8_t* b, int32_t b_stride);
int32_t krv_diff_halves_32x16_plain(const uint8_t* a, int32_t a_stride, const uint8_t* b, int32_t b_stride);
int32_t krv_diff_halves_16x8_plain(const uint8_t* a, int32_t a_stride, const uint8_t* b, int32_t b_stride);

// ---- SIMD forms (each returns its plain kernel's value for every input)

#define KRV_DECLARE_PAIR(name) int32_t name(const uint8_t*, int32_t, const uint8_t*, int32_t);
#define KRV_SIMD_PAIR_FORMS(X)                                                                                    \
    X(krv_sad_4x4_sse2) X(krv_sad_8x8_sse2) X(krv_sad_8x16_sse2) X(krv_sad_16x8_sse2) X(krv_sad_16x16_sse2)       \
    X(krv_sad_16x8_aligned_sse2) X(krv_sad_16x16_aligned_sse2) X(krv_sad_16x16_avx2)                              \
    X(krv_satd_4x4_sse2) X(krv_satd_8x8_sse2) X(krv_satd_8x16_sse2) X(krv_satd_16x8_sse2) X(krv_satd_16x16_sse2)  \
    X(krv_satd_4x4_ssse3) X(krv_satd_8x8_ssse3) X(krv_satd_8x16_ssse3) X(krv_satd_16x8_ssse3)                     \
    X(krv_satd_16x16_ssse3)                                                                                       \
    X(krv_satd_4x4_sse41) X(krv_satd_8x8_sse41) X(krv_satd_8x16_sse41) X(krv_satd_16x8_sse41)                     \
    X(krv_satd_16x16_sse41)                                                                                       \
    X(krv_satd_8x8_avx2) X(krv_satd_8x16_avx2) X(krv_satd_16x8_avx2) X(krv_satd_16x16_avx2)                       \
    X(krv_sa8d_8x8_sse2) X(krv_sa8d_8x16_sse2) X(krv_sa8d_16x8_sse2) X(krv_sa8d_16x16_sse2)                       \
    X(krv_sa8d_8x8_ssse3)                                                                                         \
    X(krv_sa8d_8x8_avx2) X(krv_sa8d_8x16_avx2) X(krv_sa8d_16x8_avx2) X(krv_sa8d_16x16_avx2)                       \
    X(krv_same_8x8_sse2) X(krv_same_8x8_sse41) X(krv_same_16x16_sse2) X(krv_same_16x16_aligned_sse2)              \
    X(krv_same_16x16_aligned_sse41) X(krv_diff_halves_32x16_sse2) X(krv_diff_halves_32x16_avx2)                   \
    X(krv_diff_halves_16x8_sse2)
KRV_SIMD_PAIR_FORMS(KRV_DECLARE_PAIR)
#undef KRV_DECLARE_PAIR

void krv_sad_x4_8x8_sse2(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*);
void krv_sad_x4_8x16_sse2(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*);
void krv_sad_x4_16x8_sse2(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*);
void krv_sad_x4_16x16_sse2(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*);
void krv_sad_x4_16x16_avx2(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*);

// Puts the SIMD forms of one level (a bit of the feature word) into the table, over what an
// earlier level chose.
void krv_install_distortion_level(krvCDistortion* table, uint32_t level);

}  // namespace ns_util
