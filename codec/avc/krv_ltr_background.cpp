/*
 * Keeps a luma model of the static background in plane_ and picks the 64x64 blocks of it to
 * refresh. Update either resets the model or analyses the picture: Analyse marks the still blocks,
 * then Decide ranks them and fills the macroblock maps. CommitFrame follows with the reconstructed
 * picture, copying the chosen blocks, or the whole picture after a reset, into plane_. The steps
 * are linked by decision_, while persistence_ and score_ carry a block's history from one picture
 * to the next.
 */
#include "codec/avc/krv_ltr_background.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/krv_enc_reflist.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kBlock = 64;
constexpr int kMbsPerBlockSide = 4;
constexpr int kTag = 245;
constexpr int kSad8x8 = 3, kSad16x16 = 6;  // size indices of the distortion table

template <class T>
bool allocate(T*& array, size_t count, uintptr_t owner) {
    // At least one element is requested, so a zero count (a picture under 16 samples wide has no
    // whole macroblock) is not mistaken for a failed allocation.
    array = static_cast<T*>(ns_util::krv_aligned_calloc(std::max<size_t>(count, 1) * sizeof(T), owner, kTag));
    return array != nullptr;
}

template <class T>
void release(T*& array) {
    ns_util::krv_aligned_free(array);
    // Cleared because Reset and CommitFrame test valid_ and plane_ for null to learn whether there
    // is a model.
    array = nullptr;
}

// A motion vector packs two signed 16-bit components in one word; the cast restores the sign, so
// 0xfff6 becomes -10.
int16_t low_half(uint32_t word) {
    return int16_t(word & 0xffff);
}
int16_t high_half(uint32_t word) {
    return int16_t(word >> 16);
}

}  // namespace

std::unique_ptr<krvCLtrBackground> krvCLtrBackground::Create(uint32_t cpu_flags, uintptr_t owner, int32_t modulus,
                                                             krv_result* result) {
    auto ltr = ns_util::krv_make_unique<krvCLtrBackground>(owner, cpu_flags, modulus);
    *result = ltr ? ltr->CreateDistortion() : kLtrBgNoDistortion;
    // On failure the caller gets null together with the code, never an object without its
    // distortion table.
    if (*result != 0) ltr.reset();
    return ltr;
}

krvCLtrBackground::krvCLtrBackground(uintptr_t owner, uint32_t cpu_flags, int32_t modulus)
    : owner_(owner), cpu_flags_(cpu_flags), modulus_(modulus) {}

krvCLtrBackground::~krvCLtrBackground() {
    Free();
    DeleteDistortion();
}

krv_result krvCLtrBackground::CreateDistortion() {
    // Frees the earlier table first, so a repeated call does not leak it.
    DeleteDistortion();
    distortion_ = krvCEncDistortion::Create(cpu_flags_);
    return distortion_ ? 0 : kLtrBgNoDistortion;
}

void krvCLtrBackground::DeleteDistortion() {
    delete distortion_;
    distortion_ = nullptr;
}

krv_result krvCLtrBackground::Alloc(int width, int height, int enable) {
    Free();
    width_ = width;
    height_ = height;
    // Rounded up, so a partial block at the right or bottom edge counts: 1920x1088 gives 30 x 17 =
    // 510 blocks. Macroblocks below are rounded down.
    blocks_across_ = (width + kBlock - 1) / kBlock;
    blocks_down_ = (height + kBlock - 1) / kBlock;
    block_count_ = blocks_across_ * blocks_down_;
    mbs_across_ = width >> 4;
    mbs_down_ = height >> 4;
    mb_count_ = mbs_across_ * mbs_down_;
    enabled_ = enable;
    // At most a thirtieth of the blocks, rounded up, is refreshed per picture: (510 + 29) / 30 =
    // 17.
    chosen_per_picture_ = (block_count_ + 29) / 30;
    blocks_chosen_ = refresh_all_ = refreshed_total_ = 0;
    if (enable == 0) return 0;
    // The model starts empty: the first picture resets it.
    first_frame_ = 1;
    const size_t blocks = size_t(block_count_);
    // The chain stops at the first failure and Free then drops the rest, so the arrays exist
    // together or not at all. The model plane has no padding: its stride is width_.
    const bool ok = allocate(value_map_, size_t(mb_count_), owner_) && allocate(flag_map_, size_t(mb_count_), owner_) &&
                    allocate(decision_, blocks, owner_) && allocate(valid_, blocks, owner_) &&
                    allocate(still_, blocks, owner_) && allocate(background_mbs_, blocks, owner_) &&
                    allocate(sad_failure_, blocks, owner_) && allocate(motion_failure_, blocks, owner_) &&
                    allocate(persistence_, blocks, owner_) && allocate(score_, blocks, owner_) &&
                    allocate(top_, size_t(chosen_per_picture_), owner_) &&
                    allocate(plane_, size_t(width) * size_t(height), owner_);
    if (!ok) {
        Free();
        return kLtrBgAllocFailed;
    }
    return 0;
}

