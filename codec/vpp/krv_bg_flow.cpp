// The two per-frame flows: which stages a frame runs, in which order, and what a frame
// without a backdrop gets.
//
// A solid backdrop's frame looks for its key region by the stored key colours; with one it
// classifies every region against the key, moves the key model on and keys the frame. A
// frame without one is keyed by the last key model, or passed through unchanged while no key
// model has been built. A general backdrop's frame looks for its backdrop region by colour,
// gathers the colours that differ from it and labels the regions; a frame without one is
// keyed by the model as it stands.
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_failed;

namespace {

constexpr int32_t kNearestChroma = 49;  // a nearest region's chroma measure must pass its root

}  // namespace

krv_result krvCBackgroundExtraction::ProcessFrameSolid() {
    UseSolidKey(backdrop_block_count_ != 0 ? key_.colour : model_.smoothed);
    krv_result result = ComputeBlockStats();
    if (krv_failed(result)) return result;
    int32_t flat = 0;
    result = SegmentRegions(&flat);
    if (krv_failed(result)) return result;

    backdrop_region_ = kBgNoRegion;
    if (flat > 0) {
        backdrop_region_ = FindKeyRegion();
        if (!model_.ready && backdrop_region_ == kBgNoRegion) {
            // Before the first key model, the region nearest the smoothed key will do when it
            // is clearly coloured.
            const uint16_t nearest = FindNearestRegion(model_.smoothed);
            if (nearest != kBgNoRegion) {
                const krvBgRegion& r = *regions_[nearest];
                const int32_t a = 2 * r.meanG - r.meanR - r.meanB, b = 2 * r.meanR - r.meanG - r.meanB,
                              c = 2 * r.meanB - r.meanR - r.meanG;
                if (sqrt10_[a * a + b * b + c * c] > kNearestChroma) backdrop_region_ = nearest;
            }
        }
    }
    if (backdrop_region_ != kBgNoRegion) {
        BuildRegionGraph();
        result = ClassifyRegionsAgainstKey();
        if (krv_failed(result)) return result;
        UpdateKeyModel();
        UpdateChromaBands();
        AccumulateKeyHistory();
        std::memcpy(general_.tracked, model_.smoothed, 3);  // the key colours are looked for by it
        result = SegmentByMark();
        if (krv_failed(result)) return result;
        model_.keyFrame = true;
        UpdateKernelKeyParams();
        return ComposeFrame();
    }

    key_.count = 0;
    mark_regions_.clear();
    if (model_.ready) {
        model_.keyFrame = false;
        UpdateKernelKeyParams();
        return ComposeFrame();
    }
    // Nothing to key by yet: the camera picture goes out as it came in.
    if (converter_ == nullptr) return rc::bgx_no_converter;
    krvPicture to = *current_out_;
    to.region_width = current_in_->region_width;
    to.region_height = current_in_->region_height;
    return converter_->Process(current_in_, &to);
}

krv_result krvCBackgroundExtraction::ProcessFrameGeneral() {
    std::memcpy(kernel_key_, backdrop_block_count_ != 0 ? key_.colour : model_.smoothed, 3);
    const int32_t previous_backdrop = backdrop_block_count_;
    krv_result result = ComputeBlockStats();
    if (krv_failed(result)) return result;
    int32_t flat = 0;
    result = SegmentRegions(&flat);
    if (krv_failed(result)) return result;

    backdrop_region_ = flat > 0 ? FindBackdropRegion() : kBgNoRegion;
    if (backdrop_region_ == kBgNoRegion) {
        key_.count = 0;
        mark_regions_.clear();
        model_.keyFrame = false;
        return ComposeFrame();
    }
    GeneralThresholds();
    result = CollectColourClusters();
    if (krv_failed(result)) return result;
    if (clusters_.empty()) {
        // Nothing differs from the backdrop: the frame is keyed by the model as it stands.
        model_.keyFrame = false;
        result = ComposeFrame();
        mark_regions_.clear();
        key_.count = uint32_t(previous_backdrop);
        if (previous_backdrop > (block_rows_ - 1) * block_columns_) std::memcpy(kernel_key_, general_.colour, 3);
        return result;
    }
    PairClusters();
    BuildRegionGraph();
    ClassifyGeneralRegions();
    PruneOutliers();
    BackdropDeviation();
    TemporalUpdate();
    result = SegmentByMark();
    if (krv_failed(result)) return result;
    model_.keyFrame = true;
    return ComposeFrame();
}

}  // namespace ns_vpp
