// Teaching the extraction its backdrop: from a colour record (typically one an earlier
// learning gave back), or from a reference picture with a point on the backdrop.
//
// A reference picture goes through the frame's own analysis: block statistics, colour
// regions and their graph. The backdrop region is the largest flat region, or for the key
// variants (3, 5) a large blue-to-green one, or for the point variant (2) the region under
// the point. A strongly coloured region, or one whose alike flat neighbours form one
// saturated hue, makes a solid backdrop (a green or blue screen) modelled by its key; any
// other a general backdrop modelled by its colour and tolerances.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_failed;

namespace {

constexpr int32_t kLearnWidth = 1280;  // the buffers a colour learning prepares
constexpr int32_t kLearnHeight = 720;
constexpr int32_t kSolidChroma = 22;   // a colour model's colour above it is a solid backdrop
constexpr int32_t kKeyHueLow = 120;    // blue-to-green
constexpr int32_t kKeyHueHigh = 240;
constexpr int32_t kKeyPurity = 100;

int32_t ChromaDifference(const krvBgRegion& a, const krvBgRegion& b) {
    return krv_bg_chroma_difference(a.meanR - b.meanR, a.meanG - b.meanG, a.meanB - b.meanB);
}

uint8_t RoundedMean(int64_t sum, int64_t count) {
    return count > 0 ? uint8_t((sum + count / 2) / count) : 0;
}

bool IsKeyHue(int32_t hue) {
    return hue >= kKeyHueLow && hue <= kKeyHueHigh;
}

}  // namespace

// ---- parameter 1

krv_result krvCBackgroundExtraction::LearnFromColour(const BackdropColour& record) {
    if (model_learned_) return 0;  // a learned model is kept; a picture learning replaces it
    model_.ready = false;
    krv_result result = EnsureSize(kLearnWidth, kLearnHeight);
    if (krv_failed(result)) return result;
    ResetMask();
    result = ResetKeyTracking();
    if (krv_failed(result)) return result;
    ResetFrameStats();

    krvBgGeneralModel& m = general_;
    const uint8_t colour[3] = {record.r, record.g, record.b};
    for (int32_t k = 0; k < 3; ++k) {
        m.colour[k] = colour[k];
        m.sum[k] = colour[k];
    }
    m.count = 1;
    const int32_t tolerance = int32_t(record.word & 0xff);
    m.chromaRadius = (tolerance + 4) * (tolerance + 4);
    m.upperDeviation = int32_t((record.word >> 8) & 0xff);
    m.lowerDeviation = -int32_t((record.word >> 16) & 0xff);
    result = ResetGeneralSmoothing();
    if (krv_failed(result)) return result;
    TemporalUpdate();
    // The trackers' means are both the tracked colour and the smoothed key colour.
    std::memcpy(model_.smoothed, m.tracked, 3);
    std::memcpy(m.reference, m.tracked, 3);

    const bool solid = (record.word & kBgModelSolidValid) != 0
                           ? (record.word & kBgModelSolid) != 0
                           : krv_bg_chroma(sqrt10_, m.tracked[0], m.tracked[1], m.tracked[2]) > kSolidChroma;
    backdrop_block_count_ = 0;
    const krv_bg_channels order = krv_bg_channel_order(m.reference[0], m.reference[1], m.reference[2]);
    m.referenceSmallest = uint8_t(order.smallest);
    m.referenceLargest = uint8_t(order.largest);
    solid_backdrop_ = solid;
    model_learned_ = true;
    return 0;
}

// ---- parameters 2, 3 and 5

