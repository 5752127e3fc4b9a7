/*
 * Draws a tree of inner windows into one real window from a thread of its own. The tree exists
 * twice: queued commands change the render tree on the render thread, while the model is changed
 * on the caller's thread under m_modelLock and answers queries, hit tests and snapshots. Before a
 * resize, a draw mode switch or a display change touches the draw context, a pause flag goes up
 * through the queue, which leaves the render thread between frames; a later command lowers it.
 * Lost devices are recovered on the Init thread, reached through a hidden message window.
 */
#include "source/windows/wall_renderer.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "os/ui/window.h"
#include "source/bitmap_helpers.h"
#include "source/global_context.h"
#include "source/image_kernels.h"
#include "source/windows/wall_sub_renderer.h"

namespace Corvane {

namespace {

// ---- commands --------------------------------------------------------------------------------
// Each operation is one small value type applied to a manager and a key: the render thread
// applies it to the render tree, the caller's thread the same value to the model. Those of
// kReplaces leave only their newest command per key in the queue.

// One reference to a pooled picture buffer, copied with the value that holds it.
class BufferRef {
public:
    BufferRef() = default;
    // Adds a reference of its own and leaves the caller's alone, so a caller that got one from the
    // pool still has to release it, as AddPicTo does.
    explicit BufferRef(CSimpleBuffer* buffer) : p_(buffer) {
        if (p_) p_->AddRef();
    }
    // Apply copies the operation for the queue and uses another copy on the model, so the count
    // has to follow the copies.
    BufferRef(const BufferRef& other) : BufferRef(other.p_) {}
    BufferRef& operator=(const BufferRef&) = delete;
    ~BufferRef() {
        if (p_) p_->Release();
    }
    CSimpleBuffer* get() const { return p_; }

private:
    CSimpleBuffer* p_ = nullptr;
};

// A CTvnPtr built from a raw pointer takes over a reference instead of adding one, as Init relies
// on for the new context. A borrowed frame is therefore counted first. Null gives an empty
// pointer.
template <class T>
CTvnPtr<T> Referenced(T* object) {
    if (object) object->AddRef();
    return CTvnPtr<T>(object);
}

struct CCmd_CreateWnd {
    // One batch may hold create, destroy and create again for the same key, so creations and
    // destructions keep their places and none is dropped.
    static constexpr bool kReplaces = false;
    InnerWndKey parent;
    CorvaneRect rect;
    uint32_t type;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.CreateInnerWnd(parent, k, rect, type); }
};
struct CCmd_DestoryWnd {
    static constexpr bool kReplaces = false;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.DestroyInnerWnd(k); }
};
struct CCmd_MoveWnd {
    static constexpr bool kReplaces = true;
    CorvaneRect rect;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetInnerWndRect(k, rect); }
};
struct CCmd_ShowWnd {
    static constexpr bool kReplaces = true;
    bool show;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetInnerWndVisible(k, show ? 1 : 0); }
};
struct CCmd_BringWndToTop {
    // The outcome depends on the order the siblings have at that moment, so a raise keeps its
    // place among the other order changes.
    static constexpr bool kReplaces = false;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.BringInnerWndToTop(k); }
};
struct CCmd_SetWndZOrder {
    static constexpr bool kReplaces = false;
    InnerWndKey sibling;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetInnerWndZOrder(k, sibling); }
};
struct CCmd_SetStyle {
    static constexpr bool kReplaces = true;
    uint32_t flags;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetInnerWndFlags(k, flags); }
};
struct CCmd_SetBgClr {
    static constexpr bool kReplaces = true;
    CorvaneColor color;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetInnerWndBkColor(k, color); }
};
struct CCmd_AddPic {
    // The queue's replace slot knows the window key but not picKey. If these commands replaced
    // each other, adding pictures 1 and 2 to one window would leave only picture 2. The same holds
    // for CCmd_SetPic and CCmd_DelPic.
    static constexpr bool kReplaces = false;
    uint32_t place, picKey;
    RenderPicDesc desc;
    // Keeps the pixels alive until the render thread has run the command, which may be well after
    // AddPicTo has returned.
    BufferRef buffer;
    uint32_t width, height;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const {
        return m.SetInnerPic(k, place, picKey, desc, buffer.get(), width, height);
    }
};
struct CCmd_SetPic {
    static constexpr bool kReplaces = false;
    uint32_t place, picKey;
    RenderPicDesc desc;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const {
        return m.SetInnerPicDesc(k, place, picKey, desc);
    }
};
struct CCmd_DelPic {
    static constexpr bool kReplaces = false;
    uint32_t place, picKey;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.RemoveInnerPic(k, place, picKey); }
};
struct CCmd_ClearVideo {
    static constexpr bool kReplaces = true;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.ClearVideoWndFrame(k); }
};
struct CCmd_SetAspectRatio {
    static constexpr bool kReplaces = true;
    uint32_t mode;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetVideoWndFitMode(k, mode); }
};
struct CCmd_SetMirror {
    static constexpr bool kReplaces = true;
    uint8_t verticalFlip, horizontalFlip;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const {
        return m.SetVideoWndDrawOptions(k, verticalFlip, horizontalFlip);
    }
};
struct CCmd_SetFrame {
    static constexpr bool kReplaces = true;
    // The reference keeps the frame alive while it waits. As a newer frame replaces the queued
    // one, a slow render thread leaves at most one video frame per window in the queue.
    CTvnPtr<IContainer> frame;
    CorvaneRect crop;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const {
        // The crop is set even when the frame is refused: with `set` as the right operand, &&
        // cannot skip the second call.
        const bool set = m.SetVideoWndFrame(k, frame.get());
        return m.SetVideoWndCropRect(k, crop) && set;
    }
};
struct CCmd_ClearASData {
    static constexpr bool kReplaces = true;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const {
        // Frame and cursor are both cleared whatever the first call answers, by the same order of
        // operands as in CCmd_SetFrame.
        const bool frame = m.ClearAsWndFrame(k);
        return m.ClearAsWndCursor(k) && frame;
    }
};
struct CCmd_SetPresentMode {
    static constexpr bool kReplaces = true;
    uint32_t fitMode, overflowMode;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const {
        return m.SetAsWndScaleMode(k, fitMode, overflowMode);
    }
};
struct CCmd_SetScaleFactor {
    static constexpr bool kReplaces = true;
    float scale;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetAsWndScale(k, scale); }
};
struct CCmd_SetViewportOrg {
    static constexpr bool kReplaces = true;
    CorvanePoint origin;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetAsWndScrollPos(k, origin); }
};
struct CCmd_ASPreferenceForVideoContent {
    static constexpr bool kReplaces = true;
    bool prefer;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetAsWndDrawOption(k, prefer ? 1 : 0); }
};
struct CCmd_SetASFrame {
    static constexpr bool kReplaces = true;
    CTvnPtr<IContainer> frame;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetAsWndFrame(k, frame.get()); }
};
struct CCmd_SetASCursor {
    static constexpr bool kReplaces = true;
    CTvnPtr<IContainer> cursor;
    CorvaneRect rect;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const {
        // Image and rect travel in one command, so no frame can be drawn with the new cursor at
        // the old place.
        const bool set = m.SetAsWndCursor(k, cursor.get());
        return m.SetAsWndCursorRect(k, rect) && set;
    }
};
struct CCmd_SetASCustomizedDrawToCallback {
    static constexpr bool kReplaces = true;
    // A plain pointer that is not counted here: the callback has to stay valid until a later
    // command that takes it away has run on the render thread. WaitForRenderThread tells when that
    // is.
    ICustomizedDrawToCallback* callback;
    bool operator()(CInnerWndMgr& m, InnerWndKey k) const { return m.SetAsWndLayoutCallback(k, callback); }
};

