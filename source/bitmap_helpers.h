// What the drawing and rendering code shares about pictures and the system: reading a
// bitmap's pixels as 32-bit rows, making a 32-bit DIB section from pixels (with an icon
// drawn on it), and the version tests consulted before a path is chosen.
//
// A bitmap is an os::gdi::bitmap, reached by pointer as GDI bitmaps are by handle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "os/gdi/bitmap.h"
#include "source/os_helpers.h"

namespace Corvane {

// Releases a pixel block of BitmapToRgba; nothing for null.
void FreeVirtualBuffer(void* buffer);
struct VirtualBufferDeleter {
    void operator()(uint8_t* buffer) const { FreeVirtualBuffer(buffer); }
};
using RgbaBuffer = std::unique_ptr<uint8_t[], VirtualBufferDeleter>;

// The width and the row count of a bitmap (bottom-up and top-down ones answer alike);
// false for null.
bool GetBitmapSize(const os::gdi::bitmap* bitmap, int32_t* width, int32_t* height);
// The pixels as 32-bit rows from the top, width × 4 bytes each (blue, green, red, alpha): a
// 32-bit DIB section keeps its fourth byte, every other bitmap gets 255. Null for null or
// when memory runs out.
RgbaBuffer BitmapToRgba(const os::gdi::bitmap* bitmap);

// A 32-bit bottom-up DIB section holding `height` rows of `width` 32-bit pixels read from
// the top at `stride` bytes apart. Null for a bad size or null pixels.
std::unique_ptr<os::gdi::bitmap> CreateDibFromPixels(const uint8_t* pixels, int32_t width, int32_t height,
                                                     int32_t stride);
// The same with rows packed (stride width × 4).
std::unique_ptr<os::gdi::bitmap> CreateDibFromPackedPixels(int32_t width, const uint8_t* pixels, int32_t height);
// CreateDibFromPixels, then the icon made from the masks (os::gdi::icon) drawn on it at
// (x, y) in the drawn size (0: the icon's own); a picture without the icon when the icon
// cannot be made. The module is not used: icons here are made from their bits.
std::unique_ptr<os::gdi::bitmap> CreateDibWithIcon(const uint8_t* pixels, int32_t width, int32_t height,
                                                   int32_t stride, const void* module, int32_t iconWidth,
                                                   int32_t iconHeight, uint8_t planes, uint8_t bitsPerPixel,
                                                   const uint8_t* andMask, const uint8_t* xorMask, int32_t x,
                                                   int32_t y, int32_t drawnWidth, int32_t drawnHeight);

// The bits of a monochrome bitmap of `height` rows of `width` pixels, one bit a pixel from
// the most significant, each row in (width + 7) / 8 bytes so that the last pixels of a width
// that is not a multiple of 8 are kept; the rows are read `stride` bytes apart. Empty for a
// size that is not positive, a stride below the packed row, or null rows.
struct MaskBitmap {
    int32_t width = 0;
    int32_t height = 0;
    int32_t rowBytes = 0;
    std::vector<uint8_t> bits;
};
MaskBitmap CreateMaskBitmap(int32_t width, int32_t height, const uint8_t* rows, int32_t stride);

// The system's true version through the table's entry; false where the table has none or
// it fails.
bool GetOsVersion(OsVersionInfo* info, const OsApiTable& api = GetOsApiTable());
// The version tests: the true version decides where it is known, else the version the
// system reports for compatibility (os/sysinfo).
bool IsWindowsVistaOrGreater(const OsApiTable& api = GetOsApiTable());  // 6.0 on
bool IsWindows8OrGreater(const OsApiTable& api = GetOsApiTable());      // 6.2 on
bool IsWindows10OrGreater(const OsApiTable& api = GetOsApiTable());     // 10.0 on
// The compatibility version alone.
bool VerifyWindowsVistaOrGreater();
bool VerifyWindows8OrGreater();

}  // namespace Corvane
