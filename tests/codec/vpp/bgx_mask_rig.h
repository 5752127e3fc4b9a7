// A background extraction driven frame by frame up to its output, for the tests of the mask
// and the composition: a drawn scene becomes an I420 camera picture (libyuv's full-range
// conversion), goes through the input stage, the block statistics and the segmentation, its
// regions are labelled by a rule of the test, and ComposeFrame writes the output picture.
// The general backdrop's keyer reads the model the rig sets; the solid path's range keyer a
// boundary table the rig builds from slot 1's radii around a key colour.
#pragma once

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/bgx_scenes.h"
#include "codec/vpp/krv_background_extraction.h"

namespace ns_vpp::bgx_test {

// An I420 picture of w × h in one buffer of the 16-aligned size, chroma at half the stride.
struct i420_frame {
    int32_t w, h, stride, rows;
    std::vector<uint8_t> data;
    krvPicture record{};

    i420_frame(int32_t width, int32_t height)
        : w(width),
          h(height),
          stride((width + 15) & ~15),
          rows((height + 15) & ~15),
          data(size_t(stride) * rows * 3 / 2, 0x5a) {
        krv_bg_describe_i420(&record, data.data(), w, h, stride, rows);
    }
    uint8_t* plane(int k) { return record.plane[k]; }
    int32_t pitch(int k) const { return k == 0 ? stride : stride / 2; }
    uint8_t& at(int k, int32_t x, int32_t y) { return record.plane[k][int64_t(y) * pitch(k) + x]; }
};

// A drawn picture, row by row.
using rgb_frame = std::vector<rgb>;

inline rgb_frame Render(int32_t w, int32_t h, const drawing& draw) {
    rgb_frame f(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            f[size_t(y) * w + x] = draw(x, y);
    return f;
}

// The picture in full-range I420, by libyuv.
inline void DrawI420(i420_frame* f, const rgb_frame& pixels) {
    std::vector<uint8_t> argb(size_t(f->w) * f->h * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        uint8_t* p = &argb[i * 4];
        p[0] = pixels[i].b, p[1] = pixels[i].g, p[2] = pixels[i].r, p[3] = 255;
    }
    libyuv::ARGBToJ420(argb.data(), f->w * 4, f->plane(0), f->pitch(0), f->plane(1), f->pitch(1), f->plane(2),
                       f->pitch(2), f->w, f->h);
}

constexpr rgb kSceneWall = {bgx_scene::kWall.r, bgx_scene::kWall.g, bgx_scene::kWall.b};

// The person scene with sensor noise (the sum of three uniform steps of −3..3, σ 2.8) that
// changes from frame to frame, in a cycle of eight noise fields made once per size.
inline const rgb_frame& NoisyPerson(int32_t w, int32_t h, int32_t frame) {
    static std::vector<rgb_frame> cycle;
    static int32_t made_w = 0, made_h = 0;
    if (made_w != w || made_h != h) {
        const bgx_scene scene(bgx_scene::person, w, h);
        const rgb_frame clean = Render(w, h, [&scene](int32_t x, int32_t y) {
            const scene_pixel p = scene.Colour(x, y);
            return rgb{p.r, p.g, p.b};
        });
        cycle.assign(8, clean);
        for (size_t k = 0; k < cycle.size(); ++k) {
            std::minstd_rand rng(uint32_t(1000 + k));
            for (rgb& p : cycle[k]) {
                const uint32_t bits = uint32_t(rng());
                const int32_t d =
                    int32_t(bits % 7) + int32_t((bits >> 8) % 7) + int32_t((bits >> 16) % 7) - 9;
                p = {uint8_t(std::clamp(p.r + d, 0, 255)), uint8_t(std::clamp(p.g + d, 0, 255)),
                     uint8_t(std::clamp(p.b + d, 0, 255))};
            }
        }
        made_w = w, made_h = h;
    }
    return cycle[size_t(frame) % cycle.size()];
}

using labeler = std::function<int32_t(const krvBgRegion&)>;

// Labels by the distance of a region's mean colour from the backdrop colour: background
// within `near`, foreground beyond.
inline labeler ByDistance(rgb backdrop, int32_t near = 40) {
    return [backdrop, near](const krvBgRegion& r) {
        const int32_t d =
            std::abs(r.meanR - backdrop.r) + std::abs(r.meanG - backdrop.g) + std::abs(r.meanB - backdrop.b);
        return d <= near ? int32_t(kBgLabelBackground) : int32_t(kBgLabelForeground);
    };
}

// Range-keyer boundaries from slot 1's two quarter-ellipses: every hue row the same radii,
// inner (a, b, c, d) in the low and outer in the high 16 bits.
inline void BuildBoundaries(krvCBackgroundExtraction* x, const int32_t inner[4], const int32_t outer[4]) {
    uint16_t lo[kKrvBgModelElevations], hi[kKrvBgModelElevations];
    x->Kernels().ellipse_radii(lo, inner[0], inner[1], inner[2], inner[3], krv_bg_cos2_table(),
                               krv_bg_sin2_table());
    x->Kernels().ellipse_radii(hi, outer[0], outer[1], outer[2], outer[3], krv_bg_cos2_table(),
                               krv_bg_sin2_table());
    uint32_t* table = x->BoundaryTable();
    for (int32_t row = 0; row < kKrvBgModelRows; ++row)
        for (int32_t e = 0; e < kKrvBgModelElevations; ++e)
            table[row * kKrvBgModelElevations + e] = uint32_t(lo[e]) | uint32_t(hi[e]) << 16;
}

class mask_rig {
public:
    mask_rig(int32_t w, int32_t h, uint32_t flags = ns_util::g_krvCpuFlags)
        : x(NewExtraction(flags)), camera(w, h), out(w, h), w_(w), h_(h) {}

    // The general model the distance keyer reads: the backdrop colour, chroma tolerance t and
    // luma deviations below (negative) and above.
    void General(rgb backdrop, int32_t t, int32_t lower, int32_t upper) {
        krvBgGeneralModel& m = x->GeneralModel();
        m.colour[0] = backdrop.r, m.colour[1] = backdrop.g, m.colour[2] = backdrop.b;
        m.smoothedChroma = t, m.smoothedLower = lower, m.smoothedUpper = upper;
    }
    // The solid path around `key`, with the rig's boundaries (made after the tables exist).
    void Solid(rgb key) {
        const uint8_t k[3] = {key.r, key.g, key.b};
        x->UseSolidKey(k);
        solid_ = true;
    }

    // One frame: drawn, converted, analysed, labelled and composed. Returns ComposeFrame's
    // result.
    krv_result Frame(const drawing& draw, const labeler& label) { return Frame(Render(w_, h_, draw), label); }
    krv_result Frame(const rgb_frame& pixels, const labeler& label) {
        EXPECT_EQ(x->EnsureSize(w_, h_), 0u);
        if (!ready_) {
            EXPECT_EQ(x->EnsureHelpers(), 0u);
            if (solid_) {
                static constexpr int32_t kInner[4] = {30, 30, 30, 30}, kOuter[4] = {70, 70, 70, 70};
                BuildBoundaries(x.get(), kInner, kOuter);
            }
            ready_ = true;
        }
        DrawI420(&camera, pixels);
        krvPicture* converted = nullptr;
        krvPicture* second = nullptr;
        EXPECT_EQ(x->ConvertInput(&converted, &second, &camera.record, &out.record), 0u);
        EXPECT_EQ(x->ComputeBlockStats(), 0u);
        int32_t flat = 0;
        EXPECT_EQ(x->SegmentRegions(&flat), 0u);
        for (const std::unique_ptr<krvBgRegion>& r : x->Regions())
            if (r->label != kBgLabelExcluded) r->label = label(*r);
        return x->ComposeFrame();
    }

    // The full-size mask, row by row, w × h.
    std::vector<uint8_t> MaskBytes() const {
        std::vector<uint8_t> m(size_t(w_) * h_);
        for (int32_t y = 0; y < h_; ++y)
            std::memcpy(&m[size_t(y) * w_], x->Mask() + int64_t(y) * x->MaskStride(), size_t(w_));
        return m;
    }
    std::vector<int32_t> Listed() const {
        std::vector<int32_t> at;
        for (const krvBgBlock* b : x->KeyedList())
            at.push_back(int32_t(b - x->Blocks()));
        return at;
    }

    std::unique_ptr<krvCBackgroundExtraction> x;
    i420_frame camera, out;

private:
    int32_t w_, h_;
    bool ready_ = false;
    bool solid_ = false;
};

}  // namespace ns_vpp::bgx_test
