/*
 * Shows delivered video frames in a window and draws snapshots of them into bitmaps. A frame is
 * drawn at once on the delivering thread, or waits in a one-frame pending slot for a paint or a
 * task on the shared worker; the draw mode decides. Each route ends in DrawPass, which moves the
 * frame into an inner window, checks the device and draws the whole tree. m_lock guards the tree
 * and the render context, while m_pendingLock guards just the slot, so queuing a frame need not
 * wait for a draw. Init must succeed before frames or settings arrive, because the methods use the
 * inner-window manager without checking it.
 */
#include "source/windows/video_renderer.h"

#include <cstring>
#include <thread>
#include <utility>

#include "source/bitmap_helpers.h"
#include "source/content.h"
#include "source/frame_attributes.h"
#include "source/global_context.h"
#include "source/image_kernels.h"
#include "source/windows/inner_wnd_video.h"

namespace Corvane {

namespace {

// The whole tree is drawn: the root's rect is measured from the origin and never clipped.
constexpr CorvaneRect kWholeTree{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};

using CTaskWorkerGuard =
    CSharedServiceGuard<ITaskWorker, &CGlobalContext::AcquireTaskWorker, &CGlobalContext::ReleaseTaskWorker>;

// One reference to a pool buffer, given back on every path.
struct BufferRef {
    // May be null. The struct takes over a reference its creator already owns and adds none, so a
    // copy of it would release the buffer twice.
    CSimpleBuffer* p;
    ~BufferRef() {
        if (p) p->Release();
    }
};

// The frame's valid size as displayed: turned for 90 and 270 degrees.
CorvaneSize DisplayedSizeOf(IContainer* frame) {
    // No frame gives the default size, which lets callers compare sizes before the first frame has
    // arrived.
    if (frame == nullptr) return {};
    const TvnRect valid = GetVideoFrameValidRect(frame);
    const uint32_t rotation = GetVideoFrameRotation(frame);
    const auto w = static_cast<int32_t>(valid.width), h = static_cast<int32_t>(valid.height);
    // A valid area of 1920x1080 with rotation 90 gives 1080x1920; with 0 or 180 it stays
    // 1920x1080.
    return rotation == 90 || rotation == 270 ? CorvaneSize{h, w} : CorvaneSize{w, h};
}

}  // namespace

// Keeps the view at least one pixel in each direction, since a client area can be empty, as when
// the window is minimised: 0x480 becomes 1x480. The position passes through unchanged.
CorvaneRect ViewOfClientRect(const os::ui::rect& client) {
    return {client.x, client.y, client.width == 0 ? 1 : client.width, client.height == 0 ? 1 : client.height};
}

// The flip mode is fixed for the object's life: it picks the context that Init creates and whether
// QueryInterface answers the flip-mode interface.
CVideoRenderer::CVideoRenderer(bool flipMode) : m_flipMode(flipMode) {}

CVideoRenderer::~CVideoRenderer() {
    // Drops the reference SetMode took when the task-worker mode was first entered; null if that
    // mode was never used.
    if (ITaskWorker* worker = m_pTaskWorker.exchange(nullptr)) worker->Release();
    // The inner windows' render objects belong to the context: they go first.
    m_pInnerWndMgr.reset();
    m_pRenderContextWin.Reset();
    m_pRenderContext.Reset();
    // A frame still waiting here was not drawn; the slot owns a reference on it that has to be
    // given back.
    if (IContainer* pending = TakePending()) pending->Release();
    m_window = 0;
    m_pSizeSink = nullptr;
}

void CVideoRenderer::OnFinalRelease() {
    // The worker is handed this object's own pointer as a task, so it must let go of it before the
    // members are torn down. The pointer is just read here; its reference is dropped in the
    // destructor.
    if (ITaskWorker* worker = m_pTaskWorker.load()) worker->RemoveTask(this);
}

int32_t CVideoRenderer::QueryInterface(const TVNGUID& iid, void** out) {
    // Both ids receive the same IVideoRenderer pointer. The casts matter throughout: the class has
    // several interface bases, and each id must get the address of its own one.
    if (IsEqualTvnGuid(iid, IID_IVideoRenderer) || IsEqualTvnGuid(iid, IID_IVideoInput))
        return CopyOut(static_cast<IVideoRenderer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoRendererWin)) return CopyOut(static_cast<IVideoRendererWin*>(this), out);
    // Without flip mode this id falls through to the base class, so a caller can use the query to
    // learn which kind of renderer it has.
    if (m_flipMode && IsEqualTvnGuid(iid, IID_IVideoRendererWin_FlipMode))
        return CopyOut(static_cast<IVideoRendererWin_FlipMode*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoStatistics)) return CopyOut(static_cast<IVideoStatistics*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoSnapshot)) return CopyOut(static_cast<IVideoSnapshot*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoAccelInput)) return CopyOut(static_cast<IVideoAccelInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Binds the renderer to its window, and must be called on the thread that owns that window. A
// failure before the manager is created leaves the object unbound, so Init can be tried again;
// once the manager exists, further calls return false.
bool CVideoRenderer::Init(os::ui::window_handle window, IVideoSizeSink* sizeSink) {
    if (m_pInnerWndMgr) return false;  // bound once
    if (!os::ui::window_alive(window) || os::ui::window_thread(window) != std::this_thread::get_id()) return false;
    os::ui::rect client;
    if (!os::ui::window_client_rect(window, &client)) return false;
    const CorvaneRect view = ViewOfClientRect(client);

    IRenderContext* context = nullptr;
    const int32_t made = m_flipMode ? CreateRenderContextWinFlipMode(window, view, 0, &context)
                                    : CreateRenderContextWinSmart(window, view, 0, &context);
    if (made != CORVANE_OK || context == nullptr) return false;
    m_pRenderContext = CTvnPtr<IRenderContext>(context);
    // A second pointer to the same context, for the window-specific calls such as device checks
    // and resets; both are dropped together in the destructor.
    if (m_pRenderContextWin.Query(context, IID_IRenderContextWin) != CORVANE_OK) return false;

    m_pInnerWndMgr.reset(CInnerWndMgr::Create());
    if (!m_pInnerWndMgr || !m_pInnerWndMgr->CreateInnerWnd(0, Key(), view, InnerWndType_Video)) return false;
    m_window = window;
    // Remembers the calling thread, checked above to be the window's own. DrawPass compares
    // against it before it recovers a device.
    m_windowThread = tvn::thread_checker();
    // Stored without an AddRef here, so the caller keeps the sink usable for as long as frames may
    // be drawn.
    m_pSizeSink = sizeSink;
    return true;
}

// ---- delivery ------------------------------------------------------------------------------

int32_t CVideoRenderer::Deliver(IContainer* frame) {
    // Callable from any thread that produces frames: the mode is read once and m_lock is not taken
    // here. In the two deferred modes the call returns without drawing.
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Either)) return CORVANE_E_INVALIDARG;
    // Counts each valid frame on arrival, including those that a newer one replaces before they
    // are drawn.
    m_frameCount.fetch_add(1);
    switch (m_mode.load()) {
        case VideoRendererDrawMode_OnDelivery: {
            // A frame left pending by a mode change is older than this one.
            const CTvnPtr<IContainer> stale(TakePending());
            DrawPass(frame);
            break;
        }
        case VideoRendererDrawMode_OnPaint:
            ReplacePending(frame);
            // A hidden window gets no paint request; the frame stays pending, and the next Repaint
            // picks it up.
            if (os::ui::window_visible(m_window)) os::ui::invalidate_window(m_window);
            break;
        default:
            // The task queued for the frame it replaced draws this one.
            if (!ReplacePending(frame))
                if (ITaskWorker* worker = m_pTaskWorker.load()) worker->AddTask(this);
            break;
    }
    return CORVANE_OK;
}

