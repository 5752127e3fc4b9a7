/*
 * Turns received ALAC, AAC-ELD and AAC-LC packets into interleaved 16-bit PCM in the caller's
 * buffer. create_audio_decoder picks a class by media type. ALAC goes to alac_decoder, while both
 * AAC classes share one path through FFmpeg: open_aac, then decode_unit and interleave_pcm16 for
 * each packet. In the decode calls, pcm_length is the buffer's room in bytes on entry and the
 * number of bytes written on return. alac_t and ff_audiodec_t need a successful init before
 * decode; fdk_wrapper_t opens itself on the first decode.
 */
#include "liveplay/audio_decoders.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "common/platform/util/log.h"

namespace ns_liveplay {
namespace {

// An ALAC frame that cannot be decoded: -431 minus the frame decoder's code.
constexpr int32_t kAudioDecodeFailed = -431;

// The sampling-frequency indexes of an AudioSpecificConfig.
constexpr int32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
constexpr int32_t kDefaultAacRate = 44100;
constexpr int32_t kDefaultAacChannels = 2;

// AAC-LC (object type 2) at the rate and channel count, 1024 samples per frame.
int aac_lc_config(int32_t rate, int32_t channels, uint8_t out[2]) {
    const auto* found = std::find(std::begin(kAacRates), std::end(kAacRates), rate);
    // A rate missing from the table falls back to index 4, which is 44100, the same as
    // kDefaultAacRate.
    const uint32_t index = found == std::end(kAacRates) ? 4 : static_cast<uint32_t>(found - kAacRates);
    const uint32_t layout = channels >= 1 && channels <= 7 ? static_cast<uint32_t>(channels) : 2;
    // Five bits of object type, four of rate index and four of channel layout, ending in three
    // zero bits. For 44100 Hz stereo: 0x1000 | 0x200 | 0x10 = 0x1210, stored as the bytes 12 10.
    const uint32_t bits = (2u << 11) | (index << 7) | (layout << 3);
    out[0] = static_cast<uint8_t>(bits >> 8);
    out[1] = static_cast<uint8_t>(bits);
    return 2;
}

// Opens FFmpeg's AAC decoder over an AudioSpecificConfig into *context (freed again on
// failure): 0, -462, -461, or -463 - e for FFmpeg's error e taken by its size, so that the
// result stays below -463 whatever the error (FFmpeg's errors are negative, some large).
int32_t open_aac(AVCodecContext** context, const uint8_t* config, size_t length) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return liveplay_rc::codec_no_decoder;
    *context = avcodec_alloc_context3(codec);
    if (*context == nullptr) return liveplay_rc::codec_no_context;
    AVCodecContext& c = **context;
    // The context owns extradata and avcodec_free_context frees it, so it must come from FFmpeg's
    // allocator. The zeroed padding is required because FFmpeg's bit readers may read past the end
    // of the config.
    c.extradata = static_cast<uint8_t*>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
    if (c.extradata == nullptr) {
        avcodec_free_context(context);
        return liveplay_rc::codec_no_context;
    }
    std::memcpy(c.extradata, config, length);
    c.extradata_size = static_cast<int>(length);
    c.workaround_bugs = FF_BUG_AUTODETECT;
    c.error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
    const int result = avcodec_open2(*context, codec, nullptr);
    if (result < 0) {
        avcodec_free_context(context);
        return liveplay_rc::codec_open_error(result);
    }
    return 0;
}

// Full scale is 32768, so 0.5 gives 16384 and -1.0 gives -32768, but 1.0 would give 32768 and is
// clamped to 32767. Without the clamp, loud samples would wrap to the opposite sign.
int16_t to_pcm16(float sample) {
    return static_cast<int16_t>(std::clamp<long>(std::lrintf(sample * 32768.0f), INT16_MIN, INT16_MAX));
}

// The frame's samples as interleaved 16-bit into out: the bytes written, or -26 when they
// exceed `room` (nothing written) or the sample layout is not one the codec gives.
int32_t interleave_pcm16(const AVFrame& frame, uint8_t* out, int32_t room) {
    const int channels = frame.ch_layout.nb_channels;
    // Computed in 64 bits so that a large frame cannot wrap below the room check; 480 stereo
    // samples need 480 * 2 * 2 = 1920 bytes. A negative room fails the check as well.
    const int64_t bytes = int64_t(frame.nb_samples) * channels * 2;
    if (channels < 1 || frame.nb_samples < 0 || bytes > room) return liveplay_rc::out_of_range;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format);
    for (int i = 0; i < frame.nb_samples; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            // Planar formats keep each channel in its own plane, indexed by sample. Packed formats
            // hold everything in plane 0, so sample 3 of the right channel in stereo is at 3 * 2 +
            // 1 = 7.
            const int plane = planar ? ch : 0;
            const int index = planar ? i : i * channels + ch;
            int16_t value = 0;
            switch (format) {
                case AV_SAMPLE_FMT_FLT:
                case AV_SAMPLE_FMT_FLTP:
                    value = to_pcm16(reinterpret_cast<const float*>(frame.extended_data[plane])[index]);
                    break;
                case AV_SAMPLE_FMT_S16:
                case AV_SAMPLE_FMT_S16P:
                    value = reinterpret_cast<const int16_t*>(frame.extended_data[plane])[index];
                    break;
                case AV_SAMPLE_FMT_S32:
                case AV_SAMPLE_FMT_S32P:
                    // Keeps the upper 16 of the 32 bits; the lower ones are dropped without
                    // rounding.
                    value = static_cast<int16_t>(reinterpret_cast<const int32_t*>(frame.extended_data[plane])[index] >> 16);
                    break;
                default:
                    // The format is the same for the whole frame, so this is reached on the very
                    // first sample, before anything is written.
                    return liveplay_rc::out_of_range;
            }
            std::memcpy(out + 2 * (size_t(i) * channels + ch), &value, 2);  // the engine reads host order
        }
    }
    return static_cast<int32_t>(bytes);
}

