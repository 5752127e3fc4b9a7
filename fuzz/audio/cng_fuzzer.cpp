// Arbitrary silence descriptors and sample counts through the comfort-noise decoder (update,
// generate, the signal half's fade into the history) and speech frames through the encoder.
// Every buffer is exactly as long as the call may use, so a read or write past it shows.
//
// Input: records of an operation byte, then
//   0 update: length (1 byte), that many descriptor bytes;
//   1 generate: count (2 bytes, signed), new-period flag (1 byte);
//   2 play: rate index (1 byte), last mode (1 byte);
//   3 encoder init: rate (2 bytes, signed), interval (1 byte), order (1 byte, signed);
//   4 encode: count (2 bytes, signed), force (1 byte), samples from the input.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio/jitter_buf_cng.h"
#include "fuzz/audio/fuzz_reader.h"

using miravon::fuzz::reader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    CngDecInst* dec = nullptr;
    CngEncInst* enc = nullptr;
    if (Cng_CreateDecoder(&dec) != 0 || Cng_CreateEncoder(&enc) != 0) return 0;
    if (in.byte() & 1) Cng_InitDecoder(dec);  // sometimes used before its reset
    std::vector<int16_t> history(565 * 6, 100);
    for (int records = 0; in.more() && records < 200; ++records) {
        switch (in.byte() % 5) {
            case 0: {
                std::vector<uint8_t> sid(in.byte());
                for (auto& b : sid)
                    b = in.byte();
                Cng_UpdateSid(dec, sid.data(), static_cast<int16_t>(sid.size()));
                break;
            }
            case 1: {
                const auto count = static_cast<int16_t>(in.word());
                const int16_t newPeriod = in.byte() & 1;
                std::vector<int16_t> out(static_cast<size_t>(std::clamp<int>(count, 0, kCngMaxSamples)));
                Cng_Generate(dec, out.data(), count, newPeriod);
                break;
            }
            case 2: {
                static constexpr int32_t kRates[] = {8000, 16000, 32000, 48000, 44100};
                const int32_t rate = kRates[in.byte() % 5];
                const int16_t lastMode = in.byte() % 8;
                std::vector<int16_t> out(size_t(rate / 100));
                int16_t count = 0;
                const int32_t length = static_cast<int32_t>(history.size());
                JitterBuf_PlayComfortNoise(dec, rate, lastMode, history.data(), length, out.data(), &count);
                break;
            }
            case 3: {
                const auto rate = static_cast<int16_t>(in.word());
                const auto interval = static_cast<int16_t>(in.byte());
                const auto order = static_cast<int16_t>(static_cast<int8_t>(in.byte()));
                Cng_InitEncoder(enc, rate, interval, order);
                break;
            }
            default: {
                const auto count = static_cast<int16_t>(in.word());
                const int16_t force = in.byte() & 1;
                std::vector<int16_t> speech(static_cast<size_t>(std::clamp<int>(count, 0, kCngMaxSamples)));
                for (auto& s : speech)
                    s = in.word();
                uint8_t sid[kCngMaxOrder + 1];
                int16_t length = 0;
                Cng_Encode(enc, speech.data(), count, sid, &length, force);
                break;
            }
        }
    }
    Cng_FreeDecoder(dec);
    Cng_FreeEncoder(enc);
    return 0;
}
