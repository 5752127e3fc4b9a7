// One process-wide scaler from the 96-DPI units the windows are laid out in to the
// screen's pixels. The DPI is read once, on first use, from the X screen (96 without one);
// a later change of the display's scaling does not change it while the process runs.
#pragma once

#include <cstdint>

class dpi_scaler {
public:
    static dpi_scaler& instance();

    // A scaler with fixed values, for code that must not depend on the screen.
    dpi_scaler(int horizontal_dpi, int vertical_dpi);

    int scale_x(int n) const;  // n at 96 DPI or less, else n × DPI / 96 rounded (sign kept)
    int scale_y(int n) const;
    int dpi_x() const { return dpi_x_; }
    int dpi_y() const { return dpi_y_; }

    dpi_scaler(const dpi_scaler&) = delete;
    dpi_scaler& operator=(const dpi_scaler&) = delete;

private:
    dpi_scaler();
    void init();

    bool initialised_ = false;
    int dpi_x_ = 96;
    int dpi_y_ = 96;
};

int dpi_scale_x(int n);
int dpi_scale_y(int n);

// n × numerator / denominator in 64 bits, rounded half away from zero; -1 when the
// denominator is 0 or the result does not fit 32 bits.
int32_t mul_div(int32_t n, int32_t numerator, int32_t denominator);
