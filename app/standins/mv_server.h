// The AirPlay receiver's mirroring server (TCP 7100), as the application core drives it.
//
// Stand-in: the mirroring server is not built into this program yet. It sits on the real
// server base, accepts start and stop and keeps what it is told, but listens on no port and
// serves nobody; start logs that it is missing. Its connection count stays 0 unless a check
// sets it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/standins/standin_calls.h"
#include "server/mv_server.h"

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

class mv_airplay_mirror_server final : public mv_server_standin {
public:
    using mv_server_standin::mv_server_standin;

    bool start(const char* code, const char* name, const mv_server_config* config) override;
    bool start(const mv_server_config* config) { return start(nullptr, nullptr, config); }
};
