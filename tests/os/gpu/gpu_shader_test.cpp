// The shader set drawn on llvmpipe and read back: each YUV layout and range, the tinted
// BGRA program in its placement rectangle, DCC luma doubling in three passes and in one
// compute pass, and the Catmull-Rom scaler, each against a CPU reference of its formula;
// the scaler also against ImageMagick's resize with the same filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "os/gpu/gpu_test_support.h"
#include "os/gpu/shader_reference.h"
#include "support/temp_dir.h"

namespace g = os::gpu;
using namespace miravon::test::gpu;

namespace gpu_shader_test {

// Each test draws or dispatches shader programs into a small texture, reads the bytes back and
// compares them with values worked out on the CPU, mostly within one level for rounding. Inputs
// come from fixed seeds or closed formulas, so a failing pixel can be reproduced. A test checks
// that OpenGL is present, creates its own device, fills a quad_draw with program, views, sampler
// and constants, and passes it to draw with a fresh target. The luma doubling helpers return a
// single channel, while the other paths work on four bytes per pixel in B, G, R, A order. Bindings
// live on the device's immediate context, so states that draw does not set are put back by the
// test that changed them.
struct canvas_constants {
    float canvas[4];
    float picture[4];
};

// Constant buffers that place a quad over the whole of a w × h target.
void place_full(g::device& d, quad_draw& q, float w, float h) {
    // The picture is x, y, width, height in canvas pixels, so an origin of 0, 0 and the canvas's
    // own size cover every pixel. Both arrays are 16 bytes, the unit in which Direct3D 11 sizes
    // constant buffers.
    const float canvas[4] = {w, h, 0, 0}, picture[4] = {0, 0, w, h};
    q.vs_cb0 = make_constants(d, canvas, sizeof canvas);
    q.vs_cb1 = make_constants(d, picture, sizeof picture);
}

// Decides how the same Y, U, V and A samples are packed into textures and how many views the
// program gets: three, four, one or two.
enum class layout { planar, planar_alpha, packed_yuy2, semi_planar };

// One row of the table: the program to run, the packing of its input and, through limited, which
// CPU formula gives the expected colours.
struct yuv_case {
    const char* name;
    g::program program;
    layout lay;
    bool limited;
};
// Every layout appears once per range, so a failure in one row alone points at its packing, and a
// failure in all four rows of a range points at the conversion.
const yuv_case kYuvCases[] = {
    {"planar, full", g::program::ps_yuv_full, layout::planar, false},
    {"planar + alpha, full", g::program::ps_yuva_full, layout::planar_alpha, false},
    {"packed 4:2:2, full", g::program::ps_packed_full, layout::packed_yuy2, false},
    {"NV12, full", g::program::ps_nv12_full, layout::semi_planar, false},
    {"planar, limited", g::program::ps_yuv_limited, layout::planar, true},
    {"planar + alpha, limited", g::program::ps_yuva_limited, layout::planar_alpha, true},
    {"packed 4:2:2, limited", g::program::ps_packed_limited, layout::packed_yuy2, true},
    {"NV12, limited", g::program::ps_nv12_limited, layout::semi_planar, true},
};

// Returns the largest byte difference. Sizes that differ give 256, one more than two bytes can
// differ by, so no tolerance used here accepts them. The index of the first worst byte goes to at,
// which stays untouched when nothing differs; callers therefore start it at 0.
int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int* at = nullptr) {
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const int diff = std::abs(a[i] - b[i]);
        if (diff > worst) {
            worst = diff;
            if (at != nullptr) *at = static_cast<int>(i);
        }
    }
    return a.size() == b.size() ? worst : 256;
}

