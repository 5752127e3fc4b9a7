// What a frame needs before the extraction's own stages run: the helper objects, the
// replacement background fitted to the frame, and the input in the converted input frame.
//
// The replacement is staged only when it changed (a new picture, rotation, fill colour or
// frame size) or, with a crop rectangle, when the rectangle moved. A source region of the
// frame's size is staged as a record that points into the source; any other size is scaled
// into the object's replacement buffer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_rotate.h"
#include "codec/vpp/krv_upsample_bilinear.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_failed;

krvBgRect krv_fit_aspect_rect(int32_t w, int32_t h, int32_t target_w, int32_t target_h) {
    const double own = double(w) / h, target = double(target_w) / target_h;
    krvBgRect r{0, 0, w, h};
    if (std::abs(own - target) >= 0.01) {
        if (own > target) {
            const int32_t fitted = int32_t(h * target);
            r = {(w - fitted) >> 1, 0, fitted, h};
        } else {
            const int32_t fitted = int32_t(w / target);
            r = {0, (h - fitted) >> 1, w, fitted};
        }
    }
    r.x &= ~1;
    r.y &= ~1;
    r.width &= ~1;
    r.height &= ~1;
    return r;
}

// ---- helpers

namespace {

template <class T>
krv_result MakeOnce(krv_aligned_unique<T>* helper, uint32_t cpu_flags, krv_result failure) {
    if (*helper == nullptr) *helper = krv_aligned_make<T>(cpu_flags);
    return *helper == nullptr ? failure : 0;
}

}  // namespace

krv_result krvCBackgroundExtraction::EnsureHelpers() {
    // The wrapper's failure (or method 1's) is the call's result once the helpers exist.
    const krv_result gpu = CreateGpuWrapper();
    krv_result result = MakeOnce(&converter_, cpu_flags_, rc::bgx_no_converter);
    if (!krv_failed(result)) result = MakeOnce(&rotator_, cpu_flags_, rc::bgx_no_rotator);
    if (!krv_failed(result)) result = MakeOnce(&scaler_, cpu_flags_, rc::bgx_no_scaler);
    if (!krv_failed(result)) result = MakeOnce(&upsampler_, cpu_flags_, rc::bgx_no_upsampler);
    return krv_failed(result) ? result : gpu;
}

// ---- the replacement

void krvCBackgroundExtraction::SetCropRectangle(const krvBgRect* rect) {
    crop_set_ = rect != nullptr;
    if (rect != nullptr) crop_ = *rect;
}

void krvCBackgroundExtraction::SetFrameRegionOfInterest(const krvBgRect* rect) {
    frame_roi_ = rect != nullptr;
    if (rect != nullptr) roi_ = *rect;
}

krv_result krvCBackgroundExtraction::StageBackgroundPicture() {
    if (mask_set_) {
        // With a mask picture the replacement is the fill colour.
        if (!background_changed_) return 0;
        const int64_t luma = int64_t(aligned_width_) * aligned_height_;
        std::memset(replacement_.plane[0], fill_yuv_[0], size_t(luma));
        std::memset(replacement_.plane[1], fill_yuv_[1], size_t(luma / 4));
        std::memset(replacement_.plane[2], fill_yuv_[2], size_t(luma / 4));
        staged_ = replacement_;
        staged_.region_width = working_.region_width;
        staged_.region_height = working_.region_height;
        background_changed_ = false;
        return 0;
    }
    if (crop_set_) {
        if (!krv_rect_differs(crop_, previous_crop_) && !background_changed_) return 0;
        previous_crop_ = crop_;
        if (background_.plane[0] == nullptr) return 0;
        const krv_result result = StageFrom(background_, crop_);
        if (krv_failed(result)) return result;
        background_changed_ = false;
        return 0;
    }
    if (!background_changed_ || background_.plane[0] == nullptr) return 0;
    const krv_result result =
        rotation_ != 0
            ? StageRotated()
            : StageFrom(background_, krv_fit_aspect_rect(background_.region_width, background_.region_height,
                                                         working_.region_width, working_.region_height));
    if (krv_failed(result)) return result;
    staged_changed_ = true;
    background_changed_ = false;
    return 0;
}

// The rectangle of `source` (relative to its region) as the staged replacement: the record
// itself when the rectangle has the frame's size, else scaled into the replacement buffer.
krv_result krvCBackgroundExtraction::StageFrom(const krvPicture& source, const krvBgRect& rect) {
    krvPicture from = source;
    from.region_x = source.region_x + rect.x;
    from.region_y = source.region_y + rect.y;
    from.region_width = rect.width;
    from.region_height = rect.height;
    if (rect.width == working_.region_width && rect.height == working_.region_height) {
        staged_ = from;
        return 0;
    }
    if (scaler_ == nullptr) return rc::bgx_no_scaler;
    if (upsampler_ == nullptr) return rc::bgx_no_upsampler;
    krvPicture to = replacement_;
    to.region_width = working_.region_width;
    to.region_height = working_.region_height;
    const bool enlarges = from.region_width < to.region_width || from.region_height < to.region_height;
    const krv_result result = enlarges ? upsampler_->Process(&from, &to) : scaler_->Process(&from, &to);
    if (krv_failed(result)) return result;
    staged_ = to;
    return 0;
}

