/*
 * Turns I420 chroma into full-resolution I444 chroma by predicting it from luma, with bilinear or
 * repeated samples as fallbacks. Process checks both pictures, copies U and V into bordered work
 * planes beside a luma plane reduced to the same size, and cuts the rows into slices. Run takes
 * one slice and sends U, then V, through Plane, which tests, fits and patches block by block
 * through the kernel table. The work planes must be complete, borders included, before the slices
 * start, since all slices read them. The SIMD members reproduce the plain kernels' results, so a
 * change in arithmetic belongs in both.
 */
#include "codec/vpp/krv_chroma_upsample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 12;
constexpr int kPlaneTag = 712;
// The SIMD statistics read a few bytes past a position's neighbourhood.
constexpr int32_t kPlaneSlack = 16;

inline uint8_t Clip(int32_t v) {
    return uint8_t(std::clamp(v, 0, 255));
}

// Fills the one-sample border of a padded plane whose samples (w × h) lie at row 1, column 1.
void FillBorder(uint8_t* p, int32_t stride, int32_t w, int32_t h) {
    // Top and bottom border rows come first, so that the loop below, which also covers those two
    // rows, fills the corners from samples already in place.
    std::memcpy(p + 1, p + stride + 1, size_t(w));
    std::memcpy(p + int64_t(h + 1) * stride + 1, p + int64_t(h) * stride + 1, size_t(w));
    for (int32_t r = 0; r < h + 2; ++r) {
        uint8_t* row = p + int64_t(r) * stride;
        row[0] = row[1];
        row[w + 1] = row[w];
    }
}

}  // namespace

// ---- the plain kernels

void krv_cu_reduce(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = s + int64_t(2 * y) * ss;
        const uint8_t* b = a + ss;
        uint8_t* o = d + int64_t(y) * ds;
        for (int32_t x = 0; x < w; ++x)
            o[x] = uint8_t((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}

int32_t krv_cu_test(const uint8_t* c, int32_t cs, int32_t w, int32_t h) {
    // Starting from the opposite extremes makes an empty block fail the range test. Samples from
    // 158 to 163 pass (range 5, maximum above 160); samples from 100 to 150 do not, however wide
    // their range.
    int32_t hi = 0, lo = 255;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t v = c[int64_t(y) * cs + x];
            hi = std::max(hi, v), lo = std::min(lo, v);
        }
    return hi - lo > 4 && (hi > 160 || lo < 96);
}

int32_t krv_cu_model(const int32_t* vy, const int32_t* scc, const int32_t* syc, const uint16_t* sy,
                     const uint16_t* sc, int32_t stride, int32_t w, int32_t h, const uint8_t* luma,
                     int32_t ls, uint8_t* dst, int32_t ds, uint8_t* flags) {
    int32_t rejected = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t k = y * stride + x;
            // With nine samples, t is 81 times the covariance of luma and chroma, as VY is 81
            // times the luma variance, so their quotient is the least-squares slope without any
            // division by 9.
            const int32_t t = 9 * syc[k] - int32_t(sy[k]) * sc[k];
            // VY is never negative, so the added constant keeps the divisor positive. On flat luma
            // VY and t are both 0, the slope is 0, and the prediction becomes the mean chroma.
            const double alpha = t / (vy[k] + 105.3405);
            // std::round takes an exact half away from zero, as the SIMD member must too.
            const int32_t a = int32_t(std::round(alpha * 512));
            const int32_t b = int32_t(std::round((sc[k] - sy[k] * alpha) / 9 * 512));
            bool fits = true;
            for (int32_t dy = 0; dy < 2; ++dy)
                for (int32_t dx = 0; dx < 2; ++dx) {
                    const int32_t l = luma[int64_t(2 * y + dy) * ls + 2 * x + dx];
                    // a and b carry 9 fraction bits, and 256 rounds the shift. Example: six
                    // samples of luma 100, chroma 100 and three of luma 130, chroma 115 give VY
                    // 16200, t 8100, a 254, b 25782; luma 130 then predicts 59058 >> 9 = 115 and
                    // luma 100 predicts 100.
                    const int32_t p = (a * l + b + 256) >> 9;
                    fits = fits && p >= 0 && p <= 255;
                    dst[int64_t(2 * y + dy) * ds + 2 * x + dx] = Clip(p);
                }
            // A slope whose fit explains too little of the chroma's own spread is refused:
            // a·t must exceed 192·(VC + 105.3405), the constant part truncated.
            const int64_t vc = 9 * int64_t(scc[k]) - int64_t(sc[k]) * sc[k];
            const int64_t at = int64_t(a) * t;
            // As a is about 512·t / (VY + 105.3405), the last test asks for a squared correlation
            // above roughly 192/512 = 0.375. With VY = VC = 1000 and t = 500, a is 232 and a·t =
            // 116000, short of 212225, so the slope is refused. Strong luma contrast (VY above
            // 5625) or a zero slope is accepted without that test.
            const bool accepted = vy[k] > 5625 || at == 0 || 192 * vc + 20225 < at;
            flags[y * w + x] = uint8_t(accepted && fits);
            // Only a refused slope raises the return value. A prediction that had to be clipped
            // clears its flag but does not by itself make the caller run the merge.
            rejected |= !accepted;
        }
    return rejected;
}

