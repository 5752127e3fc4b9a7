// The receiver's control server on TCP 7000. Senders connect to it for discovery probes,
// pairing, authentication, the RTSP session and the reverse HTTP channel. For every
// complete request it has the connection's protocol object (found through the server-protocol
// registry) answer with a result code and a reply, sends the reply when the code says so,
// and turns the code into application events (mv_server_sink) and into actions on the
// per-session media server it owns (mv_av_server). It also owns the DNS-SD announcement of
// the receiver, and decides per sender whether the pairing code must be proved.
//
// Result codes and what follows them (see air_negotiation for their meaning):
//   reply sent: 0, 2, 3, 4, 5, 7, 11 to 19; nothing sent: 1, 6, 8, 9, 10 and any other
//   2, 13   event 121 kind 2; the pending reverse request goes out on the reverse channel
//   3       the torn-down stream's event (105 audio, 106 mirroring)
//   4, 5    once the session's media listeners are open: this connection becomes the media
//           server's active one (a session replaced reports 105, 106 and 120; a first one 121
//           kind 1 and starts the media server); the connection is a session member
//   7       event 118 with the code to show
//   11      the connection becomes the reverse channel when the session id it names was given
//           by a connection of this server (session_given)
//   12..18  playback (102, 121), now-playing texts (115), no audio device (116), keep-alive
//   19      the session's media listeners are opened and their ports handed to the protocol
//
// The pairing code. While a code is in force every control connection must prove it (see
// air_negotiation) before it may change the session: by a digest answer, or by pair-verify
// with the identity that paired on it or with one trusted for having proved the code before
// (remembered in display mode 1, by identity, never by address). A new code (message 1002)
// ends that trust, and every live connection that has not proved a code must prove the new
// one, also one let in while no code was in force.
//
// Guessing the code. A sender that has given five wrong proofs of the pairing code (digest
// answers or pair-setup steps, on its control connection or through its mirroring connection,
// counted at the latest when the connection goes) loses its pairing state and its
// connection, is refused for kBackoffMs, and the application is asked to renew the code
// (event 123).
//
// Everything but the application core's calls (start, stop, post_pairing_code,
// register_service, unregister_service, set_display_size) runs on the server's thread, the
// application worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/bonjour.h"
#include "server/mv_av_server.h"
#include "server/mv_server.h"
#include "server/mv_server_protocol.h"

// The pairing code in force and the senders that proved it, shared by every control server of
// the process. A sender is known by the identity (its long-term Ed25519 key) that pair-verify
// proved on the connection where it proved the code, never by its address: several senders
// may share an address, and an address passes from one sender to another. A code it lets
// go is wiped.
class mv_pairing_state {
public:
    static mv_pairing_state& instance();
    mv_pairing_state() = default;
    ~mv_pairing_state();

    std::string code();
    // The code in force (empty: none); the trusted senders stay.
    void set_code(const std::string& code);
    // A new code: every sender must prove it, also those that proved the old one.
    void renew_code(const std::string& code);
    bool is_trusted(const air_identity& identity);
    void set_trusted(const air_identity& identity, uint8_t proved);

private:
    std::mutex lock_;
    std::string mv_pairing_code_;
    std::map<air_identity, uint8_t> mv_trusted_peers_;
};

// The wrong proofs of the pairing code per sender address. At kMaxFailures a sender is
// refused for kBackoffMs and its count starts again; counts without a failure for
// kForgetMs are forgotten.
class mv_code_guard {
public:
    static constexpr uint32_t kMaxFailures = 5;
    static constexpr int64_t kBackoffMs = 30000;
    static constexpr int64_t kForgetMs = 600000;
    using clock_fn = std::function<int64_t()>;  // milliseconds of a monotonic clock

    mv_code_guard();
    // True when the failures bring the sender to the limit: it is refused from now on.
    bool add_failures(const std::string& address, uint32_t count);
    bool refused(const std::string& address);
    void set_clock(clock_fn clock) { clock_ = std::move(clock); }

private:
    struct sender {
        uint32_t failures = 0;
        int64_t last_failure = 0;
        int64_t refused_until = 0;
    };
    void forget_stale(int64_t now);

    clock_fn clock_;
    std::map<std::string, sender> senders_;
};

class mv_airtune_server : public mv_server {
public:
    static constexpr uint32_t kControlPort = 7000;
    static constexpr int32_t kEventRenewCode = 123;

