// The native screen-share server. Share clients reach it on two listeners wrapped in the
// package transport: TCP 8888 for the command connection (XML commands, see
// asproxy_cmd_adaptor.h) and UDP 8889 for the data connection (media, see
// asproxy_data_adaptor.h). The server keeps the tables of connections, pairs each welcomed
// command connection with the data connection that presents its bind token, decides which
// client may share when several arrive, ends sessions with a "bye", reports a session's life
// to the application core through the event sink and pushes the machine's CPU load to paired
// clients.
//
// Threads. Every socket event, timer and message of the server runs on the server thread (the
// application core's worker thread). The entry points may be called on any thread; those that
// talk to clients run their work on the server thread. One process-wide recursive lock guards
// the tables and settings; events reach the sink after it is released.
//
// Connection life. Command: unbound (accepted) → welcomed → paired → closing → closed, or
// unbound → closing (ended) or closed (the sweep, a peer close). Data: unbound → paired →
// closing → closed, or unbound → closing (bind refused) or closed. A closing connection
// ignores what it receives and is closed by the sweep 10 s after it began closing; an unbound
// one is closed by the sweep 10 s after its accept, without a "bye".
//
// Against the open network: connections not yet welcomed or bound are bounded on both
// listeners (per peer address, in all, and in time: asproxy_server_options), from their accept
// on, the package handshake included; a bind token is "token." and 32 hexadecimal digits of a
// secure random source, good for one bind, and only from the command connection's own peer
// address and the data connection's own address and port; "message" is taken only from
// welcomed clients; wrong access codes are counted per peer address over all its connections,
// and the fifth (a setting) locks the address out for 30 s (a setting): every connection of it
// not yet welcomed is then told so in a "bye" and closed, whatever code it brings, and the
// compare takes the same time for every answer; under the share key a message whose IV the key
// carried before, on any connection, closes its connection (share_cipher.h); the data block and
// broadcast data are limited so that every command fits one package message; the access code
// and the share key never reach the log.
//
// Events to the sink (mv_server_event, kind, data, length): share_started (0) at a data
// connection's first video frame; share_ended (the end code of end_sessions, else 0) when a
// pair ends; share_stopped (0) when the server stops; share_bound (3) when a data connection is
// bound; client_message (0, bytes) with a client "message".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "asproxy/machine_monitor.h"
#include "asproxy/share_cipher.h"
#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"
#include "server/mv_server.h"
#include "server/mv_server_sink.h"

namespace Corvane {
class IVideoInput;
}
class asproxy_cmd_adaptor;
class asproxy_data_adaptor;
class asproxy_pipeline_host_it;
class asproxy_receive_pipeline_it;
class mv_audio_sink;

struct asproxy_server_options {
    std::string command_host = "0.0.0.0";
    uint32_t command_port = 8888;
    uint32_t data_port = 8889;
    // The "client ver" of "negotiate": the program's four-part version.
    std::string version_text;
    // Whether the legacy connection ciphers are offered to clients that speak nothing else.
    bool allow_legacy_ciphers = true;
    // Wrong access codes one peer address may give, over all its connections, before it is
    // locked out; how long the lock-out lasts; the "bye" reason its connections are told.
    int code_tries = 5;
    int64_t lockout_ms = 30000;
    std::string lockout_reason = "too many attempts";

    // What both listeners hold of connections not yet welcomed (command) or bound (data): at
    // most this many from one peer address and in all, each for at most this long, from the TCP
    // accept or the first datagram on; beyond that they are closed, and nothing welcomed or
    // bound is ever closed to make room. 0: no limit of that kind.
    uint32_t pending_per_address = 8;
    uint32_t pending_total = 64;
    uint32_t pending_timeout_ms = 10000;
    // Millisecond ticks; a steady clock when empty. Tests inject their own.
    std::function<int64_t()> clock;
    // The CPU-load monitor made at start; the machine's own when empty.
    std::function<std::unique_ptr<tvn_media_machine_monitor_base_t>()> make_monitor;
    // The receive pipeline of a bound data connection, sending through `host`; none (media
    // is dropped) when empty or when it answers null. with_audio: the client shares audio;
    // audio_flag: the start flags' bit 1 was clear (the played audio stays in the receiver).
    std::function<std::unique_ptr<asproxy_receive_pipeline_it>(asproxy_pipeline_host_it* host, bool with_audio,
                                                               bool audio_flag)>
        make_pipeline;
};

