#include "os/gdi/memory_dc.h"

#include <emmintrin.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace os::gdi {

namespace {

pixman_image_t* as_image(void* p) {
    return static_cast<pixman_image_t*>(p);
}

// A picture's pixels seen by pixman in `format`, from the top row at `stride` bytes a row.
pixman_image_t* view(pixman_format_code_t format, uint8_t* top, int32_t width, int32_t height, int32_t stride) {
    return pixman_image_create_bits(format, width, height, reinterpret_cast<uint32_t*>(top), stride);
}

// One axis of a GDI rectangle: the area [start, start + length) and whether it runs backwards.
struct span {
    double start;
    double length;
    bool mirrored;
};

span span_of(int32_t x, int32_t extent) {
    if (extent >= 0) return {double(x), double(extent), false};
    return {double(x) + extent + 1, -double(extent), true};
}


// ---- HALFTONE shrinking: the area average, separable ---------------------------------------

// For each destination pixel along one axis, the source pixels its area covers and their
// shares in 1/256 (summing to 256), padded to the same count for every pixel.
struct box_taps {
    int32_t count = 0;
    std::vector<int32_t> first;    // per destination pixel
    std::vector<uint16_t> weight;  // count per destination pixel
};

// Destination pixel i (from `start`) covers the source interval between
// scale × (start + i) + offset and scale × (start + i + 1) + offset, cut to [0, length).
box_taps make_taps(int32_t n, int32_t start, double scale, double offset, int32_t length) {
    box_taps t;
    // Each pixel's interval, then as many taps as the widest one needs.
    std::vector<double> lo(static_cast<size_t>(n)), hi(static_cast<size_t>(n));
    t.count = 1;
    for (int32_t i = 0; i < n; ++i) {
        const double a = scale * (start + i) + offset, b = a + scale;
        lo[size_t(i)] = std::clamp(std::min(a, b), 0.0, double(length));
        hi[size_t(i)] = std::clamp(std::max(a, b), 0.0, double(length));
        if (std::abs(scale) > 1 && hi[size_t(i)] > lo[size_t(i)])
            t.count = std::max(t.count, int32_t(std::ceil(hi[size_t(i)])) - int32_t(std::floor(lo[size_t(i)])));
    }
    t.first.resize(size_t(n));
    t.weight.assign(size_t(n) * size_t(t.count), 0);
    for (int32_t i = 0; i < n; ++i) {
        const double l = lo[size_t(i)], h = hi[size_t(i)];
        uint16_t* w = &t.weight[size_t(i) * size_t(t.count)];
        if (std::abs(scale) <= 1 || h <= l) {  // growing: the pixel under the centre
            const double centre = scale * (start + i + 0.5) + offset;
            t.first[size_t(i)] = int32_t(std::clamp(centre, 0.0, double(length) - 1e-9));
            w[0] = 256;
            continue;
        }
        const int32_t k0 = int32_t(std::floor(l));
        const int32_t k1 = int32_t(std::ceil(h));
        t.first[size_t(i)] = k0;
        int32_t sum = 0, biggest = 0;
        for (int32_t k = k0; k < k1; ++k) {
            const double overlap = std::min(h, double(k + 1)) - std::max(l, double(k));
            w[k - k0] = uint16_t(std::lround(overlap / (h - l) * 256));
            sum += w[k - k0];
            if (w[k - k0] > w[biggest]) biggest = k - k0;
        }
        w[biggest] = uint16_t(w[biggest] + 256 - sum);
    }
    return t;
}

// Writes `w` × `h` destination pixels at `dst` from the source `src` (`sw` pixels wide)
// through the per-axis taps: rows first, 16 bytes at a time, then columns, two destination
// pixels (eight 16-bit channel lanes) at a time. Shares sum to 256, so no lane overflows.
// Eight 16-bit lanes kept in a container (the vector type itself carries alignment
// attributes that containers drop).
struct lanes16 {
    alignas(16) uint16_t v[8];
    __m128i load() const { return _mm_load_si128(reinterpret_cast<const __m128i*>(v)); }
};

void box_shrink(const uint8_t* src, int32_t src_stride, int32_t sw, const box_taps& tx, const box_taps& ty,
                uint8_t* dst, int32_t dst_stride, int32_t w, int32_t h) {
    const size_t bytes = size_t(sw) * 4;
    // One filtered row, with room past its end for the taps of the last pixels to read zeros.
    std::vector<uint32_t> row(bytes / 4 + size_t(tx.count) + 4, 0);
    // The column shares of each pair of destination pixels, as 16-bit lanes.
    std::vector<lanes16> pairWeights(size_t((w + 1) / 2) * size_t(tx.count));
    for (int32_t x = 0; x < w; x += 2) {
        const uint16_t* wa = &tx.weight[size_t(x) * size_t(tx.count)];
        const uint16_t* wb = x + 1 < w ? wa + tx.count : nullptr;
        for (int32_t k = 0; k < tx.count; ++k) {
            lanes16& l = pairWeights[size_t(x / 2) * size_t(tx.count) + size_t(k)];
            for (int c = 0; c < 4; ++c) l.v[c] = wa[k], l.v[4 + c] = wb ? wb[k] : 0;
        }
    }
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
    std::vector<const uint8_t*> rows(size_t(ty.count));
    std::vector<lanes16> rowWeights(size_t(ty.count));
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* wy = &ty.weight[size_t(y) * size_t(ty.count)];
        int32_t taps = 0;
        for (int32_t k = 0; k < ty.count; ++k) {
            if (wy[k] == 0) continue;
            rows[size_t(taps)] = src + ptrdiff_t(ty.first[size_t(y)] + k) * src_stride;
            std::fill(std::begin(rowWeights[size_t(taps)].v), std::end(rowWeights[size_t(taps)].v), wy[k]);
            ++taps;
        }
        auto* filtered = reinterpret_cast<uint8_t*>(row.data());
        size_t i = 0;
        for (; i + 16 <= bytes; i += 16) {
            __m128i lo = half, hi = half;
            for (int32_t k = 0; k < taps; ++k) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[size_t(k)] + i));
                const __m128i weight = rowWeights[size_t(k)].load();
                lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), weight));
                hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), weight));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(filtered + i),
                             _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
        }
        for (; i < bytes; ++i) {
            uint32_t sum = 128;
            for (int32_t k = 0; k < ty.count; ++k)
                if (wy[k] != 0) sum += src[ptrdiff_t(ty.first[size_t(y)] + k) * src_stride + ptrdiff_t(i)] * wy[k];
            filtered[i] = uint8_t(sum >> 8);
        }
        uint32_t* out = reinterpret_cast<uint32_t*>(dst + ptrdiff_t(y) * dst_stride);
        for (int32_t x = 0; x < w; x += 2) {
            const uint32_t* pa = row.data() + tx.first[size_t(x)];
            const uint32_t* pb = row.data() + (x + 1 < w ? tx.first[size_t(x) + 1] : 0);
            const lanes16* weights = &pairWeights[size_t(x / 2) * size_t(tx.count)];
            __m128i sum = half;
            for (int32_t k = 0; k < tx.count; ++k) {
                const __m128i two =
                    _mm_unpacklo_epi32(_mm_cvtsi32_si128(int32_t(pa[k])), _mm_cvtsi32_si128(int32_t(pb[k])));
                sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(two, zero), weights[k].load()));
            }
            const __m128i packed = _mm_packus_epi16(_mm_srli_epi16(sum, 8), zero);
            if (x + 1 < w) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), packed);
            } else {
                out[x] = uint32_t(_mm_cvtsi128_si32(packed));
            }
        }
    }
}

}  // namespace

