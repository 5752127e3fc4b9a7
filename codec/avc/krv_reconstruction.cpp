/*
 * Turns decoded H.264 coefficient levels into pixels: each block's levels are scaled for its QP,
 * inverse transformed and added to the prediction, through kernels picked by CPU flags.
 * Macroblock-level calls run the DC transforms first, leaving each block's scaled DC at position
 * 0, then aim current_ at a record and pass it down to the block-level methods, which choose a
 * copy, a DC add, a one-coefficient add or a full transform by how many levels there are. The
 * matrix class swaps the multiplier tables before entering the same base code and does nothing
 * until its matrices are set. The screen-content class scales levels and adds them without a
 * transform.
 */
#include "codec/avc/krv_reconstruction.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <span>

#include "codec/avc/krv_scan.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// normAdjust4x4 by QP % 6: positions with both frequencies even, both odd, the others.
constexpr uint16_t kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// normAdjust8x8 by QP % 6, classes 0..5 of the standard.
constexpr uint16_t kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                   {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Splits s into two frequencies, u = s >> 2 and v = s & 3, and returns the kNorm4 column. For
// example s = 5 gives u = v = 1, class 1, while s = 4 gives u = 1, v = 0, class 2.
constexpr int class4(int s) {
    const int u = s >> 2, v = s & 3;
    if ((u & 1) == 0 && (v & 1) == 0) return 0;
    if ((u & 1) && (v & 1)) return 1;
    return 2;
}

// Each 6 QP steps double the multiplier. The largest value at QP 51 is 23 << 8 = 5888 here and 46
// << 8 = 11776 for the 8x8 form at class 4's neighbour, so flat multipliers also stay positive
// when read as signed 16-bit.
constexpr uint16_t m4(int qp, int s) {
    return static_cast<uint16_t>(kNorm4[qp % 6][class4(s)] << (qp / 6));
}
constexpr uint16_t m8(int qp, int s) {
    return static_cast<uint16_t>(kNorm8[qp % 6][krvClass8x8(s)] << (qp / 6));
}

// The flat scaling: 4x4 multipliers (levels times these are the standard's scaled values),
// 8x8 multipliers (applied with (c × m + 2) >> 2), and the DC multipliers in the forms the
// QP bands apply them.
struct flat_tables {
    alignas(32) uint16_t m4[52][16];
    alignas(32) uint16_t m8[52][64];
    uint16_t luma_dc[52];
    uint16_t chroma_dc[52];
};

constexpr flat_tables make_flat_tables() {
    flat_tables t{};
    for (int qp = 0; qp < 52; ++qp) {
        for (int s = 0; s < 16; ++s)
            t.m4[qp][s] = m4(qp, s);
        for (int s = 0; s < 64; ++s)
            t.m8[qp][s] = m8(qp, s);
        // From QP 9 on the value is divisible by 4, so the divide by 4 moves into the table
        // without loss: QP 9 gives 28 / 4 = 7. QP 7 and 8 give 22 and 26, which are not, so below
        // 9 the full multiplier is kept and the division has to come after the product. The split
        // must agree with the band krvReconBand returns for the same QP.
        t.luma_dc[qp] = static_cast<uint16_t>(qp < 9 ? m4(qp, 0) : m4(qp, 0) / 4);
        // The chroma DC result is halved. From QP 6 on the halving is taken out of the shift, so
        // QP 6 stores 10 instead of 20; below that the odd multipliers cannot be halved and the
        // half band does it on the product.
        t.chroma_dc[qp] = static_cast<uint16_t>(qp < 6 ? kNorm4[qp][0] : kNorm4[qp % 6][0] << (qp / 6 - 1));
    }
    return t;
}

// Built at compile time and shared: every reconstruction object starts with its table pointers
// aimed in here, so the tables must never be written through them.
constinit const flat_tables kFlat = make_flat_tables();

// The 1-D inverse transform of frequency n at output p applied to one value x: x, −x, x >> 1
// or −(x >> 1).
constexpr int32_t basis(int n, int p, int32_t x) {
    switch (n) {
        case 0: return x;
        case 1: return p == 0 ? x : p == 1 ? x >> 1 : p == 2 ? -(x >> 1) : -x;
        case 2: return p == 0 || p == 3 ? x : -x;
        default: return p == 0 ? x >> 1 : p == 1 ? -x : p == 2 ? x : -(x >> 1);
    }
}
// Counts the >> 1 that basis applies for the same n and p; the two functions must be changed
// together.
constexpr int halvings(int n, int p) {
    return ((n == 1 && (p == 1 || p == 2)) || (n == 3 && (p == 0 || p == 3))) ? 1 : 0;
}
// Probes with 4 because its half is still nonzero; with 1, the halved outputs would be 0 and lose
// their sign.
constexpr int sign_of(int n, int p) {
    return basis(n, p, 4) < 0 ? -1 : 1;
}

// A lone value g at position f = 4u + v goes through the horizontal pass (frequency u, to
// column x), then the vertical one (frequency v, to row y): basis(v, y, basis(u, x, g)).
// That is ±g halved 0..2 times with floors in between; writing g = 4q + h, it equals the
// one-step ±g >> shift plus a term that depends on h alone, which the corrections hold.
constexpr krv_single_coef_tables make_single_coef_tables() {
    krv_single_coef_tables t{};
    for (int f = 0; f < 16; ++f) {
        const int u = f >> 2, v = f & 3;
        // The low bits of the value that halving can drop: two when both frequencies are odd, one
        // when a single one is, none otherwise. Masking with this gives the h that selects a
        // correction row, and h = 0 means no correction is needed.
        t.low_bits[f] = static_cast<int16_t>((u & 1) && (v & 1) ? 3 : (u & 1) || (v & 1) ? 1 : 0);
        for (int k = 0; k < 16; ++k) {
            const int y = k >> 2, x = k & 3;
            const int sign = sign_of(u, x) * sign_of(v, y), shift = halvings(u, x) + halvings(v, y);
            t.signs[f][k] = static_cast<int16_t>(sign < 0 ? -1 : 0);
            t.shifts[f][k] = static_cast<int16_t>(shift);
            // Example: f = 5 with h = 3 at x = 1, y = 2. The two passes give 3 >> 1 = 1, then −(1
            // >> 1) = 0, while the single step gives −3 >> 2 = −1, so the correction stored is 1.
            // The rows start at h = 1, hence the index h - 1.
            for (int h = 1; h <= 3; ++h)
                t.corrections[h - 1][f][k] = static_cast<int16_t>(basis(v, y, basis(u, x, h)) - ((sign * h) >> shift));
        }
    }
    return t;
}

// Luma 4x4 block in block row r, column c (block order index).
constexpr int block_at(int r, int c) {
    // Blocks are numbered in Z order inside each 8x8 quadrant, and the quadrants likewise. Row 0,
    // column 2 is block 4, and row 1, column 2 is 4 + 2 = 6.
    return (r >> 1) * 8 + (c >> 1) * 4 + (r & 1) * 2 + (c & 1);
}

inline uint8_t* at(uint8_t* p, int32_t stride, int x, int y) {
    // The row offset is widened before the multiplication, so y * stride is not computed in 32
    // bits, and a negative stride steps backwards as expected.
    return p + static_cast<ptrdiff_t>(y) * stride + x;
}
inline const uint8_t* at(const uint8_t* p, int32_t stride, int x, int y) {
    return p + static_cast<ptrdiff_t>(y) * stride + x;
}

// The rounding a QP band applies: (v + round) >> bits, then << shl (16-bit result, as the
// plain kernels compute it).
struct band_math {
    int bits;
    bool round;
    int shl;
};
// Gives scalar code the same arithmetic as the kernel of each band. Note that half and round5
// shift without adding a rounding term, despite the latter's name, so negative values go towards
// minus infinity there.
constexpr band_math math_of(krv_recon_band b) {
    switch (b) {
        case krv_recon_band::plain: return {0, false, 0};
        case krv_recon_band::round2: return {2, true, 0};
        case krv_recon_band::half: return {1, false, 0};
        case krv_recon_band::round4: return {4, true, 0};
        case krv_recon_band::shift_left4: return {0, false, 4};
        case krv_recon_band::round6: return {6, true, 0};
        case krv_recon_band::round3: return {3, true, 0};
        case krv_recon_band::round5: return {5, false, 0};
    }
    return {0, false, 0};
}
inline int32_t w32(int64_t v) {
    return static_cast<int32_t>(v);
}
inline int16_t w16(int64_t v) {
    return static_cast<int16_t>(v);
}
inline int16_t apply(band_math m, int64_t product) {
    // The rounding term is only formed when m.round is set, and those bands all have bits of at
    // least 3 or 2, so the shift count never becomes −1.
    const int32_t p = w32(product + (m.round ? int64_t{1} << (m.bits - 1) : 0));
    // Multiplies by the power of two instead of shifting a negative value left, then keeps the low
    // 16 bits. With round2 a product of 6 gives (6 + 2) >> 2 = 2 and −6 gives −4 >> 2 = −1, so the
    // result is not symmetric around zero.
    return w16(int64_t{p >> m.bits} * (int64_t{1} << m.shl));
}
// The constant a DC value adds to each pixel.
inline int16_t dc_residual(int32_t dc) {
    // Values from −32 to 31 become 0; 32 gives 1 and −33 gives −1. DcQuadIsDense relies on exactly
    // these limits.
    return w16((dc + 32) >> 6);
}

}  // namespace

