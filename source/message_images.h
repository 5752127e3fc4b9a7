// The pictures the login screens are composed from: seven full-screen backgrounds, two digit
// fonts, a glyph strip for pairing codes and 22 full-screen status overlays. Each is a raw
// picture file beside the program (big-endian width and height, then rows of blue, green,
// red, alpha without padding); the set is loaded once, on first use, and shared through the
// global context.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "source/frame_attributes.h"
#include "source/memory_block.h"

namespace Corvane {

// One raw picture file into `block` as read (32-bit rows). False for a file that does not
// open, one of 8 bytes or less, a width or height of 0 or above 2^31 - 1, pixels beyond 32
// bits or beyond the file's end, or a failed allocation. Bytes after the pixels are ignored.
bool ReadRawImage(const std::string& path, CHeapMem* block, uint32_t* width, uint32_t* height);
// The same picture as 24-bit rows (byte 3 dropped) padded to 4 bytes.
bool ReadRawImageAs24(const std::string& path, CHeapMem* block, uint32_t* width, uint32_t* height);

// Where the set is read from: the program's folder unless a folder was set (tests set one;
// an empty folder restores the program's). Any thread.
void SetMessageImagesFolder(const std::string& folder);
std::string MessageImagesFolder();

class CMessageImages {
public:
    static constexpr int kBackgrounds = 7;
    static constexpr int kOverlays = 22;
    static constexpr int32_t kScreenWidth = 1280;
    static constexpr int32_t kScreenHeight = 720;

    struct Picture {
        CHeapMem mem{16};
        uint32_t width = 0;
        uint32_t height = 0;
    };

    // The file names, in load order.
    static const char* BackgroundFile(int screen);  // 0-6
    static const char* OverlayFile(int number);     // 1-22

    // Every picture from MessageImagesFolder(), the backgrounds as 24-bit rows; the first
    // failure stops the load and fails it.
    bool Load();
    bool LoadFrom(const std::string& folder);
    // Frees every picture.
    void Clear();

    const Picture& Background(int screen) const { return m_backgrounds[screen]; }  // 0-6, 24-bit
    const Picture& DigitFont() const { return m_digits; }                           // 16 cells
    const Picture& GrayDigitFont() const { return m_grayDigits; }                   // 16 cells
    const Picture& PairingGlyphs() const { return m_glyphs; }                       // 36 cells
    const Picture* Overlay(uint32_t number) const {                                 // 1-22, else null
        return number >= 1 && number <= kOverlays ? &m_overlays[number - 1] : nullptr;
    }

    // Top-left corners of an item of `size` on the 1280 x 720 screen: the first line (centred
    // on y 243) of screens 0-5, the password line (y 418) of screens 2 and 3, the host-key
    // line (y 418) of screens 4 and 5; (0, 0) for another screen. Pairing glyph k (0-4).
    static TvnPoint GetFirstLinePos(int screen, TvnSize size);
    static TvnPoint GetPasswordLinePos(int screen, TvnSize size);
    static TvnPoint GetHostKeyLinePos(int screen, TvnSize size);
    static TvnPoint GetPairingGlyphPos(int k);

private:
    std::array<Picture, kBackgrounds> m_backgrounds;
    Picture m_digits;
    Picture m_grayDigits;
    Picture m_glyphs;
    std::array<Picture, kOverlays> m_overlays;
};

}  // namespace Corvane
