/*
 * Holds pictures as Cairo surfaces, made blank, copied from another or decoded from PNG data in
 * memory. Decoding reads straight BGRA rows directly into the surface and premultiplies them once
 * at the end, as Cairo expects. libpng errors jump back into decode, which releases what it had
 * built and reports null. Each image owns its surface, and code that touches the bytes directly
 * must flush before and mark the surface dirty after writing, as copy does.
 */
#include "os/ui/image.h"

#include <cairo.h>
#include <png.h>

#include <csetjmp>
#include <cstring>

namespace os::ui {

namespace {

cairo_surface_t* surface_of(void* s) {
    return static_cast<cairo_surface_t*>(s);
}

// A cursor over the caller's bytes, which are not copied; `pos` never passes `size`.
struct memory_reader {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void read_memory(png_structp png, png_bytep out, size_t length) {
    auto* r = static_cast<memory_reader*>(png_get_io_ptr(png));
    // Comparing with what is left avoids an overflow in pos + length. With size 100 and pos 90, a
    // request for 20 exceeds the 10 left, and png_error leaves by a jump, so the copy below is not
    // reached.
    if (length > r->size - r->pos) png_error(png, "truncated");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

// libpng requires that an error handler does not return; the jump lands at the setjmp in decode.
void on_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
// Warnings are dropped: the image still decodes.
void on_warning(png_structp, png_const_charp) {}

// Premultiplies straight BGRA rows in place: each colour becomes round(c × a / 255).
void premultiply(uint8_t* pixels, int32_t width, int32_t height, int32_t stride) {
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* p = pixels + static_cast<size_t>(y) * stride;
        for (int32_t x = 0; x < width; ++x, p += 4) {
            const unsigned a = p[3];
            // Opaque pixels would come out unchanged, so they are skipped. Otherwise, for c = 200
            // and a = 128, (25600 + 127) / 255 gives 100; a = 0 turns every colour to 0.
            if (a == 255) continue;
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
        }
    }
}

// libpng reports errors by longjmp: nothing with a destructor may live in this frame.
cairo_surface_t* decode(const uint8_t* data, size_t size) {
    // Only a peek: the reader starts at 0 and libpng reads these 8 bytes again.
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0) return nullptr;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (png == nullptr) return nullptr;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    memory_reader reader{data, size, 0};
    // Assigned after setjmp and read after the jump, so it must be volatile; otherwise its value
    // there would be indeterminate.
    cairo_surface_t* volatile surface = nullptr;
    // Every png_error below ends up here. The surface is still null if the failure came before it
    // was created.
    if (setjmp(png_jmpbuf(png))) {
        if (surface != nullptr) cairo_surface_destroy(surface);
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    png_set_read_fn(png, &reader, read_memory);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // The limit is applied before any pixel memory is requested, and it also makes the later casts
    // to int lossless.
    if (width == 0 || height == 0 || width > image::kMaxSide || height > image::kMaxSide)
        png_error(png, "size");
    const int color = png_get_color_type(png, info);
    // Every layout becomes 8-bit B, G, R, A; 16-bit samples keep their high byte.
    png_set_expand(png);
    png_set_strip_16(png);
    // `color` is the type stored in the file; palette images are already turned into RGB by the
    // expansion.
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Adds an opaque alpha byte to pixels that have none, making four bytes per pixel.
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    // Must be called before png_read_update_info, like the other transformations. It gives 7
    // passes for an interlaced file and 1 otherwise.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Makes sure the transformations gave four bytes per pixel, since the rows are written
    // straight into the surface.
    if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) png_error(png, "layout");
    surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) png_error(png, "memory");
    cairo_surface_flush(surface);
    uint8_t* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int pass = 0; pass < passes; ++pass) {
        // Each pass goes over all rows again and fills in its own pixels, so the rows must keep
        // what earlier passes wrote. Premultiplying therefore waits until the last one is done.
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, pixels + static_cast<size_t>(y) * stride, nullptr);
    }
    // Reads on to the end of the file, so data cut off after the pixels is still rejected.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    premultiply(pixels, static_cast<int32_t>(width), static_cast<int32_t>(height), stride);
    cairo_surface_mark_dirty(surface);
    return surface;
}

}  // namespace

std::unique_ptr<image> image::create(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo reports failure through an error surface, not a null pointer, and that surface has to
    // be released as well.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return std::unique_ptr<image>(new image(s));  // private constructor; the caller owns it
}

std::unique_ptr<image> image::decode_png(std::span<const uint8_t> data) {
    cairo_surface_t* s = decode(data.data(), data.size());
    if (s == nullptr) return nullptr;
    return std::unique_ptr<image>(new image(s));  // private constructor; the caller owns it
}

// Takes over the caller's reference to the surface; the destructor gives it up.
image::image(void* surface) : surface_(surface) {}

image::~image() {
    cairo_surface_destroy(surface_of(surface_));
}

std::unique_ptr<image> image::copy() const {
    auto out = create(width(), height());
    if (!out) return nullptr;
    cairo_surface_flush(surface_of(surface_));
    // Goes row by row with each picture's own stride and copies only the width × 4 bytes in use.
    for (int32_t y = 0; y < height(); ++y)
        std::memcpy(out->pixels() + static_cast<size_t>(y) * out->stride(),
                    pixels() + static_cast<size_t>(y) * stride(), static_cast<size_t>(width()) * 4);
    cairo_surface_mark_dirty(surface_of(out->surface_));
    return out;
}

int32_t image::width() const {
    return cairo_image_surface_get_width(surface_of(surface_));
}
int32_t image::height() const {
    return cairo_image_surface_get_height(surface_of(surface_));
}
int32_t image::stride() const {
    return cairo_image_surface_get_stride(surface_of(surface_));
}

// The flush completes pending drawing, so the bytes are up to date when the pointer is handed out.
uint8_t* image::pixels() {
    cairo_surface_flush(surface_of(surface_));
    return cairo_image_surface_get_data(surface_of(surface_));
}

const uint8_t* image::pixels() const {
    cairo_surface_flush(surface_of(surface_));
    return cairo_image_surface_get_data(surface_of(surface_));
}

uint32_t image::pixel(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return 0;
    const uint8_t* p = pixels() + static_cast<size_t>(y) * stride() + static_cast<size_t>(x) * 4;
    // The bytes lie in the order B, G, R, A: 10 20 30 FF in hexadecimal gives 0xFF302010.
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void* image::native() const {
    return surface_;
}

}  // namespace os::ui
