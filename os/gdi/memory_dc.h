// Pictures in memory for drawing video: 32-bit pixels, blue, green, red and an unused byte
// in that order in memory (pixman's x8r8g8b8 on this little-endian platform), top-down.
// Filling and scaled copies run on pixman.
//
// A context can also draw into a 32-bit DIB section selected into it, as a GDI memory DC
// does, with GDI's drawing state: a stretch mode, a clip rectangle and, in advanced mode, a
// world transform from logical to device pixels. Blits take GDI's rectangles: a negative
// width or height mirrors, the rectangle then covering x + width + 1 up to x + 1.
#pragma once

#include <cstdint>
#include <memory>

#include "os/gdi/bitmap.h"
#include "os/ui/geometry.h"

namespace os::gdi {

// GDI's world transform: device x = x × m11 + y × m21 + dx, device y = x × m12 + y × m22 + dy.
struct xform {
    float m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
    bool operator==(const xform&) const = default;
};

enum class stretch_mode {
    color_on_color,  // the nearest source pixel
    halftone,        // shrinking: the average of the source pixels a destination pixel
                     // covers; growing: as color_on_color
};

class memory_dc {
public:
    // A black picture; null for a size that is not positive or too large.
    static std::unique_ptr<memory_dc> create(int32_t width, int32_t height);
    // A picture over memory the caller keeps alive for the object's lifetime; `stride` is a
    // multiple of 4 of at least width × 4. Null for bad arguments.
    static std::unique_ptr<memory_dc> wrap(uint8_t* pixels, int32_t width, int32_t height, int32_t stride);
    // A context without a picture of its own: it draws into the bitmap selected into it, and
    // nothing (0 × 0) before one is.
    static std::unique_ptr<memory_dc> create_compatible();
    static constexpr int32_t kMaxSide = 16384;

    ~memory_dc();
    memory_dc(const memory_dc&) = delete;
    memory_dc& operator=(const memory_dc&) = delete;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Bytes from one row to the one below it: negative while a bottom-up section is selected.
    int32_t stride() const { return stride_; }
    uint8_t* pixels() { return pixels_; }  // the top row
    const uint8_t* pixels() const { return pixels_; }
    // The pixel at (x, y) as 0x00RRGGBB; 0 outside the picture.
    uint32_t pixel(int32_t x, int32_t y) const;

    // Makes `b`, a device bitmap or a 32-bit DIB section of either row order, the picture
    // drawn into, and returns the one selected before (null when none was). Null, or a
    // section of another depth, goes back to the context's own picture (none for
    // create_compatible).
    bitmap* select(bitmap* b);
    bitmap* selected() const { return selected_; }

    // Fills the part of `r` inside the picture and the clip with 0xRRGGBB (the top byte is
    // ignored), in device pixels.
    void fill(const os::ui::rect& r, uint32_t rgb);
    // Copies `src_rect` of `src` (cut to the source picture) into `dst_rect`, scaled with
    // bilinear filtering (a plain copy when the sizes are equal); filtering at the part's
    // edges repeats its own edge pixels. The destination is clipped to this picture.
    void stretch_blit(const os::ui::rect& dst_rect, const memory_dc& src, const os::ui::rect& src_rect);

    // GDI's drawing state. Each setter returns the previous value.
    stretch_mode set_stretch_mode(stretch_mode mode);
    stretch_mode stretch_mode_now() const { return stretch_; }
    bool set_advanced_mode(bool advanced);
    // Only in advanced mode (false otherwise, as GDI refuses it); reset_world_transform goes
    // back to the identity.
    bool set_world_transform(const xform& t);
    void reset_world_transform() { transform_ = xform{}; }
    const xform& world_transform() const { return transform_; }
    // Later drawing stays inside `clip` (device pixels); null removes the clip.
    void set_clip(const os::ui::rect* clip);
    const os::ui::rect* clip() const { return clipped_ ? &clip_ : nullptr; }

    // The four bytes of every pixel copied: `width` × `height` from (sx, sy) of `src` to
    // (x, y), both in logical pixels (through the world transform). A negative extent
    // mirrors. False without a picture on either side.
    bool bit_blt(int32_t x, int32_t y, int32_t width, int32_t height, const memory_dc& src, int32_t sx, int32_t sy);
    // The same between rectangles of any sizes, scaled by the stretch mode; the source
    // rectangle may mirror too. A transform that keeps the axes maps pixels as negative
    // extents do; one that exchanges them (quarter turns) maps the area and fills every
    // pixel whose centre it covers.
    bool stretch_blt(int32_t x, int32_t y, int32_t width, int32_t height, const memory_dc& src, int32_t sx,
                     int32_t sy, int32_t swidth, int32_t sheight);
    // Source over destination, scaled as stretch_blt: every source pixel is scaled by
    // constant_alpha / 255; with per_pixel_alpha its fourth byte is its alpha and its colour
    // is premultiplied by it, otherwise it is opaque. Negative extents fail, as in GDI.
    bool alpha_blend(int32_t x, int32_t y, int32_t width, int32_t height, const memory_dc& src, int32_t sx,
                     int32_t sy, int32_t swidth, int32_t sheight, uint8_t constant_alpha, bool per_pixel_alpha);

    struct blit;  // one blit's geometry, worked out in the source file

private:
    memory_dc(void* image, uint8_t* pixels, int32_t width, int32_t height, int32_t stride);
    void show(uint8_t* pixels, int32_t width, int32_t height, int32_t stride);
    bool draw(int32_t x, int32_t y, int32_t width, int32_t height, const memory_dc& src, int32_t sx, int32_t sy,
              int32_t swidth, int32_t sheight, int op, uint8_t constant_alpha, bool per_pixel_alpha);

    void* own_;    // pixman_image_t of the context's own picture; null for create_compatible
    void* image_;  // pixman_image_t of the picture drawn into now; null without one
    uint8_t* pixels_;
    int32_t width_;
    int32_t height_;
    int32_t stride_;
    bitmap* selected_ = nullptr;
    stretch_mode stretch_ = stretch_mode::color_on_color;
    bool advanced_ = false;
    xform transform_;
    bool clipped_ = false;
    os::ui::rect clip_;
};

}  // namespace os::gdi