TEST(gpu_shaders, yuv_programs_convert_by_their_range_formula) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    constexpr uint32_t w = 16, h = 8;
    // The fixed seed gives the same bytes on each run, since the standard defines the output of
    // mt19937.
    std::mt19937 rng(7);
    // Chroma is halved on both axes: 128 luma samples go with 32 U and 32 V samples in rows of 8.
    std::vector<uint8_t> Y(w * h), U(w * h / 4), V(w * h / 4), A(w * h);
    for (auto* p : {&Y, &U, &V, &A})
        for (auto& v : *p)
            v = static_cast<uint8_t>(rng());
    // The two stated points: black and white of limited range with neutral chroma.
    Y[0] = 16, Y[1] = 235, Y[w] = 16, Y[w + 1] = 235, U[0] = V[0] = 128;
    // Point sampling gives each output pixel one unblended chroma sample, as the reference loop
    // below assumes. A linear filter would mix neighbouring chroma and break the comparison.
    auto sampler = make_sampler(*d, g::filter::min_mag_mip_point);
    for (const yuv_case& c : kYuvCases) {
        SCOPED_TRACE(c.name);
        quad_draw q;
        q.ps = c.program;
        q.sampler = sampler;
        q.vertices = make_quad(*d);
        place_full(*d, q, w, h);
        // Keeps the textures alive until the end of the iteration, past the draw and the readback.
        std::vector<std::shared_ptr<g::texture2d>> keep;
        if (c.lay == layout::planar || c.lay == layout::planar_alpha) {
            // The order sets the registers: Y in t0, U in t1, V in t2. The last argument is the
            // row pitch in bytes, w for luma and w / 2 for chroma.
            keep = {make_texture(*d, g::format::r8, w, h, Y.data(), w),
                    make_texture(*d, g::format::r8, w / 2, h / 2, U.data(), w / 2),
                    make_texture(*d, g::format::r8, w / 2, h / 2, V.data(), w / 2)};
            // Alpha has to come last so that it lands in t3 and leaves the first three registers
            // as in the plain planar case.
            if (c.lay == layout::planar_alpha) keep.push_back(make_texture(*d, g::format::r8, w, h, A.data(), w));
            for (auto& t : keep)
                q.views.push_back(make_view(*d, t));
        } else if (c.lay == layout::packed_yuy2) {
            // Two bytes per pixel: each group of four bytes covers two neighbouring pixels that
            // share one U and one V.
            std::vector<uint8_t> pairs(w * 2 * h);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; x += 2) {
                    // The start of a pair in bytes; x = 2, y = 1 gives 32 + 4 = 36.
                    uint8_t* p = &pairs[y * w * 2 + x * 2];
                    // Row y takes the chroma of row y / 2, so each chroma row is written twice and
                    // the expected picture is the same as for the 4:2:0 layouts. The index runs
                    // left to right: x = 6, y = 3 gives 1 * 16 / 2 + 3 = 11.
                    p[0] = Y[y * w + x], p[1] = U[y / 2 * w / 2 + x / 2], p[2] = Y[y * w + x + 1], p[3] = V[y / 2 * w / 2 + x / 2];
                }
            keep = {make_texture(*d, g::format::g8r8_g8b8, w, h, pairs.data(), w * 2)};
            q.views.push_back(make_view(*d, keep[0]));
        } else {
            // The full luma plane comes first, then U and V interleaved: 128 + 64 = 192 bytes. A
            // chroma row holds w / 2 pairs, which is w bytes, so one pitch serves both planes.
            std::vector<uint8_t> nv12(Y);
            for (uint32_t i = 0; i < U.size(); ++i)
                nv12.push_back(U[i]), nv12.push_back(V[i]);
            keep = {make_texture(*d, g::format::nv12, w, h, nv12.data(), w)};
            // Two views of the one texture, told apart by format: r8 reads the luma plane, r8g8
            // the chroma pairs.
            q.views = {make_view(*d, keep[0], g::format::r8), make_view(*d, keep[0], g::format::r8g8)};
        }
        target t(*d, w, h);
        draw(*d, t, q);
        const std::vector<uint8_t> got = t.read(*d);
        std::vector<uint8_t> want(got.size());
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // The same chroma index as in the packing above; each 2 × 2 block of pixels shares
                // one U and one V.
                const uint8_t yy = Y[y * w + x], u = U[y / 2 * w / 2 + x / 2], v = V[y / 2 * w / 2 + x / 2];
                const auto rgb = c.limited ? yuv_to_rgb_limited(yy, u, v) : yuv_to_rgb_full(yy, u, v);
                uint8_t* o = &want[(y * w + x) * 4];  // B, G, R, A in memory
                o[0] = rgb[2], o[1] = rgb[1], o[2] = rgb[0];
                // The planar alpha layout is the only one that carries alpha; the other programs
                // must write opaque pixels.
                o[3] = c.lay == layout::planar_alpha ? A[y * w + x] : 255;
            }
        int at = 0;
        // Turns the byte index into a pixel: byte 70 is in pixel 17, which is column 1 of row 1 at
        // a width of 16.
        EXPECT_LE(max_difference(got, want, &at), 1) << "pixel " << at / 4 % w << "," << at / 4 / w;
        if (c.limited) {
            // Pins the reference itself to fixed values; the comparison above would not notice an
            // error made alike by shader and reference.
            EXPECT_EQ(yuv_to_rgb_limited(16, 128, 128), (std::array<uint8_t, 3>{1, 0, 1}));
            EXPECT_EQ(yuv_to_rgb_limited(235, 128, 128), (std::array<uint8_t, 3>{255, 254, 255}));
            // Pixels 0 and 1 hold luma 16 and 235 and share chroma sample 0, which is neutral.
            // Three bytes are taken from each because alpha is random in the planar alpha case.
            const std::vector<uint8_t> black(got.begin(), got.begin() + 3), white(got.begin() + 4, got.begin() + 7);
            EXPECT_LE(max_difference(black, {1, 0, 1}), 1);  // B, G, R
            EXPECT_LE(max_difference(white, {255, 254, 255}), 1);
        }
    }
}

