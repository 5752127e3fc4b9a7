// The request handlers the dispatcher (air_negotiation::handle_request) routes to, one block
// per kind of request. Each answers a result code of handle_request: what it wrote into the
// exchange's reply is sent for the codes that send one. Everything runs on the application
// worker thread, one request of a protocol object at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/air_exchange.h"

class air_session;
class liveplay_it;

// The result codes of handle_request, by name: what the server sends and does for each is in
// mv_airtune_server.h, their meaning in air_negotiation.h.
namespace air_rc {
inline constexpr int32_t answered = 0;
inline constexpr int32_t response_taken = 1;  // a response on the reverse channel, not answered
inline constexpr int32_t send_reverse = 2;    // answered; the pending reverse request goes out
inline constexpr int32_t torn_down = 3;       // TEARDOWN of a stream type
inline constexpr int32_t mirror_accepted = 4;
inline constexpr int32_t audio_set_up = 5;
inline constexpr int32_t not_answered = 6;   // a response on the reverse channel, not taken
inline constexpr int32_t code_needed = 7;    // the code is to be shown: asked for, or refused
inline constexpr int32_t unknown_action = 9;  // a picture with an unknown asset action: 400
inline constexpr int32_t failed = 10;         // the request could not be carried out: 400
inline constexpr int32_t reverse_opened = 11;
inline constexpr int32_t picture_shown = 12;
inline constexpr int32_t playback_started = 13;  // and the pending reverse request goes out
inline constexpr int32_t playback_stopped = 14;
inline constexpr int32_t artwork = 15;
inline constexpr int32_t now_playing = 16;
inline constexpr int32_t audio_refused = 17;  // the media session refused the audio stream
inline constexpr int32_t keep_alive = 18;
inline constexpr int32_t open_media = 19;  // answered; the session's media listeners are due
inline constexpr int32_t refused = 20;     // a refusal is sent, and nothing else follows
inline constexpr int32_t unreadable = 21;  // 400 is sent and the connection closed

// Whether the server sends the reply of a result: every request is answered, except a
// response on the reverse channel, which is no request.
constexpr bool sends_reply(int32_t result) {
    return result != response_taken && result != not_answered;
}
}  // namespace air_rc

// How many body bytes a request may bring. Pictures and playback content (PUT "/photo", a
// picture in SET_PARAMETER, POST "/play", and the responses on the reverse channel, which
// carry slideshow pictures) kMaxContentBody; every other request, and one whose request line
// cannot be read, kMaxControlBody. A larger body is refused before it is read.
inline constexpr uint32_t kMaxControlBody = 64 * 1024;
inline constexpr uint32_t kMaxContentBody = 8 * 1024 * 1024;
uint32_t air_body_limit(const air_request& request);
// A refusal without body in place of anything written: the request's version (RTSP/1.0 for
// a request line that cannot be read) and `status`, the CSeq line, "Content-Length: 0", the
// server line.
void air_reply_refusal(const air_request& request, std::string_view status, air_reply* reply);
// The refusal of a body beyond that limit: " 413 Request Entity Too Large".
void air_reply_too_large(const air_request& request, air_reply* reply);

// The media session the exchange's record delivers into; null without record or session.
liveplay_it* air_media_session(const air_exchange& x);
// Pushes a JPEG picture into `media` under the cache key `name` with the picture flags (bit 0
// keep in the cache, bit 1 show): the push's result.
int32_t air_push_picture(liveplay_it* media, std::string_view name, int32_t flags, const uint8_t* data,
                         uint32_t length);

// ---- Device information

// GET "/info": the receiver's description as a binary property list. 0, or 10 without a
// media-session record.
int32_t air_reply_info(air_exchange& x);
// GET "/server-info": the small XML description of older senders. 0.
int32_t air_reply_server_info(air_exchange& x);
// GET "/stream.xml": the screen description of older senders. 0, or 10 without a record.
int32_t air_reply_stream_xml(air_exchange& x);

