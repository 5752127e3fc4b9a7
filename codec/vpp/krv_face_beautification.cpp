/*
 * Smooths the luma of a picture region and copies its chroma, in one of two modes picked by the
 * strength. The default mode halves the luma and runs two banded passes, rows and then columns;
 * the second reads what all bands of the first wrote, so the first must be complete. The strength
 * mode runs on the calling thread: it measures a quarter-size picture, averages the measures over
 * recent pictures and derives its filter settings from them. Planes, strips and averages live in
 * the object and carry over between pictures, so two Process calls on one object must not overlap.
 */
#include "codec/vpp/krv_face_beautification.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_failed;

namespace {

// A strength of 0 is accepted but stored as 0.01, which is above kStrengthOn, so any successful
// setting of the strength selects the strength mode.
constexpr double kStrengthFloor = 0.01;
constexpr double kStrengthOn = 1e-6;

// Carves sub-planes out of one block, each on a 32-byte boundary; with a null base it only
// counts the bytes.
class carver {
public:
    explicit carver(uint8_t* base) : base_(base) {}
    template <class T>
    T* take(int64_t count) {
        T* p = base_ != nullptr ? reinterpret_cast<T*>(base_ + used_) : nullptr;
        // Rounds each plane up to a multiple of 32 bytes: 20 uint16_t take 40 bytes and advance by
        // 64. The boundaries hold only if the base is itself aligned to 32. The count grows the
        // same way with a null base, so a dry run gives the exact size needed.
        used_ += (size_t(count) * sizeof(T) + 31) & ~size_t(31);
        return p;
    }
    size_t used() const { return used_; }

private:
    uint8_t* base_;
    size_t used_ = 0;
};

uint8_t* LumaAt(const krvPicture& p) {
    return p.plane[0] + int64_t(p.region_y) * p.stride[0] + p.region_x;
}

// Goes row by row because the two strides may differ; bytes beyond w in a destination row stay as
// they were.
void CopyRows(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) std::memcpy(dst + int64_t(y) * ds, src + int64_t(y) * ss, size_t(w));
}

// The chroma planes: full size for an I444 output, else halved, at each picture's own region.
void CopyChroma(const krvPicture& in, krvPicture* out) {
    // The output's format sets the divisor for both pictures, so the input must have the same
    // chroma layout.
    const bool full = out->format == ns_util::VIDEOFMT_I444;
    const int32_t div = full ? 1 : 2;
    const int32_t w = out->region_width / div, h = out->region_height / div;
    for (int plane = 1; plane <= 2; ++plane) {
        const uint8_t* src =
            in.plane[plane] + int64_t(in.region_y / div) * in.stride[plane] + in.region_x / div;
        uint8_t* dst = out->plane[plane] + int64_t(out->region_y / div) * out->stride[plane] + out->region_x / div;
        CopyRows(dst, out->stride[plane], src, in.stride[plane], w, h);
    }
}

}  // namespace

// Derives the sweep coefficients from the half sizes and the blend table from the full width. The
// exponential nears 1 as the picture grows. For width 640 the half is 320, r = int(16 · 0.8017 +
// 0.5) = 13, and the pair is 1664 and 130. Since r never exceeds 16, both values fit 16 bits.
krvFbCoefs krv_fb_coefficients(int32_t width, int32_t height) {
    const auto pair_of = [](int32_t half) {
        const int32_t r = int32_t(16.0 * std::exp(-std::sqrt(2.0) / (0.02 * half)) + 0.5);
        return std::pair<int16_t, int16_t>(int16_t(128 * r), int16_t(10 * r));
    };
    krvFbCoefs c{};
    std::tie(c.a_h, c.b_h) = pair_of(width / 2);
    std::tie(c.a_v, c.b_v) = pair_of(height / 2);
    const double g = std::exp(-std::sqrt(2.0) / (0.02 * width));
    const auto base = [g](double f) { return int16_t(int32_t(4096.0 * f * g + 0.5)); };
    // The slopes are rounded to a small integer before scaling, so they move in steps. At width
    // 640, g is about 0.8954 and the three steps are 7, 4 and 6, giving slopes of 112, 12 and 42.
    const auto step = [g](double f) { return int32_t(8.0 * f * g + 0.5); };
    const int16_t bases[3] = {int16_t(512 * step(1.0)), base(0.6), base(0.825)};
    const int16_t slopes[3] = {int16_t(16 * step(1.0)), int16_t(3 * step(0.6)), int16_t(7 * step(0.825))};
    // The tables have four entries but three distinct values; the last value fills entries 2 and
    // 3.
    for (int i = 0; i < 4; ++i) {
        c.table.base[i] = bases[std::min(i, 2)];
        c.table.slope[i] = slopes[std::min(i, 2)];
    }
    return c;
}

