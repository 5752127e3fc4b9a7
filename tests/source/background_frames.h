// Pictures for the background helper and node tests: frames of any format with their
// own memory (its size as asked), and framework objects made with one reference.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>

#include "source/container.h"
#include "source/convert2i420.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"

namespace miravon::test {

using namespace Corvane;

// Builds video frames in memory for tests. A frame_shape describes the picture, and make_picture
// turns it into a container: it gets memory from the plain allocator, fills it with one byte
// value, attaches it with its attributes and locks the container as the last step. Extra keys
// therefore have to go through before_lock.
inline CTvnPtr<IMemoryBufferAllocator> plain_allocator() {
    IMemoryBufferAllocator* a = nullptr;
    EXPECT_TRUE(CreatePlainFrameAllocator(&a));
    return CTvnPtr<IMemoryBufferAllocator>(a);
}

struct frame_shape {
    uint32_t format = VideoPixelFormat_I420;
    uint32_t width = 64;
    uint32_t height = 48;
    TvnRect rect{};  // empty: the whole frame
    uint32_t rotation = 0;
    uint32_t bytes = 0;  // 0: what the format needs
    uint32_t timestamp = 1;
    // Written to the whole buffer, chroma included, so the default 0x80 is mid-grey in I420.
    uint8_t fill = 0x80;
    bool repeated = true;  // marked re-sent
    std::function<void(IContainer*)> before_lock = nullptr;  // more keys
};

inline CTvnPtr<IContainer> make_picture(const frame_shape& s) {
    const auto allocator = plain_allocator();
    // A size given in the shape wins over the format's own, so a test can pair a format with a
    // buffer too short or too long for it.
    const uint32_t bytes = s.bytes != 0 ? s.bytes : static_cast<uint32_t>(VideoFrameBytesRead(s.format, s.width, s.height));
    IMemoryBuffer* buffer = nullptr;
    EXPECT_EQ(allocator->Alloc(bytes, &buffer), CORVANE_OK);
    const CTvnPtr<IMemoryBuffer> held(buffer);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data, s.fill, bytes);
    buffer->SetLength(bytes);
    IContainer* frame = nullptr;
    EXPECT_TRUE(CreateFrameContainer(&frame));
    SetVideoFrameBuffer(frame, buffer);
    SetVideoFrameFormat(frame, s.format);
    SetVideoFrameFormatFlag(frame, 0);
    SetVideoFrameSize(frame, s.width, s.height);
    // The width alone decides: a rectangle with a height but no width is not set.
    if (s.rect.width != 0) SetVideoFrameValidRect(frame, s.rect);
    SetVideoFrameRotation(frame, s.rotation);
    SetVideoFrameTimestamp(frame, s.timestamp);
    if (s.repeated) frame->SetBool(VFKEY_REPEATED, 1);
    // Runs after the attributes above are set, so it can also replace them.
    if (s.before_lock) s.before_lock(frame);
    frame->Lock();
    return CTvnPtr<IContainer>(frame);
}

template <class T, class... Args>
CTvnPtr<T> make_object(Args&&... args) {
    auto* object = new T(std::forward<Args>(args)...);
    object->AddRef();
    return CTvnPtr<T>(object);
}

}  // namespace miravon::test
