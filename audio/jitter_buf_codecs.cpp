/*
 * Wraps Opus decoding and SILK decoding, concealment and encoding in plain functions around an
 * untyped state pointer. The Opus entry points fix a channel, a FEC flag or a channel count and
 * pass on to three shared helpers, which decode into the caller's buffer and then keep one channel
 * there. A SILK wrapper owns a separately allocated state and starts zeroed, so an init must set
 * its output rate before audio can be concealed. Decoding and concealment share that wrapper, and
 * the rate held in its control block governs both.
 */
#include "audio/jitter_buf_codecs.h"

#include <opus/opus.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kOpusRate = 48000;
constexpr int kOpusMaxSamples = 5760;  // 120 ms at 48 kHz, per channel
constexpr int kOpusFrameSamples = 960;
// Six frames of 960 samples make 5760, the same limit as kOpusMaxSamples.
constexpr int kOpusMaxConcealFrames = 6;

JitterBufOpusState* Opus(void* state) {
    return static_cast<JitterBufOpusState*>(state);
}

// Keeps one channel of `samples` interleaved frames of a two-channel decoder at the front.
void KeepChannel(int16_t* out, int samples, int channel, int channels) {
    if (channels != 2) return;
    // Runs upwards in place: the read index 2i + channel is never below the write index i, so no
    // sample is overwritten before it is read. For channel 1, out[0] takes out[1], then out[1]
    // takes out[3].
    for (int i = 0; i < samples; ++i)
        out[i] = out[2 * i + channel];
}

int OpusDecode(void* state, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType,
               int channel, bool fec) {
    JitterBufOpusState* s = Opus(state);
    if (s == nullptr || out == nullptr) return OPUS_BAD_ARG;
    int frameSize = kOpusMaxSamples;
    if (fec) {
        // The frame size is read from the packet's first byte, so FEC needs a real payload.
        // Without FEC a null payload goes through, and Opus conceals 5760 samples for it.
        if (payload == nullptr || length < 1) return OPUS_BAD_ARG;
        // Opus expects the frame size of a FEC decode to match the missing audio, here one frame
        // of this packet: 960 samples for 20 ms frames.
        frameSize = opus_packet_get_samples_per_frame(payload, kOpusRate);
    }
    // Each call advances the decoder, whichever channel is kept. Giving one packet to the first-
    // and second-channel functions on the same state decodes it twice in a row.
    const int n = opus_decode(s->decoder(), payload, length, out, frameSize, fec ? 1 : 0);
    if (n > 0) KeepChannel(out, n, channel, s->channels());
    if (speechType != nullptr) *speechType = 1;
    return n;
}

int OpusConceal(void* state, int16_t* out, int16_t frames, int channel) {
    JitterBufOpusState* s = Opus(state);
    if (s == nullptr || out == nullptr) return OPUS_BAD_ARG;
    // Three frames ask for 2880 samples; seven would be 6720 and are cut to 5760.
    const int frameSize = frames <= kOpusMaxConcealFrames ? frames * kOpusFrameSamples : kOpusMaxSamples;
    const int n = opus_decode(s->decoder(), nullptr, 0, out, frameSize, 0);
    if (n > 0) KeepChannel(out, n, channel, s->channels());
    return n;
}

int OpusInit(void* state, int channels) {
    JitterBufOpusState* s = Opus(state);
    return s == nullptr ? OPUS_BAD_ARG : s->Init(channels);
}

// The array reference admits only five characters plus the terminator, so sizeof copies the final
// zero too and a version string of another length does not compile.
int WriteVersion(char* text, const char (&version)[6]) {
    if (text == nullptr) return -1;
    std::memcpy(text, version, sizeof version);
    return 0;
}

}  // namespace

// --- Opus --------------------------------------------------------------------------------

