// The frame's alpha mask, block by block. A block whose region is decided and agrees with
// its left and upper neighbours' is filled at once; every other block is keyed at quarter
// resolution, refined along the colour edges (krv_bg_refine.cpp), smoothed over the last
// frames (krv_bg_temporal.cpp), up-sampled into the full-size mask and shaped by the alpha
// curve. The composition (krv_bg_compose.cpp) then writes the output.
//
// Keying and refinement run on up to four slices of whole block rows; the propagation steps
// that walk the keyed-block list, the boundary marking and the mask assembly run on the
// calling thread. A sliced step that the pool refuses is done again in one pass: every step
// gives the same result when repeated over blocks it already did.
#include <algorithm>
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_upsample_bilinear.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_failed;

namespace {

// Close to 2x² below one half and 1 − 2(1 − x)² above, so that the mask's ramps end softly.
constexpr uint8_t kAlphaCurve[256] = {
    0,   0,   0,   0,   0,   0,   0,   0,   1,   1,   1,   1,   1,   1,   2,   2,   2,   2,   3,   3,
    3,   3,   4,   4,   5,   5,   5,   6,   6,   7,   7,   8,   8,   9,   9,   10,  10,  11,  11,  12,
    13,  13,  14,  15,  15,  16,  17,  17,  18,  19,  20,  20,  21,  22,  23,  24,  25,  26,  26,  27,
    28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  39,  40,  41,  42,  43,  44,  45,  47,  48,  49,
    50,  52,  53,  54,  56,  57,  58,  60,  61,  62,  64,  65,  67,  68,  70,  71,  73,  74,  76,  77,
    79,  80,  82,  84,  85,  87,  88,  90,  92,  94,  95,  97,  99,  101, 102, 104, 106, 108, 110, 112,
    113, 115, 117, 119, 121, 123, 125, 127, 128, 130, 132, 134, 136, 138, 140, 142, 143, 145, 147, 149,
    151, 153, 154, 156, 158, 160, 161, 163, 165, 167, 168, 170, 171, 173, 175, 176, 178, 179, 181, 182,
    184, 185, 187, 188, 190, 191, 193, 194, 195, 197, 198, 199, 201, 202, 203, 205, 206, 207, 208, 210,
    211, 212, 213, 214, 215, 216, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 229, 230,
    231, 232, 233, 234, 235, 235, 236, 237, 238, 238, 239, 240, 240, 241, 242, 242, 243, 244, 244, 245,
    245, 246, 246, 247, 247, 248, 248, 249, 249, 250, 250, 250, 251, 251, 252, 252, 252, 252, 253, 253,
    253, 253, 254, 254, 254, 254, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255,
};
static_assert(sizeof(kAlphaCurve) == 256);

// The links double as indexes into neighbours, edgeCodes and guidedCodes, so one loop variable
// picks a neighbour and the code of the edge shared with it.
constexpr krv_bg_link kSides[4] = {kBgLeft, kBgRight, kBgUp, kBgDown};

// An n × n square of a byte plane set to one value: a block's mask area or its quarter samples.
void FillSquare(uint8_t* at, int32_t stride, int32_t n, uint8_t value) {
    for (int32_t y = 0; y < n; ++y)
        std::memset(at + int64_t(y) * stride, value, size_t(n));
}

}  // namespace

const uint8_t* krvCBackgroundExtraction::AlphaCurve() {
    return kAlphaCurve;
}

// The origin is the plane's first picture sample, not the start of its memory: the caller must own
// n bytes on each side of every row and n rows above and below.
void krvCBackgroundExtraction::ExtendBorders(uint8_t* origin, int32_t stride, int32_t w, int32_t h,
                                             int32_t n) {
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = origin + int64_t(y) * stride;
        std::memset(row - n, row[0], size_t(n));
        std::memset(row + w, row[w - 1], size_t(n));
    }
    // The rows are copied after the columns and at the widened length, so the corners are filled
    // too. With w = 8 and n = 2, each copy takes 12 bytes starting two before the row, and those
    // outer bytes must already hold the edge values.
    for (int32_t k = 1; k <= n; ++k) {
        std::memcpy(origin - int64_t(k) * stride - n, origin - n, size_t(w + 2 * n));
        std::memcpy(origin + int64_t(h - 1 + k) * stride - n, origin + int64_t(h - 1) * stride - n,
                    size_t(w + 2 * n));
    }
}

// ---- buffers

