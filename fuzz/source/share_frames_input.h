// Screen-share and cursor frames built from fuzz input: every format number, size, rectangle,
// picture size, dirty list and cursor geometry comes from the bytes, and so do the pixels
// (their length may fall short of or exceed what the size needs).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "source/container.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"

namespace miravon::fuzz {

// Reads the input front to back and gives zero once it is used up, so the frame builders need no
// length checks and a short input still makes a complete frame. It borrows the bytes, which must
// outlive it. Only the number readers move the position; bytes() leaves it where it was.
class input_reader {
public:
    input_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    // Little-endian, each byte read in turn.
    uint16_t u16() {
        // The low byte gets its own statement because the operands of | have no fixed order of
        // evaluation. Bytes 34 12 (hex) give 0x1234.
        const uint8_t low = u8();
        return static_cast<uint16_t>(low | u8() << 8);
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint32_t u32() {
        const uint16_t low = u16();
        return low | uint32_t{u16()} << 16;
    }
    // `n` bytes from the input, repeated when it runs out.
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out(n);
        // Starts at the current position, wraps to the input's start and does not advance, so the
        // fields read next come from the same bytes. With 5 input bytes and position 3, four bytes
        // are numbers 3, 4, 0 and 1.
        for (size_t i = 0; i < n; ++i)
            out[i] = size_ == 0 ? 0 : data_[(at_ + i) % size_];
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A buffer of the framework's plain allocator holding `bytes`; null when it cannot be had.
inline Corvane::CTvnPtr<Corvane::IMemoryBuffer> buffer_of(Corvane::IMemoryBufferAllocator* allocator,
                                                         const std::vector<uint8_t>& bytes) {
    Corvane::IMemoryBuffer* made = nullptr;
    // No bytes also gives null, so callers must test the result before attaching it.
    if (bytes.empty() || allocator->Alloc(uint32_t(bytes.size()), &made) != Corvane::CORVANE_OK) return {};
    Corvane::CTvnPtr<Corvane::IMemoryBuffer> buffer(made);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(uint32_t(bytes.size()));
    return buffer;
}

// A locked screen-share frame; `pixels` must outlive it (it may borrow them).
inline Corvane::CTvnPtr<Corvane::IContainer> as_frame_from(input_reader& in, Corvane::IMemoryBufferAllocator* allocator,
                                                          std::vector<uint8_t>* pixels) {
    using namespace Corvane;
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> frame(made);
    const uint32_t format = in.u8() % 9;
    const uint32_t w = in.u16() % 700, h = in.u16() % 500;
    SetASFrameId(made, in.u8() % 4);
    SetASFrameTimestamp(made, in.u32());
    SetASFrameFormat(made, format);
    SetASFrameFormatFlag(made, in.u8() % 3);
    SetASFrameSize(made, w, h);
    // Braces evaluate their reads left to right, which plain function arguments would not promise.
    // The values are signed, so the rectangle may be negative or lie outside the picture.
    SetASFrameValidRect(made, {in.i16(), in.i16(), in.i16(), in.i16()});
    const uint32_t pictureWidth = in.u16() % 3000, pictureHeight = in.u16() % 3000;
    SetASFramePictureSize(made, pictureWidth, pictureHeight);
    SetASFrameSourceSize(made, w, h);
    const uint8_t dirty = in.u8();
    // The claimed count (low four bits) and the rectangles supplied (bits 4 to 6, 16 bytes each)
    // are independent. 0xA3 claims 3 rectangles but carries 2, or 32 bytes.
    if (dirty & 0x80) {
        made->SetUInt32(ASKEY_DIRTY_COUNT, dirty & 0x0F);
        const std::vector<uint8_t> rects = in.bytes((dirty >> 4 & 0x07) * 16);
        made->SetBlob(ASKEY_DIRTY_RECTS, rects.data(), uint32_t(rects.size()));
    }
    // Bytes per pixel are rounded up to 2 for I420 and NV12. The signed delta then moves the
    // length by -128 to 127, and at least one byte is kept. A 10 x 10 I420 frame starts at 200,
    // and a delta of -128 leaves 72, less than the 150 its planes take.
    const size_t full = size_t{w} * h * (format == ASPixelFormat_I444 ? 3 : format == ASPixelFormat_I420 || format == ASPixelFormat_NV12 ? 2 : 4);
    const int delta = static_cast<int8_t>(in.u8());
    *pixels = in.bytes(size_t(std::max<int64_t>(1, int64_t(full) + delta)));
    // An odd byte lends the caller's vector to the frame by pointer; an even one copies it into a
    // framework buffer, and if none can be had the frame stays without pixels.
    if (in.u8() & 1) {
        SetASFrameRawData(made, pixels->data());
        SetASFrameRawDataSize(made, uint32_t(pixels->size()));
    } else if (const auto buffer = buffer_of(allocator, *pixels)) {
        SetASFrameBuffer(made, buffer.get());
    }
    made->Lock();
    return frame;
}

// Unlike the screen-share frame this borrows nothing from the caller: mask and colour are copied
// into allocator buffers.
inline Corvane::CTvnPtr<Corvane::IContainer> cursor_frame_from(input_reader& in,
                                                              Corvane::IMemoryBufferAllocator* allocator) {
    using namespace Corvane;
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> frame(made);
    // Sign extension lets sizes be negative: byte 0xF0 becomes -16.
    const int32_t w = static_cast<int8_t>(in.u8()), h = static_cast<int8_t>(in.u8());
    SetCursorFrameId(made, in.u8() % 4);
    SetCursorFrameTimestamp(made, in.u32());
    const int32_t hotspotX = in.i16(), hotspotY = in.i16();
    SetCursorFrameHotspot(made, hotspotX, hotspotY);
    SetCursorFrameSize(made, w, h);
    SetCursorFrameStride(made, in.u16() % 600);
    SetCursorFrameVisible(made, in.u8());
    const uint8_t bpp = in.u8();
    // Odd bytes give 1 and bytes with bit 1 set give 32, so these two depths come up often. Others
    // pass through: 7 gives 1, 6 gives 32, 24 stays 24.
    SetCursorFrameBitsPerPixel(made, bpp & 1 ? 1 : bpp & 2 ? 32 : bpp);
    const uint32_t displayWidth = in.u16(), displayHeight = in.u16();
    SetCursorFrameDisplaySize(made, displayWidth, displayHeight);
    const int32_t positionX = in.i16(), positionY = in.i16();
    SetCursorFramePosition(made, positionX, positionY);
    const uint8_t skip = in.u8();  // a missing key now and then
    // The length is read and the buffer built even when the skip bit drops it, so leaving out the
    // mask does not shift the bytes the colour is made from.
    if (const auto mask = buffer_of(allocator, in.bytes(in.u16() % 5000)); mask && !(skip & 1))
        SetCursorFrameMask(made, mask.get());
    if (const auto color = buffer_of(allocator, in.bytes(in.u16() % 20000)); color && !(skip & 2))
        SetCursorFrameColor(made, color.get());
    made->Lock();
    return frame;
}

}  // namespace miravon::fuzz