std::unique_ptr<JitterBufOpusState> JitterBufOpusState::Create(int channels, int* error) {
    auto s = std::make_unique<JitterBufOpusState>();
    const int bytes = opus_decoder_get_size(2);
    // Rounds up to whole max_align_t units, which also aligns the storage for the decoder: with
    // 16-byte units, 100 bytes become 115 / 16 = 7 units.
    s->memory_ = std::make_unique<std::max_align_t[]>((size_t(bytes) + sizeof(std::max_align_t) - 1) /
                                                      sizeof(std::max_align_t));
    const int r = s->Init(channels);
    if (error != nullptr) *error = r;
    return r == OPUS_OK ? std::move(s) : nullptr;
}

int JitterBufOpusState::Init(int channels) {
    if (channels != 1 && channels != 2) return OPUS_BAD_ARG;
    const int r = opus_decoder_init(decoder(), kOpusRate, channels);
    // KeepChannel relies on this count matching the decoder. If a failed init changed it to 2,
    // mono output would be thinned as though it were interleaved.
    if (r == OPUS_OK) channels_ = channels;
    return r;
}

int JitterBufOpus_DecodeFirst(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                              int16_t* speechType) {
    return OpusDecode(state, payload, length, out, speechType, 0, false);
}

// On a one-channel state the channel index has no effect, so this gives what
// JitterBufOpus_DecodeFirst would give.
int JitterBufOpus_DecodeSecond(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                               int16_t* speechType) {
    return OpusDecode(state, payload, length, out, speechType, 1, false);
}

int JitterBufOpus_FecDecodeFirst(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                                 int16_t* speechType) {
    return OpusDecode(state, payload, length, out, speechType, 0, true);
}

int JitterBufOpus_FecDecodeSecond(void* state, const uint8_t* payload, int16_t length, int16_t* out,
                                  int16_t* speechType) {
    return OpusDecode(state, payload, length, out, speechType, 1, true);
}

int JitterBufOpus_ConcealFirst(void* state, int16_t* out, int16_t frames) {
    return OpusConceal(state, out, frames, 0);
}

int JitterBufOpus_ConcealSecond(void* state, int16_t* out, int16_t frames) {
    return OpusConceal(state, out, frames, 1);
}

int JitterBufOpus_InitMono(void* state) {
    return OpusInit(state, 1);
}

int JitterBufOpus_InitMono2(void* state) {
    return OpusInit(state, 1);
}

int JitterBufOpus_InitStereo(void* state) {
    return OpusInit(state, 2);
}

int JitterBufOpus_Version(char* text) {
    return WriteVersion(text, "1.1.0");
}

// --- SILK --------------------------------------------------------------------------------

namespace {

constexpr int32_t kSilkMaxPacketBytes = 1920;
constexpr int kSilkMaxFramesPerPacket = 5;
constexpr int16_t kSilkMaxFrameSamples = 960;  // 20 ms at 48 kHz
constexpr int32_t kSilkMaxEncodedBytes = 1250;

JitterBufSilkDecoder* Silk(void* decoder) {
    return static_cast<JitterBufSilkDecoder*>(decoder);
}

int SilkInit(void* decoder, int32_t rate) {
    JitterBufSilkDecoder* d = Silk(decoder);
    if (d == nullptr) return -1;
    if (silk_init_decoder(d->state) != 0) return -1;
    // Set only after the reset succeeds, so a failure leaves the previous output rate in place.
    d->control.API_sampleRate = rate;
    d->control.framesPerPacket = 1;
    return 0;
}

template <typename Wrapper>
int CreateWrapper(Wrapper** out, int32_t stateBytes) {
    if (out == nullptr) return -1;
    *out = nullptr;
    // Checked before the cast to size_t, which would turn a negative size into a huge one.
    if (stateBytes <= 0) return -1;
    void* state = std::calloc(1, size_t(stateBytes));
    if (state == nullptr) return -1;
    auto* wrapper = static_cast<Wrapper*>(std::calloc(1, sizeof(Wrapper)));
    if (wrapper == nullptr) {
        std::free(state);
        return -1;
    }
    wrapper->state = static_cast<decltype(wrapper->state)>(state);
    *out = wrapper;
    return 0;
}

template <typename Wrapper>
int FreeWrapper(Wrapper* wrapper) {
    if (wrapper == nullptr) return 0;
    // The state goes first because its pointer is read from the wrapper. Both blocks come from
    // calloc, so free is their matching release.
    std::free(wrapper->state);
    std::free(wrapper);
    return 0;
}

}  // namespace

