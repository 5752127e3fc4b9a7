// Searches arbitrary packets for redundancy at arbitrary offsets, with a frame parser whose
// answers (terminators, bytes left, errors) come from the input too. Whatever the parser
// says, a copy is a tail of the packet that fits the caller's 1024 bytes, and the product's
// own search finds nothing.
//
// Input: offset byte, frame count byte, four bytes per frame (terminator, bytes left as a
// signed 16-bit little-endian value, error flag), then the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_lbrr.h"

namespace {

class fuzzed_parser final : public silk_frame_parser_it {
public:
    explicit fuzzed_parser(std::vector<silk_frame_scan> frames) : frames_(std::move(frames)) {}

    void start(const uint8_t* bytes, int32_t length) override {
        if (length < 1 || length > kSilkMaxPayloadBytes) std::abort();
        // Reads every byte the state is set up over, so a region outside its block is caught.
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < length; ++i)
            sum = sum + bytes[i];
        ++starts;
    }
    silk_frame_scan parse_frame() override {
        if (++parses > 7) std::abort();  // five frames and one first-level frame at most
        return next_ < frames_.size() ? frames_[next_++] : silk_frame_scan{0, 0, -8};
    }
    int starts = 0;
    int parses = 0;

private:
    std::vector<silk_frame_scan> frames_;
    size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t offset = data[0] % 5 - 1;
    const size_t frame_count = data[1] % 12;
    data += 2;
    size -= 2;
    if (size < frame_count * 4) return 0;
    std::vector<silk_frame_scan> frames;
    for (size_t i = 0; i < frame_count; ++i, data += 4, size -= 4) {
        const int16_t left = static_cast<int16_t>(data[1] | data[2] << 8);
        frames.push_back({data[0] % 5, left, data[3] == 0xff ? -8 : 0});
    }

    const int32_t length = static_cast<int32_t>(size);
    const auto packet = std::make_unique<uint8_t[]>(size + 1);  // +1: a 0-byte packet still has an address
    std::memcpy(packet.get(), data, size);
    const auto out = std::make_unique<uint8_t[]>(kSilkMaxPayloadBytes);

    fuzzed_parser parser(std::move(frames));
    int16_t count = -1;
    silk_search_for_lbrr(parser, packet.get(), length, offset, out.get(), &count);
    if (count < 0 || count > length || count > kSilkMaxPayloadBytes) std::abort();
    if (std::memcmp(out.get(), packet.get() + length - count, count) != 0) std::abort();
    if (count > 0 && offset != 1 && offset != 2) std::abort();

    count = -1;
    silk_search_for_lbrr(packet.get(), length, offset, out.get(), &count);
    if (count != 0) std::abort();
    return 0;
}
