// Picture records as the processing operations describe caller planes to the library: the
// whole picture is the region, samples are 8 bits, no side information. Every record lives
// on the stack of the operation that builds it.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "codec/util/krv_picture.h"

namespace Corvane::vpp_pictures {

using ns_util::krvPicture;

// Plane sizes are products in the record's 32-bit fields.
inline int32_t Bytes(int64_t stride, uint32_t rows) {
    return static_cast<int32_t>(stride * rows);
}

inline uint8_t* Writable(const uint8_t* plane) {
    return const_cast<uint8_t*>(plane);  // the library reads source planes only
}

inline krvPicture Frame(int32_t format, uint32_t width, uint32_t height) {
    krvPicture picture{};
    picture.width = static_cast<int32_t>(width);
    picture.height = static_cast<int32_t>(height);
    picture.region_width = picture.width;
    picture.region_height = picture.height;
    picture.bit_depth = 8;
    picture.format = format;
    return picture;
}

// Y, U, V with one chroma stride for both chroma planes of half height.
inline krvPicture I420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lumaStride,
                       int32_t chromaStride, uint32_t width, uint32_t height,
                       int32_t format = ns_util::VIDEOFMT_I420) {
    krvPicture picture = Frame(format, width, height);
    picture.plane[0] = Writable(y);
    picture.plane[1] = Writable(u);
    picture.plane[2] = Writable(v);
    picture.stride[0] = lumaStride;
    picture.stride[1] = picture.stride[2] = chromaStride;
    picture.plane_size[0] = Bytes(lumaStride, height);
    picture.plane_size[1] = picture.plane_size[2] = Bytes(chromaStride, height) >> 1;
    return picture;
}

// Y and one interleaved chroma plane of half height, one stride for all.
inline krvPicture SemiPlanar(int32_t format, const uint8_t* y, const uint8_t* chroma, int32_t stride,
                             uint32_t width, uint32_t height) {
    krvPicture picture = Frame(format, width, height);
    picture.plane[0] = Writable(y);
    picture.plane[1] = picture.plane[2] = Writable(chroma);
    picture.stride[0] = picture.stride[1] = picture.stride[2] = stride;
    picture.plane_size[0] = Bytes(stride, height);
    picture.plane_size[1] = picture.plane_size[2] = Bytes(stride, height) >> 1;
    return picture;
}

// Three full-size planes sharing one stride (I444, planar RGB).
inline krvPicture Planar3(int32_t format, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                          int32_t stride, uint32_t width, uint32_t height) {
    krvPicture picture = Frame(format, width, height);
    picture.plane[0] = Writable(p0);
    picture.plane[1] = Writable(p1);
    picture.plane[2] = Writable(p2);
    picture.stride[0] = picture.stride[1] = picture.stride[2] = stride;
    picture.plane_size[0] = picture.plane_size[1] = picture.plane_size[2] = Bytes(stride, height);
    return picture;
}

// One packed plane (or an 8-bit mask); a negative stride describes a bottom-up picture, so
// its size comes from the stride's magnitude.
inline krvPicture Packed(int32_t format, const uint8_t* plane, int32_t stride, uint32_t width,
                         uint32_t height) {
    krvPicture picture = Frame(format, width, height);
    picture.plane[0] = picture.plane[1] = picture.plane[2] = Writable(plane);
    picture.stride[0] = picture.stride[1] = picture.stride[2] = stride;
    picture.plane_size[0] = picture.plane_size[1] = picture.plane_size[2] =
        Bytes(std::abs(int64_t{stride}), height);
    return picture;
}

}  // namespace Corvane::vpp_pictures