krv_result krvCBackgroundExtraction::AllocMaskBuffers() {
    // Only the ring is allocated here, as one block of four planes per slot. The other mask planes
    // are laid into buffers_, which has to exist before LayOutMaskPlanes runs.
    const int64_t q = int64_t(quarter_stride_) * quarter_rows_;
    ring_buffer_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(kRingSlots * 4 * q), 0, 0));
    return ring_buffer_ != nullptr ? 0 : rc::bgx_no_buffers;
}

// Only the ring is released. The other pointers lead into buffers_, so they are cleared without
// being freed.
void krvCBackgroundExtraction::FreeMaskBuffers() {
    ns_util::krv_aligned_free(ring_buffer_);
    ring_buffer_ = nullptr;
    for (auto& slot : ring_)
        std::fill(std::begin(slot), std::end(slot), nullptr);
    keyed_plane_ = guided_plane_ = spill_plane_ = mask_ = work_mask_ = nullptr;
    keyed_list_.clear();  // their entries pointed into the grid
    spill_list_.clear();
}

// The quarter planes: the ring's five slots of R, G, B and alpha, and the keyed, guided and
// spill planes in the quarter byte planes; the full-size mask and its smoothed copy in the
// two padded planes; the guided filter's planes in the block work planes.
void krvCBackgroundExtraction::LayOutMaskPlanes() {
    const int32_t qs = quarter_stride_;
    // The origin skips two rows and two columns, which leaves room for the border of 2 that
    // BuildMask extends around the quarter planes.
    const int64_t q = int64_t(qs) * quarter_rows_, origin = 2 * qs + 2;
    for (int32_t s = 0; s < kRingSlots; ++s)
        for (int32_t k = 0; k < 4; ++k)
            ring_[s][k] = ring_buffer_ + (s * 4 + k) * q + origin;
    uint8_t* quarter = static_cast<uint8_t*>(buffers_[kQuarterBytes]);
    keyed_plane_ = quarter + 3 * q + origin;
    guided_plane_ = quarter + 4 * q + origin;
    spill_plane_ = quarter + 5 * q + origin;
    ring_index_ = 0;
    frame_counter_ = 0;
    // quarter_ is an alias of the current slot's colour planes, not storage of its own;
    // AdvanceRing has to repoint it whenever ring_index_ moves.
    for (int32_t k = 0; k < 3; ++k)
        quarter_[k] = ring_[0][k];

    // The 32 extra bytes are 16 on each side of a row, and the origin lies four rows down, so the
    // 4-pixel border that ComposeFrame extends stays inside the plane.
    mask_stride_ = aligned_width_ + 32;
    mask_ = static_cast<uint8_t*>(buffers_[kPaddedA]) + 4 * mask_stride_ + 16;
    work_mask_ = static_cast<uint8_t*>(buffers_[kPaddedB]) + 4 * mask_stride_ + 16;
    // Rounded up to a multiple of 16: 120 columns become 135 & ~15 = 128. The coefficient planes
    // use this as their row length.
    block_columns16_ = (block_columns_ + 15) & ~15;
    const int64_t b = int64_t(block_plane_stride_) * block_plane_rows_;
    for (int32_t k = 0; k < 9; ++k)
        products_[k] =
            static_cast<uint16_t*>(buffers_[kBlockWorkPairs]) + k * b + 8 * block_plane_stride_ + 8;
    sums_ = static_cast<int32_t*>(buffers_[kBlockWorkSums]);
    const int64_t coefficients = int64_t(block_columns16_) * block_rows_;
    for (int32_t k = 0; k < 4; ++k)
        coefficients_[k] = static_cast<float*>(buffers_[kBlockWorkQuads]) + k * coefficients;

    for (int32_t i = 0; i < BlockCount(); ++i) {
        krvBgBlock& block = blocks_[i];
        const int32_t row = i / block_columns_, column = i % block_columns_;
        // A 16 × 16 block is 4 × 4 quarter samples, so block row 2, column 3 starts at 8 × qs +
        // 12. The same offset serves every quarter plane, because they share one stride.
        block.quarterOffset = row * 4 * qs + column * 4;
        block.keyedAlpha = keyed_plane_ + block.quarterOffset;
        block.refinedAlpha = ring_[0][3] + block.quarterOffset;
        block.guidedAlpha = guided_plane_ + block.quarterOffset;
        block.spillAlpha = spill_plane_ + block.quarterOffset;
        block.maskBlock = mask_ + int64_t(row) * 16 * mask_stride_ + column * 16;
        // KeyBlocks and DecideRefinement skip a fill when the class equals composedClass. Starting
        // at mixed makes the first decided class of a block differ, so its mask area is written at
        // least once.
        block.composedClass = kBgClassMixed;
    }
    // RecheckNeighbours, PropagateRefinement and PropagateSpill each change the state that let a
    // block in before or as they append it, so none of them adds a block twice and one entry per
    // block is room enough.
    keyed_list_.reserve(size_t(BlockCount()));
    spill_list_.reserve(size_t(BlockCount()));
    for (krvBgBlockList& list : slice_lists_)
        list.reserve(size_t(BlockCount()));

    mask_out_ = {};
    mask_out_.plane[0] = mask_;
    mask_out_.plane_size[0] = mask_stride_ * aligned_height_;
    mask_out_.stride[0] = mask_stride_;
    mask_out_.width = aligned_width_;
    mask_out_.height = aligned_height_;
    mask_out_.bit_depth = 8;
    mask_out_.format = kKrvFormatLuma;
}

