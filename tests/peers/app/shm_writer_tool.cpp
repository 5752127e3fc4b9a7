// Plays this process's side of the shared-memory channel for a reader in another process:
// writes two 1280 × 720 frames and three audio items into the mappings, printing every
// callback the meeting client would get ("notify <code> <value> <hex>", "data <hex>"),
// then "ready"; on a line from standard input it lets go of the mappings and exits.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/mv_sharing_data_handler.h"
#include "fake_frame.h"

namespace {

std::string hex(const uint8_t* data, uint32_t length) {
    std::string out;
    char b[3];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        out += b;
    }
    return out.empty() ? "-" : out;
}

class printing_client final : public mv_sharing_data_sink {
public:
    int32_t on_data(const uint8_t* data, uint32_t length) override {
        std::printf("data %s\n", hex(data, length).c_str());
        std::fflush(stdout);
        return 0;
    }
    int32_t on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) override {
        std::printf("notify %d %d %s\n", code, value, hex(data, length).c_str());
        std::fflush(stdout);
        return 0;
    }
};

void picture(miravon::test::fake_frame& f, uint8_t seed) {
    f.size = {1280, 720};
    f.buffer.bytes.resize(1280 * 720 * 2);
    for (size_t i = 0; i < f.buffer.bytes.size(); ++i)
        f.buffer.bytes[i] = static_cast<uint8_t>(i * 7 + seed);
}

}  // namespace

int main() {
    miravon::test::fake_frame first, second;
    picture(first, 3);
    picture(second, 5);
    printing_client client;
    {
        mv_sharing_data_handler_rpc handler(&client);
        handler.set_video_on(true);
        handler.on_video_frame(&first);
        handler.on_video_frame(&second);
        std::vector<uint8_t> samples(1920);
        for (int item = 0; item < 3; ++item) {
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<uint8_t>(i * 13 + item);
            handler.audio(44100, 2, 16, samples.data(), static_cast<int32_t>(samples.size()));
        }
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
    }
    return 0;
}
