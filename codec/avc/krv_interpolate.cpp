/*
 * Builds motion-compensated predictions from tables of kernels indexed by block width, choosing
 * the table by the fractions of the vector. The constructor stores portable templates first and
 * then lets the SIMD sets overwrite entries, so an entry without a SIMD form keeps its portable
 * one. InterpolateLuma and InterpolateChroma run one kernel or chain several. The two-pass and
 * diagonal luma cases work in the instance's Scratch, so calls on one instance must not overlap.
 * Neither dispatcher tests picture bounds: the caller runs krv_interp_emulate_edge first where
 * needed and passes the rebuilt block as the source.
 */
#include "codec/avc/krv_interpolate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kScratchTag = 284;
constexpr int kEdgeTag = 285;
// Two areas of 21 x 21 = 441 bytes. 21 is a 16-sample block plus the 5 extra samples that the
// 6-tap filter reaches.
constexpr int kEdgeBytes = 882;

// The filter has negative taps, so sums can leave the byte range at both ends: a sum of -40
// becomes (-40 + 16) >> 5 = -1 and is stored as 0.
inline uint8_t clip1(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The 6-tap sum of the samples at p − 2·step .. p + 3·step.
template <class T>
inline int six_tap(const T* p, int32_t step) {
    // The result belongs half way between p[0] and p[step]. The weights add up to 32, and for
    // 8-bit input the sum stays within -2550 .. 10710, so it fits the int16_t scratch; a second
    // pass over such sums needs int.
    return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

// Rounds halves up, so 10 and 11 give 11. Each byte is read before it is written, which lets the
// dispatcher pass dst as the first input as well.
template <int W>
void avg(const uint8_t* a, const uint8_t* b, int32_t as, int32_t bs, uint8_t* dst, int32_t ds, int height) {
    for (int y = 0; y < height; ++y, a += as, b += bs, dst += ds)
        for (int x = 0; x < W; ++x)
            dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
}

// The source stride comes before the destination stride here, the reverse of the luma and chroma
// kernels, so the two are easy to swap in a call.
template <int W>
void copy(uint8_t* dst, const uint8_t* src, int32_t ss, int32_t ds, int height) {
    for (int y = 0; y < height; ++y, src += ss, dst += ds)
        std::memcpy(dst, src, W);
}

// Reads columns -2 .. W + 2 of each row. The unnamed width argument is ignored because W fixes it.
// Adding 16 and shifting by 5 divides by the weight total of 32 with rounding: a flat area of 100
// gives (3200 + 16) >> 5 = 100.
template <int W>
void luma_h(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height) {
    for (int y = 0; y < height; ++y, src += ss, dst += ds)
        for (int x = 0; x < W; ++x)
            dst[x] = clip1((six_tap(src + x, 1) + 16) >> 5);
}

template <int W>
void luma_v(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height) {
    krv_interp_luma_v_any_c(dst, ds, src, ss, W, height);
}

// Unclipped horizontal sums of rows first .. last (relative to src) into rows of `pitch`
// values starting at `out`.
template <int W>
void horizontal_sums(int16_t* out, int pitch, const uint8_t* src, int32_t ss, int first, int last) {
    for (int y = first; y <= last; ++y, out += pitch) {
        const uint8_t* row = src + y * ss;
        for (int x = 0; x < W; ++x)
            out[x] = static_cast<int16_t>(six_tap(row + x, 1));
    }
}

// First pass horizontal, second vertical. The first covers two rows above and three below the
// block, height + 5 in all, and keeps its sums unrounded. Rounding happens once at the end,
// dividing by 32 · 32 = 1024 through + 512 and >> 10.
template <int W>
void luma_hv(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int16_t* scratch, int32_t pitch_bytes,
             int, int height) {
    const int pitch = pitch_bytes / 2;
    horizontal_sums<W>(scratch, pitch, src, ss, -2, height + 2);
    const int16_t* centre = scratch + 2 * pitch;  // row 0
    for (int y = 0; y < height; ++y, dst += ds, centre += pitch)
        for (int x = 0; x < W; ++x)
            dst[x] = clip1((six_tap(centre + x, pitch) + 512) >> 10);
}

// i (K = 0) or k (K = 1): j averaged with h at column x or x + 1.
template <int W, int K>
void luma_ik(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int16_t* scratch, int32_t pitch_bytes,
             int, int height) {
    // The pitch arrives in bytes and the rows hold 16-bit values, hence the halving.
    const int pitch = pitch_bytes / 2;
    int16_t* row = scratch;
    for (int y = 0; y < height; ++y, row += pitch) {
        // The vertical pass goes first here, over W + 5 columns starting two to the left. Its sums
        // serve twice, as input for j and, rounded on their own, as h. The order of passes does
        // not change j, because the intermediate sums are exact.
        const uint8_t* s = src + y * ss - 2;
        for (int x = 0; x < W + 5; ++x)
            row[x] = static_cast<int16_t>(six_tap(s + x, ss));
    }
    row = scratch + 2;  // column 0
    for (int y = 0; y < height; ++y, row += pitch, dst += ds)
        for (int x = 0; x < W; ++x) {
            const int j = clip1((six_tap(row + x, 1) + 512) >> 10);
            // K moves one column right in the same row of sums, so the neighbouring h needs no
            // further filtering.
            const int h = clip1((row[x + K] + 16) >> 5);
            dst[x] = static_cast<uint8_t>((j + h + 1) >> 1);
        }
}

// f (Q = 0) or q (Q = 1): j averaged with b at row y or y + 1.
template <int W, int Q>
void luma_fq(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int16_t* scratch, int32_t pitch_bytes,
             int, int height) {
    const int pitch = pitch_bytes / 2;
    // Horizontal sums come first in this case because b, the other half of the average, is one of
    // them after rounding.
    horizontal_sums<W>(scratch, pitch, src, ss, -2, height + 2);
    const int16_t* centre = scratch + 2 * pitch;
    for (int y = 0; y < height; ++y, dst += ds, centre += pitch)
        for (int x = 0; x < W; ++x) {
            const int j = clip1((six_tap(centre + x, pitch) + 512) >> 10);
            // For Q = 1 this reads the sums of the row below, which exist even for the last row
            // since the first pass ran on to height + 2.
            const int b = clip1((centre[x + Q * pitch] + 16) >> 5);
            dst[x] = static_cast<uint8_t>((j + b + 1) >> 1);
        }
}

// src is three rows above the block: height + 6 rows of sums, b for the middle rows.
template <int W>
void luma_h_keep(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height, int16_t* keep) {
    // Kept rows 0 .. height + 5 are block rows -3 .. height + 2, so keep must have room for height
    // + 6 rows at the fixed pitch. Block row 0 is kept row 3.
    horizontal_sums<W>(keep, kInterpKeepPitch, src, ss, 0, height + 5);
    const int16_t* row = keep + 3 * kInterpKeepPitch;
    for (int y = 0; y < height; ++y, dst += ds, row += kInterpKeepPitch)
        for (int x = 0; x < W; ++x)
            dst[x] = clip1((row[x] + 16) >> 5);
}

// Row r from kept rows r .. r + 5: the centre position half a row above source row r.
template <int W>
void luma_hv_keep(uint8_t* dst, int32_t ds, int, int height, const int16_t* keep) {
    // The kept sums must come from an earlier luma_h_keep of the same width; no picture samples
    // are read. The filter centre lies between kept rows 2 and 3, which are block rows -1 and 0. A
    // height of H uses H + 5 kept rows, so H may be one more than the height given to the keeping
    // call.
    const int16_t* row = keep + 2 * kInterpKeepPitch;
    for (int y = 0; y < height; ++y, dst += ds, row += kInterpKeepPitch)
        for (int x = 0; x < W; ++x)
            dst[x] = clip1((six_tap(row + x, kInterpKeepPitch) + 512) >> 10);
}

// Linear blend in eighths, reading one column beyond the block. With f = 2, samples 100 and 120
// give (600 + 240 + 4) >> 3 = 105.
template <int W>
void chroma_h(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height, int f) {
    for (int y = 0; y < height; ++y, src += ss, dst += ds)
        for (int x = 0; x < W; ++x)
            dst[x] = static_cast<uint8_t>(((8 - f) * src[x] + f * src[x + 1] + 4) >> 3);
}

template <int W>
void chroma_v(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height, int f) {
    for (int y = 0; y < height; ++y, src += ss, dst += ds)
        for (int x = 0; x < W; ++x)
            dst[x] = static_cast<uint8_t>(((8 - f) * src[x] + f * src[x + ss] + 4) >> 3);
}

template <int W>
void chroma_hv(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int, int height, int, int,
               uint32_t w) {
    // The four weights are packed a byte each and total 64, which is why the sum is rounded with
    // 32 and shifted by 6.
    const int wa = w & 0xff, wb = (w >> 8) & 0xff, wc = (w >> 16) & 0xff, wd = w >> 24;
    for (int y = 0; y < height; ++y, src += ss, dst += ds)
        for (int x = 0; x < W; ++x)
            dst[x] = static_cast<uint8_t>(
                (wa * src[x] + wb * src[x + 1] + wc * src[x + ss] + wd * src[x + ss + 1] + 32) >> 6);
}

}  // namespace

void krv_interp_luma_v_any_c(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int width, int height) {
    for (int y = 0; y < height; ++y, src += ss, dst += ds)
        for (int x = 0; x < width; ++x)
            dst[x] = clip1((six_tap(src + x, ss) + 16) >> 5);
}

// The constructor cannot return a failure, so it reports through rc. A code with any of its low 16
// bits set destroys the object and returns null; the code still reaches the caller if error is
// given.
krvCInterPolate* krvCInterPolate::Create(uintptr_t owner, uint32_t* error, int max_width, uint32_t flags) {
    uint32_t rc = 0;
    auto interp = ns_util::krv_make_unique<krvCInterPolate>(owner, &rc, max_width, flags);
    if (!interp)
        rc = kInterpNoObject;
    else if (rc & 0xffff)
        interp.reset();
    if (error) *error = rc;
    return interp.release();  // the caller owns it
}

krvCInterPolate::krvCInterPolate(uintptr_t owner, uint32_t* error, int max_width, uint32_t flags)
    : Owner(owner) {
    // Bilinear weights for each pair of eighths. For x = 2, y = 4 they are 24, 8, 24 and 8. The
    // largest, 64 at x = y = 0, still fits its byte.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ChromaWeights[y * 8 + x] =
                static_cast<uint32_t>((8 - x) * (8 - y)) | static_cast<uint32_t>(x * (8 - y)) << 8 |
                static_cast<uint32_t>((8 - x) * y) << 16 | static_cast<uint32_t>(x * y) << 24;

    // Portable kernels at every listed width; the SIMD forms replace entries by the flag word.
    [this]<int... W>(std::integer_sequence<int, W...>) {
        ((Avg[W] = avg<W>, Copy[W] = copy<W>, LumaH[W] = luma_h<W>, LumaV[W] = luma_v<W>,
          LumaHV[W] = luma_hv<W>, LumaIK[W][0] = luma_ik<W, 0>, LumaIK[W][1] = luma_ik<W, 1>,
          LumaFQ[W][0] = luma_fq<W, 0>, LumaFQ[W][1] = luma_fq<W, 1>),
         ...);
    }
    (std::integer_sequence<int, 4, 8, 16>{});
    // Chroma blocks can be 2 wide, and InterpolateChroma uses Copy for whole-sample vectors.
    Copy[2] = copy<2>;
    LumaV[1] = luma_v<1>;
    LumaVAny = krv_interp_luma_v_any_c;
    // Widths 9 and 17 get no Avg, Copy, LumaV, LumaIK or LumaFQ entry, so InterpolateLuma accepts
    // them only with x_frac 2 and y_frac 0 or 2.
    [this]<int... W>(std::integer_sequence<int, W...>) {
        ((LumaH[W] = luma_h<W>, LumaHV[W] = luma_hv<W>, LumaHKeep[W] = luma_h_keep<W>,
          LumaHVKeep[W] = luma_hv_keep<W>),
         ...);
    }
    (std::integer_sequence<int, 9, 17>{});
    [this]<int... W>(std::integer_sequence<int, W...>) {
        ((ChromaH[W] = chroma_h<W>, ChromaV[W] = chroma_v<W>, ChromaHV[W] = chroma_hv<W>), ...);
    }
    (std::integer_sequence<int, 2, 4, 8>{});
    // The AVX2 set must be stored after the SSE2 one, because both write some of the same entries.
    ns_util::krv_choose_kernels(flags, [this](uint32_t level) {
        if (level == ns_util::krv_cpu::sse2) UseSse2();
        if (level == ns_util::krv_cpu::avx2) UseAvx2();
    });

    // Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32.
    ScratchWidth = (max_width + 15) & ~15;
    // Sized for the largest user, LumaIK, whose rows are ScratchWidth + 8 values apart. At width
    // 16 it needs 16 + 5 = 21 values per row and one row per block row, so 16 rows of 24. The
    // horizontal-first kernels need 21 rows of 16, which also fits.
    Scratch = static_cast<int16_t*>(
        ns_util::krv_aligned_malloc(size_t(ScratchWidth + 8) * ScratchWidth * 2, owner, kScratchTag));
    EdgeArea = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(kEdgeBytes, owner, kEdgeTag));
    // Either allocation may have failed, so both are given back. The pointers are cleared because
    // the destructor frees them again when Create drops the object.
    if (!Scratch || !EdgeArea) {
        ns_util::krv_aligned_free(Scratch);
        ns_util::krv_aligned_free(EdgeArea);
        Scratch = nullptr;
        EdgeArea = nullptr;
        if (error) *error = kInterpNoMemory;
        return;
    }
    // Luma and Cb use the same bytes, so the luma prediction must be finished before a Cb block is
    // built here.
    EdgeLuma = EdgeCb = EdgeArea;
    EdgeCr = EdgeArea + 441;
    if (error) *error = 0;
}

