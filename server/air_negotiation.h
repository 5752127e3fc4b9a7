// The protocol object of one control connection. The server-protocol registry creates one
// per sender and binds the sender's control connection (and its mirroring connection) to it;
// the servers reach it only through if_air_protocol. It answers the connection's RTSP and
// HTTP requests with one result code each, keeps the connection's protocol state (password
// and authorisation, nonce, session identifiers, pairing step, the media ports to announce,
// the sender's now-playing texts) and owns the connection's media-session record.
//
// Everything runs on the application worker thread, where the servers and the media
// listeners deliver; neither the object nor its record takes a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "server/air_exchange.h"
#include "server/air_session.h"

class liveplay_data_it;
namespace tvn {
class async_socket_it;
struct header_store_t;
}  // namespace tvn

// The receiver's per-session media ports p0 … p4, as the control server orders them.
using air_media_ports = std::array<uint32_t, 5>;
// A sender's long-term Ed25519 public key, as pair-setup and pair-verify carry it.
using air_identity = std::array<uint8_t, 32>;

// The header map of the request a transport is receiving; null without transport or map.
tvn::header_store_t* air_request_headers(tvn::async_socket_it* transport);

class if_air_protocol {
public:
    virtual ~if_air_protocol() = default;

    // Creates the media-session record (with the TXT information when a map is given) and
    // binds it to `session` and the decoded-audio receiver: 0 in every case; a record that
    // cannot be made leaves the object without one.
    virtual int32_t open_media_session(const mv_txt_map* txt, const uint8_t* airplay_txt,
                                       uint32_t airplay_length, const uint8_t* raop_txt, uint32_t raop_length,
                                       liveplay_it* session, liveplay_data_it* pcm_receiver) = 0;
    virtual int32_t close_media_session() = 0;  // 0
    // One request of the connection (its headers through the transport): the result code,
    // with the whole reply (status line, headers, body) in `reply`. See air_negotiation.
    virtual int32_t handle_request(tvn::async_socket_it* request, const uint8_t* body, uint32_t body_length,
                                   air_reply* reply) = 0;
    virtual void set_flag(uint8_t authorized) = 0;
    virtual void get_flag(uint8_t* authorized) = 0;
    virtual void set_password(const char* text) = 0;
    virtual void get_session_id_a(std::string* out) = 0;
    virtual void get_session_id_b(std::string* out) = 0;
    // The request last built for the reverse channel.
    virtual void get_reply(const uint8_t** data, uint32_t* length) = 0;
    virtual void set_ports(const air_media_ports& ports) = 0;
    virtual void read_authorization(tvn::async_socket_it* request) = 0;
    virtual const char* get_now_playing_a() = 0;  // title
    virtual const char* get_now_playing() = 0;    // album
    virtual const char* get_now_playing_b() = 0;  // artist
    // Releases every key and empties the mirroring stream: 0, or -1 without record.
    virtual int32_t reset_mirror() = 0;
    virtual int32_t feed_mirror_data(const uint8_t* data, uint32_t length) = 0;  // -1 without record
    virtual int32_t feed_audio_rtp(const uint8_t* packet, uint32_t length) = 0;  // -1 without record
    // The stream type of the last TEARDOWN with a property list (96, 110 or 0); -1 without record.
    virtual int32_t get_session_flag() = 0;
    virtual void set_info_pair_a(int32_t width, int32_t height) = 0;  // size for phones and tablets
    virtual void set_info_pair_b(int32_t width, int32_t height) = 0;  // size for other senders
};

