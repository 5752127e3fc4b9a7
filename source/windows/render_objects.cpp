/*
 * Turns video frames, share frames, cursors, pixel buffers and colours into draw pictures that a
 * render context can show. A Set call refuses unusable input first, then compares the new content
 * with what the object holds. If the properties fixed at creation still match, the picture stays
 * and gets just the blend, pixels or placement that differ; otherwise it is dropped and a new one
 * gets its blend, pixels and placement in that order. The new state is recorded last, because the
 * comparisons need the old one. A draw picture's Draw sets its placement, while its Render,
 * reached through the object's own Draw, shows it.
 */
#include "source/windows/render_objects.h"

#include <cstring>

#include "source/cursor_image.h"
#include "source/frame_attributes.h"
#include "source/video_accel_frame.h"
#include "source/windows/render_helpers.h"

namespace Corvane {

namespace {

// Pixel-buffer pictures, colours and cursors are created with the staging mode, video frames in
// memory and share frames with the dynamic one.
constexpr uint32_t kUploadStaging = 0;
constexpr uint32_t kUploadDynamic = 1;
// Used as the placement alpha of content whose caller gives none, and as the fourth byte of a
// colour's pixel.
constexpr uint8_t kOpaque = 255;

// Fetches an object stored in the frame under `key`, or an empty pointer when the frame is null or
// the lookup fails. The result passes through void*, so `iid` must be the id of `I`: the compiler
// cannot catch a mismatched pair.
template <class I>
CTvnPtr<I> FrameObject(IContainer* frame, const TVNGUID& key, const TVNGUID& iid) {
    CTvnPtr<I> object;
    void* out = nullptr;
    if (frame != nullptr && frame->GetUnknown(key, iid, &out) == CORVANE_OK)
        object = CTvnPtr<I>(static_cast<I*>(out));
    return object;
}

CorvaneRect ToRect(const TvnRect& r) {
    return {r.x, r.y, r.width, r.height};
}
CorvaneSize ToSize(const TvnSize& s) {
    return {int32_t(s.width), int32_t(s.height)};
}
bool SameRect(const TvnRect& a, const TvnRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
bool SameSize(const TvnSize& a, const TvnSize& b) {
    return a.width == b.width && a.height == b.height;
}

// The frame's buffer holds its picture, and the draw picture's layout of it (whose rows may
// be padded where the frame's are packed) fits in it too. Formats without a draw format pass
// here and are refused when their picture is made.
bool IsFrameBufferDrawable(uint32_t format, uint32_t flag, const TvnSize& size, const TvnRect& valid,
                           uint32_t length) {
    if (!IsValidFrameBuffer(format, flag, size, valid, length)) return false;
    DrawPictureLayout layout;
    const uint32_t drawFormat = MapVideoPixelFormatToDrawPixelFormat(format);
    // The order of the tests matters: layout.bytes has a value to read only once
    // GetDrawPictureLayout has succeeded, and a format that maps to 0 has no layout to ask for.
    return drawFormat == 0 ||
           (GetDrawPictureLayout(drawFormat, int32_t(size.width), int32_t(size.height), &layout) &&
            layout.bytes <= length);
}

// The picture is placed again when its placement changed.
void PlaceIfMoved(HeldPicture& held, bool moved, const CorvaneRect& source, uint32_t rotation, uint8_t vflip,
                  uint8_t hflip, uint8_t alpha, const CorvaneRect& dest) {
    if (moved) held.picture->Draw(source, rotation, vflip, hflip, alpha, dest);
}

// A memory frame's pixels to a picture that reads them when it draws: this object holds the
// frame until the next upload or its clear, which is the picture's promise. False when the
// picture copies its content instead.
bool HoldContent(IDrawPicture* picture, const void* pixels) {
    CTvnPtr<IDrawPicture_HeldContent> held;
    held.Query(picture, IID_IDrawPicture_HeldContent);
    // An empty pointer means the picture lacks the held-content interface; nothing has been passed
    // on yet, so the caller must upload with UpdateContent.
    if (!held) return false;
    held->UpdateHeldContent(pixels);
    return true;
}

// Needs a live picture, and leaves held.blend alone: the caller stores the new value once the
// whole update is through. A picture just created gets SetAlphaBlend directly instead, since
// held.blend may still describe the one before it.
void BlendIfChanged(HeldPicture& held, uint8_t blend) {
    if (held.blend != blend) held.picture->SetAlphaBlend(blend);
}

}  // namespace

// ---- CRenderPicture ------------------------------------------------------------------------

int32_t CRenderPicture::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // The cast picks the interface's own base subobject before the address becomes a void*.
    // IRenderPicture derives from IRenderObj, so one pointer answers both ids.
    if (IsEqualTvnGuid(iid, IID_IRenderPicture) || IsEqualTvnGuid(iid, IID_IRenderObj))
        return CopyOut(static_cast<IRenderPicture*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// m_pBuffer is a raw pointer with a hand-counted reference, so it has to be given back here; the
// draw picture releases itself.
CRenderPicture::~CRenderPicture() {
    ReleaseBuffer();
}

// Setting the pointer to null makes a second call harmless, as when Clear is followed by the
// destructor.
void CRenderPicture::ReleaseBuffer() {
    if (m_pBuffer != nullptr) m_pBuffer->Release();
    m_pBuffer = nullptr;
}

int32_t CRenderPicture::Draw() {
    m_picture.Render();
    return CORVANE_OK;
}

// The size, alpha and placement members keep their old values. They are not read again until a
// later SetPicture has made a picture and overwritten them.
int32_t CRenderPicture::Clear() {
    ReleaseBuffer();
    m_picture.picture.Reset();
    return CORVANE_OK;
}

int32_t CRenderPicture::SetPicture(CSimpleBuffer* buffer, int32_t width, int32_t height, uint8_t blend,
                                   uint32_t alpha, const CorvaneRect& sourceRect,
                                   const CorvaneRect& destRect) {
    // Refusals up to the size check leave the current picture and buffer as they were, so Draw
    // goes on showing the previous content. A failure to create a picture further down leaves
    // nothing to draw.
    if (buffer == nullptr || width <= 0 || height <= 0) return CORVANE_E_INVALIDARG;
    // Every upload reads the whole picture from the buffer.
    if (uint64_t(buffer->GetSize()) < uint64_t(width) * uint64_t(height) * 4) return CORVANE_E_INVALIDARG;
    // The low eight bits are what gets drawn, while the full value is stored and compared on the
    // next call.
    const uint8_t a = uint8_t(alpha);
    // The picture is tested as well as the buffer, because a device reset drops the picture and
    // leaves the buffer held. That case must take the creation path, which uploads even though the
    // buffer is the same one.
    if (m_pBuffer != nullptr && m_picture.picture && width == m_width && height == m_height) {
        BlendIfChanged(m_picture, blend);
        // Buffers are told apart by data address, so pixels rewritten in place in the held buffer
        // are not noticed; new content has to come in another buffer.
        if (buffer->GetData() != m_pBuffer->GetData()) m_picture.picture->UpdateContent(buffer->GetData());
        PlaceIfMoved(m_picture,
                     !(sourceRect == m_picture.source && destRect == m_picture.dest) || alpha != m_alpha,
                     sourceRect, 0, 0, 0, a, destRect);
    } else {
        m_picture.picture.Reset();
        IDrawPicture* made = nullptr;
        IDrawContext* draw = m_pContext->DrawContext();
        if (draw == nullptr ||
            draw->CreateDrawPicture(DrawPixelFormat_BGRA32Premul, DrawColorRange_Unspecified, {width, height},
                                    {0, 0, width, height}, kUploadStaging,
                                    m_pContext->GetPictureKind(RenderContentClass_Picture),
                                    &made) != CORVANE_OK)
            return CORVANE_E_FAIL;
        m_picture.picture = CTvnPtr<IDrawPicture>(made);
        made->SetAlphaBlend(blend);
        made->UpdateContent(buffer->GetData());
        made->Draw(sourceRect, 0, 0, 0, a, destRect);
    }
    // The new reference is taken before the old one is released: when the caller passes the held
    // buffer again, the count cannot fall to zero in between.
    buffer->AddRef();
    ReleaseBuffer();
    m_pBuffer = buffer;
    m_width = width;
    m_height = height;
    m_alpha = alpha;
    m_picture.source = sourceRect;
    m_picture.dest = destRect;
    m_picture.blend = blend;
    return CORVANE_OK;
}

// ---- CRenderFrame and CRenderFrame2 --------------------------------------------------------

int32_t CRenderFrame::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // The class implements IRenderFrame2 through inheritance but does not answer to its id here;
    // that is left to CRenderFrame2, whose pictures can take a mask.
    if (IsEqualTvnGuid(iid, IID_IRenderFrame) || IsEqualTvnGuid(iid, IID_IRenderObj))
        return CopyOut(static_cast<IRenderFrame*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Adds the mask interface to the ids answered by the base. IRenderFrame2, IRenderFrame and
// IRenderObj form one chain of single inheritance, so the same pointer serves all three.
int32_t CRenderFrame2::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IRenderFrame2) || IsEqualTvnGuid(iid, IID_IRenderFrame) ||
        IsEqualTvnGuid(iid, IID_IRenderObj))
        return CopyOut(static_cast<IRenderFrame2*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CRenderFrame::Draw() {
    m_picture.Render();
    return CORVANE_OK;
}

// Gives up the frame and the mask as well as the picture, so this object no longer keeps their
// memory alive. The flips and placement stay behind, but without a picture the next SetFrame goes
// through creation, which does not compare them.
int32_t CRenderFrame::Clear() {
    m_pFrame.Reset();
    m_picture.picture.Reset();
    m_pMask.Reset();
    return CORVANE_OK;
}

// SetFrame calls this for frames in memory; accelerated frames go to the accelerated context
// instead. Being virtual, it is the point where CRenderFrame2 puts in a picture that takes a mask.
int32_t CRenderFrame::CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                        const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                                        IDrawPicture** out) {
    IDrawContext* draw = m_pContext->DrawContext();
    if (draw == nullptr) return CORVANE_E_FAIL;
    return draw->CreateDrawPicture(format, colorRange, size, sourceRect, uploadMode, kind, out);
}

int32_t CRenderFrame2::CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                         const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                                         IDrawPicture** out) {
    CTvnPtr<IDrawContext_AlphaMaskSupport> masks;
    if (m_pContext->DrawContext() != nullptr)
        masks.Query(m_pContext->DrawContext(), IID_IDrawContext_AlphaMaskSupport);
    // `kind` is not part of the mask request and matters just for the fallback. When the fallback
    // is used the frame can still be shown, and SetFrameWithMask finds out by query whether the
    // picture takes a mask.
    if (masks && masks->CreateAlphaMaskDrawPicture(format, colorRange, size, sourceRect, uploadMode, out) ==
                     CORVANE_OK)
        return CORVANE_OK;
    return CRenderFrame::CreateDrawPicture(format, colorRange, size, sourceRect, uploadMode, kind, out);
}

// Shows a frame from memory or from an accelerated surface. The held frame doubles as the record
// of the previous call: its format, flag, size, valid rectangle, rotation and buffer are read back
// from it instead of being copied into members.
int32_t CRenderFrame::SetFrame(IContainer* frame, uint8_t blend, uint8_t verticalFlip, uint8_t horizontalFlip,
                               const CorvaneRect& sourceRect, const CorvaneRect& destRect) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    const CTvnPtr<IVideoAccelFrame> accel =
        FrameObject<IVideoAccelFrame>(frame, VFKEY_ACCEL_FRAME, IID_IVideoAccelFrame);
    const uint32_t format = GetVideoFrameFormat(frame);
    const uint32_t flag = GetVideoFrameFormatFlag(frame);
    const TvnSize size = GetVideoFrameSize(frame);
    const TvnRect valid = GetVideoFrameValidRect(frame);
    // A memory frame's pixels are read whole on every upload: a buffer shorter than its
    // picture is refused before anything reads it.
    if (!accel && !IsFrameBufferDrawable(format, flag, size, valid, GetVideoFrameDataSize(frame))) {
        m_picture.picture.Reset();
        return CORVANE_E_FAIL;
    }
    const CTvnPtr<IMemoryBuffer> buffer = FrameObject<IMemoryBuffer>(frame, VFKEY_BUFFER, IID_IMemoryBuffer);
    const uint32_t rotation = RotationDegreesToIndex(int32_t(GetVideoFrameRotation(frame)));

