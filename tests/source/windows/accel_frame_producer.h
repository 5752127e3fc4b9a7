// Stands in for the hardware decoder and the media-player adapter: a device of the
// Direct3D-11-shaped layer that fills NV12 and BGRA textures as a decoder leaves them, and
// hands each over in a GPU-surface frame the way the adapter will, through the allocator's
// GetFrame and CopyTextureToAccelFrame.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "os/gpu/d3d11.h"
#include "source/windows/video_accel_frame.h"

namespace Corvane::test {

class AccelFrameProducer {
public:
    explicit AccelFrameProducer(AccelTickSource tick = SystemAccelTick()) {
        const os::gpu::feature_level levels[] = {os::gpu::feature_level::level_11_0};
        os::gpu::feature_level level{};
        if (os::gpu::hr::failed(
                os::gpu::create_device(nullptr, os::gpu::driver_type::hardware, levels, 1, &device_, &level)))
            device_.reset();
        if (device_ != nullptr) CreateVideoAccelFrameAllocatorD3d11(device_, &allocator_, std::move(tick));
    }
    ~AccelFrameProducer() {
        if (allocator_ != nullptr) allocator_->Release();
    }
    AccelFrameProducer(const AccelFrameProducer&) = delete;
    AccelFrameProducer& operator=(const AccelFrameProducer&) = delete;

    bool ok() const { return allocator_ != nullptr; }
    const std::shared_ptr<os::gpu::device>& device() const { return device_; }
    IVideoAccelFrameAllocator* allocator() const { return allocator_; }
    // Gives the allocator up (the test's reference), as the adapter does when it closes.
    void DropAllocator() {
        if (allocator_ != nullptr) allocator_->Release();
        allocator_ = nullptr;
    }

    // A decoded picture: `pixels` in the layer's memory layout, rows `width` bytes (NV12:
    // the luma rows, then the interleaved chroma rows) or `width` × 4 bytes (BGRA).
    std::shared_ptr<os::gpu::texture2d> Decode(os::gpu::format format, uint32_t width, uint32_t height,
                                               const uint8_t* pixels) const {
        os::gpu::texture2d_desc desc;
        desc.width = width;
        desc.height = height;
        desc.fmt = format;
        desc.bind_flags = os::gpu::bind::shader_resource;
        std::shared_ptr<os::gpu::texture2d> t;
        const uint32_t pitch = format == os::gpu::format::nv12 ? width : width * 4;
        if (os::gpu::hr::failed(device_->create_texture2d(desc, pixels, pitch, &t))) return nullptr;
        return t;
    }
    // The decoded picture in a frame of the allocator, with one reference; null when
    // GetFrame refuses it.
    IVideoAccelFrame* Hand(const std::shared_ptr<os::gpu::texture2d>& decoded) const {
        IVideoAccelFrame* frame = nullptr;
        if (decoded == nullptr || allocator_->GetFrame(decoded.get(), &frame) != CORVANE_OK) return nullptr;
        CopyTextureToAccelFrame(decoded, 0, frame);
        return frame;
    }

private:
    std::shared_ptr<os::gpu::device> device_;
    IVideoAccelFrameAllocator* allocator_ = nullptr;
};

}  // namespace Corvane::test
