// The background extraction's hand-off to the GPU: the wrapper made once, the converted
// input read through mapped memory, the block classification and the key mask by GPU
// method 0, the conversion by method 1, and the fall-back to the CPU on any failure.
#include <algorithm>
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/rhq_platform.h"

namespace ns_vpp {

namespace {

using ns_rhq::rhqParamEntry;
using ns_util::krv_failed;
using ns_rhq::rhqPictureDesc;

constexpr krv_result kNoMappedBlockMap = 0xedb8ffbf;
constexpr krv_result kNoMappedMatte = 0xed4dffbf;
constexpr krv_result kNoMappedPlane = 0xed03ffc0;
constexpr krv_result kNoWrapper = 0xfe27ffbf;

constexpr int32_t kMinWidth = 640;
constexpr int32_t kMinHeight = 360;
constexpr int32_t kPlanarRgb = 13;
constexpr int32_t kHueRowsBytes = 361 * 724;
constexpr int32_t kBackgroundMethod = 0;
constexpr int32_t kConversionMethod = 1;
constexpr int32_t kQueryMapped = 1;
constexpr int32_t kQueryPlanes = 2;

// Clears the record first, so a field not set here reaches the GPU as zero. The format is passed
// apart from the picture because some callers describe a picture as planar RGB whatever its own
// format field says.
void Describe(const krvPicture& picture, int32_t format, rhqPictureDesc* desc) {
    *desc = {};
    for (int k = 0; k < 3; ++k) {
        desc->plane[k] = picture.plane[k];
        desc->plane_size[k] = picture.plane_size[k];
        desc->stride[k] = picture.stride[k];
    }
    desc->width = picture.width;
    desc->height = picture.height;
    desc->region[0] = picture.region_x;
    desc->region[1] = picture.region_y;
    desc->region[2] = picture.region_width;
    desc->region[3] = picture.region_height;
    desc->format = format;
}

}  // namespace

// Flattens the model into eleven floats identified by position alone, so the order of the value
// list must not change. The deviations and the tolerance pass through int16_t, which drops any
// higher bits.
ns_rhq::rhqBgxParamSet krv_bg_gpu_block_record(const krvBgGpuModel& model, const uint16_t* sqrt10) {
    const int32_t lower = int16_t(model.lower_deviation);
    const int32_t upper = int16_t(model.upper_deviation);
    const int32_t tolerance = int16_t(model.chroma_tolerance);
    const int32_t r = model.backdrop[0], g = model.backdrop[1], b = model.backdrop[2];
    // These are rounded quarter-scale opponent channels. A backdrop of (0, 255, 0) gives cb = -64,
    // cg = 128 and cr = -64, so q is 24576, the index into the square root table.
    const int32_t cb = (2 * b - g - r + 2) >> 2, cg = (2 * g - b - r + 2) >> 2, cr = (2 * r - g - b + 2) >> 2;
    const int32_t q = std::min(cb * cb + cg * cg + cr * cr, 65535);
    const int32_t largest = std::clamp(model.largest_channel, 0, 2);
    // The middle channel: the larger of the two others.
    const int32_t a = (largest + 1) % 3, c = (largest + 2) % 3;
    const int32_t middle = model.backdrop[a] >= model.backdrop[c] ? a : c;
    // The gap is 1.25 times the tolerance, rounded and capped at 20: a tolerance of 10 gives 13
    // and one of 16 already gives 20. With backdrop (100, 110, 105) and tolerance 10, the last
    // value becomes 13 + 105 - 110 = 8.
    const int32_t gap = tolerance < 20 ? std::min(20, (5 * tolerance + 2) >> 2) : 20;
    ns_rhq::rhqBgxParamSet record{};
    const int32_t values[11] = {lower,
                                upper,
                                tolerance,
                                tolerance + std::clamp(int32_t(sqrt10[q]), 8, 12),
                                lower - 24,
                                upper + 24,
                                r,
                                g,
                                b,
                                largest,
                                std::clamp(gap + model.backdrop[middle] - model.backdrop[largest], 0, 255)};
    for (int i = 0; i < 11; ++i)
        record.p[i] = float(values[i]);
    return record;
}

// A frame below 640 × 360 withdraws the GPU request itself, so later larger frames are refused too
// until the request is set again. A set mask or a region of interest refuses this call and leaves
// the request standing.
bool krvCBackgroundExtraction::GpuUsable(int32_t width, int32_t height, bool roi) {
    if (platform_ == nullptr || gpu_wrapper_ == nullptr || gpu_request_ == 0) return false;
    if (width < kMinWidth || height < kMinHeight) {
        gpu_request_ = 0;
        return false;
    }
    return !mask_set_ && !roi;
}

// A result of 0 does not prove that a wrapper exists, as it also covers a missing or unready
// platform and a repeated call. A failed background method shows in gpu_request_, while the
// returned code is that of the conversion method.
krv_result krvCBackgroundExtraction::CreateGpuWrapper(const ns_rhq::rhqMethodMakers& makers) {
    if (gpu_wrapper_attempted_ || platform_ == nullptr) return 0;
    // Asked once: a platform that is not ready leaves the object on the CPU for good.
    gpu_wrapper_attempted_ = true;
    if (platform_->IsReady() == 0) return 0;
    krv_result code = kNoWrapper;
    gpu_wrapper_ = ns_rhq::rhqWrapper::Create(dynamic_cast<ns_rhq::rhqPlatformImp*>(platform_), &code, makers);
    if (gpu_wrapper_ == nullptr) return code;
    if (krv_failed(gpu_wrapper_->InitMethod(kBackgroundMethod))) gpu_request_ = 0;
    const krv_result conversion = gpu_wrapper_->InitMethod(kConversionMethod);
    if (krv_failed(conversion)) gpu_request_ = 0;
    // The modes used here run from 0 to 3, so -1 stands for no mode run yet.
    gpu_last_mode_ = -1;
    return conversion;
}

// The entries hold addresses of members, so values written after this call but before SetParam
// still count. It runs again before each background pass because a guided mask pass redirects
// entry 4, and because the buffers and sizes are read afresh.
void krvCBackgroundExtraction::PointGpuRecords() {
    // The matte has 16 spare columns on both sides and 4 spare rows above and below; GpuKeyMask
    // relies on the same layout when it skips the margin.
    gpu_planes_[0] = {buffers_[kPaddedA], 0, nullptr, 2, aligned_width_ + 32, aligned_height_ + 8,
                      aligned_width_ + 32};
    gpu_planes_[1] = {buffers_[kBlockMapB], 0, nullptr, 2, block_columns_, block_rows_, block_columns_};
    gpu_hue_rows_ = {tables_[kHueRows], 0, nullptr, 1, kHueRowsBytes, 1, kHueRowsBytes};
    // SetParam receives a count of leading entries, so the order is part of the contract. The hue
    // rows come last so that a general backdrop can leave them out by passing 6 instead of 7.
    gpu_entries_[0] = {0, &gpu_mode_word_, 0};
    gpu_entries_[1] = {1, &gpu_pictures_[0], 1};
    gpu_entries_[2] = {2, &gpu_pictures_[1], 0};
    gpu_entries_[3] = {3, &gpu_pictures_[2], background_uploaded_ ? 1 : 0};
    gpu_entries_[4] = {4, &gpu_block_record_, 0};
    gpu_entries_[5] = {5, gpu_planes_, 1};
    gpu_entries_[6] = {6, &gpu_hue_rows_, 0};
}

// On success the caller's pointer is redirected to a copy owned by this object, whose planes lie
// in mapped memory. On failure the pointer is untouched, so the caller goes on with its own frame.
// This also fills the picture descriptions that the background passes send, so it has to precede
// them.
void krvCBackgroundExtraction::GpuMapFrame(krvPicture** frame, const krvPicture& output) {
    if (gpu_wrapper_ == nullptr) return;
    // Queried into a local because a failure can come after some planes were already replaced; the
    // member changes on full success alone.
    krvPicture mapped;
    if (krv_failed(GpuQueryPlanes(**frame, &mapped))) {
        gpu_request_ = 0;
        return;
    }
    gpu_mapped_frame_ = mapped;
    // The GPU gets the host planes, so this must read the frame before the pointer is redirected.
    Describe(**frame, kPlanarRgb, &gpu_pictures_[0]);
    Describe(output, output.format, &gpu_pictures_[1]);
    Describe(working_, kPlanarRgb, &gpu_pictures_[2]);
    *frame = &gpu_mapped_frame_;
}

// Runs mode 0 for a general backdrop or mode 1 for a solid one, then copies the block flags back
// for the CPU steps. A failed run or query withdraws the GPU request, whereas the early return for
// missing tables leaves it alone.
krv_result krvCBackgroundExtraction::GpuClassifyBlocks(const krvBgGpuModel& model) {
    if (gpu_wrapper_ == nullptr || !tables_ready_) return kNoWrapper;
    PointGpuRecords();
    const int32_t solid = model.solid ? 1 : 0;
    gpu_mode_word_ = solid;
    gpu_last_mode_ = solid;
    gpu_block_record_ = krv_bg_gpu_block_record(model, sqrt10_);
    krv_result rc = gpu_wrapper_->SetParam(kBackgroundMethod, gpu_entries_, 6 + solid);
    if (!krv_failed(rc)) rc = gpu_wrapper_->RunMethod(kBackgroundMethod);
    if (krv_failed(rc)) {
        gpu_request_ = 0;
        return rc;
    }
    // The replacement stays in GPU memory until it changes.
    background_uploaded_ = true;
    // The host address of the block map serves as the key by which its mapped address is looked
    // up.
    ns_rhq::rhqMappedQuery query{gpu_planes_[1].host, nullptr};
    rhqParamEntry request{0, &query, 0};
    rc = gpu_wrapper_->QueryBuffer(kBackgroundMethod, &request, 0, kQueryMapped, 0);
    // A query can succeed and still give no address; turning that into an error code sends it down
    // the same fall-back path.
    if (!krv_failed(rc) && query.mapped == nullptr) rc = kNoMappedBlockMap;
    if (krv_failed(rc)) {
        gpu_request_ = 0;
        return rc;
    }
    const uint8_t* flags = static_cast<const uint8_t*>(query.mapped);
    int32_t count = 0;
    // The map was described with a row size equal to its width, so there is no row padding and a
    // single index walks it. Summing the flags gives a block count as long as they are 0 or 1.
    for (int32_t i = 0; i < BlockCount(); ++i) {
        blocks_[i].mostlyBackdrop = flags[i];
        count += flags[i];
    }
    backdrop_block_count_ = count;
    return 0;
}

// The order is fixed: classification fills the matte, the CPU extends its edges through mapped
// memory, and then the mask pass reads it. A general backdrop passes null, which selects mode 2.
krv_result krvCBackgroundExtraction::GpuKeyMask(const krvBgGpuModel& model, ns_rhq::rhqBgxKeyRecord* keyOffsets) {
    krv_result rc = GpuClassifyBlocks(model);
    if (krv_failed(rc)) return rc;
    ns_rhq::rhqMappedQuery query{gpu_planes_[0].host, nullptr};
    rhqParamEntry request{0, &query, 0};
    rc = gpu_wrapper_->QueryBuffer(kBackgroundMethod, &request, 0, kQueryMapped, 0);
    if (!krv_failed(rc) && query.mapped == nullptr) rc = kNoMappedMatte;
    if (krv_failed(rc)) {
        gpu_request_ = 0;
        return rc;
    }
    // The mask pass reads a 5 × 5 neighbourhood of every pixel: the matte's margins repeat
    // its edges.
    const int32_t stride = gpu_planes_[0].row_size;
    // The offset skips the 4 margin rows and 16 margin columns: with an aligned width of 1280 the
    // stride is 1312 and the first picture pixel lies at 4 * 1312 + 16 = 5264.
    krvCBackgroundExtraction::ExtendBorders(static_cast<uint8_t*>(query.mapped) + 4 * stride + 16, stride, converted_.region_width,
                  converted_.region_height, 4);
    return GpuKeyMaskPass(model.solid ? keyOffsets : nullptr);
}

krv_result krvCBackgroundExtraction::GpuComposeFrame() {
    const uint8_t* c = BackdropColourForMask();
    const krvBgGpuModel model{solid_backdrop_,
                              general_.smoothedLower,
                              general_.smoothedUpper,
                              general_.smoothedChroma,
                              {c[0], c[1], c[2]},
                              general_.referenceLargest};
    // The record is copied as raw bytes between two types. The assertion catches a change of size
    // but not a reordering of fields, so both layouts must be edited together.
    static_assert(sizeof(gpu_key_record_) == sizeof(model_.kernelParams));
    std::memcpy(&gpu_key_record_, model_.kernelParams, sizeof(gpu_key_record_));
    return GpuKeyMask(model, &gpu_key_record_);
}

krv_result krvCBackgroundExtraction::GpuKeyMaskPass(ns_rhq::rhqBgxKeyRecord* keyOffsets) {
    if (gpu_wrapper_ == nullptr || !tables_ready_) return kNoWrapper;
    PointGpuRecords();
    const bool guided = keyOffsets != nullptr;
    gpu_mode_word_ = guided ? 3 : 2;
    gpu_last_mode_ = gpu_mode_word_;
    // The pointer must stay valid until RunMethod returns; GpuComposeFrame passes a member for
    // this.
    if (guided) gpu_entries_[4].pointer = keyOffsets;  // else the record stays: mode 2 does not read it
    krv_result rc = gpu_wrapper_->SetParam(kBackgroundMethod, gpu_entries_, guided ? 6 : 5);
    if (!krv_failed(rc)) rc = gpu_wrapper_->RunMethod(kBackgroundMethod);
    if (krv_failed(rc)) gpu_request_ = 0;
    return rc;
}

// Uses its own descriptions and entries, so a conversion does not disturb the pictures prepared
// for the background method. The rotation travels as the mode word.
krv_result krvCBackgroundExtraction::GpuConvertPair(const krvPicture& in, const krvPicture& out) {
    if (gpu_wrapper_ == nullptr) return kNoWrapper;
    Describe(in, in.format, &gpu_convert_pictures_[0]);
    Describe(out, kPlanarRgb, &gpu_convert_pictures_[1]);
    gpu_convert_mode_ = rotation_;
    // The first field is the parameter's number, which here differs from its place in the array.
    gpu_convert_entries_[0] = {1, &gpu_convert_pictures_[0], 0};
    gpu_convert_entries_[1] = {2, &gpu_convert_pictures_[1], 1};
    gpu_convert_entries_[2] = {0, &gpu_convert_mode_, 0};
    krv_result rc = gpu_wrapper_->SetParam(kConversionMethod, gpu_convert_entries_, 3);
    if (!krv_failed(rc)) rc = gpu_wrapper_->RunMethod(kConversionMethod);
    if (krv_failed(rc)) gpu_request_ = 0;
    return rc;
}

// Copies the whole picture first so that sizes, strides and region carry over, then replaces the
// plane addresses. It leaves gpu_request_ alone, so reacting to a failure is up to the caller.
krv_result krvCBackgroundExtraction::GpuQueryPlanes(const krvPicture& picture, krvPicture* mapped) {
    if (gpu_wrapper_ == nullptr) return kNoWrapper;
    *mapped = picture;
    ns_rhq::rhqBufferQuery query{};
    for (int k = 0; k < 3; ++k)
        query.host[k] = picture.plane[k];
    rhqParamEntry request{0, &query, 0};
    const krv_result rc = gpu_wrapper_->QueryBuffer(kBackgroundMethod, &request, 0, kQueryPlanes, 0);
    if (krv_failed(rc)) return rc;
    for (int k = 0; k < 3; ++k) {
        if (query.mapped[k] == nullptr) return kNoMappedPlane;
        mapped->plane[k] = query.mapped[k];
    }
    return 0;
}

}  // namespace ns_vpp
