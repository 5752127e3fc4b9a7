// The views of a wall (wall_renderer.h): each is an inner window of its wall with a rect,
// visibility, z-order, flags, background and pictures, and either a video input or a
// screen-share input. Views nest: each can make child views inside itself. They are
// framework nodes: an upstream output delivers frames to their inputs on its own thread,
// and every change is handed to the wall, which posts it to its render thread and applies
// it to its model. A screen-share view lays out its share with the steady presentation rule
// (share_present.h) and can scroll to keep the remote pointer in sight.
//
// A view's key in the wall is its IWallSubRenderer pointer. A view's last reference takes
// its window (and its subtree) off the wall; children of a removed view keep their objects
// but no longer have windows, so their later operations do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "source/as_frame_helper.h"
#include "source/frame_attributes.h"
#include "source/pins.h"
#include "source/video_process.h"
#include "source/windows/share_present.h"
#include "source/windows/wall_renderer.h"

namespace Corvane {

class IWallSubRenderer : public ITvnUnknown {
public:
    // Relative to the parent view, or to the wall for a top-level view.
    virtual int32_t SetRect(const CorvaneRect& rect) = 0;
    virtual int32_t GetRect(CorvaneRect* rect) = 0;
    virtual int32_t Show(bool show) = 0;
    virtual int32_t BringToTop() = 0;
    virtual int32_t SetZOrder(IWallSubRenderer* sibling) = 0;  // directly beneath the sibling
    // Only InnerWndFlag_Blend and InnerWndFlag_NoBackground are kept.
    virtual int32_t SetStyle(uint32_t flags) = 0;
    virtual int32_t GetStyle(uint32_t* flags) = 0;
    virtual int32_t SetBkColor(const CorvaneColor* color) = 0;
    virtual int32_t GetBkColor(CorvaneColor* color) = 0;
    virtual int32_t AddPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) = 0;
    virtual int32_t SetPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) = 0;
    virtual int32_t DelPic(uint32_t place, uint32_t picKey) = 0;
    virtual int32_t GetPic(uint32_t place, uint32_t picKey, RenderPicDesc* desc) = 0;
    virtual int32_t CreateSubRenderer(uint32_t type, IWallSubRenderer** out) = 0;
    // The parent view with a reference; null and CORVANE_OK for a top-level view;
    // CORVANE_E_FAIL for a view without a window.
    virtual int32_t GetParent(IWallSubRenderer** out) = 0;
    // The deepest view under `point` (in the parent's coordinates), possibly this one, with a
    // reference; or null.
    virtual int32_t HitTest(const CorvanePoint& point, IWallSubRenderer** out) = 0;

protected:
    ~IWallSubRenderer() = default;
};

// Deliver is the view's DeliverFrame.
class IVideoWallSubRenderer : public IVideoInput {
public:
    virtual int32_t ClearVideo() = 0;
    virtual int32_t SetAspectRatio(uint32_t mode) = 0;  // a RenderAspectRatioMode
    virtual int32_t GetAspectRatio(uint32_t* mode) = 0;
    virtual int32_t SetMirror(uint8_t verticalFlip, uint8_t horizontalFlip) = 0;
    virtual int32_t GetMirror(uint8_t* verticalFlip, uint8_t* horizontalFlip) = 0;  // either may be null

protected:
    ~IVideoWallSubRenderer() = default;
};

class IASWallSubRenderer : public IASInput {
public:
    virtual int32_t ClearASData() = 0;
    virtual int32_t SetPresentMode(uint32_t fitMode, uint32_t overflowMode) = 0;  // ASPresentMode each
    virtual int32_t GetPresentMode(uint32_t* fitMode, uint32_t* overflowMode) = 0;
    // The visible size of the current frame; 0 x 0 without one.
    virtual int32_t GetASFrameSize(uint32_t* width, uint32_t* height) = 0;
    virtual int32_t SetViewportOrg(int32_t x, int32_t y) = 0;
    virtual int32_t GetViewportOrg(int32_t* x, int32_t* y) = 0;
    virtual int32_t SetScaleFactor(float scale) = 0;
    virtual int32_t GetScaleFactor(float* scale) = 0;
    virtual int32_t GetPresentInfo(CorvaneSize* frameSize, CorvaneRect* source, CorvaneSize* windowSize,
                                   CorvaneRect* dest) = 0;
    virtual int32_t SetFollowCursor(uint8_t follow) = 0;
    virtual int32_t SetPreferVideoContent(bool prefer) = 0;

protected:
    ~IASWallSubRenderer() = default;
};

// What both views share: the wall, the key, the operations of IWallSubRenderer, and a count
// of their own, so that the wall can take a reference from a key it found only while the
// view's last reference has not gone.
class CWallSubRenderer : public IWallSubRenderer {
public:
    InnerWndKey Key() const {
        return reinterpret_cast<InnerWndKey>(static_cast<const IWallSubRenderer*>(this));
    }
    static CWallSubRenderer* FromKey(InnerWndKey key) {
        return static_cast<CWallSubRenderer*>(reinterpret_cast<IWallSubRenderer*>(key));
    }
    // A reference when the count is above zero; false (nothing taken) once the last one went.
    bool TryAddRef();

    // Holds the wall and makes the view's window (type 1 video, 2 screen share) under
    // `parent` with a zero rect; false when the window cannot be made.
    virtual bool Attach(CWallRenderer* wall, InnerWndKey parent, uint32_t windowType);

