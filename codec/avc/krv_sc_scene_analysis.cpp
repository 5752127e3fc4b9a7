/*
 * Compares the current picture with up to sixteen references, one macroblock at a time, and turns
 * the number of macroblocks found nowhere into a picture type and a marking. Open sizes the maps
 * and resets the row split, so PlanJobs has to follow it; each frame then goes through SetFrame,
 * Analyse and EndFrame. Analyse handles the previous frame's picture first and alone, because its
 * finished map lets the row jobs settle many macroblocks of the other references without reading
 * pixels. Job counts are summed only after the workers are done. The per-layer counters live
 * across frames: SetFrame raises them, Decide reads them and EndFrame takes back or restarts them.
 */
#include "codec/avc/krv_sc_scene_analysis.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// The cast is unchecked: each reference handed to Analyse must carry a krvSrcInfo whose match_map
// holds at least mb_count_ bytes.
krvSrcInfo* record_of(const krvCYuvPicture* p) {
    return static_cast<krvSrcInfo*>(p->picture_record);
}

// Decide itself writes only 0 or 1 into marking; a value of 2 set elsewhere counts as long-term
// too.
bool is_long_term_decision(uint8_t marking) {
    return marking == 1 || marking == 2;
}

// Rounds towards minus infinity where plain division would round towards zero: -1 gives -(16 / 16)
// = -1, and -17 gives -(32 / 16) = -2.
int floor_div16(int v) {
    return v >= 0 ? v / 16 : -((15 - v) / 16);
}

}  // namespace

std::unique_ptr<krvCEncSceneAnalyze> krvCEncSceneAnalyze::Create(uintptr_t owner, krv_result* result,
                                                                 uint32_t cpu_flags,
                                                                 ns_util::krvCThreadMgrWrapper* pool) {
    auto a = ns_util::krv_make_unique<krvCEncSceneAnalyze>(owner, pool);
    // A failed allocation is reported with the same code as missing kernels, so a caller sees one
    // error for both.
    krv_result rc = a ? a->CreateKernels(cpu_flags) : kSceneNoKernels;
    if (ns_util::krv_failed(rc)) a.reset();
    if (result) *result = rc;
    return a;
}

krvCEncSceneAnalyze::krvCEncSceneAnalyze(uintptr_t owner, ns_util::krvCThreadMgrWrapper* pool)
    : owner_(owner), pool_(pool) {}

krvCEncSceneAnalyze::~krvCEncSceneAnalyze() {
    Uninit();
    DeleteKernels();
}

krv_result krvCEncSceneAnalyze::CreateKernels(uint32_t cpu_flags) {
    // Releases any earlier set first, so that a second call does not leak it.
    DeleteKernels();
    kernels_ = ns_util::krvCDistortion::Create(cpu_flags);
    return kernels_ ? 0 : kSceneNoKernels;
}

void krvCEncSceneAnalyze::DeleteKernels() {
    delete kernels_;
    kernels_ = nullptr;
}

krv_result krvCEncSceneAnalyze::Open(int width, int height) {
    Uninit();
    // Partial macroblocks are dropped: a height of 1080 gives 67 rows and leaves the last 8 lines
    // out of the analysis, while 1088 gives 68.
    mb_across_ = width >> 4;
    mb_down_ = height >> 4;
    mb_count_ = mb_across_ * mb_down_;
    const int n = mb_count_;
    // Percentages are kept multiplied by the macroblock count, so tests compare count * 100 with
    // them and need no division. With 100 macroblocks the first limit is 8000, which 81
    // macroblocks exceed and 80 do not.
    thresholds_[0] = 80 * n;
    thresholds_[1] = 90 * n;
    thresholds_[2] = 5 * n;
    thresholds_[3] = 40 * n;
    thresholds_[4] = 20 * n;
    any_map_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(n), owner_, 0));
    visited_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(n), owner_, 0));
    long_map_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(n), owner_, 0));
    // One missing map releases all three, so any_map_ alone can tell Analyse whether the maps
    // exist.
    if (!any_map_ || !visited_ || !long_map_) {
        Uninit();
        return kSceneNoMemory;
    }
    // Until PlanJobs runs, a single job covers the whole picture, which Analyse then executes on
    // the calling thread.
    rows_per_job_ = mb_down_;
    job_count_ = 1;
    return 0;
}

void krvCEncSceneAnalyze::Uninit() {
    ns_util::krv_aligned_free(any_map_);
    ns_util::krv_aligned_free(visited_);
    ns_util::krv_aligned_free(long_map_);
    // The null pointers make a later Analyse return kSceneMissingInput instead of writing to freed
    // maps.
    any_map_ = visited_ = long_map_ = nullptr;
}

