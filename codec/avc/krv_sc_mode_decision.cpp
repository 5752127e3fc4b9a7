// The screen-content decision: preparations with the skip map, hint vector and refresh, the
// exact-copy search, the text and noise tests, and the I and P decisions of levels 3 to 5.
#include "codec/avc/krv_sc_mode_decision.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/krv_enc_text_quant.h"
#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_slice_header.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

uint32_t word(krvMv v) {
    return krvPackMv(v.x, v.y);
}
// Unpacks x from the low half and y from the high half; the int16_t casts bring the signs back.
// 0xFFFC0008 gives x = 8, y = -4 in quarter samples, that is 2 samples right and 1 up.
krvMv vec(uint32_t w) {
    return {int16_t(w & 0xffff), int16_t(w >> 16)};
}

constexpr uint8_t kTypeText = kMbText;

}  // namespace

// Returns null on failure, with the reason in *result: kMdNoObject when there is no object,
// otherwise what the constructor or Init left there. Init runs only if *result is 0 after
// construction.
krvCScModeDecision* krvCScModeDecision::Create(uintptr_t owner, uint32_t* result, uint32_t flags,
                                               krvEncMbContext* context, uint8_t** scratch,
                                               void* syntax_writer, krvMbInfoCursor** cursor,
                                               krvCReconstruction** recon, krvCEncTransQuant* tq,
                                               uint8_t* const* analysis) {
    auto md = ns_util::krv_make_unique<krvCScModeDecision>(owner, result, flags, context, scratch,
                                                           syntax_writer, cursor, recon, tq, analysis);
    if (!md) {
        *result = kMdNoObject;
        return nullptr;
    }
    if (*result == 0) *result = md->Init();
    // The object is still held by md here, so a failed Init destroys it on return.
    if (*result != 0) return nullptr;
    return md.release();  // the caller owns it
}

// Only the address of the analysis pointers is kept. The encoder moves the pointers on as it goes,
// and ClassifyMb reads through them afresh, so the array they stand in must outlive this object.
krvCScModeDecision::krvCScModeDecision(uintptr_t owner, uint32_t* result, uint32_t flags,
                                       krvEncMbContext* context, uint8_t** scratch, void* syntax_writer,
                                       krvMbInfoCursor** cursor, krvCReconstruction** recon,
                                       krvCEncTransQuant* tq, uint8_t* const* analysis)
    : krvCModeDecision(owner, result, flags, context, scratch, syntax_writer, cursor, recon, tq),
      analysis_(analysis) {}

uint32_t krvCScModeDecision::SetPicture(const krvEncPictureSettings* picture, int slice_qp) {
    // The base goes first, and when it refuses the picture the settings below keep their former
    // values.
    const uint32_t result = krvCModeDecision::SetPicture(picture, slice_qp);
    if (result != 0) return result;
    // The early-termination threshold and the SAD-phase skip costs are wanted whatever the
    // method: the screen decisions compare SAD-phase costs of their own.
    fast_search_ = 1;
    content_class_enable_ = picture->content_class_enable;
    static_qp_mode_ = picture->static_qp_mode;
    picture_mode_ = picture->picture_mode;
    region_copy_enable_ = picture->region_copy;
    return 0;
}

// ---- preparations

uint32_t krvCScModeDecision::PrepareIntraMb() {
    const uint32_t result = krvCModeDecision::PrepareIntraMb();
    // Taken after the base preparation, so saved_qp_ equals qp_ and RestoreSavedQp changes nothing
    // unless a later step sets another QP.
    saved_qp_ = qp_;
    refresh_ = 0;
    context_->screen_residual = context_->region_copy = 0;
    // This code replaces whatever the base preparation returned; the base result is passed on only
    // when the region-copy check holds.
    if (region_copy_enable_ && context_->ref_index != 0) return kScMdRegionCopyReference;
    early_skip_ = 0;
    return result;
}

uint32_t krvCScModeDecision::PrepareInterMb() {
    context_->screen_residual = context_->region_copy = 0;
    hint_ = {0, 0};
    // Only map value 2 carries a vector. For a static macroblock, value 1, the hint stays at zero,
    // which is the right vector for content that did not move.
    if (context_->hint && context_->skip_map && *context_->skip_map == 2)
        hint_ = ValidHint(context_->hint[0], context_->hint[1]);
    UpdateStaticRefresh();
    const uint32_t result = krvCModeDecision::PrepareInterMb();
    // The base's error is translated so that callers can tell a bad reference in the screen
    // decision from one in the plain decision.
    return result == kMdBadReference ? kScMdBadReference : result;
}