    int32_t SetRect(const CorvaneRect& rect) override;
    int32_t GetRect(CorvaneRect* rect) override;
    int32_t Show(bool show) override;
    int32_t BringToTop() override;
    int32_t SetZOrder(IWallSubRenderer* sibling) override;
    int32_t SetStyle(uint32_t flags) override;
    int32_t GetStyle(uint32_t* flags) override;
    int32_t SetBkColor(const CorvaneColor* color) override;
    int32_t GetBkColor(CorvaneColor* color) override;
    int32_t AddPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) override;
    int32_t SetPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) override;
    int32_t DelPic(uint32_t place, uint32_t picKey) override;
    int32_t GetPic(uint32_t place, uint32_t picKey, RenderPicDesc* desc) override;
    int32_t CreateSubRenderer(uint32_t type, IWallSubRenderer** out) override;
    int32_t GetParent(IWallSubRenderer** out) override;
    int32_t HitTest(const CorvanePoint& point, IWallSubRenderer** out) override;

    virtual ~CWallSubRenderer() = default;

protected:
    uint32_t AddRefView() { return static_cast<uint32_t>(++m_refs); }
    // At zero: OnLastRelease, then the object goes.
    uint32_t ReleaseView();
    // Takes the window off the wall and lets the wall go.
    virtual void OnLastRelease();

    CTvnPtr<CWallRenderer> m_wall;
    bool m_attached = false;

private:
    std::atomic<int32_t> m_refs{0};
};

class CVideoWallSubRenderer final : public CTvnUnknown,
                                    public CWallSubRenderer,
                                    public IVideoWallSubRenderer,
                                    public IVideoInputGuard,
                                    public CVideoInputGuard,
                                    public IVideoAccelInput,
                                    public CVideoProcess {
public:
    CVideoWallSubRenderer() = default;

    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return AddRefView(); }
    uint32_t Release() override { return ReleaseView(); }

    // CORVANE_E_INVALIDARG for a frame that is not a usable video frame.
    int32_t Deliver(IContainer* frame) override;
    int32_t ClearVideo() override;
    int32_t SetAspectRatio(uint32_t mode) override;
    int32_t GetAspectRatio(uint32_t* mode) override;
    int32_t SetMirror(uint8_t verticalFlip, uint8_t horizontalFlip) override;
    int32_t GetMirror(uint8_t* verticalFlip, uint8_t* horizontalFlip) override;

    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    // Kind 3 and the adapter when the wall can draw accelerated frames, else kind 0.
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) override;

private:
    void OnLastRelease() override;
};

class CASWallSubRenderer final : public CTvnUnknown,
                                 public CWallSubRenderer,
                                 public IASWallSubRenderer,
                                 public IASInputGuard,
                                 public CASInputGuard,
                                 public CVideoSharePresent,
                                 public ICustomizedDrawToCallback {
public:
    explicit CASWallSubRenderer(CVideoSharePresent::TickSource tick = CVideoSharePresent::SystemTick());

    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return AddRefView(); }
    uint32_t Release() override { return ReleaseView(); }

    bool Attach(CWallRenderer* wall, InnerWndKey parent, uint32_t windowType) override;

    // CORVANE_E_INVALIDARG for a null or malformed cursor; a cursor before any frame, or over
    // a frame without a picture size, is dropped with CORVANE_OK.
    int32_t DeliverCursor(IContainer* cursor) override;
    // CORVANE_E_INVALIDARG for an invalid frame, CORVANE_E_FAIL when it cannot be kept.
    int32_t Deliver(IContainer* frame) override;
    int32_t ClearASData() override;
    int32_t SetPresentMode(uint32_t fitMode, uint32_t overflowMode) override;
    int32_t GetPresentMode(uint32_t* fitMode, uint32_t* overflowMode) override;
    int32_t GetASFrameSize(uint32_t* width, uint32_t* height) override;
    int32_t SetViewportOrg(int32_t x, int32_t y) override;
    int32_t GetViewportOrg(int32_t* x, int32_t* y) override;
    int32_t SetScaleFactor(float scale) override;
    int32_t GetScaleFactor(float* scale) override;
    int32_t GetPresentInfo(CorvaneSize* frameSize, CorvaneRect* source, CorvaneSize* windowSize,
                           CorvaneRect* dest) override;
    int32_t SetFollowCursor(uint8_t follow) override;
    int32_t SetPreferVideoContent(bool prefer) override;

    int32_t Start() override { return CASInputGuard::Start(); }
    int32_t Stop() override { return CASInputGuard::Stop(); }

    // The presentation rule for the view's current frame. Runs on the render thread and on
    // snapshot callers' threads, so the rule's state is kept under a lock of its own.
    void GetDrawToRect(const CorvaneSize& content, const CorvaneSize& window, CorvaneRect* out) override;

private:
    void OnLastRelease() override;
    // Scrolls just enough to keep the pointer inside the inner 70 % of the view, never past
    // the content.
    void FollowCursor(const TvnPoint& position, const TvnSize& visible, const TvnSize& picture);

    std::mutex m_helperLock;  // deliveries and ClearASData
    CAsFrameHelper m_asFrameHelper;
    std::atomic<uint8_t> m_followCursor{0};
    int32_t m_lastCursorX = 0;
    int32_t m_lastCursorY = 0;
    std::mutex m_presentLock;
};

// A view of `type` (0 video, 1 screen share) under `parent` of `wall`, with one reference:
// CORVANE_E_INVALIDARG for another type or a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL
// when its window cannot be made.
int32_t CreateWallSubRenderer(CWallRenderer* wall, InnerWndKey parent, uint32_t type, IWallSubRenderer** out);

}  // namespace Corvane
