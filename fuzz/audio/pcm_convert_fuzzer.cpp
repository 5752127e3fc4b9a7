// Converts arbitrary bytes with an arbitrary format, channel count and destination capacity:
// the converter never writes past the capacity it was given (the destination is exactly that
// large), answers only 0 or -1, and copies 16-bit input unchanged.
//
// Input: format (1 byte, signed), channels (1 byte, signed), capacity (2 bytes, little-endian;
// the top bit asks for exactly the capacity the format needs), then the samples.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/pcm_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int format = static_cast<int8_t>(data[0]) % 12;
    const int channels = static_cast<int8_t>(data[1]);
    const uint16_t capacity_word = static_cast<uint16_t>(data[2] | data[3] << 8);
    const uint8_t* src = data + 4;
    const int src_bytes = static_cast<int>(size - 4);
    static constexpr int kNeededNum[] = {2, 1, 1, 1, 1};
    static constexpr int kNeededDen[] = {1, 1, 2, 2, 4};
    int capacity = capacity_word & 0x7FFF;
    if ((capacity_word & 0x8000) && format >= 0 && format <= 9)
        capacity = src_bytes * kNeededNum[format % 5] / kNeededDen[format % 5];
    std::vector<uint8_t> dst(static_cast<size_t>(capacity));
    const int r = ConvertToPcm16(src, src_bytes, dst.data(), capacity, format, channels);
    if (r != 0 && r != -1) std::abort();
    if (r == 0 && format == 1 && src_bytes > 1 &&
        std::memcmp(dst.data(), src, static_cast<size_t>(src_bytes & ~1)) != 0)
        std::abort();  // 16-bit samples are copied as they are
    return 0;
}
