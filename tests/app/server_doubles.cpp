/*
 * Stands in for the three servers the application core drives, so that checks run without a
 * network. Most requests are written as one line into calls, and the return value comes from what
 * a check has set, chiefly refuse_start, and from whether the worker runs. The factory functions
 * at the end hand the doubles to the core on the worker it passes in. The configuration is copied
 * under servers_lock(), while the share double guards its data block and sinks with its own lock_.
 */
#include "server_doubles.h"

#include <algorithm>
#include <string>

namespace miravon::test {

bool airtune_server_double::start(const char* code, const char* name, const mv_server_config* config) {
    // The line is added before the refusals below, so a check sees the attempt even when start
    // returns false. A missing configuration shows as flags=0.
    calls.add(std::string("start code=") + (code ? code : "(none)") + " name=" + (name ? name : "") +
              " flags=" + std::to_string(config ? config->flags : 0));
    if (!config || !thread() || !thread()->is_running() || refuse_start.load()) return false;
    {
        // The lock covers only the copy and is released at the end of the block, before started_
        // is set.
        tvn::lock_guard_t<tvn::thread_mutex_recursive> hold(servers_lock());
        config_ = *config;
    }
    started_.store(true);
    return true;
}

bool airtune_server_double::stop() {
    calls.add("stop");
    started_.store(false);
    return true;
}

bool airtune_server_double::close_sessions(int32_t kind) {
    calls.add("close_sessions " + std::to_string(kind));
    // The kind only reaches the record; the closing is the same for any value.
    return close_all_connections();
}

bool airtune_server_double::post_pairing_code(const char* code) {
    // Tested before recording, unlike in start: a code posted without a running worker leaves no
    // line.
    if (!thread() || !thread()->is_running()) return false;
    calls.add(std::string("post_pairing_code ") + (code ? code : ""));
    return true;
}

bool airtune_server_double::register_service(const char* name) {
    calls.add(std::string("register_service ") + (name ? name : ""));
    // True only between a successful start and the next stop.
    return started_.load();
}

bool airtune_server_double::unregister_service() {
    calls.add("unregister_service");
    return true;
}

bool mirror_server_double::start(const char*, const char*, const mv_server_config* config) {
    calls.add("start flags=" + std::to_string(config ? config->flags : 0));
    if (!config || !thread() || !thread()->is_running() || refuse_start.load()) return false;
    tvn::lock_guard_t<tvn::thread_mutex_recursive> hold(servers_lock());
    config_ = *config;
    return true;
}

bool mirror_server_double::stop() {
    calls.add("stop");
    return true;
}

bool mirror_server_double::close_sessions(int32_t kind) {
    calls.add("close_sessions " + std::to_string(kind));
    return close_all_connections();
}

bool share_server_double::start(const char* name, const mv_server_config* record) {
    calls.add(std::string("start name=") + (name ? name : "") + " flags=" + std::to_string(record ? record->flags : 0));
    if (!record || !thread() || !thread()->is_running() || refuse_start.load()) return false;
    running_.store(true);
    return true;
}

bool share_server_double::stop() {
    calls.add("stop");
    running_.store(false);
    return true;
}

void share_server_double::set_access_code(std::string_view code) {
    calls.add("set_access_code " + std::string(code));
}

void share_server_double::set_playout_device(int32_t device) {
    calls.add("set_playout_device " + std::to_string(device));
}

void share_server_double::set_refuse_when_busy(uint8_t value) {
    calls.add("set_refuse_when_busy " + std::to_string(value));
}

void share_server_double::set_permit_text(std::string_view text) {
    calls.add("set_permit_text " + std::string(text));
}

bool share_server_double::set_share_key(const uint8_t* key, size_t key_length, const uint8_t* iv,
                                        size_t iv_length) {
    // The base class judges the lengths first, so a refused key leaves no line and the strings
    // below are built only from accepted input.
    if (!asproxy_server::set_share_key(key, key_length, iv, iv_length)) return false;
    calls.add("set_share_key " + std::string(reinterpret_cast<const char*>(key), key_length) + "|" +
              std::string(reinterpret_cast<const char*>(iv), iv_length));
    return true;
}

bool share_server_double::set_data_block(const uint8_t* data, size_t length) {
    // A block that is too long is refused whole and the earlier one stays.
    if (length > kMaxDataBytes) return false;
    std::lock_guard hold(lock_);
    block_.assign(data, data + length);
    return true;
}

std::vector<uint8_t> share_server_double::data_block() const {
    std::lock_guard hold(lock_);
    // The copy is made while the lock is held, so a later set_data_block does not change what the
    // caller got.
    return block_;
}

void share_server_double::add_video_sink(Corvane::IVideoInput* sink) {
    std::lock_guard hold(lock_);
    // Null is ignored, but a sink added twice is listed twice. The list holds plain pointers and
    // owns nothing.
    if (sink) sinks_.push_back(sink);
}

void share_server_double::remove_video_sink(Corvane::IVideoInput* sink) {
    std::lock_guard hold(lock_);
    // Erases every entry equal to sink: after two adds of one sink output_count() is 2, and one
    // removal brings it to 0.
    std::erase(sinks_, sink);
}

size_t share_server_double::output_count() const {
    std::lock_guard hold(lock_);
    return sinks_.size();
}

void share_server_double::end_sessions(int32_t code) {
    calls.add("end_sessions " + std::to_string(code));
}

bool share_server_double::broadcast_data(const uint8_t* data, size_t length) {
    if (length > kMaxDataBytes) return false;
    calls.add("broadcast_data " + std::string(reinterpret_cast<const char*>(data), length));
    return true;
}

tvn::ref_auto_ptr<asproxy_server> server_doubles::make_share_server(tvn::thread_wrapper_t* worker) {
    return tvn::make_ref<share_server_double>(worker);
}

tvn::ref_auto_ptr<mv_airtune_server> server_doubles::make_airtune_server(tvn::thread_wrapper_t* worker) {
    return tvn::make_ref<airtune_server_double>(worker);
}

tvn::ref_auto_ptr<mv_airplay_mirror_server> server_doubles::make_mirror_server(
    tvn::thread_wrapper_t* worker) {
    return tvn::make_ref<mirror_server_double>(worker);
}

}  // namespace miravon::test