// Decodes one access unit: 1 with a frame in `frame`, 0 when the codec gave none yet, or
// the codec's negative code.
int decode_unit(AVCodecContext* context, AVFrame* frame, const AVPacket* packet) {
    int result = avcodec_send_packet(context, packet);
    if (result == AVERROR(EAGAIN)) {
        // A frame of an earlier unit is still waiting: it goes out, this unit is dropped.
        result = avcodec_receive_frame(context, frame);
        return result == 0 ? 1 : result;
    }
    if (result < 0) return result;
    result = avcodec_receive_frame(context, frame);
    // The codec took the unit but needs more input before it can give a frame, which is not an
    // error.
    if (result == AVERROR(EAGAIN)) return 0;
    return result == 0 ? 1 : result;
}

// A negative code shows as its two's complement: -22 becomes ffffffea. Eight digits and the
// terminator fit in the buffer.
std::string hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

// ---- Apple Lossless

alac_t::alac_t() {
    media_type_ = liveplay_media::alac;
}

// The format is read as kAudioFormatFields 32-bit integers, so the caller must supply at least
// that many. The first one stands apart and must be 2; the ALAC parameters follow from the second
// on, in the order of alac_config. Once initialised, a further call returns 0 and ignores its
// format.
int32_t alac_t::init(int32_t, void* format) {
    if (initialised_) return 0;
    if (format == nullptr) return liveplay_rc::bad_argument;
    int32_t record[kAudioFormatFields];
    std::memcpy(record, format, sizeof record);
    const int32_t* p = record + 1;
    alac_config config;
    config.frame_length = static_cast<uint32_t>(p[0]);
    config.compatible_version = static_cast<uint8_t>(p[1]);
    config.bit_depth = static_cast<uint8_t>(p[2]);
    config.history_multiplier = static_cast<uint8_t>(p[3]);
    config.initial_history = static_cast<uint8_t>(p[4]);
    config.rice_limit = static_cast<uint8_t>(p[5]);
    config.channels = static_cast<uint8_t>(p[6]);
    config.max_run = static_cast<uint16_t>(p[7]);
    config.max_frame_bytes = static_cast<uint32_t>(p[8]);
    config.average_bit_rate = static_cast<uint32_t>(p[9]);
    config.sample_rate = static_cast<uint32_t>(p[10]);
    // Tests the full 32-bit depth, because the narrowing above would turn 272 into 16 and let it
    // pass set_up.
    if (p[2] != 16 || record[0] != 2) return liveplay_rc::no_frame;
    return set_up(config);
}

