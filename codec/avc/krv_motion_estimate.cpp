/*
 * Finds a motion vector for one block in stages that pass a krvMeSearch record along: candidates
 * are priced, a diamond walk improves the winner in whole samples, then half- and quarter-sample
 * stages try its neighbours. A stage compares distortion plus vector cost and writes the winning
 * vector, cost, prediction pointer and stride back for the next. SetMethod has to choose the
 * kernels and SetSearchPlanes supply the planes before the sub-sample stages run. The quarter
 * stage reads the half code and planes left by the half stage, so nothing may refill them in
 * between. SearchAxes is a separate 16x16 search along the two axes through the zero vector.
 */
#include "codec/avc/krv_motion_estimate.h"

#include <algorithm>
#include <utility>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kInterpBufferTag = 0x4d45;  // "ME"
constexpr int kWorkBufferTag = 0x4d46;

// Levels (half, quarter) by method, each times four: four or eight neighbours.
constexpr uint8_t kMethodLevels[6][2] = {{0, 0}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {2, 2}};

// Position codes 1-8 of the refinement stages (x right, y down); entry 0 is the centre.
constexpr int8_t kCodeDx[9] = {0, -1, 0, 1, 0, -1, 1, 1, -1};
// Codes 1 to 4 are the axis neighbours and 5 to 8 the diagonals, so a four-neighbour pass is the
// same loop stopped at 4. Code 6, for example, is one step right and one down.
constexpr int8_t kCodeDy[9] = {0, 0, 1, 0, -1, 1, 1, -1, -1};

constexpr int block_width(int size) {
    return ns_util::krv_distortion_width[size];
}
constexpr int block_height(int size) {
    return ns_util::krv_distortion_height[size];
}

// All ones is "no threshold": the search runs to its end.
bool within(uint32_t cost, uint32_t threshold) {
    return threshold != kMeNoThreshold && cost <= threshold;
}

// Vectors are in quarter samples: a whole-sample step is 4, a half-sample step 2.
krvMv moved(krvMv v, int dx, int dy) {
    return {int16_t(v.x + dx), int16_t(v.y + dy)};
}

