/*
 * Doubles a planar picture region in one pass on the calling thread: Process fills four difference
 * maps from the source luma, the luma kernel reads them to choose the averaging direction for each
 * new sample, and the chroma planes go through a separate kernel. The constructor picks the
 * kernels once from the CPU flags. The map block persists between pictures and is replaced when
 * its size changes. Each timed picture feeds Watch, whose verdict GetParam reports. Block and
 * counters have no lock, so one instance handles one picture at a time.
 */
#include "codec/vpp/krv_dcc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_dcc_samples.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 16;
constexpr int kTagMaps = 258;

}  // namespace

int32_t krv_dcc_map_size(int32_t w, int32_t h) {
    return ((w + 15) & ~15) * h + 32;
}

// ---- plain members

void krv_dcc_gradient(const uint8_t* src, int32_t ss, uint8_t* anti, uint8_t* diag, uint8_t* vert, uint8_t* horiz,
                      int32_t w, int32_t h) {
    // Entries without a neighbour stay unwritten: the last column of horiz and diag, column 0 of
    // anti, the last row of all but horiz. The range tests of the sample rules keep clear of them.
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s0 = src + int64_t(y) * ss;
        const uint8_t* s1 = s0 + ss;
        const int64_t row = int64_t(y) * w;
        for (int32_t x = 0; x + 1 < w; ++x) horiz[row + x] = uint8_t(std::abs(s0[x] - s0[x + 1]));
        if (y + 1 == h) break;  // the last row has no row below it
        for (int32_t x = 0; x < w; ++x) {
            vert[row + x] = uint8_t(std::abs(s0[x] - s1[x]));
            if (x > 0) anti[row + x] = uint8_t(std::abs(s0[x] - s1[x - 1]));
            if (x + 1 < w) diag[row + x] = uint8_t(std::abs(s0[x] - s1[x + 1]));
        }
    }
}

void krv_dcc_luma(const uint8_t* block, int32_t map_size, const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
                  int32_t w, int32_t h) {
    const dcc::maps m = dcc::MapsOf(block, map_size, w);
    const dcc::source s{src, ss};
    for (int32_t y = 0; y < h; ++y) {
        if (y + 1 < h) {
            uint8_t* d = dst + int64_t(2 * y + 1) * ds;
            for (int32_t x = 0; x + 1 < w; ++x) d[2 * x + 1] = dcc::OddRowOddColumn(s, m, y, x, w, h);
            // The 0 passed for a missing neighbour is never averaged in, because the rule that
            // reads left and right needs 2 <= x <= w - 3.
            for (int32_t x = 0; x < w; ++x)
                d[2 * x] = dcc::OddRowEvenColumn(s, m, y, x, w, h, x > 0 ? d[2 * x - 1] : 0, x + 1 < w ? d[2 * x + 1] : 0);
            d[2 * w - 1] = d[2 * w - 2];
        }
        uint8_t* e = dst + int64_t(2 * y) * ds;
        for (int32_t x = 0; x < w; ++x) e[2 * x] = s(y, x);
        // Needs the odd rows on both sides: the one above comes from the previous pass, the one
        // below from this pass.
        for (int32_t x = 0; x + 1 < w; ++x)
            e[2 * x + 1] = dcc::EvenRowOddColumn(s, m, y, x, w, h, y > 0 ? e[2 * x + 1 - ds] : 0,
                                                 y + 1 < h ? e[2 * x + 1 + ds] : 0);
        e[2 * w - 1] = e[2 * w - 2];
    }
    std::memcpy(dst + int64_t(2 * h - 1) * ds, dst + int64_t(2 * h - 2) * ds, size_t(2 * w));
}

// ---- the algorithm

krvCDCC* krvCDCC::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCDCC(cpu_flags);  // the caller owns it
}