// Fills 65536 bytes with rounded square roots in one pass, as r only ever moves up. At i = 6 the
// distances to 4 and 9 are 2 and 3, so r stays 2; at i = 7 they are 3 and 2, so it becomes 3. The
// cap at 255 matters at the top end, where the nearest root would be 256 and not fit a byte.
void krv_fb_fill_sqrt_table(uint8_t* table) {
    int32_t r = 0;
    for (int32_t i = 0; i < 65536; ++i) {
        // Move on while the next square is strictly nearer (a tie stays with the lower).
        while (r < 255 && (r + 1) * (r + 1) - i < i - r * r) ++r;
        table[i] = uint8_t(r);
    }
}

// ---- the object

void krvCFaceBeautification::aligned_free::operator()(void* p) const {
    ns_util::krv_aligned_free(p);
}

krvCFaceBeautification* krvCFaceBeautification::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCFaceBeautification(cpu_flags);  // the caller owns it
}

// The kernels are picked once here; the flags are kept as well because the face detector is
// created later, on first need.
krvCFaceBeautification::krvCFaceBeautification(uint32_t cpu_flags)
    : krvCVppBandedAlgo(kMethodId), kernels_(krv_fb_kernels_for(cpu_flags)), cpu_flags_(cpu_flags) {}

krvCFaceBeautification::~krvCFaceBeautification() = default;

krv_result krvCFaceBeautification::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::fb_null_value;
    if (TakeThreadMgr(id, value)) return 0;
    if (id != kParamStrength) return rc::fb_unknown_param;
    const double s = *static_cast<const double*>(value);
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(s >= 0.0 && s <= 1.0)) return rc::fb_strength_range;
    strength_ = std::max(s, kStrengthFloor);
    return 0;
}

krv_result krvCFaceBeautification::Process(krvPicture* in, krvPicture* out) {
    if (strength_ > kStrengthOn) return ProcessStrength(in, out);
    return ProcessDefault(in, out);
}

// ---- default mode

krv_result krvCFaceBeautification::ProcessDefault(krvPicture* in, krvPicture* out) {
    const int32_t w = in->region_width, h = in->region_height;
    if (w != out->region_width || h != out->region_height) return rc::fb_sizes_differ;
    if (w < kMinSide || h < kMinSide) return rc::fb_too_small;
    if (w % 4 != 0 || h % 4 != 0) return rc::fb_not_multiple_of_4;
    workers_ = BandCount(w, h);
    // The buffers come first, so a failed allocation returns before any band has run.
    krv_result error = DefaultBuffers(w, h, workers_);
    if (krv_failed(error)) return error;
    // The coefficients depend on the size alone, so pictures of one size share them; coef_updates_
    // counts the recalculations.
    if (w != coef_width_ || h != coef_height_) {
        coefs_ = krv_fb_coefficients(w, h);
        coef_width_ = w, coef_height_ = h;
        ++coef_updates_;
    }
    krvFbJob jobs[kMaxBands];
    void* job_list[kMaxBands];
    // Splits the rows or columns in half-size units, so every band starts and ends on an even
    // full-size line. For h = 364 and 4 workers there are 182 halves, 45 to a band: the bands end
    // at 90, 180, 270 and 364, the last taking the remainder. The job records are locals, so
    // RunBands must not return while a band still uses them.
    const auto hand_out = [&](int32_t rows) {
        const int32_t halves = (rows ? h : w) / 2;
        const int32_t each = std::max(1, halves / workers_);
        for (int32_t i = 0; i < workers_; ++i) {
            const int32_t last = i + 1 == workers_ ? halves : (i + 1) * each;
            jobs[i] = {w, h, 2 * i * each, 2 * last, LumaAt(*in), in->stride[0], LumaAt(*out), out->stride[0], rows, i};
            job_list[i] = &jobs[i];
        }
        return RunBands(workers_, job_list);
    };
    error = hand_out(1);
    if (krv_failed(error)) return error;
    // Starts only after every row band is done, because each column reads half_ and across_ over
    // the full height.
    error = hand_out(0);
    if (krv_failed(error)) return error;
    CopyChroma(*in, out);
    return 0;
}