std::unique_ptr<memory_dc> memory_dc::create(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
    // pixman allocates and clears the bits itself when given none.
    pixman_image_t* image = pixman_image_create_bits(PIXMAN_x8r8g8b8, width, height, nullptr, 0);
    if (image == nullptr) return nullptr;
    auto* bits = reinterpret_cast<uint8_t*>(pixman_image_get_data(image));
    return std::unique_ptr<memory_dc>(
        // Private constructor; the caller owns it.
        new memory_dc(image, bits, width, height, pixman_image_get_stride(image)));
}

std::unique_ptr<memory_dc> memory_dc::wrap(uint8_t* pixels, int32_t width, int32_t height, int32_t stride) {
    if (pixels == nullptr || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        stride % 4 != 0 || stride / 4 < width)
        return nullptr;
    pixman_image_t* image =
        pixman_image_create_bits(PIXMAN_x8r8g8b8, width, height, reinterpret_cast<uint32_t*>(pixels), stride);
    if (image == nullptr) return nullptr;
    // Private constructor; the caller owns it.
    return std::unique_ptr<memory_dc>(new memory_dc(image, pixels, width, height, stride));
}

std::unique_ptr<memory_dc> memory_dc::create_compatible() {
    // Private constructor; the caller owns it.
    return std::unique_ptr<memory_dc>(new memory_dc(nullptr, nullptr, 0, 0, 0));
}

