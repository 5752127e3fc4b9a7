// Runs the receiver's mirroring and audio stream paths for the peer scripts. Keys and IVs in
// hexadecimal; items are printed as "<media type> <sample bits> <sequence> <timestamp> <hex>".
//
//   stream_driver mirror KEY IV STREAM STEP
//       feeds the stream file in deliveries of STEP bytes (0: one packet each, as the headers
//       cut them); prints one line per item, and "result R" for every delivery whose result
//       is not 0.
//   stream_driver audio KEY IV CODEC RATE DATAGRAMS
//       feeds each datagram of the file (a 4-byte little-endian length, then the bytes);
//       prints one line per datagram: its result, then the item it made, if any.
//   stream_driver keys
//       reads lines "TESTKEK SECRET MATERIAL" ("-" for none) and unwraps each MATERIAL with
//       the test senders' envelope module; prints the session key, or "refused".
#include "server/audio_stream.h"
#include "server/mirror_stream.h"
#include "server/stream_key.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bool unhex(const std::string& s, bytes* out) {
    if (s.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool read_file(const char* path, bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Keeps each item as its line of text.
class printing_sink final : public stream_item_sink {
public:
    int32_t push(const stream_item& item) override {
        static const char* digits = "0123456789abcdef";
        std::string line = std::to_string(item.media_type) + " " + std::to_string(item.sample_bits) + " " +
                           std::to_string(item.sequence) + " " + std::to_string(item.timestamp) + " ";
        for (uint32_t i = 0; i < item.length; ++i) {
            line += digits[item.data[i] >> 4];
            line += digits[item.data[i] & 15];
        }
        lines.push_back(std::move(line));
        return 0;
    }
    std::vector<std::string> lines;
};

// Each delivery is a heap block of exactly its size, so an over-read shows in the sanitizer build.
std::unique_ptr<uint8_t[]> copy_of(const uint8_t* p, size_t n) {
    auto block = std::make_unique<uint8_t[]>(n);
    std::copy_n(p, n, block.get());
    return block;
}

int run_mirror(const bytes& key, const bytes& iv, const bytes& stream, size_t step) {
    auto s = std::make_unique<mirror_stream>();
    if (key.size() != 16 || iv.size() != 16 || s->start(key.data(), iv.data()) != 0) return 2;
    printing_sink sink;
    for (size_t at = 0; at < stream.size();) {
        size_t n = step == 0 ? stream.size() - at : step;
        if (step == 0 && n >= 128) n = std::min<size_t>(n, 128 + static_cast<size_t>(le32(&stream[at])));
        n = std::min(n, stream.size() - at);
        const int r = s->mirror_feed(copy_of(&stream[at], n).get(), n, &sink);
        for (const auto& line : sink.lines)
            std::printf("%s\n", line.c_str());
        sink.lines.clear();
        if (r != 0) std::printf("result %d\n", r);
        at += n;
    }
    return 0;
}

int run_audio(const bytes& key, const bytes& iv, int codec, uint32_t rate, const bytes& file) {
    audio_stream stream;
    if (iv.size() != 16) return 2;
    stream.set_iv(iv.data());
    if (stream.set_key(key.data(), key.size()) != 0) return 2;
    stream.clock.rate = rate;
    printing_sink sink;
    for (size_t at = 0; at + 4 <= file.size();) {
        const size_t n = le32(&file[at]);
        at += 4;
        if (n > file.size() - at) return 2;
        const int r =
            stream.feed_audio_rtp(copy_of(&file[at], n).get(), n, static_cast<uint8_t>(codec), &sink);
        std::printf("%d", r);
        for (const auto& line : sink.lines)
            std::printf(" %s", line.c_str());
        std::printf("\n");
        sink.lines.clear();
        at += n;
    }
    return 0;
}

int run_keys() {
    std::string kek_hex, secret_hex, material_hex;
    while (std::cin >> kek_hex >> secret_hex >> material_hex) {
        bytes kek, secret, material;
        if ((kek_hex != "-" && (!unhex(kek_hex, &kek) || kek.size() != 16)) ||
            (secret_hex != "-" && !unhex(secret_hex, &secret)) || !unhex(material_hex, &material) ||
            material.size() != kStreamKeyMaterialBytes)
            return 2;
        auto module = make_stream_key_test_envelope(kek.empty() ? nullptr : kek.data());
        stream_key_request request;
        request.material = material.data();
        request.shared_secret = secret.empty() ? nullptr : secret.data();
        request.shared_secret_length = secret.size();
        uint8_t key[kStreamSessionKeyBytes];
        if (module->unwrap(request, key) != stream_key_rc::ok) {
            std::printf("refused\n");
            continue;
        }
        for (const uint8_t b : key)
            std::printf("%02x", b);
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    bytes key, iv, file;
    if (mode == "mirror" && argc == 6 && unhex(argv[2], &key) && unhex(argv[3], &iv) &&
        read_file(argv[4], &file))
        return run_mirror(key, iv, file, std::strtoul(argv[5], nullptr, 10));
    if (mode == "audio" && argc == 7 && unhex(argv[2], &key) && unhex(argv[3], &iv) &&
        read_file(argv[6], &file))
        return run_audio(key, iv, std::atoi(argv[4]),
                         static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)), file);
    if (mode == "keys" && argc == 2) return run_keys();
    std::fprintf(
        stderr,
        "usage: stream_driver mirror KEY IV STREAM STEP | audio KEY IV CODEC RATE DATAGRAMS | keys\n");
    return 2;
}