krv_result krvCFaceBeautification::DefaultBuffers(int32_t w, int32_t h, int32_t bands) {
    const int32_t w2 = w / 2, h2 = h / 2;
    // Must match the split that hand_out makes for columns, since job i works in strips_[i].
    const int32_t each = std::max(1, w2 / bands);
    // One function both measures and assigns, so size and layout cannot drift apart. A run with a
    // null base leaves all the plane pointers null until the next run with a real one.
    const auto lay_out = [&](uint8_t* base) {
        carver c(base);
        half_ = c.take<uint8_t>(int64_t(w2) * h2);
        half_t_ = c.take<uint8_t>(int64_t(w2) * h2);
        fwd_t_ = c.take<uint16_t>(int64_t(w2) * h2);
        bwd_t_ = c.take<uint16_t>(int64_t(w2) * h2);
        across_ = c.take<uint16_t>(int64_t(w2) * h2);
        for (int32_t i = 0; i < bands; ++i) {
            const int32_t first = i * each, last = i + 1 == bands ? w2 : (i + 1) * each;
            strip& s = strips_[i];
            // Each strip takes one extra column on its inner sides. With w2 = 320 and 4 bands,
            // band 1 owns columns 80 to 159 and its strip starts at 79 and is 82 wide; band 0 has
            // no left neighbour and gets 81.
            s.first = std::max(first - 1, 0);
            s.width = std::min(last + 1, w2) - s.first;
            s.fwd = c.take<uint16_t>(int64_t(s.width) * h2);
            s.bwd = c.take<uint16_t>(int64_t(s.width) * h2);
            s.smooth_half = c.take<uint8_t>(int64_t(s.width) * h2);
            s.smooth = c.take<uint8_t>(int64_t(2 * s.width) * h);
        }
        return c.used();
    };
    const size_t need = lay_out(nullptr);
    // The block only grows, so a smaller picture reuses it. The layout is still redone for every
    // picture, as the size or the band count may have changed.
    if (need > default_capacity_) {
        block grown(static_cast<uint8_t*>(ns_util::krv_aligned_malloc(need, 0, 0)));
        if (grown == nullptr) {
            lay_out(default_.get());  // the old block keeps its old layout valid
            return rc::fb_no_buffers;
        }
        default_ = std::move(grown);
        default_capacity_ = need;
    }
    lay_out(default_.get());
    return 0;
}

// One entry point serves both passes; the job's rows flag tells which one this band belongs to.
krv_result krvCFaceBeautification::Run(void* job) {
    const auto& j = *static_cast<const krvFbJob*>(job);
    if (j.rows) {
        SmoothRows(j);
    } else {
        SmoothColumns(j);
    }
    return 0;
}

// Half-size rows [first / 2, last / 2): the 2:1 luma, smoothed across and back.
void krvCFaceBeautification::SmoothRows(const krvFbJob& j) {
    const int32_t w2 = j.width / 2, h2 = j.height / 2;
    const int32_t r0 = j.first / 2, rows = j.last / 2 - r0;
    uint8_t* l = half_ + int64_t(r0) * w2;
    // The halved rows stay in half_ because the column pass reads them again.
    kernels_.down2(j.in + int64_t(j.first) * j.in_stride, j.in_stride, l, w2, w2, rows);
    // Row y of the picture is position y of every transposed line.
    kernels_.transpose_q7(l, w2, half_t_ + r0, fwd_t_ + r0, bwd_t_ + r0, h2, w2, rows);
    const int64_t last_line = int64_t(w2 - 1) * h2;
    kernels_.recursive_sweep(half_t_ + r0, h2, fwd_t_ + r0, h2, rows, w2, coefs_.a_h, coefs_.b_h);
    // The backward sweep begins at the last line and uses negative strides, so it runs from the
    // right edge to the left.
    kernels_.recursive_sweep(half_t_ + r0 + last_line, -h2, bwd_t_ + r0 + last_line, -h2, rows, w2, coefs_.a_h,
                             coefs_.b_h);
    // Joins the two directions and turns the result back into picture order for the column pass.
    kernels_.average_transpose(fwd_t_ + r0, bwd_t_ + r0, h2, across_ + int64_t(r0) * w2, w2, w2, rows);
}

