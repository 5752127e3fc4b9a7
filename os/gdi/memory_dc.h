// Pictures in memory for drawing video: 32-bit pixels, blue, green, red and an unused byte
// in that order in memory (pixman's x8r8g8b8 on this little-endian platform), top-down.
// Filling and scaled copies run on pixman.
#pragma once

#include <cstdint>
#include <memory>

#include "os/ui/geometry.h"

namespace os::gdi {

class memory_dc {
public:
    // A black picture; null for a size that is not positive or too large.
    static std::unique_ptr<memory_dc> create(int32_t width, int32_t height);
    // A picture over memory the caller keeps alive for the object's lifetime; `stride` is a
    // multiple of 4 of at least width × 4. Null for bad arguments.
    static std::unique_ptr<memory_dc> wrap(uint8_t* pixels, int32_t width, int32_t height, int32_t stride);
    static constexpr int32_t kMaxSide = 16384;

    ~memory_dc();
    memory_dc(const memory_dc&) = delete;
    memory_dc& operator=(const memory_dc&) = delete;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t stride() const { return stride_; }
    uint8_t* pixels() { return pixels_; }
    const uint8_t* pixels() const { return pixels_; }
    // The pixel at (x, y) as 0x00RRGGBB; 0 outside the picture.
    uint32_t pixel(int32_t x, int32_t y) const;

    // Fills the part of `r` inside the picture with 0xRRGGBB (the top byte is ignored).
    void fill(const os::ui::rect& r, uint32_t rgb);
    // Copies `src_rect` of `src` (cut to the source picture) into `dst_rect`, scaled with
    // bilinear filtering (a plain copy when the sizes are equal); filtering at the part's
    // edges repeats its own edge pixels. The destination is clipped to this picture.
    void stretch_blit(const os::ui::rect& dst_rect, const memory_dc& src, const os::ui::rect& src_rect);

private:
    memory_dc(void* image, uint8_t* pixels, int32_t width, int32_t height, int32_t stride);

    void* image_;  // pixman_image_t
    uint8_t* pixels_;
    int32_t width_;
    int32_t height_;
    int32_t stride_;
};

}  // namespace os::gdi
