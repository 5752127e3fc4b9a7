// Drawn camera scenes for the background extraction: a backdrop (a plain wall, a green or a
// blue screen cloth, a beige wall) with mild texture, a person in front of it (head of skin,
// hair on top, a red shirt, trousers), optionally a shadow on the backdrop beside the
// person's feet, a grey stand, the backdrop's cast along the hair's outline, uneven light
// and a lift of the backdrop's light. The person and their shadow can be moved sideways,
// frame by frame. Each scene also says what every pixel is, so that a test can judge
// regions against the drawing. Sizes scale from 1280 × 720.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ns_vpp::bgx_test {

struct scene_pixel {
    uint8_t r, g, b;
};

// fringe: hair pixels along the head's outline, blended with the backdrop.
enum class scene_part : uint32_t { wall, shadow, person, stand, fringe };

inline constexpr uint32_t PartBit(scene_part p) {
    return 1u << uint32_t(p);
}

class bgx_scene {
public:
    enum kind { wall_only, person, person_with_shadow };
    enum class light { flat, left_to_right, uneven };

    static constexpr scene_pixel kWall = {60, 150, 200};
    static constexpr scene_pixel kGreenScreen = {60, 170, 70};
    static constexpr scene_pixel kBlueScreen = {45, 75, 190};
    static constexpr scene_pixel kBeigeWall = {215, 195, 165};
    static constexpr scene_pixel kSkin = {230, 180, 150};
    static constexpr scene_pixel kHair = {40, 30, 25};
    static constexpr scene_pixel kShirt = {200, 40, 50};
    static constexpr scene_pixel kTrousers = {70, 110, 50};
    static constexpr scene_pixel kBrownTrousers = {100, 72, 50};
    static constexpr scene_pixel kStand = {120, 120, 120};
    static constexpr int32_t kShadowDepth = 90;        // the wall scenes' shadow core
    static constexpr int32_t kScreenShadowDepth = 20;  // the screen scenes' mild one
    static constexpr int32_t kStepPerFrame = 2;        // picture pixels the person moves a frame

    // What a scene holds.
    struct setup {
        scene_pixel backdrop = kWall;
        scene_pixel trousers = kTrousers;
        bool person = true;
        int32_t shadowDepth = 0;  // subtracted from every channel in the shadow's core; 0: none
        bool stand = false;
        bool fringe = false;
        light lighting = light::left_to_right;
        int32_t shift = 0;  // picture pixels the person and their shadow are moved to the right
        int32_t lift = 0;   // added to every channel of the backdrop's light
    };

    // A screen scene at frame `frame`: uneven light over the backdrop, the person in skin,
    // a red shirt and brown trousers, a mild shadow (every channel −20) at their feet, the
    // backdrop's cast along the hair and a grey stand; the person and the shadow move
    // kStepPerFrame pixels to the right every frame.
    static setup Screen(scene_pixel backdrop, int32_t frame = 0) {
        setup s;
        s.backdrop = backdrop;
        s.trousers = kBrownTrousers;
        s.shadowDepth = kScreenShadowDepth;
        s.stand = true;
        s.fringe = true;
        s.lighting = light::uneven;
        s.shift = kStepPerFrame * frame;
        return s;
    }

    bgx_scene(kind k, int32_t width, int32_t height) : bgx_scene(Of(k), width, height) {}
    bgx_scene(const setup& s, int32_t width, int32_t height) : setup_(s), width_(width), height_(height) {}

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

    scene_part Part(int32_t x, int32_t y) const {
        const double u = U(x), v = V(y), pu = U(x - setup_.shift);
        if (setup_.person) {
            if (setup_.fringe && InFringe(pu, v)) return scene_part::fringe;
            if (PersonColour(pu, v) != nullptr) return scene_part::person;
        }
        if (setup_.stand && InStand(u, v)) return scene_part::stand;
        if (setup_.shadowDepth > 0 && ShadowDepth(pu, v) > 0) return scene_part::shadow;
        return scene_part::wall;
    }

