// Drawing on a window's client area or into an image: Cairo for shapes and pictures,
// Pango for text. Colours are 0xRRGGBB (opaque) unless a method says otherwise;
// coordinates are pixels with the origin at the top left.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "os/ui/geometry.h"

namespace os::ui {

class image;

// A font chosen by family list (Pango's comma-separated form), a character height in
// pixels (the em size), weight and whether glyph edges are smoothed.
class font {
public:
    font(std::string_view families, int32_t pixel_height, bool bold, bool antialiased);
    ~font();
    font(const font&) = delete;
    font& operator=(const font&) = delete;

    int32_t pixel_height() const { return pixel_height_; }
    bool bold() const { return bold_; }
    bool antialiased() const { return antialiased_; }
    const std::string& families() const { return families_; }
    void* native() const { return description_; }  // a PangoFontDescription

private:
    std::string families_;
    int32_t pixel_height_;
    bool bold_;
    bool antialiased_;
    void* description_;
};

class canvas {
public:
    // Draws into `target`, which must outlive the canvas.
    explicit canvas(image& target);
    ~canvas();
    canvas(const canvas&) = delete;
    canvas& operator=(const canvas&) = delete;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

    void fill(const rect& r, uint32_t rgb);
    void clear(const rect& r);  // to transparent black
    // The outline of the rectangle with corners (x0, y0) and (x1, y1), the pen centred on it.
    void stroke_rect(double x0, double y0, double x1, double y1, double pen_width, uint32_t rgb);
    void fill_circle(double cx, double cy, double radius, uint32_t rgb);
    void fill_polygon(const double* xy, int points, uint32_t rgb);

    // The text's advance width and line height in whole pixels (rounded up).
    size measure_text(const font& f, std::string_view utf8);
    // Draws one line with its top-left corner at (x, y) on a transparent background.
    void draw_text(const font& f, std::string_view utf8, double x, double y, uint32_t rgb);
    // Draws the text wrapped at word boundaries to the box's width, from its top-left
    // corner, clipped to the box; `centred` centres each line.
    void draw_text_box(const font& f, std::string_view utf8, const rect& box, uint32_t rgb,
                       bool centred = false);

    // Composites the picture (source over) at (x, y), 1:1 or stretched to width × height
    // with smooth filtering.
    void draw_image(const image& picture, double x, double y);
    void draw_image(const image& picture, double x, double y, double width, double height);

    void* native() const { return cr_; }  // the cairo context

private:
    void* cr_;
    int32_t width_;
    int32_t height_;
};

}  // namespace os::ui
