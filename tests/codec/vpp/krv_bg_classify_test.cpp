// A solid backdrop's regions against the key: the first labels from the seed, the growth
// over neighbours, the hue window, and the key jump after re-averaging.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/bgx_region_graph.h"
#include "codec/vpp/bgx_scenes.h"

namespace ns_vpp {
namespace krv_bg_classify_test {

using namespace bgx_test;

// A seed region of the key colour `seed` (20 blocks), the smoothed key colour the same, the
// trackers ready.
struct classify_fixture {
    std::unique_ptr<krvCBackgroundExtraction> x = NewExtraction();
    region_graph g{x.get()};
    krvBgRegion* seed;
    explicit classify_fixture(rgb key = {60, 170, 70}, uint32_t blocks = 20) {
        EXPECT_EQ(x->ResetKeyTracking(), 0u);
        seed = &g.Add(key, blocks);
        x->SetBackdropRegion(seed->index);
        uint8_t* s = x->KeyModel().smoothed;
        s[0] = key.r, s[1] = key.g, s[2] = key.b;
    }
};

TEST(bgx_classify, only_the_seed_is_chromatic) {
    classify_fixture f;
    krvBgRegion& grey = f.g.Add({120, 120, 120}, 10);
    krvBgRegion& dark = f.g.Add({20, 22, 20}, 10);
    ASSERT_EQ(f.x->ClassifyRegionsAgainstKey(), 0u);
    EXPECT_EQ(f.seed->label, kBgLabelBackground);
    EXPECT_EQ(grey.label, kBgLabelForeground);
    EXPECT_EQ(dark.label, kBgLabelForeground);
    const krvBgKeyStats& k = f.x->KeyStats();
    ASSERT_GE(k.hue, 120);
    ASSERT_LT(k.hue, 240);
    const int32_t d = k.hue - 120;
    EXPECT_EQ(k.windowBelow, d + 5);
    EXPECT_EQ(k.windowAbove, 125 - d);
    EXPECT_EQ(k.colour[0], 60);
    EXPECT_EQ(k.colour[1], 170);
    EXPECT_EQ(k.count, 20u);
    EXPECT_EQ(k.hueHist[f.seed->hue], 20);
}

TEST(bgx_classify, first_labels_by_size_and_luma) {
    struct row {
        const char* name;
        rgb colour;
        uint32_t blocks;
        int32_t label;
    };
    const row rows[] = {
        {"the key's colour, 4 blocks", {62, 172, 72}, 4, kBgLabelBackground},
        {"the key's colour, 3 blocks", {62, 172, 72}, 3, kBgLabelUndecided},
        // Chromatic, but outside the usable lumas: neither background nor left undecided.
        {"luma 8", {1, 20, 3}, 10, kBgLabelForeground},
        {"luma 247", {236, 255, 250}, 10, kBgLabelForeground},
        {"luma 9, chromatic and off the key's channels", {1, 23, 3}, 10, kBgLabelUndecided},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        classify_fixture f;
        krvBgRegion& r = f.g.Add(w.colour, w.blocks);
        f.x->SeedKeyLabels();
        EXPECT_EQ(r.label, w.label);
        EXPECT_EQ(f.seed->label, kBgLabelBackground);
    }
    // The seed itself is background at 3 blocks.
    classify_fixture small({60, 170, 70}, 3);
    small.x->SeedKeyLabels();
    EXPECT_EQ(small.seed->label, kBgLabelBackground);
}

TEST(bgx_classify, growth_over_similar_neighbours) {
    classify_fixture f;
    // A slightly more saturated neighbour joins; a paler one does not; a thin one does not.
    krvBgRegion& near = f.g.Add({50, 190, 70}, 3);
    krvBgRegion& pale = f.g.Add({110, 160, 115}, 3);
    krvBgRegion& thin = f.g.Add({50, 190, 70}, 3, kBgLabelUndecided, true);
    region_graph::Link(*f.seed, near);
    region_graph::Link(*f.seed, pale);
    region_graph::Link(*f.seed, thin);
    f.x->SeedKeyLabels();
    ASSERT_EQ(near.label, kBgLabelUndecided);
    int32_t sum[4] = {};
    f.x->GrowKeyRegion(sum);
    EXPECT_EQ(near.label, kBgLabelBackground);
    EXPECT_EQ(near.root, f.seed);
    EXPECT_NE(pale.label, kBgLabelBackground);
    EXPECT_NE(thin.label, kBgLabelBackground);
    EXPECT_EQ(sum[3], 23);
    EXPECT_EQ(sum[1], 170 * 20 + 190 * 3);
}

TEST(bgx_classify, hue_window_from_the_sectors) {
    struct row {
        const char* name;
        int32_t hue;
        int32_t sector_counts[4];  // blocks at hue 60, 180, 300 and grey
        int32_t below, above;
    };
    const row rows[] = {
        // Only grey background: every sector empty, the first one is the fullest.
        {"all grey", 100, {0, 0, 0, 50}, 105, 25},
        {"one sector", 170, {0, 40, 0, 0}, 55, 75},
        {"a weak second sector: the spreads", 170, {10, 40, 0, 0}, 50, 70},
        {"a strong second sector: 60 towards it", 170, {30, 40, 0, 0}, 110, 10},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        classify_fixture f;
        krvBgKeyStats& k = f.x->KeyStats();
        k.hue = w.hue;
        k.spreadAbove = 10, k.spreadBelow = 10;
        const int32_t hues[4] = {60, 180, 300, 360};
        for (int i = 0; i < 4; ++i) k.hueHist[hues[i]] = uint16_t(w.sector_counts[i]);
        // The smoothed key in the key's sector.
        uint8_t* s = f.x->KeyModel().smoothed;
        if (w.hue < 120)
            s[0] = 200, s[1] = 150, s[2] = 50;
        f.x->ComputeHueWindow();
        EXPECT_EQ(k.windowBelow, w.below);
        EXPECT_EQ(k.windowAbove, w.above);
    }
}

TEST(bgx_classify, key_jump_after_re_averaging) {
    struct row {
        const char* name;
        rgb key;
        bool tracked;
    };
    // Red at 60, blue at 300 (the hue scale's own): the edges of the tracked range.
    for (const row& w : {row{"hue 60", {200, 50, 50}, false}, row{"hue 300", {50, 50, 200}, false},
                         row{"green", {60, 170, 70}, true}}) {
        SCOPED_TRACE(w.name);
        classify_fixture f(w.key);
        ASSERT_TRUE(w.tracked || krv_bg_hue(w.key.r, w.key.g, w.key.b) == 60 ||
                    krv_bg_hue(w.key.r, w.key.g, w.key.b) == 300);
        f.x->KeyModel().jump = true;
        ASSERT_EQ(f.x->ClassifyRegionsAgainstKey(), 0u);
        EXPECT_EQ(f.x->KeyHueTracker().pushes, w.tracked ? 1 : 0);
        EXPECT_EQ(f.x->KeyChromaTracker().pushes, w.tracked ? 1 : 0);
        EXPECT_FALSE(f.x->KeyModel().jump);
    }
    // A steady key, then one 30 degrees away: the flag is set for that frame.
    classify_fixture f;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(f.x->ClassifyRegionsAgainstKey(), 0u);
        EXPECT_FALSE(f.x->KeyModel().jump);
    }
    krvBgRegion& s = *f.seed;
    const rgb moved = {40, 170, 150};
    s.sumR = moved.r * 20, s.sumG = moved.g * 20, s.sumB = moved.b * 20;
    s.meanR = moved.r, s.meanG = moved.g, s.meanB = moved.b;
    s.hue = int16_t(krv_bg_hue(moved.r, moved.g, moved.b));
    ASSERT_GE(s.hue - krv_bg_hue(60, 170, 70), 20);
    ASSERT_EQ(f.x->ClassifyRegionsAgainstKey(), 0u);
    EXPECT_TRUE(f.x->KeyModel().jump);
}

TEST(bgx_classify, luma_gap_cuts_the_far_candidates) {
    struct row {
        const char* name;
        int32_t middle_dark;  // luma of the second dark candidate
        bool cut;
    };
    for (const row& w : {row{"widest dark gap 45, not above 49", 45, false}, row{"widest dark gap 60", 30, true}}) {
        SCOPED_TRACE(w.name);
        classify_fixture f;
        krvBgKeyStats& k = f.x->KeyStats();
        k.darkSpan = 40, k.brightBound = 185;  // g = max(32, 49)
        k.chroma = 60, k.purity = 500;
        krvBgRegion* r[5];
        const int32_t lumas[5] = {20, w.middle_dark, 90, 160, 230};
        for (int i = 0; i < 5; ++i) {
            r[i] = &f.g.Add({60, 170, 70}, 5);
            r[i]->luma = int16_t(lumas[i]);
        }
        r[0]->chroma = 10, r[0]->offTilt = 90;  // faint: offered as the dark band's foreground
        for (int i = 0; i < 5; ++i) {
            r[i]->chromaPrev = i > 0 ? r[i - 1] : nullptr;
            r[i]->chromaNext = i < 4 ? r[i + 1] : nullptr;
        }
        krvBgRegion* first = r[0];
        f.x->CutByLumaGap({r[0], r[1], r[2]}, {r[3], r[4]}, 100, 150, &first);
        // The bright list: gaps 10 and 70 from 150, the brightest is cut.
        EXPECT_EQ(k.brightCut, r[4]);
        EXPECT_EQ(r[4]->label, kBgLabelForeground);
        EXPECT_EQ(r[3]->label, kBgLabelUndecided);
        EXPECT_EQ(k.darkCut, w.cut ? r[1] : nullptr);
        EXPECT_EQ(r[0]->label, w.cut ? kBgLabelForeground : kBgLabelUndecided);
        EXPECT_EQ(r[1]->label, w.cut ? kBgLabelForeground : kBgLabelUndecided);
        EXPECT_EQ(r[2]->label, kBgLabelUndecided);
        EXPECT_EQ(k.mostSaturatedForeground[0], w.cut ? r[0] : nullptr);
        // What stays linked.
        std::vector<krvBgRegion*> left;
        for (krvBgRegion* c = first; c != nullptr; c = c->chromaNext) left.push_back(c);
        if (w.cut)
            EXPECT_EQ(left, (std::vector<krvBgRegion*>{r[2], r[3]}));
        else
            EXPECT_EQ(left, (std::vector<krvBgRegion*>{r[0], r[1], r[2], r[3]}));
    }
}

// The luma-gap cut of the candidates reaches the second pass: an undecided region outside
// the hue window and brighter than the bright cut is foreground, whatever its colour.
TEST(bgx_classify, the_luma_cut_reaches_the_regions_outside_the_window) {
    for (bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "a bright candidate cut" : "no candidate");
        classify_fixture f;
        // On the key hue, 83 brighter: the bright list's widest gap, beyond 49.
        krvBgRegion& pale = f.g.Add({150, 240, 160}, 6);
        // Off the key hue, brighter still and more saturated than the cut: no rule of the
        // second pass decides it by colour.
        krvBgRegion& outside = f.g.Add({150, 250, 190}, 6);
        if (!cut) pale.label = kBgLabelExcluded;
        const int32_t key_hue = f.seed->hue;
        ASSERT_LE(krv_hue_distance(pale.hue, key_hue, nullptr), 2);
        ASSERT_GT(krv_hue_distance(outside.hue, key_hue, nullptr), 5);
        ASSERT_GT(outside.chroma, pale.chroma);
        ASSERT_GT(outside.luma, pale.luma);
        ASSERT_EQ(f.x->ClassifyRegionsAgainstKey(), 0u);
        EXPECT_EQ(f.x->KeyStats().brightCut, cut ? &pale : nullptr);
        EXPECT_EQ(outside.label, cut ? kBgLabelForeground : kBgLabelUndecided);
    }
}