constinit const krv_single_coef_tables kKrvSingleCoef = make_single_coef_tables();

// Starts on the flat tables and keeps the two record arrays by pointer, so they must outlive the
// object. Both scratch buffers exist or neither does: if the second allocation fails, the first is
// released and nulled, and error receives kReconstructionNoMemory.
krvCReconstruction::krvCReconstruction(uintptr_t context, uint32_t* error, uint32_t cpu_flags,
                                       const krvCoeffBlock* luma, const krvCoeffBlock* chroma)
    : cpu_flags_(cpu_flags),
      luma_(luma),
      chroma_(chroma),
      table4_(&kFlat.m4),
      table8_(&kFlat.m8),
      luma_dc_(kFlat.luma_dc),
      chroma_dc_(kFlat.chroma_dc) {
    krvFillReconKernels(cpu_flags, &kernels_);
    krvFillReconQmKernels(cpu_flags, kernels_, &qm_kernels_);
    // 32 bytes hold the 16 DC values that InverseLumaDc produces; InverseChromaDc uses the first
    // four.
    scratch_dc_ = static_cast<int16_t*>(ns_util::krv_aligned_malloc(32, context, 0));
    scratch_ = scratch_dc_ ? static_cast<int16_t*>(ns_util::krv_aligned_malloc(64, context, 0)) : nullptr;
    if (!scratch_) {
        ns_util::krv_aligned_free(scratch_dc_);
        scratch_dc_ = nullptr;
    }
    if (error) *error = scratch_ ? 0 : kReconstructionNoMemory;
}

krvCReconstruction::~krvCReconstruction() {
    ns_util::krv_aligned_free(scratch_dc_);
    ns_util::krv_aligned_free(scratch_);
}

