/*
 * Retones I420 pictures with a logarithmic curve that follows their brightness. For each picture,
 * Process sizes the buffers, measures a half-size brightness plane, eases the smoothed dark,
 * bright and key values towards the result, builds a gain for each luma value and applies it to
 * luma and, more weakly, to chroma. These steps must run in this order, as each reads members the
 * one before has filled. The smoothed values and the last region average live on between pictures,
 * so the output depends on the pictures that came before.
 */
#include "codec/vpp/krv_light_adaption.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_color_kernels.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 28;
constexpr int32_t kMinWidth = 32;
constexpr double kFollow = 0.03125;  // the smoothed values move 1/32 of the way per picture

// The sums are taken in 64 bits, so a large offset plus a large size cannot wrap round and pass. A
// region may touch the picture's edge.
bool Inside(const krvPicture& p) {
    return p.region_x >= 0 && p.region_y >= 0 && p.region_width >= 0 && p.region_height >= 0 &&
           int64_t(p.region_x) + p.region_width <= p.width && int64_t(p.region_y) + p.region_height <= p.height;
}

// The sampling step's exponent for a plane of w × h: larger planes are read more sparsely.
int StepExponent(int32_t w, int32_t h) {
    const int32_t big = std::max(w, h), small = std::min(w, h);
    if (big >= 1280) return small >= 720 ? 3 : small >= 360 ? 2 : small >= 180 ? 1 : 0;
    if (big >= 640) return small >= 360 ? 2 : small >= 180 ? 1 : 0;
    return big >= 320 && small >= 180 ? 1 : 0;
}

// Exponential of the mean of ln(i + 1), which sits near the geometric mean of the brightness: a
// plane filled with 100 gives 101. Black samples are left out of both the sum and the count.
int32_t LogAverage(const int32_t* histogram, int32_t samples) {
    double sum = 0;
    for (int i = 1; i < 256; ++i) sum += histogram[i] * krv_la_log(i);
    const int32_t d = samples - histogram[0];
    // With black samples only, the sum is 0 and the divisor becomes 1, so the result is 1 rather
    // than a division by zero.
    return int32_t(std::trunc(std::exp(sum / (d == 0 ? 1 : d)) + 0.5));
}

}  // namespace

// Holds ln(i + 1) rounded to six decimals, built once on the first call. The index is not checked
// and must lie in 0 to 255.
double krv_la_log(int i) {
    static const std::vector<double> table = [] {
        std::vector<double> t(256, 0.0);
        for (int k = 1; k < 256; ++k) t[size_t(k)] = std::round(std::log(k + 1.0) * 1e6) / 1e6;
        return t;
    }();
    return table[size_t(i)];
}

krvCLightAdaption* krvCLightAdaption::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCLightAdaption(cpu_flags);  // the caller owns it
}

krvCLightAdaption::krvCLightAdaption(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethodId), apply_(&krv_la_apply), cpu_flags_(cpu_flags) {
    namespace cpu = ns_util::krv_cpu;
    // With both bits set the second test overwrites the first, so AVX2 wins; swapping the lines
    // would change that.
    if (cpu_flags & cpu::sse2) apply_ = &krv_la_apply_sse2;
    if (cpu_flags & cpu::avx2) apply_ = &krv_la_apply_avx2;
}

krvCLightAdaption::~krvCLightAdaption() { FreeBuffers(); }

// The id decides what value points to: one byte for the automatic switch, a double for the level.
// A null value changes nothing and still returns 0.
krv_result krvCLightAdaption::SetParam(int32_t id, void* value) {
    if (id == kParamAutomatic) {
        if (value != nullptr) manual_ = *static_cast<const uint8_t*>(value) == 0;
        return 0;
    }
    if (id == kParamLevel) {
        if (value == nullptr) return 0;
        level_ = std::clamp(*static_cast<const double*>(value), 0.0, 1.0);
        // Above 0.9 the key stays at its minimum of 2 and the top of the curve is lowered instead:
        // level 1 gives a highlight factor of 0.9.
        if (level_ > 0.9) {
            manual_key_ = 2;
            highlight_ = 1.9 - level_;
        } else {
            highlight_ = 1.0;
            // The key falls exponentially, from 502 at level 0 through 63 at 0.45 to 2 at 0.9,
            // where it meets the branch above. A smaller key bends the curve more and lifts dark
            // tones further.
            manual_key_ = int32_t(std::trunc((std::pow(50.0, 1.0 - level_ / 0.9) - 1.0) / 49.0 * 500.0 + 2.0));
        }
        return 0;
    }
    return rc::light_unknown_param;
}