// A keyed operation as a queued command on the render tree.
template <class Op>
class CKeyedCmd final : public CWallRenderer::ICmd {
public:
    // The manager is held as a raw pointer, so the queue must be run empty before the render tree
    // is freed; the destructor keeps that order.
    CKeyedCmd(CInnerWndMgr* manager, InnerWndKey key, Op op)
        : m_manager(manager), m_key(key), m_op(std::move(op)) {}
    // The render tree's result is dropped, since the caller has its answer from the model.
    void Execute() override { m_op(*m_manager, m_key); }
    InnerWndKey GetKey() const override { return m_key; }
    const void* ReplaceClass() const override { return Op::kReplaces ? &kClass : nullptr; }

private:
    static inline const char kClass = 0;  // one address per operation
    CInnerWndMgr* m_manager;
    InnerWndKey m_key;
    Op m_op;
};

// Stores a flag of the renderer, then (when there is one) sets the waiting caller's event.
class CCmd_SetBool final : public CWallRenderer::ICmd {
public:
    CCmd_SetBool(std::atomic<uint8_t>* flag, uint8_t value, CEvent* done)
        : m_flag(flag), m_value(value), m_done(done) {}
    void Execute() override {
        // The flag is stored before the event is set, so a released caller finds the pause already
        // in force. The event lives on the waiting caller's stack and must not be touched after
        // Set.
        if (m_flag) m_flag->store(m_value);
        if (m_done) m_done->Set();
    }
    InnerWndKey GetKey() const override { return 0; }

private:
    std::atomic<uint8_t>* m_flag;
    uint8_t m_value;
    CEvent* m_done;
};

// A zero width or height becomes 1, so 640 x 0 gives 640 x 1. Init and SetRect pass their rects
// through here before the context or the root sees them.
CorvaneRect AtLeastOnePixel(CorvaneRect rect) {
    if (rect.width == 0) rect.width = 1;
    if (rect.height == 0) rect.height = 1;
    return rect;
}

}  // namespace

// ---- the message window ------------------------------------------------------------------------
// Never shown; it lives on the Init thread. Its owner may go on another thread: the owner
// is cleared under the window's lock, which every handler holds while it works for the
// owner, so no handler outlives it.
class CWallRenderer::CMessageWnd final : public os::ui::window {
public:
    explicit CMessageWnd(CWallRenderer* owner) : m_owner(owner) {}

    bool Create() {
        // The owner's address in the class name keeps two live renderers apart. With 64-bit
        // pointers the text takes 21 + 16 characters and its end, 38 bytes of the 96.
        char name[96];
        std::snprintf(name, sizeof name, "CVideoWallRenderer_0x%016" PRIXPTR,
                      reinterpret_cast<uintptr_t>(m_owner));
        os::ui::create_params params;
        params.class_name = name;
        params.styles = 0;
        params.bounds = {0, 0, 1, 1};
        return create(params);
    }
    void Detach() {
        std::lock_guard hold(m_lock);
        m_owner = nullptr;
    }

protected:
    intptr_t on_message(uint32_t id, uintptr_t wparam, intptr_t lparam) override {
        // The render thread's message and the retry timer share one path; the argument tells them
        // apart, because the timer has to be killed on success and set on the first failure.
        if (id == kWallRecoverMessage || (id == os::ui::wm::timer && wparam == kWallRecoverTimer)) {
            std::lock_guard hold(m_lock);
            if (m_owner) m_owner->OnRecoverMessage(id == os::ui::wm::timer);
            return 0;
        }
        if (id == kWallDisplayChangeMessage) {
            std::lock_guard hold(m_lock);
            if (m_owner) m_owner->OnDisplayChange();
            return 0;
        }
        if (id == os::ui::wm::destroy) kill_timer(kWallRecoverTimer);
        return default_message(id, wparam, lparam);
    }

private:
    std::mutex m_lock;
    CWallRenderer* m_owner;
};

