/*
 * Holds one media session and one event handler for the whole process behind a single recursive
 * lock. start_liveplay makes a session when none is held, and clear can make a fresh one; the
 * other session calls act on whichever is held, and report false or do nothing without one. The
 * handler and the session are called with the lock held, so other threads wait until those calls
 * return.
 */
#include "app/mv_server_protocol.h"

#include <string>

#include "common/platform/util/wide_mb.h"

mv_server_protocol& mv_server_protocol::get_instance() {
    static mv_server_protocol registry;
    return registry;
}

void mv_server_protocol::set_handler(mv_protocol_handler* handler) {
    std::lock_guard hold(lock_);
    handler_ = handler;
}

bool mv_server_protocol::notify_handler(int32_t event, void* record) {
    std::lock_guard hold(lock_);
    return handler_ != nullptr && handler_->on_event(event, record) == 0;
}

void mv_server_protocol::start_liveplay(Corvane::IVideoInput* render, const char16_t* cache_folder) {
    std::lock_guard hold(lock_);
    if (!liveplay_) {
        liveplay_ = tvn::make_ref<liveplay_it>();
        ++sessions_made_;
    }
    // open_liveplay takes lock_ again on this thread, which the recursive mutex allows; its result
    // is dropped here.
    open_liveplay(render, cache_folder);
}

bool mv_server_protocol::open_liveplay(Corvane::IVideoInput* render, const char16_t* cache_folder) {
    std::lock_guard hold(lock_);
    if (!liveplay_) return false;
    std::string folder;
    tvn::utf16_to_utf8(cache_folder ? std::u16string_view(cache_folder) : std::u16string_view(), folder);
    liveplay_->control(liveplay_it::kControlCacheFolder, folder.c_str());
    return liveplay_->open_video(render) == 0;
}

bool mv_server_protocol::control_liveplay(int32_t type, void* value) {
    std::lock_guard hold(lock_);
    return liveplay_ && liveplay_->control(type, value) == 0;
}

void mv_server_protocol::close_liveplay() {
    std::lock_guard hold(lock_);
    if (liveplay_) liveplay_->close();
}

void mv_server_protocol::clear(bool create_new) {
    std::lock_guard hold(lock_);
    // Callers of liveplay() may still hold references, so the session is closed explicitly before
    // this reference is dropped.
    if (liveplay_) liveplay_->close();
    liveplay_ = nullptr;
    if (create_new) {
        liveplay_ = tvn::make_ref<liveplay_it>();
        ++sessions_made_;
    }
}

tvn::ref_auto_ptr<liveplay_it> mv_server_protocol::liveplay() {
    std::lock_guard hold(lock_);
    return liveplay_;
}

int32_t mv_server_protocol::sessions_made() {
    std::lock_guard hold(lock_);
    return sessions_made_;
}
