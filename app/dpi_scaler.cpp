/*
 * Converts lengths laid out at 96 DPI into screen pixels. The shared scaler asks the screen for
 * its DPI when first used, while the public constructor takes fixed values and skips that query.
 * Both scale through mul_div, and the free functions forward to the shared one.
 */
#include "app/dpi_scaler.h"

#include <limits>

#include "os/ui/screen.h"

dpi_scaler& dpi_scaler::instance() {
    static dpi_scaler scaler;
    return scaler;
}

dpi_scaler::dpi_scaler() {
    init();
}

dpi_scaler::dpi_scaler(int horizontal_dpi, int vertical_dpi)
    : initialised_(true), dpi_x_(horizontal_dpi), dpi_y_(vertical_dpi) {}

void dpi_scaler::init() {
    if (initialised_) return;
    int x = 96, y = 96;
    // Without a display the values stay at 96.
    if (os::ui::screen_dpi(&x, &y) && x > 0 && y > 0) {
        dpi_x_ = x;
        dpi_y_ = y;
    }
    initialised_ = true;
}

int dpi_scaler::scale_x(int n) const {
    return dpi_x_ <= 96 ? n : mul_div(n, dpi_x_, 96);
}

int dpi_scaler::scale_y(int n) const {
    return dpi_y_ <= 96 ? n : mul_div(n, dpi_y_, 96);
}

int dpi_scale_x(int n) {
    return dpi_scaler::instance().scale_x(n);
}

int dpi_scale_y(int n) {
    return dpi_scaler::instance().scale_y(n);
}

int32_t mul_div(int32_t n, int32_t numerator, int32_t denominator) {
    if (denominator == 0) return -1;
    const int64_t product = int64_t(n) * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    // Half the denominator is added to the magnitude before dividing: 5 at 144 DPI gives (720 +
    // 48) / 96 = 8, and -5 gives -8.
    const int64_t magnitude =
        (std::abs(product) + std::abs(int64_t(denominator)) / 2) / std::abs(int64_t(denominator));
    const int64_t result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<int32_t>::max() || result < std::numeric_limits<int32_t>::min())
        return -1;
    return static_cast<int32_t>(result);
}
