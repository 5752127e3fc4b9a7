// The receiver's control server on TCP 7000. Senders connect to it for discovery probes,
// pairing, authentication, the RTSP session and the reverse HTTP channel. For every
// complete request it has the connection's protocol object (found through the server-protocol
// registry) answer with a result code and a reply, sends the reply when the code says so,
// and turns the code into application events (mv_server_sink) and into actions on the
// per-session media server it owns (mv_av_server). It also owns the DNS-SD announcement of
// the receiver, and decides per sender whether the pairing code must be proved.
//
// Result codes and what follows them (see air_negotiation for their meaning; the events are
// mv_server_event's):
//   reply sent: every result but 1 and 6 (responses on the reverse channel)
//   2, 13   activity seen; the pending reverse request goes out on the reverse channel
//   3       the torn-down stream's event (audio_ended, mirror_ended)
//   4, 5    once the session's media listeners are open: this connection becomes the media
//           server's active one (a session replaced reports audio_ended, mirror_ended and
//           session_replaced; a first one activity begin and starts the media server); the
//           connection is a session member
//   7       show_code with the code to show
//   11      the connection becomes the reverse channel when the session id it names was given
//           by a connection of this server (session_given)
//   12..18  playback (playback_started, activity), now_playing, no audio device
//           (user_message), keep-alive
//   19      the session's media listeners are opened and their ports handed to the protocol
//   21      the connection is closed once the 400 is sent
//
// The pairing code and the guess limit: see mv_control_server.h.
//
// Everything but the application core's calls (start, stop, post_pairing_code,
// register_service, unregister_service, set_display_size) runs on the server's thread, the
// application worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/mv_av_server.h"
#include "server/mv_control_server.h"

class mv_airtune_server : public mv_control_server {
public:
    static constexpr uint32_t kControlPort = 7000;

    explicit mv_airtune_server(tvn::thread_wrapper_t* thread);

    // The application core's operations beside start and stop (mv_control_server); virtual
    // so that the core's checks can replace the server.
    //
    // Stops the media server, closes every connection and reports sessions_closed with `kind`.
    bool close_sessions(int32_t kind) override;
    // Each value above 0 replaces, in order, the width and height of the size given to
    // senders other than phones and tablets, then those of the size given to phones and
    // tablets.
    void set_display_size(int32_t width_a, int32_t height_a, int32_t width_b, int32_t height_b);
    void set_second_size(int32_t width, int32_t height) { set_display_size(0, 0, width, height); }
    void get_sizes(int32_t out[4]) const;
    // The connections of the media server (0 without one).
    virtual size_t media_connection_count();
    // Discovery probes are answered (the application core's announced flag).
    std::atomic<uint8_t> probe_allowed{1};

    mv_av_server* media_server() const { return media_server_.get(); }

    void on_accept(int32_t error, tvn::async_socket_it* transport) override;
    void on_close(int32_t reason, tvn::async_socket_it* transport) override;
    void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override;

    // The request being received is the rewritten discovery probe.
    bool is_probe_request(tvn::async_socket_it* transport);
    uint32_t count_session_members();
    bool start_media_server();
    void stop_media_server();

protected:
    void announce(const mv_dnssd_record& record) override;
    tvn::ref_auto_ptr<mv_server_adaptor> make_listen_sink() override;
    void on_start(const mv_start_server_info* info) override;
    void on_stop() override;
    void act_on_result(int32_t result, tvn::async_socket_it* transport, air_negotiation* protocol,
                       const air_reply& reply) override;
    void report_result(int32_t result, tvn::async_socket_it* transport, air_negotiation* protocol) override;

private:
    static constexpr int32_t kMaxReopens = 3;

    // The session's media listeners of the connection, opened on first use, and their ports:
    // false without the connection or the media server.
    bool open_media(tvn::async_socket_it* transport, air_media_ports* ports);
    void on_accept_error(int32_t error);
    void answer_probe(tvn::async_socket_it* transport, mv_connection_record* record);
    void open_protocol(tvn::async_socket_it* transport, mv_connection_record* record);
    void take_session(int32_t result, tvn::async_socket_it* transport, mv_connection_record* record);

    tvn::ref_auto_ptr<tvn::thread_wrapper_t> media_thread_;
    tvn::ref_auto_ptr<mv_av_server> media_server_;
    std::atomic<int32_t> sizes_[4] = {0, 0, 0, 0};  // display_a width, height; display_b width, height
    bool probe_entry_created_ = false;
    int32_t reopens_ = 0;  // listeners made again since the last accepted connection
};