krv_result krvCLtrBackground::Free() {
    release(value_map_);
    release(flag_map_);
    release(decision_);
    release(valid_);
    release(still_);
    release(background_mbs_);
    release(sad_failure_);
    release(motion_failure_);
    release(persistence_);
    release(score_);
    release(top_);
    release(plane_);
    return 0;
}

krv_result krvCLtrBackground::Update(const krvCYuvPicture* picture, int weighted, const krvPicStatsRecord* analysis,
                                     const krvCYuvPicture* reference, int temporal_layers, int enable,
                                     int is_reference, int background_percentage, const uint8_t* background_map) {
    if (enable != enabled_) {
        if (const krv_result rc = Alloc(picture->width(), picture->height(), enable); rc != 0) return rc;
    }
    // Cleared before any return, so a picture that chooses nothing leaves CommitFrame without
    // blocks to copy.
    blocks_chosen_ = 0;
    // Only reference pictures of temporal layer 0 may change the model.
    if (enabled_ == 0 || picture->temporal_id != 0 || is_reference == 0) {
        refresh_all_ = 0;
        return 0;
    }
    const int type = picture->picture_type;
    // In these cases the history is no basis for a choice, so the model starts again from this
    // whole picture.
    if (type == 2 || type == 3 || background_percentage < 20 || weighted != 0 || first_frame_ != 0) {
        Reset();
        return 0;
    }
    // The mask wraps the frame number and needs modulus_ to be a power of two: with 16, a
    // reference numbered 15 is followed by 0. With a temporal layer count other than 1, gaps are
    // accepted by the test below.
    const bool follows = reference != nullptr && ((reference->FrameNum + 1) & (modulus_ - 1)) == picture->FrameNum;
    if ((follows || temporal_layers != 1) && background_percentage <= 98 && type != 4) {
        // These pointers are borrowed for Analyse and Decide within this call.
        current_ = picture->y();
        current_stride_ = picture->luma_stride();
        temporal_layers_ = temporal_layers;
        analysis_ = analysis;
        background_map_ = background_map;
        const auto* info = static_cast<const krvEncPicMbInfo*>(reference ? reference->picture_record : nullptr);
        // Without a reference or its record there are no vectors, and ClassifyBlock takes the
        // motion as zero.
        motion_ = info ? info->mv : nullptr;
        Analyse();
        Decide();
        return 0;
    }
    // Nothing is chosen here, but the model and the history stay for the next picture.
    refresh_all_ = 0;
    return 0;
}

void krvCLtrBackground::Reset() {
    first_frame_ = 0;
    // Makes CommitFrame copy the whole picture instead of single blocks.
    refresh_all_ = 1;
    refreshed_total_ = 0;
    if (valid_ == nullptr) return;
    const size_t bytes = size_t(block_count_) * sizeof(int32_t);
    // Blocks count as missing although the plane is about to be filled; each becomes valid only
    // when AccumulateBlocks copies it as a chosen block. Until then ScoreBlocks applies the
    // "missing" threshold to it.
    std::memset(valid_, 0, bytes);
    std::memset(persistence_, 0, bytes);
    std::memset(score_, 0, bytes);
}

void krvCLtrBackground::CommitFrame(const krvCYuvPicture* reconstructed) {
    if (plane_ == nullptr || (!blocks_chosen_ && !refresh_all_)) return;
    AccumulateBlocks(reconstructed, refresh_all_);
    // Decide only sets flags, so they must be cleared here or they would carry over into the next
    // picture's choice.
    std::memset(flag_map_, 0, size_t(mb_count_) * sizeof(int32_t));
}