// Requests. The same connection carries RTSP and HTTP requests; the method tells them
// apart. handle_request answers one result code per request (air_rc, air_handlers.h), which
// the server turns into the reply it sends (or not), events and actions:
//
//    0 answered                         11 the reverse channel opened
//    1 a reverse-channel response taken 12 picture shown
//    2 answered, and the pending reverse 13 URL playback started (reverse request pending)
//      request is to be sent             14 playback stopped
//    3 TEARDOWN of a stream type         15 audio artwork received
//    4 mirroring stream accepted         16 now-playing texts updated
//    5 audio stream set up               17 the media session refused the audio stream
//    6 a reverse-channel response left  18 keep-alive
//    7 the pairing code is to be shown   19 answered; the session's media listeners are due
//    9 picture with an unknown action    20 refused (401, 470, 501), nothing else follows
//   10 failed                            21 the request line cannot be read
//
// Every request is answered; responses on the reverse channel (1, 6) are not. A request that
// cannot be carried out (9, 10) is answered "400 Bad Request", an unknown method "501 Not
// Implemented" (20), a GET of an unknown target "404 Not Found", and a request line without
// method, target and version "400 Bad Request" (21), after which the server closes the
// connection, as the framing of whatever follows is in doubt.
//
// 19 comes, instead of 0, for the first request that succeeds before any SETUP while no
// media ports are known (pair-verify completed, GET "/info", OPTIONS, GET "/stream.xml"), so
// that the server opens the media listeners and hands their ports over (set_ports) before
// the sender's SETUP asks for them; while the code is asked and not proved it does not come.
// A SETUP that finds no ports known takes them from the port source. The object that answers
// discovery probes never gets 19.
//
// The pairing code. While a code is set (set_password) and the connection has not proved it,
// every request that changes the session or reaches the media session (ANNOUNCE, SETUP,
// RECORD, FLUSH, TEARDOWN, SET_PARAMETER, OPTIONS, POST "/stream", "/reverse", "/feedback",
// "/play", "/rate", "/scrub", "/stop", "/volume", GET "/scrub", "/playback-info", PUT
// "/photo", "/slideshows/1") is answered with an HTTP Digest challenge (RFC 2617 without
// quality of protection) over the code instead, and a response arriving on the reverse
// channel is not taken. The connection proves the code with a valid digest answer on any of
// them, or with a pair-verify by the identity that paired on this connection ("/pair-setup-pin")
// or that proved the code before (the trust check); a pair-verify by any other identity is
// refused at its second step with 470. Every wrong proof of the code (a digest answer that
// fails, a failed "/pair-setup-pin" step) is counted for the server, which limits the guesses
// of each sender (take_code_failures); past kMaxPendingCodeFailures untaken ones no answer
// is checked.
//
// The code is shown (result 7) only where a sender asks for it: "/pair-pin-start", a
// "/pair-setup-pin" step refused with 470 (the code typed was wrong), and the challenge of
// SETUP and OPTIONS, with which a sender that pairs by digest alone starts. Every other
// challenge and refusal is result 20: sent, and nothing shown.
class air_negotiation final : public if_air_protocol {
public:
    static constexpr size_t kReverseRequestBytes = 1024;
    using clock_fn = int64_t (*)();  // seconds since 1970, UTC

    air_negotiation() = default;
    ~air_negotiation() override;
    air_negotiation(const air_negotiation&) = delete;
    air_negotiation& operator=(const air_negotiation&) = delete;

    int32_t open_media_session(const mv_txt_map* txt, const uint8_t* airplay_txt, uint32_t airplay_length,
                               const uint8_t* raop_txt, uint32_t raop_length, liveplay_it* session,
                               liveplay_data_it* pcm_receiver) override;
    int32_t close_media_session() override;
    int32_t handle_request(tvn::async_socket_it* request, const uint8_t* body, uint32_t body_length,
                           air_reply* reply) override;
    // The same for a request whose headers were taken from its transport.
    int32_t handle_request(const tvn::header_store_t* headers, const uint8_t* body, uint32_t body_length,
                           air_reply* reply);
    void set_flag(uint8_t authorized) override { authorized_ = authorized; }
    void get_flag(uint8_t* authorized) override { *authorized = authorized_; }
    void set_password(const char* text) override { pairing_code_ = text ? text : ""; }
    void get_session_id_a(std::string* out) override { *out = verify_session_id_; }
    void get_session_id_b(std::string* out) override { *out = reverse_session_id_; }
    void get_reply(const uint8_t** data, uint32_t* length) override;
    void set_ports(const air_media_ports& ports) override { media_ports_ = ports; }
    void read_authorization(tvn::async_socket_it* request) override;
    const char* get_now_playing_a() override { return now_playing_.title.c_str(); }
    const char* get_now_playing() override { return now_playing_.album.c_str(); }
    const char* get_now_playing_b() override { return now_playing_.artist.c_str(); }
    int32_t reset_mirror() override;
    int32_t feed_mirror_data(const uint8_t* data, uint32_t length) override;
    int32_t feed_audio_rtp(const uint8_t* packet, uint32_t length) override;
    int32_t get_session_flag() override;
    void set_info_pair_a(int32_t width, int32_t height) override { display_mobile_ = {width, height}; }
    void set_info_pair_b(int32_t width, int32_t height) override { display_other_ = {width, height}; }