// ---- construction and teardown -------------------------------------------------------------------

CWallRenderer::CWallRenderer(bool flip, WallPacing pacing)
    : m_flip(flip ? 1 : 0), m_pacing(std::move(pacing)) {
    // Empty clock and sleep functions are filled in here, so DrawFrame calls both without a check.
    if (!m_pacing.now) m_pacing.now = GetTickCountMs;
    if (!m_pacing.sleep) m_pacing.sleep = SleepMs;
}

int32_t CWallRenderer::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IWallRenderer)) return CopyOut(static_cast<IWallRenderer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IWallSnapshot)) return CopyOut(static_cast<IWallSnapshot*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IWallRendererWin)) return CopyOut(static_cast<IWallRendererWin*>(this), out);
    // A renderer without the flip model falls through to the base class for this interface.
    if (m_flip && IsEqualTvnGuid(iid, IID_IWallRendererWin_FlipMode))
        return CopyOut(static_cast<IWallRendererWin_FlipMode*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The thread starts last because it uses the context, the message window's handle and the render
// tree at once. A false return midway leaves what was made to the destructor, which copes with a
// missing message window or missing trees.
bool CWallRenderer::Init(os::ui::window_handle window, const CorvaneRect& requested) {
    if (window == 0) return false;
    const CorvaneRect rect = AtLeastOnePixel(requested);
    IRenderContext* context = nullptr;
    const int32_t made = m_flip ? CreateRenderContextWinFlipMode(window, rect, 1, &context)
                                : CreateRenderContextWinSmart(window, rect, 1, &context);
    if (made != CORVANE_OK || context == nullptr) return false;
    m_context = CTvnPtr<IRenderContext>(context);

    auto messageWnd = std::make_unique<CMessageWnd>(this);
    if (!messageWnd->Create()) return false;
    m_messageWnd = std::move(messageWnd);
    m_messageHandle = m_messageWnd->handle();
    {
        CAutoLock hold(&m_deviceLock);
        RefreshAccelInfo();
    }
    m_renderMgr.reset(CInnerWndMgr::Create());
    m_modelMgr.reset(CInnerWndMgr::Create());
    if (!m_renderMgr || !m_modelMgr) return false;
    // No thread runs yet, so the root's command waits as the first in the queue. Until it has run,
    // DrawingPossible finds no root and nothing is drawn.
    if (!CreateWnd(0, RootKey(), rect, InnerWndType_Plain)) return false;
    // Lowered before the start, because the render loop returns as soon as it sees the flag up.
    m_stop = 0;
    if (!m_thread.Start(&CWallRenderer::RenderLoop, this, "wall.render")) return false;
    m_rect = rect;
    return true;
}

// The render thread ends first (the stop flag set and the thread woken under the queue
// lock, the join outside it, since the thread needs the lock to leave its wait). What it
// left queued runs here, which also releases any caller still waiting for a flag; then the
// message window goes, and the root's destruction tears the render tree down in order.
CWallRenderer::~CWallRenderer() {
    {
        CAutoLock hold(&m_queueLock);
        m_stop = 1;
        m_held = 0;
        m_wake.WakeAll();
    }
    m_thread.Join();
    // Has to come before the message window goes: a display change handler waiting in Send_SetBool
    // holds that window's lock, and Detach would wait for it without end.
    ExecuteQueued();
    DestroyMessageWindow();
    // This changes the model now but only queues the render tree's half. The next ExecuteQueued
    // performs it, while m_renderMgr still exists.
    if (m_renderMgr && m_modelMgr) DestroyWnd(RootKey());
    ExecuteQueued();
    m_renderMgr.reset();
    m_modelMgr.reset();
    m_context.Reset();
}

// For use after the render thread has been joined, since the commands change the tree that thread
// owns. The list is taken under the lock and run outside it.
void CWallRenderer::ExecuteQueued() {
    CCmdQueue::List left;
    {
        CAutoLock hold(&m_queueLock);
        left = m_queue.TakeAll();
    }
    for (auto& cmd : left)
        cmd->Execute();
}

void CWallRenderer::DestroyMessageWindow() {
    if (!m_messageWnd) return;
    // From here on the handlers find no owner and do nothing, so the window may outlive the
    // renderer until its own thread deletes it.
    m_messageWnd->Detach();
    CMessageWnd* window = m_messageWnd.release();
    if (window->loop() == os::ui::message_loop::current()) {
        delete window;
        return;
    }
    // An X window goes on its own thread; when that loop has already destroyed it, the
    // object is all that is left.
    if (!os::ui::post_window_task(m_messageHandle, [window](os::ui::window&) { delete window; }))
        delete window;
}

// ---- posting ----------------------------------------------------------------------------------

void CWallRenderer::Post(std::unique_ptr<ICmd> cmd) {
    CAutoLock hold(&m_queueLock);
    m_queue.Push(std::move(cmd));
    m_wake.Wake();
}

// The caller holds m_queueLock. A replacing command goes to the back, not into the old one's
// place: SetFrame A, ClearVideo, SetFrame B on one window ends as ClearVideo, SetFrame B, so the
// clear cannot wipe B. Erasing the old command also releases the frame it held.
void CWallRenderer::CCmdQueue::Push(std::unique_ptr<ICmd> cmd) {
    const void* replaces = cmd->ReplaceClass();
    const InnerWndKey key = cmd->GetKey();
    m_list.push_back(std::move(cmd));
    if (replaces == nullptr) return;
    // For the first command of its class and key the new slot points at the command just pushed.
    // Otherwise try_emplace leaves the slot alone, and it still names the older command to erase.
    const auto [slot, added] = m_index.try_emplace(Slot{replaces, key}, std::prev(m_list.end()));
    if (!added) {
        m_list.erase(slot->second);
        slot->second = std::prev(m_list.end());
    }
}

CWallRenderer::CCmdQueue::List CWallRenderer::CCmdQueue::TakeAll() {
    // The slots point into the list and have to go with it; a stale one would make the next Push
    // erase a command that has already left.
    m_index.clear();
    return std::exchange(m_list, {});
}

// Queues a copy for the render tree, then applies the operation to the model and returns the
// model's answer. The command is queued even when the model refuses, and the result says nothing
// about whether the change has been drawn. The two locks are taken one after the other, not
// nested.
template <class Op>
bool CWallRenderer::Apply(InnerWndKey key, Op op) {
    Post(std::make_unique<CKeyedCmd<Op>>(m_renderMgr.get(), key, op));
    CAutoLock hold(&m_modelLock);
    return op(*m_modelMgr, key);
}

// Raises a pause flag on the render thread and waits for it. On return no frame is being drawn,
// and none starts until a command lowers the flag. It must not be called on the render thread,
// which would wait for itself.
void CWallRenderer::Send_SetBool(std::atomic<uint8_t>* flag) {
    CEvent done;
    {
        // Checking m_stop and pushing under one lock leaves no gap: the command is either queued
        // before the stop, and then run by the thread or the destructor, or the stop is seen here.
        CAutoLock hold(&m_queueLock);
        if (m_stop) {  // nothing would run the command any more
            flag->store(1);
            return;
        }
        m_queue.Push(std::make_unique<CCmd_SetBool>(flag, 1, &done));
        m_wake.Wake();
    }
    done.Wait();
}

// Does not wait. The command stands behind the changes posted during the pause, so they are
// applied before drawing resumes.
void CWallRenderer::Post_SetBool(std::atomic<uint8_t>* flag) {
    Post(std::make_unique<CCmd_SetBool>(flag, 0, nullptr));
}

// True once the commands posted earlier have run or been replaced and a frame that was being drawn
// has ended; false when the renderer is stopping. Like Send_SetBool, not for the render thread
// itself.
bool CWallRenderer::WaitForRenderThread() {
    CEvent done;
    {
        CAutoLock hold(&m_queueLock);
        if (m_stop) return false;
        m_queue.Push(std::make_unique<CCmd_SetBool>(nullptr, 0, &done));
        m_wake.Wake();
    }
    done.Wait();
    return true;
}

// ---- the render thread ------------------------------------------------------------------------

void CWallRenderer::RenderLoop(void* self) {
    static_cast<CWallRenderer*>(self)->RenderThread();
}

// Reads the render tree without a lock, which holds because it is called on the render thread,
// where that tree is changed while the thread lives.
bool CWallRenderer::DrawingPossible() const {
    return m_renderMgr->Find(RootKey()) != nullptr && m_resizePause == 0 && m_devicePause == 0 &&
           m_drawModePause == 0 && m_displayPause == 0;
}

// One pass takes the whole queue, runs it and draws at most one frame. In mode 0 passes follow
// each other as long as drawing is possible; in mode 1 the thread sleeps until a command or a
// Redraw arrives.
void CWallRenderer::RenderThread() {
    for (;;) {
        CCmdQueue::List batch;
        {
            CAutoLock hold(&m_queueLock);
            for (;;) {
                // A held thread neither runs commands nor draws. The stop flag overrides the hold,
                // so teardown can still join it.
                if (m_held && !m_stop) {
                    m_holding = 1;
                    m_heldChanged.WakeAll();
                    m_wake.SleepCS(m_queueLock);
                    continue;
                }
                m_holding = 0;
                const bool modeAllows = m_renderMode == 0 || m_redraw != 0;
                // Commands end the sleep even during a pause. They have to, because the pauses are
                // lowered by commands.
                if (m_stop || !m_queue.Empty() || (modeAllows && DrawingPossible())) break;
                m_wake.SleepCS(m_queueLock);
            }
            if (m_stop) return;
            batch = m_queue.TakeAll();
            // Cleared even if a pause forbids the draw below. The request is not lost: the command
            // that lowers the pause forms a batch, and a batch is followed by a draw in mode 1
            // too.
            m_redraw = 0;
        }
        // Runs without the queue lock, so callers can go on posting meanwhile.
        for (auto& cmd : batch)
            cmd->Execute();
        // Lets go of the batch's frames and picture buffers before the draw and the pacing sleep
        // instead of after them.
        batch.clear();
        if (DrawingPossible()) DrawFrame();
    }
}

// Takes no model lock, because the render tree belongs to this thread. The huge rect asks for the
// whole tree.
void CWallRenderer::DrawFrame() {
    const CorvaneRect all{0, 0, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()};
    m_renderMgr->PrepareDraw(all, m_context.get());
    m_context->BeginDraw();
    m_renderMgr->Draw(all, m_context.get());
    // The flag can be set directly on this thread. No further frame is drawn until the Init
    // thread, told by the message, has recovered the device and posted the flag down again.
    if (m_context->EndDraw() != CORVANE_OK) {
        m_devicePause = 1;
        os::ui::post_message(m_messageHandle, kWallRecoverMessage, 0, 0);
    }
    // Sleeps for what is left of the frame interval; a frame that took that long or longer gets no
    // sleep. The unsigned difference survives a wrap of the clock: from 0xFFFFFFF0 to 0x10 is 32
    // ms. Before the first frame m_lastFrame means nothing, hence m_drewBefore.
    uint32_t now = m_pacing.now();
    if (m_drewBefore && now - m_lastFrame < kWallFrameMs) {
        m_pacing.sleep(kWallFrameMs - (now - m_lastFrame));
        now = m_pacing.now();
    }
    // The time after the sleep, so the next interval includes the next frame's own drawing time.
    m_lastFrame = now;
    m_drewBefore = true;
}

// ---- device recovery and display changes (the Init thread) ------------------------------------------

void CWallRenderer::RefreshAccelInfo() {
    CTvnPtr<IRenderContextAccel> accel;
    int32_t high = 0;
    uint32_t low = 0;
    // The caller holds m_deviceLock, under which QueryAccelSupport reads these values.
    // Acceleration counts as available when the context has the interface, does not report it
    // unavailable and names its adapter. This is read again after a recovery, reset or display
    // change, as the adapter may differ.
    m_accelAvailable = accel.Query(m_context.get(), IID_IRenderContextAccel) == CORVANE_OK &&
                       accel->IsAccelUnavailable() == 0 && accel->GetAdapterLuid(&high, &low) == CORVANE_OK;
    m_luidHigh = static_cast<uint32_t>(high);
    m_luidLow = low;
}

// Works on the context while m_devicePause keeps the render thread off it. On success the cached
// device values are renewed before the pause is lowered; otherwise the pause stays and the timer
// brings another try.
void CWallRenderer::OnRecoverMessage(bool fromTimer) {
    CTvnPtr<IRenderContextWin> win;
    if (win.Query(m_context.get(), IID_IRenderContextWin) != CORVANE_OK) return;
    const int32_t result = win->RecoverDevice();
    if (result == CORVANE_OK) {
        uint32_t hardware = 1;
        win->IsHardwareDraw(&hardware);
        m_hardwareDraw = hardware;
        if (fromTimer) m_messageWnd->kill_timer(kWallRecoverTimer);
        {
            CAutoLock hold(&m_deviceLock);
            RefreshAccelInfo();
        }
        Post_SetBool(&m_devicePause);
        return;
    }
    // The retries can bring this result again and again, so m_sinkNotified limits the call to one
    // until SetDeviceLostSink arms it anew. The sink is picked under the lock but called after it
    // is released.
    if (result == CORVANE_E_FAIL) {
        IWallDeviceLostSink* tell = nullptr;
        {
            CAutoLock hold(&m_deviceLock);
            if (m_sinkNotified == 0) tell = m_sink;
            m_sinkNotified = 1;
        }
        if (tell) tell->OnDeviceLost();
    }
    // The timer keeps firing until it is killed, so it is set only after the failure that the
    // render thread's message brought.
    if (!fromTimer) m_messageWnd->set_timer(kWallRecoverTimer, kWallRecoverRetryMs);
}

void CWallRenderer::OnDisplayChange() {
    CTvnPtr<IRenderContextWin> win;
    if (win.Query(m_context.get(), IID_IRenderContextWin) != CORVANE_OK) return;
    // The context is told of the change with the render thread between frames. Whether it draws by
    // hardware, and on which adapter, is read again before the pause ends.
    Send_SetBool(&m_displayPause);
    win->OnDisplayChange();
    uint32_t hardware = 1;
    win->IsHardwareDraw(&hardware);
    m_hardwareDraw = hardware;
    {
        CAutoLock hold(&m_deviceLock);
        RefreshAccelInfo();
    }
    Post_SetBool(&m_displayPause);
}

// ---- IWallRenderer ---------------------------------------------------------------------------------

int32_t CWallRenderer::SetRect(const CorvaneRect& requested) {
    const CorvaneRect rect = AtLeastOnePixel(requested);
    CorvaneRect stored;
    {
        CAutoLock hold(&m_modelLock);
        stored = m_rect;
        m_rect = rect;
    }
    // Only a new size needs the pause and a new view rect. Going from (0, 0, 800, 600) to (10, 0,
    // 800, 600) just queues a move of the root.
    if (stored.width == rect.width && stored.height == rect.height) {
        MoveWnd(RootKey(), rect);
        return CORVANE_OK;
    }
    // The root's move is queued between the start and the end of the pause, and the view rect is
    // set meanwhile. The first frame afterwards therefore sees both at the new size.
    Send_SetBool(&m_resizePause);
    MoveWnd(RootKey(), rect);
    m_context->SetViewRect(rect);
    Post_SetBool(&m_resizePause);
    return CORVANE_OK;
}

int32_t CWallRenderer::SetBkColor(const CorvaneColor* color) {
    if (color == nullptr) return CORVANE_E_INVALIDARG;
    SetBgClr(RootKey(), *color);
    return CORVANE_OK;
}

int32_t CWallRenderer::GetBkColor(CorvaneColor* color) {
    if (color == nullptr) return CORVANE_E_INVALIDARG;
    // The model answers, so a colour set just before is returned even if the render thread has not
    // applied it yet.
    ReadModel([&](CInnerWndMgr& m) { return m.GetInnerWndBkColor(RootKey(), color); });
    return CORVANE_OK;
}

int32_t CWallRenderer::AddPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) {
    return AddPicTo(RootKey(), place, picKey, desc);
}
int32_t CWallRenderer::SetPic(uint32_t place, uint32_t picKey, const RenderPicDesc* desc) {
    return SetPicOf(RootKey(), place, picKey, desc);
}
int32_t CWallRenderer::DelPic(uint32_t place, uint32_t picKey) {
    return DelPicOf(RootKey(), place, picKey);
}
int32_t CWallRenderer::GetPic(uint32_t place, uint32_t picKey, RenderPicDesc* desc) {
    return GetPicOf(RootKey(), place, picKey, desc);
}

