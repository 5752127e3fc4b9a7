/*
 * Checks a pair of I420 pictures, then filters the input's region into the output's, one plane
 * after another. Process runs all its checks before the filtering starts and returns a distinct
 * code for each kind of refusal. For each plane it copies the first row, sends the inner rows
 * through the kernel chosen at construction, and copies the last row. The plain and SSE2 kernels
 * give the same bytes, because both round up at each of two averaging steps.
 */
#include "codec/vpp/krv_deinterlace.h"

#include <emmintrin.h>

#include <cstring>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 11;

// Rounding twice can differ from rounding the weighted sum once: 0, 0, 1 gives (0 + 1 + 1) >> 1 =
// 1, then (0 + 1 + 1) >> 1 = 1, though the exact value is 0.25.
inline uint8_t Blend(int above, int mid, int below) {
    return uint8_t((mid + ((above + below + 1) >> 1) + 1) >> 1);
}

}  // namespace

void krv_deint_row(const uint8_t* s, uint8_t* d, int32_t stride, int32_t n) {
    const uint8_t* mid = s + stride;
    const uint8_t* below = mid + stride;
    for (int32_t i = 0; i < n; ++i) d[i] = Blend(s[i], mid[i], below[i]);
}

void krv_deint_row_sse2(const uint8_t* s, uint8_t* d, int32_t stride, int32_t n) {
    const uint8_t* mid = s + stride;
    const uint8_t* below = mid + stride;
    int32_t i = 0;
    // pavgb rounds up as the plain formula does, in the same order.
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + i));
        // The neighbours are averaged first, which leaves the middle row with half the weight.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_avg_epu8(m, _mm_avg_epu8(a, b)));
    }
    // Finishes what does not fill a vector: for n = 37, two vectors cover 32 samples and this loop
    // the last 5.
    for (; i < n; ++i) d[i] = Blend(s[i], mid[i], below[i]);
}

krvCDeinterlace* krvCDeinterlace::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCDeinterlace(cpu_flags);  // the caller owns it
}

krvCDeinterlace::krvCDeinterlace(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethodId), row_((cpu_flags & ns_util::krv_cpu::sse2) ? &krv_deint_row_sse2 : &krv_deint_row) {}

krv_result krvCDeinterlace::Process(krvPicture* in, krvPicture* out) {
    const int32_t w = in->region_width, h = in->region_height;
    // An empty output region is a success, decided before any plane is looked at.
    if (out->region_width == 0 || out->region_height == 0) return 0;
    // Every plane is read and written, so every plane pointer must be there.
    for (int p = 0; p < 3; ++p) {
        if (!krv_probe_plane(in->plane[p], 1)) return rc::deint_null_input;
        if (!krv_probe_plane(out->plane[p], 2)) return rc::deint_null_output;
    }
    // Chroma covers half the region each way, so an odd side would leave a luma row or column
    // without its chroma.
    if (w % 2 != 0 || h % 2 != 0) return rc::deint_odd_region;
    if (w != out->region_width || h != out->region_height) return rc::deint_sizes_differ;
    // The sums are widened to 64 bits so that a large origin plus a large size cannot wrap and
    // pass the test.
    const auto inside = [](const krvPicture& p) {
        return p.region_x >= 0 && p.region_y >= 0 && p.region_width >= 0 && p.region_height >= 0 &&
               int64_t(p.region_x) + p.region_width <= p.width && int64_t(p.region_y) + p.region_height <= p.height;
    };
    if (!inside(*in)) return rc::deint_input_outside;
    if (!inside(*out)) return rc::deint_output_outside;
    if (in->format != ns_util::VIDEOFMT_I420 || out->format != ns_util::VIDEOFMT_I420)
        return rc::deint_unsupported_format;

    for (int p = 0; p < 3; ++p) {
        const int s = p == 0 ? 0 : 1;
        const int32_t length = w >> s, rows = h >> s, ss = in->stride[p], ds = out->stride[p];
        // The region's own samples, at its origin in each picture.
        const uint8_t* src = in->plane[p] + int64_t(in->region_y >> s) * ss + (in->region_x >> s);
        uint8_t* dst = out->plane[p] + int64_t(out->region_y >> s) * ds + (out->region_x >> s);
        if (rows < 1) continue;
        std::memmove(dst, src, size_t(length));
        // The kernel takes the row above the one it produces, hence k - 1. With 4 rows, k is 1 and
        // 2, so no read leaves the region.
        for (int32_t k = 1; k + 1 < rows; ++k) row_(src + int64_t(k - 1) * ss, dst + int64_t(k) * ds, ss, length);
        if (rows > 1) std::memmove(dst + int64_t(rows - 1) * ds, src + int64_t(rows - 1) * ss, size_t(length));
    }
    return 0;
}

}  // namespace ns_vpp