// With the frame counter back at zero, BuildMask skips the noise estimate for the next frame and
// the temporal smoothing until the counter reaches kTemporalStart again.
void krvCBackgroundExtraction::ResetMask() {
    std::fill(std::begin(noise_history_), std::end(noise_history_), 0);
    noise_sum_ = noise_index_ = noise_level_ = 0;
    ring_index_ = frame_counter_ = 0;
}

// Rows are in pixels here. A job spans the full width of its rows and may run on a pool thread, so
// it writes its findings into its own extra and list rather than into shared counters.
void krvCBackgroundExtraction::RunMaskJob(krvBgJob* job) {
    const krvBgRect rect{0, job->rowStart, block_columns_ * 16, job->rowEnd - job->rowStart};
    switch (job->type) {
        case kBgJobKeyBlocks:
            KeyBlocks(rect, &job->extra, job->list);
            break;
        case kBgJobCompose:
            if (current_in_->format == ns_util::VIDEOFMT_I420)
                ComposeI420(rect, job->sliceIndex == slices_ - 1);
            else
                ComposeGeneral(rect);
            break;
        // DecideRefinement is not part of the job: RunSliced has already run it over the whole
        // frame, and RefineMixed reads the classes it left.
        case kBgJobRefine:
            if (Guided()) SolveGuidedSlice(rect, job->sliceIndex);
            RefineMixed(rect, job->list, job->sliceIndex);
            break;
        case kBgJobTemporal:
            SmoothListRange(job->rangeStart, job->rangeStart + job->rangeLength);
            break;
        default:
            break;
    }
}

// After this call BackdropColourForMask returns the given key in place of the estimated
// general_.colour.
void krvCBackgroundExtraction::UseSolidKey(const uint8_t key[3]) {
    solid_backdrop_ = true;
    std::memcpy(kernel_key_, key, 3);
}

const uint8_t* krvCBackgroundExtraction::BackdropColourForMask() const {
    return solid_backdrop_ ? kernel_key_ : general_.colour;
}

// ---- the frame

krv_result krvCBackgroundExtraction::ComposeFrame() {
    // On the GPU the mask and the composition are one run, which ends the frame. A failure
    // has switched the request off: the CPU does the frame's output stage.
    if (gpu_in_use_) {
        if (!krv_failed(GpuComposeFrame())) return 0;
        gpu_in_use_ = false;
    }
    // The order matters. The mask must be assembled before its border is extended, and
    // MarkBoundaries turns decided classes into mixed ones, so it has to follow the steps in
    // BuildMask that rely on them. AdvanceRing comes after the composition because it moves the
    // ring and swaps the frame buffers.
    BuildMask();
    ExtendBorders(mask_, mask_stride_, aligned_width_, aligned_height_, 4);
    MarkBoundaries();
    ComposeSliced();
    AdvanceRing();
    // The scaled mask picture is made only when one of these flags asks for it; otherwise the
    // frame is finished once it is composed.
    if (!frame_roi_ && !mask_set_) return 0;
    FillUniformMasks();
    mask_out_.region_width = working_.region_width;
    mask_out_.region_height = working_.region_height;
    return ScaleMaskOut(&mask_out_, &mask_picture_);
}

