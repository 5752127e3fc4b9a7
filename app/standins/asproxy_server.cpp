/*
 * Records what it is told and opens no socket. Some calls only append a line of text to calls,
 * while the record, screen size, data block and outputs are stored under lock_ and the last three
 * can be read back. Starting depends on a running worker thread and on refuse_start, but the
 * setters work whether or not the server is started.
 */
#include "app/standins/asproxy_server.h"

#include <algorithm>

#include "common/platform/util/log.h"

bool asproxy_server::start(const char* name, const mv_server_config* record) {
    // Recorded before the checks, so a refused start leaves an entry too; null arguments give
    // "start name= flags=0".
    calls.add(std::string("start name=") + (name ? name : "") +
              " flags=" + std::to_string(record ? record->flags : 0));
    if (!record || !worker_ || !worker_->is_running() || refuse_start.load()) return false;
    {
        std::lock_guard lock(lock_);
        record_ = *record;
    }
    started_.store(true);
    TVN_LOG(WARNING,
            "asproxy_server start, the native share receiver is not built into this program: not listening"
                << ", this = " << static_cast<const void*>(this));
    return true;
}

void asproxy_server::stop() {
    calls.add("stop");
    // Only the flag changes: the record, data block and outputs stay for a later start.
    started_.store(false);
}

void asproxy_server::set_screen_size(int32_t width, int32_t height) {
    std::lock_guard lock(lock_);
    // Each side is judged by itself: 1920 × 0 changes the width and keeps the old height.
    if (width > 0) width_ = width;
    if (height > 0) height_ = height;
}

void asproxy_server::get_screen_size(int32_t* width, int32_t* height) const {
    std::lock_guard lock(lock_);
    *width = width_;
    *height = height_;
}

void asproxy_server::notify_sessions(int32_t value) {
    calls.add("notify_sessions " + std::to_string(value));
}

void asproxy_server::broadcast_data(const uint8_t* data, size_t length) {
    calls.add("broadcast_data " + std::string(reinterpret_cast<const char*>(data), length));
}

void asproxy_server::set_data_block(const uint8_t* data, size_t length) {
    std::lock_guard lock(lock_);
    // Replaces the whole earlier block; a length of 0 leaves it empty.
    block_.assign(data, data + length);
}

std::vector<uint8_t> asproxy_server::data_block() const {
    std::lock_guard lock(lock_);
    // Returns a copy made under the lock, so a later set_data_block() does not affect the caller.
    return block_;
}

void asproxy_server::set_text(std::string_view text) {
    calls.add("set_text " + std::string(text));
}

void asproxy_server::set_value(int32_t value) {
    calls.add("set_value " + std::to_string(value));
}

void asproxy_server::set_byte(uint8_t value) {
    // The byte is written as a number: 65 is recorded as "65", not "A".
    calls.add("set_byte " + std::to_string(value));
}

void asproxy_server::set_string(std::string_view text) {
    calls.add("set_string " + std::string(text));
}

bool asproxy_server::set_blocks(const uint8_t* first, size_t first_length, const uint8_t* second,
                                size_t second_length) {
    // Checked before recording, so unlike a refused start a refused pair leaves no entry. 128
    // bytes pass, 129 do not.
    if (first_length > kMaxBlock || second_length > kMaxBlock) return false;
    calls.add("set_blocks " + std::string(reinterpret_cast<const char*>(first), first_length) + "|" +
              std::string(reinterpret_cast<const char*>(second), second_length));
    return true;
}

void asproxy_server::add_output(void* render_node) {
    std::lock_guard lock(lock_);
    // An output added twice is listed once, so one remove_output() is enough. Pointers are
    // compared, never followed.
    if (std::find(outputs_.begin(), outputs_.end(), render_node) == outputs_.end())
        outputs_.push_back(render_node);
}

void asproxy_server::remove_output(void* render_node) {
    std::lock_guard lock(lock_);
    outputs_.erase(std::remove(outputs_.begin(), outputs_.end(), render_node), outputs_.end());
}

size_t asproxy_server::output_count() const {
    std::lock_guard lock(lock_);
    return outputs_.size();
}