// Copy[2], LumaV[1] and the 2-wide chroma entries are not replaced and stay portable.
void krvCInterPolate::UseSse2() {
    Avg[4] = krv_interp_avg_w4_sse2;
    Avg[8] = krv_interp_avg_w8_sse2;
    Avg[16] = krv_interp_avg_w16_sse2;
    Copy[4] = krv_interp_copy_w4_sse2;
    Copy[8] = krv_interp_copy_w8_sse2;
    Copy[16] = krv_interp_copy_w16_sse2;
    LumaH[4] = krv_interp_luma_h_w4_sse2;
    LumaH[8] = krv_interp_luma_h_w8_sse2;
    LumaH[9] = krv_interp_luma_h_w8b_sse2;
    LumaH[16] = krv_interp_luma_h_w16_sse2;
    LumaH[17] = krv_interp_luma_h_w16b_sse2;
    LumaHKeep[9] = krv_interp_luma_h_tmp_w8b_sse2;
    LumaHKeep[17] = krv_interp_luma_h_tmp_w16b_sse2;
    LumaV[4] = krv_interp_luma_v_w4_sse2;
    LumaV[8] = krv_interp_luma_v_w8_sse2;
    LumaV[16] = krv_interp_luma_v_w16_sse2;
    LumaVAny = krv_interp_luma_v_any_sse2;
    LumaHV[4] = krv_interp_luma_hv_w4_sse2;
    LumaHV[8] = krv_interp_luma_hv_w8_sse2;
    LumaHV[9] = krv_interp_luma_hv_w8b_sse2;
    LumaHV[16] = krv_interp_luma_hv_w16_sse2;
    LumaHV[17] = krv_interp_luma_hv_w16b_sse2;
    LumaHVKeep[9] = krv_interp_luma_hv_tmp_w8b_sse2;
    LumaHVKeep[17] = krv_interp_luma_hv_tmp_w16b_sse2;
    LumaIK[4][0] = krv_interp_luma_i_w4_sse2;
    LumaIK[4][1] = krv_interp_luma_k_w4_sse2;
    LumaIK[8][0] = krv_interp_luma_i_w8_sse2;
    LumaIK[8][1] = krv_interp_luma_k_w8_sse2;
    LumaIK[16][0] = krv_interp_luma_i_w16_sse2;
    LumaIK[16][1] = krv_interp_luma_k_w16_sse2;
    LumaFQ[4][0] = krv_interp_luma_f_w4_sse2;
    LumaFQ[4][1] = krv_interp_luma_q_w4_sse2;
    LumaFQ[8][0] = krv_interp_luma_f_w8_sse2;
    LumaFQ[8][1] = krv_interp_luma_q_w8_sse2;
    LumaFQ[16][0] = krv_interp_luma_f_w16_sse2;
    LumaFQ[16][1] = krv_interp_luma_q_w16_sse2;
    ChromaH[4] = krv_interp_chroma_h_w4_sse2;
    ChromaH[8] = krv_interp_chroma_h_w8_sse2;
    ChromaV[4] = krv_interp_chroma_v_w4_sse2;
    ChromaV[8] = krv_interp_chroma_v_w8_sse2;
    ChromaHV[4] = krv_interp_chroma_hv_w4_sse2;
    ChromaHV[8] = krv_interp_chroma_hv_w8_sse2;
}