// The flat class accepts the call, ignores the lists and reports success, so a caller need not
// know which class it holds.
void krvCReconstruction::SetScalingMatrices(uint32_t* error, const uint8_t* const*, const uint8_t* const*) {
    if (error) *error = 0;
}

// ---- macroblock-level operations

void krvCReconstruction::ReconstructIntra4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int block, int qp) {
    // The matrix class clears ready_ until its matrices are in place; until then the call leaves
    // dst untouched.
    if (!ready_) return;
    // current_ is the hidden argument of the block-level methods: it has to be set before one of
    // them is called, and it stays set afterwards.
    current_ = &luma_[block];
    ReconstructBlock4x4(dst, dst_stride, pred, pred_stride, qp);
}

void krvCReconstruction::ReconstructIntra8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int quadrant, int qp) {
    if (!ready_) return;
    // A quadrant owns four consecutive records of 16 coefficients. The 8x8 path reads 64
    // coefficients starting at the first one's pointer, so the four coefficient arrays must follow
    // each other in memory.
    current_ = &luma_[4 * quadrant];
    ReconstructBlock8x8(dst, dst_stride, pred, pred_stride, qp);
}

void krvCReconstruction::ReconstructIntra16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                               int32_t pred_stride, int qp, int has_ac) {
    if (!ready_) return;
    // Record 16 holds the DC levels of the whole macroblock, and records 0 to 15 the AC levels.
    // InverseLumaDc spreads the former over position 0 of the latter, which must happen before any
    // quadrant is reconstructed.
    const bool dc = luma_[16].count != 0;
    if (dc) {
        InverseLumaDc(&luma_[16], qp);
    } else {
        // Position 0 of every block is its DC from here on; without DC levels it is 0.
        for (int k = 0; k < 16; ++k)
            luma_[k].coefficients[0] = 0;
        if (!has_ac) {
            Copy(dst, dst_stride, pred, pred_stride, 16);
            return;
        }
    }
    // The qualified calls go to the base forms directly; a matrix object has already chosen its
    // intra luma tables before it gets here.
    for (int q = 0; q < 4; ++q) {
        const int x = (q & 1) * 8, y = (q >> 1) * 8;
        uint8_t* d = at(dst, dst_stride, x, y);
        const uint8_t* p = at(pred, pred_stride, x, y);
        if (has_ac)
            krvCReconstruction::ReconstructAcQuad(d, dst_stride, p, pred_stride, &luma_[4 * q], qp);
        else
            krvCReconstruction::ReconstructDcQuad(d, dst_stride, p, pred_stride, &luma_[4 * q], qp);
    }
}

void krvCReconstruction::ReconstructInter8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int quadrant, int qp, int transform8x8) {
    if (!ready_) return;
    current_ = &luma_[4 * quadrant];
    if (transform8x8) {
        ReconstructBlock8x8(dst, dst_stride, pred, pred_stride, qp);
        return;
    }
    // DC is an ordinary level in these blocks and already part of count, hence false. The joint
    // form scales and transforms all four blocks at once, so a block whose count is 0 must really
    // hold zeros.
    if (QuadIsDense(current_, false)) {
        ReconstructFullQuad(dst, dst_stride, pred, pred_stride, qp);
        return;
    }
    // The loop moves current_, so the quadrant's first record is kept apart from it.
    const krvCoeffBlock* first = current_;
    for (int i = 0; i < 4; ++i) {
        const int x = (i & 1) * 4, y = (i >> 1) * 4;
        current_ = first + i;
        ReconstructBlock4x4(at(dst, dst_stride, x, y), dst_stride, at(pred, pred_stride, x, y), pred_stride, qp);
    }
}

void krvCReconstruction::ReconstructInterLuma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                              int32_t pred_stride, int qp, int cbp_luma, int transform8x8) {
    if (!ready_) return;
    for (int q = 0; q < 4; ++q) {
        const int x = (q & 1) * 8, y = (q >> 1) * 8;
        uint8_t* d = at(dst, dst_stride, x, y);
        const uint8_t* p = at(pred, pred_stride, x, y);
        // Bit q of cbp_luma stands for quadrant q, counted left to right, then down. With cbp_luma
        // = 5 the two left quadrants are reconstructed when q is 0 and 2 is replaced by its bit:
        // bits 0 and 2 are set, so quadrants 1 and 3 are plain copies.
        if (cbp_luma & (1 << q))
            krvCReconstruction::ReconstructInter8x8(d, dst_stride, p, pred_stride, q, qp, transform8x8);
        else
            Copy(d, dst_stride, p, pred_stride, 8);
    }
}

void krvCReconstruction::ReconstructChroma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                           int32_t pred_stride, int first, int qp, int pattern, int) {
    if (!ready_) return;
    // A pattern of 0 means prediction only, 2 means AC levels are present, and other values mean
    // DC alone.
    if (pattern == 0) {
        Copy(dst, dst_stride, pred, pred_stride, 8);
        return;
    }
    // A chroma plane is five records in a row: four blocks, then the DC levels at index 4.
    const krvCoeffBlock* plane = &chroma_[first];
    if (plane[4].count) {
        InverseChromaDc(plane, qp);
    } else {
        // Position 0 is read as the DC below even when no DC level was coded, so whatever it held
        // has to be cleared first.
        for (int k = 0; k < 4; ++k)
            plane[k].coefficients[0] = 0;
    }
    // The base forms, so that a matrix object keeps the chroma tables it made current.
    if (pattern == 2)
        krvCReconstruction::ReconstructAcQuad(dst, dst_stride, pred, pred_stride, plane, qp);
    else
        krvCReconstruction::ReconstructDcQuad(dst, dst_stride, pred, pred_stride, plane, qp);
}

