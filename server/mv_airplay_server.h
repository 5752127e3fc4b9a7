// The receiver's server on TCP 5000 for plain-HTTP AirPlay connections (photos, video URLs,
// the reverse channel of older senders). It serves like the control server on 7000, without
// media server or discovery probes: a connection gets its protocol object as soon as it is
// accepted (a port-5000 entry of the server-protocol registry), every complete request is
// answered by it, and some results are turned into events:
//   reply sent: every result but 1 and 6 (responses on the reverse channel); after 21 the
//           connection is closed
//   2, 13   the pending reverse request goes out on the reverse channel
//   11      the connection becomes the reverse channel when the session id it names was given
//           by a connection of this server
//   12, 13  playback_started once, until 14
//   14      playback_stopped
// A connection that goes reports playback_ended, unless it was the reverse channel (the
// events are mv_server_event's).
//
// It announces "_airplay._tcp" alone, on the port it listens on. When that port cannot be
// listened on (another program holds it) or the listener fails, it listens on the next port
// and announces that one.
//
// The pairing code, the guess limit, the limits on connections and bodies and the deadlines
// hold here as on the control server (mv_control_server.h, mv_server.h).
//
// The application does not make this server; a program that wants it starts it.
#pragma once

#include <cstdint>

#include "server/mv_control_server.h"

class mv_airplay_server : public mv_control_server {
public:
    static constexpr uint32_t kAirPlayPort = 5000;
    // Ports tried one after the other, without a connection accepted in between.
    static constexpr int32_t kMaxPortMoves = 8;

    explicit mv_airplay_server(tvn::thread_wrapper_t* thread);

    // Closes every connection; when any was closed, playback_ended with `kind`.
    bool close_sessions(int32_t kind) override;

    void on_accept(int32_t error, tvn::async_socket_it* transport) override;
    void on_close(int32_t reason, tvn::async_socket_it* transport) override;
    void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override;

protected:
    void announce(const mv_dnssd_record& record) override;
    void withdraw() override;
    tvn::ref_auto_ptr<mv_server_adaptor> make_listen_sink() override;
    void on_start(const mv_start_server_info* info) override;
    void on_stop() override;
    void act_on_result(int32_t result, tvn::async_socket_it* transport, air_negotiation* protocol,
                       const air_reply& reply) override;

private:
    void on_accept_error(int32_t error);

    bool announced_ = false;  // playback_started has been reported, until the next 14
    bool no_announce_ = false;
    int32_t port_moves_ = 0;  // since the last accepted connection
};
