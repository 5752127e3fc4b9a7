/*
 * Enlarges planar 8-bit pictures by bilinear interpolation in steps of a sixteenth, for factors
 * that are whole or multiples of one half, and leaves other size pairs to an owned cubic
 * resampler. Process checks the pictures and stores the choice in `mode_`, which Band later reads
 * to pick its kernels. Before that, it refreshes the tables if the mode has two passes, and
 * PadSource copies the source with an extra column and row unless the sizes are equal. The mode,
 * tables and padded copy belong to the instance, so its calls must not overlap.
 */
#include "codec/vpp/krv_upsample_bilinear.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 25;
constexpr int kTagIntermediate = 1539, kTagXFraction = 1540, kTagYFraction = 1541, kTagXPosition = 1542,
              kTagLumaRows = 1543, kTagChromaRows = 1544, kTagPadded = 2013;

// Plane layouts: 1 I420 (chroma halved), 3 three full-size planes, 4 one plane.
int LayoutOf(int32_t format) {
    switch (format) {
        case ns_util::VIDEOFMT_I420:
            return 1;
        case ns_util::VIDEOFMT_I444:
        case ns_util::VIDEOFMT_RGB_PLANAR:
            return 3;
        case 3328:
            return 4;
        default:
            return 0;
    }
}

// The position j / c cut to sixteenths: the whole part and the fraction.
struct cut {
    int32_t whole;
    int32_t sixteenths;
};
// Output 5 at factor 3 falls at 1.667, giving whole 1 and 10 sixteenths, both cut rather than
// rounded. Output 0 lies exactly on source 0, so the last outputs lie beyond the last source
// sample and need a neighbour after it.
cut Cut(int64_t j, double c) {
    const double p = double(j) / c;
    const int32_t whole = int32_t(p);
    return {whole, int32_t((p - whole) * 16)};
}

}  // namespace

// ---- plain members

void krv_upsample_copy(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int32_t w, int32_t h, int32_t) {
    // The width is held at 0 or more because a negative one would turn into a huge size_t.
    for (int32_t i = 0; i < h; ++i) std::memcpy(d + int64_t(i) * ds, s + int64_t(i) * ss, size_t(std::max(w, 0)));
}

void krv_upsample_fixed(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int32_t w, int32_t h, int32_t r) {
    // A factor of 1 reads no neighbours, so this path works on a source without padding.
    if (r == 1) return krv_upsample_copy(d, ds, s, ss, w, h, r);
    for (int64_t i = 0; i < int64_t(h) * r; ++i) {
        const cut y = Cut(i, r);
        const uint8_t* a0 = s + int64_t(y.whole) * ss;
        const uint8_t* a1 = a0 + ss;
        uint8_t* out = d + i * ds;
        for (int64_t j = 0; j < int64_t(w) * r; ++j) {
            const cut x = Cut(j, r);
            const int32_t fx = x.sixteenths, fy = y.sixteenths, b = x.whole;
            // The four weights add up to 16 × 16 = 256, hence the shift by 8, and the result
            // cannot pass 255. Midway between 100 and 200 on an exact row: 8 × 16 × 200 + 8 × 16 ×
            // 100 = 38400, which gives 150.
            out[j] = uint8_t((fx * (fy * a1[b + 1] + (16 - fy) * a0[b + 1]) + (16 - fx) * (fy * a1[b] + (16 - fy) * a0[b])) >>
                             8);
        }
    }
}

// First pass: leaves sums scaled by 16, at most 4080, for krv_upsample_down to finish. With `k` at
// 1, `c` is twice the factor, so 3 stands for 1.5. The fractions are worked out here, and the
// table argument is ignored.
void krv_upsample_across(int16_t* d, int32_t row, const uint8_t* s, int32_t ss, int32_t w, int32_t h, int32_t c,
                         const int16_t*, int32_t k) {
    const double cc = k == 1 ? c / 2.0 : double(c);
    const int32_t n = int32_t(w * cc);
    for (int32_t i = 0; i < h; ++i) {
        const uint8_t* src = s + int64_t(i) * ss;
        int16_t* out = d + int64_t(i) * row;
        for (int32_t j = 0; j < n; ++j) {
            const cut x = Cut(j, cc);
            out[j] = int16_t((16 - x.sixteenths) * src[x.whole] + x.sixteenths * src[x.whole + 1]);
        }
    }
}

