// The screen-content macroblock encoder through the slice object: pages of text coded as
// text macroblocks, scrolled pages coded as inter macroblocks (with and without a
// transform), read back by the project's screen-content decoder to exactly the encoder's
// reconstruction, in both entropy coders and both text modes, with and without the loop
// filter (which the coded words keep off unchanged screen areas).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/krv_enc_slice_data.h"
#include "enc_slice_rig.h"
#include "enc_slice_harness.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace krv_sc_mb_encoder_test {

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


// The bits from..to of a slice's buffer, as '0' and '1'.
std::string bits_of(const std::vector<uint8_t>& buffer, uint32_t from, uint32_t to) {
    std::string out;
    for (uint32_t b = from; b < to && b / 8 < buffer.size(); ++b)
        out += char('0' + (buffer[b / 8] >> (7 - b % 8) & 1));
    return out;
}

// ue(v) as the standard writes it.
std::string ue(uint32_t v) {
    std::string body;
    for (uint32_t x = v + 1; x; x >>= 1)
        body.insert(body.begin(), char('0' + (x & 1)));
    return std::string(body.size() - 1, '0') + body;
}

// The screen macroblock types at the bit level (CAVLC, where every macroblock ends at a bit
// position): text macroblocks of I slices are mb_type 26 and, in text mode 2, copy flag 0;
// in P slices mb_type 31 after the skip run; a region copy that continues its neighbour's
// displacement without chroma residual is mb_type 26, copy flag 1, no-displacement flag 1
// and nothing else.
TEST(sc_mb_encoder, screen_macroblocks_write_their_types_and_flags) {
    for (const int mode : {1, 2}) {
        SCOPED_TRACE("text mode " + std::to_string(mode));
        slice_rig rig(kW, kH, {false, false, 30, 5, 0, false, 0, 1, mode});
        krvCScEncSliceData* data = screen_data(rig);
        ASSERT_NE(data, nullptr);
        enc_test::fixed_rate rate(30);
        rate.mb_ends.assign(kW * kH, 0);
        rate.SetSlices(8, nullptr);
        ASSERT_EQ(rig.slice->SetRateCtrl(&rate), 0u);
        std::vector<uint8_t> classes(kW * kH, 1), level(kW * kH, 40), second(kW * kH, 8);
        const uint8_t* analysis[3] = {classes.data(), level.data(), second.data()};
        data->SetScAnalysis(analysis);
        std::vector<krvScRegionRecord> regions(kW * kH, krvScRegionRecord{0, 0, 0});
        if (mode == 2)
            for (int x = 0; x < kW; ++x)
                regions[kW + x] = {0, 0, -16};
        data->SetScRegions(regions.data());
        yuv page(kW, kH), other(kW, kH);
        draw_page(page, 0, 0);
        draw_page(other, 200, 0);  // other lines of text
        for (int p = 0; p < 3; ++p) {
            const int n = p ? 8 : 16;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n * kW; ++x)
                    page.at(p, x, n + y) = page.at(p, x, y);
        }
        for (int frame = 0; frame < 2; ++frame) {
            ASSERT_EQ(rig.code(frame ? other : page), 0u) << "frame " << frame;
            const enc_test::records& r = *rig.infos[size_t(frame)];
            int text = 0, copies = 0;
            for (int m = 1; m < kW * kH; ++m) {
                const std::string mb = bits_of(rig.buffer, rate.mb_ends[size_t(m - 1)], rate.mb_ends[size_t(m)]);
                SCOPED_TRACE("frame " + std::to_string(frame) + " macroblock " + std::to_string(m) + ": " + mb);
                if (r.type[size_t(m)] == kMbText) {
                    ++text;
                    if (frame == 0) {
                        EXPECT_EQ(mb.substr(0, 9 + (mode == 2 ? 1 : 0)), ue(26) + (mode == 2 ? ue(0) : ""));
                    } else {
                        // The skip run before it, then mb_type 31.
                        const size_t zeros = mb.find('1');
                        ASSERT_NE(zeros, std::string::npos);
                        EXPECT_EQ(mb.substr(2 * zeros + 1, 11), ue(31));
                    }
                } else if (frame == 0 && mode == 2 && m > kW && m < 2 * kW) {
                    ++copies;
                    EXPECT_EQ(mb, ue(26) + ue(1) + ue(1)) << "a copy continuing its neighbour's displacement";
                }
            }
            EXPECT_GT(text, 0) << "frame " << frame;
            if (frame == 0 && mode == 2) {
                EXPECT_EQ(copies, kW - 1);
            }
        }
        expect_decodes_to_reconstruction(rig);
    }
}


