// Feeds arbitrary bytes as a mirroring stream under a fixed key, twice: in one delivery and
// in deliveries of a size taken from the first two bytes, each delivery a heap block of
// exactly its size. Both must push the same frames up to the first malformed packet, and
// every frame must be an Annex-B byte stream that fits the frame area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "server/mirror_stream.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                         0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

class keeping_sink final : public stream_item_sink {
public:
    int32_t push(const stream_item& item) override {
        if (item.media_type != kMediaH264 || item.length < 4 || item.length > mirror_stream::kOutputBytes ||
            std::memcmp(item.data, "\0\0\0\1", 4) != 0) {
            std::abort();
        }
        frames.emplace_back(item.data, item.data + item.length);
        times.push_back(item.timestamp);
        return 0;
    }
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> times;
};

// Frames pushed until the first malformed packet; `failed` tells whether there was one.
void run(mirror_stream* s, const uint8_t* data, size_t size, size_t step, keeping_sink* sink, bool* failed) {
    s->start(kKey, kIv);
    *failed = false;
    for (size_t at = 0; at < size && !*failed; at += step) {
        const size_t n = std::min(step, size - at);
        const auto delivery = std::make_unique<uint8_t[]>(n);
        std::memcpy(delivery.get(), data + at, n);
        *failed = s->mirror_feed(delivery.get(), n, sink) == mirror_stream::kMalformed;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const auto whole = std::make_unique<mirror_stream>();
    static const auto pieces = std::make_unique<mirror_stream>();
    const size_t step = 1 + (data[0] | data[1] << 8) % 2048;
    data += 2;
    size -= 2;
    keeping_sink one, many;
    bool one_failed = false, many_failed = false;
    run(whole.get(), data, size, size > 0 ? size : 1, &one, &one_failed);
    run(pieces.get(), data, size, step, &many, &many_failed);
    if (one_failed != many_failed || one.frames != many.frames || one.times != many.times) std::abort();
    return 0;
}
