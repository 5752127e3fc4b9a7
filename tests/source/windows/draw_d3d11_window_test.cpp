// The Direct3D 11 back-end presenting into a real window under Xvfb: what another X client
// reads from the window is the back buffer the frame was drawn into, in both presentation
// models, and a window render context made on the window draws through Direct3D 11.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "draw_d3d11_support.h"
#include "gdi_test_support.h"
#include "shown_window.h"
#include "source/windows/render_context.h"
#include "support/service_fixture.h"
#include "support/x_client.h"

namespace Corvane {
namespace draw_d3d11_window_test {

using test::ShownWindow;

class draw_d3d11_window : public ::testing::Test {
protected:
    void SetUp() override {
        MIRAVON_REQUIRE_SERVICE("xvfb");
        std::string why;
        if (!os::gpu::gl45_available(&why)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why;
    }
};

TEST_F(draw_d3d11_window, the_window_shows_the_presented_back_buffer_in_both_models) {
    constexpr int32_t w = 48, h = 32;
    ShownWindow win({1600, 60, w, h}, "MiravonDrawD3d11Test");
    ASSERT_NE(win.handle, 0u);
    miravon::test::x_client reader;
    reader.keep_off_screen(win.handle);
    const test::Rgb in = test::distinct_picture(w, h);
    const std::vector<uint8_t> bytes = test::to_bgrx(in);
    for (bool flip : {false, true}) {
        SCOPED_TRACE(flip ? "flip model" : "classic");
        IDrawContext* made = nullptr;
        ASSERT_EQ(CreateDrawCtxD3d11(win.handle, {0, 0, w, h}, false, flip, &made), CORVANE_OK);
        test::Held<CDrawCtx_D3d11> c(static_cast<CDrawCtx_D3d11*>(made));
        test::Held<IDrawPicture> p = test::Picture(made, DrawPixelFormat_BGRX32, 0, {w, h}, {0, 0, w, h});
        ASSERT_NE(p->UpdateContent(bytes.data()), 0);
        const std::vector<uint8_t> drawn = test::DrawFrame(c.get(), {{p.get(), {0, 0, w, h}, {0, 0, w, h}}});
        ASSERT_EQ(drawn.size(), size_t(w) * h * 4);
        // The server shows the first frame once its swap has reached it.
        bool shown = false;
        for (int attempt = 0; attempt < 500 && !shown; ++attempt)
            shown = reader.pixel(win.handle, 0, 0) == in.at(0, 0) &&
                    reader.pixel(win.handle, w - 1, h - 1) == in.at(w - 1, h - 1);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(reader.pixel(win.handle, x, y), in.at(x, y)) << x << "," << y;
    }
    IRenderContext* context = nullptr;
    ASSERT_EQ(CreateRenderContextWinSmart(win.handle, {0, 0, w, h}, 0, &context), CORVANE_OK);
    test::Held<IRenderContext> smart(context);
    CTvnPtr<IRenderContextWin> hardware;
    ASSERT_EQ(hardware.Query(context, IID_IRenderContextWin), CORVANE_OK);
    uint32_t isHardware = 9;
    hardware->IsHardwareDraw(&isHardware);
    EXPECT_EQ(isHardware, 1u);
}

}  // namespace
}  // namespace Corvane