int32_t CVideoRenderer::Repaint() {
    // With nothing pending the pass gets null and draws the frame the inner window already holds,
    // so a paint caused by uncovering the window still shows the picture.
    const CTvnPtr<IContainer> frame(TakePending());
    DrawPass(frame.get());
    return CORVANE_OK;
}

void CVideoRenderer::Run() {
    // Held from the mode check through the draw, so SetMode cannot switch modes in between.
    // DrawPass takes m_lock again on this thread, so the lock has to be re-entrant.
    CAutoLock hold(&m_lock);
    // The mode changed after this task was queued: the frame is the new mode's to draw.
    if (m_mode.load() != VideoRendererDrawMode_OnTaskWorker) return;
    const CTvnPtr<IContainer> frame(TakePending());
    DrawPass(frame.get());
}

// Puts the frame in the pending slot and returns true if it displaced an undrawn one.
bool CVideoRenderer::ReplacePending(IContainer* frame) {
    // The slot's reference is taken before the frame becomes visible there, because another thread
    // may take and release it straight after the swap.
    frame->AddRef();
    {
        CAutoLock hold(&m_pendingLock);
        std::swap(m_pPending, frame);
    }
    if (frame == nullptr) return false;
    // After the swap, `frame` names the displaced frame. It is released outside m_pendingLock so
    // that destroying it cannot hold up other threads at the slot.
    frame->Release();
    return true;
}

