// A whole AirPlay session through the running program, from an independent sender to the
// meeting client's shared memory: the stand-in meeting client starts the signed receiver in
// client mode (the only mode with the shared-memory channel), the test sender
// (tools/airplay-sender, Python with python3-cryptography, sharing no code with the receiver)
// pairs, sets up and streams an ffmpeg-made clip and sound over loopback, and the
// shared-memory reader (tests/tools/shm_reader.py) takes every frame and audio item the
// receiver writes. Two sessions: ALAC with a code forwarded to the meeting client, and L16
// with no code in force (the sender then skips the code steps). What arrives is judged
// against ffmpeg:
// - pictures: the clip is ffmpeg's, with B-frames, so that the decoder holds the last pictures
//   back until the stream ends. Every picture written to the mapping must be, bit for bit, the
//   clip's own picture as `ffmpeg -f framemd5` decodes it, in the clip's order, none twice,
//   and the last ones, which come out at the TEARDOWN of the mirroring stream before the
//   session's end hides the view, all there; mid-stream the live path may skip a few on a
//   loaded machine;
// - sound: the receiver plays through its audio engine, whose device runs at 48 kHz, so the
//   items carry the source resampled; while its buffer is empty the engine writes silence, and
//   it may drop or add a little to keep its level. So the silence it wrote is taken out, and
//   every 10 ms of the source (band-limited noise, different in each channel, as ffmpeg
//   resamples it to the items' rate) is looked for near where the one before was found, to a
//   fraction of a sample: at least 95 % must be found, both channels within 30 dB (found ones
//   agree to about 80 dB; a wrong decoder, byte order, channel order or rate finds none);
// - the meeting client hears the session: the code forwarded to it (when a code is in force),
//   the session shown, and the last session ended;
// - with a code in force, hosts that never had the code come first: four connections from each
//   of two addresses that ask for "/info" again and again and hold every place (the test
//   sender's --occupy), one that trickles a request, and a sender that pushes its own stream
//   anyway (--skip-pairing), which is refused at every step and none of whose pictures reaches
//   the meeting client; the real sender still pairs and mirrors, and while it streams a host on
//   its own address makes five wrong guesses at the code (--guess) and is put out, the real
//   sender's session going on to its end;
// - the older stream road (--older-stream): a sender that mirrors without a SETUP of the
//   stream, its stream request naming only the session id of its pair-verify, is taken
//   without a digest while a code is in force.
//
// The programs run in a network namespace of this test's own when it may make one, so that
// the receiver's fixed ports never meet another program's; else on the machine's loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/private_runtime.h"
#include "support/code_signing.h"
#include "support/piped_process.h"
#include "support/service_fixture.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"
#include "tools/session_support.h"

namespace {

using namespace miravon::test;
using namespace miravon::test::session;
using clock_type = std::chrono::steady_clock;

constexpr double kClipSeconds = 3.0;
constexpr int kClipFps = 30;
constexpr size_t kLeastFoundPercent = 95;
// The pictures libx264's three B-frames leave in the decoder when the stream ends, and the
// pictures a loaded machine may skip mid-stream (the live path keeps only the newest one while
// its consumer is busy).
constexpr size_t kHeldBack = 2;
constexpr size_t kSkipsUnderLoad = 3;

struct session_case {
    const char* name;
    const char* audio;  // the sender's codec
    int code_mode;      // the meeting client's: 2 forwards a new code per session, 0 none
    bool intruders;     // hosts without the code: first, and a guesser while the sender streams
    bool older_stream;  // the sender takes the older stream road
};

// The last code the meeting client wrote to the file ("pairing-code NNNN" lines); -1 for none.
int last_code(const std::string& path) {
    std::ifstream in(path);
    int code = -1;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("pairing-code ", 0) == 0) code = std::atoi(line.c_str() + 13);
    return code;
}

// A TCP connection to the receiver's control port from a loopback address of its own, held
// open for the scope; `head` is sent and never ended.
class held_connection {
public:
    held_connection(const char* from, const std::string& head = {})
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        a.sin_port = htons(7000);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = connected_ && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (connected_ && !head.empty()) connected_ = ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    }
    ~held_connection() { ::close(fd_); }
    held_connection(const held_connection&) = delete;
    held_connection& operator=(const held_connection&) = delete;
    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