// A macroblock that takes its picture from the reference without residual shows the
// reference's content unchanged only where every reference macroblock under it did: its
// coded word is the co-located word for a static macroblock, and for a hinted one the words
// of the one, two or four macroblocks its displaced area covers. The reference's words are
// all 1 but for one macroblock. With text mode 2 a word of 1 records QP 0 (the loop filter
// leaves the area alone, as the decoder does); with text mode 1 only text macroblocks do.
TEST(sc_mb_encoder, coded_words_follow_the_reference_area_a_macroblock_shows) {
    constexpr int kZero = 5;  // (1, 1): the reference macroblock that changed
    struct hint_case {
        const char* what;
        uint8_t map;         // 1 static, 2 static with the hint
        int dx, dy;          // the hint in samples
        std::vector<int> zeros;  // hinted macroblocks whose area covers kZero
    };
    const hint_case cases[] = {
        {"static: the co-located word", 1, 0, 0, {5}},
        {"one macroblock down", 2, 0, 16, {1}},
        {"half a macroblock down: two", 2, 0, 8, {1, 5}},
        {"half a macroblock right: two", 2, 8, 0, {4, 5}},
        {"half right and down: four", 2, 8, 8, {0, 1, 4, 5}},
    };
    for (const int mode : {1, 2})
        for (const bool cabac : {false, true})
            for (const hint_case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (cabac ? ", CABAC" : ", CAVLC") + ", text mode " +
                             std::to_string(mode));
                slice_rig rig(kW, kH, {cabac, false, 28, 5, 0, false, 0, 1, mode});
                krvCScEncSliceData* data = screen_data(rig);
                ASSERT_NE(data, nullptr);
                std::vector<uint8_t> classes(kW * kH, 2), level(kW * kH, 40), second(kW * kH, 8);
                const uint8_t* analysis[3] = {classes.data(), level.data(), second.data()};
                data->SetScAnalysis(analysis);
                yuv page(kW, kH), moved(kW, kH);
                draw_page(page, 0, 0);
                for (int p = 0; p < 3; ++p) {
                    const int sub = p ? 2 : 1, n = 16 / sub;
                    for (int y = 0; y < n * kH; ++y)
                        for (int x = 0; x < n * kW; ++x)
                            moved.at(p, x, y) =
                                page.at(p, std::min(x + c.dx / sub, n * kW - 1), std::min(y + c.dy / sub, n * kH - 1));
                }
                std::vector<uint32_t> ref_words(kW * kH, 1), words(kW * kH, 7), first_words(kW * kH, 7);
                ref_words[kZero] = 0;
                data->SetScCodedWords(first_words.data());
                ASSERT_EQ(rig.code(page), 0u);
                // Hints only where the displaced area lies inside the picture.
                std::vector<uint8_t> map(kW * kH, 0);
                std::vector<int16_t> hints(2 * kW * kH, 0);
                std::vector<int> hinted;
                for (int m = 0; m < kW * kH; ++m) {
                    const int x = m % kW, y = m / kW;
                    if (16 * x + c.dx + 16 > 16 * kW || 16 * y + c.dy + 16 > 16 * kH) continue;
                    map[size_t(m)] = c.map;
                    hints[size_t(2 * m)] = int16_t(c.dx);
                    hints[size_t(2 * m + 1)] = int16_t(c.dy);
                    hinted.push_back(m);
                }
                krvCYuvPicture* before[1] = {page.pic.get()};  // the reference as its source was
                ASSERT_EQ(data->SetScRefPictures(before, 1), 0u);
                const uint32_t* previous = ref_words.data();
                data->SetScRefCodedWords(&previous, 1);
                data->SetScSkipMap(map.data(), hints.data());
                data->SetScCodedWords(words.data());
                ASSERT_EQ(rig.code(moved), 0u);
                const enc_test::records& r = *rig.infos[1];
                for (int m : hinted) {
                    SCOPED_TRACE("macroblock " + std::to_string(m));
                    ASSERT_TRUE(r.type[size_t(m)] == kMbPSkip || r.type[size_t(m)] == kMbP16x16);
                    ASSERT_EQ(r.cbp[size_t(m)], 0u);
                    const bool covers = std::find(c.zeros.begin(), c.zeros.end(), m) != c.zeros.end();
                    EXPECT_EQ(words[size_t(m)], covers ? 0u : 1u);
                    EXPECT_EQ(r.qp[size_t(m)] == 0, mode == 2 && !covers) << "QP " << int(r.qp[size_t(m)]);
                }
                for (int m = 0; m < kW * kH; ++m)
                    if (r.type[size_t(m)] == kMbText) {
                        EXPECT_EQ(words[size_t(m)], 1u) << "text, macroblock " << m;
                        EXPECT_EQ(r.qp[size_t(m)], 0) << "text, macroblock " << m;
                    }
                expect_decodes_to_reconstruction(rig);
            }
}


