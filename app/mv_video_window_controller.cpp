/*
 * Keeps a map of render windows by id and, in the derived class, moves the work on them to one
 * dedicated thread. There a public call packs its arguments into a thread message;
 * on_thread_message unpacks it and calls the base class method by its qualified name, so that the
 * work is done and not posted again. lock_ guards the map and the reserved ids, post_lock_ guards
 * the loop pointer. A new id is reserved when drawn, and the reservation ends once the attempt to
 * register its window is over.
 */
#include "app/mv_video_window_controller.h"

#include <chrono>
#include <future>

mv_video_window_controller::mv_video_window_controller(window_factory make_window)
    : random_(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count())),
      make_window_(std::move(make_window)) {
    if (!make_window_) make_window_ = [] { return std::make_unique<mv_video_window>(); };
}

mv_video_window_controller::~mv_video_window_controller() = default;

bool mv_video_window_controller::close_window(int32_t id) {
    std::lock_guard hold(lock_);
    // Qualified so that the windows are closed here even in the derived class, whose override
    // would only post a message. lock_ is recursive, so it can be taken again inside.
    if (id == 0) return mv_video_window_controller::close_all_windows();
    auto it = windows_.find(id);
    if (it == windows_.end()) return false;
    close_entry(*it->second.window);
    windows_.erase(it);
    return true;
}

bool mv_video_window_controller::show_windows(int32_t id, bool show) {
    std::lock_guard hold(lock_);
    if (id != 0) {
        auto it = windows_.find(id);
        if (it == windows_.end()) return false;
        it->second.window->show_popup(show);
        return true;
    }
    for (auto& [key, e] : windows_) {
        // Hiding reaches every window, showing only those marked by set_shown. With one marked and
        // one unmarked window, hiding takes both down and showing brings back one.
        if (!show || e.window->is_shown()) e.window->show_popup(show);
    }
    return true;
}

