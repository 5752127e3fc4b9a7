/*
 * Draws planar 4:2:0 pictures into boxes of a larger canvas by moving plane pointers, leaving the
 * pixel work to CVideoProcess and the image kernels. Boxes are lowered to even numbers and clipped
 * to the canvas, so that a luma position and its chroma position stay together. DrawPictureInBox
 * fits the valid rectangle into its box, then scales straight into the canvas or goes through the
 * scratch block of CMixerWorkBlocks. The same object holds the padded and turned pictures of
 * Rotate, whose result is again a view that can be drawn.
 */
#include "source/mixer_drawing.h"

#include "source/geometry.h"
#include "source/image_kernels.h"

namespace Corvane {

namespace {

I420View ViewOf(const I420Canvas& c) {
    return {c.y, c.u, c.v, c.lumaStride, c.chromaStride, c.width, c.height};
}

// The part of a picture from the luma position (x, y) on the even grid.
I420View Offset(const I420View& p, int32_t x, int32_t y) {
    I420View out = p;
    // Widened before multiplying, so a large row times the stride cannot overflow 32 bits. With
    // strides 640 and 320, (6, 4) moves luma by 2566 and chroma by 643.
    out.y += static_cast<ptrdiff_t>(y) * p.lumaStride + x;
    out.u += static_cast<ptrdiff_t>(y / 2) * p.chromaStride + x / 2;
    out.v += static_cast<ptrdiff_t>(y / 2) * p.chromaStride + x / 2;
    return out;
}
I420Canvas Offset(const I420Canvas& c, int32_t x, int32_t y) {
    I420Canvas out = c;
    out.y += static_cast<ptrdiff_t>(y) * c.lumaStride + x;
    out.u += static_cast<ptrdiff_t>(y / 2) * c.chromaStride + x / 2;
    out.v += static_cast<ptrdiff_t>(y / 2) * c.chromaStride + x / 2;
    return out;
}

bool OnCanvas(const I420Canvas& canvas, const TvnRect& box, TvnRect* out) {
    return IntersectRect(out, box,
                         TvnRect{0, 0, static_cast<int32_t>(canvas.width), static_cast<int32_t>(canvas.height)});
}

bool Scale(CVideoProcess& process, const I420View& from, uint32_t width, uint32_t height, const I420Canvas& to,
           uint32_t toWidth, uint32_t toHeight, bool general) {
    auto scale = general ? &CVideoProcess::ScaleI420General : &CVideoProcess::ScaleI420;
    return (process.*scale)(from.y, from.u, from.v, from.lumaStride, from.chromaStride, width, height, to.y, to.u,
                            to.v, to.lumaStride, to.chromaStride, toWidth, toHeight);
}

}  // namespace

I420View PackedI420View(const uint8_t* base, uint32_t format, uint32_t width, uint32_t height) {
    // The cast only serves the shared plane arithmetic: nothing is written here, and the result
    // becomes a read-only view again.
    const I420Canvas c = PackedI420Canvas(const_cast<uint8_t*>(base), format, width, height);
    return ViewOf(c);
}

I420Canvas PackedI420Canvas(uint8_t* base, uint32_t format, uint32_t width, uint32_t height) {
    const I420PlanesAt planes(base, width, height);
    I420Canvas c{planes.y, planes.u, planes.v, planes.lumaStride, planes.chromaStride, width, height};
    // Only the pointers change places, so later steps can use u and v without knowing the storage
    // order.
    if (format == VideoPixelFormat_YV12) std::swap(c.u, c.v);
    return c;
}

TvnRect EvenRect(const TvnRect& r) {
    // Clearing the lowest bit also lowers negative numbers: 5 becomes 4 and -3 becomes -4.
    return {r.x & ~1, r.y & ~1, r.width & ~1, r.height & ~1};
}

void FillBoxBlack(const I420Canvas& canvas, const TvnRect& box) {
    TvnRect part;
    if (!OnCanvas(canvas, EvenRect(box), &part)) return;
    // Clipping to a canvas with an odd side can make the size odd again: 41 remaining columns
    // become 40.
    part = EvenRect(part);
    const I420Canvas at = Offset(canvas, part.x, part.y);
    FillI420Black(at.y, at.lumaStride, at.u, at.chromaStride, at.v, at.chromaStride,
                  static_cast<uint32_t>(part.width), static_cast<uint32_t>(part.height));
}

uint8_t* CMixerWorkBlocks::Sized(CHeapMem& block, size_t bytes) {
    // SetSize takes a 32-bit count, so a larger request is refused rather than cut short by the
    // cast.
    if (bytes == 0 || bytes > UINT32_MAX || !block.SetSize(static_cast<uint32_t>(bytes))) return nullptr;
    return block.GetData();
}

uint64_t CMixerWorkBlocks::TurnedBytes(uint32_t width, uint32_t height) {
    // The product is the same with the sides exchanged, so one size serves all three angles.
    // 1920x1080 counts as 1920x1088 and needs 3133440 bytes.
    return AlignUp(width, 16) * AlignUp(height, 16) * 3 / 2;
}

bool CMixerWorkBlocks::Rotate(CVideoProcess& process, int degrees, I420View* picture, TvnRect* valid,
                              uint8_t* into) {
    const uint64_t bytes = TurnedBytes(picture->width, picture->height);
    if (bytes > UINT32_MAX) return false;
    uint32_t width = static_cast<uint32_t>(AlignUp(picture->width, 16));
    uint32_t height = static_cast<uint32_t>(AlignUp(picture->height, 16));
    I420View source = *picture;
    // A picture whose sides are already multiples of 16 skips the copy and is turned from its own
    // memory.
    if (width != picture->width || height != picture->height) {
        if (!m_padded.SetSize(static_cast<uint32_t>(bytes))) return false;
        const I420Canvas padded = PackedI420Canvas(m_padded.GetData(), VideoPixelFormat_I420, width, height);
        CopyI420Padded(source.y, source.lumaStride, source.u, source.chromaStride, source.v, source.chromaStride,
                       padded.y, padded.lumaStride, padded.u, padded.chromaStride, padded.v, padded.chromaStride,
                       picture->width, picture->height, width - picture->width, height - picture->height);
        source = ViewOf(padded);
    }
    const bool quarter = degrees != 180;
    const uint32_t turnedWidth = quarter ? height : width, turnedHeight = quarter ? width : height;
    // Without `into` the result lives in m_turned, so the next such turn overwrites it.
    if (into == nullptr) {
        if (!m_turned.SetSize(static_cast<uint32_t>(bytes))) return false;
        into = m_turned.GetData();
    }
    const I420Canvas turned = PackedI420Canvas(into, VideoPixelFormat_I420, turnedWidth, turnedHeight);
    if (!process.RotateI420(degrees, source.y, source.u, source.v, source.lumaStride, source.chromaStride, width,
                            height, turned.y, turned.u, turned.v, turned.lumaStride, turned.chromaStride,
                            turnedWidth, turnedHeight))
        return false;
    // The rectangle is turned against the padded size, because that is the picture that was
    // turned. Both outputs change only after the turn succeeded; on failure the caller's picture
    // and rectangle are untouched.
    RotateRect(degrees, &width, &height, valid);
    *picture = ViewOf(turned);
    return true;
}

bool DrawPictureInBox(CVideoProcess& process, CMixerWorkBlocks& work, const I420Canvas& canvas,
                      const I420View& picture, const TvnRect& valid, const TvnRect& box, bool general) {
    const TvnRect even = EvenRect(box);
    TvnRect visible;
    // Having nothing to draw counts as success; false is kept for failed memory or scaling.
    if (even.width <= 0 || even.height <= 0 || !OnCanvas(canvas, even, &visible)) return true;
    if (valid.width <= 0 || valid.height <= 0) {
        FillBoxBlack(canvas, even);
        return true;
    }
    TvnRect fitted;
    AspectFitRect(TvnSize{static_cast<uint32_t>(valid.width), static_cast<uint32_t>(valid.height)}, even, &fitted);
    fitted = EvenRect(fitted);
    // The whole box is blackened first and the picture drawn over it. 1280x720 in a 640x480 box
    // fits as 640x360 and leaves 120 black rows; an exact fit skips the fill.
    if (!EqualRect(fitted, even)) FillBoxBlack(canvas, even);
    // Checked again for the fitted rectangle: a very flat picture can be lowered to height 0, and
    // the visible part of the box may hold only bars.
    if (fitted.width <= 0 || fitted.height <= 0 || !OnCanvas(canvas, fitted, &visible)) return true;

    const I420View from = Offset(picture, valid.x, valid.y);
    const auto w = static_cast<uint32_t>(valid.width), h = static_cast<uint32_t>(valid.height);
    const auto fw = static_cast<uint32_t>(fitted.width), fh = static_cast<uint32_t>(fitted.height);
    if (EqualRect(visible, fitted)) return Scale(process, from, w, h, Offset(canvas, fitted.x, fitted.y), fw, fh, general);

    // Partly off the canvas: the whole fitted picture into scratch memory, then its visible
    // part onto the canvas.
    uint8_t* scratch = work.Scratch(size_t{fw} * fh * 3 / 2);
    if (scratch == nullptr) return false;
    const I420Canvas whole = PackedI420Canvas(scratch, VideoPixelFormat_I420, fw, fh);
    if (!Scale(process, from, w, h, whole, fw, fh, general)) return false;
    visible = EvenRect(visible);
    // Both positions are even, so their difference is too. A picture fitted at x = -10 and visible
    // from 0 is read from column 10, chroma column 5.
    const I420View part = Offset(ViewOf(whole), visible.x - fitted.x, visible.y - fitted.y);
    const I420Canvas at = Offset(canvas, visible.x, visible.y);
    CopyI420(part.y, part.lumaStride, part.u, part.chromaStride, part.v, part.chromaStride, at.y, at.lumaStride, at.u,
             at.chromaStride, at.v, at.chromaStride, static_cast<uint32_t>(visible.width),
             static_cast<uint32_t>(visible.height));
    return true;
}

}  // namespace Corvane