// A hint (full samples) whose block lies outside the picture is no hint: the early skip
// would read beyond the reference's margin.
krvMv krvCScModeDecision::ValidHint(int x, int y) const {
    // Both edges are in full samples, and a fault on one axis drops the whole vector. At mb_x = 2
    // a hint of x = -40 puts the left edge at 32 - 40 = -8, so the result is (0, 0); x = -5 gives
    // 27 and is returned as -20 quarter samples.
    const int left = 16 * context_->mb_x + x, top = 16 * context_->mb_y + y;
    if (left < 0 || top < 0 || left + 16 > context_->width || top + 16 > context_->height) return {0, 0};
    return {int16_t(4 * x), int16_t(4 * y)};
}

// Changes the QP everywhere it is held: the macroblock's luma and chroma entries, qp_ and the
// lambda derived from it. Setting just one of them would leave costs weighed for a QP other than
// the one recorded.
void krvCScModeDecision::SetMbQp(int qp) {
    krvMbInfoCursor& cursor = **cursor_;
    *cursor.qp = uint8_t(qp);
    if (cursor.qp_chroma) *cursor.qp_chroma = uint8_t(krvChromaQp(qp + context_->chroma_qp_offset));
    qp_ = qp;
    lambda_ = krvModeDecisionLambda(qp);
}

void krvCScModeDecision::UpdateStaticRefresh() {
    krvMbInfoCursor& cursor = **cursor_;
    // The macroblock's own entry is read, not qp_, because this runs before the base preparation.
    // It is also the value RestoreSavedQp goes back to.
    const int q = *cursor.qp;
    saved_qp_ = q;
    refresh_ = 0;
    const int r = context_->ref_index;
    // r indexes the per-reference arrays below, so this test has to come before the first of them
    // is read.
    if (r < 0 || r >= 16) return;  // the preparation refuses the macroblock
    if (context_->pic_kind == 4 && !picture_->long_term_skip) return;
    if (!static_qp_mode_ && picture_->refresh_enable <= 0) return;

    const uint8_t* map = context_->skip_map;
    if (map && *map == 1) {
        const uint32_t* coded = context_->col_coded[r];
        // Under kMdRefreshAnyStatic every static macroblock of the map is a candidate. Otherwise
        // the co-located coded word must be present and 0; a macroblock whose word is 1 already
        // repeated earlier content and is left alone.
        refresh_ = picture_mode_ == kMdRefreshAnyStatic || (coded && *coded == 0);
        // Reached without a map, and also where the map holds a value other than 1. The picture's
        // early-skip setting and the static flag then stand in for the map.
        if (!refresh_) return;
    } else if (picture_->early_skip == 1 && context_->static_mb && *context_->static_mb) {
        refresh_ = 1;
    } else {
        return;
    }
    // Without the co-located macroblock's QP there is nothing to refresh against.
    if (!context_->col_qp[r]) {
        refresh_ = 0;
        return;
    }
    const int a = *context_->col_qp[r];
    if (static_qp_mode_) {
        const int pred = context_->qp_pred;
        // The target is three steps finer than the co-located QP a, or 18 when a is below 22. The
        // inner clamp keeps the difference from the predicted QP within H.264's -26 to +25, the
        // outer one keeps the QP within 0 to 51. With a = 40 and pred = 10 the target 37 becomes
        // 35.
        const int refreshed = std::clamp(std::clamp(a < 22 ? 18 : a - 3, pred - 26, pred + 25), 0, 51);
        // Only a gain of at least three steps is worth coding the macroblock again. a = 30 with
        // pred = 28 gives 27 and refreshes; a = 20 gives 18, a gain of 2, and the macroblock may
        // be skipped as usual.
        if (a - refreshed > 2) {
            SetMbQp(refreshed);
        } else {
            refresh_ = 0;
            *cursor.qp = uint8_t(saved_qp_);
        }
        return;
    }
    const uint8_t* col_type = context_->col_type[r];
    if (col_type && krvIsIntraMb(*col_type)) {
        // Against an intra macroblock any finer QP is enough: the refresh stands for q below a and
        // falls away when q is equal or coarser.
        if (q >= a) refresh_ = 0;
        return;
    }
    // In this mode the QP itself is not changed; the refresh stands only if the current q is
    // already at least three steps finer and a is above 18. With a = 30, q = 27 refreshes and q =
    // 28 does not.
    if (a - q < 3 || a <= 18) refresh_ = 0;
}

// Undoes the finer QP a refresh may have set. After ApplyRegionQpOffset it does nothing, since
// that also moves saved_qp_.
void krvCScModeDecision::RestoreSavedQp() {
    if (saved_qp_ != qp_) SetMbQp(saved_qp_);
}