void krvCLtrBackground::AccumulateBlocks(const krvCYuvPicture* reconstructed, int whole) {
    const uint8_t* source = reconstructed->y();
    const int stride = reconstructed->luma_stride();
    if (whole) {
        // Row by row, because the source stride can differ from the model's, which is width_.
        for (int y = 0; y < height_; ++y)
            std::memcpy(plane_ + ptrdiff_t(y) * width_, source + ptrdiff_t(y) * stride, size_t(width_));
        return;
    }
    for (int k = 0; k < block_count_; ++k) {
        if (decision_[k] == 0) continue;
        const int bx = k % blocks_across_, by = k / blocks_across_;
        for (int y = by * kBlock; y < by * kBlock + block_height(by); ++y)
            std::memcpy(plane_ + ptrdiff_t(y) * width_ + bx * kBlock, source + ptrdiff_t(y) * stride + bx * kBlock,
                        size_t(block_width(bx)));
        valid_[k] = 1;
        // Consumed, so the block is copied once per decision.
        decision_[k] = 0;
    }
}

int krvCLtrBackground::block_width(int bx) const {
    // The last column may be narrower: at width 1000, block 15 starts at 960 and is 40 wide.
    return std::min(kBlock, width_ - kBlock * bx);
}

int krvCLtrBackground::block_height(int by) const {
    return std::min(kBlock, height_ - kBlock * by);
}

// ---- analysis

void krvCLtrBackground::Analyse() {
    // The noise of the background macroblocks scales every threshold.
    uint64_t sum = 0;
    int count = 0;
    for (int mb = 0; mb < mb_count_; ++mb) {
        if (background_map_[mb] == 0) continue;
        const uint16_t* sad = analysis_->block_sad + 4 * mb;
        sum += uint32_t(sad[0]) + sad[1] + sad[2] + sad[3];
        ++count;
    }
    // Average over the background macroblocks of their four SADs summed, times 16. With no
    // background macroblock it is 0, and the lower clamp limits below apply.
    noise_level_ = count ? int(sum * 16 / uint64_t(count)) : 0;
    // For an average sum of 300 the noise is 4800, so t_sub is 21600 and t_mb 14400. ClassifyBlock
    // then accepts single SADs up to 337 and a macroblock total below 900.
    const uint32_t t_sub = uint32_t(std::clamp((9 * noise_level_) >> 1, 20480, 32768));
    const uint32_t t_mb = uint32_t(std::clamp(3 * noise_level_, 12288, 18432));
    for (int by = 0; by < blocks_down_; ++by)
        for (int bx = 0; bx < blocks_across_; ++bx) ClassifyBlock(bx, by, t_sub, t_mb);
    // Has to wait until all blocks are classified, since it reads neighbours on every side.
    RefineStaticBlocks();
}

// A block is still when its macroblocks are background or hardly changed, none moved, and
// more than 80 % of them are background.
void krvCLtrBackground::ClassifyBlock(int bx, int by, uint32_t t_sub, uint32_t t_mb) {
    const int k = by * blocks_across_ + bx;
    int background = 0;
    bool finished = true;
    // Kept apart from still_ because RefineStaticBlocks must not fill a block that failed either
    // test.
    sad_failure_[k] = motion_failure_[k] = 0;
    const int mx0 = bx * kMbsPerBlockSide, my0 = by * kMbsPerBlockSide;
    const int mx1 = std::min(mx0 + kMbsPerBlockSide, mbs_across_), my1 = std::min(my0 + kMbsPerBlockSide, mbs_down_);
    for (int my = my0; my < my1 && finished; ++my)
        for (int mx = mx0; mx < mx1; ++mx) {
            const int mb = my * mbs_across_ + mx;
            if (background_map_[mb] != 0) {
                ++background;
            } else {
                const uint16_t* sad = analysis_->block_sad + 4 * mb;
                const uint32_t total = uint32_t(sad[0]) + sad[1] + sad[2] + sad[3];
                const bool quiet = std::all_of(sad, sad + 4, [t_sub](uint16_t s) { return s * 64u < t_sub; }) &&
                                   total * 16 < t_mb;
                if (!quiet) {
                    sad_failure_[k] = 1;
                    // The break leaves the inner loop only; this flag ends the outer one. The
                    // background count is then partial, which does no harm since a failed block is
                    // never filled later.
                    finished = false;
                    break;
                }
            }
            // Checked for background macroblocks too: a single component of 10 or more in either
            // direction rules out the block.
            const uint32_t mv = motion_ ? motion_[mb] : 0;
            if (std::abs(low_half(mv)) >= 10 || std::abs(high_half(mv)) >= 10) {
                motion_failure_[k] = 1;
                finished = false;
                break;
            }
        }
    background_mbs_[k] = uint8_t(background);
    // A full block of 16 macroblocks needs 13 background ones: 130 > 128, while 12 give only 120.
    still_[k] = finished && background * 10 > MbsIn(k) * 8;
}

