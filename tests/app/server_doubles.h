// The control server as the application core's checks see it: it keeps what the core asks
// of it (one line per call), listens on no port, and answers with the connection counts
// and the start refusal a check sets. The core takes it through its server factory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/if_miravon_impl.h"
#include "support/standin_calls.h"

namespace miravon::test {

class airtune_server_double final : public mv_airtune_server {
public:
    using mv_airtune_server::mv_airtune_server;

    // Records "start code=<code or (none)> name=<name> flags=<flags>" and keeps the
    // configuration: false while refuse_start is set, without a configuration, or when the
    // worker does not run.
    bool start(const char* code, const char* name, const mv_server_config* config) override;
    bool stop() override;                               // "stop"
    bool close_sessions(int32_t kind) override;         // "close_sessions <kind>"
    bool post_pairing_code(const char* code) override;  // "post_pairing_code <code>"
    bool register_service(const char* name) override;   // "register_service <name>": started
    bool unregister_service() override;                 // "unregister_service"
    size_t connection_count() override { return connections.load(); }
    size_t media_connection_count() override { return media_connections.load(); }

    std::atomic<uint32_t> connections{0};
    std::atomic<uint32_t> media_connections{0};
    std::atomic<bool> refuse_start{false};
    standin_calls calls;

private:
    std::atomic<bool> started_{false};
};

// The mirroring server as the core's checks see it: it keeps what the core asks of it,
// listens on no port, and answers with the connection count and the start refusal a check
// sets.
class mirror_server_double final : public mv_airplay_mirror_server {
public:
    using mv_airplay_mirror_server::mv_airplay_mirror_server;

    // Records "start flags=<flags>" and keeps the configuration: false while refuse_start is
    // set, without a configuration, or when the worker does not run.
    bool start(const char* code, const char* name, const mv_server_config* config) override;
    bool stop() override;                        // "stop"
    bool close_sessions(int32_t kind) override;  // "close_sessions <kind>"
    size_t connection_count() override { return connections.load(); }

    std::atomic<uint32_t> connections{0};
    std::atomic<bool> refuse_start{false};
    standin_calls calls;
};

// The share server as the core's checks see it: it keeps what the core asks of it (one line
// per call, texts and key parts as they came), listens on no port, keeps the data block and
// the video sinks, and answers with the start refusal a check sets.
class share_server_double final : public asproxy_server {
public:
    using asproxy_server::asproxy_server;

    // Records "start name=<name> flags=<flags>": false while refuse_start is set, without a
    // record, or when the worker does not run.
    bool start(const char* name, const mv_server_config* record) override;
    bool stop() override;  // "stop"
    void set_access_code(std::string_view code) override;
    void set_playout_device(int32_t device) override;
    void set_refuse_when_busy(uint8_t value) override;
    void set_permit_text(std::string_view text) override;
    // "set_share_key <key>|<iv>"; the server's own limits apply.
    bool set_share_key(const uint8_t* key, size_t key_length, const uint8_t* iv, size_t iv_length) override;
    bool set_data_block(const uint8_t* data, size_t length) override;
    void add_video_sink(Corvane::IVideoInput* sink) override;
    void remove_video_sink(Corvane::IVideoInput* sink) override;
    void end_sessions(int32_t code) override;                           // "end_sessions <code>"
    bool broadcast_data(const uint8_t* data, size_t length) override;  // "broadcast_data <bytes>"

    bool running() const { return running_.load(); }
    std::vector<uint8_t> data_block() const;
    size_t output_count() const;

    std::atomic<bool> refuse_start{false};
    standin_calls calls;

private:
    std::atomic<bool> running_{false};
    mutable std::mutex lock_;
    std::vector<uint8_t> block_;
    std::vector<Corvane::IVideoInput*> sinks_;
};

// The receiver's servers with the control, mirroring and share servers replaced by their
// doubles.
class server_doubles final : public mv_server_factory {
public:
    tvn::ref_auto_ptr<mv_airtune_server> make_airtune_server(tvn::thread_wrapper_t* worker) override;
    tvn::ref_auto_ptr<mv_airplay_mirror_server> make_mirror_server(tvn::thread_wrapper_t* worker) override;
    tvn::ref_auto_ptr<asproxy_server> make_share_server(tvn::thread_wrapper_t* worker) override;
};

}  // namespace miravon::test