class asproxy_server : public tvn::ref_count_t<tvn::null_lock>, public tvn::timer_sink_it {
public:
    // The key record's limit for each of its two parts.
    static constexpr size_t kMaxKeyBytes = 128;
    // The data block and broadcast data: with base64 and the XML around them, "welcome" and
    // "message" stay inside one package message (65535 bytes).
    static constexpr size_t kMaxDataBytes = 32768;
    static constexpr int64_t kClosingDelayMs = 10000;
    static constexpr uint32_t kMonitorMs = 1280;
    static constexpr uint32_t kSweepMs = 5120;
    // Peer addresses whose wrong codes are counted at once; beyond, the soonest to expire goes.
    static constexpr size_t kGuessRecords = 4096;
    static constexpr uint32_t kAsdataSsrc = 4660;
    static constexpr uint32_t kAdataSsrc = 17185;

    explicit asproxy_server(tvn::thread_wrapper_t* worker, asproxy_server_options options = {});
    ~asproxy_server() override;

    void* query(uint32_t id, uint32_t version) override;

    // ---- the application core's entry points (any thread)

    // Copies the record and has the server thread open the command listener, make the CPU
    // monitor and arm the timers. The name is not used. False when the post failed or the
    // record is null.
    virtual bool start(const char* name, const mv_server_config* record);
    // Has the server thread close both listeners and end every session. False when the post
    // failed.
    virtual bool stop();
    bool started() const;

    virtual void set_screen_size(int32_t width, int32_t height);  // positive values only
    // Copies of the non-empty parts; empty parts clear. Parts above kMaxKeyBytes are refused.
    virtual bool set_share_key(const uint8_t* key, size_t key_length, const uint8_t* iv, size_t iv_length);
    virtual void set_access_code(std::string_view code);
    virtual void set_refuse_when_busy(uint8_t value);
    virtual void set_permit_text(std::string_view text);
    // False (nothing kept) above kMaxDataBytes.
    virtual bool set_data_block(const uint8_t* data, size_t length);
    virtual void set_playout_device(int32_t device);
    virtual void add_video_sink(Corvane::IVideoInput* sink);
    virtual void remove_video_sink(Corvane::IVideoInput* sink);
    // Ends every welcomed and paired session with a "bye" (empty reason; the permit text when
    // code is not 0).
    virtual void end_sessions(int32_t code);
    // A "message" to the client of every pair. False above kMaxDataBytes.
    virtual bool broadcast_data(const uint8_t* data, size_t length);

    // ---- what the connection adaptors use (server thread)

    int64_t now_ms() const;
    void register_command(asproxy_cmd_adaptor* cmd);
    void register_data(asproxy_data_adaptor* data);
    void connection_closed(asproxy_cmd_adaptor* cmd);
    void connection_closed(asproxy_data_adaptor* data);
    std::unique_ptr<share_connection_cipher_t> make_cipher(share_connection_cipher_t::connection kind) const;
    std::string access_code() const;
    const std::string& version_text() const { return options_.version_text; }
    tvn_media_machine_info_t machine_info();
    // At least 6 characters and equal to the expected code; the time taken does not depend on
    // where the answer differs.
    static bool password_matches(const std::string& expected, const std::string* answer);
    // The access code's guesses, counted per peer address over all its connections: a wrong
    // one counts, the right one clears the count, and the wrong one that reaches the tries
    // locks the address out (answered true). A count lapses when the lock-out time passes
    // without a wrong code.
    bool wrong_code(const std::string& peer);
    void right_code(const std::string& peer);
    bool locked_out(const std::string& peer) const;
    // A connection of a locked-out address, not yet welcomed: "bye" with the lock-out reason,
    // and closed at once.
    void refuse_locked_out(asproxy_cmd_adaptor* cmd);
    void admit(asproxy_cmd_adaptor* cmd);
    void client_message(const std::vector<uint8_t>& bytes);
    // The bind answer: 1 bound, 0 refused (the data connection is then closing).
    uint8_t bind(asproxy_data_adaptor* data, std::string_view token);
    void end_session(asproxy_cmd_adaptor* cmd, int32_t code, std::string_view reason);
    // Any thread: share_started goes out from the server thread.
    void first_video_frame();
    // Any thread (an audio engine's): a played block to every audio listener.
    void deliver_audio(int32_t rate, int32_t channels, int32_t bits, const uint8_t* data, int32_t bytes);
    // Hands queued events to the sink; called by each handler once the lock is released.
    void flush_events();