// The placement vertex shader puts the quad on posPic, sizePic of the canvas, top-left
// first: the texture's first row lands on the rectangle's top row.
TEST(gpu_shaders, tinted_bgra_fills_exactly_its_placement_rectangle) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    // The rectangle covers columns 5 to 12 and rows 3 to 6. Its offsets are odd and unequal, so
    // swapped axes or a shift by one pixel show up.
    constexpr uint32_t cw = 32, ch = 16, pw = 8, ph = 4, px = 5, py = 3;
    std::vector<uint8_t> texels(pw * ph * 4);
    std::mt19937 rng(3);
    for (auto& v : texels)
        v = static_cast<uint8_t>(rng());
    // Both formats get the same random bytes; they differ in whether the fourth byte counts as
    // alpha or is read as opaque.
    for (g::format f : {g::format::b8g8r8a8, g::format::b8g8r8x8}) {
        SCOPED_TRACE(f == g::format::b8g8r8a8 ? "BGRA" : "BGRX");
        auto tex = make_texture(*d, f, pw, ph, texels.data(), pw * 4);
        quad_draw q;
        q.ps = g::program::ps_bgra_tinted;
        q.views = {make_view(*d, tex)};
        q.sampler = make_sampler(*d, g::filter::min_mag_mip_point);
        // The tint goes into all four colour channels of the vertices, so alpha is halved along
        // with the colours.
        q.vertices = make_quad(*d, 0.5f);
        const float canvas[4] = {cw, ch, 0, 0}, picture[4] = {px, py, pw, ph};
        q.vs_cb0 = make_constants(*d, canvas, sizeof canvas);
        q.vs_cb1 = make_constants(*d, picture, sizeof picture);
        // The clear colour is given as red, green, blue, alpha, while the bytes read back start
        // with blue.
        target t(*d, cw, ch, g::format::b8g8r8a8, {0, 0, 1, 1});  // blue, opaque
        // No blend state is set, so the halved colour and alpha replace the blue and are not mixed
        // with it.
        draw(*d, t, q);
        const std::vector<uint8_t> got = t.read(*d);
        for (uint32_t y = 0; y < ch; ++y)
            for (uint32_t x = 0; x < cw; ++x) {
                const uint8_t* o = &got[(y * cw + x) * 4];
                if (x >= px && x < px + pw && y >= py && y < py + ph) {
                    // Moves the canvas pixel back by the rectangle's origin: pixel 6, 4 reads
                    // texel 1, 1, at byte (8 + 1) * 4 = 36.
                    const uint8_t* s = &texels[((y - py) * pw + (x - px)) * 4];
                    for (int k = 0; k < 4; ++k) {
                        // In the BGRX texture the stored fourth byte is ignored and alpha counts
                        // as 255, so 127.5 is expected after the tint.
                        const int source = k == 3 && f == g::format::b8g8r8x8 ? 255 : s[k];
                        ASSERT_NEAR(o[k], source * 0.5, 1) << x << "," << y << " channel " << k;
                    }
                } else {
                    // Packs the four bytes with blue lowest: 255, 0, 0, 255 becomes 0xFF0000FF.
                    // The match is exact, since a pixel outside must keep the clear colour
                    // unchanged.
                    ASSERT_EQ(o[0] | o[1] << 8 | o[2] << 16 | o[3] << 24, 0xFF0000FF) << "outside at " << x << "," << y;
                }
            }
    }
}

