// Direct3D 9 scaling pictures: which picture each kind makes on which device, when the
// cubic scaler runs and that it draws what the Catmull-Rom reference computes, mip-chain
// minification, the DCC luma doubling against its three-pass reference (run once per
// content, only for small enlarged sources that ask for it), and the frame's clip
// rectangle surviving the intermediate render targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "draw_d3d9_test_support.h"
#include "os/gpu/shader_reference.h"
#include "source/windows/draw_d3d9_picture_scaling.h"

using namespace d3d9_test;
using miravon::test::gpu::cubic_scale;
using miravon::test::gpu::dcc_three_pass;
using miravon::test::gpu::yuv_to_rgb_full;

namespace draw_d3d9_picture_scaling_test {

using picture_ptr = held<IDrawPicture>;

// The source rectangle is the whole picture and the upload mode is fixed at 1, so callers vary
// format, size, kind and range. A refusal is recorded with EXPECT, because ASSERT cannot be used
// in a function that returns a value; the test then runs on with a holder that may be empty.
picture_ptr make(CDrawCtx_D3d9& c, uint32_t format, CorvaneSize size, uint32_t kind,
                 uint32_t range = DrawColorRange_Full) {
    IDrawPicture* raw = nullptr;
    EXPECT_EQ(c.CreateDrawPicture(format, range, size, {0, 0, size.width, size.height}, 1, kind, &raw),
              CORVANE_OK);
    return picture_ptr(raw);
}

// Colour bytes are random and the fourth byte of a pixel is 255. The generator advances for colour
// bytes alone, and the same seed and size give the same picture, so a reference can be computed
// from the bytes that were uploaded.
std::vector<uint8_t> bgrx(int32_t w, int32_t h, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = i % 4 == 3 ? 255 : uint8_t(random());
    return px;
}

// An I420 picture of luma `luma` and neutral chroma.
std::vector<uint8_t> grey_i420(const std::vector<uint8_t>& luma) {
    std::vector<uint8_t> content(luma);
    // Two quarter-size chroma planes add half the luma size again: 24 × 16 luma is 384 bytes, and
    // the resize appends 192 bytes of 128 behind them without touching the luma.
    content.resize(luma.size() * 3 / 2, 128);
    return content;
}

// An ASSERT that fails in here leaves this helper but not the calling test, which goes on to its
// own checks. The source is taken from (0, 0) without flips and at full alpha, so only size,
// destination and rotation shape the result.
void frame(CDrawCtx_D3d9& c, IDrawPicture& p, CorvaneSize source, const CorvaneRect& dest,
           uint32_t rotation = 0) {
    ASSERT_EQ(c.BeginDraw(), 1);
    p.Draw({0, 0, source.width, source.height}, rotation, 0, 0, 255, dest);
    p.Render();
    ASSERT_EQ(c.EndDraw(), 0);
}

// The table pins the fallbacks. Kind 1 makes the DCC picture for I420 on ps_3_0, but a plain one
// for NV12 or on ps_2_0. Losing ps_3_0 also costs the cubic scaler: kind 3 becomes plain, while
// kind 4 keeps its processing picture with the mip chain alone.
TEST_F(draw_d3d9, each_kind_makes_its_picture_on_each_device) {
    struct row {
        const char* name;
        uint32_t shader_version;
        uint32_t format, kind;
        const char* expect;  // "plain", "dcc", or "processing" with its (mipmap, cubic) flags
        // Compared only for rows that expect "processing"; in the other rows they stay false and
        // are not read.
        bool mipmap, cubic;
    } rows[] = {
        {"I420 kind 1", d9::kPs30, DrawPixelFormat_I420, 1, "dcc", false, false},
        {"NV12 kind 1", d9::kPs30, DrawPixelFormat_NV12, 1, "plain", false, false},
        {"RGB kind 2", d9::kPs30, DrawPixelFormat_BGRX32, 2, "processing", true, false},
        {"I444 kind 3", d9::kPs30, DrawPixelFormat_I444, 3, "processing", false, true},
        {"YV12 kind 4", d9::kPs30, DrawPixelFormat_YV12, 4, "processing", true, true},
        {"ps_2_0 I420 kind 1", d9::kPs20, DrawPixelFormat_I420, 1, "plain", false, false},
        {"ps_2_0 RGB kind 3", d9::kPs20, DrawPixelFormat_BGRX32, 3, "plain", false, false},
        {"ps_2_0 I420 kind 4", d9::kPs20, DrawPixelFormat_I420, 4, "processing", true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        d9::machine_plan plan;
        plan.profile.pixel_shader_version = r.shader_version;
        // The plan has to be in force before the context is made, since the context is created on
        // the device it describes. Being declared first, the scope is also destroyed after the
        // context and the picture.
        d9::machine_scope scope(plan);
        g::set_topology(machine(gpu(1), gpu(2)));
        held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>());
        ASSERT_NE(c, nullptr);
        picture_ptr p = make(*c, r.format, {64, 48}, r.kind);
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(c->Broken());
        auto* picture = static_cast<CDrawPic_D3d9_Base*>(p.get());
        // The factory returns the bare interface, so the concrete class is found by dynamic_cast
        // from the common base. A null result is a valid answer here: it means the picture is of
        // another class.
        auto* processing = dynamic_cast<CDrawPic_D3d9_Processing*>(picture);
        const bool dcc = dynamic_cast<CDrawPic_D3d9_YUV420Planar_WithDcc*>(picture) != nullptr;
        EXPECT_EQ(dcc, std::string(r.expect) == "dcc");
        ASSERT_EQ(processing != nullptr, std::string(r.expect) == "processing");
        if (processing != nullptr) {
            EXPECT_EQ(processing->MipmapEnabled(), r.mipmap);
            EXPECT_EQ(processing->CustomScalerEnabled(), r.cubic);
            d9::surface_desc target;
            ASSERT_EQ(processing->Target()->get_level_desc(0, &target), d9::hr::ok);
            // The flag reported by the picture must be backed by its render target: level 0
            // carries the autogen usage exactly when a mip chain is expected.
            EXPECT_EQ((target.usage & d9::usage::autogen_mipmap) != 0, r.mipmap);
        }
    }
}

TEST_F(draw_d3d9, mipmapping_forces_power_of_two_textures) {
    d9::machine_plan plan;
    // Under the conditional capability Direct3D 9 takes sizes that are not powers of two only for
    // textures without a mip chain. The same 640 × 360 picture therefore gets different textures
    // depending on its kind.
    plan.profile = d9::ps20_profile(d9::texture_caps::pow2 | d9::texture_caps::nonpow2_conditional);
    d9::machine_scope scope(plan);
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>());
    ASSERT_NE(c, nullptr);
    picture_ptr mipmapped = make(*c, DrawPixelFormat_I420, {640, 360}, DrawPictureKind_Mipmap);
    picture_ptr plain = make(*c, DrawPixelFormat_I420, {640, 360}, DrawPictureKind_Plain);
    ASSERT_FALSE(c->Broken());
    const auto& m = static_cast<CDrawPic_D3d9_Base*>(mipmapped.get())->Planes();
    const auto& p = static_cast<CDrawPic_D3d9_Base*>(plain.get())->Planes();
    // 640 rounds up to 1024 and 360 to 512; the half-size chroma plane rounds by itself, from 320
    // to 512. The plain picture below keeps 640 × 360.
    EXPECT_EQ(m[0].desc.width, 1024u);
    EXPECT_EQ(m[0].desc.height, 512u);
    EXPECT_EQ(m[1].desc.width, 512u);
    EXPECT_EQ(p[0].desc.width, 640u);
    EXPECT_EQ(p[0].desc.height, 360u);
}