class airplay_session : public signed_programs_test {
protected:
    void SetUp() override {
        if (std::system((std::string(kPython) + " -c 'import cryptography' 2>/dev/null").c_str()) != 0)
            MIRAVON_SKIP_NOT_INSTALLED("python3-cryptography");
        set_up_programs(MIRAVON_RECEIVER, MIRAVON_CLIENT);
        if (IsSkipped() || HasFatalFailure()) return;
        // The receiver's settings: the test senders' stream-key module.
        std::ofstream(config_ / "Vexo/data/Vexoapp.ini") << "[AS]\nstreamkeymodule=test-envelope\n";
        // The sound: band-limited noise, different in each channel, so that every stretch of it
        // has one place in the source and a lost, repeated or swapped stretch shows.
        const std::string noise = "anoisesrc=r=44100:a=0.4:d=" + std::to_string(kClipSeconds) + ":seed=";
        const std::string band =
            ",lowpass=f=3000:poles=2,lowpass=f=3000:poles=2,aformat=channel_layouts=mono";
        const run_result made =
            run({ffmpeg_, "-nostdin", "-v", "error", "-filter_complex",
                 noise + "1" + band + "[l];" + noise + "2" + band + "[r];[l][r]amerge=inputs=2", "-c:a",
                 "pcm_s16le", sound_});
        ASSERT_EQ(made.status, 0) << "ffmpeg could not make the sound";
        // The pictures: as a sender's encoder may make them, with B-frames, a key picture a second.
        const std::string fps = std::to_string(kClipFps), pattern = "testsrc2=size=320x240:rate=" + fps;
        const run_result encoded =
            run({ffmpeg_, "-nostdin", "-v",      "error",    "-f",
                 "lavfi", "-i",       pattern,   "-t",       std::to_string(kClipSeconds),
                 "-c:v",  "libx264",  "-preset", "veryfast", "-bf",
                 "3",     "-g",       fps,       "-pix_fmt", "yuv420p",
                 "-f",    "h264",     clip_});
        ASSERT_EQ(encoded.status, 0) << "ffmpeg could not make the clip";
    }

    void run_session(const session_case& c);

    const std::string sound_ = work_ / "noise.wav";
    const std::string clip_ = work_ / "clip.h264";
};