// ---- block-level operations

void krvCReconstruction::ReconstructAcQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                           int32_t pred_stride, const krvCoeffBlock* records, int qp) {
    // Expects position 0 of each record to hold a DC that is already scaled, and count to cover
    // the AC levels only. The joint form starts from current_, so that is set to the first record
    // before the choice is made.
    if (!ready_) return;
    current_ = records;
    if (QuadIsDense(records, true)) {
        ReconstructAcQuadJoint(dst, dst_stride, pred, pred_stride, qp);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        const int x = (i & 1) * 4, y = (i >> 1) * 4;
        current_ = records + i;
        ReconstructAcBlock4x4(at(dst, dst_stride, x, y), dst_stride, at(pred, pred_stride, x, y), pred_stride, qp);
    }
}

// Takes no QP because the DC values at position 0 are already scaled; AC levels are not looked at.
// The joint form handles all four blocks, and a block with a DC of 0 simply gets 0 added.
void krvCReconstruction::ReconstructDcQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                           int32_t pred_stride, const krvCoeffBlock* records, int) {
    if (!ready_) return;
    current_ = records;
    if (DcQuadIsDense(records)) {
        AddDcQuadJoint(dst, dst_stride, pred, pred_stride);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        const int x = (i & 1) * 4, y = (i >> 1) * 4;
        current_ = records + i;
        if (records[i].coefficients[0])
            AddDcBlock(at(dst, dst_stride, x, y), dst_stride, at(pred, pred_stride, x, y), pred_stride);
        else
            Copy(at(dst, dst_stride, x, y), dst_stride, at(pred, pred_stride, x, y), pred_stride, 4);
    }
}

void krvCReconstruction::ReconstructBlock8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int qp) {
    // The flat tables need the two-bit rounding shift that serves as the default; the three other
    // bands come with the matrix tables, whose multipliers carry only part of the QP's power of
    // two. Table and kernel must therefore be chosen for the same QP and the same matrices_
    // setting.
    krv_dequant_fn dequant = kernels_.Dequant8x8R2;
    switch (krvReconBand(krv_recon_step::dequant8x8, qp, matrices_)) {
        case krv_recon_band::round6: dequant = qm_kernels_.QmDequant8x8R6; break;
        case krv_recon_band::round3: dequant = qm_kernels_.QmDequant8x8R3; break;
        case krv_recon_band::plain: dequant = qm_kernels_.QmDequant8x8; break;
        default: break;
    }
    dequant(current_->coefficients, (*table8_)[qp]);
    kernels_.Idct8x8Add(dst, dst_stride, pred, pred_stride, current_->coefficients);
}

namespace {

// Picks the scaling kernel for one block or, with quad, for four blocks in a row. The default
// covers the plain band, where the table entry already is the complete multiplier.
krv_dequant_fn dequant4x4_kernel(const krvReconKernels& k, const krvReconQmKernels& q, int qp, bool matrices,
                                 bool quad) {
    switch (krvReconBand(krv_recon_step::dequant4x4, qp, matrices)) {
        case krv_recon_band::round4: return quad ? q.QmDequant4x4x4R4 : q.QmDequant4x4R4;
        case krv_recon_band::shift_left4: return quad ? q.QmDequant4x4x4Shl4 : q.QmDequant4x4Shl4;
        default: return quad ? k.Dequant4x4x4 : k.Dequant4x4;
    }
}

}  // namespace

void krvCReconstruction::ReconstructAcBlock(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                            int32_t pred_stride, int qp) {
    int16_t* c = current_->coefficients;
    // The DC has been scaled by the DC transform. The kernel scales all 16 positions, so the value
    // is saved and put back, or it would be multiplied twice.
    const int16_t dc = c[0];
    dequant4x4_kernel(kernels_, qm_kernels_, qp, matrices_, false)(c, (*table4_)[qp]);
    c[0] = dc;
    kernels_.Idct4x4Add(dst, dst_stride, pred, pred_stride, c);
}

void krvCReconstruction::ReconstructFullBlock(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                              int32_t pred_stride, int qp) {
    int16_t* c = current_->coefficients;
    dequant4x4_kernel(kernels_, qm_kernels_, qp, matrices_, false)(c, (*table4_)[qp]);
    kernels_.Idct4x4Add(dst, dst_stride, pred, pred_stride, c);
}

void krvCReconstruction::AddDcBlock(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride) {
    kernels_.AddDc4x4(dst, dst_stride, pred, pred_stride, dc_residual(current_->coefficients[0]));
}

void krvCReconstruction::AddDequantDcBlock(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                           int32_t pred_stride, int qp) {
    // A lone DC passes both transform passes unchanged and adds one constant to all 16 pixels.
    // With flat scaling at QP 28 the multiplier is 16 << 4 = 256, so a level of 3 becomes 768 and
    // each pixel gets (768 + 32) >> 6 = 12.
    const int16_t dc = DequantOne(current_->coefficients[0], 0, qp);
    kernels_.AddDc4x4(dst, dst_stride, pred, pred_stride, dc_residual(dc));
}