int32_t CWallRenderer::CreateSubRenderer(uint32_t type, IWallSubRenderer** out) {
    return CreateWallSubRenderer(this, RootKey(), type, out);
}

// The caller owns a reference to the view found. A point that hits nothing but the wall itself
// gives CORVANE_OK and null.
int32_t CWallRenderer::HitTest(const CorvanePoint& point, IWallSubRenderer** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = HitTestView(RootKey(), point);
    return CORVANE_OK;
}

int32_t CWallRenderer::SetRenderMode(uint32_t mode) {
    if (mode > 1) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_queueLock);
    const uint32_t before = std::exchange(m_renderMode, mode);
    // In mode 1 the thread may be asleep with nothing queued, so it has to be woken to start
    // drawing continuously. The other way needs no wake, as the next pass reads the mode.
    if (before == 1 && mode == 0) m_wake.Wake();
    return CORVANE_OK;
}

int32_t CWallRenderer::GetRenderMode(uint32_t* mode) {
    if (mode == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_queueLock);
    *mode = m_renderMode;
    return CORVANE_OK;
}

int32_t CWallRenderer::Redraw() {
    CAutoLock hold(&m_queueLock);
    // A flag, not a count: several calls before the next pass give one draw.
    m_redraw = 1;
    m_wake.Wake();
    return CORVANE_OK;
}

