/*
 * Measures vertical movement by comparing rows of the current picture exactly with rows of a
 * stored reference. SetParam has to supply the reference and the rectangle list before Process,
 * which passes each rectangle to Offset and stores the answer. Offset picks one detailed row as
 * the anchor and tries distances 0, 1, -1, 2, -2 and so on until Match accepts one. The plane
 * flags are rewritten on the way, so one object cannot serve two threads at once.
 */
#include "codec/vpp/krv_scroll_detect.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kMethodId = 6;
constexpr int32_t kHalfWindow = 16;  // rows above and below the matched row: 33 in all

// The offset is narrowed to int16 and the pair is copied as bytes to keep its memory order; on a
// little-endian machine offset 5 reads back as the int32 327680.
void Store(int32_t* results, int32_t i, int32_t offset) {
    const int16_t entry[2] = {0, int16_t(offset)};
    std::memcpy(results + i, entry, sizeof entry);
}

// More than 6 differing neighbour pairs, counted in groups of four from the row's start.
bool HasDetail(const uint8_t* row, int32_t w) {
    int32_t count = 0;
    // Stopping at w - 4 keeps row[q + 1] inside the row: with w = 16 the last pair read is 11 and
    // 12.
    for (int32_t p = 0; p < w - 4; p += 4)
        for (int32_t q = p; q < p + 4; ++q)
            if (row[q] != row[q + 1] && ++count > 6) return true;
    return false;
}

}  // namespace

krvCScrollingDetect* krvCScrollingDetect::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCScrollingDetect(cpu_flags);  // the caller owns it
}

krvCScrollingDetect::krvCScrollingDetect(uint32_t) : krvIVppAlgoBase(kMethodId) {}

krv_result krvCScrollingDetect::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::scroll_null_value;
    if (id == kParamReference) {
        reference_ = static_cast<const krvPicture*>(value);
        return 0;
    }
    if (id == kParamList) {
        // Only the struct is copied; the arrays it points to must stay valid until Process has
        // run.
        std::memcpy(&list_, value, sizeof list_);
        return 0;
    }
    return rc::scroll_unknown_param;
}

krv_result krvCScrollingDetect::Process(krvPicture* in, krvPicture*) {
    // Nothing to compare with, or nowhere to read rectangles from or write results to.
    if (reference_ == nullptr || (list_.count > 0 && (list_.rects == nullptr || list_.results == nullptr)))
        return rc::scroll_null_value;
    const krvPicture& ref = *reference_;
    // Differing regions count as no movement, not as an error.
    if (in->region_x != ref.region_x || in->region_y != ref.region_y || in->region_width != ref.region_width ||
        in->region_height != ref.region_height) {
        if (list_.count > 0) std::memset(list_.results, 0, size_t(list_.count) * 4);
        return 0;
    }
    for (int32_t i = 0; i < list_.count; ++i) Store(list_.results, i, Offset(*in, list_.rects + 4 * i));
    return 0;
}

int32_t krvCScrollingDetect::Offset(const krvPicture& cur, const int32_t* rect) {
    std::fill(std::begin(matched_), std::end(matched_), 0);
    const int32_t x = rect[0], y = rect[1], w = rect[2], h = rect[3];
    const int32_t xs = x <= 1 ? 0 : x & ~1, ys = y <= 1 ? 0 : y & ~1;
    const int64_t right = std::min<int64_t>(int64_t(x) + w, cur.region_width);
    const int64_t bottom = std::min<int64_t>(int64_t(y) + h, cur.region_height);
    // Half the width is kept and centred: x = 10 and w = 100 give xs = 10, sw = 50 and a strip
    // starting 35 columns into the region.
    const int32_t sw = int32_t((right - xs + 1) >> 1), sh = int32_t((bottom - ys + 1) & ~int64_t(1));
    if (sw < 16 || sh < 32) return 0;
    const strip s{cur.region_x + xs + sw / 2, cur.region_y + ys, sw, sh};

    const auto luma_row = [&](int32_t t) { return cur.plane[0] + int64_t(s.y + t) * cur.stride[0] + s.x; };
    int32_t a = -1;
    for (int32_t j = 0, mid = sh / 2; j <= std::max(sh - mid - 1, mid) && a < 0; ++j) {
        if (mid + j < sh && HasDetail(luma_row(mid + j), sw))
            a = mid + j;
        else if (mid - j >= 0 && HasDetail(luma_row(mid - j), sw))
            a = mid - j;
    }
    if (a < 0) return 0;
    for (int32_t k = 0; k <= std::max(sh - a - 1, a); ++k) {
        if (a + k < sh && Match(cur, s, a, a + k)) return k;
        if (k > 0 && a - k >= 0 && Match(cur, s, a, a - k)) return -k;
    }
    return 0;
}

bool krvCScrollingDetect::Match(const krvPicture& cur, const strip& s, int32_t a, int32_t r) {
    const krvPicture& ref = *reference_;
    const auto same = [&](int p, int32_t ca, int32_t rr) {
        const int sub = p == 0 ? 0 : 1;
        const int32_t cs = cur.stride[p == 0 ? 0 : 1], rs = ref.stride[p == 0 ? 0 : 1];
        const int64_t col = s.x >> sub;
        return std::memcmp(cur.plane[p] + int64_t((s.y + ca) >> sub) * cs + col,
                           ref.plane[p] + int64_t((s.y + rr) >> sub) * rs + col, size_t(s.w >> sub)) == 0;
    };
    // The anchor row goes first, so a candidate that fails on it costs one comparison instead of a
    // whole window.
    if (!same(0, a, r)) return false;
    const int32_t sh = s.h;
    if ((a < kHalfWindow && sh - r < kHalfWindow) || (r < kHalfWindow && sh - a < kHalfWindow)) return false;
    // The window slides when one side is short: sh = 64, a = 32 and r = 8 leave 8 rows above, so
    // below becomes 24.
    int32_t above = std::min(a, r), below = sh - std::max(a, r) - 1;
    if (above + below < 2 * kHalfWindow) return false;
    if (above < kHalfWindow)
        below = 2 * kHalfWindow - above;
    else if (below < kHalfWindow)
        above = 2 * kHalfWindow - below;
    else
        above = below = kHalfWindow;
    for (int p = 0; p < 3; ++p) {
        for (int32_t t = -above; t <= below; ++t)
            if (!same(p, a + t, r + t)) return false;
        matched_[p] = 1;
    }
    return true;
}

}  // namespace ns_vpp
