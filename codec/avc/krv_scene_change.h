// Scene-change detection for the encoder's pre-processing: once per source frame it decides
// whether the frame starts a new scene against the previous frame, so that the picture-type
// choice can make it an IDR. Only luma is compared, on whole 8x8 blocks: a cut is 85 % of
// the blocks changed by a SAD above 320 (an average of 5 per sample). A global brightness
// change (fade) changes as many blocks, so when the re-test is on a cut is tested again
// against a copy of the reference scaled to the current brightness, and kept only when 80 %
// of the blocks still differ.
#pragma once

#include <cstdint>

#include "codec/avc/krv_enc_analysis_kernels.h"
#include "codec/avc/krv_post_filters.h"
#include "codec/avc/krv_weighted_predict.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture.h"

namespace ns_avc {

inline constexpr krv_result kSceneNoWeightedPredict = 0xffb9fff0;  // constructor
inline constexpr krv_result kSceneSetParamNull = 0xffacffbf;
inline constexpr krv_result kSceneSetParamBadId = 0xff9bffbb;
inline constexpr krv_result kSceneGetParamNull = 0xff92ffbf;
inline constexpr krv_result kSceneGetParamBadId = 0xff87ffbb;
inline constexpr krv_result kSceneAllocFailed = 0xff4efff0;

class krvCSceneChangeDetect final : public krvIVppAlgoBase, public ns_util::krv_aligned_object {
public:
    static constexpr int32_t kMethodId = 0x80005;
    static constexpr uint32_t kBlockSadThreshold = 320;
    enum param : uint32_t { kReference = 0, kFadeRetest = 1, kSceneChange = 2 };

    // A detector for g_krvCpuFlags; null when its weighted-prediction tool cannot be made.
    static krvCSceneChangeDetect* Create();
    // *result = kSceneNoWeightedPredict when the weighted-prediction tool cannot be made.
    krvCSceneChangeDetect(uint32_t cpu_flags, krv_result* result);
    ~krvCSceneChangeDetect() override;
    krvCSceneChangeDetect(const krvCSceneChangeDetect&) = delete;
    krvCSceneChangeDetect& operator=(const krvCSceneChangeDetect&) = delete;

    // Compares the top-left region-width x region-height luma of `current` with the
    // reference's; `output` is not used. 0, or kSceneAllocFailed (the cut then stands).
    krv_result Process(const ns_util::krvPicture* current, ns_util::krvPicture* output) override;
    // kReference: `value` is the reference picture (not owned, kept alive by the caller);
    // kFadeRetest: `value` points to the int32 switch.
    krv_result SetParam(uint32_t id, void* value) override;
    // kSceneChange: the int32 decision of the last Process (1 a new scene).
    krv_result GetParam(uint32_t id, void* out) override;

    krv_scene_count_fn kernel() const { return count_; }

private:
    krv_scene_count_fn count_;
    int32_t scene_change_ = 0;
    const ns_util::krvPicture* reference_ = nullptr;
    int32_t fade_retest_ = 0;
    krvCWeightedPredict* wp_ = nullptr;
    uint8_t* weighted_ = nullptr;  // the brightness-scaled reference luma, reference stride
    int32_t weighted_size_ = 0;
};

}  // namespace ns_avc
