// The request dispatcher of the protocol object: which handler answers a request, the
// replies that need no handler of their own (pairing steps, keep-alive, OPTIONS, RECORD),
// and the result code that tells the server what to send and do.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "common/platform/net/transport.h"
#include "server/air_handlers.h"
#include "server/air_negotiation.h"
#include "server/pairing_identity.h"

namespace {

constexpr uint32_t kPublicKeyBytes = 32;
constexpr uint32_t kVerifyReplyBytes = 96;

constexpr std::string_view kOptionsPublic =
    "Public: ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, "
    "GET_PARAMETER, SET_PARAMETER, POST, GET\r\n";

int64_t system_clock_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A reply without body, in place of anything written before: the status line, the CSeq line,
// "Content-Length: 0", the server.
void write_status_reply(std::string_view version, std::string_view status, std::string_view cseq,
                        air_reply* reply) {
    reply->reset();
    *reply << version << " " << status << kCrLf;
    if (!cseq.empty()) *reply << "CSeq: " << cseq << kCrLf;
    *reply << "Content-Length: 0\r\n" << kServerLine << kCrLf;
}

void write_empty_reply(air_exchange& x, std::string_view version, std::string_view status) {
    write_status_reply(version, status, x.request.header("CSeq"), &x.reply);
}

// The pairing steps' refusal: the code is needed.
void write_authorization_required(air_exchange& x) {
    x.reply.reset();
    x.reply << x.request.version << " 470 Connection Authorization Required\r\n"
            << "Content-Length: 0\r\n"
            << kServerLine;
    x.cseq_line();
    x.reply << kCrLf;
}

// POST "/feedback": the sender is still there.
int32_t keep_alive(air_exchange& x) {
    write_empty_reply(x, "RTSP/1.0", "200 OK");
    return air_rc::keep_alive;
}

// RECORD, after the common RTSP header.
int32_t record(air_exchange& x) {
    x.reply << "Content-Length: 0\r\n"
            << "Audio-Latency: 12\r\n"
            << kCrLf;
    return air_rc::answered;
}

struct malloc_free {
    void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

uint32_t air_body_limit(const air_request& request) {
    const std::string& method = request.method;
    const bool content = (air_iequals(method, "PUT") && air_iequals(request.target, "/photo")) ||
                         (air_iequals(method, "POST") && air_iequals(request.target, "/play")) ||
                         (air_iequals(method, "SET_PARAMETER") &&
                          air_iequals(request.header("Content-Type").substr(0, 6), "image/")) ||
                         method == "HTTP/1.1";
    return content ? kMaxContentBody : kMaxControlBody;
}

void air_reply_refusal(const air_request& request, std::string_view status, air_reply* reply) {
    write_status_reply(request.version.empty() ? std::string_view("RTSP/1.0") : std::string_view(request.version),
                       status, request.header("CSeq"), reply);
}

void air_reply_too_large(const air_request& request, air_reply* reply) {
    air_reply_refusal(request, "413 Request Entity Too Large", reply);
}

int32_t air_negotiation::handle_request(tvn::async_socket_it* transport, const uint8_t* body,
                                        uint32_t body_length, air_reply* reply) {
    return handle_request(air_request_headers(transport), body, body_length, reply);
}

int32_t air_negotiation::handle_request(const tvn::header_store_t* headers, const uint8_t* body,
                                        uint32_t body_length, air_reply* reply) {
    const bool proof_demanded = std::exchange(proof_demanded_, false);
    if (!reply) return air_rc::failed;
    reply->reset();
    air_request request;
    // A request line without method, target and version cannot be dispatched: the framing
    // of what follows is in doubt too.
    if (!request.parse(headers, body, body_length)) {
        request.headers = headers;
        air_reply_refusal(request, "400 Bad Request", reply);
        return air_rc::unreadable;
    }
    air_exchange x{*this, session_, request, *reply, (clock_ ? clock_ : system_clock_seconds)()};
    x.authentication_required = !authorised() || (proof_demanded && !pairing_code_.empty());
    opens_media_ = false;
    // A request that must prove the code itself came by another connection: it is challenged
    // with a nonce of its own, so that it never replaces the one this connection answers, and
    // it is served at all only once it has proved the code.
    if (proof_demanded) nonce_.swap(demanded_nonce_);
    const bool demanded = proof_demanded && !pairing_code_.empty();
    const int32_t result = demanded && !authorize(x) ? air_rc::refused : dispatch(x);
    if (proof_demanded) nonce_.swap(demanded_nonce_);
    // A request that could not be carried out is told so.
    if (result == air_rc::failed || result == air_rc::unknown_action)
        air_reply_refusal(request, "400 Bad Request", reply);
    if (result == air_rc::answered && opens_media_ && !probe_entry_ && !setup_seen_ && !ports_known() &&
        authorised())
        return air_rc::open_media;
    return result;
}

bool air_negotiation::ports_known() const {
    return std::any_of(media_ports_.begin(), media_ports_.end(), [](uint32_t p) { return p != 0; });
}

int32_t air_negotiation::dispatch(air_exchange& x) {
    const std::string& method = x.request.method;
    if (air_iequals(method, "POST")) return dispatch_post(x);
    if (air_iequals(method, "GET")) return dispatch_get(x);
    if (air_iequals(method, "PUT")) return dispatch_put(x);
    return dispatch_rtsp(x);
}

int32_t air_negotiation::dispatch_post(air_exchange& x) {
    const std::string& target = x.request.target;
    if (air_iequals(target, "/pair-setup")) return pair_setup(x);
    if (air_iequals(target, "/audioMode")) {
        write_empty_reply(x, x.request.version, "404 Not Found");
        return air_rc::answered;
    }
    if (air_iequals(target, "/pair-pin-start")) {
        write_empty_reply(x, x.request.version, "200 OK");
        return air_rc::code_needed;
    }
    if (air_iequals(target, "/pair-setup-pin")) return pair_setup_pin(x);
    if (air_iequals(target, "/pair-verify")) return pair_verify(x);
    if (air_iequals(target, "/stream")) return guarded(x, air_handle_stream);
    if (air_iequals(target, "/reverse")) return guarded(x, air_handle_reverse);
    if (air_iequals(target, "/feedback")) return guarded(x, keep_alive);
    if (air_iequals(target, "/play")) return guarded(x, air_handle_play);
    if (contains(target, "/rate")) return guarded(x, air_handle_rate);
    if (contains(target, "/volume")) return guarded(x, air_handle_volume);
    if (air_iequals(target, "/stop")) return guarded(x, air_handle_stop);
    if (contains(target, "/scrub")) return guarded(x, air_handle_scrub);
    return air_handle_post(x);
}

int32_t air_negotiation::dispatch_get(air_exchange& x) {
    const std::string& target = x.request.target;
    if (air_iequals(target, "/info")) {
        opens_media_ = true;
        return air_reply_info(x);
    }
    if (air_iequals(target, "/stream.xml")) {
        opens_media_ = true;
        return air_reply_stream_xml(x);
    }
    if (air_iequals(target, "/server-info")) return air_reply_server_info(x);
    if (air_iequals(target, "/scrub")) return guarded(x, air_reply_scrub);
    if (air_iequals(target, "/playback-info")) return guarded(x, air_reply_playback_info);
    write_empty_reply(x, x.request.version, "404 Not Found");
    return air_rc::answered;
}

int32_t air_negotiation::dispatch_put(air_exchange& x) {
    const std::string& target = x.request.target;
    if (air_iequals(target, "/photo")) return guarded(x, air_handle_photo);
    if (air_iequals(target, "/slideshows/1")) return guarded(x, air_handle_slideshow);
    return air_handle_put(x);
}

int32_t air_negotiation::dispatch_rtsp(air_exchange& x) {
    const std::string& method = x.request.method;
    air_reply& reply = x.reply;
    const bool get_parameter = air_iequals(method, "GET_PARAMETER");
    reply << "RTSP/1.0 200 OK\r\n";
    if (!air_iequals(method, "OPTIONS") && !get_parameter && !air_iequals(method, "SET_PARAMETER") &&
        !air_iequals(method, "TEARDOWN"))
        reply << "Audio-Jack-Status: connected; type=analog\r\n";
    if (get_parameter) reply << "Content-Type: text/parameters\r\n";
    x.cseq_line();
    reply << kServerLine;

    if (air_iequals(method, "ANNOUNCE")) return guarded(x, air_handle_announce);
    if (air_iequals(method, "SETUP")) {
        if (!authorize(x)) return air_rc::code_needed;
        setup_seen_ = true;
        // A sender that proved the code only now, or set up at once, has no ports yet.
        if (!ports_known() && !probe_entry_ && port_source_) port_source_(&media_ports_);
        return air_handle_setup(x);
    }
    if (air_iequals(method, "FLUSH")) return guarded(x, air_handle_flush);
    if (air_iequals(method, "TEARDOWN")) return guarded(x, air_handle_teardown);
    if (air_iequals(method, "RECORD")) return guarded(x, record);
    if (get_parameter) return air_handle_get_parameter(x);
    if (air_iequals(method, "SET_PARAMETER")) return guarded(x, air_handle_set_parameter);
    if (air_iequals(method, "OPTIONS")) {
        if (!authorize(x)) return air_rc::code_needed;
        reply << kOptionsPublic << kCrLf;
        opens_media_ = true;
        return air_rc::answered;
    }
    // A response on the reverse channel of a sender that has not proved the code is not taken.
    if (method == "HTTP/1.1")
        return x.authentication_required ? air_rc::not_answered : air_handle_reverse_response(x);
    write_empty_reply(x, x.request.version, "501 Not Implemented");
    return air_rc::refused;
}

// The challenge of a guarded request is sent, but the code is shown only for the requests
// that ask for it (SETUP and OPTIONS challenged, "/pair-pin-start", a refused pair-setup step):
// any host may send any other request.
int32_t air_negotiation::guarded(air_exchange& x, int32_t (*handler)(air_exchange&)) {
    return authorize(x) ? handler(x) : air_rc::refused;
}

// ---- pairing

// The sender's key comes in; the receiver's identity key goes back (zeros without record).
int32_t air_negotiation::pair_setup(air_exchange& x) {
    verify_step_ = 0;
    air_reply& reply = x.reply;
    if (x.request.body_length != kPublicKeyBytes) {
        // Not a key: nothing to answer it with, and no header may promise a body that
        // never follows.
        write_empty_reply(x, x.request.version, "400 Bad Request");
        return air_rc::answered;
    }
    reply << "RTSP/1.0 200 OK\r\n"
          << "Content-Type: application/octet-stream\r\n"
          << "Content-Length: " << kPublicKeyBytes << kCrLf << kServerLine;
    x.cseq_line();
    reply << kCrLf;
    uint8_t key[kPublicKeyBytes] = {};
    size_t key_length = sizeof key;
    if (session_)
        pair_setup_copy_public_key(current_identity().identity_public_key, sizeof key, key, &key_length);
    reply.append(key, sizeof key);
    return air_rc::answered;
}

int32_t air_negotiation::pair_setup_pin(air_exchange& x) {
    air_reply& reply = x.reply;
    uint8_t* out = nullptr;
    uint32_t out_length = 0;
    if (session_ && code_failures_ < kMaxPendingCodeFailures) {
        const bool was_authenticated = session_->srp.is_authenticated();
        pair_setup_pin_handle(session_, x.request.body, x.request.body_length, pairing_code_.c_str(), &out,
                              &out_length);
        // The proof step held the code.
        if (!was_authenticated && session_->srp.is_authenticated()) right_proof_ = true;
    }
    const std::unique_ptr<uint8_t, malloc_free> owned(out);
    if (out && out_length > 0) {
        reply << x.request.version << " 200 OK\r\n"
              << "Content-Type: application/x-apple-binary-plist\r\n"
              << "Content-Length: " << out_length << kCrLf << kServerLine;
        x.cseq_line();
        reply << kCrLf;
        reply.append(out, out_length);
        return air_rc::answered;
    }
    // A wrong code and a malformed step look the same to the sender; both are a try.
    if (!pairing_code_.empty() && code_failures_ < kMaxPendingCodeFailures) ++code_failures_;
    write_authorization_required(x);
    return air_rc::code_needed;
}

int32_t air_negotiation::pair_verify(air_exchange& x) {
    air_reply& reply = x.reply;
    const air_request& request = x.request;
    if (session_ && verify_step_ == 0) {
        uint8_t out[kVerifyReplyBytes];
        uint32_t out_length = sizeof out;
        if (pair_verify_step1(session_, request.body, request.body_length, out, &out_length) == 0 &&
            out_length <= sizeof out) {
            verify_step_ = 1;
            first_setup_ = 1;
            reply << "RTSP/1.0 200 OK\r\n"
                  << "Content-Type: application/octet-stream\r\n"
                  << "Content-Length: " << out_length << kCrLf << kServerLine;
            x.cseq_line();
            reply << kCrLf;
            reply.append(out, out_length);
            return air_rc::answered;
        }
    } else if (session_ && verify_step_ == 1) {
        if (pair_verify_step2(session_, request.body, request.body_length) == 0) {
            air_identity identity;
            std::copy(std::begin(session_->peer_identity_key), std::end(session_->peer_identity_key),
                      identity.begin());
            verify_step_ = 0;
            if (x.authentication_required) {
                // Only the identity that paired, or one trusted for having proved the code
                // before, stands for the code: anyone can make a key and sign with it.
                if (!identity_proves_code(identity)) {
                    write_authorization_required(x);
                    return air_rc::refused;
                }
                authorized_ = 1;
                code_proved_ = true;
            }
            verified_identity_ = identity;
            identity_verified_ = true;
            verified_session_id_.assign(request.header("X-Apple-Session-ID"));
            if (!verified_session_id_.empty()) verify_session_id_ = verified_session_id_;
            reply << "RTSP/1.0 200 OK\r\n"
                  << "Content-Type: application/octet-stream\r\n"
                  << "Content-Length: 0\r\n"
                  << kServerLine;
            x.cseq_line();
            reply << kCrLf;
            opens_media_ = true;
            return air_rc::answered;
        }
    }
    verify_step_ = 0;
    write_empty_reply(x, request.version, "400 Bad Request");
    return air_rc::answered;
}

uint32_t air_negotiation::take_code_failures() {
    return std::exchange(code_failures_, 0u);
}

bool air_negotiation::identity_proves_code(const air_identity& identity) const {
    if (session_ && session_->identity_paired &&
        std::equal(identity.begin(), identity.end(), std::begin(session_->paired_identity_key)))
        return true;
    return trust_check_ && trust_check_(identity);
}

void air_negotiation::drop_pairing_state() {
    for (std::string* nonce : {&nonce_, &demanded_nonce_}) {
        OPENSSL_cleanse(nonce->data(), nonce->size());
        nonce->clear();
    }
    verify_step_ = 0;
    if (session_) {
        session_->srp.reset();
        session_->identity_paired = 0;
    }
}

void air_negotiation::require_code(const std::string& code) {
    if (code_proved_) return;
    set_password(code.c_str());
    authorized_ = code.empty() ? 1 : 0;
    drop_pairing_state();
}