    // Used for new and kept pictures alike. The doubling request is read from the incoming frame
    // and stays 0 when the frame does not carry it, so an earlier frame's flag is cleared by the
    // next upload.
    auto upload = [&](IDrawPicture* picture) {
        uint8_t dcc = 0;
        frame->GetBool(VFKEY_DOUBLING_REQUEST, &dcc);
        picture->SetDrawFlags(dcc != 0 ? kDrawFlagDccUpscale : 0);
        // An accelerated frame passes its surface to UpdateContent. A memory frame is first
        // offered as held content, and is uploaded through UpdateContent only if the picture does
        // not support that.
        if (accel || !HoldContent(picture, GetVideoFrameData(frame)))
            picture->UpdateContent(accel ? GetVideoFrameAccelSurface(frame) : GetVideoFrameData(frame));
    };

    // Borrowed from m_pFrame, so it is valid until m_pFrame is replaced at the end; the
    // comparisons below have to stay above that assignment.
    IContainer* held = m_pFrame.get();
    bool reuse = held != nullptr && m_picture.picture;
    CTvnPtr<IVideoAccelFrame> heldAccel;
    if (reuse) {
        heldAccel = FrameObject<IVideoAccelFrame>(held, VFKEY_ACCEL_FRAME, IID_IVideoAccelFrame);
        // These values are given to the picture when it is made, and memory and accelerated
        // pictures come from different calls, so a difference in one of them needs a new picture.
        // For example, 1280x720 followed by 640x360 recreates it even if the destination is
        // unchanged.
        reuse = bool(heldAccel) == bool(accel) && GetVideoFrameFormat(held) == format &&
                GetVideoFrameFormatFlag(held) == flag && SameSize(GetVideoFrameSize(held), size) &&
                SameRect(GetVideoFrameValidRect(held), valid);
    }
    if (reuse) {
        BlendIfChanged(m_picture, blend);
        bool changed = false;
        if (accel) {
            // For accelerated frames the identity of the frame object stands for the content: the
            // same object in another container causes no upload.
            changed = accel.get() != heldAccel.get();
        } else {
            const CTvnPtr<IMemoryBuffer> heldBuffer =
                FrameObject<IMemoryBuffer>(held, VFKEY_BUFFER, IID_IMemoryBuffer);
            changed = buffer && heldBuffer && buffer.get() != heldBuffer.get();
        }
        if (changed) {
            upload(m_picture.picture.get());
        } else if (!accel) {
            // The same buffer in a new frame: a picture that reads it when it draws reads it
            // through the frame held from now on.
            HoldContent(m_picture.picture.get(), GetVideoFrameData(frame));
        }
        // Rotation has no member of its own, so the previous value is taken from the held frame. A
        // frame that differs just in rotation is placed again without an upload.
        const bool moved = !(sourceRect == m_picture.source && destRect == m_picture.dest) ||
                           rotation != RotationDegreesToIndex(int32_t(GetVideoFrameRotation(held))) ||
                           verticalFlip != m_verticalFlip || horizontalFlip != m_horizontalFlip;
        PlaceIfMoved(m_picture, moved, sourceRect, rotation, verticalFlip, horizontalFlip, kOpaque, destRect);
    } else {
        m_picture.picture.Reset();
        const uint32_t drawFormat = MapVideoPixelFormatToDrawPixelFormat(format);
        const uint32_t range = ColorRangeFromFullRangeFlag(flag);
        const uint32_t kind = m_pContext->GetPictureKind(RenderContentClass_Video);
        IDrawPicture* made = nullptr;
        // Starts as a failure so that an accelerated frame on a context without accelerated
        // drawing ends in CORVANE_E_FAIL below.
        int32_t result = CORVANE_E_FAIL;
        if (accel) {
            if (IDrawContextAccel* accelContext = m_pContext->DrawContextAccel())
                result = accelContext->CreateAccelDrawPicture(drawFormat, range, ToSize(size), ToRect(valid),
                                                              kind, &made);
        } else {
            result = CreateDrawPicture(drawFormat, range, ToSize(size), ToRect(valid), kUploadDynamic, kind,
                                       &made);
        }
        if (result != CORVANE_OK || made == nullptr) return CORVANE_E_FAIL;
        m_picture.picture = CTvnPtr<IDrawPicture>(made);
        made->SetAlphaBlend(blend);
        upload(made);
        made->Draw(sourceRect, rotation, verticalFlip, horizontalFlip, kOpaque, destRect);
    }
    // This is the reference m_pFrame keeps, apart from the caller's. It also keeps the pixels
    // alive for a picture that reads them at render time, so the frame must stay held for as long
    // as that picture can be rendered.
    frame->AddRef();
    m_pFrame = CTvnPtr<IContainer>(frame);
    m_verticalFlip = verticalFlip;
    m_horizontalFlip = horizontalFlip;
    m_picture.source = sourceRect;
    m_picture.dest = destRect;
    m_picture.blend = blend;
    return CORVANE_OK;
}

