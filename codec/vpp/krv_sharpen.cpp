/*
 * Sharpens the luma region of one picture into another and carries chroma across where needed.
 * Process first writes a blurred copy of the region to the destination, then the mask pass
 * overwrites it in place while reading the original source again, so the two luma regions must not
 * overlap. Both passes go through kernel pointers chosen once in the constructor.
 */
#include "codec/vpp/krv_sharpen.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_sharpen_row.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 10;

// The sums are taken in 64 bits so that a large origin plus size cannot wrap around and pass the
// test.
bool Inside(const krvPicture& p) {
    return p.region_x >= 0 && p.region_y >= 0 && p.region_width >= 0 && p.region_height >= 0 &&
           int64_t(p.region_x) + p.region_width <= p.width && int64_t(p.region_y) + p.region_height <= p.height;
}

}  // namespace

void krv_sharpen_blur(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r)
        sharpen_row::Blur(dst + int64_t(r) * ds, src + int64_t(r) * ss, ss, 0, w);
}

void krv_sharpen_mask(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h,
                      uint32_t filter) {
    for (int32_t r = 0; r < h; ++r)
        sharpen_row::Mask(dst + int64_t(r) * ds, src + int64_t(r) * ss, 0, w, filter);
}

krvCSharpen* krvCSharpen::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCSharpen(cpu_flags);  // the caller owns it
}

krvCSharpen::krvCSharpen(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethodId), blur_(&krv_sharpen_blur), mask_(&krv_sharpen_mask) {
    namespace cpu = ns_util::krv_cpu;
    // The later test wins, so AVX2 replaces SSE2 when both bits are set.
    if (cpu_flags & cpu::sse2) blur_ = &krv_sharpen_blur_sse2, mask_ = &krv_sharpen_mask_sse2;
    if (cpu_flags & cpu::avx2) blur_ = &krv_sharpen_blur_avx2, mask_ = &krv_sharpen_mask_avx2;
}

krv_result krvCSharpen::GetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::sharpen_null_value;
    if (id != krv_vpp_param::luma_only) return rc::sharpen_unknown_param;
    *static_cast<int32_t*>(value) = 1;
    return 0;
}

krv_result krvCSharpen::Process(krvPicture* in, krvPicture* out) {
    const int32_t w = in->region_width, h = in->region_height;
    // The output region must take the input region as it is, inside both pictures.
    if (w != out->region_width || h != out->region_height || !Inside(*in) || !Inside(*out))
        return rc::sharpen_bad_region;
    // An empty region has to leave here, because the first-row copy below would write a row even
    // for h = 0.
    if (w == 0 || h == 0) return 0;
    const int32_t ss = in->stride[0], ds = out->stride[0];
    const uint8_t* src = in->plane[0] + int64_t(in->region_y) * ss + in->region_x;
    uint8_t* dst = out->plane[0] + int64_t(out->region_y) * ds + out->region_x;
    // Border rows are copied unblurred, so the mask pass sees no difference there and keeps them.
    std::memmove(dst, src, size_t(w));
    if (h >= 3) blur_(dst + ds, ds, src + ss, ss, w, h - 2);
    if (h >= 2) std::memmove(dst + int64_t(h - 1) * ds, src + int64_t(h - 1) * ss, size_t(w));
    // With gain 64 and threshold 3, a sample of 100 blurred to 90 gives d = 10 and becomes 100 +
    // (640 >> 7) = 105.
    mask_(dst, ds, src, ss, w, h, kFilter);

    // Chroma passes through, from the region of one picture to the region of the other.
    const auto copy = [&](int p, int32_t bytes, int32_t x_in, int32_t x_out) {
        const uint8_t* s = in->plane[p] + int64_t(in->region_y / 2) * in->stride[p] + x_in;
        uint8_t* d = out->plane[p] + int64_t(out->region_y / 2) * out->stride[p] + x_out;
        for (int32_t y = 0; y < h / 2; ++y)
            std::memmove(d + int64_t(y) * out->stride[p], s + int64_t(y) * in->stride[p], size_t(bytes));
    };
    if (in->format == ns_util::VIDEOFMT_I420 && in->plane[1] != out->plane[1] && in->plane[2] != out->plane[2]) {
        copy(1, w / 2, in->region_x / 2, out->region_x / 2);
        copy(2, w / 2, in->region_x / 2, out->region_x / 2);
    } else if (in->format == ns_util::VIDEOFMT_NV12 && in->plane[1] != out->plane[1]) {
        // Interleaved chroma takes w bytes per row from an even start, so that pairs stay whole:
        // region_x = 7 starts at byte 6.
        copy(1, w, in->region_x & ~1, out->region_x & ~1);
    }
    return 0;
}

}  // namespace ns_vpp
