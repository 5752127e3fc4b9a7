// Seeded synthetic clips for the face tracker: a face-sized textured ellipse (skin colour,
// darker eyes and mouth) on a textured card, over a textured backdrop, as I420 frames. The
// face follows a loop of 3 pixels a frame (right, down, left, up); either the card moves
// with it as a whole, or the backdrop stays and only the ellipse moves. The truth of each
// frame is the ellipse's bounding box as fractions of the picture.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/util/krv_picture.h"

namespace ns_vpp::track_clip {

enum class motion { card, face_only };

struct box {
    float x0, y0, x1, y1;
};

// A texture of w × h bytes around `mean`: a coarse random grid of `cell` pixels
// interpolated bilinearly (± `coarse`), with per-pixel noise (± `fine`) on top.
inline std::vector<uint8_t> Texture(int w, int h, uint32_t seed, int mean, int coarse, int fine, int cell = 12) {
    std::mt19937 rng(seed);
    const int gw = w / cell + 2, gh = h / cell + 2;
    std::vector<float> grid(size_t(gw) * gh);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& g : grid) g = u(rng);
    std::uniform_int_distribution<int> n(-fine, fine);
    std::vector<uint8_t> t(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float fx = float(x) / cell, fy = float(y) / cell;
            const int ix = int(fx), iy = int(fy);
            const float ax = fx - ix, ay = fy - iy;
            const float* g = grid.data() + size_t(iy) * gw + ix;
            const float v = (g[0] * (1 - ax) + g[1] * ax) * (1 - ay) + (g[gw] * (1 - ax) + g[gw + 1] * ax) * ay;
            t[size_t(y) * w + x] = uint8_t(std::clamp(int(std::lround(mean + coarse * v)) + n(rng), 0, 255));
        }
    return t;
}

class clip {
public:
    static constexpr int kStep = 3;  // pixels a frame

    // `face_scale` enlarges the face and its card, as a face coming nearer would be.
    clip(int width, int height, motion m, uint32_t seed = 1, float face_scale = 1.0f)
        : w_(width), h_(height), motion_(m), y_(size_t(width) * height), u_(y_.size() / 4), v_(y_.size() / 4) {
        face_w_ = int(float(width / 8) * face_scale) & ~1;
        face_h_ = int(float(height * 5 / 18) * face_scale) & ~1;
        card_ = std::max(face_w_, face_h_) * 14 / 5;
        back_[0] = Texture(w_, h_, seed, 110, 50, 10);
        back_[1] = Texture(w_ / 2, h_ / 2, seed + 1, 128, 18, 3);
        back_[2] = Texture(w_ / 2, h_ / 2, seed + 2, 128, 18, 3);
        card_y_ = Texture(card_, card_, seed + 3, 120, 70, 12, 9);
        card_u_ = Texture(card_ / 2, card_ / 2, seed + 4, 120, 25, 3, 6);
        card_v_ = Texture(card_ / 2, card_ / 2, seed + 5, 136, 25, 3, 6);
        skin_ = Texture(face_w_, face_h_, seed + 6, 165, 14, 6, 6);
        picture_.width = picture_.region_width = w_;
        picture_.height = picture_.region_height = h_;
        picture_.format = ns_util::VIDEOFMT_I420;
        picture_.bit_depth = 8;
        picture_.plane[0] = y_.data(), picture_.plane[1] = u_.data(), picture_.plane[2] = v_.data();
        picture_.stride[0] = w_, picture_.stride[1] = picture_.stride[2] = w_ / 2;
        picture_.plane_size[0] = int32_t(y_.size()), picture_.plane_size[1] = picture_.plane_size[2] = int32_t(u_.size());
    }

    int width() const { return w_; }
    int height() const { return h_; }