// keyed_list_ changes meaning on the way. After keying it holds the blocks that were not uniform;
// refinement rebuilds it with the mixed blocks alone; PropagateRefinement adds the neighbours it
// turns mixed. AssembleMask relies on that last form, since blocks outside the list keep their
// solid fill.
void krvCBackgroundExtraction::BuildMask() {
    const krvBgRect frame{0, 0, block_columns_ * 16, block_rows_ * 16};
    ChooseKeyer();
    // RunSliced stores the backdrop count itself, so only the one-pass path has to set it.
    // KeyBlocks clears its list first, which lets it follow a sliced attempt that failed.
    if (!threading_ || krv_failed(RunSliced(kBgJobKeyBlocks))) {
        int32_t backdrop = 0;
        KeyBlocks(frame, &backdrop, &keyed_list_);
        backdrop_block_count_ = backdrop;
    }
    if (recheck_) RecheckNeighbours();

    const int32_t qw = block_columns_ * 4, qh = block_rows_ * 4;
    for (uint8_t* plane : {quarter_[0], quarter_[1], quarter_[2], keyed_plane_})
        ExtendBorders(plane, quarter_stride_, qw, qh, 2);
    const int64_t q = int64_t(quarter_stride_) * quarter_rows_, origin = 2 * quarter_stride_ + 2;
    // The whole plane is copied, borders included. Uniform and other decided blocks are not
    // refined, so this copy is what puts their alpha into the current ring slot.
    std::memcpy(ring_[ring_index_][3] - origin, keyed_plane_ - origin, size_t(q));
    if (Guided()) {
        std::memcpy(guided_plane_ - origin, keyed_plane_ - origin, size_t(q));
        PrepareGuidedFrame();
    }
    // The first frame has no predecessor in the ring to compare with.
    if (frame_counter_ > 0) EstimateNoise();
    if (!threading_ || krv_failed(RunSliced(kBgJobRefine))) {
        if (Guided()) SolveGuidedFrame();
        RefineBlocks(frame, &keyed_list_, 0);
    }
    PropagateRefinement();
    if (frame_counter_ >= kTemporalStart && temporal_) {
        // A short list stays on the calling thread: with four slices the pool is used only from 65
        // blocks up.
        if (!threading_ || keyed_list_.size() <= size_t(16 * slices_) || krv_failed(RunListSliced()))
            SmoothListRange(0, int32_t(keyed_list_.size()));
        PropagateTemporal();
    }
    // Refinement and smoothing have changed samples since the copy from the keyed plane, so the
    // border is renewed before the up-sampling.
    ExtendBorders(ring_[ring_index_][3], quarter_stride_, qw, qh, 1);
    AssembleMask();
    if (Guided()) FinishSpill();
}

// The keyer of the frame and what it reads: the range keyer and the key offset with its
// YUV form for a solid backdrop, else the distance keyer with the limits of the smoothed
// deviations.
void krvCBackgroundExtraction::ChooseKeyer() {
    const uint8_t* c = BackdropColourForMask();
    const int32_t r = c[0], g = c[1], b = c[2];
    distance_keyer_ = !Guided();
    if (Guided()) {
        // Subtracting the key's own luma from each channel leaves its colour offset from grey,
        // which the remaining entries are derived from.
        const int32_t level = krv_bg_block_luma(r, g, b);
        const int32_t dr = r - level, dg = g - level, db = b - level;
        key_offset_[0] = dr;
        key_offset_[1] = dg;
        key_offset_[2] = db;
        key_offset_[3] = sqrt10_[dr * dr + dg * dg + db * db] + 1;
        // The weights 77, 150 and 29 add up to 256, so a shift by 9 rather than 8 yields half the
        // luma of the offset. The two chroma lines are halved likewise, and their weights cancel
        // (128 − 85 − 43 = 0), so equal offsets in all channels give no chroma.
        key_offset_[4] = (77 * dr + 150 * dg + 29 * db + 128) >> 9;
        key_offset_[5] = ((db + 1) * 128 - 85 * dg - 43 * dr) >> 9;
        key_offset_[6] = ((dr + 1) * 128 - 107 * dg - 21 * db) >> 9;
        return;
    }
    // Each difference sets one channel against the other two. Pure green (0, 255, 0) gives c1 =
    // −64, c2 = 128 and c3 = −64, whose squares sum to 24576. The root looked up from that sum is
    // held to 8..12 and becomes the width of the chroma ramp.
    const int32_t c1 = (2 * b - g - r + 2) >> 2, c2 = (2 * g - b - r + 2) >> 2, c3 = (2 * r - b - g + 2) >> 2;
    const int32_t m = std::clamp(int32_t(sqrt10_[std::min(c1 * c1 + c2 * c2 + c3 * c3, 65535)]), 8, 12);
    const int32_t t = general_.smoothedChroma, low = general_.smoothedLower, high = general_.smoothedUpper;
    // Two nested ranges: with low = 90 and high = 140 the outer one is 66..164. Likewise t = 20 is
    // paired with an upper chroma limit between 28 and 32.
    keyer_limits_[0] = int16_t(low);
    keyer_limits_[1] = int16_t(high);
    keyer_limits_[2] = int16_t(t);
    keyer_limits_[3] = int16_t(t + m);
    keyer_limits_[4] = int16_t(low - 24);
    keyer_limits_[5] = int16_t(high + 24);
}

