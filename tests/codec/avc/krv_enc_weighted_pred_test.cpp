// The encoder's weighted-prediction decision: the sum and scale calls reaching the kernel
// table's slots with the widths their vector forms take, the decision by source sums,
// background share and direct input, the weight table, the scaled and padded reference,
// Reset, the worth test, allocation, and the weights along fades made by FFmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_weighted_pred.h"
#include "codec/util/krv_cpu.h"
#include "support/media_clips.h"
#include "tests/codec/avc/analysis_pictures.h"

namespace krv_enc_weighted_pred_test {

using namespace ns_avc;
using analysis_test::picture;
using t = krvPredWeightWords;

// Value-initialisation zeroes the rest of the config, so a test depends on just these two
// settings. The switch and the mode are separate: in these tests the mode governs the allocation
// and the decision, the switch the luma flag in the table.
krvLayerEncodeConfig wp_config(int wp, int mode) {
    krvLayerEncodeConfig c{};
    c.wp = wp;
    c.wp_mode = mode;
    return c;
}

// The padded stride of the codec's pictures, so that the reconstruction and the weighted
// reference share it.
int padded_pad(int width) {
    // Rounds width + 64 up to a multiple of 32 when it is not one already, then takes the width
    // off again. Width 64: 159 & ~31 = 128, so 64 bytes of padding; width 1280: 1375 & ~31 = 1344,
    // again 64.
    return ((width + 95) & ~31) - width;
}

// Slot spies: the widths each call got.
std::vector<int> g_sum_widths, g_scale_widths;
// Records the width and then does the real sum, so the total that SumPixels returns can still be
// compared with a plain one.
uint32_t spy_sum(const uint8_t* src, int32_t stride, int width, int height) {
    g_sum_widths.push_back(width);
    return krv_wp_sum_generic(src, stride, width, height);
}
// The shift of 5 makes weights count in 1/32 steps, with 32 as 1.0. The generic form still writes
// the pixels, so the output remains checkable.
void spy_scale(uint8_t* dst, const uint8_t* src, int32_t stride, int width, int height, int weight, int shift) {
    g_scale_widths.push_back(width);
    EXPECT_EQ(shift, 5);
    krv_wp_scale_generic(dst, src, stride, width, height, weight, shift);
}

// Reads through the picture's accessor and shares no code with the kernels. The largest total
// here, 64 * 16 * 255 = 261120, fits easily in 32 bits.
uint32_t plain_sum(const picture& p, int width) {
    uint32_t sum = 0;
    for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < width; ++x) sum += p.at(0, x, y);
    return sum;
}

TEST(enc_weighted_pred, sum_and_scale_reach_the_slots_with_vector_widths) {
    std::mt19937 rng(1330);
    picture p(64, 16), out(64, 16);
    p.randomise(rng);
    // The mask leaves zero on a CPU without SSE2, so the second pass then repeats the first
    // instead of running unsupported code.
    for (const uint32_t flags : {0u, ns_util::krv_cpu::sse2 & ns_util::g_krvCpuFlags}) {
        krvCWeightedPredict wp(flags);
        // The slots are replaced after construction, so the spies stand in for whatever kernels
        // the flags had chosen.
        wp.BlockSum = spy_sum;
        wp.Scale = spy_scale;
        // The slot gets the width rounded down to a multiple of 8, and is not called when that is
        // below 16: 62 gives 56, 20 gives 16, 12 gives no call. The leftover columns must still be
        // handled, which the full sum and the pixel comparison check.
        const struct {
            int width;
            std::vector<int> slot;
        } cases[] = {{64, {64}}, {16, {16}}, {24, {24}}, {62, {56}}, {20, {16}}, {12, {}}, {8, {}}};
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " width " << c.width);
            // The lists are globals filled by both spies, so widths from the previous case would
            // otherwise show up in this one.
            g_sum_widths.clear();
            g_scale_widths.clear();
            EXPECT_EQ(wp.SumPixels(p.plane(0), p.stride(0), c.width, 16), plain_sum(p, c.width));
            EXPECT_EQ(g_sum_widths, c.slot);
            out.fill(0, 0);
            // Weight 32 with shift 5 is the identity, (p * 32 + 16) >> 5 = p, so the output must
            // equal the source. Columns from the width onwards must keep the zero fill, which
            // catches writes past the block.
            wp.ScalePixels(out.plane(0), p.plane(0), p.stride(0), c.width, 16, 32);  // weight 1.0
            EXPECT_EQ(g_scale_widths, c.slot);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 64; ++x) ASSERT_EQ(out.at(0, x, y), x < c.width ? p.at(0, x, y) : 0);
        }
    }
}

