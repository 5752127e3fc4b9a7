// Seeded camera clips for the background extraction end to end, drawn by bgx_scenes.h: a
// person walking kStepPerFrame pixels to the right per frame in front of a green screen or a
// blue screen (the screen scenes: uneven light, a mild shadow, a grey stand, the backdrop's
// cast along the hair) or a plain greyish beige wall, with seeded camera noise that changes from
// frame to frame. Each frame also says which pixels are the foreground (the person and the
// stand) and which lie farther than 4 px from its outline (the pixels a mask is judged on).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bgx_scenes.h"  // beside this file, for the tests, tools and benchmarks that include it

namespace ns_vpp::bgx_test {

class bgx_clip {
public:
    enum backdrop { green_screen, blue_screen, beige_wall };

    static constexpr int32_t kMargin = 4;  // pixels this near the outline are not judged
    // The plain wall's beige, greyer than the scenes' beige wall (chroma 13 against 36), so
    // that a learning takes it for a general backdrop rather than a coloured key.
    static constexpr scene_pixel kGreige = {198, 192, 180};

    bgx_clip(backdrop b, int32_t width, int32_t height, uint32_t seed = 1)
        : backdrop_(b), width_(width), height_(height), seed_(seed) {}

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

    bgx_scene Scene(int32_t frame) const {
        if (backdrop_ != beige_wall)
            return bgx_scene(bgx_scene::Screen(backdrop_ == green_screen ? bgx_scene::kGreenScreen
                                                                         : bgx_scene::kBlueScreen,
                                               frame),
                             width_, height_);
        bgx_scene::setup s;
        s.backdrop = kGreige;
        s.shift = bgx_scene::kStepPerFrame * frame;
        return bgx_scene(s, width_, height_);
    }

    // The frame as planar R, G, B of width × height, planes one after another.
    std::vector<uint8_t> Planar(int32_t frame) const {
        const bgx_scene scene = Scene(frame);
        const size_t n = size_t(width_) * height_;
        std::vector<uint8_t> out(3 * n);
        for (int32_t y = 0; y < height_; ++y)
            for (int32_t x = 0; x < width_; ++x) {
                const scene_pixel p = scene.Colour(x, y);
                const int32_t d = Noise(x, y, frame);
                const size_t at = size_t(y) * width_ + x;
                out[at] = Add(p.r, d);
                out[n + at] = Add(p.g, d);
                out[2 * n + at] = Add(p.b, d);
            }
        return out;
    }

    // 255 for the foreground (the person with the hair's fringe, the stand), 0 for the
    // backdrop and its shadow.
    std::vector<uint8_t> Parts(int32_t frame) const {
        const bgx_scene scene = Scene(frame);
        constexpr uint32_t kForeground =
            PartBit(scene_part::person) | PartBit(scene_part::fringe) | PartBit(scene_part::stand);
        std::vector<uint8_t> out(size_t(width_) * height_);
        for (int32_t y = 0; y < height_; ++y)
            for (int32_t x = 0; x < width_; ++x)
                out[size_t(y) * width_ + x] = (PartBit(scene.Part(x, y)) & kForeground) != 0 ? 255 : 0;
        return out;
    }

    // 1 for the pixels farther than kMargin from the outline of `parts`: no pixel of the
    // other kind within that distance.
    static std::vector<uint8_t> Judged(const std::vector<uint8_t>& parts, int32_t w, int32_t h) {
        std::vector<uint8_t> judged(parts.size(), 1);
        const auto at = [w](int32_t x, int32_t y) { return size_t(y) * w + x; };
        const auto differs = [&](int32_t x, int32_t y, int32_t u, int32_t v) {
            return u >= 0 && v >= 0 && u < w && v < h && parts[at(u, v)] != parts[at(x, y)];
        };
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                if (!differs(x, y, x + 1, y) && !differs(x, y, x - 1, y) && !differs(x, y, x, y + 1) &&
                    !differs(x, y, x, y - 1))
                    continue;
                // A pixel on the outline: the disc around it is not judged.
                for (int32_t dy = -kMargin; dy <= kMargin; ++dy)
                    for (int32_t dx = -kMargin; dx <= kMargin; ++dx) {
                        const int32_t u = x + dx, v = y + dy;
                        if (u >= 0 && v >= 0 && u < w && v < h && dx * dx + dy * dy <= kMargin * kMargin)
                            judged[at(u, v)] = 0;
                    }
            }
        return judged;
    }

private:
    // −2..2, seeded, new every frame.
    int32_t Noise(int32_t x, int32_t y, int32_t frame) const {
        uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(frame) * 2246822519u ^
                     seed_ * 3266489917u;
        h ^= h >> 15;
        h *= 2246822519u;
        h ^= h >> 13;
        return int32_t(h % 5) - 2;
    }
    static uint8_t Add(uint8_t v, int32_t d) { return uint8_t(std::clamp(int32_t(v) + d, 0, 255)); }

    backdrop backdrop_;
    int32_t width_, height_;
    uint32_t seed_;
};

}  // namespace ns_vpp::bgx_test
