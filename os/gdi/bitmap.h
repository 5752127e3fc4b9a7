// Pictures that drawing code hands around by pointer, as GDI hands bitmaps around by
// handle: a device bitmap in the screen's format, or a DIB section whose memory the owner
// writes directly. And icons made from mask bits, drawn onto such a picture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace os::gdi {

class bitmap {
public:
    enum class kind { device, dib_section };

    // A black device bitmap: 32 bits a pixel (blue, green, red, a byte that carries
    // nothing), rows top-down. Null for a size that is not positive or too large, or when
    // memory runs out.
    static std::unique_ptr<bitmap> create_device(int32_t width, int32_t height);
    // A zeroed DIB section of 24 or 32 bits a pixel (blue, green, red[, alpha] in memory),
    // rows bottom-up in memory for a positive height and top-down for a negative one, each
    // row padded to a multiple of 4 bytes. Null for another depth, a bad size or when memory
    // runs out.
    static std::unique_ptr<bitmap> create_dib_section(int32_t width, int32_t height, uint16_t bits_per_pixel);
    static constexpr int32_t kMaxSide = 16384;

    kind type() const { return kind_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }  // as made: negative for a top-down section
    int32_t rows() const { return height_ < 0 ? -height_ : height_; }
    uint16_t bits_per_pixel() const { return bits_per_pixel_; }
    int32_t stride() const { return stride_; }
    uint8_t* bits() { return pixels_.get(); }  // the rows in memory order
    // Row `y` counted from the top of the picture, whatever the memory order.
    uint8_t* row(int32_t y);
    const uint8_t* row(int32_t y) const;

    // A DIB section with the same size, depth, row order and pixels (GDI's CopyImage into a
    // DIB section); null when memory runs out.
    std::unique_ptr<bitmap> copy_dib_section() const;

    // The picture as 32-bit rows from the top, packed (width × 4 bytes a row), into `out`:
    // blue, green, red, and the fourth byte of a 32-bit picture or 0 for a 24-bit one.
    void read_top_down_32(uint8_t* out) const;

private:
    bitmap(kind k, int32_t width, int32_t height, uint16_t bits_per_pixel, int32_t stride);

    kind kind_;
    int32_t width_;
    int32_t height_;
    uint16_t bits_per_pixel_;
    int32_t stride_;
    // Zeroed by calloc, whose fresh pages are zero already: a picture is not written in full
    // before anything draws on it, and memory no drawing touches is never paged in.
    struct free_bytes {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], free_bytes> pixels_;
};

// An icon made from an AND mask of 1 bit a pixel and a colour picture of 1, 24 or 32 bits a
// pixel (1: white for a set bit, black for a clear one), rows from the top, each padded to
// a multiple of 2 bytes as mask bits are.
class icon {
public:
    // Null unless `planes` is 1, the depth one of those and the size positive and at most
    // bitmap::kMaxSide.
    static std::unique_ptr<icon> create(int32_t width, int32_t height, uint8_t planes, uint8_t bits_per_pixel,
                                        const uint8_t* and_bits, const uint8_t* color_bits);

    // Draws the icon with its top-left corner at (x, y), scaled to `width` × `height` (0: the
    // icon's own) by the nearest pixel and clipped to the target. A colour picture with
    // alpha (32 bits with any alpha byte not 0) is blended by it; otherwise a clear AND bit
    // puts the colour in place and a set one XORs it into the target. The target's fourth
    // byte is left as it was.
    void draw(bitmap& target, int32_t x, int32_t y, int32_t width, int32_t height) const;

private:
    icon(int32_t width, int32_t height) : width_(width), height_(height) {}

    int32_t width_;
    int32_t height_;
    bool has_alpha_ = false;
    std::vector<uint8_t> and_mask_;  // one byte a pixel, 0 or 1, rows from the top
    std::vector<uint32_t> colors_;   // 0xAARRGGBB, rows from the top
};

}  // namespace os::gdi