// Half-size columns [first / 2, last / 2) and the full-size columns between them: smoothed
// down and up (over the band's strip, which holds one column more on each inner side),
// enlarged and blended; the picture's outermost rows and columns are copied.
void krvCFaceBeautification::SmoothColumns(const krvFbJob& j) {
    const int32_t w = j.width, h = j.height, w2 = w / 2, h2 = h / 2;
    const strip& s = strips_[j.index];
    const int64_t last_row = int64_t(h2 - 1);
    // The result goes to the band's own strip instead of back into across_, because neighbouring
    // strips overlap and read the same columns.
    kernels_.recursive_sweep_to(half_ + s.first, w2, across_ + s.first, w2, s.fwd, s.width, s.width, h2, coefs_.a_v,
                                coefs_.b_v);
    // The same sweep from the bottom row up, by way of negative strides on all three planes.
    kernels_.recursive_sweep_to(half_ + s.first + last_row * w2, -w2, across_ + s.first + last_row * w2, -w2,
                                s.bwd + last_row * s.width, -s.width, s.width, h2, coefs_.a_v, coefs_.b_v);
    kernels_.average_to8(s.fwd, s.bwd, s.width, s.smooth_half, s.width, s.width, h2);
    const int32_t sw = 2 * s.width;
    kernels_.up2(s.smooth, sw, s.smooth_half, s.width, s.width, h2);

    // Leaves out the picture's first and last columns, which are copied below.
    const int32_t x0 = std::max(j.first, 1), x1 = std::min(j.last, w - 1);
    if (x1 > x0)
        kernels_.blend_sharpen(j.in + x0 - 1, s.smooth + (x0 - 1 - 2 * s.first), j.out + x0 - 1, j.in_stride, sw,
                               j.out_stride, coefs_.table, x1 - x0 + 2, h, kSharpening);
    const size_t band = size_t(j.last - j.first);
    // The edge copies follow the blend, so the source's edge samples are what finally stands
    // there.
    std::memcpy(j.out + j.first, j.in + j.first, band);
    std::memcpy(j.out + int64_t(h - 1) * j.out_stride + j.first, j.in + int64_t(h - 1) * j.in_stride + j.first, band);
    // Rows 0 and h - 1 are already copied; only the first band owns column 0 and only the last
    // band owns column w - 1.
    for (int32_t y = 1; y + 1 < h; ++y) {
        if (j.first == 0) j.out[int64_t(y) * j.out_stride] = j.in[int64_t(y) * j.in_stride];
        if (j.last == w) j.out[int64_t(y) * j.out_stride + w - 1] = j.in[int64_t(y) * j.in_stride + w - 1];
    }
}

// ---- strength mode

krv_result krvCFaceBeautification::ProcessStrength(krvPicture* in, krvPicture* out) {
    if (in->format != ns_util::VIDEOFMT_I420) return rc::fb_strength_not_i420;
    const int32_t w = in->region_width, h = in->region_height;
    if (w != out->region_width || h != out->region_height) return rc::fb_strength_sizes_differ;
    if (w < kMinSide || h < kMinSide) return rc::fb_strength_too_small;
    // The luma is halved twice and later doubled back, which returns to the same size only for
    // multiples of 4.
    if (w % 4 != 0 || h % 4 != 0) return rc::fb_strength_not_multiple_of_4;
    workers_ = 1;
    krv_result error = TakeFaces(in);
    if (krv_failed(error)) return error;
    error = StrengthBuffers(w, h);
    if (krv_failed(error)) return error;
    FilterStrength(LumaAt(*in), in->stride[0], LumaAt(*out), out->stride[0], w, h);
    CopyChroma(*in, out);
    return 0;
}