memory_dc::memory_dc(void* image, uint8_t* pixels, int32_t width, int32_t height, int32_t stride)
    : own_(image), image_(image), pixels_(pixels), width_(width), height_(height), stride_(stride) {
    if (own_ != nullptr) pixman_image_ref(as_image(own_));
}

memory_dc::~memory_dc() {
    if (image_ != nullptr) pixman_image_unref(as_image(image_));
    if (own_ != nullptr) pixman_image_unref(as_image(own_));
}

uint32_t memory_dc::pixel(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    const uint8_t* p = pixels_ + ptrdiff_t(y) * stride_ + ptrdiff_t(x) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bitmap* memory_dc::select(bitmap* b) {
    bitmap* previous = selected_;
    if (b != nullptr && b->bits_per_pixel() == 32) {
        // A bottom-up section is walked from its last row in memory with a negative stride;
        // device bitmaps are top-down.
        uint8_t* top = b->row(0);
        const bool bottom_up = b->type() == bitmap::kind::dib_section && b->height() > 0;
        const int32_t stride = bottom_up ? -b->stride() : b->stride();
        show(top, b->width(), b->rows(), stride);
        selected_ = b;
        if (image_ == nullptr) {  // pixman refused the view: draw nothing rather than elsewhere
            show(nullptr, 0, 0, 0);
            selected_ = nullptr;
        }
        return previous;
    }
    selected_ = nullptr;
    if (own_ != nullptr) {
        auto* bits = reinterpret_cast<uint8_t*>(pixman_image_get_data(as_image(own_)));
        show(bits, pixman_image_get_width(as_image(own_)), pixman_image_get_height(as_image(own_)),
             pixman_image_get_stride(as_image(own_)));
    } else {
        show(nullptr, 0, 0, 0);
    }
    return previous;
}

void memory_dc::show(uint8_t* pixels, int32_t width, int32_t height, int32_t stride) {
    if (image_ != nullptr) pixman_image_unref(as_image(image_));
    image_ = nullptr;
    if (pixels != nullptr) {
        auto* own_bits = own_ != nullptr ? reinterpret_cast<uint8_t*>(pixman_image_get_data(as_image(own_))) : nullptr;
        if (pixels == own_bits) {
            image_ = own_;
            pixman_image_ref(as_image(own_));
        } else {
            image_ = view(PIXMAN_x8r8g8b8, pixels, width, height, stride);
        }
    }
    const bool shown = image_ != nullptr;
    pixels_ = shown ? pixels : nullptr;
    width_ = shown ? width : 0;
    height_ = shown ? height : 0;
    stride_ = shown ? stride : 0;
}

void memory_dc::fill(const os::ui::rect& r, uint32_t rgb) {
    int32_t x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    int32_t x1 = std::min(width_, r.right()), y1 = std::min(height_, r.bottom());
    if (clipped_) {
        x0 = std::max(x0, clip_.x), y0 = std::max(y0, clip_.y);
        x1 = std::min(x1, clip_.right()), y1 = std::min(y1, clip_.bottom());
    }
    if (x1 <= x0 || y1 <= y0) return;
    pixman_fill(reinterpret_cast<uint32_t*>(pixels_), stride_ / 4, 32, x0, y0, x1 - x0, y1 - y0,
                0xFF000000u | (rgb & 0xFFFFFFu));
}

void memory_dc::stretch_blit(const os::ui::rect& dst, const memory_dc& src, const os::ui::rect& src_rect) {
    if (image_ == nullptr || src.image_ == nullptr) return;
    // The source part, kept inside the source picture.
    const int32_t sx0 = std::clamp(src_rect.x, 0, src.width_), sy0 = std::clamp(src_rect.y, 0, src.height_);
    const int32_t sx1 = std::clamp(src_rect.right(), 0, src.width_);
    const int32_t sy1 = std::clamp(src_rect.bottom(), 0, src.height_);
    if (dst.width <= 0 || dst.height <= 0 || sx1 <= sx0 || sy1 <= sy0) return;
    // A view of just that part, so that filtering at its edges repeats its own edge pixels
    // instead of blending in the pixels around it.
    uint8_t* first = src.pixels_ + ptrdiff_t(sy0) * src.stride_ + ptrdiff_t(sx0) * 4;
    pixman_image_t* part = view(PIXMAN_x8r8g8b8, first, sx1 - sx0, sy1 - sy0, src.stride_);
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

stretch_mode memory_dc::set_stretch_mode(stretch_mode mode) {
    return std::exchange(stretch_, mode);
}

bool memory_dc::set_advanced_mode(bool advanced) {
    return std::exchange(advanced_, advanced);
}

bool memory_dc::set_world_transform(const xform& t) {
    if (!advanced_) return false;
    transform_ = t;
    return true;
}

void memory_dc::set_clip(const os::ui::rect* clip) {
    clipped_ = clip != nullptr;
    if (clip != nullptr) clip_ = *clip;
}

bool memory_dc::bit_blt(int32_t x, int32_t y, int32_t width, int32_t height, const memory_dc& src, int32_t sx,
                        int32_t sy) {
    return draw(x, y, width, height, src, sx, sy, width, height, PIXMAN_OP_SRC, 255, false);
}

bool memory_dc::stretch_blt(int32_t x, int32_t y, int32_t width, int32_t height, const memory_dc& src, int32_t sx,
                            int32_t sy, int32_t swidth, int32_t sheight) {
    return draw(x, y, width, height, src, sx, sy, swidth, sheight, PIXMAN_OP_SRC, 255, false);
}

bool memory_dc::alpha_blend(int32_t x, int32_t y, int32_t width, int32_t height, const memory_dc& src, int32_t sx,
                            int32_t sy, int32_t swidth, int32_t sheight, uint8_t constant_alpha,
                            bool per_pixel_alpha) {
    if (width < 0 || height < 0 || swidth < 0 || sheight < 0) return false;
    return draw(x, y, width, height, src, sx, sy, swidth, sheight, PIXMAN_OP_OVER, constant_alpha,
                per_pixel_alpha);
}

// Every blit maps device pixels back to source pixels through one affine transform:
// device → logical (the world transform's inverse) → source (the rectangles' scale and
// mirroring). pixman samples the source at the image of each destination pixel's centre.
bool memory_dc::draw(int32_t x, int32_t y, int32_t width, int32_t height, const memory_dc& src, int32_t sx,
                     int32_t sy, int32_t swidth, int32_t sheight, int op, uint8_t constant_alpha,
                     bool per_pixel_alpha) {
    if (image_ == nullptr || src.image_ == nullptr) return false;
    const span lx = span_of(x, width), ly = span_of(y, height);
    const span ux = span_of(sx, swidth), uy = span_of(sy, sheight);
    if (lx.length == 0 || ly.length == 0 || ux.length == 0 || uy.length == 0) return true;

    // Logical → source, per axis: u = a × x + b, backwards when one rectangle mirrors.
    const double ax = (lx.mirrored == ux.mirrored ? 1 : -1) * ux.length / lx.length;
    const double bx = (ax > 0 ? ux.start : ux.start + ux.length) - ax * lx.start;
    const double ay = (ly.mirrored == uy.mirrored ? 1 : -1) * uy.length / ly.length;
    const double by = (ay > 0 ? uy.start : uy.start + uy.length) - ay * ly.start;

    // Logical → device. A transform that keeps the axes maps pixels as GDI maps rectangle
    // corners: a mirrored axis lands one pixel further on, so that mirroring about
    // 2x + w − 1 covers the same pixels.
    pixman_f_transform world;
    pixman_f_transform_init_identity(&world);
    if (advanced_) {
        const xform& t = transform_;
        const bool keeps_axes = t.m12 == 0 && t.m21 == 0;
        world.m[0][0] = t.m11, world.m[0][1] = t.m21, world.m[0][2] = t.dx + (keeps_axes && t.m11 < 0 ? 1 : 0);
        world.m[1][0] = t.m12, world.m[1][1] = t.m22, world.m[1][2] = t.dy + (keeps_axes && t.m22 < 0 ? 1 : 0);
    }
    pixman_f_transform device_to_logical;
    if (!pixman_f_transform_invert(&device_to_logical, &world)) return false;

    // The device pixels whose centres the logical rectangle covers.
    double xs[4] = {lx.start, lx.start + lx.length, lx.start, lx.start + lx.length};
    double ys[4] = {ly.start, ly.start, ly.start + ly.length, ly.start + ly.length};
    double min_x = 1e18, max_x = -1e18, min_y = 1e18, max_y = -1e18;
    for (int i = 0; i < 4; ++i) {
        pixman_f_vector v = {{xs[i], ys[i], 1}};
        pixman_f_transform_point(&world, &v);
        min_x = std::min(min_x, v.v[0]), max_x = std::max(max_x, v.v[0]);
        min_y = std::min(min_y, v.v[1]), max_y = std::max(max_y, v.v[1]);
    }
    double left = std::ceil(min_x - 0.5), right = std::ceil(max_x - 0.5);
    double top = std::ceil(min_y - 0.5), bottom = std::ceil(max_y - 0.5);
    left = std::max(left, 0.0), top = std::max(top, 0.0);
    right = std::min(right, double(width_)), bottom = std::min(bottom, double(height_));
    if (clipped_) {
        left = std::max(left, double(clip_.x)), top = std::max(top, double(clip_.y));
        right = std::min(right, double(clip_.right())), bottom = std::min(bottom, double(clip_.bottom()));
    }
    if (right <= left || bottom <= top) return true;

    // The source rectangle, cut to the source picture; sampling at its edges repeats its own
    // edge pixels.
    const int32_t vx0 = std::max(0, int32_t(ux.start)), vy0 = std::max(0, int32_t(uy.start));
    const int32_t vx1 = std::min(src.width_, int32_t(ux.start + ux.length));
    const int32_t vy1 = std::min(src.height_, int32_t(uy.start + uy.length));
    if (vx1 <= vx0 || vy1 <= vy0) return true;

    pixman_f_transform logical_to_view;
    pixman_f_transform_init_identity(&logical_to_view);
    logical_to_view.m[0][0] = ax, logical_to_view.m[0][2] = bx - vx0;
    logical_to_view.m[1][1] = ay, logical_to_view.m[1][2] = by - vy0;
    pixman_f_transform device_to_view;
    pixman_f_transform_multiply(&device_to_view, &logical_to_view, &device_to_logical);
    const double (&m)[3][3] = device_to_view.m;

    // Shrinking without a turn, in HALFTONE: the area average, computed directly (pixman's
    // general convolution would be many times slower).
    if (op == PIXMAN_OP_SRC && stretch_ == stretch_mode::halftone && m[0][1] == 0 && m[1][0] == 0 &&
        (std::abs(m[0][0]) > 1 || std::abs(m[1][1]) > 1)) {
        const int32_t w = int32_t(right - left), h = int32_t(bottom - top);
        const box_taps tx = make_taps(w, int32_t(left), m[0][0], m[0][2], vx1 - vx0);
        const box_taps ty = make_taps(h, int32_t(top), m[1][1], m[1][2], vy1 - vy0);
        box_shrink(src.pixels_ + ptrdiff_t(vy0) * src.stride_ + ptrdiff_t(vx0) * 4, src.stride_, vx1 - vx0, tx, ty,
                   pixels_ + ptrdiff_t(top) * stride_ + ptrdiff_t(left) * 4, stride_, w, h);
        return true;
    }

    const pixman_format_code_t src_format =
        op == PIXMAN_OP_OVER && !per_pixel_alpha ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8;
    uint8_t* first = src.pixels_ + ptrdiff_t(vy0) * src.stride_ + ptrdiff_t(vx0) * 4;
    pixman_image_t* part = view(src_format, first, vx1 - vx0, vy1 - vy0, src.stride_);
    pixman_image_t* target = view(PIXMAN_a8r8g8b8, pixels_, width_, height_, stride_);
    pixman_image_t* mask = nullptr;
    if (op == PIXMAN_OP_OVER && constant_alpha != 255) {
        const pixman_color_t c = {0, 0, 0, uint16_t(constant_alpha * 257)};
        mask = pixman_image_create_solid_fill(&c);
    }
    bool done = part != nullptr && target != nullptr && (mask != nullptr || op != PIXMAN_OP_OVER ||
                                                         constant_alpha == 255);
    int32_t src_x = int32_t(left), src_y = int32_t(top);
    pixman_fixed_t* params = nullptr;
    if (done) {
        pixman_image_set_repeat(part, PIXMAN_REPEAT_PAD);
        const bool plain_shift = m[0][0] == 1 && m[1][1] == 1 && m[0][1] == 0 && m[1][0] == 0 &&
                                 m[0][2] == std::floor(m[0][2]) && m[1][2] == std::floor(m[1][2]);
        if (plain_shift) {
            src_x += int32_t(m[0][2]), src_y += int32_t(m[1][2]);
        } else {
            pixman_transform_t t;
            done = pixman_transform_from_pixman_f_transform(&t, &device_to_view) &&
                   pixman_image_set_transform(part, &t);
            // Source pixels per device pixel along each source axis.
            const double step_x = std::abs(m[0][0]) + std::abs(m[0][1]);
            const double step_y = std::abs(m[1][0]) + std::abs(m[1][1]);
            if (stretch_ == stretch_mode::halftone && (step_x > 1 || step_y > 1)) {
                int n = 0;
                params = pixman_filter_create_separable_convolution(
                    &n, pixman_double_to_fixed(std::max(1.0, step_x)), pixman_double_to_fixed(std::max(1.0, step_y)),
                    PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 4, 4);
                done = done && params != nullptr &&
                       pixman_image_set_filter(part, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
            } else {
                pixman_image_set_filter(part, PIXMAN_FILTER_NEAREST, nullptr, 0);
            }
        }
    }
    if (done)
        pixman_image_composite32(pixman_op_t(op), part, mask, target, src_x, src_y, 0, 0, int32_t(left),
                                 int32_t(top), int32_t(right - left), int32_t(bottom - top));
    free(params);
    if (mask != nullptr) pixman_image_unref(mask);
    if (target != nullptr) pixman_image_unref(target);
    if (part != nullptr) pixman_image_unref(part);
    return done;
}

}  // namespace os::gdi