// Checks the mask, lets SetFrame do the frame's part with blending on, then hands the mask to the
// resulting picture. A mask that is refused leaves the current picture untouched, because the
// check comes before SetFrame.
int32_t CRenderFrame::SetFrameWithMask(IContainer* frame, IMemoryBuffer* mask, uint32_t maskOffset,
                                       uint8_t verticalFlip, uint8_t horizontalFlip,
                                       const CorvaneRect& sourceRect, const CorvaneRect& destRect) {
    if (frame == nullptr || mask == nullptr) return CORVANE_E_INVALIDARG;
    // The mask plane covers the picture's aligned source rectangle, one byte a pixel, from
    // the offset on: a mask too short for it is refused before it is read.
    uint8_t* maskData = nullptr;
    uint32_t maskLength = 0;
    mask->GetData(&maskData);
    mask->GetLength(&maskLength);
    CorvanePoint origin, shifts;
    CorvaneSize aligned;
    AlignPictureRect(MapVideoPixelFormatToDrawPixelFormat(GetVideoFrameFormat(frame)),
                     ToRect(GetVideoFrameValidRect(frame)), &origin, &aligned, &shifts);
    // With an aligned size of 640x360 and an offset of 1024, this is 1024 + 230400 = 231424 bytes.
    // The sum is done in 64 bits, where two 32-bit sides and a 32-bit offset cannot overflow.
    const uint64_t needed =
        uint64_t(maskOffset) + uint64_t(uint32_t(aligned.width)) * uint32_t(aligned.height);
    if (maskData == nullptr || needed > maskLength) return CORVANE_E_INVALIDARG;

    const bool maskChanged =
        !m_pMask || !m_picture.picture || m_pMask.get() != mask || m_maskOffset != maskOffset;
    const int32_t result = SetFrame(frame, 1, verticalFlip, horizontalFlip, sourceRect, destRect);
    // After a failure SetFrame has left no picture, and the mask members keep their old values.
    // The missing picture alone makes the next call count the mask as changed.
    if (result != CORVANE_OK || !maskChanged) return result;
    CTvnPtr<IDrawPicture_AlphaMask> alphaMask;
    alphaMask.Query(m_picture.picture.get(), IID_IDrawPicture_AlphaMask);
    // A picture without mask support is shown without the mask, and the call still succeeds.
    if (alphaMask) alphaMask->UpdateAlphaMask(maskData + maskOffset);
    // Holding the mask also makes the address comparison sound: while it is held, another buffer
    // cannot turn up at the same address. Bytes changed in place in the held mask are not noticed.
    mask->AddRef();
    m_pMask = CTvnPtr<IMemoryBuffer>(mask);
    m_maskOffset = maskOffset;
    return CORVANE_OK;
}

