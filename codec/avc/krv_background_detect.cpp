/*
 * Marks the macroblocks of a picture that show unchanged background. Detect settles the picture
 * types that need no comparison, then splits the rows into jobs and runs them all twice through
 * the thread pool, with pass_ telling Run which half to do. PassOne reduces the block statistics
 * to features_ with a first decision. PassTwo reads those features, including neighbours in other
 * jobs' rows, and writes map_, so the first pass must be complete before the second starts. The
 * job counters then give the noise level and the percentage.
 */
#include "codec/avc/krv_background_detect.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kMapTag = 241;
constexpr int kFeatureTag = 242;

// Neighbour macroblocks in the order L, U, D, R, then UL, UR, DL, DR. A neighbour outside the
// picture is the macroblock itself, except that at the left and right borders a missing
// diagonal is the macroblock above or below.
struct neighbourhood {
    int at[8];
    // In a picture 5 wide and 4 high, macroblock 5 (x 0, y 1) gets L 5, U 0, D 10, R 6, UL 0, UR
    // 1, DL 10, DR 11.
    neighbourhood(int x, int y, int w, int h) {
        const int mb = y * w + x;
        const bool left = x == 0, right = x == w - 1, top = y == 0, bottom = y == h - 1;
        const int l = left ? mb : mb - 1, r = right ? mb : mb + 1;
        const int u = top ? mb : mb - w, d = bottom ? mb : mb + w;
        at[0] = l;
        at[1] = u;
        at[2] = d;
        at[3] = r;
        at[4] = left ? u : top ? mb : mb - w - 1;
        at[5] = right ? u : top ? mb : mb - w + 1;
        at[6] = left ? d : bottom ? mb : mb + w - 1;
        at[7] = right ? d : bottom ? mb : mb + w + 1;
    }
};

// The side of the chroma block facing each of L, U, D, R.
constexpr uint32_t kSideOf[4] = {kBgSideLeft, kBgSideTop, kBgSideBottom, kBgSideRight};

// Adds the eight samples of one border line of an 8 x 8 block, at most 2040. A side that is none
// of left, right or top is taken as the bottom.
int line_sum(const uint8_t* block, int stride, uint32_t side) {
    int sum = 0;
    for (int i = 0; i < 8; ++i) {
        switch (side) {
            case kBgSideLeft: sum += block[ptrdiff_t(i) * stride]; break;
            case kBgSideRight: sum += block[ptrdiff_t(i) * stride + 7]; break;
            case kBgSideTop: sum += block[i]; break;
            default: sum += block[ptrdiff_t(7) * stride + i]; break;
        }
    }
    return sum;
}

}  // namespace

std::unique_ptr<krvCBackgroundDetect> krvCBackgroundDetect::Create(uintptr_t owner,
                                                                   ns_util::krvCThreadMgrWrapper* threads,
                                                                   krv_result* result) {
    auto detect = ns_util::krv_make_unique<krvCBackgroundDetect>(owner, threads, ns_util::g_krvCpuFlags);
    *result = detect ? 0 : kBgdAllocFailed;
    return detect;
}

krvCBackgroundDetect::krvCBackgroundDetect(uintptr_t owner, ns_util::krvCThreadMgrWrapper* threads,
                                           uint32_t cpu_flags)
    : owner_(owner), threads_(threads), chroma_diff_(krvChooseBgDiffKernel(cpu_flags)) {}

krvCBackgroundDetect::~krvCBackgroundDetect() {
    Free();
}

krv_result krvCBackgroundDetect::Alloc(const krvLayerEncodeConfig& layer, int width, int height) {
    Free();
    mode_ = layer.bgd;
    mb_width_ = width >> 4;
    mb_height_ = height >> 4;
    mb_count_ = mb_width_ * mb_height_;
    rows_.Resize(mb_height_);
    if (mode_ != 1) return 0;
    const size_t count = size_t(std::max(mb_count_, 1));
    features_ = static_cast<krvBgFeature*>(
        ns_util::krv_aligned_calloc(count * sizeof(krvBgFeature), owner_, kFeatureTag));
    map_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(count, owner_, kMapTag));
    if (features_ == nullptr || map_ == nullptr) {
        Free();
        return kBgdAllocFailed;
    }
    return 0;
}