    // ---- timers and messages (server thread; public for the program's checks)

    void on_timer(tvn::timer_it* timer) override;
    void run_monitor();
    void run_sweep();
    void handle_start();
    void handle_stop();

    // What the server holds, for the program's checks.
    size_t pair_count() const;
    size_t unbound_command_count() const;
    size_t closing_count() const;
    uint32_t data_port() const { return options_.data_port; }
    tvn::thread_wrapper_t* thread() const { return thread_.get(); }
    bool data_listening() const;

    static tvn::thread_mutex_recursive& lock();

private:
    template <class T>
    using table = std::map<T*, tvn::ref_auto_ptr<T>>;

    void post(void (asproxy_server::*handler)());
    // Runs fn now on the server thread, else posts it there.
    void run_on_server(std::function<void()> fn);
    void emit(mv_server_event code, int32_t kind, std::vector<uint8_t> bytes = {});
    bool busy() const;
    void welcome(asproxy_cmd_adaptor* cmd);
    void end_all(int32_t code);  // end_sessions on the server thread
    void drop_pair(asproxy_cmd_adaptor* cmd, asproxy_data_adaptor* data, int32_t event_value);
    void open_data_listener(asproxy_cmd_adaptor* cmd);
    // The listeners' limits for connections not yet welcomed or bound, on the server's clock.
    tvn::admission_limits_t admission() const;
    asproxy_data_adaptor* first_paired_data() const;

    asproxy_server_options options_;
    mv_server_config record_;
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> thread_;
    // The server thread, where the handlers run: the worker's, or, for a server made without one
    // and driven by hand, the first thread that runs one.
    tvn::thread_checker server_thread_;
    mv_listen_slot_t command_listener_;
    mv_listen_slot_t data_listener_;
    std::string access_code_;
    share_key_material_t key_;
    // The IVs each of the key's two derived keys carried (none without a key).
    std::shared_ptr<share_replay_guard_t> command_guard_;
    std::shared_ptr<share_replay_guard_t> data_guard_;
    table<asproxy_cmd_adaptor> unbound_commands_;
    table<asproxy_data_adaptor> unbound_data_;
    std::map<asproxy_cmd_adaptor*, tvn::ref_auto_ptr<asproxy_data_adaptor>> command_to_data_;
    std::map<asproxy_data_adaptor*, tvn::ref_auto_ptr<asproxy_cmd_adaptor>> data_to_command_;
    table<asproxy_cmd_adaptor> closing_commands_;
    table<asproxy_data_adaptor> closing_data_;
    std::vector<Corvane::IVideoInput*> video_sinks_;
    std::vector<mv_audio_sink*> audio_listeners_;
    std::mutex audio_lock_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<uint8_t> data_block_;
    bool playout_set_ = false;
    int32_t playout_device_ = -2;
    tvn::timer_elem_t monitor_timer_;
    tvn::timer_elem_t sweep_timer_;
    std::unique_ptr<tvn_media_machine_monitor_base_t> monitor_;
    uint8_t refuse_when_busy_ = 0;
    std::string permit_text_;
    struct guesses {
        int wrong = 0;
        int64_t last_wrong_ms = 0;
        int64_t locked_until_ms = 0;
    };
    std::map<std::string, guesses> guesses_;  // by peer address
    bool running_ = false;
    using queued_event = std::tuple<mv_server_event, int32_t, std::vector<uint8_t>>;
    std::vector<std::pair<mv_server_sink*, queued_event>> events_;
};