// Fills faces_ from the caller's list when the input carries one, else from the detector. A list
// with an unusable count leaves zero faces and does not fall back to detection. A non-null
// side_info is read as a krvFbSideInfo, so it must be one in this mode.
krv_result krvCFaceBeautification::TakeFaces(krvPicture* in) {
    faces_.count = 0;
    const auto* side = static_cast<const krvFbSideInfo*>(in->side_info);
    if (side != nullptr && side->faces != nullptr) {
        const int32_t count = side->faces->count;
        if (count >= 1 && count < kKrvFdMaxFaces) {
            std::copy(side->faces->faces, side->faces->faces + count, faces_.faces);
            faces_.count = count;
        }
        return 0;
    }
    // Created on first need and then kept with tracking on, so callers that always supply faces
    // never create it.
    if (detector_ == nullptr) {
        detector_.reset(krvCFaceDetect::Create(cpu_flags_));
        if (detector_ == nullptr) return rc::fb_no_detector;
        int32_t on = 1;
        detector_->SetParam(krvCFaceDetect::kParamTracking, &on);
    }
    (void)detector_->Process(in, nullptr);  // a frame without a result leaves the last one
    detector_->GetParam(krvCFaceDetect::kGetResult, &faces_);
    // The count is bounded before anything uses it with the fixed-size array.
    faces_.count = std::clamp(faces_.count, 0, kKrvFdMaxFaces);
    return 0;
}

krv_result krvCFaceBeautification::StrengthBuffers(int32_t w, int32_t h) {
    // The table does not depend on the picture size, so it is built once and survives later
    // changes of size.
    if (sqrt_table_ == nullptr) {
        sqrt_table_.reset(static_cast<uint8_t*>(ns_util::krv_aligned_malloc(65536, 0, 0)));
        if (sqrt_table_ == nullptr) return rc::fb_no_sqrt_table;
        krv_fb_fill_sqrt_table(sqrt_table_.get());
    }
    const int32_t w2 = w / 2, h2 = h / 2, w4 = w / 4, h4 = h / 4;
    // The quarter-size row with a margin on both sides, rounded up to a multiple of 16.
    const int32_t stride = (w4 + 2 * kMargin + 15) & ~15;
    const int64_t padded = int64_t(stride) * (h4 + 2 * kMargin);
    const auto lay_out = [&](uint8_t* base) {
        carver c(base);
        l1_ = c.take<uint8_t>(int64_t(w2) * h2);
        padded_ = c.take<uint8_t>(padded);
        sum_ = c.take<uint32_t>(padded);
        sum_sq_ = c.take<uint64_t>(padded);
        mean4_ = c.take<uint8_t>(int64_t(w4) * h4);
        var_ = c.take<int16_t>(int64_t(w4) * h4);
        a4_ = c.take<uint8_t>(int64_t(w4) * h4);
        b4_ = c.take<uint8_t>(int64_t(w4) * h4);
        a2_ = c.take<uint8_t>(int64_t(w2) * h2);
        b2_ = c.take<uint8_t>(int64_t(w2) * h2);
        mean2_ = c.take<uint8_t>(int64_t(w2) * h2);
        s2_ = c.take<uint8_t>(int64_t(w2) * h2);
        d2_ = c.take<uint8_t>(int64_t(w2) * h2);
        d_full_ = c.take<uint8_t>(int64_t(w) * h);
        return c.used();
    };
    // This return has to come before the dry run below, which sets every plane pointer to null.
    if (w == strength_width_ && h == strength_height_) return 0;
    const size_t need = lay_out(nullptr);
    if (need > strength_capacity_) {
        block grown(static_cast<uint8_t*>(ns_util::krv_aligned_malloc(need, 0, 0)));
        if (grown == nullptr) {
            // Nothing is kept: the next picture starts from no planes.
            strength_planes_.reset();
            strength_capacity_ = 0;
            strength_width_ = strength_height_ = 0;
            // Clears the plane pointers, which would otherwise still point into the block just
            // released.
            lay_out(nullptr);
            return rc::fb_no_planes;
        }
        strength_planes_ = std::move(grown);
        strength_capacity_ = need;
    }
    lay_out(strength_planes_.get());
    // The sums read a zero row and column before the frame.
    std::memset(sum_, 0, size_t(padded) * sizeof(uint32_t));
    std::memset(sum_sq_, 0, size_t(padded) * sizeof(uint64_t));
    pad_stride_ = stride;
    // The size is recorded only once the planes are ready, so a failed attempt is never taken for
    // a match by the early return.
    strength_width_ = w, strength_height_ = h;
    return 0;
}