// A 64x32 layer whose current luma is 30 everywhere (sum 61440); the reference's sum is
// set in its record.
struct wp_rig {
    // Equal padding gives all three pictures a stride of 128, the same as the weighted reference.
    wp_rig() : cur(64, 32, padded_pad(64)), ref(64, 32, padded_pad(64)), recon(64, 32, padded_pad(64)) {
        cur.fill(30, 128);
        cur.get()->picture_record = &cur_record;
        ref.get()->picture_record = &ref_record;
        std::mt19937 rng(1331);
        // Noise makes the reconstruction distinguishable from the flat current picture when the
        // weighted reference is compared with it.
        recon.randomise(rng);
        // Filling with -1 makes entries that Analyse leaves alone visible, since it is neither a
        // flag nor a weight expected here.
        table.assign(t::kWords, -1);
        wp = krvCEncWeightedPred::Create(0, ns_util::g_krvCpuFlags);
        const int w = 64, h = 32;
        EXPECT_EQ(wp->Alloc(settings, &w, &h), 0u);
    }
    // The reference's brightness comes from its record alone; its pixels are never filled. A test
    // can thus choose any ratio without building a matching picture.
    krv_result analyse(uint32_t s_ref, int percentage) {
        ref_record[0] = s_ref;
        return wp->Analyse(settings, table.data(), cur.get(), ref.get(), recon.get(), 0, percentage);
    }
    // Declared with an initialiser so that it is ready before the constructor body passes it to
    // Alloc.
    krvLayerEncodeConfig settings = wp_config(1, 1);
    picture cur, ref, recon;
    uint32_t cur_record[4] = {}, ref_record[4] = {};
    std::vector<int32_t> table;
    std::unique_ptr<krvCEncWeightedPred> wp;
};

TEST(enc_weighted_pred, decision_by_sums_background_and_direct_input) {
    // 61440, the luma sum of the rig's current picture. The expected weight is 32 * current /
    // reference: a third of it, 20480, gives 96, and double gives 16.
    constexpr uint32_t kCur = 30 * 64 * 32;
    krvDirectInputFrame flag_on{}, flag_off{};
    flag_on.weighting = 1;
    // The second member is the marker: when it is 1 the frame's own flag is ignored and the sums
    // decide, so "spent" yields 96 although its flag is off.
    const krvDirectInputWeighting says_on{&flag_on, 0}, says_off{&flag_off, 0}, spent{&flag_off, 1};
    const struct {
        const char* name;
        uint32_t s_ref;
        int percentage;
        const krvDirectInputWeighting* input;
        bool on;
        int weight;
    } cases[] = {
        {"equal sums", kCur, 0, nullptr, false, 0},
        {"three times brighter", kCur / 3, 0, nullptr, true, 96},
        {"four times brighter: weight 128", kCur / 4, 0, nullptr, false, 0},
        {"half as bright", kCur * 2, 0, nullptr, true, 16},
        {"background 6 %", kCur / 3, 6, nullptr, false, 0},
        {"background 5 %", kCur / 3, 5, nullptr, true, 96},
        {"no reference sum", 0, 0, nullptr, false, 0},
        {"direct input says on", kCur, 0, &says_on, true, 32},
        {"direct input says off", kCur / 3, 0, &says_off, false, 0},
        {"direct input marker set", kCur / 3, 0, &spent, true, 96},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wp_rig r;
        r.wp->SetDirectInput(c.input);
        ASSERT_EQ(r.analyse(c.s_ref, c.percentage), 0u);
        // Checked before the on/off split because the sum must be stored even when weighting stays
        // off; otherwise the next picture would have nothing to compare with.
        EXPECT_EQ(r.cur_record[0], kCur);  // the next picture's reference sum
        EXPECT_EQ(r.wp->weighting_on(), c.on);
        if (!c.on) {
            EXPECT_EQ(r.table[t::kLumaDenom], 0);
            EXPECT_EQ(r.table[t::kLumaFlag], 0);
            continue;
        }
        // Both denominators, luma then chroma, are 5, so the chroma weights of 32 below mean 1.0:
        // a fade is compensated in luma only.
        const std::vector<int32_t> head(r.table.begin(), r.table.begin() + 2);
        EXPECT_EQ(head, (std::vector<int32_t>{5, 5}));
        EXPECT_EQ(r.table[t::kLumaFlag], 1);
        EXPECT_EQ(r.table[t::kLumaWeight], c.weight);
        EXPECT_EQ(r.table[t::kLumaOffset], 0);
        EXPECT_EQ(r.table[t::kChromaFlag], 0);
        EXPECT_EQ(r.table[t::kChromaWeightCb], 32);
        EXPECT_EQ(r.table[t::kChromaWeightCr], 32);
        EXPECT_EQ(r.table[t::kChromaOffsetCb], 0);
        EXPECT_EQ(r.table[t::kChromaOffsetCr], 0);
        EXPECT_EQ(r.table[t::kLumaFlag + 1], -1);  // only entry 0 is written
    }
    // A current picture of black: no weight.
    wp_rig r;
    // The weight works out as 32 * 0 / 1000 = 0, which would erase the reference.
    r.cur.fill(0, 128);
    ASSERT_EQ(r.analyse(1000, 0), 0u);
    EXPECT_FALSE(r.wp->weighting_on());
    // The luma flag follows the "WP" switch, whatever the mode asks.
    r.cur.fill(30, 128);
    // The mode stays 1, so the decision is still taken and only the flag written to the table
    // changes. The same object goes from off to on here, so an earlier refusal must not stick.
    r.settings.wp = 0;
    ASSERT_EQ(r.analyse(kCur / 3, 0), 0u);
    EXPECT_TRUE(r.wp->weighting_on());
    EXPECT_EQ(r.table[t::kLumaFlag], 0);
}

