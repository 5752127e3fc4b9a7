// Grabbers let an application look at the frames passing a point of a pipeline without
// taking them out of it. A frame grabber is a pass-through that shows every frame to a
// callback on the delivering thread before handing it on (a video callback may hand back a
// replacement picture). A data grabber aggregates a frame grabber, whose pins it answers as
// its own, and turns each frame into plain values for the application: pointers, sizes,
// rectangles, timestamps. The pointers are valid only during the callback.
//
// Callbacks are plain interfaces without reference counts: the application keeps them alive
// while frames can arrive. A data grabber's failure never stops a frame.
#pragma once

#include <cstdint>

#include "source/frame_attributes.h"
#include "source/memory_block.h"
#include "source/pins.h"

namespace Corvane {

class IContainer;
class IMemoryBufferAllocator;

// --- callbacks ----------------------------------------------------------------------------------

class IASFrameCB_RealTime {
public:
    virtual int32_t OnASCursorFrameCB(IContainer* cursorFrame) = 0;
    virtual int32_t OnASFrameCB(IContainer* frame) = 0;

protected:
    ~IASFrameCB_RealTime() = default;
};

class IVideoFrameCB_RealTime {
public:
    // A replacement put into *replacement (one reference) goes downstream instead of the
    // frame.
    virtual uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) = 0;

protected:
    ~IVideoFrameCB_RealTime() = default;
};

// What a picture is: its pixel format, format flag and size.
struct FrameDataFormat {
    uint32_t format = 0;
    uint32_t flag = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Where a cursor is drawn: its top-left corner and its size on the display.
struct CursorPlacement {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t displayWidth = 0;
    uint32_t displayHeight = 0;
};

class IASDataCallback {
public:
    // The cursor as width x height 32-bit pixels with alpha.
    virtual void OnCursorData(uint32_t id, const uint8_t* image, uint32_t length, const TvnSize* size,
                              const CursorPlacement* placement, uint32_t timestamp) = 0;
    // `dirty` holds `dirtyCount` rectangles, or is null when the frame lists none.
    virtual void OnFrameData(uint32_t id, const uint8_t* data, uint32_t length, const FrameDataFormat* format,
                             const TvnRect* valid, const TvnRect* dirty, uint32_t dirtyCount,
                             const TvnSize* picture, uint32_t timestamp) = 0;

protected:
    ~IASDataCallback() = default;
};

class IVideoDataCallback {
public:
    virtual void OnFrameData(const uint8_t* data, uint32_t length, const FrameDataFormat* format,
                             const TvnRect* valid, uint32_t rotation, uint32_t timestamp) = 0;

protected:
    ~IVideoDataCallback() = default;
};

// What a CVideoDataGrabber2 callback may use to hand back a picture of its own.
class IVideoDataGrabber2Toolkit {
public:
    // Once per callback: a buffer for a picture of the description, its memory in *data and
    // its length in *length (either may be null). CORVANE_E_FAIL on a second call,
    // CORVANE_E_INVALIDARG for a description IsValidFrameGeometry refuses or format 13,
    // CORVANE_E_OUTOFMEMORY.
    virtual int32_t AllocOutputFrame(uint32_t format, uint32_t flag, TvnSize size, const TvnRect& rect,
                                     uint32_t rotation, uint8_t** data, uint32_t* length) = 0;

protected:
    ~IVideoDataGrabber2Toolkit() = default;
};

class IVideoDataCallback2 {
public:
    virtual void OnFrameData(const uint8_t* data, uint32_t length, const FrameDataFormat* format,
                             const TvnRect* valid, uint32_t rotation, uint32_t timestamp,
                             IVideoDataGrabber2Toolkit* toolkit) = 0;

protected:
    ~IVideoDataCallback2() = default;
};

// --- frame grabbers -----------------------------------------------------------------------------

// Aggregatable: inside a data grabber its pins count on the data grabber.
class CASFrameGrabber final : public CTvnUnknown2,
                              public IASInput,
                              public IASInputGuard,
                              public IASOutput,
                              public CASInputGuard,
                              public CASOutput {
public:
    explicit CASFrameGrabber(ITvnUnknown* outer) : CTvnUnknown2(outer) {}

    // Answers IASInput, IASInputGuard and IASOutput.
    TVN_DECLARE_UNKNOWN2

    // False for null.
    bool SetCallback(IASFrameCB_RealTime* callback);

    // The callback first, then the frame goes on; CORVANE_OK.
    int32_t DeliverCursor(IContainer* cursorFrame) override;
    int32_t Deliver(IContainer* frame) override;

    int32_t Start() override { return CASInputGuard::Start(); }
    int32_t Stop() override { return CASInputGuard::Stop(); }
    int32_t Connect(IASInput* sink) override { return CASOutput::Connect(sink); }
    int32_t Disconnect() override { return CASOutput::Disconnect(); }
    int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }

private:
    ~CASFrameGrabber() override { m_pCallback = nullptr; }