void krvCReconstruction::ReconstructSingleCoef(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                               int32_t pred_stride, int qp) {
    // With a single level in the block, last is its position, so no search is needed. Callers have
    // ruled out position 0.
    const int f = current_->last & 15;
    const int16_t g = DequantOne(current_->coefficients[f], f, qp);
    // On a negative g the mask still gives the h of g = 4q + h with q rounded down: −1 has h = 3.
    // When h is 0 the halvings are exact and the kernel without corrections gives the same result
    // as the full transform.
    const int h = g & kKrvSingleCoef.low_bits[f];
    if (h == 0)
        kernels_.AddOneCoef4x4(dst, dst_stride, pred, pred_stride, kKrvSingleCoef.signs[f], kKrvSingleCoef.shifts[f],
                               g);
    else
        kernels_.AddOneCoef4x4Bias(dst, dst_stride, pred, pred_stride, kKrvSingleCoef.signs[f],
                                   kKrvSingleCoef.shifts[f], g, kKrvSingleCoef.corrections[h - 1][f]);
}

void krvCReconstruction::ReconstructFullQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int qp) {
    int16_t* c = current_->coefficients;
    dequant4x4_kernel(kernels_, qm_kernels_, qp, matrices_, true)(c, (*table4_)[qp]);
    kernels_.Idct4x4x4Add(dst, dst_stride, pred, pred_stride, c);
}

void krvCReconstruction::ReconstructAcQuadJoint(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                                int32_t pred_stride, int qp) {
    int16_t* c = current_->coefficients;
    // The four scaled DC values sit 16 coefficients apart and are kept aside while the joint
    // kernel scales all 64 positions, as ReconstructAcBlock does for one.
    for (int k = 0; k < 4; ++k)
        scratch_[k] = c[16 * k];
    dequant4x4_kernel(kernels_, qm_kernels_, qp, matrices_, true)(c, (*table4_)[qp]);
    for (int k = 0; k < 4; ++k)
        c[16 * k] = scratch_[k];
    kernels_.Idct4x4x4Add(dst, dst_stride, pred, pred_stride, c);
}

void krvCReconstruction::AddDcQuadJoint(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                        int32_t pred_stride) {
    alignas(16) int16_t dc[4];
    for (int k = 0; k < 4; ++k)
        dc[k] = dc_residual(current_[k].coefficients[0]);
    kernels_.AddDc4x4x4(dst, dst_stride, pred, pred_stride, dc);
}

// Scales and inverse transforms the 16 DC levels, leaving the results at position 0 of the 16 luma
// records. A lone level skips the transform, as its output is then one magnitude with varying
// signs.
void krvCReconstruction::InverseLumaDc(const krvCoeffBlock* dc, int qp) {
    const krv_recon_band band = krvReconBand(krv_recon_step::luma_dc, qp, matrices_);
    const band_math m = math_of(band);
    const int16_t* c = dc->coefficients;
    const uint16_t d = luma_dc_[qp];
    const int e = dc->last & 15;
    // A lone level at position 0 yields the same value for all 16 blocks, so the block order does
    // not matter and the scratch buffer is not used.
    if (dc->count == 1 && e == 0) {
        const int16_t value = apply(m, int64_t{c[0]} * d);
        for (int k = 0; k < 16; ++k)
            luma_[k].coefficients[0] = value;
        return;
    }
    if (dc->count == 1) {
        // ±D rounded: −D rounds up where +D rounds down exactly when D's dropped bits are
        // half the divisor; the correction rows add 1 at the negative positions then.
        const int32_t product = w32(int64_t{c[e]} * d);
        const int16_t value = apply(m, product);
        // Example with round2: a product of 6 rounds to 2, but −6 rounds to −1, not −2, so the
        // negative positions need the extra 1. A product of 5 gives 1 and −1 and needs none.
        const bool tie = m.round && (product & ((1 << m.bits) - 1)) == (1 << (m.bits - 1));
        (tie ? kernels_.AddSignedLevel4x4 : kernels_.SignedLevel4x4)(scratch_dc_, kKrvReconSignMasks.values + 16 * e,
                                                                     value);
    } else {
        krv_dc_fn transform = kernels_.LumaDc;
        if (band == krv_recon_band::round2) transform = kernels_.LumaDcR2;
        if (band == krv_recon_band::round6) transform = qm_kernels_.QmLumaDcR6;
        transform(scratch_dc_, c, d);
    }
    // The scratch buffer is in raster order while the records are in block order: index 2 is row
    // 0, column 2 and goes to block 4.
    for (int k = 0; k < 16; ++k)
        luma_[block_at(k >> 2, k & 3)].coefficients[0] = scratch_dc_[k];
}

void krvCReconstruction::InverseChromaDc(const krvCoeffBlock* plane, int qp) {
    krv_dc_fn transform = kernels_.ChromaDc;
    switch (krvReconBand(krv_recon_step::chroma_dc, qp, matrices_)) {
        case krv_recon_band::half: transform = kernels_.ChromaDcHalf; break;
        case krv_recon_band::round5: transform = qm_kernels_.QmChromaDcR5; break;
        default: break;
    }
    // The multiplier and the kernel are two halves of one scaling: chroma_dc_ must hold the form
    // that belongs to the band chosen above. The four results map to the plane's blocks in order,
    // with no reordering.
    transform(scratch_dc_, plane[4].coefficients, chroma_dc_[qp]);
    for (int k = 0; k < 4; ++k)
        plane[k].coefficients[0] = scratch_dc_[k];
}

// The three screen-content operations do nothing outside the class that overrides them, so dst is
// left as it was.
void krvCReconstruction::ScReconstructLuma(uint8_t*, int32_t, const uint8_t*, int32_t, int, int) {}
void krvCReconstruction::ScReconstructQuad(uint8_t*, int32_t, const uint8_t*, int32_t, int, int) {}
void krvCReconstruction::ScReconstructChroma(uint8_t*, int32_t, const uint8_t*, int32_t, int, int, int) {}

