// Bitmaps read as 32-bit rows from the top whatever their depth and row order, DIB sections
// made from pixels (with an icon drawn on them), and the version tests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "source/bitmap_helpers.h"

namespace bitmap_helpers_test {

using namespace Corvane;
using os::gdi::bitmap;

// Fills pixel (x, y) of a picture, counted from the top, with blue x, green y, red 0x80 and
// (at 32 bits) alpha 0x40 + x.
void Paint(bitmap& b) {
    // 3 or 4 bytes; a 24-bit picture has no alpha byte to write.
    const int bytes = b.bits_per_pixel() / 8;
    for (int y = 0; y < b.rows(); ++y) {
        for (int x = 0; x < b.width(); ++x) {
            // row(y) already takes the row order into account, so one loop paints bottom-up and
            // top-down pictures alike.
            uint8_t* p = b.row(y) + x * bytes;
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = 0x80;
            if (bytes == 4) p[3] = static_cast<uint8_t>(0x40 + x);
        }
    }
}

TEST(bitmap_helpers, bitmaps_read_top_down_with_alpha_only_from_32_bit_sections) {
    struct read_case {
        const char* name;
        std::unique_ptr<bitmap> picture;
        // When false, the alpha must read as 255, whatever Paint stored there.
        bool keeps_alpha;
    };
    // The sign of the height picks the row order: 2 is bottom-up, -2 top-down. Three 24-bit pixels
    // take 9 bytes but a DIB row is padded to 12, so these sections also show that the padding is
    // skipped.
    read_case cases[] = {
        {"24-bit bottom-up section", bitmap::create_dib_section(3, 2, 24), false},
        {"24-bit top-down section", bitmap::create_dib_section(3, -2, 24), false},
        {"32-bit bottom-up section", bitmap::create_dib_section(3, 2, 32), true},
        {"32-bit top-down section", bitmap::create_dib_section(3, -2, 32), true},
        {"device bitmap", bitmap::create_device(3, 2), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.picture, nullptr);
        Paint(*c.picture);
        int32_t w = 0, h = 0;
        ASSERT_TRUE(GetBitmapSize(c.picture.get(), &w, &h));
        EXPECT_EQ(w, 3);
        EXPECT_EQ(h, 2);
        const RgbaBuffer rgba = BitmapToRgba(c.picture.get());
        ASSERT_NE(rgba, nullptr);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                // The result is packed with no row padding: pixel (2, 1) starts at byte (1 * 3 +
                // 2) * 4 = 20.
                const uint8_t* p = &rgba[(y * 3 + x) * 4];
                EXPECT_EQ(p[0], x);
                EXPECT_EQ(p[1], y) << "rows come from the top";
                EXPECT_EQ(p[2], 0x80);
                EXPECT_EQ(p[3], c.keeps_alpha ? 0x40 + x : 255);
            }
        }
    }
    int32_t w = 0, h = 0;
    EXPECT_FALSE(GetBitmapSize(nullptr, &w, &h));
    EXPECT_EQ(BitmapToRgba(nullptr), nullptr);
}

TEST(bitmap_helpers, a_dib_from_pixels_is_bottom_up_and_reads_back_the_same) {
    // Two rows of two pixels, 12 bytes apart (4 bytes of padding).
    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0,
                                         9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0};
    // The stride of 12 is wider than the 8 bytes of pixels in a row. Reading the rows as if packed
    // would take the padding zeros for the second row's first pixel.
    const auto dib = CreateDibFromPixels(pixels.data(), 2, 2, 12);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dib->height(), 2) << "bottom-up";
    EXPECT_EQ(dib->bits()[0], 9) << "the last source row first in memory";
    const RgbaBuffer back = BitmapToRgba(dib.get());
    const std::vector<uint8_t> packed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Reading back turns the rows over again, so the bytes match the source order with the padding
    // gone.
    EXPECT_EQ(std::memcmp(back.get(), packed.data(), packed.size()), 0);
    // Packed input must give the same section as the padded one: 9 to 16 first in memory, then 1
    // to 8.
    const auto again = CreateDibFromPackedPixels(2, packed.data(), 2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::memcmp(again->bits(), dib->bits(), 16), 0);

    // Null pixels, a zero width and a negative height are refused with a null result; a top-down
    // source cannot be asked for by sign here.
    EXPECT_EQ(CreateDibFromPixels(nullptr, 2, 2, 8), nullptr);
    EXPECT_EQ(CreateDibFromPixels(pixels.data(), 0, 2, 8), nullptr);
    EXPECT_EQ(CreateDibFromPixels(pixels.data(), 2, -2, 8), nullptr);
}