bool CVideoRenderer::HasPending() {
    // The answer can be out of date once the lock is released, as Deliver may fill the slot at any
    // moment; SetMode uses it just to decide whether to ask for a draw.
    CAutoLock hold(&m_pendingLock);
    return m_pPending != nullptr;
}

// Empties the slot and passes its reference to the caller, who must release it. Two callers cannot
// receive the same pending entry.
IContainer* CVideoRenderer::TakePending() {
    CAutoLock hold(&m_pendingLock);
    return std::exchange(m_pPending, nullptr);
}

// Measures the frame in the inner window, not the pending one. Callers hold m_lock; the reference
// the manager gives out is dropped on return.
CorvaneSize CVideoRenderer::DisplayedSize() {
    IContainer* frame = nullptr;
    m_pInnerWndMgr->GetVideoWndFrame(Key(), &frame);
    const CTvnPtr<IContainer> held(frame);
    return DisplayedSizeOf(frame);
}

// Shows `frame`, or redraws the current one when it is null. The frame is stored before the device
// check, so a lost device delays the picture without losing it.
void CVideoRenderer::DrawPass(IContainer* frame) {
    CAutoLock hold(&m_lock);
    if (frame != nullptr) {
        const CorvaneSize previous = DisplayedSize();
        m_pInnerWndMgr->SetVideoWndFrame(Key(), frame);
        const CorvaneSize current = DisplayedSize();
        // Sizes are compared after rotation, so a 1920x1080 stream whose rotation turns from 0 to
        // 90 is reported as 1920x1080 to 1080x1920. The sink is called with m_lock held and before
        // the new frame is drawn.
        if (m_pSizeSink != nullptr && previous != current) {
            const uint32_t was[2] = {uint32_t(previous.width), uint32_t(previous.height)};
            const uint32_t now[2] = {uint32_t(current.width), uint32_t(current.height)};
            m_pSizeSink->OnVideoSizeChanged(was, now);
        }
    }

    // A frame that cannot be drawn now stays in the inner window for the next pass.
    uint32_t state = RenderDeviceCheck_Ready;
    m_pRenderContextWin->CheckDevice(&state);
    switch (state) {
        case RenderDeviceCheck_Ready:
            break;
        case RenderDeviceCheck_Recover:
            // Only the window's thread brings the device back; others ask it to paint.
            if (m_windowThread.on_owner_thread()) {
                // A non-zero result ends this pass; the next one checks the device and tries
                // again.
                if (m_pRenderContextWin->RecoverDevice() != 0) return;
                break;
            }
            if (os::ui::window_visible(m_window)) os::ui::invalidate_window(m_window);
            return;
        case RenderDeviceCheck_Lost:
            // The exchange makes sure a sink hears of the loss once, even though later passes find
            // the device still lost. With no sink set the flag is left alone.
            if (IVideoDeviceLostSink* sink = m_pDeviceLostSink.load(); sink != nullptr && !m_deviceLostTold.exchange(1))
                sink->OnDeviceLost();
            return;
        default:
            return;
    }
    m_pInnerWndMgr->PrepareDraw(kWholeTree, m_pRenderContext.get());
    m_pRenderContext->BeginDraw();
    m_pInnerWndMgr->Draw(kWholeTree, m_pRenderContext.get());
    m_pRenderContext->EndDraw();
}