void krvCReconstruction::ReconstructBlock4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int qp) {
    // Here count includes the DC, which is still an unscaled level. That is why the lone-DC case
    // scales it, unlike the AC form below.
    switch (current_->count) {
        case 0: Copy(dst, dst_stride, pred, pred_stride, 4); return;
        case 1:
            if ((current_->last & 15) == 0)
                AddDequantDcBlock(dst, dst_stride, pred, pred_stride, qp);
            else
                ReconstructSingleCoef(dst, dst_stride, pred, pred_stride, qp);
            return;
        default: ReconstructFullBlock(dst, dst_stride, pred, pred_stride, qp);
    }
}

void krvCReconstruction::ReconstructAcBlock4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                               int32_t pred_stride, int qp) {
    const bool dc = current_->coefficients[0] != 0;
    // The DC is not part of count, so it is added when nonzero. A total of 1 with a DC means there
    // are no AC levels; without one, it means a single AC level found through last.
    switch (current_->count + (dc ? 1 : 0)) {
        case 0: Copy(dst, dst_stride, pred, pred_stride, 4); return;
        case 1:
            if (dc)
                AddDcBlock(dst, dst_stride, pred, pred_stride);
            else
                ReconstructSingleCoef(dst, dst_stride, pred, pred_stride, qp);
            return;
        default: ReconstructAcBlock(dst, dst_stride, pred, pred_stride, qp);
    }
}

// True when at least two of the four blocks have two or more levels; only then is the joint form
// used. Counts of 2, 5, 0, 1 qualify, while 9, 1, 1, 1 do not. With dc_in_place a nonzero DC at
// position 0 counts as one more level.
bool krvCReconstruction::QuadIsDense(const krvCoeffBlock* records, bool dc_in_place) {
    int dense = 0;
    for (int i = 0; i < 4; ++i)
        dense += records[i].count + (dc_in_place && records[i].coefficients[0] ? 1 : 0) >= 2;
    return dense >= 2;
}

bool krvCReconstruction::DcQuadIsDense(const krvCoeffBlock* records) {
    int visible = 0;
    for (int i = 0; i < 4; ++i) {
        const int16_t dc = records[i].coefficients[0];
        // Only a DC that changes pixels after dc_residual's rounding counts; −32 to 31 add
        // nothing.
        visible += dc < -32 || dc > 31;
    }
    return visible > 1;
}

void krvCReconstruction::Copy(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                              int size) const {
    // Prediction made in place needs no copy. Only the pointers are compared, so equal pointers
    // are taken to mean equal strides. Sizes other than 4, 8 and 16 copy nothing.
    if (dst == pred) return;
    if (size == 4) kernels_.CopyPred4x4(dst, dst_stride, pred, pred_stride);
    if (size == 8) kernels_.CopyPred8x8(dst, dst_stride, pred, pred_stride);
    if (size == 16) kernels_.Copy16x16(dst, dst_stride, pred, pred_stride);
}

// Scales one level with the table and rounding of the current band. With matrices at QP 10, weight
// 16 and position 0, the entry is 32 × 16 = 512, so level 3 gives (1536 + 8) >> 4 = 96 in the
// four-bit band, equal to the flat 3 × 32.
int16_t krvCReconstruction::DequantOne(int16_t level, int position, int qp) const {
    return apply(math_of(krvReconBand(krv_recon_step::dequant4x4, qp, matrices_)),
                 int64_t{level} * (*table4_)[qp][position]);
}

void krvCReconstruction::CopyPred4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    krv_recon_copy4x4_plain(dst, dst_stride, src, src_stride);
}

void krvCReconstruction::CopyPred8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    krv_recon_copy8x8_plain(dst, dst_stride, src, src_stride);
}

void krvCReconstruction::CopyBlock16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* src) {
    krv_recon_copy_from32_16x16_plain(dst, dst_stride, src);
}

// ---- the matrix class

krvCReconstructionQm::krvCReconstructionQm(uintptr_t context, uint32_t* error, uint32_t cpu_flags,
                                           const krvCoeffBlock* luma, const krvCoeffBlock* chroma)
    : krvCReconstruction(context, error, cpu_flags, luma, chroma) {
    // matrices_ makes krvReconBand answer for the matrix tables built below. The flat tables set
    // by the base constructor do not fit those bands, so ready_ holds back reconstruction until
    // SetScalingMatrices succeeds.
    matrices_ = true;
    ready_ = false;
}

krvCReconstructionQm::~krvCReconstructionQm() {
    ns_util::krv_aligned_free(tables4_);
    ns_util::krv_aligned_free(tables8_);
}

