/*
 * Scales one picture region into another, working on copies of both records whose plane pointers
 * are moved to the region origins. Format and sizes choose the path: a row copy, the NV12 packing,
 * or scaling in one pass or in bands. A band comes back through Run to ScaleRegion, which tries an
 * exact ratio first and falls back to interpolation. The scratch plane serves the packing path
 * alone and persists between calls, so one instance must not run two conversions at once.
 */
#include "codec/vpp/krv_bilinear.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_failed;

namespace {

constexpr int32_t kMethodId = 3;
constexpr int kScratchTag = 0;

// Fraction bits of source positions per plane class: 0 full-resolution 8-bit planes, 1 I420
// chroma, 2 32-bit pixels, 3 NV12 chroma pairs.
struct plane_class {
    int x_bits;
    int y_bits;
    int32_t bytes;
};
// The index goes with the kernel given to ScalePlane: the bits must equal the fraction bits that
// kernel reads, since they set both the step units and the masks of the start position.
constexpr plane_class kClasses[4] = {{16, 15, 1}, {15, 15, 1}, {15, 15, 4}, {15, 15, 2}};

int32_t Stride(const krvPicture& p, int plane) {
    return p.stride[plane];
}

// The samples of a plane around the region origin that a kernel may read, from the
// picture's size: columns -(region x) .. plane width - 1 - region x, likewise rows.
krv_bilinear_bounds PlaneBounds(const krvPicture& p, int xs, int ys) {
    // A shift can bring a size of 1 down to 0; the maximum keeps the range from being empty. A
    // picture 640 wide with its region at x = 16 gives chroma columns -8 to 311, so samples
    // outside the region but inside the picture still serve as neighbours.
    const int32_t pw = std::max(1, p.width >> xs);
    const int32_t ph = std::max(1, p.height >> ys);
    const int32_t rx = p.region_x >> xs;
    const int32_t ry = p.region_y >> ys;
    return {-rx, pw - 1 - rx, -ry, ph - 1 - ry};
}

bool IsRgb32(int32_t f) {
    return f == ns_util::VIDEOFMT_BGRA || f == ns_util::VIDEOFMT_ARGB || f == ns_util::VIDEOFMT_RGBA ||
           f == ns_util::VIDEOFMT_ABGR;
}

}  // namespace

krvCBilinear* krvCBilinear::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCBilinear(cpu_flags);  // the caller owns it
}

krvCBilinear::krvCBilinear(uint32_t cpu_flags)
    : krvCVppBandedAlgo(kMethodId), kernels_(krv_bilinear_kernels_for(cpu_flags)) {}

krvCBilinear::~krvCBilinear() {
    ns_util::krv_aligned_free(scratch_);
}

krv_result krvCBilinear::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::bilinear_null_value;
    if (TakeThreadMgr(id, value)) return 0;
    return rc::bilinear_unknown_param;
}

