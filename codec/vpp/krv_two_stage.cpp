/*
 * Picks one of two owned scalers, or both in turn, from the input region's shape and width, and
 * passes on the result codes they give. The decision is made afresh on each call; what stays
 * between calls is the intermediate picture, whose pixels the next wide 16:9 input overwrites.
 * Since that picture is shared, calls on one instance must not overlap.
 */
#include "codec/vpp/krv_two_stage.h"

#include <new>

#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture_helpers.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {
constexpr int32_t kMethodId = 17;
constexpr int32_t kIntermediateWidth = 640;
constexpr int32_t kIntermediateHeight = 360;
}  // namespace

krvCTwoStageDownsample::krvCTwoStageDownsample() : krvIVppAlgoBase(kMethodId) {}

krvCTwoStageDownsample* krvCTwoStageDownsample::Create(uint32_t cpu_flags) {
    // The constructor is private; `algo` owns the object, then the caller.
    std::unique_ptr<krvCTwoStageDownsample> algo(new (std::nothrow) krvCTwoStageDownsample);
    if (algo == nullptr) return nullptr;
    algo->bilinear_.reset(krvCBilinear::Create(cpu_flags));
    algo->resampler_.reset(krvCUpsample::Create(cpu_flags));
    // A missing bilinear scaler is tolerated, unlike a missing resampler: 16:9 pictures up to 640
    // wide still work, and the others get an error from Process.
    if (algo->resampler_ == nullptr) return nullptr;
    return algo.release();
}

krvCTwoStageDownsample::~krvCTwoStageDownsample() {
    ns_util::krv_aligned_free(intermediate_.plane[0]);
}

krv_result krvCTwoStageDownsample::Process(krvPicture* in, krvPicture* out) {
    if (in->region_width < 1 || in->region_height < 1 || out->region_width < 1 || out->region_height < 1)
        return rc::two_stage_empty_region;
    if (in->format != out->format) return rc::two_stage_formats_differ;
    const int32_t w = in->region_width, h = in->region_height;
    // Cross-multiplied in 64 bits to test the ratio without rounding: 1920 × 1080 gives 17280 on
    // both sides, while 1366 × 768 gives 12294 against 12288 and takes the bilinear path.
    if (int64_t(9) * w != int64_t(16) * h) {
        if (bilinear_ == nullptr) return rc::two_stage_no_bilinear;
        return bilinear_->Process(in, out);
    }
    if (intermediate_.plane[0] == nullptr) {
        // Made once and kept; a failure is tried again by the next 16:9 picture.
        const krv_result made = ns_util::krv_ensure_picture_buffer(
            &intermediate_, {kIntermediateWidth, kIntermediateHeight}, ns_util::VIDEOFMT_I420);
        if (ns_util::krv_failed(made)) return made;
    }
    krvPicture* source = in;
    // A copy of the record over the same pixels: it will point at a side region on this stack
    // frame, and the kept record must not hold that pointer after the return.
    krvPicture intermediate = intermediate_;
    if (w > kIntermediateWidth) {
        if (bilinear_ == nullptr) return rc::two_stage_no_bilinear;
        krvVppSideRegion region{intermediate.region_x, intermediate.region_y, intermediate.region_width,
                                intermediate.region_height};
        intermediate.side_info = &region;
        intermediate.side_info_size = kKrvSideRegionTag;
        const krv_result first = bilinear_->Process(in, &intermediate);
        if (ns_util::krv_failed(first)) return first;
        source = &intermediate;
    }
    return resampler_->Process(source, out);
}

}  // namespace ns_vpp