TEST(enc_weighted_pred, weighted_reference_is_scaled_and_padded) {
    wp_rig r;
    ASSERT_EQ(r.analyse(30 * 64 * 32 / 3, 0), 0u);  // weight 96
    krvCYuvPicture* wr = r.wp->weighted_reference();
    ASSERT_NE(wr, nullptr);
    EXPECT_EQ(wr->luma_stride(), 128);  // 64 + 64, a multiple of 32
    const int stride = wr->luma_stride();
    // The source is the reconstruction, not the reference passed beside it. Weight 96 triples a
    // sample, and the clamp matters from 86 up: (86 * 96 + 16) >> 5 = 258 becomes 255.
    auto scaled = [&r](int x, int y) { return std::min(255, (r.recon.at(0, x, y) * 96 + 16) >> 5); };
    // The signed cast lets negative rows and columns reach the border, which is 32 samples wide on
    // every side.
    auto at = [wr, stride](int x, int y) { return int(wr->y()[ptrdiff_t(y) * stride + x]); };
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(at(x, y), scaled(x, y)) << x << "," << y;
    // Corners and edges of the border repeat the nearest sample.
    const struct {
        int x, y, from_x, from_y;
    } border[] = {{-32, -32, 0, 0}, {95, -32, 63, 0}, {-32, 63, 0, 31}, {95, 63, 63, 31},
                  {10, -1, 10, 0},  {-5, 7, 0, 7},    {70, 20, 63, 20}, {33, 40, 33, 31}};
    for (const auto& b : border) EXPECT_EQ(at(b.x, b.y), scaled(b.from_x, b.from_y)) << b.x << "," << b.y;
}

// Reset clears the flags and denominators but leaves stale weights behind, so a weight means
// something only while its flag is set.
TEST(enc_weighted_pred, reset_keeps_the_weights) {
    wp_rig r;
    ASSERT_EQ(r.analyse(30 * 64 * 32 / 3, 0), 0u);
    r.wp->Reset();
    EXPECT_FALSE(r.wp->weighting_on());
    EXPECT_EQ(r.table[t::kLumaDenom], 0);
    EXPECT_EQ(r.table[t::kChromaDenom], 0);
    EXPECT_EQ(r.table[t::kLumaFlag], 0);
    EXPECT_EQ(r.table[t::kChromaFlag], 0);
    EXPECT_EQ(r.table[t::kLumaWeight], 96);
    EXPECT_EQ(r.table[t::kChromaWeightCb], 32);
}

TEST(enc_weighted_pred, worth_weighting_and_default_weight) {
    // The limit lies at fifteen sixteenths of the unweighted cost and is strict: for 3200 that is
    // 3000, which fails, while 2999 passes. Two zero costs are no gain.
    const struct {
        uint32_t unweighted, weighted;
        bool worth;
    } cases[] = {{1000, 937, true}, {1000, 938, false}, {0, 0, false}, {3200, 2999, true}, {3200, 3000, false}};
    for (const auto& c : cases)
        EXPECT_EQ(krvCEncWeightedPred::IsWorthWeighting(c.unweighted, c.weighted), c.worth)
            << c.unweighted << " " << c.weighted;
    EXPECT_FALSE(krvCEncWeightedPred::IsNonDefaultWeight(32));
    EXPECT_TRUE(krvCEncWeightedPred::IsNonDefaultWeight(33));
    int32_t wp_switch = 0;
    // Mode 2 and switch 1 differ on purpose, so swapping the returned value and the output
    // parameter would be noticed.
    EXPECT_EQ(krvGetLayerWpSettings(wp_config(1, 2), &wp_switch), 2);
    EXPECT_EQ(wp_switch, 1);
}

