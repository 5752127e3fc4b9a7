// The end of the native share road's screen-share part: screen-share pictures and cursor
// shapes come in, ordinary video frames go out. Every picture becomes I420 (from I420, I444
// or NV12) or 24-bit top-down rows (from 32-bit pixels of either row order), with the most
// recent cursor drawn in at its place and scale.
//
// Work is saved where the sender sends nothing new: a picture that repeats the last one (same
// id, no changed rectangles) goes out as a copy of the last frame with a fresh timestamp and
// the repeat mark, sharing its pixels; a cursor that repeats its shape, position and size is
// ignored; a cursor that moved re-composes the last picture with the cursor at its new place.
//
// Pixels are copied only where they must be. The held picture is an I420 frame's own buffer,
// kept by reference, or one buffer the converter fills from borrowed or other pixels; a frame
// without a cursor in it hands that buffer on, and only a frame with a cursor drawn in gets a
// buffer of its own, so the held picture stays clean for the next composition. Frames sent on
// therefore share pixels, and their consumers only read them.
//
// No lock of its own: the upstream output pin serialises Deliver and DeliverCursor, and the
// guard hooks run on the thread that connects or disconnects.
#pragma once

#include <cstdint>

#include "source/container.h"
#include "source/frame_attributes.h"
#include "source/memory_block.h"
#include "source/memory_buffer.h"
#include "source/pins.h"
#include "source/video_process.h"

namespace Corvane {

// Chooses the part of a picture to show, for a view that follows the cursor. The cursor
// point and rectangle are null when no cursor is held.
class IASRegionPolicy {
public:
    // 0 when it has chosen a region of the frame (into *region); anything else keeps the
    // whole valid area.
    virtual int32_t ChooseRegion(TvnSize frame, const TvnPoint* cursor, const TvnRect* cursorRect,
                                 TvnRect* region) = 0;

protected:
    ~IASRegionPolicy() = default;
};

class CASData2VideoFrameConverter final : public CTvnUnknown,
                                          public IASInput,
                                          public IASInputGuard,
                                          public IVideoOutput,
                                          public CASInputGuard,
                                          public CVideoOutput,
                                          public CVideoProcess {
public:
    CASData2VideoFrameConverter() = default;

    // Answers IASInput, IASInputGuard and IVideoOutput.
    TVN_DECLARE_UNKNOWN

    // Takes a reference to the shared frame allocator and keeps the policy (not owned, may
    // be null); false when the framework has no allocator.
    bool Init(IASRegionPolicy* policy);

    // CORVANE_E_INVALIDARG for a frame that fails IsValidASFrame; CORVANE_E_OUTOFMEMORY when
    // the picture cannot be stored; CORVANE_E_FAIL when it cannot be converted or composed.
    int32_t Deliver(IContainer* frame) override;
    // CORVANE_E_FAIL for an incomplete cursor frame or an image its buffers do not hold,
    // CORVANE_E_OUTOFMEMORY when the image cannot be stored (no cursor is drawn then).
    int32_t DeliverCursor(IContainer* cursorFrame) override;

    int32_t Start() override { return CASInputGuard::Start(); }
    int32_t Stop() override { return CASInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

private:
    ~CASData2VideoFrameConverter() override;

    // A new upstream starts from the last picture but never repeats a frame it did not send.
    int32_t OnStart() override;
    // Forgets the picture and the cursor: the next frame converts whatever its id.
    int32_t OnStop() override;
    void Reset();

    // Step by step, as Deliver uses them.
    int32_t SendRepeat(IContainer* lastFrame, uint32_t timestamp);
    int32_t StorePicture(IContainer* frame);
    int32_t StoreI420(IContainer* frame, const uint8_t* data, uint32_t length, uint32_t width, uint32_t height);
    int32_t StoreYuvAsI420(uint32_t format, const uint8_t* data, uint32_t width, uint32_t height);
    int32_t Store32As24(uint32_t format, const uint8_t* data, uint32_t width, uint32_t height);
    void ForgetPicture();
    bool HasPicture() const { return m_pictureFormat != 0 && m_picture; }
    bool HasCursor() const { return m_cursorImage.GetSize() != 0; }
    bool IsI420Picture() const;

    // Composes the held picture with the held cursor and sends it; CORVANE_E_FAIL when it
    // cannot be made.
    int32_t ComposeAndSend(uint32_t timestamp);
    bool MakeVideoFrame(IContainer** out);
    // A buffer of `bytes` from the frame allocator with its data; false when there is none.
    bool NewBuffer(uint32_t bytes, CTvnPtr<IMemoryBuffer>* out, uint8_t** data);
    // NewBuffer as the held picture.
    bool HoldNewPicture(uint32_t bytes, uint8_t** data);
    // Where the cursor lands in the frame; false when it is not drawn (no cursor, no
    // reference size, or sizes out of any picture's range).
    bool CursorDrawnRect(TvnRect* out) const;
    bool DrawCursorI420(uint8_t* picture, const TvnRect& drawn);
    bool DrawCursorRgb24(uint8_t* picture, const TvnRect& drawn);
    void ApplyRegionPolicy(IContainer* frame);

    CTvnPtr<IMemoryBufferAllocator> m_pAllocator;
    CTvnPtr<IContainer> m_pLastFrame;
    uint32_t m_lastFrameId = 0;

    CTvnPtr<IMemoryBuffer> m_picture;
    uint8_t* m_pictureData = nullptr;  // m_picture's pixels
    uint32_t m_pictureBytes = 0;
    uint32_t m_pictureFormat = 0;  // the screen-share format it came from; 0 when none
    uint32_t m_formatFlag = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    TvnRect m_validRect;
    TvnSize m_pictureSize;

    uint32_t m_cursorId = 0;
    CHeapMem m_cursorImage{0};
    TvnSignedSize m_cursorSize;
    TvnSize m_cursorDisplaySize;
    TvnPoint m_cursorPosition;
    TvnPoint m_cursorOrigin;

    CHeapMem m_scratch{0};
    IASRegionPolicy* m_pPolicy = nullptr;
    TvnRect m_lastRegion;
};

// A converter over the policy (null on the share road) with one reference, handed out as
// its ITvnUnknown: CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY,
// CORVANE_E_FAIL when the framework has no frame allocator.
int32_t CreateASData2VideoFrameConverter(IASRegionPolicy* policy, ITvnUnknown** out);

// Where a cursor's top-left corner lies: the position less the hot spot scaled from the
// image to the displayed size (the ratio in single precision, truncated). Saturates instead
// of overflowing on absurd values.
TvnPoint CursorOrigin(TvnPoint position, TvnPoint hotspot, TvnSize display, TvnSignedSize image);

}  // namespace Corvane