    // Digest authentication. new_nonce issues a new nonce (32 upper-case hexadecimal
    // characters) → 0. check_digest checks an "Authorization" value against the request's
    // method and target → 0, and authorises the connection, or -1: a header that lacks one
    // of username, realm, nonce, uri and response, or has one that is not a quoted text,
    // fails, as does any header while no nonce was issued.
    int32_t new_nonce();
    int32_t check_digest(std::string_view header, std::string_view method, std::string_view target);
    const std::string& nonce() const { return nonce_; }

    // Wrong proofs of the code since the last call, and none from then on.
    uint32_t take_code_failures();
    // Whether a request since the last call proved the code right (a digest answer, the proof
    // step of "/pair-setup-pin").
    bool take_right_proof() { return std::exchange(right_proof_, false); }
    // No code is asked, or the connection proved it.
    bool authorised() const { return pairing_code_.empty() || authorized_ != 0; }
    // The connection proved a code (a digest answer, or pair-verify by an identity that paired
    // or was trusted), as opposed to being let in because none was asked.
    bool code_proved() const { return code_proved_; }
    // A request of another connection of the sender (its mirroring connection) that names no
    // stream id belongs here by the session id it names: the one this connection's last
    // pair-verify gave (not "/server-info"'s), on a connection that proved the code (or owes
    // none) and got a SETUP through.
    bool ties_by_session_id(std::string_view id) const {
        return !id.empty() && identity_verified_ && authorised() && setup_seen_ && id == verified_session_id_;
    }
    // The identity the last completed pair-verify proved; null when none did.
    const air_identity* verified_identity() const {
        return identity_verified_ ? &verified_identity_ : nullptr;
    }
    // Whether an identity proved the code on an earlier connection; none by default.
    using trust_check = std::function<bool(const air_identity& identity)>;
    void set_trust_check(trust_check check) { trust_check_ = std::move(check); }
    // Opens the session's media listeners for a SETUP that finds no ports known, and hands
    // their ports: false when it cannot. None by default.
    using port_source = std::function<bool(air_media_ports* ports)>;
    void set_port_source(port_source source) { port_source_ = std::move(source); }
    // A new code is in force: unless the connection proved a code, it must prove this one, and
    // a pairing begun under the old one starts over.
    void require_code(const std::string& code);
    // While a code is asked, the next request must prove it itself with a digest answer,
    // whatever the connection proved before: for a connection that reached this object by
    // its sender's address alone.
    void demand_proof() { proof_demanded_ = true; }
    // Wrong proofs are checked no further once this many wait to be taken: the server counts
    // them against the sender when it takes them, at the latest when the connection closes.
    static constexpr uint32_t kMaxPendingCodeFailures = 5;
    // Forgets every pairing exchange in progress: the nonce, the pair-verify step, the SRP
    // values of pair-setup and the identity that paired.
    void drop_pairing_state();
    // The object answers discovery probes: it never returns 19.
    void set_probe_entry(bool probe) { probe_entry_ = probe; }
    // Where "Date: " lines take the time from; the system clock by default.
    void set_clock(clock_fn clock) { clock_ = clock; }

    // The sender's now-playing texts, which SET_PARAMETER fills from DMAP metadata.
    struct texts {
        std::string album, artist, title;
    };
    texts& now_playing() { return now_playing_; }

