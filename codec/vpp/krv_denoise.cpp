#include "codec/vpp/krv_denoise.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 4;

// The 3 × 3 binomial filter (1 2 1 / 2 4 2 / 1 2 1) at s[0].
inline uint8_t Binomial(const uint8_t* s, int32_t ss) {
    const uint8_t* a = s - ss;
    const uint8_t* b = s + ss;
    return uint8_t((a[-1] + 2 * a[0] + a[1] + 2 * s[-1] + 4 * s[0] + 2 * s[1] + b[-1] + 2 * b[0] + b[1]) >> 4);
}

inline uint8_t Similar(const uint8_t* s, int32_t ss) {
    const int32_t c = s[0];
    int32_t weights = 0, sum = 0;
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
            if (dy == 0 && dx == 0) continue;
            const int32_t p = s[int64_t(dy) * ss + dx];
            const int32_t near = std::max(32 - std::abs(p - c), 0);
            const int32_t w = (near * near) >> 5;
            weights += w, sum += w * p;
        }
    return uint8_t((sum + (256 - weights) * c) >> 8);
}

inline uint8_t LowPass(const uint8_t* s, int32_t ss) {
    static constexpr int32_t kWeights[5][5] = {
        {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}};
    int32_t sum = 0;
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx) sum += kWeights[dy + 2][dx + 2] * s[int64_t(dy) * ss + dx];
    return uint8_t(sum >> 6);
}

// One plane of a band: rows [y, y + rows) of the rectangle's columns [x, x + width), rows
// within `border` of the picture's top or of `limit` copied, rows from `limit` on left alone.
void FilterPlane(krv_dn_row_fn row, const uint8_t* in, int32_t in_stride, uint8_t* out, int32_t out_stride,
                 int32_t x, int32_t y, int32_t width, int32_t rows, int32_t border, int32_t limit) {
    for (int32_t i = y; i < y + rows && i < limit; ++i) {
        const uint8_t* s = in + int64_t(i) * in_stride + x;
        uint8_t* d = out + int64_t(i) * out_stride + x;
        if (i < border || i >= limit - border)
            std::memcpy(d, s, size_t(width));
        else
            row(s, d, in_stride, width);
    }
}

// The row shapes. Luma: column 0 and len − 1 copied, 8·⌊(len − 2) / 8⌋ columns from 1 on
// through the similarity filter, the binomial filter up to len − 2. Chroma: columns 0, 1,
// len − 2 and len − 1 copied, 8·⌊(len − 4) / 8⌋ from 2 on through the low-pass, the
// binomial filter up to len − 3. `groups` gets the count of 8-column groups and the
// start column; it returns the first column it did not filter.
template <class Groups>
void LumaRow(const uint8_t* s, uint8_t* d, int32_t ss, int32_t len, Groups groups) {
    if (len <= 0) return;
    d[0] = s[0];
    d[len - 1] = s[len - 1];
    int32_t x = 1 + groups(s + 1, d + 1, len < 10 ? 0 : (len - 2) / 8);
    for (; x <= len - 2; ++x) d[x] = Binomial(s + x, ss);
}

template <class Groups>
void ChromaRow(const uint8_t* s, uint8_t* d, int32_t ss, int32_t len, Groups groups) {
    if (len <= 0) return;
    for (const int32_t x : {0, 1, len - 2, len - 1})
        if (x >= 0 && x < len) d[x] = s[x];
    int32_t x = 2 + groups(s + 2, d + 2, len < 12 ? 0 : (len - 4) / 8);
    for (; x <= len - 3; ++x) d[x] = Binomial(s + x, ss);
}

// AVX2: groups of 16, then one of 8 when the count is odd.
template <void (*Run16)(const uint8_t*, uint8_t*, int32_t, int32_t), void (*One8)(const uint8_t*, uint8_t*, int32_t)>
auto Avx2Groups(int32_t ss) {
    return [ss](const uint8_t* s, uint8_t* d, int32_t n) {
        Run16(s, d, ss, n / 2);
        if (n % 2) One8(s + 16 * (n / 2), d + 16 * (n / 2), ss);
        return 8 * n;
    };
}

}  // namespace

void krv_dn_luma_row(const uint8_t* s, uint8_t* d, int32_t ss, int32_t len) {
    LumaRow(s, d, ss, len, [ss](const uint8_t* g, uint8_t* o, int32_t n) {
        for (int32_t x = 0; x < 8 * n; ++x) o[x] = Similar(g + x, ss);
        return 8 * n;
    });
}
void krv_dn_luma_row_sse2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t len) {
    LumaRow(s, d, ss, len, [ss](const uint8_t* g, uint8_t* o, int32_t n) {
        krv_dn_luma_run_sse2(g, o, ss, n);
        return 8 * n;
    });
}
void krv_dn_luma_row_avx2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t len) {
    LumaRow(s, d, ss, len, Avx2Groups<&krv_dn_luma_run_avx2, &krv_dn_luma8_avx2>(ss));
}

