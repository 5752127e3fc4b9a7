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

// ---- the source formats of the format x operation entry points
//
// Each entry point takes its source in the planes of its format's shape and hands the
// operation one picture record. A shape gives the source parameters (MV_VP_SOURCE_PARAMS_*)
// and the record they make at a size (MV_VP_SOURCE_PICTURE_*); the format table names each
// format's entry-point suffix, shape and VIDEOFMT value.
#define MV_VP_SOURCE_PARAMS_I420                                                          \
    const uint8_t *srcY, const uint8_t *srcU, const uint8_t *srcV, int32_t srcLumaStride, \
        int32_t srcChromaStride
#define MV_VP_SOURCE_PARAMS_I444 \
    const uint8_t *srcY, const uint8_t *srcU, const uint8_t *srcV, int32_t srcStride
#define MV_VP_SOURCE_PARAMS_PACKED const uint8_t *src, int32_t srcStride
#define MV_VP_SOURCE_PARAMS_SEMI const uint8_t *srcY, const uint8_t *srcChroma, int32_t srcStride

#define MV_VP_SOURCE_PICTURE_I420(format, width, height) \
    I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height)
#define MV_VP_SOURCE_PICTURE_I444(format, width, height) \
    Planar3(format, srcY, srcU, srcV, srcStride, width, height)
#define MV_VP_SOURCE_PICTURE_PACKED(format, width, height) Packed(format, src, srcStride, width, height)
#define MV_VP_SOURCE_PICTURE_SEMI(format, width, height) \
    SemiPlanar(format, srcY, srcChroma, srcStride, width, height)

// The format table: each format's entry-point suffix gives the shape of its planes and its
// VIDEOFMT value.
#define MV_VP_FORMAT_I420 I420, VIDEOFMT_I420
#define MV_VP_FORMAT_I444 I444, VIDEOFMT_I444
#define MV_VP_FORMAT_Bgr24 PACKED, VIDEOFMT_BGR888
#define MV_VP_FORMAT_Rgb24 PACKED, VIDEOFMT_RGB888
#define MV_VP_FORMAT_Bgra32 PACKED, VIDEOFMT_BGRA
#define MV_VP_FORMAT_Rgba32 PACKED, VIDEOFMT_RGBA
#define MV_VP_FORMAT_Rgba4444 PACKED, VIDEOFMT_RGBA4444
#define MV_VP_FORMAT_Rgb565 PACKED, VIDEOFMT_RGB565
#define MV_VP_FORMAT_Bgr555 PACKED, VIDEOFMT_BGR555
#define MV_VP_FORMAT_Bgr565 PACKED, VIDEOFMT_BGR565
#define MV_VP_FORMAT_Nv12 SEMI, VIDEOFMT_NV12
#define MV_VP_FORMAT_Nv21 SEMI, VIDEOFMT_NV21
#define MV_VP_FORMAT_Yuy2 PACKED, VIDEOFMT_YUYV
#define MV_VP_FORMAT_Uyvy PACKED, VIDEOFMT_UYVY

// m(suffix, shape, format, args...) with the format's row of the table.
#define MV_VP_CALL(m, ...) m(__VA_ARGS__)
#define MV_VP_WITH_FORMAT(m, suffix, ...) \
    MV_VP_CALL(m, suffix, MV_VP_FORMAT_##suffix __VA_OPT__(, ) __VA_ARGS__)

// The formats every effect takes.
#define MV_VP_EFFECT_FORMATS(X) X(I420) X(Bgr24) X(Rgb24) X(Bgra32) X(Nv12) X(Nv21) X(Yuy2) X(Uyvy)

// I420 out.
#define MV_VP_DEST_PARAMS_I420 \
    uint8_t *dstY, uint8_t *dstU, uint8_t *dstV, int32_t dstLumaStride, int32_t dstChromaStride

// An I420 picture resampled by one library method, from the source's size to the
// destination's.
#define MV_VP_I420_RESAMPLE(name, vpp_method)                                                    \
    bool CVideoProcess::name(MV_VP_SOURCE_PARAMS_I420, uint32_t srcWidth, uint32_t srcHeight,    \
                             MV_VP_DEST_PARAMS_I420, uint32_t dstWidth, uint32_t dstHeight) {    \
        return Run(vpp_method, MV_VP_SOURCE_PICTURE_I420(VIDEOFMT_I420, srcWidth, srcHeight),    \
                   I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight)); \
    }