// The ratio is source over destination, with both ends left out: 100 to 50 is 2 and runs the
// scaler, while 100 to 100 and 100 to 25 do not. Sides are compared after turning: 200 × 100
// turned is 100 × 200, which is 2 both ways into 50 × 100; unturned it is 4 across and 1 down.
TEST_F(draw_d3d9, the_cubic_scaler_runs_only_for_ratios_between_one_and_four) {
    struct row {
        const char* name;
        uint32_t kind;
        CorvaneSize source;
        CorvaneRect dest;
        uint32_t rotation;
        bool cubic;
    } rows[] = {
        {"ratio exactly 1", DrawPictureKind_Cubic, {100, 100}, {0, 0, 100, 100}, 0, false},
        {"ratio exactly 4", DrawPictureKind_Cubic, {100, 100}, {0, 0, 25, 25}, 0, false},
        {"kind 4 at ratio 2", DrawPictureKind_MipmapCubic, {100, 100}, {0, 0, 50, 50}, 0, true},
        {"kind 4 at ratio 6: the mip chain",
         DrawPictureKind_MipmapCubic,
         {120, 120},
         {0, 0, 20, 20},
         0,
         false},
        {"kind 3 enlarged: bilinear", DrawPictureKind_Cubic, {50, 50}, {0, 0, 100, 100}, 0, false},
        {"turned: sides exchanged, ratio 2", DrawPictureKind_Cubic, {200, 100}, {0, 0, 50, 100}, 1, true},
        {"not turned: the same sides give ratio 1",
         DrawPictureKind_Cubic,
         {200, 100},
         {0, 0, 50, 100},
         0,
         false},
    };
    g::set_topology(machine(gpu(1), gpu(2)));
    // One context serves all rows, so its view is as large as the largest destination, 100 × 100.
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 100, 100}));
    ASSERT_NE(c, nullptr);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        picture_ptr p = make(*c, DrawPixelFormat_BGRX32, r.source, r.kind);
        // The temporary vector is gone once this statement ends, so the picture must have taken
        // what it needs by the time UpdateContent returns; the frame is drawn afterwards.
        ASSERT_EQ(p->UpdateContent(bgrx(r.source.width, r.source.height, 1).data()), 1);
        frame(*c, *p, r.source, r.dest, r.rotation);
        // This reports what the draw decided, unlike CustomScalerEnabled, which tells whether the
        // picture has the scaler at all. It is therefore read after the frame.
        EXPECT_EQ(dynamic_cast<CDrawPic_D3d9_Processing*>(static_cast<CDrawPic_D3d9_Base*>(p.get()))
                      ->CustomScalerActive(),
                  r.cubic);
        EXPECT_FALSE(c->Broken());
    }
}

