// Apple Lossless frame decoding for the AirPlay audio stream: 16-bit samples, output as
// interleaved little-endian stereo.
//
// A frame is one element: a single channel (its samples fill the left channel, the right
// one is written silent) or a channel pair. Each channel is either stored verbatim or
// coded as adaptive Golomb-Rice residuals of an adaptive FIR predictor, and a pair is
// decorrelated by the frame's mix shift and weight. Only the plain predictor (prediction
// type 0) is reconstructed.
//
// Everything in a frame is outside input: every read is bounded by the frame's size, and a
// frame that claims more than it carries fails instead of reading further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ns_liveplay {

// The stream's parameters, in the order the sender's format line gives them.
struct alac_config {
    uint32_t frame_length = 352;  // samples per channel and frame
    uint8_t compatible_version = 0;
    uint8_t bit_depth = 16;
    uint8_t history_multiplier = 40;
    uint8_t initial_history = 10;
    uint8_t rice_limit = 14;
    uint8_t channels = 2;
    uint16_t max_run = 255;
    uint32_t max_frame_bytes = 0;
    uint32_t average_bit_rate = 0;
    uint32_t sample_rate = 44100;
};

namespace alac_error {
inline constexpr int malformed = -1;          // element, sample count, room or the bits themselves
inline constexpr int unsupported_mode = -2;   // a prediction type other than 0
}  // namespace alac_error

// The decoder state of one stream: its configuration and its work buffers.
class alac_decoder {
public:
    static constexpr uint32_t kMaxFrameLength = 16384;
    static constexpr int kBytesPerSampleFrame = 4;

    // Whether the configuration can be decoded: 16-bit stereo, a frame length of 1..16384
    // and a Rice limit above 0.
    static bool supported(const alac_config& config);
    // Null when the configuration is not supported or the buffers cannot be had.
    static std::unique_ptr<alac_decoder> create(const alac_config& config);

    // Decodes the frame in data[0, size) into `out` (room in bytes) → sample frames
    // written (4 bytes each), or an alac_error code with nothing written.
    int decode(const uint8_t* data, size_t size, uint8_t* out, size_t room);

    const alac_config& config() const { return config_; }

private:
    explicit alac_decoder(const alac_config& config);

    alac_config config_;
    std::unique_ptr<int32_t[]> predictor_;  // residuals of the channel being decoded
    std::unique_ptr<int32_t[]> mix_u_;
    std::unique_ptr<int32_t[]> mix_v_;
    std::unique_ptr<uint16_t[]> shifted_;  // the uncompressed low bytes, two per sample frame
};

}  // namespace ns_liveplay