krv_result krvCEncSceneAnalyze::SetFrame(const krvLayerEncodeConfig* ltr_record, const krvScreenMoveList* moves,
                                         int temporal_layers, krvCYuvPicture* current) {
    if (!ltr_record || !moves || !current) return kSceneMissingInput;
    ltr_ = ltr_record;
    moves_ = moves;
    // The clamp keeps the layer loops here and in EndFrame below the end of the five-entry counter
    // arrays.
    temporal_layers_ = uint8_t(std::clamp(temporal_layers, 1, kLayers));
    current_ = current;
    // A picture also counts for the layers above its own, so with temporal_id 1 and three layers,
    // entries 1 and 2 go up. EndFrame walks the same range and relies on this increment having
    // happened.
    if (ltr_->ltr == 1)
        for (int l = current->temporal_id; l < temporal_layers_; ++l) {
            ++frame_count_[l];
            ++window_count_[l];
        }
    return 0;
}

krv_result krvCEncSceneAnalyze::PlanJobs() {
    ns_util::krvCThreadMgr* mgr = pool_ ? pool_->GetThreadMgr() : nullptr;
    if (!mgr) return kSceneNoPool;
    int jobs = std::clamp(mgr->GetThreadNum(), 1, kMaxJobs);
    // Rounds up so that the jobs together reach the last row: 68 rows on 8 threads give 9 rows a
    // job, the last one taking the remaining 5.
    int rows = (mb_down_ + jobs - 1) / jobs;
    // Fewer than five rows a job do not pay for the hand-over.
    if (rows < 5) {
        rows = 4;
        // With 17 rows and 8 threads the first split gives 3 rows a job; this one gives 5 jobs of
        // up to 4 rows. Getting here means at most 4 rows per thread, so the job count never
        // exceeds the thread count.
        jobs = std::clamp((mb_down_ + 3) / 4, 1, kMaxJobs);
    }
    rows_per_job_ = rows;
    job_count_ = jobs;
    return 0;
}

void krvCEncSceneAnalyze::ClearLayerTable() {
    std::fill(std::begin(change_sum_), std::end(change_sum_), 0);
    std::fill(std::begin(frame_count_), std::end(frame_count_), 0);
    std::fill(std::begin(window_count_), std::end(window_count_), 0);
}

// Equal means equal in luma and both chroma planes. The caller must keep the displaced block
// inside the reference, as no bounds are tested here. Halving the vector for chroma truncates
// towards zero, so dx = -3 reads chroma one sample to the left.
bool krvCEncSceneAnalyze::SameMb(const krvCYuvPicture* ref, int mbx, int mby, int dx, int dy) const {
    const int x = mbx * 16, y = mby * 16;
    const int ls = current_->luma_stride(), rls = ref->luma_stride();
    const int cs = current_->chroma_stride(), rcs = ref->chroma_stride();
    if (!kernels_->same_16x16(current_->y() + y * ls + x, ls, ref->y() + (y + dy) * rls + x + dx, rls)) return false;
    const int co = (y / 2) * cs + x / 2, rco = (y / 2 + dy / 2) * rcs + x / 2 + dx / 2;
    return kernels_->same_8x8(current_->u() + co, cs, ref->u() + rco, rcs) &&
           kernels_->same_8x8(current_->v() + co, cs, ref->v() + rco, rcs);
}

// Tests two neighbours with one wide luma comparison, whose result has a bit set for each half
// that differs, the opposite sense of the value returned here. Chroma is read only for halves
// whose luma is equal.
int krvCEncSceneAnalyze::SamePair(const krvCYuvPicture* ref, int mbx, int mby) const {
    const int x = mbx * 16, y = mby * 16;
    const int ls = current_->luma_stride(), rls = ref->luma_stride();
    const int cs = current_->chroma_stride(), rcs = ref->chroma_stride();
    const int luma = kernels_->diff_halves_32x16(current_->y() + y * ls + x, ls, ref->y() + y * rls + x, rls);
    if (luma == 3) return 0;
    const int co = (y / 2) * cs + x / 2, rco = (y / 2) * rcs + x / 2;
    const uint8_t *cu = current_->u() + co, *cv = current_->v() + co, *ru = ref->u() + rco, *rv = ref->v() + rco;
    if (luma == 0) {
        // A difference in either chroma plane rules out that half. If only the left half of one
        // plane differs, chroma is 1 and the result is 2.
        const int chroma = kernels_->diff_halves_16x8(cu, cs, ru, rcs) | kernels_->diff_halves_16x8(cv, cs, rv, rcs);
        return (chroma & 1 ? 0 : 1) | (chroma & 2 ? 0 : 2);
    }
    // One luma half is equal: only its chroma needs confirming.
    const int half = luma == 1 ? 8 : 0;
    // With luma == 1 the left half differs, so chroma is compared 8 samples to the right and a
    // match returns bit 1.
    const bool same = kernels_->same_8x8(cu + half, cs, ru + half, rcs) && kernels_->same_8x8(cv + half, cs, rv + half, rcs);
    return same ? (luma == 1 ? 2 : 1) : 0;
}

