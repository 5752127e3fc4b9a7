// The renderer stand-in's arithmetic: I420 to 32-bit pixels against BT.601's colour bars and
// against libswscale, and how a picture is laid into its view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "app/blit_video_renderer.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Converts a one-colour 2 × 2 picture and answers its top-left pixel as 0xRRGGBB.
uint32_t convert_one(uint8_t y, uint8_t u, uint8_t v) {
    // A 2 × 2 picture has four luma samples but a single U and a single V, so the two parameters
    // serve as whole chroma planes with a stride of 1.
    const uint8_t yp[4] = {y, y, y, y};
    uint8_t out[16];
    Corvane::ConvertI420ToBgrx(yp, 2, &u, &v, 1, 0, 0, 2, 2, out, 8);
    // The fourth byte of a pixel carries no colour and must come out as 0xFF.
    EXPECT_EQ(out[3], 0xFF);
    // The bytes lie in memory as blue, green, red, so red is out[2] and moves to the top.
    return uint32_t(out[2]) << 16 | uint32_t(out[1]) << 8 | out[0];
}

// Answers the largest difference among the three channels, not their sum: 0xFE0100 against
// 0xFF0000 gives 1. The casts to int come before the subtraction, which would otherwise wrap round
// for unsigned values.
int channel_distance(uint32_t a, uint32_t b) {
    int worst = 0;
    for (int shift = 0; shift <= 16; shift += 8)
        worst = std::max(worst, std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)));
    return worst;
}

}  // namespace

TEST(blit_renderer, converts_the_bt601_colour_bars) {
    // 100% colour bars in 8-bit limited-range Y'CbCr (ITU-R BT.601).
    struct bar {
        const char* name;
        uint8_t y, u, v;
        uint32_t rgb;
    };
    const bar bars[] = {
        {"white", 235, 128, 128, 0xFFFFFF},
        {"yellow", 210, 16, 146, 0xFFFF00},
        {"cyan", 170, 166, 16, 0x00FFFF},
        {"green", 145, 54, 34, 0x00FF00},
        {"magenta", 106, 202, 222, 0xFF00FF},
        {"red", 81, 90, 240, 0xFF0000},
        {"blue", 41, 240, 110, 0x0000FF},
        {"black", 16, 128, 128, 0x000000},
        {"below black clips", 0, 128, 128, 0x000000},
        {"above white clips", 255, 128, 128, 0xFFFFFF},
    };
    for (const auto& b : bars) {
        SCOPED_TRACE(b.name);
        // The bars are rounded to 8 bits, so exact colours can't be expected. Red (81, 90, 240)
        // gives 1.164 × 65 + 1.596 × 112, about 254 instead of 255.
        EXPECT_LE(channel_distance(convert_one(b.y, b.u, b.v), b.rgb), 2);
    }
}

TEST(blit_renderer, agrees_with_libswscale_on_a_random_picture_and_its_parts) {
    constexpr int w = 96, h = 64;
    // The fixed seed gives the same picture on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
    for (auto* plane : {&y, &u, &v})
        for (auto& s : *plane)
            s = static_cast<uint8_t>(random());
    // The reference: the whole picture through libswscale, BT.601 limited range to BGRA.
    SwsContext* sws =
        sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    std::vector<uint8_t> expected(w * h * 4);
    const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
    const int strides[3] = {w, w / 2, w / 2};
    uint8_t* out_planes[1] = {expected.data()};
    const int out_strides[1] = {w * 4};
    // SWS_POINT takes the nearest chroma sample without interpolating. Smoothed chroma would
    // differ from ours far beyond the tolerance, as neighbouring samples are random. The return
    // value is the number of rows written, so h means the whole picture.
    ASSERT_EQ(sws_scale(sws, planes, strides, 0, h, out_planes, out_strides), h);
    sws_freeContext(sws);

    struct part {
        const char* name;
        int x, y, width, height;
    };
    // The odd corner begins inside a chroma block: pixel (3, 5) belongs to chroma sample (1, 2).
    // The last column, 95, uses the last chroma column, 47.
    const part parts[] = {
        {"whole", 0, 0, w, h}, {"odd corner", 3, 5, 41, 27}, {"last column", w - 1, 0, 1, h}};
    for (const auto& p : parts) {
        SCOPED_TRACE(p.name);
        std::vector<uint8_t> ours(size_t(p.width) * p.height * 4);
        // Planes and strides describe the whole picture, and the part is chosen by its offset and
        // size; the output is packed, with rows of p.width * 4 bytes.
        Corvane::ConvertI420ToBgrx(y.data(), w, u.data(), v.data(), w / 2, p.x, p.y, p.width, p.height,
                                   ours.data(), p.width * 4);
        int worst = 0;
        // Ours is indexed within the part, the reference within the whole picture: the odd
        // corner's first pixel is compared with byte (5 * 96 + 3) * 4 = 1932. The fourth byte is
        // left out.
        for (int r = 0; r < p.height; ++r)
            for (int c = 0; c < p.width; ++c)
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int(ours[(r * p.width + c) * 4 + k]) -
                                                     int(expected[((p.y + r) * w + p.x + c) * 4 + k])));
        EXPECT_LE(worst, 3);  // libswscale's own rounding
    }
}

