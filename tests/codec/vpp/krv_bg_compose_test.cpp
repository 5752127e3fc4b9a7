// The background extraction's output composition on blocks whose classes and mask the test
// sets: replacement, camera and blend by class, the blend of mask 128, the bottom rows of a
// picture whose height is not a multiple of 16, a mask picture keeping the camera, and the
// general variant's conversion; the blend beside libyuv's I420Blend and the conversion
// beside its ARGBToJ420.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/vpp/bgx_mask_rig.h"

namespace ns_vpp {
namespace krv_bg_compose_test {

using namespace bgx_test;

// An extraction sized for w × h with the camera through its input stage (I420 or planar
// RGB), the replacement a smooth I420 picture of the same size, and blocks of class
// `classes(column, row)` with the whole mask at `mask`.
struct compose_rig {
    compose_rig(int32_t w, int32_t h, bool planar = false)
        : x(NewExtraction()), camera(w, h), background(w, h), out(w, h), rgb_camera(w, h, planar) {
        EXPECT_EQ(x->EnsureSize(w, h), 0u);
        EXPECT_EQ(x->EnsureHelpers(), 0u);
        std::mt19937 rng(183);
        for (uint8_t& v : camera.data)
            v = uint8_t(rng());
        for (int k = 0; k < 3; ++k)
            for (int32_t y = 0; y < background.rows / (k ? 2 : 1); ++y)
                for (int32_t c = 0; c < background.pitch(k); ++c)
                    background.at(k, c, y) = uint8_t(30 + k * 40 + (c + y) % 120);
        EXPECT_EQ(x->SetParam(krvCBackgroundExtraction::kParamBackground, &background.record), 0u);
        EXPECT_EQ(x->StageBackgroundPicture(), 0u);
        krvPicture* converted = nullptr;
        krvPicture* second = nullptr;
        krvPicture* in = planar ? &rgb_camera.record : &camera.record;
        EXPECT_EQ(x->ConvertInput(&converted, &second, in, &out.record), 0u);
    }
    void Classes(uint8_t (*classes)(int32_t, int32_t), uint8_t mask) {
        for (int32_t i = 0; i < x->BlockCount(); ++i) {
            krvBgBlock& b = x->Blocks()[i];
            b.blockClass = classes(b.column, b.row);
        }
        const int32_t s = x->MaskStride();
        for (int32_t y = -4; y < x->AlignedHeight() + 4; ++y)
            std::memset(x->Mask() + int64_t(y) * s - 16, mask, size_t(s));
    }

    // Planar RGB pictures of the test's own: three full planes of the 16-aligned size.
    struct planar_frame {
        std::vector<uint8_t> data;
        krvPicture record{};
        planar_frame(int32_t w, int32_t h, bool used) : data(used ? size_t(w) * h * 3 : 0) {
            if (!used) return;
            std::mt19937 rng(5);
            for (uint8_t& v : data)
                v = uint8_t(rng());
            for (int k = 0; k < 3; ++k) {
                record.plane[k] = data.data() + size_t(k) * w * h;
                record.plane_size[k] = w * h;
                record.stride[k] = w;
            }
            record.width = record.region_width = w;
            record.height = record.region_height = h;
            record.bit_depth = 8;
            record.format = ns_util::VIDEOFMT_RGB_PLANAR;
        }
    };