// Draws the model, not the render tree, into a memory context on the calling thread, so the
// picture includes changes the render thread has yet to run.
int32_t CWallRenderer::SnapshotWindow(os::gdi::bitmap** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    CorvaneRect rect;
    {
        CAutoLock hold(&m_modelLock);
        rect = m_rect;
    }
    IRenderContext* made = nullptr;
    if (CreateRenderContextWinMemory(rect, &made) != CORVANE_OK) return CORVANE_E_FAIL;
    const CTvnPtr<IRenderContext> memory(made);
    ReadModel([&](CInnerWndMgr& m) {
        m.DrawToMemory(memory.get());
        return true;
    });
    CTvnPtr<IRenderContextMemory> bitmap;
    if (bitmap.Query(memory.get(), IID_IRenderContextMemory) == CORVANE_OK) bitmap->GetBitmap(out);
    return CORVANE_OK;
}

int32_t CWallRenderer::ResetDrawContext(uint32_t useHardware) {
    if (useHardware > 1) return CORVANE_E_INVALIDARG;
    // Compares with what the context last reported, not with what was last asked for. If it fell
    // back to software, asking for hardware again is a new attempt.
    if (useHardware == m_hardwareDraw) return CORVANE_OK;
    CTvnPtr<IRenderContextWin> win;
    if (win.Query(m_context.get(), IID_IRenderContextWin) != CORVANE_OK) return CORVANE_E_FAIL;
    Send_SetBool(&m_drawModePause);
    win->ResetDrawContext(useHardware);
    uint32_t hardware = 1;
    win->IsHardwareDraw(&hardware);
    m_hardwareDraw = hardware;
    {
        CAutoLock hold(&m_deviceLock);
        RefreshAccelInfo();
    }
    Post_SetBool(&m_drawModePause);
    return CORVANE_OK;
}