// ---- CRenderColor --------------------------------------------------------------------------

int32_t CRenderColor::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IRenderColor) || IsEqualTvnGuid(iid, IID_IRenderObj))
        return CopyOut(static_cast<IRenderColor*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CRenderColor::Draw() {
    m_picture.Render();
    return CORVANE_OK;
}

int32_t CRenderColor::Clear() {
    m_picture.picture.Reset();
    return CORVANE_OK;
}

// Shows a solid colour as a one-pixel picture stretched over destRect, so a new destination costs
// a placement and no upload.
int32_t CRenderColor::SetColor(const uint8_t* color, uint8_t blend, const CorvaneRect& destRect) {
    if (color == nullptr) return CORVANE_E_INVALIDARG;
    static constexpr CorvaneRect kPixel{0, 0, 1, 1};
    // Reorders red, green, blue into the blue, green, red order of BGRX32: {255, 128, 0, 64}
    // becomes {0, 128, 255, 255}. The array is local, so the picture must be done with it when
    // UpdateContent returns.
    const uint8_t pixel[4] = {color[2], color[1], color[0], kOpaque};  // the alpha byte is not drawn
    if (m_picture.picture) {
        BlendIfChanged(m_picture, blend);
        // Compares four bytes, so a change in alpha alone uploads the same pixel again. The zeroes
        // m_color starts with cannot hide a first black colour, because the first call creates the
        // picture and uploads regardless.
        if (std::memcmp(color, m_color, sizeof m_color) != 0) m_picture.picture->UpdateContent(pixel);
        PlaceIfMoved(m_picture, !(destRect == m_picture.dest), kPixel, 0, 0, 0, kOpaque, destRect);
    } else {
        IDrawPicture* made = nullptr;
        IDrawContext* draw = m_pContext->DrawContext();
        if (draw == nullptr ||
            draw->CreateDrawPicture(DrawPixelFormat_BGRX32, DrawColorRange_Unspecified, {1, 1}, kPixel,
                                    kUploadStaging, m_pContext->GetPictureKind(RenderContentClass_Color),
                                    &made) != CORVANE_OK)
            return CORVANE_E_FAIL;
        m_picture.picture = CTvnPtr<IDrawPicture>(made);
        made->SetAlphaBlend(blend);
        made->UpdateContent(pixel);
        made->Draw(kPixel, 0, 0, 0, kOpaque, destRect);
    }
    std::memcpy(m_color, color, sizeof m_color);
    m_picture.dest = destRect;
    m_picture.blend = blend;
    return CORVANE_OK;
}

// ---- CRenderAsFrame ------------------------------------------------------------------------

int32_t CRenderAsFrame::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IRenderAsFrame) || IsEqualTvnGuid(iid, IID_IRenderObj))
        return CopyOut(static_cast<IRenderAsFrame*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

CRenderAsFrame::~CRenderAsFrame() {
    ClearCursor();
}

// The cursor is rendered after the frame so that it lies on top, and it is not shown at all while
// there is no frame picture.
int32_t CRenderAsFrame::Draw() {
    if (!m_picture.picture) return CORVANE_OK;
    m_picture.Render();
    m_cursorPicture.Render();
    return CORVANE_OK;
}

// Leaves the cursor alone: it reappears with the next successful SetFrame, without another
// SetCursor. ClearCursor is the call that removes it.
int32_t CRenderAsFrame::Clear() {
    m_pFrame.Reset();
    m_picture.picture.Reset();
    return CORVANE_OK;
}

int32_t CRenderAsFrame::ClearCursor() {
    m_pCursor.Reset();
    m_cursorPixels = {};
    m_cursorPicture.picture.Reset();
    return CORVANE_OK;
}

// Follows the same pattern as the video SetFrame, with `quality` in place of flips and rotation.
// Pixels go through UpdateContent here and not as held content; the frame is held for comparison
// with the next one.
int32_t CRenderAsFrame::SetFrame(IContainer* frame, uint8_t blend, uint8_t quality,
                                 const CorvaneRect& sourceRect, const CorvaneRect& destRect) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    const uint32_t format = GetASFrameFormat(frame);
    const uint32_t flag = GetASFrameFormatFlag(frame);
    const TvnSize size = GetASFrameSize(frame);
    const TvnRect valid = GetASFrameValidRect(frame);
    const uint32_t drawFormat = MapAsPixelFormatToDrawPixelFormat(format);
    uint8_t* data = GetASFrameData(frame);
    // Every upload reads the whole picture: pixel memory shorter than the picture's layout
    // is refused before anything reads it.
    DrawPictureLayout layout;
    // The size is tested last because `layout` is filled in only when the layout call succeeds. A
    // refused frame also drops the picture, so Draw then shows neither frame nor cursor.
    if (data == nullptr ||
        !GetDrawPictureLayout(drawFormat, int32_t(size.width), int32_t(size.height), &layout) ||
        layout.bytes > GetASFrameDataSize(frame)) {
        m_picture.picture.Reset();
        return CORVANE_E_FAIL;
    }
    IContainer* held = m_pFrame.get();
    if (held != nullptr && m_picture.picture && GetASFrameFormat(held) == format &&
        GetASFrameFormatFlag(held) == flag && SameSize(GetASFrameSize(held), size) &&
        SameRect(GetASFrameValidRect(held), valid) && quality == m_quality) {
        BlendIfChanged(m_picture, blend);
        // The id is compared as well as the address, so a new frame written into the same memory
        // is still uploaded, provided its id differs.
        if (data != GetASFrameData(held) || GetASFrameId(frame) != GetASFrameId(held))
            m_picture.picture->UpdateContent(data);
        PlaceIfMoved(m_picture, !(sourceRect == m_picture.source && destRect == m_picture.dest), sourceRect,
                     0, 0, 0, kOpaque, destRect);
    } else {
        m_picture.picture.Reset();
        IDrawPicture* made = nullptr;
        IDrawContext* draw = m_pContext->DrawContext();
        if (draw == nullptr ||
            draw->CreateDrawPicture(
                drawFormat, ColorRangeFromFullRangeFlag(flag), ToSize(size), ToRect(valid), kUploadDynamic,
                m_pContext->GetPictureKind(RenderContentClass_Share + quality), &made) != CORVANE_OK)
            return CORVANE_E_FAIL;
        m_picture.picture = CTvnPtr<IDrawPicture>(made);
        made->SetAlphaBlend(blend);
        made->UpdateContent(data);
        made->Draw(sourceRect, 0, 0, 0, kOpaque, destRect);
    }
    frame->AddRef();
    m_pFrame = CTvnPtr<IContainer>(frame);
    m_quality = quality;
    m_picture.source = sourceRect;
    m_picture.dest = destRect;
    m_picture.blend = blend;
    return CORVANE_OK;
}