    std::unique_ptr<krvCBackgroundExtraction> x;
    i420_frame camera, background, out;
    planar_frame rgb_camera;
};

uint8_t Checker(int32_t column, int32_t row) {
    return uint8_t((column + 2 * row) % 3);
}

TEST(bgx_compose, each_block_is_the_replacement_the_camera_or_their_blend_by_its_class) {
    for (const bool keep_camera : {false, true}) {
        SCOPED_TRACE(keep_camera ? "mask picture set" : "no mask picture");
        compose_rig rig(96, 64);
        std::vector<uint8_t> plane(96 * 64);
        if (keep_camera) {
            krvPicture mask{};
            mask.plane[0] = plane.data();
            mask.stride[0] = mask.width = mask.region_width = 96;
            mask.height = mask.region_height = 64;
            mask.format = 3328;
            ASSERT_EQ(rig.x->SetParam(krvCBackgroundExtraction::kParamMask, &mask), 0u);
        }
        rig.Classes(Checker, 128);
        rig.x->ComposeSingle();
        for (int k = 0; k < 3; ++k) {
            const int32_t n = k == 0 ? 16 : 8;
            for (int32_t y = 0; y < 64 / (k ? 2 : 1); ++y)
                for (int32_t c = 0; c < 96 / (k ? 2 : 1); ++c) {
                    const int32_t cls = Checker(c / n, y / n);
                    const int32_t fg = rig.camera.at(k, c, y), bg = rig.background.at(k, c, y);
                    int32_t want = cls == 0 ? bg : cls == 1 ? fg : (fg * 128 + bg * 127 + 128) >> 8;
                    if (keep_camera) want = fg;
                    ASSERT_EQ(rig.out.at(k, c, y), want) << "plane " << k << " at " << c << "," << y;
                }
        }
        for (int32_t i = 0; i < rig.x->BlockCount(); ++i)
            EXPECT_EQ(rig.x->Blocks()[i].composedClass, Checker(i % 6, i / 6));
    }
}

TEST(bgx_compose, a_height_short_of_whole_blocks_writes_only_the_picture_rows) {
    compose_rig rig(312, 184);  // the last block row has 8 rows, the last column 8 pixels
    rig.Classes([](int32_t c, int32_t r) { return uint8_t((c + r) % 3); }, 200);
    std::memset(rig.out.data.data(), 0x5a, rig.out.data.size());
    rig.x->ComposeSingle();
    for (int k = 0; k < 3; ++k) {
        const int32_t shift = k ? 1 : 0;
        for (int32_t y = 184 >> shift; y < 192 >> shift; ++y)
            for (int32_t c = 0; c < rig.out.pitch(k); ++c)
                ASSERT_EQ(rig.out.at(k, c, y), 0x5a) << "plane " << k << " row " << y;
        // A foreground block of the last row is the camera in its own rows.
        for (int32_t y = 176 >> shift; y < 184 >> shift; ++y)
            for (int32_t c = 32 >> shift; c < 48 >> shift; ++c)  // block (2, 11): class 1
                ASSERT_EQ(rig.out.at(k, c, y), rig.camera.at(k, c, y))
                    << "plane " << k << " at " << c << "," << y;
    }
}

TEST(bgx_compose, mixed_blocks_blend_as_libyuv_i420_blend_does) {
    compose_rig rig(128, 96);
    rig.Classes([](int32_t, int32_t) { return uint8_t(kBgClassMixed); }, 0);
    // A mask with ramps and noise, its borders extended as the frame does.
    std::mt19937 rng(9);
    const int32_t s = rig.x->MaskStride();
    for (int32_t y = 0; y < 96; ++y)
        for (int32_t c = 0; c < 128; ++c)
            rig.x->Mask()[y * s + c] = uint8_t(std::clamp(c * 2 + int32_t(rng() % 41) - 20, 0, 255));
    krvCBackgroundExtraction::ExtendBorders(rig.x->Mask(), s, 128, 96, 4);
    rig.x->ComposeSingle();
    // The peer blends by the smoothed mask the composition used.
    std::vector<uint8_t> alpha(128 * 96);
    for (int32_t y = 0; y < 96; ++y)
        std::memcpy(&alpha[size_t(y) * 128], rig.x->WorkMask() + y * s, 128);
    i420_frame peer(128, 96);
    ASSERT_EQ(libyuv::I420Blend(rig.camera.plane(0), 128, rig.camera.plane(1), 64, rig.camera.plane(2), 64,
                                rig.background.plane(0), 128, rig.background.plane(1), 64,
                                rig.background.plane(2), 64, alpha.data(), 128, peer.plane(0), 128,
                                peer.plane(1), 64, peer.plane(2), 64, 128, 96),
              0);
    int32_t worst = 0;
    for (int k = 0; k < 3; ++k)
        for (int32_t y = 0; y < 96 >> (k ? 1 : 0); ++y)
            for (int32_t c = 0; c < 128 >> (k ? 1 : 0); ++c)
                worst = std::max(worst, std::abs(rig.out.at(k, c, y) - peer.at(k, c, y)));
    EXPECT_LE(worst, 1);
}

TEST(bgx_compose, the_general_variant_converts_the_planes_as_slot_31_and_libyuv_j420) {
    compose_rig rig(64, 48, /*planar=*/true);
    rig.Classes([](int32_t, int32_t) { return uint8_t(kBgClassForeground); }, 255);
    rig.x->ComposeSingle();
    const uint8_t* const* rgb = rig.rgb_camera.record.plane;
    std::vector<uint8_t> argb(64 * 48 * 4);
    for (int32_t i = 0; i < 64 * 48; ++i) {
        argb[size_t(i) * 4] = rgb[2][i], argb[size_t(i) * 4 + 1] = rgb[1][i],
                         argb[size_t(i) * 4 + 2] = rgb[0][i];
        argb[size_t(i) * 4 + 3] = 255;
    }
    i420_frame peer(64, 48);
    ASSERT_EQ(
        libyuv::ARGBToJ420(argb.data(), 256, peer.plane(0), 64, peer.plane(1), 32, peer.plane(2), 32, 64, 48),
        0);
    const auto chroma = [](int32_t term) { return term > 127 ? 255 : term + 128; };
    int32_t worst = 0;
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t c = 0; c < 64; ++c) {
            const int32_t i = y * 64 + c, r = rgb[0][i], g = rgb[1][i], b = rgb[2][i];
            ASSERT_EQ(rig.out.at(0, c, y), (77 * r + 150 * g + 29 * b + 128) >> 8) << c << "," << y;
            worst = std::max(worst, std::abs(rig.out.at(0, c, y) - peer.at(0, c, y)));
        }
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t c = 0; c < 32; ++c) {
            int32_t sum[3] = {};
            for (int32_t k = 0; k < 3; ++k)
                for (int32_t d = 0; d < 4; ++d)
                    sum[k] += rgb[k][(2 * y + d / 2) * 64 + 2 * c + d % 2];
            ASSERT_EQ(rig.out.at(1, c, y), chroma(((sum[2] + 4) * 128 - 85 * sum[1] - 43 * sum[0]) >> 10));
            ASSERT_EQ(rig.out.at(2, c, y), chroma(((sum[0] + 4) * 128 - 107 * sum[1] - 21 * sum[2]) >> 10));
            for (int k = 1; k < 3; ++k)
                worst = std::max(worst, std::abs(rig.out.at(k, c, y) - peer.at(k, c, y)));
        }
    EXPECT_LE(worst, 1);
}

}  // namespace
}  // namespace ns_vpp