void krv_cu_merge(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, const uint8_t* flags, int32_t fs,
                  int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The flags were packed by the model in rows of the block width, so fs has to be that
            // same width, unlike the statistics, whose rows are 8 entries apart.
            if (flags[y * fs + x]) continue;
            for (int32_t dy = 0; dy < 2; ++dy) {
                uint8_t* o = d + int64_t(2 * y + dy) * ds + 2 * x;
                const uint8_t* i = s + int64_t(2 * y + dy) * ss + 2 * x;
                o[0] = i[0], o[1] = i[1];
            }
        }
}

void krv_cu_replicate(uint8_t* d, int32_t ds, const uint8_t* c, int32_t cs, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = c + int64_t(y) * cs;
        uint8_t* o0 = d + int64_t(2 * y) * ds;
        uint8_t* o1 = o0 + ds;
        for (int32_t x = 0; x < w; ++x)
            o0[2 * x] = o0[2 * x + 1] = o1[2 * x] = o1[2 * x + 1] = s[x];
    }
}

void krv_cu_stats(const uint8_t* yp, int32_t ys, const uint8_t* cp, int32_t cs, uint16_t* sy, int32_t* vy,
                  uint16_t* sc, int32_t* scc, int32_t* syc, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t s_y = 0, s_c = 0, s_yy = 0, s_cc = 0, s_yc = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    // Offsets of -1 and +1 reach outside the block, which is why both planes need
                    // their one-sample border filled.
                    const int32_t l = yp[int64_t(y + dy) * ys + x + dx],
                                  c = cp[int64_t(y + dy) * cs + x + dx];
                    s_y += l, s_c += c, s_yy += l * l, s_cc += c * c, s_yc += l * c;
                }
            const int32_t k = y * krvCChromaUpsample::kBlock + x;
            sy[k] = uint16_t(s_y), sc[k] = uint16_t(s_c);
            // VY is finished here, while SCC and SYC stay raw sums that the model combines with SY
            // and SC. The largest SY is 9·255 = 2295, so 16 bits are enough.
            vy[k] = 9 * s_yy - s_y * s_y, scc[k] = s_cc, syc[k] = s_yc;
        }
}

krv_cu_kernels krv_cu_kernels_for(uint32_t cpu_flags) {
    namespace cpu = ns_util::krv_cpu;
    krv_cu_kernels k{&krv_cu_reduce, &krv_bilinear_upsample_2x, &krv_cu_test,  &krv_cu_model,
                     &krv_cu_merge,  &krv_cu_replicate,         &krv_cu_stats, &krv_cu_stats};
    if (cpu_flags & cpu::sse2) k.reduce = &krv_cu_reduce_sse2, k.upsample = &krv_bilinear_upsample_2x_sse2;
    // Later assignments override earlier ones. The AVX2 reduction passes the rest of a row to the
    // SSE2 member, hence the check of both bits.
    if ((cpu_flags & cpu::sse2) && (cpu_flags & cpu::avx2)) k.reduce = &krv_cu_reduce_avx2;
    if (cpu_flags & cpu::sse42) {
        k.test = &krv_cu_test_sse41, k.model = &krv_cu_model_sse41, k.merge = &krv_cu_merge_sse41;
        k.replicate = &krv_cu_replicate_sse41, k.stats = &krv_cu_stats_sse41, k.stats8 = &krv_cu_stats8_sse41;
        // Nested inside the SSE4.2 check because the AVX2 test and model hand narrower blocks to
        // their SSE4.1 members.
        if (cpu_flags & cpu::avx2)
            k.test = &krv_cu_test_avx2, k.stats8 = &krv_cu_stats8_avx2, k.model = &krv_cu_model_avx2;
    }
    return k;
}

// ---- the algorithm

krvCChromaUpsample* krvCChromaUpsample::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCChromaUpsample(cpu_flags);  // the caller owns it
}

