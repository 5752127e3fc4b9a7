// The AirPlay receiver's control server (TCP 7000), mirroring server (TCP 7100) and the
// per-session media server that the control server owns, as the application core drives
// them.
//
// Stand-in: the control and mirroring servers are not built into this program yet. They sit
// on the real server base, accept start and stop and keep what they are told, but listen on
// no port and serve nobody; start logs that the receiver is missing. Connection counts stay
// 0 unless a check sets them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "liveplay/standin_calls.h"
#include "server/mv_server.h"

// What the stand-in control and mirroring servers share.
class mv_server_standin : public mv_server {
public:
    using mv_server::mv_server;

    // Stops; records "stop".
    bool stop() override;
    // Closes every session with the reason; records "close_sessions <reason>".
    bool close_sessions(int32_t reason) override;
    bool started() const { return started_.load(); }

    // A stand-in never listens: a connection handed to it is closed.
    void on_accept(int32_t error, tvn::async_socket_it* transport) override;
    void on_close(int32_t reason, tvn::async_socket_it* transport) override;
    void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override {}

    std::atomic<uint32_t> connections{0};
    // A start that would fail (a port in use): the next starts answer false.
    std::atomic<bool> refuse_start{false};
    standin_calls calls;

protected:
    bool start_common(const char* what, const mv_server_config* config);

    std::atomic<bool> started_{false};
};

// The per-session media ports of the control server.
class mv_media_server {
public:
    std::atomic<uint32_t> connections{0};
};

class mv_airtune_server final : public mv_server_standin {
public:
    using mv_server_standin::mv_server_standin;

    // `code`: at most 15 characters, or null when no code is required. `name`: UTF-8, at
    // most 63 bytes. False when the configuration is null or the worker thread does not run.
    bool start(const char* code, const char* name, const mv_server_config* config) override;
    // The two DNS-SD services again under `name`; false when not started.
    bool register_service(const char* name);
    void unregister_service();
    // Keeps each positive value; others leave the old one.
    void set_display_size(int32_t width1, int32_t height1, int32_t width2, int32_t height2);
    void set_second_size(int32_t width, int32_t height);
    // The new code goes to the server's thread; false when it cannot be posted.
    bool post_pairing_code(const char* code);

    mv_media_server& media_server() { return media_; }
    void get_sizes(int32_t out[4]) const;
    std::atomic<uint8_t> announced{0};

private:
    mv_media_server media_;
    std::atomic<int32_t> sizes_[4] = {0, 0, 0, 0};
};

class mv_airplay_mirror_server final : public mv_server_standin {
public:
    using mv_server_standin::mv_server_standin;

    bool start(const char* code, const char* name, const mv_server_config* config) override;
    bool start(const mv_server_config* config) { return start(nullptr, nullptr, config); }
};
