// The control server as the application core's checks see it: it keeps what the core asks
// of it (one line per call), listens on no port, and answers with the connection counts
// and the start refusal a check sets. The core takes it through its server factory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "app/if_miravon_impl.h"
#include "app/standins/standin_calls.h"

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

// The receiver's servers with the control and mirroring servers replaced by their doubles.
class server_doubles final : public mv_server_factory {
public:
    tvn::ref_auto_ptr<mv_airtune_server> make_airtune_server(tvn::thread_wrapper_t* worker) override;
    tvn::ref_auto_ptr<mv_airplay_mirror_server> make_mirror_server(tvn::thread_wrapper_t* worker) override;
};

}  // namespace miravon::test
