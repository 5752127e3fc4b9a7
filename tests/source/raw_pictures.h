// Raw picture files (big-endian width and height, then BGRA rows) and whole sets of login
// artwork written into a scratch folder, each pixel a known function of its place so that a
// test can tell which picture, and which part of it, landed where.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "source/message_images.h"
#include "support/temp_dir.h"

namespace miravon::test {

// The byte of channel c (0 blue .. 3 alpha) at (x, y) of picture number `id`.
inline uint8_t art_byte(uint32_t id, uint32_t x, uint32_t y, uint32_t c) {
    return static_cast<uint8_t>((x * 7 + y * 13 + c * 61 + id * 29) ^ (x >> 3));
}

inline std::vector<uint8_t> raw_picture(uint32_t w, uint32_t h, uint32_t id) {
    std::vector<uint8_t> out(8 + size_t{w} * h * 4);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(w >> (24 - 8 * i));
        out[4 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
    }
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 4; ++c) out[8 + (size_t{y} * w + x) * 4 + c] = art_byte(id, x, y, c);
    return out;
}

// The sizes of a set of artwork; the glyph strips hold 16, 16 and 36 cells.
struct art_sizes {
    uint32_t background_w = 1280, background_h = 720;
    uint32_t cell_w = 60, cell_h = 60;
    uint32_t overlay_w = 400, overlay_h = 100;
};

// Writes all 32 files; picture ids: backgrounds 0-6, fonts 7 and 8, glyphs 9, overlays 10-31.
inline void write_login_art(const temp_dir& dir, const art_sizes& s = {}) {
    using Corvane::CMessageImages;
    for (int i = 0; i < CMessageImages::kBackgrounds; ++i)
        write_file(dir / CMessageImages::BackgroundFile(i), raw_picture(s.background_w, s.background_h, i));
    write_file(dir / "dtfmnumbers.60x16.60.rgba.raw", raw_picture(s.cell_w * 16, s.cell_h, 7));
    write_file(dir / "dtfmnumbersgray.60x16.60.rgba.raw", raw_picture(s.cell_w * 16, s.cell_h, 8));
    write_file(dir / "pairingcodecharacters.60x36.60.rgba.raw", raw_picture(s.cell_w * 36, s.cell_h, 9));
    for (int n = 1; n <= CMessageImages::kOverlays; ++n)
        write_file(dir / CMessageImages::OverlayFile(n), raw_picture(s.overlay_w, s.overlay_h, 9 + n));
}

}  // namespace miravon::test