void krv_dn_chroma_row(const uint8_t* s, uint8_t* d, int32_t ss, int32_t len) {
    ChromaRow(s, d, ss, len, [ss](const uint8_t* g, uint8_t* o, int32_t n) {
        for (int32_t x = 0; x < 8 * n; ++x) o[x] = LowPass(g + x, ss);
        return 8 * n;
    });
}
void krv_dn_chroma_row_sse2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t len) {
    ChromaRow(s, d, ss, len, [ss](const uint8_t* g, uint8_t* o, int32_t n) {
        krv_dn_chroma_run_sse2(g, o, ss, n);
        return 8 * n;
    });
}
void krv_dn_chroma_row_avx2(const uint8_t* s, uint8_t* d, int32_t ss, int32_t len) {
    ChromaRow(s, d, ss, len, Avx2Groups<&krv_dn_chroma_run_avx2, &krv_dn_chroma8_avx2>(ss));
}

krvCDenoise* krvCDenoise::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCDenoise(cpu_flags);  // the caller owns it
}

krvCDenoise::krvCDenoise(uint32_t cpu_flags)
    : krvCVppBandedAlgo(kMethodId), luma_(&krv_dn_luma_row), chroma_(&krv_dn_chroma_row) {
    namespace cpu = ns_util::krv_cpu;
    const uint32_t examined = (cpu_flags >> 24) & 0xf;
    if (examined != 1 && examined != 2) return;
    if (cpu_flags & cpu::sse2) luma_ = &krv_dn_luma_row_sse2, chroma_ = &krv_dn_chroma_row_sse2;
    if (cpu_flags & cpu::avx2) luma_ = &krv_dn_luma_row_avx2, chroma_ = &krv_dn_chroma_row_avx2;
}

krv_result krvCDenoise::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::denoise_null_value;
    if (TakeThreadMgr(id, value) || id == krv_vpp_param::shared_value) return 0;
    return rc::denoise_unknown_param;
}

krv_result krvCDenoise::Process(krvPicture* in, krvPicture* out) {
    if (out->side_info == nullptr || out->side_info_size != kKrvSideRegionTag)
        return rc::denoise_no_area;
    krvDenoiseArea a;
    std::memcpy(&a, out->side_info, sizeof a);
    // The area must lie inside the output region and inside both pictures: the filter reads
    // the input at the same coordinates and writes the output there.
    const int64_t right = int64_t(a.x) + a.width, bottom = int64_t(a.y) + a.height;
    if (a.x < 0 || a.y < 0 || a.width < 0 || a.height < 0 || a.x % 2 != 0 || a.y % 2 != 0 ||
        right > int64_t(out->region_x) + out->region_width || bottom > int64_t(out->region_y) + out->region_height ||
        right > in->width || bottom > in->height || right > out->width || bottom > out->height)
        return rc::denoise_bad_area;
    if (a.width == 0 || a.height == 0) return 0;

    // Rows at the region's end row and below are not written; nor are rows past the input,
    // which the filter would read.
    const int32_t limit = std::min(out->region_y + out->region_height, in->height);
    bands_ = std::max(BandCount(a.width, a.height), 1);
    const int32_t step = a.height / 2 / bands_ * 2;
    void* jobs[kMaxBands];
    for (int32_t b = 0, y = a.y; b < bands_; ++b, y += step) {
        const int32_t rows = b + 1 == bands_ ? a.y + a.height - y : step;
        jobs_[b] = {in, out, y, rows, a.x, a.width, limit};
        jobs[b] = &jobs_[b];
    }
    return RunBands(bands_, jobs);
}

krv_result krvCDenoise::Run(void* job_record) {
    const job& j = *static_cast<const job*>(job_record);
    FilterPlane(luma_, j.in->plane[0], j.in->stride[0], j.out->plane[0], j.out->stride[0], j.x, j.y, j.width, j.rows,
                1, j.limit);
    for (int p = 1; p < 3; ++p)
        FilterPlane(chroma_, j.in->plane[p], j.in->stride[1], j.out->plane[p], j.out->stride[1], j.x / 2, j.y / 2,
                    j.width / 2, j.rows / 2, 2, j.limit / 2);
    return 0;
}

}  // namespace ns_vpp