bool krvCScModeDecision::CheckEarlySkip() {
    const uint8_t* map = context_->skip_map;
    // With a map, the macroblock's own entry opens or closes the skip; the picture setting does so
    // only when there is no map. An early_skip of 1 further asks for the static flag in either
    // case.
    if (map ? *map == 0 : picture_->early_skip == 0) return false;
    const bool still = context_->static_mb && *context_->static_mb;
    if ((picture_->early_skip == 1 && !still) || refresh_) return false;
    // A static macroblock of the map keeps the co-located macroblock's QP.
    if (map && *map == 1) early_skip_ = 1;
    return true;
}

void krvCScModeDecision::GetQuadrantStats(uint16_t out[4]) {
    // The quadrants are numbered left to right, then top to bottom. Without the second reference
    // plane the base's statistics are used instead.
    const uint8_t* ref = context_->sc_ref_plane[0];
    if (!ref) return krvCModeDecision::GetQuadrantStats(out);
    const uint8_t* src = *scratch_ + kScratchSrcY;
    const int32_t stride = context_->src_stride;
    for (int q = 0; q < 4; ++q) {
        const int x = 8 * (q & 1), y = 8 * (q >> 1);
        // A quadrant's SAD is at most 64 * 255 = 16320, so it fits the 16-bit result.
        out[q] = uint16_t(std::min<int32_t>(
            65535, distortion_->SadBySize[kMeBlock8x8](src + 16 * y + x, 16, ref + y * stride + x, stride)));
    }
}

// ---- content class, text and noise

int krvCScModeDecision::ClassifyMb() {
    // Without classification the macroblock counts as natural and its screen record is left
    // untouched.
    if (!content_class_enable_ || !analysis_ || !analysis_[kScAnalysisClass]) return 0;
    const uint8_t c = *analysis_[kScAnalysisClass];
    krvTextRecord* record = context_->screen_record;
    const auto value = [&](int i) { return analysis_[i] ? *analysis_[i] : uint8_t(0); };
    // Classes above 3 are treated as natural content. The class entry of the record is cleared so
    // that no earlier class lingers there.
    if (c > 3) {
        if (record) record->line_value[1] = 0;
        return 0;
    }
    // The luma text record doubles as the carrier of the analysis: IsTextMb and the level 5
    // residual choice read these fields, so ClassifyMb has to run before them. A missing value
    // array counts as 0.
    if (record) {
        record->line_value[0] = value(kScAnalysisValue1);
        record->line_value[1] = c;
        record->line_value_count = value(kScAnalysisValue2);
    }
    return c;
}

bool krvCScModeDecision::IsTextMb() const {
    // Besides the record, this needs partitions_[0] to hold the current 16x16 prediction, so a
    // vector must have been evaluated first.
    const krvTextRecord* record = context_->screen_record;
    if (!record) return false;
    const int level = record->line_value[0], second = record->line_value_count;
    // The limit grows with the analysis value, and is halved when the second value is below 5.
    // level = 40 and second = 3 give 32 / 2 = 16.
    int f = level >= 64 ? 64 : level >= 32 ? 32 : level >= 16 ? 16 : 8;
    if (second < 5) f /= 2;
    const krvMeSearch& r = partitions_[0];
    const uint8_t* src = *scratch_ + kScratchSrcY;
    int k = 0;
    for (int q = 0; q < 4; ++q) {
        const int x0 = 8 * (q & 1), y0 = 8 * (q >> 1);
        int any = 0;
        for (int y = y0; y < y0 + 8; ++y)
            for (int x = x0; x < x0 + 8; ++x)
                any |= std::abs(src[16 * y + x] - r.prediction[y * r.prediction_stride + x]);
        // The differences were ORed together. As f is a power of two, the OR reaches f exactly
        // when some single difference does: 9 | 6 = 15 stays below 16, as both of its parts do.
        k += any >= f;
    }
    return second <= 7 ? k >= 1 : k >= 2;
}

bool krvCScModeDecision::IsNoiseOnlyChange() const {
    const krvMeSearch& r = partitions_[0];
    const uint8_t* src = *scratch_ + kScratchSrcY;
    int any = 0;
    bool many = false;
    for (int q = 0; q < 4; ++q) {
        const int x0 = 8 * (q & 1), y0 = 8 * (q >> 1);
        int changed = 0;
        for (int y = y0; y < y0 + 8; ++y)
            for (int x = x0; x < x0 + 8; ++x) {
                const int d = std::abs(src[16 * y + x] - r.prediction[y * r.prediction_stride + x]);
                changed += d != 0;
                any |= d;
            }
        many |= changed >= 32;
    }
    // any is the OR of all differences, so a value below 20 bounds each of them. The bound is on
    // the OR, not the maximum: 16 and 3 give 19 and pass, while 16 and 4 give 20 and do not. One
    // quadrant with 32 of its 64 samples changed is enough for many.
    return many && any < 20;
}