TEST(blit_renderer, the_sse2_conversion_gives_the_plain_conversions_bytes) {
    // Random samples, then the extremes that drive every channel past both ends; parts at
    // odd and even columns and rows, narrower and wider than the eight-pixel step.
    constexpr int w = 70, h = 9;
    std::mt19937 random(11);
    // With nine rows, w * h / 4 is only 157, while five chroma rows of 35 samples need 175; the
    // extra w makes up for the rounding.
    std::vector<uint8_t> y(w * h), u(w * h / 4 + w), v(w * h / 4 + w);
    struct fill {
        const char* name;
        bool extremes;  // only 0 and 255
    };
    const fill fills[] = {{"random", false}, {"extremes", true}};
    struct part {
        int x, y, width, height;
    };
    // Width 17 is two steps of eight and one pixel over, 8 is exactly one step from an odd column,
    // and 7 and 1 never fill a step. The last part ends at column 70 and row 9, the picture's very
    // edge.
    const part parts[] = {{0, 0, w, h}, {1, 1, 17, 5}, {3, 2, 8, 3}, {5, 0, 1, 2}, {2, 3, 7, 6}, {61, 0, 9, 9}};
    for (const auto& f : fills) {
        SCOPED_TRACE(f.name);
        for (auto* plane : {&y, &u, &v})
            for (auto& s : *plane)
                s = !f.extremes ? static_cast<uint8_t>(random()) : (random() & 1 ? 0 : 255);
        for (const auto& p : parts) {
            SCOPED_TRACE(testing::Message() << p.x << "," << p.y << " " << p.width << "x" << p.height);
            const size_t bytes = size_t(p.width) * p.height * 4;
            // The buffers start with different bytes, so a pixel that both conversions fail to
            // write still shows up as a difference.
            std::vector<uint8_t> plain(bytes, 0x5A), sse2(bytes, 0xA5);
            Corvane::ConvertI420ToBgrxPlain(y.data(), w, u.data(), v.data(), w / 2, p.x, p.y, p.width, p.height,
                                            plain.data(), p.width * 4);
            Corvane::ConvertI420ToBgrx(y.data(), w, u.data(), v.data(), w / 2, p.x, p.y, p.width, p.height,
                                       sse2.data(), p.width * 4);
            // No tolerance here: every byte has to match, the fourth of each pixel included.
            EXPECT_EQ(plain, sse2);
        }
    }
}

TEST(blit_renderer, lays_the_picture_into_the_view_by_fit_mode) {
    using os::ui::rect;
    struct fit {
        const char* name;
        // As the rows show, 0 stretches to the area, 1 keeps the whole picture visible and 2
        // covers the area, letting the picture reach past it.
        uint32_t mode;
        os::ui::size picture;
        rect area, expected;
    };
    // Rectangles are x, y, width, height. In the first row the scale is 800 / 1600 = 0.5, so the
    // height is 450 and the top (600 - 450) / 2 = 75. For fill the scale is 600 / 900, the width
    // 1067 and the left edge negative. A 0 × 0 picture has no ratio and gets the whole area.
    const fit cases[] = {
        {"fit, wide picture: bars above and below", 1, {1600, 900}, {0, 0, 800, 600}, {0, 75, 800, 450}},
        {"fit, tall picture: bars left and right", 1, {600, 1200}, {10, 20, 800, 600}, {260, 20, 300, 600}},
        {"fit, ratios within 0.01: the whole area", 1, {1280, 721}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        {"fill, wide picture: cut left and right", 2, {1600, 900}, {0, 0, 800, 600}, {-133, 0, 1067, 600}},
        {"stretch", 0, {1600, 900}, {0, 0, 800, 600}, {0, 0, 800, 600}},
        {"fit, rounded half up", 1, {3, 1}, {0, 0, 10, 10}, {0, 3, 10, 3}},
        {"no picture", 1, {0, 0}, {0, 0, 800, 600}, {0, 0, 800, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Corvane::FitRect(c.mode, c.picture, c.area), c.expected);
    }
}