// Luma doubled on the GPU in three pixel-shader passes.
std::vector<uint8_t> gpu_dcc_three_pass(g::device& d, const std::vector<uint8_t>& luma, uint32_t w, uint32_t h) {
    auto y = make_texture(d, g::format::r8, w, h, luma.data(), w);
    // Two intermediate results at input size and one target of twice the width and height.
    target diff(d, w, h), centres(d, w, h), result(d, 2 * w, 2 * h);
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    // The first pass gets the size and the step of one texel, the second the steps of one and two
    // texels, all in texture coordinates.
    const float p1[4] = {fw, fh, 1 / fw, 1 / fh}, p2[4] = {1 / fw, 1 / fh, 2 / fw, 2 / fh};
    float p3[8];
    // Fills x, y pairs with the centres of the first four output pixels on each axis: 0.5, 1.5,
    // 2.5 and 3.5, divided by 2 * w for x and by 2 * h for y.
    for (int i = 0; i < 8; ++i)
        p3[i] = (0.5f + static_cast<float>(i / 2)) / (i % 2 == 0 ? 2 * fw : 2 * fh);
    // One description serves all three passes. Program, pixel constants and views change between
    // them; vertex program, sampler and quad stay.
    quad_draw q;
    q.vs = g::program::vs_pass_through;
    q.sampler = make_sampler(d, g::filter::min_mag_mip_point);
    q.sampler_slot = 8;
    q.vertices = make_quad(d);
    q.ps = g::program::ps_dcc_gradients;
    q.ps_cb0 = make_constants(d, p1, sizeof p1);
    q.views = {make_view(d, y)};
    draw(d, diff, q);
    q.ps = g::program::ps_dcc_centres;
    q.ps_cb0 = make_constants(d, p2, sizeof p2);
    // Reads the first pass's result in t1 beside the luma in t0, so the gradients must already be
    // drawn.
    q.views = {make_view(d, y), make_view(d, diff.texture)};
    draw(d, centres, q);
    q.ps = g::program::ps_dcc_doubled;
    q.ps_cb0 = make_constants(d, p3, sizeof p3);
    // The last pass sees neither luma nor gradients; what it needs has to be in the centres
    // target.
    q.views = {make_view(d, centres.texture)};
    draw(d, result, q);
    const std::vector<uint8_t> bgra = result.read(d);
    std::vector<uint8_t> out(bgra.size() / 4);
    // Takes the red byte of each pixel, which is the third in B, G, R, A order.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = bgra[i * 4 + 2];
    return out;
}

// The same in one compute dispatch into an R8 texture.
std::vector<uint8_t> gpu_dcc_compute(g::device& d, const std::vector<uint8_t>& luma, uint32_t w, uint32_t h) {
    auto y = make_texture(d, g::format::r8, w, h, luma.data(), w);
    // Created without data and twice as large on both axes. The unordered access flag is what lets
    // the compute shader write to it.
    auto out = make_texture(d, g::format::r8, 2 * w, 2 * h, nullptr, 0, g::bind::shader_resource | g::bind::unordered_access);
    std::shared_ptr<g::unordered_access_view> uav;
    EXPECT_EQ(d.create_unordered_access_view(out, &uav), g::hr::ok);
    std::shared_ptr<g::shader> cs;
    EXPECT_EQ(d.create_compute_shader(g::program::cs_dcc, &cs), g::hr::ok);
    // The last valid column and row, not the size: 36 and 20 for an input of 37 × 21.
    const int32_t size[4] = {static_cast<int32_t>(w) - 1, static_cast<int32_t>(h) - 1, 0, 0};
    auto cb = make_constants(d, size, sizeof size);
    g::device_context& c = *d.immediate_context();
    const auto view = make_view(d, y);
    c.cs_set_shader(cs);
    c.cs_set_shader_resources(0, 1, &view);
    c.cs_set_unordered_access_view(0, uav);
    c.cs_set_constant_buffer(0, cb);
    // Adding kDccTile - 1 before dividing rounds up. Plain division would drop the incomplete
    // tiles at the right and bottom edges and leave their output unwritten.
    c.dispatch((w + g::kDccTile - 1) / g::kDccTile, (h + g::kDccTile - 1) / g::kDccTile, 1);
    // Releases the output from its writing slot before it is read back and before later work uses
    // the context.
    c.cs_set_unordered_access_view(0, nullptr);
    // The output has 2 * w by 2 * h pixels of one byte each, hence a row pitch of 2 * w.
    std::vector<uint8_t> got(4 * w * h);
    EXPECT_TRUE(g::read_texture(d, out, 0, got.data(), 2 * w));
    return got;
}