// The MAC address text of the first network adapter: its eight physical-address bytes as
// upper-case hexadecimal pairs joined by ":"; empty when there is no adapter.
std::string air_mac_address_text();
// The "/server-info" body for that MAC address text: an XML property list without white
// space between its elements.
std::string build_server_info_body(std::string_view mac_address);
// The "/stream.xml" body for the primary screen's size in pixels: an XML property list with
// one element to a line.
std::string build_stream_xml_body(int32_t width, int32_t height);

// Developer tools, called by no request: the bytes of file `from` written to file `to` as
// text, each value followed by a comma, 16 to a line ("0x"-prefixed lower-case hexadecimal
// with `hex`, else decimal); false when either file fails. The display identification dump
// turns an EDID file into the text of the display block that "/info" sends.
bool air_dump_bytes_as_text(const char* from, const char* to, bool hex);
bool air_dump_display_identification(const char* edid_path, const char* text_path);

// ---- Stream set-up

// SETUP once the sender is authorised (the common RTSP header is written): 4, 5, 17 or 10.
int32_t air_handle_setup(air_exchange& x);
// POST "/stream" of the mirroring connection: 4 (nothing written) or 10.
int32_t air_handle_stream(air_exchange& x);
// ANNOUNCE (after the common RTSP header): 0, 17 or 10.
int32_t air_handle_announce(air_exchange& x);
// FLUSH (after the common RTSP header): 0 or 10.
int32_t air_handle_flush(air_exchange& x);
// TEARDOWN (after the common RTSP header): 3 or 0.
int32_t air_handle_teardown(air_exchange& x);

// ---- HTTP playback, slideshow and reverse events

int32_t air_handle_reverse(air_exchange& x);           // POST "/reverse": 11
int32_t air_handle_play(air_exchange& x);              // POST "/play": 13 or 10
int32_t air_handle_rate(air_exchange& x);              // POST to a target with "/rate": 0 or 10
int32_t air_handle_volume(air_exchange& x);            // POST to a target with "/volume": 0 or 10
int32_t air_handle_stop(air_exchange& x);              // POST "/stop": 14 or 10
int32_t air_handle_scrub(air_exchange& x);             // POST to a target with "/scrub": 0 or 10
int32_t air_handle_post(air_exchange& x);              // any other POST: 0
int32_t air_reply_scrub(air_exchange& x);              // GET "/scrub": 0 or 10
int32_t air_reply_playback_info(air_exchange& x);      // GET "/playback-info": 2 or 10
int32_t air_handle_photo(air_exchange& x);             // PUT "/photo": 0, 12, 9 or 10
int32_t air_handle_slideshow(air_exchange& x);         // PUT "/slideshows/1": 0, 2 or 10
int32_t air_handle_put(air_exchange& x);               // any other PUT: 0
int32_t air_handle_reverse_response(air_exchange& x);  // a response on the reverse channel: 1 or 6

// ---- Session parameters

// GET_PARAMETER and SET_PARAMETER, after the common RTSP header: 0; and 15, 16 or 10.
int32_t air_handle_get_parameter(air_exchange& x);
int32_t air_handle_set_parameter(air_exchange& x);
// The media session's volume level (0 … 255) for a sender's volume in dB: 0 dB is 255, and
// -144 (mute) and anything below about -31 is 0.
int32_t air_volume_level(double volume);

// ---- Pair-setup with the on-screen code

// One "/pair-setup-pin" step of the record's SRP exchange with the code `password`. On
// success *reply is a new malloc'd binary property list of *reply_length bytes, which the
// caller frees; on failure *reply_length stays 0. 0, or -1 on failure.
int32_t pair_setup_pin_handle(air_session* record, const uint8_t* body, uint32_t body_length,
                              const char* password, uint8_t** reply, uint32_t* reply_length);

// ---- Pair-verify

// Step 1: a 68-byte body; *reply_length holds the room at `reply` on entry (at least 96) and
// 96 on success. 0, or -1 with the record unchanged.
int32_t pair_verify_step1(air_session* record, const uint8_t* body, uint32_t body_length, uint8_t* reply,
                          uint32_t* reply_length);
// Step 2: a 68-byte body with the sender's signature. 0, or -1.
int32_t pair_verify_step2(air_session* record, const uint8_t* body, uint32_t body_length);
