// The pictures the pre-processing benchmarks feed: an I420 picture in one buffer with its
// record over it, the luma a smooth ramp with detail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "codec/util/krv_picture.h"

namespace vpp_bench {

// Picture bytes on 64-byte boundaries, as a video framework's frame pools hand them out (and as
// libyuv's own tests allocate): two pictures side by side on the heap 16 bytes apart modulo a
// page put libyuv's plane copy (rep movsb) on this processor's short-distance slow path, ten
// times its usual time, which no user of it would see.
template <class T>
struct aligned_allocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    aligned_allocator() = default;
    template <class U>
    aligned_allocator(const aligned_allocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kAlignment); }
    bool operator==(const aligned_allocator&) const { return true; }
};
using picture_bytes = std::vector<uint8_t, aligned_allocator<uint8_t>>;

struct i420_picture {
    i420_picture(int w, int h) : bytes(size_t(w) * h * 3 / 2) {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t((i * 7 + i / size_t(w) * 3) & 0xff);
        record.width = record.region_width = w;
        record.height = record.region_height = h;
        record.format = ns_util::VIDEOFMT_I420;
        record.plane[0] = bytes.data();
        record.plane[1] = bytes.data() + size_t(w) * h;
        record.plane[2] = record.plane[1] + size_t(w) * h / 4;
        record.stride[0] = w;
        record.stride[1] = record.stride[2] = w / 2;
    }
    picture_bytes bytes;
    ns_util::krvPicture record{};
};

}  // namespace vpp_bench