    // The face centre's offset from its start at frame t: a loop of 34 frames right, 17
    // down, 34 left and 17 up.
    static void Offset(int t, int* dx, int* dy) {
        static constexpr int kLeg[4] = {34, 17, 34, 17};
        static constexpr int kDir[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        *dx = *dy = 0;
        t %= 102;
        for (int leg = 0; t > 0; leg = (leg + 1) % 4) {
            const int n = std::min(t, kLeg[leg]);
            *dx += kStep * n * kDir[leg][0], *dy += kStep * n * kDir[leg][1];
            t -= n;
        }
    }

    // Renders frame t and answers the picture record of it.
    ns_util::krvPicture* Frame(int t) {
        int dx, dy;
        Offset(t, &dx, &dy);
        const int fx = w_ / 2 - face_w_ / 2 - w_ / 10 + dx, fy = h_ / 2 - face_h_ / 2 - h_ / 12 + dy;
        std::memcpy(y_.data(), back_[0].data(), y_.size());
        std::memcpy(u_.data(), back_[1].data(), u_.size());
        std::memcpy(v_.data(), back_[2].data(), v_.size());
        if (motion_ == motion::card) {
            const int cx = (fx + face_w_ / 2 - card_ / 2) & ~1, cy = (fy + face_h_ / 2 - card_ / 2) & ~1;
            Paste(y_.data(), w_, h_, card_y_.data(), card_, card_, cx, cy);
            Paste(u_.data(), w_ / 2, h_ / 2, card_u_.data(), card_ / 2, card_ / 2, cx / 2, cy / 2);
            Paste(v_.data(), w_ / 2, h_ / 2, card_v_.data(), card_ / 2, card_ / 2, cx / 2, cy / 2);
        }
        DrawFace(fx, fy);
        truth_ = {float(fx) / w_, float(fy) / h_, float(fx + face_w_) / w_, float(fy + face_h_) / h_};
        return &picture_;
    }
    box Truth() const { return truth_; }

private:
    static void Paste(uint8_t* dst, int dw, int dh, const uint8_t* src, int sw, int sh, int x, int y) {
        for (int r = std::max(0, -y); r < sh && y + r < dh; ++r) {
            const int c0 = std::max(0, -x), c1 = std::min(sw, dw - x);
            if (c1 > c0) std::memcpy(dst + size_t(y + r) * dw + x + c0, src + size_t(r) * sw + c0, size_t(c1 - c0));
        }
    }

    // Skin inside the ellipse, two dark eyes and a dark, redder mouth.
    void DrawFace(int fx, int fy) {
        const float a = face_w_ / 2.0f, b = face_h_ / 2.0f;
        const auto in = [](float x, float y, float cx, float cy, float rx, float ry) {
            const float u = (x - cx) / rx, v = (y - cy) / ry;
            return u * u + v * v <= 1.0f;
        };
        for (int r = 0; r < face_h_; ++r)
            for (int c = 0; c < face_w_; ++c) {
                const int x = fx + c, y = fy + r;
                if (x < 0 || y < 0 || x >= w_ || y >= h_) continue;
                const float px = c + 0.5f, py = r + 0.5f;
                if (!in(px, py, a, b, a, b)) continue;
                int luma = skin_[size_t(r) * face_w_ + c], cu = 110, cv = 152;
                if (in(px, py, a * 0.6f, b * 0.75f, a * 0.17f, b * 0.08f) ||
                    in(px, py, a * 1.4f, b * 0.75f, a * 0.17f, b * 0.08f))
                    luma = 45, cu = 128, cv = 128;
                else if (in(px, py, a, b * 1.45f, a * 0.4f, b * 0.1f))
                    luma = 80, cv = 170;
                y_[size_t(y) * w_ + x] = uint8_t(luma);
                if (x % 2 == 0 && y % 2 == 0) {
                    u_[size_t(y / 2) * (w_ / 2) + x / 2] = uint8_t(cu);
                    v_[size_t(y / 2) * (w_ / 2) + x / 2] = uint8_t(cv);
                }
            }
    }

    int w_, h_;
    motion motion_;
    int face_w_, face_h_, card_;
    std::vector<uint8_t> y_, u_, v_;
    std::vector<uint8_t> back_[3];
    std::vector<uint8_t> card_y_, card_u_, card_v_, skin_;
    ns_util::krvPicture picture_{};
    box truth_{};
};

}  // namespace ns_vpp::track_clip