void krvCInterPolate::UseAvx2() {
    LumaH[9] = krv_interp_luma_h_w8b_avx2;
    LumaH[16] = krv_interp_luma_h_w16_avx2;
    LumaH[17] = krv_interp_luma_h_w16b_avx2;
    LumaHKeep[9] = krv_interp_luma_h_tmp_w8b_avx2;
    LumaHKeep[17] = krv_interp_luma_h_tmp_w16b_avx2;
    LumaV[16] = krv_interp_luma_v_w16_avx2;
    LumaVAny = krv_interp_luma_v_any_avx2;
    LumaHV[9] = krv_interp_luma_hv_w8b_avx2;
    LumaHV[16] = krv_interp_luma_hv_w16_avx2;
    LumaHV[17] = krv_interp_luma_hv_w16b_avx2;
    LumaHVKeep[9] = krv_interp_luma_hv_tmp_w8b_avx2;
    LumaHVKeep[17] = krv_interp_luma_hv_tmp_w16b_avx2;
    LumaIK[16][0] = krv_interp_luma_i_w16_avx2;
    LumaIK[16][1] = krv_interp_luma_k_w16_avx2;
    LumaFQ[16][0] = krv_interp_luma_f_w16_avx2;
    LumaFQ[16][1] = krv_interp_luma_q_w16_avx2;
}

