// The package socket: an asynchronous socket that wraps one inner TCP or UDP socket and runs
// the package protocol over it. A handshake assigns the channel and agrees version and
// options; every send leaves as one type-5 pdu and every received one reaches the user whole;
// keep-alives measure the round trip and watch for silence; close pdus carry the closing
// side's reason. Over UDP a per-pdu check value can guard each datagram, and version-3
// sessions speak extended pdus (a data header with sequence, channel and a TLV extension).
//
// pkg_t is the common part, pkg_cli_t the side that connects, pkg_svr_t the side an acceptor
// hands every accepted connection to. Everything runs on the thread that owns the inner
// socket (the network thread); the clock is injectable, and the timers' work can be driven
// directly, so that ageing is tested without waiting.
//
// In the reliable datagram mode (2) a reliable session (rlb.h) stands between the package
// socket and its user: the client creates one at its first connect and reconnects the
// channel on a new inner socket when it asks; the server creates one for every new channel
// and hands a returning client's new socket to the session of its channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/io_adaptor.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/src/pkg_socket/dh64.h"
#include "common/platform/tp/src/pkg_socket/pkg_pdu.h"
#include "common/platform/tp/src/pkg_socket/tp_pdu.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"

namespace tvn {

class channel_slots_t;
class rlb_t;
class rlb_svr_t;

// Reason and result codes of the package protocol.
namespace pkg_rc {
inline constexpr int no_inner = 9;
inline constexpr int not_allowed = 12;
inline constexpr int peer_closed = 15;
inline constexpr int silent = 16;
inline constexpr int not_established = 17;
inline constexpr int close_pending_reconnect = 500;
inline constexpr int stop_parsing = 505;
inline constexpr int version_failure = 506;
inline constexpr int bad_request = 507;
inline constexpr int mode_mismatch = 508;
inline constexpr int reconnect = 509;
inline constexpr int reconnected = 510;
inline constexpr int dropped = 512;
inline constexpr int unknown_channel = 513;
inline constexpr int quiet = 514;
inline constexpr int final_failure = 517;
inline constexpr int refused_on_reconnect = 524;
}  // namespace pkg_rc

// Settings the application hands down, the same on both sides of a connection.
struct pkg_settings_t {
    // The host name the fake HTTP preambles carry; their lengths follow it.
    std::string fake_http_host = "localdomain";
    // The 32-byte block both sides derive the session key from. There is no default: without
    // it key agreement is refused.
    std::vector<uint8_t> key_block;
};
void set_pkg_settings(const pkg_settings_t& settings);
pkg_settings_t pkg_settings();

class pkg_t : public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it, async_socket_sink_it,
                                          timer_sink_it> {
public:
    using clock_fn = uint32_t (*)();

    enum state_t : int32_t {
        closed = 0,
        handshaking = 1,
        send_blocked = 2,
        established = 3,
        reconnecting = 4
    };
    static constexpr uint32_t kMaxPayload = 65535;

    pkg_t(int32_t role, int32_t mode);
    ~pkg_t() override;

    void* query(uint32_t id, uint32_t version) override;

    // ---- the socket side, as its owner sees it
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int32_t) override { return 999; }
    // One message as one type-5 pdu: 0 with m_send_len = the payload length (bytes the inner
    // socket did not take yet stay pending); 17 and length 0 before the handshake; 11 and
    // length 0 while earlier bytes are still pending; 2 for a null chain, an empty message or
    // one above 65535 bytes (nothing sent). The chain stays the caller's.
    int send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) override;
    int close(int32_t reason) override;
    int set_opt(int32_t option, void* value) override;
    int get_opt(int32_t option, void* out) override;
    void set_sink(async_socket_sink_it* sink) override;
    async_socket_sink_it* get_sink() override { return sink_.get(); }

    // ---- as the inner socket's sink
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t result, async_socket_it* socket) override;
    void on_close(int32_t reason, async_socket_it* socket) override;
    void on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) override;
    int on_monitor(const char* text, uint32_t length) override;

    void on_timer(timer_it* timer) override;
    // The periodic timer's work: silence, keep-alives.
    virtual void timer_work() = 0;

    // 12 outside 10 s … 1 h.
    int set_alive_time(uint32_t ms);
    int send_keepalive();
    void set_clock(clock_fn clock) { clock_ = clock; }

    int32_t state() const { return state_; }
    int32_t previous_state() const { return prev_state_; }
    uint32_t channel_id() const { return channel_id_; }
    const uuid_t& uid() const { return uid_; }
    int32_t mode() const { return mode_; }
    uint32_t alive_ms() const { return alive_; }
    uint32_t keepalive_interval() const { return interval_; }
    bool check_enabled() const { return check_enabled_; }
    uint32_t check_seed() const { return check_seed_; }
    uint32_t check_failures() const { return check_failures_; }
    bool extended() const { return extended_; }
    uint32_t rtt_min() const { return rtt_min_; }
    uint32_t rtt_smoothed() const { return rtt_smoothed_; }
    uint32_t rtt_last() const { return rtt_last_; }
    bool has_pending() const { return pending_ != nullptr; }
    bool encrypting() const { return encrypt_on_; }
    uint8_t cipher_mode() const { return cipher_mode_; }
    const std::string& secret() const { return secret_; }

    // The check value of a pdu that begins with first (n bytes, 16 at most counted).
    static uint32_t check_value(uint32_t seed, const uint8_t* first, uint32_t n);

