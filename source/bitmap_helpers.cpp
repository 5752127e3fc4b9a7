/*
 * Converts between bitmaps and plain pixel rows, draws icons onto bitmaps, packs mask rows, and
 * answers which Windows version is running. Pixel helpers report bad input with a null, false or
 * empty result. Version checks ask RtlGetVersion through the given table and fall back on the os
 * layer's version code; the Verify functions use that code directly.
 */
#include "source/bitmap_helpers.h"

#include <cstdlib>
#include <cstring>

#include "os/sysinfo.h"

namespace Corvane {

namespace {

bool VerifyVersion(uint32_t major, uint32_t minor) {
    // Packs the version into one number, 6.2 as 62 and 10.0 as 100, so it only orders correctly
    // for minor versions below 10.
    return static_cast<uint32_t>(os::version_code()) >= major * 10 + minor;
}

bool VersionAtLeast(uint32_t major, uint32_t minor, const OsApiTable& api) {
    OsVersionInfo info{};
    if (!GetOsVersion(&info, api)) return VerifyVersion(major, minor);
    // The minor version counts only when the majors are equal: 10.0 passes a check for 6.2
    // although 0 is less than 2.
    return info.dwMajorVersion > major || (info.dwMajorVersion == major && info.dwMinorVersion >= minor);
}

}  // namespace

void FreeVirtualBuffer(void* buffer) {
    // The buffer must come from malloc, as the one in BitmapToRgba does.
    std::free(buffer);
}

bool GetBitmapSize(const os::gdi::bitmap* bitmap, int32_t* width, int32_t* height) {
    if (bitmap == nullptr) return false;
    *width = bitmap->width();
    *height = bitmap->rows();
    return true;
}

RgbaBuffer BitmapToRgba(const os::gdi::bitmap* bitmap) {
    if (bitmap == nullptr) return nullptr;
    const size_t bytes = size_t(bitmap->width()) * size_t(bitmap->rows()) * 4;
    RgbaBuffer pixels(static_cast<uint8_t*>(std::malloc(bytes)));
    if (!pixels) return nullptr;
    bitmap->read_top_down_32(pixels.get());
    // Only a 32-bit DIB section is taken to carry alpha. For others every fourth byte is set to
    // 255, or the picture could come out transparent.
    const bool hasAlpha =
        bitmap->type() == os::gdi::bitmap::kind::dib_section && bitmap->bits_per_pixel() == 32;
    if (!hasAlpha) {
        for (size_t i = 3; i < bytes; i += 4)
            pixels[i] = 255;
    }
    return pixels;
}

std::unique_ptr<os::gdi::bitmap> CreateDibFromPixels(const uint8_t* pixels, int32_t width, int32_t height,
                                                     int32_t stride) {
    if (pixels == nullptr || height <= 0) return nullptr;
    auto dib = os::gdi::bitmap::create_dib_section(width, height, 32);
    if (!dib) return nullptr;
    // Each row start must have width * 4 readable bytes; padding beyond that is skipped. The
    // offset is signed and 64-bit, so with a negative stride, pixels points at the row that comes
    // first and later rows lie before it.
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(dib->row(y), pixels + int64_t(y) * stride, size_t(width) * 4);
    return dib;
}

std::unique_ptr<os::gdi::bitmap> CreateDibFromPackedPixels(int32_t width, const uint8_t* pixels, int32_t height) {
    return CreateDibFromPixels(pixels, width, height, width * 4);
}

std::unique_ptr<os::gdi::bitmap> CreateDibWithIcon(const uint8_t* pixels, int32_t width, int32_t height,
                                                   int32_t stride, const void* module, int32_t iconWidth,
                                                   int32_t iconHeight, uint8_t planes, uint8_t bitsPerPixel,
                                                   const uint8_t* andMask, const uint8_t* xorMask, int32_t x,
                                                   int32_t y, int32_t drawnWidth, int32_t drawnHeight) {
    auto dib = CreateDibFromPixels(pixels, width, height, stride);
    if (!dib) return nullptr;
    const auto icon = os::gdi::icon::create(iconWidth, iconHeight, planes, bitsPerPixel, andMask, xorMask);
    // An icon that cannot be made is left out and the plain bitmap still returned, so null means
    // only that the bitmap itself failed.
    if (icon) icon->draw(*dib, x, y, drawnWidth, drawnHeight);
    return dib;
}

bool GetOsVersion(OsVersionInfo* info, const OsApiTable& api) {
    if (api.RtlGetVersion == nullptr) return false;
    // RtlGetVersion expects the structure's size to be filled in before the call, and returns 0 on
    // success.
    info->dwOSVersionInfoSize = sizeof(OsVersionInfo);
    return api.RtlGetVersion(info) == 0;
}

bool IsWindowsVistaOrGreater(const OsApiTable& api) {
    return VersionAtLeast(6, 0, api);
}

bool IsWindows8OrGreater(const OsApiTable& api) {
    return VersionAtLeast(6, 2, api);
}

bool IsWindows10OrGreater(const OsApiTable& api) {
    return VersionAtLeast(10, 0, api);
}

bool VerifyWindowsVistaOrGreater() {
    return VerifyVersion(6, 0);
}

bool VerifyWindows8OrGreater() {
    return VerifyVersion(6, 2);
}

MaskBitmap CreateMaskBitmap(int32_t width, int32_t height, const uint8_t* rows, int32_t stride) {
    MaskBitmap mask;
    // Rounds up to whole bytes, so 17 pixels need 3. Widening first keeps the addition from
    // overflowing near the largest width.
    const int64_t rowBytes = (int64_t{width} + 7) / 8;
    if (width <= 0 || height <= 0 || rows == nullptr || stride < rowBytes) return mask;
    mask.bits.resize(static_cast<size_t>(rowBytes) * static_cast<size_t>(height));
    // Drops the source's row padding: with 17 pixels and a stride of 4, row 1 moves from offset 4
    // to offset 3.
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(mask.bits.data() + static_cast<size_t>(rowBytes) * static_cast<size_t>(y),
                    rows + static_cast<size_t>(stride) * static_cast<size_t>(y), static_cast<size_t>(rowBytes));
    mask.width = width;
    mask.height = height;
    mask.rowBytes = static_cast<int32_t>(rowBytes);
    return mask;
}

}  // namespace Corvane