// Second pass: its weights add another factor of 16, so the shift by 8 removes both scalings at
// once. The last output rows read intermediate row `h`, one past those the first pass fills, so
// the caller has to provide it.
void krv_upsample_down(uint8_t* d, int32_t ds, const int16_t* s, int32_t row, int32_t w, int32_t h, int32_t c,
                       const int16_t*, int32_t k) {
    const double cc = k == 1 ? c / 2.0 : double(c);
    const int32_t n = int32_t(h * cc);
    for (int32_t i = 0; i < n; ++i) {
        const cut y = Cut(i, cc);
        const int16_t* a0 = s + int64_t(y.whole) * row;
        const int16_t* a1 = a0 + row;
        uint8_t* out = d + int64_t(i) * ds;
        for (int32_t j = 0; j < w; ++j) out[j] = uint8_t(((16 - y.sixteenths) * a0[j] + y.sixteenths * a1[j]) >> 8);
    }
}

// ---- the algorithm

krvCUpSampleBilinear* krvCUpSampleBilinear::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCUpSampleBilinear(cpu_flags);  // the caller owns it
}

// A failed fallback allocation is not reported here: the pointer stays null and Process returns an
// error for it, even for sizes that would not use the fallback.
krvCUpSampleBilinear::krvCUpSampleBilinear(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethodId),
      fallback_(krvCUpsample::Create(cpu_flags)) {
    krv_upsample_bilinear_kernels(cpu_flags, fixed_, across_, down_);
}

// `plane[0]` is the start of the single block that holds all three padded planes, so freeing it
// frees them all.
krvCUpSampleBilinear::~krvCUpSampleBilinear() {
    FreeTables();
    ns_util::krv_aligned_free(padded_.plane[0]);
}

krv_result krvCUpSampleBilinear::Process(krvPicture* in, krvPicture* out) {
    if (fallback_ == nullptr) return rc::upsampler_no_fallback;
    if (in->plane[0] == nullptr || out->plane[0] == nullptr) return rc::upsampler_null_plane;
    const int32_t iw = in->region_width, ih = in->region_height, ow = out->region_width, oh = out->region_height;
    if (iw < 1 || ih < 1 || ow < 1 || oh < 1) return rc::upsampler_empty_region;
    if (in->format != out->format) return rc::upsampler_formats_differ;
    // The low bit of the combined value is set if any of the four sides is odd. Even sides let
    // chroma be halved exactly; the rule holds for full-size layouts too.
    if ((iw | ih | ow | oh) & 1) return rc::upsampler_odd_region;
    const int layout = LayoutOf(in->format);
    if (layout == 0) return rc::upsampler_unsupported_format;

    // The order matters, as equal factors up to 4 would also pass the whole-multiple test. 640 ×
    // 360 to 1920 × 720 is 3 by 2 and takes two passes; 1280 × 720 to 1920 × 1080 is 1.5 and takes
    // them with the half-step bit; 640 to 800 wide fits neither and falls back. The low bits later
    // index the kernel arrays.
    if (iw > ow || ih > oh)
        mode_ = kModeFallback;
    else if (ow == iw && oh == ih)
        mode_ = kModeFixed;
    else if (ow == 2 * iw && oh == 2 * ih)
        mode_ = kModeFixed | 1;
    else if (ow == 3 * iw && oh == 3 * ih)
        mode_ = kModeFixed | 2;
    else if (ow == 4 * iw && oh == 4 * ih)
        mode_ = kModeFixed | 3;
    else if (ow % iw == 0 && oh % ih == 0)
        mode_ = kModeTwoPass;
    else if ((2 * ow) % iw == 0 && (2 * oh) % ih == 0)
        mode_ = kModeTwoPass | 1;
    else
        mode_ = kModeFallback;

    if (mode_ & kModeTwoPass) {
        const double rx = double(ow) / iw, ry = double(oh) / ih;
        // Tables grow when either output side exceeds them, and must then be filled before use.
        // Smaller outputs reuse them, as entry i depends on the factor and not on the output size.
        if (ow > table_w_ || oh > table_h_) {
            if (const krv_result made = AllocateTables(ow, oh); ns_util::krv_failed(made)) return made;
            if (const krv_result filled = FillTables(in->stride[0], in->stride[1], rx, ry); ns_util::krv_failed(filled))
                return filled;
        }
        // After the fill above the factors already match, so this refills just when existing
        // tables were made for another factor.
        if (rx != table_rx_ || ry != table_ry_)
            if (const krv_result filled = FillTables(in->stride[0], in->stride[1], rx, ry); ns_util::krv_failed(filled))
                return filled;
    }
    // The fallback gets the caller's records as they are, because it applies the region origins
    // itself.
    if (mode_ == kModeFallback) return fallback_->Process(in, out);

    // Both records at their region origins; both chroma origins by the second stride.
    const int s = layout == 3 ? 0 : 1;
    // Copies the record, not the pixels, and moves the plane pointers to the region. The origin is
    // then zeroed so that nobody adds it twice.
    const auto at_origin = [s](const krvPicture& p) {
        krvPicture c = p;
        c.plane[0] += int64_t(p.region_y) * p.stride[0] + p.region_x;
        for (int k = 1; k < 3; ++k)
            if (c.plane[k] != nullptr) c.plane[k] += int64_t(p.region_y >> s) * p.stride[1] + (p.region_x >> s);
        c.region_x = c.region_y = 0;
        return c;
    };
    const krvPicture source = at_origin(*in), target = at_origin(*out);
    // Equal sizes need no neighbouring samples, so the source is used directly and the padding
    // copy is saved.
    if (mode_ == kModeFixed) return Band(source, target, layout);
    if (const krv_result padded = PadSource(source, layout); ns_util::krv_failed(padded)) return padded;
    return Band(padded_, target, layout);
}

