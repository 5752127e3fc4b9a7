// The GDI back-end drawing a real window under Xvfb: what another X client reads from the
// window is what the same drawing gives in memory, and the paced mode pauses after every
// present through the sleep it was given.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gdi_test_support.h"
#include "shown_window.h"
#include "source/windows/draw_gdi.h"
#include "support/service_fixture.h"
#include "support/x_client.h"

namespace Corvane {
namespace draw_gdi_window_test {

using test::Ref;
using test::Rgb;

using test::ShownWindow;

// One frame: a grey fill, the picture turned a quarter and mirrored, then a blended one.
void draw_frame(IDrawContext* context, IDrawPicture* picture, IDrawPicture* overlay) {
    const uint8_t grey[3] = {40, 80, 120};
    context->BeginDraw();
    context->FillRect({0, 0, 48, 32}, grey);
    picture->Draw({0, 0, 5, 3}, 1, 0, 1, 255, {4, 4, 12, 20});
    picture->Render();
    overlay->SetAlphaBlend(1);
    overlay->Draw({0, 0, 2, 2}, 0, 0, 0, 200, {30, 10, 8, 8});
    overlay->Render();
    context->EndDraw();
}

// Draws the frame through a context of `mode` and returns it as read back: from the window
// with XGetImage, or with GetBitmap in memory.
Rgb draw_in_mode(uint32_t mode, os::ui::window_handle window, miravon::test::x_client* reader,
                 std::vector<uint32_t>* pauses) {
    IDrawContext* made = nullptr;
    const int32_t created = CreateDrawCtxGdi(window, {0, 0, 48, 32}, mode, &made,
                                             [pauses](uint32_t ms) { pauses->push_back(ms); });
    EXPECT_EQ(created, CORVANE_OK);
    if (created != CORVANE_OK) return {};
    Ref<IDrawContext> context(made);
    const Rgb in = test::distinct_picture(5, 3);
    const std::vector<uint8_t> bytes = test::to_bgrx(in);
    const uint8_t overlayBytes[16] = {0, 0, 200, 200, 0, 100, 0, 100, 50, 50, 50, 255, 0, 0, 0, 0};
    IDrawPicture* p = nullptr;
    IDrawPicture* o = nullptr;
    EXPECT_EQ(made->CreateDrawPicture(1, 0, {5, 3}, {0, 0, 5, 3}, 1, 0, &p), CORVANE_OK);
    EXPECT_EQ(made->CreateDrawPicture(5, 0, {2, 2}, {0, 0, 2, 2}, 0, 0, &o), CORVANE_OK);
    Ref<IDrawPicture> picture(p), overlay(o);
    EXPECT_TRUE(picture->UpdateContent(bytes.data()));
    EXPECT_TRUE(overlay->UpdateContent(overlayBytes));
    draw_frame(made, p, o);
    draw_frame(made, p, o);
    Rgb out{48, 32, {}};
    if (mode == DrawGdiMode_Memory) return test::MemoryContext::ReadBitmap(static_cast<CDrawCtx_GDI*>(made));
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 48; ++x) out.px.push_back(reader->pixel(window, x, y));
    return out;
}

class draw_gdi_window : public ::testing::Test {
protected:
    void SetUp() override { MIRAVON_REQUIRE_SERVICE("xvfb"); }
};

TEST_F(draw_gdi_window, window_modes_show_what_memory_mode_draws) {
    ShownWindow win({1600, 60, 48, 32}, "MiravonDrawGdiTest");
    ASSERT_NE(win.handle, 0u);
    miravon::test::x_client reader;
    reader.keep_off_screen(win.handle);

    std::vector<uint32_t> memoryPauses, windowPauses, pacedPauses;
    const Rgb memory = draw_in_mode(DrawGdiMode_Memory, 0, &reader, &memoryPauses);
    ASSERT_EQ(memory.px.size(), 48u * 32u);
    EXPECT_NE(memory.at(0, 0), 0u);  // the grey fill, drawn

    const Rgb window = draw_in_mode(DrawGdiMode_Window, win.handle, &reader, &windowPauses);
    EXPECT_EQ(window.px, memory.px);
    const Rgb paced = draw_in_mode(DrawGdiMode_WindowPaced, win.handle, &reader, &pacedPauses);
    EXPECT_EQ(paced.px, memory.px);

    EXPECT_TRUE(memoryPauses.empty());
    EXPECT_TRUE(windowPauses.empty());
    EXPECT_EQ(pacedPauses, (std::vector<uint32_t>{40, 40}));
}

TEST_F(draw_gdi_window, window_context_needs_its_window) {
    IDrawContext* made = nullptr;
    EXPECT_EQ(CreateDrawCtxGdi(0x7FFFFFF0, {0, 0, 48, 32}, DrawGdiMode_Window, &made), CORVANE_E_FAIL);
    EXPECT_EQ(made, nullptr);
}

}  // namespace
}  // namespace Corvane