// ---- vectors

uint32_t krvCScModeDecision::ExactCopySearch(bool* exact) {
    *exact = false;
    const int r = ref_index_;
    // The second reference planes sit in one array, 16 entries per component: luma at r, Cb at 16
    // + r, Cr at 32 + r.
    const uint8_t* luma = context_->sc_ref_plane[r];
    const uint8_t* cb = context_->sc_ref_plane[16 + r];
    const uint8_t* cr = context_->sc_ref_plane[32 + r];
    if (!luma || !cb || !cr) {
        // Nothing to search: no vector to offer as type 0 either.
        cost_[kMbP16x16] = compare_cost_[kMbP16x16] = sad_cost_[kMbP16x16] = INT32_MAX;
        return 0;
    }

    // Keep the block inside the picture; a picture too small for the margin searches only
    // the zero vector on that axis.
    const int16_t window[4] = {search_.left, search_.right, search_.top, search_.bottom};
    const int s = picture_->search_range, col = context_->mb_x, row = context_->mb_y;
    // The window is in full samples, cut to the picture and the search range and then drawn in by
    // 19. In column 10 with a range of 64 and a wide picture it runs from -45 to 45. In a picture
    // 32 wide, column 0 gets 19 to -3, which is empty and becomes the zero vector below.
    search_.left = int16_t(std::max(-16 * col, -s) + 19);
    search_.right = int16_t(std::min(context_->width - 16 * (col + 1), s) - 19);
    search_.top = int16_t(std::max(-16 * row, -s) + 19);
    search_.bottom = int16_t(std::min(context_->height - 16 * (row + 1), s) - 19);
    if (search_.left > search_.right) search_.left = search_.right = 0;
    if (search_.top > search_.bottom) search_.top = search_.bottom = 0;

    const uint8_t* src = *scratch_ + kScratchSrcY;
    const int32_t stride = context_->src_stride, cs = stride / 2;
    search_.transform_kind = 0;
    search_.block_size = kMeBlock16x16;
    search_.width = search_.height = 16;
    search_.threshold = 0;
    search_.src = src;
    search_.src_stride = 16;
    search_.ref = luma;
    search_.ref_stride = stride;
    search_.pred = vec(PartitionPredictor(kMbP16x16, 0));
    Set16x16Candidates(r);
    // Off the grid, the neighbours' vectors are where a copy would continue.
    const int step = std::max<int>(1, picture_->grid_step);
    const uint32_t result =
        (col % step || row % step) ? estimator_->CheckCandidates(&search_) : estimator_->SearchAxes(&search_);
    const krvMv v = search_.mv;
    // The vector is in quarter luma samples and the chroma planes have half the size, hence shifts
    // by 2 and by 3: v.x = 24 is 6 luma samples and 3 chroma samples.
    const int32_t at = (v.y >> 2) * stride + (v.x >> 2), chroma_at = (v.y >> 3) * cs + (v.x >> 3);
    *exact = distortion_->SadBySize[kMeBlock16x16](src, 16, luma + at, stride) == 0 &&
             distortion_->SadBySize[kMeBlock8x8](*scratch_ + kScratchSrcCb, 8, cb + chroma_at, cs) == 0 &&
             distortion_->SadBySize[kMeBlock8x8](*scratch_ + kScratchSrcCr, 8, cr + chroma_at, cs) == 0;
    // The window is shared with the ordinary search, which DecideInterScreenClass may run next, so
    // it is put back before either way out.
    search_.left = window[0];
    search_.right = window[1];
    search_.top = window[2];
    search_.bottom = window[3];
    // On an exact match the costs and partitions_[0] are not updated. The caller takes the vector
    // from search_.mv and evaluates it itself if it still needs a price.
    if (*exact) {
        *context_->mv_field = word(v);
        return result;
    }

    // Not exact: the vector as a type-0 candidate on the reference itself.
    const int32_t rs = context_->recon_stride;
    const uint8_t* prediction = context_->ref_plane[r] + (v.y >> 2) * rs + (v.x >> 2);
    const uint32_t rate = estimator_->MvCost(v, search_.pred);
    const uint32_t sad = uint32_t(distortion_->SadBySize[kMeBlock16x16](src, 16, prediction, rs));
    // The record is turned from the second planes to the reference that prediction really uses, so
    // that later steps working from partitions_[0] see matching pointers, strides and costs.
    search_.ref = context_->ref_plane[r];
    search_.ref_stride = rs;
    search_.prediction = search_.full_pos = prediction;
    search_.prediction_stride = search_.full_stride = rs;
    search_.distortion = sad;
    search_.cost = sad + rate;
    sad_cost_[kMbP16x16] = int32_t(std::min<uint32_t>(search_.cost, INT32_MAX));
    // Two prices are kept: SAD plus rate for the search phase, SATD plus rate for comparing types.
    // Both are capped at INT32_MAX because they are stored signed.
    const uint32_t d = uint32_t(distortion_->SatdBySize[kMeBlock16x16](src, 16, prediction, rs));
    cost_[kMbP16x16] = compare_cost_[kMbP16x16] = int32_t(std::min<uint32_t>(d + rate, INT32_MAX));
    partitions_[0] = search_;
    *context_->mv_field = word(v);
    return result;
}