// The same parameters as in init, but packed as big-endian bytes without the leading integer. The
// bytes 00 00 01 60 at the start give a frame length of 352. The last field ends at byte 23, so
// kCookieBytes must not be less than 24; bytes after that are ignored.
int32_t alac_t::init_from_cookie(const uint8_t* record, size_t length) {
    if (initialised_) return 0;
    if (record == nullptr || length < kCookieBytes) return liveplay_rc::bad_argument;
    const auto be16 = [record](size_t at) { return static_cast<uint16_t>(record[at] << 8 | record[at + 1]); };
    const auto be32 = [record](size_t at) {
        return static_cast<uint32_t>(record[at]) << 24 | static_cast<uint32_t>(record[at + 1]) << 16 |
               static_cast<uint32_t>(record[at + 2]) << 8 | record[at + 3];
    };
    alac_config config;
    config.frame_length = be32(0);
    config.compatible_version = record[4];
    config.bit_depth = record[5];
    config.history_multiplier = record[6];
    config.initial_history = record[7];
    config.rice_limit = record[8];
    config.channels = record[9];
    config.max_run = be16(10);
    config.max_frame_bytes = be32(12);
    config.average_bit_rate = be32(16);
    config.sample_rate = be32(20);
    return set_up(config);
}

int32_t alac_t::set_up(const alac_config& config) {
    // Checking support before create means that a null decoder below can only be a lack of memory.
    if (config.bit_depth != 16 || config.channels != 2 || !alac_decoder::supported(config))
        return liveplay_rc::no_frame;
    state_ = alac_decoder::create(config);
    if (!state_) return liveplay_rc::out_of_memory;
    // Set last, so a failed set_up leaves the object uninitialised and either init can be tried
    // again.
    initialised_ = true;
    return 0;
}

int32_t alac_t::decode(const liveplay_sink_packet* packet, liveplay_frame* frame) {
    if (!initialised_) return liveplay_rc::not_supported;
    if (packet == nullptr || packet->packet == nullptr || frame == nullptr) return liveplay_rc::bad_argument;
    const AVPacket& p = *packet->packet;
    frame->media_type = liveplay_media::pcm;
    frame->sample_bits = 16;
    // A missing buffer or a length that is not positive counts as no room, so the frame decoder
    // rejects any frame that holds samples instead of writing to it.
    const size_t room = frame->pcm != nullptr && frame->pcm_length > 0 ? static_cast<size_t>(frame->pcm_length) : 0;
    const int samples = state_->decode(p.data, p.size > 0 ? static_cast<size_t>(p.size) : 0, frame->pcm, room);
    if (samples < 0) {
        frame->pcm_length = 0;
        // The frame decoder's codes are negative, so subtracting them moves the result up:
        // malformed (-1) gives -430 and unsupported_mode (-2) gives -429.
        return kAudioDecodeFailed - samples;
    }
    // Four bytes per sample frame: 352 samples give 1408 bytes.
    frame->pcm_length = samples * alac_decoder::kBytesPerSampleFrame;
    return 0;
}

// ---- AAC-ELD

fdk_wrapper_t::fdk_wrapper_t(std::span<const uint8_t> config) {
    media_type_ = liveplay_media::aac_eld;
    // A config longer than config_ is cut to its size; the length kept here is what open hands to
    // FFmpeg.
    config_length_ = std::min(config.size(), sizeof config_);
    std::copy_n(config.begin(), config_length_, config_);
}

fdk_wrapper_t::~fdk_wrapper_t() {
    // The qualified name fixes which release runs, with no virtual dispatch during destruction.
    fdk_wrapper_t::release();
}

