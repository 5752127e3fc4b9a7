// The raw picture reader, the login artwork set it loads and the places the login screens
// put their lines and glyphs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "source/global_context.h"
#include "source/message_images.h"
#include "tests/source/raw_pictures.h"

namespace message_images_test {

using namespace Corvane;
using miravon::test::art_byte;
using miravon::test::raw_picture;
using miravon::test::temp_dir;
using miravon::test::write_file;
using miravon::test::write_login_art;

// Builds the eight-byte start of a raw picture, width then height, each with its high byte first:
// 0x4000 becomes 00 00 40 00.
std::vector<uint8_t> Header(uint32_t w, uint32_t h) {
    return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
            uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
}

// Appends that many zero bytes as pixel data, so Header(1, 1) + 4 is a 12-byte file holding one
// four-byte pixel. It takes the vector by value, so the caller's own stays as it was.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, size_t zeros) {
    a.resize(a.size() + zeros);
    return a;
}

TEST(raw_image_reader, takes_whole_pictures_and_refuses_short_or_oversized_ones) {
    temp_dir dir;
    // Accepted files hold at least width * height * 4 bytes after the header. 0x10000 x 0x4000
    // needs exactly 2^32 bytes, which wraps to 0 in 32-bit arithmetic and would then seem to fit;
    // 0x4000 x 0x4000 needs 2^30, which does not wrap but is far more than the four bytes there.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
    } cases[] = {
        {"only a header", Header(1, 1), false},
        {"1 x 1 whole", Header(1, 1) + 4, true},
        {"1 x 1 one byte short", Header(1, 1) + 3, false},
        {"trailing bytes", Header(2, 1) + 13, true},
        {"width 0", Header(0, 1) + 4, false},
        {"height 0", Header(1, 0) + 4, false},
        {"width with the top bit", Header(0x80000000u, 1) + 4, false},
        {"height with the top bit", Header(1, 0x80000000u) + 4, false},
        {"pixels beyond 32 bits", Header(0x10000, 0x4000) + 4, false},
        {"pixels beyond the file", Header(0x4000, 0x4000) + 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "p.rgba.raw", c.bytes);
        // Fresh for each case, so nothing left by an accepted picture can satisfy the checks of
        // the next.
        CHeapMem block(16);
        uint32_t w = 0, h = 0;
        ASSERT_EQ(ReadRawImage(dir / "p.rgba.raw", &block, &w, &h), c.ok);
        if (!c.ok) continue;
        // Counts pixel bytes only: the 2 x 1 picture yields 8 although 13 follow its header.
        EXPECT_EQ(block.GetSize(), size_t{w} * h * 4);
        // Byte 3 is the low byte of the width, which is enough because the accepted widths are 1
        // and 2.
        EXPECT_EQ(w, uint32_t(c.bytes[3]));
    }
    CHeapMem block(16);
    uint32_t w = 0, h = 0;
    EXPECT_FALSE(ReadRawImage(dir / "absent.rgba.raw", &block, &w, &h));
}

TEST(raw_image_reader, as_24_bits_drops_alpha_and_pads_rows_to_4_bytes) {
    temp_dir dir;
    // Rows of 3840, 3837 and 9 bytes: the first needs no padding, the second gets 3 bytes to reach
    // 3840, the third 3 to reach 12.
    for (const uint32_t width : {1280u, 1279u, 3u}) {
        SCOPED_TRACE(width);
        write_file(dir / "p.rgba.raw", raw_picture(width, 3, 5));
        CHeapMem block(16);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(ReadRawImageAs24(dir / "p.rgba.raw", &block, &w, &h));
        const uint32_t stride = width == 3 ? 12 : 3840;
        ASSERT_EQ(block.GetSize(), stride * 3);
        // The first and last pixel of each row are compared; a wrong stride shows from the second
        // row on, and an alpha byte left in shifts the last pixel. What the padding holds is not
        // checked.
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x : {0u, width - 1})
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(block.GetData()[y * stride + x * 3 + c], art_byte(5, x, y, c)) << x << "," << y;
    }
}

TEST(message_images, load_every_picture_or_none) {
    temp_dir dir;
    // An odd background width makes padding visible: 33 * 3 = 99 bytes, rounded up to 100 per row.
    // Cells 2 wide give fonts of 16 * 2 = 32 and a glyph strip of 36 * 2 = 72.
    write_login_art(dir, {.background_w = 33, .background_h = 2, .cell_w = 2, .cell_h = 3, .overlay_w = 5,
                          .overlay_h = 4});
    CMessageImages images;
    ASSERT_TRUE(images.LoadFrom(dir.path()));
    EXPECT_EQ(images.Background(6).width, 33u);
    EXPECT_EQ(images.Background(6).mem.GetSize(), 2u * 100) << "24-bit rows padded";
    EXPECT_EQ(images.DigitFont().width, 32u);
    EXPECT_EQ(images.PairingGlyphs().width, 72u);
    // Overlays are numbered from 1 to 22, so both 0 and 23 give null.
    ASSERT_NE(images.Overlay(22), nullptr);
    EXPECT_EQ(images.Overlay(22)->mem.GetData()[3], art_byte(31, 0, 0, 3)) << "overlays keep alpha";
    EXPECT_EQ(images.Overlay(0), nullptr);
    EXPECT_EQ(images.Overlay(23), nullptr);
    images.Clear();
    EXPECT_EQ(images.Background(0).width, 0u);
    // After Clear the overlay entry can still be looked up; only its pixels are gone.
    EXPECT_EQ(images.Overlay(1)->mem.GetData(), nullptr);

    std::remove((dir / CMessageImages::OverlayFile(22)).c_str());
    EXPECT_FALSE(images.LoadFrom(dir.path())) << "the last overlay missing fails the set";
}