krv_result krvCBackgroundExtraction::LearnFromPicture(int32_t type, const krvPicture& picture) {
    const bool three_planes = picture.format == ns_util::VIDEOFMT_RGB_PLANAR || (picture.format & 0xF00) != 0;
    if (picture.plane[0] == nullptr ||
        (three_planes && (picture.plane[1] == nullptr || picture.plane[2] == nullptr)))
        return rc::bgx_learn_no_planes;
    if (picture.side_info == nullptr) return rc::bgx_learn_no_point;
    if (picture.side_info_size != kKrvBackgroundQueryTag) return rc::bgx_learn_wrong_record;
    auto* point = static_cast<krvVppBackgroundQuery*>(picture.side_info);

    // From here on the object has no model until this learning succeeds.
    model_learned_ = false;
    model_.ready = false;
    krv_result result = EnsureSize(picture.region_width, picture.region_height);
    if (krv_failed(result)) return result;
    const int32_t px = point->input[0], py = point->input[1];
    if (px < 0 || py < 0 || px / 16 >= block_columns_ || py / 16 >= block_rows_) return rc::bgx_learn_point_outside;

    // The picture becomes the frame the analysis reads, converted and padded like a frame's
    // input, so that whole blocks never read past the caller's planes.
    if (converter_ == nullptr) {
        converter_ = krv_aligned_make<krvCColorSpaceCvt>(cpu_flags_);
        if (converter_ == nullptr) return rc::bgx_no_converter;
    }
    krvPicture source = picture;
    source.side_info = nullptr;
    source.side_info_size = 0;
    result = converter_->Process(&source, &converted_);
    if (krv_failed(result)) return result;
    PadConverted(converted_, picture.region_width, picture.region_height);

    result = ComputeBlockStats();
    if (krv_failed(result)) return result;
    int32_t flat = 0;
    result = SegmentRegions(&flat);
    if (krv_failed(result)) return result;
    if (flat == 0 || largest_flat_region_ == kBgNoRegion) return rc::bgx_learn_no_flat_region;
    BuildRegionGraph();

    backdrop_region_ = largest_flat_region_;
    if (type != kParamLearnAtPoint) {
        const krvBgRegion& largest = *regions_[backdrop_region_];
        const int32_t min_chroma = type == kParamLearnKeyStrict ? 30 : 17;
        if (!(largest.purity > kKeyPurity && IsKeyHue(largest.hue) && largest.chroma >= min_chroma)) {
            const uint16_t candidate = FindKeyCandidate(type);
            // A quarter of the grid for the strict variant; half the block rows (not half
            // the grid) for the other.
            const uint32_t needed = uint32_t(type == kParamLearnKeyStrict ? block_rows_ * block_columns_ / 4
                                                                           : block_rows_ / 2);
            if (candidate != kBgNoRegion && regions_[candidate]->blockCount >= needed)
                backdrop_region_ = candidate;
            else if (type == kParamLearnKeyStrict)
                return rc::bgx_learn_no_key_region;
        }
    }
    const krvBgRegion* region = regions_[backdrop_region_].get();
    uint8_t seed[3] = {region->meanR, region->meanG, region->meanB};
    if (type == kParamLearnAtPoint) {
        const krvBgBlock* block = Block(px / 16, py / 16);
        seed[0] = block->meanR;
        seed[1] = block->meanG;
        seed[2] = block->meanB;
        backdrop_region_ = block->regionIndex;
        if (backdrop_region_ == kBgNoRegion || regions_[backdrop_region_]->label == kBgLabelExcluded) {
            // Texture under the point: its own pixel is the colour, the nearest flat region
            // the backdrop.
            const int64_t at = int64_t(py) * converted_.stride[0] + px;
            for (int32_t k = 0; k < 3; ++k)
                seed[k] = converted_.plane[k][at];
            backdrop_region_ = FindNearestRegion(seed);
            if (backdrop_region_ == kBgNoRegion) return rc::bgx_learn_no_flat_region;
        }
    }

    const bool solid = IsSolidBackdrop(regions_[backdrop_region_].get()) != 0;
    krvBgGeneralModel& m = general_;
    if (solid) {
        ResetMask();
        result = ResetKeyTracking();
        if (krv_failed(result)) return result;
        ResetFrameStats();
        result = ClassifyRegionsAgainstKey();
        if (krv_failed(result)) return result;
        UpdateKeyModel();
        UpdateChromaBands();
        result = ResetGeneralSmoothing();
        if (krv_failed(result)) return result;
        // A key model carries no colour tolerances: the word gives back tolerance 1 and no
        // deviations, whatever an earlier general learning left.
        m.smoothedLower = m.smoothedUpper = m.smoothedChroma = 0;
        AccumulateKeyHistory();
        std::memcpy(m.tracked, model_.smoothed, 3);
    } else {
        result = LearnGeneralModel();
        if (krv_failed(result)) return result;
        std::memcpy(model_.smoothed, m.tracked, 3);
    }
    backdrop_block_count_ = 0;

    std::memcpy(m.reference, seed, 3);
    const krv_bg_channels order = krv_bg_channel_order(seed[0], seed[1], seed[2]);
    m.referenceSmallest = uint8_t(order.smallest);
    m.referenceLargest = uint8_t(order.largest);

    point->value = int32_t(uint32_t(std::max(1, m.smoothedChroma) & 0xff) |
                           (uint32_t(m.smoothedUpper & 0xff) << 8) |
                           (uint32_t(std::abs(m.smoothedLower) & 0xff) << 16) | kBgModelSolidValid |
                           (solid ? kBgModelSolid : 0u));
    std::memcpy(point->result, seed, 3);
    solid_backdrop_ = solid;
    model_learned_ = true;
    return 0;
}

