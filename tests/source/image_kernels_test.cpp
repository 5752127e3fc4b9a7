// The pixel routines on small pictures whose every byte is known. Sources live in buffers
// of their exact size, so a read past a picture's edge is caught by the sanitizer build;
// destinations are larger and pre-filled, so a write outside the expected area shows.
#include "source/image_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "source/image_row_kernels.h"

namespace Corvane {
namespace image_kernels_test {

using Rows = std::vector<std::vector<uint8_t>>;
// No expected byte may have this value, 238, or a byte that was not written would pass as correct.
constexpr uint8_t kUntouched = 0xEE;

// Rows packed into one buffer of exactly their size (all rows as long as the first).
struct Picture {
    // The stride is the length of the first row, with no padding between rows. Rows of unequal
    // length would shift all that follow.
    explicit Picture(const Rows& rows) : stride(rows.empty() ? 0 : static_cast<int32_t>(rows[0].size())) {
        for (const auto& r : rows)
            bytes.insert(bytes.end(), r.begin(), r.end());
    }
    // An empty picture gives null, as the pointer of an empty vector is unspecified.
    const uint8_t* data() const { return bytes.empty() ? nullptr : bytes.data(); }
    std::vector<uint8_t> bytes;
    int32_t stride;
};

// A destination of `rows` rows of `stride` bytes, all kUntouched.
struct Canvas {
    // Both members are built from the parameter strideBytes and not from each other, so their
    // order of declaration does not matter.
    Canvas(int32_t strideBytes, uint32_t rowCount)
        : bytes(static_cast<size_t>(strideBytes) * rowCount, kUntouched), stride(strideBytes) {}
    // Every expected row at the start of its canvas row; everything else untouched.
    void ExpectHolds(const Rows& expected) const {
        // The loops visit the bytes of the canvas, not those of the expected rows. The expectation
        // must therefore fit the canvas, as anything beyond it would go unchecked. An empty list
        // means that the whole canvas must be untouched.
        for (size_t y = 0; y * stride < bytes.size(); ++y) {
            for (size_t x = 0; x < static_cast<size_t>(stride); ++x) {
                // The row test comes first, so expected[y] is not indexed for canvas rows below
                // the expected ones.
                const bool inside = y < expected.size() && x < expected[y].size();
                const uint8_t want = inside ? expected[y][x] : kUntouched;
                // Fatal only within ExpectHolds: it stops after the first wrong byte of this
                // canvas, and the calling test goes on with its next check.
                ASSERT_EQ(bytes[y * stride + x], want) << "row " << y << " column " << x;
            }
        }
    }
    std::vector<uint8_t> bytes;
    int32_t stride;
};

using PaddedCopy = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, uint32_t,
                            uint32_t);

// Sizes and paddings are passed to the copy unchanged, so their unit is the copy's own. For the
// plain plane the width counts bytes, for the others pixels of the full picture: the chroma case
// of width 4 has two samples a row, the YUY2 case of width 4 has eight bytes.
struct PaddedCase {
    const char* name;
    PaddedCopy copy;
    Rows source;
    uint32_t width, height, padRight, padBottom;
    // Holds the copied part and the margin together; an empty list is the case where nothing may
    // be written.
    Rows expected;
};

// Chroma sizes are halved rounding down, so luma 5 gives 2 samples and the 99s stay out of the
// result, but a size of 1 still gives one sample. Packed 4:2:2 is padded in pairs of pixels: the
// last pair 48 130 64 131 repeats as 64 130 64 131, its second luma used twice so that the edge
// colour continues. A right padding of 3 holds one such pair, 4 bytes, and the third column is
// left alone.
const PaddedCase kPaddedCases[] = {
    {"plane: last column and row repeat",
     CopyPlanePadded,
     {{1, 2, 3}, {4, 5, 6}},
     3,
     2,
     2,
     1,
     {{1, 2, 3, 3, 3}, {4, 5, 6, 6, 6}, {4, 5, 6, 6, 6}}},
    {"plane: no padding is a copy",
     CopyPlanePadded,
     {{1, 2, 3}, {4, 5, 6}},
     3,
     2,
     0,
     0,
     {{1, 2, 3}, {4, 5, 6}}},
    {"plane: row bytes 0 writes nothing", CopyPlanePadded, {{1, 2, 3}}, 0, 1, 2, 2, {}},
    {"plane: height 0 writes nothing", CopyPlanePadded, {{1, 2, 3}}, 3, 0, 2, 2, {}},
    {"chroma: sizes and paddings halved",
     CopyChromaPlanePadded,
     {{10, 11}, {12, 13}},
     4,
     4,
     4,
     2,
     {{10, 11, 11, 11}, {12, 13, 13, 13}, {12, 13, 13, 13}}},
    {"chroma: odd luma sizes lose the last chroma column and row",
     CopyChromaPlanePadded,
     {{10, 11, 99}, {12, 13, 99}},
     5,
     5,
     2,
     2,
     {{10, 11, 11}, {12, 13, 13}, {12, 13, 13}}},
    {"chroma: height 1 copies the one row",
     CopyChromaPlanePadded,
     {{10, 11}},
     4,
     1,
     2,
     2,
     {{10, 11, 11}, {10, 11, 11}}},
    {"chroma: a 1 x 1 picture keeps its one sample",
     CopyChromaPlanePadded,
     {{7}},
     1,
     1,
     2,
     2,
     {{7, 7}, {7, 7}}},
    {"interleaved: the last chroma pair repeats",
     CopyInterleavedChromaPadded,
     {{1, 2, 3, 4}, {5, 6, 7, 8}},
     4,
     4,
     4,
     2,
     {{1, 2, 3, 4, 3, 4, 3, 4}, {5, 6, 7, 8, 7, 8, 7, 8}, {5, 6, 7, 8, 7, 8, 7, 8}}},
    {"interleaved: height 1 copies the one row",
     CopyInterleavedChromaPadded,
     {{1, 2}},
     2,
     1,
     2,
     2,
     {{1, 2, 1, 2}, {1, 2, 1, 2}}},
    {"yuy2: the last pair with both lumas the second",
     CopyPacked422Padded,
     {{16, 128, 32, 129, 48, 130, 64, 131}},
     4,
     1,
     4,
     1,
     {{16, 128, 32, 129, 48, 130, 64, 131, 64, 130, 64, 131, 64, 130, 64, 131},
      {16, 128, 32, 129, 48, 130, 64, 131, 64, 130, 64, 131, 64, 130, 64, 131}}},
    {"yuy2: an odd padding leaves its last column",
     CopyPacked422Padded,
     {{16, 128, 32, 129}},
     2,
     1,
     3,
     0,
     {{16, 128, 32, 129, 32, 128, 32, 129}}},
    {"yuy2: one pixel is no pair, nothing to its right",
     CopyPacked422Padded,
     {{16, 128}},
     1,
     1,
     2,
     1,
     {{16, 128}, {16, 128}}},
    {"uyvy: the last pair with both lumas the second",
     CopyPacked422PaddedAlt,
     {{128, 16, 129, 32, 130, 48, 131, 64}},
     4,
     1,
     2,
     0,
     {{128, 16, 129, 32, 130, 48, 131, 64, 130, 64, 131, 64}}},
};

TEST(padded_copies, repeat_the_edge_into_the_margin) {
    for (const auto& c : kPaddedCases) {
        SCOPED_TRACE(c.name);
        const Picture src(c.source);
        // The widest expected row takes all 16 bytes, and no case expects more than three rows, so
        // the fourth shows a bottom margin that runs one row too far.
        Canvas dst(16, 4);
        c.copy(src.data(), src.stride, dst.bytes.data(), dst.stride, c.width, c.height, c.padRight,
               c.padBottom);
        dst.ExpectHolds(c.expected);
    }
}

// Checks how the whole-picture calls hand sizes to their planes: the padding is given once, in
// luma pixels, and has to be halved for chroma.
TEST(padded_copies, whole_pictures_pad_every_plane) {
    // I420 4 x 2, padded by 2 x 2: chroma planes 2 x 1, padded by 1 x 1.
    const Picture y(Rows{{1, 2, 3, 4}, {5, 6, 7, 8}}), u(Rows{{20, 21}}), v(Rows{{30, 31}});
    // Each canvas is wider and one row taller than its result, 8 x 5 for 6 x 4 luma and 8 x 3 for
    // 3 x 2 chroma, so an overrun lands in bytes that are checked.
    Canvas dy(8, 5), du(8, 3), dv(8, 3);
    CopyI420Padded(y.data(), y.stride, u.data(), u.stride, v.data(), v.stride, dy.bytes.data(), dy.stride,
                   du.bytes.data(), du.stride, dv.bytes.data(), dv.stride, 4, 2, 2, 2);
    // The bottom margin repeats the last row after it was widened, so the corner holds 8, the last
    // sample of the picture.
    dy.ExpectHolds({{1, 2, 3, 4, 4, 4}, {5, 6, 7, 8, 8, 8}, {5, 6, 7, 8, 8, 8}, {5, 6, 7, 8, 8, 8}});
    du.ExpectHolds({{20, 21, 21}, {20, 21, 21}});
    dv.ExpectHolds({{30, 31, 31}, {30, 31, 31}});

    const Picture uv(Rows{{20, 30, 21, 31}});
    // Two luma columns of padding are one chroma pair, so the interleaved plane grows by 2 bytes,
    // from 4 to 6, and its last pair 21, 31 is repeated as a unit.
    Canvas ny(8, 5), nuv(8, 3);
    CopyNV12Padded(y.data(), y.stride, uv.data(), uv.stride, ny.bytes.data(), ny.stride, nuv.bytes.data(),
                   nuv.stride, 4, 2, 2, 2);
    ny.ExpectHolds({{1, 2, 3, 4, 4, 4}, {5, 6, 7, 8, 8, 8}, {5, 6, 7, 8, 8, 8}, {5, 6, 7, 8, 8, 8}});
    nuv.ExpectHolds({{20, 30, 21, 31, 21, 31}, {20, 30, 21, 31, 21, 31}});
}

TEST(plane_copies, copy_only_the_samples_the_format_has) {
    // 3 x 3 I420: 3 x 3 luma, 1 x 1 per chroma plane.
    const Picture y(Rows{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}), u(Rows{{20}}), v(Rows{{30}});
    // The luma canvas has one spare column and row beyond 3 x 3, and the chroma canvases have room
    // for the second sample that rounding up would write.
    Canvas dy(4, 4), du(4, 2), dv(4, 2);
    // 3 / 2 is 1, so one chroma sample is copied. Rounding up would also read past u and v, which
    // hold one byte each.
    CopyI420(y.data(), y.stride, u.data(), u.stride, v.data(), v.stride, dy.bytes.data(), dy.stride,
             du.bytes.data(), du.stride, dv.bytes.data(), dv.stride, 3, 3);
    dy.ExpectHolds({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    du.ExpectHolds({{20}});
    dv.ExpectHolds({{30}});

    // NV12 3 x 3: the interleaved plane is 3 bytes by 1 row.
    const Picture uv(Rows{{20, 30, 21}});
    Canvas ny(4, 4), nuv(4, 2);
    // A row of the interleaved plane has as many bytes as a luma row, here 3, so the last pair is
    // cut after its first byte. Only the row count is halved, 3 / 2 = 1.
    CopyNV12(y.data(), y.stride, uv.data(), uv.stride, ny.bytes.data(), ny.stride, nuv.bytes.data(),
             nuv.stride, 3, 3);
    ny.ExpectHolds({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    nuv.ExpectHolds({{20, 30, 21}});

    // Packed 4:2:2, two pixels a row.
    const Picture p(Rows{{1, 2, 3, 4}, {5, 6, 7, 8}});
    Canvas dp(6, 3);
    // The width counts pixels of two bytes, so 2 means 4 bytes a row; the last two bytes of each
    // 6-byte canvas row must stay.
    CopyPackedRows16(p.data(), p.stride, dp.bytes.data(), dp.stride, 2, 2);
    dp.ExpectHolds({{1, 2, 3, 4}, {5, 6, 7, 8}});
}

TEST(plane_copies, negative_strides_walk_bottom_up) {
    // Three rows of 2 bytes, so the copy below has to read from offsets 4, 2 and 0. The stride is
    // a signed type, which lets it be negated.
    const Picture src(Rows{{1, 2}, {3, 4}, {5, 6}});
    Canvas dst(2, 3);
    // Start at the last source row and step upwards: the copy is flipped.
    CopyPlaneRows(src.data() + 2 * src.stride, -src.stride, dst.bytes.data(), dst.stride, 2, 3);
    dst.ExpectHolds({{5, 6}, {3, 4}, {1, 2}});
}

using PixelRows = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t);

// One conversion with its bytes before and after. The height is not stored, as the test takes it
// from the number of source rows.
struct PixelCase {
    const char* name;
    PixelRows convert;
    Rows source;
    // Pixels per row, which may be fewer than the source row holds. The two row-copy cases use 1
    // of 2 pixels, so the stride has to be honoured and the second pixel left out.
    uint32_t count;
    Rows expected;
};

// Colours are multiplied with truncation and byte 3 is kept: 200 at alpha 128 gives 200 * 128 >> 8
// = 100. The way back gives 100 * 255 / 128 = 199, so a round trip may lose a level. At alpha 0
// there is nothing to divide by, and 7, 8, 9 become 0.
const PixelCase kPixelCases[] = {
    {"24 to 32: byte 3 is 0", Copy24To32, {{1, 2, 3, 4, 5, 6}}, 2, {{1, 2, 3, 0, 4, 5, 6, 0}}},
    {"24 to 32, red and blue exchanged",
     Copy24To32SwapRB,
     {{1, 2, 3, 4, 5, 6}},
     2,
     {{3, 2, 1, 0, 6, 5, 4, 0}}},
    {"32 to 24: byte 3 dropped", Copy32To24, {{1, 2, 3, 9, 4, 5, 6, 9}}, 2, {{1, 2, 3, 4, 5, 6}}},
    {"32 to 24, red and blue exchanged",
     Copy32To24SwapRB,
     {{1, 2, 3, 9, 4, 5, 6, 9}},
     2,
     {{3, 2, 1, 6, 5, 4}}},
    {"swap 24", SwapRB24, {{1, 2, 3, 4, 5, 6}}, 2, {{3, 2, 1, 6, 5, 4}}},
    {"swap 32 keeps byte 3", SwapRB32, {{1, 2, 3, 9}}, 1, {{3, 2, 1, 9}}},
    {"rows of 32",
     CopyRows32,
     {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}},
     1,
     {{1, 2, 3, 4}, {9, 10, 11, 12}}},
    {"rows of 24", CopyRows24, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, 1, {{1, 2, 3}, {7, 8, 9}}},
    // (x * a) >> 8: an opaque 255 gives 254.
    {"premultiply",
     PremultiplyAlpha32,
     {{255, 128, 0, 255, 200, 100, 2, 128}},
     2,
     {{254, 127, 0, 255, 100, 50, 1, 128}}},
    // (x * 255) / a, 0 where a is 0.
    {"unpremultiply",
     UnpremultiplyAlpha32,
     {{100, 50, 1, 128, 7, 8, 9, 0}},
     2,
     {{199, 99, 1, 128, 0, 0, 0, 0}}},
};

TEST(pixel_conversions, keep_or_exchange_bytes_as_named) {
    for (const auto& c : kPixelCases) {
        SCOPED_TRACE(c.name);
        const Picture src(c.source);
        // The longest expected row is 8 bytes and no case has more than two rows, which leaves 4
        // bytes beside them and a row below them to show overruns.
        Canvas dst(12, 3);
        c.convert(src.data(), src.stride, dst.bytes.data(), dst.stride, c.count,
                  static_cast<uint32_t>(c.source.size()));
        dst.ExpectHolds(c.expected);
    }
}

TEST(pixel_conversions, fills) {
    Canvas rgba(12, 2);
    // Two pixels by one row, then the four bytes in the order they lie in memory. The second
    // canvas row and the last 4 bytes of the first must stay.
    FillRows32(rgba.bytes.data(), rgba.stride, 2, 1, 1, 2, 3, 4);
    rgba.ExpectHolds({{1, 2, 3, 4, 1, 2, 3, 4}});

    // Black is luma 0, not 16; a 3 x 3 picture has 1 x 1 chroma.
    Canvas y(4, 4), u(4, 2), v(4, 2);
    // A chroma value of 128 means no colour, whereas zeroing all three planes would give a strong
    // green.
    FillI420Black(y.bytes.data(), y.stride, u.bytes.data(), u.stride, v.bytes.data(), v.stride, 3, 3);
    y.ExpectHolds({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    u.ExpectHolds({{128}});
    v.ExpectHolds({{128}});
}

TEST(pixel_conversions, rgba_rect_strides_count_pixels) {
    // Two rows of a 3-pixel-wide picture, columns 1 and 2, to column 0 of a 2-pixel-wide one.
    Rows rows(2, std::vector<uint8_t>(12));
    for (size_t y = 0; y < 2; ++y)
        for (size_t x = 0; x < 12; ++x)
            rows[y][x] = static_cast<uint8_t>(y * 12 + x);
    const Picture src(rows);
    Canvas dst(8, 3);
    // The strides are 3 and 2 pixels, that is 12 and 8 bytes. The first pixel is read at 1 * 4 = 4
    // and the next row's at 12 + 4 = 16, the numbers with which the expected rows begin.
    CopyRgbaRect(src.data(), 3, 1, dst.bytes.data(), 2, 0, 2, 2);
    dst.ExpectHolds({{4, 5, 6, 7, 8, 9, 10, 11}, {16, 17, 18, 19, 20, 21, 22, 23}});
}

TEST(blending, alpha_0_keeps_and_alpha_255_scales) {
    // One source row: opaque white, transparent white, opaque (10, 20, 30), half (200, 100, 0).
    const std::vector<uint8_t> src = {255, 255, 255, 255, 255, 255, 255, 0,
                                      10,  20,  30,  255, 200, 100, 0,   128};
    // 24-bit destination 4 pixels wide: rows of 12 bytes.
    std::vector<uint8_t> dst24(24, 90);
    // Blends at position (0, 1) of a 4 x 2 destination, so the first 12 bytes must keep their 90.
    // For the half-transparent pixel, 200 * 128 >> 8 = 100 and the destination adds 90 * 127 >> 8
    // = 44. An opaque 255 gives 254. Alpha 0 must leave the pixel alone: the same arithmetic would
    // turn 90 into 90 * 255 >> 8 = 89.
    BlendRgbaOverRgb24(src.data(), 4, 1, 0, 0, 4, 1, dst24.data(), 4, 2, 0, 1);
    const std::vector<uint8_t> row24 = {254, 254, 254, 90, 90, 90, 9, 19, 29, 100 + 44, 50 + 44, 0 + 44};
    // Split in two so that a blend landing on the wrong row is told apart from wrong arithmetic.
    EXPECT_EQ(std::vector<uint8_t>(dst24.begin(), dst24.begin() + 12), std::vector<uint8_t>(12, 90));
    EXPECT_EQ(std::vector<uint8_t>(dst24.begin() + 12, dst24.end()), row24);

    // 32-bit destination: the same colours, byte 3 never written.
    std::vector<uint8_t> dst32(16, 90);
    // One row at the origin this time. Every fourth byte stays 90, so the destination keeps its
    // own alpha whatever the source's is.
    BlendRgbaOverRgba(src.data(), 4, 1, 0, 0, 4, 1, dst32.data(), 4, 1, 0, 0);
    const std::vector<uint8_t> row32 = {254, 254, 254, 90, 90, 90, 90, 90, 9, 19, 29, 90, 144, 94, 44, 90};
    EXPECT_EQ(dst32, row32);
}

TEST(blending, rgb24_destination_rows_are_bitmap_rows) {
    // Widths 3, 4, 5 have rows of 12, 12, 16 bytes: the pixel blended at (0, 1) lands there.
    const std::vector<uint8_t> src = {50, 60, 70, 255};
    // Each row of 3 * width bytes is rounded up to a multiple of 4: 9 to 12, 12 stays, 15 to 16.
    // Width 4 is the case in which a missing rounding would go unnoticed.
    for (const auto& [width, stride] : {std::pair{3u, 12u}, {4u, 12u}, {5u, 16u}}) {
        SCOPED_TRACE(width);
        std::vector<uint8_t> dst(2 * stride, 0);
        // The call gets the width and not the stride, so where row 1 begins shows how the stride
        // was worked out. Without rounding, width 3 would place the pixel at byte 9 and not at 12.
        BlendRgbaOverRgb24(src.data(), 1, 1, 0, 0, 1, 1, dst.data(), width, 2, 0, 1);
        std::vector<uint8_t> want(2 * stride, 0);
        // 50 * 255 >> 8 = 49, and likewise 59 and 69; the destination is 0 and adds nothing.
        want[stride] = 49, want[stride + 1] = 59, want[stride + 2] = 69;
        EXPECT_EQ(dst, want);
    }
}

// A 3 x 2 picture of 32-bit pixels whose first byte numbers it: 1 2 3 / 4 5 6.
Rows Numbered32(uint32_t width, uint32_t height, size_t pixel) {
    // Byte k of pixel n is n * 10 + k, so pixel 6 is 60, 61, 62, 63 in 32 bits. The parameter
    // pixel is the size in bytes. The values fit a byte for pictures of up to 25 pixels.
    Rows rows(height, std::vector<uint8_t>(width * pixel));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (size_t k = 0; k < pixel; ++k)
                rows[y][x * pixel + k] = static_cast<uint8_t>((y * width + x + 1) * 10 + k);
    return rows;
}
// The first byte of every pixel of a canvas row.
std::vector<int> FirstBytes(const Canvas& c, uint32_t row, uint32_t count, size_t pixel) {
    // Dividing by 10 gives back the number set by Numbered32. A pixel that was not written shows
    // up as 23, from 238, which is not a number in the 3 x 2 picture.
    std::vector<int> out;
    for (uint32_t x = 0; x < count; ++x)
        out.push_back(c.bytes[row * c.stride + x * pixel] / 10);
    return out;
}

TEST(rotation, quarter_turns_clockwise) {
    // Width and height are those of the result, so they are exchanged for 90 and 270 degrees.
    struct Turn {
        int32_t angle;
        uint32_t width, height;
        std::vector<std::vector<int>> rows;
    };
    // At 90 degrees the left column read upwards, 4 then 1, becomes the top row; at 270 the right
    // column read downwards, 3 then 6, does.
    const Turn kTurns[] = {
        {0, 3, 2, {{1, 2, 3}, {4, 5, 6}}},
        {90, 2, 3, {{4, 1}, {5, 2}, {6, 3}}},
        {180, 3, 2, {{6, 5, 4}, {3, 2, 1}}},
        {270, 2, 3, {{3, 6}, {2, 5}, {1, 4}}},
    };
    for (size_t pixel : {3u, 4u}) {
        const Picture src(Numbered32(3, 2, pixel));
        for (const auto& t : kTurns) {
            SCOPED_TRACE(testing::Message() << pixel * 8 << "-bit, " << t.angle);
            // Room for the widest result, 3 pixels of 4 bytes, and for the tallest, 3 rows.
            Canvas dst(16, 4);
            // Both functions have the same signature, so a single table serves the 24-bit and the
            // 32-bit routine.
            const auto rotate = pixel == 4 ? RotateCopy32 : RotateCopy24;
            rotate(t.angle, src.data(), src.stride, 3, 2, dst.bytes.data(), dst.stride, t.width, t.height);
            for (uint32_t y = 0; y < t.height; ++y)
                EXPECT_EQ(FirstBytes(dst, y, t.width, pixel), t.rows[y]);
            // Whole pixels move: the other bytes follow the first.
            EXPECT_EQ(dst.bytes[pixel - 1], dst.bytes[0] + pixel - 1);
        }
        // Only 0, 90, 180 and 270 are accepted. Even -90 and 360, which amount to valid turns, are
        // not reduced to them, and the destination stays untouched.
        for (int32_t angle : {45, -90, 360}) {
            Canvas dst(16, 4);
            (pixel == 4 ? RotateCopy32 : RotateCopy24)(angle, src.data(), src.stride, 3, 2, dst.bytes.data(),
                                                       dst.stride, 3, 2);
            dst.ExpectHolds({});
        }
    }
}

TEST(scaling, copies_enlarges_and_stays_inside_the_source) {
    const Picture two(Rows{{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}});
    Canvas same(8, 3);
    // With equal sizes each output pixel falls exactly on a source pixel, so the result must be
    // identical and not merely close.
    ScaleBilinear32(two.data(), two.stride, 2, 2, same.bytes.data(), same.stride, 2, 2);
    same.ExpectHolds({{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}});

    // One pixel to 4 x 4: sixteen copies, alpha included.
    const Picture one(Rows{{10, 20, 30, 40}});
    Canvas sixteen(16, 5);
    // All positions have to be held to the only pixel: its buffer is 4 bytes long, so fetching a
    // right or lower neighbour would read past it.
    ScaleBilinear32(one.data(), one.stride, 1, 1, sixteen.bytes.data(), sixteen.stride, 4, 4);
    const std::vector<uint8_t> row = {10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40};
    sixteen.ExpectHolds({row, row, row, row});

    // 2 x 1 to 4 x 1, 24-bit: the first column takes the first source pixel alone, the last
    // the last one; between them 3/4 and 1/4 weights, truncated.
    const Picture pair(Rows{{0, 100, 255, 200, 0, 1}});
    Canvas wide(12, 2);
    // Pixel centres map to source positions -0.25, 0.25, 0.75 and 1.25, and the outer two are held
    // to 0 and 1. The second pixel's third byte is 255 * 3/4 + 1 * 1/4 = 191.5, cut to 191.
    ScaleBilinear24(pair.data(), pair.stride, 2, 1, wide.bytes.data(), wide.stride, 4, 1);
    wide.ExpectHolds({{0, 100, 255, 50, 75, 191, 150, 25, 64, 200, 0, 1}});

    // Nothing to scale from or to.
    Canvas none(8, 2);
    // The pointers are usable and only a size is zero, once in the source width and once in the
    // destination height, so the sizes alone must stop the work.
    ScaleBilinear32(two.data(), two.stride, 0, 2, none.bytes.data(), none.stride, 2, 2);
    ScaleBilinear32(two.data(), two.stride, 2, 2, none.bytes.data(), none.stride, 2, 0);
    none.ExpectHolds({});
}

// ---- SIMD row kernels beside the plain ones -------------------------------------------------

TEST(image_row_kernels, every_level_gives_the_plain_bytes) {
    // Level 0 selects the plain kernels, the reference for all comparisons below; what they
    // compute is not judged here.
    const ImageRowKernels plain = SelectImageRowKernels(0);
    // Each level includes the flags of the ones before it, since the instruction sets build on
    // each other.
    const uint32_t levels[] = {ns_util::krv_cpu::sse2, ns_util::krv_cpu::sse2 | ns_util::krv_cpu::ssse3,
                               ns_util::krv_cpu::sse2 | ns_util::krv_cpu::ssse3 | ns_util::krv_cpu::sse41};
    // Seeded once for the whole test, so the levels work on different bytes but each run repeats
    // the same ones.
    std::mt19937 gen(7);
    for (uint32_t level : levels) {
        // All the bits of the level have to be present; a test for non-zero would accept a
        // processor with only some of them and run instructions it lacks.
        if ((ns_util::g_krvCpuFlags & level) != level) {
            // Skipping leaves the whole test, not just this turn. As the levels ascend, the later
            // ones would need the missing flag as well, and the lower ones have already been
            // compared.
            GTEST_SKIP() << "this processor lacks level " << level;
        }
        SCOPED_TRACE(level);
        const ImageRowKernels simd = SelectImageRowKernels(level);
        // 0 must write nothing, 15, 16 and 17 lie around a block of 16, and 33 and 301 leave
        // remainders after several blocks.
        for (uint32_t count : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 301u}) {
            SCOPED_TRACE(count);
            // One pixel more than count, because the columns below may refer to the pixel at index
            // count.
            std::vector<uint8_t> top(count * 4 + 4), bottom(count * 4 + 4);
            for (auto& b : top)
                b = static_cast<uint8_t>(gen());
            for (auto& b : bottom)
                b = count % 2 ? 255 : static_cast<uint8_t>(gen());  // extremes too
            // The extra byte is part of the comparison, so a vector store reaching just past the
            // last pixel can show. Three bytes per pixel is the size of the narrowed output.
            std::vector<uint8_t> a(count * 3 + 1, 0), b(count * 3 + 1, 0);
            plain.copy32To24(top.data(), a.data(), count);
            simd.copy32To24(top.data(), b.data(), count);
            EXPECT_EQ(a, b);
            plain.copy32To24SwapRB(top.data(), a.data(), count);
            simd.copy32To24SwapRB(top.data(), b.data(), count);
            EXPECT_EQ(a, b);

            std::vector<BilinearColumn> columns(count);
            for (uint32_t j = 0; j < count; ++j) {
                // x0 runs from 0 to count and x1 is the next pixel, held to count, the last one in
                // the buffers. The columns come in random order, so a kernel may not rely on
                // ascending offsets.
                const uint32_t x0 = static_cast<uint32_t>(gen() % (count + 1));
                const uint32_t x1 = x0 + 1 <= count ? x0 + 1 : x0;
                // The offsets are in bytes, hence the 4, and the weight lies between 0 and 2047.
                // The first two columns fix the weight at its limits, where rounding or overflow
                // in narrow lanes would show first.
                columns[j] = {x0 * 4, x1 * 4,
                              j == 0   ? 0u
                              : j == 1 ? 2047u
                                       : static_cast<uint32_t>(gen() % 2048)};
            }
            // The vertical weight has the same range and is likewise tried at both limits and once
            // in between.
            for (uint32_t fy : {0u, 2047u, static_cast<uint32_t>(gen() % 2048)}) {
                std::vector<uint8_t> p(count * 4 + 1, 0), q(count * 4 + 1, 0);
                plain.bilinear32(top.data(), bottom.data(), fy, columns.data(), count, p.data());
                simd.bilinear32(top.data(), bottom.data(), fy, columns.data(), count, q.data());
                EXPECT_EQ(p, q) << "fy " << fy;
            }
        }

        // Tiles of the quarter turns and the half turn of a 9 x 7 picture, odd sizes included.
        const int32_t stride = 9 * 4 + 4;
        // Seven rows of 40 bytes, of which 36 are pixels; the 4 spare bytes make the stride differ
        // from the row length.
        std::vector<uint8_t> src(static_cast<size_t>(stride) * 7);
        for (auto& b : src)
            b = static_cast<uint8_t>(gen());
        // Offset 6 * 40 + 8 * 4 = 272, where the half turn starts.
        const uint8_t* last = src.data() + 6 * stride + 8 * 4;  // last pixel of the last row
        // Output pixel (r, c) is read at origin + r * rowStep + c * columnStep. For 90 degrees the
        // origin is the bottom left pixel, a step along the output row goes up one source row, and
        // the next output row begins one pixel further right. The last tile swaps rows and columns
        // without mirroring and covers only part of the picture, from its second column.
        const struct {
            const uint8_t* origin;
            ptrdiff_t rowStep, columnStep;
            uint32_t rows, count;
        } kTiles[] = {{src.data() + 6 * stride, 4, -stride, 9, 7},  // 90
                      {src.data() + 8 * 4, -4, stride, 9, 7},       // 270
                      {last, -stride, -4, 7, 9},                    // 180
                      {src.data() + 4, 4, stride, 5, 6}};
        for (const auto& t : kTiles) {
            // The output stride is 9 pixels for every tile, so rows of 7 or 6 pixels leave 2 or 3
            // at their end. These are zero in both buffers and compared too, which shows a kernel
            // that writes whole blocks past count.
            std::vector<uint8_t> p(t.rows * 9 * 4, 0), q(p.size(), 0);
            plain.gather32(t.origin, t.rowStep, t.columnStep, p.data(), 9 * 4, t.rows, t.count);
            simd.gather32(t.origin, t.rowStep, t.columnStep, q.data(), 9 * 4, t.rows, t.count);
            EXPECT_EQ(p, q) << "steps " << t.rowStep << ", " << t.columnStep;
        }
    }
}

}  // namespace
}  // namespace Corvane