// Both arguments are ignored, since the config was fixed in the constructor. Unlike the other two
// decoders, a repeated init closes the codec and opens it afresh.
int32_t fdk_wrapper_t::init(int32_t, void*) {
    return open(nullptr);
}

int32_t fdk_wrapper_t::init_printing(std::FILE* out) {
    return open(out);
}

int32_t fdk_wrapper_t::open(std::FILE* out) {
    // Drops the previous context and frame first; open_aac overwrites the pointer, so a second
    // open would otherwise leak them.
    release();
    const int32_t result = open_aac(&context_, config_, config_length_);
    if (result == liveplay_rc::codec_no_decoder || result == liveplay_rc::codec_no_context) {
        TVN_LOG(ERROR, "aacDecoder open faild! rv = " << result);
        if (out) std::fprintf(out, "aacDecoder open faild!\n");
        return result;
    }
    TVN_LOG(INFO, "conf_len = " << static_cast<int32_t>(config_length_));
    if (out) std::fprintf(out, "conf_len = %d\n", static_cast<int>(config_length_));
    // With the two codes above handled, a negative result here means that avcodec_open2 failed,
    // typically because it refused the config. open_aac has already freed the context.
    if (result < 0) {
        TVN_LOG(ERROR, "Unable to set configRaw, rv = " << result);
        if (out) std::fprintf(stderr, "Unable to set configRaw\n");
        return result;
    }
    frame_ = av_frame_alloc();
    if (frame_ == nullptr) {
        release();
        TVN_LOG(ERROR, "aacDecoder open faild! no frame");
        if (out) std::fprintf(out, "aacDecoder open faild!\n");
        return liveplay_rc::codec_no_decoder;
    }
    // FFmpeg's AAC profile numbers are the audio object type minus one, so profile 38 is logged as
    // 39 (ELD) and 1 as 2 (LC).
    const int channels = context_->ch_layout.nb_channels, rate = context_->sample_rate,
              frame_size = context_->frame_size, aot = context_->profile + 1;
    const auto bitrate = static_cast<int64_t>(context_->bit_rate);
    TVN_LOG(INFO, "> stream info: channel = " << channels << "\tsample_rate = " << rate << "\tframe_size = "
                                              << frame_size << "\taot = " << aot << "\tbitrate = " << bitrate);
    if (out) {
        std::fprintf(out, "> stream info: channel = %d\tsample_rate = %d\tframe_size = %d\taot = %d\tbitrate = %lld\n",
                     channels, rate, frame_size, aot, static_cast<long long>(bitrate));
        std::fflush(out);
    }
    initialised_ = true;
    return 0;
}

// Both FFmpeg calls accept a null pointer and reset theirs to null, so this can run repeatedly and
// before any open. A later decode opens the codec again.
int32_t fdk_wrapper_t::release() {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    initialised_ = false;
    return 0;
}

int32_t fdk_wrapper_t::decode(const liveplay_sink_packet* packet, liveplay_frame* frame) {
    if (!initialised_) {
        // If opening fails, the object stays uninitialised and the next packet tries again.
        if (const int32_t result = init(media_type_, nullptr); result < 0) return result;
    }
    if (packet == nullptr || packet->packet == nullptr || frame == nullptr) return liveplay_rc::bad_argument;
    // Must be read before pcm_length is cleared below, since the same field carries the room in
    // and the result out.
    const int32_t room = frame->pcm != nullptr ? frame->pcm_length : 0;
    frame->media_type = liveplay_media::pcm;
    frame->sample_bits = 16;
    frame->pcm_length = 0;
    // FFmpeg takes an empty packet as the end of the stream and would then refuse further packets
    // until flushed, so it is stopped here.
    if (packet->packet->size <= 0) return kAudioDecodeFailed;
    const int got = decode_unit(context_, frame_, packet->packet);
    if (got < 0) TVN_LOG(WARNING, "aacDecoder_DecodeFrame : 0x" << hex(got));
    // A unit that gives no frame yet is also reported as a failure here, whereas ff_audiodec_t
    // returns 0 for it.
    if (got <= 0) return kAudioDecodeFailed;
    const int32_t written = interleave_pcm16(*frame_, frame->pcm, room);
    // The samples are copied by now; the buffers are released before the result is checked, so a
    // failed copy gives them back too.
    av_frame_unref(frame_);
    if (written <= 0) return kAudioDecodeFailed;
    frame->pcm_length = written;
    return 0;
}