void krvCBackgroundDetect::Free() {
    ns_util::krv_aligned_free(features_);
    ns_util::krv_aligned_free(map_);
    features_ = nullptr;
    map_ = nullptr;
}

krv_result krvCBackgroundDetect::PrepareThreads() {
    return rows_.Prepare(threads_) ? 0 : kBgdNoPool;
}

void krvCBackgroundDetect::ClearMap() {
    if (map_) std::memset(map_, 0, size_t(mb_count_));
}

krv_result krvCBackgroundDetect::Detect(krvCYuvPicture* current, const krvCYuvPicture* reference,
                                        const krvPicStatsRecord* stats, const krvLayerEncodeConfig& layer) {
    if (layer.bgd != mode_) {
        if (const krv_result rc = Alloc(layer, mb_width_ * 16, mb_height_ * 16); rc != 0) return rc;
    }
    // Cleared before the early returns, so a skipped picture reports 0 although its whole map is
    // set to 1.
    percentage_ = 0;
    // Only mode 1 has a map to fill; other modes detect nothing.
    if (mode_ != 1 || mb_count_ == 0) return 0;
    // Types 2, 3 and 4 return before the reference is read.
    if (current->picture_type == 2 || current->picture_type == 3) {
        std::memset(map_, 0, size_t(mb_count_));
        return 0;
    }
    if (current->picture_type == 4) {  // a skipped picture copies its reference
        std::memset(map_, 1, size_t(mb_count_));
        return 0;
    }
    // One stride and one block offset serve both pictures from here on, so with a mismatch the
    // comparison would read the wrong samples of the reference.
    if (current->width() != reference->width() || current->height() != reference->height() ||
        current->luma_stride() != reference->luma_stride() || current->chroma_stride() != reference->chroma_stride())
        return kBgdPicturesDiffer;
    cur_[0] = current->y();
    cur_[1] = current->u();
    cur_[2] = current->v();
    ref_[0] = reference->y();
    ref_[1] = reference->u();
    ref_[2] = reference->v();
    luma_stride_ = current->luma_stride();
    chroma_stride_ = current->chroma_stride();
    stats_ = stats;
    const uint16_t reference_noise = krvPictureNoiseLevel(*reference);
    threshold_ = krvChangeThreshold(reference_noise);

    ns_util::krvCThreadMgr* pool = threads_ ? threads_->GetThreadMgr() : nullptr;
    if (pool == nullptr || rows_.count() == 0) return kBgdDetectNoPool;
    mean_sad_ = uint16_t(frame_sad_ / std::max(mb_count_, 1));
    for (int i = 0; i < rows_.count(); ++i) {
        // The passes only add to the counters, so a job that was not reset would carry over the
        // last picture's counts.
        jobs_[i] = job();
        jobs_[i].first_row = rows_.first_row(i);
        jobs_[i].last_row = rows_.last_row(i);
    }
    // The running jobs share pass_, so it may change only between two RunAll calls.
    for (pass_ = 1; pass_ <= 2; ++pass_)
        if (const krv_result rc = rows_.RunAll(pool, this, jobs_); rc != 0) return rc;
    // Done once all rows are final, so that no job writes into another job's rows.
    ClearLoneCandidates();

    // Counted in wide integers: a layer can have more macroblocks than 16 bits hold.
    int64_t sad_sum = 0, below = 0, background = 0;
    for (int i = 0; i < rows_.count(); ++i) {
        sad_sum += jobs_[i].sad_sum;
        below += jobs_[i].below;
        background += jobs_[i].background;
    }
    // Rounded mean SAD of the macroblocks below the frame mean: 1001 over 3 gives (1001 + 1) / 3 =
    // 334. Without any such macroblock it is 0, and the reference's level is passed on below.
    noise_ = below ? uint16_t((sad_sum + below / 2) / below) : 0;
    // Rounded to the nearest percent: 2 of 3 macroblocks give (400 + 3) / 6 = 67.
    percentage_ = int((background * 200 + mb_count_) / (2 * int64_t(mb_count_)));
    if (auto* info = static_cast<krvEncPicInfo*>(current->info))
        info->noise_level = noise_ != 0 ? noise_ : reference_noise;
    return 0;
}

krv_result krvCBackgroundDetect::Run(void* param) {
    if (param == nullptr) return kBgdNoJob;
    job& j = *static_cast<job*>(param);
    if (pass_ == 1)
        PassOne(j);
    else
        PassTwo(j);
    return 0;
}