// Within 1 of the reference wherever no exact tie decides a branch; ties are few.
void expect_near_where_decided(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                               const std::vector<bool>& ties, uint32_t width, const char* form) {
    // A fatal assertion leaves this function only; the calling test goes on with its next
    // statement.
    ASSERT_EQ(got.size(), want.size());
    size_t tied = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // On an exact tie rounding may send GPU and CPU down different branches, whose results can
        // be far apart, so the pixel is counted and not compared.
        if (ties[i]) {
            ++tied;
            continue;
        }
        ASSERT_NEAR(got[i], want[i], 1) << form << " at " << i % width << "," << i / width;
    }
    // Keeps the skipping from hollowing out the check. A 74 × 42 result has 3108 pixels, so fewer
    // than 155 may be ties.
    EXPECT_LT(tied, got.size() / 20) << form << ": too few pixels decided to check";
}

TEST(gpu_shaders, dcc_doubles_luma_as_its_reference_in_both_forms) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    constexpr uint32_t w = 37, h = 21;  // partial compute groups on both axes
    std::mt19937 rng(11);
    std::vector<uint8_t> random(w * h), edges(w * h);
    for (auto& v : random)
        v = static_cast<uint8_t>(rng());
    // Diagonal and anti-diagonal edges, where the directional branches decide.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            edges[y * w + x] = static_cast<uint8_t>(((x + y) / 5 % 2 ? 200 : 30) + ((x + 2 * h - y) / 7 % 2 ? 20 : 0));
    // Random bytes exercise all sorts of gradients. The edge picture has just the four levels 30,
    // 50, 200 and 220, in stripes along both diagonals.
    for (const auto* luma : {&random, &edges}) {
        SCOPED_TRACE(luma == &random ? "random" : "edges");
        std::vector<bool> ties;
        const std::vector<uint8_t> three = gpu_dcc_three_pass(*d, *luma, w, h);
        // The helper takes ties by reference, so its body sees the marks that dcc_three_pass has
        // written, whatever order the arguments are evaluated in.
        expect_near_where_decided(three, dcc_three_pass(*luma, w, h, &ties), ties, 2 * w, "three passes");
        const std::vector<uint8_t> one = gpu_dcc_compute(*d, *luma, w, h);
        // The compute form has its own reference and its own ties; the marks of the three-pass
        // form do not apply to it.
        expect_near_where_decided(one, dcc_one_pass(*luma, w, h, &ties), ties, 2 * w, "compute");
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i) {
                // Input pixel i, j must reappear unchanged at output 2i, 2j, ties included: i = 3,
                // j = 1 is read at 2 * 74 + 6 = 154.
                ASSERT_EQ(three[2 * j * 2 * w + 2 * i], (*luma)[j * w + i]) << "three passes keep input at " << i << "," << j;
                ASSERT_EQ(one[2 * j * 2 * w + 2 * i], (*luma)[j * w + i]) << "compute keeps input at " << i << "," << j;
            }
    }
}