krv_result krvCLightAdaption::Process(krvPicture* in, krvPicture* out) {
    const int32_t w = in->region_width, h = in->region_height;
    // All refusals come before Statistics, so a picture that is turned away leaves the smoothed
    // values untouched.
    if (in->format != ns_util::VIDEOFMT_I420) return rc::light_not_i420;
    if (w != out->region_width || h != out->region_height || !Inside(*in) || !Inside(*out))
        return rc::light_sizes_differ;
    // One chroma sample covers 2 × 2 luma pixels, so an odd size would leave luma without a whole
    // block.
    if (w % 2 != 0 || h % 2 != 0) return rc::light_odd_region;
    // Without rows there are no statistics to take.
    if (w < kMinWidth || h == 0) return rc::light_too_small;

    // Cleared for each picture, so that one without side information counts as having no region
    // instead of inheriting the last one.
    std::memset(region_, 0, sizeof region_);
    // The size field tells which record side_info points to, so it must match before the cast.
    if (in->side_info != nullptr &&
        (in->side_info_size == kKrvSideInfoTag || in->side_info_size == kKrvSideInfoLongTag)) {
        const auto* side = static_cast<const krvVppSideInfo*>(in->side_info);
        if (side->roi != nullptr) std::memcpy(region_, side->roi, sizeof region_);
    }
    if (const krv_result r = SetUp(w, h); r != 0) return r;
    if (converter_ == nullptr) {
        converter_.reset(krvCColorSpaceCvt::Create(cpu_flags_));
        if (converter_ == nullptr) return rc::light_no_converter;
    }
    Statistics(*in, w, h);
    Curve();
    // The index is two neighbouring luma bytes read as one 16-bit number: entry 0x0A05 holds the
    // gain of 10 in its upper half and that of 5 in its lower half. Gains reach 1792 at most, so
    // each fits in 16 bits.
    for (uint32_t k = 0; k < 65536; ++k) pairs_[k] = uint32_t(gain_[k >> 8]) << 16 | uint32_t(gain_[k & 255]);

    // Chroma planes are half size in both directions, so their region offsets are halved as well.
    const auto start = [](const krvPicture& p, int plane) {
        const int s = plane == 0 ? 0 : 1;
        return p.plane[plane] + int64_t(p.region_y >> s) * p.stride[plane] + (p.region_x >> s);
    };
    // Each picture's own chroma strides.
    const krv_la_planes planes{start(*out, 0), start(*out, 1), start(*out, 2), out->stride[0], out->stride[1],
                               out->stride[2], start(*in, 0),  start(*in, 1),  start(*in, 2),  in->stride[0],
                               in->stride[1],  in->stride[2]};
    apply_(planes, pairs_, w, h);
    return 0;
}

void krvCLightAdaption::Statistics(const krvPicture& in, int32_t w, int32_t h) {
    const int32_t ys = in.stride[0], cs = in.stride[1];
    const uint8_t* y = in.plane[0] + int64_t(in.region_y) * ys + in.region_x;
    const uint8_t* u = in.plane[1] + int64_t(in.region_y / 2) * cs + in.region_x / 2;
    const uint8_t* v = in.plane[2] + int64_t(in.region_y / 2) * in.stride[2] + in.region_x / 2;
    const int32_t pw = w / 2, ph = h / 2;
    converter_->Kernels().brightness[kKrvRangeFullIndex](plane_, plane_stride_, y, u, v, pw, ph, ys, cs);
    int32_t samples = 0;
    Histogram(plane_, plane_stride_, pw, ph, histogram_, &samples);
    stats s = Measure(histogram_, samples);
    // In manual mode Curve takes its key from manual_key_, so key_ is left alone and automatic
    // mode later resumes from it.
    if (manual_) {
        dark_ += (s.dark - dark_) / 32;
        bright_ += (s.bright - bright_) / 32;
        return;
    }
    int32_t count;
    std::memcpy(&count, region_ + 1000, 4);
    bool steer = false;
    int32_t r = 0;
    // Only the first rectangle is read, whatever the count; its edges are fractions of the plane.
    if (count > 0) {
        region_seen_ = steer = true;
        float f[4];  // left, top, right, bottom
        std::memcpy(f, region_, sizeof f);
        for (float& x : f) x = std::clamp(x, 0.0f, 1.0f);
        const int32_t row = int32_t(float(ph) * f[1]), col = int32_t(float(pw) * f[0]);
        // On a plane 480 wide, edges 0.25 and 0.75 give column 120 and width 240. Reversed edges
        // give width 0, for which the average is 1.
        const int32_t rw = std::clamp(int32_t((f[2] - f[0]) * float(pw)), 0, pw - col);
        const int32_t rh = std::clamp(int32_t((f[3] - f[1]) * float(ph)), 0, ph - row);
        int32_t region_hist[256] = {}, region_samples = 0;
        Histogram(plane_ + int64_t(row) * plane_stride_ + col, plane_stride_, rw, rh, region_hist, &region_samples);
        r = region_log_average_ = LogAverage(region_hist, region_samples);
    } else if (region_seen_) {
        steer = true;
        r = region_log_average_;
    }
    if (steer) {
        // A region average of 90 holds the bright end at 180 or more.
        s.bright = std::max(s.bright, std::min(2 * r, 255));
        // When the whole picture is more than 30 brighter than the region, it keeps a quarter of
        // the weight: 120 against 60 gives 75. Otherwise the region's average replaces it.
        s.log_average = s.log_average - r > 30 ? (s.log_average + 3 * r) >> 2 : r;
        // Stretches averages above 100, 110 to 150 and 130 to 250, so that a region already bright
        // gets a larger key and less lift. The pieces meet at 100 and at 130.
        if (s.log_average > 100) s.log_average = s.log_average >= 130 ? 10 * s.log_average - 1050 : 5 * s.log_average - 400;
    }
    // If a measured value jumps by 64 and stays there, the smoothed one moves by 2 now and by
    // 1.9375 on the next picture.
    dark_ += (s.dark - dark_) * kFollow;
    bright_ += (s.bright - bright_) * kFollow;
    key_ += (s.log_average - key_) * kFollow;
}