int JitterBufSilk_CreateDecoder(JitterBufSilkDecoder** decoder) {
    return CreateWrapper(decoder, silk_decoder_state_size());
}

int JitterBufSilk_CreateEncoder(JitterBufSilkEncoder** encoder) {
    return CreateWrapper(encoder, silk_encoder_state_size());
}

int JitterBufSilk_FreeDecoder(JitterBufSilkDecoder* decoder) {
    return FreeWrapper(decoder);
}

int JitterBufSilk_FreeEncoder(JitterBufSilkEncoder* encoder) {
    return FreeWrapper(encoder);
}

int JitterBufSilk_Init8k(void* decoder) {
    return SilkInit(decoder, 8000);
}

int JitterBufSilk_Init16k(void* decoder) {
    return SilkInit(decoder, 16000);
}

int JitterBufSilk_Init32k(void* decoder) {
    return SilkInit(decoder, 32000);
}

int JitterBufSilk_Decode(void* decoder, const uint8_t* payload, int16_t length, int16_t* out,
                         int16_t* speechType) {
    JitterBufSilkDecoder* d = Silk(decoder);
    if (d == nullptr) return -1;
    // An unusable payload counts as no audio, not as an error, and leaves the speech type
    // unwritten.
    if (payload == nullptr || length < 1 || length > kSilkMaxPacketBytes || out == nullptr) return 0;
    int total = 0;
    int frames = 0;
    // Each pass gets the whole payload again, and the decoder's control block says whether another
    // internal frame remains. The limit of five ends the loop even if that flag stays set. A
    // failure in a later pass returns -1 although earlier frames are already in `out`.
    do {
        int16_t samples = kSilkMaxFrameSamples;
        if (silk_decode_next_frame(d->state, &d->control, 0, payload, length, out + total, &samples) != 0)
            return -1;
        total += samples;
        ++frames;
    } while (d->control.moreInternalDecoderFrames != 0 && frames < kSilkMaxFramesPerPacket);
    if (speechType != nullptr) *speechType = 1;
    return total;
}

int JitterBufSilk_Conceal(void* decoder, int16_t* out, int16_t frames) {
    JitterBufSilkDecoder* d = Silk(decoder);
    if (d == nullptr || out == nullptr) return 0;  // nothing to conceal with
    const int32_t apiRate = d->control.API_sampleRate;
    // A wrapper that was never initialised still has rate 0 and fails here.
    if (apiRate < 8000 || apiRate > 48000) return -1;
    int total = 0;
    for (int f = 0; f < frames; ++f) {
        int16_t internal[kSilkMaxFrameSamples];
        int16_t samples = 0;
        int32_t decodedBytes = 0;
        if (silk_decode_single_frame(d->state, internal, &samples, nullptr, 0, 1, &decodedBytes) != 0)
            return -1;
        if (samples <= 0 || samples > kSilkMaxFrameSamples) return -1;
        // A 20 ms frame is a fiftieth of a second, so 320 samples mean 16000 Hz.
        const int32_t internalRate = int32_t(samples) * 50;  // one 20 ms frame
        if (internalRate == apiRate) {
            std::memcpy(out + total, internal, sizeof(int16_t) * size_t(samples));
            total += samples;
            continue;
        }
        silk_resampler_state* resampler = silk_decoder_resampler(d->state);
        // The set-up is repeated only when either rate changes. The rates are recorded after it
        // succeeds, so a failed set-up is tried again on the next call.
        if (internalRate != d->resamplerInHz || apiRate != d->resamplerOutHz) {
            if (silk_resampler_setup(resampler, internalRate, apiRate) != 0) return -1;
            d->resamplerInHz = internalRate;
            d->resamplerOutHz = apiRate;
        }
        if (silk_resampler_run(resampler, out + total, internal, samples) != 0) return -1;
        // Counts output samples, not input: 320 samples at 16000 Hz become 640 at 32000 Hz.
        total += apiRate / 50;
    }
    return total;
}