// Three screenshots FFmpeg draws, 128x96: a page of text in DejaVu Sans with a small dark
// window over it; the page scrolled up by one macroblock row under the window; the window
// moved. Empty when FFmpeg or the font is missing.
std::vector<std::unique_ptr<yuv>> ffmpeg_screens() {
    constexpr int kSw = 8, kSh = 6;
    static const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::vector<std::unique_ptr<yuv>> frames;
    if (miravon::test::read_file(kFont).empty()) return frames;
    const char* lines[] = {"Quarterly report", "Revenue grew 12", "Wg Hj 0123 fox", "Costs fell by 3",
                           "Margins held up", "Next quarter plan", "Hiring resumes", "Q and A at four"};
    std::string graph = "color=c=white:s=128x240:r=10";
    for (int l = 0; l < 8; ++l)
        graph += std::string(",drawtext=fontfile=") + kFont + ":text='" + lines[l] + "':fontsize=" +
                 std::to_string(11 + l % 4) + ":fontcolor=" + (l % 3 ? "black" : "0x303030") +
                 ":x=" + std::to_string(2 + l % 5) + ":y=" + std::to_string(4 + 21 * l);
    graph += ",crop=128:96:0:'if(gte(n,1),16,0)'[page];color=c=0x1f3a68:s=48x32:r=10,drawtext=fontfile=" +
             std::string(kFont) + ":text='OK ?':fontsize=14:fontcolor=white:x=6:y=8[win];[page][win]overlay=" +
             "x='if(gte(t,0.15),64,16)':y='if(gte(t,0.15),56,40)',format=yuv420p[out0]";
    std::string raw;
    if (!miravon::test::run_command("ffmpeg -v error -f lavfi -i \"" + graph + "\" -frames:v 3 -f rawvideo -", &raw))
        return frames;
    const size_t bytes = size_t(384) * kSw * kSh;
    for (size_t at = 0; at + bytes <= raw.size(); at += bytes) {
        frames.push_back(std::make_unique<yuv>(kSw, kSh));
        size_t k = at;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? 8 : 16) * kSh; ++y)
                for (int x = 0; x < (p ? 8 : 16) * kSw; ++x)
                    frames.back()->at(p, x, y) = uint8_t(raw[k++]);
    }
    if (frames.size() != 3) frames.clear();
    return frames;
}

// Macroblock (x, y) of `now` equals the area of `before` displaced by (dx, dy) samples, in
// every plane (false where the area leaves the picture).
bool shows(yuv& now, yuv& before, int x, int y, int dx, int dy) {
    if (16 * x + dx < 0 || 16 * y + dy < 0 || 16 * x + dx + 16 > 16 * now.w || 16 * y + dy + 16 > 16 * now.h)
        return false;
    for (int p = 0; p < 3; ++p) {
        const int n = p ? 8 : 16, sub = p ? 2 : 1;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                if (now.at(p, n * x + i, n * y + j) != before.at(p, n * x + i + dx / sub, n * y + j + dy / sub))
                    return false;
    }
    return true;
}