TEST_F(draw_d3d9, scaled_pictures_draw_what_the_cubic_reference_and_the_mip_chain_give) {
    g::set_topology(machine(gpu(1), gpu(2)));
    {  // Catmull-Rom: 20 × 14 to 8 × 6.
        // The view has the size of the destination, so back buffer and reference line up byte for
        // byte. The ratios, 20 / 8 = 2.5 and 14 / 6 ≈ 2.33, both lie inside the scaler's range.
        held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 8, 6}));
        ASSERT_NE(c, nullptr);
        const auto px = bgrx(20, 14, 5);
        picture_ptr p = make(*c, DrawPixelFormat_BGRX32, {20, 14}, DrawPictureKind_Cubic);
        ASSERT_EQ(p->UpdateContent(px.data()), 1);
        frame(*c, *p, {20, 14}, {0, 0, 8, 6});
        const auto shown = back_buffer(*c), want = cubic_scale(px, 20, 14, 8, 6);
        // The fourth byte of a pixel is left out; the colours may differ by one step of rounding.
        for (size_t i = 0; i < want.size(); ++i)
            if (i % 4 != 3) {
                ASSERT_NEAR(shown[i], want[i], 1) << "byte " << i;
            }
    }
    {  // Mip chain: 64 × 64 of two-pixel stripes every sixteen, shrunk 8 × to a mean per pixel.
        held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 8, 8}));
        ASSERT_NE(c, nullptr);
        // Columns 0 and 1 of every sixteen are white. A shown pixel covers eight source columns,
        // so even ones hold two white columns out of eight, 255 × 2 / 8 ≈ 64, and odd ones hold
        // none. Plain bilinear sampling would read just a few of the eight columns and miss that
        // mean.
        std::vector<uint8_t> px(64 * 64 * 4, 0);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (x % 16 < 2) std::memset(&px[(y * 64 + x) * 4], 255, 4);
        picture_ptr p = make(*c, DrawPixelFormat_BGRX32, {64, 64}, DrawPictureKind_Mipmap);
        ASSERT_EQ(p->UpdateContent(px.data()), 1);
        frame(*c, *p, {64, 64}, {0, 0, 8, 8});
        const auto shown = back_buffer(*c);
        // Reads the green byte along row 3. The margin of 3 leaves room for rounding over the
        // three halvings from 64 to 8.
        for (int x = 0; x < 8; ++x)
            EXPECT_NEAR(shown[(3 * 8 + x) * 4 + 1], x % 2 == 0 ? 64 : 0, 3) << "column " << x;
    }
}

