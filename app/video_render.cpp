#include "app/video_render.h"

#include <condition_variable>

#include "app/gmv_util_log.h"
#include "common/platform/util/ref_count.h"
#include "source/content.h"
#include "source/frame_keys.h"
#include "source/frame_timing.h"

namespace {

// Red, green, blue, alpha: opaque black (0xFF000000 as one 32-bit value).
constexpr uint8_t kOpaqueBlack[4] = {0, 0, 0, 0xFF};
constexpr uint32_t kAspectFit = 1;
constexpr uint32_t kNoHint = 0xFFFFFFFF;

// The frame listener and the deliveries in flight to it. A delivery holds the listener by
// reference and is counted under the generation it started in; replacing the listener
// starts a new generation and waits until the older ones have no delivery left.
class frame_listener_slot {
public:
    template <class F>
    void call(F&& fn) {
        tvn::ref_auto_ptr<video_render_content_sink> listener;
        uint64_t generation;
        {
            std::lock_guard hold(lock_);
            if (!current_) return;
            listener = current_;
            generation = generation_;
            ++busy_current_;
        }
        ++t_depth;
        fn(listener.get());
        --t_depth;
        // Our reference goes before the delivery counts as done: a setter waiting for it then
        // holds the last one, and the listener never dies under a delivery or the slot's lock.
        listener.release();
        std::lock_guard hold(lock_);
        if (generation == generation_) {
            --busy_current_;
        } else if (--busy_older_ == 0) {
            done_.notify_all();
        }
    }

    void set(video_render_content_sink* listener) {
        // Released after the lock is let go (declared before it).
        tvn::ref_auto_ptr<video_render_content_sink> old;
        {
            std::unique_lock hold(lock_);
            old = std::move(current_);
            current_ = listener;
            ++generation_;
            busy_older_ += busy_current_;
            busy_current_ = 0;
            // A delivery that replaces the listener would wait for itself.
            if (t_depth == 0) done_.wait(hold, [this] { return busy_older_ == 0; });
        }
    }

private:
    static thread_local int t_depth;
    std::mutex lock_;
    std::condition_variable done_;
    tvn::ref_auto_ptr<video_render_content_sink> current_;
    uint64_t generation_ = 0;
    uint32_t busy_current_ = 0;
    uint32_t busy_older_ = 0;
};

thread_local int frame_listener_slot::t_depth = 0;

// What every render node of the process shares.
struct render_state {
    std::atomic<bool> active{false};
    frame_listener_slot listener;
};

render_state& shared_state() {
    static render_state state;
    return state;
}

}  // namespace

video_render::~video_render() {
    unbind_window();
}

int32_t video_render::QueryInterface(const Corvane::TVNGUID& iid, void** out) {
    if (out == nullptr) return Corvane::CORVANE_E_POINTER;
    if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInputQuery)) {
        *out = static_cast<Corvane::IVideoInputQuery*>(this);
    } else if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInput) ||
               Corvane::IsEqualTvnGuid(iid, Corvane::IID_ITvnUnknown)) {
        *out = static_cast<Corvane::IVideoInput*>(this);
    } else {
        *out = nullptr;
        return Corvane::CORVANE_E_NOINTERFACE;
    }
    return Corvane::CORVANE_OK;
}

int32_t video_render::QueryInputHint(uint32_t hint[2]) {
    hint[0] = kNoHint;
    hint[1] = kNoHint;
    Corvane::IVideoRenderer* r = renderer();
    if (r == nullptr) return Corvane::CORVANE_OK;
    void* query = nullptr;
    if (r->QueryInterface(Corvane::IID_IVideoInputQuery, &query) == Corvane::CORVANE_OK && query != nullptr) {
        auto* q = static_cast<Corvane::IVideoInputQuery*>(query);
        uint32_t theirs[2] = {kNoHint, kNoHint};
        if (q->QueryInputHint(theirs) == Corvane::CORVANE_OK) {
            hint[0] = theirs[0] == 0 ? kNoHint : theirs[0];
            hint[1] = theirs[1] == 0 ? kNoHint : theirs[1];
        }
        q->Release();
    }
    r->Release();
    return Corvane::CORVANE_OK;
}

int32_t video_render::ReceiveVideoFrame(Corvane::IContainer* frame) {
    Corvane::frame_timing_log* const timing = Corvane::frame_timing_log::instance();
    Corvane::frame_stage_times stages;
    if (timing != nullptr) stages.node_ns = Corvane::frame_timing_log::now_ns();
    if (frame != nullptr) {
        // The part that carries content, else the whole picture.
        int32_t rect[4] = {0, 0, 0, 0};
        uint32_t rect_size = 0;
        frame->GetBlob(Corvane::VFKEY_VALID_RECT, rect, sizeof rect, &rect_size);
        int32_t width = rect[2], height = rect[3];
        if (width == 0 || height == 0) {
            uint32_t size[2] = {0, 0};
            frame->GetPair(Corvane::VFKEY_SIZE, size);
            width = static_cast<int32_t>(size[0]);
            height = static_cast<int32_t>(size[1]);
        }
        // A size the main window cannot lay out (it divides by it) is no size to report.
        const bool reportable = width > 0 && height > 0;
        if (reportable && (width != known_width() || height != known_height()) && rendering_active()) {
            int32_t w = width, h = height;
            if (size_sink_) size_sink_->on_video_size(w, h);
            known_width_.store(w, std::memory_order_relaxed);
            known_height_.store(h, std::memory_order_relaxed);
            Corvane::IVideoRenderer* r = renderer();
            gmv_util_log_printf(
                "[app/window_render] video_render::ReceiveVideoFrame: receive video frame: %d, %d, "
                "%d, %d, %p",
                width, height, w, h, static_cast<void*>(r));
            if (r) r->Release();
        }
        shared_state().listener.call([frame](video_render_content_sink* l) { l->on_video_frame(frame); });
    }
    const uint64_t written_ns = timing != nullptr ? Corvane::frame_timing_log::now_ns() : 0;
    Corvane::IVideoRenderer* r = renderer();
    if (r == nullptr) return Corvane::CORVANE_OK;
    if (timing != nullptr && frame != nullptr) {
        Corvane::GetVideoFrameDecodeTimes(frame, &stages.decode_start_ns, &stages.delivered_ns);
        timing->frame_handed_on(Corvane::GetVideoFrameReceivedAt(frame), written_ns,
                                Corvane::frame_timing_log::now_ns(), stages);
    }
    const int32_t result = r->Deliver(frame);
    r->Release();
    return result;
}

