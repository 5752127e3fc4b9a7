/*
 * Stands in for the codec with fixed answers: no entry point dereferences a state pointer, so null
 * states are accepted throughout. Failing calls clear the counts they are given but leave sample
 * and packet buffers unwritten, so callers must go by the result or the count. Only the redundancy
 * search runs shared code, through a parser that fails.
 */
#include "audio/silk/silk_codec.h"

#include "audio/silk/silk_frame_parser.h"
#include "audio/silk/silk_lbrr.h"

bool silk_available() {
    return false;
}

int32_t silk_decoder_state_size() {
    return 0;
}

int32_t silk_encoder_state_size() {
    return 0;
}

silk_resampler_state* silk_decoder_resampler(silk_decoder_state* state) {
    return nullptr;
}

int32_t silk_init_decoder(silk_decoder_state* state) {
    return kSilkUnavailable;
}

int32_t silk_decode_next_frame(silk_decoder_state* state, silk_decoder_control* control, int32_t lost,
                               const uint8_t* payload, int32_t length, int16_t* samples, int16_t* nSamples) {
    // Clearing moreInternalDecoderFrames ends a caller's loop over the payload; API_sampleRate and
    // inBandFECOffset stay as the caller set them.
    if (control != nullptr) {
        control->frameSize = 0;
        control->framesPerPacket = 0;
        control->moreInternalDecoderFrames = 0;
    }
    if (nSamples != nullptr) *nSamples = 0;
    return kSilkUnavailable;
}

int32_t silk_decode_single_frame(silk_decoder_state* state, int16_t* samples, int16_t* nSamples,
                                 const uint8_t* payload, int32_t length, int32_t lost,
                                 int32_t* decodedBytes) {
    if (nSamples != nullptr) *nSamples = 0;
    if (decodedBytes != nullptr) *decodedBytes = 0;
    return kSilkUnavailable;
}

int32_t silk_resampler_setup(silk_resampler_state* state, int32_t in_hz, int32_t out_hz) {
    return kSilkUnavailable;
}

int32_t silk_resampler_run(silk_resampler_state* state, int16_t* out, const int16_t* in, int32_t in_samples) {
    return kSilkUnavailable;
}

void silk_search_for_lbrr(const uint8_t* payload, int32_t length, int32_t level, uint8_t* out,
                          int16_t* nBytesOut) {
    // The first parsed frame reports an error, so the search returns with a count of 0 before
    // copying into out.
    silk_unavailable_frame_parser parser;
    silk_search_for_lbrr(parser, payload, length, level, out, nBytesOut);
}

int32_t silk_encode_packet(silk_encoder_state* state, const silk_encoder_control* control,
                           const int16_t* samples, int32_t n_samples, uint8_t* out, int16_t* nBytesOut) {
    // The count holds the capacity on entry, which would otherwise read as a packet length.
    if (nBytesOut != nullptr) *nBytesOut = 0;
    return kSilkUnavailable;
}
