// Drawn camera scenes for the background extraction's general backdrop: a plain wall with
// mild texture and a soft left-to-right shading, a person in front of it (head of skin, hair
// on top, a red shirt, olive trousers), optionally a soft shadow on the wall beside the
// person's feet, or nothing but the wall. Each scene also says what every pixel is, so that
// a test can judge regions against the drawing. Sizes scale from 1280 × 720.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ns_vpp::bgx_test {

struct scene_pixel {
    uint8_t r, g, b;
};

enum class scene_part { wall, shadow, person };

class bgx_scene {
public:
    enum kind { wall_only, person, person_with_shadow };

    static constexpr scene_pixel kWall = {60, 150, 200};
    static constexpr scene_pixel kSkin = {230, 180, 150};
    static constexpr scene_pixel kHair = {40, 30, 25};
    static constexpr scene_pixel kShirt = {200, 40, 50};
    static constexpr scene_pixel kTrousers = {70, 110, 50};
    static constexpr int32_t kShadowDepth = 90;  // subtracted from every channel in the core

    bgx_scene(kind k, int32_t width, int32_t height) : kind_(k), width_(width), height_(height) {}

    scene_part Part(int32_t x, int32_t y) const {
        const double u = x * 1280.0 / width_, v = y * 720.0 / height_;
        if (kind_ != wall_only && PersonColour(u, v) != nullptr) return scene_part::person;
        if (kind_ == person_with_shadow && ShadowDepth(u, v) > 0) return scene_part::shadow;
        return scene_part::wall;
    }

    scene_pixel Colour(int32_t x, int32_t y) const {
        const double u = x * 1280.0 / width_, v = y * 720.0 / height_;
        const int32_t noise = Noise(x, y);
        if (kind_ == wall_only) return Shift(kWall, noise);
        if (const scene_pixel* p = PersonColour(u, v)) return Shift(*p, noise);
        const int32_t shade = int32_t(u * 20.0 / 1280.0) - 10;
        const int32_t depth = kind_ == person_with_shadow ? ShadowDepth(u, v) : 0;
        return Shift(kWall, noise + shade - depth);
    }

private:
    // A hash of the position: −2..2, the same in every channel.
    static int32_t Noise(int32_t x, int32_t y) {
        uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
        h ^= h >> 15;
        h *= 2246822519u;
        h ^= h >> 13;
        return int32_t(h % 5) - 2;
    }
    static scene_pixel Shift(scene_pixel p, int32_t d) {
        const auto c = [d](uint8_t v) { return uint8_t(std::clamp(int32_t(v) + d, 0, 255)); };
        return {c(p.r), c(p.g), c(p.b)};
    }
    static bool InEllipse(double u, double v, double cx, double cy, double rx, double ry) {
        const double a = (u - cx) / rx, b = (v - cy) / ry;
        return a * a + b * b <= 1.0;
    }
    static const scene_pixel* PersonColour(double u, double v) {
        if (InEllipse(u, v, 640, 190, 78, 98)) return v < 140 ? &kHair : &kSkin;
        if (u >= 470 && u < 810 && v >= 300 && v < 500) return &kShirt;
        if (u >= 530 && u < 750 && v >= 500) return &kTrousers;
        return nullptr;
    }
    // The shadow: full depth inside 60 % of its ellipse, falling to 0 at its rim.
    static int32_t ShadowDepth(double u, double v) {
        const double a = (u - 960) / 300, b = (v - 620) / 95;
        const double r = a * a + b * b;
        if (r >= 1.0) return 0;
        if (r <= 0.36) return kShadowDepth;
        const double t = (1.0 - std::sqrt(r)) / 0.4;
        return int32_t(kShadowDepth * t + 0.5);
    }

    kind kind_;
    int32_t width_, height_;
};

}  // namespace ns_vpp::bgx_test