bool mv_video_window_controller::show_window(int32_t id, bool show) {
    std::lock_guard hold(lock_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return false;
    return it->second.window->set_shown(show);
}

video_render* mv_video_window_controller::get_window_render(int32_t id) {
    std::lock_guard hold(lock_);
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.window->current_render();
}

void mv_video_window_controller::set_windows_topmost(bool on) {
    std::lock_guard hold(lock_);
    topmost_ = on;
    for (auto& [key, e] : windows_)
        e.window->set_topmost(on);
}

bool mv_video_window_controller::has_window(int32_t id) {
    std::lock_guard hold(lock_);
    return windows_.count(id) != 0;
}

bool mv_video_window_controller::open_window_with_id(int32_t& id, const mv_rect_record& r) {
    bool topmost;
    {
        std::lock_guard hold(lock_);
        if (id == 0 || windows_.count(id) != 0) return false;
        // Copied under the lock, which is then dropped so that lookups on other threads can go on
        // while the popup and its node are made.
        topmost = topmost_;
    }
    std::unique_ptr<if_video_window> w = make_window_();
    if (!w || !w->create_popup(r, topmost)) return false;
    if (w->open_render() == nullptr) return false;
    std::lock_guard hold(lock_);
    // The id was free when drawn and stays reserved until now; a caller that chose its own
    // id may still have lost it meanwhile.
    if (windows_.count(id) != 0) return false;
    windows_[id] = {std::move(w), r};
    return true;
}

int32_t mv_video_window_controller::open_window(const mv_rect_record& r) {
    int32_t id = draw_id(true);
    const bool opened = open_window_with_id(id, r);
    // Released only after the attempt: until the id is in windows_, the reservation alone keeps
    // draw_id from handing it out again.
    release_id(id);
    return opened ? id : 0;
}

bool mv_video_window_controller::move_window(int32_t id, const mv_rect_record& r) {
    std::lock_guard hold(lock_);
    auto it = windows_.find(id);
    if (it != windows_.end()) {
        it->second.window->move_popup(r);
        it->second.rect = r;
    }
    return true;
}

bool mv_video_window_controller::close_all_windows() {
    std::lock_guard hold(lock_);
    for (auto& [key, e] : windows_)
        close_entry(*e.window);
    windows_.clear();
    return true;
}

int32_t mv_video_window_controller::draw_id(bool reserve) {
    std::lock_guard hold(lock_);
    std::uniform_int_distribution<int32_t> ids(1, INT32_MAX);
    int32_t id;
    // Draws again while the id is registered or reserved. The range starts at 1, which leaves 0 to
    // mean failure or all windows.
    do {
        id = ids(random_);
    } while (windows_.count(id) != 0 || reserved_.count(id) != 0);
    if (reserve) reserved_.insert(id);
    return id;
}

void mv_video_window_controller::release_id(int32_t id) {
    std::lock_guard hold(lock_);
    reserved_.erase(id);
}

void mv_video_window_controller::close_entry(if_video_window& w) {
    // The order matters: set_shown does nothing without a node, so it comes before release_render,
    // and the node is unbound while its popup still exists.
    w.set_shown(false);
    w.release_render();
    w.destroy_popup();
}

// The controller thread's body: a message loop whose filter is the controller's.
class mv_video_window_controller_win::runner final : public gmv_runnable {
public:
    explicit runner(mv_video_window_controller_win* owner) : owner_(owner) {}
    std::future<bool> ready() { return ready_.get_future(); }

    void run() override {
        os::ui::message_loop loop;
        if (!loop.open()) {
            // loop_ stays null on this path, so every later post returns false, while the
            // constructor's wait still ends.
            ready_.set_value(false);
            return;
        }
        loop.set_filter([this](const os::ui::message& m) { return owner_->on_thread_message(m); });
        {
            std::lock_guard hold(owner_->post_lock_);
            // Set before ready_ is fulfilled, so that posts can be taken as soon as the
            // constructor returns.
            owner_->loop_ = &loop;
        }
        ready_.set_value(true);
        loop.run();
        // The loop is a local of this function: the pointer is cleared under post_lock_ so that no
        // post can reach the loop once it is destroyed.
        std::lock_guard hold(owner_->post_lock_);
        owner_->loop_ = nullptr;
    }

private:
    mv_video_window_controller_win* owner_;
    std::promise<bool> ready_;
};

mv_video_window_controller_win::mv_video_window_controller_win(window_factory make_window)
    : mv_video_window_controller(std::move(make_window)),
      runner_(std::make_unique<runner>(this)),
      thread_(runner_.get()) {
    auto ready = runner_->ready();
    // Waits only for a thread that started; without one nothing would ever fulfil the promise.
    if (thread_.start(kThreadName)) ready.wait();
}

mv_video_window_controller_win::~mv_video_window_controller_win() {
    // After a posted quit the thread still closes its windows through this object, so the join
    // must finish before any member or the base class is destroyed.
    if (post(kQuit, 0, 0)) {
        thread_.join();
    } else if (thread_.handle()) {
        thread_.join();  // the loop never opened: the body has returned already
    }
    {
        std::lock_guard hold(post_lock_);
        loop_ = nullptr;
    }
    thread_.release();
}

bool mv_video_window_controller_win::close_window(int32_t id) {
    // True means that the message was queued, not that the id exists; the lookup happens later on
    // the controller thread.
    return post(kClose, static_cast<uint32_t>(id), 0);
}

bool mv_video_window_controller_win::show_windows(int32_t id, bool show) {
    return post(kShowWindows, static_cast<uint32_t>(id), show ? 1 : 0);
}

bool mv_video_window_controller_win::show_window(int32_t id, bool show) {
    return post(kShowWindow, static_cast<uint32_t>(id), show ? 1 : 0);
}

int32_t mv_video_window_controller_win::open_window(const mv_rect_record& r) {
    auto record = std::make_unique<open_record>();
    record->id = draw_id(true);
    record->rect = r;
    // Copied before the post, because the controller thread may free the record as soon as it is
    // queued.
    const int32_t id = record->id;
    // When the post fails the record is still owned here and is freed on return; only the
    // reservation has to be undone by hand.
    if (!post(kOpen, 0, reinterpret_cast<intptr_t>(record.get()))) {
        release_id(id);
        return 0;
    }
    record.release();  // the controller thread frees it
    return id;
}

bool mv_video_window_controller_win::move_window(int32_t id, const mv_rect_record& r) {
    auto record = std::make_unique<open_record>();
    record->id = id;
    record->rect = r;
    if (!post(kMove, 0, reinterpret_cast<intptr_t>(record.get()))) return false;
    record.release();  // the controller thread frees it
    return true;
}

bool mv_video_window_controller_win::close_all_windows() {
    return post(kCloseAll, 0, 0);
}

bool mv_video_window_controller_win::post(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    // Held across both the check and the post, so the loop cannot go away between them.
    std::lock_guard hold(post_lock_);
    if (loop_ == nullptr) return false;
    const bool posted = loop_->post(message, wparam, lparam);
    // Nothing may follow the end: what is queued after it would never be handled.
    if (posted && message == kQuit) loop_ = nullptr;
    return posted;
}

bool mv_video_window_controller_win::on_thread_message(const os::ui::message& m) {
    if (m.window != 0) return false;
    // Undoes the cast made when posting: -1 travels as 4294967295 and comes back as -1. For kOpen
    // and kMove wparam is 0 and the id is in the record.
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(m.wparam));
    switch (m.id) {
        case kQuit:
            // The windows belong to this thread: they go before it ends.
            mv_video_window_controller::close_all_windows();
            os::ui::message_loop::current()->quit(0);
            return true;
        case kOpen: {
            std::unique_ptr<open_record> record(reinterpret_cast<open_record*>(m.lparam));
            int32_t new_id = record->id;
            mv_video_window_controller::open_window_with_id(new_id, record->rect);
            // Runs whether or not the window was made. After a success the map holds the id; after
            // a failure the id is free again, and the caller that already received it finds no
            // window under it.
            release_id(record->id);
            return true;
        }
        case kClose:
            mv_video_window_controller::close_window(id);
            return true;
        case kShowWindows:
            mv_video_window_controller::show_windows(id, m.lparam != 0);
            return true;
        case kCloseAll:
            mv_video_window_controller::close_all_windows();
            return true;
        case kShowWindow:
            mv_video_window_controller::show_window(id, m.lparam != 0);
            return true;
        case kMove: {
            std::unique_ptr<open_record> record(reinterpret_cast<open_record*>(m.lparam));
            mv_video_window_controller::move_window(record->id, record->rect);
            return true;
        }
        default:
            return false;
    }
}