TEST(enc_weighted_pred, allocation_by_mode_and_its_failure) {
    auto wp = krvCEncWeightedPred::Create(0, 0);
    const int w = 1280, h = 720;
    ASSERT_EQ(wp->Alloc(wp_config(1, 0), &w, &h), 0u);
    EXPECT_EQ(wp->weighted_reference(), nullptr);
    ASSERT_EQ(wp->Alloc(wp_config(1, 1), &w, &h), 0u);
    ASSERT_NE(wp->weighted_reference(), nullptr);
    EXPECT_EQ(wp->weighted_reference()->luma_stride(), 1344);
    // Failing the first and then the second allocation covers a partly finished Alloc. Either way
    // the weighted reference must be null afterwards, even though an earlier call had succeeded.
    for (const int nth : {1, 2}) {
        ns_util::krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(wp->Alloc(wp_config(1, 1), &w, &h), kEncWpAllocFailed) << nth;
        EXPECT_EQ(wp->weighted_reference(), nullptr);
    }
    ns_util::krv_aligned_malloc_fail_nth(0);
    // A mode switched on in the settings allocates at the next analysis, and its failure is
    // passed on.
    ASSERT_EQ(wp->Alloc(wp_config(1, 0), &w, &h), 0u);
    // One picture can fill all three roles because the call is expected to end with the allocation
    // error.
    picture cur(1280, 720, padded_pad(1280));
    std::vector<int32_t> table(t::kWords);
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(wp->Analyse(wp_config(1, 1), table.data(), cur.get(), cur.get(), cur.get(), 0, 0), kEncWpAllocFailed);
    // Switches the injected failure off again so that it cannot reach later tests.
    ns_util::krv_aligned_malloc_fail_nth(0);
}

// testsrc2 fading out to black and, from black, in again: 60 frames of 1280x720: each weight follows the
// ratio of consecutive luma sums, rounded; ratios beyond 127/32 leave weighting off.
TEST(enc_weighted_pred, weights_follow_ffmpeg_fades) {
    constexpr int kW = 1280, kH = 720, kFrames = 60;
    std::string raw;
    // Each run yields 30 frames; the parentheses join both outputs into one stream, so the second
    // fade follows the first without a gap.
    const std::string clip = "ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 30 "
                             "-pix_fmt yuv420p -f rawvideo ";
    if (!miravon::test::run_command("(" + clip + "-vf fade=t=out:st=0.1:d=0.8 - && " + clip +
                                        "-vf fade=t=in:st=0:d=0.8 -)",
                                    &raw))
        MIRAVON_SKIP_NOT_INSTALLED("ffmpeg");
    ASSERT_EQ(raw.size(), size_t(kW) * kH * 3 / 2 * kFrames);
    auto wp = krvCEncWeightedPred::Create(0, ns_util::g_krvCpuFlags);
    const krvLayerEncodeConfig settings = wp_config(1, 1);
    ASSERT_EQ(wp->Alloc(settings, &kW, &kH), 0u);
    // Two pictures take turns: frame f overwrites the one from f - 2, while the other still holds
    // frame f - 1 and its stored sum as the reference.
    picture frames[2] = {picture(kW, kH, padded_pad(kW)), picture(kW, kH, padded_pad(kW))};
    uint32_t records[2][4] = {};
    std::vector<int32_t> table(t::kWords);
    int on = 0;
    uint64_t previous_sum = 0;
    for (int f = 0; f < kFrames; ++f) {
        picture& cur = frames[f & 1];
        const picture& ref = frames[(f + 1) & 1];
        cur.get()->picture_record = records[f & 1];
        const uint8_t* luma = reinterpret_cast<const uint8_t*>(raw.data()) + size_t(f) * kW * kH * 3 / 2;
        uint64_t sum = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) sum += cur.at(0, x, y) = luma[y * kW + x];
        // Frame 0 has no reference and must still succeed and store its sum, which frame 1 then
        // relies on.
        ASSERT_EQ(wp->Analyse(settings, table.data(), cur.get(), f ? ref.get() : nullptr, ref.get(), 0, 0), 0u);
        ASSERT_EQ(records[f & 1][0], sum);
        if (f == 0) {
            previous_sum = sum;
            continue;
        }
        SCOPED_TRACE(f);
        // For example, a sum rising from 100 to 110 gives 35.2, so 35; a change of one percent
        // rounds back to 32 and leaves weighting off.
        const int64_t w = std::llround(32.0 * double(sum) / double(previous_sum));
        const bool expect_on = w != 32 && w <= 127;
        EXPECT_EQ(wp->weighting_on(), expect_on) << "w " << w;
        if (expect_on) {
            EXPECT_EQ(table[t::kLumaWeight], w);
            ++on;
        }
        previous_sum = sum;
    }
    // Guards against a run in which hardly any weight was compared because the expectation was
    // nearly always off.
    EXPECT_GT(on, 20);  // most frames of both fades are weighted
}

}  // namespace