void krvCLightAdaption::Histogram(const uint8_t* plane, int32_t stride, int32_t w, int32_t h, int32_t* histogram,
                                  int32_t* samples) {
    std::fill(histogram, histogram + 256, 0);
    // The rounded-up divisions below must match these loops: a 960 × 540 plane with step 4 gives
    // 135 × 240 = 32,400 samples.
    const int32_t step = 1 << StepExponent(w, h);
    for (int32_t y = 0; y < h; y += step)
        for (int32_t x = 0; x < w; x += step) ++histogram[plane[int64_t(y) * stride + x]];
    *samples = ((h + step - 1) / step) * ((w + step - 1) / step);
}

// Takes the lowest occupied bin as the dark end and searches the occupied runs from the top for
// the bright end, so that a few stray bright pixels do not decide it.
krvCLightAdaption::stats krvCLightAdaption::Measure(const int32_t* histogram, int32_t samples) {
    // Runs of consecutive occupied bins, from the top: top bin, the first empty bin below
    // (0 at the bottom) and the samples in the run.
    struct run {
        int32_t top, end, count;
    };
    std::vector<run> runs;
    int32_t lowest = 0;
    for (int32_t i = 255; i >= 0; --i) {
        if (histogram[i] == 0) continue;
        // end names the bin expected next, so any other bin means that a gap was crossed and a new
        // run starts.
        if (runs.empty() || runs.back().end != i) runs.push_back({i, 0, 0});
        run& current = runs.back();
        current.count += histogram[i];
        current.end = i > 0 ? i - 1 : 0;
        lowest = i;
    }
    stats s{lowest, 0, LogAverage(histogram, samples)};
    if (runs.empty()) return s;
    size_t r = runs.size() - 1;
    int64_t total = 0;
    // Skips runs from the top until more than 1/1024 of the samples are covered: 32 samples out of
    // 32,400. If no run gets there, r stays at the lowest one.
    for (size_t q = 0; q + 1 < runs.size(); ++q)
        if ((total += runs[q].count) > (samples >> 10)) {
            r = q;
            break;
        }
    bool close = false;
    for (size_t q = 0; q <= r; ++q) {
        const int32_t next_top = q + 1 < runs.size() ? runs[q + 1].top : 0;
        // A run counts as close when the gap below it is under 1.5 times its length. From 200 down
        // to an end of 180, with the next top at 160, 40 is less than 60. One close run is enough
        // to use the top of run r instead of the topmost run.
        close = close || 2 * (runs[q].end - next_top) < 3 * (runs[q].top - runs[q].end);
    }
    // The floor of 32 also keeps the 16 bins summed below inside the histogram.
    int32_t e = std::max(close ? runs[r].top : runs[0].top, 32);
    int32_t f = 0;
    for (int32_t i = e - 15; i <= e; ++i) f += histogram[i];
    const int32_t unit = std::max(samples >> 8, 1);
    // A crowded top end pushes the bright value up. With 32,400 samples the unit is 126, so 1,260
    // samples in those bins add 10; the limit is 48.
    if (f > 4 * unit) e += std::min(f / unit, 48);
    s.bright = std::min(e, 255);
    return s;
}

