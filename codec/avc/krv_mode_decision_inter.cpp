// The P-slice side of the mode decision: the partition searches, the skip tests, the early
// skip, the intra/inter comparison, the decisions of levels 2 to 5, the commit of the
// chosen type (its final quarter-sample refinement and its chroma prediction), and level 1,
// which follows the records of a decoded stream that is being re-encoded.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_mode_decision.h"
#include "codec/avc/krv_slice_header.h"

namespace ns_avc {

namespace {

// Each record number is unique across the four types, so every type's search result and sample
// planes keep their own slot. A type searched early can therefore still be committed after others
// have been tried, without searching it again. Positions and sizes are in luma samples.
struct partition {
    uint8_t record, x, y, w, h;
    int32_t size;  // block-size index of the distortion tables
};
// The first index is the macroblock type, 0 to 3. Rows shorter than four partitions are filled
// with zeros, which would look like an empty partition of record 0, so loops must stop at
// kPartCount.
constexpr partition kParts[4][4] = {
    {{0, 0, 0, 16, 16, kMeBlock16x16}},
    {{1, 0, 0, 16, 8, kMeBlock16x8}, {2, 0, 8, 16, 8, kMeBlock16x8}},
    {{3, 0, 0, 8, 16, kMeBlock8x16}, {4, 8, 0, 8, 16, kMeBlock8x16}},
    {{5, 0, 0, 8, 8, kMeBlock8x8}, {6, 8, 0, 8, 8, kMeBlock8x8}, {7, 0, 8, 8, 8, kMeBlock8x8},
     {8, 8, 8, 8, 8, kMeBlock8x8}}};
constexpr int kPartCount[4] = {1, 2, 2, 4};

// A partition's rows, at the two widths a partition has: with the width a constant each row
// is a pair of vector moves, where a copy of run-time length became a string move whose
// start-up cost more than its sixteen bytes.
template <int W>
void copy_partition_rows(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, int h) {
    for (int y = 0; y < h; ++y)
        std::memcpy(dst + y * dst_stride, src + y * src_stride, W);
}
void copy_partition(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, int w, int h) {
    if (w == 16) return copy_partition_rows<16>(dst, dst_stride, src, src_stride, h);
    copy_partition_rows<8>(dst, dst_stride, src, src_stride, h);
}

uint32_t word(krvMv v) {
    return krvPackMv(v.x, v.y);
}
// The inverse of word: x sits in the low 16 bits and y in the high ones, both signed. 0xFFFC0005
// gives x = 5 and y = -4.
krvMv vec(uint32_t w) {
    return {int16_t(w & 0xffff), int16_t(w >> 16)};
}

// Below the lower bound gives the lower bound, else above the upper the upper, so an
// inverted window (a small picture) still gives one answer.
int16_t bound(int v, int lo, int hi) {
    return int16_t(v < lo ? lo : v > hi ? hi : v);
}
// Quarter-sample vectors become whole-sample ones by rounding to the nearest, halves upward, and
// are then held in the search window. 5 gives 7 >> 2 = 1, 6 gives 2, -2 gives 0 and -3 gives -1.
krvMv round_and_clamp(krvMv v, const krvMeSearch& s) {
    return {bound((v.x + 2) >> 2, s.left, s.right), bound((v.y + 2) >> 2, s.top, s.bottom)};
}
// The whole-sample vector nearest to zero that the window allows: a window from 3 to 20 gives 3,
// one from -20 to -5 gives -5, and one that spans zero gives 0.
krvMv clamped_zero(const krvMeSearch& s) {
    return {int16_t(s.left > 0 ? s.left : s.right < 0 ? s.right : 0),
            int16_t(s.top > 0 ? s.top : s.bottom < 0 ? s.bottom : 0)};
}

// Testing the two low bits of both components at once also works for negative values in two's
// complement: -4 has none of them set, while -3 has.
bool has_fraction(krvMv v) {
    return ((v.x | v.y) & 3) != 0;
}

// Costs are summed in 64 bits and stored in 32. Clamping keeps a huge sum a huge cost, where a
// plain cast could turn it negative and make it win every comparison.
int32_t saturate(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The reference's co-located vectors, types and distortions are consulted for these two kinds
// only; the candidate list and the skip tests here ignore them for the rest.
bool frame_reference(uint8_t kind) {
    return kind == 0 || kind == 4;
}

}  // namespace

// ---- partition searches

void krvCModeDecision::SetUpPartition(uint8_t type, int k) {
    // Everything about the block that does not depend on its vector is put into search_ here. The
    // predictor, the candidates and the vector are left for the caller, who must set them
    // afterwards. The planes are picked by record number, so the commit can hand the estimator the
    // same ones the search used.
    const partition& p = kParts[type][k];
    search_.transform_kind = 0;
    search_.block_size = p.size;
    search_.width = p.w;
    search_.height = p.h;
    search_.src = *scratch_ + kScratchSrcY + 16 * p.y + p.x;
    search_.src_stride = 16;
    search_.ref_stride = context_->recon_stride;
    search_.ref = context_->ref_plane[ref_index_] + p.y * search_.ref_stride + p.x;
    // The smaller partitions stop at a proportionally smaller cost.
    const int shift = type == kMbP16x16 ? 0 : type == kMbP8x8 ? 2 : 1;
    // A threshold of 400 stays 400 for 16x16, becomes 200 for each half and 100 for each 8x8, in
    // step with the share of the macroblock that the partition covers.
    search_.threshold = uint32_t(int32_t(threshold_) >> shift);
    uint8_t* planes = workspace_ + kMdPartitionPlanes + 3 * kMePlaneBytes * p.record;
    estimator_->SetSourceLuma(planes, planes + kMePlaneBytes, planes + 2 * kMePlaneBytes);
}

// The result depends on the vectors already in the neighbour cache, including those of earlier
// partitions of the same macroblock. Partition k may be asked for only after partitions 0 to k - 1
// have stored theirs.
uint32_t krvCModeDecision::PartitionPredictor(uint8_t type, int k) {
    const partition& p = kParts[type][k];
    uint32_t out = 0;
    switch (type) {
        case 0:
            access_->PredictMv16x16(0, 0, 0, 16, &out);
            break;
        case 1:
            access_->PredictMv16x8(k, 0, p.y, 16, &out);
            break;
        case 2:
            access_->PredictMv8x16(k, p.x, 0, 8, &out);
            break;
        default:
            access_->PredictMotionVector(p.x, p.y, 8, ref_index_, &out);
            break;
    }
    return out;
}

// The partitions are searched in coding order, each leaving its complete state in partitions_. Two
// totals come out: the transform-based distortion plus vector rate, which decides between types,
// and the cost after the candidate stage alone, kept as the SAD-phase cost. The return value is
// the estimator's status for the last partition, not a cost.
uint32_t krvCModeDecision::SearchPartitions(uint8_t type) {
    uint32_t result = 0;
    int64_t compare_sum = 0, sad_sum = 0;
    const int r = ref_index_;
    for (int k = 0; k < kPartCount[type]; ++k) {
        const partition& p = kParts[type][k];
        SetUpPartition(type, k);
        search_.pred = vec(PartitionPredictor(type, k));
        if (type == kMbP16x16) {
            Set16x16Candidates(r);
        } else {
            // Two starting points, the rounded predictor and the zero vector. Where they coincide
            // the count is 1, so the second slot, though written, is not evaluated.
            const krvMv first = round_and_clamp(search_.pred, search_);
            const krvMv zero = clamped_zero(search_);
            search_.candidates[0] = first;
            search_.candidate_count = zero == first ? 1 : 2;
            search_.candidates[1] = zero;
        }
        result = estimator_->EvaluateCandidates(&search_);
        // This is taken before the half-sample stage and before the cost is replaced below, so
        // sad_cost_ stays a figure of the candidate stage whatever the method.
        sad_sum += search_.cost;
        if (!FastMethod()) result = estimator_->RunSearchFunction(0, &search_);
        // SetUpPartition clears transform_kind, so the 8x8 transform measure is used only if the
        // estimator has changed it during the search.
        const ns_util::krv_pixel_pair_fn measure =
            (search_.transform_kind ? distortion_->Sa8dBySize : distortion_->SatdBySize)[p.size];
        const uint32_t d = uint32_t(measure(search_.src, 16, search_.prediction, search_.prediction_stride));
        const uint32_t rate = estimator_->MvCost(search_.mv, search_.pred);
        // With a SAD method the record keeps the estimator's own distortion and cost. The
        // transform-based figure still goes into the total below, so the types are compared on the
        // same measure in either case.
        if (!SadMethod()) {
            search_.distortion = d;
            search_.cost = d + rate;
        }
        compare_sum += int64_t(d) + rate;
        // Later partitions predict from this one's vector.
        for (int y = p.y / 4; y < (p.y + p.h) / 4; ++y)
            for (int x = p.x / 4; x < (p.x + p.w) / 4; ++x)
                neighbours_.mv[y + 1][x + 1] = word(search_.mv);
        // The whole search state is kept, not just the vector: the commit resumes refinement from
        // it and reads its prediction, predictor and distortion.
        partitions_[p.record] = search_;
    }
    cost_[type] = compare_cost_[type] = saturate(compare_sum);
    sad_cost_[type] = saturate(sad_sum);
    // The motion-field word now holds the 16x16 vector even if another type wins, and it replaces
    // a skip vector stored there before. The commits of skip and inter types depend on it being
    // put right before or during the commit.
    if (type == kMbP16x16) *context_->mv_field = word(partitions_[0].mv);
    return result;
}

// At most six candidates are listed: predictor, zero, left, top, and two from the reference. Only
// zero is checked against the predictor; the neighbours may repeat an entry, which costs an
// evaluation but does not change the result's validity.
void krvCModeDecision::Set16x16Candidates(int r) {
    const krvMv first = round_and_clamp(search_.pred, search_);
    const krvMv zero = clamped_zero(search_);
    int n = 0;
    search_.candidates[n++] = first;
    if (!(zero == first)) search_.candidates[n++] = zero;
    // The neighbours' decided vectors, and where the reference is a frame with motion of its
    // own, the vectors right of and below the macroblock there, scaled by the distance.
    const int w = context_->width_mbs;
    // The availability test also guards the index: in the first column mv_field[-1] would be the
    // last macroblock of the row above, and in the first row mv_field[-w] would lie before the
    // field.
    const uint8_t avail = context_->access->avail;
    if (avail & kAvailLeft) search_.candidates[n++] = round_and_clamp(vec(context_->mv_field[-1]), search_);
    if (avail & kAvailTop) search_.candidates[n++] = round_and_clamp(vec(context_->mv_field[-w]), search_);
    const uint32_t* col = context_->col_mv[r];
    if (col && frame_reference(context_->ref_kind[r])) {
        // The shift is bounded to 0 to 15, so it is defined for any stored value. With a shift of
        // 1, a reference vector (12, -6) becomes (6, -3) and then (2, -1) in whole samples.
        const int shift = std::clamp(temporal_shift_, 0, 15);
        const auto scaled = [&](uint32_t v) {
            const krvMv m = vec(v);
            return round_and_clamp({int16_t(m.x >> shift), int16_t(m.y >> shift)}, search_);
        };
        // The right-hand and lower macroblocks exist only inside the picture. Left and top are
        // taken from the current picture instead, since those are already decided, while right and
        // below are not.
        if (context_->mb_x + 1 < w) search_.candidates[n++] = scaled(col[1]);
        if (context_->mb_y + 1 < context_->height_mbs) search_.candidates[n++] = scaled(col[w]);
    }
    search_.candidate_count = n;
}

uint32_t krvCModeDecision::SearchInter16x16() {
    return SearchPartitions(kMbP16x16);
}
uint32_t krvCModeDecision::SearchInter16x8() {
    return SearchPartitions(kMbP16x8);
}
uint32_t krvCModeDecision::SearchInter8x16() {
    return SearchPartitions(kMbP8x16);
}
uint32_t krvCModeDecision::SearchInter8x8() {
    return SearchPartitions(kMbP8x8);
}

// Ties matter: with or_equal the new type replaces an equally cheap best one, without it the
// earlier type stays. The estimator's status is not passed on.
void krvCModeDecision::SearchIfCheaper(uint8_t type, bool or_equal) {
    SearchPartitions(type);
    if (cost_[type] < best_cost_ || (or_equal && cost_[type] == best_cost_)) SetBest(type, cost_[type]);
}

// Each type competes with the best so far, so a later one must be strictly cheaper. At equal cost
// the type tried first is kept.
void krvCModeDecision::SearchSubPartitions() {
    for (const uint8_t t : {kMbP16x8, kMbP8x16, kMbP8x8})
        SearchIfCheaper(t, false);
}

// 8x8 first: when its cost does not come within the vector rates of its two middle blocks
// of the best, the halves are not worth searching either.
static bool eight_by_eight_hopeless(const krvMeSearch* parts, int32_t cost8x8, int32_t best) {
    // Cost minus distortion leaves the vector rate; records 6 and 7 are the top-right and
    // bottom-left blocks. With rates of 12 and 10 and a best cost of 900, an 8x8 cost of 922 or
    // more stops the search. The records must come from an 8x8 search of this macroblock.
    const int64_t rates = int64_t(parts[6].cost) - parts[6].distortion + int64_t(parts[7].cost) - parts[7].distortion;
    return cost8x8 >= best + rates;
}

// An 8x8 cost that falls between the best and the best plus the two rates is not taken, yet the
// halves are still tried. The halves may win a tie, so at equal cost two partitions are preferred
// to four.
void krvCModeDecision::RefinePartitions() {
    SearchPartitions(kMbP8x8);
    if (eight_by_eight_hopeless(partitions_, cost_[kMbP8x8], best_cost_)) return;
    if (cost_[kMbP8x8] < best_cost_) SetBest(kMbP8x8, cost_[kMbP8x8]);
    SearchIfCheaper(kMbP16x8, true);
    SearchIfCheaper(kMbP8x16, true);
}

// Quadrants are compared with their mean. Differences are measured in units of 64, and a squared
// sum of 19 or less counts as uniform and gives -1. For 640, 640, 128, 128 the mean is 384, the
// differences are 4, 4, -4, -4, the sum is 64 and the pattern is 8 + 4 = 12.
int krvCModeDecision::ClassifyQuadrants() {
    uint16_t q[4];
    GetQuadrantStats(q);
    const int m = (q[0] + q[1] + q[2] + q[3]) >> 2;
    int deviation = 0;
    for (const uint16_t v : q)
        deviation += ((v >> 6) - (m >> 6)) * ((v >> 6) - (m >> 6));
    if (deviation <= 19) return -1;
    return (q[0] > m ? 8 : 0) | (q[1] > m ? 4 : 0) | (q[2] > m ? 2 : 0) | (q[3] > m ? 1 : 0);
}

// The pattern picks the split that separates high quadrants from low ones: top against bottom (3,
// 12) gives 16x8, left against right (5, 10) gives 8x16, and a diagonal (6, 9) gives 8x8. One or
// three high quadrants point to no single split, so the fuller search runs.
void krvCModeDecision::RefinePartitionsByPattern() {
    switch (ClassifyQuadrants()) {
        case -1:
        case 0:
            return;
        case 3:
        case 12:
            return SearchIfCheaper(kMbP16x8, false);
        case 5:
        case 10:
            return SearchIfCheaper(kMbP8x16, false);
        case 6:
        case 9:
            return SearchIfCheaper(kMbP8x8, false);
        default:
            return RefinePartitions();
    }
}

// Unlike RefinePartitionsByPattern, 8x8 is searched whatever the pattern, and its result decides
// whether to go on. At most one of the halves follows; diagonal and odd patterns end with the
// better of 8x8 and the earlier best.
void krvCModeDecision::RefinePartitionsByPatternAfter8x8() {
    SearchPartitions(kMbP8x8);
    if (eight_by_eight_hopeless(partitions_, cost_[kMbP8x8], best_cost_)) return;
    if (cost_[kMbP8x8] < best_cost_) SetBest(kMbP8x8, cost_[kMbP8x8]);
    const int pattern = ClassifyQuadrants();
    if (pattern == 3 || pattern == 12) SearchIfCheaper(kMbP16x8, true);
    if (pattern == 5 || pattern == 10) SearchIfCheaper(kMbP8x16, true);
}

// ---- skip

krvMv krvCModeDecision::SkipVector() {
    // The vector is derived once and kept, so the skip test, the commit and ConvertToSkip all
    // compare with the same value. The flag must be clear when a new macroblock starts, or that
    // macroblock would use its predecessor's vector. AnalyseMotion reads skip_mv_ directly, which
    // works because skip can be the best type only after a test has called this.
    if (!skip_mv_cached_) {
        uint32_t s = 0;
        access_->GetCachedMvPredictor16x16(0, 0, 0, 16, &s);
        skip_mv_ = vec(s);
        skip_mv_cached_ = 1;
    }
    return skip_mv_;
}

// The limits apply to the predicted block's top-left sample in picture coordinates, so the block
// may lie wholly outside the picture by a bounded distance. The shift rounds down: in the first
// column an x of -116 gives -29 and passes, while -117 gives -30 and fails.
bool krvCModeDecision::SkipWindowUsable(krvMv s) const {
    const int x = (s.x >> 2) + 16 * context_->mb_x, y = (s.y >> 2) + 16 * context_->mb_y;
    return x >= -29 && x <= context_->width + 12 && y >= -29 && y <= context_->height + 12;
}

// Positions and sizes arrive in luma samples and are halved. The prediction goes straight into the
// reconstruction planes, which later serve as the chroma prediction, so a call for another vector
// over the same area replaces what was there.
void krvCModeDecision::PredictChroma(int r, krvMv v, int x, int y, int w, int h) {
    const int32_t cs = context_->recon_stride / 2;
    for (int plane = 1; plane <= 2; ++plane) {
        // A quarter luma sample is an eighth of a chroma sample, so three bits are fraction. 13 is
        // one whole sample and 5 eighths; -3 is -1 and 5 eighths. Each plane's references start 16
        // entries after the previous plane's.
        const uint8_t* src = context_->ref_plane[16 * plane + r] + (y / 2 + (v.y >> 3)) * cs + x / 2 + (v.x >> 3);
        interp_->InterpolateChroma(src, cs, context_->recon[plane] + (y / 2) * cs + x / 2, cs, v.x & 7, v.y & 7,
                                   w / 2, h / 2);
    }
}

// With explicit luma weights the searches ran on the reference's weighted copy, but a
// decoder weights the interpolated unweighted samples: a fractional vector's prediction is
// made again that way so that both round alike. A whole-sample one is the same either way.
void krvCModeDecision::WeightPrediction(int r, krvMv v, int x, int y, int w, int h, uint8_t* dst,
                                        int32_t dst_stride) {
    // Nothing is done without luma weights for this reference, for a whole-sample vector, or
    // without the unweighted copy. In these cases dst must already hold the prediction, because it
    // is left as it is.
    const krvPredWeightTable* t = context_->access->weights;
    if (!t || !t->luma_weight_l0_flag[r] || !has_fraction(v) || !context_->ref_unweighted[r]) return;
    const int32_t stride = context_->recon_stride;
    const uint8_t* src = context_->ref_unweighted[r] + (y + (v.y >> 2)) * stride + x + (v.x >> 2);
    interp_->InterpolateLuma(src, stride, dst, dst_stride, v.x & 3, v.y & 3, w, h, nullptr);
    // The weighting is done in place on the block just interpolated, so the interpolation has to
    // come first. The table index follows the width: 2 for 16, 1 for 8.
    weighted_->Weight[w == 16 ? 2 : w == 8 ? 1 : 0](dst, dst_stride, dst, dst_stride, h, t->luma_log2_weight_denom,
                                                    t->luma_weight_l0[r], t->luma_offset_l0[r]);
}

// Skip always predicts from reference 0. The result is left in the three reconstruction planes,
// where the skip tests and ComputeSkipCost read it, and explicit luma weighting is left to
// CommitSkip. The luma interpolation's status is returned.
uint32_t krvCModeDecision::PredictSkipMb(krvMv s) {
    const int32_t stride = context_->recon_stride;
    const int result = interp_->InterpolateLuma(context_->ref_plane[0] + (s.y >> 2) * stride + (s.x >> 2), stride,
                                                context_->recon[0], stride, s.x & 3, s.y & 3, 16, 16, nullptr);
    PredictChroma(0, s, 0, 0, 16, 16);
    return uint32_t(result);
}

// The SAD-phase skip cost: the prediction's SAD for a whole-sample vector; for a fractional
// one the SAD at its whole-sample part plus the rate of the fraction dropped.
void krvCModeDecision::SetSkipSadCost(krvMv s, uint32_t luma_sad) {
    if (!has_fraction(s)) {
        sad_cost_[kMbPSkip] = saturate(luma_sad);
        return;
    }
    const int32_t stride = context_->recon_stride;
    const uint8_t* whole = context_->ref_plane[0] + (s.y >> 2) * stride + (s.x >> 2);
    // The dropped fraction is priced as a vector against a zero predictor. For a skip vector of
    // (6, 0) the SAD is taken one whole sample to the right and the rate is that of (-2, 0).
    const uint32_t rate = estimator_->MvCost({int16_t(-(s.x & 3)), int16_t(-(s.y & 3))}, {0, 0});
    sad_cost_[kMbPSkip] =
        saturate(int64_t(rate) + distortion_->SadBySize[6](*scratch_ + kScratchSrcY, 16, whole, stride));
}

// Skip is usable when the quantiser's tests accept the residual of all three planes. A rejected
// skip still leaves its prediction in the reconstruction planes but does not touch the motion
// field. The return value is only the interpolation's status; the answer is in *usable.
uint32_t krvCModeDecision::CheckSkipByQuant(int* usable) {
    *usable = 0;
    const krvMv s = SkipVector();
    if (!SkipWindowUsable(s)) return 0;
    const uint32_t result = PredictSkipMb(s);
    const uint8_t* src = *scratch_;
    const int32_t stride = context_->recon_stride, cs = stride / 2;
    // Chroma has its own QP, mapped from the luma QP plus the picture's offset, so the chroma
    // tests must not be given qp_ itself.
    const int chroma_qp = krvChromaQp(qp_ + context_->chroma_qp_offset);
    if (!tq_->CheckLumaSkip(src + kScratchSrcY, context_->recon[0], stride, qp_) ||
        !tq_->CheckChromaSkip(src + kScratchSrcCb, context_->recon[1], cs, chroma_qp) ||
        !tq_->CheckChromaSkip(src + kScratchSrcCr, context_->recon[2], cs, chroma_qp))
        return result;
    *usable = 1;
    *context_->mv_field = word(s);
    // The luma SAD is computed only where something reads it: the stored three-plane distortion in
    // adaptive mode, or the SAD-phase skip cost in fast search.
    if (adaptive_flag_ || fast_search_) {
        const uint32_t luma = uint32_t(distortion_->SadBySize[6](src + kScratchSrcY, 16, context_->recon[0], stride));
        if (adaptive_flag_ && context_->distortion)
            *context_->distortion = luma +
                                    uint32_t(distortion_->SadBySize[3](src + kScratchSrcCb, 8, context_->recon[1], cs)) +
                                    uint32_t(distortion_->SadBySize[3](src + kScratchSrcCr, 8, context_->recon[2], cs));
        if (fast_search_) SetSkipSadCost(s, luma);
    }
    return result;
}

// The cheap comparison comes first and the quantiser's tests run only for a distortion that counts
// as large. So a small one is accepted even where the tests would have found coefficients to code.
uint32_t krvCModeDecision::CheckSkipByDistortion(int* usable) {
    *usable = 0;
    const krvMv s = SkipVector();
    if (!SkipWindowUsable(s)) return 0;
    const uint32_t result = PredictSkipMb(s);
    const uint8_t* src = *scratch_;
    const int32_t stride = context_->recon_stride, cs = stride / 2;
    const uint32_t luma = uint32_t(distortion_->SadBySize[6](src + kScratchSrcY, 16, context_->recon[0], stride));
    const uint32_t d = luma + uint32_t(distortion_->SadBySize[3](src + kScratchSrcCb, 8, context_->recon[1], cs)) +
                       uint32_t(distortion_->SadBySize[3](src + kScratchSrcCr, 8, context_->recon[2], cs));
    // A skip whose distortion is no larger than the neighbours' is taken; a larger one only
    // when the co-located skip of a frame reference was at least as costly.
    const uint8_t* col_type = context_->col_type[0];
    const uint32_t* col_sad = context_->col_sad[0];
    const bool col_skip_as_costly = frame_reference(context_->ref_kind[0]) && col_type &&
                                    *col_type == kMbPSkip && col_sad && d < *col_sad;
    // A distortion of zero is never large. With a neighbour value of 300, 299 is accepted at once,
    // while 300 needs either a co-located skip with a higher distortion or the quantiser's tests
    // below.
    const bool large = d != 0 && d >= access_->GetNeighbourCodedFlags(0) && !col_skip_as_costly;
    if (large) {
        const int chroma_qp = krvChromaQp(qp_ + context_->chroma_qp_offset);
        if (!tq_->CheckLumaSkip(src + kScratchSrcY, context_->recon[0], stride, qp_) ||
            !tq_->CheckChromaSkip(src + kScratchSrcCb, context_->recon[1], cs, chroma_qp) ||
            !tq_->CheckChromaSkip(src + kScratchSrcCr, context_->recon[2], cs, chroma_qp))
            return result;
    }
    *usable = 1;
    *context_->mv_field = word(s);
    if (context_->distortion) *context_->distortion = d;
    if (!large || fast_search_) SetSkipSadCost(s, luma);
    return result;
}

// This reads the prediction from the reconstruction plane, so it has to follow a successful skip
// test before anything else is written there. No rate is added, as a skip carries no vector
// difference.
void krvCModeDecision::ComputeSkipCost() {
    cost_[kMbPSkip] = compare_cost_[kMbPSkip] =
        distortion_->SatdBySize[6](*scratch_ + kScratchSrcY, 16, context_->recon[0], context_->recon_stride);
}

// Skip is worth testing when the co-located macroblock or an available neighbour was skipped. With
// no neighbour available at all, as for the first macroblock of a slice, there is no evidence
// against it and the answer is also true.
bool krvCModeDecision::IsSkipContext() const {
    const uint8_t* col_type = context_->col_type[0];
    if (frame_reference(context_->ref_kind[0]) && col_type &&
        (*col_type == kMbPSkip || *col_type == kMbSkipCandidate))
        return true;
    bool any = false;
    for (const uint8_t t : neighbours_.type) {
        if (t == kMbUnavailable) continue;
        any = true;
        if (t == kMbPSkip || t == kMbSkipCandidate) return true;
    }
    return !any;
}

bool krvCModeDecision::IsSkipForced() const {
    return context_->access->all_skipped != 0;
}

// ---- early skip: an unchanged macroblock whose surroundings do not move

bool krvCModeDecision::CheckEarlySkip() {
    // The conditions run from cheap to costly, and any one of them refuses. Only when all hold is
    // early_skip_ set, which later makes the commit take its QP from the co-located macroblock.
    const int r = ref_index_;
    if (!picture_->early_skip || !context_->static_mb || !*context_->static_mb) return false;
    // Without the reference's records of the co-located macroblock nothing is known of it.
    if (!context_->col_mv[r] || !context_->col_qp[r] || !context_->col_type[r]) return false;
    const int col_qp = *context_->col_qp[r];
    if (picture_->early_skip_qp_gate && context_->qp_gate && *context_->qp_gate && qp_ < col_qp) return false;
    uint32_t e = 0;
    access_->GetNeighbourMvCandidate(&e);
    const krvMv n = vec(e), c = vec(*context_->col_mv[r]);
    // The limit of 4 quarter samples means that both the neighbourhood and the co-located
    // macroblock must move by less than one whole sample in each direction.
    if (std::abs(n.x) >= 4 || std::abs(n.y) >= 4 || std::abs(c.x) >= 4 || std::abs(c.y) >= 4) return false;
    if (!(context_->pic_kind == 4 && !long_term_skip_)) {
        // The copied reference must not be much coarser than what is asked for now. At QP 26 an
        // intra macroblock of QP 27 is refused, while an inter one is accepted up to 28. An inter
        // one of QP 18 or below is good enough for any current QP.
        if (krvIsIntraMb(*context_->col_type[r]) ? qp_ < col_qp : !(col_qp <= qp_ + 2 || col_qp <= 18))
            return false;
    }
    early_skip_ = 1;
    return true;
}

// The caller's motion-field word is the vector: zero, or (screen content) where the analysis
// saw the macroblock's samples in the reference. Every such vector is whole-sample.
uint32_t krvCModeDecision::CommitEarlySkip() {
    const int r = ref_index_;
    const int32_t stride = context_->recon_stride;
    const uint8_t* src = *scratch_ + kScratchSrcY;
    const krvMv v = vec(*context_->mv_field);
    // For a whole-sample vector the shifts lose nothing, so this offset leads to the exact samples
    // to copy, with no interpolation needed.
    const int32_t offset = (v.y >> 2) * stride + (v.x >> 2);
    uint32_t result = 0;
    // A real skip can only carry the predicted vector on reference 0. Any other vector or
    // reference has to be written out, which the 16x16 path below does.
    if (r == 0 && SkipVector() == v) {
        if (fast_search_)
            sad_cost_[kMbPSkip] = distortion_->SadBySize[6](src, 16, context_->ref_plane[0] + offset, stride);
        if (context_->distortion) *context_->distortion = 0;
        // CommitSkip may run before the samples exist: it only points the prediction at the
        // reconstruction planes, and its weighting passes over whole-sample vectors. PredictSkipMb
        // fills those planes afterwards. The analysis type is overwritten after the commit because
        // CommitSkip sets it to plain skip.
        result = CommitSkip();
        if (context_->analysis_type) *context_->analysis_type = kMbSkipCandidate;
        PredictSkipMb(v);
        TakeReferenceAsSource(v);
        return result;
    }
    // A P 16x16 on the macroblock's own reference, with nothing coded.
    SetUpPartition(kMbP16x16, 0);
    search_.pred = vec(PartitionPredictor(kMbP16x16, 0));
    search_.mv = v;
    search_.full_pos = search_.ref + offset;
    search_.full_stride = stride;
    // The samples are copied into the macroblock's own prediction because the commit below runs
    // without refinement. In that mode CommitPartitions publishes this buffer as the prediction
    // and expects it to be filled already.
    uint8_t* prediction = workspace_ + kMdInterPrediction;
    for (int y = 0; y < 16; ++y)
        std::memcpy(prediction + 16 * y, search_.full_pos + y * stride, 16);
    search_.prediction = prediction;
    search_.prediction_stride = 16;
    if (fast_search_) {
        search_.cost = estimator_->MvCost(search_.mv, search_.pred) +
                       uint32_t(distortion_->SadBySize[6](src, 16, prediction, 16));
        sad_cost_[kMbP16x16] = saturate(search_.cost);
    }
    partitions_[0] = search_;
    if (context_->distortion) *context_->distortion = 0;
    result = CommitPartitions(kMbP16x16, false);
    if (context_->analysis_type) *context_->analysis_type = kMbSkipCandidate;
    krvMbInfoCursor& cursor = **cursor_;
    // CommitPartitions leaves the coefficient counts and the coded block pattern alone, as an
    // ordinary inter macroblock gets them from coding its residual. Here there is no residual, so
    // they are cleared by hand.
    if (cursor.total_coeff) std::memset(*cursor.total_coeff, 0, sizeof *cursor.total_coeff);
    context_->cbp = context_->cbp_luma = context_->cbp_chroma = 0;
    TakeReferenceAsSource(v);
    return result;
}

// Setting 1 on a picture that is not a long-term one: the source of an early-skipped
// macroblock becomes the reference it was skipped from.
void krvCModeDecision::TakeReferenceAsSource(krvMv v) {
    // This writes into the source picture itself, so it must come after every measurement that
    // needs the original samples.
    if (picture_->early_skip != 1 || context_->pic_kind == 4 || !context_->early_skip_ref[0]) return;
    const int32_t rs = context_->recon_stride, ss = context_->src_stride;
    for (int p = 0; p < 3; ++p) {
        // Luma vectors drop two fraction bits and chroma vectors three: a component of 8 moves
        // luma by 2 samples and chroma by 1.
        const int size = p ? 8 : 16, shift = p ? 3 : 2;
        const int32_t from = p ? rs / 2 : rs, to = p ? ss / 2 : ss;
        const uint8_t* at = context_->early_skip_ref[p] + (v.y >> shift) * from + (v.x >> shift);
        for (int y = 0; y < size; ++y)
            std::memcpy(context_->src[p] + y * to, at + y * from, size_t(size));
    }
}

// ---- motion analysis and the intra/inter comparison

void krvCModeDecision::AnalyseMotion(uint8_t type) {
    // The motion around the macroblock (neighbour candidate and co-located vector) is compared
    // with that of the chosen type. A component above 9 quarter samples counts as large. With
    // surroundings of (2, 0) and a chosen vector of (14, 1), only the latter is large and x
    // differs by 12, so motion_discontinuity_ is set.
    uint32_t e_word = 0;
    access_->GetNeighbourMvCandidate(&e_word);
    const krvMv e = vec(e_word);
    const uint32_t* col = context_->col_mv[ref_index_];
    const krvMv c = col ? vec(*col) : krvMv{0, 0};
    const bool l1 = std::abs(e.x) > 9 || std::abs(e.y) > 9 || std::abs(c.x) > 9 || std::abs(c.y) > 9;

    int big_x = 0, big_y = 0, h = 0, v = 0;
    if (type == kMbPSkip || type == kMbP16x16) {
        const krvMv m = type == kMbPSkip ? skip_mv_ : partitions_[0].mv;
        big_x = std::abs(m.x);
        big_y = std::abs(m.y);
        h = m.x;
        v = m.y;
    } else if (type <= 3) {
        // For several partitions the largest magnitudes decide whether the motion is large, while
        // the smallest are compared with the neighbours. The start at INT_MAX lets the first
        // partition set the minimum; the loop runs at least twice, so it never reaches the
        // subtraction below.
        h = v = INT_MAX;
        for (int k = 0; k < kPartCount[type]; ++k) {
            const krvMv m = partitions_[kParts[type][k].record].mv;
            big_x = std::max(big_x, std::abs(m.x));
            big_y = std::max(big_y, std::abs(m.y));
            h = std::min(h, std::abs(m.x));
            v = std::min(v, std::abs(m.y));
        }
    }
    const bool l2 = big_x > 9 || big_y > 9;
    both_motions_large_ = l1 && l2;
    motion_discontinuity_ = l1 != l2 && (std::abs(h - e.x) > 3 || std::abs(v - e.y) > 3);
}

bool krvCModeDecision::PreferIntra(int32_t intra, int32_t inter) const {
    const int64_t g = intra, f = inter;
    // Against an inter cost of 1000, intra wins below 1500 where the motion is discontinuous,
    // below 1000 at a QP above 28, and below 800 otherwise. AnalyseMotion must have run for this
    // macroblock. The 64-bit products cannot overflow even for saturated costs.
    if (motion_discontinuity_) return 2 * g < 3 * f;
    return qp_ > 28 ? g < f : 5 * g < 4 * f;
}

// ---- the decisions

uint32_t krvCModeDecision::BeginInterMb(int level, bool* done) {
    // A true *done means the macroblock is already committed, and the caller must return at once.
    // CommitEarlySkip takes its vector from the motion-field word, so the word is set to zero
    // before the call.
    level_ = level;
    *done = false;
    if (CheckEarlySkip()) {
        *context_->mv_field = 0;
        *done = true;
        return CommitEarlySkip();
    }
    access_->SetupNeighbourTypeFlags();
    skip_usable_ = 0;
    return 0;
}

// Here a usable skip is only one more competitor: all four partition types are searched
// regardless, and intra is tried after them. The other levels stop searching inter types once skip
// is usable.
uint32_t krvCModeDecision::DecideInterMbLevel5() {
    bool done;
    const uint32_t begun = BeginInterMb(5, &done);
    if (done) return begun;
    if (IsSkipContext()) {
        CheckSkipByQuant(&skip_usable_);
        if (skip_usable_) {
            ComputeSkipCost();
            // Up to QP 32 skip gets a bonus of 8 lambda: with a lambda of 10 its cost drops by 80.
            // Both costs are lowered together, so the advantage also counts in the intra
            // comparison.
            if (qp_ <= 32) {
                cost_[kMbPSkip] -= 8 * lambda_;
                compare_cost_[kMbPSkip] -= 8 * lambda_;
            }
            SetBest(kMbPSkip, cost_[kMbPSkip]);
        }
    }
    if (fast_search_) threshold_ = access_->SelectMvPredictorNeighbour(ref_index_);
    SearchIfCheaper(kMbP16x16, false);
    SearchSubPartitions();
    // The inter winner and its cost are set aside so that the intra types can compete among
    // themselves in best_type_ and best_cost_. PreferIntra then compares the two winners by
    // compare_cost_, and the inter one is put back if intra does not win.
    const uint8_t t = best_type_;
    const int32_t c = best_cost_;
    LoadIntraNeighbours();
    access_->UpdateIntraNeighbourFlags(intra_refine_);
    DecideIntra16x16();
    SetBest(kMbI16x16, cost_[kMbI16x16]);
    AnalyseMotion(t);
    TryIntraNxNInInter();
    if (!PreferIntra(compare_cost_[best_type_], compare_cost_[t])) SetBest(t, c);
    return FinishInterDecision();
}

// Steps 1 and 2 of levels 2 to 4: the skip test, then 16x16 when the skip is not usable; a
// usable skip between skipped neighbours ends the decision (*done).
uint32_t krvCModeDecision::SkipThen16x16(bool by_distortion, bool* done) {
    *done = false;
    if (IsSkipContext()) by_distortion ? CheckSkipByDistortion(&skip_usable_) : CheckSkipByQuant(&skip_usable_);
    if (!skip_usable_) {
        // SetUpPartition derives each partition's stopping cost from threshold_, so the value has
        // to be fetched before the search begins.
        if (fast_search_) threshold_ = access_->SelectMvPredictorNeighbour(ref_index_);
        const uint32_t result = SearchInter16x16();
        SetBest(kMbP16x16, cost_[kMbP16x16]);
        return result;
    }
    // With every skip in the surroundings agreed, the commit follows directly. ComputeSkipCost is
    // left out because nothing remains to compare with.
    if (IsSkipForced()) {
        *done = true;
        return CommitSkip();
    }
    ComputeSkipCost();
    SetBest(kMbPSkip, cost_[kMbPSkip]);
    return 0;
}

// intra_refine_ is set before the neighbour flags are updated, since it is passed to that update.
// Level 5 makes the same three calls but keeps whatever value the flag already has.
void krvCModeDecision::Intra16x16ForInter() {
    intra_refine_ = 1;
    LoadIntraNeighbours();
    access_->UpdateIntraNeighbourFlags(intra_refine_);
    DecideIntra16x16();
}

uint32_t krvCModeDecision::DecideInterMbLevel4() {
    bool done;
    uint32_t result = BeginInterMb(4, &done);
    if (done) return result;
    result = SkipThen16x16(false, &done);
    if (done) return result;
    const uint8_t t = best_type_;
    const int32_t c = best_cost_;
    Intra16x16ForInter();
    SetBest(kMbI16x16, cost_[kMbI16x16]);
    AnalyseMotion(t);
    TryIntraNxNInInterLevel4();
    // The inter result is restored before refinement because RefinePartitions measures the smaller
    // partitions against best_cost_, which at this point still belongs to intra. After a usable
    // skip no partitions are searched; after an intra win the 4x4 modes are tried if they have not
    // been yet.
    if (!PreferIntra(compare_cost_[best_type_], compare_cost_[t])) {
        SetBest(t, c);
        if (!skip_usable_) RefinePartitions();
    } else if (!intra4x4_evaluated_) {
        TryIntra4x4AfterIntra8x8();
    }
    return FinishInterDecision();
}

// This follows the same course as level 4 with less work: the 8x8 intra trial comes first, and
// refinement on the inter side tries at most the one half split that fits the quadrant pattern.
uint32_t krvCModeDecision::DecideInterMbLevel3() {
    bool done;
    uint32_t result = BeginInterMb(3, &done);
    if (done) return result;
    result = SkipThen16x16(false, &done);
    if (done) return result;
    const uint8_t t = best_type_;
    const int32_t c = best_cost_;
    intra8x8_strict_abort_ = 0;
    context_->keep_recon8x8 = 1;
    Intra16x16ForInter();
    SetBest(kMbI16x16, cost_[kMbI16x16]);
    AnalyseMotion(t);
    TryIntra8x8InInter();
    if (!PreferIntra(compare_cost_[best_type_], compare_cost_[t])) {
        SetBest(t, c);
        if (!skip_usable_) RefinePartitionsByPatternAfter8x8();
    } else if (!intra8x8_evaluated_) {
        TryIntra4x4IfTextured();
    }
    return FinishInterDecision();
}

uint32_t krvCModeDecision::DecideInterMbLevel2() {
    bool done;
    uint32_t result = BeginInterMb(2, &done);
    if (done) return result;
    result = SkipThen16x16(true, &done);
    if (done) return result;
    // Unlike the higher levels, the inter type stays the best one while intra 16x16 is measured,
    // so nothing has to be restored. Intra 4x4 is considered only once 16x16 has beaten inter, and
    // smaller partitions only if it has not.
    Intra16x16ForInter();
    AnalyseMotion(best_type_);
    if (PreferIntra(compare_cost_[kMbI16x16], compare_cost_[best_type_])) {
        SetBest(kMbI16x16, cost_[kMbI16x16]);
        TryIntra4x4IfMoving();
    } else if (!skip_usable_) {
        RefinePartitionsByPattern();
    }
    return FinishInterDecision();
}

uint32_t krvCModeDecision::FinishInterDecision() {
    if (best_type_ == kMbPSkip) {
        // At level 5 the 16x16 search runs even after a usable skip and overwrites the
        // motion-field word, from which CommitSkip takes its vector. At levels 2 to 4 a usable
        // skip prevents the search, so the word still holds the skip vector.
        if (level_ == 5) *context_->mv_field = word(skip_mv_);
        return CommitSkip();
    }
    if (best_type_ <= kMbP8x8) return CommitInter(best_type_);
    if (level_ == 5 && best_type_ == kMbI8x8) RestoreIntra8x8Result();
    return StoreIntraDecision();
}

// ---- commits

uint32_t krvCModeDecision::CommitSkip() {
    // The caller must have put the vector into the motion-field word, as all sixteen blocks are
    // filled from it. If the vector is fractional, the skip prediction must also be in the
    // reconstruction planes already, because the weighting uses its destination there.
    krvMbInfoCursor& cursor = **cursor_;
    *cursor.mb_type = kMbPSkip;
    if (cursor.neighbour_value) *cursor.neighbour_value = uint32_t(sad_cost_[kMbPSkip]);
    std::fill_n(*cursor.ref, 4, int8_t(0));
    std::fill_n(*cursor.mv, 16, *context_->mv_field);
    if (cursor.total_coeff) std::memset(*cursor.total_coeff, 0, sizeof *cursor.total_coeff);
    if (context_->analysis_type) *context_->analysis_type = kMbPSkip;
    const uint8_t* col_qp = context_->col_qp[ref_index_];
    // An early-skipped macroblock takes over the samples of the reference, so it also records the
    // QP they were coded with. Later pictures that test this macroblock then see its real quality.
    context_->mb_qp = uint8_t(early_skip_ && col_qp ? *col_qp : qp_);
    context_->cbp = context_->cbp_luma = context_->cbp_chroma = 0;
    context_->transform_size_8x8_flag = 0;
    WeightPrediction(0, vec(*context_->mv_field), 0, 0, 16, 16, context_->recon[0], context_->recon_stride);
    // The skip prediction is in the reconstruction planes.
    for (int p = 0; p < 3; ++p) {
        context_->pred[p] = context_->recon[p];
        context_->pred_stride[p] = p ? context_->recon_stride / 2 : context_->recon_stride;
    }
    return 0;
}

uint32_t krvCModeDecision::CommitInter(uint8_t type) {
    return CommitPartitions(type, true);
}

// With refine the quarter-sample stage runs here and fills the macroblock's prediction. Without it
// the caller must have finished the vectors and predictors in partitions_ and the samples in the
// prediction buffer. In both cases the vectors, the chroma prediction and the macroblock's fields
// are written here, and the refinement's status is returned.
uint32_t krvCModeDecision::CommitPartitions(uint8_t type, bool refine) {
    krvMbInfoCursor& cursor = **cursor_;
    const int r = ref_index_;
    uint8_t* prediction = workspace_ + kMdInterPrediction;
    uint32_t result = 0;
    for (int k = 0; k < kPartCount[type]; ++k) {
        const partition& p = kParts[type][k];
        if (refine) {
            search_ = partitions_[p.record];
            uint8_t* planes = workspace_ + kMdPartitionPlanes + 3 * kMePlaneBytes * p.record;
            estimator_->SetSourceLuma(planes, planes + kMePlaneBytes, planes + 2 * kMePlaneBytes);
            // The earlier partitions' final vectors are in the cache by now.
            if (k > 0) search_.pred = vec(PartitionPredictor(type, k));
            // Only the fast methods leave the half samples to now: the others refined them in
            // the search, and a second half stage would start from a half-sample vector as if
            // it were the whole-sample one. The screen decisions set the fast-search flag
            // whatever the method, so the method decides.
            if (FastMethod()) result = estimator_->RunSearchFunction(0, &search_);
            result = estimator_->RunSearchFunction(1, &search_);
            // The estimator reuses its prediction blocks: each partition's goes into the
            // macroblock's own prediction.
            copy_partition(prediction + 16 * p.y + p.x, 16, search_.prediction, search_.prediction_stride, p.w,
                           p.h);
            // The record is pointed at the copy, since the estimator's block is reused by the next
            // partition and the transform choice below reads every partition's prediction again.
            search_.prediction = prediction + 16 * p.y + p.x;
            search_.prediction_stride = 16;
            WeightPrediction(r, search_.mv, p.x, p.y, p.w, p.h, prediction + 16 * p.y + p.x, 16);
            partitions_[p.record] = search_;
        }
        const krvMeSearch& s = partitions_[p.record];
        const uint32_t v = word(s.mv);
        // The difference is taken from the final vector and the predictor formed from final
        // neighbours, as a decoder forms it. A vector of (13, -4) with a predictor of (10, 0)
        // gives (3, -4).
        const int32_t mvd = krvPackMvd(s.mv.x - s.pred.x, s.mv.y - s.pred.y);
        for (int y = p.y / 4; y < (p.y + p.h) / 4; ++y)
            for (int x = p.x / 4; x < (p.x + p.w) / 4; ++x) {
                (*cursor.mv)[4 * y + x] = v;
                // The cache may still hold vectors of a type that was searched later and lost.
                // Writing the committed ones back, partition by partition, gives the next
                // partition the right predictor.
                neighbours_.mv[y + 1][x + 1] = v;
                context_->mvd[4 * y + x] = mvd;
            }
        PredictChroma(r, s.mv, p.x, p.y, p.w, p.h);
    }

    // The ref0 variant spares the four reference indices when all are zero. H.264 does not allow
    // it with CABAC, hence the condition.
    const uint8_t written = type == kMbP8x8 && r == 0 && !cabac_ ? kMbP8x8Ref0 : type;
    *cursor.mb_type = written;
    if (cursor.neighbour_value) *cursor.neighbour_value = uint32_t(sad_cost_[type]);
    context_->pred[0] = prediction;
    context_->pred_stride[0] = 16;
    for (int plane = 1; plane <= 2; ++plane) {
        context_->pred[plane] = context_->recon[plane];
        context_->pred_stride[plane] = context_->recon_stride / 2;
    }
    std::fill_n(context_->sub_mb_type, 4, uint8_t(0));
    if (context_->analysis_type) *context_->analysis_type = written;
    const uint8_t* col_qp = context_->col_qp[r];
    context_->mb_qp = uint8_t(early_skip_ && col_qp ? *col_qp : qp_);
    // Only skipped macroblocks carry a distortion. ConvertToSkip fills it in later if this one
    // turns into a skip.
    if (context_->distortion) *context_->distortion = 0;
    *context_->mv_field = word(partitions_[kParts[type][0].record].mv);

    // The 8x8 transform where its measure of the partitions' residual is the lower.
    int kind = 0;
    // Every partition is at least 8x8, so an 8x8 transform never crosses a partition edge for any
    // of the four types. Equal sums keep the 4x4 transform.
    if (context_->transform_flags[kTransformInterLow]) {
        uint64_t satd = 0, sa8d = 0;
        uint32_t each_sa8d[4];
        for (int k = 0; k < kPartCount[type]; ++k) {
            const partition& p = kParts[type][k];
            const krvMeSearch& s = partitions_[p.record];
            const uint8_t* src = *scratch_ + kScratchSrcY + 16 * p.y + p.x;
            each_sa8d[k] = uint32_t(distortion_->Sa8dBySize[p.size](src, 16, s.prediction, s.prediction_stride));
            sa8d += each_sa8d[k];
            satd +=
                !SadMethod()
                    ? s.distortion
                    : uint32_t(distortion_->SatdBySize[p.size](src, 16, s.prediction, s.prediction_stride));
        }
        if (sa8d < satd) {
            kind = 1;
            // The cost is rewritten only where the method priced it by transform in the first
            // place. Elsewhere it stays a SAD-based figure, and just the transform kind changes.
            const bool reprice = type == kMbP16x16 ? !FastMethod() : !SadMethod();
            int64_t total = 0;
            for (int k = 0; k < kPartCount[type]; ++k) {
                krvMeSearch& s = partitions_[kParts[type][k].record];
                s.transform_kind = 1;
                if (reprice) {
                    s.distortion = each_sa8d[k];
                    s.cost = each_sa8d[k] + estimator_->MvCost(s.mv, s.pred);
                }
                total += s.cost;
            }
            if (reprice) cost_[type] = saturate(total);
        }
    }
    context_->transform_size_8x8_flag = uint8_t(kind);
    return result;
}

uint32_t krvCModeDecision::ConvertToSkip() {
    // This is for use once the residual is coded, when it is known that nothing is left of it. A
    // 16x16 macroblock on reference 0 with the predicted vector and no coefficients decodes to the
    // same samples as a skip, so only the type has to change, not the reconstruction.
    krvMbInfoCursor& cursor = **cursor_;
    if (*cursor.mb_type != kMbP16x16 || context_->cbp != 0 || (*cursor.ref)[0] != 0) return 0;
    const krvMv s = SkipVector();
    if ((*cursor.mv)[0] != word(s)) return 0;
    *cursor.mb_type = kMbPSkip;
    if (context_->analysis_type) *context_->analysis_type = kMbPSkip;
    context_->cbp = context_->cbp_luma = context_->cbp_chroma = 0;
    // The stored value is the three-plane SAD that the skip tests also store, so converted and
    // directly chosen skips can be compared with each other.
    if ((level_ == 2 || adaptive_flag_) && context_->distortion) {
        const uint8_t* src = *scratch_;
        const krvMeSearch& r = partitions_[0];
        const int32_t cs = context_->recon_stride / 2;
        *context_->distortion =
            uint32_t(distortion_->SadBySize[6](src + kScratchSrcY, 16, r.prediction, r.prediction_stride)) +
            uint32_t(distortion_->SadBySize[3](src + kScratchSrcCb, 8, context_->recon[1], cs)) +
            uint32_t(distortion_->SadBySize[3](src + kScratchSrcCr, 8, context_->recon[2], cs));
    }
    return 0;
}

// ---- level 1: following a decoded stream's records

namespace {

// Both vectors at whole-sample precision, each component divided by 4 toward zero.
bool same_whole_sample(krvMv a, krvMv b) {
    // Division toward zero makes the cell around zero wider than the others: -3 to 3 all give 0,
    // while 4 to 7 give 1. A shift would put -3 into another cell than 0.
    return a.x / 4 == b.x / 4 && a.y / 4 == b.y / 4;
}

// Coding-order 4x4 block i's position in the record's raster order.
constexpr uint8_t kCodingToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

}  // namespace

uint32_t krvCModeDecision::DecideIntraMbLevel1() {
    level_ = 1;
    if (!context_->transcode_record || !context_->guidance_record) return kMdNoTranscodeRecord;
    return FollowIntraHint();
}

// Non-zero guidance flags hand the decision to DecideGuided; otherwise the input's own type is
// followed. The guide buffer choice and the skip results are reset first, because the later steps
// read them even if no guided skip was tried.
uint32_t krvCModeDecision::DecideInterMbLevel1() {
    level_ = 1;
    guide_selector_ = 0;
    guided_skip_result_ = 0;
    skip_usable_ = 0;
    sad_cost_[kMbPSkip] = 0;
    if (!context_->transcode_record || !context_->guidance_record) return kMdNoTranscodeRecord;
    if (context_->guidance_record->flags != 0) return DecideGuided();
    return krvIsIntraMb(context_->transcode_record->type) ? FollowIntraHint() : FollowInterHint();
}

uint32_t krvCModeDecision::FollowIntraHint() {
    const krvTrcMbRecord& in = *context_->transcode_record;
    // Without their flag bits the input's modes are taken over unchanged, with a cost of 0 because
    // nothing is compared. Bit 0x200 makes a 16x16 input decide its mode afresh, and bit 0x100
    // does the same for 4x4 and 8x8 input through the 4x4 decision.
    const uint16_t flags = context_->guidance_record->flags;
    LoadIntraNeighbours();
    access_->UpdateIntraNeighbourFlags(intra_refine_);
    const uint8_t t = in.type;
    // Intra 8x8 input is coded as intra 4x4 with its modes: each 8x8 mode is its four
    // blocks' mode.
    if ((t == kMbI4x4 || t == kMbI8x8) && !(flags & 0x100)) {
        access_->SetupBlockAvailability();
        // The record lists the modes in raster order and the encoder in coding order: block 2, the
        // first of the second row, takes entry 4 of the record.
        uint8_t* modes = *(*cursor_)->intra_modes;
        for (int i = 0; i < 16; ++i)
            modes[i] = in.intra_modes[kCodingToRaster[i]];
        EncodeIntra4x4Modes();
        SetBest(kMbI4x4, 0);
        RecordIntraType();
        context_->chroma_pred_mode = in.chroma_mode;
        return BuildChromaMode();
    }
    if (t == kMbI16x16 && !(flags & 0x200)) {
        context_->intra16x16_mode = in.i16_mode;
        BuildIntra16x16Mode();
        SetBest(kMbI16x16, 0);
        RecordIntraType();
        context_->chroma_pred_mode = in.chroma_mode;
        return BuildChromaMode();
    }
    if (t == kMbI16x16) {
        DecideIntra16x16();
        SetBest(kMbI16x16, cost_[kMbI16x16]);
        return StoreIntraDecision();
    }
    access_->SetupBlockAvailability();
    best_cost_ = INT32_MAX;
    DecideIntra4x4();
    SetBest(kMbI4x4, cost_[kMbI4x4]);
    return StoreIntraDecision();
}

uint32_t krvCModeDecision::FollowInterHint() {
    const krvTrcMbRecord& in = *context_->transcode_record;
    const krvTrcGuidanceRecord& g = *context_->guidance_record;
    uint8_t t = in.type;
    if (t == kMbPSkip) {
        const krvMv s = SkipVector();
        // The input's skip is kept only if this encoder's own skip vector agrees with it to the
        // whole sample, because a skip cannot carry another vector. Otherwise the macroblock is
        // treated as 16x16 and its vector is coded.
        const krvMv input{g.mv[0], g.mv[1]};
        const bool inside = input.x / 4 >= search_.left && input.x / 4 <= search_.right &&
                            input.y / 4 >= search_.top && input.y / 4 <= search_.bottom;
        if (context_->level1_disable == 0 && same_whole_sample(s, input) && inside) {
            SetBest(kMbPSkip, 0);
            *context_->mv_field = word(s);
            // The prediction is made before the commit because CommitSkip applies the weighting to
            // the samples already in the reconstruction plane. No residual test is made on this
            // path.
            PredictSkipMb(s);
            return CommitSkip();
        }
        t = 0;
    }
    // Both 8x8 forms have the same partitions, and the tables here are indexed by 0 to 3.
    // CommitPartitions chooses again which form is written.
    if (t == kMbP8x8Ref0) t = kMbP8x8;
    if (t > kMbP8x8) {
        LoadIntraNeighbours();
        access_->UpdateIntraNeighbourFlags(intra_refine_);
        DecideIntra16x16();
        SetBest(kMbI16x16, cost_[kMbI16x16]);
        return StoreIntraDecision();
    }
    GuidedSearch(t);
    SetBest(t, cost_[t]);
    return CommitGuidedInter(t);
}

void krvCModeDecision::GuidedCandidateSearch(int record) {
    const krvTrcGuidanceRecord& g = *context_->guidance_record;
    // The count comes from outside: the list has seven slots.
    const int n = std::min<int>(g.candidate_count[record], kTrcGuideCandidates);
    int c = 0;
    for (int i = 0; i < n; ++i) {
        const int16_t* v = g.candidates[record][i];
        // The supplied vectors are in quarter samples and are cut toward zero, while the predictor
        // below is rounded to the nearest: 7 becomes 1 here but 2 there.
        search_.candidates[c++] = {bound(v[0] / 4, search_.left, search_.right),
                                   bound(v[1] / 4, search_.top, search_.bottom)};
    }
    const krvMv p = round_and_clamp(search_.pred, search_);
    // The predictor joins the list when it is not there, taking the last slot of a full one.
    if (std::find(search_.candidates, search_.candidates + c, p) == search_.candidates + c)
        search_.candidates[c < kTrcGuideCandidates ? c++ : kTrcGuideCandidates - 1] = p;
    search_.candidate_count = c;
}

uint32_t krvCModeDecision::GuidedSearch(uint8_t type) {
    const krvTrcMbRecord& in = *context_->transcode_record;
    const krvTrcGuidanceRecord& g = *context_->guidance_record;
    // The masks carry one bit per type: bit 0 for 16x16, 1 for 16x8, 2 for 8x16 and 3 for 8x8.
    // They say whether the type is searched among candidates, priced here and refined at commit.
    // Without a search the input's own vector is used.
    const bool refine = ((g.half_mask | g.quarter_mask) >> type) & 1;
    const bool search = (g.search_mask >> type) & 1;
    const bool priced = (g.flags >> type) & 1;
    uint8_t* buffer = guide_pred_[guide_selector_];
    guide_in_buffer_[type] = 0;
    uint32_t result = 0;
    int64_t total = 0;
    for (int k = 0; k < kPartCount[type]; ++k) {
        const partition& p = kParts[type][k];
        SetUpPartition(type, k);
        search_.pred = vec(PartitionPredictor(type, k));
        const int32_t stride = search_.ref_stride;
        // The record holds one vector per 4x4 block in raster order, so the partition at (8, 8)
        // reads entry 4 * 2 + 2 = 10. The window is in whole samples and is scaled by 4 to bound
        // it.
        const int16_t* m = in.mv[4 * (p.y / 4) + p.x / 4];
        krvMv v{bound(m[0], 4 * search_.left, 4 * search_.right), bound(m[1], 4 * search_.top, 4 * search_.bottom)};
        // A refined vector starts from a whole sample.
        if (refine) v = {int16_t(v.x / 4 * 4), int16_t(v.y / 4 * 4)};
        if (search) {
            GuidedCandidateSearch(p.record);
            result = estimator_->EvaluateCandidates(&search_);
            v = search_.mv;
        } else {
            // Without a search, the fields that the estimator would have set are filled in by
            // hand, so the commit can treat both kinds alike. The prediction points directly into
            // the reference and is copied only at commit.
            search_.mv = v;
            search_.full_pos = search_.ref + (v.y >> 2) * stride + (v.x >> 2);
            search_.full_stride = stride;
            search_.prediction = search_.full_pos;
            search_.prediction_stride = stride;
            search_.half_code = 0;
        }
        // full_pos is the position rounded down, and the two low bits are the distance beyond it:
        // -3 is one sample to the left plus one quarter. The flag records that this type's
        // prediction occupies the current guide buffer.
        if (has_fraction(v)) {
            uint8_t* dst = buffer + 16 * p.y + p.x;
            interp_->InterpolateLuma(search_.full_pos, stride, dst, 16, v.x & 3, v.y & 3, p.w, p.h, nullptr);
            search_.prediction = dst;
            search_.prediction_stride = 16;
            guide_in_buffer_[type] = 1;
        }
        if (priced) {
            // A trial value of exactly 33 makes 16x16 free, so in TakeGuided it beats any best
            // cost above zero.
            const bool free = type == kMbP16x16 && g.partition_trials == 33;
            search_.distortion = free ? 0
                                      : uint32_t(distortion_->SatdBySize[p.size](search_.src, 16, search_.prediction,
                                                                                 search_.prediction_stride));
            search_.cost = free ? 0 : search_.distortion + estimator_->MvCost(v, search_.pred);
            total += search_.cost;
        }
        for (int y = p.y / 4; y < (p.y + p.h) / 4; ++y)
            for (int x = p.x / 4; x < (p.x + p.w) / 4; ++x)
                neighbours_.mv[y + 1][x + 1] = word(v);
        partitions_[p.record] = search_;
    }
    // An unpriced type ends with a total of 0 in all three cost tables. The commit therefore
    // computes a cost of its own before it refines such a type.
    cost_[type] = compare_cost_[type] = sad_cost_[type] = saturate(total);
    *context_->mv_field = word(partitions_[kParts[type][0].record].mv);
    return result;
}

uint32_t krvCModeDecision::GuidedSkip(bool* done) {
    const krvTrcGuidanceRecord& g = *context_->guidance_record;
    *done = false;
    // skip_accept waives only the agreement with the input's vector. The quantiser's tests below
    // still have to pass.
    if (!g.skip_accept && !same_whole_sample(SkipVector(), {g.mv[0], g.mv[1]})) return 0;
    const uint32_t result = CheckSkipByQuant(&skip_usable_);
    guided_skip_result_ = skip_usable_;
    if (!skip_usable_) return result;
    ComputeSkipCost();
    SetBest(kMbPSkip, cost_[kMbPSkip]);
    *done = true;
    return CommitSkip();
}

// A type whose flag bit asks for the comparison is taken only when cheaper; without the bit
// it is taken. A kept prediction in a guide buffer moves the next interpolation to the other.
void krvCModeDecision::TakeGuided(uint8_t type, bool compare) {
    if (compare && cost_[type] >= best_cost_) return;
    SetBest(type, cost_[type]);
    if (guide_in_buffer_[type]) guide_selector_ ^= 1;
}

void krvCModeDecision::GuidedPartitionTrials() {
    // At most one type is tried, the first whose bit is set in the order 16x8, 8x16, 8x8. A value
    // of 0b1010 tries 16x8 and passes over 8x8.
    const krvTrcGuidanceRecord& g = *context_->guidance_record;
    for (const uint8_t t : {kMbP16x8, kMbP8x16, kMbP8x8}) {
        if (!((g.partition_trials >> t) & 1)) continue;
        GuidedSearch(t);
        TakeGuided(t, (g.flags >> t) & 1);
        return;
    }
}

uint32_t krvCModeDecision::DecideGuided() {
    // The order is skip, 16x16, intra, then one smaller partition type, and a skip that passes
    // ends it all. The later steps compare with best_cost_, which must be INT32_MAX on entry, both
    // for the first comparison to succeed and for the check near the end to recognise that nothing
    // was chosen.
    const krvTrcGuidanceRecord& g = *context_->guidance_record;
    const uint16_t f = g.flags;
    uint32_t result = 0;
    if (f & 0x21) {
        if (f & 0x20) {
            bool done;
            result = GuidedSkip(&done);
            if (done) return result;
        }
        if (g.partition_trials & 1) {
            result = GuidedSearch16x16();
            TakeGuided(kMbP16x16, f & 1);
        }
    }
    // 0xB00 combines the bits of both intra trials, so the neighbours they share are loaded once.
    // 0x200 asks for 16x16, and either 0x800 or 0x100 asks for 4x4.
    if (f & 0xB00) {
        LoadIntraNeighbours();
        access_->UpdateIntraNeighbourFlags(intra_refine_);
        if (f & 0x200) {
            DecideIntra16x16();
            TakeIfCheaper(kMbI16x16);
        }
        if (f & 0x900) {
            access_->SetupBlockAvailability();
            DecideIntra4x4();
            TakeIfCheaper(kMbI4x4);
        }
    }
    if (g.partition_trials & 0xE) GuidedPartitionTrials();
    // Guidance that decided nothing (a skip that failed its test, no trial asked for)
    // leaves the input to be followed.
    if (best_cost_ == INT32_MAX) return krvIsIntraMb(context_->transcode_record->type) ? FollowIntraHint()
                                                                                        : FollowInterHint();
    if (krvIsIntraMb(best_type_)) return StoreIntraDecision();
    return CommitGuidedInter(best_type_);
}

uint32_t krvCModeDecision::CommitGuidedInter(uint8_t type) {
    const krvTrcGuidanceRecord& g = *context_->guidance_record;
    const bool half = (g.half_mask >> type) & 1, quarter = (g.quarter_mask >> type) & 1;
    const bool priced = (g.flags >> type) & 1;
    uint8_t* prediction = workspace_ + kMdInterPrediction;
    uint32_t result = 0;
    for (int k = 0; k < kPartCount[type]; ++k) {
        const partition& p = kParts[type][k];
        search_ = partitions_[p.record];
        // The vectors written are coded against the predictor of the final earlier
        // partitions, so it is derived again whatever the method.
        if (k > 0) search_.pred = vec(PartitionPredictor(type, k));
        // A vector that passed the skip test and equals its predictor costs nothing to code.
        // Refinement could move it away from the predictor, so it is left alone.
        const bool unchanged = type == kMbP16x16 && guided_skip_result_ && search_.mv == search_.pred;
        if ((half || quarter) && !unchanged) {
            uint8_t* planes = workspace_ + kMdPartitionPlanes + 3 * kMePlaneBytes * p.record;
            estimator_->SetSourceLuma(planes, planes + kMePlaneBytes, planes + 2 * kMePlaneBytes);
            if (!priced) {
                // An unpriced search left no cost for this vector, and the refinement stages need
                // one for the starting point. It is measured at the whole-sample position, where
                // refinement begins.
                search_.distortion = uint32_t(distortion_->SadBySize[p.size](search_.src, 16, search_.full_pos,
                                                                             search_.full_stride));
                search_.cost = search_.distortion + estimator_->MvCost(search_.mv, search_.pred);
            }
            // The quarter stage reads the half-sample planes the half stage builds, so a
            // quarter refinement runs the half stage first.
            const bool halved = type != kMbP16x16 || !(search_.mv == search_.pred) || search_.distortion != 0;
            if (halved) result = estimator_->RunSearchFunction(0, &search_);
            if (quarter && halved) result = estimator_->RunSearchFunction(1, &search_);
        }
        for (int y = 0; y < p.h; ++y)
            std::memmove(prediction + 16 * (p.y + y) + p.x, search_.prediction + y * search_.prediction_stride,
                         size_t(p.w));
        // From here on the record no longer refers to a guide buffer, the reference or the
        // estimator's block. CommitPartitions then finds every partition's samples in the one
        // buffer it publishes.
        search_.prediction = prediction + 16 * p.y + p.x;
        search_.prediction_stride = 16;
        WeightPrediction(ref_index_, search_.mv, p.x, p.y, p.w, p.h, prediction + 16 * p.y + p.x, 16);
        for (int y = p.y / 4; y < (p.y + p.h) / 4; ++y)
            for (int x = p.x / 4; x < (p.x + p.w) / 4; ++x)
                neighbours_.mv[y + 1][x + 1] = word(search_.mv);
        partitions_[p.record] = search_;
    }
    // The vectors are final by now, so the shared commit runs without refinement and writes the
    // records, the chroma prediction and the transform choice. Its own status takes precedence
    // over that of the refinement above.
    const uint32_t committed = CommitPartitions(type, false);
    return committed ? committed : result;
}

}  // namespace ns_avc