// A green or blue cloth with a mild shadow, a person in skin and two clothing colours and a
// grey stand, as a region graph on a 20 × 10 block grid: the classification, the key model
// and the chroma bands in the order a frame runs them, for the learning frame and the frame
// after it.
TEST(bgx_classify, screen_graph_through_the_key_model) {
    struct row {
        const char* name;
        rgb cloth, shadow, shirt;
        // The learning frame's label of the shirt, whose hue lies outside the window.
        int32_t learning_shirt;
    };
    // Before the first key model the backdrop's sector counts are empty, so the key is taken
    // for a middle-sector (green) one: for a blue key the lower outer limit (4h − 479) / 3
    // then reaches round past green, and a green shirt beside the cloth is taken for backdrop
    // in the learning frame only. Kept as the rules give it.
    for (const row& w : {row{"green screen", {60, 170, 70}, {40, 150, 50}, {40, 60, 160}, kBgLabelForeground},
                         row{"blue screen", {50, 70, 190}, {30, 50, 170}, {60, 150, 60}, kBgLabelBackground}}) {
        SCOPED_TRACE(w.name);
        classify_fixture f(w.cloth, 138);
        krvBgRegion& shadow = f.g.Add(w.shadow, 8);
        krvBgRegion& skin = f.g.Add({200, 150, 120}, 16);
        krvBgRegion& shirt = f.g.Add(w.shirt, 20);
        krvBgRegion& trousers = f.g.Add({150, 40, 40}, 12);
        krvBgRegion& stand = f.g.Add({120, 120, 120}, 6);
        f.g.Paint(*f.seed, 0, 0, 20, 10);
        f.g.Paint(shadow, 0, 8, 4, 2);
        f.g.Paint(skin, 8, 1, 4, 4);
        f.g.Paint(shirt, 7, 5, 5, 4);
        f.g.Paint(trousers, 8, 9, 6, 1);  // reaches the grid's last row
        f.g.Paint(trousers, 14, 9, 6, 1);
        f.g.Paint(stand, 16, 4, 2, 3);
        for (krvBgRegion* r : {&shadow, &skin, &shirt, &trousers, &stand}) region_graph::Link(*f.seed, *r);
        region_graph::Link(skin, shirt);
        region_graph::Link(shirt, trousers);
        f.x->ResetFrameStats();
        ASSERT_EQ(f.x->ResetGeneralSmoothing(), 0u);
        for (int frame = 0; frame < 2; ++frame) {
            SCOPED_TRACE(frame == 0 ? "learning frame" : "next frame");
            for (const auto& r : f.x->Regions()) r->label = kBgLabelUndecided, r->root = r.get();
            ASSERT_EQ(f.x->ClassifyRegionsAgainstKey(), 0u);
            EXPECT_EQ(f.seed->label, kBgLabelBackground);
            EXPECT_EQ(shadow.label, kBgLabelBackground);
            for (const krvBgRegion* r : {&skin, &trousers, &stand}) EXPECT_EQ(r->label, kBgLabelForeground) << r->hue;
            EXPECT_EQ(shirt.label, frame == 0 ? w.learning_shirt : kBgLabelForeground) << shirt.hue;
            f.x->UpdateKeyModel();
            f.x->UpdateChromaBands();
            f.x->AccumulateKeyHistory();
        }
        const krvBgKeyModel& m = f.x->KeyModel();
        EXPECT_TRUE(m.ready);
        const uint32_t* table = f.x->BoundaryTable();
        EXPECT_EQ(std::memcmp(table, table + 360 * 181, 181 * sizeof(uint32_t)), 0);
        // The key hue lies inside its own inner limits, which hold no person's hue.
        const int32_t k = m.hue;
        const int32_t iu = krv_hue_distance(m.limit[kBgInnerUpper], k, nullptr);
        const int32_t il = krv_hue_distance(m.limit[kBgInnerLower], k, nullptr);
        EXPECT_LE(iu, 60);
        EXPECT_LE(il, 60);
        for (const krvBgRegion* r : {&skin, &shirt, &trousers}) {
            int32_t side = 0;
            const int32_t d = krv_hue_distance(r->hue, k, &side);
            EXPECT_GT(d, side == 0 ? iu : il) << r->hue;
        }
    }
}

