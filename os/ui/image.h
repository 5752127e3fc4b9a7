// Pictures of the window layer: 32-bit premultiplied BGRA, top-down, rows of width × 4
// bytes (on this little-endian platform, cairo's ARGB32). PNG files decode with libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace os::ui {

class image {
public:
    // A transparent picture; null for a size that is not positive or too large.
    static std::unique_ptr<image> create(int32_t width, int32_t height);
    // Decodes a PNG file held in memory: any colour type and bit depth, interlaced or not,
    // with transparency chunks applied. Null for data that is not one whole PNG image or
    // whose size exceeds kMaxSide on either side.
    static std::unique_ptr<image> decode_png(std::span<const uint8_t> data);
    static constexpr int32_t kMaxSide = 16384;

    ~image();
    image(const image&) = delete;
    image& operator=(const image&) = delete;
    std::unique_ptr<image> copy() const;

    int32_t width() const;
    int32_t height() const;
    int32_t stride() const;  // bytes per row, width × 4
    uint8_t* pixels();
    const uint8_t* pixels() const;
    // The pixel at (x, y) as 0xAARRGGBB (premultiplied); 0 outside the picture.
    uint32_t pixel(int32_t x, int32_t y) const;

    void* native() const;  // the cairo surface

private:
    explicit image(void* surface);
    void* surface_;
};

}  // namespace os::ui