// Drops still blocks without still neighbours and fills gaps inside still areas whose
// differences are small.
void krvCLtrBackground::RefineStaticBlocks() {
    // Two and a half times the noise, within fixed limits; for a full block it is directly the
    // limit on the summed SAD.
    const int64_t t_px = std::clamp((5 * noise_level_) >> 1, 11468, 16384);
    // Works in place in raster order, so the neighbours above and to the left are already refined
    // while those to the right and below are not.
    for (int k = 0; k < block_count_; ++k) {
        const int n4 = Neighbours4(k);
        // Scaled to four neighbours, so it is 0 only if none is still.
        const int w = Sum4(still_, k);
        if (still_[k]) {
            if (w == 0) {
                still_[k] = 0;
                continue;
            }
            // Inside the picture with a single still neighbour: kept only when that
            // neighbour is itself well surrounded.
            if (n4 == 4 && w == 1) {
                // Exactly one neighbour is still here, so starting from the one above and
                // replacing it when another is set finds it without a separate test.
                int only = k - blocks_across_;
                for (const int n : {k + blocks_across_, k - 1, k + 1})
                    if (still_[n]) only = n;
                // The count includes block k itself, so an interior neighbour needs two more still
                // blocks beside it.
                if (Sum4(still_, only) < 3) still_[k] = 0;
            }
            continue;
        }
        // Besides still surroundings, a gap needs no failed test and more than half of its
        // macroblocks in the background, at least 9 of 16.
        if (w != n4 || sad_failure_[k] || motion_failure_[k] || background_mbs_[k] * 2 <= MbsIn(k)) continue;
        const int bx = k % blocks_across_, by = k / blocks_across_;
        // Compares the mean difference per sample with t_px / 4096, between about 2.8 and 4. In 64
        // bits because the left product can pass 32 bits once the SAD reaches 524288.
        if (int64_t(BlockSad(k)) * 4096 < int64_t(block_width(bx)) * block_height(by) * t_px) still_[k] = 1;
    }
}

int krvCLtrBackground::ScoreBlocks() {
    // Gives the number of successive still pictures a block must wait, one limit for blocks that
    // differ from the model and one for those missing from it.
    const persistence p = kPersistence[std::clamp(temporal_layers_, 0, 5)];
    const bool past_half = refreshed_total_ * 2 > block_count_;
    int candidates = 0;
    for (int k = 0; k < block_count_; ++k) {
        decision_[k] = 0;
        if (!still_[k]) {
            // One picture in which the block is not still wipes its history, so persistence_
            // counts an unbroken run.
            persistence_[k] = score_[k] = 0;
            continue;
        }
        const int bx = k % blocks_across_, by = k / blocks_across_;
        if (valid_[k]) {
            const uint8_t* block = current_ + ptrdiff_t(by) * kBlock * current_stride_ + bx * kBlock;
            const uint8_t* model = plane_ + ptrdiff_t(by) * kBlock * width_ + bx * kBlock;
            if (!BlockDiffers(block, current_stride_, model, width_, block_width(bx), block_height(by))) {
                // The model already matches, so the wait starts anew.
                persistence_[k] = score_[k] = 0;
                continue;
            }
            ++persistence_[k];
            // Adds the still neighbours scaled to eight: an edge block with 4 of its 5 still adds
            // 32 / 5 = 6. The maximum avoids a division by zero when the picture is a single
            // block.
            score_[k] += Sum8(still_, k) * 8 / std::max(Neighbours8(k), 1);
            if (persistence_[k] >= p.differing) decision_[k] = 1;
        } else {
            ++persistence_[k];
            score_[k] += Sum8(still_, k) * 8 / std::max(Neighbours8(k), 1);
            if (persistence_[k] >= p.missing) decision_[k] = 1;
        }
        if (!decision_[k]) continue;
        ++candidates;
        const int n8 = Neighbours8(k);
        // Late in a refresh, a block joins the model only next to blocks already in it.
        if (past_half) {
            const int raw4 = Count4(valid_, k);
            const int support = n8 < 8 ? raw4 * 4 / std::max(n8, 1) : raw4;
            if (support == 0) {
                // Only the decision is withdrawn. The history stays, so the block competes again
                // in the next picture.
                decision_[k] = 0;
                --candidates;
                continue;
            }
        }
        // The average neighbour score per picture, rounded to nearest: persistence 4 and score 26
        // give 56 / 8 = 7. It cannot exceed 8.
        const int a = (persistence_[k] + 2 * score_[k]) / (2 * persistence_[k]);
        // The parts do not overlap: the background count is at most 16, below 128, and the average
        // at most 8, below 16. So late in a refresh, neighbours already in the model rank first,
        // then the average, then the background count.
        const int m = past_half ? (a + 16 * (Sum8(valid_, k) * 8 / std::max(n8, 1))) * 128 + background_mbs_[k]
                                : a * 128 + background_mbs_[k];
        // Equal ranks go to the lower block index, as k is subtracted; adding block_count_ keeps
        // the key above the 0 of an empty slot.
        Insert(block_count_ + m * 16384 - k, k);
    }
    return candidates;
}