// Either keyer writes the block's 4 × 4 keyed alpha and returns a packed word in the form
// StoreResult unpacks. ChooseKeyer must have run for this frame, as it sets the choice and the
// limits.
uint32_t krvCBackgroundExtraction::KeyBlock(krvBgBlock* block) {
    const int32_t at = block->quarterOffset;
    if (!distance_keyer_)
        return kernels_.key_range(quarter_[0] + at, quarter_[1] + at, quarter_[2] + at, quarter_stride_,
                                  kernel_key_, BoundaryTable(), block->keyedAlpha, quarter_stride_);
    const uint8_t* c = general_.colour;
    const int16_t* l = keyer_limits_;
    return kernels_.key_distance(quarter_[0] + at, quarter_[1] + at, quarter_[2] + at, quarter_stride_,
                                 block->keyedAlpha, quarter_stride_, c[0], c[1], c[2], sqrt8_, l[0], l[1],
                                 l[2], l[3], l[4], l[5]);
}

void krvCBackgroundExtraction::StoreResult(krvBgBlock* block, uint32_t word) {
    block->edgeCodes[kBgDown] = uint8_t(krv_bgx_code_bottom(word));
    block->edgeCodes[kBgUp] = uint8_t(krv_bgx_code_top(word));
    block->edgeCodes[kBgRight] = uint8_t(krv_bgx_code_right(word));
    block->edgeCodes[kBgLeft] = uint8_t(krv_bgx_code_left(word));
    block->blockClass = uint8_t(krv_bgx_code_block(word));
    block->lowCount = int32_t(krv_bgx_code_low_count(word));
    // The test passes when the bits from 16 upwards hold at least 13: 0xD0000 counts as mostly
    // backdrop, 0xCFFFF does not.
    block->mostlyBackdrop = word > 0xCFFFF ? 1 : 0;
}

void krvCBackgroundExtraction::KeyBlocks(const krvBgRect& rect, int32_t* backdrop, krvBgBlockList* list) {
    const auto label = [this](const krvBgBlock* b) {
        return b->regionIndex == kBgNoRegion ? int32_t(kBgLabelUndecided) : regions_[b->regionIndex]->label;
    };
    // The list is emptied first so that a repeated pass does not enter blocks twice.
    list->clear();
    int32_t count = 0;
    uint8_t* const alpha = ring_[ring_index_][3];
    for (int32_t row = rect.y / 16; row < (rect.y + rect.height) / 16; ++row)
        for (int32_t column = 0; column < block_columns_; ++column) {
            krvBgBlock* b = Block(column, row);
            // The ring slot changes with every frame, so the pointer set at layout time has to be
            // renewed here.
            b->refinedAlpha = alpha + b->quarterOffset;
            b->guidedApplied = 0;
            const int32_t own = label(b), g = std::min(own, 2);
            b->regionClass = uint8_t(g);
            // A block on the frame's edge is linked to itself, so a missing neighbour agrees by
            // itself. Only left and up are compared; a disagreement on the right or below is left
            // to RecheckNeighbours.
            if (g < 2 && label(b->neighbours[kBgLeft]) == own && label(b->neighbours[kBgUp]) == own) {
                b->uniform = 1;
                // For a uniform block the values a keyer would report are written directly:
                // backdrop (g = 0) gets a low count of 256 and counts as mostly backdrop,
                // foreground (g = 1) gets 0 for both.
                b->lowCount = 256 - 256 * g;
                b->blockClass = uint8_t(g);
                b->mostlyBackdrop = 1 - g;
                // The keyed plane is kept from frame to frame, so a block whose class still equals
                // the composed one is not filled again.
                if (g != b->composedClass) FillSquare(b->keyedAlpha, quarter_stride_, 4, g == 0 ? 0 : 255);
            } else {
                b->uniform = 0;
                StoreResult(b, KeyBlock(b));
                list->push_back(b);
            }
            count += b->mostlyBackdrop;
        }
    *backdrop = count;
}