// The replacement turned into the rotation buffer, then fitted and staged from there. The
// rotator takes whole 16 × 16 blocks: the region rounded up to them is turned, which moves
// the region away from the origin by the rows and columns added.
krv_result krvCBackgroundExtraction::StageRotated() {
    if (rotator_ == nullptr) return rc::bgx_no_rotator;
    const int32_t w = (background_.region_width + 15) & ~15, h = (background_.region_height + 15) & ~15;
    const int64_t bytes = int64_t(w + 16) * (h + 16) * 3 / 2;
    if (bytes != rotation_buffer_size_) {
        ns_util::krv_aligned_free(rotation_buffer_);
        rotation_buffer_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(bytes), 0, 0));
        rotation_buffer_size_ = rotation_buffer_ != nullptr ? bytes : 0;
        if (rotation_buffer_ == nullptr) return rc::bgx_no_rotation_buffer;
    }
    const bool quarter = rotation_ != 2;
    krvPicture turned;
    if (quarter)
        krv_bg_describe_i420(&turned, rotation_buffer_, h, w, h + 16, w + 16);
    else
        krv_bg_describe_i420(&turned, rotation_buffer_, w, h, w + 16, h + 16);
    turned.region_width = quarter ? background_.region_height : background_.region_width;
    turned.region_height = quarter ? background_.region_width : background_.region_height;

    krvPicture source = background_;
    source.width = w;
    source.height = h;
    int32_t mode = rotation_;
    krv_result result = rotator_->SetParam(0, &mode);
    if (!krv_failed(result)) result = rotator_->Process(&source, &turned);
    if (krv_failed(result)) return result;

    krvBgRect rect = krv_fit_aspect_rect(turned.region_width, turned.region_height, working_.region_width,
                                         working_.region_height);
    if (rotation_ == 1) rect.x += h - background_.region_height;
    if (rotation_ == 2) {
        rect.x += w - background_.region_width;
        rect.y += h - background_.region_height;
    }
    if (rotation_ == 3) rect.y += w - background_.region_width;
    return StageFrom(turned, rect);
}

// ---- the input

krv_result krvCBackgroundExtraction::ConvertInput(krvPicture** converted, krvPicture** second, krvPicture* in,
                                                  krvPicture* out) {
    if (converter_ == nullptr) return rc::bgx_no_converter;
    // A failing GPU conversion has switched the request off: the CPU converts this frame.
    gpu_in_use_ = GpuUsable(in->region_width, in->region_height, frame_roi_) &&
                  !krv_failed(GpuConvertPair(*in, converted_));
    if (!gpu_in_use_) {
        const krv_result result = converter_->Process(in, &converted_);
        if (krv_failed(result)) return result;
    }
    *converted = &converted_;
    *second = &second_;
    current_in_ = in;
    current_out_ = out;
    if (gpu_in_use_) {
        // The GPU reads the replacement from the working picture, converted when it changed;
        // a changed one goes up again, whatever the GPU holds of the last.
        if (staged_changed_) {
            const krv_result result = converter_->Process(&staged_, &working_);
            if (krv_failed(result)) return result;
            staged_changed_ = false;
            background_uploaded_ = false;
        }
        GpuMapFrame(converted, *out);
        if (*converted == &converted_) {
            // Not readable through the GPU's buffer: the CPU converts the frame after all.
            gpu_in_use_ = false;
            const krv_result result = converter_->Process(in, &converted_);
            if (krv_failed(result)) return result;
        } else {
            // The stages on the CPU read the host planes, which the GPU leaves as they were.
            CopyConverted(**converted, in->region_width, in->region_height);
            PadConverted(**converted, in->region_width, in->region_height);
        }
    }
    PadConverted(converted_, in->region_width, in->region_height);
    return 0;
}

void krvCBackgroundExtraction::CopyConverted(const krvPicture& mapped, int32_t width, int32_t height) {
    for (int32_t k = 0; k < 3; ++k) {
        if (mapped.plane[k] == converted_.plane[k]) continue;  // the buffer is the host's own memory
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(converted_.plane[k] + int64_t(y) * converted_.stride[k],
                        mapped.plane[k] + int64_t(y) * mapped.stride[k], size_t(width));
    }
}

// Each row of the region repeats its last pixel up to the aligned width, then the last row
// repeats down to the aligned height, so that whole blocks read the picture's own edge.
void krvCBackgroundExtraction::PadConverted(const krvPicture& frame, int32_t width, int32_t height) {
    for (int32_t k = 0; k < 3; ++k) {
        uint8_t* plane = frame.plane[k];
        const int32_t stride = frame.stride[k];
        for (int32_t y = 0; y < height; ++y) {
            uint8_t* row = plane + int64_t(y) * stride;
            std::memset(row + width, row[width - 1], size_t(aligned_width_ - width));
        }
        const uint8_t* last = plane + int64_t(height - 1) * stride;
        for (int32_t y = height; y < aligned_height_; ++y)
            std::memcpy(plane + int64_t(y) * stride, last, size_t(aligned_width_));
    }
}

}  // namespace ns_vpp
