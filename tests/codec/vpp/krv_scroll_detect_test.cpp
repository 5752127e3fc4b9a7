// Scrolling detection on scripted pairs of pictures: content moved by a known number of
// rows inside rectangles, rectangles too small or too flat to tell, a window that would
// leave the strip, a changed region, and the calls that have nothing to work on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/vpp/krv_scroll_detect.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_scroll_detect_test {

using namespace ns_vpp;
using namespace ns_util;

constexpr int32_t kW = 128, kH = 160;

// A textured luma; chroma constant down each column, so that an odd shift of the luma rows
// keeps the chroma equal (a half chroma row cannot move).
void Texture(picture& p, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> columns(kW);
    for (auto& c : columns) c = uint8_t(rng());
    p.Fill([&](int plane, int x, int) { return plane == 0 ? uint8_t(rng()) : uint8_t(columns[x] + plane); });
}

// The current picture: the reference's rows moved by `up` (positive: up), rows that come in
// from outside new.
void Moved(const picture& ref, picture& cur, int up) {
    std::mt19937 rng(99);
    cur.Fill([&](int plane, int x, int y) {
        const int from = y + up;
        if (plane != 0) return const_cast<picture&>(ref).at(plane, x, y);
        return from >= 0 && from < kH ? const_cast<picture&>(ref).at(0, x, from) : uint8_t(rng());
    });
}

struct result {
    int16_t first, offset;
};

std::vector<result> Detect(krvCScrollingDetect& sd, const picture& ref, const picture& cur,
                           const std::vector<int32_t>& rects) {
    std::vector<int32_t> words(rects.size() / 4, 0x7f7f7f7f);
    krvScrollList list{rects.data(), words.data(), int32_t(words.size())};
    krvPicture r = ref.record, c = cur.record, unused{};
    EXPECT_EQ(sd.SetParam(krvCScrollingDetect::kParamReference, &r), 0u);
    EXPECT_EQ(sd.SetParam(krvCScrollingDetect::kParamList, &list), 0u);
    EXPECT_EQ(sd.Process(&c, &unused), 0u);
    std::vector<result> out(words.size());
    std::memcpy(out.data(), words.data(), words.size() * 4);
    return out;
}

TEST(scroll_detect, offsets_of_scripted_pairs) {
    struct pair_case {
        const char* what;
        int up;                       // rows the content moved up
        std::vector<int32_t> rects;   // x, y, w, h each
        std::vector<int16_t> expect;
        std::function<void(picture& cur)> touch;  // after moving
        int matched = -1;  // the plane flags after the last rectangle: all 1, all 0, or unchecked
    };
    const pair_case cases[] = {
        {"identical", 0, {0, 0, 64, 96, 40, 30, 80, 100}, {0, 0}, nullptr, 1},
        {"moved up 5", 5, {0, 0, 64, 96, 2, 8, 64, 64}, {5, 5}, nullptr},
        {"moved down 5", -5, {0, 16, 64, 96, 32, 40, 32, 64}, {-5, -5}, nullptr},
        {"30 wide or 30 high: too small", 5, {0, 0, 30, 96, 0, 0, 64, 30, 0, 0, 32, 96}, {0, 0, 5}, nullptr},
        {"flat", 5, {0, 0, 64, 96}, {0},
         [](picture& cur) {
             for (int y = 0; y < kH; ++y)
                 for (int x = 0; x < kW; ++x) cur.at(0, x, y) = 90;
         },
         0},  // no row with detail: nothing compared
        // 40 rows: the anchor (row 20) matches reference row 30, whose window would leave
        // the strip; 96 rows give the same shift room.
        {"window past the strip", 10, {0, 0, 64, 40, 0, 0, 64, 96}, {0, 10}, nullptr},
    };
    for (const pair_case& c : cases) {
        SCOPED_TRACE(c.what);
        picture ref(VIDEOFMT_I420, kW, kH), cur(VIDEOFMT_I420, kW, kH);
        Texture(ref, 1);
        Moved(ref, cur, c.up);
        if (c.touch) {
            c.touch(cur);
            c.touch(ref);
        }
        krvCScrollingDetect sd(0);
        const std::vector<result> got = Detect(sd, ref, cur, c.rects);
        ASSERT_EQ(got.size(), c.expect.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, 0) << i;
            EXPECT_EQ(got[i].offset, c.expect[i]) << i;
        }
        if (c.matched >= 0) {
            for (int p = 0; p < 3; ++p) EXPECT_EQ(sd.PlaneMatched()[p], c.matched) << p;
        }
    }
}

TEST(scroll_detect, a_changed_region_zeroes_every_entry_and_missing_inputs_are_refused) {
    picture ref(VIDEOFMT_I420, kW, kH), cur(VIDEOFMT_I420, kW, kH);
    Texture(ref, 2);
    Moved(ref, cur, 5);
    cur.record.region_height = kH - 2;
    krvCScrollingDetect sd(0);
    for (const result& r : Detect(sd, ref, cur, {0, 0, 64, 96, 0, 0, 64, 64})) {
        EXPECT_EQ(r.first, 0);
        EXPECT_EQ(r.offset, 0);
    }

    // Nothing to compare with, or nowhere to read or write: refused, nothing written.
    const std::vector<int32_t> rects = {0, 0, 64, 96};
    int32_t word = 0x5a5a5a5a;
    krvPicture c = cur.record;
    krvCScrollingDetect fresh(0);
    krvScrollList list{rects.data(), &word, 1};
    ASSERT_EQ(fresh.SetParam(krvCScrollingDetect::kParamList, &list), 0u);
    EXPECT_EQ(fresh.Process(&c, nullptr), krv_vpp_rc::scroll_null_value);
    krvPicture r = ref.record;
    ASSERT_EQ(fresh.SetParam(krvCScrollingDetect::kParamReference, &r), 0u);
    for (krvScrollList bad : {krvScrollList{nullptr, &word, 1}, krvScrollList{rects.data(), nullptr, 1}}) {
        ASSERT_EQ(fresh.SetParam(krvCScrollingDetect::kParamList, &bad), 0u);
        EXPECT_EQ(fresh.Process(&c, nullptr), krv_vpp_rc::scroll_null_value);
    }
    EXPECT_EQ(word, 0x5a5a5a5a);
    krvScrollList none{nullptr, nullptr, 0};
    ASSERT_EQ(fresh.SetParam(krvCScrollingDetect::kParamList, &none), 0u);
    EXPECT_EQ(fresh.Process(&c, nullptr), 0u);

    EXPECT_EQ(fresh.SetParam(0, nullptr), krv_vpp_rc::scroll_null_value);
    EXPECT_EQ(fresh.SetParam(0x70001, &word), krv_vpp_rc::scroll_unknown_param);
}

}  // namespace