// ---- settings ------------------------------------------------------------------------------

int32_t CVideoRenderer::SetOverlayPic(uint32_t picKey, const RenderPicDesc* desc) {
    return SetPic(InnerPicPlace_OverContent, picKey, desc);
}

int32_t CVideoRenderer::RemoveOverlayPic(uint32_t picKey) {
    CAutoLock hold(&m_lock);
    m_pInnerWndMgr->RemoveInnerPic(Key(), InnerPicPlace_OverContent, picKey);
    return CORVANE_OK;
}

int32_t CVideoRenderer::GetOverlayPic(uint32_t picKey, RenderPicDesc* desc) {
    return GetPic(InnerPicPlace_OverContent, picKey, desc);
}

int32_t CVideoRenderer::SetUnderlayPic(uint32_t picKey, const RenderPicDesc* desc) {
    return SetPic(InnerPicPlace_UnderContent, picKey, desc);
}

int32_t CVideoRenderer::RemoveUnderlayPic(uint32_t picKey) {
    // Removing a key that is not set also returns CORVANE_OK, as the manager's answer is not
    // passed on.
    CAutoLock hold(&m_lock);
    m_pInnerWndMgr->RemoveInnerPic(Key(), InnerPicPlace_UnderContent, picKey);
    return CORVANE_OK;
}

int32_t CVideoRenderer::GetUnderlayPic(uint32_t picKey, RenderPicDesc* desc) {
    return GetPic(InnerPicPlace_UnderContent, picKey, desc);
}

// The bitmap's pixels as 32-bit rows from the top in a pool buffer, which the inner window
// draws as premultiplied BGRA.
int32_t SetInnerPicFromBitmap(CInnerWndMgr& manager, CSimpleBufferPoolMostSharing& pool, InnerWndKey key,
                              uint32_t layer, uint32_t picKey, const RenderPicDesc* desc) {
    // Takes the manager and pool as parameters and does no locking, so the caller must hold the
    // lock that guards them.
    if (desc == nullptr || desc->handle == nullptr) return CORVANE_E_INVALIDARG;
    const auto* bitmap = static_cast<const os::gdi::bitmap*>(desc->handle);
    int32_t width = 0, height = 0;
    if (!GetBitmapSize(bitmap, &width, &height) || width <= 0 || height <= 0) return CORVANE_E_FAIL;
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
    // The product is formed in 64 bits because it can exceed the pool's 32-bit size: 1920x1080
    // needs 8294400 bytes and passes, while 32768x32768 needs 4294967296, one more than
    // UINT32_MAX, and fails.
    if (bytes > UINT32_MAX) return CORVANE_E_FAIL;
    const BufferRef buffer{pool.GetBuffer(uint32_t(bytes))};
    if (buffer.p == nullptr || !buffer.p->SetLength(uint32_t(bytes))) return CORVANE_E_FAIL;
    const RgbaBuffer pixels = BitmapToRgba(bitmap);
    if (!pixels) return CORVANE_E_FAIL;
    CopyRgbaRect(pixels.get(), width, 0, buffer.p->GetData(), width, 0, uint32_t(width), uint32_t(height));
    return manager.SetInnerPic(key, layer, picKey, *desc, buffer.p, uint32_t(width), uint32_t(height))
               ? CORVANE_OK
               : CORVANE_E_FAIL;
}