bool video_render::bind_window(os::ui::window_handle window) {
    if (window == 0) return false;
    Corvane::GContent* content = Corvane::GetContent(0);
    if (content == nullptr) return false;
    Corvane::IVideoRenderer* r = nullptr;
    if (content->CreateVideoRendererSimple(window, &r) != Corvane::CORVANE_OK || r == nullptr) return false;
    r->SetBkColor(kOpaqueBlack);
    r->SetFitMode(kAspectFit);
    void* win = nullptr;
    if (r->QueryInterface(Corvane::IID_IVideoRendererWin, &win) != Corvane::CORVANE_OK) win = nullptr;
    // Frames come on the delivery thread, which also writes them to the meeting client's
    // shared memory: drawn there, the next frame's copy would wait behind this one's drawing.
    // The framework's task worker draws instead, always the newest frame; where it cannot be
    // had, frames are drawn on delivery as before.
    if (win != nullptr)
        static_cast<Corvane::IVideoRendererWin*>(win)->SetMode(Corvane::VideoRendererDrawMode_OnTaskWorker);
    Corvane::IVideoRenderer* old = nullptr;
    Corvane::IVideoRendererWin* old_win = nullptr;
    {
        std::lock_guard hold(lock_);
        old = renderer_;
        old_win = renderer_win_;
        renderer_ = r;
        renderer_win_ = static_cast<Corvane::IVideoRendererWin*>(win);
    }
    if (old_win) old_win->Release();
    if (old) old->Release();
    return win != nullptr;
}

bool video_render::unbind_window() {
    Corvane::IVideoRenderer* r;
    Corvane::IVideoRendererWin* win;
    {
        std::lock_guard hold(lock_);
        r = renderer_;
        win = renderer_win_;
        renderer_ = nullptr;
        renderer_win_ = nullptr;
    }
    if (win) win->Release();
    if (r) r->Release();
    return true;
}

bool video_render::bound() const {
    std::lock_guard hold(lock_);
    return renderer_ != nullptr;
}

bool video_render::on_paint(os::ui::window_handle) {
    if (!rendering_active()) return false;
    Corvane::IVideoRenderer* r = renderer();
    if (r == nullptr) return false;
    r->Repaint();
    r->Release();
    return true;
}

void video_render::on_size(int32_t, int32_t) {
    Corvane::IVideoRendererWin* win = nullptr;
    Corvane::IVideoRenderer* r = renderer(&win);
    if (win) {
        win->OnSize();
        win->Release();
    }
    if (r) r->Release();
}

void video_render::on_display_change() {
    Corvane::IVideoRendererWin* win = nullptr;
    Corvane::IVideoRenderer* r = renderer(&win);
    if (win) {
        win->OnDisplayChange();
        win->Release();
    }
    if (r) r->Release();
}

void video_render::clear_picture() {
    Corvane::IVideoRenderer* r = renderer();
    if (r == nullptr) return;
    r->ClearFrame();
    r->Repaint();
    r->Release();
}

void video_render::reset_known_size() {
    known_width_.store(0, std::memory_order_relaxed);
    known_height_.store(0, std::memory_order_relaxed);
}

bool video_render::rendering_active() {
    return shared_state().active.load(std::memory_order_acquire);
}

void video_render::set_rendering_active(bool on) {
    shared_state().active.store(on, std::memory_order_release);
}

Corvane::IVideoRenderer* video_render::renderer(Corvane::IVideoRendererWin** win) const {
    std::lock_guard hold(lock_);
    if (renderer_) renderer_->AddRef();
    if (win) {
        *win = renderer_win_;
        if (renderer_win_) renderer_win_->AddRef();
    }
    return renderer_;
}

void main_video_render::start_rendering() {
    set_rendering_active(true);
    shared_state().listener.call([](video_render_content_sink* l) { l->on_render_start(); });
}

void main_video_render::stop_rendering() {
    set_rendering_active(false);
    shared_state().listener.call([](video_render_content_sink* l) { l->on_render_stop(); });
}

void main_video_render::window_changed() {
    shared_state().listener.call([](video_render_content_sink* l) { l->on_window_changed(); });
}

void main_video_render::set_frame_listener(video_render_content_sink* listener) {
    shared_state().listener.set(listener);
}
