// The process-wide scaler reads the X screen once: Xvfb at 96 or 144 DPI, whichever fixture
// this executable was registered with (MIRAVON_DPI_SERVICE).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/dpi_scaler.h"
#include "app/instruction_window.h"
#include "app/system_probes.h"
#include "support/service_fixture.h"
#include "support/ui_thread.h"

// The fixture (xvfb or xvfb144) is the one this test executable was registered with.
TEST(dpi_scaler, the_process_scaler_reads_the_screen_once) {
    const char* service = std::getenv("MIRAVON_DPI_SERVICE");
    ASSERT_NE(service, nullptr) << "registered without MIRAVON_DPI_SERVICE";
    MIRAVON_REQUIRE_SERVICE(service);
    const int dpi = std::string(service) == "xvfb144" ? 144 : 96;
    EXPECT_EQ(dpi_scaler::instance().dpi_x(), dpi);
    EXPECT_EQ(dpi_scaler::instance().dpi_y(), dpi);
    EXPECT_EQ(dpi_scale_x(100), dpi == 144 ? 150 : 100);
    EXPECT_EQ(dpi_scale_y(-30), dpi == 144 ? -45 : -30);
    // A later change of the display is not seen.
    const std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    EXPECT_EQ(dpi_scale_x(100), dpi == 144 ? 150 : 100);
    setenv("DISPLAY", display.c_str(), 1);
}

// The normal panel's layout follows the screen's resolution; the room panel's does not.
TEST(dpi_scaler, the_instruction_panels_scale_with_the_screen) {
    const char* service = std::getenv("MIRAVON_DPI_SERVICE");
    ASSERT_NE(service, nullptr);
    MIRAVON_REQUIRE_SERVICE(service);
    const bool high = std::string(service) == "xvfb144";
    // Declared in this order, the UI thread ends (destroying the window there) first.
    instruction_content content;
    auto window = std::make_unique<instruction_window>(content);
    miravon::test::ui_thread ui;
    ASSERT_TRUE(ui.ok());
    ui.on_stop([&] { window.reset(); });
    struct layout_facts {
        os::ui::size panel;
        int title_size = 0, title_x = 0, icon_width = 0, icon_height = 0;
    };
    auto facts = [&](int mode) {
        return ui.call([&] {
            layout_facts f;
            if (!window->is_window() && !window->create(0, {0, 0, 800, 600})) return f;
            window->prepare(mode);
            f.panel = window->panel_size();
            for (const auto& item : window->layout()) {
                if (item.kind == panel_item::icon) {
                    f.icon_width = item.width;
                    f.icon_height = item.height;
                } else if (f.title_size == 0) {
                    f.title_size = item.size;
                    f.title_x = item.x - (1920 - f.panel.width) / 2;
                }
            }
            return f;
        });
    };
    const layout_facts normal = facts(kLayoutNormal);
    EXPECT_EQ(normal.panel, high ? (os::ui::size{860, 600}) : (os::ui::size{573, 400}));
    EXPECT_EQ(normal.title_size, high ? 48 : 32);
    EXPECT_EQ(normal.title_x, (high ? 195 : 130) + 10);
    EXPECT_EQ(normal.icon_width, high ? 36 : 24);  // stretched above 96 DPI
    EXPECT_EQ(normal.icon_height, high ? 30 : 20);
    const layout_facts room = facts(kLayoutRoom);
    EXPECT_EQ(room.panel, (os::ui::size{1100, 720}));
    EXPECT_EQ(room.title_size, 40);

    // The display probes see the one 1920 × 1080 screen at any resolution.
    int width = 0, height = 0;
    get_max_display_mode(&width, &height);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    get_primary_screen_size(&width, &height);
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
}