// FFmpeg's screenshots through the screen-content macroblock encoder: the page as text
// macroblocks, the scroll and the moved window as inter macroblocks that copy what they
// show from the picture before, in both entropy coders and both text modes, with and
// without the loop filter; the screen-content decoder reads every picture to exactly the
// reconstruction.
TEST(sc_mb_encoder, ffmpeg_screenshots_decode_to_the_reconstruction) {
    const auto screens = ffmpeg_screens();
    if (screens.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with drawtext and fonts-dejavu-core");
    const int w = screens[0]->w, h = screens[0]->h;
    const sc_case cases[] = {
        {"CAVLC, text mode 1", {false, false, 30, 5, 0, false, 0, 1, 1}},
        {"CABAC, text mode 2, loop filter", {true, false, 26, 5, 0, true, 0, 1, 2}},
        {"CAVLC 8x8, text mode 2", {false, true, 34, 5, 0, false, 0, 1, 2}},
        {"CABAC, text mode 1, loop filter", {true, false, 22, 4, 0, true, 0, 1, 1}},
    };
    for (const sc_case& c : cases) {
        SCOPED_TRACE(c.what);
        slice_rig rig(w, h, c.o);
        krvCScEncSliceData* data = screen_data(rig);
        ASSERT_NE(data, nullptr);
        std::vector<uint8_t> classes(size_t(w * h), 1), level(classes.size(), 40), second(classes.size(), 8);
        const uint8_t* analysis[3] = {classes.data(), level.data(), second.data()};
        data->SetScAnalysis(analysis);
        std::vector<std::vector<uint32_t>> words(3, std::vector<uint32_t>(classes.size(), 7));
        std::vector<std::vector<uint8_t>> maps(3, std::vector<uint8_t>(classes.size(), 0));
        for (size_t f = 0; f < screens.size(); ++f) {
            data->SetScCodedWords(words[f].data());
            // The skip map as the screen analysis gives it: each macroblock that shows the
            // picture before unchanged in place (1) or by the frame's motion (2, hinted).
            std::vector<uint8_t>& map = maps[f];
            std::vector<int16_t> hints(2 * classes.size(), 0);
            const int motion[3][2] = {{0, 0}, {0, 16}, {-48, -16}};
            if (f > 0)
                for (int m = 0; m < w * h; ++m)
                    for (const int* d : {motion[0], motion[f]}) {
                        if (map[size_t(m)] || (d != motion[0] && d[0] == 0 && d[1] == 0)) continue;
                        if (shows(*screens[f], *screens[f - 1], m % w, m / w, d[0], d[1])) {
                            map[size_t(m)] = d == motion[0] ? 1 : 2;
                            hints[size_t(2 * m)] = int16_t(d[0]);
                            hints[size_t(2 * m + 1)] = int16_t(d[1]);
                        }
                    }
            data->SetScSkipMap(map.data(), hints.data());
            if (f > 0) {
                krvCYuvPicture* before[1] = {screens[f - 1]->pic.get()};
                ASSERT_EQ(data->SetScRefPictures(before, 1), 0u);
                const uint32_t* previous = words[f - 1].data();
                data->SetScRefCodedWords(&previous, 1);
            }
            ASSERT_EQ(rig.code(*screens[f]), 0u) << "frame " << f;
        }
        int text = 0;
        for (uint8_t t : rig.infos[0]->type)
            text += t == kMbText;
        EXPECT_GT(text, w * h / 2) << "the page is coded as text";
        // The scrolled page and the moved window are copied from the picture before by their
        // motion (quarter samples), the rest of the page where it stood.
        const uint32_t motion_mv[3] = {krvPackMv(0, 0), krvPackMv(0, 64), krvPackMv(-192, -64)};
        int copies[3] = {};
        for (size_t f = 1; f < 3; ++f)
            for (size_t m = 0; m < classes.size(); ++m) {
                if (maps[f][m] != 2) continue;
                ++copies[f];
                EXPECT_LE(rig.infos[f]->type[m], kMbPSkip) << "frame " << f << " macroblock " << m;
                EXPECT_EQ(rig.infos[f]->mv[m][0], motion_mv[f]) << "frame " << f << " macroblock " << m;
            }
        EXPECT_GT(copies[1], 2 * w) << "the scroll leaves most of the page to copy";
        EXPECT_EQ(copies[2], 3) << "the window covers three whole macroblocks";
        expect_decodes_to_reconstruction(rig);
    }
}

}  // namespace