// Keeps a cursor picture beside the frame's, with a placement of its own. A refused cursor returns
// before any state changes, so the previous one stays in place.
int32_t CRenderAsFrame::SetCursor(IContainer* cursor, const CorvaneRect& sourceRect,
                                  const CorvaneRect& destRect) {
    if (cursor == nullptr) return CORVANE_E_INVALIDARG;
    // The shape comes from the remote side: its buffers must hold what its size and depth
    // say, and its sides stay within what a cursor can be.
    const TvnSignedSize size = GetCursorFrameSize(cursor);
    if (!IsCursorImageSizeValid(size, int32_t(GetCursorFrameStride(cursor)),
                                GetCursorFrameBitsPerPixel(cursor), GetCursorFrameMaskSize(cursor),
                                GetCursorFrameColorSize(cursor)) ||
        size.width > kMaxRenderCursorSide || size.height > kMaxRenderCursorSide)
        return CORVANE_E_INVALIDARG;

    IContainer* held = m_pCursor.get();
    // Size is the one property that decides whether the picture can stay: it is BGRA32 whatever
    // the cursor's own depth, so a change of depth or stride is just another upload.
    if (held != nullptr && m_cursorPicture.picture && GetCursorFrameSize(held).width == size.width &&
        GetCursorFrameSize(held).height == size.height) {
        // Both the id and the description of the buffers are compared, so a reused id with other
        // data, or the same buffers under a new id, still leads to an upload.
        const bool imageChanged = GetCursorFrameId(cursor) != GetCursorFrameId(held) ||
                                  GetCursorFrameStride(cursor) != GetCursorFrameStride(held) ||
                                  GetCursorFrameBitsPerPixel(cursor) != GetCursorFrameBitsPerPixel(held) ||
                                  GetCursorFrameMaskData(cursor) != GetCursorFrameMaskData(held) ||
                                  GetCursorFrameMaskSize(cursor) != GetCursorFrameMaskSize(held) ||
                                  GetCursorFrameColorData(cursor) != GetCursorFrameColorData(held) ||
                                  GetCursorFrameColorSize(cursor) != GetCursorFrameColorSize(held);
        if (imageChanged) UploadCursor(cursor);
        PlaceIfMoved(m_cursorPicture,
                     !(sourceRect == m_cursorPicture.source && destRect == m_cursorPicture.dest), sourceRect,
                     0, 0, 0, kOpaque, destRect);
    } else {
        m_cursorPicture.picture.Reset();
        IDrawPicture* made = nullptr;
        IDrawContext* draw = m_pContext->DrawContext();
        const CorvaneSize side{size.width, size.height};
        if (draw == nullptr || draw->CreateDrawPicture(DrawPixelFormat_BGRA32, DrawColorRange_Unspecified,
                                                       side, {0, 0, size.width, size.height}, kUploadStaging,
                                                       m_pContext->GetPictureKind(RenderContentClass_Picture),
                                                       &made) != CORVANE_OK)
            return CORVANE_E_FAIL;
        // Must be stored before UploadCursor runs, since that writes to m_cursorPicture.picture
        // and does not check it for null.
        m_cursorPicture.picture = CTvnPtr<IDrawPicture>(made);
        // Cursor pictures are blended from creation on, and the setting does not change later, so
        // m_cursorPicture.blend is not kept up to date.
        made->SetAlphaBlend(1);
        UploadCursor(cursor);
        made->Draw(sourceRect, 0, 0, 0, kOpaque, destRect);
    }
    cursor->AddRef();
    m_pCursor = CTvnPtr<IContainer>(cursor);
    m_cursorPicture.source = sourceRect;
    m_cursorPicture.dest = destRect;
    return CORVANE_OK;
}

// The size was checked against the buffers and capped by SetCursor.
void CRenderAsFrame::UploadCursor(IContainer* cursor) {
    const TvnSignedSize size = GetCursorFrameSize(cursor);
    // The cap of 1024 on each side limits this to 1024 x 1024 x 4 = 4194304 bytes.
    const size_t bytes = size_t(size.width) * size_t(size.height) * 4;
    // The buffer grows but does not shrink here, which spares a resize when cursors alternate in
    // size. After a 64x64 cursor (16384 bytes), a 32x32 one uses the first 4096, and the older
    // bytes behind them are not part of its picture.
    if (m_cursorPixels.size() < bytes) m_cursorPixels.resize(bytes);
    CopyCursorImage(uint32_t(size.width), uint32_t(size.height), GetCursorFrameStride(cursor),
                    GetCursorFrameBitsPerPixel(cursor), GetCursorFrameMaskData(cursor),
                    GetCursorFrameColorData(cursor), m_cursorPixels.data());
    m_cursorPicture.picture->UpdateContent(m_cursorPixels.data());
}

}  // namespace Corvane
