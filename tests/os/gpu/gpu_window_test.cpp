// A swap chain on an X window under Xvfb: what Present shows is the back buffer the right
// way up, read back as another X client sees the window. Both ways a present may take: the
// read-back into shared memory a software rasteriser uses (llvmpipe here), and the window
// surface's swap a hardware driver uses.
#include <gtest/gtest.h>

#include "os/gpu/gpu_test_support.h"
#include "support/service_fixture.h"
#include "support/x_client.h"

namespace g = os::gpu;
using namespace miravon::test::gpu;

namespace gpu_window_test {

void present_shows_the_back_buffer_top_row_first() {
    miravon::test::x_client x;
    ASSERT_NE(x.d, nullptr);
    constexpr uint32_t w = 64, h = 48;
    const Window window = XCreateSimpleWindow(x.d, DefaultRootWindow(x.d), 0, 0, w, h, 0, 0, 0);
    x.keep_off_screen(window);
    XMapWindow(x.d, window);
    XSync(x.d, False);
    struct destroy_window {
        miravon::test::x_client& x;
        Window w;
        ~destroy_window() { XDestroyWindow(x.d, w), XSync(x.d, False); }
    } destroy{x, window};

    auto d = make_device();
    ASSERT_NE(d, nullptr);
    std::shared_ptr<g::factory> f;
    ASSERT_EQ(g::factory::create(&f), g::hr::ok);
    g::swap_chain_desc desc;
    desc.width = w, desc.height = h, desc.window = window;
    std::shared_ptr<g::swap_chain> sc;
    ASSERT_EQ(f->create_swap_chain(d, desc, &sc), g::hr::ok);
    {
        std::shared_ptr<g::texture2d> back;
        ASSERT_EQ(sc->get_buffer(0, &back), g::hr::ok);
        std::shared_ptr<g::render_target_view> rtv;
        ASSERT_EQ(d->create_render_target_view(back, &rtv), g::hr::ok);
        g::device_context& c = *d->immediate_context();
        c.clear_render_target_view(rtv, {0, 0, 1, 1});  // blue
        // Red over the top quarter: a one-pixel texture stretched over posPic, sizePic.
        const uint8_t red[4] = {0, 0, 255, 255};
        quad_draw q;
        q.views = {make_view(*d, make_texture(*d, g::format::b8g8r8a8, 1, 1, red, 4))};
        q.sampler = make_sampler(*d, g::filter::min_mag_mip_point);
        q.vertices = make_quad(*d);
        const float canvas[4] = {w, h, 0, 0}, picture[4] = {0, 0, w, h / 4};
        q.vs_cb0 = make_constants(*d, canvas, sizeof canvas);
        q.vs_cb1 = make_constants(*d, picture, sizeof picture);
        target t{*d, w, h};
        t.texture = back, t.view = rtv;
        draw(*d, t, q);
        c.om_set_render_target(nullptr);
    }
    ASSERT_EQ(sc->present(0, 0), g::hr::ok);
    // The server shows the frame once the swap has reached it.
    bool shown = false;
    for (int attempt = 0; attempt < 500 && !shown; ++attempt) {
        shown = x.pixel(window, 2, 2) == 0xFF0000 && x.pixel(window, 2, h - 3) == 0x0000FF;
        if (!shown) XSync(x.d, False);
    }
    EXPECT_EQ(x.pixel(window, 2, 2), 0xFF0000u) << "top row red";
    EXPECT_EQ(x.pixel(window, w - 3, h / 4 - 1), 0xFF0000u);
    EXPECT_EQ(x.pixel(window, w - 3, h / 4), 0x0000FFu) << "below the quarter blue";
    EXPECT_EQ(x.pixel(window, 2, h - 3), 0x0000FFu);
}

TEST(gpu_window, present_shows_the_back_buffer_top_row_first) {
    MIRAVON_REQUIRE_SERVICE("xvfb");
    MIRAVON_REQUIRE_GL45();
    ASSERT_NE(g::gl_context::x_display(), nullptr) << "with a display the contexts live on the X server";
    for (const bool through_surface : {false, true}) {
        SCOPED_TRACE(through_surface ? "through the window surface" : "as the renderer chooses");
        g::gl_context::force_window_surface_present(through_surface);
        present_shows_the_back_buffer_top_row_first();
        g::gl_context::force_window_surface_present(false);
    }
}

}  // namespace