// May be called again. On an error it returns before any table is changed, so earlier matrices
// stay in force. A null lists4x4 or lists8x8, or a null entry in the latter, leaves the matching
// tables as they were, while a given lists4x4 must have all six entries.
void krvCReconstructionQm::SetScalingMatrices(uint32_t* error, const uint8_t* const* lists4x4,
                                              const uint8_t* const* lists8x8) {
    uint32_t rc = 0;
    if (!tables4_) {
        // Zeroed memory matters because the range check below reads the whole of both tables,
        // including lists that were never supplied.
        tables4_ = static_cast<tables4*>(ns_util::krv_aligned_calloc(sizeof(tables4), 0, 0));
        tables8_ = tables4_ ? static_cast<tables8*>(ns_util::krv_aligned_calloc(sizeof(tables8), 0, 0)) : nullptr;
        if (!tables4_) rc = kScalingNoMemory4x4;
        if (tables4_ && !tables8_) {
            ns_util::krv_aligned_free(tables4_);
            tables4_ = nullptr;
            rc = kScalingNoMemory8x8;
        }
    }
    for (int i = 0; !rc && lists4x4 && i < 6; ++i)
        if (!lists4x4[i]) rc = kScalingMissingList;
    if (error) *error = rc;
    if (rc) return;

    // The standard's LevelScale (weight × normAdjust) with the QP's power of two folded in
    // where it fits; the bands of krvReconBand apply the rest.
    if (lists4x4) {
        // QP % 24 keeps the shift at 3 or less, so the largest entry is 232 × 255 = 59160 and fits
        // 16 bits. QP 0 to 23 then need a shift right by 4, QP 24 to 47 none, and QP 48 to 51 a
        // shift left by 4. Weights are indexed by coefficient position, the same order as the
        // levels.
        for (int list = 0; list < 6; ++list)
            for (int qp = 0; qp < 52; ++qp)
                for (int s = 0; s < 16; ++s)
                    tables4_->lists[list][qp][s] = static_cast<uint16_t>(m4(qp % 24, s) * lists4x4[list][s]);
        // DC multipliers: luma from intra Y, chroma from intra Cb, Cr, inter Cb, Cr.
        constexpr int kDcList[5] = {0, 1, 2, 4, 5};
        for (int i = 0; i < 5; ++i)
            for (int qp = 0; qp < 52; ++qp) {
                const uint32_t scale = uint32_t{m4(qp, 0)} * lists4x4[kDcList[i]][0];
                // The divisors leave no remainder, since m4 carries a factor of 16 from QP 24, 32
                // from QP 30 and 64 from QP 36. They keep the entries in 16 bits: luma at QP 51
                // with weight 255 is 3584 × 255 / 64 = 14280.
                const uint32_t divisor = i == 0 ? (qp < 24 ? 1 : qp <= 35 ? 16 : 64) : (qp < 24 ? 1 : qp <= 29 ? 16 : 32);
                tables4_->dc[i][qp] = static_cast<uint16_t>(scale / divisor);
            }
    }
    // QP % 18 leaves shifts of 6, 3 and 0 bits for the three QP ranges. At QP 20 with weight 16, a
    // class 0 position stores 26 × 16 = 416, and the three-bit shift makes it 52 per level, the
    // same as the flat 208 >> 2.
    for (int list = 0; lists8x8 && list < 2; ++list)
        if (lists8x8[list])
            for (int qp = 0; qp < 52; ++qp)
                for (int s = 0; s < 64; ++s)
                    tables8_->lists[list][qp][s] = static_cast<uint16_t>(m8(qp % 18, s) * lists8x8[list][s]);

    // Heavy weights give multipliers of 32768 and more, which the vector kernels would read
    // as negative: such tables take the plain kernels.
    bool wide = false;
    for (const uint16_t v : std::span(&tables4_->lists[0][0][0], sizeof(tables4) / 2))
        wide |= v > 32767;
    for (const uint16_t v : std::span(&tables8_->lists[0][0][0], sizeof(tables8) / 2))
        wide |= v > 32767;
    // cpu_flags_ itself is not changed, so a later call with lighter weights gets the vector
    // kernels back.
    const uint32_t flags = wide ? 0 : cpu_flags_;
    krvFillReconKernels(flags, &kernels_);
    krvFillReconQmKernels(flags, kernels_, &qm_kernels_);
    ready_ = true;
    // Moves the pointers off the flat tables before the first reconstruction.
    UseIntraLuma();
}

void krvCReconstructionQm::UseIntraLuma() {
    table4_ = &tables4_->lists[0];
    table8_ = &tables8_->lists[0];
    luma_dc_ = tables4_->dc[0];
}

// Leaves luma_dc_ alone: the separate luma DC transform is run only for intra 16x16 macroblocks.
void krvCReconstructionQm::UseInterLuma() {
    table4_ = &tables4_->lists[3];
    table8_ = &tables8_->lists[1];
}

void krvCReconstructionQm::ReconstructIntra4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                               int32_t pred_stride, int block, int qp) {
    if (!ready_) return;
    UseIntraLuma();
    krvCReconstruction::ReconstructIntra4x4(dst, dst_stride, pred, pred_stride, block, qp);
}

void krvCReconstructionQm::ReconstructIntra8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                               int32_t pred_stride, int quadrant, int qp) {
    if (!ready_) return;
    UseIntraLuma();
    krvCReconstruction::ReconstructIntra8x8(dst, dst_stride, pred, pred_stride, quadrant, qp);
}

void krvCReconstructionQm::ReconstructIntra16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                                 int32_t pred_stride, int qp, int has_ac) {
    if (!ready_) return;
    UseIntraLuma();
    krvCReconstruction::ReconstructIntra16x16(dst, dst_stride, pred, pred_stride, qp, has_ac);
}

void krvCReconstructionQm::ReconstructInter8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                               int32_t pred_stride, int quadrant, int qp, int transform8x8) {
    if (!ready_) return;
    UseInterLuma();
    krvCReconstruction::ReconstructInter8x8(dst, dst_stride, pred, pred_stride, quadrant, qp, transform8x8);
}

void krvCReconstructionQm::ReconstructInterLuma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                                int32_t pred_stride, int qp, int cbp_luma, int transform8x8) {
    if (!ready_) return;
    UseInterLuma();
    krvCReconstruction::ReconstructInterLuma(dst, dst_stride, pred, pred_stride, qp, cbp_luma, transform8x8);
}

