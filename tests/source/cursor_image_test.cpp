// Cursor shapes to 32-bit pixels: the four monochrome combinations, the outline that makes a
// pure inverting shape visible (and only such a shape), and 32-bit images copied as they are.
#include "source/cursor_image.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "source/frame_attributes.h"
#include "test_buffers.h"

namespace Corvane {
namespace cursor_image_test {

using Pixel = std::array<uint8_t, 4>;
// Black and white have equal colour bytes, so these constants hold whichever of red and blue comes
// first. A clear pixel is zero in all four bytes, not just in alpha.
constexpr Pixel kBlack{0, 0, 0, 255}, kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

// Groups the bytes in fours so that a mismatch is reported per pixel; a remainder of fewer than
// four bytes would be dropped.
std::vector<Pixel> Pixels(const std::vector<uint8_t>& bytes) {
    std::vector<Pixel> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = {bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], bytes[4 * i + 3]};
    return out;
}

TEST(cursor_image, mask_bits_read_most_significant_first) {
    // Bit 0 is the top bit of the first byte and bit 15 the lowest of the second. Bit 8, the top
    // of the second byte, is clear, which catches a reader that starts from the low end.
    const uint8_t row[] = {0x80, 0x01};
    EXPECT_TRUE(TestMaskBit(row, 0));
    EXPECT_FALSE(TestMaskBit(row, 1));
    EXPECT_FALSE(TestMaskBit(row, 8));
    EXPECT_TRUE(TestMaskBit(row, 15));
}

TEST(cursor_image, monochrome_pixels_by_mask_and_colour) {
    // One row of four pixels, (mask, colour) = (0, 0), (0, 1), (1, 0), (1, 1); stride 2.
    const uint8_t mask[] = {0x30, 0xAA}, color[] = {0x50, 0x55};
    // The fill value makes unwritten bytes visible: the clear pixel has to be written as zeros,
    // not skipped.
    std::vector<uint8_t> out(16, 0x77);
    const MonoCursorTraits traits = MonoCursorToRgba(4, 1, 2, mask, color, out.data());
    // The top four bits are 0011 for the mask and 0101 for the colour. The last pixel, (1, 1),
    // would invert the screen; it is drawn black and reported through inverts. The second byte of
    // each row lies past the four pixels and must have no effect.
    EXPECT_EQ(Pixels(out), (std::vector<Pixel>{kBlack, kWhite, kClear, kBlack}));
    EXPECT_TRUE(traits.inverts);
    EXPECT_TRUE(traits.usesWhite);

    // A cursor that inverts but also uses white gets no outline.
    std::vector<uint8_t> converted(16, 0x77);
    CopyCursorImage(4, 1, 2, 1, mask, color, converted.data());
    EXPECT_EQ(converted, out);

    // No rows, nothing written, nothing reported.
    std::vector<uint8_t> none(4, 0x77);
    const MonoCursorTraits empty = MonoCursorToRgba(4, 0, 2, mask, color, none.data());
    EXPECT_FALSE(empty.inverts || empty.usesWhite);
    EXPECT_EQ(none, std::vector<uint8_t>(4, 0x77));
}

TEST(cursor_image, an_inverting_caret_is_black_with_a_white_outline) {
    // 5 x 5, stride 4: every mask bit 1, colour bits of column 2 in rows 1 to 3.
    std::vector<uint8_t> mask(20, 0xFF), color(20, 0);
    for (int y = 1; y <= 3; ++y)
        color[y * 4] = 0x20;
    std::vector<uint8_t> out(5 * 5 * 4);
    CopyCursorImage(5, 5, 4, 1, mask.data(), color.data(), out.data());
    // Only neighbours above, below, left and right turn white. The pixel at (2, 0) touches the
    // caret end at (2, 1), whereas (1, 0) touches it only diagonally and stays clear.
    const char* kExpected[] = {
        "..w..", ".wbw.", ".wbw.", ".wbw.", "..w..",
    };
    const auto pixels = Pixels(out);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            const char c = kExpected[y][x];
            EXPECT_EQ(pixels[y * 5 + x], c == 'w' ? kWhite : c == 'b' ? kBlack : kClear) << x << ", " << y;
        }
    }
}

TEST(cursor_image, the_default_arrow_gets_no_outline) {
    CTvnPtr<miravon::test::test_allocator> allocator(new miravon::test::test_allocator);
    // The smart pointer takes over a reference without adding one, so this call supplies the one
    // it will release.
    allocator->AddRef();
    IContainer* raw = nullptr;
    ASSERT_TRUE(CreateFrameContainer(&raw));
    const CTvnPtr<IContainer> frame(raw);
    ASSERT_TRUE(FillDefaultCursorFrame(frame.get(), allocator.get()));
    const TvnSignedSize size = GetCursorFrameSize(frame.get());
    const auto w = static_cast<uint32_t>(size.width), h = static_cast<uint32_t>(size.height);
    const uint8_t* mask = GetCursorFrameMaskData(frame.get());
    const uint8_t* color = GetCursorFrameColorData(frame.get());
    const uint32_t stride = GetCursorFrameStride(frame.get());

    std::vector<uint8_t> plain(w * h * 4), converted(w * h * 4);
    // The direct conversion never adds an outline, so it serves as the reference for the full path
    // below. The arrow contains white and inverts nothing, so both results must be equal.
    const MonoCursorTraits traits = MonoCursorToRgba(w, h, stride, mask, color, plain.data());
    EXPECT_TRUE(traits.usesWhite);
    EXPECT_FALSE(traits.inverts);
    CopyCursorImage(w, h, stride, GetCursorFrameBitsPerPixel(frame.get()), mask, color, converted.data());
    EXPECT_EQ(converted, plain);
    EXPECT_EQ(Pixels(converted)[0], kBlack) << "the tip";
}

TEST(cursor_image, colour_cursors_copy_their_rows) {
    // 2 x 2 at 32 bits, rows of 12 bytes (4 of padding, not copied).
    const std::vector<uint8_t> color = {1, 2,  3,  4,  5,  6,  7,  8,  99, 99, 99, 99,
                                        9, 10, 11, 12, 13, 14, 15, 16, 99, 99, 99, 99};
    // A mask of all ones would make monochrome pixels clear or inverting. At 32 bits it must not
    // alter the copied pixels.
    const std::vector<uint8_t> mask(8, 0xFF);
    std::vector<uint8_t> out(16, 0);
    CopyCursorImage(2, 2, 12, 32, mask.data(), color.data(), out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    // Swaps the first and third byte of each pixel and leaves the second and fourth: 1, 2, 3, 4
    // becomes 3, 2, 1, 4.
    CopyCursorImageSwapRB(2, 2, 12, 32, mask.data(), color.data(), out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}));

    std::vector<uint8_t> untouched(16, 0x77);
    // At a depth of 8 bits nothing is converted and the output keeps its previous content, so a
    // caller cannot count on the buffer having been filled.
    CopyCursorImage(2, 2, 12, 8, mask.data(), color.data(), untouched.data());
    EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0x77));
}

}  // namespace
}  // namespace Corvane