// Works down a pyramid and back: the statistics and filter coefficients are found at quarter size,
// enlarged and applied at half size, and the resulting map is enlarged to full size for the last
// step on the original luma. The parameters must be updated after box_stats, whose variances they
// are measured from, and before guided_coefs, which uses them.
void krvCFaceBeautification::FilterStrength(const uint8_t* in, int32_t is, uint8_t* out, int32_t os, int32_t w,
                                            int32_t h) {
    const int32_t w2 = w / 2, h2 = h / 2, w4 = w / 4, h4 = h / 4, p = pad_stride_;
    kernels_.down2(in, is, l1_, w2, w2, h2);
    uint8_t* l2 = padded_ + int64_t(kMargin) * p + kMargin;
    kernels_.down2(l1_, w2, l2, p, w4, h4);
    // The one-pixel frame: the nearest edge pixels, columns first, then whole rows.
    for (int32_t y = 0; y < h4; ++y) {
        uint8_t* row = l2 + int64_t(y) * p;
        row[-1] = row[0];
        row[w4] = row[w4 - 1];
    }
    // Copies w4 + 2 samples, so the side columns filled just above supply the corners.
    std::memcpy(l2 - p - 1, l2 - 1, size_t(w4 + 2));
    std::memcpy(l2 + int64_t(h4) * p - 1, l2 + int64_t(h4 - 1) * p - 1, size_t(w4 + 2));

    // Moves an origin one row up and one column left, so the sums cover the frame as well. The
    // zero row and column lie one step further out, which needs kMargin to be at least 2.
    const int64_t frame = -int64_t(p) - 1;
    kernels_.integral(sum_ + int64_t(kMargin) * p + kMargin + frame, sum_sq_ + int64_t(kMargin) * p + kMargin + frame,
                      p, l2 + frame, w4 + 2, h4 + 2, p);
    const int64_t centre = int64_t(kMargin) * p + kMargin;
    kernels_.box_stats(mean4_, w4, var_, w4, sum_ + centre, sum_sq_ + centre, p, w4, h4, 1);

    const krvFbMeasure m = krv_fb_measure_frame(l2, p, var_, w4, w4, h4, faces_, sqrt_table_.get());
    UpdateStrengthParams(m.noise, m.headroom);

    kernels_.guided_coefs(a4_, b4_, w4, mean4_, w4, var_, w4, w4, h4, &params_.epsilon, &params_.gain);
    kernels_.up2(a2_, w2, a4_, w4, w4, h4);
    kernels_.up2(b2_, w2, b4_, w4, w4, h4);
    kernels_.up2(mean2_, w2, mean4_, w4, w4, h4);
    kernels_.apply_linear(s2_, w2, h2, w2, l1_, w2, a2_, b2_, w2);
    kernels_.detail_map(d2_, w2, w2, h2, s2_, w2, l1_, w2, mean2_, w2, params_.slope, params_.offset);
    kernels_.up2(d_full_, w, d2_, w2, w2, h2);
    // The factor is passed in 64ths, rounded down: 1.0 becomes 64 and 1.1435 becomes 73.
    kernels_.brighten(out, w, h, os, in, is, d_full_, w, int32_t(std::floor(64.0f * params_.brightening)));
}

