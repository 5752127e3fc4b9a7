// Seeded camera clips for the background extraction end to end: the drawn person of
// bgx_scenes.h walking 2 px to the right per frame in front of a green screen, a blue screen
// or a plain beige wall, with camera noise that changes from frame to frame and a soft
// light fall-off on the backdrop. Each frame also says which pixels are the person and which
// lie farther than 4 px from the person's outline (the pixels a mask is judged on).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bgx_scenes.h"  // beside this file, for the tests, tools and benchmarks that include it

namespace ns_vpp::bgx_test {

class bgx_clip {
public:
    enum backdrop { green_screen, blue_screen, beige_wall };

    static constexpr scene_pixel kGreen = {40, 170, 70};
    static constexpr scene_pixel kBlue = {35, 70, 190};
    static constexpr scene_pixel kBeige = {198, 192, 180};
    static constexpr int32_t kStep = 2;     // pixels the person moves per frame
    static constexpr int32_t kMargin = 4;   // pixels this near the outline are not judged

    bgx_clip(backdrop b, int32_t width, int32_t height, uint32_t seed = 1)
        : backdrop_(b), width_(width), height_(height), seed_(seed), scene_(bgx_scene::person, width, height) {}

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    scene_pixel BackdropColour() const { return backdrop_ == green_screen ? kGreen : backdrop_ == blue_screen ? kBlue : kBeige; }

    bool Person(int32_t x, int32_t y, int32_t frame) const {
        return scene_.Part(x - kStep * frame, y) == scene_part::person;
    }

    scene_pixel Colour(int32_t x, int32_t y, int32_t frame) const {
        if (Person(x, y, frame)) return scene_.Colour(x - kStep * frame, y);
        // The light falls off towards the corners by up to 12 levels.
        const int32_t dx = 2 * x - width_, dy = 2 * y - height_;
        const int32_t falloff =
            int32_t(12 * (int64_t(dx) * dx + int64_t(dy) * dy) / (int64_t(width_) * width_ + int64_t(height_) * height_));
        const int32_t d = Noise(x, y, frame) - falloff;
        const scene_pixel c = BackdropColour();
        const auto add = [d](uint8_t v) { return uint8_t(std::clamp(int32_t(v) + d, 0, 255)); };
        return {add(c.r), add(c.g), add(c.b)};
    }

    // The frame as planar R, G, B of width × height, planes one after another.
    std::vector<uint8_t> Planar(int32_t frame) const {
        const size_t n = size_t(width_) * height_;
        std::vector<uint8_t> out(3 * n);
        for (int32_t y = 0; y < height_; ++y)
            for (int32_t x = 0; x < width_; ++x) {
                const scene_pixel p = Colour(x, y, frame);
                const size_t at = size_t(y) * width_ + x;
                out[at] = p.r;
                out[n + at] = p.g;
                out[2 * n + at] = p.b;
            }
        return out;
    }

    // 255 for the person, 0 for the backdrop.
    std::vector<uint8_t> Parts(int32_t frame) const {
        std::vector<uint8_t> out(size_t(width_) * height_);
        for (int32_t y = 0; y < height_; ++y)
            for (int32_t x = 0; x < width_; ++x)
                out[size_t(y) * width_ + x] = Person(x, y, frame) ? 255 : 0;
        return out;
    }

    // 1 for the pixels farther than kMargin from the outline: no pixel of the other part
    // within that distance.
    std::vector<uint8_t> Judged(int32_t frame) const { return Judged(Parts(frame), width_, height_); }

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
    // −3..3, seeded, new every frame.
    int32_t Noise(int32_t x, int32_t y, int32_t frame) const {
        uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(frame) * 2246822519u ^ seed_ * 3266489917u;
        h ^= h >> 15;
        h *= 2246822519u;
        h ^= h >> 13;
        return int32_t(h % 7) - 3;
    }

    backdrop backdrop_;
    int32_t width_, height_;
    uint32_t seed_;
    bgx_scene scene_;
};

}  // namespace ns_vpp::bgx_test