protected:
    virtual std::string preamble() = 0;
    virtual int handle_request(pdu_request_t& request, msg_db_t* extra) { return pkg_rc::not_allowed; }
    virtual int handle_response(pdu_response_t& response, msg_db_t* extra, int error) {
        return pkg_rc::not_allowed;
    }

    uint32_t now() const { return clock_(); }
    void set_state(int32_t s) {
        prev_state_ = state_;
        state_ = s;
    }
    // Headers for the inner socket's kind, and whether it is a datagram socket.
    void make_headers(const socket_ctx_t* local);
    void enable_preamble(const socket_ctx_t* local);
    // The own preamble in front of chain when it is still due.
    void put_preamble(msg_db_t** chain);
    void arm_periodic();
    // Sends a pdu built in chain (released here): the check value goes in front when enabled;
    // what the inner socket does not take stays pending (state 2).
    int send_pdu(msg_db_t* chain);
    int send_close_pdu(uint32_t reason);
    void set_check(bool enabled);
    void take_rtt(uint32_t sent_at);
    void drop_inner(int32_t reason);
    void release_later(async_socket_it* socket);
    void report_close(int32_t reason);
    // The user sink's extra data for a handshake (its option 12), null when none.
    msg_db_t* sink_extra_data();
    int deliver(msg_db_t* chain);
    // The reliable session that is the user sink in mode 2, null otherwise.
    rlb_t* reliable() const;
    // The registry of reliable server sessions the inner socket selects (its option 22).
    bool process_wide_registry() const;

    int32_t role_;
    int32_t mode_;
    int32_t prev_state_ = closed;
    int32_t state_ = closed;
    std::unique_ptr<tp_pdu_base_t> rx_hdr_;
    std::unique_ptr<tp_pdu_base_t> tx_hdr_;
    ref_auto_ptr<async_socket_it> inner_;
    queriable_ptr<async_socket_sink_it> sink_;
    ref_auto_ptr<socket_ctx_t> local_ctx_;
    ref_auto_ptr<socket_ctx_t> peer_ctx_;
    msg_db_t* pending_ = nullptr;
    msg_db_t* rx_ = nullptr;
    timer_elem_t periodic_;
    clock_fn clock_;
    uint32_t send_ticks_ = 0;
    uint32_t recv_ticks_ = 0;
    bool is_udp_ = false;
    int32_t retries_ = -1;
    uint32_t alive_ = 30000;
    uint32_t reliable_alive_ = 30000;
    uint32_t interval_ = 7500;
    uint32_t divisor_ = 4;
    uint32_t rtt_min_ = 0, rtt_smoothed_ = 0, rtt_last_ = 0;
    bool rtt_taken_ = false;
    uint32_t keepalive_seq_ = 0;
    uint32_t channel_id_ = 0;
    uint32_t skip_peer_preamble_ = 0;
    uint32_t own_preamble_ = 0;
    uuid_t uid_;
    uint8_t app_uid_[16] = {};
    bool check_enabled_ = false;
    bool check_seeded_ = false;
    uint32_t check_seed_ = 0;
    uint32_t check_failures_ = 0;
    bool extended_ = false;
    uint16_t data_seq_ = 0;
    pdu_data_header_t tx_data_, rx_data_;
    // Key agreement and payload encryption.
    bool key_agreement_ = false;
    uint8_t cipher_mode_ = 0;
    bool encrypt_on_ = false;
    uint8_t session_key_[32] = {};
    dh64::key_pair_t dh_;
    // The session key from the shared key block → 0; 506 when none is configured.
    int derive_session_key();
    void start_encryption();
    // The message check of extended pdus over UDP: SHA-512 over a secret (channel id, session
    // id and the user's key material, option 37) and the pdu. No key material, no check.
    std::string secret_;
    bool signing() const;
    void derive_secret();
    // The secret over channel id, session id and the key material (option 37) of source.
    void derive_secret_from(async_socket_sink_it* source);
    std::string secret_text(const uint8_t* material, size_t length) const;
    void sign(msg_db_t* pdu, uint32_t offset);
    void message_check(const std::vector<uint8_t>& pdu, uint8_t (&digest)[64]) const;
    bool check_verifies(uint8_t type, const std::vector<uint8_t>& body, const tp_pdu_extension_t* ext) const;
    // The message check of a whole pdu whose 64 check bytes begin at `at`.
    bool check_verifies_at(std::vector<uint8_t> pdu, size_t at) const;
    // A close pdu with reason for channel, extended and signed as asked.
    int send_close_for(uint32_t reason, uint32_t channel, bool extended, bool sign_it);
    // The received handshake pdu (type byte and body) over UDP, for its message check.
    std::vector<uint8_t> rx_handshake_;