// Fills the map of refs_[0] on the calling thread before any job starts, since the jobs read that
// map. It also seeds the any-match and long-term maps and marks the references that can use the
// incremental test.
void krvCEncSceneAnalyze::AnalysePrevious(const uint8_t* change_map) {
    const krvCYuvPicture* prev = refs_[0];
    krvSrcInfo* info = record_of(prev);
    uint8_t* map = info->match_map;
    const int n = mb_count_;
    std::memset(visited_, 0, size_t(n));
    if (change_map) {
        for (int i = 0; i < n; ++i)
            map[i] = change_map[i] ? kMbSame : kMbChanged;
    } else {
        // Without a change map, macroblocks outside all rectangles count as identical without
        // being compared. The move list must therefore cover every region that changed, with a
        // zero vector where nothing moved.
        std::memset(map, kMbSame, size_t(n));
    }
    for (int r = 0; r < moves_->count; ++r) {
        const krvScreenMove& m = moves_->moves[r];
        // The rectangle in pixels within the picture, and the macroblocks it touches.
        const int px0 = std::max(m.x, 0), py0 = std::max(m.y, 0);
        const int px1 = std::min(m.x + m.width, mb_across_ * 16), py1 = std::min(m.y + m.height, mb_down_ * 16);
        if (px0 >= px1 || py0 >= py1) continue;
        const int x0 = floor_div16(px0), y0 = floor_div16(py0);
        const int x1 = std::min((px1 + 15) / 16, mb_across_), y1 = std::min((py1 + 15) / 16, mb_down_);
        for (int mby = y0; mby < y1; ++mby)
            for (int mbx = x0; mbx < x1; ++mbx) {
                const int mb = mby * mb_across_ + mbx;
                // The first rectangle to touch a macroblock settles it; where rectangles overlap,
                // their order in the list decides.
                if (visited_[mb]) continue;
                visited_[mb] = 1;
                if (!change_map) map[mb] = SameMb(prev, mbx, mby, 0, 0) ? kMbSame : kMbChanged;
                if (m.dx == 0 && m.dy == 0) continue;
                const int sx = mbx * 16 + m.dx, sy = mby * 16 + m.dy;
                // The source block must lie wholly inside the same clipped rectangle, which also
                // keeps the read within the picture. In a rectangle spanning x 0 to 64 with dx =
                // 16, column 3 would read 64 to 80, so it keeps its in-place result.
                if (sx < px0 || sy < py0 || sx + 16 > px1 || sy + 16 > py1) continue;
                if (!SameMb(prev, mbx, mby, m.dx, m.dy)) continue;
                map[mb] = kMbMoved;
                // Going through uint16_t stops the sign of dx from spilling into the upper half:
                // (-16, 32) is stored as 0x0020fff0.
                if (motion_) motion_[mb] = int32_t(uint32_t(uint16_t(m.dx)) | uint32_t(uint16_t(m.dy)) << 16);
            }
    }
    int matched = 0;
    for (int i = 0; i < n; ++i)
        matched += map[i] != kMbChanged;
    // Moved macroblocks count as matched here, just like identical ones.
    info->match_count = matched;
    info->valid = int64_t(matched) * 100 > thresholds_[1];
    // Copying the states as they are is enough, because the jobs only test this map for non-zero.
    // A macroblock matched here is then not subtracted from unmatched_ a second time.
    std::memcpy(any_map_, map, size_t(n));
    unmatched_ -= matched;
    if (is_long_term_decision(prev->marking)) {
        std::memcpy(long_map_, map, size_t(n));
        lt_unmatched_ -= matched;
    }
    // The previous picture's map now says where the current picture equals it: a picture
    // of the previous frame's list only needs comparing where its own map and this one
    // leave the answer open.
    for (int i = 1; i < ref_count_; ++i)
        for (int k = 0; k < previous_count_ && !incremental_[i]; ++k)
            incremental_[i] = refs_[i] == previous_[k];
}