// A scene drawn once, its frames with the backdrop's light lifted then made from the drawing:
// every backdrop pixel gains the lift (no channel clips), the fringe, a blend with the
// backdrop, is drawn again. A frame takes milliseconds where drawing it takes a tenth of a
// second.
class drawn_scene {
public:
    explicit drawn_scene(const bgx_scene::setup& setup, int32_t w, int32_t h)
        : setup_(setup), w_(w), h_(h), scene_(setup, w, h), lifted_(size_t(w) * size_t(h)) {
        for (auto& p : planes_) p.resize(lifted_.size());
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                const scene_pixel v = scene_.Colour(x, y);
                const scene_part part = scene_.Part(x, y);
                planes_[0][i] = v.r, planes_[1][i] = v.g, planes_[2][i] = v.b;
                const bool backdrop = part == scene_part::wall || part == scene_part::shadow;
                lifted_[i] = backdrop;
                if (part == scene_part::fringe) fringe_.push_back({x, y});
                if (backdrop) brightest_ = std::max({brightest_, int32_t(v.r), int32_t(v.g), int32_t(v.b)});
            }
    }
    const bgx_scene& Scene() const { return scene_; }
    // The frame into the object's converted input, then the block statistics.
    void Draw(krvCBackgroundExtraction* x, int32_t lift) const {
        ASSERT_LE(brightest_ + lift, 255) << "a lift that clips";
        ASSERT_EQ(x->EnsureSize(w_, h_), 0u);
        bgx_scene::setup lifted = setup_;
        lifted.lift = setup_.lift + lift;
        const bgx_scene scene(lifted, w_, h_);
        krvPicture& p = x->ConvertedInput();
        const uint8_t* lifted_at = lifted_.data();
        for (int k = 0; k < 3; ++k) {
            const uint8_t* from = planes_[k].data();
            for (int32_t y = 0; y < h_; ++y, from += w_, lifted_at += w_) {
                uint8_t* to = p.plane[k] + y * p.stride[k];
                for (int32_t c = 0; c < w_; ++c) to[c] = uint8_t(from[c] + lifted_at[c] * lift);
            }
            lifted_at = lifted_.data();
        }
        for (const auto& [c, y] : fringe_) {
            const scene_pixel v = scene.Colour(c, y);
            p.plane[0][y * p.stride[0] + c] = v.r;
            p.plane[1][y * p.stride[1] + c] = v.g;
            p.plane[2][y * p.stride[2] + c] = v.b;
        }
        ASSERT_EQ(x->ComputeBlockStats(), 0u);
    }

