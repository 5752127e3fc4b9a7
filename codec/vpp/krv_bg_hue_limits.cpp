// A solid backdrop's hue limits: the hue histograms they are read from (backdrop, off-key
// foreground, mixed and sampled-pixel hues), the hue band table they widen by, and whether
// the key sits in the middle third of the hue circle (a blue-green key).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"

namespace ns_vpp {

namespace {

constexpr krv_bg_hue_band kKeyBands[4] = {{0, 21, 90, 70}, {1, 91, 120, 30}, {2, 121, 240, 120}, {3, 241, 320, 80}};
constexpr krv_bg_hue_band kKeyWrapBand = {4, 321, 20, 60};

int32_t Wrap(int32_t h) {
    return ((h % 360) + 360) % 360;
}

}  // namespace

krv_bg_hue_band krv_bg_key_hue_band(int32_t hue) {
    for (const krv_bg_hue_band& b : kKeyBands)
        if (b.lower <= hue && hue <= b.upper) return b;
    return kKeyWrapBand;
}

int32_t krv_bg_sum_hue_range(const uint16_t* bins, int32_t from, int32_t to, int32_t direction) {
    int32_t sum = 0;
    if (direction > 0)
        for (int32_t h = from; h < to; ++h) sum += bins[Wrap(h)];
    else
        for (int32_t h = from; h > to; --h) sum += bins[Wrap(h)];
    return sum;
}

int32_t krvCBackgroundExtraction::IsMidSectorKey() const {
    const krvBgKeyModel& m = model_;
    if (m.updates <= 32) {
        const int32_t mid = m.sectors[1] + 2;
        return mid >= 4 * m.sectors[0] && mid >= 4 * m.sectors[2] ? 1 : 0;
    }
    const krvVote32& v = m.votes[2];
    const int32_t last_hue = krv_bg_hue(m.last[0], m.last[1], m.last[2]);
    const int32_t force = (v.bits & 1) != 0 && std::abs(last_hue - key_.hue) < 10 ? 1 : 0;
    return v.Decide(force);
}

void krvCBackgroundExtraction::BuildHueHistograms(const int32_t chroma[2], const int32_t previous[2]) {
    krvBgKeyModel& m = model_;
    const uint8_t* key = key_.colour;
    const int32_t y = m.luma, k = m.hue;
    const int32_t high = (key_.darkSpan + 2 * key_.brightBound) / 3;
    const int32_t low = (key_.brightBound + 2 * key_.darkSpan) / 3;
    std::memset(m.hueF, 0, sizeof m.hueF);
    std::memset(m.hueS1, 0, sizeof m.hueS1);
    std::memset(m.hueS2, 0, sizeof m.hueS2);
    // The distance of a sample's colour from the key, and the sum of its channel differences
    // (positive: brighter than the key along grey).
    const auto offset = [key](const krvBgBlock* b, int32_t* sum) {
        const int32_t dr = b->meanR - key[0], dg = b->meanG - key[1], db = b->meanB - key[2];
        *sum = dr + dg + db;
        return int32_t(std::sqrt(double(dr * dr + dg * dg + db * db)) + 0.5);
    };
    const auto region_chroma = [this](const krvBgBlock* b) { return int32_t(regions_[b->regionIndex]->chroma); };

    m.greyBright = m.greyDark = 65535;
    for (int side = 0; side < 2; ++side) {
        const bool bright = side == 0;
        int32_t& grey = bright ? m.greyBright : m.greyDark;
        for (const krvBgBlock* b : key_samples_[bright ? kKeyForegroundBright : kKeyForegroundDark]) {
            if (region_chroma(b) <= chroma[side]) continue;
            int32_t sum = 0;
            const int32_t d = offset(b, &sum);
            const bool along_grey = bright ? d * 441 < sum * 256 && b->luma > high + 16
                                           : d * 441 < -sum * 256 && b->luma < low - 16;
            if (along_grey)
                grey = std::min(grey, d);
            else if (b->hue < 360)
                ++m.hueF[b->hue];
        }
    }
    for (const krvBgBlock* b : key_samples_[kKeyMixed]) {
        const int32_t side = b->luma < y ? 1 : 0;
        if (region_chroma(b) <= chroma[side] || b->hue >= 360) continue;
        int32_t sum = 0;
        if (offset(b, &sum) * 441 >= std::abs(sum) * 256) ++m.hueS1[b->hue];
    }
    const int32_t stride = aligned_width_;
    const int32_t at[5] = {0, 15, 15 * stride, 15 * stride + 15, 8 * stride + 8};
    for (const krvBgBlock* b : key_samples_[kKeySampled]) {
        for (const int32_t p : at) {
            const int32_t r = b->input[0][p], g = b->input[1][p], bl = b->input[2][p];
            const int32_t side = (r + g + bl + 1) / 3 < y ? 1 : 0;
            if (krv_bg_chroma(sqrt10_, r, g, bl) <= chroma[side]) continue;
            const int32_t hue = krv_bg_hue(r, g, bl);
            if (hue < 360 && krv_hue_distance(hue, k, nullptr) > previous[side]) ++m.hueS2[hue];
        }
    }
    m.sectors[0] = m.sectors[1] = m.sectors[2] = 0;
    for (int h = 0; h < 360; ++h) m.sectors[h / 120] += m.hueHist[h];
}

}  // namespace ns_vpp