    // The reverse channel. The id is the "X-Apple-Session-ID" of the sender's "/reverse". The
    // builders replace the pending request (get_reply) with "POST /event" carrying the state
    // of `state` (0 "playing", 1 "paused", 2 "loading", 3 "stopped") or with the request for
    // the next slideshow picture, and answer its length; requests are cut at 1023 bytes.
    void set_reverse_session_id(std::string_view id) { reverse_session_id_.assign(id); }
    int32_t build_event_request(int32_t state);
    int32_t build_asset_request();

    air_session* session() const { return session_; }
    liveplay_data_it* pcm_receiver() const { return pcm_receiver_; }
    const air_media_ports& media_ports() const { return media_ports_; }
    const std::string& pairing_code() const { return pairing_code_; }
    bool first_setup() const { return first_setup_ != 0; }
    // Every SETUP reply clears it; a pair-verify step 1 sets it again.
    void clear_first_setup() { first_setup_ = 0; }
    // A stream set-up failed because no stream-key module is configured: logged, and kept for
    // the server to tell the application, once per connection. take_stream_key_notice answers
    // true once after that.
    void note_stream_key_missing();
    bool take_stream_key_notice();
    uint8_t verify_step() const { return verify_step_; }
    // The display sizes of set_info_pair_a and set_info_pair_b, in that order.
    void get_display_sizes(int32_t sizes[4]) const {
        sizes[0] = display_mobile_.width;
        sizes[1] = display_mobile_.height;
        sizes[2] = display_other_.width;
        sizes[3] = display_other_.height;
    }
    // The sender's session identifier, as get_session_id_a hands it out.
    void set_verify_session_id(std::string_view id) { verify_session_id_.assign(id); }

private:
    struct size_pair {
        int32_t width = 0, height = 0;
    };

    air_session* session_ = nullptr;
    texts now_playing_;
    uint8_t reverse_request_[kReverseRequestBytes] = {};
    uint32_t reverse_request_length_ = 0;
    std::string verify_session_id_;
    std::string reverse_session_id_;
    int32_t event_session_number_ = 1;
    air_media_ports media_ports_ = {};
    std::string pairing_code_;
    uint8_t authorized_ = 0;
    std::string nonce_;
    std::string demanded_nonce_;  // that of the requests that must prove the code themselves
    liveplay_data_it* pcm_receiver_ = nullptr;
    uint8_t verify_step_ = 0;
    uint8_t first_setup_ = 1;
    size_pair display_mobile_;
    size_pair display_other_;

    // Dispatch, by method and target.
    int32_t dispatch(air_exchange& x);
    int32_t dispatch_post(air_exchange& x);
    int32_t dispatch_get(air_exchange& x);
    int32_t dispatch_put(air_exchange& x);
    int32_t dispatch_rtsp(air_exchange& x);
    int32_t pair_setup(air_exchange& x);
    int32_t pair_setup_pin(air_exchange& x);
    int32_t pair_verify(air_exchange& x);
    // The gate of the requests the code guards: true when the request may go on (no code
    // asked, the code proved, or a valid digest answer now); otherwise the challenge replaces
    // the reply.
    bool authorize(air_exchange& x);
    void challenge(air_exchange& x);
    // A handler behind the gate.
    int32_t guarded(air_exchange& x, int32_t (*handler)(air_exchange&));
    bool ports_known() const;
    // The identity pair-verify just proved may stand for the code.
    bool identity_proves_code(const air_identity& identity) const;

    bool probe_entry_ = false;
    bool proof_demanded_ = false;
    bool code_proved_ = false;
    bool identity_verified_ = false;
    air_identity verified_identity_ = {};
    std::string verified_session_id_;  // the session id that pair-verify gave
    trust_check trust_check_;
    port_source port_source_;
    bool setup_seen_ = false;     // a SETUP got past authentication
    bool opens_media_ = false;    // the current request may ask for the media listeners
    uint32_t code_failures_ = 0;  // wrong proofs of the code not yet taken
    bool right_proof_ = false;    // a right one not yet taken
    // Whether the application was told of a missing stream-key module: 0 no, 1 to be told, 2 told.
    uint8_t stream_key_notice_ = 0;
    clock_fn clock_ = nullptr;
};

// A new object in its initial state; null when memory is short.
air_negotiation* air_negotiation_create();
// Nothing for null.
void air_negotiation_destroy(air_negotiation* object);