void krvCLightAdaption::Curve() {
    // top is at least 32 and low at most 16, so the span is above 0. The manual factor of at least
    // 0.9 still leaves top at 28.8 or more.
    double top = std::max(32.0, bright_);
    const double low = std::min(16.0, dark_);
    // Keeping the key at an eighth of top or more limits how strongly automatic mode can lift dark
    // tones.
    double key = top / 8 > key_ ? top / 8 : key_;
    if (manual_) key = manual_key_, top = highlight_ * top;
    const double lo = std::log(low / key + 1), span = std::log(top / key + 1) - lo;
    for (int i = 0; i < 256; ++i) {
        // Maps low to 0 and top to 1 on a logarithmic scale; values outside are clamped.
        const double t = std::clamp((std::log(i / key + 1) - lo) / span, 0.0, 1.0);
        const int32_t v = int32_t(std::trunc(t * 255 + 0.5));
        // Gains have 8 fraction bits, so 256 leaves luma as it is. Raising 50 to 100 takes 512,
        // and 1792 caps the lift at seven times. The max avoids dividing by zero for black.
        gain_[i] = std::min(v * 256 / std::max(i, 1), 1792);
    }
}

krv_result krvCLightAdaption::SetUp(int32_t w, int32_t h) {
    // An unchanged size keeps all buffers. After a failed allocation the stored size is 0, so the
    // next picture tries again.
    if (w == width_ && h == height_) return 0;
    FreeBuffers();
    plane_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(w / 2) * size_t(h / 2), 0, 0));
    tables_ = static_cast<uint32_t*>(ns_util::krv_aligned_calloc((256 + 256 + 65536) * sizeof(uint32_t), 0, 0));
    if (plane_ == nullptr || tables_ == nullptr) {
        FreeBuffers();
        return rc::light_no_memory;
    }
    // One block serves three tables of 4-byte entries: 256 histogram bins, 256 gains, then the
    // 65,536 pairs.
    histogram_ = reinterpret_cast<int32_t*>(tables_);
    gain_ = histogram_ + 256;
    pairs_ = tables_ + 512;
    width_ = w, height_ = h, plane_stride_ = w / 2;
    return 0;
}

void krvCLightAdaption::FreeBuffers() {
    ns_util::krv_aligned_free(plane_);
    ns_util::krv_aligned_free(tables_);
    // histogram_, gain_ and pairs_ point into tables_, so they are cleared with it and never freed
    // on their own.
    plane_ = nullptr, tables_ = nullptr, histogram_ = gain_ = nullptr, pairs_ = nullptr;
    width_ = height_ = plane_stride_ = 0;
}

// ---- the plain apply kernel

void krv_la_apply_blocks(const krv_la_planes& p, const uint32_t* pairs, int32_t row, int32_t first, int32_t end) {
    // One step covers a 2 × 2 luma block and its two chroma samples, and the range from first to
    // end allows part of a row to be done.
    const uint8_t* y0 = p.in_y + int64_t(2 * row) * p.in_y_stride;
    const uint8_t* y1 = y0 + p.in_y_stride;
    uint8_t* o0 = p.out_y + int64_t(2 * row) * p.out_y_stride;
    uint8_t* o1 = o0 + p.out_y_stride;
    const uint8_t* u = p.in_u + int64_t(row) * p.in_u_stride;
    const uint8_t* v = p.in_v + int64_t(row) * p.in_v_stride;
    uint8_t* ou = p.out_u + int64_t(row) * p.out_u_stride;
    uint8_t* ov = p.out_v + int64_t(row) * p.out_v_stride;
    for (int32_t j = first; j < end; ++j) {
        // Chroma gets about half of the luma lift. Four gains of 256 make (1024 + 1042) >> 5 = 64,
        // which leaves it unchanged; four of 512 make 96, a factor of 1.5 where luma doubles.
        int32_t sum = 1042;
        for (const auto& [s, d] : {std::pair{y0, o0}, std::pair{y1, o1}})
            for (int k = 0; k < 2; ++k) {
                // A single luma value as index has a zero upper byte, so its own gain is in the
                // lower half of the entry.
                const int32_t luma = s[2 * j + k], g = int32_t(pairs[luma] & 0xffff);
                d[2 * j + k] = uint8_t(std::min((luma * g) >> 8, 255));
                sum += g;
            }
        const int32_t scale = sum >> 5;
        // Scales the distance from the neutral 128: 100 with scale 96 becomes 86.
        ou[j] = uint8_t(std::clamp((((u[j] - 128) * scale) >> 6) + 128, 0, 255));
        ov[j] = uint8_t(std::clamp((((v[j] - 128) * scale) >> 6) + 128, 0, 255));
    }
}

void krv_la_apply(const krv_la_planes& p, const uint32_t* pairs, int32_t w, int32_t h) {
    for (int32_t row = 0; row < h / 2; ++row) krv_la_apply_blocks(p, pairs, row, 0, w / 2);
}

}  // namespace ns_vpp