TEST(message_images, the_global_context_loads_the_set_from_the_folder_and_retries_after_a_failure) {
    temp_dir dir;
    SetMessageImagesFolder(dir.path());
    CGlobalContext& context = CGlobalContext::Instance();
    EXPECT_EQ(context.AcquireMessageImages(), nullptr) << "nothing to load yet";
    // The failed load leaves no user counted on the slot, so there is nothing to release for it.
    EXPECT_EQ(context.GetSlotUsers(13), 0u);
    write_login_art(dir, {.background_w = 4, .background_h = 2, .cell_w = 2, .cell_h = 3});
    CMessageImages* images = context.AcquireMessageImages();
    ASSERT_NE(images, nullptr) << "a later acquisition tries again";
    EXPECT_EQ(images->Background(0).width, 4u);
    // Given back before Uninit, while the context still holds the set.
    context.ReleaseMessageImages(images);
    context.Uninit();
    // The folder setting outlives this test, so it is cleared here to keep later tests from
    // loading out of this directory.
    SetMessageImagesFolder({});
    EXPECT_NE(MessageImagesFolder(), dir.path());
}

TEST(message_images, the_built_artwork_has_the_sizes_and_glyph_cells_the_screens_expect) {
    CMessageImages images;
    ASSERT_TRUE(images.LoadFrom(MIRAVON_LOGIN_ART)) << "the build writes the artwork beside the program";
    for (int i = 0; i < CMessageImages::kBackgrounds; ++i) {
        EXPECT_EQ(images.Background(i).width, 1280u) << i;
        EXPECT_EQ(images.Background(i).height, 720u) << i;
    }
    // Counted from 1, unlike the backgrounds above.
    for (uint32_t n = 1; n <= CMessageImages::kOverlays; ++n) {
        EXPECT_EQ(images.Overlay(n)->width, 1280u) << n;
        EXPECT_EQ(images.Overlay(n)->height, 720u) << n;
    }
    // Which 60 x 60 cells hold something: digits 0-9 and the mask 14 in the fonts, every cell
    // of the glyph strip.
    const auto inked = [](const CMessageImages::Picture& p, uint32_t cell) {
        // A cell counts as inked once one pixel has a nonzero alpha, the fourth byte. The caller
        // checks the width first, so that the last cell stays inside the row.
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = cell * 60; x < cell * 60 + 60; ++x)
                if (p.mem.GetData()[(size_t{y} * p.width + x) * 4 + 3] != 0) return true;
        return false;
    };
    for (const auto* font : {&images.DigitFont(), &images.GrayDigitFont()}) {
        ASSERT_EQ(font->width, 960u);
        ASSERT_EQ(font->height, 60u);
        // Cells 10 to 13 and 15 must be fully transparent.
        for (uint32_t cell = 0; cell < 16; ++cell) EXPECT_EQ(inked(*font, cell), cell <= 9 || cell == 14) << cell;
    }
    ASSERT_EQ(images.PairingGlyphs().width, 2160u);
    for (uint32_t cell = 0; cell < 36; ++cell) EXPECT_TRUE(inked(images.PairingGlyphs(), cell)) << cell;
}

TEST(message_images, place_lines_and_glyphs_on_the_screen) {
    // Lines are centred on x = 640 by subtracting half the width, rounded down: 640 - 241 / 2 =
    // 520, where (1280 - 241) / 2 would give 519. A line wider than the screen starts left of it:
    // 640 - 700 = -60. A screen without such a line gives {0, 0}. Glyphs are 75 apart, so glyph 2
    // is at 460 + 2 * 75 = 610.
    const struct {
        const char* name;
        TvnPoint got;
        TvnPoint want;
    } cases[] = {
        {"first line, even size", CMessageImages::GetFirstLinePos(0, {240, 60}), {520, 213}},
        {"first line, odd size", CMessageImages::GetFirstLinePos(5, {241, 61}), {520, 213}},
        {"first line wider than the screen", CMessageImages::GetFirstLinePos(1, {1400, 60}), {-60, 213}},
        {"first line of another screen", CMessageImages::GetFirstLinePos(6, {240, 60}), {0, 0}},
        {"password line", CMessageImages::GetPasswordLinePos(3, {120, 60}), {580, 388}},
        {"password line of screen 4", CMessageImages::GetPasswordLinePos(4, {120, 60}), {0, 0}},
        {"host-key line", CMessageImages::GetHostKeyLinePos(4, {120, 61}), {580, 388}},
        {"host-key line of screen 2", CMessageImages::GetHostKeyLinePos(2, {120, 60}), {0, 0}},
        {"glyph 0", CMessageImages::GetPairingGlyphPos(0), {460, 610}},
        {"glyph 2", CMessageImages::GetPairingGlyphPos(2), {610, 610}},
        {"glyph 4", CMessageImages::GetPairingGlyphPos(4), {760, 610}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.x, c.want.x);
        EXPECT_EQ(c.got.y, c.want.y);
    }
}

}  // namespace