// An icon drawn on a 2 × 2 grey picture (0x404040, alpha 0x11). The masks have one row
// of 2 bytes (mask bits padded to 16 bits) per icon row.
TEST(bitmap_helpers, an_icon_is_drawn_by_its_masks_or_blended_by_its_alpha) {
    struct icon_case {
        const char* name;
        int32_t w, h;
        uint8_t planes, bpp;
        std::vector<uint8_t> and_mask, xor_mask;
        // Position of the icon's top left corner in the picture, then the size to draw it at; 0 by
        // 0 keeps the icon's own size.
        int32_t x, y, drawn_w, drawn_h;
        // The bytes lie in memory as blue, green, red, alpha, which a little-endian 32-bit read
        // turns into this form.
        uint32_t expected[4];  // 0xAARRGGBB of the four pixels, top row first
    };
    // In the first case the AND byte 0x40 is 01 in its top two bits: the left pixel takes the
    // colour 10 20 30 (blue first), the right one becomes 0x40 ^ 0xFF = 0xBF. In the monochrome
    // case 0x80 is 10, so white then black, on the lower row because y is 1. In the clipped case
    // the 2 x 2 icon starts at (1, 1), so just its top left pixel lands in the picture.
    const icon_case cases[] = {
        {"clear AND bit: the colour; set AND bit: XOR",
         2, 1, 1, 32, {0x40, 0}, {0x10, 0x20, 0x30, 0, 0xFF, 0xFF, 0xFF, 0},
         0, 0, 0, 0, {0x11302010, 0x11BFBFBF, 0x11404040, 0x11404040}},
        {"monochrome: set bits are white, clear ones black",
         2, 1, 1, 1, {0x00, 0}, {0x80, 0},
         0, 1, 0, 0, {0x11404040, 0x11404040, 0x11FFFFFF, 0x11000000}},
        {"alpha blends and ignores the AND mask",
         1, 1, 1, 32, {0x80, 0}, {0xC0, 0xC0, 0xC0, 0x80},
         1, 0, 0, 0, {0x11404040, 0x11808080, 0x11404040, 0x11404040}},
        {"scaled to the drawn size",
         1, 1, 1, 24, {0x00, 0}, {0x01, 0x02, 0x03},
         0, 0, 2, 2, {0x11030201, 0x11030201, 0x11030201, 0x11030201}},
        {"clipped at the edges",
         2, 2, 1, 24, {0x00, 0, 0x00, 0}, std::vector<uint8_t>(12, 9),
         1, 1, 0, 0, {0x11404040, 0x11404040, 0x11404040, 0x11090909}},
        {"two planes: no icon, the picture as it was",
         1, 1, 2, 32, {0x00, 0}, {0xFF, 0xFF, 0xFF, 0},
         0, 0, 0, 0, {0x11404040, 0x11404040, 0x11404040, 0x11404040}},
    };
    const std::vector<uint8_t> grey(16, 0x40);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels = grey;
        // Alpha is the fourth byte of a pixel. The expected values all keep 0x11, so drawing an
        // icon must leave the picture's alpha alone.
        for (int i = 3; i < 16; i += 4)
            pixels[i] = 0x11;
        const auto dib = CreateDibWithIcon(pixels.data(), 2, 2, 8, nullptr, c.w, c.h, c.planes, c.bpp,
                                           c.and_mask.data(), c.xor_mask.data(), c.x, c.y, c.drawn_w, c.drawn_h);
        // A bitmap comes back even for an icon that can't be drawn, as in the two-plane case.
        ASSERT_NE(dib, nullptr);
        const RgbaBuffer out = BitmapToRgba(dib.get());
        for (int i = 0; i < 4; ++i) {
            uint32_t got;
            std::memcpy(&got, &out[i * 4], 4);
            EXPECT_EQ(got, c.expected[i]) << "pixel " << i;
        }
    }
}