TEST_F(draw_d3d9, dcc_doubles_small_enlarged_luma_once_per_content) {
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 48, 32}));
    ASSERT_NE(c, nullptr);
    const int32_t w = 24, h = 16;
    std::vector<uint8_t> luma(size_t(w) * h);
    // The terms mix a steep ramp across, a gentler one down and a jump that depends on x · y,
    // wrapped to a byte. At (3, 2) this is 111 + 22 + 40 = 173; at (23, 0) it is 851, which wraps
    // to 83.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            luma[size_t(y) * w + x] = uint8_t((x * 37 + y * 11 + (x * y % 5) * 40) & 0xFF);
    picture_ptr p = make(*c, DrawPixelFormat_I420, {w, h}, DrawPictureKind_Dcc);
    // The same object as `p`, seen through its concrete class so that the pass counter can be
    // read. The reference stays valid as long as `p` holds the picture.
    auto& dcc = *static_cast<CDrawPic_D3d9_YUV420Planar_WithDcc*>(static_cast<CDrawPic_D3d9_Base*>(p.get()));
    ASSERT_EQ(p->UpdateContent(grey_i420(luma).data()), 1);
    // Without this flag the picture draws plainly, and the pass count checked below would stay 0.
    p->SetDrawFlags(kDrawFlagDccUpscale);
    frame(*c, *p, {w, h}, {0, 0, 2 * w, 2 * h});
    EXPECT_EQ(dcc.PassRuns(), 1u);
    const auto shown = back_buffer(*c);
    std::vector<bool> ties;
    // The reference yields one luma value per doubled pixel, 48 × 32 in all, in back-buffer order.
    // It also marks in `ties` the pixels that the comparison leaves out.
    const auto expected = dcc_three_pass(luma, w, h, &ties);
    for (size_t i = 0; i < expected.size(); ++i)
        if (!ties[i]) {
            // Chroma 128 is not exactly neutral: green through the conversion.
            ASSERT_NEAR(shown[i * 4 + 1], yuv_to_rgb_full(expected[i], 128, 128)[1], 1) << "pixel " << i;
        }

    // Drawing again must reuse the doubled luma: the count stays at 1 and the back buffer is
    // identical to the last byte.
    frame(*c, *p, {w, h}, {0, 0, 2 * w, 2 * h});
    EXPECT_EQ(dcc.PassRuns(), 1u) << "shown again without new content";
    EXPECT_EQ(back_buffer(*c), shown);
    // The bytes are the same as before, yet the passes run again. The UpdateContent call marks the
    // content as new, not a difference in the data.
    ASSERT_EQ(p->UpdateContent(grey_i420(luma).data()), 1);
    frame(*c, *p, {w, h}, {0, 0, 2 * w, 2 * h});
    EXPECT_EQ(dcc.PassRuns(), 2u);
}

// Each row breaks one condition and keeps the others: 1280 × 720 is still enlarged, by two pixels
// a side, and asks for doubling, so its source size alone rules it out. The next two rows fail on
// the destination and the last one on the flag.
TEST_F(draw_d3d9, dcc_pictures_draw_plainly_unless_small_enlarged_and_asked) {
    struct row {
        const char* name;
        CorvaneSize picture;
        CorvaneRect dest;
        uint32_t flags;
    } rows[] = {
        {"1280 × 720 source", {1280, 720}, {0, 0, 1282, 722}, kDrawFlagDccUpscale},
        {"same size", {64, 48}, {0, 0, 64, 48}, kDrawFlagDccUpscale},
        {"shrunk", {64, 48}, {0, 0, 32, 24}, kDrawFlagDccUpscale},
        {"no flag", {64, 48}, {0, 0, 128, 96}, 0},
    };
    g::set_topology(machine(gpu(1), gpu(2)));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The view follows the row's destination, so a context is made per row.
        held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, r.dest.width, r.dest.height}));
        ASSERT_NE(c, nullptr);
        picture_ptr p = make(*c, DrawPixelFormat_I420, r.picture, DrawPictureKind_Dcc);
        const std::vector<uint8_t> content(size_t(r.picture.width) * r.picture.height * 3 / 2, 90);
        ASSERT_EQ(p->UpdateContent(content.data()), 1);
        p->SetDrawFlags(r.flags);
        frame(*c, *p, r.picture, r.dest);
        // Zero passes shows that the picture took the plain path; the check after it shows that
        // this was a choice and not the result of a failed device call.
        EXPECT_EQ(static_cast<CDrawPic_D3d9_YUV420Planar_WithDcc*>(static_cast<CDrawPic_D3d9_Base*>(p.get()))
                      ->PassRuns(),
                  0u);
        EXPECT_FALSE(c->Broken());
    }
}

