// This build has no SILK codec: the entry points say so and leave their outputs empty, and
// the search of the product finds no redundancy in any packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "audio/silk/silk_codec.h"

namespace silk_codec_test {

// The calls that take a codec state get null for it, so the test needs no decoder or encoder set
// up and holds only if the entry points answer without one.
TEST(silk_codec, reports_itself_unavailable) {
    EXPECT_FALSE(silk_available());
    EXPECT_EQ(silk_init_decoder(nullptr), kSilkUnavailable);

    const uint8_t payload[20] = {0x51, 0x02, 0x7f};
    int16_t samples[640];
    silk_decoder_control control{32000, 640, 3, 1, 0};
    // Starts at the room in samples rather than 0, so the 0 checked below can only have been
    // written by the call.
    int16_t n_samples = 640;
    EXPECT_EQ(silk_decode_next_frame(nullptr, &control, 0, payload, sizeof payload, samples, &n_samples),
              kSilkUnavailable);
    EXPECT_EQ(n_samples, 0);
    EXPECT_EQ(control.moreInternalDecoderFrames, 0);
    EXPECT_EQ(control.framesPerPacket, 0);

    n_samples = 640;
    // Any nonzero start works here: the check for 0 shows that the count was written even though
    // decoding was refused.
    int32_t decoded = 5;
    EXPECT_EQ(silk_decode_single_frame(nullptr, samples, &n_samples, nullptr, 0, 1, &decoded),
              kSilkUnavailable);
    EXPECT_EQ(n_samples, 0);
    EXPECT_EQ(decoded, 0);

    EXPECT_EQ(silk_resampler_setup(nullptr, 16000, 32000), kSilkUnavailable);
    EXPECT_EQ(silk_resampler_run(nullptr, samples, samples, 320), kSilkUnavailable);

    const silk_encoder_control enc{32000, 24000, 640, 25000, 5, 2, 1, 0};
    uint8_t out[1024];
    int16_t n_bytes = sizeof out;
    EXPECT_EQ(silk_encode_packet(nullptr, &enc, samples, 640, out, &n_bytes), kSilkUnavailable);
    EXPECT_EQ(n_bytes, 0);
}

TEST(silk_codec, search_finds_no_redundancy_in_any_packet) {
    // The fixed seed gives the same packets on each run, so a failing length and level can be
    // repeated.
    std::mt19937 rng(45);
    std::vector<uint8_t> out(kSilkMaxPayloadBytes);
    for (const int32_t length : {1, 2, 40, 255, 1024, 1025}) {
        std::vector<uint8_t> packet(length);
        for (uint8_t& b : packet)
            b = static_cast<uint8_t>(rng());
        for (const int32_t level : {0, 1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << length << " bytes, level " << level);
            // The search returns no status, so -1 tells a count that was never written from a real
            // answer of 0.
            int16_t count = -1;
            silk_search_for_lbrr(packet.data(), length, level, out.data(), &count);
            EXPECT_EQ(count, 0);
        }
    }
}

}  // namespace
