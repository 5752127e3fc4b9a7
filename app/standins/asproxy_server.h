// The native screen-share server (TCP 8888) as the application core drives it: start and
// stop, the local screen size, notifications and data for the share sessions, the settings
// the meeting client passes through, and extra outputs for the share pipeline.
//
// Stand-in: the share receiver is not built into this program yet. The server keeps what
// it is told and serves nobody; start logs that the receiver is missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/standins/standin_calls.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_wrapper.h"
#include "server/mv_server_sink.h"

class asproxy_server final : public tvn::ref_count_t<tvn::null_lock> {
public:
    static constexpr size_t kMaxBlock = 128;  // each of the two data blocks

    explicit asproxy_server(tvn::thread_wrapper_t* worker) : worker_(worker) {}

    // `name`: UTF-8, at most 63 bytes. False when the record is null or the worker thread
    // does not run.
    bool start(const char* name, const mv_server_config* record);
    void stop();
    bool started() const { return started_.load(); }

    void set_screen_size(int32_t width, int32_t height);  // positive values only
    void notify_sessions(int32_t value);
    void broadcast_data(const uint8_t* data, size_t length);
    void set_data_block(const uint8_t* data, size_t length);

    // The meeting client's settings, kept under the server's lock.
    void set_text(std::string_view text);    // text setting
    void set_value(int32_t value);           // applied at once to a running session's pipeline
    void set_byte(uint8_t value);            // byte setting
    void set_string(std::string_view text);  // string setting
    // Two blocks of at most kMaxBlock bytes each; longer ones are refused (false).
    bool set_blocks(const uint8_t* first, size_t first_length, const uint8_t* second, size_t second_length);

    // Extra outputs of the share pipeline, attached to a running session.
    void add_output(void* render_node);
    void remove_output(void* render_node);

    void get_screen_size(int32_t* width, int32_t* height) const;
    std::vector<uint8_t> data_block() const;
    size_t output_count() const;

    std::atomic<bool> refuse_start{false};
    standin_calls calls;

private:
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> worker_;
    std::atomic<bool> started_{false};
    mutable std::mutex lock_;
    mv_server_config record_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<uint8_t> block_;
    std::vector<void*> outputs_;
};
