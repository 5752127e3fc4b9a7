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

constexpr int32_t kAnswered = 0;
constexpr int32_t kNotAnswered = 6;
constexpr int32_t kCodeNeeded = 7;
constexpr int32_t kFailed = 10;
constexpr int32_t kKeepAlive = 18;
constexpr int32_t kOpenMedia = 19;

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

// A reply without body: the status line, the CSeq line, "Content-Length: 0", the server.
void write_empty_reply(air_exchange& x, std::string_view version, std::string_view status) {
    x.reply << version << " " << status << kCrLf;
    x.cseq_line();
    x.reply << "Content-Length: 0\r\n" << kServerLine << kCrLf;
}

struct malloc_free {
    void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

int32_t air_negotiation::handle_request(tvn::async_socket_it* transport, const uint8_t* body,
                                        uint32_t body_length, air_reply* reply) {
    if (!reply) return kFailed;
    reply->reset();
    air_request request;
    // A request line without method, target and version cannot be dispatched or answered.
    if (!request.parse(air_request_headers(transport), body, body_length)) return kFailed;
    air_exchange x{*this, session_, request, *reply, (clock_ ? clock_ : system_clock_seconds)()};
    x.authentication_required = !pairing_code_.empty() && authorized_ == 0;
    opens_media_ = false;
    const int32_t result = dispatch(x);
    const bool no_ports =
        std::all_of(media_ports_.begin(), media_ports_.end(), [](uint32_t p) { return p == 0; });
    if (result == kAnswered && opens_media_ && !probe_entry_ && !setup_seen_ && no_ports) return kOpenMedia;
    return result;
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
        return kAnswered;
    }
    if (air_iequals(target, "/pair-pin-start")) {
        write_empty_reply(x, x.request.version, "200 OK");
        return kCodeNeeded;
    }
    if (air_iequals(target, "/pair-setup-pin")) return pair_setup_pin(x);
    if (air_iequals(target, "/pair-verify")) return pair_verify(x);
    if (air_iequals(target, "/stream")) return air_handle_stream(x);
    if (air_iequals(target, "/reverse")) return air_handle_reverse(x);
    if (air_iequals(target, "/feedback")) {
        write_empty_reply(x, "RTSP/1.0", "200 OK");
        return kKeepAlive;
    }
    if (air_iequals(target, "/play")) return air_handle_play(x);
    if (contains(target, "/rate")) return air_handle_rate(x);
    if (contains(target, "/volume")) return air_handle_volume(x);
    if (air_iequals(target, "/stop")) return air_handle_stop(x);
    if (contains(target, "/scrub")) return air_handle_scrub(x);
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
    if (air_iequals(target, "/scrub")) return air_reply_scrub(x);
    if (air_iequals(target, "/playback-info")) return air_reply_playback_info(x);
    return kAnswered;  // an empty reply
}

int32_t air_negotiation::dispatch_put(air_exchange& x) {
    const std::string& target = x.request.target;
    if (air_iequals(target, "/photo")) return air_handle_photo(x);
    if (air_iequals(target, "/slideshows/1")) return air_handle_slideshow(x);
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

    if (air_iequals(method, "ANNOUNCE")) return air_handle_announce(x);
    if (air_iequals(method, "SETUP")) {
        if (!authorize(x)) return kCodeNeeded;
        setup_seen_ = true;
        return air_handle_setup(x);
    }
    if (air_iequals(method, "FLUSH")) return air_handle_flush(x);
    if (air_iequals(method, "TEARDOWN")) return air_handle_teardown(x);
    if (air_iequals(method, "RECORD")) {
        reply << "Content-Length: 0\r\n"
              << "Audio-Latency: 12\r\n"
              << kCrLf;
        return kAnswered;
    }
    if (get_parameter) return air_handle_get_parameter(x);
    if (air_iequals(method, "SET_PARAMETER")) return air_handle_set_parameter(x);
    if (air_iequals(method, "OPTIONS")) {
        if (!authorize(x)) return kCodeNeeded;
        reply << kOptionsPublic << kCrLf;
        opens_media_ = true;
        return kAnswered;
    }
    if (method == "HTTP/1.1") return air_handle_reverse_response(x);
    reply << kCrLf;
    return kNotAnswered;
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
        return kAnswered;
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
    return kAnswered;
}

int32_t air_negotiation::pair_setup_pin(air_exchange& x) {
    air_reply& reply = x.reply;
    uint8_t* out = nullptr;
    uint32_t out_length = 0;
    if (session_) {
        pair_setup_pin_handle(session_, x.request.body, x.request.body_length, pairing_code_.c_str(), &out,
                              &out_length);
    }
    const std::unique_ptr<uint8_t, malloc_free> owned(out);
    if (out && out_length > 0) {
        reply << x.request.version << " 200 OK\r\n"
              << "Content-Type: application/x-apple-binary-plist\r\n"
              << "Content-Length: " << out_length << kCrLf << kServerLine;
        x.cseq_line();
        reply << kCrLf;
        reply.append(out, out_length);
        return kAnswered;
    }
    // A wrong code and a malformed step look the same to the sender; both are a try.
    if (!pairing_code_.empty()) ++code_failures_;
    reply << x.request.version << " 470 Connection Authorization Required\r\n"
          << "Content-Length: 0\r\n"
          << kServerLine;
    x.cseq_line();
    reply << kCrLf;
    return kCodeNeeded;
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
            return kAnswered;
        }
    } else if (session_ && verify_step_ == 1) {
        if (pair_verify_step2(session_, request.body, request.body_length) == 0) {
            if (const std::string_view id = request.header("X-Apple-Session-ID"); !id.empty())
                verify_session_id_.assign(id);
            verify_step_ = 0;
            reply << "RTSP/1.0 200 OK\r\n"
                  << "Content-Type: application/octet-stream\r\n"
                  << "Content-Length: 0\r\n"
                  << kServerLine;
            x.cseq_line();
            reply << kCrLf;
            opens_media_ = true;
            return kAnswered;
        }
    }
    verify_step_ = 0;
    write_empty_reply(x, request.version, "400 Bad Request");
    return kAnswered;
}

uint32_t air_negotiation::take_code_failures() {
    return std::exchange(code_failures_, 0u);
}

void air_negotiation::drop_pairing_state() {
    OPENSSL_cleanse(nonce_.data(), nonce_.size());
    nonce_.clear();
    verify_step_ = 0;
    if (session_) session_->srp.reset();
}
