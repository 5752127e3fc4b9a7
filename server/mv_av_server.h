// The per-session media server, owned by the control server and running its messages on a
// thread of its own. For each session the control server has it open the session's media
// listeners: six listeners on five consecutive ports from a base that moves on by 5 per
// session (base UDP, base+1 TCP and UDP, base+2 UDP, base+3 TCP, base+4 TCP). It makes one
// control connection its active connection, whose protocol object receives the session's
// media: audio RTP that arrives on base+1 or base, and mirroring stream bytes that arrive on
// base+3. It keeps the flags of the session's media: audio and mirroring bytes arrived,
// playback requested, playback announced.
//
// Only the sender of the active control connection is served: a connection or datagram
// sender from any other address is closed at once, so that no other host of the network can
// feed the session's streams or spend their key streams.
//
// Threads. The listeners are opened on the control server's thread (the application worker),
// so their connections' events, and on_accept, on_receive and on_close, run there. start,
// set_active_connection and the flag accessors may be called from any thread; the stop
// message (sent synchronously by the control server) and message 1004 (the started flags)
// run on the media thread; audio_started and mirror_started are written only there.
#pragma once

#include <atomic>
#include <cstdint>

#include "server/mv_server.h"

class mv_av_server final : public mv_server {
public:
    static constexpr uint32_t kFirstPortBase = 7200;
    static constexpr uint32_t kPortBaseStep = 5;
    static constexpr uint32_t kLastPortBase = 20000;
    static constexpr uint32_t kRandomSpan = 10000;
    static constexpr int32_t kChannelAudio = 96;
    static constexpr int32_t kChannelMirror = 110;

    explicit mv_av_server(tvn::thread_wrapper_t* media_thread);

    // Copies the configuration (its event sink) and posts the start message: false when the
    // post fails.
    bool start(const mv_server_config* config);
    bool start(const char*, const char*, const mv_server_config* config) override { return start(config); }
    // Sent synchronously: the caller waits for the media thread.
    bool stop() override { return post_stop(true); }

    // Makes `transport` the active connection with its ports: false when it already is.
    // Otherwise the media connections of the previous session are closed, playback_active
    // is cleared and, for a transport, its ports kept.
    bool set_active_connection(tvn::async_socket_it* transport, const air_media_ports& ports);
    tvn::async_socket_it* active_connection();
    // Chooses the session's ports into `ports` (base+1, base+2, base, base+4, base+3) and
    // opens its listeners into `slots`; a port that cannot be opened leaves its slot empty.
    void open_media_listeners(mv_listen_slot_t (&slots)[mv_connection_record::kMediaSlots],
                              air_media_ports* ports);
    // The port base of the next session, and setting it (for the program's checks).
    static uint32_t port_base();
    static void set_port_base(uint32_t base);

    // On the media thread at once; from another thread by message 1004. The post's result.
    bool set_audio_started(bool value);
    bool set_mirror_started(bool value);
    bool audio_started() const { return audio_started_.load(); }
    bool mirror_started() const { return mirror_started_.load(); }
    bool playback_announced() const { return playback_announced_.load(); }
    void set_playback_announced(bool value) { playback_announced_.store(value); }
    bool playback_active() const { return playback_active_.load(); }
    void set_playback_active(bool value) { playback_active_.store(value); }
    air_media_ports session_ports();

    // 1000 nothing more; 1001 stop; 1003 close the media connections; 1004 a started flag.
    void on_msg(const mv_msg_param& param) override;

    void on_accept(int32_t error, tvn::async_socket_it* transport) override;
    void on_close(int32_t reason, tvn::async_socket_it* transport) override;
    void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override;

    // The media server's own lock.
    static tvn::thread_mutex_recursive& media_lock();

private:
    bool on_media_thread() const;
    bool set_started_flag(int32_t channel, bool value);
    // The media connections closed and forgotten, without the pause of close_all.
    void drop_media_connections();
    void event(mv_server_event type);

    air_media_ports session_ports_ = {};
    tvn::ref_auto_ptr<tvn::async_socket_it> active_connection_;
    std::atomic<bool> audio_started_{false};
    std::atomic<bool> mirror_started_{false};
    std::atomic<bool> playback_announced_{false};
    std::atomic<bool> playback_active_{false};
    uint32_t refused_ = 0;  // connections and senders refused, under the media lock
};

// The sink of one media listener (the TCP and UDP listeners of base+1 share one): each
// accepted connection, or each new sender of datagrams, gets a raw transport with the media
// server above it, which replaces the one the adaptor held. Destroying the adaptor closes
// its transport.
class mv_av_server_adaptor final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    explicit mv_av_server_adaptor(mv_av_server* server) : server_(server) {}
    ~mv_av_server_adaptor() override;

    void* query(uint32_t id, uint32_t version) override;
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t* extra) override;
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it* socket,
                         tvn::socket_ctx_t* context) override;
    void on_send(int32_t result, tvn::async_socket_it* socket) override;
    void on_close(int32_t reason, tvn::async_socket_it* socket) override;

private:
    tvn::ref_auto_ptr<tvn::raw_transport_t> transport_;
    tvn::ref_auto_ptr<mv_av_server> server_;
};