krvCInterPolate::~krvCInterPolate() {
    ns_util::krv_aligned_free(Scratch);
    ns_util::krv_aligned_free(EdgeArea);
}

int krvCInterPolate::InterpolateLuma(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int x_frac,
                                     int y_frac, int width, int height, int16_t* intermediates) {
    // A fraction of 3 lies nearer the next whole sample, so the average takes the neighbour to the
    // right or below; a fraction of 1 takes src itself.
    const uint8_t* right = x_frac == 3 ? src + 1 : src;
    const uint8_t* down = y_frac == 3 ? src + ss : src;
    const int sw = ScratchWidth;
    if (x_frac == 0 && y_frac == 0) {
        // With the SSE2 copy in place, a 16-wide block needs dst and its stride to keep rows on
        // 16-byte boundaries.
        Copy[width](dst, src, ss, ds, height);
    } else if (x_frac == 0) {
        LumaV[width](dst, ds, src, ss, width, height);
        // Quarter positions average the half sample just written to dst with the nearer whole
        // sample; for y_frac 2 the half sample is the result.
        if (y_frac & 1) Avg[width](dst, down, ds, ss, dst, ds, height);
    } else if (y_frac == 0) {
        if (intermediates)
            LumaHKeep[width](dst, ds, src - 3 * ss, ss, width, height, intermediates);
        else
            LumaH[width](dst, ds, src, ss, width, height);
        if (x_frac & 1) Avg[width](dst, right, ds, ss, dst, ds, height);
    } else if (y_frac == 2 && (x_frac & 1)) {
        // The comparison picks the table's second index: x_frac 3 gives 1, the h one column to the
        // right. The 16 extra bytes of pitch make room for the 5 additional columns.
        LumaIK[width][x_frac == 3](dst, ds, src, ss, Scratch, 2 * sw + 16, width, height);
    } else if (y_frac == 2) {
        if (intermediates)
            LumaHVKeep[width](dst, ds, width, height, intermediates);
        else
            LumaHV[width](dst, ds, src, ss, Scratch, 2 * sw, width, height);
    } else if (x_frac == 2) {
        // y_frac can only be 1 or 3 here, as 0 and 2 were taken by earlier branches.
        LumaFQ[width][y_frac == 3](dst, ds, src, ss, Scratch, 2 * sw, width, height);
    } else {
        // e, g, p, r: the horizontal half sample of the nearer row with the vertical one of
        // the nearer column.
        uint8_t* half = reinterpret_cast<uint8_t*>(Scratch);
        // The scratch serves as a byte plane with sw bytes per row. For x_frac 3 and y_frac 1 the
        // horizontal half samples come from the block's own row and the vertical ones from the
        // column to the right.
        LumaH[width](half, sw, down, ss, width, height);
        LumaV[width](dst, ds, right, ss, width, height);
        Avg[width](dst, half, ds, sw, dst, ds, height);
    }
    return 0;
}