// Keeps top_ in ascending order with the smallest key at index 0. With keys 5, 8, 12, inserting 9
// drops 5 and leaves 8, 9, 12.
void krvCLtrBackground::Insert(int32_t key, int32_t block) {
    if (key < top_[0].key) return;
    // Drop the smallest, then move the entry down to its place.
    int i = 0;
    while (i + 1 < chosen_per_picture_ && top_[i + 1].key < key) {
        top_[i] = top_[i + 1];
        ++i;
    }
    top_[i] = {key, block};
}

void krvCLtrBackground::Decide() {
    refresh_all_ = 0;
    // Real keys are at least 1, so they displace these placeholders. The list is read only when
    // candidates outnumber the slots, and by then no placeholder is left.
    for (int i = 0; i < chosen_per_picture_; ++i) top_[i] = {0, INT_MAX};
    const int n = ScoreBlocks();
    if (n > chosen_per_picture_) {
        // Clears the marks of all candidates, then restores the winners. Those that lose keep
        // their persistence and score for the next picture.
        std::memset(decision_, 0, size_t(block_count_) * sizeof(int32_t));
        for (int i = 0; i < chosen_per_picture_; ++i) {
            const int k = top_[i].block;
            // Chooses 1 when the average neighbour score is above 5: persistence 4 with score 26
            // gives 20 < 26. Well surrounded blocks thus get the strong offset, the others the
            // weak one.
            decision_[k] = persistence_[k] * 5 < score_[k] ? 1 : 2;
            persistence_[k] = score_[k] = 0;
        }
        refreshed_total_ += chosen_per_picture_;
    } else if (n > 0) {
        for (int k = 0; k < block_count_; ++k) {
            if (!decision_[k]) continue;
            // The same test reversed, because ScoreBlocks has already marked every candidate with
            // 1.
            if (persistence_[k] * 5 >= score_[k]) decision_[k] = 2;
            persistence_[k] = score_[k] = 0;
        }
        refreshed_total_ += n;
    } else {
        return;
    }
    blocks_chosen_ = 1;
    for (int my = 0; my < mbs_down_; ++my)
        for (int mx = 0; mx < mbs_across_; ++mx) {
            // Spreads the block's decision over its macroblocks, up to 4 x 4 of them.
            const int k = (my / kMbsPerBlockSide) * blocks_across_ + mx / kMbsPerBlockSide;
            if (decision_[k] == 0) continue;
            const int mb = my * mbs_across_ + mx;
            // Written for chosen blocks only and not cleared by CommitFrame, so an entry is
            // current only where flag_map_ is set.
            value_map_[mb] = decision_[k] == 1 ? kLtrBgStrongOffset : kLtrBgWeakOffset;
            flag_map_[mb] = 1;
        }
}