private:
    int handle_pdu(uint8_t type, msg_db_t* body);
    int handle_keepalive(uint8_t type, msg_db_t* body);
    int handle_data(msg_db_t* body);
    int handle_close(msg_db_t* body);
    // A keep-alive or data pdu that reached a server socket still in its handshake over UDP:
    // it may belong to a reliable channel whose client now sends from elsewhere.
    int handle_other_channel(uint8_t type, msg_db_t* body);
    // Strips and verifies the check value of one delivery: false when it was dropped.
    bool apply_check();
    void end_on_result(int r);
};

// The connecting side. Its owner (the connector that created it) may be absent; without one
// it cannot reconnect.
class pkg_cli_t final : public pkg_t {
public:
    static constexpr uint32_t kQuietMs = 6000;
    static constexpr uint32_t kFirstRetryMs = 100;
    static constexpr uint32_t kMaxRetryMs = 1000;
    static constexpr uint32_t kGiveUpMs = 4480;

    explicit pkg_cli_t(int32_t mode, pkg_owner_it* owner = nullptr);

    // The inner connection's outcome: on success the handshake request goes out.
    void on_connect_ex(int32_t result, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* context) override;
    void on_close(int32_t reason, async_socket_it* socket) override;
    int close(int32_t reason) override;
    void on_timer(timer_it* timer) override;
    void timer_work() override;
    // The handshake retry over UDP: the request again, the interval doubled up to 1 s.
    void retry_work();
    // 507 in mode 4 without channel id and extra data, 9 without an inner socket, else the
    // inner send's result.
    int connect_request();
    uint32_t retry_interval() const { return shakehands_interval_; }
    // The channel again on a new inner socket (the reliable session asks): 9 without an
    // owner, else what the owner's connect gives.
    int reconnect();
    // The give-up timer's work: a reconnect that did not complete in time.
    void giveup_work();
    bool giving_up() const { return giveup_armed_; }

protected:
    std::string preamble() override;
    int handle_response(pdu_response_t& response, msg_db_t* extra, int error) override;

private:
    int reject_response(int code, bool from_peer = false);
    int accept_reconnection(pdu_response_t& response, msg_db_t* extra);
    void arm_giveup();
    void cancel_giveup();
    void release_owner();

    ref_auto_ptr<pkg_owner_it> owner_;
    uint32_t shakehands_interval_ = kFirstRetryMs;
    bool quiet_reported_ = false;
    timer_elem_t retry_timer_;
    timer_elem_t giveup_timer_;
    bool giveup_armed_ = false;  // also off a managed thread, where the timer cannot run
    msg_db_t* extra_ = nullptr;  // the request's extra data, kept for a retry
    uint32_t version_ = 2;
};

// The accepting side, in the mode of its listening endpoint (0 takes the client's).
class pkg_svr_t final : public pkg_t {
public:
    explicit pkg_svr_t(int32_t mode);
    ~pkg_svr_t() override;

    // The acceptor's hand-over of the accepted socket (flag non-zero: no preambles).
    void on_connect_ex(int32_t flag, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* context) override;
    void on_close(int32_t reason, async_socket_it* socket) override;
    int close(int32_t reason) override;
    void timer_work() override;

protected:
    std::string preamble() override;
    int handle_request(pdu_request_t& request, msg_db_t* extra) override;

private:
    int check_request(pdu_request_t& request, uint16_t* version);
    int check_reconnect(pdu_request_t& request);
    int check_extended(pdu_request_t& request, uint8_t flag);
    int agree_key(uint8_t field);
    int respond(pdu_request_t& request, uint16_t version, uint32_t result);
    // The accepted request's reliable session: the known one resumed, or a new one.
    int attach_reliable(pdu_request_t& request, msg_db_t* extra);

    ref_auto_ptr<rlb_svr_t> found_;  // the session of a reconnecting channel
    channel_slots_t* slots_;
    uint32_t rx_extra_length_ = 0;
};

// The factory the socket library calls for package endpoints; registered at start-up.
void register_pkg_sockets();

}  // namespace tvn
