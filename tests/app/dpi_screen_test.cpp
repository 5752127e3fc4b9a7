// The process-wide scaler reads the X screen once: Xvfb at 96 or 144 DPI, whichever fixture
// this executable was registered with (MIRAVON_DPI_SERVICE).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/dpi_scaler.h"
#include "support/service_fixture.h"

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
    unsetenv("DISPLAY");
    EXPECT_EQ(dpi_scale_x(100), dpi == 144 ? 150 : 100);
}
