#include "os/gdi/memory_dc.h"

#include <pixman.h>

#include <algorithm>

namespace os::gdi {

namespace {

pixman_image_t* as_image(void* p) {
    return static_cast<pixman_image_t*>(p);
}

}  // namespace

std::unique_ptr<memory_dc> memory_dc::create(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
    // pixman allocates and clears the bits itself when given none.
    pixman_image_t* image = pixman_image_create_bits(PIXMAN_x8r8g8b8, width, height, nullptr, 0);
    if (image == nullptr) return nullptr;
    auto* bits = reinterpret_cast<uint8_t*>(pixman_image_get_data(image));
    return std::unique_ptr<memory_dc>(
        new memory_dc(image, bits, width, height, pixman_image_get_stride(image)));
}

std::unique_ptr<memory_dc> memory_dc::wrap(uint8_t* pixels, int32_t width, int32_t height, int32_t stride) {
    if (pixels == nullptr || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        stride % 4 != 0 || stride / 4 < width)
        return nullptr;
    pixman_image_t* image =
        pixman_image_create_bits(PIXMAN_x8r8g8b8, width, height, reinterpret_cast<uint32_t*>(pixels), stride);
    if (image == nullptr) return nullptr;
    return std::unique_ptr<memory_dc>(new memory_dc(image, pixels, width, height, stride));
}

memory_dc::memory_dc(void* image, uint8_t* pixels, int32_t width, int32_t height, int32_t stride)
    : image_(image), pixels_(pixels), width_(width), height_(height), stride_(stride) {}

memory_dc::~memory_dc() {
    pixman_image_unref(as_image(image_));
}

uint32_t memory_dc::pixel(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    const uint8_t* p = pixels_ + static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void memory_dc::fill(const os::ui::rect& r, uint32_t rgb) {
    const int32_t x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    const int32_t x1 = std::min(width_, r.right()), y1 = std::min(height_, r.bottom());
    if (x1 <= x0 || y1 <= y0) return;
    pixman_fill(reinterpret_cast<uint32_t*>(pixels_), stride_ / 4, 32, x0, y0, x1 - x0, y1 - y0,
                0xFF000000u | (rgb & 0xFFFFFFu));
}

void memory_dc::stretch_blit(const os::ui::rect& dst, const memory_dc& src, const os::ui::rect& src_rect) {
    // The source part, kept inside the source picture.
    const int32_t sx0 = std::clamp(src_rect.x, 0, src.width_), sy0 = std::clamp(src_rect.y, 0, src.height_);
    const int32_t sx1 = std::clamp(src_rect.right(), 0, src.width_);
    const int32_t sy1 = std::clamp(src_rect.bottom(), 0, src.height_);
    if (dst.width <= 0 || dst.height <= 0 || sx1 <= sx0 || sy1 <= sy0) return;
    // A view of just that part, so that filtering at its edges repeats its own edge pixels
    // instead of blending in the pixels around it.
    uint8_t* first = src.pixels_ + static_cast<size_t>(sy0) * src.stride_ + static_cast<size_t>(sx0) * 4;
    pixman_image_t* part = pixman_image_create_bits(PIXMAN_x8r8g8b8, sx1 - sx0, sy1 - sy0,
                                                    reinterpret_cast<uint32_t*>(first), src.stride_);
    if (part == nullptr) return;
    pixman_image_set_repeat(part, PIXMAN_REPEAT_PAD);
    if (dst.width != sx1 - sx0 || dst.height != sy1 - sy0) {
        // Destination pixel i samples the part at (i + 0.5) × scale, where its centre lands.
        pixman_transform_t t;
        pixman_transform_init_scale(&t, pixman_double_to_fixed(double(sx1 - sx0) / dst.width),
                                    pixman_double_to_fixed(double(sy1 - sy0) / dst.height));
        pixman_image_set_transform(part, &t);
        pixman_image_set_filter(part, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    }
    pixman_image_composite32(PIXMAN_OP_SRC, part, nullptr, as_image(image_), 0, 0, 0, 0, dst.x, dst.y,
                             dst.width, dst.height);
    pixman_image_unref(part);
}

}  // namespace os::gdi
