/*
 * Puts one recursive lock and a small memory of settings in front of a direct-play engine that
 * exists only between open() and close(). open() makes the engine, merges the config's observers
 * into the session's list and hands over the kept cache folder and audio device. push() passes
 * items to the engine, attaching the kept observers with the first one and swapping a notice for a
 * built-in picture. control() forwards to a live engine and also records observers, folder and
 * device, so these can be given before open().
 */
#include "liveplay/liveplay_t.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "os/resources/resources.h"

int32_t liveplay_create(liveplay_it** out) {
    if (!out) return liveplay_rc::bad_argument;
    *out = new (std::nothrow) ns_liveplay::liveplay_t;  // the caller owns it, until liveplay_destroy
    return *out ? 0 : liveplay_rc::out_of_memory;
}

int32_t liveplay_destroy(liveplay_it* session) {
    delete session;
    return 0;
}

namespace ns_liveplay {
namespace {

using guard = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kNoticePicture = 200;  // resource type "JPG"

bool opens_video(int32_t media_type) {
    return media_type == 0 || media_type == 2;
}

bool opens_audio(int32_t media_type) {
    return media_type == 0 || media_type == 1;
}

}  // namespace

liveplay_t::liveplay_t() : cache_folder_(default_cache_folder()) {}

liveplay_t::~liveplay_t() {
    close();
}

int32_t liveplay_t::open(liveplay_config* config) {
    guard hold(lock_);
    if (!config) return liveplay_rc::bad_argument;
    if (!directplay_) {
        directplay_.reset(new (std::nothrow) directplay_t);  // owned by directplay_; null without memory
        if (!directplay_) return liveplay_rc::out_of_memory;
    }
    if (opens_video(config->media_type)) {
        // Written into the caller's own config, because merge_observers() acts on add and the
        // engine is then given the same config.
        config->observers.add = 1;
        merge_observers(config->observers);
    }
    directplay_->control(liveplay_control::cache_folder, cache_folder_.data());
    const int32_t result = directplay_->open(config);
    // A device chosen while no engine existed is replayed here; kNoAudioDevice means none was
    // chosen. The engine's open result is held apart, so this call cannot change what the caller
    // gets.
    if (opens_audio(config->media_type) && audio_device_ != kNoAudioDevice)
        directplay_->control(liveplay_control::audio_device, &audio_device_);
    return result;
}

int32_t liveplay_t::push(const liveplay_item* item) {
    guard hold(lock_);
    if (!item) return liveplay_rc::bad_argument;
    // A notice returns before first_type_ is touched, so after a leading notice the next ordinary
    // item still attaches the observers.
    if (item->media_type == liveplay_media::notice) {
        if (!prepare_notice()) return liveplay_rc::not_supported;
        return directplay_ ? directplay_->push(&notice_item_) : liveplay_rc::not_supported;
    }
    if (!directplay_) return liveplay_rc::not_supported;
    // Zero means no ordinary item came since creation or close(). The list is copied so that add
    // can be forced to 1 without changing the stored one.
    if (first_type_ == 0) {
        liveplay_observer_list all = observer_list_;
        all.add = 1;
        directplay_->control(liveplay_control::attach_observers, &all);
        first_type_ = item->media_type;
    }
    return directplay_->push(item);
}

// The notice is the built-in picture, shown and never cached.
bool liveplay_t::prepare_notice() {
    // A data pointer already set means an earlier notice built the item; close() clears it, so the
    // next notice builds it again.
    if (notice_item_.data != nullptr) return true;
    const auto picture = os::resources::jpg(kNoticePicture);
    if (picture.empty()) return false;
    notice_info_ = liveplay_item_info{};
    notice_info_.flags = liveplay_picture::show;
    notice_item_ = liveplay_item{};
    notice_item_.media_type = liveplay_media::jpeg;
    notice_item_.sample_bits = 8;
    notice_item_.info = &notice_info_;
    notice_item_.data = picture.data();
    notice_item_.length = static_cast<int32_t>(picture.size());
    return true;
}

int32_t liveplay_t::set_property(int32_t, const double*) {
    return liveplay_rc::not_supported;
}

int32_t liveplay_t::get_property(int32_t, double* out) {
    return out ? 0 : liveplay_rc::bad_argument;
}

int32_t liveplay_t::control(int32_t code, void* value) {
    guard hold(lock_);
    if (!value) return 0;
    switch (code) {
        case liveplay_control::volume:
        case liveplay_control::resume_point:
        case liveplay_control::end_of_stream:
            // These three are not remembered: without an engine the value is dropped, and the call
            // still answers 0.
            if (directplay_) directplay_->control(code, value);
            break;
        case liveplay_control::attach_observers:
        case liveplay_control::detach_observers: {
            // Worked on as a copy, so the caller's list stays as it was; the control code alone
            // decides add, whatever the caller put there.
            liveplay_observer_list request = *static_cast<const liveplay_observer_list*>(value);
            request.add = code == liveplay_control::attach_observers ? 1 : 0;
            if (directplay_) directplay_->control(code, &request);
            merge_observers(request);
            break;
        }
        case liveplay_control::cache_folder:
            // Only stored here; the engine receives it at the next open().
            cache_folder_ = static_cast<const char*>(value);
            break;
        case liveplay_control::audio_device:
            std::memcpy(&audio_device_, value, sizeof audio_device_);
            if (directplay_) directplay_->control(code, value);
            break;
        default:
            break;
    }
    return 0;
}

int32_t liveplay_t::close() {
    guard hold(lock_);
    // Folder, observers and audio device are left in place for the next open(). Resetting
    // first_type_ below makes the first item after it attach the observers to the new engine.
    directplay_.reset();
    notice_item_ = liveplay_item{};
    notice_info_ = liveplay_item_info{};
    first_type_ = 0;
    return 0;
}

// Adds (add 1) or removes (add 0) the request's observers, then packs the list to the front.
// A count outside 1..16 changes nothing; a 17th observer is not added.
void liveplay_t::merge_observers(const liveplay_observer_list& request) {
    constexpr int32_t kMax = liveplay_observer_list::kMaxObservers;
    if (request.count < 1 || request.count > kMax) return;
    auto* begin = observer_list_.observers;
    auto* end = begin + kMax;
    for (int32_t i = 0; i < request.count; ++i) {
        Corvane::IVideoInput* observer = request.observers[i];
        if (observer == nullptr) continue;
        auto* found = std::find(begin, end, observer);
        if (request.add == 1 && found == end) {
            if (auto* empty = std::find(begin, end, nullptr); empty != end) *empty = observer;
        } else if (request.add == 0 && found != end) {
            *found = nullptr;
        }
    }
    // Removals leave holes, while count describes a gapless front part. Detaching B from A, B, C
    // gives A, null, C; packing turns that into A, C with count 2, in the old order.
    auto* packed = std::stable_partition(begin, end, [](Corvane::IVideoInput* o) { return o != nullptr; });
    observer_list_.count = static_cast<int32_t>(packed - begin);
    if (observer_list_.count > 0) observer_list_.add = 1;
}

liveplay_observer_list liveplay_t::observers() {
    guard hold(lock_);
    return observer_list_;
}

std::string liveplay_t::cache_folder() {
    guard hold(lock_);
    return cache_folder_;
}

// The pointer is borrowed: the lock is let go on return, and close() destroys the engine behind
// it.
directplay_t* liveplay_t::engine() {
    guard hold(lock_);
    return directplay_.get();
}

}  // namespace ns_liveplay