int32_t CWallRenderer::IsHardwareDraw(uint32_t* hardware) {
    if (hardware == nullptr) return CORVANE_E_INVALIDARG;
    *hardware = m_hardwareDraw;
    return CORVANE_OK;
}

int32_t CWallRenderer::SetDeviceLostSink(IWallDeviceLostSink* sink) {
    CAutoLock hold(&m_deviceLock);
    m_sink = sink;
    // Arms the notice again, also when the same sink is set a second time.
    m_sinkNotified = 0;
    return CORVANE_OK;
}

// ---- model operations ------------------------------------------------------------------------------

bool CWallRenderer::CreateWnd(InnerWndKey parent, InnerWndKey key, const CorvaneRect& rect, uint32_t type) {
    // Unlike Apply, this asks the model first and queues nothing when it refuses, so the render
    // tree is not sent a window the model does not have.
    const CCmd_CreateWnd op{parent, rect, type};
    {
        CAutoLock hold(&m_modelLock);
        if (!op(*m_modelMgr, key)) return false;
    }
    Post(std::make_unique<CKeyedCmd<CCmd_CreateWnd>>(m_renderMgr.get(), key, op));
    return true;
}

bool CWallRenderer::DestroyWnd(InnerWndKey key) {
    return Apply(key, CCmd_DestoryWnd{});
}
bool CWallRenderer::MoveWnd(InnerWndKey key, const CorvaneRect& rect) {
    return Apply(key, CCmd_MoveWnd{rect});
}
bool CWallRenderer::ShowWnd(InnerWndKey key, bool show) {
    return Apply(key, CCmd_ShowWnd{show});
}
bool CWallRenderer::BringWndToTop(InnerWndKey key) {
    return Apply(key, CCmd_BringWndToTop{});
}
bool CWallRenderer::SetWndZOrder(InnerWndKey key, InnerWndKey sibling) {
    return Apply(key, CCmd_SetWndZOrder{sibling});
}
bool CWallRenderer::SetStyle(InnerWndKey key, uint32_t flags) {
    return Apply(key, CCmd_SetStyle{flags});
}
bool CWallRenderer::SetBgClr(InnerWndKey key, const CorvaneColor& color) {
    return Apply(key, CCmd_SetBgClr{color});
}

