// The virtual screen-share background: the presenter stands in front of the shared screen.
//
// The handler takes the screen-share stream and the camera stream. Screen-share frames pass
// on at once, tagged with their frame id (ASKEY_BACKGROUND_FRAME_ID); the latest one, as I420,
// is the background that each camera frame's person is cut out against, for the region of
// the screen the person goes to. A cut-out camera frame goes on as a new I420 frame carrying
// the person mask (VFKEY_BACKGROUND_MASK); any frame the handler cannot cut out goes on
// unchanged. The cut-out is background extraction (type 0, which needs a backdrop colour,
// or null to learn it) or the effects module (type 1).
//
// The mixer and the winder take the handler's two outputs and pair the latest picture of
// each on a thread of their own, emitting one screen-share frame every 33 ms once a picture
// has arrived, with ids 1, 2, 3, ... and the clock's time: the mixer paints the person into
// the screen's pixels, the winder leaves them and attaches the person's camera frame
// (ASKEY_PERSON_FRAME) for the renderer to draw. A pairing that cannot be made emits the
// plain screen-share picture.
//
// Each node has one lock around its state; deliveries downstream happen outside it.
#pragma once

#include <cstdint>
#include <memory>

#include "source/as_frame_helper.h"
#include "source/clock.h"
#include "source/container.h"
#include "source/ezu_process.h"
#include "source/locks.h"
#include "source/memory_buffer.h"
#include "source/os_helpers.h"
#include "source/pins.h"
#include "source/video_background_helpers.h"
#include "source/video_process.h"

namespace Corvane {

class IVirtualASBackgroundHandler : public ITvnUnknown {
public:
    // The place of the person on the shared screen, fitted into the latest screen-share
    // picture (scaled down to fit at even sizes, moved inside). CORVANE_E_FAIL before a
    // picture arrived or when the rectangle cannot be fitted (a side under 2, a width above
    // 4096 or a height above 2196); CORVANE_E_INVALIDARG for null.
    virtual int32_t SetRegion(const TvnRect* rect) = 0;
    // The region; CORVANE_FALSE with a zero rectangle while none is set.
    virtual int32_t GetRegion(TvnRect* out) = 0;
    // A new cut-out of type 0 or 1 (CORVANE_E_INVALIDARG above); an option above 2, or the
    // type in use, changes nothing. CORVANE_E_FAIL when the effects module's object cannot
    // be made.
    virtual int32_t SetType(uint32_t type, uint32_t option) = 0;
    // The backdrop colour for type 0, or null to learn it from the next frame; type 0 cuts
    // nothing out before the first call.
    virtual int32_t SetBackdrop(const BackdropColour* backdrop) = 0;

protected:
    ~IVirtualASBackgroundHandler() = default;
};

// Where the handler's camera frames go: the two pools and what the cut-out needs to know.
struct ASCutOutTarget {
    IMemoryBufferAllocator* pictures;
    IMemoryBufferAllocator* masks;
    TvnRect region;
};

// What both cut-outs share: the screen-share picture last handed over as the background.
class CASCutOut {
public:
    virtual ~CASCutOut() = default;

    // Readies the object for the option; true when there is nothing to ready.
    virtual bool Init(uint32_t option) { return option <= 2; }
    // Hands the backdrop over where the cut-out needs one; true when it needs none.
    virtual bool ApplyBackdrop(IContainer* frame, const BackdropColour* backdrop) { return true; }
    // Hands the picture's valid rectangle over as the background, unless it is the one
    // handed over last; false when the hand-over fails (it is tried again next time).
    bool SetBackgroundFromAS(IContainer* picture);
    // The camera frame with the person cut out and its mask attached, or null.
    CTvnPtr<IContainer> HandleFrame(IContainer* frame, const ASCutOutTarget& target);

protected:
    // For a camera rectangle: the part that is cut out (which the mask covers), and the
    // output picture it goes into.
    virtual TvnSize SourceSize(TvnSize rect) const = 0;
    virtual TvnSize OutputSize(TvnSize rect) const = 0;
    virtual bool SetBackgroundPicture(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                      int32_t lumaStride, int32_t chromaStride, TvnSize size) = 0;
    // The output planes (strides: the output's width and half of it) and the mask record.
    struct Job {
        int degrees;
        PictureSourceAt source;
        TvnSize sourceSize;
        TvnRect region;
        uint8_t* y;
        uint8_t* u;
        uint8_t* v;
        TvnSize outputSize;
        uint8_t* mask;
    };
    virtual bool CutOut(uint32_t format, const Job& job) = 0;