uint32_t krvCScModeDecision::EvaluateVector16x16(krvMv v) {
    // Overwrites search_, partitions_[0] and the 16x16 costs, but not the best type; the caller
    // decides whether the result wins.
    SetUpPartition(kMbP16x16, 0);
    search_.pred = vec(PartitionPredictor(kMbP16x16, 0));
    const int32_t stride = context_->recon_stride;
    const uint8_t* src = *scratch_ + kScratchSrcY;
    const uint8_t* whole = context_->ref_plane[ref_index_] + (v.y >> 2) * stride + (v.x >> 2);
    // The macroblock encoder reads an inter prediction here, so a vector taken as it is
    // needs no copy.
    uint8_t* prediction = workspace_ + kMdInterPrediction;
    // The whole-sample part of v is already in the pointer, so only the quarter fractions are
    // passed. The arithmetic shift and the mask agree for negative values: v.x = -5 is -2 samples
    // plus 3 quarters.
    const int result =
        interp_->InterpolateLuma(whole, stride, prediction, 16, v.x & 3, v.y & 3, 16, 16, nullptr);
    const uint32_t rate = estimator_->MvCost(v, search_.pred);
    const uint32_t sad = uint32_t(distortion_->SadBySize[kMeBlock16x16](src, 16, prediction, 16));
    search_.mv = v;
    search_.full_pos = whole;
    search_.full_stride = stride;
    search_.prediction = prediction;
    search_.prediction_stride = 16;
    search_.distortion = sad;
    search_.cost = sad + rate;
    sad_cost_[kMbP16x16] = int32_t(std::min<uint32_t>(search_.cost, INT32_MAX));
    // The measure follows the transform size chosen for the partition, so that costs compared with
    // each other reflect the transform that would be used.
    const auto measure =
        (search_.transform_kind ? distortion_->Sa8dBySize : distortion_->SatdBySize)[kMeBlock16x16];
    cost_[kMbP16x16] = compare_cost_[kMbP16x16] =
        int32_t(std::min<uint32_t>(uint32_t(measure(src, 16, prediction, 16)) + rate, INT32_MAX));
    partitions_[0] = search_;
    *context_->mv_field = word(v);
    return uint32_t(result);
}

uint32_t krvCScModeDecision::Commit16x16AsIs() {
    krvMeSearch& r = partitions_[0];
    uint8_t* prediction = workspace_ + kMdInterPrediction;
    // After EvaluateVector16x16 the prediction is already in place. After ExactCopySearch it still
    // points into the reference picture and has to be copied here.
    if (r.prediction != prediction) {
        for (int y = 0; y < 16; ++y)
            std::memcpy(prediction + 16 * y, r.prediction + y * r.prediction_stride, 16);
        r.prediction = prediction;
        r.prediction_stride = 16;
    }
    return CommitPartitions(kMbP16x16, false);
}

// ---- region copy (I slices)

const krvScRegionRecord* krvCScModeDecision::IsRegionCopyMb() const {
    if (!region_copy_enable_ || !context_->regions) return nullptr;
    const krvScRegionRecord& region = context_->regions[context_->mb_index];
    if (region.dx == 0 && region.dy == 0) return nullptr;
    // The copy reads only macroblocks coded before this one (a chroma half-sample reaches
    // one sample further), as the decoder insists.
    const int x0 = 16 * context_->mb_x + region.dx, y0 = 16 * context_->mb_y + region.dy;
    // An odd displacement falls on half a chroma sample, whose interpolation needs one more chroma
    // column or row, so the far edge is moved out to take that macroblock in.
    const int x1 = x0 + 15 + (region.dx & 1), y1 = y0 + 15 + (region.dy & 1);
    if (x0 < 0 || y0 < 0 || x1 >= context_->width || y1 >= context_->height) return nullptr;
    // Every macroblock the block touches must have a lower raster index than this one. In column
    // 3, dx = -20 with dy = 0 covers samples 28 to 43, columns 1 and 2, and is allowed; dx = -8
    // reaches sample 55, in column 3 itself, and is refused.
    for (int my = y0 >> 4; my <= y1 >> 4; ++my)
        for (int mx = x0 >> 4; mx <= x1 >> 4; ++mx)
            if (my * context_->width_mbs + mx >= context_->mb_index) return nullptr;
    return &region;
}