    explicit mv_airtune_server(tvn::thread_wrapper_t* thread);

    // The application core's operations; virtual so that the core's checks can replace the
    // server. start: `code` at most 15 characters or null (no code required), `name` UTF-8
    // of at most 63 bytes; the configuration is copied here, the rest happens on the
    // server's thread (message 1000). False when the message cannot be posted.
    bool start(const char* code, const char* name, const mv_server_config* config) override;
    bool stop() override;
    // Stops the media server, closes every connection and reports event 109 with `kind`.
    bool close_sessions(int32_t kind) override;
    // Message 1002: the new code is in force and no sender is trusted any more.
    virtual bool post_pairing_code(const char* code);
    // Both services again, under `name` when given (UTF-8, at most 127 bytes): false unless
    // started with a port announced.
    virtual bool register_service(const char* name);
    virtual bool unregister_service();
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

    // The port start listens on: 7000 unless set before.
    void set_port(uint32_t port) { port_ = port; }
    mv_code_guard& code_guard() { return code_guard_; }
    mv_av_server* media_server() const { return media_server_.get(); }
    mv_dnssd_record announcement();

    void on_msg(const mv_msg_param& param) override;
    void on_accept(int32_t error, tvn::async_socket_it* transport) override;
    void on_close(int32_t reason, tvn::async_socket_it* transport) override;
    void on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override;

    // The sender must prove the pairing code: a code is in force. A trusted sender proves
    // it by its pair-verify identity.
    bool needs_pairing_code(tvn::async_socket_it* transport);
    // In display mode 1, remembers whether the connection's sender, by the identity its
    // pair-verify proved, proved the code.
    void remember_peer_trust(tvn::async_socket_it* transport);
    // What new protocol objects are told of the announcement: false, `out` left empty, when
    // not started. The caller adds "srvname".
    bool build_txt_info(mv_txt_info* out);
    // A connection of this server gave the session id (non-empty) with its pair-verify or
    // "/server-info": the one a reverse channel must name.
    bool session_given(const std::string& id);
    // The request being received is the rewritten discovery probe.
    bool is_probe_request(tvn::async_socket_it* transport);
    uint32_t count_session_members();
    bool start_media_server();
    void stop_media_server();

protected:
    // The wrong proofs of the code it made count against the sender before it goes.
    void close_expired(tvn::async_socket_it* transport) override;
    // What a result code does before the transport is reset (the reply and the session
    // actions), and what it reports after.
    void act_on_result(int32_t result, tvn::async_socket_it* transport, air_negotiation* protocol,
                       const air_reply& reply);
    void report_result(int32_t result, tvn::async_socket_it* transport, air_negotiation* protocol);

private:
    static constexpr int32_t kMaxReopens = 3;

    void on_start(const mv_start_server_info* info);
    void on_stop();
    void on_new_code(const std::string& code);
    // The wrong proofs of the code that the protocol object holds count against the sender
    // at `peer`: true, and the application asked for a new code, when they bring the sender
    // to the limit.
    bool count_code_failures(const std::string& peer, air_negotiation* protocol);
    // The session's media listeners of the connection, opened on first use, and their ports:
    // false without the connection or the media server.
    bool open_media(tvn::async_socket_it* transport, air_media_ports* ports);
    void on_accept_error(int32_t error);
    void answer_probe(tvn::async_socket_it* transport, mv_connection_record* record);
    void open_protocol(tvn::async_socket_it* transport, mv_connection_record* record);
    void take_session(int32_t result, tvn::async_socket_it* transport, mv_connection_record* record);
    void event(int32_t type, int32_t kind, void* data = nullptr, int32_t length = 0);
    mv_txt_info txt_info_with_name();

    uint32_t port_ = kControlPort;
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> media_thread_;
    tvn::ref_auto_ptr<mv_av_server> media_server_;
    std::mutex announcement_lock_;
    mv_dnssd_record announcement_;
    std::atomic<int32_t> sizes_[4] = {0, 0, 0, 0};  // display_a width, height; display_b width, height
    std::atomic<bool> stopping_{false};
    tvn::ref_auto_ptr<tvn::async_socket_it> reverse_channel_;
    bool probe_entry_created_ = false;
    int32_t reopens_ = 0;  // listeners made again since the last accepted connection
    mv_code_guard code_guard_;
};
