// The screen-content macroblock encoder through the slice object: pages of text coded as
// text macroblocks, scrolled pages coded as inter macroblocks (with and without a
// transform), read back by the project's screen-content decoder to exactly the encoder's
// reconstruction, in both entropy coders and both text modes, with and without the loop
// filter (which the coded words keep off unchanged screen areas).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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

// The project's screen-content decoder reads the rig's stream to every reconstruction.
void expect_decodes_to_reconstruction(slice_rig& rig) {
    miravon::test::core_driver core(1, 0, 0, 1);
    ASSERT_EQ(core.DecodeStream(rig.stream), 0u);
    ASSERT_EQ(core.md5s.size(), rig.recs.size());
    for (size_t i = 0; i < core.md5s.size(); ++i)
        EXPECT_EQ(core.md5s[i], miravon::test::md5_hex(rig.reconstruction(i).visible())) << "picture " << i;
}

krvCScEncSliceData* screen_data(slice_rig& rig) {
    return rig.slice ? dynamic_cast<krvCScEncSliceData*>(rig.slice->SliceData(0)) : nullptr;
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
        krvCScEncSliceData* data = screen_data(rig);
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
        expect_decodes_to_reconstruction(rig);
    }
}

// Text mode 2 at level 5: the second row repeats the first, and its region records point one
// row up. The first copy of the row codes its displacement, the ones after it continue the
// neighbour's vector (copy flag, no-displacement flag, nothing else); the copies are exact.
TEST(sc_mb_encoder, region_copies_repeat_rows_of_the_picture) {
    for (const bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        slice_rig rig(kW, kH, {cabac, false, 30, 5, 0, true, 0, 1, 2});
        krvCScEncSliceData* data = screen_data(rig);
        ASSERT_NE(data, nullptr);
        std::vector<uint8_t> classes(kW * kH, 1), level(kW * kH, 40), second(kW * kH, 8);
        const uint8_t* analysis[3] = {classes.data(), level.data(), second.data()};
        data->SetScAnalysis(analysis);
        std::vector<krvScRegionRecord> regions(kW * kH, krvScRegionRecord{0, 0, 0});
        for (int x = 0; x < kW; ++x)
            regions[kW + x] = {0, 0, -16};
        data->SetScRegions(regions.data());
        std::vector<uint32_t> words(kW * kH, 7);
        data->SetScCodedWords(words.data());
        yuv src(kW, kH);
        draw_page(src, 0, 0);
        for (int p = 0; p < 3; ++p) {
            const int n = p ? 8 : 16;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n * kW; ++x)
                    src.at(p, x, n + y) = src.at(p, x, y);
        }
        ASSERT_EQ(rig.code(src), 0u);
        for (int x = 0; x < kW; ++x) {
            EXPECT_EQ(rig.infos[0]->type[size_t(kW + x)], kMbP16x16) << "macroblock " << kW + x << " is a copy";
            EXPECT_EQ(words[size_t(kW + x)], 1u);
        }
        yuv& rec = rig.reconstruction(0);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16 * kW; ++x)
                ASSERT_EQ(rec.at(0, x, 16 + y), rec.at(0, x, y)) << x << "," << y;
        expect_decodes_to_reconstruction(rig);
    }
}

// A scrolled page whose skip map says where each macroblock came from: the decision takes
// the hint at once, as a P 16x16 without residual where the hint is not the skip vector,
// and that prediction is the reconstruction (the analysis vouches for the content).
TEST(sc_mb_encoder, hinted_scrolls_take_the_hint_vector_at_once) {
    for (const bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        slice_rig rig(kW, kH, {cabac, false, 24, 5, 0, true, 0, 1, 2});
        krvCScEncSliceData* data = screen_data(rig);
        ASSERT_NE(data, nullptr);
        std::vector<uint8_t> classes(kW * kH, 2), level(kW * kH, 40), second(kW * kH, 8);
        const uint8_t* analysis[3] = {classes.data(), level.data(), second.data()};
        data->SetScAnalysis(analysis);
        std::vector<std::vector<uint32_t>> words(2, std::vector<uint32_t>(kW * kH, 7));
        std::vector<std::unique_ptr<yuv>> sources;
        for (int frame = 0; frame < 2; ++frame) {
            sources.push_back(std::make_unique<yuv>(kW, kH));
            yuv& src = *sources.back();
            draw_page(src, 16 * frame, 0);
            std::vector<uint8_t> map(kW * kH, 0);
            std::vector<int16_t> hints(2 * kW * kH, 0);
            if (frame == 1) {
                for (int m = 0; m < kW * (kH - 1); ++m) {
                    map[size_t(m)] = 2;
                    hints[size_t(2 * m + 1)] = 16;
                }
                krvCYuvPicture* before[1] = {sources[0]->pic.get()};
                ASSERT_EQ(data->SetScRefPictures(before, 1), 0u);
                const uint32_t* previous = words[0].data();
                data->SetScRefCodedWords(&previous, 1);
            }
            data->SetScSkipMap(map.data(), hints.data());
            data->SetScCodedWords(words[size_t(frame)].data());
            ASSERT_EQ(rig.code(src), 0u) << "frame " << frame;
        }
        int hinted = 0;
        for (int m = 0; m < kW * (kH - 1); ++m) {
            const uint8_t type = rig.infos[1]->type[size_t(m)];
            hinted += type == kMbP16x16 && rig.infos[1]->cbp[size_t(m)] == 0;
            EXPECT_TRUE(type == kMbP16x16 || type == kMbPSkip) << m;
            EXPECT_EQ(rig.infos[1]->mv[size_t(m)][0], krvPackMv(0, 64)) << m;
            EXPECT_EQ(words[1][size_t(m)], 1u) << "shows the reference's unchanged macroblocks, " << m;
        }
        EXPECT_GT(hinted, 0);
        expect_decodes_to_reconstruction(rig);
    }
}

}  // namespace