void krvCBackgroundDetect::PassOne(job& j) {
    for (uint32_t y = j.first_row; y <= j.last_row; ++y)
        for (int x = 0; x < mb_width_; ++x) {
            const size_t mb = size_t(y) * size_t(mb_width_) + size_t(x);
            const uint16_t* sad = stats_->block_sad + 4 * mb;
            const int16_t* diff = stats_->block_diff_sum + 4 * mb;
            const uint8_t* peak = stats_->block_max_diff + 4 * mb;
            krvBgFeature& f = features_[mb];
            f.sad = uint16_t(sad[0] + sad[1] + sad[2] + sad[3]);
            // Signed sums cancel for noise and add up for a brightness change: 40, -38, 5 and -3
            // give a diff_sum of 4 and a spread of 78.
            f.diff_sum = uint16_t(std::abs(diff[0] + diff[1] + diff[2] + diff[3]));
            f.spread = uint16_t(std::max({diff[0], diff[1], diff[2], diff[3]}) -
                                std::min({diff[0], diff[1], diff[2], diff[3]}));
            f.peak = std::max({peak[0], peak[1], peak[2], peak[3]});
            f.floor = std::min({peak[0], peak[1], peak[2], peak[3]});
            if (f.sad < mean_sad_) {
                j.sad_sum += f.sad;
                ++j.below;
            }
            Decide(f, x, int(y));
        }
}

// A candidate has small, noise-like luma differences and no consistent colour shift.
void krvCBackgroundDetect::Decide(krvBgFeature& f, int mb_x, int mb_y) const {
    // features_ outlives the picture, so both flags are reset. A return from the luma tests leaves
    // colour at 0, which still lets CleanUp fill the macroblock in from its neighbours; colour 1
    // rules that out.
    f.decision = 0;
    f.colour = 0;
    const size_t mb = size_t(mb_y) * size_t(mb_width_) + size_t(mb_x);
    if (f.peak > 63 || stats_->mb_over_count[mb] >= 16) return;
    const uint32_t sad = f.sad, diff_sum = f.diff_sum;
    if (!(f.peak <= 3 && sad <= 256)) {
        if ((f.spread > sad / 8 && f.spread > 128) || sad >= 1024) return;
        // A large diff_sum means a change in one direction: sad 400 passes with a diff_sum up to
        // 299, sad 800 with one up to 399.
        const bool noise_like = sad <= 128 || (sad < 512 ? diff_sum < (3 * sad) / 4 : 2 * diff_sum < sad);
        if (!noise_like) return;
    }
    uint32_t total[2], magnitude[2], largest[2], count[2];
    int32_t quarters[4];
    const ptrdiff_t at = ptrdiff_t(mb_y) * 8 * chroma_stride_ + mb_x * 8;
    for (int p = 0; p < 2; ++p) {
        largest[p] = 0;
        chroma_diff_(&total[p], &magnitude[p], &largest[p], &count[p], quarters, ref_[1 + p] + at, cur_[1 + p] + at,
                     chroma_stride_, threshold_);
        // The magnitude must be nearly the whole total: for a total of 64 the limit is (31 * 64)
        // >> 5 = 62, so 63 counts as a shift once the largest is above 3.
        const bool shifted = magnitude[p] > ((31 * total[p]) >> 5) && total[p] > 32 && largest[p] > 3;
        if (shifted) {
            f.colour = 1;
            return;
        }
    }
    const uint32_t su = total[0], sv = total[1];
    // The two totals must stay within a factor of two of each other unless both counts are 0: 30
    // and 15 pass, 30 and 14 do not.
    f.decision = ((2 * sv >= su && 2 * su >= sv) || count[0] + count[1] == 0) ? 1 : 0;
    f.colour = !f.decision;
}

void krvCBackgroundDetect::PassTwo(job& j) {
    for (uint32_t y = j.first_row; y <= j.last_row; ++y)
        for (int x = 0; x < mb_width_; ++x) {
            // CleanUp reads features_ and not map_, so the result does not depend on the order in
            // which the rows are done.
            const uint8_t out = CleanUp(x, int(y));
            map_[size_t(y) * size_t(mb_width_) + size_t(x)] = out;
            j.background += out;
        }
}