// The picture is read from the caller's bitmap once, into a pool buffer that both trees
// share by reference.
int32_t CWallRenderer::AddPicTo(InnerWndKey key, uint32_t place, uint32_t picKey, const RenderPicDesc* desc) {
    if (place >= kInnerPicPlaceCount || desc == nullptr || desc->handle == nullptr)
        return CORVANE_E_INVALIDARG;
    const auto* bitmap = static_cast<const os::gdi::bitmap*>(desc->handle);
    int32_t width = 0, height = 0;
    if (!GetBitmapSize(bitmap, &width, &height) || width <= 0 || height <= 0) return CORVANE_E_FAIL;
    // Computed in 64 bits: 32768 x 32768 x 4 is 4294967296, one more than the limit, and is
    // refused. In 32 bits it would wrap to 0 and ask for far too small a buffer.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
    if (bytes > 0xFFFFFFFFu) return CORVANE_E_FAIL;
    const RgbaBuffer pixels = BitmapToRgba(bitmap);
    if (!pixels) return CORVANE_E_FAIL;
    CSimpleBuffer* buffer = m_pool.GetBuffer(static_cast<uint32_t>(bytes));
    if (buffer == nullptr) return CORVANE_E_OUTOFMEMORY;
    CopyRgbaRect(pixels.get(), width, 0, buffer->GetData(), width, 0, uint32_t(width), uint32_t(height));
    // Takes its reference before the one from GetBuffer is released, so the count cannot reach
    // zero in between. After that the command and the trees keep the buffer alive.
    const BufferRef held(buffer);
    buffer->Release();
    Apply(key, CCmd_AddPic{place, picKey, *desc, held, uint32_t(width), uint32_t(height)});
    return CORVANE_OK;
}

