/*
 * Allocates and reads the pixel memory behind bitmaps, and turns packed mask and colour bits into
 * icons that can be drawn on them. The bitmap factories check the size first, then pass the new
 * object through one test that turns a failed allocation into null, so a bitmap they return has
 * pixels. Row lookup hides whether memory runs top-down or bottom-up, and both the 32-bit export
 * and icon drawing go through it. Icons are unpacked once at creation, to one mask byte and one
 * 32-bit colour a pixel, so drawing needs no bit arithmetic on the source layout.
 */
#include "os/gdi/bitmap.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace os::gdi {

namespace {

// The upper bound also keeps the arithmetic in range: at 16384 pixels of 32 bits a row takes 65536
// bytes, so strides fit easily in int32_t.
bool valid_side(int32_t side) {
    return side > 0 && side <= bitmap::kMaxSide;
}

// Bytes of a row of `width` pixels at `bits` bits each, padded to `align` bytes.
int32_t padded_row(int32_t width, int32_t bits, int32_t align) {
    // Rounds bits up to whole bytes, then bytes up to `align`: 5 pixels of 24 bits take 15 bytes,
    // padded to 16 for an align of 4; 17 pixels of 1 bit take 3 bytes, padded to 4 for an align of
    // 2.
    const int64_t bytes = (int64_t(width) * bits + 7) / 8;
    return static_cast<int32_t>((bytes + align - 1) / align * align);
}

}  // namespace

// A failed calloc leaves `pixels_` null without any error here, so each creation has to go through
// with_pixels.
bitmap::bitmap(kind k, int32_t width, int32_t height, uint16_t bits_per_pixel, int32_t stride)
    : kind_(k),
      width_(width),
      height_(height),
      bits_per_pixel_(bits_per_pixel),
      stride_(stride),
      pixels_(static_cast<uint8_t*>(std::calloc(size_t(stride) * size_t(height < 0 ? -height : height), 1))) {}

// Memory from calloc must go back through free; the default deleter would use delete[].
void bitmap::free_bytes::operator()(uint8_t* p) const {
    std::free(p);
}

namespace {

// The bitmap, or null when its pixels could not be had.
std::unique_ptr<bitmap> with_pixels(std::unique_ptr<bitmap> made) {
    // The first test catches a failed `new (std::nothrow)`, the second a failed calloc inside the
    // constructor.
    return made && made->bits() != nullptr ? std::move(made) : nullptr;
}

}  // namespace

std::unique_ptr<bitmap> bitmap::create_device(int32_t width, int32_t height) {
    if (!valid_side(width) || !valid_side(height)) return nullptr;
    // Private constructor; the caller owns it, null without memory.
    return with_pixels(std::unique_ptr<bitmap>(new (std::nothrow) bitmap(kind::device, width, height, 32, width * 4)));
}

std::unique_ptr<bitmap> bitmap::create_dib_section(int32_t width, int32_t height, uint16_t bits_per_pixel) {
    // INT32_MIN is refused before the negation, because its positive counterpart does not fit in
    // int32_t.
    if (!valid_side(width) || height == INT32_MIN || !valid_side(height < 0 ? -height : height)) return nullptr;
    if (bits_per_pixel != 24 && bits_per_pixel != 32) return nullptr;
    // Private constructor; the caller owns it, null without memory.
    return with_pixels(std::unique_ptr<bitmap>(new (std::nothrow) bitmap(
        kind::dib_section, width, height, bits_per_pixel, padded_row(width, bits_per_pixel, 4))));
}

uint8_t* bitmap::row(int32_t y) {
    return const_cast<uint8_t*>(static_cast<const bitmap*>(this)->row(y));
}

// `y` is not checked and must lie in [0, rows()). With a height of 3, row 0 of a bottom-up section
// is the third row in memory.
const uint8_t* bitmap::row(int32_t y) const {
    // A section made with a positive height keeps its bottom row first.
    const int32_t in_memory = kind_ == kind::dib_section && height_ > 0 ? height_ - 1 - y : y;
    return pixels_.get() + size_t(in_memory) * size_t(stride_);
}

std::unique_ptr<bitmap> bitmap::copy_dib_section() const {
    // Private constructor; `made` owns it, null without memory.
    std::unique_ptr<bitmap> made = with_pixels(std::unique_ptr<bitmap>(new (std::nothrow) bitmap(
        kind::dib_section, width_, kind_ == kind::device ? -height_ : height_, bits_per_pixel_, stride_)));
    // One copy is enough because stride and row order match: a device bitmap's height was negated
    // above to make the section top-down like its source.
    if (made) std::memcpy(made->bits(), pixels_.get(), size_t(stride_) * size_t(rows()));
    return made;
}

