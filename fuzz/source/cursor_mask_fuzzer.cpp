// Cursor pictures built from the input through the size checks a cursor frame passes before
// it is drawn, and the masks of those that pass packed into monochrome bitmaps: the mask
// rows (and, at 1 bit a pixel, the colour rows below them) at the cursor's row size. The same
// input read as a whole cursor frame becomes, when the frame's checks pass, the 32-bit
// picture the screen-share view turns into the local pointer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/source/share_frames_input.h"
#include "source/bitmap_helpers.h"
#include "source/cursor_image.h"
#include "source/frame_attributes.h"

namespace {

void PointerPicture(miravon::fuzz::input_reader& in) {
    using namespace Corvane;
    static IMemoryBufferAllocator* const allocator = [] {
        IMemoryBufferAllocator* made = nullptr;
        return CreatePlainFrameAllocator(&made) ? made : nullptr;
    }();
    if (allocator == nullptr) return;
    const auto frame = miravon::fuzz::cursor_frame_from(in, allocator);
    CursorFrameFields f;
    if (!frame || !ReadCursorFrame(frame.get(), &f)) return;
    std::vector<uint8_t> pixels(size_t(f.size.width) * size_t(f.size.height) * 4);
    CopyCursorImage(uint32_t(f.size.width), uint32_t(f.size.height), f.stride, f.bitsPerPixel, f.maskData, f.colorData,
                    pixels.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        miravon::fuzz::input_reader whole(data, size);
        PointerPicture(whole);
    }
    miravon::fuzz::input_reader in(data, size);
    const Corvane::TvnSignedSize picture{static_cast<int16_t>(in.u16()), static_cast<int16_t>(in.u16())};
    const int32_t stride = static_cast<int16_t>(in.u16());
    const uint8_t bpp = in.u8() % 2 ? 1 : (in.u8() % 2 ? 32 : in.u8());
    const uint32_t maskLength = in.u16(), colorLength = in.u16();
    if (!Corvane::IsCursorImageSizeValid(picture, stride, bpp, maskLength, colorLength)) return 0;
    // Both buffers as one block, as a 1-bit cursor's mask and colour rows are drawn.
    std::vector<uint8_t> block(size_t{maskLength} + colorLength);
    const std::vector<uint8_t> bytes = in.bytes(block.size());
    block.assign(bytes.begin(), bytes.end());
    const int32_t row = (picture.width + 31) / 32 * 4;
    const int32_t rows = bpp == 1 ? 2 * picture.height : picture.height;
    if (bpp == 1 && static_cast<int64_t>(row) * rows > static_cast<int64_t>(block.size())) std::abort();
    const Corvane::MaskBitmap mask = Corvane::CreateMaskBitmap(picture.width, rows, block.data(), row);
    if (mask.bits.size() != static_cast<size_t>((picture.width + 7) / 8) * static_cast<size_t>(rows)) std::abort();
    return 0;
}