// The version a test table's entry reports.
OsVersionInfo g_reported{};
// Zero means success, as with the system's RtlGetVersion; anything else makes the entry fail.
int32_t g_entry_result = 0;
// Stands in for the system entry. It is a plain function pointer with no context argument, so its
// answers come from the two globals. It fills in the version even when it returns a failure.
int32_t ReportVersion(OsVersionInfo* info) {
    info->dwMajorVersion = g_reported.dwMajorVersion;
    info->dwMinorVersion = g_reported.dwMinorVersion;
    return g_entry_result;
}

TEST(os_version, the_true_version_decides_where_it_is_known) {
    struct version_case {
        uint32_t major, minor;
        bool vista, eight, ten;
    };
    // The major number is compared before the minor: 7.0 counts as 8 or greater though its minor
    // is below the 2 of 6.2, and 10.0 passes all three tests.
    const version_case cases[] = {
        {5, 1, false, false, false}, {6, 0, true, false, false}, {6, 1, true, false, false},
        {6, 2, true, true, false},   {6, 3, true, true, false},  {7, 0, true, true, false},
        {10, 0, true, true, true},
    };
    const OsApiTable table{.conditionVariables = true, .RtlGetVersion = &ReportVersion};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        g_reported.dwMajorVersion = c.major;
        g_reported.dwMinorVersion = c.minor;
        EXPECT_EQ(IsWindowsVistaOrGreater(table), c.vista);
        EXPECT_EQ(IsWindows8OrGreater(table), c.eight);
        EXPECT_EQ(IsWindows10OrGreater(table), c.ten);
    }
    // Without the entry, or when it fails, the compatibility version (10.0 here) answers.
    g_entry_result = 1;
    OsVersionInfo info{};
    // The numbers were filled in, but the entry's failing result must still be passed on.
    EXPECT_FALSE(GetOsVersion(&info, table));
    EXPECT_TRUE(IsWindows8OrGreater(table));
    // The global outlives this test, so the success value is put back.
    g_entry_result = 0;
    EXPECT_TRUE(IsWindows10OrGreater(OsApiTable{}));
    EXPECT_TRUE(VerifyWindowsVistaOrGreater());
    EXPECT_TRUE(VerifyWindows8OrGreater());
    // The process's own table reports the system's version.
    ASSERT_TRUE(GetOsVersion(&info));
    // Holds on Windows 10 and 11, which both report 10.0; on an older system this test fails.
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
}

TEST(bitmap_helpers, a_mask_bitmap_keeps_every_pixel_of_its_rows) {
    // Cursor mask rows as frames carry them: (width + 31) / 32 x 4 bytes apart.
    std::vector<uint8_t> rows(3 * 8);
    // Gives the 24 bytes the distinct values 0x80 to 0x97, so a byte copied from the wrong place
    // shows up.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(0x80 | i);
    const struct {
        int32_t width, height, stride;
        // The bytes that hold the row's bits, (width + 7) / 8: 33 pixels need 5, where rounding
        // down would lose the last pixel.
        int32_t rowBytes;  // 0: refused
    } cases[] = {{33, 3, 8, 5}, {8, 3, 8, 1}, {1, 2, 8, 1}, {64, 3, 8, 8},
                 {0, 3, 8, 0},  {33, 0, 8, 0}, {33, 3, 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " stride " << c.stride);
        // Refused are a zero width, a zero height and a stride shorter than the row: 33 pixels
        // need 5 bytes and a stride of 4 has too few.
        const MaskBitmap mask = CreateMaskBitmap(c.width, c.height, rows.data(), c.stride);
        EXPECT_EQ(mask.rowBytes, c.rowBytes);
        if (c.rowBytes == 0) {
            EXPECT_TRUE(mask.bits.empty());
            continue;
        }
        // The rows are packed: 33 x 3 gives 5 * 3 = 15 bytes, without the 3 padding bytes at the
        // end of the source rows.
        ASSERT_EQ(mask.bits.size(), size_t(c.rowBytes * c.height));
        // Source and result step by different strides: at width 33, row 1 starts at byte 5 of the
        // mask and byte 8 of the source.
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.rowBytes; ++x)
                EXPECT_EQ(mask.bits[y * c.rowBytes + x], rows[y * c.stride + x]) << y << "," << x;
    }
    EXPECT_TRUE(CreateMaskBitmap(8, 1, nullptr, 1).bits.empty());
}

}  // namespace
