// The decoders of the AirPlay audio stream: Apple Lossless (1), AAC-ELD (2) and AAC-LC (3).
// Each turns one packet into interleaved 16-bit PCM in the caller's buffer (`pcm`, with
// `pcm_length` bytes of room, and on return the bytes written); 16-bit PCM (4) passes
// through decoder_base_t itself.
//
// Both AAC decoders are FFmpeg's native AAC decoder over an AudioSpecificConfig, its float
// samples rounded and clipped to 16 bits. A decoder that cannot be opened reports its error
// and logs it; the stream's audio is then dropped and the session keeps serving.
//
// init runs under the media session's lock; decode runs on the playback engine's thread,
// never at the same time for one decoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "liveplay/alac.h"
#include "liveplay/decoder_base.h"
#include "liveplay/ff_videodec.h"

struct AVCodecContext;
struct AVFrame;

namespace ns_liveplay {

// The audio format record the direct-play engine hands to init: the channel count, then the
// 11 codec parameters of the sender's format line.
inline constexpr int kAudioFormatFields = 12;

class alac_t final : public decoder_base_t {
public:
    alac_t();

    // `format`: the audio format record (frame length, compatible version, bit depth, history
    // multiplier, initial history, Rice limit, channels, maximum run, maximum frame bytes,
    // average bit rate, sample rate). 0, also when initialised already; -28 without a
    // record; -27 unless the stream is 16-bit stereo with a frame length of 1..16384 and a
    // Rice limit above 0; -14 when the decoder state cannot be had.
    int32_t init(int32_t media_type, void* format) override;
    // The same set-up from the ALAC configuration record as it is stored beside a stream
    // (kCookieBytes, big-endian: frame length, compatible version, bit depth, history
    // multiplier, initial history, Rice limit, channels, maximum run, maximum frame bytes,
    // average bit rate, sample rate): -28 for a record too short, else as init.
    static constexpr size_t kCookieBytes = 24;
    int32_t init_from_cookie(const uint8_t* record, size_t length);
    // One frame: 0 with pcm_length = sample frames × 4; -31 before init, -28 without a
    // packet or buffer; -430 for a malformed frame (another element, too many samples, too
    // little room, too few bits) and -429 for a prediction type other than 0, both with
    // pcm_length 0 and nothing written.
    int32_t decode(const liveplay_sink_packet* packet, liveplay_frame* frame) override;

private:
    int32_t set_up(const alac_config& config);

    std::unique_ptr<alac_decoder> state_;
};

// AAC-ELD as the senders send it: raw access units of 480 samples, 44.1 kHz stereo, no
// SBR (AudioSpecificConfig F8 E8 50 00). Every decoder opens a codec of its own.
class fdk_wrapper_t final : public decoder_base_t {
public:
    static constexpr uint8_t kEldConfig[4] = {0xF8, 0xE8, 0x50, 0x00};

    // `config`: the AudioSpecificConfig to open with, up to 8 bytes.
    explicit fdk_wrapper_t(std::span<const uint8_t> config = kEldConfig);
    ~fdk_wrapper_t() override;

    // Opens the codec (again, when it was open): 0; -462 without FFmpeg's AAC decoder, -461
    // without a context, -463 - |e| when opening fails with FFmpeg's error e. Failures are
    // logged.
    int32_t init(int32_t media_type, void* format) override;
    // The same opening for a person at a console (no caller in the receiver): it also prints
    // "conf_len = N" and the codec's stream information on `out`, and its failures ("aacDecoder
    // open faild!" on `out`, "Unable to set configRaw" on standard error). A failure is
    // returned as by init, never the end of the process.
    int32_t init_printing(std::FILE* out);
    int32_t release() override;
    // One access unit: 0 with the samples in pcm; runs init first when needed (its error is
    // returned); -28 without a packet or buffer; -431 with pcm_length 0 when no samples
    // came out (an empty unit, a unit the codec refuses, more samples than room).
    int32_t decode(const liveplay_sink_packet* packet, liveplay_frame* frame) override;

private:
    // Opens the codec; what it says goes to the log, and also to `out` when given.
    int32_t open(std::FILE* out);

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    uint8_t config_[8] = {};
    size_t config_length_ = 0;
};

// AAC-LC: raw access units (or ADTS frames, which carry their own configuration) at the
// format record's sample rate and channels; 44.1 kHz stereo when the record has none.
class ff_audiodec_t final : public ff_videodec_t {
public:
    ff_audiodec_t();

    // 0, also when initialised already; -462, -461, -463 - e as fdk_wrapper_t.
    int32_t init(int32_t media_type, void* format) override;
    // One access unit: 0 with the samples in pcm (none while the codec holds them back);
    // -28 without a packet, buffer or open codec; -462 when no frame can be had; the
    // codec's negative code, or -26 for more samples than room, with pcm_length 0.
    int32_t decode(const liveplay_sink_packet* packet, liveplay_frame* frame) override;
    // Records the last frame's best-effort time and duration for get_timestamps: 0; -27
    // when the last decode gave no frame, -28 without an open codec.
    int32_t get_frame(liveplay_frame* out) override;
};

// The decoder of an audio media type (1 to 3), not yet initialised; null for any other.
std::shared_ptr<decoder_base_t> create_audio_decoder(int32_t media_type);

}  // namespace ns_liveplay
