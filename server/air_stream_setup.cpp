// The stream set-up requests: SETUP (the property-list form of current senders and the
// "Transport" form of senders that announced their audio), the POST to "/stream" on the
// mirroring connection, ANNOUNCE with its SDP body, FLUSH and TEARDOWN. They fill the
// connection's media-session record, open the audio side of the media session, obtain the
// session key through the stream-key module and answer with the session's media ports.
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/util/log.h"
#include "liveplay/liveplay.h"
#include "server/air_handlers.h"
#include "server/air_negotiation.h"
#include "server/pl_node.h"
#include "server/stream_key.h"

namespace {

constexpr int64_t kStreamAudio = 96;
constexpr int64_t kStreamMirror = 110;
constexpr uint32_t kLegacyStreamPort = 7100;
constexpr size_t kIvBytes = 16;
constexpr uint32_t kSamplesPerFrameScale = 100;  // "spf" × 100 is the audio clock's rate

constexpr std::string_view kBinaryPlist = "application/x-apple-binary-plist";
constexpr std::string_view kSessionLine = "Session: DEADBEEF\r\n";

constexpr uint8_t kCodecPcm = 0;
constexpr uint8_t kCodecAlac = 1;
constexpr uint8_t kCodecAac = 3;
constexpr uint8_t kCodecUnknownCt = 255;

// The ALAC parameters of a property-list SETUP: frame length, compatible version, bit depth,
// pb, mb, kb, channels, maximum run, maximum frame bytes, average bit rate, sample rate.
constexpr int32_t kAlacDefaults[11] = {352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
constexpr int32_t kDefaultChannels = 2;
constexpr int32_t kDefaultRate = 44100;
constexpr size_t kAlacFmtpFields = 12;  // the payload type, then the eleven parameters

// ---- property lists

struct pl_release {
    void operator()(pl_node n) const { pl_free(n); }
};
using pl_ptr = std::unique_ptr<pl_node_value, pl_release>;

struct malloc_release {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using malloc_ptr = std::unique_ptr<T, malloc_release>;

pl_ptr parse_dict(const uint8_t* body, uint32_t length) {
    pl_node root = nullptr;
    if (!body || length == 0 || pl_parse(body, length, &root) != 0) return nullptr;
    pl_ptr owned(root);
    if (pl_node_type(owned.get()) != PL_TYPE_DICT) return nullptr;
    return owned;
}

// The data node's bytes when it holds exactly `size` of them.
bool copy_data_of_size(pl_node node, size_t size, uint8_t* out) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (pl_get_data(node, &bytes, &length) != 0) return false;
    const malloc_ptr<uint8_t> owned(bytes);
    if (length != size) return false;
    std::memcpy(out, bytes, size);
    return true;
}

bool get_text(pl_node node, std::string* out) {
    char* text = nullptr;
    if (pl_get_string(node, &text) != 0) return false;
    const malloc_ptr<char> owned(text);
    out->assign(text ? text : "");
    return true;
}

bool set_integer(pl_node dict, const char* key, int64_t value) {
    pl_node n = pl_new_integer(value);
    return n && pl_dict_set(dict, key, n) == 0;
}

// ---- the records' parts of the set-up

// "ct" 1, 2, 4, 8 … → 0, 1, 2, 3 …: the base-2 logarithm rounded down; 255 for 0 or less.
uint8_t codec_from_ct(int64_t ct) {
    if (ct <= 0) return kCodecUnknownCt;
    uint8_t log2 = 0;
    while (ct > 1) {
        ct >>= 1;
        ++log2;
    }
    return log2;
}

// The property-list SETUP body into the record: 0, or -1 for a body that is not a
// dictionary or whose stream list, "ekey" or "eiv" is malformed (nothing after it is stored).
int32_t parse_setup(air_session& s, const uint8_t* body, uint32_t length, bool* is_audio) {
    *is_audio = false;
    const pl_ptr root = parse_dict(body, length);
    if (!root) return -1;
    const pl_node streams = pl_dict_find(root.get(), "streams");
    if (!streams) {
        s.stream_connection_id = 0;
    } else if (pl_node_type(streams) == PL_TYPE_ARRAY) {
        const pl_node stream = pl_array_at(streams, 0);
        if (!stream) return -1;
        if (pl_node_type(stream) == PL_TYPE_DICT) {
            int64_t type = 0;
            pl_get_integer(pl_dict_find(stream, "type"), &type);
            if (type == kStreamAudio) {
                *is_audio = true;
                int64_t value = 0;
                if (pl_get_integer(pl_dict_find(stream, "ct"), &value) == 0)
                    s.audio_codec = codec_from_ct(value);
                if (pl_get_integer(pl_dict_find(stream, "spf"), &value) == 0) {
                    if (value < 0 || value > std::numeric_limits<uint32_t>::max() / kSamplesPerFrameScale)
                        return -1;
                    s.audio.clock.rate = static_cast<uint32_t>(value) * kSamplesPerFrameScale;
                }
            } else {
                int64_t id = 0;
                pl_get_integer(pl_dict_find(stream, "streamConnectionID"), &id);
                s.stream_connection_id = static_cast<uint64_t>(id);  // senders send it unsigned
            }
        }
    }
    if (const pl_node ekey = pl_dict_find(root.get(), "ekey")) {
        s.session_key_ready = 0;
        if (!copy_data_of_size(ekey, sizeof s.mirror_key_material, s.mirror_key_material)) return -1;
        std::memcpy(s.audio_key_material, s.mirror_key_material, sizeof s.audio_key_material);
    }
    if (const pl_node eiv = pl_dict_find(root.get(), "eiv"); pl_node_type(eiv) == PL_TYPE_DATA) {
        if (!copy_data_of_size(eiv, kIvBytes, s.mirror_iv)) return -1;
        std::memcpy(s.mirror_iv_initial, s.mirror_iv, kIvBytes);
        s.audio.set_iv(s.mirror_iv);
    }
    get_text(pl_dict_find(root.get(), "model"), &s.sender_model);
    get_text(pl_dict_find(root.get(), "osBuildVersion"), &s.sender_build);
    return 0;
}

// The "/stream" body: "param1" (72 bytes of key material) and "param2" (the 16-byte IV), both
// required; nothing is stored unless both are right.
int32_t parse_stream_keys(air_session& s, const uint8_t* body, uint32_t length) {
    const pl_ptr root = parse_dict(body, length);
    uint8_t material[kStreamKeyMaterialBytes], iv[kIvBytes];
    if (!root || !copy_data_of_size(pl_dict_find(root.get(), "param1"), sizeof material, material) ||
        !copy_data_of_size(pl_dict_find(root.get(), "param2"), sizeof iv, iv))
        return -1;
    std::memcpy(s.mirror_key_material, material, sizeof material);
    std::memcpy(s.mirror_iv, iv, sizeof iv);
    std::memcpy(s.mirror_iv_initial, iv, sizeof iv);
    OPENSSL_cleanse(material, sizeof material);
    return 0;
}

// A TEARDOWN body whose first stream names its type.
void parse_teardown(air_session& s, const uint8_t* body, uint32_t length) {
    const pl_ptr root = parse_dict(body, length);
    if (!root) return;
    const pl_node stream = pl_array_at(pl_dict_find(root.get(), "streams"), 0);
    int64_t type = 0;
    if (pl_node_type(stream) != PL_TYPE_DICT || pl_get_integer(pl_dict_find(stream, "type"), &type) != 0)
        return;
    s.teardown_stream_type = type == kStreamAudio ? kStreamAudio : type == kStreamMirror ? kStreamMirror : 0;
}

// The session key from the sender's key material (null: the module's material is missing)
// through the installed stream-key module: 0, or -1.
int32_t obtain_session_key(air_exchange& x, stream_key_origin origin, const uint8_t* material) {
    air_session& s = *x.session;
    stream_key_request request;
    request.origin = origin;
    request.material = material;
    if (std::any_of(std::begin(s.verify_shared_secret), std::end(s.verify_shared_secret),
                    [](uint8_t b) { return b != 0; })) {
        request.shared_secret = s.verify_shared_secret;
        request.shared_secret_length = sizeof s.verify_shared_secret;
    }
    request.sender_model = s.sender_model;
    request.sender_build = s.sender_build;
    request.legacy = s.legacy_sender != 0;
    const std::shared_ptr<stream_key_unwrapper> module = stream_key_current();
    uint8_t key[kStreamSessionKeyBytes];
    const int r = module->unwrap(request, key);
    if (r == stream_key_rc::not_configured) {
        x.protocol.note_stream_key_missing();
        return -1;
    }
    if (r != stream_key_rc::ok) {
        TVN_LOG(WARNING, "air_stream_setup the stream-key module refused the key material, module = "
                             << module->kind() << ", origin = " << static_cast<int>(origin));
        return -1;
    }
    // Owned by the session; null without memory.
    if (!s.session_key) s.session_key.reset(new (std::nothrow) uint8_t[air_session::kSessionKeyBytes]);
    if (s.session_key) std::memcpy(s.session_key.get(), key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    if (!s.session_key) return -1;
    s.session_key_ready = 1;
    return 0;
}

// Opens the audio side of the media session: 0, or -1 without a session or when it refuses.
int32_t open_audio(air_session& s, liveplay_config* config) {
    return s.sink && s.sink->open(config) == 0 ? 0 : -1;
}

liveplay_config audio_config(liveplay_data_it* receiver) {
    liveplay_config config;
    config.media_type = 1;
    config.pcm_receiver = receiver;
    config.channels = kDefaultChannels;
    config.sample_rate = kDefaultRate;
    return config;
}

// ---- replies

// The SETUP reply of an audio stream: "eventPort" and "timingPort" on the first set-up, and
// the stream's control and data ports.
bool setup_audio_reply(bool first, uint32_t timing, uint32_t event, uint32_t control, uint32_t data,
                       std::vector<uint8_t>* out);
// The SETUP reply of a mirroring stream or of a set-up without streams: "eventPort" on the
// first set-up, the stream's data port when a stream was named, "timingPort" always.
bool setup_mirror_reply(bool first, uint32_t timing, uint32_t event, uint32_t data, bool with_stream,
                        std::vector<uint8_t>* out);

bool to_binary(pl_node dict, std::vector<uint8_t>* out) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (pl_to_binary(dict, &bytes, &length) != 0) return false;
    const malloc_ptr<uint8_t> owned(bytes);
    out->assign(bytes, bytes + length);
    return true;
}

bool add_stream(pl_node dict, std::initializer_list<std::pair<const char*, int64_t>> members) {
    pl_node stream = pl_new_dict();
    if (!stream) return false;
    bool ok = true;
    for (const auto& [key, value] : members)
        ok = ok && set_integer(stream, key, value);
    pl_node streams = pl_new_array();
    if (!ok || !streams) {
        pl_free(stream);
        pl_free(streams);
        return false;
    }
    return pl_array_append(streams, stream, 1) == 0 && pl_dict_set(dict, "streams", streams) == 0;
}

bool setup_audio_reply(bool first, uint32_t timing, uint32_t event, uint32_t control, uint32_t data,
                       std::vector<uint8_t>* out) {
    const pl_ptr dict(pl_new_dict());
    return dict &&
           (!first ||
            (set_integer(dict.get(), "eventPort", event) && set_integer(dict.get(), "timingPort", timing))) &&
           add_stream(dict.get(), {{"controlPort", control}, {"dataPort", data}, {"type", kStreamAudio}}) &&
           to_binary(dict.get(), out);
}

bool setup_mirror_reply(bool first, uint32_t timing, uint32_t event, uint32_t data, bool with_stream,
                        std::vector<uint8_t>* out) {
    const pl_ptr dict(pl_new_dict());
    return dict && (!first || set_integer(dict.get(), "eventPort", event)) &&
           (!with_stream || add_stream(dict.get(), {{"dataPort", data}, {"type", kStreamMirror}})) &&
           set_integer(dict.get(), "timingPort", timing) && to_binary(dict.get(), out);
}

// Replaces what was written with the binary property-list reply.
void write_plist_reply(air_exchange& x, const std::vector<uint8_t>& plist) {
    air_reply& reply = x.reply;
    reply.reset();
    reply << "RTSP/1.0 200 OK\r\n"
          << "Content-Type: " << kBinaryPlist << kCrLf
          << "Content-Length: " << static_cast<uint32_t>(plist.size()) << kCrLf << kServerLine;
    x.cseq_line();
    reply << kCrLf;
    reply.append(plist.data(), plist.size());
}

// ---- texts

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits at every single `separator`.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t at = s.find(separator, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// The value of the first SDP attribute `name` (with its colon) anywhere in the body: the
// rest of its line, trimmed.
std::string_view sdp_value(std::string_view sdp, std::string_view name) {
    const size_t at = sdp.find(name);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = sdp.substr(at + name.size());
    return trim(rest.substr(0, rest.find_first_of("\r\n")));
}

bool parse_i32(std::string_view text, int32_t* out) {
    text = trim(text);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// An RTP timestamp: any 32-bit value, signed or not (RTP timestamps are unsigned 32-bit
// counters), kept with its sign in 64 bits.
bool parse_rtp_time(std::string_view text, int64_t* out) {
    text = trim(text);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
        v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<uint32_t>::max())
        return false;
    *out = v;
    return true;
}

// Base64 text padded with "=" to whole groups, decoded; true when it gives exactly `size`
// bytes.
bool decode_base64_of_size(std::string_view text, size_t size, uint8_t* out) {
    std::string padded(text);
    padded.append((4 - padded.size() % 4) % 4, '=');
    uint32_t length = static_cast<uint32_t>(padded.size());
    const malloc_ptr<uint8_t> bytes(pl_base64_decode(padded.c_str(), &length));
    if (!bytes || length != size) return false;
    std::memcpy(out, bytes.get(), size);
    return true;
}

// ---- SETUP

int32_t setup_with_property_list(air_exchange& x) {
    air_session* s = x.session;
    if (!s || !x.request.body || x.request.body_length == 0) return air_rc::failed;
    bool is_audio = false;
    if (parse_setup(*s, x.request.body, x.request.body_length, &is_audio) != 0) return air_rc::failed;
    if (!s->session_key_ready &&
        obtain_session_key(x, stream_key_origin::setup_ekey, s->mirror_key_material) != 0)
        return air_rc::failed;

    const air_media_ports& p = x.protocol.media_ports();
    const bool first = x.protocol.first_setup();
    std::vector<uint8_t> plist;
    int32_t result = air_rc::failed;
    if (is_audio) {
        if (!setup_audio_reply(first, p[3], p[0], p[0], p[2], &plist)) return air_rc::failed;
        x.protocol.clear_first_setup();
        if (s->derive_audio_key() != 0) return air_rc::failed;
        s->audio.clock.clear();
        liveplay_config config = audio_config(x.protocol.pcm_receiver());
        if (s->audio_codec == kCodecAlac) {
            config.codec_params_set = 1;
            std::copy(std::begin(kAlacDefaults), std::end(kAlacDefaults), config.codec_params);
        }
        result = open_audio(*s, &config) == 0 ? air_rc::audio_set_up : air_rc::audio_refused;
    } else {
        if (!setup_mirror_reply(first, p[1], p[3], p[4], s->stream_connection_id != 0, &plist))
            return air_rc::failed;
        x.protocol.clear_first_setup();
        if (!s->open_mirror_stream() || s->derive_mirror_key() != 0) return air_rc::failed;
        result = air_rc::mirror_accepted;
    }
    write_plist_reply(x, plist);
    return result;
}

// Senders that announced their audio name their transport in a header.
int32_t setup_with_transport(air_exchange& x) {
    const std::string_view transport = x.request.header("Transport");
    const air_media_ports& p = x.protocol.media_ports();
    air_reply& reply = x.reply;
    if (transport.find("RTP/AVP/UDP") != std::string_view::npos) {
        std::string_view mode;
        if (const size_t at = transport.find("mode="); at != std::string_view::npos) {
            mode = transport.substr(at + 5);
            mode = mode.substr(0, mode.find(';'));
        }
        reply << kSessionLine << "Transport: RTP/AVP/UDP;unicast;mode=" << mode << ";server_port=" << p[2]
              << ";control_port=" << p[0] << ";timing_port=" << p[1] << kCrLf;
    } else if (transport.find("RTP/AVP/TCP") != std::string_view::npos) {
        reply << kSessionLine
              << "Transport: RTP/AVP/TCP;unicast;mode=record;server_port=" << kLegacyStreamPort << ";"
              << kCrLf;
    } else {
        return air_rc::failed;
    }
    x.protocol.clear_first_setup();
    reply << kCrLf;
    return air_rc::audio_set_up;
}

// ---- ANNOUNCE

// The audio format of the SDP body into the configuration and the record's codec: false for a
// format that is not ALAC, AAC or L16, or a line with fewer fields than it needs.
bool read_sdp_format(std::string_view sdp, air_session& s, liveplay_config* config) {
    const std::vector<std::string_view> rtpmap = split(sdp_value(sdp, "rtpmap:"), ' ');
    if (rtpmap.size() < 2) return false;
    if (air_iequals(rtpmap[1], "AppleLossless")) {
        const std::vector<std::string_view> fmtp = split(sdp_value(sdp, "fmtp:"), ' ');
        if (fmtp.size() < kAlacFmtpFields) return false;
        for (size_t i = 0; i < std::size(config->codec_params); ++i) {
            if (!parse_i32(fmtp[i + 1], &config->codec_params[i])) return false;
        }
        config->sample_rate = config->codec_params[10];
        config->channels = kDefaultChannels;
        config->codec_params_set = 1;
        s.audio_codec = kCodecAlac;
        return true;
    }
    const std::vector<std::string_view> format = split(rtpmap[1], '/');
    if (format.size() < 3) return false;
    uint8_t codec = 0;
    if (air_iequals(format[0], "mpeg4-generic")) {
        codec = kCodecAac;
    } else if (air_iequals(format[0], "L16")) {
        codec = kCodecPcm;
    } else {
        return false;
    }
    if (!parse_i32(format[1], &config->sample_rate) || !parse_i32(format[2], &config->channels)) return false;
    s.audio_codec = codec;
    return true;
}

// The key material of the SDP attribute the stream-key module reads and the "aesiv:" IV,
// then the session key and the audio key: 0, or -1.
int32_t announce_keys(air_exchange& x, std::string_view sdp) {
    air_session& s = *x.session;
    const std::string_view attribute = stream_key_current()->announce_attribute();
    if (attribute.empty()) {
        // The module reads no ANNOUNCE attribute: it decides, and without material it can only
        // refuse (the "none" module then tells why).
        return obtain_session_key(x, stream_key_origin::announce, nullptr);
    }
    const std::string_view material = sdp_value(sdp, std::string(attribute) + ":");
    const std::string_view iv_text = sdp_value(sdp, "aesiv:");
    uint8_t iv[kIvBytes];
    if (material.empty() || iv_text.empty() ||
        !decode_base64_of_size(material, sizeof s.audio_key_material, s.audio_key_material) ||
        !decode_base64_of_size(iv_text, sizeof iv, iv))
        return -1;
    s.audio.set_iv(iv);
    if (obtain_session_key(x, stream_key_origin::announce, s.audio_key_material) != 0) return -1;
    return s.derive_audio_key() == 0 ? 0 : -1;
}

}  // namespace

// ---- the handlers

int32_t air_handle_setup(air_exchange& x) {
    return x.session && x.session->legacy_sender ? setup_with_transport(x) : setup_with_property_list(x);
}

int32_t air_handle_stream(air_exchange& x) {
    air_session* s = x.session;
    if (!s || !x.request.body || x.request.body_length == 0 ||
        parse_stream_keys(*s, x.request.body, x.request.body_length) != 0 ||
        obtain_session_key(x, stream_key_origin::stream_param1, s->mirror_key_material) != 0 ||
        !s->open_mirror_stream() || s->derive_mirror_key() != 0)
        return air_rc::failed;
    x.reply.reset();
    return air_rc::mirror_accepted;
}

int32_t air_handle_announce(air_exchange& x) {
    air_session* s = x.session;
    if (!s) return air_rc::failed;
    s->legacy_sender = 1;
    const std::string_view sdp(reinterpret_cast<const char*>(x.request.body),
                               x.request.body ? x.request.body_length : 0);
    liveplay_config config = audio_config(x.protocol.pcm_receiver());
    if (!read_sdp_format(sdp, *s, &config)) return air_rc::failed;
    s->audio.clock.rate = config.sample_rate > 0 ? static_cast<uint32_t>(config.sample_rate) : 0;
    s->audio.clock.clear();
    if (!s->sink) return air_rc::failed;
    const int32_t opened = open_audio(*s, &config);
    // A key that does not come leaves the audio side open.
    if (announce_keys(x, sdp) != 0) return air_rc::failed;
    x.reply << kCrLf;
    return opened == 0 ? air_rc::answered : air_rc::audio_refused;
}

int32_t air_handle_flush(air_exchange& x) {
    const std::string_view info = x.request.header("RTP-Info");
    if (!info.empty()) {
        // "seq=<n>;rtptime=<t>": a sender that names a resume point names both.
        const std::vector<std::string_view> parts = split(info, ';');
        if (parts.size() < 2) return air_rc::failed;
        int32_t sequence = 0;
        int64_t rtp_time = 0;
        const size_t seq_at = parts[0].find("seq=");
        const size_t time_at = parts[1].find("rtptime=");
        const bool has_seq = seq_at != std::string_view::npos;
        const bool has_time = time_at != std::string_view::npos;
        if ((has_seq && !parse_i32(parts[0].substr(seq_at + 4), &sequence)) ||
            (has_time && !parse_rtp_time(parts[1].substr(time_at + 8), &rtp_time)))
            return air_rc::failed;
        if (has_seq && has_time) {
            if (!x.session || !x.session->sink) return air_rc::failed;
            liveplay_resume_point point;
            point.sequence = sequence;
            point.rtp_time = rtp_time;
            x.session->sink->control(liveplay_control::resume_point, &point);
        }
    }
    x.reply << kCrLf;
    return air_rc::answered;
}

int32_t air_handle_teardown(air_exchange& x) {
    x.reply << "Content-Length: 0\r\n";
    int32_t result = air_rc::answered;
    if (air_iequals(x.request.header("Content-Type"), kBinaryPlist)) {
        if (x.session) parse_teardown(*x.session, x.request.body, x.request.body_length);
        result = air_rc::torn_down;
    }
    x.reply << kCrLf;
    return result;
}

// ---- the stream-key notice of the protocol object

void air_negotiation::note_stream_key_missing() {
    if (stream_key_notice_ != 0) return;
    stream_key_notice_ = 1;
    TVN_LOG(WARNING,
            "air_negotiation no stream-key module configured, this = " << static_cast<const void*>(this));
}

bool air_negotiation::take_stream_key_notice() {
    if (stream_key_notice_ != 1) return false;
    stream_key_notice_ = 2;
    return true;
}