// The kernels read one column right of and one row below the region: the padded source
// repeats the last column and the last row of every plane once.
krv_result krvCUpSampleBilinear::PadSource(const krvPicture& in, int layout) {
    const int32_t w = in.region_width, h = in.region_height, a = layout == 3 ? 1 : 2;
    // Room for one plane with its extra column and row. For 640 × 360 that is 642 × 362 = 232404
    // bytes; a halved chroma stride is 642 / 2 = 321, exactly 320 samples and the repeated one.
    const int32_t size = (w + 2) * (h + 2);
    // `plane_size[0]` holds the capacity per plane, and the block only grows. The record is
    // cleared before the new allocation, so a failure leaves a capacity of 0 and the next call
    // tries again.
    if (size > padded_.plane_size[0]) {
        ns_util::krv_aligned_free(padded_.plane[0]);
        padded_ = {};
        uint8_t* block = ns_util::krv_aligned_array<uint8_t>(3 * int64_t(size), kTagPadded);
        if (block == nullptr) return rc::upsampler_no_padded_source;
        padded_.plane[0] = block;
        padded_.plane[1] = block + size;
        padded_.plane[2] = block + 2 * int64_t(size);
        padded_.plane_size[0] = size;
    }
    padded_.width = w + 2, padded_.height = h + 2;
    padded_.region_x = padded_.region_y = 0, padded_.region_width = w, padded_.region_height = h;
    padded_.stride[0] = w + 2, padded_.stride[1] = padded_.stride[2] = (w + 2) / a;
    padded_.format = in.format;
    const auto pad = [](uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int32_t cols, int32_t rows) {
        for (int32_t r = 0; r < rows; ++r) {
            std::memcpy(d + int64_t(r) * ds, s + int64_t(r) * ss, size_t(cols));
            d[int64_t(r) * ds + cols] = d[int64_t(r) * ds + cols - 1];
        }
        // Copied after the columns were extended and one byte wider, so that the bottom right
        // corner is filled as well.
        std::memcpy(d + int64_t(rows) * ds, d + int64_t(rows - 1) * ds, size_t(cols) + 1);
    };
    pad(padded_.plane[0], padded_.stride[0], in.plane[0], in.stride[0], w, h);
    if (layout != 4) {
        pad(padded_.plane[1], padded_.stride[1], in.plane[1], in.stride[1], w / a, h / a);
        pad(padded_.plane[2], padded_.stride[2], in.plane[2], in.stride[2], w / a, h / a);
    }
    return 0;
}