int32_t GetInnerPicPlacement(CInnerWndMgr& manager, InnerWndKey key, uint32_t layer, uint32_t picKey,
                             RenderPicDesc* desc) {
    if (desc == nullptr) return CORVANE_E_INVALIDARG;
    CSimpleBuffer* buffer = nullptr;
    uint32_t width = 0, height = 0;
    const bool found = manager.GetInnerPic(key, layer, picKey, desc, &buffer, &width, &height);
    // Only the placement goes back to the caller; the pixel buffer the manager handed out is
    // released here, found or not.
    const BufferRef held{buffer};
    return found ? CORVANE_OK : CORVANE_FALSE;
}

int32_t CVideoRenderer::SetPic(uint32_t layer, uint32_t picKey, const RenderPicDesc* desc) {
    // Checked before locking so that a bad call need not wait for a running draw.
    if (desc == nullptr || desc->handle == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    return SetInnerPicFromBitmap(*m_pInnerWndMgr, m_pool, Key(), layer, picKey, desc);
}

int32_t CVideoRenderer::GetPic(uint32_t layer, uint32_t picKey, RenderPicDesc* desc) {
    if (desc == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    return GetInnerPicPlacement(*m_pInnerWndMgr, Key(), layer, picKey, desc);
}

int32_t CVideoRenderer::ClearFrame() {
    CAutoLock hold(&m_lock);
    // The waiting frame goes too, or the next paint or task would bring a picture back after the
    // clear. Nothing is redrawn here; the window changes at the next pass.
    const CTvnPtr<IContainer> pending(TakePending());
    m_pInnerWndMgr->ClearVideoWndFrame(Key());
    return CORVANE_OK;
}

int32_t CVideoRenderer::Lock() {
    // Lets a caller keep draws and setting changes out across several calls. It must be paired
    // with Unlock on the same thread; frames for the two deferred modes can still be queued
    // meanwhile.
    m_lock.Lock();
    return CORVANE_OK;
}

int32_t CVideoRenderer::Unlock() {
    m_lock.Unlock();
    return CORVANE_OK;
}

int32_t CVideoRenderer::SetBkColor(const uint8_t* rgba) {
    if (rgba == nullptr) return CORVANE_E_INVALIDARG;
    CorvaneColor color;
    // The caller's array must hold as many bytes as color.rgba; its length is not checked.
    std::memcpy(color.rgba, rgba, sizeof color.rgba);
    CAutoLock hold(&m_lock);
    m_pInnerWndMgr->SetInnerWndBkColor(Key(), color);
    return CORVANE_OK;
}

int32_t CVideoRenderer::GetBkColor(uint8_t* rgba) {
    if (rgba == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    CorvaneColor color;
    m_pInnerWndMgr->GetInnerWndBkColor(Key(), &color);
    std::memcpy(rgba, color.rgba, sizeof color.rgba);
    return CORVANE_OK;
}

int32_t CVideoRenderer::SetFitMode(uint32_t mode) {
    if (mode > RenderAspectRatioMode_Fill) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_pInnerWndMgr->SetVideoWndFitMode(Key(), mode);
    return CORVANE_OK;
}

int32_t CVideoRenderer::GetFitMode(uint32_t* mode) {
    if (mode == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_pInnerWndMgr->GetVideoWndFitMode(Key(), mode);
    return CORVANE_OK;
}

int32_t CVideoRenderer::SetDrawOptions(uint8_t verticalFlip, uint8_t horizontalFlip) {
    CAutoLock hold(&m_lock);
    m_pInnerWndMgr->SetVideoWndDrawOptions(Key(), verticalFlip, horizontalFlip);
    return CORVANE_OK;
}

int32_t CVideoRenderer::GetDrawOptions(uint8_t* verticalFlip, uint8_t* horizontalFlip) {
    CAutoLock hold(&m_lock);
    // Read into locals so that the caller may pass null for a flag it does not need.
    uint8_t v = 0, h = 0;
    m_pInnerWndMgr->GetVideoWndDrawOptions(Key(), &v, &h);
    if (verticalFlip) *verticalFlip = v;
    if (horizontalFlip) *horizontalFlip = h;
    return CORVANE_OK;
}

// ---- the window ----------------------------------------------------------------------------

int32_t CVideoRenderer::OnDisplayChange() {
    CAutoLock hold(&m_lock);
    m_pRenderContextWin->OnDisplayChange();
    return CORVANE_OK;
}

int32_t CVideoRenderer::OnSize() {
    CAutoLock hold(&m_lock);
    os::ui::rect client;
    // If the client area cannot be read, the last known size stays in force.
    if (!os::ui::window_client_rect(m_window, &client)) return CORVANE_OK;
    const CorvaneRect view = ViewOfClientRect(client);
    CorvaneRect current;
    m_pInnerWndMgr->GetInnerWndRect(Key(), &current);
    // Only the size is compared, so a change of position alone does nothing. The inner window and
    // the render context are updated together because the layout and the drawing surface must
    // agree.
    if (current.width != view.width || current.height != view.height) {
        m_pInnerWndMgr->SetInnerWndRect(Key(), view);
        m_pRenderContext->SetViewRect(view);
    }
    return CORVANE_OK;
}

int32_t CVideoRenderer::ResetDrawContext(uint32_t useDirect3d) {
    if (useDirect3d > 1) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_pRenderContextWin->ResetDrawContext(useDirect3d);
    return CORVANE_OK;
}

int32_t CVideoRenderer::IsHardwareDraw(uint32_t* hardware) {
    if (hardware == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    *hardware = 0;
    m_pRenderContextWin->IsHardwareDraw(hardware);
    return CORVANE_OK;
}

// Switches when frames are drawn and makes sure a frame already waiting is not stranded. Holding
// m_lock keeps a draw pass from overlapping the switch.
int32_t CVideoRenderer::SetMode(uint32_t mode) {
    if (mode > VideoRendererDrawMode_OnTaskWorker) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    if (mode == m_mode.load()) return CORVANE_OK;
    if (mode == VideoRendererDrawMode_OnTaskWorker) {
        if (m_pTaskWorker.load() == nullptr) {
            const CTaskWorkerGuard shared;
            ITaskWorker* worker = shared.Get();
            if (worker == nullptr) return CORVANE_E_FAIL;
            // The guard's hold on the shared worker ends with this block, so the renderer takes a
            // reference of its own. It is kept when the mode is left, and a later return to the
            // mode reuses it.
            worker->AddRef();
            m_pTaskWorker.store(worker);
        }
        // Stored after the worker pointer, so a Deliver on another thread that sees this mode also
        // finds a worker to queue on.
        m_mode.store(VideoRendererDrawMode_OnTaskWorker);
        // A frame left from paint mode has no task of its own, and later deliveries would merely
        // replace it without queuing one.
        if (HasPending()) m_pTaskWorker.load()->AddTask(this);
        return CORVANE_OK;
    }
    // Leaving the task worker's mode takes no task off the worker: a running task may be waiting for this
    // lock, and a task that runs later finds the mode changed and gives up.
    m_mode.store(mode);
    if (mode == VideoRendererDrawMode_OnDelivery) {
        // In this mode no paint or task is expected to collect the frame, so it is drawn now on
        // the calling thread.
        const CTvnPtr<IContainer> frame(TakePending());
        if (frame) DrawPass(frame.get());
    } else if (HasPending() && os::ui::window_visible(m_window)) {
        os::ui::invalidate_window(m_window);
    }
    return CORVANE_OK;
}

int32_t CVideoRenderer::GetMode(uint32_t* mode) {
    if (mode == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    *mode = m_mode.load();
    return CORVANE_OK;
}

int32_t CVideoRenderer::SetFlags(uint32_t flags) {
    CAutoLock hold(&m_lock);
    m_pInnerWndMgr->SetInnerWndFlags(Key(), flags);
    return CORVANE_OK;
}

int32_t CVideoRenderer::GetFlags(uint32_t* flags) {
    if (flags == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_pInnerWndMgr->GetInnerWndFlags(Key(), flags);
    return CORVANE_OK;
}

int32_t CVideoRenderer::SetDeviceLostSink(IVideoDeviceLostSink* sink) {
    // No reference is taken, so the caller keeps the sink alive until it is replaced. Clearing the
    // flag afterwards lets a new sink hear of a loss that the previous one was already told about.
    m_pDeviceLostSink.store(sink);
    m_deviceLostTold.store(0);
    return CORVANE_OK;
}

int32_t CVideoRenderer::GetFrameCount(uint32_t* count) {
    if (count == nullptr) return CORVANE_E_INVALIDARG;
    *count = m_frameCount.load();
    return CORVANE_OK;
}

// ---- snapshots -----------------------------------------------------------------------------

int32_t CVideoRenderer::GetCurrentFrame(IContainer** frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    *frame = nullptr;
    // Gives the frame the inner window holds, with a reference for the caller to release; null
    // when there is none. A frame still pending is not reported.
    m_pInnerWndMgr->GetVideoWndFrame(Key(), frame);
    return CORVANE_OK;
}

namespace {

// What `mgr` shows, drawn into the memory context `context`; null when it cannot be had.
os::gdi::bitmap* DrawIntoMemory(CInnerWndMgr* mgr, IRenderContext* context) {
    mgr->DrawToMemory(context);
    CTvnPtr<IRenderContextMemory> memory;
    if (memory.Query(context, IID_IRenderContextMemory) != CORVANE_OK) return nullptr;
    os::gdi::bitmap* bitmap = nullptr;
    memory->GetBitmap(&bitmap);
    return bitmap;
}

}  // namespace

int32_t CVideoRenderer::SnapshotFrame(os::gdi::bitmap** bitmap) {
    // Draws just the video picture at its own displayed size, whatever the window's size. The
    // fresh tree holds none of the overlay or underlay pictures; SnapshotWindow draws the live
    // tree with them.
    if (bitmap == nullptr) return CORVANE_E_INVALIDARG;
    *bitmap = nullptr;
    IContainer* current = nullptr;
    {
        CAutoLock hold(&m_lock);
        m_pInnerWndMgr->GetVideoWndFrame(Key(), &current);
    }
    // This reference keeps the frame alive after the lock is released, even if a new frame
    // replaces it in the window.
    const CTvnPtr<IContainer> frame(current);
    if (!frame) return CORVANE_FALSE;
    const CorvaneSize size = DisplayedSizeOf(frame.get());
    const CorvaneRect rect{0, 0, size.width, size.height};

    // Drawn outside the lock into a context and a tree of its own.
    IRenderContext* made = nullptr;
    if (CreateRenderContextWinMemory(rect, &made) != CORVANE_OK || made == nullptr) return CORVANE_E_FAIL;
    const CTvnPtr<IRenderContext> context(made);
    std::unique_ptr<CInnerWndMgr> mgr(CInnerWndMgr::Create());
    if (!mgr || !mgr->CreateInnerWnd(0, Key(), rect, InnerWndType_Video) ||
        !mgr->SetVideoWndFrame(Key(), frame.get()))
        return CORVANE_E_FAIL;
    *bitmap = DrawIntoMemory(mgr.get(), context.get());
    return *bitmap != nullptr ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CVideoRenderer::SnapshotWindow(os::gdi::bitmap** bitmap) {
    if (bitmap == nullptr) return CORVANE_E_INVALIDARG;
    *bitmap = nullptr;
    // Held to the end because, unlike SnapshotFrame, this draws the live tree, which a delivery
    // could otherwise change halfway.
    CAutoLock hold(&m_lock);
    CorvaneRect rect;
    m_pInnerWndMgr->GetInnerWndRect(Key(), &rect);
    IRenderContext* made = nullptr;
    if (CreateRenderContextWinMemory(rect, &made) != CORVANE_OK || made == nullptr) return CORVANE_E_FAIL;
    const CTvnPtr<IRenderContext> context(made);
    *bitmap = DrawIntoMemory(m_pInnerWndMgr.get(), context.get());
    return *bitmap != nullptr ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CVideoRenderer::GetLayout(CorvaneSize* frameSize, CorvaneRect* source, CorvaneSize* windowSize,
                                  CorvaneRect* dest) {
    if (frameSize == nullptr || source == nullptr || windowSize == nullptr || dest == nullptr)
        return CORVANE_E_INVALIDARG;
    // One hold covers the four values, so they describe the same frame and window size.
    CAutoLock hold(&m_lock);
    *frameSize = DisplayedSize();
    CorvaneRect rect;
    m_pInnerWndMgr->GetInnerWndRect(Key(), &rect);
    *windowSize = {rect.width, rect.height};
    m_pInnerWndMgr->GetVideoWndContentRects(Key(), source, dest);
    return CORVANE_OK;
}

// Lack of support is not an error: the call returns CORVANE_OK with kind 0 and a zero adapter.
int32_t CVideoRenderer::QueryAccelSupport(uint32_t* kind, uint32_t adapter[2]) {
    if (kind == nullptr || adapter == nullptr) return CORVANE_E_INVALIDARG;
    *kind = 0;
    adapter[0] = adapter[1] = 0;
    CAutoLock hold(&m_lock);
    CTvnPtr<IRenderContextAccel> accel;
    if (accel.Query(m_pRenderContext.get(), IID_IRenderContextAccel) != CORVANE_OK || accel->IsAccelUnavailable() != 0)
        return CORVANE_OK;
    int32_t high = 0;
    uint32_t low = 0;
    // If the adapter's identifier cannot be read, it stays 0,0 but support is still reported. The
    // signed high half keeps its bits in the cast, so -1 becomes 0xFFFFFFFF.
    if (accel->GetAdapterLuid(&high, &low) == CORVANE_OK) {
        adapter[0] = uint32_t(high);
        adapter[1] = low;
    }
    *kind = 3;
    return CORVANE_OK;
}

// ---- creation ------------------------------------------------------------------------------

namespace {

// flipMode goes to the constructor, while window and sink go to Init through the lambda. `iid`
// must name the interface I, since the result is written through `out` as that type.
template <class I>
int32_t MakeRenderer(bool flipMode, os::ui::window_handle window, IVideoSizeSink* sizeSink, const TVNGUID& iid,
                     I** out) {
    return CreateTvnInterface<CVideoRenderer>(
        iid, out, [&](CVideoRenderer& r) { return r.Init(window, sizeSink); }, flipMode);
}

}  // namespace

int32_t CreateVideoRenderer(bool flipMode, os::ui::window_handle window, IVideoSizeSink* sizeSink,
                            IVideoRenderer** out) {
    return MakeRenderer(flipMode, window, sizeSink, IID_IVideoRenderer, out);
}

// The same renderer handed out as ITvnUnknown, the form a node maker has to return.
int32_t CreateVideoRendererUnknown(bool flipMode, os::ui::window_handle window, IVideoSizeSink* sizeSink,
                                   ITvnUnknown** out) {
    return MakeRenderer(flipMode, window, sizeSink, IID_ITvnUnknown, out);
}

// Turning it off stores an empty maker in the slot, which replaces the one set before.
void RegisterVideoRendererMaker(bool on) {
    NodeMaker make;
    if (on) {
        make = [](const NodeRequest& request, ITvnUnknown** out) {
            // Mode 2 asks for the flip-mode renderer; other values get the ordinary one.
            return CreateVideoRendererUnknown(request.mode == 2, request.window,
                                              static_cast<IVideoSizeSink*>(request.sizeSink), out);
        };
    }
    SetNodeMaker(ContentSlot_VideoRenderer, std::move(make));
}

}  // namespace Corvane
