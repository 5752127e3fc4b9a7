// The colour conversions a window render object hands off: YUV pictures of five layouts to
// packed RGB of four depths, and I420 to packed 4:2:2. The object that creates a render
// object chooses the converter and keeps it alive; the render object only calls it.
//
// Every operation takes the source planes with their strides in bytes (either may be
// negative, to walk a picture from its last row), the destination with its stride, a size
// in pixels and an out flag that it clears first and sets when the picture was not
// converted (the destination may then hold part of it). The YUV to RGB operations also take
// the colour range: limited (video) range when set, full range otherwise.
//
// Planes by layout: I444 Y, U, V (one stride for all); I420 Y, U, V (chroma stride in
// stride[1]); YUY2 and UYVY one packed plane; NV12 Y and the U, V pairs (one stride).
// Chroma of the subsampled layouts covers (width / 2) × (height / 2) samples for 4:2:0 and
// width / 2 pairs a row for 4:2:2, rounded down; an odd last column or row takes the chroma
// of the one before it.
#pragma once

#include <cstdint>
#include <vector>

#include "source/video_process.h"
#include "source/windows/render_helpers.h"

namespace Corvane {

class IPixelConverter {
public:
    virtual ~IPixelConverter() = default;

#define CORVANE_PIXEL_CONVERTER_RGB(Target)                                                                \
    virtual void ConvertI444To##Target(bool limited, const PlanarPicture& src, uint8_t* dst,               \
                                       int32_t dstStride, int32_t width, int32_t height, bool* fault) = 0; \
    virtual void ConvertI420To##Target(bool limited, const PlanarPicture& src, uint8_t* dst,               \
                                       int32_t dstStride, int32_t width, int32_t height, bool* fault) = 0; \
    virtual void ConvertYuy2To##Target(bool limited, const PlanarPicture& src, uint8_t* dst,               \
                                       int32_t dstStride, int32_t width, int32_t height, bool* fault) = 0; \
    virtual void ConvertUyvyTo##Target(bool limited, const PlanarPicture& src, uint8_t* dst,               \
                                       int32_t dstStride, int32_t width, int32_t height, bool* fault) = 0; \
    virtual void ConvertNv12To##Target(bool limited, const PlanarPicture& src, uint8_t* dst,               \
                                       int32_t dstStride, int32_t width, int32_t height, bool* fault) = 0;
    // 32-bit B, G, R, 255; 24-bit B, G, R; 16-bit words 0x8000 | R5 G5 B5 and R5 G6 B5.
    CORVANE_PIXEL_CONVERTER_RGB(Rgb32)
    CORVANE_PIXEL_CONVERTER_RGB(Rgb24)
    CORVANE_PIXEL_CONVERTER_RGB(Rgb555)
    CORVANE_PIXEL_CONVERTER_RGB(Rgb565)
#undef CORVANE_PIXEL_CONVERTER_RGB
    virtual void ConvertI420ToYuy2(const PlanarPicture& src, uint8_t* dst, int32_t dstStride, int32_t width,
                                   int32_t height, bool* fault) = 0;
    virtual void ConvertI420ToUyvy(const PlanarPicture& src, uint8_t* dst, int32_t dstStride, int32_t width,
                                   int32_t height, bool* fault) = 0;
};

// The converter over the video framework's processing object. The library converts even
// sizes only; an odd width or height is converted through an even-sized copy of the source
// that repeats its last column and row. One object converts one picture at a time.
class CPixelConverter : public IPixelConverter, private CVideoProcess {
public:
    enum Layout : uint32_t { Layout_I444, Layout_I420, Layout_Yuy2, Layout_Uyvy, Layout_Nv12 };
    enum Target : uint32_t {
        Target_Rgb32,
        Target_Rgb24,
        Target_Rgb555,
        Target_Rgb565,
        Target_Yuy2,
        Target_Uyvy
    };

    // One conversion of any layout to any target the library offers; false when it was
    // not made. Every operation comes here (a test may watch them by overriding it).
    virtual bool Convert(Layout layout, Target target, bool limited, const PlanarPicture& src, uint8_t* dst,
                         int32_t dstStride, int32_t width, int32_t height);

#define CORVANE_PIXEL_CONVERTER_RGB(Target)                                                             \
    void ConvertI444To##Target(bool limited, const PlanarPicture& src, uint8_t* dst, int32_t dstStride, \
                               int32_t width, int32_t height, bool* fault) override {                   \
        Run(Layout_I444, Target_##Target, limited, src, dst, dstStride, width, height, fault);          \
    }                                                                                                   \
    void ConvertI420To##Target(bool limited, const PlanarPicture& src, uint8_t* dst, int32_t dstStride, \
                               int32_t width, int32_t height, bool* fault) override {                   \
        Run(Layout_I420, Target_##Target, limited, src, dst, dstStride, width, height, fault);          \
    }                                                                                                   \
    void ConvertYuy2To##Target(bool limited, const PlanarPicture& src, uint8_t* dst, int32_t dstStride, \
                               int32_t width, int32_t height, bool* fault) override {                   \
        Run(Layout_Yuy2, Target_##Target, limited, src, dst, dstStride, width, height, fault);          \
    }                                                                                                   \
    void ConvertUyvyTo##Target(bool limited, const PlanarPicture& src, uint8_t* dst, int32_t dstStride, \
                               int32_t width, int32_t height, bool* fault) override {                   \
        Run(Layout_Uyvy, Target_##Target, limited, src, dst, dstStride, width, height, fault);          \
    }                                                                                                   \
    void ConvertNv12To##Target(bool limited, const PlanarPicture& src, uint8_t* dst, int32_t dstStride, \
                               int32_t width, int32_t height, bool* fault) override {                   \
        Run(Layout_Nv12, Target_##Target, limited, src, dst, dstStride, width, height, fault);          \
    }
    CORVANE_PIXEL_CONVERTER_RGB(Rgb32)
    CORVANE_PIXEL_CONVERTER_RGB(Rgb24)
    CORVANE_PIXEL_CONVERTER_RGB(Rgb555)
    CORVANE_PIXEL_CONVERTER_RGB(Rgb565)
#undef CORVANE_PIXEL_CONVERTER_RGB
    void ConvertI420ToYuy2(const PlanarPicture& src, uint8_t* dst, int32_t dstStride, int32_t width,
                           int32_t height, bool* fault) override {
        Run(Layout_I420, Target_Yuy2, false, src, dst, dstStride, width, height, fault);
    }
    void ConvertI420ToUyvy(const PlanarPicture& src, uint8_t* dst, int32_t dstStride, int32_t width,
                           int32_t height, bool* fault) override {
        Run(Layout_I420, Target_Uyvy, false, src, dst, dstStride, width, height, fault);
    }

private:
    void Run(Layout layout, Target target, bool limited, const PlanarPicture& src, uint8_t* dst,
             int32_t dstStride, int32_t width, int32_t height, bool* fault) {
        const bool made = Convert(layout, target, limited, src, dst, dstStride, width, height);
        if (fault != nullptr) *fault = !made;
    }
    bool Library(Layout layout, Target target, int option, const PlanarPicture& src, uint8_t* dst,
                 int32_t dstStride, uint32_t width, uint32_t height);
    bool PadSource(Layout layout, const PlanarPicture& src, int32_t width, int32_t height,
                   PlanarPicture* padded);

    std::vector<uint8_t> m_paddedSource;  // reused: odd sizes come back with every odd frame
    std::vector<uint8_t> m_paddedTarget;
};

}  // namespace Corvane