int32_t CWallRenderer::SetPicOf(InnerWndKey key, uint32_t place, uint32_t picKey, const RenderPicDesc* desc) {
    if (place >= kInnerPicPlaceCount || desc == nullptr) return CORVANE_E_INVALIDARG;
    // The answer is the model's; the render tree follows when its command runs.
    return Apply(key, CCmd_SetPic{place, picKey, *desc}) ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CWallRenderer::DelPicOf(InnerWndKey key, uint32_t place, uint32_t picKey) {
    // Deleting a picture that is not there also answers CORVANE_OK.
    Apply(key, CCmd_DelPic{place, picKey});
    return CORVANE_OK;
}

int32_t CWallRenderer::GetPicOf(InnerWndKey key, uint32_t place, uint32_t picKey, RenderPicDesc* desc) {
    if (desc == nullptr) return CORVANE_E_INVALIDARG;
    CSimpleBuffer* buffer = nullptr;
    uint32_t width = 0, height = 0;
    // GetInnerPic hands out the pixels with a reference along with the record. Only the record is
    // wanted here, so the reference is dropped at once.
    const bool found = ReadModel(
        [&](CInnerWndMgr& m) { return m.GetInnerPic(key, place, picKey, desc, &buffer, &width, &height); });
    if (buffer) buffer->Release();
    return found ? CORVANE_OK : CORVANE_E_FAIL;
}

bool CWallRenderer::SetVideoFrame(InnerWndKey key, IContainer* frame, const CorvaneRect& crop) {
    return Apply(key, CCmd_SetFrame{Referenced(frame), crop});
}
bool CWallRenderer::ClearVideo(InnerWndKey key) {
    return Apply(key, CCmd_ClearVideo{});
}
bool CWallRenderer::SetAspectRatio(InnerWndKey key, uint32_t mode) {
    return Apply(key, CCmd_SetAspectRatio{mode});
}
bool CWallRenderer::SetMirror(InnerWndKey key, uint8_t verticalFlip, uint8_t horizontalFlip) {
    return Apply(key, CCmd_SetMirror{verticalFlip, horizontalFlip});
}
bool CWallRenderer::SetASFrame(InnerWndKey key, IContainer* frame) {
    return Apply(key, CCmd_SetASFrame{Referenced(frame)});
}
bool CWallRenderer::SetASCursor(InnerWndKey key, IContainer* cursor, const CorvaneRect& rect) {
    return Apply(key, CCmd_SetASCursor{Referenced(cursor), rect});
}
bool CWallRenderer::ClearASData(InnerWndKey key) {
    return Apply(key, CCmd_ClearASData{});
}
bool CWallRenderer::SetPresentMode(InnerWndKey key, uint32_t fitMode, uint32_t overflowMode) {
    return Apply(key, CCmd_SetPresentMode{fitMode, overflowMode});
}
bool CWallRenderer::SetScaleFactor(InnerWndKey key, float scale) {
    return Apply(key, CCmd_SetScaleFactor{scale});
}
bool CWallRenderer::SetViewportOrg(InnerWndKey key, const CorvanePoint& origin) {
    return Apply(key, CCmd_SetViewportOrg{origin});
}
bool CWallRenderer::SetPreferVideoContent(InnerWndKey key, bool prefer) {
    return Apply(key, CCmd_ASPreferenceForVideoContent{prefer});
}
bool CWallRenderer::SetLayoutCallback(InnerWndKey key, ICustomizedDrawToCallback* callback) {
    return Apply(key, CCmd_SetASCustomizedDrawToCallback{callback});
}

IWallSubRenderer* CWallRenderer::HitTestView(InnerWndKey key, const CorvanePoint& point) {
    CAutoLock hold(&m_modelLock);
    InnerWndKey hit = 0;
    // The root has no sub renderer behind it, so it must be sorted out before FromKey turns a key
    // into one.
    if (!m_modelMgr->HitTestInnerWnd(key, point, &hit) || hit == 0 || hit == RootKey()) return nullptr;
    CWallSubRenderer* view = CWallSubRenderer::FromKey(hit);
    // The view may already be on its way out. TryAddRef then refuses and the point counts as a
    // miss; otherwise the caller owns the new reference.
    return view->TryAddRef() ? view : nullptr;
}

// CORVANE_OK with null means that the parent is the wall itself, or a view that gives out no more
// references. CORVANE_E_FAIL means the model knows no parent for the key.
int32_t CWallRenderer::GetParentView(InnerWndKey key, IWallSubRenderer** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    CAutoLock hold(&m_modelLock);
    InnerWndKey parent = 0;
    if (!m_modelMgr->GetInnerWndParent(key, &parent)) return CORVANE_E_FAIL;
    if (parent == RootKey()) return CORVANE_OK;
    CWallSubRenderer* view = CWallSubRenderer::FromKey(parent);
    if (view->TryAddRef()) *out = view;
    return CORVANE_OK;
}

int32_t CWallRenderer::QueryAccelSupport(uint32_t* kind, uint32_t device[2]) {
    if (kind == nullptr || device == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_deviceLock);
    *kind = m_accelAvailable ? 3 : 0;
    // The low half of the adapter id goes first, the high half second; both are zero without
    // acceleration.
    device[0] = m_accelAvailable ? m_luidLow : 0;
    device[1] = m_accelAvailable ? m_luidHigh : 0;
    return CORVANE_OK;
}

// ---- for tests -----------------------------------------------------------------------------------

std::vector<std::pair<InnerWndKey, const void*>> CWallRenderer::QueuedCommands() {
    // Lists the queue in running order; a null second member marks a command that does not replace
    // others.
    CAutoLock hold(&m_queueLock);
    std::vector<std::pair<InnerWndKey, const void*>> list;
    for (const auto& cmd : m_queue.Items())
        list.emplace_back(cmd->GetKey(), cmd->ReplaceClass());
    return list;
}

// Returns once the thread has parked with no command or frame in hand. Commands posted meanwhile
// stay queued, so Send_SetBool and WaitForRenderThread block until ResumeRenderThread or the stop.
void CWallRenderer::PauseRenderThread() {
    CAutoLock hold(&m_queueLock);
    m_held = 1;
    m_wake.WakeAll();
    // A thread that is stopping or not running would not report that it holds, so the wait ends
    // for those cases too.
    while (m_holding == 0 && m_stop == 0 && m_thread.IsRunning())
        m_heldChanged.SleepCS(m_queueLock);
}

void CWallRenderer::ResumeRenderThread() {
    CAutoLock hold(&m_queueLock);
    m_held = 0;
    m_wake.WakeAll();
}

// ---- creation --------------------------------------------------------------------------------------

int32_t CreateWallRendererStandalone(const CorvaneRect& rect, os::ui::window_handle window, bool flip,
                                     IWallRenderer** out, WallPacing pacing) {
    return CreateTvnInterface<CWallRenderer>(
        IID_IWallRenderer, out, [&](CWallRenderer& wall) { return wall.Init(window, rect); }, flip,
        std::move(pacing));
}

int32_t CreateWallRenderer(os::ui::window_handle window, const CorvaneRect* rect, int32_t kind,
                           IWallRenderer** out, WallPacing pacing) {
    // Checked before the arguments, so without the framework's clock even a bad kind or a null
    // rect answers CORVANE_E_NOTINITIALIZED.
    if (CGlobalContext::Instance().GetClock() == nullptr) return CORVANE_E_NOTINITIALIZED;
    if (kind < 0 || kind > 2 || rect == nullptr || out == nullptr) return CORVANE_E_INVALIDARG;
    // Kind 2 asks for the flip model; 0 and 1 both give the smart context.
    return CreateWallRendererStandalone(*rect, window, kind == 2, out, std::move(pacing));
}

// Turning it off stores an empty maker in the slot. The maker reads the request's desc as a
// CorvaneRect; a null one is refused by CreateWallRenderer, and the out pointer is then null.
void UseWallRenderer(bool on) {
    NodeMaker make;
    if (on) {
        make = [](const NodeRequest& request, ITvnUnknown** out) {
            IWallRenderer* wall = nullptr;
            const int32_t result = CreateWallRenderer(
                request.window, static_cast<const CorvaneRect*>(request.desc), request.mode, &wall);
            *out = wall;
            return result;
        };
    }
    SetNodeMaker(ContentSlot_WallRenderer, std::move(make));
}

}  // namespace Corvane
