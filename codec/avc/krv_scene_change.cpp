#include "codec/avc/krv_scene_change.h"

#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kTag = 246;

// truncate((float)bx * share * (float)by + 0.5f + 1e-6): the products in single precision,
// only the last addition in double, so that the thresholds match at every grid size.
int32_t block_threshold(int32_t bx, int32_t by, float share) {
    const float blocks = (static_cast<float>(bx) * share) * static_cast<float>(by) + 0.5f;
    return static_cast<int32_t>(static_cast<double>(blocks) + 1e-6);
}

}  // namespace

krvCSceneChangeDetect* krvCSceneChangeDetect::Create() {
    krv_result result = 0;
    auto detector = ns_util::krv_make_unique<krvCSceneChangeDetect>(ns_util::g_krvCpuFlags, &result);
    if (detector != nullptr && result != 0) return nullptr;
    return detector.release();  // the caller owns it
}

krvCSceneChangeDetect::krvCSceneChangeDetect(uint32_t cpu_flags, krv_result* result)
    : count_(krvChooseSceneCountKernel(cpu_flags)) {
    uint32_t error = 0;
    wp_ = krvCWeightedPredict::Create(cpu_flags, &error);
    if (wp_ == nullptr && result != nullptr) *result = kSceneNoWeightedPredict;
}

krvCSceneChangeDetect::~krvCSceneChangeDetect() {
    ns_util::krv_aligned_free(weighted_);
    weighted_size_ = 0;
    delete wp_;
}

krv_result krvCSceneChangeDetect::SetParam(uint32_t id, void* value) {
    if (value == nullptr) return kSceneSetParamNull;
    switch (id) {
        case kReference:
            reference_ = static_cast<const ns_util::krvPicture*>(value);
            return 0;
        case kFadeRetest:
            fade_retest_ = *static_cast<const int32_t*>(value);
            return 0;
        default:
            return kSceneSetParamBadId;
    }
}

krv_result krvCSceneChangeDetect::GetParam(uint32_t id, void* out) {
    if (out == nullptr) return kSceneGetParamNull;
    if (id != kSceneChange) return kSceneGetParamBadId;
    *static_cast<int32_t*>(out) = scene_change_;
    return 0;
}

krv_result krvCSceneChangeDetect::Process(const ns_util::krvPicture* current, ns_util::krvPicture* /*output*/) {
    scene_change_ = 0;
    const int32_t width = current->region_width, height = current->region_height;
    const int32_t bx = width >> 3, by = height >> 3;
    if (bx <= 0 || by <= 0 || reference_ == nullptr || reference_->plane[0] == nullptr) return 0;

    const uint8_t* cur = current->plane[0];
    const int32_t cur_stride = current->stride[0];
    const uint8_t* ref = reference_->plane[0];
    const int32_t ref_stride = reference_->stride[0];
    if (count_(bx, by, cur, cur_stride, ref, ref_stride, kBlockSadThreshold) < block_threshold(bx, by, 0.85f))
        return 0;
    scene_change_ = 1;
    if (fade_retest_ == 0) return 0;

    // A fade changes every block as much as a cut does: compare again with the reference
    // brought to the current brightness (a weight in 1/32 units, rounded).
    const int32_t columns = bx * 8;
    const uint64_t ref_sum = wp_->SumPixels(ref, ref_stride, columns, height);
    if (ref_sum == 0) return 0;
    const uint64_t cur_sum = wp_->SumPixels(cur, cur_stride, columns, height);
    const uint64_t weight = (64 * cur_sum + ref_sum) / (2 * ref_sum);
    if (weight > 127 || weight == 32) return 0;

    const int64_t needed = int64_t(height) * ref_stride;
    if (needed > weighted_size_) {
        ns_util::krv_aligned_free(weighted_);
        weighted_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size_t(needed), 0, kTag));
        weighted_size_ = weighted_ ? int32_t(needed) : 0;
        if (weighted_ == nullptr) return kSceneAllocFailed;
    }
    // The vector scale stores whole aligned rows; a stride off the 16-byte grid takes the
    // plain form, which gives the same samples.
    if ((ref_stride & 15) == 0)
        wp_->ScalePixels(weighted_, ref, ref_stride, columns, height, int(weight));
    else
        krv_wp_scale_generic(weighted_, ref, ref_stride, columns, height, int(weight), 5);
    if (count_(bx, by, cur, cur_stride, weighted_, ref_stride, kBlockSadThreshold) < block_threshold(bx, by, 0.8f))
        scene_change_ = 0;
    return 0;
}

}  // namespace ns_avc
