// The screen-content macroblock encoder through the slice object: pages of text coded as
// text macroblocks, scrolled pages coded as inter macroblocks (with and without a
// transform), read back by the project's screen-content decoder to exactly the encoder's
// reconstruction, in both entropy coders and both text modes, with and without the loop
// filter (which the coded words keep off unchanged screen areas).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/krv_enc_slice_data.h"
#include "enc_slice_rig.h"

namespace {

using namespace ns_avc;
using enc_test::slice_options;
using enc_test::slice_rig;
using enc_test::yuv;

constexpr int kW = 4, kH = 3;

uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

// A page of dark strokes on a light background in rows of 8x8 glyph cells, scrolled up by
// `scroll` rows; the bottom-right macroblock is a photo-like gradient with grain, and a
// coloured title band runs along the top of the page.
void draw_page(yuv& pic, int scroll, int frame) {
    for (int y = 0; y < 16 * kH; ++y)
        for (int x = 0; x < 16 * kW; ++x) {
            const int py = y + scroll;
            const bool photo = x >= 16 * (kW - 1) && y >= 16 * (kH - 1);
            uint8_t v = 235;
            if (photo) {
                v = uint8_t(60 + x + 2 * y + (hash(uint32_t(x * 977 + y * 131 + frame)) & 7));
            } else {
                const uint32_t cell = hash(uint32_t((py / 8) * 64 + x / 8));
                const int cy = py % 8, cx = x % 8;
                if (cy >= 1 && cy <= 6 && ((cell >> (cy * 4 + cx / 2)) & 1) && cell % 5 != 0) v = 24;
            }
            pic.at(0, x, y) = v;
        }
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < 8 * kH; ++y)
            for (int x = 0; x < 8 * kW; ++x) {
                const bool band = y + scroll / 2 < 4;
                pic.at(p, x, y) = uint8_t(band ? (p == 1 ? 90 : 170) : 128);
            }
}

struct sc_case {
    const char* what;
    slice_options o;
};

TEST(sc_mb_encoder, screen_pictures_decode_to_the_reconstruction) {
    const sc_case cases[] = {
        {"CAVLC, text mode 1", {false, false, 28, 5, 0, false, 0, 1, 1}},
        {"CABAC, text mode 1, loop filter", {true, false, 30, 5, 0, true, 0, 1, 1}},
        {"CAVLC 8x8, text mode 2, loop filter", {false, true, 26, 5, 0, true, 0, 1, 2}},
        {"CABAC, text mode 2", {true, false, 34, 4, 0, false, 0, 1, 2}},
    };
    for (const sc_case& c : cases) {
        SCOPED_TRACE(c.what);
        slice_rig rig(kW, kH, c.o);
        ASSERT_TRUE(rig.slice) << std::hex << rig.created;
        ASSERT_EQ(rig.opened, 0u);
        auto* data = dynamic_cast<krvCScEncSliceData*>(rig.slice->SliceData(0));
        ASSERT_NE(data, nullptr);
        // Every macroblock of the page is text-like to the analysis; the photo is not.
        std::vector<uint8_t> classes(kW * kH, 1), level(kW * kH, 40), second(kW * kH, 8);
        classes.back() = 0;
        const uint8_t* analysis[3] = {classes.data(), level.data(), second.data()};
        data->SetScAnalysis(analysis);
        std::vector<std::vector<uint32_t>> words(3, std::vector<uint32_t>(kW * kH, 0xFFFF));
        for (int frame = 0; frame < 3; ++frame) {
            yuv src(kW, kH);
            draw_page(src, frame == 2 ? 16 : 0, frame);
            data->SetScCodedWords(words[frame].data());
            if (frame > 0) {
                const uint32_t* previous = words[frame - 1].data();
                data->SetScRefCodedWords(&previous, 1);
            }
            ASSERT_EQ(rig.code(src), 0u) << "frame " << frame;
            for (uint32_t w : words[frame])
                EXPECT_LE(w, 1u) << "every macroblock leaves its coded word";
        }
        int text = 0;
        for (uint8_t t : rig.infos[0]->type)
            text += t == kMbText;
        EXPECT_GT(text, 0) << "the page is coded as text";
        EXPECT_EQ(words[0][kW * kH - 1], 0u) << "the photo is no screen content";

        miravon::test::core_driver core(1, 0, 0, 1);
        ASSERT_EQ(core.DecodeStream(rig.stream), 0u);
        ASSERT_EQ(core.md5s.size(), rig.recs.size());
        for (size_t i = 0; i < core.md5s.size(); ++i)
            EXPECT_EQ(core.md5s[i], miravon::test::md5_hex(rig.reconstruction(i).visible())) << "picture " << i;
    }
}

}  // namespace
