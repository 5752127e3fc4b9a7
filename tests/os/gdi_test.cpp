// Pictures in memory and how they reach a window: fills and scaled copies over pixman, and
// the back buffer put on a window through shared memory or in the request, read back as
// another X client sees the window.
#include <gtest/gtest.h>

#include <memory>

#include "os/gdi/memory_dc.h"
#include "os/gdi/window_dc.h"
#include "os/ui/window.h"
#include "support/service_fixture.h"
#include "support/ui_test_window.h"
#include "support/ui_thread.h"
#include "support/x_client.h"

using os::gdi::memory_dc;
using os::gdi::window_dc;
using os::ui::rect;

TEST(memory_dc, fills_and_copies_with_clipping_and_keeps_the_source) {
    auto dc = memory_dc::create(8, 4);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->pixel(0, 0), 0u);  // black at first
    dc->fill({-2, -2, 5, 4}, 0xAB123456);
    EXPECT_EQ(dc->pixel(0, 0), 0x123456u);
    EXPECT_EQ(dc->pixel(2, 1), 0x123456u);
    EXPECT_EQ(dc->pixel(3, 1), 0u);
    EXPECT_EQ(dc->pixel(0, 2), 0u);
    EXPECT_EQ(dc->pixel(8, 0), 0u);  // outside

    auto src = memory_dc::create(2, 2);
    src->fill({0, 0, 1, 2}, 0xFF0000);
    src->fill({1, 0, 1, 2}, 0x0000FF);
    dc->stretch_blit({6, 2, 2, 2}, *src, {0, 0, 2, 2});  // 1:1
    EXPECT_EQ(dc->pixel(6, 2), 0xFF0000u);
    EXPECT_EQ(dc->pixel(7, 3), 0x0000FFu);
    dc->stretch_blit({0, 0, 8, 4}, *src, {1, 0, 1, 2});  // one column stretched over all
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(dc->pixel(x, y), 0x0000FFu) << x << "," << y;
    EXPECT_EQ(src->pixel(0, 0), 0xFF0000u);

    EXPECT_EQ(memory_dc::create(0, 4), nullptr);
    EXPECT_EQ(memory_dc::create(memory_dc::kMaxSide + 1, 4), nullptr);
    uint8_t bytes[16];
    EXPECT_EQ(memory_dc::wrap(bytes, 2, 2, 6), nullptr);  // stride not a multiple of 4
    EXPECT_EQ(memory_dc::wrap(bytes, 2, 2, 4), nullptr);  // stride shorter than a row
    EXPECT_NE(memory_dc::wrap(bytes, 2, 2, 8), nullptr);
}

TEST(memory_dc, scaling_up_blends_between_neighbours) {
    auto src = memory_dc::create(2, 1);
    src->fill({0, 0, 1, 1}, 0x000000);
    src->fill({1, 0, 1, 1}, 0xC8C8C8);
    auto dst = memory_dc::create(4, 1);
    dst->stretch_blit({0, 0, 4, 1}, *src, {0, 0, 2, 1});
    // Destination centres 0.5..3.5 sample the source at 0.25, 0.75, 1.25, 1.75: the ends
    // repeat the edge pixels, the middle two lie a quarter of the way from each side.
    EXPECT_EQ(dst->pixel(0, 0), 0x000000u);
    EXPECT_EQ(dst->pixel(1, 0), 0x323232u);
    EXPECT_EQ(dst->pixel(2, 0), 0x969696u);
    EXPECT_EQ(dst->pixel(3, 0), 0xC8C8C8u);
}

namespace gdi_test {

struct shown_window {
    miravon::test::ui_thread ui;
    std::unique_ptr<os::ui::window> w = std::make_unique<os::ui::window>();
    os::ui::window_handle handle = 0;
    shown_window(const rect& r) {
        if (!ui.ok()) return;
        ui.on_stop([this] { w.reset(); });
        handle = ui.call([&] {
            os::ui::create_params p;
            p.class_name = "MiravonGdiTest";
            p.title = "gdi";
            p.styles = os::ui::style::popup;
            p.bounds = r;
            return w->create(p) && w->show(true) ? w->handle() : os::ui::window_handle(0);
        });
    }
    ~shown_window() { ui.stop(); }
};

class gdi_window : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { MIRAVON_REQUIRE_SERVICE("xvfb"); }
};

TEST_P(gdi_window, puts_the_back_buffer_s_area_on_the_window) {
    const bool shared = GetParam();
    shown_window win({1500, 40, 64, 48});
    ASSERT_NE(win.handle, 0u);
    miravon::test::x_client r;
    r.keep_off_screen(win.handle);
    auto dc = window_dc::open(win.handle, shared);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->client_size(), (os::ui::size{64, 48}));
    memory_dc* back = dc->back_buffer({64, 48});
    ASSERT_NE(back, nullptr);
    if (shared && !dc->shared_memory())
        GTEST_SKIP() << "the X server does not share memory with this process";
    if (!shared) {
        EXPECT_FALSE(dc->shared_memory());
    }
    back->fill({0, 0, 64, 48}, 0x204060);
    ASSERT_TRUE(dc->present({0, 0, 64, 48}));
    back->fill({0, 0, 64, 48}, 0xFF8000);
    ASSERT_TRUE(dc->present({0, 0, 32, 48}));  // only the left half
    EXPECT_EQ(r.pixel(win.handle, 5, 5), 0xFF8000u);
    EXPECT_EQ(r.pixel(win.handle, 40, 5), 0x204060u);
    // A new size is a new buffer.
    EXPECT_EQ(dc->back_buffer({0, 48}), nullptr);
    memory_dc* bigger = dc->back_buffer({64, 96});
    ASSERT_NE(bigger, nullptr);
    EXPECT_EQ(bigger->height(), 96);

    // The window goes: presenting fails softly.
    win.ui.call([&] {
        win.w->destroy();
        return 0;
    });
    EXPECT_FALSE(dc->present({0, 0, 10, 10}));
    EXPECT_EQ(dc->client_size(), (os::ui::size{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(transfer, gdi_window, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "shared_memory" : "in_the_request"; });

TEST(window_dc, refuses_a_window_that_does_not_exist) {
    MIRAVON_REQUIRE_SERVICE("xvfb");
    EXPECT_EQ(window_dc::open(0), nullptr);
    EXPECT_EQ(window_dc::open(0x7FFFFFF0), nullptr);
}

}  // namespace