int32_t krvCChromaUpsample::SpeedLevel(int32_t processors, double ghz, uint32_t cpu_flags, bool intel,
                                       bool i7, bool i5) {
    namespace cpu = ns_util::krv_cpu;
    const bool simd = (cpu_flags & cpu::sse2) && (cpu_flags & cpu::sse42);
    int32_t level = 0;
    if (processors >= 2 && ghz > 2.0 && simd) level = 1;
    if (processors >= 4 && ghz > 2.3 && simd) level = 2;
    // The brand rule looks at neither clock nor SIMD flags: an Intel i5 with 4 processors at 2.0
    // GHz gets level 2, while an unbranded processor with the same figures stays at 0.
    if (level != 2 && intel && (i7 || (i5 && processors >= 4))) level = 2;
    return level;
}

krvCChromaUpsample::krvCChromaUpsample(uint32_t cpu_flags)
    : krvCVppBandedAlgo(kMethodId), k_(krv_cu_kernels_for(cpu_flags)) {
    const krv_vpp_cpu_facts& f = krv_vpp_current_cpu_facts();
    const bool intel = f.has_brand && krv_vpp_brand_contains(f, "intel");
    // The level uses the flags from the processor facts, not the constructor's argument, so
    // passing fewer flags changes the kernels but not the level.
    level_ = SpeedLevel(f.processors, double(f.ghz), f.cpu_flags, intel,
                        intel && krv_vpp_brand_contains(f, "i7"), intel && krv_vpp_brand_contains(f, "i5"));
}

krvCChromaUpsample::~krvCChromaUpsample() {
    FreePlanes();
}

void krvCChromaUpsample::FreePlanes() {
    for (uint8_t*& p : planes_) {
        ns_util::krv_aligned_free(p);
        p = nullptr;
    }
    // Zeroed sizes can't match a picture Process accepts, so the next call allocates again, also
    // after a partly failed allocation.
    cw_ = ch_ = pad_stride_ = 0;
}

krv_result krvCChromaUpsample::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::chroma_up_null_value;
    return TakeThreadMgr(id, value) ? 0 : rc::chroma_up_unknown_param;
}

krv_result krvCChromaUpsample::GetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::chroma_up_get_null_value;
    if (id != 0) return rc::chroma_up_get_unknown_param;
    *static_cast<int32_t*>(value) = level_;
    return 0;
}

krv_result krvCChromaUpsample::Process(krvPicture* in, krvPicture* out) {
    // Every refusal comes before the first write to the output picture.
    if (level_ == 0) return rc::chroma_up_slow_processor;
    const int32_t w = in->region_width, h = in->region_height;
    if (w != out->region_width || h != out->region_height) return rc::chroma_up_sizes_differ;
    if (in->format != ns_util::VIDEOFMT_I420 || out->format != ns_util::VIDEOFMT_I444)
        return rc::chroma_up_unsupported_format;
    if (w < 8 || h < 8) return rc::chroma_up_too_small;
    for (int p = 0; p < 3; ++p)
        if (in->plane[p] == nullptr || out->plane[p] == nullptr) return rc::chroma_up_null_plane;

    const int32_t cw = w / 2, ch = h / 2;
    // Planes are kept between pictures and rebuilt only when the chroma size changes.
    if (cw != cw_ || ch != ch_) {
        FreePlanes();
        const int32_t stride = cw + 2;
        for (uint8_t*& p : planes_) {
            p = static_cast<uint8_t*>(
                ns_util::krv_aligned_malloc(size_t(stride) * size_t(ch + 2) + kPlaneSlack, 0, kPlaneTag));
            if (p == nullptr) {
                FreePlanes();
                return rc::chroma_up_no_planes;
            }
        }
        cw_ = cw, ch_ = ch, pad_stride_ = stride;
    }

    // One stride serves both chroma planes on each side, so U and V must share theirs. Region
    // offsets are halved for the I420 chroma but used whole for the I444 output.
    const int32_t ls = in->stride[0], cs = in->stride[1], os = out->stride[1];
    const uint8_t* luma = in->plane[0] + int64_t(in->region_y) * ls + in->region_x;
    const int64_t in_chroma = int64_t(in->region_y / 2) * cs + in->region_x / 2;
    const int64_t out_chroma = int64_t(out->region_y) * os + out->region_x;
    const int32_t ps = pad_stride_;
    // Points past the border at sample (0, 0), so that row and column -1 are valid addresses.
    uint8_t* const inner[3] = {planes_[0] + ps + 1, planes_[1] + ps + 1, planes_[2] + ps + 1};

    k_.reduce(inner[2], ps, luma, ls, cw, ch);
    for (int p = 0; p < 2; ++p) {
        const uint8_t* c = in->plane[1 + p] + in_chroma;
        for (int32_t r = 0; r < ch; ++r)
            std::memcpy(inner[p] + int64_t(r) * ps, c + int64_t(r) * cs, size_t(cw));
    }
    for (uint8_t* p : planes_)
        FillBorder(p, ps, cw, ch);

    slices_ = std::max(BandCount(in->width, in->height), 1);
    // Slices hold whole block rows, which keeps the block grid the same for any slice count; the
    // last takes the remainder. With ch = 540 and 4 slices, step is 67 / 4 · 8 = 128, and the last
    // slice gets 156 rows.
    const int32_t step = slices_ > 1 ? ch / kBlock / slices_ * kBlock : ch;
    void* jobs[kMaxBands];
    for (int32_t i = 0; i < slices_; ++i) {
        const int32_t first = i * step, end = i + 1 == slices_ ? ch : first + step;
        const int64_t pad = int64_t(first) * ps;
        // The initialisers follow the field order of job: U, V, then reduced luma. Full-resolution
        // pointers advance two rows per chroma row.
        jobs_[i] = {luma + int64_t(2 * first) * ls,
                    inner[0] + pad,
                    inner[1] + pad,
                    inner[2] + pad,
                    ls,
                    out->plane[1] + out_chroma + int64_t(2 * first) * os,
                    out->plane[2] + out_chroma + int64_t(2 * first) * os,
                    os,
                    end - first};
        jobs[i] = &jobs_[i];
    }
    const krv_result result = RunBands(slices_, jobs);

    // The luma passes through unchanged, also when a slice could not be run.
    const int32_t ols = out->stride[0];
    uint8_t* out_luma = out->plane[0] + int64_t(out->region_y) * ols + out->region_x;
    // Copying after the slices matters if the luma planes overlap, since the fit reads the input
    // luma; memmove allows for such overlap.
    if (out_luma != luma)
        for (int32_t r = 0; r < h; ++r)
            std::memmove(out_luma + int64_t(r) * ols, luma + int64_t(r) * ls, size_t(w));
    return result;
}