void bitmap::read_top_down_32(uint8_t* out) const {
    const int32_t bytes = bits_per_pixel_ / 8;
    for (int32_t y = 0; y < rows(); ++y) {
        // Fetching each row afresh skips the padding and follows the picture's order; `out` needs
        // width × rows × 4 bytes.
        const uint8_t* src = row(y);
        for (int32_t x = 0; x < width_; ++x, src += bytes, out += 4) {
            out[0] = src[0];
            out[1] = src[1];
            out[2] = src[2];
            out[3] = bytes == 4 ? src[3] : 0;
        }
    }
}

// --- icon -----------------------------------------------------------------------------------

std::unique_ptr<icon> icon::create(int32_t width, int32_t height, uint8_t planes, uint8_t bits_per_pixel,
                                   const uint8_t* and_bits, const uint8_t* color_bits) {
    if (planes != 1 || !valid_side(width) || !valid_side(height) || and_bits == nullptr || color_bits == nullptr)
        return nullptr;
    if (bits_per_pixel != 1 && bits_per_pixel != 24 && bits_per_pixel != 32) return nullptr;
    std::unique_ptr<icon> made(new icon(width, height));  // private constructor; `made` owns it
    // No buffer lengths are passed in, so the caller must supply `height` full rows at these
    // strides, padding included.
    const int32_t mask_stride = padded_row(width, 1, 2);
    const int32_t color_stride = padded_row(width, bits_per_pixel, 2);
    made->and_mask_.resize(size_t(width) * size_t(height));
    made->colors_.resize(size_t(width) * size_t(height));
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* mask = and_bits + size_t(y) * size_t(mask_stride);
        const uint8_t* color = color_bits + size_t(y) * size_t(color_stride);
        for (int32_t x = 0; x < width; ++x) {
            const size_t at = size_t(y) * size_t(width) + size_t(x);
            // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 shifted right by 5.
            made->and_mask_[at] = (mask[x / 8] >> (7 - x % 8)) & 1;
            uint32_t argb = 0;
            if (bits_per_pixel == 1) {
                argb = (color[x / 8] >> (7 - x % 8)) & 1 ? 0xFFFFFF : 0;
            } else {
                const uint8_t* p = color + size_t(x) * (bits_per_pixel / 8);
                argb = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
                if (bits_per_pixel == 32) argb |= uint32_t(p[3]) << 24;
            }
            made->colors_[at] = argb;
            // A single nonzero alpha byte switches the whole icon to blending, and the AND mask is
            // then ignored in draw. At 1 or 24 bits the top byte stays 0, so the mask decides.
            if (argb >> 24 != 0) made->has_alpha_ = true;
        }
    }
    return made;
}

void icon::draw(bitmap& target, int32_t x, int32_t y, int32_t width, int32_t height) const {
    // Zero is replaced before the sign test, so only negative sizes draw nothing.
    if (width == 0) width = width_;
    if (height == 0) height = height_;
    if (width <= 0 || height <= 0) return;
    const int32_t bytes = target.bits_per_pixel() / 8;
    for (int32_t dy = 0; dy < height; ++dy) {
        const int32_t ty = y + dy;
        if (ty < 0 || ty >= target.rows()) continue;
        // Widened to 64 bits so the product cannot overflow. A 32-row icon drawn 16 high takes row
        // 10 for dy = 5, and since dy < height the result stays below height_.
        const int32_t sy = static_cast<int32_t>(int64_t(dy) * height_ / height);
        uint8_t* out = target.row(ty);
        for (int32_t dx = 0; dx < width; ++dx) {
            const int32_t tx = x + dx;
            if (tx < 0 || tx >= target.width()) continue;
            const int32_t sx = static_cast<int32_t>(int64_t(dx) * width_ / width);
            const size_t at = size_t(sy) * size_t(width_) + size_t(sx);
            const uint32_t argb = colors_[at];
            uint8_t* p = out + size_t(tx) * size_t(bytes);
            for (int c = 0; c < 3; ++c) {
                const uint8_t src = static_cast<uint8_t>(argb >> (8 * c));
                if (has_alpha_) {
                    const uint32_t a = argb >> 24;
                    // The colour is not premultiplied; adding 127 rounds to nearest. Source 200 at
                    // alpha 128 over 100 gives (25600 + 12700 + 127) / 255 = 150.
                    p[c] = static_cast<uint8_t>((src * a + p[c] * (255 - a) + 127) / 255);
                } else {
                    // Under a set mask bit, black leaves the target unchanged and white inverts
                    // it.
                    p[c] = and_mask_[at] ? static_cast<uint8_t>(p[c] ^ src) : src;
                }
            }
        }
    }
}

}  // namespace os::gdi