    uint32_t m_backgroundId = 0;
    TvnSize m_backgroundSize{};
    bool m_bBackgroundSet = false;
};

// Type 0: background extraction, with its own processing instance. The output is the
// rectangle's width rounded up to 32 by its height rounded up to 16.
class CBackgroundExtractApi : public CASCutOut, public CVideoProcess {
public:
    ~CBackgroundExtractApi() override;
    // Hands the backdrop to background extraction unless the one handed over last equals it;
    // null learns it from the frame (once after a colour, nothing when nothing was given).
    bool ApplyBackdrop(IContainer* frame, const BackdropColour* backdrop) override;

protected:
    TvnSize SourceSize(TvnSize rect) const override;
    TvnSize OutputSize(TvnSize rect) const override;
    bool SetBackgroundPicture(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lumaStride,
                              int32_t chromaStride, TvnSize size) override;
    bool CutOut(uint32_t format, const Job& job) override;

private:
    std::unique_ptr<BackdropColour> m_backdrop;  // the last colour handed over
    bool m_bBackdropApplied = false;
};

// Type 1: the effects module. The output is the rectangle rounded down to even sizes.
class CBackgroundReplace_EZU_Api : public CASCutOut, public CEzuProcess_BGR {
public:
    // The mode (0, 1 or 2), then the module's object opened with it.
    bool Init(uint32_t option) override;

protected:
    TvnSize SourceSize(TvnSize rect) const override;
    TvnSize OutputSize(TvnSize rect) const override;
    bool SetBackgroundPicture(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lumaStride,
                              int32_t chromaStride, TvnSize size) override;
    bool CutOut(uint32_t format, const Job& job) override;
};

class CVirtualASBackgroundHandler : public CTvnUnknown,
                                    public IVirtualASBackgroundHandler,
                                    public CASInputFacet,
                                    public CASOutputFacet,
                                    public CVideoInputFacet,
                                    public CVideoOutputFacet,
                                    public CVideoProcess {
public:
    CVirtualASBackgroundHandler() = default;

    // A handler with its cut-out made, handing out IVirtualASBackgroundHandler;
    // CORVANE_E_FAIL for a type above 1, an option above 2, or a module that fails.
    static int32_t Create(uint32_t type, uint32_t option, IVirtualASBackgroundHandler** out);

    TVN_DECLARE_UNKNOWN
    bool Init(uint32_t type, uint32_t option);

    int32_t SetRegion(const TvnRect* rect) override;
    int32_t GetRegion(TvnRect* out) override;
    int32_t SetType(uint32_t type, uint32_t option) override;
    int32_t SetBackdrop(const BackdropColour* backdrop) override;

    // Straight to the screen-share output; CORVANE_OK.
    int32_t DeliverCursor(IContainer* cursor) override;

protected:
    ~CVirtualASBackgroundHandler() override;
    // The cut-out of a type; tests put in their own.
    virtual std::unique_ptr<CASCutOut> MakeCutOut(uint32_t type);

private:
    // Every screen-share frame goes on, tagged; CORVANE_OK.
    int32_t DeliverAS(IContainer* frame) override;
    int32_t OnASStop() override;
    // CORVANE_E_INVALIDARG, nothing delivered, for a frame that fails validation.
    int32_t DeliverVideo(IContainer* frame) override;

    // False when the type-1 object cannot be made.
    bool MakeCutOutOfType(uint32_t type, uint32_t option);
    CTvnPtr<IContainer> CutOut(IContainer* frame);

    CTvnPtr<IMemoryBufferAllocator> m_pictureAllocator;
    CTvnPtr<IMemoryBufferAllocator> m_maskAllocator;
    CAsFrameHelper m_asFrameHelper{"CVirtualASBackgroundHandler::m_asFrameHelper",
                                   CAsFrameHelper::Mode_ConvertToI420};
    CCriticalSection m_lock{0};
    CTvnPtr<IContainer> m_lastPicture;
    bool m_bRegionKnown = false;
    TvnRect m_region{};
    bool m_bBackdropGiven = false;
    std::unique_ptr<BackdropColour> m_backdrop;
    uint32_t m_type = 0;
    std::unique_ptr<CASCutOut> m_cutOut;
};

// The mixer's and the winder's common part: the pins, the latest frames and the thread.
class CVirtualASBackgroundPairer : public CTvnUnknown,
                                   public CASInputFacet,
                                   public CVideoInputFacet,
                                   public CASOutputFacet,
                                   public CVideoProcess {
public:
    TVN_DECLARE_UNKNOWN
    // Takes the clock (false for null) and starts the thread.
    bool Init(IClock* clock);

    // Straight to the screen-share output; CORVANE_OK.
    int32_t DeliverCursor(IContainer* cursor) override;

    static constexpr uint32_t kPassMilliseconds = 33;

protected:
    CVirtualASBackgroundPairer(const char* helperName, const char* allocatorName, const char* threadName);
    ~CVirtualASBackgroundPairer() override;

    // The frame to emit for the screen-share picture and the camera frame (which may be
    // null), or null for the plain picture. Called on the thread only.
    virtual CTvnPtr<IContainer> Pair(IContainer* picture, IContainer* camera) = 0;
    // The node's pool, made on first use; null when it cannot be made.
    IMemoryBufferAllocator* Allocator();

private:
    // The screen-share picture replaces the latest one; CORVANE_OK.
    int32_t DeliverAS(IContainer* frame) override;
    // The camera frame replaces the latest one; CORVANE_E_INVALIDARG for an invalid frame.
    int32_t DeliverVideo(IContainer* frame) override;
    int32_t OnVideoStop() override;
    // Ends the thread before the pairing step's class goes.
    void OnFinalRelease() override;

    static void ThreadMain(void* self);
    void Run();
    void Emit(IContainer* picture, IContainer* camera);
    void StopThread();

    CTvnPtr<IClock> m_clock;
    CTvnPtr<IContainer> m_latestCamera;
    CAsFrameHelper m_asFrameHelper;
    CTvnPtr<IContainer> m_latestPicture;
    const char* m_allocatorName;
    CTvnPtr<IMemoryBufferAllocator> m_allocator;
    uint32_t m_frameCounter = 0;
    const char* m_threadName;
    CThread m_thread;
    CCriticalSection m_lock{0};
    CConditionVariable m_wake;
    bool m_bStop = false;
};

class CVirtualASBackgroundMixer : public CVirtualASBackgroundPairer {
public:
    CVirtualASBackgroundMixer();
    // A running mixer on the clock, handing out its ITvnUnknown; CORVANE_E_FAIL without one.
    static int32_t Create(IClock* clock, ITvnUnknown** out);

protected:
    // The person painted into a new picture that carries only the screen-share geometry.
    CTvnPtr<IContainer> Pair(IContainer* picture, IContainer* camera) override;
};

class CVirtualASBackgroundWinder : public CVirtualASBackgroundPairer {
public:
    CVirtualASBackgroundWinder();
    static int32_t Create(IClock* clock, ITvnUnknown** out);

protected:
    // A copy of the picture carrying the camera frame, which gets a 72-byte mask record
    // made from a 68-byte one when it has only that.
    CTvnPtr<IContainer> Pair(IContainer* picture, IContainer* camera) override;
};

}  // namespace Corvane