int JitterBufSilk_Rate(void* decoder) {
    JitterBufSilkDecoder* d = Silk(decoder);
    return d == nullptr ? -1 : d->control.API_sampleRate;
}

int JitterBufSilk_Version(char* text) {
    return WriteVersion(text, "0.1.0");
}

int JitterBufSilk_EncoderInit(JitterBufSilkEncoder* encoder, int32_t apiRate, int32_t packetSamples,
                              int32_t bitRate) {
    if (encoder == nullptr || encoder->state == nullptr) return -1;
    if (bitRate == -1) bitRate = 0;
    // Rejected before anything is written, so a bad bit rate leaves the encoder as it was.
    if (bitRate != 0 && (bitRate < 5000 || bitRate > 100000)) return -1;
    const int32_t size = silk_encoder_state_size();
    if (size > 0) std::memset(encoder->state, 0, size_t(size));
    silk_encoder_control& c = encoder->control;
    // Also drops loss, FEC and DTX settings, so JitterBufSilk_EncoderSettings has to be called
    // again after each init.
    c = silk_encoder_control{};
    switch (apiRate) {
        case 8000:
            c.API_sampleRate = 8000;
            c.maxInternalSampleRate = 8000;
            break;
        case 32000:
            c.API_sampleRate = 32000;
            c.maxInternalSampleRate = 24000;
            break;
        default:
            c.API_sampleRate = 16000;
            c.maxInternalSampleRate = 16000;
            break;
    }
    c.packetSize = c.API_sampleRate / 50;
    // At 16000 Hz the accepted sizes are 320, 640, 960 and 1280 samples; 500 matches none and
    // keeps the 20 ms default of 320.
    for (int ms = 20; ms <= 80; ms += 20)
        if (packetSamples == c.API_sampleRate / 1000 * ms) c.packetSize = packetSamples;
    c.complexity = 2;
    c.bitRate = bitRate;
    return 0;
}

// Only the control block changes, and the next encode call passes it on. Zero switches FEC or DTX
// off but leaves either rate unchanged, so only an init can bring the bit rate back to 0.
int JitterBufSilk_EncoderSettings(JitterBufSilkEncoder* encoder, int32_t maxInternalRate, int32_t lossPercent,
                                  int32_t inBandFec, int32_t bitRate, int32_t dtx) {
    if (encoder == nullptr) return -1;
    silk_encoder_control& c = encoder->control;
    if (maxInternalRate > 0) c.maxInternalSampleRate = maxInternalRate < 24000 ? maxInternalRate : 24000;
    if (lossPercent <= 100) c.packetLossPercentage = lossPercent;
    if (inBandFec >= 0) c.useInBandFEC = inBandFec;
    if (bitRate > 0) c.bitRate = bitRate;
    if (dtx >= 0) c.useDTX = dtx;
    return 0;
}

int JitterBufSilk_Encode(JitterBufSilkEncoder* encoder, const int16_t* samples, int32_t count, uint8_t* out) {
    if (encoder == nullptr || out == nullptr) return 0;
    // Passed in as the room in `out`, which must therefore hold 1250 bytes, and read back as the
    // packet's size. A result of 0 does not tell a failure from a successful call that reported no
    // bytes.
    int16_t bytes = kSilkMaxEncodedBytes;
    if (silk_encode_packet(encoder->state, &encoder->control, samples, count, out, &bytes) != 0) return 0;
    return bytes;
}