// Both kinds change render targets inside the frame; the clip set before them still clips
// the picture drawn after them.
TEST_F(draw_d3d9, a_clip_set_before_a_scaling_picture_still_clips_the_next_one) {
    struct row {
        const char* name;
        uint32_t kind;
    } rows[] = {{"DCC", DrawPictureKind_Dcc}, {"processing", DrawPictureKind_MipmapCubic}};
    g::set_topology(machine(gpu(1), gpu(2)));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, 48, 32}));
        ASSERT_NE(c, nullptr);
        picture_ptr scaled = make(*c, DrawPixelFormat_I420, {24, 16}, r.kind);
        ASSERT_EQ(scaled->UpdateContent(std::vector<uint8_t>(24 * 16 * 3 / 2, 128).data()), 1);
        // Needed for the DCC row: 24 × 16 is enlarged to 48 × 32, so with the flag set the
        // doubling passes run and switch render targets within the frame.
        scaled->SetDrawFlags(kDrawFlagDccUpscale);
        picture_ptr white = make(*c, DrawPixelFormat_BGRX32, {4, 4}, DrawPictureKind_Plain);
        ASSERT_EQ(white->UpdateContent(std::vector<uint8_t>(4 * 4 * 4, 255).data()), 1);

        ASSERT_EQ(c->BeginDraw(), 1);
        // The clip covers the left half of the 48 × 32 view. It is set inside the frame and ahead
        // of the scaling picture, so the target changes happen while it is in force.
        ASSERT_EQ(c->SetClipRect({0, 0, 24, 32}), 1);
        scaled->Draw({0, 0, 24, 16}, 0, 0, 0, 255, {0, 0, 48, 32});
        scaled->Render();
        // The 4 × 4 white picture is stretched over the whole view, so the clip alone can keep it
        // out of the right half.
        white->Draw({0, 0, 4, 4}, 0, 0, 0, 255, {0, 0, 48, 32});
        white->Render();
        ASSERT_EQ(c->EndDraw(), 0);
        EXPECT_FALSE(c->Broken());
        const auto shown = back_buffer(*c);
        // Both samples are blue bytes of row 10, at columns 5 and 40. Had the clip been lost with
        // the target change, column 40 would be white as well; 0 means that neither picture
        // reached it.
        EXPECT_EQ(shown[(10 * 48 + 5) * 4], 255) << "inside the clip";
        EXPECT_EQ(shown[(10 * 48 + 40) * 4], 0) << "outside the clip";
    }
}

// At 1:1 the intermediate target must add nothing: every layout of the processing variants,
// from an odd source rectangle, shows what its plain picture shows.
TEST_F(draw_d3d9, processing_pictures_at_one_to_one_show_what_plain_ones_show) {
    g::set_topology(machine(gpu(1), gpu(2)));
    const CorvaneRect part{3, 5, 41, 27};
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>({100, 100, part.width, part.height}));
    ASSERT_NE(c, nullptr);
    std::mt19937 random(11);
    // Sized for the largest layout, four bytes a pixel. The planar layouts take fewer bytes and so
    // read just the start of the buffer.
    std::vector<uint8_t> content(96 * 64 * 4);
    for (auto& b : content)
        b = uint8_t(random());
    for (uint32_t format :
         {DrawPixelFormat_I420, DrawPixelFormat_YV12, DrawPixelFormat_I444, DrawPixelFormat_BGRX32}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        std::vector<uint8_t> shown[2];
        for (uint32_t kind : {DrawPictureKind_Plain, DrawPictureKind_MipmapCubic}) {
            IDrawPicture* raw = nullptr;
            // Made directly, since `make` takes the whole picture as source and this test needs
            // the odd part of it.
            ASSERT_EQ(c->CreateDrawPicture(format, DrawColorRange_Limited, {96, 64}, part, 1, kind, &raw),
                      CORVANE_OK);
            picture_ptr p(raw);
            ASSERT_EQ(p->UpdateContent(content.data()), 1);
            // The rectangle given to Draw counts from the source rectangle chosen at creation, so
            // (0, 0) here is (3, 5) of the picture. Equal sizes give ratio 1, where the cubic
            // scaler stays off.
            frame(*c, *p, {part.width, part.height}, {0, 0, part.width, part.height});
            shown[kind == DrawPictureKind_Plain ? 0 : 1] = back_buffer(*c);
        }
        ASSERT_EQ(shown[0].size(), shown[1].size());
        int worst = 0;
        for (size_t i = 0; i < shown[0].size(); ++i)
            if (i % 4 != 3) worst = std::max(worst, std::abs(int(shown[0][i]) - int(shown[1][i])));
        EXPECT_LE(worst, 1);
    }
}

}  // namespace