// ---- AAC-LC

ff_audiodec_t::ff_audiodec_t() {
    media_type_ = liveplay_media::aac_lc;
}

// A null format means 44100 Hz stereo. Otherwise only the channel count (first integer) and the
// rate (twelfth) are used, each one only if positive; the positions match the record alac_t::init
// reads.
int32_t ff_audiodec_t::init(int32_t, void* format) {
    if (initialised_) return 0;
    int32_t channels = kDefaultAacChannels;
    int32_t rate = kDefaultAacRate;
    if (format != nullptr) {
        int32_t record[kAudioFormatFields];
        std::memcpy(record, format, sizeof record);
        if (record[0] > 0) channels = record[0];
        if (record[11] > 0) rate = record[11];
    }
    uint8_t config[2];
    // aac_lc_config fills config while the arguments are evaluated, so the bytes are in place
    // before open_aac runs.
    const int32_t result = open_aac(&context_, config, static_cast<size_t>(aac_lc_config(rate, channels, config)));
    if (result < 0) {
        TVN_LOG(ERROR, "ff_audiodec_t::init the AAC decoder cannot be opened, rv = " << result);
        return result;
    }
    owns_context_ = true;
    initialised_ = true;
    return 0;
}

int32_t ff_audiodec_t::decode(const liveplay_sink_packet* packet, liveplay_frame* frame) {
    if (packet == nullptr || packet->packet == nullptr || frame == nullptr || context_ == nullptr)
        return liveplay_rc::bad_argument;
    // Allocated on first use and kept between calls; avcodec_receive_frame drops the old contents
    // itself before it stores a new frame.
    if (frame_ == nullptr && (frame_ = av_frame_alloc()) == nullptr) return liveplay_rc::codec_no_decoder;
    const int32_t room = frame->pcm != nullptr ? frame->pcm_length : 0;
    frame->media_type = liveplay_media::pcm;
    frame->sample_bits = 16;
    frame->pcm_length = 0;
    // Cleared before decoding so that get_frame cannot report the times of an earlier packet's
    // frame.
    got_frame_ = 0;
    const int got = decode_unit(context_, frame_, packet->packet);
    // A return of 0 with pcm_length 0 means that the codec has no frame yet, so callers must look
    // at the length as well as the code.
    if (got <= 0) return got;
    // Set before the copy, so get_frame can still give the times of a frame whose samples did not
    // fit. For the same reason frame_ is not unreferenced here.
    got_frame_ = 1;
    const int32_t written = interleave_pcm16(*frame_, frame->pcm, room);
    if (written < 0) return written;
    frame->pcm_length = written;
    return 0;
}

// Writes nothing to its argument: it stores the time and duration of the last decoded frame in the
// object. It must follow a decode that produced a frame; otherwise it returns no_frame.
int32_t ff_audiodec_t::get_frame(liveplay_frame*) {
    if (context_ == nullptr) return liveplay_rc::bad_argument;
    if (!got_frame_ || frame_ == nullptr) return liveplay_rc::no_frame;
    pts_ = frame_->best_effort_timestamp;
    duration_ = frame_->pkt_duration;
    return 0;
}

// The decoder is returned unopened, and the result is null for a media type not listed.
std::shared_ptr<decoder_base_t> create_audio_decoder(int32_t media_type) {
    switch (media_type) {
        case liveplay_media::alac:
            return std::make_shared<alac_t>();
        case liveplay_media::aac_eld:
            return std::make_shared<fdk_wrapper_t>();
        case liveplay_media::aac_lc:
            return std::make_shared<ff_audiodec_t>();
        default:
            return nullptr;
    }
}

}  // namespace ns_liveplay