void krvCEncSceneAnalyze::RunRows(job& j) {
    // incremental entries are set only by AnalysePrevious, which runs only when first_by_jobs_
    // becomes 1, so the incremental branch never sees a null map0.
    const uint8_t* map0 = first_by_jobs_ ? record_of(refs_[0])->match_map : nullptr;
    for (int i = j.first_picture; i < ref_count_; ++i) {
        const krvCYuvPicture* ref = refs_[i];
        uint8_t* map = record_of(ref)->match_map;
        const bool long_term = is_long_term_decision(ref->marking);
        auto matched = [&](int mb) {
            map[mb] = kMbSame;
            ++j.count_a[i];
            ++j.count_b[i];
            // Counts a macroblock once however many references match it. No lock is needed, as
            // each job stays within its own rows and adds to its own counter.
            if (!any_map_[mb]) {
                any_map_[mb] = 1;
                ++j.new_any;
            }
            if (long_term && !long_map_[mb]) {
                long_map_[mb] = 1;
                ++j.new_long;
            }
        };
        for (int mby = j.first_row; mby < j.end_row; ++mby) {
            const int row = mby * mb_across_;
            if (j.incremental[i]) {
                for (int mbx = 0; mbx < mb_across_; ++mbx) {
                    const int mb = row + mbx;
                    // a relates the current picture to the previous one. b is still last frame's
                    // result for this reference, relating the previous picture to it, so it must
                    // be read before the map is overwritten. Two equalities prove a match and
                    // exactly one disproves it; both changed, or a move on either side, proves
                    // nothing and needs the pixels.
                    const uint8_t a = map0[mb], b = map[mb];
                    const bool same = a == kMbSame && b == kMbSame                              ? true
                                      : (a == kMbSame && b == kMbChanged) || (a == kMbChanged && b == kMbSame) ? false
                                                                                                   : SameMb(ref, mbx, mby, 0, 0);
                    if (same)
                        matched(mb);
                    else
                        map[mb] = kMbChanged;
                }
                continue;
            }
            int mbx = 0;
            for (; mbx + 1 < mb_across_; mbx += 2) {
                const int pair = SamePair(ref, mbx, mby);
                for (int k = 0; k < 2; ++k) {
                    if (pair & (1 << k))
                        matched(row + mbx + k);
                    else
                        map[row + mbx + k] = kMbChanged;
                }
            }
            // An odd number of columns leaves one macroblock without a partner.
            if (mbx < mb_across_) {
                if (SameMb(ref, mbx, mby, 0, 0))
                    matched(row + mbx);
                else
                    map[row + mbx] = kMbChanged;
            }
        }
    }
}

krv_result krvCEncSceneAnalyze::Run(void* param) {
    job& j = *static_cast<job*>(param);
    RunRows(j);
    return j.result;
}