void count_stage() {
    // A null pointer turns counting off. Relaxed order is enough because the counter guards no
    // other data.
    if (std::atomic<uint64_t>* counter = g_krvMeStageCounter.load(std::memory_order_relaxed))
        counter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

krvCMotionEstimate::krvCMotionEstimate(uintptr_t owner, uint32_t* error, krvCEncDistortion* distortion,
                                       krvCInterPolate* interp, uint32_t flags)
    : interp_(interp), distortion_(distortion), owner_(owner) {
    *error = 0;
    // Either allocation can fail; the constructor then returns with *error set and the kernel
    // tables unfilled, so the caller has to check *error before using the object.
    interp_buffer_ =
        static_cast<uint8_t*>(ns_util::krv_aligned_malloc(kMeInterpBufferBytes, owner_, kInterpBufferTag));
    if (!interp_buffer_) {
        *error = kMeNoInterpBuffer;
        return;
    }
    work_buffer_ =
        static_cast<uint8_t*>(ns_util::krv_aligned_malloc(kMeWorkBufferBytes, owner_, kWorkBufferTag));
    if (!work_buffer_) {
        *error = kMeNoWorkBuffer;
        return;
    }
    // Methods are numbered from 1, so entry 0 of these tables is left unset; SetMethod rejects 0
    // before it can be looked up.
    for (int m = 1; m <= 5; ++m) {
        full_search_[m] = &krvCMotionEstimate::DiamondSearch;
        half_refine_[m] = &krvCMotionEstimate::RefineHalfPel;
        quarter_refine_[m][0] = &krvCMotionEstimate::RefineQuarterPel4;
        quarter_refine_[m][1] = &krvCMotionEstimate::RefineQuarterPel8;
        half_choice_[m] = distortion->SadBySize;
        // The stronger methods price the final sub-sample step with a transform measure of
        // the partition's own transform size.
        quarter_choice_[m][0] = m >= 4 ? distortion->SatdBySize : distortion->SadBySize;
        // The second index is the record's transform_kind, which refine_quarter uses to select the
        // measure.
        quarter_choice_[m][1] = m >= 4 ? distortion->Sa8dBySize : distortion->SadBySize;
    }
    const krvLineSearchKernels lines = krvChooseLineSearchKernels(flags);
    line_h_ = lines.horizontal;
    line_v_ = lines.vertical;
}

krvCMotionEstimate::~krvCMotionEstimate() {
    ns_util::krv_aligned_free(interp_buffer_);
    ns_util::krv_aligned_free(work_buffer_);
}

// Rejects bad arguments before changing any state, so a failed call leaves the previous method in
// force.
uint32_t krvCMotionEstimate::SetMethod(int method, const uint16_t* cost_table, int32_t range) {
    if (method < 1 || method > 5) return kMeBadMethod;
    if (!cost_table) return kMeNoCostTable;
    method_ = method;
    // The table holds 52 rows of 2 * range + 1 costs, and each pointer is set to the middle of its
    // row so that negative vector differences index it directly. With range 2 a row has 5 entries,
    // and row 1 is centred at entry 2 + 5 = 7.
    for (int q = 0; q < 52; ++q)
        cost_rows_[q] = cost_table + range + q * (2 * range + 1);
    // Methods 1 to 4 get level 4 for both stages and method 5 gets 8, which is the number of
    // neighbours tried.
    half_level_ = uint8_t(kMethodLevels[method][0] * 4);
    quarter_level_ = uint8_t(kMethodLevels[method][1] * 4);
    // Only the eight-neighbour half stage builds the diagonal plane from kept sums.
    if (half_level_ <= 4) {
        // The buffer is not allocated again if method 5 is chosen later; RefineHalfPel sees the
        // null pointer and filters the diagonal plane directly from the reference.
        ns_util::krv_aligned_free(interp_buffer_);
        interp_buffer_ = nullptr;
    }
    selected_[0] = half_refine_[method];
    selected_[1] = quarter_refine_[method][quarter_level_ > 4];
    // Slot 2 is the whole-sample search that EvaluateCandidates asks for by number.
    selected_[2] = full_search_[method];
    half_family_ = half_choice_[method];
    quarter_family_[0] = quarter_choice_[method][0];
    quarter_family_[1] = quarter_choice_[method][1];
    return 0;
}

// Divides the caller's area into five consecutive planes of kMePlaneBytes. The area stays the
// caller's: it is not freed here and must outlive the searches and any prediction pointer into it.
void krvCMotionEstimate::SetSearchPlanes(uint8_t* area) {
    plane_h_ = area;
    plane_v_ = area + kMePlaneBytes;
    plane_d_ = area + 2 * kMePlaneBytes;
    quarter_best_ = area + 3 * kMePlaneBytes;
    // The last two planes trade roles during refine_quarter, so after a search either pointer may
    // name either plane.
    quarter_scratch_ = area + 4 * kMePlaneBytes;
}

uint32_t krvCMotionEstimate::CheckCandidates(krvMeSearch* s) {
    return check_candidates(s, false);
}

// Prices the candidates without stopping early, then runs the diamond search unless method 1 or 2
// already has a cost strictly below the threshold. A cost equal to the threshold still leads to
// the search, unlike in within().
uint32_t krvCMotionEstimate::EvaluateCandidates(krvMeSearch* s) {
    check_candidates(s, true);
    const bool stands = method_ <= 2 && s->threshold != kMeNoThreshold && s->cost < s->threshold;
    return stands ? 0 : RunSearchFunction(2, s);
}

uint32_t krvCMotionEstimate::CheckCandidatesUnique(krvMeSearch* s) {
    return check_candidates(s, true);
}

// Candidates are whole-sample offsets from s->ref, while the resulting vector is in quarter
// samples: candidate (3, -2) becomes (12, -8). With no candidates the cost stays at all ones and
// the position at s->ref.
uint32_t krvCMotionEstimate::check_candidates(krvMeSearch* s, bool unique) {
    count_stage();
    const ns_util::krv_pixel_pair_fn sad = distortion_->SadBySize[s->block_size];
    uint32_t best = 0xffffffffu;
    krvMv best_mv{0, 0};
    const uint8_t* best_pos = s->ref;
    for (int i = 0; i < s->candidate_count; ++i) {
        const krvMv c = s->candidates[i];
        // The second candidate is compared with the first, later ones with the second. A repeat
        // that gets past this costs one more SAD but cannot replace the winner, since a new cost
        // must be strictly lower.
        if (unique && ((i == 1 && c == s->candidates[0]) || (i >= 2 && c == s->candidates[1]))) continue;
        const uint8_t* pos = s->ref + c.y * s->ref_stride + c.x;
        const krvMv v{int16_t(4 * c.x), int16_t(4 * c.y)};
        const uint32_t cost = uint32_t(sad(s->src, s->src_stride, pos, s->ref_stride)) + MvCost(v, s->pred);
        if (cost < best) {
            best = cost;
            best_mv = v;
            best_pos = pos;
        }
        // The unique scan ignores the threshold so that its result is the minimum over the whole
        // list.
        if (!unique && within(best, s->threshold)) break;
    }
    s->mv = best_mv;
    // The distortion is recovered by taking the winner's vector cost off the total, which saves
    // tracking it in the loop.
    s->distortion = best - MvCost(best_mv, s->pred);
    s->full_pos = s->prediction = best_pos;
    s->full_stride = s->prediction_stride = s->ref_stride;
    s->cost = best;
    return 0;
}

// Costs are packed as cost * 16 + code so that one minimum picks the cheapest move and, on
// equal cost, the centre first, then up, down, left, right.
uint32_t krvCMotionEstimate::DiamondSearch(krvMeSearch* s) {
    count_stage();
    constexpr uint32_t kUp = 1, kDown = 3, kLeft = 4, kRight = 12;
    const ns_util::krv_sad_x4_fn sad4 = distortion_->Sad4NeighboursBySize[s->block_size];
    const int32_t stride = s->ref_stride;
    krvMv mv = s->mv;
    const uint8_t* pos = s->full_pos;
    uint32_t current = s->cost * 16;
    // The walk takes at most 16 steps, which bounds both the time and the distance from the start
    // to 16 samples.
    for (int moves = 0; moves < 16; ++moves) {
        int32_t sads[4];
        sad4(s->src, s->src_stride, pos, stride, sads);
        const uint32_t up = (uint32_t(sads[0]) + MvCost(moved(mv, 0, -4), s->pred)) * 16 + kUp;
        const uint32_t down = (uint32_t(sads[1]) + MvCost(moved(mv, 0, 4), s->pred)) * 16 + kDown;
        const uint32_t left = (uint32_t(sads[2]) + MvCost(moved(mv, -4, 0), s->pred)) * 16 + kLeft;
        const uint32_t right = (uint32_t(sads[3]) + MvCost(moved(mv, 4, 0), s->pred)) * 16 + kRight;
        const uint32_t best = std::min({current, up, down, left, right});
        // A neighbour's code is nonzero and the centre's is zero, so equality means the centre
        // won. With a centre cost of 100 (1600), an upper neighbour at 100 gives 1601 and loses,
        // while a right one at 99 gives 1596 and wins.
        if (best == current) break;
        switch (best & 15) {
            case kUp:
                mv = moved(mv, 0, -4), pos -= stride;
                break;
            case kDown:
                mv = moved(mv, 0, 4), pos += stride;
                break;
            case kLeft:
                mv = moved(mv, -4, 0), pos -= 1;
                break;
            default:
                mv = moved(mv, 4, 0), pos += 1;
                break;
        }
        // Clearing the code makes the chosen position the new centre, which then wins ties again.
        current = best & ~15u;
    }
    s->cost = current / 16;
    s->distortion = s->cost - MvCost(mv, s->pred);
    s->mv = mv;
    s->full_pos = s->prediction = pos;
    s->full_stride = s->prediction_stride = stride;
    return 0;
}

// The planes hold every half sample the stages can reach from the starting position: b
// (between columns) and j (centre) from one sample up and left, h (between rows) from one
// sample up and left to one sample right of the block.
uint32_t krvCMotionEstimate::RefineHalfPel(krvMeSearch* s) {
    if (half_level_ == 0) return 0;
    count_stage();
    const int w = block_width(s->block_size), h = block_height(s->block_size);
    const int32_t stride = s->full_stride;
    half_pos_ = s->full_pos;
    half_stride_ = stride;
    // The planes begin one sample up and left of the block, so plane entry (0, 0) stands for
    // position (-1, -1).
    const uint8_t* corner = half_pos_ - stride - 1;
    const bool diagonal = half_level_ > 4;
    if (diagonal && interp_buffer_) {
        auto* sums = reinterpret_cast<int16_t*>(interp_buffer_);
        // The horizontal pass must run first, as it leaves the sums from which the next call
        // builds the diagonal plane. It starts above the corner because the vertical six-tap
        // filter also needs rows above its output.
        interp_->LumaHKeep[w + 1](plane_h_, kMePlaneStride, corner - 3 * stride, stride, w + 1, h + 2, sums);
        interp_->LumaHVKeep[w + 1](plane_d_, kMePlaneStride, w + 1, h + 1, sums + kInterpKeepPitch);
    } else {
        interp_->LumaH[w + 1](plane_h_, kMePlaneStride, corner, stride, w + 1, h + 2);
        if (diagonal) build_diagonal_plane(w, h);
    }
    interp_->LumaVAny(plane_v_, kMePlaneStride, corner, stride, w + 2, h + 1);

    s->half_code = 0;
    // Tells refine_quarter whether plane_d_ is already filled for this record.
    s->half_diagonal = diagonal;
    const ns_util::krv_pixel_pair_fn sad = half_family_[s->block_size];
    const int last = diagonal ? 8 : 4;
    // Each code is an offset from this fixed start, not from the best neighbour so far. Costs must
    // be strictly lower to win, so ties keep the start or the earlier code.
    const krvMv start = s->mv;
    for (int code = 1; code <= last; ++code) {
        int32_t pitch;
        const uint8_t* block = half_block(code, &pitch);
        const uint32_t d = uint32_t(sad(s->src, s->src_stride, block, pitch));
        const uint32_t cost = d + MvCost(moved(start, 2 * kCodeDx[code], 2 * kCodeDy[code]), s->pred);
        if (cost < s->cost) {
            s->cost = cost;
            s->distortion = d;
            s->prediction = block;
            s->prediction_stride = pitch;
            s->half_code = code;
        }
    }
    s->mv = moved(start, 2 * kCodeDx[s->half_code], 2 * kCodeDy[s->half_code]);
    return 0;
}

uint32_t krvCMotionEstimate::RefineQuarterPel4(krvMeSearch* s) {
    // The unsigned cast also turns a negative code into a large value, so one comparison rejects
    // both ends of the range before the code indexes the direction tables.
    if (uint32_t(s->half_code) > 4) return kMeBadHalfCode4;
    return refine_quarter(s, 4);
}

uint32_t krvCMotionEstimate::RefineQuarterPel8(krvMeSearch* s) {
    if (uint32_t(s->half_code) > 8) return kMeBadHalfCode8;
    return refine_quarter(s, quarter_level_ > 7 ? 8 : 4);
}

uint32_t krvCMotionEstimate::refine_quarter(krvMeSearch* s, int neighbours) {
    if (quarter_level_ == 0) return 0;
    count_stage();
    // The record's own half stage started at its full-sample position.
    half_pos_ = s->full_pos;
    half_stride_ = s->full_stride;
    const int w = block_width(s->block_size), h = block_height(s->block_size);
    const int c = s->half_code;
    // Around the centre, offsets stay within one quarter sample and use just the reference, b and
    // h. Around a half sample the j plane is needed too, so it is built here if a four-neighbour
    // half stage left it out.
    if (c != 0 && !s->half_diagonal) build_diagonal_plane(w, h);

    const ns_util::krv_pixel_pair_fn measure = quarter_family_[s->transform_kind][s->block_size];
    const krvMv start = s->mv;
    int improved = 0;
    for (int code = 1; code <= neighbours; ++code) {
        // Adds the half-sample move, in quarter units, to the new step. With half code 3 (right)
        // and code 1 (left), u is 2 - 1 = 1, a quarter sample right of the whole-sample start.
        const int u = 2 * kCodeDx[c] + kCodeDx[code], v = 2 * kCodeDy[c] + kCodeDy[code];
        quarter_prediction(u, v, w, h, quarter_scratch_);
        const uint32_t d = uint32_t(measure(s->src, s->src_stride, quarter_scratch_, kMePlaneStride));
        const uint32_t cost = d + MvCost(moved(start, kCodeDx[code], kCodeDy[code]), s->pred);
        if (cost < s->cost) {
            s->cost = cost;
            s->distortion = d;
            // Swapping keeps the new best block without copying it, and the next trial overwrites
            // the previous best.
            std::swap(quarter_best_, quarter_scratch_);
            improved = code;
        }
    }
    if (improved) {
        // This points into a shared plane that a later quarter stage may overwrite, so the
        // prediction has to be used or copied before then. Without an improvement the record keeps
        // the half stage's prediction.
        s->prediction = quarter_best_;
        s->prediction_stride = kMePlaneStride;
        s->mv = moved(start, kCodeDx[improved], kCodeDy[improved]);
    }
    return 0;
}

// Reads half_pos_ and half_stride_, so both must be set for the current record before the call.
void krvCMotionEstimate::build_diagonal_plane(int w, int h) {
    interp_->LumaHV[w + 1](plane_d_, kMePlaneStride, half_pos_ - half_stride_ - 1, half_stride_,
                           interp_->Scratch, 2 * interp_->ScratchWidth, w + 1, h + 1);
}

// The half-sample block two quarter samples from the start in the code's direction.
const uint8_t* krvCMotionEstimate::half_block(int code, int32_t* stride) const {
    *stride = kMePlaneStride;
    const int dx = kCodeDx[code], dy = kCodeDy[code];
    // With the planes starting at -1, index 0 is the half sample before the block's first sample
    // and index 1 the one after it. The code must not be 0, which has no half-sample block.
    const int col = dx < 0 ? 0 : 1, row = dy < 0 ? 0 : 1;
    if (dy == 0) return plane_h_ + kMePlaneStride + col;      // b left or right
    if (dx == 0) return plane_v_ + row * kMePlaneStride + 1;  // h above or below
    return plane_d_ + row * kMePlaneStride + col;             // j on a diagonal
}

// The standard's quarter-sample prediction at (u, v) quarter samples from the half stage's
// start (|u|, |v| <= 3, one of them odd): the rounded average of the two nearest integer or
// half samples, diagonal quarters from the b and h samples around them.
void krvCMotionEstimate::quarter_prediction(int u, int v, int w, int h, uint8_t* dst) {
    // The shift rounds down and the mask gives the matching positive fraction, so negative offsets
    // need no special case. For u = -1, v = 0, xi is -1 and fx is 3: the average is of the whole
    // sample at 0 and the b sample between -1 and 0.
    const int xi = u >> 2, yi = v >> 2, fx = u & 3, fy = v & 3;
    const auto full = [&](int x, int y) { return half_pos_ + y * half_stride_ + x; };
    const auto at = [&](uint8_t* plane, int x, int y) -> const uint8_t* {
        return plane + (y + 1) * kMePlaneStride + (x + 1);
    };
    const uint8_t* a;
    const uint8_t* b;
    int32_t as = kMePlaneStride;
    if (fx & 1 && fy & 1) {  // e, g, p, r
        // A fraction of 3 moves on to the next row or column. For v = 3 that is one row further
        // down, which is why plane_h_ has h + 2 rows; likewise plane_v_ has w + 2 columns for u =
        // 3.
        a = at(plane_h_, xi, yi + (fy >> 1));
        b = at(plane_v_, xi + (fx >> 1), yi);
    } else if (fx & 1) {  // a, c (on a row of integers) or i, k (on a row of h)
        a = fy == 0 ? full(xi + (fx >> 1), yi) : at(plane_v_, xi + (fx >> 1), yi);
        // Just the first source can lie in the reference picture, so it alone needs a variable
        // stride.
        if (fy == 0) as = half_stride_;
        b = fy == 0 ? at(plane_h_, xi, yi) : at(plane_d_, xi, yi);
    } else {  // d, n (on a column of integers) or f, q (on a column of b)
        a = fx == 0 ? full(xi, yi + (fy >> 1)) : at(plane_h_, xi, yi + (fy >> 1));
        if (fx == 0) as = half_stride_;
        b = fx == 0 ? at(plane_v_, xi, yi) : at(plane_d_, xi, yi);
    }
    interp_->Avg[w](a, b, as, kMePlaneStride, dst, kMePlaneStride, h);
}

// Tries the candidates, then the vertical and the horizontal line through s->ref, ending as soon
// as the threshold is met. The lines do not pass through the best candidate: they test vectors
// with one component zero.
uint32_t krvCMotionEstimate::SearchAxes(krvMeSearch* s) {
    if (s->block_size != kMeBlock16x16) return kMeNot16x16;
    count_stage();
    CheckCandidates(s);
    if (!within(s->cost, s->threshold)) {
        const uint16_t* row = cost_row_;
        const ns_util::krv_pixel_pair_fn sad = distortion_->SadBySize[kMeBlock16x16];
        // Cost rows are centred on a zero difference, so the negated predictor is the index of the
        // zero vector.
        const int32_t x_index = -s->pred.x, y_index = -s->pred.y;
        // A window that does not reach past the zero vector on a side has nothing there.
        const int32_t down = std::clamp<int32_t>(s->bottom, 0, 128);
        const int32_t up = std::clamp<int32_t>(s->top, -128, 0);
        bool done = false;
        for (const int32_t reach : {down, up}) {
            // The vertical kernel starts from the current cost, so a lower value on return means
            // that k holds a better row.
            uint32_t best = s->cost;
            int32_t k = 0;
            line_v_(reach, s->src, s->src_stride, s->ref, s->ref_stride, sad, row, x_index, y_index, &best,
                    &k, work_buffer_);
            if (best < s->cost) {
                record_axis_move(s, best, {0, int16_t(4 * k)}, s->ref + k * s->ref_stride);
                if (within(s->cost, s->threshold)) {
                    done = true;
                    break;
                }
            }
        }
        if (!done) {
            // The vector member's 16-bit sums hold only for the cost rows of QP 40 and below.
            const krv_line_search_h_fn line_h = s->qp > 40 ? krv_me_line_search_h16_c : line_h_;
            const int32_t right = std::max(0, std::min<int32_t>(s->right, 128) & ~7);
            // Both horizontal reaches are cut towards zero to a multiple of 8, so they stay inside
            // the window. A left limit of -13 becomes -8 and a right limit of 21 becomes 16; a
            // limit on the wrong side of zero becomes 0.
            const int32_t left = std::min(0, -((-std::max<int32_t>(s->left, -128)) & ~7));
            for (const int32_t reach : {right, left}) {
                // Unlike the vertical kernel, this one starts without a cost to beat, so its
                // result is compared with the record afterwards.
                uint32_t best = kKrvLineSearchNoCost;
                int32_t x = 0;
                line_h(reach, s->src, s->src_stride, s->ref, s->ref_stride, sad, row, x_index, y_index, &best,
                       &x);
                const bool improved = best < s->cost;
                if (improved) record_axis_move(s, best, {int16_t(4 * x), 0}, s->ref + x);
                if (improved && within(s->cost, s->threshold)) break;
            }
        }
    }
    // record_axis_move leaves the distortion and full_pos alone, so they are brought into line
    // with the final winner here. The prediction is still a whole-sample reference position, which
    // makes it valid as full_pos.
    s->distortion = s->cost - MvCost(s->mv, s->pred);
    s->full_pos = s->prediction;
    s->full_stride = s->ref_stride;
    return 0;
}

void krvCMotionEstimate::record_axis_move(krvMeSearch* s, uint32_t cost, krvMv mv, const uint8_t* pos) {
    s->cost = cost;
    s->mv = mv;
    s->prediction = pos;
    s->prediction_stride = s->ref_stride;
}

}  // namespace ns_avc