    // The parts the pixels of 16 × 16 block (column, row) show, as PartBit bits; the block's
    // pixels past the picture's edge repeat the edge, as the input stage pads.
    uint32_t BlockParts(int32_t column, int32_t row) const {
        uint32_t bits = 0;
        for (int32_t y = row * 16; y < row * 16 + 16; ++y)
            for (int32_t x = column * 16; x < column * 16 + 16; ++x)
                bits |= PartBit(Part(std::min(x, width_ - 1), std::min(y, height_ - 1)));
        return bits;
    }

    scene_pixel Colour(int32_t x, int32_t y) const {
        const double u = U(x), v = V(y), pu = U(x - setup_.shift);
        const int32_t noise = Noise(x, y);
        const scene_pixel lit = Lit(u, v);
        if (setup_.person) {
            if (setup_.fringe && InFringe(pu, v)) return Shift(Mix(kHair, lit), noise);
            if (const scene_pixel* p = PersonColour(pu, v)) return Shift(*p, noise);
        }
        if (setup_.stand && InStand(u, v)) return Shift(kStand, noise);
        const int32_t shade = setup_.lighting == light::left_to_right ? int32_t(u * 20.0 / 1280.0) - 10 : 0;
        const int32_t depth = setup_.shadowDepth > 0 ? ShadowDepth(pu, v) : 0;
        return Shift(lit, noise + shade - depth);
    }

private:
    static setup Of(kind k) {
        setup s;
        s.person = k != wall_only;
        s.shadowDepth = k == person_with_shadow ? kShadowDepth : 0;
        s.lighting = k == wall_only ? light::flat : light::left_to_right;
        return s;
    }
    double U(int32_t x) const { return x * 1280.0 / width_; }
    double V(int32_t y) const { return y * 720.0 / height_; }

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
    static scene_pixel Mix(scene_pixel a, scene_pixel b) {
        return {uint8_t((a.r + b.r + 1) / 2), uint8_t((a.g + b.g + 1) / 2), uint8_t((a.b + b.b + 1) / 2)};
    }
    // The backdrop under the scene's light: uneven light is brightest up left of the centre
    // (× 1.06) and falls to × 0.90 towards the corners.
    scene_pixel Lit(double u, double v) const {
        double gain = 1.0;
        if (setup_.lighting == light::uneven) {
            const double a = (u - 520) / 820, b = (v - 260) / 560;
            gain = 1.06 - 0.16 * std::min(1.0, a * a + b * b);
        }
        const int32_t lift = setup_.lift;
        const auto c = [gain, lift](uint8_t x) {
            return uint8_t(std::clamp(int32_t(x * gain + 0.5) + lift, 0, 255));
        };
        const scene_pixel p = setup_.backdrop;
        return {c(p.r), c(p.g), c(p.b)};
    }
    static bool InEllipse(double u, double v, double cx, double cy, double rx, double ry) {
        const double a = (u - cx) / rx, b = (v - cy) / ry;
        return a * a + b * b <= 1.0;
    }
    const scene_pixel* PersonColour(double u, double v) const {
        if (InEllipse(u, v, 640, 190, 78, 98)) return v < 140 ? &kHair : &kSkin;
        if (u >= 470 && u < 810 && v >= 300 && v < 500) return &kShirt;
        if (u >= 530 && u < 750 && v >= 500) return &setup_.trousers;
        return nullptr;
    }
    // The outer 6 pixels of the hair.
    static bool InFringe(double u, double v) {
        return v < 140 && InEllipse(u, v, 640, 190, 78, 98) && !InEllipse(u, v, 640, 190, 72, 92);
    }
    // A light stand on the left: a pole on a base.
    static bool InStand(double u, double v) {
        return (u >= 136 && u < 184 && v >= 160 && v < 656) || (u >= 80 && u < 240 && v >= 656 && v < 688);
    }
    // The shadow: full depth inside 60 % of its ellipse, falling to 0 at its rim.
    int32_t ShadowDepth(double u, double v) const {
        const double a = (u - 960) / 300, b = (v - 620) / 95;
        const double r = a * a + b * b;
        if (r >= 1.0) return 0;
        if (r <= 0.36) return setup_.shadowDepth;
        const double t = (1.0 - std::sqrt(r)) / 0.4;
        return int32_t(setup_.shadowDepth * t + 0.5);
    }

    setup setup_;
    int32_t width_, height_;
};

}  // namespace ns_vpp::bgx_test