void krvCBackgroundExtraction::RecheckNeighbours() {
    // The size is read on every turn, so blocks appended below are visited as well and a
    // disagreement can spread across several uniform blocks. It ends because a block loses its
    // uniform flag before it is added.
    for (size_t i = 0; i < keyed_list_.size(); ++i) {
        krvBgBlock* b = keyed_list_[i];
        for (const krv_bg_link side : kSides) {
            krvBgBlock* n = b->neighbours[side];
            // A uniform neighbour is keyed after all when the code of this block's edge towards it
            // differs from the class its region gave it.
            if (n == b || !n->uniform || b->edgeCodes[side] == n->regionClass) continue;
            n->uniform = 0;
            n->regionClass = kBgClassMixed;
            StoreResult(n, KeyBlock(n));
            keyed_list_.push_back(n);
        }
    }
}

// The one-pass form of the refine job. Clearing the list drops keyed blocks that came out decided,
// so that only mixed ones go on.
void krvCBackgroundExtraction::RefineBlocks(const krvBgRect& rect, krvBgBlockList* list, int32_t slice) {
    list->clear();
    DecideRefinement(rect);
    RefineMixed(rect, list, slice);
}

// A block is mixed when it was, or when its left or upper neighbour (as decided already)
// is of the other decided class; a decided block whose class changed since its last
// composition gets its mask area filled.
void krvCBackgroundExtraction::DecideRefinement(const krvBgRect& rect) {
    for (int32_t row = rect.y / 16; row < (rect.y + rect.height) / 16; ++row)
        for (int32_t column = 0; column < block_columns_; ++column) {
            krvBgBlock* b = Block(column, row);
            const int32_t c = b->blockClass;
            // Backdrop is 0 and foreground 1, so c == 1 − neighbour holds only for opposite
            // classes. A mixed neighbour makes the right side negative and never matches, and
            // neither does a block linked to itself.
            if (c == kBgClassMixed || c == 1 - b->neighbours[kBgLeft]->blockClass ||
                c == 1 - b->neighbours[kBgUp]->blockClass)
                b->blockClass = kBgClassMixed;
            else if (c == kBgClassBackdrop && b->composedClass != kBgClassBackdrop)
                FillSquare(b->maskBlock, mask_stride_, 16, 0);
            else if (c == kBgClassForeground && b->composedClass != kBgClassForeground)
                FillSquare(b->maskBlock, mask_stride_, 16, 255);
        }
}

void krvCBackgroundExtraction::RefineMixed(const krvBgRect& rect, krvBgBlockList* list, int32_t slice) {
    for (int32_t row = rect.y / 16; row < (rect.y + rect.height) / 16; ++row)
        for (int32_t column = 0; column < block_columns_; ++column) {
            krvBgBlock* b = Block(column, row);
            if (b->blockClass != kBgClassMixed) continue;
            if (Guided()) ApplyGuidedAndSpill(b);
            RefineBlockLocal(b, slice);
            list->push_back(b);
        }
}

void krvCBackgroundExtraction::ApplyGuidedAndSpill(krvBgBlock* block) {
    ApplyGuidedBlock(block);
    // The flag keeps PropagateSpill from treating the block a second time and FinishSpill from
    // overwriting its spill with 255.
    block->guidedApplied = 1;
}

void krvCBackgroundExtraction::PropagateRefinement() {
    // The list grows during the walk, so a change can travel on from block to block. Each
    // neighbour is made mixed before it is appended, which bars it from being added again.
    for (size_t i = 0; i < keyed_list_.size(); ++i) {
        krvBgBlock* b = keyed_list_[i];
        for (const krv_bg_link side : kSides) {
            krvBgBlock* n = b->neighbours[side];
            // A decided neighbour stays as it is while its class matches this block's edge code: a
            // foreground neighbour (1) is taken in when the code is 0 or 2.
            if (n == b || n->blockClass >= kBgClassMixed || n->blockClass == b->edgeCodes[side]) continue;
            n->blockClass = kBgClassMixed;
            RefineBlockLocal(n, 0);
            keyed_list_.push_back(n);
            if (Guided()) ApplyGuidedAndSpill(n);
        }
    }
}

