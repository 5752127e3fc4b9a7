// Seeded random blocks of the kinds a screen-content encoder codes as text macroblocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace avc_test {

// Blocks of every kind the encoder meets: text in two or a few colours, antialiased or not,
// flat rows or columns, gradients, and noise around a few levels.
inline void fill_text_block(std::mt19937& rng, uint8_t* dst, int stride, int n) {
    const auto r = [&](int k) { return static_cast<int>(rng() % static_cast<uint32_t>(k)); };
    const int kind = r(7);
    const int bg = r(256), fg = r(256), third = r(256);
    const int level[4] = {r(256), r(256), r(256), r(256)};
    for (int y = 0; y < n; ++y) {
        const int row_colour = r(3) ? level[y % 4] : r(256);
        for (int x = 0; x < n; ++x) {
            int v = 0;
            switch (kind) {
            case 0:  // two-colour text
                v = r(4) ? bg : fg;
                break;
            case 1:  // text with antialiased edges and a third colour
                v = r(5) ? bg : r(3) ? fg : r(2) ? (bg + fg) / 2 : third;
                break;
            case 2:  // flat rows over text
                v = y % 3 ? row_colour : r(3) ? bg : fg;
                break;
            case 3:  // flat columns over text
                v = x % 3 ? level[x % 4] : r(3) ? bg : fg;
                break;
            case 4:  // gradients, some rows broken
                v = std::clamp(bg + (y * 7) + x * (fg % 5) - (r(6) == 0 ? 30 : 0), 0, 255);
                break;
            case 5:  // noise around a few levels
                v = std::clamp(level[(x / 4 + y / 4) % 4] + r(9) - 4, 0, 255);
                break;
            default:  // a palette of many colours
                v = level[r(4)] ^ (r(8) == 0 ? r(256) : 0);
                break;
            }
            dst[y * stride + x] = static_cast<uint8_t>(v);
        }
    }
}

}  // namespace avc_test
