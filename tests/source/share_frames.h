// Screen-share and cursor frames for framework tests: pictures that own their pixels (or
// borrow them, as the share receiver's do), with every key the validators ask for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "source/container.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "tests/source/test_buffers.h"

namespace miravon::test {

struct as_picture {
    uint32_t format = Corvane::ASPixelFormat_I420;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    uint32_t id = 1;
    uint32_t timestamp = 100;
    uint32_t flag = 0;
    Corvane::TvnRect valid{};  // the whole picture when empty
    Corvane::TvnSize picture{};  // the picture size; the frame's size when empty
    bool with_picture_size = true;
    int32_t dirty_count = -1;  // no count when negative
    std::vector<Corvane::TvnRect> dirty;
    bool borrowed = false;  // pixels as a raw pointer into `pixels` instead of a buffer
};

// A locked frame of the picture.
inline Corvane::CTvnPtr<Corvane::IContainer> make_as_frame(as_picture& p) {
    using namespace Corvane;
    IContainer* made = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&made));
    CTvnPtr<IContainer> frame(made);
    SetASFrameId(made, p.id);
    SetASFrameTimestamp(made, p.timestamp);
    SetASFrameFormat(made, p.format);
    SetASFrameFormatFlag(made, p.flag);
    SetASFrameSize(made, p.width, p.height);
    const TvnRect valid = p.valid.width != 0 ? p.valid : TvnRect{0, 0, int32_t(p.width), int32_t(p.height)};
    SetASFrameValidRect(made, valid);
    const TvnSize picture = p.picture.width != 0 || !p.with_picture_size ? p.picture : TvnSize{p.width, p.height};
    SetASFramePictureSize(made, picture.width, picture.height);
    SetASFrameSourceSize(made, p.width, p.height);
    if (p.dirty_count >= 0) {
        made->SetUInt32(ASKEY_DIRTY_COUNT, uint32_t(p.dirty_count));
        std::vector<int32_t> fields;
        for (const TvnRect& r : p.dirty)
            fields.insert(fields.end(), {r.x, r.y, r.width, r.height});
        made->SetBlob(ASKEY_DIRTY_RECTS, fields.data(), uint32_t(fields.size() * 4));
    }
    if (p.borrowed) {
        SetASFrameRawData(made, p.pixels.data());
        SetASFrameRawDataSize(made, uint32_t(p.pixels.size()));
    } else {
        IMemoryBuffer* buffer = test_buffer::make(uint32_t(p.pixels.size()));
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        std::memcpy(data, p.pixels.data(), p.pixels.size());
        SetASFrameBuffer(made, buffer);
        buffer->Release();
    }
    made->Lock();
    return frame;
}

// A 32-bit cursor image (B, G, R, A rows of width * 4 bytes) and where it is shown.
struct cursor_shape {
    uint32_t id = 7;
    uint32_t timestamp = 200;
    int32_t width = 32, height = 32;
    std::vector<uint8_t> bgra;  // opaque white when empty
    Corvane::TvnPoint hotspot{0, 0};
    Corvane::TvnSize display{32, 32};
    Corvane::TvnPoint position{0, 0};
};

inline Corvane::CTvnPtr<Corvane::IContainer> make_cursor_frame(const cursor_shape& c) {
    using namespace Corvane;
    IContainer* made = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&made));
    CTvnPtr<IContainer> frame(made);
    const uint32_t bytes = uint32_t(c.width * c.height * 4);
    IMemoryBuffer* color = test_buffer::make(bytes);
    IMemoryBuffer* mask = test_buffer::make(uint32_t((c.width + 31) / 32 * 4 * c.height));
    uint8_t* data = nullptr;
    color->GetData(&data);
    if (c.bgra.empty()) {
        std::memset(data, 255, bytes);
    } else {
        std::memcpy(data, c.bgra.data(), bytes);
    }
    SetCursorFrameId(made, c.id);
    SetCursorFrameTimestamp(made, c.timestamp);
    SetCursorFrameHotspot(made, c.hotspot.x, c.hotspot.y);
    SetCursorFrameSize(made, c.width, c.height);
    SetCursorFrameStride(made, uint32_t(c.width * 4));
    SetCursorFrameVisible(made, 1);
    SetCursorFrameBitsPerPixel(made, 32);
    SetCursorFrameMask(made, mask);
    SetCursorFrameColor(made, color);
    SetCursorFrameDisplaySize(made, c.display.width, c.display.height);
    SetCursorFramePosition(made, c.position.x, c.position.y);
    mask->Release();
    color->Release();
    made->Lock();
    return frame;
}

// The bytes of a video frame's buffer.
inline std::vector<uint8_t> frame_bytes(Corvane::IContainer* frame) {
    const uint8_t* data = Corvane::GetVideoFrameData(frame);
    return data == nullptr ? std::vector<uint8_t>{}
                           : std::vector<uint8_t>(data, data + Corvane::GetVideoFrameDataSize(frame));
}

// A picture of `bytes` bytes with every byte a function of its position.
inline std::vector<uint8_t> pattern(size_t bytes, uint32_t seed = 1) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return out;
}

}  // namespace miravon::test