void krvCScModeDecision::ApplyRegionQpOffset() {
    if (!context_->regions) return;
    const int o = context_->regions[context_->mb_index].qp_offset;
    // Offset 0 means no change, and values below -2 are ignored. The rest give qp - o - 2, but not
    // less than 24: from QP 30, o = -2 keeps 30, o = 1 gives 27 and o = 8 would give 20 but stops
    // at 24.
    if (o == 0 || o < -2) return;
    // The new QP is the macroblock's own from here on, not a refresh to undo.
    saved_qp_ = std::max(qp_ - o - 2, 24);
    SetMbQp(saved_qp_);
}

uint32_t krvCScModeDecision::CopyRegionMb(const krvScRegionRecord& region) {
    // Expects a region that IsRegionCopyMb has accepted: neither the bounds nor the coding order
    // is checked again here.
    early_skip_ = 0;
    const krvMv v{int16_t(4 * region.dx), int16_t(4 * region.dy)};
    const int32_t s = context_->recon_stride, cs = s / 2;
    // Source and destination are both the picture being made, so the samples are final as soon as
    // they are copied, before any residual. Region displacements are whole luma samples, hence the
    // zero fractions.
    int result = interp_->InterpolateLuma(context_->recon[0] + region.dy * s + region.dx, s,
                                          context_->recon[0], s, 0, 0, 16, 16, nullptr);
    // Chroma works in eighths of a sample. dx = -5 gives v.x = -20, which splits into -3 whole
    // samples and 4 eighths, that is -2.5 chroma samples.
    for (int p = 1; p <= 2; ++p)
        interp_->InterpolateChroma(context_->recon[p] + (v.y >> 3) * cs + (v.x >> 3), cs, context_->recon[p],
                                   cs, v.x & 7, v.y & 7, 8, 8);

    // The copy's vector is coded against the neighbours' candidate, as the decoder reads it.
    uint32_t candidate = 0;
    access_->GetNeighbourMvCandidate(&candidate);
    const krvMv pred = vec(candidate);
    krvMeSearch& r = partitions_[0];
    r.mv = v;
    r.pred = pred;
    // The copy does not compete with other types, so its costs are simply 0.
    r.cost = r.distortion = 0;
    r.prediction = r.full_pos = context_->recon[0];
    r.prediction_stride = r.full_stride = s;
    sad_cost_[kMbP16x16] = 0;
    context_->transform_flags[kTransformInterLow] = 0;
    context_->region_copy = 1;
    SetBest(kMbP16x16, 0);

    krvMbInfoCursor& cursor = **cursor_;
    *cursor.mb_type = 0;
    // The neighbour data is filled in as for a 16x16 inter macroblock with reference 0: one vector
    // in all 16 blocks, so that later macroblocks can predict from it.
    if (cursor.neighbour_value) *cursor.neighbour_value = 0;
    std::fill_n(*cursor.ref, 4, int8_t(0));
    std::fill_n(*cursor.mv, 16, word(v));
    std::fill_n(context_->mvd, 16, krvPackMvd(v.x - pred.x, v.y - pred.y));
    std::fill_n(context_->sub_mb_type, 4, uint8_t(0));
    // The prediction is the reconstruction itself, as the copy was made in place; a chroma
    // residual is then added to samples that are already there.
    for (int p = 0; p < 3; ++p) {
        context_->pred[p] = context_->recon[p];
        context_->pred_stride[p] = p ? cs : s;
    }
    if (context_->analysis_type) *context_->analysis_type = 0;
    context_->mb_qp = uint8_t(qp_);
    context_->transform_size_8x8_flag = 0;
    if (context_->distortion) *context_->distortion = 0;
    *context_->mv_field = word(v);
    return uint32_t(result);
}

// ---- decisions

void krvCScModeDecision::LoadScreenIntraNeighbours(bool inter) {
    intra_refine_ = inter;
    LoadIntraNeighbours();
    access_->UpdateIntraNeighbourFlags(intra_refine_);
}

uint32_t krvCScModeDecision::CodeTextMb() {
    // Text macroblocks are coded at the QP they had before a refresh made it finer. This goes
    // first so that all that follows sees the restored QP.
    RestoreSavedQp();
    // Where the left or upper macroblock is text too, its samples continue into this one.
    access_->LoadNeighbourMbTypes();
    access_->SetupIntraNeighbourPixels();
    sad_cost_[kTypeText] = 0;
    SetBest(kTypeText, cost_[kTypeText]);
    RecordIntraType();
    return 0;
}