void krvCReconstructionQm::ReconstructChroma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int first, int qp, int pattern, int inter) {
    if (!ready_) return;
    const int cr = first == 0 ? 0 : 1;
    // List order is Y, Cb, Cr for intra, then the same for inter. Inter Cr takes list 3 + 1 + 1 =
    // 5 and DC row 1 + 2 + 1 = 4, which was built from list 5. table4_ stays on the chroma list
    // afterwards, so each luma entry point selects its own again.
    table4_ = &tables4_->lists[(inter ? 3 : 0) + 1 + cr];
    chroma_dc_ = tables4_->dc[1 + (inter ? 2 : 0) + cr];
    krvCReconstruction::ReconstructChroma(dst, dst_stride, pred, pred_stride, first, qp, pattern, inter);
}

void krvCReconstructionQm::ReconstructAcQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, const krvCoeffBlock* records, int qp) {
    if (!ready_) return;
    // A direct call uses the intra luma list, whatever the previous call left current. Chroma
    // avoids this override by calling the base form.
    UseIntraLuma();
    krvCReconstruction::ReconstructAcQuad(dst, dst_stride, pred, pred_stride, records, qp);
}

void krvCReconstructionQm::ReconstructDcQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, const krvCoeffBlock* records, int qp) {
    if (!ready_) return;
    UseIntraLuma();
    krvCReconstruction::ReconstructDcQuad(dst, dst_stride, pred, pred_stride, records, qp);
}

// ---- the screen-content class

namespace {

// The screen-content reconstruction step of each QP, as a row of 16 for the block kernels.
struct screen_steps {
    alignas(32) uint16_t s[52][16];
};
// All 16 columns of a row are equal, as no transform follows that would need weights by position.
// At QP 28 each is 20 << 4 = 320.
constexpr screen_steps make_screen_steps() {
    constexpr uint16_t kBase[6] = {13, 14, 16, 18, 20, 22};
    screen_steps t{};
    for (int qp = 0; qp < 52; ++qp)
        for (uint16_t& v : t.s[qp])
            v = static_cast<uint16_t>(kBase[qp % 6] << (qp / 6));
    return t;
}
constinit const screen_steps kScreenSteps = make_screen_steps();

}  // namespace

krvCScReconstruction::krvCScReconstruction(uintptr_t context, uint32_t* error, uint32_t cpu_flags,
                                           const krvCoeffBlock* luma, const krvCoeffBlock* chroma)
    : krvCReconstruction(context, error, cpu_flags, luma, chroma) {
    krvFillScReconKernels(cpu_flags, &sc_kernels_);
}

// Works from the fixed screen steps and explicit record pointers, so neither ready_, current_ nor
// the multiplier tables take part.
void krvCScReconstruction::ScReconstructLuma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int qp, int cbp_luma) {
    for (int q = 0; q < 4; ++q) {
        const int x = (q & 1) * 8, y = (q >> 1) * 8;
        uint8_t* d = at(dst, dst_stride, x, y);
        const uint8_t* p = at(pred, pred_stride, x, y);
        if (cbp_luma & (1 << q))
            ScReconstructQuad(d, dst_stride, p, pred_stride, q, qp);
        else
            Copy(d, dst_stride, p, pred_stride, 8);
    }
}

void krvCScReconstruction::ScReconstructQuad(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int quadrant, int qp) {
    ReconstructScBlocks(dst, dst_stride, pred, pred_stride, &luma_[4 * quadrant], qp);
}

void krvCScReconstruction::ScReconstructChroma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                               int32_t pred_stride, int first, int qp, int pattern) {
    if (pattern == 0)
        Copy(dst, dst_stride, pred, pred_stride, 8);
    else
        ReconstructScBlocks(dst, dst_stride, pred, pred_stride, &chroma_[first], qp);
}

void krvCScReconstruction::ReconstructScBlocks(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                               int32_t pred_stride, const krvCoeffBlock* records, int qp) {
    const uint16_t* step = kScreenSteps.s[qp];
    const bool joint = QuadIsDense(records, false);
    // Joint scaling covers all four blocks, including empty ones, which must hold zeros. The
    // residual is still added block by block, and in this case without the copy shortcut.
    if (joint) sc_kernels_.ScDequant4x4x4R4(records[0].coefficients, step);
    for (int i = 0; i < 4; ++i) {
        uint8_t* d = at(dst, dst_stride, (i & 1) * 4, (i >> 1) * 4);
        const uint8_t* p = at(pred, pred_stride, (i & 1) * 4, (i >> 1) * 4);
        if (!joint && records[i].count == 0) {
            Copy(d, dst_stride, p, pred_stride, 4);
            continue;
        }
        if (!joint) sc_kernels_.ScDequant4x4R4(records[i].coefficients, step);
        sc_kernels_.ScAddResidual4x4(d, dst_stride, p, pred_stride, records[i].coefficients);
    }
}

// use_matrices takes precedence over kind, and a matrix object reconstructs nothing until
// SetScalingMatrices succeeds on it. Returns null when construction reports an error, in which
// case the object is destroyed here.
krvCReconstruction* krvCreateReconstruction(uintptr_t context, int kind, uint32_t cpu_flags, int use_matrices,
                                            const krvCoeffBlock* luma, const krvCoeffBlock* chroma) {
    uint32_t error = 0;
    std::unique_ptr<krvCReconstruction> r;
    if (use_matrices)
        r = ns_util::krv_make_unique<krvCReconstructionQm>(context, &error, cpu_flags, luma, chroma);
    else if (kind == 1)
        r = ns_util::krv_make_unique<krvCScReconstruction>(context, &error, cpu_flags, luma, chroma);
    else
        r = ns_util::krv_make_unique<krvCReconstruction>(context, &error, cpu_flags, luma, chroma);
    if (r && error) return nullptr;
    return r.release();  // the caller owns it
}

}  // namespace ns_avc