krv_result krvCBilinear::Process(krvPicture* in_record, krvPicture* out_record) {
    // The plane pointers are moved below, so the caller's records keep theirs. The band jobs point
    // at these locals, which therefore have to live until the last band is done.
    krvPicture in = *in_record;
    krvPicture out = *out_record;
    if (in.region_width < 1 || in.region_height < 1 || out.region_width < 1 || out.region_height < 1)
        return rc::bilinear_empty_region;
    const bool nv12_to_packed = in.format == ns_util::VIDEOFMT_NV12 && out.format == kKrvFormatXyuv444;
    if (in.format != out.format && !nv12_to_packed) return rc::bilinear_formats_differ;

    layout f{};
    if (IsRgb32(in.format)) {
        f = {false, false, 4, 1, 0, 0};
    } else if (in.format == ns_util::VIDEOFMT_RGB_PLANAR || in.format == ns_util::VIDEOFMT_I444) {
        f = {false, false, 1, 3, 0, 0};
    } else if (in.format == ns_util::VIDEOFMT_I420) {
        f = {true, false, 1, 3, 1, 1};
    } else if (nv12_to_packed) {
        // A chroma row of byte pairs has one byte per pixel across, hence no x shift, but there
        // are half as many rows. A region at x = 16 starts 16 bytes, or 8 pairs, into its row.
        f = {false, true, 1, 2, 0, 1};
    } else if (in.format == kKrvFormatLuma) {
        f = {false, false, 1, 1, 0, 0};
    } else {
        return rc::bilinear_unsupported_format;
    }
    if (nv12_to_packed) {
        const int64_t need = int64_t(out.width) * out.height;
        if (need > scratch_size_) {
            ns_util::krv_aligned_free(scratch_);
            // The size goes to 0 before the allocation, so a failure leaves null and 0 together
            // and the next conversion allocates again.
            scratch_size_ = 0;
            scratch_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size_t(need), 0, kScratchTag));
            // Without the scaled luma the conversion cannot run: nothing is written.
            if (scratch_ == nullptr) return rc::bilinear_no_scratch;
            scratch_size_ = int32_t(need);
        }
    }

    // The copies' planes at their region origins.
    in.plane[0] += int64_t(in.region_y) * Stride(in, 0) + int64_t(in.region_x) * f.bytes_per_pixel;
    out.plane[0] += int64_t(out.region_y) * Stride(out, 0) +
                    int64_t(out.region_x) * (nv12_to_packed ? 4 : f.bytes_per_pixel);
    for (int p = 1; p < 3; ++p) {
        if (in.plane[p] != nullptr)
            in.plane[p] += int64_t(in.region_x >> f.chroma_x_shift) * f.bytes_per_pixel +
                           int64_t(in.region_y >> f.chroma_y_shift) * Stride(in, 1);
        if (out.plane[p] != nullptr && !nv12_to_packed)
            out.plane[p] += int64_t(out.region_x >> f.chroma_x_shift) * f.bytes_per_pixel +
                            int64_t(out.region_y >> f.chroma_y_shift) * Stride(out, 1);
    }

    // Equal sizes need no interpolation, except for NV12 into packed, where the layout changes
    // even at 1:1.
    if (in.region_width == out.region_width && in.region_height == out.region_height && !nv12_to_packed) {
        for (int p = 0; p < f.planes; ++p) {
            const int xs = p == 0 ? 0 : f.chroma_x_shift;
            const int ys = p == 0 ? 0 : f.chroma_y_shift;
            const size_t bytes = size_t(out.region_width >> xs) * size_t(f.bytes_per_pixel);
            for (int32_t row = 0; row < (out.region_height >> ys); ++row)
                std::memcpy(out.plane[p] + int64_t(row) * Stride(out, p),
                            in.plane[p] + int64_t(row) * Stride(in, p), bytes);
        }
        return 0;
    }
    // PackNv12 fills the one scratch plane for the entire output region, so it runs before the
    // banding and not from a band.
    if (nv12_to_packed) return PackNv12(in, out);

    const int32_t count = BandCount(out.region_width, out.region_height);
    if (count > 1) {
        krv_vpp_band bands[kMaxBands];
        krv_vpp_split_bands(out.region_height, count, bands);
        job jobs[kMaxBands];
        void* posts[kMaxBands];
        for (int32_t k = 0; k < count; ++k) {
            jobs[k] = {&in, &out, &f, {0, bands[k].first_row, out.region_width, bands[k].rows}};
            posts[k] = &jobs[k];
        }
        return RunBands(count, posts);
    }
    ScaleRegion(in, out, f, {0, 0, out.region_width, out.region_height});
    return 0;
}

krv_result krvCBilinear::Run(void* job_record) {
    const job& j = *static_cast<const job*>(job_record);
    ScaleRegion(*j.in, *j.out, *j.format, j.region);
    return 0;
}