uint32_t krvCScModeDecision::DecideIntraMbLevel5() {
    return DecideIntraScreen(5);
}
uint32_t krvCScModeDecision::DecideIntraMbLevel4() {
    return DecideIntraScreen(4);
}
uint32_t krvCScModeDecision::DecideIntraMbLevel3() {
    return DecideIntraScreen(3);
}

uint32_t krvCScModeDecision::DecideIntraScreen(int level) {
    const int c = ClassifyMb();
    // Level 3 makes no text macroblocks: screen content goes straight to the NxN step, and natural
    // content tries 16x16 first as the cost to beat.
    if (level == 3) {
        level_ = 3;
        LoadScreenIntraNeighbours(false);
        if (c == 0) {
            DecideIntra16x16();
            SetBest(kMbI16x16, cost_[kMbI16x16]);
        }
        IntraNxNStep();
        return StoreIntraDecision();
    }
    // Levels 4 and 5 both hand natural content to the plain decision at its level 5.
    if (c == 0) return krvCModeDecision::DecideIntraMbLevel5();
    level_ = level;
    if (level == 5) {
        // The copy is tried first because it ends the decision. The region's QP offset applies
        // only to a macroblock that is not copied, and has to be set before CodeTextMb. Level 4
        // looks at neither.
        if (const krvScRegionRecord* region = IsRegionCopyMb()) return CopyRegionMb(*region);
        ApplyRegionQpOffset();
    }
    return CodeTextMb();
}

uint32_t krvCScModeDecision::DecideInterMbLevel5() {
    return DecideInterScreen(5);
}
uint32_t krvCScModeDecision::DecideInterMbLevel4() {
    return DecideInterScreen(4);
}
uint32_t krvCScModeDecision::DecideInterMbLevel3() {
    return DecideInterScreen(3);
}

uint32_t krvCScModeDecision::DecideInterScreen(int level) {
    level_ = level;
    // Map value 1 comes with the zero hint and 2 with the analysis vector; in both cases the
    // vector is known and no motion search is run.
    const bool hinted = context_->skip_map && (*context_->skip_map == 1 || *context_->skip_map == 2);
    if (CheckEarlySkip()) {
        *context_->mv_field = word(hint_);
        // The motion-field word holds the hint just for this call and is cleared afterwards.
        // Classification comes later, so a macroblock skipped here leaves its screen record as it
        // was.
        const uint32_t result = CommitEarlySkip();
        *context_->mv_field = 0;
        return result;
    }
    const int c = ClassifyMb();
    return c == 0 ? DecideInterNatural(hinted) : DecideInterScreenClass(level, c, hinted);
}

uint32_t krvCScModeDecision::DecideInterNatural(bool hinted) {
    skip_usable_ = 0;
    if (hinted) {
        // The hint is taken at its word and only priced, so that intra can still be weighed
        // against it.
        EvaluateVector16x16(hint_);
        if (cost_[kMbP16x16] < best_cost_) SetBest(kMbP16x16, cost_[kMbP16x16]);
    } else {
        access_->SetupNeighbourTypeFlags();
        if (IsSkipContext()) CheckSkipByQuant(&skip_usable_);
        if (!skip_usable_) {
            threshold_ = access_->SelectMvPredictorNeighbour(ref_index_);
            SearchInter16x16();
            if (cost_[kMbP16x16] < best_cost_) SetBest(kMbP16x16, cost_[kMbP16x16]);
        } else if (IsSkipForced()) {
            // A forced skip ends the decision before any intra cost is worked out.
            return CommitSkip();
        } else {
            ComputeSkipCost();
            SetBest(kMbPSkip, cost_[kMbPSkip]);
        }
    }
    LoadScreenIntraNeighbours(true);
    DecideIntra16x16();
    AnalyseMotion(best_type_);
    if (PreferIntra(compare_cost_[kMbI16x16], compare_cost_[best_type_])) {
        SetBest(kMbI16x16, cost_[kMbI16x16]);
        TryIntra4x4();
    } else if (!hinted && !skip_usable_) {
        // A known hint or a usable skip is not split into smaller partitions; that work is kept
        // for vectors found by search.
        RefinePartitions();
    }
    if (best_type_ == kMbPSkip) return CommitSkip();
    // This has to come before the range test below, which would also accept type 0 and send the
    // hint through the ordinary inter commit.
    if (best_type_ == kMbP16x16 && hinted) return Commit16x16AsIs();
    if (best_type_ <= kMbP8x8) return CommitInter(best_type_);
    return StoreIntraDecision();
}

