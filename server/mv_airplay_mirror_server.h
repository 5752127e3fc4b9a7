// The mirroring server on TCP 7100. A sender's mirroring connection starts with ordinary
// requests, framed like those of the control connection and answered by the protocol object
// of the sender's control connection, to which it is attached. Once the protocol object
// accepts the stream (result 4, the POST to "/stream") the connection is in stream mode:
// every later byte on it, also those that came in the same read as that request, goes to the
// protocol object's mirroring reassembly.
//
// A mirroring connection belongs to the control connection of its own sender (the same
// address) whose mirroring SETUP named the "streamConnectionID" that its "/stream" request
// names. Older senders name no stream id: their request belongs to the control connection
// whose pair-verify gave the session id ("X-Apple-Session-ID") it names, when that connection
// proved the code (or none is in force) and did its SETUP. A request tied by neither goes to
// the sender's latest control connection; while a pairing code is in force it must then
// prove the code itself before it is served at all, so that no one who merely shares a
// sender's address can feed that sender's session or touch its pairing. A connection is
// attached only for each request until it enters stream mode; one whose sender has no control
// connection is closed.
//
// It serves one mirroring connection at a time (active_connection); a connection that closes
// leaves the map and the registry. Events (mv_server_event): mirror_started when a connection
// enters stream mode, mirror_closed when the active connection or all sessions close,
// user_message kind 1 when an accepted connection fails (port 7100 in use) and when a stream
// cannot be keyed for want of a stream-key module.
//
// Everything but the application core's start, stop and close_sessions runs on the server's
// thread, the application worker.
#pragma once

#include <cstdint>
#include <string>

#include "server/mv_server.h"

class mv_airplay_mirror_server : public mv_server {
public:
    static constexpr uint32_t kMirrorPort = 7100;

    explicit mv_airplay_mirror_server(tvn::thread_wrapper_t* thread);

    // Copies the configuration here and posts the start message (listening on the port):
    // false when the post fails. Virtual so that the core's checks can replace the server.
    bool start(const char* code, const char* name, const mv_server_config* config) override;
    bool start(const mv_server_config* config) { return start(nullptr, nullptr, config); }
    bool stop() override;  // posted
    // Closes every connection and reports mirror_closed with `kind`: true when any was closed.
    bool close_sessions(int32_t kind) override;

    // The port start listens on: 7100 unless set before.
    void set_port(uint32_t port) { port_ = port; }
    tvn::async_socket_it* active_connection();

    // 1000 start and 1001 stop as the base does them; a stop also forgets the active
    // connection, which the base has closed.
    void on_msg(const mv_msg_param& param) override;
    void on_accept(int32_t error, tvn::async_socket_it* transport) override;
    void on_close(int32_t reason, tvn::async_socket_it* transport) override;
    void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override;

protected:
    void serve_held(held_delivery& delivery) override;

private:
    // One request of the connection, its headers given: attached to its control connection's
    // protocol object, answered, and the connection in stream mode when its stream is taken.
    void serve(tvn::async_socket_it* transport, mv_connection_record* record, const tvn::header_store_t* headers,
               const uint8_t* data, uint32_t length);
    // Attaches the connection for its request (body `data`) to the protocol object of the
    // control connection it belongs to: that object, or null when there is none.
    air_negotiation* attach_to_control(tvn::async_socket_it* transport, const tvn::header_store_t* headers,
                                       const uint8_t* data, uint32_t length);
    bool same_address(tvn::async_socket_it* control, const std::string& peer);

    uint32_t port_ = kMirrorPort;
    tvn::ref_auto_ptr<tvn::async_socket_it> active_connection_;
};