namespace {

// One plane through the general kernel of its class: output sample (i, j) of the work
// region samples the source at the centre-aligned position (i + 0.5) × ratio − 0.5.
void ScalePlane(krv_bilinear_general_fn kernel, const uint8_t* src, int32_t ss, krv_bilinear_bounds b,
                uint8_t* dst, int32_t ds, const krvCBilinear::work_region& r, int32_t sx, int32_t sy, int c) {
    const plane_class& k = kClasses[c];
    const int64_t x_unit = int64_t(1) << k.x_bits;
    const int64_t y_unit = int64_t(1) << k.y_bits;
    // Halving with 16 bits: the step is 131072 and x0 = (131072 − 65536) / 2 = 32768, midway
    // between columns 0 and 1. Doubling: the step is 32768 and x0 = −16384, which is column −1
    // with fraction 49152, three quarters of the way to column 0.
    const int64_t x0 = int64_t(sx) * r.x + (sx - x_unit) / 2;
    const int64_t y0 = int64_t(sy) * r.y + (sy - y_unit) / 2;
    const int64_t col = x0 >> k.x_bits;  // negative when enlarging from the first column
    const int64_t row = y0 >> k.y_bits;
    // The kernel counts from the shifted source pointer, so the bounds shift with it. In the
    // doubling case an x_min of 0 becomes 1, and the kernel's clamp turns column −1 into column 0.
    b = {b.x_min - int32_t(col), b.x_max - int32_t(col), b.y_min - int32_t(row), b.y_max - int32_t(row)};
    kernel(src + col * k.bytes + row * ss, ss, dst + int64_t(r.x) * k.bytes + int64_t(r.y) * ds, ds, r.width,
           r.rows, int32_t(x0 & (x_unit - 1)), int32_t(y0 & (y_unit - 1)), sx, sy, b);
}

// The steps of a class for the ratio: units × ratio in single precision, truncated.
int32_t Step(int bits, float ratio) {
    // A ratio of 1000 / 300 with 15 bits gives 109226, the remaining .67 being dropped. Callers
    // take the ratio from the whole regions and not from a band, so bands share one step.
    return int32_t(float(int64_t(1) << bits) * ratio);
}

}  // namespace

krv_result krvCBilinear::ScaleRegion(const krvPicture& in, const krvPicture& out, const layout& f,
                                     const work_region& r) {
    // A failure here only means that no exact ratio applies. It is reported before a kernel has
    // written, so the general path starts on untouched output.
    if (!krv_failed(ScaleFixedRatio(in, out, f, r))) return 0;
    const float rx = float(in.region_width) / float(out.region_width);
    const float ry = float(in.region_height) / float(out.region_height);
    if (f.bytes_per_pixel == 4) {
        ScalePlane(kernels_.general[2], in.plane[0], Stride(in, 0), PlaneBounds(in, 0, 0), out.plane[0],
                   Stride(out, 0), r, Step(15, rx), Step(15, ry), 2);
        return 0;
    }
    ScalePlane(kernels_.general[0], in.plane[0], Stride(in, 0), PlaneBounds(in, 0, 0), out.plane[0],
               Stride(out, 0), r, Step(16, rx), Step(15, ry), 0);
    // Halving a band halves its start too: luma rows 0-89 and 90-179 become chroma rows 0-44 and
    // 45-89, which meet because the second band starts on an even row.
    if (f.i420) {
        // The chroma steps come from the luma ratio, not from the chroma sizes.
        const work_region half{r.x / 2, r.y / 2, r.width / 2, r.rows / 2};
        for (int p = 1; p < 3; ++p)
            ScalePlane(kernels_.general[1], in.plane[p], Stride(in, 1), PlaneBounds(in, 1, 1), out.plane[p],
                       Stride(out, 1), half, Step(15, rx), Step(15, ry), 1);
    } else {
        for (int p = 1; p < f.planes; ++p)
            ScalePlane(kernels_.general[0], in.plane[p], Stride(in, 1), PlaneBounds(in, 0, 0), out.plane[p],
                       Stride(out, 1), r, Step(16, rx), Step(15, ry), 0);
    }
    return 0;
}