krv_result krvCEncSceneAnalyze::Analyse(krvCYuvPicture* const* pictures, int count, int32_t* motion,
                                        const uint8_t* change_map) {
    if (!current_ || !any_map_ || (count > 0 && !pictures)) return kSceneMissingInput;
    const int n = mb_count_;
    refs_ = pictures;
    // References beyond the sixteenth are ignored, which keeps the per-picture counters within
    // bounds.
    ref_count_ = std::clamp(count, 0, kMaxRefs);
    motion_ = motion;
    if (motion_) std::memset(motion_, 0, size_t(n) * sizeof(int32_t));
    std::memset(any_map_, 0, size_t(n));
    std::memset(long_map_, 0, size_t(n));
    // Both counts start at the whole picture and drop as macroblocks find their first match.
    unmatched_ = lt_unmatched_ = n;
    std::fill(std::begin(incremental_), std::end(incremental_), 0);
    first_by_jobs_ = 0;
    // The previous frame's picture: frame_num one below, never across the wrap.
    if (ref_count_ > 0 && refs_[0]->FrameNum == current_->FrameNum - 1) {
        AnalysePrevious(change_map);
        first_by_jobs_ = 1;
    }
    krv_result rc = 0;
    const int jobs = std::clamp(job_count_, 1, kMaxJobs);
    const int rows = std::max(rows_per_job_, 1);
    int used = 0;
    for (int k = 0; k < jobs; ++k) {
        job& j = jobs_[k];
        j = job{};
        j.first_row = std::min(k * rows, mb_down_);
        j.end_row = k == jobs - 1 ? mb_down_ : std::min((k + 1) * rows, mb_down_);
        j.first_picture = first_by_jobs_;
        j.incremental = incremental_;
        j.count = ref_count_;
        // Rounding up can leave trailing jobs empty. With 41 rows and 8 jobs of 6 rows, job 6
        // takes rows 36 to 40 and job 7 has none, so used is 7.
        if (j.first_row < j.end_row) used = k + 1;
    }
    if (first_by_jobs_ < ref_count_) {
        ns_util::krvCThreadMgr* mgr = used > 1 && pool_ ? pool_->GetThreadMgr() : nullptr;
        if (!mgr) {
            for (int k = 0; k < used; ++k)
                RunRows(jobs_[k]);
        } else {
            for (int k = 0; k < used; ++k)
                if (krv_result r = mgr->Run(this, &jobs_[k]); ns_util::krv_failed(r)) {
                    RunRows(jobs_[k]);  // no worker took it: done here
                }
            // The totals below read the job records, so the workers have to finish first.
            mgr->Wait(-1);
            rc = mgr->GetResult();
        }
    }
    for (int i = first_by_jobs_; i < ref_count_; ++i) {
        int a = 0, b = 0;
        for (int k = 0; k < used; ++k) {
            a += jobs_[k].count_a[i];
            b += jobs_[k].count_b[i];
        }
        krvSrcInfo* info = record_of(refs_[i]);
        info->match_count = a;
        info->valid = int64_t(b) * 100 > thresholds_[1];
    }
    for (int k = 0; k < used; ++k) {
        unmatched_ -= jobs_[k].new_any;
        lt_unmatched_ -= jobs_[k].new_long;
    }
    previous_count_ = ref_count_;
    // Keeps the pointers themselves, since the next call replaces refs_. AnalysePrevious compares
    // them by identity to find references whose maps date from this frame.
    std::copy(refs_, refs_ + ref_count_, previous_);
    Decide();
    return rc;
}

void krvCEncSceneAnalyze::Decide() {
    const int t = std::min<int>(current_->temporal_id, kLayers - 1);
    const int64_t unmatched = unmatched_, lt_unmatched = lt_unmatched_;
    const uint8_t type = unmatched * 100 > thresholds_[0] ? 3 : 0;
    current_->picture_type = type;
    if (!ltr_ || ltr_->ltr != 1) {
        current_->marking = 0;
        return;
    }
    // A marking that is already set is kept; only the picture type has been updated by then.
    if (current_->marking != 0) return;
    // Stays short-term only when little changed and the long-term pictures cover about as
    // much as all references do.
    const bool stays = type == 0 && unmatched * 100 <= thresholds_[3] &&
                       (lt_unmatched * 100 >= unmatched * 105 || frame_count_[t] < 2 ||
                        lt_unmatched * 100 <= thresholds_[2]) &&
                       (lt_unmatched * 3 >= change_sum_[t] + unmatched || unmatched * 100 <= thresholds_[4]);
    // A picture of type 3 never stays short-term, because stays requires type 0.
    current_->marking = stays ? 0 : 1;
}

krv_result krvCEncSceneAnalyze::EndFrame(int q, int switch1, int switch2) {
    if (!current_) return kSceneMissingInput;
    // Dropping the list makes the next Analyse compare its references in full instead of relying
    // on their maps.
    if (current_->picture_type == 2) previous_count_ = 0;
    if (!ltr_ || ltr_->ltr != 1) return 0;
    const int n = mb_count_;
    for (int l = current_->temporal_id; l < temporal_layers_; ++l) {
        if (is_long_term_decision(current_->marking)) {
            // A long-term picture starts the statistics afresh for its own layer and those above.
            change_sum_[l] = frame_count_[l] = window_count_[l] = 0;
            continue;
        }
        if ((switch1 != 1 && switch2 != 1) || (int64_t(n - q) * 100 <= thresholds_[2] && change_sum_[l] == 0)) {
            // Takes back the increment made by SetFrame, so frames without relevant change do not
            // dilute the average. With 100 macroblocks and q = 96, the 4 % change is skipped as
            // long as the sum is still zero.
            --window_count_[l];
            continue;
        }
        change_sum_[l] += n - q;
        if (window_count_[l] == 0) return kSceneZeroWindow;
        // Restarts the window when the average change per frame falls below 5 % or the window
        // reaches 100 frames. With 100 macroblocks, a sum of 12 over 3 frames gives 400, below the
        // limit of 500. frame_count_ keeps running.
        if (int64_t(change_sum_[l]) * 100 / window_count_[l] < thresholds_[2] || window_count_[l] == 100)
            change_sum_[l] = window_count_[l] = 0;
    }
    return 0;
}

}  // namespace ns_avc