private:
    bgx_scene::setup setup_;
    int32_t w_, h_;
    bgx_scene scene_;
    std::vector<uint8_t> planes_[3];
    std::vector<uint8_t> lifted_;  // 1 for a backdrop pixel
    std::vector<std::pair<int32_t, int32_t>> fringe_;
    int32_t brightest_ = 0;  // the largest channel of a backdrop pixel
};

// The regions of the drawn frame and their graph, with the largest flat region as the seed,
// the classification against the key and the key model's hue limits.
void ClassifyFrame(krvCBackgroundExtraction* x) {
    int32_t flat = 0;
    ASSERT_EQ(x->SegmentRegions(&flat), 0u);
    x->BuildRegionGraph();
    x->SetBackdropRegion(x->LargestFlatRegion());
    ASSERT_EQ(x->ClassifyRegionsAgainstKey(), 0u);
    x->UpdateKeyModel();
}

// The screen scenes at 1280 × 720 as learning runs them: every region judged by its colour
// and lying wholly in the cloth or its shadow is background, wholly in the person or the
// stand foreground, and the key model is built.
TEST(bgx_classify, screen_scenes_through_the_key_model) {
    struct row {
        const char* name;
        scene_pixel cloth;
    };
    for (const row& w : {row{"green screen", bgx_scene::kGreenScreen}, row{"blue screen", bgx_scene::kBlueScreen}}) {
        SCOPED_TRACE(w.name);
        const drawn_scene drawn(bgx_scene::Screen(w.cloth), 1280, 720);
        const bgx_scene& scene = drawn.Scene();
        auto x = NewExtraction();
        ASSERT_EQ(x->ResetKeyTracking(), 0u);
        x->ResetFrameStats();
        drawn.Draw(x.get(), 0);
        ClassifyFrame(x.get());
        x->UpdateChromaBands();

        // What each region's blocks show.
        const krvBgRegionList& regions = x->Regions();
        std::vector<uint32_t> parts(regions.size(), 0);
        for (int32_t by = 0; by < x->BlockRows(); ++by)
            for (int32_t bx = 0; bx < x->BlockColumns(); ++bx)
                parts[x->Block(bx, by)->regionIndex] |= scene.BlockParts(bx, by);
        const uint32_t backdrop = PartBit(scene_part::wall) | PartBit(scene_part::shadow);
        const uint32_t person = PartBit(scene_part::person) | PartBit(scene_part::stand);
        uint32_t judged_backdrop = 0, judged_person = 0, judged = 0;
        for (size_t i = 0; i < regions.size(); ++i) {
            const krvBgRegion& r = *regions[i];
            if (r.label == kBgLabelExcluded) continue;  // textured: never judged by its colour
            SCOPED_TRACE(testing::Message() << "region " << i << " (" << int(r.meanR) << ", " << int(r.meanG)
                                            << ", " << int(r.meanB) << "), " << r.blockCount << " blocks, hue "
                                            << r.hue << ", parts " << parts[i]);
            if ((parts[i] & ~backdrop) == 0) {
                EXPECT_EQ(r.label, kBgLabelBackground);
                judged_backdrop += r.blockCount;
            } else if ((parts[i] & ~person) == 0) {
                EXPECT_EQ(r.label, kBgLabelForeground);
                judged_person += r.blockCount;
            } else {
                continue;
            }
            judged |= parts[i];
        }
        // Not vacuous: most of the cloth, and regions of the shadow, the person and the stand.
        EXPECT_GT(judged_backdrop, 80u * 45u * 7u / 10u);
        EXPECT_GT(judged_person, 100u);
        for (scene_part p : {scene_part::shadow, scene_part::person, scene_part::stand})
            EXPECT_NE(judged & PartBit(p), 0u) << int(p);

        const krvBgKeyModel& m = x->KeyModel();
        EXPECT_TRUE(m.ready);
        const uint32_t* table = x->BoundaryTable();
        EXPECT_EQ(std::memcmp(table, table + 360 * 181, 181 * sizeof(uint32_t)), 0);
    }
}