// Flat pictures stay flat and ramps of step 2 come out as exact ramps of step 1 in both
// forms (away from the last columns, where the edge repeats).
TEST(gpu_shaders, dcc_keeps_constants_and_doubles_ramps_exactly) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    constexpr uint32_t w = 37, h = 21;
    // The ramps reach 2 * 36 = 72 and 2 * 20 = 40, so no value wraps in a byte.
    std::vector<uint8_t> flat(w * h, 77), across(w * h), down(w * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            across[y * w + x] = static_cast<uint8_t>(2 * x), down[y * w + x] = static_cast<uint8_t>(2 * y);
    // The expectation is a function of the output position, so one loop can check a constant and
    // both directions.
    struct ramp_case {
        const char* name;
        const std::vector<uint8_t>* luma;
        std::function<int(uint32_t, uint32_t)> expect;  // -1: not checked
    };
    // An input of 2 * i lands on output column 2 * i and the new pixel beside it lies halfway, at
    // 2 * i + 1, so the expected value equals the coordinate. Checked are columns 0 to 67 of 74
    // for the first ramp and rows 0 to 35 of 42 for the second.
    const ramp_case cases[] = {
        {"flat", &flat, [](uint32_t, uint32_t) { return 77; }},
        {"across", &across, [](uint32_t x, uint32_t) { return x < 2 * (w - 3) ? static_cast<int>(x) : -1; }},
        {"down", &down, [](uint32_t, uint32_t y) { return y < 2 * (h - 3) ? static_cast<int>(y) : -1; }},
    };
    for (const ramp_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> three = gpu_dcc_three_pass(*d, *c.luma, w, h);
        const std::vector<uint8_t> one = gpu_dcc_compute(*d, *c.luma, w, h);
        for (uint32_t y = 0; y < 2 * h; ++y)
            for (uint32_t x = 0; x < 2 * w; ++x) {
                const int want = c.expect(x, y);
                if (want < 0) continue;
                // Exact, with no allowance for ties: on these pictures the choice of direction
                // must not change the result.
                ASSERT_EQ(three[y * 2 * w + x], want) << "three passes at " << x << "," << y;
                ASSERT_EQ(one[y * 2 * w + x], want) << "compute at " << x << "," << y;
            }
    }
}

