// The media session: the one object of the process into which the receiver delivers media.
// The protocol objects of all connections push audio packets, mirroring frames and pictures
// into it; the server-protocol registry creates, opens, steers and closes it for the
// application. It hands decoded video to the framework's observers (the render nodes) and
// decoded audio to the playback engine, or to the application's decoded-audio receiver.
//
// Every operation of a session serialises itself under the session's own recursive lock, so
// the registry's lock may be held around a call and items may come from any thread. Results
// are 0 or the negative codes of liveplay_rc.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace Corvane {
class IVideoInput;
}

namespace liveplay_rc {
inline constexpr int32_t cannot_open = -4;     // a file or resource cannot be opened
inline constexpr int32_t cannot_create = -5;   // a component (video source, playback engine)
inline constexpr int32_t out_of_memory = -14;  // or no decoder for the media type
inline constexpr int32_t no_buffer = -15;
inline constexpr int32_t out_of_range = -26;  // bad observer count, queue, short file I/O
inline constexpr int32_t no_frame = -27;      // or an unsupported format
inline constexpr int32_t bad_argument = -28;  // or not ready
inline constexpr int32_t not_cached = -29;     // a picture the cache does not hold
inline constexpr int32_t not_supported = -31;  // no engine yet, unsupported type or operation
inline constexpr int32_t observer_refused = -399;
// Decoding with the decoder library: no codec context, no decoder or no frame, opening the
// decoder failed (minus the library's code), scaling failed.
inline constexpr int32_t codec_no_context = -461;
inline constexpr int32_t codec_no_decoder = -462;
inline constexpr int32_t codec_open_failed = -463;
inline constexpr int32_t codec_scale_failed = -464;
// codec_open_failed less the size of the library's (negative, possibly large) error, kept
// below codec_open_failed so that no failure ever reads as success.
constexpr int32_t codec_open_error(int32_t library_error) {
    if (library_error >= 0) return codec_open_failed;
    return library_error < INT32_MIN - codec_open_failed ? INT32_MIN : codec_open_failed + library_error;
}
}  // namespace liveplay_rc

// Media types of items and decoders.
namespace liveplay_media {
inline constexpr int32_t alac = 1;
inline constexpr int32_t aac_eld = 2;
inline constexpr int32_t aac_lc = 3;
inline constexpr int32_t pcm = 4;
inline constexpr int32_t h264 = 256;          // one Annex-B access unit
inline constexpr int32_t h264_other = 257;    // handled as 256
inline constexpr int32_t i420 = 258;          // only as the type of a decoded picture
inline constexpr int32_t jpeg = 4096;         // a picture, cached and shown by name
inline constexpr int32_t notice = 4097;       // shows the built-in content-not-supported picture
}  // namespace liveplay_media

// Picture flags of liveplay_item_info.
namespace liveplay_picture {
inline constexpr int32_t store = 1;
inline constexpr int32_t show = 2;
}  // namespace liveplay_picture

// Control codes; the value's target depends on the code.
namespace liveplay_control {
inline constexpr int32_t volume = 5;            // int32, 0..255
inline constexpr int32_t attach_observers = 6;  // liveplay_observer_list
inline constexpr int32_t detach_observers = 7;  // liveplay_observer_list
inline constexpr int32_t cache_folder = 8;      // NUL-terminated UTF-8, ends in a separator
inline constexpr int32_t resume_point = 9;
inline constexpr int32_t audio_device = 11;  // int32 output device index
// uint32, the longest wait in milliseconds: the video stream ended (the sender tore it down or
// left). Its decoders give up the pictures they hold back, which go out after everything
// pushed before; the call returns once they have reached the observers, or after the wait.
inline constexpr int32_t end_of_stream = 12;
}  // namespace liveplay_control

struct liveplay_item_info {
    const char* name = nullptr;  // pictures: the cache key
    int32_t name_length = 0;
    int32_t flags = 0;      // pictures: bit 0 store in the cache, bit 1 show
    int32_t sequence = 0;   // audio: RTP sequence number
    int64_t timestamp = 0;  // presentation time in milliseconds (pictures: 0)
};

// One unit of media. The producer owns it and its data; the session copies what it keeps
// before push returns.
struct liveplay_item {
    int32_t media_type = 0;
    int32_t sample_bits = 8;  // 16 for PCM
    int32_t rotation = 0;     // video: quarter turns
    int32_t info_size = sizeof(liveplay_item_info);
    liveplay_item_info* info = nullptr;  // required for every type but the notice
    int32_t reserved = 0;
    const uint8_t* data = nullptr;
    int32_t length = 0;
    double start_position = 0;
    uint8_t reserved2[16] = {};
};

// The video observers: framework objects that receive the decoded pictures.
struct liveplay_observer_list {
    static constexpr int32_t kMaxObservers = 16;

    int32_t count = 0;  // entries used, 1..16
    int32_t add = 0;    // 1 attach, 0 detach
    Corvane::IVideoInput* observers[kMaxObservers] = {};
};

// The value of control 9: where the audio resumes after a pause.
struct liveplay_resume_point {
    int32_t reserved[3] = {};
    int32_t sequence = 0;  // RTP sequence number of the sender's RTP-Info
    int64_t rtp_time = 0;
};

class liveplay_data_it;

// The argument of open.
struct liveplay_config {
    int32_t media_type = 0;  // 0 audio and video, 1 audio only, 2 video only
    int32_t codec_params_set = 0;
    int32_t channels = 0;
    int32_t sample_rate = 0;
    liveplay_data_it* pcm_receiver = nullptr;  // set: decoded audio goes there, not to a device
    liveplay_observer_list observers;          // attached at open
    int32_t codec_params[11] = {};
};

class liveplay_it {
public:
    virtual ~liveplay_it() = default;
    // Prepares decoding for the configured media; the session sets the list's add to 1.
    virtual int32_t open(liveplay_config* config) = 0;
    virtual int32_t push(const liveplay_item* item) = 0;
    virtual int32_t set_property(int32_t id, const double* value) = 0;
    virtual int32_t get_property(int32_t id, double* out) = 0;
    virtual int32_t control(int32_t code, void* value) = 0;
    virtual int32_t close() = 0;
};

// A new session in its initial state into *out: 0, or -14 when it cannot be made.
int32_t liveplay_create(liveplay_it** out);
// Destroys the session (closing it first): 0; nothing for null.
int32_t liveplay_destroy(liveplay_it* session);

// One block of decoded audio as the media session hands it on.
struct liveplay_audio_item {
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t bits = 0;
    int32_t length = 0;
    const uint8_t* data = nullptr;
};

// The application's receiver of decoded audio, called on the playback engine's thread.
class liveplay_data_it {
public:
    virtual ~liveplay_data_it() = default;
    virtual int32_t audio_item(const liveplay_audio_item& item) = 0;  // 0
};

// Every block of audio the media session plays, when the application registered itself as
// the session's audio sink: the sample rate, the channel count, the bits per sample, then
// the samples.
class mv_audio_sink {
public:
    virtual int32_t audio(int32_t rate, int32_t channels, int32_t bits, const uint8_t* data,
                          int32_t length) = 0;

protected:
    ~mv_audio_sink() = default;
};