krvCDCC::krvCDCC(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethodId),
      gradient_(&krv_dcc_gradient),
      luma_(&krv_dcc_luma),
      chroma_(krv_bilinear_upsample_2x_for(cpu_flags)) {
    namespace cpu = ns_util::krv_cpu;
    // Later tests override earlier ones. SSE4.1 brings just a luma kernel, so the gradient choice
    // stands.
    if (cpu_flags & cpu::sse2) gradient_ = &krv_dcc_gradient_sse2, luma_ = &krv_dcc_luma_sse2;
    if (cpu_flags & cpu::sse41) luma_ = &krv_dcc_luma_sse41;
    if (cpu_flags & cpu::avx2) gradient_ = &krv_dcc_gradient_avx2, luma_ = &krv_dcc_luma_avx2;

    // Worth using where there are four cores at 2.3 GHz or more with SSE2 (the single-precision
    // clock widened: a measured 2.3 lies below 2.3), or on any Core i7.
    const krv_vpp_cpu_facts& facts = krv_vpp_current_cpu_facts();
    capable_ = (facts.processors >= 4 && double(facts.ghz) >= 2.3 && (cpu_flags & cpu::sse2) != 0) ||
               (facts.has_brand && krv_vpp_brand_contains(facts, "intel") && krv_vpp_brand_contains(facts, "i7"));
    clock_us_ = facts.clock_us;
}

krvCDCC::~krvCDCC() {
    ns_util::krv_aligned_free(block_);
}

krv_result krvCDCC::Process(krvPicture* in, krvPicture* out) {
    const int32_t w = in->region_width, h = in->region_height;
    // The kernels need whole 16-column groups and at least one row pair.
    if (w < 16 || w % 16 != 0 || h < 2 || h % 2 != 0) return rc::dcc_bad_region;

    const int32_t ix = in->region_x, iy = in->region_y, ox = out->region_x, oy = out->region_y;
    const uint8_t* src = in->plane[0] + int64_t(iy) * in->stride[0] + ix;
    uint8_t* dst = out->plane[0] + int64_t(oy) * out->stride[0] + ox;
    const int64_t src_chroma = int64_t(iy / 2) * in->stride[1] + ix / 2;
    const int64_t dst_chroma = int64_t(oy / 2) * out->stride[1] + ox / 2;

    const int32_t size = krv_dcc_map_size(w, h);
    // Shape may change at equal size: 32 x 16 and 16 x 32 both need 544 bytes per map, and the row
    // step is passed as w each time.
    if (size != map_size_) {
        ns_util::krv_aligned_free(block_);
        // Cleared before allocating, so after a failure no stale pointer remains and the next call
        // tries again.
        block_ = nullptr, map_size_ = 0;
        for (uint8_t*& map : maps_) map = nullptr;
        block_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(4 * size_t(size), 0, kTagMaps));
        if (block_ == nullptr) return rc::dcc_no_maps;
        // Same order as MapsOf splits the block: anti, diag, vert, horiz.
        for (int k = 0; k < 4; ++k) maps_[k] = block_ + int64_t(k) * size;
        map_size_ = size;
    }

    const uint64_t start = clock_us_();
    gradient_(src, in->stride[0], maps_[0], maps_[1], maps_[2], maps_[3], w, h);
    luma_(block_, map_size_, src, in->stride[0], dst, out->stride[0], w, h);
    for (int p = 1; p < 3; ++p)
        chroma_(out->plane[p] + dst_chroma, out->stride[1], in->plane[p] + src_chroma, in->stride[1], w / 2, h / 2);
    // The signed difference makes a clock that steps back give a negative time, which counts as
    // fast.
    Watch(double(int64_t(clock_us_() - start)) / 1000.0);
    return 0;
}

void krvCDCC::Watch(double elapsed_ms) {
    if (elapsed_ms > kSlowFrameMs) ++slow_frames_;
    ++frames_;
    // Slow frames among the first hundred count too: at frame 101 the limit is 10, so an eleventh
    // slow one switches the answer to 0 for good. Process keeps working regardless.
    if (frames_ > 100 && slow_frames_ > int32_t(frames_ * kSlowShare)) enabled_ = false;
}

krv_result krvCDCC::GetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::dcc_null_value;
    if (id != 0) return rc::dcc_unknown_param;
    *static_cast<int32_t*>(value) = capable_ && enabled_ ? 1 : 0;
    return 0;
}

}  // namespace ns_vpp