// Keeps running sums over the last kRing pictures, replacing the oldest value in each, so that one
// picture's measures cannot swing the filter abruptly. The slots must start at zero, because the
// first round subtracts them as well.
void krvCFaceBeautification::UpdateStrengthParams(int32_t noise, int32_t headroom) {
    noise = std::min(noise, 15);
    headroom = std::min(headroom, 32);
    noise_sum_ += noise - noise_ring_[ring_pos_];
    headroom_sum_ += headroom - headroom_ring_[ring_pos_];
    noise_ring_[ring_pos_] = noise;
    headroom_ring_[ring_pos_] = headroom;
    if (ring_full_) {
        // Adding 8 and shifting by 4 is a rounded mean of 16 values, right only while kRing is 16.
        noise_avg_ = (noise_sum_ + 8) >> 4;
        headroom_avg_ = (headroom_sum_ + 8) >> 4;
    } else {
        // Until the ring is full, the mean covers just the pictures seen: noise 4 and then 7 gives
        // (11 + 1) / 2 = 6.
        const int32_t c = ring_pos_ + 1;
        noise_avg_ = (noise_sum_ + c / 2) / c;
        headroom_avg_ = (headroom_sum_ + c / 2) / c;
    }
    if (++ring_pos_ == kRing) {
        ring_pos_ = 0;
        ring_full_ = true;
    }

    const float s = float(strength_);
    const float s2 = float(strength_ * strength_);
    // The floor of 2 keeps epsilon above zero and mx at 4 or more, so the divisions by mx below
    // are safe from zero.
    const int32_t g = std::max(noise_avg_, 2), mx = std::max(2 * g, 4);
    params_.epsilon = s2 * 12.0f * float(g) * float(g + 1);
    // The gain is 1 at full strength, nearly 1 at very low strength, and peaks at 1.625 where s2
    // is 0.5.
    params_.gain = (1.0f - s2) * 2.5f * s2 + 1.0f;
    // Stays at 2 up to strength 0.6, then falls to 0.5 at strength 1.
    const float l = std::min(4.25f - 3.75f * s, 2.0f);
    params_.slope = int32_t(-256.0f * l / float(mx));
    const float reach = float(std::max({mx - 10, mx / 2, 4}));
    // Slope and offset are in 256ths and form a line that passes 256, or 1.0, at reach. With g = 2
    // and l = 2, mx is 4 and reach 4, so the slope is -128, the offset 768, and 768 - 4 · 128 =
    // 256.
    params_.offset = int32_t((reach * l / float(mx) + 1.0f) * 256.0f);
    // The cap of 32 on the headroom keeps the divisor at 223 or more. The effect grows with the
    // fourth power of the strength and the factor is never below 1.
    params_.brightening = (255.0f / float(255 - headroom_avg_) - 1.0f) * s2 * s2 + 1.0f;
}

// ---- frame measures

namespace {

// The first face's box in quarter pixels when it is usable (both sides above 9).
bool FaceBox(const krvFdResult& faces, int32_t w, int32_t h, int32_t box[4]) {
    if (faces.count <= 0) return false;
    const krvFdFaceBox& f = faces.faces[0];
    // Refuses empty and reversed boxes, and also NaN coordinates, which fail both comparisons.
    if (!(f.y2 > f.y1 && f.x2 > f.x1)) return false;
    const auto at = [](float v, int32_t size) {
        // Coordinates are fractions of the picture: 0.25 of 160 is pixel 40. The clamp keeps 1.0
        // on the last pixel, 159.
        return std::clamp(int32_t(std::floor(size * v + 0.5f)), 0, size - 1);
    };
    box[0] = at(f.x1, w), box[1] = at(f.y1, h), box[2] = at(f.x2, w), box[3] = at(f.y2, h);
    return box[2] - box[0] + 1 > 9 && box[3] - box[1] + 1 > 9;
}

// Estimates a noise level from a histogram of standard deviations as the rounded mean of its low
// bins plus 2, scaled down when few pixels support it. With all 14400 pixels in bin 3, the mean is
// 50400 / 14401 = 3, n is 5, and the full weight leaves 5. The m + 1 in the divisors avoids a
// division by zero when the low bins are empty.
int32_t NoiseLevel(const int32_t* hd, int32_t n_pixels) {
    int64_t m = 0, s = 0;
    for (int32_t k = 0; k <= 6; ++k) m += hd[k], s += int64_t(k) * hd[k];
    int32_t n = int32_t((s + m / 2) / (m + 1)) + 2;
    int32_t u = 7;
    const int64_t limit = int64_t(0.75 * n_pixels);
    // When bins 0 to 6 hold no more than three quarters of the pixels, higher bins are added until
    // they do, but not beyond the overall mean, which is itself capped at 30.
    if (limit >= m) {
        int64_t total = 0;
        for (int32_t k = 0; k < 256; ++k) total += int64_t(k) * hd[k];
        const int64_t md = std::min<int64_t>((total + n_pixels / 2) / (n_pixels + 1), 30);
        if (md >= 7) {
            for (int32_t j = 7; m <= limit && j <= md; ++j) {
                m += hd[j];
                s += int64_t(j) * hd[j];
                if (hd[j] > 0) ++u;
            }
            n = int32_t((s + m / 2) / (m + 1)) + 2;
        }
    }
    // Here u counts the bins used, with 0 to 6 always included. About 200 pixels per bin give full
    // weight; with very few, the weight drops towards a third.
    const double spread = std::clamp(0.00333 * double((m + u / 2) / u) + 0.33333, 0.0, 1.0);
    return std::max(2, int32_t(std::floor(n * spread)));
}

// Walks a histogram down from bin `from` adding counts until the running count reaches
// `target`: the bin where it does, or -1 (the count and weighted sum carry on).
int32_t WalkDown(const int32_t* hist, int32_t from, int64_t target, int64_t* count, int64_t* weighted) {
    for (int32_t b = from; b >= 0; --b) {
        *count += hist[b];
        if (weighted != nullptr) *weighted += int64_t(b) * hist[b];
        if (*count >= target) return b;
    }
    return -1;
}

}  // namespace