void airplay_session::run_session(const session_case& c) {
    const std::string codes = work_ / (std::string(c.audio) + ".codes"),
                      pcm = work_ / (std::string(c.audio) + ".pcm");
    std::vector<std::string> client_args{
        kPython,       MIRAVON_SHM_READER,          "--pcm-out",   pcm,       "--", client_,
        "--code-mode", std::to_string(c.code_mode), "--video-shm", "--flags", "2"};
    if (c.code_mode == 2) client_args.insert(client_args.end(), {"--forward-code", "--code-to", codes});
    piped_process client(client_args);
    ASSERT_TRUE(client.running());
    std::vector<std::string> heard;  // what the meeting client and the reader printed
    auto until = [&](const std::string& prefix) { return lines_until(client, &heard, prefix); };
    ASSERT_TRUE(until("start result=1")) << testing::PrintToString(heard);

    // Hosts that never had the code: two that hold every place with connections that ask for
    // "/info" again and again, one that trickles a request, and a sender that runs pair-verify
    // with a key of its own and sends its stream request and stream anyway, and is refused
    // throughout. Its clip is of another size, so that any picture of it reaching the meeting
    // client would show below.
    std::unique_ptr<piped_process> occupier;
    std::unique_ptr<held_connection> trickle;
    if (c.intruders) {
        occupier = std::make_unique<piped_process>(std::vector<std::string>{
            MIRAVON_SENDER, "--host", "127.0.0.1", "--hosts", "2", "--occupy", "4", "--ask-every", "20", "--for",
            "600", "--timeout", "10"});
        std::vector<std::string> occupied;
        while (occupied.size() < 8) {
            const auto line = occupier->next_line(kStepBound);
            ASSERT_TRUE(line) << "the hosts took no places: " << testing::PrintToString(occupied);
            ASSERT_NE(line->find(" status=200"), std::string::npos) << *line;
            occupied.push_back(*line);
        }
        trickle = std::make_unique<held_connection>("127.0.0.4", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n");
        ASSERT_TRUE(trickle->connected());
        const run_result intruder =
            run({MIRAVON_SENDER, "--host", "127.0.0.1", "--skip-pairing", "--mirror-path", "stream",
                 "--audio", "none", "--size", "160x120", "--seconds", "3", "--timeout", "5"});
        const std::vector<std::string> refusals = lines_of(intruder.output);
        EXPECT_TRUE(WIFEXITED(intruder.status) && WEXITSTATUS(intruder.status) == 5)
            << "the sender without the code is refused: " << testing::PrintToString(refusals);
        for (const char* line : {"refused what=pair-verify_step_2 status=470",
                                 "refused what=SETUP_of_the_mirroring_stream status=401",
                                 "refused what=POST_/stream status=401"})
            EXPECT_NE(std::find(refusals.begin(), refusals.end(), line), refusals.end())
                << line << " in " << testing::PrintToString(refusals);
    }

    std::vector<std::string> sender_args{MIRAVON_SENDER,
                                         "--host",
                                         "127.0.0.1",
                                         "--audio",
                                         c.audio,
                                         "--seconds",
                                         std::to_string(kClipSeconds),
                                         "--sound",
                                         sound_,
                                         "--video",
                                         clip_,
                                         "--fps",
                                         std::to_string(kClipFps),
                                         "--hold",
                                         "1"};
    if (c.code_mode == 2) sender_args.insert(sender_args.end(), {"--code-from", codes});
    if (c.older_stream) sender_args.push_back("--older-stream");
    piped_process sender(sender_args);
    sender.close_input();
    std::vector<std::string> said;
    if (c.intruders) {
        // While the sender streams, a host on its own address guesses at the code five times,
        // with codes other than the one now in force (the session renewed it).
        while (auto line = sender.next_line(kStepBound)) {
            said.push_back(*line);
            if (line->starts_with("video frame ")) break;
        }
        ASSERT_TRUE(until("notify cookie=1 code=774 ")) << "the code renewed at the session's start";
        const int code = last_code(codes);
        ASSERT_GE(code, 0);
        const run_result guessed = run({MIRAVON_SENDER, "--host", "127.0.0.1", "--from", "127.0.0.1", "--guess",
                                        "5", "--first-guess", std::to_string((code + 1) % 10000), "--timeout",
                                        "30"});
        const std::vector<std::string> guesses = lines_of(guessed.output);
        EXPECT_TRUE(WIFEXITED(guessed.status) && WEXITSTATUS(guessed.status) == 0) << testing::PrintToString(guesses);
        EXPECT_EQ(std::count_if(guesses.begin(), guesses.end(),
                                [](const auto& l) { return l.find(" status=470 ") != std::string::npos; }),
                  5)
            << "each guess refused: " << testing::PrintToString(guesses);
    }
    while (auto line = sender.next_line(kStepBound))
        said.push_back(*line);
    const int sent = sender.wait();
    ASSERT_TRUE(WIFEXITED(sent) && WEXITSTATUS(sent) == 0) << "the sender failed: " << testing::PrintToString(said);
    const char* pairing = c.code_mode == 2 ? "pairing ok" : "pairing skipped (no code in force)";
    EXPECT_NE(std::find(said.begin(), said.end(), pairing), said.end()) << testing::PrintToString(said);

    // The session's end reaches the meeting client; then it stops the receiver.
    EXPECT_TRUE(until("notify cookie=1 code=776 "))
        << "last session ended; heard: " << testing::PrintToString(notifications(heard));
    client.send_line("");
    while (auto line = client.next_line(kStepBound))
        heard.push_back(*line);
    const int status = client.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The notifications, in order.
    auto index_of = [&](const std::string& prefix) {
        const auto at =
            std::find_if(heard.begin(), heard.end(), [&](const auto& l) { return l.starts_with(prefix); });
        return at == heard.end() ? -1 : static_cast<int>(at - heard.begin());
    };
    const int forwarded = index_of("notify cookie=1 code=777 value=0 len=5 code written");
    const int shown = index_of("notify cookie=1 code=775 "), ended = index_of("notify cookie=1 code=776 ");
    EXPECT_GE(shown, 0) << "session shown";
    EXPECT_GT(ended, shown) << "last session ended, after it was shown";
    if (c.code_mode == 2) {
        EXPECT_GE(forwarded, 0) << "the code was forwarded to the meeting client";
        EXPECT_LT(forwarded, shown);
    } else {
        EXPECT_EQ(index_of("notify cookie=1 code=777 "), -1) << "no code in force, none forwarded";
    }
    for (const auto& line : heard)
        EXPECT_FALSE(line.starts_with("reader error") || line == "frame not acknowledged") << line;

    // Pictures.
    const std::vector<std::string> clip = clip_picture_md5s(ffmpeg_, clip_);
    ASSERT_EQ(clip.size(), static_cast<size_t>(kClipSeconds * kClipFps));
    std::vector<size_t> arrived;
    for (const auto& line : heard) {
        if (!line.starts_with("reader frame ")) continue;
        const std::string md5 = field(line, "md5");
        const auto at = std::find(clip.begin(), clip.end(), md5);
        ASSERT_NE(at, clip.end()) << "a picture that is none of the clip's: " << line;
        arrived.push_back(static_cast<size_t>(at - clip.begin()));
    }
    ASSERT_FALSE(arrived.empty()) << "no picture reached the meeting client";
    EXPECT_TRUE(std::adjacent_find(arrived.begin(), arrived.end(), std::greater_equal<>()) == arrived.end())
        << "pictures out of order or repeated: " << testing::PrintToString(arrived);
    EXPECT_EQ(arrived.back(), clip.size() - 1) << "the last picture stays on screen";
    // The pictures the decoder holds back for reordering come out only when the stream ends:
    // the last ones must all arrive. Mid-stream, the live path keeps only the newest picture
    // while its consumer is busy, so a loaded machine may skip one there now and then.
    for (size_t held = clip.size() - kHeldBack; held < clip.size(); ++held)
        EXPECT_NE(std::find(arrived.begin(), arrived.end(), held), arrived.end())
            << "picture " << held << ", held back by the decoder, was not delivered at the stream's end: "
            << testing::PrintToString(arrived);
    EXPECT_GE(arrived.size() + kSkipsUnderLoad, clip.size())
        << arrived.size() << " of " << clip.size() << " pictures: " << testing::PrintToString(arrived);

    // Sound.
    const auto audio_line = std::find_if(heard.rbegin(), heard.rend(),
                                         [](const auto& l) { return l.starts_with("reader audio "); });
    ASSERT_NE(audio_line, heard.rend()) << "the reader did not report the audio";
    EXPECT_EQ(field(*audio_line, "lost"), "0") << *audio_line;
    EXPECT_EQ(field(*audio_line, "channels"), "2") << *audio_line;
    EXPECT_EQ(field(*audio_line, "bits"), "16") << *audio_line;
    const int rate = std::atoi(field(*audio_line, "rate").c_str());
    ASSERT_GE(rate, 8000) << *audio_line;
    const run_result source = run({ffmpeg_, "-nostdin", "-v", "error", "-i", sound_, "-ar",
                                   std::to_string(rate), "-ac", "2", "-f", "s16le", "-"});
    ASSERT_EQ(source.status, 0);
    std::ifstream in(pcm, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const stereo want = stereo_of(source.output);
    ASSERT_GE(want.frames(), static_cast<size_t>(rate * kClipSeconds * 0.9));
    const sound_match m = match_sound(without_inserted_silence(stereo_of(got)), want,
                                      kWindowFrames * static_cast<size_t>(rate) / 48000);
    EXPECT_GE(m.found * 100, m.stretches * kLeastFoundPercent)
        << m.found << " of " << m.stretches << " stretches of the sound arrived; the first missing at "
        << m.first_miss;
}

TEST_F(airplay_session, a_sender_mirrors_and_plays_through_to_the_meeting_client) {
    private_network network;
    ASSERT_TRUE(network.usable()) << "a network namespace without loopback";
    if (!network.entered())
        std::fprintf(stderr, "no network namespace here: the run uses the machine's loopback\n");
    const session_case cases[] = {
        {"ALAC, a code forwarded to the meeting client, among hosts without the code", "alac", 2, true, false},
        {"L16, no code in force", "l16", 0, false, false},
        {"L16, a code forwarded to the meeting client, the older stream road", "l16", 2, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_session(c);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