// Foreground neighbours that the guided alpha of a listed block reaches into get their own
// guided alpha and spill; the walk covers the blocks listed when it starts.
void krvCBackgroundExtraction::PropagateSpill() {
    spill_list_.clear();
    // Blocks appended below are beyond this count, so the spill reaches one block out from the
    // listed ones and no further.
    const size_t listed = keyed_list_.size();
    for (size_t i = 0; i < listed; ++i) {
        krvBgBlock* b = keyed_list_[i];
        for (const krv_bg_link side : kSides) {
            krvBgBlock* n = b->neighbours[side];
            if (n == b || n->blockClass != kBgClassForeground || b->guidedCodes[side] != 2 ||
                n->guidedApplied)
                continue;
            ApplyGuidedAndSpill(n);
            keyed_list_.push_back(n);
            spill_list_.push_back(n);
        }
    }
}

// The curve works in place on values the up-sampling has just written: 64 becomes 32, 192 becomes
// 224, and 0 and 255 stay put. This runs before FinishSpill, which appends foreground blocks to
// the same list; their mask areas are meant to keep the solid fill.
void krvCBackgroundExtraction::AssembleMask() {
    for (krvBgBlock* b : keyed_list_) {
        kernels_.upsample4(b->maskBlock, mask_stride_, b->refinedAlpha, quarter_stride_);
        for (int32_t y = 0; y < 16; ++y) {
            uint8_t* row = b->maskBlock + int64_t(y) * mask_stride_;
            for (int32_t x = 0; x < 16; ++x)
                row[x] = kAlphaCurve[row[x]];
        }
    }
}

// The spill planes' last touches: the blocks the spill reached get the 5 × 5 means of their
// guided alpha; backdrop blocks carry no spill and foreground blocks without the guided
// coefficients all of it.
void krvCBackgroundExtraction::FinishSpill() {
    PropagateSpill();
    const int32_t qw = block_columns_ * 4, qh = block_rows_ * 4;
    // A 5 × 5 mean reaches two samples past a block, hence the border of 2. The means then change
    // samples along the frame's edge, so the innermost border ring is renewed afterwards.
    ExtendBorders(guided_plane_, quarter_stride_, qw, qh, 2);
    for (krvBgBlock* b : spill_list_)
        kernels_.quarter_box5_mean(b->guidedAlpha, quarter_stride_, b->guidedAlpha, quarter_stride_);
    ExtendBorders(guided_plane_, quarter_stride_, qw, qh, 1);
    for (int32_t i = 0; i < BlockCount(); ++i) {
        krvBgBlock& b = blocks_[i];
        if (b.blockClass == kBgClassBackdrop)
            FillSquare(b.spillAlpha, quarter_stride_, 4, 0);
        else if (b.blockClass == kBgClassForeground && !b.guidedApplied)
            FillSquare(b.spillAlpha, quarter_stride_, 4, 255);
    }
}

void krvCBackgroundExtraction::MarkBoundaries() {
    // The mark lies outside the two class bits, so a block's own class can still be read after a
    // neighbour marked it. Take foreground A (1) left of backdrop B (0): A becomes mixed and B
    // becomes 8; when B's turn comes, 8 & 3 is still 0. Writing mixed into B at once would make it
    // spread to its own neighbours, and so on across the frame.
    constexpr uint8_t kMarked = 8;
    for (int32_t i = 0; i < BlockCount(); ++i) {
        krvBgBlock* b = blocks_ + i;
        const int32_t c = b->blockClass & 3;
        bool marked = false;
        // Right and down cover each pair of neighbours once. Both lie later in the walk, so a mark
        // set here is turned into the mixed class when their turn comes.
        for (const krv_bg_link side : {kBgRight, kBgDown}) {
            krvBgBlock* n = b->neighbours[side];
            if (n == b || (n->blockClass & 3) == c) continue;
            n->blockClass |= kMarked;
            marked = true;
        }
        b->blockClass =
            uint8_t(c == kBgClassMixed || (b->blockClass & kMarked) || marked ? kBgClassMixed : c);
    }
}

void krvCBackgroundExtraction::AdvanceRing() {
    ring_index_ = (ring_index_ + 1) % kRingSlots;
    for (int32_t k = 0; k < 3; ++k)
        quarter_[k] = ring_[ring_index_][k];
    double_buffer_ ^= 1;
    // The region size is saved and put back around the two DescribePlanar calls, so both
    // descriptions carry it into the next frame.
    const int32_t w = converted_.region_width, h = converted_.region_height;
    DescribePlanar(&converted_, frames_[double_buffer_]);
    DescribePlanar(&second_, frames_[1 - double_buffer_]);
    converted_.region_width = second_.region_width = w;
    converted_.region_height = second_.region_height = h;
    ++frame_counter_;
}