// A hundred frames of the green screen scene while the cloth's light drifts up by 30 in
// every channel, as the per-frame flow runs them: the key follows the drift, the smoothed
// key is the mean of the channel trackers, which take every second key, and the key never
// counts as jumped. Then the cloth turns 30 degrees in hue: that frame's key has jumped and
// its chroma bounds are taken as measured.
TEST(bgx_classify, the_key_follows_a_slow_drift_and_a_sudden_turn_is_a_jump) {
    auto x = NewExtraction();
    ASSERT_EQ(x->ResetKeyTracking(), 0u);
    x->ResetFrameStats();
    ASSERT_EQ(x->ResetGeneralSmoothing(), 0u);
    const krvBgKeyModel& m = x->KeyModel();
    const krvBgKeyStats& k = x->KeyStats();
    const drawn_scene drift(bgx_scene::Screen(bgx_scene::kGreenScreen), 1280, 720);
    int32_t first[3] = {}, pushed[3] = {}, pushes = 0;
    for (int32_t frame = 0; frame < 100; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        // A picture stays while its lift does (a third of the frames get a new one).
        const int32_t lift = (30 * frame + 49) / 99;
        if (frame == 0 || lift != (30 * frame - 30 + 49) / 99)
            drift.Draw(x.get(), lift);
        else
            ASSERT_EQ(x->ComputeBlockStats(), 0u);
        ClassifyFrame(x.get());
        if (HasFatalFailure()) return;
        x->UpdateChromaBands();
        x->AccumulateKeyHistory();
        EXPECT_FALSE(m.jump);
        if (frame % 2 == 0) ++pushes;
        for (int c = 0; c < 3; ++c) {
            if (frame == 0) first[c] = k.colour[c];
            EXPECT_NEAR(k.colour[c], first[c] + lift, 3) << "channel " << c;
            if (frame % 2 == 0) pushed[c] += k.colour[c];
            EXPECT_EQ(x->ColourTracker(c).pushes, pushes);
            EXPECT_EQ(m.smoothed[c], (pushed[c] + pushes / 2) / pushes) << "channel " << c;
        }
    }

    // The cloth 30 degrees further round the hue circle, under the same light.
    const int32_t hue = k.hue;
    uint8_t blue = 0;
    while (blue < 255 && krv_bg_hue(40, 180, blue) != hue + 30) ++blue;
    ASSERT_EQ(krv_bg_hue(40, 180, blue), hue + 30);
    drawn_scene(bgx_scene::Screen({40, 180, blue}), 1280, 720).Draw(x.get(), 30);
    ClassifyFrame(x.get());
    EXPECT_TRUE(m.jump);
    int32_t measured[2][2];
    bool smoothing_would_move = false;
    for (int b = 0; b < 2; ++b) {
        measured[b][0] = m.band[b].lower, measured[b][1] = m.band[b].upper;
        krvValueTrack& lower = x->BandTracker(b, 0);
        krvValueTrack& upper = x->BandTracker(b, 1);
        const int32_t e = std::max(5, upper.mean - lower.mean);
        smoothing_would_move |= krv_track_bound(upper, measured[b][1], e) != measured[b][1] ||
                                krv_track_bound(lower, measured[b][0], e) != measured[b][0];
    }
    ASSERT_TRUE(smoothing_would_move) << "the turn must move a bound further than the trackers allow";
    x->UpdateChromaBands();
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(m.band[b].lower, measured[b][0]) << "band " << b;
        EXPECT_EQ(m.band[b].upper, measured[b][1]) << "band " << b;
    }
}

}  // namespace
}  // namespace ns_vpp