// A strong candidate stays only among enough candidates and without a moving edge towards
// the others; a weak non-candidate joins a background that surrounds it.
uint8_t krvCBackgroundDetect::CleanUp(int mb_x, int mb_y) const {
    const int mb = mb_y * mb_width_ + mb_x;
    const krvBgFeature& f = features_[mb];
    const neighbourhood n(mb_x, mb_y, mb_width_, mb_height_);
    if (f.decision && f.sad > 128) {
        int candidates = 0;
        // A missing neighbour is the macroblock itself, a candidate here, so the picture border is
        // never an open side and a corner macroblock has at least two candidates.
        uint32_t open_sides = 0;
        for (int i = 0; i < 4; ++i) {
            if (features_[n.at[i]].decision)
                ++candidates;
            else
                open_sides |= kSideOf[i];
        }
        if (candidates == 4) return 1;
        if (candidates <= 1) return 0;
        return EdgeChanged(mb_x, mb_y, open_sides) ? 0 : 1;
    }
    if (!f.decision && !f.colour && f.spread <= 128) {
        int candidates = 0;
        uint32_t sad_sum = 0;
        const krvBgFeature* sides[4];
        for (int i = 0; i < 4; ++i) {
            sides[i] = &features_[n.at[i]];
            if (sides[i]->decision) {
                ++candidates;
                sad_sum += sides[i]->sad;
            }
        }
        // The SAD may be at most one and a half times the mean of the candidate sides: three sides
        // summing to 300 allow 150. Without candidates the test holds as 0 >= 0, but neither
        // return inside applies.
        if ((3 * sad_sum) / 2 >= uint32_t(candidates) * f.sad) {
            bool all = true;
            // On the picture border a missing neighbour is this non-candidate itself, so only the
            // three-sided case can fill it there.
            for (int i = 0; i < 8; ++i) all = all && features_[n.at[i]].decision;
            if (all) return 1;
            if (candidates == 3) return IsMovingEdge(f, sides) ? 0 : 1;
        }
    }
    return f.decision;
}

// A strong candidate with at most one candidate beside it cannot be background: its entry
// above the current row is cleared again, from the third row on and off the side columns.
void krvCBackgroundDetect::ClearLoneCandidates() {
    // Starting at row 2 and leaving out the side columns keeps all four neighbours of the entry
    // above inside the picture.
    for (int y = 2; y < mb_height_; ++y)
        for (int x = 1; x + 1 < mb_width_; ++x) {
            const int above = (y - 1) * mb_width_ + x;
            const krvBgFeature& f = features_[above];
            if (!f.decision || f.sad <= 128) continue;
            const int candidates = features_[above - 1].decision + features_[above + 1].decision +
                                   features_[above - mb_width_].decision + features_[above + mb_width_].decision;
            if (candidates <= 1) map_[above] = 0;
        }
}

// A difference above 32 means that the eight samples moved by more than 4 on average, as from 1000
// to 1033. One plane on one of the given sides is enough.
bool krvCBackgroundDetect::EdgeChanged(int mb_x, int mb_y, uint32_t sides) const {
    const ptrdiff_t at = ptrdiff_t(mb_y) * 8 * chroma_stride_ + mb_x * 8;
    for (const uint32_t side : {kBgSideLeft, kBgSideRight, kBgSideTop, kBgSideBottom}) {
        if ((sides & side) == 0) continue;
        for (const int p : {2, 1}) {  // V, then U
            const int change = line_sum(cur_[p] + at, chroma_stride_, side) - line_sum(ref_[p] + at, chroma_stride_, side);
            if (std::abs(change) > 32) return true;
        }
    }
    return false;
}

// Weighs the largest and smallest block peak against the neighbours' peaks. Peak 20 and floor 5
// beside a non-candidate peak of 18 make a moving edge when the candidates reach only 8, but not
// when they reach 10, half the macroblock's own peak.
bool krvCBackgroundDetect::IsMovingEdge(const krvBgFeature& mb, const krvBgFeature* const neighbours[4]) {
    const int floor = mb.floor, peak = mb.peak;
    if (2 * floor >= peak) return false;
    int other = 0, candidate = 0;
    for (int i = 0; i < 4; ++i) {
        int& largest = neighbours[i]->decision ? candidate : other;
        largest = std::max<int>(largest, neighbours[i]->peak);
    }
    if (4 * floor < other) return true;
    return !(2 * candidate >= peak || (3 * other) / 2 < peak);
}

}  // namespace ns_avc