bool krvCLtrBackground::BlockDiffers(const uint8_t* current, int current_stride, const uint8_t* background,
                                     int background_stride, int block_width, int block_height) const {
    if (block_width == kBlock && block_height == kBlock) {
        uint32_t total = 0;
        bool quadrant_over = false;
        for (int q = 0; q < 4; ++q) {
            uint32_t quadrant = 0;
            for (int i = 0; i < 4; ++i) {
                const int x = (q & 1) * 32 + (i & 1) * 16, y = (q >> 1) * 32 + (i >> 1) * 16;
                quadrant += uint32_t(distortion_->SadBySize[kSad16x16](current + ptrdiff_t(y) * current_stride + x,
                                                                      current_stride,
                                                                      background + ptrdiff_t(y) * background_stride + x,
                                                                      background_stride));
            }
            // A quadrant of 32x32 fails above 8192, a mean of 8 per sample. This catches a local
            // change that the whole block would average out: 9000 in one quadrant alone stays
            // below the total limit of 20480.
            quadrant_over = quadrant_over || quadrant > uint32_t(2 * kBlock * kBlock);
            total += quadrant;
        }
        return quadrant_over || total > uint32_t(5 * kBlock * kBlock);
    }
    uint32_t total = 0;
    // Edge blocks are compared in whole 8x8 steps, so a remainder of under 8 rows or columns adds
    // nothing to the sum.
    for (int y = 0; y + 8 <= block_height; y += 8)
        for (int x = 0; x + 8 <= block_width; x += 8)
            total += uint32_t(distortion_->SadBySize[kSad8x8](current + ptrdiff_t(y) * current_stride + x,
                                                             current_stride,
                                                             background + ptrdiff_t(y) * background_stride + x,
                                                             background_stride));
    // The same mean of 5 per sample as for full blocks, without the quadrant test.
    return total > uint32_t(5 * block_width * block_height);
}

// ---- block neighbourhoods

int krvCLtrBackground::Neighbours4(int k) const {
    const int bx = k % blocks_across_, by = k / blocks_across_;
    return (bx > 0) + (bx + 1 < blocks_across_) + (by > 0) + (by + 1 < blocks_down_);
}

int krvCLtrBackground::Neighbours8(int k) const {
    const int bx = k % blocks_across_, by = k / blocks_across_;
    const int across = 1 + (bx > 0) + (bx + 1 < blocks_across_), down = 1 + (by > 0) + (by + 1 < blocks_down_);
    // Gives 8 inside the picture, 5 at an edge, 3 in a corner and 0 for a single block, which is
    // why callers guard their divisions.
    return across * down - 1;
}

int krvCLtrBackground::Count4(const int32_t* flags, int k) const {
    const int bx = k % blocks_across_, by = k / blocks_across_;
    int sum = 0;
    if (bx > 0) sum += flags[k - 1] != 0;
    if (bx + 1 < blocks_across_) sum += flags[k + 1] != 0;
    if (by > 0) sum += flags[k - blocks_across_] != 0;
    if (by + 1 < blocks_down_) sum += flags[k + blocks_across_] != 0;
    return sum;
}

int krvCLtrBackground::Sum4(const int32_t* flags, int k) const {
    const int n = Neighbours4(k);
    // Scales to four neighbours with the fraction dropped: 2 of 3 give 8 / 3 = 2, and a full set
    // gives 4 at any position.
    return n ? Count4(flags, k) * 4 / n : 0;
}

// A plain count of the nonzero neighbours, unlike Sum4; ScoreBlocks does the scaling to eight
// itself.
int krvCLtrBackground::Sum8(const int32_t* flags, int k) const {
    const int bx = k % blocks_across_, by = k / blocks_across_;
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int x = bx + dx, y = by + dy;
            if ((dx || dy) && x >= 0 && x < blocks_across_ && y >= 0 && y < blocks_down_)
                sum += flags[y * blocks_across_ + x] != 0;
        }
    return sum;
}

int krvCLtrBackground::MbsIn(int k) const {
    const int bx = k % blocks_across_, by = k / blocks_across_;
    const int across = std::min(kMbsPerBlockSide, mbs_across_ - bx * kMbsPerBlockSide);
    const int down = std::min(kMbsPerBlockSide, mbs_down_ - by * kMbsPerBlockSide);
    return across * down;
}

// Sums the SADs of the current analysis record and does not look at the model, so it also works
// for blocks that are not in it yet.
uint32_t krvCLtrBackground::BlockSad(int k) const {
    const int bx = k % blocks_across_, by = k / blocks_across_;
    uint32_t sum = 0;
    for (int my = by * kMbsPerBlockSide; my < std::min((by + 1) * kMbsPerBlockSide, mbs_down_); ++my)
        for (int mx = bx * kMbsPerBlockSide; mx < std::min((bx + 1) * kMbsPerBlockSide, mbs_across_); ++mx) {
            const uint16_t* sad = analysis_->block_sad + 4 * (my * mbs_across_ + mx);
            sum += uint32_t(sad[0]) + sad[1] + sad[2] + sad[3];
        }
    return sum;
}

}  // namespace ns_avc