std::vector<uint8_t> smooth_picture(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(w * h * 4);
    std::mt19937 rng(5);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // Sine waves of a different frequency per channel plus noise from -10 to 10. The
                // values stay between 28 and 228, so the clamp is not reached and the filter has
                // room to overshoot.
                const double v = 128 + 90 * std::sin(0.21 * x * (c + 1) + 0.17 * y) + static_cast<int>(rng() % 21) - 10;
                p[(y * w + x) * 4 + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    for (uint32_t i = 0; i < w * h; ++i)
        p[i * 4 + 3] = 255;
    return p;
}

// Draws the source over the whole of a dw × dh target. The point sampler hands out single texels,
// which leaves the weighting to the pixel program.
std::vector<uint8_t> gpu_cubic(g::device& d, const std::vector<uint8_t>& src, uint32_t sw, uint32_t sh, uint32_t dw,
                               uint32_t dh) {
    auto tex = make_texture(d, g::format::b8g8r8a8, sw, sh, src.data(), sw * 4);
    quad_draw q;
    q.ps = g::program::ps_cubic;
    q.views = {make_view(d, tex)};
    q.sampler = make_sampler(d, g::filter::min_mag_mip_point);
    q.sampler_slot = 8;
    q.vertices = make_quad(d);
    place_full(d, q, static_cast<float>(dw), static_cast<float>(dh));
    // Source size first, then target size; the program needs both to know the scaling ratio.
    const float param[4] = {static_cast<float>(sw), static_cast<float>(sh), static_cast<float>(dw), static_cast<float>(dh)};
    q.ps_cb0 = make_constants(d, param, sizeof param);
    target t(d, dw, dh);
    draw(d, t, q);
    return t.read(d);
}

// ImageMagick's resize of the same picture with the Catmull-Rom filter at blur 0.75,
// BGRA in and out; empty when ImageMagick cannot run here.
std::vector<uint8_t> magick_resize(const std::vector<uint8_t>& bgra, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    miravon::test::temp_dir dir;
    {
        // The inner block closes the stream, which flushes the file before the command reads it.
        std::ofstream in(dir / "in.rgb", std::ios::binary);
        for (uint32_t i = 0; i < sw * sh; ++i) {
            const char rgb[3] = {static_cast<char>(bgra[i * 4 + 2]), static_cast<char>(bgra[i * 4 + 1]),
                                 static_cast<char>(bgra[i * 4])};
            in.write(rgb, 3);
        }
    }
    std::ostringstream cmd;
    // Raw RGB has no header, so size and depth must be stated. The exclamation mark forces the
    // exact target size where the tool would otherwise keep the aspect ratio.
    cmd << "convert -size " << sw << "x" << sh << " -depth 8 rgb:" << (dir / "in.rgb")
        << " -filter Catrom -define filter:blur=0.75 -resize " << dw << "x" << dh << "! -depth 8 rgb:"
        << (dir / "out.rgb") << " 2>/dev/null";
    // A missing program or a failed run gives a nonzero status and an empty result, which the
    // caller turns into a test failure.
    if (std::system(cmd.str().c_str()) != 0) return {};
    std::ifstream out(dir / "out.rgb", std::ios::binary);
    std::vector<char> rgb((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    // Catches truncated output before it is indexed; 17 × 13 pixels must give 663 bytes.
    if (rgb.size() != static_cast<size_t>(dw) * dh * 3) return {};
    // Filling with 255 sets alpha, as the loop below writes the three colours alone.
    std::vector<uint8_t> result(static_cast<size_t>(dw) * dh * 4, 255);
    for (uint32_t i = 0; i < dw * dh; ++i)
        for (int c = 0; c < 3; ++c)
            result[i * 4 + c] = static_cast<uint8_t>(rgb[i * 3 + 2 - c]);
    return result;
}

TEST(gpu_shaders, cubic_scaler_matches_its_formula_and_imagemagick) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    struct scale_case {
        uint32_t sw, sh, dw, dh;
    };
    // Ratios of about 2.3, of exactly 2, and an enlargement by about 1.5. The first and last have
    // slightly different ratios on the two axes.
    for (const scale_case s : {scale_case{40, 30, 17, 13}, scale_case{64, 36, 32, 18}, scale_case{30, 20, 45, 31}}) {
        SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " → " + std::to_string(s.dw) + "x" +
                     std::to_string(s.dh));
        const std::vector<uint8_t> src = smooth_picture(s.sw, s.sh);
        const std::vector<uint8_t> got = gpu_cubic(*d, src, s.sw, s.sh, s.dw, s.dh);
        int at = 0;
        EXPECT_LE(max_difference(got, cubic_scale(src, s.sw, s.sh, s.dw, s.dh), &at), 1)
            << "pixel " << at / 4 % s.dw << "," << at / 4 / s.dw;
        // The scaler serves downscaling (ratios 1 to 4); there its window holds every pixel
        // of non-negligible weight and ImageMagick's resize agrees. Enlarging, the stated
        // window leaves out a pixel of small negative weight that ImageMagick keeps.
        if (s.dw > s.sw) continue;
        const std::vector<uint8_t> magick = magick_resize(src, s.sw, s.sh, s.dw, s.dh);
        ASSERT_FALSE(magick.empty()) << "ImageMagick's convert did not run";
        // Leaves out a border of two pixels on each side; at 17 × 13 columns 2 to 14 and rows 2 to
        // 10 are compared. Adding 2 on the left avoids an unsigned subtraction that could wrap.
        for (uint32_t y = 2; y + 2 < s.dh; ++y)
            for (uint32_t x = 2; x + 2 < s.dw; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(got[(y * s.dw + x) * 4 + c], magick[(y * s.dw + x) * 4 + c], 2)
                        << "ImageMagick at " << x << "," << y << " channel " << c;
    }
}

// The fixed states the back-ends use: straight and premultiplied blending over what the
// target holds, the scissor rectangle clipping a draw, and a generated mip chain that a
// linear sampler reads when the picture shrinks.
TEST(gpu_shaders, blending_scissor_and_mips_follow_direct3d) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    g::device_context& c = *d->immediate_context();
    constexpr uint32_t w = 8, h = 8;
    // Half-transparent red: straight alpha (255, 0, 0, 128); premultiplied (128, 0, 0, 128).
    const uint8_t straight[4] = {0, 0, 255, 128}, premultiplied[4] = {0, 0, 128, 128};
    // The source factor is what separates the two kinds of alpha; the destination factor is the
    // same for both.
    struct blend_case {
        const char* name;
        const uint8_t* texel;
        g::blend_factor src;
        uint8_t expect_red, expect_blue;
    };
    // Straight: red 255 * 128 / 255 = 128. Premultiplied: red is already 128 and is taken whole.
    // In both, the blue below keeps 255 * 127 / 255 = 127.
    const blend_case blends[] = {
        {"straight", straight, g::blend_factor::src_alpha, 128, 127},
        {"premultiplied", premultiplied, g::blend_factor::one, 128, 127},
    };
    for (const blend_case& b : blends) {
        SCOPED_TRACE(b.name);
        quad_draw q;
        // A single texel stretched over the target gives every pixel the same colour, so checking
        // the first pixel is enough.
        q.views = {make_view(*d, make_texture(*d, g::format::b8g8r8a8, 1, 1, b.texel, 4))};
        q.sampler = make_sampler(*d, g::filter::min_mag_mip_point);
        q.vertices = make_quad(*d);
        place_full(*d, q, w, h);
        g::blend_desc desc;
        desc.enable = true, desc.src = b.src, desc.dest = g::blend_factor::inv_src_alpha;
        ASSERT_EQ(d->create_blend_state(desc, &q.blend), g::hr::ok);
        target t(*d, w, h, g::format::b8g8r8a8, {0, 0, 1, 1});  // opaque blue below
        draw(*d, t, q);
        const std::vector<uint8_t> got = t.read(*d);
        EXPECT_NEAR(got[2], b.expect_red, 1);
        EXPECT_NEAR(got[0], b.expect_blue, 1);
        c.om_set_blend_state(nullptr);
    }

    {
        SCOPED_TRACE("scissor");
        const uint8_t white[4] = {255, 255, 255, 255};
        quad_draw q;
        q.views = {make_view(*d, make_texture(*d, g::format::b8g8r8a8, 1, 1, white, 4))};
        q.sampler = make_sampler(*d, g::filter::min_mag_mip_point);
        q.vertices = make_quad(*d);
        place_full(*d, q, w, h);
        std::shared_ptr<g::rasterizer_state> scissored;
        ASSERT_EQ(d->create_rasterizer_state({true}, &scissored), g::hr::ok);
        // The scissor state and rectangle are set on the context directly, because draw leaves
        // both alone and they stay in force during it.
        c.rs_set_state(scissored);
        // Right and bottom are exclusive: columns 2 to 4 and rows 1 to 6, 18 pixels in all.
        c.rs_set_scissor_rect({2, 1, 5, 7});  // left, top, right, bottom
        target t(*d, w, h);
        draw(*d, t, q);
        // Without this reset the mip draw below would still be clipped to the rectangle.
        c.rs_set_state(nullptr);
        const std::vector<uint8_t> got = t.read(*d);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_EQ(got[(y * w + x) * 4], (x >= 2 && x < 5 && y >= 1 && y < 7) ? 255 : 0) << x << "," << y;
    }

    {
        SCOPED_TRACE("mips");
        // A fine checkerboard of 0 and 200 averages to 100 on its smaller levels.
        constexpr uint32_t s = 64;
        std::vector<uint8_t> board(s * s * 4);
        for (uint32_t y = 0; y < s; ++y)
            for (uint32_t x = 0; x < s; ++x)
                for (int k = 0; k < 4; ++k)
                    board[(y * s + x) * 4 + k] = k == 3 ? 255 : ((x + y) % 2 ? 200 : 0);
        g::texture2d_desc desc;
        // Zero levels asks for the full chain: 64, 32, 16, 8, 4, 2 and 1, which makes the seven
        // expected below.
        desc.width = s, desc.height = s, desc.mip_levels = 0, desc.fmt = g::format::b8g8r8a8;
        // Direct3D 11 generates mips only for textures that can be both sampled and rendered to,
        // hence the two bind flags.
        desc.bind_flags = g::bind::shader_resource | g::bind::render_target, desc.misc_flags = g::misc::generate_mips;
        std::shared_ptr<g::texture2d> tex;
        ASSERT_EQ(d->create_texture2d(desc, nullptr, 0, &tex), g::hr::ok);
        EXPECT_EQ(tex->desc().mip_levels, 7u);
        // Fills level 0 alone. The smaller levels get their content from generate_mips, which must
        // therefore come after this and before the draw.
        c.update_subresource(tex, 0, nullptr, board.data(), s * 4);
        quad_draw q;
        q.views = {make_view(*d, tex)};
        c.generate_mips(q.views[0]);
        q.sampler = make_sampler(*d, g::filter::min_mag_mip_linear);
        q.vertices = make_quad(*d);
        // Shrinks 64 texels to 8 pixels, a factor of 8, which selects level 3. A 2 × 2 block
        // averages (0 + 200 + 200 + 0) / 4 = 100, and further halving keeps that.
        place_full(*d, q, 8, 8);
        target t(*d, 8, 8);
        draw(*d, t, q);
        const std::vector<uint8_t> got = t.read(*d);
        for (uint32_t i = 0; i < 64; ++i)
            ASSERT_NEAR(got[i * 4], 100, 2) << "pixel " << i;
    }
}

}  // namespace
