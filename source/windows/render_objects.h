// Render objects: one item of content drawn through one render context (a video frame, a
// video frame with a separate alpha mask, a screen-share frame with its cursor, a picture
// from a pixel buffer, a solid colour) and the draw pictures that show it. Each content call
// decides what its draw picture needs: nothing, a new placement, new pixels, or a new
// picture. Pixels are uploaded only when the content brings another buffer, so a frame that
// repeats the held one costs no upload.
//
// The window variants (the same names followed by Win) register with their context so that
// a device reset can drop their draw pictures; the next content call makes new ones.
//
// No locks: the owner calls an object from one thread at a time. The context outlives its
// objects (they hold a plain pointer to it).
#pragma once

#include <cstdint>
#include <vector>

#include "source/buffer_pool.h"
#include "source/container.h"
#include "source/memory_buffer.h"
#include "source/windows/render_context.h"

namespace Corvane {

class IRenderObj : public ITvnUnknown {
public:
    virtual int32_t Draw() = 0;  // the held picture in place; nothing without one
    virtual int32_t Clear() = 0;

protected:
    ~IRenderObj() = default;
};

class IRenderPicture : public IRenderObj {
public:
    // `width` × `height` premultiplied 32-bit pixels. CORVANE_E_INVALIDARG for a null buffer
    // or one smaller than the picture; CORVANE_E_FAIL when no draw picture can be made.
    virtual int32_t SetPicture(CSimpleBuffer* buffer, int32_t width, int32_t height, uint8_t blend,
                               uint32_t alpha, const CorvaneRect& sourceRect,
                               const CorvaneRect& destRect) = 0;

protected:
    ~IRenderPicture() = default;
};

class IRenderFrame : public IRenderObj {
public:
    // CORVANE_E_INVALIDARG for a null frame; CORVANE_E_FAIL for a frame that cannot be drawn
    // (no draw format, a buffer shorter than its picture, a GPU frame without accelerated
    // pictures), leaving nothing to draw.
    virtual int32_t SetFrame(IContainer* frame, uint8_t blend, uint8_t verticalFlip, uint8_t horizontalFlip,
                             const CorvaneRect& sourceRect, const CorvaneRect& destRect) = 0;

protected:
    ~IRenderFrame() = default;
};

class IRenderFrame2 : public IRenderFrame {
public:
    // The frame blended by one byte a pixel of `mask`, starting `maskOffset` bytes in.
    virtual int32_t SetFrameWithMask(IContainer* frame, IMemoryBuffer* mask, uint32_t maskOffset,
                                     uint8_t verticalFlip, uint8_t horizontalFlip,
                                     const CorvaneRect& sourceRect, const CorvaneRect& destRect) = 0;

protected:
    ~IRenderFrame2() = default;
};

class IRenderColor : public IRenderObj {
public:
    // `color` is red, green, blue, alpha; the alpha byte is compared but not drawn.
    virtual int32_t SetColor(const uint8_t* color, uint8_t blend, const CorvaneRect& destRect) = 0;

protected:
    ~IRenderColor() = default;
};

class IRenderAsFrame : public IRenderObj {
public:
    // `quality` 0 and 1 ask for the mipmapped scalers; any other value for the plain one.
    virtual int32_t SetFrame(IContainer* frame, uint8_t blend, uint8_t quality, const CorvaneRect& sourceRect,
                             const CorvaneRect& destRect) = 0;
    // CORVANE_E_INVALIDARG for a null cursor or one whose image does not fit its buffers or
    // is larger than kMaxRenderCursorSide on a side.
    virtual int32_t SetCursor(IContainer* cursor, const CorvaneRect& sourceRect,
                              const CorvaneRect& destRect) = 0;
    virtual int32_t ClearCursor() = 0;

protected:
    ~IRenderAsFrame() = default;
};

inline constexpr int32_t kMaxRenderCursorSide = 1024;

// The content classes render objects ask their context's picture kinds for.
enum RenderContentClass : uint32_t {
    RenderContentClass_Video = 0,
    RenderContentClass_Share = 1,  // + the quality selector
    RenderContentClass_Picture = 3,
    RenderContentClass_Color = 4,
};

// A draw picture held by a render object, with the placement last pushed to it.
struct HeldPicture {
    CTvnPtr<IDrawPicture> picture;
    CorvaneRect source;
    CorvaneRect dest;
    uint8_t blend = 0;

    void Render() {
        if (picture) picture->Render();
    }
};

class CRenderPicture : public CTvnUnknown, public IRenderPicture {
public:
    explicit CRenderPicture(CRenderContext* context) : m_pContext(context) {}

    TVN_DECLARE_UNKNOWN
    int32_t Draw() override;
    int32_t SetPicture(CSimpleBuffer* buffer, int32_t width, int32_t height, uint8_t blend, uint32_t alpha,
                       const CorvaneRect& sourceRect, const CorvaneRect& destRect) override;
    int32_t Clear() override;

protected:
    ~CRenderPicture() override;
    void DropDrawPictures() { m_picture.picture.Reset(); }

private:
    void ReleaseBuffer();