krvFbMeasure krv_fb_measure_frame(const uint8_t* luma, int32_t ls, const int16_t* var, int32_t vs, int32_t w,
                                  int32_t h, const krvFdResult& faces, const uint8_t* sqrt_table) {
    int32_t box[4] = {0, 0, w - 1, h - 1};
    const bool face = FaceBox(faces, w, h, box);
    int32_t hd[256] = {}, hf[256] = {}, hp[256] = {};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t l = luma[int64_t(y) * ls + x];
            ++hp[l];
            if (x < box[0] || x > box[2] || y < box[1] || y > box[3]) continue;
            // The table turns a variance into a rounded deviation, so 50 lands in bin 7. Negative
            // values count as 0, which keeps the index inside the table.
            ++hd[sqrt_table[std::clamp<int32_t>(var[int64_t(y) * vs + x], 0, 65535)]];
            if (face) ++hf[l];
        }
    const int32_t n_pixels = (box[2] - box[0] + 1) * (box[3] - box[1] + 1);
    const int64_t p = int64_t(w) * h;

    krvFbMeasure m{NoiseLevel(hd, n_pixels), 0};

    int64_t count = 0;
    const int32_t i10 = WalkDown(hp, 255, p / 10, &count, nullptr);
    int32_t i50 = 0;
    if (i10 >= 0) {
        const int32_t i20 = WalkDown(hp, i10, p / 5, &count, nullptr);
        if (i20 >= 0) {
            // Takes the smaller of two distances to white. For i10 = 230 and i20 = 200 these are
            // 25 and 255 - 242 = 13, so 13 is kept; an i20 of 210 or more leaves none.
            m.headroom = std::max(0, std::min(255 - i10, 255 - i20 * 255 / 210));
            i50 = std::max(WalkDown(hp, i20, p / 2, &count, nullptr), 0);
        } else {
            m.headroom = 255 - i10;
        }
    }
    m.headroom = std::min(m.headroom, 32);
    int32_t top = i50;
    if (face) {
        int64_t c = 0, t = 0;
        const int32_t f8 = WalkDown(hf, 255, n_pixels / 8, &c, &t);
        if (f8 >= 0) {
            // Lowers the headroom by the mean of the face's brightest pixels: a mean of 205 allows
            // at most 15. A usable face has at least 10 × 10 pixels, so the target is 12 or more
            // and c cannot be zero here.
            m.headroom = std::min<int32_t>(m.headroom, int32_t(std::max<int64_t>(0, 220 - t / c)));
            const int32_t f50 = WalkDown(hf, f8, n_pixels / 2, &c, &t);
            if (f50 >= 0) top = std::max(i50, f50);
        }
    }
    // A bright middle of the histogram limits the headroom further: top = 153 allows 25, and from
    // 170 on nothing is left.
    m.headroom = std::min(m.headroom, int32_t(std::floor(255.0 * std::max(0.0, 1.0 - top / 170.0))));
    return m;
}

}  // namespace ns_vpp