krv_result krvCBilinear::ScaleFixedRatio(const krvPicture& in, const krvPicture& out, const layout& f,
                                         const work_region& r) {
    if (f.bytes_per_pixel != 1) return rc::bilinear_not_fixed_format;
    struct ratio {
        int n;
        int m;
    };
    // In the order they are tried; index = the kernel slot.
    static constexpr ratio kRatios[kKrvFixedRatios] = {{3, 1}, {4, 1}, {2, 1}, {4, 3},
                                                       {3, 2}, {8, 1}, {5, 1}};
    // Cross products in 64 bits test the ratio without division: 1920 × 1080 to 1280 × 720 fits
    // 3:2, as 1920 × 2 = 1280 × 3 and 1080 × 2 = 720 × 3. Both axes must have the same ratio.
    const int64_t W = in.region_width, H = in.region_height, w = out.region_width, h = out.region_height;
    int slot = -1;
    for (int k = 0; k < kKrvFixedRatios && slot < 0; ++k)
        if (W * kRatios[k].m == w * kRatios[k].n && H * kRatios[k].m == h * kRatios[k].n) slot = k;
    if (slot < 0) return rc::bilinear_no_fixed_ratio;
    const int n = kRatios[slot].n, m = kRatios[slot].m;
    for (int p = 0; p < f.planes; ++p) {
        const int xs = p == 0 ? 0 : f.chroma_x_shift;
        const int ys = p == 0 ? 0 : f.chroma_y_shift;
        // Band edges floored to whole blocks: neighbouring bands meet without gap or overlap.
        const int32_t x0 = (r.x >> xs) - (r.x >> xs) % m;
        // At 4:3, m is 3: a band of rows 0 to 99 stops before row 99, and the next one, starting
        // at row 100, is floored to 99 and takes over the cut block.
        const int32_t y0 = (r.y >> ys) - (r.y >> ys) % m;
        const int32_t x1 = ((r.x + r.width) >> xs) - ((r.x + r.width) >> xs) % m;
        const int32_t y1 = ((r.y + r.rows) >> ys) - ((r.y + r.rows) >> ys) % m;
        const int32_t is = Stride(in, p == 0 ? 0 : 1);
        const int32_t os = Stride(out, p == 0 ? 0 : 1);
        // The start is a multiple of m, so × n / m is exact: output row 99 at 4:3 begins at source
        // row 132.
        kernels_.fixed[slot](in.plane[p] + int64_t(y0) * n / m * is + int64_t(x0) * n / m, is,
                             out.plane[p] + int64_t(y0) * os + x0, os, (x1 - x0) / m, (y1 - y0) / m);
    }
    return 0;
}

krv_result krvCBilinear::PackNv12(const krvPicture& in, const krvPicture& out) {
    const int32_t w = out.region_width, h = out.region_height;
    const float rx = float(in.region_width) / float(w);
    const float ry = float(in.region_height) / float(h);
    // The luma, scaled into the scratch plane with the rows of the output region one after another.
    ScalePlane(kernels_.general[0], in.plane[0], Stride(in, 0), PlaneBounds(in, 0, 0), scratch_, w,
               {0, 0, w, h}, Step(16, rx), Step(15, ry), 0);
    // The chroma pairs at half-sample steps.
    const int32_t psx = int32_t(double(rx) * 0.5 * 32768);
    // Output pixels step through the chroma at half the luma ratio. At 1:1 the step is 16384 of
    // 32768 and the first position −8192, which is pair −1 with fraction 24576, a quarter of a
    // pair before the centre of pair 0.
    const int32_t psy = int32_t(double(ry) * 0.5 * 32768);
    const int32_t x0 = (psx - 0x8000) / 2;
    const int32_t y0 = (psy - 0x8000) / 2;
    const int32_t pairs = std::max(1, in.width / 2), pair_rows = std::max(1, in.height / 2);
    const int32_t rx0 = in.region_x / 2, ry0 = in.region_y / 2;
    const int32_t col = x0 >> 15, row = y0 >> 15;
    const krv_bilinear_bounds b{-rx0 - col, pairs - 1 - rx0 - col, -ry0 - row, pair_rows - 1 - ry0 - row};
    kernels_.pack(in.plane[1] + int64_t(row) * Stride(in, 1) + int64_t(col) * 2, Stride(in, 1), out.plane[0],
                  Stride(out, 0), w, h, x0 & 0x7fff, y0 & 0x7fff, psx, psy, b, scratch_);
    return 0;
}

}  // namespace ns_vpp
