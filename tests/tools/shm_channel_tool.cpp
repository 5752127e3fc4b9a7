// The shared-memory channel end to end for the reader of tests/tools/shm_reader.py, without a
// receiver: the application's shared-memory writer reports through the application's own
// callback client, over the real link, to the stand-in meeting client's callbacks in this
// same process, which print their lines and wait for the reader's byte after each frame.
//
//   shm_channel_tool I420_FILE WIDTH HEIGHT AUDIO_ITEMS --frame-ack PIPE
//
// Every WIDTH x HEIGHT picture of the raw I420 file becomes a frame as a decoder delivers
// it: the picture padded to even sizes rounded up to multiples of 16, the visible part as
// its valid rectangle. Then AUDIO_ITEMS items of 1408 bytes (44,100 Hz, 2 channels, 16 bits;
// byte i of item k is (i * 13 + k) & 255) go into the audio ring, each one only once the
// reader has freed the slot behind it, so that the ring wraps without losing items. Then
// "ready"; a line on standard input ends it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/miravon_client.h"
#include "app/mv_sharing_data_handler.h"
#include "fake_frame.h"
#include "os/process.h"
#include "os/rpc_server.h"
#include "os/rpc_socket.h"
#include "tools/meeting-client/meeting_client.h"

namespace {

constexpr uint32_t kItemBytes = 1408;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The application core's part: the handler's reports go to the meeting client's link.
class link_sink final : public mv_sharing_data_sink {
public:
    explicit link_sink(miravon_client* client) : client_(client) {}
    int32_t on_data(const uint8_t* data, uint32_t length) override { return client_->on_data(data, length); }
    int32_t on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) override {
        return client_->on_notify(code, value, data, length);
    }

private:
    miravon_client* client_;
};

uint32_t padded(uint32_t n) {
    return ((n + 1) / 2 * 2 + 15) / 16 * 16;
}

// One decoded picture: I420 planes at the padded size, the visible part copied in.
void make_frame(miravon::test::fake_frame& f, const uint8_t* picture, uint32_t w, uint32_t h) {
    const uint32_t pw = padded(w), ph = padded(h), cw = (w + 1) / 2, ch = (h + 1) / 2;
    f.size = {pw, ph};
    f.set_valid_rect(0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h));
    f.buffer.bytes.assign(size_t(pw) * ph * 3 / 2, 0x5a);  // padding the reader must not read
    uint8_t* y = f.buffer.bytes.data();
    uint8_t* u = y + size_t(pw) * ph;
    uint8_t* v = u + size_t(pw / 2) * (ph / 2);
    for (uint32_t row = 0; row < h; ++row)
        std::copy_n(picture + size_t(row) * w, w, y + size_t(row) * pw);
    const uint8_t* su = picture + size_t(w) * h;
    const uint8_t* sv = su + size_t(cw) * ch;
    for (uint32_t row = 0; row < ch; ++row) {
        std::copy_n(su + size_t(row) * cw, cw, u + size_t(row) * (pw / 2));
        std::copy_n(sv + size_t(row) * cw, cw, v + size_t(row) * (pw / 2));
    }
}

uint32_t load32(const uint8_t* p) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
}
uint16_t load16(const uint8_t* p) {
    return __atomic_load_n(reinterpret_cast<const uint16_t*>(p), __ATOMIC_ACQUIRE);
}

// Waits (at most 5 s) until the slot after the write position is free, so that the next
// item moves the write position on instead of overwriting the newest one.
bool room_for_next(mv_sharing_data_handler& handler) {
    const uint8_t* view = handler.audio_view();
    if (view == nullptr) return true;
    const size_t size = handler.audio_view_size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const uint32_t at = load32(view);
        const uint32_t next =
            at + kAudioSlotBytes > size - kAudioSlotBytes ? load32(view + 12) : at + kAudioSlotBytes;
        if (next + kAudioSlotBytes > size || load16(view + next + 18) == kSlotFree) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // another process frees it
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || std::string(argv[5]) != "--frame-ack") {
        std::fprintf(stderr, "usage: shm_channel_tool I420_FILE WIDTH HEIGHT AUDIO_ITEMS --frame-ack PIPE\n");
        return 2;
    }
    const uint32_t w = static_cast<uint32_t>(std::atoi(argv[2])),
                   h = static_cast<uint32_t>(std::atoi(argv[3]));
    const int items = std::atoi(argv[4]);
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t picture_bytes = size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2);
    if (w == 0 || h == 0 || raw.empty() || raw.size() % picture_bytes != 0 || items < 0) {
        std::fprintf(stderr, "shm_channel_tool: '%s' is no whole number of %ux%u I420 pictures\n", argv[1], w,
                     h);
        return 2;
    }
    os::unique_fd ack(::open(argv[6], O_RDWR | O_CLOEXEC));
    if (!ack) {
        std::fprintf(stderr, "shm_channel_tool: cannot open the pipe '%s'\n", argv[6]);
        return 2;
    }

    // The meeting client's side, then the receiver's; torn down in the reverse order.
    meeting_client_outputs outputs;
    outputs.frame_ack_fd = ack.get();
    os::rpc_server callbacks;
    callbacks.register_interface(meeting_client_callbacks(outputs, say));
    uint32_t session = 0;
    os::process_session_id(getpid(), &session);
    if (callbacks.listen(make_endpoint_name("gmvhostsink", session, getpid())) != 0) {
        std::fprintf(stderr, "shm_channel_tool: cannot serve the callback endpoint\n");
        return 1;
    }
    say("started pid=" + std::to_string(getpid()) + " endpoint=-");
    rpc_miravon_client client(getpid());
    client.cookie = 1;
    link_sink sink(&client);

    std::vector<std::unique_ptr<miravon::test::fake_frame>> frames;  // the handler holds the last one
    {
        mv_sharing_data_handler_rpc handler(&sink);
        handler.set_video_on(true);
        for (size_t at = 0; at < raw.size(); at += picture_bytes) {
            frames.push_back(std::make_unique<miravon::test::fake_frame>());
            make_frame(*frames.back(), raw.data() + at, w, h);
            handler.on_video_frame(frames.back().get());
        }
        std::vector<uint8_t> item(kItemBytes);
        for (int k = 0; k < items; ++k) {
            if (k > 0 && !room_for_next(handler)) say("audio ring stayed full");
            for (size_t i = 0; i < item.size(); ++i)
                item[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(k));
            handler.audio(44100, 2, 16, item.data(), static_cast<int32_t>(item.size()));
        }
        say("ready");
        std::string line;
        std::getline(std::cin, line);
    }
    say("released");
    callbacks.stop();
    return 0;
}