int krvCInterPolate::InterpolateChroma(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int x_frac,
                                       int y_frac, int width, int height) {
    // Choosing by zero fractions also limits what is read: the extra column is touched only when
    // x_frac is nonzero and the extra row only when y_frac is.
    if (x_frac == 0 && y_frac == 0)
        Copy[width](dst, src, ss, ds, height);
    else if (x_frac == 0)
        ChromaV[width](dst, ds, src, ss, width, height, y_frac);
    else if (y_frac == 0)
        ChromaH[width](dst, ds, src, ss, width, height, x_frac);
    else
        ChromaHV[width](dst, ds, src, ss, width, height, x_frac, y_frac, ChromaWeights[y_frac * 8 + x_frac]);
    return 0;
}

int krv_interp_emulate_edge(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int bw, int bh, int x,
                            int y, int pw, int ph) {
    // A block wholly beyond an edge keeps only its nearest row or column in reach.
    if (y >= ph) {
        // With y = ph + 3, src moves up 4 rows to the last picture row and y becomes ph - 1. The
        // output does not change, since all rows of such a block clamp to that one row.
        src -= static_cast<ptrdiff_t>(y - ph + 1) * ss;
        y = ph - 1;
    } else if (y <= -bh) {
        src += static_cast<ptrdiff_t>(1 - bh - y) * ss;
        y = 1 - bh;
    }
    if (x >= pw) {
        src -= x - pw + 1;
        x = pw - 1;
    } else if (x <= -bw) {
        src += 1 - bw - x;
        x = 1 - bw;
    }
    // Rows row0 .. row1 - 1 and columns col0 .. col1 - 1 of the block lie inside the picture.
    // After the moves above both ranges hold at least one entry, which the fills below depend on.
    // For x = -3, bw = 21 and pw = 100 they give col0 = 3 and col1 = 21.
    const int row0 = std::max(0, -y), row1 = std::min(bh, ph - y);
    const int col0 = std::max(0, -x), col1 = std::min(bw, pw - x);

    for (int j = row0; j < row1; ++j)
        std::memcpy(dst + j * ds + col0, src + static_cast<ptrdiff_t>(j) * ss + col0, col1 - col0);
    // Rows above and below are copied from dst, not src, so the rows inside the picture have to be
    // in place first.
    for (int j = 0; j < row0; ++j)
        std::memcpy(dst + j * ds + col0, dst + row0 * ds + col0, col1 - col0);
    for (int j = row1; j < bh; ++j)
        std::memcpy(dst + j * ds + col0, dst + (row1 - 1) * ds + col0, col1 - col0);
    // The sides come last, when every row has its middle part, so the corners are filled too. A
    // side that needs no fill has length 0.
    for (int j = 0; j < bh; ++j) {
        uint8_t* row = dst + j * ds;
        std::memset(row, row[col0], col0);
        std::memset(row + col1, row[col1 - 1], bw - col1);
    }
    return 0;
}

}  // namespace ns_avc