krv_result krvCChromaUpsample::Run(void* job_record) {
    const job& j = *static_cast<const job*>(job_record);
    Plane(j, j.u, j.out_u);
    Plane(j, j.v, j.out_v);
    return 0;
}

void krvCChromaUpsample::Plane(const job& j, const uint8_t* c, uint8_t* out) const {
    // Each slice keeps its block statistics, flags and fallback block of its own.
    alignas(16) uint16_t sy[kBlock * kBlock], sc[kBlock * kBlock];
    alignas(16) int32_t vy[kBlock * kBlock], scc[kBlock * kBlock], syc[kBlock * kBlock];
    alignas(16) uint8_t flags[kBlock * kBlock];
    // Room for a doubled full block, 16 × 16 samples.
    alignas(16) uint8_t scratch[4 * kBlock * kBlock];
    const int32_t ps = pad_stride_;
    for (int32_t by = 0; by < j.rows; by += kBlock) {
        // Blocks at the right and bottom edges may be smaller: 180 chroma columns end in a block 4
        // wide, which takes the general statistics kernel instead of stats8.
        const int32_t bh = std::min(kBlock, j.rows - by);
        for (int32_t bx = 0; bx < cw_; bx += kBlock) {
            const int32_t bw = std::min(kBlock, cw_ - bx);
            const uint8_t* cb = c + int64_t(by) * ps + bx;
            uint8_t* ob = out + int64_t(2 * by) * j.out_stride + 2 * bx;
            if (!k_.test(cb, ps, bw, bh)) {
                k_.replicate(ob, j.out_stride, cb, ps, bw, bh);
                continue;
            }
            const uint8_t* yb = j.y + int64_t(by) * ps + bx;
            (bw == kBlock ? k_.stats8 : k_.stats)(yb, ps, cb, ps, sy, vy, sc, scc, syc, bw, bh);
            const uint8_t* lb = j.luma + int64_t(2 * by) * j.luma_stride + 2 * bx;
            // The model writes its predictions straight into the output; the bilinear block is
            // computed only when a slope was refused, and then replaces just the positions whose
            // flag is 0.
            if (k_.model(vy, scc, syc, sy, sc, kBlock, bw, bh, lb, j.luma_stride, ob, j.out_stride, flags)) {
                k_.upsample(scratch, 2 * kBlock, cb, ps, bw, bh);
                k_.merge(ob, j.out_stride, scratch, 2 * kBlock, flags, bw, bw, bh);
            }
        }
    }
}

}  // namespace ns_vpp