// The whole output region as one band.
krv_result krvCUpSampleBilinear::Band(const krvPicture& src, const krvPicture& dst, int layout) {
    const int s = layout == 3 ? 0 : 1;
    const int planes = layout == 4 ? 1 : 3;
    const int32_t w = src.region_width, h = src.region_height, bw = dst.region_width;
    if (mode_ & kModeFixed) {
        // One factor serves both directions, since the fixed modes are chosen only when the two
        // are equal.
        const int32_t r = int32_t(double(dst.region_width) / w);
        const krv_upsample_fixed_fn kernel = fixed_[mode_ & 0xff];
        kernel(dst.plane[0], dst.stride[0], src.plane[0], src.stride[0], w, h, r);
        for (int p = 1; p < planes; ++p)
            kernel(dst.plane[p], dst.stride[p], src.plane[p], src.stride[p], w >> s, h >> s, r);
        return 0;
    }
    const int32_t k = int32_t(mode_ & 0xff);
    double rx = double(dst.region_width) / w, ry = double(dst.region_height) / h;
    // Half steps are passed doubled so that they stay whole numbers: 1.5 becomes 3, and the
    // kernels for `k` = 1 take it as halves.
    if (k == 1) rx *= 2, ry *= 2;
    const int32_t cx = int32_t(rx), cy = int32_t(ry);
    // Each plane has its own section of the intermediate. The two spare rows leave space for the
    // repeated row below; an output of 1920 × 1080 takes 1920 × 1082 = 2077440 samples per plane.
    const int64_t plane_samples = int64_t(dst.region_width) * (dst.region_height + 2);
    for (int p = 0; p < planes; ++p) {
        const int sh = p == 0 ? 0 : s;
        const int32_t row = bw >> sh, pw = w >> sh, ph = h >> sh;
        int16_t* mid = intermediate_ + p * plane_samples;
        across_[k](mid, row, src.plane[p], src.stride[p], pw, ph, cx, x_fraction_, k);
        // The first pass fills `ph` rows, but the second also reads the one after them, so the
        // last row is repeated. This has to happen between the two passes.
        if (row != 0) std::memcpy(mid + int64_t(ph) * row, mid + int64_t(ph - 1) * row, sizeof(int16_t) * row);
        down_[k](dst.plane[p], dst.stride[p], mid, row, row, ph, cy, y_fraction_, k);
    }
    return 0;
}

// The old blocks go first, so contents are lost and FillTables has to follow. On a partial failure
// everything is freed and the recorded size stays 0, which makes the next two-pass call allocate
// again.
krv_result krvCUpSampleBilinear::AllocateTables(int32_t w, int32_t h) {
    FreeTables();
    intermediate_ = ns_util::krv_aligned_array<int16_t>(int64_t(w) * (h + 2) * 3, kTagIntermediate);
    x_fraction_ = ns_util::krv_aligned_array<int16_t>(w, kTagXFraction);
    y_fraction_ = ns_util::krv_aligned_array<int16_t>(h, kTagYFraction);
    x_position_ = ns_util::krv_aligned_array<int32_t>(w, kTagXPosition);
    luma_row_ = ns_util::krv_aligned_array<int32_t>(h, kTagLumaRows);
    chroma_row_ = ns_util::krv_aligned_array<int32_t>(h, kTagChromaRows);
    if (intermediate_ == nullptr || x_fraction_ == nullptr || y_fraction_ == nullptr || x_position_ == nullptr ||
        luma_row_ == nullptr || chroma_row_ == nullptr) {
        FreeTables();
        return rc::upsampler_no_tables;
    }
    table_w_ = w, table_h_ = h;
    return 0;
}

// At a factor of 1.5 the first four outputs get the whole parts 0, 0, 1, 2 and the sixteenths 0,
// 10, 5, 0. The full allocated length is filled, not just the current output's part.
krv_result krvCUpSampleBilinear::FillTables(int32_t luma_stride, int32_t chroma_stride, double rx, double ry) {
    if (x_fraction_ == nullptr || y_fraction_ == nullptr || x_position_ == nullptr || luma_row_ == nullptr ||
        chroma_row_ == nullptr)
        return rc::upsampler_tables_missing;
    for (int32_t i = 0; i < table_w_; ++i) {
        const cut x = Cut(i, rx);
        x_position_[i] = x.whole;
        x_fraction_[i] = int16_t(x.sixteenths);
    }
    for (int32_t j = 0; j < table_h_; ++j) {
        const cut y = Cut(j, ry);
        y_fraction_[j] = int16_t(y.sixteenths);
        luma_row_[j] = y.whole * luma_stride;
        chroma_row_[j] = y.whole * chroma_stride;
    }
    // Process compares these exactly; that works because the same pair of sizes gives the same
    // quotient.
    table_rx_ = rx, table_ry_ = ry;
    return 0;
}

void krvCUpSampleBilinear::FreeTables() {
    for (void* block : {static_cast<void*>(intermediate_), static_cast<void*>(x_fraction_),
                        static_cast<void*>(y_fraction_), static_cast<void*>(x_position_), static_cast<void*>(luma_row_),
                        static_cast<void*>(chroma_row_)})
        ns_util::krv_aligned_free(block);
    intermediate_ = nullptr, x_fraction_ = y_fraction_ = nullptr;
    x_position_ = luma_row_ = chroma_row_ = nullptr;
    // Zero sizes make the next two-pass call allocate. The stored factors can stay, since an
    // allocation is followed by a fill in any case.
    table_w_ = table_h_ = 0;
}

}  // namespace ns_vpp