void krvCBackgroundExtraction::FillUniformMasks() {
    for (int32_t i = 0; i < BlockCount(); ++i) {
        const krvBgBlock& b = blocks_[i];
        // The uniform flag alone is not enough: refinement or MarkBoundaries may have made such a
        // block mixed since, and its mask area must then be left as it is.
        if (!b.uniform || b.blockClass > kBgClassForeground) continue;
        FillSquare(b.maskBlock, mask_stride_, 16, b.blockClass == kBgClassBackdrop ? 0 : 255);
    }
}

krv_result krvCBackgroundExtraction::ScaleMaskOut(krvPicture* source, krvPicture* destination) {
    // Growth in either direction selects the up-sampler, so 640 × 480 to 640 × 720 goes there;
    // equal or smaller sizes go to the scaler.
    const bool enlarges = source->region_width < destination->region_width ||
                          source->region_height < destination->region_height;
    if (enlarges)
        return upsampler_ != nullptr ? upsampler_->Process(source, destination) : rc::bgx_no_upsampler;
    return scaler_ != nullptr ? scaler_->Process(source, destination) : rc::bgx_no_scaler;
}

// The mixed blocks are averaged in place and appended to keyed_list_, which is not cleared here.
void krvCBackgroundExtraction::SmoothMixedKeyed() {
    ExtendBorders(keyed_plane_, quarter_stride_, block_columns_ * 4, block_rows_ * 4, 1);
    for (int32_t i = 0; i < BlockCount(); ++i) {
        krvBgBlock* b = blocks_ + i;
        if (b->blockClass != kBgClassMixed) continue;
        kernels_.quarter_neighbour_mean(b->keyedAlpha, quarter_stride_, b->keyedAlpha, quarter_stride_);
        keyed_list_.push_back(b);
    }
}

// ---- slices

krv_result krvCBackgroundExtraction::RunSliced(krv_bg_job type) {
    krv_result result = 0;
    ns_util::krvCThreadMgr* pool = SlicePool(&result);
    if (pool == nullptr) return result;
    const bool lists = type == kBgJobKeyBlocks || type == kBgJobRefine;
    // Each decision reads the final classes of the left and upper blocks, so slices deciding on
    // their own would depend on the progress of the slice above. If the jobs fail, RefineBlocks
    // decides again with the same outcome, since a mixed block stays mixed.
    if (type == kBgJobRefine) DecideRefinement({0, 0, block_columns_ * 16, block_rows_ * 16});
    void* jobs[kMaxJobs];
    LaySliceJobs(type, lists ? &keyed_list_ : nullptr, jobs);
    result = krv_vpp_run_jobs(pool, this, jobs, slices_);
    if (krv_failed(result)) return result;
    // The slices' lists are joined in slice order. This happens only after all jobs succeeded; on
    // failure the caller rebuilds the list in one pass.
    if (lists)
        for (int32_t i = 1; i < slices_; ++i)
            keyed_list_.insert(keyed_list_.end(), slice_lists_[i].begin(), slice_lists_[i].end());
    if (type == kBgJobKeyBlocks) {
        int32_t count = 0;
        for (int32_t i = 0; i < slices_; ++i)
            count += jobs_[i].extra;
        backdrop_block_count_ = count;
    }
    return 0;
}

krv_result krvCBackgroundExtraction::RunListSliced() {
    krv_result result = 0;
    ns_util::krvCThreadMgr* pool = SlicePool(&result);
    if (pool == nullptr) return result;
    // The division rounds up: 70 blocks on four slices give 18 per job, with starts 0, 18, 36 and
    // 54 and a last length of 16. The two minimums below keep a range from running past the end of
    // the list.
    const int32_t n = int32_t(keyed_list_.size()), per_job = (n + slices_ - 1) / slices_;
    void* jobs[kMaxJobs];
    LaySliceJobs(kBgJobTemporal, nullptr, jobs);
    for (int32_t i = 0; i < slices_; ++i) {
        jobs_[i].rangeStart = std::min(i * per_job, n);
        jobs_[i].rangeLength = std::min(per_job, n - jobs_[i].rangeStart);
    }
    return krv_vpp_run_jobs(pool, this, jobs, slices_);
}

}  // namespace ns_vpp