uint32_t krvCScModeDecision::DecideInterScreenClass(int level, int c, bool hinted) {
    bool exact = false;
    if (!hinted) {
        ExactCopySearch(&exact);
        if (exact) {
            hint_ = search_.mv;
            // The match is written back into the map and hint arrays, so whoever reads them later
            // sees this macroblock as moved content. The hint there is in full samples, hence the
            // shift.
            if (context_->skip_map) *context_->skip_map = 2;
            if (context_->hint) {
                context_->hint[0] = int16_t(hint_.x >> 2);
                context_->hint[1] = int16_t(hint_.y >> 2);
            }
            // A refresh must not skip. The exact vector is then used like a hint, and the residual
            // is coded at the finer QP.
            if (!refresh_) {
                *context_->mv_field = word(hint_);
                return CommitEarlySkip();
            }
            hinted = true;
        }
    }

    bool as_is = false;  // type 0 with the vector as it stands, without refinement
    if (hinted) {
        EvaluateVector16x16(hint_);
        // At level 5 the text test is not made, and a hinted macroblock remains inter. Level 4
        // turns text into a text macroblock, level 3 tries intra 4x4 for it.
        const bool text = level < 5 && IsTextMb();
        if (level == 4 && text) return CodeTextMb();
        if (level == 3 && text) {
            LoadScreenIntraNeighbours(true);
            TryIntra4x4();
        } else if (cost_[kMbP16x16] < best_cost_) {
            SetBest(kMbP16x16, cost_[kMbP16x16]);
            as_is = true;
        }
        if (level == 5) {
            const krvTextRecord* record = context_->screen_record;
            const bool low_level = record && record->line_value[0] < 50;
            // Stays 0 only for class 1 with an analysis value of 50 or more, or no record, where
            // the change is noise alone. Any other hinted macroblock gets the flag.
            context_->screen_residual = low_level || c > 1 || !IsNoiseOnlyChange();
        }
    } else {
        // The exact-copy search's vector against a full search: the cheaper stays.
        if (cost_[kMbP16x16] < best_cost_) SetBest(kMbP16x16, cost_[kMbP16x16]);
        // SearchInter16x16 writes its result over partitions_[0] and the type-0 costs, so the
        // exact-copy search's result is set aside first.
        spare_ = partitions_[0];
        spare_cost_[0] = cost_[kMbP16x16];
        spare_cost_[1] = compare_cost_[kMbP16x16];
        spare_cost_[2] = sad_cost_[kMbP16x16];
        threshold_ = access_->SelectMvPredictorNeighbour(ref_index_);
        SearchInter16x16();
        // best_cost_ still holds the earlier vector's price. If that is strictly lower, its record
        // and all three costs go back together, and as_is keeps the vector from being refined; on
        // a tie the searched vector stays.
        if (best_cost_ < cost_[kMbP16x16]) {
            partitions_[0] = spare_;
            cost_[kMbP16x16] = spare_cost_[0];
            compare_cost_[kMbP16x16] = spare_cost_[1];
            sad_cost_[kMbP16x16] = spare_cost_[2];
            as_is = true;
        } else {
            SetBest(kMbP16x16, cost_[kMbP16x16]);
        }
        if (level >= 4) {
            // Tests the prediction of whichever vector has just won.
            if (IsTextMb()) return CodeTextMb();
            LoadScreenIntraNeighbours(true);
            DecideIntra16x16();
            // Intra 16x16 serves only as a yardstick here: where it beats the best inter cost,
            // motion explains the block poorly and the macroblock is coded as text, not as intra.
            if (cost_[kMbI16x16] < best_cost_) return CodeTextMb();
            RefinePartitions();
        } else {
            LoadScreenIntraNeighbours(true);
            if (IsTextMb()) {
                TryIntra4x4();
                // Partitions are refined only if intra 4x4 did not win; otherwise the work would
                // be wasted.
                if (best_type_ <= kMbP8x8) RefinePartitions();
            } else {
                DecideIntra16x16();
                if (cost_[kMbI16x16] < best_cost_) {
                    SetBest(kMbI16x16, cost_[kMbI16x16]);
                    TryIntra4x4();
                } else {
                    RefinePartitions();
                }
            }
        }
    }

    // as_is alone is not enough: a refinement may have replaced type 0 by a smaller partition,
    // which then needs the ordinary commit.
    if (best_type_ == kMbP16x16 && as_is) return Commit16x16AsIs();
    if (best_type_ <= kMbP8x8) return CommitInter(best_type_);
    return StoreIntraDecision();
}

}  // namespace ns_avc
