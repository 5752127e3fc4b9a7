/*
 * Validates a placement record against both pictures, then blends the cut-out straight into the
 * output. The constructor settles the kernels once from the CPU flags; Process turns the placement
 * into plane addresses and calls the kernel for the output's format. The output planes are passed
 * as both background and destination, so the kernels must allow that overlap.
 */
#include "codec/vpp/krv_matting.h"

#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

krvCMatting* krvCMatting::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCMatting(cpu_flags);  // the caller owns it
}

krvCMatting::krvCMatting(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethod), i420_(&krv_mat_blend_i420), nv21_(&krv_mat_blend_nv21) {
    namespace cpu = ns_util::krv_cpu;
    if (cpu_flags & cpu::sse2) i420_ = &krv_mat_blend_i420_sse2;
    if (cpu_flags & cpu::avx2) i420_ = &krv_mat_blend_i420_avx2;
}

krv_result krvCMatting::Process(krvPicture* in, krvPicture* out) {
    // Side data of another kind is no placement: the call has nothing to do.
    if (in->side_info == nullptr || in->side_info_size != kKrvPlacementTag) return 0;
    const krvPlacement& at = *static_cast<const krvPlacement*>(in->side_info);
    const int32_t x = at.x, y = at.y, w = at.width, h = at.height;
    if (in->format != ns_util::VIDEOFMT_xYUV) return rc::mat_input_format;
    // The kernels read width × height samples from the cut-out's planes: it must hold them.
    if (w < 1 || h < 1 || w > in->width || h > in->height) return rc::mat_bad_size;
    // The sums are 64-bit because x + w could overflow 32 bits for a large x and slip past the
    // comparison.
    if (x < 0 || y < 0 || int64_t(x) + w > out->region_width || int64_t(y) + h > out->region_height)
        return rc::mat_outside;
    // Bit 0 of the OR is set if one of the four is odd. Even values keep the halved chroma offsets
    // exact: x = 6, y = 4 starts at chroma column 3 of row 2.
    if ((x | y | w | h) & 1) return rc::mat_odd;
    if (out->format != ns_util::VIDEOFMT_I420 && out->format != ns_util::VIDEOFMT_NV21)
        return rc::mat_output_format;

    const int32_t is = in->stride[0], os = out->stride[0];
    const uint8_t* alpha = in->plane[0];
    // Luma follows all in->height alpha rows, not h of them, as the placement may cover less than
    // the cut-out.
    const uint8_t* fy = alpha + int64_t(in->height) * is;
    uint8_t* oy = out->plane[0] + int64_t(y) * os + x;
    if (out->format == ns_util::VIDEOFMT_I420) {
        const int64_t chroma = int64_t(y / 2) * (os / 2) + x / 2;
        uint8_t* ou = out->plane[1] + chroma;
        uint8_t* ov = out->plane[2] + chroma;
        i420_(alpha, is, fy, in->plane[1], in->plane[2], is, oy, ou, ov, os, oy, ou, ov, os, w, h);
    } else {
        // A pair takes two bytes, so the column offset is x / 2 · 2 = x, which lands on a V
        // because x is even.
        uint8_t* ovu = out->plane[1] + int64_t(y / 2) * os + x;
        nv21_(alpha, is, fy, in->plane[1], in->plane[2], is, oy, ovu, os, oy, ovu, os, w, h);
    }
    return 0;
}

}  // namespace ns_vpp