    CSimpleBuffer* m_pBuffer = nullptr;  // one reference
    int32_t m_width = 0;
    int32_t m_height = 0;
    uint32_t m_alpha = 0;
    HeldPicture m_picture;
    CRenderContext* m_pContext;
};

// Video frames; the frame-and-mask variant (CRenderFrame2) shares every step but how the
// picture is made and what it answers.
class CRenderFrame : public CTvnUnknown, public IRenderFrame2 {
public:
    explicit CRenderFrame(CRenderContext* context) : m_pContext(context) {}

    TVN_DECLARE_UNKNOWN
    int32_t Draw() override;
    int32_t SetFrame(IContainer* frame, uint8_t blend, uint8_t verticalFlip, uint8_t horizontalFlip,
                     const CorvaneRect& sourceRect, const CorvaneRect& destRect) override;
    int32_t Clear() override;
    int32_t SetFrameWithMask(IContainer* frame, IMemoryBuffer* mask, uint32_t maskOffset,
                             uint8_t verticalFlip, uint8_t horizontalFlip, const CorvaneRect& sourceRect,
                             const CorvaneRect& destRect) override;

protected:
    ~CRenderFrame() override = default;
    // The picture of a frame in memory.
    virtual int32_t CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                      const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                                      IDrawPicture** out);
    void DropDrawPictures() { m_picture.picture.Reset(); }

    CTvnPtr<IContainer> m_pFrame;
    uint8_t m_verticalFlip = 0;
    uint8_t m_horizontalFlip = 0;
    HeldPicture m_picture;
    CTvnPtr<IMemoryBuffer> m_pMask;  // CRenderFrame2 only
    uint32_t m_maskOffset = 0;
    CRenderContext* m_pContext;
};

class CRenderFrame2 : public CRenderFrame {
public:
    using CRenderFrame::CRenderFrame;
    int32_t QueryInterface(const TVNGUID& iid, void** out) override;

protected:
    ~CRenderFrame2() override = default;
    // An alpha-mask picture when the draw context makes one, else a plain one.
    int32_t CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                              IDrawPicture** out) override;
};

class CRenderColor : public CTvnUnknown, public IRenderColor {
public:
    explicit CRenderColor(CRenderContext* context) : m_pContext(context) {}

    TVN_DECLARE_UNKNOWN
    int32_t Draw() override;
    int32_t SetColor(const uint8_t* color, uint8_t blend, const CorvaneRect& destRect) override;
    int32_t Clear() override;

protected:
    ~CRenderColor() override = default;
    void DropDrawPictures() { m_picture.picture.Reset(); }

private:
    uint8_t m_color[4] = {};
    HeldPicture m_picture;
    CRenderContext* m_pContext;
};

class CRenderAsFrame : public CTvnUnknown, public IRenderAsFrame {
public:
    explicit CRenderAsFrame(CRenderContext* context) : m_pContext(context) {}

    TVN_DECLARE_UNKNOWN
    int32_t Draw() override;
    int32_t SetFrame(IContainer* frame, uint8_t blend, uint8_t quality, const CorvaneRect& sourceRect,
                     const CorvaneRect& destRect) override;
    int32_t Clear() override;
    int32_t SetCursor(IContainer* cursor, const CorvaneRect& sourceRect,
                      const CorvaneRect& destRect) override;
    int32_t ClearCursor() override;

protected:
    ~CRenderAsFrame() override;
    void DropDrawPictures() {
        m_picture.picture.Reset();
        m_cursorPicture.picture.Reset();
    }

private:
    void UploadCursor(IContainer* cursor);

    CTvnPtr<IContainer> m_pFrame;
    uint8_t m_quality = 0;
    HeldPicture m_picture;
    CTvnPtr<IContainer> m_pCursor;
    std::vector<uint8_t> m_cursorPixels;
    HeldPicture m_cursorPicture;
    CRenderContext* m_pContext;
};

// A window variant: registers with its context under `Kind` for its whole life.
template <class Base, uint32_t Kind>
class CRenderObjWin final : public Base, public IRenderObjWin {
public:
    explicit CRenderObjWin(CRenderContextWin* context) : Base(context), m_pWinContext(context) {
        m_pWinContext->Register(Kind, this);
    }
    void ReleaseDeviceObjects() override { this->DropDrawPictures(); }
    bool RestoreDeviceObjects() override { return true; }

private:
    ~CRenderObjWin() override { m_pWinContext->Unregister(Kind, this); }

    CRenderContextWin* m_pWinContext;
};

using CRenderPictureWin = CRenderObjWin<CRenderPicture, RenderObjKind_Picture>;
using CRenderFrameWin = CRenderObjWin<CRenderFrame, RenderObjKind_Frame>;
using CRenderFrame2Win = CRenderObjWin<CRenderFrame2, RenderObjKind_Frame>;
using CRenderAsFrameWin = CRenderObjWin<CRenderAsFrame, RenderObjKind_Frame>;
using CRenderColorWin = CRenderObjWin<CRenderColor, RenderObjKind_Color>;

}  // namespace Corvane
