/*
 * Draws shapes, text and pictures through one Cairo context bound to an image's surface. The
 * context outlives each call, so settings such as colour and the current point carry over; methods
 * therefore set their own source, and those that change the operator, clip or transform do so
 * between save and restore. Measuring and drawing text share make_layout, so both see the same
 * font options and metrics. The drawing reaches the image's memory for certain once the canvas is
 * destroyed or the image's pixels are asked for.
 */
#include "os/ui/canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

#include "os/ui/image.h"

namespace os::ui {

namespace {

// The header keeps Cairo types out by storing void pointers; this is where the type comes back.
cairo_t* ctx(void* p) {
    return static_cast<cairo_t*>(p);
}

// Splits 0xRRGGBB into fractions: 0xFF8000 gives 1.0, 128/255 (about 0.502) and 0.
void set_rgb(cairo_t* cr, uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
}

// A layout of one line of text in the font, on the canvas's context.
PangoLayout* make_layout(cairo_t* cr, const font& f, std::string_view utf8) {
    // The caller owns the layout returned and must release it with g_object_unref.
    PangoLayout* layout = pango_cairo_create_layout(cr);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, f.antialiased() ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    cairo_font_options_destroy(options);
    // A layout does not notice changes to its context by itself; this makes it lay out again with
    // the new font options.
    pango_layout_context_changed(layout);
    pango_layout_set_font_description(layout, static_cast<const PangoFontDescription*>(f.native()));
    // Line breaks in the text do not start a new line here; draw_text_box switches this off.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    return layout;
}

}  // namespace

font::font(std::string_view families, int32_t pixel_height, bool bold, bool antialiased)
    : families_(families), pixel_height_(pixel_height), bold_(bold), antialiased_(antialiased) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, families_.c_str());
    // An absolute size is in device units, so the screen's DPI plays no part. The sign is dropped:
    // -16 and 16 both give 16 × 1024 Pango units, while pixel_height() still returns the number
    // passed in.
    pango_font_description_set_absolute_size(d, std::abs(pixel_height) * static_cast<double>(PANGO_SCALE));
    pango_font_description_set_weight(d, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    description_ = d;
}

font::~font() {
    pango_font_description_free(static_cast<PangoFontDescription*>(description_));
}

canvas::canvas(image& target)
    : cr_(cairo_create(static_cast<cairo_surface_t*>(target.native()))),
      width_(target.width()),
      height_(target.height()) {}

canvas::~canvas() {
    // Pending drawing is pushed into the surface before the context goes; the target is borrowed
    // here, not released.
    cairo_surface_flush(cairo_get_target(ctx(cr_)));
    cairo_destroy(ctx(cr_));
}

void canvas::fill(const rect& r, uint32_t rgb) {
    cairo_t* cr = ctx(cr_);
    set_rgb(cr, rgb);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);
}

void canvas::clear(const rect& r) {
    cairo_t* cr = ctx(cr_);
    cairo_save(cr);
    // CLEAR erases what the rectangle covers whatever the source colour is. The restore brings
    // back the normal operator, without which later drawing would erase too.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);
    cairo_restore(cr);
}

void canvas::stroke_rect(double x0, double y0, double x1, double y1, double pen_width, uint32_t rgb) {
    cairo_t* cr = ctx(cr_);
    set_rgb(cr, rgb);
    // Half the pen lies on either side of the outline: a width of 1 with x0 = 0.5 covers exactly
    // the pixel column from 0 to 1.
    cairo_set_line_width(cr, pen_width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo_stroke(cr);
}

void canvas::fill_circle(double cx, double cy, double radius, uint32_t rgb) {
    cairo_t* cr = ctx(cr_);
    set_rgb(cr, rgb);
    // An arc is joined by a line to the current point if there is one, and the text methods leave
    // one behind; a new sub-path prevents that.
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
    cairo_fill(cr);
}

void canvas::fill_polygon(const double* xy, int points, uint32_t rgb) {
    // `xy` holds x and y in turn, so it must have 2 × points values. Fewer than three points
    // enclose no area and draw nothing.
    if (points < 3) return;
    cairo_t* cr = ctx(cr_);
    set_rgb(cr, rgb);
    cairo_move_to(cr, xy[0], xy[1]);
    for (int i = 1; i < points; ++i)
        cairo_line_to(cr, xy[2 * i], xy[2 * i + 1]);
    cairo_close_path(cr);
    cairo_fill(cr);
}

size canvas::measure_text(const font& f, std::string_view utf8) {
    PangoLayout* layout = make_layout(ctx(cr_), f, utf8);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    // Empty text still has a line height, so callers can lay out blank lines; only its width is
    // forced to 0.
    return {utf8.empty() ? 0 : logical.width, logical.height};
}

void canvas::draw_text(const font& f, std::string_view utf8, double x, double y, uint32_t rgb) {
    if (utf8.empty()) return;
    cairo_t* cr = ctx(cr_);
    PangoLayout* layout = make_layout(cr, f, utf8);
    set_rgb(cr, rgb);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

void canvas::draw_text_box(const font& f, std::string_view utf8, const rect& box, uint32_t rgb,
                           bool centred) {
    if (utf8.empty() || box.width <= 0 || box.height <= 0) return;
    cairo_t* cr = ctx(cr_);
    PangoLayout* layout = make_layout(cr, f, utf8);
    pango_layout_set_single_paragraph_mode(layout, FALSE);
    // Wrapping and centring both work against this width, given in Pango units: 200 pixels become
    // 204800.
    pango_layout_set_width(layout, box.width * PANGO_SCALE);
    // A word too long for a whole line is broken between characters instead of running out of the
    // box.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    // A clip can only be narrowed, never widened, so the restore is needed to give later drawing
    // the full area again.
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    set_rgb(cr, rgb);
    cairo_move_to(cr, box.x, box.y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

void canvas::draw_image(const image& picture, double x, double y) {
    cairo_t* cr = ctx(cr_);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(picture.native()), x, y);
    cairo_paint(cr);
}

void canvas::draw_image(const image& picture, double x, double y, double width, double height) {
    // Also keeps the scale below from dividing by zero.
    if (picture.width() <= 0 || picture.height() <= 0 || width <= 0 || height <= 0) return;
    cairo_t* cr = ctx(cr_);
    cairo_save(cr);
    // The move comes before the scale so that x and y stay in canvas pixels. A 100 × 50 picture
    // drawn at 200 × 25 gets factors 2 and 0.5.
    cairo_translate(cr, x, y);
    cairo_scale(cr, width / picture.width(), height / picture.height());
    cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(picture.native()), 0, 0);
    // The filter belongs to the source pattern, so it has to be set after the source is chosen.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace os::ui