    IASFrameCB_RealTime* m_pCallback = nullptr;
};

class CVideoFrameGrabber final : public CTvnUnknown2,
                                 public IVideoInput,
                                 public IVideoInputGuard,
                                 public IVideoOutput,
                                 public CVideoInputGuard,
                                 public CVideoOutput {
public:
    explicit CVideoFrameGrabber(ITvnUnknown* outer) : CTvnUnknown2(outer) {}

    // Answers IVideoInput, IVideoInputGuard and IVideoOutput.
    TVN_DECLARE_UNKNOWN2

    bool SetCallback(IVideoFrameCB_RealTime* callback);

    // The callback first; its replacement, when it gives one, goes on instead. CORVANE_OK.
    int32_t Deliver(IContainer* frame) override;

    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

private:
    ~CVideoFrameGrabber() override { m_pCallback = nullptr; }

    IVideoFrameCB_RealTime* m_pCallback = nullptr;
};

// Standalone grabbers hand out their ITvnUnknown; aggregated ones their non-delegating
// ITvnUnknown, which the outer object keeps. CORVANE_E_INVALIDARG for a null out,
// CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL for a null callback.
int32_t CreateASFrameGrabber(IASFrameCB_RealTime* callback, ITvnUnknown** out);
int32_t CreateASFrameGrabberAggregated(ITvnUnknown* outer, IASFrameCB_RealTime* callback, ITvnUnknown** out);
int32_t CreateVideoFrameGrabber(IVideoFrameCB_RealTime* callback, ITvnUnknown** out);
int32_t CreateVideoFrameGrabberAggregated(ITvnUnknown* outer, IVideoFrameCB_RealTime* callback, ITvnUnknown** out);

// --- data grabbers ------------------------------------------------------------------------------

class CASDataGrabber final : public CTvnUnknown, public IASFrameCB_RealTime {
public:
    explicit CASDataGrabber(IASDataCallback* callback) : m_pCallback(callback) {}

    // IASInput, IASOutput and IASInputGuard are the inner frame grabber's.
    TVN_DECLARE_UNKNOWN
    // Makes the inner frame grabber; false when it cannot be made.
    bool Init();

    // CORVANE_E_FAIL for an incomplete cursor frame or an image its bitmaps do not hold.
    // The image is expanded again only for a new id or size.
    int32_t OnASCursorFrameCB(IContainer* cursorFrame) override;
    // Every frame reaches the callback, unchecked; only as many dirty rectangles as the
    // frame's list holds are passed. CORVANE_OK.
    int32_t OnASFrameCB(IContainer* frame) override;

private:
    ~CASDataGrabber() override;

    ITvnUnknown* m_pInner = nullptr;  // non-delegating, one reference
    IASDataCallback* m_pCallback;
    uint32_t m_cursorId = 0;
    CHeapMem m_cursorImage{0};
};

class CVideoDataGrabber final : public CTvnUnknown, public IVideoFrameCB_RealTime {
public:
    explicit CVideoDataGrabber(IVideoDataCallback* callback) : m_pCallback(callback) {}

    TVN_DECLARE_UNKNOWN
    bool Init();

    // CORVANE_E_INVALIDARG for a frame that fails IsValidVideoFrame in memory mode.
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) override;

private:
    ~CVideoDataGrabber() override;

    ITvnUnknown* m_pInner = nullptr;
    IVideoDataCallback* m_pCallback;
};

class CVideoDataGrabber2 final : public CTvnUnknown, public IVideoFrameCB_RealTime {
public:
    explicit CVideoDataGrabber2(IVideoDataCallback2* callback) : m_pCallback(callback) {}

    TVN_DECLARE_UNKNOWN
    // Takes a reference to the shared frame allocator too; false without one.
    bool Init();

    // As CVideoDataGrabber; a picture the callback allocated comes back as a new frame with
    // the input's timestamp and frame rate.
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) override;

private:
    ~CVideoDataGrabber2() override;

    ITvnUnknown* m_pInner = nullptr;
    CTvnPtr<IMemoryBufferAllocator> m_pAllocator;
    IVideoDataCallback2* m_pCallback;
};

// The data grabbers with one reference, as their ITvnUnknown: CORVANE_E_INVALIDARG for a
// null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL for a null callback or a failed inner step
// (no shared allocator for the second video kind).
int32_t CreateASDataGrabber(IASDataCallback* callback, ITvnUnknown** out);
int32_t CreateVideoDataGrabber(IVideoDataCallback* callback, ITvnUnknown** out);
int32_t CreateVideoDataGrabber2(IVideoDataCallback2* callback, ITvnUnknown** out);

}  // namespace Corvane