uint16_t krvCBackgroundExtraction::FindKeyCandidate(int32_t type) const {
    const int32_t min_chroma = type == kParamLearnKeyStrict ? 30 : 17;
    uint16_t best = kBgNoRegion;
    uint32_t best_blocks = 0;
    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->label == kBgLabelExcluded || r->purity <= kKeyPurity || r->chroma < min_chroma || !IsKeyHue(r->hue))
            continue;
        if (r->blockCount > best_blocks) {
            best = r->index;
            best_blocks = r->blockCount;
        }
    }
    return best;
}

// ---- region tests of the learning

int32_t krvCBackgroundExtraction::IsSolidBackdrop(krvBgRegion* r) {
    if (r->chroma < 12) return 0;
    if (r->chroma > 35) return 1;

    // The alike flat neighbours within the luma range the region's colour allows.
    const int32_t largest = std::max({r->meanR, r->meanG, r->meanB});
    const int32_t smallest = std::min({r->meanR, r->meanG, r->meanB});
    const int32_t bright = r->luma + 255 - largest;
    const int32_t high = bright + std::min(32, (257 - bright) >> 2);
    const int32_t dark = r->luma - smallest;
    const int32_t low = dark - std::min(32, (dark + 2) >> 2);
    std::vector<krvBgRegion*> set{r};
    r->queued = 1;
    for (size_t i = 0; i < set.size(); ++i) {
        const krvBgRegion* p = set[i];
        for (krvBgRegion* n : p->neighbours) {
            if (n->label != kBgLabelUndecided || n->thin || n->queued) continue;
            if (ChromaDifference(*n, *p) > 99 || ChromaDifference(*n, *r) > 242) continue;
            if (std::abs(n->luma - p->luma) > 31 || n->luma <= low || n->luma >= high) continue;
            n->queued = 1;
            set.push_back(n);
        }
    }

    int64_t sum[3] = {}, blocks = 0;
    int32_t hue_high = -1, hue_low = 1 << 20;
    for (const krvBgRegion* p : set) {
        sum[0] += p->sumR;
        sum[1] += p->sumG;
        sum[2] += p->sumB;
        blocks += p->blockCount;
        hue_high = std::max<int32_t>(hue_high, p->hue);
        hue_low = std::min<int32_t>(hue_low, p->hue);
    }
    const uint8_t mean[3] = {RoundedMean(sum[0], blocks), RoundedMean(sum[1], blocks), RoundedMean(sum[2], blocks)};
    const int32_t mean_hue = krv_bg_hue(mean[0], mean[1], mean[2]);
    int32_t result = 0;
    if (mean_hue != 360) {
        // How far the members' blocks stray from the mean hue, and the members' hue spread.
        int32_t block_spread = 0;
        for (const krvBgRegion* p : set)
            for (const uint32_t run : p->blockRuns) {
                const int32_t row = krv_bg_run_row(run), first = krv_bg_run_column(run);
                for (int32_t column = first; column < first + krv_bg_run_length(run); ++column)
                    block_spread = std::max(block_spread, krv_hue_distance(Block(column, row)->hue, mean_hue, nullptr));
            }
        const int32_t spread = krv_hue_distance(hue_high, hue_low, nullptr);
        if (spread <= 64 && block_spread <= 49) {
            const int32_t chroma = krv_bg_chroma(sqrt10_, mean[0], mean[1], mean[2]);
            const int32_t purity = krv_colour_purity(mean[0], mean[1], mean[2], mean_hue);
            result = chroma > 19 || (purity > kKeyPurity && chroma > 16) ? 1 : 0;
        }
    }
    for (krvBgRegion* p : set)
        p->queued = 0;
    return result;
}

uint16_t krvCBackgroundExtraction::FindNearestRegion(const uint8_t colour[3]) const {
    uint16_t best = kBgNoRegion;
    int64_t best_distance = 0;
    uint32_t best_blocks = 0;
    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->label == kBgLabelExcluded) continue;
        const int32_t dr = r->meanR - colour[0], dg = r->meanG - colour[1], db = r->meanB - colour[2];
        const int64_t luma = krv_bg_luma_difference(dr, dg, db);
        const int64_t distance = luma * luma + 16 * int64_t(krv_bg_chroma_difference(dr, dg, db));
        if (best == kBgNoRegion || distance < best_distance ||
            (distance == best_distance && r->blockCount > best_blocks)) {
            best = r->index;
            best_distance = distance;
            best_blocks = r->blockCount;
        }
    }
    return best;
}

}  // namespace ns_vpp
