// The engine in jitter-buffer mode as the share uses it (mode 1, limits 300/1000 ms) on the
// paced dummy device: a libopus-encoded 48 kHz mono stream from a test source is heard with
// the playout clock following the speech timestamp, a packet lost from an in-band-FEC stream
// plays libopus's FEC decode of its successor, and a SILK stream, which this build cannot
// decode, plays silence while the clock runs on.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_device_dummy.h"
#include "audio/jitter_buf.h"
#include "audio/sarvo_playback.h"
#include "fake_clock.h"
#include "opus_tone.h"
#include "recording_sink.h"

namespace jitter_engine_play_test {

using miravon::test::encode_tone;
using miravon::test::fake_clock;
using miravon::test::recording_sink;

constexpr int kRate = 48000;
using miravon::test::kOpusFrame;
constexpr int kFrame = kOpusFrame;

std::unique_ptr<AudioDeviceGeneric> dummy_on_fake_clock(bool dummy) {
    if (!dummy) return nullptr;
    return std::make_unique<AudioDeviceDummy>(0, &fake_clock::counter, fake_clock::kFrequency);
}

// The engine on the dummy device, fed from inside its Pull a few packets ahead of the play
// point; the test moves the device's clock 10 ms at a time.
class share_engine {
public:
    // Packets lost..lost_to (lost alone when lost_to is not given) never arrive.
    share_engine(std::vector<std::vector<uint8_t>> packets, int payloadType, int lost = -1, int lost_to = -1)
        : packets_(std::move(packets)), payload_type_(payloadType), lost_(lost), lost_to_(std::max(lost, lost_to)) {
        fake_clock::set(clock_);
        engine_ = std::make_unique<CSarvoPlayback>(&dummy_on_fake_clock);
        EXPECT_EQ(engine_->SetMode(1), 0);
        EXPECT_EQ(engine_->SetBufferingLimits(300, 1000), 0);
        sink_.pull_result = -26;  // empty after the packets it inserts
        sink_.on_pull = [this] { Feed(); };
        EXPECT_EQ(engine_->Init(&sink_, true, true), 0);
        EXPECT_EQ(engine_->StartPlayout(), 0);
        EXPECT_TRUE(fake_clock::wait_reads(2));
    }
    ~share_engine() {
        if (engine_) engine_->Terminate();
        engine_.reset();  // before the sink it calls
    }

    // One period of the device: its block, then the clocks as the test thread sees them.
    bool Step() {
        const size_t before = sink_.block_count();
        clock_ += 10;
        fake_clock::set(clock_);
        if (!sink_.wait_blocks(before + 1) || !fake_clock::wait_reads(2)) return false;
        int64_t ms = 0;
        playout_ms.push_back(engine_->GetPlayoutTime(&ms) == 0 ? ms : -1);
        uint32_t ts = 0;
        speech.push_back(JitterBuf_GetSpeechTimeStamp(engine_->Feeder().JitterBuffer(), &ts) == 0 ? int64_t(ts) : -1);
        int8_t disturbance = -1;
        EXPECT_EQ(engine_->GetPlayoutState(&disturbance), 0);
        state.push_back(disturbance);
        return true;
    }
    // The left channel of everything played.
    std::vector<int16_t> Played() const {
        std::vector<int16_t> left;
        for (const auto& b : sink_.blocks()) {
            EXPECT_EQ(b.rate, kRate);
            for (size_t i = 0; i < b.samples(); i += size_t(b.channels))
                left.push_back(b.sample(i));
        }
        return left;
    }
    const recording_sink& Sink() const { return sink_; }

    std::vector<int64_t> playout_ms;
    std::vector<int64_t> speech;
    std::vector<int8_t> state;  // the engine's disturbance state after each period

private:
    void Feed() {
        // Three packets (60 ms) ahead of what the device has had.
        const size_t want = std::min(packets_.size(), sink_.block_count() / 2 + 3);
        for (; next_ < want; ++next_) {
            if (int(next_) >= lost_ && int(next_) <= lost_to_) continue;
            const auto& p = packets_[next_];
            engine_->InsertPacketAt(uint32_t(next_), 1000 + 20 * int64_t(next_), payload_type_, p.data(),
                                    int32_t(p.size()), 0);
        }
    }

    recording_sink sink_;  // first: the engine's play thread calls it
    std::vector<std::vector<uint8_t>> packets_;
    int payload_type_;
    int lost_;
    int lost_to_;
    size_t next_ = 0;
    int64_t clock_ = 1000;
    std::unique_ptr<CSarvoPlayback> engine_;
};

double rms(const std::vector<int16_t>& x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(to - from));
}

// The share of the power at `hz` (Goertzel), 1 for a pure tone.
double tone_share(const std::vector<int16_t>& x, size_t from, size_t to, double hz) {
    const double w = 2 * std::numbers::pi * hz / kRate;
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = from; i < to; ++i) {
        const double s0 = x[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(x[i]) * x[i];
    }
    return 2 * (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / (double(to - from) * energy);
}

TEST(share_audio, an_opus_stream_plays_on_the_dummy_device_with_its_clock) {
    share_engine engine(encode_tone(100, 1000, 8000, false), 113);
    for (int i = 0; i < 180; ++i)
        ASSERT_TRUE(engine.Step()) << i;
    const std::vector<int16_t> played = engine.Played();
    ASSERT_GE(played.size(), 180u * 480);
    // The middle of the stream, well after the start-up.
    const size_t from = 60 * 480, to = 160 * 480;
    EXPECT_GT(tone_share(played, from, to, 1000), 0.5) << "the tone is heard";
    EXPECT_NEAR(20 * std::log10(rms(played, from, to) / (8000 / std::sqrt(2.0))), 0, 3);
    EXPECT_TRUE(engine.Sink().device_errors().empty());

    // Once known, the playout clock follows the speech timestamp at 48 per ms.
    int checked = 0;
    for (size_t i = 40; i + 1 < 150; ++i) {
        const int64_t a = engine.playout_ms[i], b = engine.playout_ms[i + 1];
        const int64_t sa = engine.speech[i], sb = engine.speech[i + 1];
        if (a < 0 || b < 0 || sa < 0 || sb < 0) continue;
        EXPECT_EQ(b - a, (sb - sa) / 48) << i;
        ++checked;
    }
    EXPECT_GT(checked, 100);
    EXPECT_NEAR(double(engine.playout_ms[149] - engine.playout_ms[49]), 1000, 60) << "100 periods of 10 ms";
}

// Where `segment` lies in `x` sample for sample, allowing for rounding; -1 when nowhere.
long find(const std::vector<int16_t>& x, const std::vector<int16_t>& segment, int tolerance) {
    for (size_t at = 0; at + segment.size() <= x.size(); ++at) {
        size_t i = 0;
        while (i < segment.size() && std::abs(x[at + i] - segment[i]) <= tolerance)
            ++i;
        if (i == segment.size()) return long(at);
    }
    return -1;
}

TEST(share_audio, a_lost_packet_plays_the_fec_decode_of_its_successor) {
    constexpr int kLost = 40;
    const auto packets = encode_tone(90, 440, 6000, true);
    // libopus's own decode of the stream around the loss: FEC of the successor, and plain
    // concealment for comparison.
    int error = 0;
    OpusDecoder* fec = opus_decoder_create(kRate, 1, &error);
    OpusDecoder* plc = opus_decoder_create(kRate, 1, &error);
    std::vector<int16_t> pcm(kFrame);
    for (int p = 0; p < kLost; ++p) {
        const auto& packet = packets[size_t(p)];
        ASSERT_EQ(opus_decode(fec, packet.data(), int(packet.size()), pcm.data(), kFrame, 0), kFrame);
        ASSERT_EQ(opus_decode(plc, packet.data(), int(packet.size()), pcm.data(), kFrame, 0), kFrame);
    }
    std::vector<int16_t> recovered(kFrame), concealed(kFrame);
    const auto& next = packets[kLost + 1];
    ASSERT_EQ(opus_decode(fec, next.data(), int(next.size()), recovered.data(), kFrame, 1), kFrame);
    ASSERT_EQ(opus_decode(plc, nullptr, 0, concealed.data(), kFrame, 0), kFrame);
    opus_decoder_destroy(fec);
    opus_decoder_destroy(plc);
    ASSERT_GT(rms(recovered, 0, kFrame), 500) << "the successor carries the lost frame";

    share_engine engine(packets, 113, kLost);
    for (int i = 0; i < 170; ++i)
        ASSERT_TRUE(engine.Step()) << i;
    const std::vector<int16_t> played = engine.Played();
    // The middle of the recovered frame, away from the fades at its edges.
    const std::vector<int16_t> core(recovered.begin() + 200, recovered.begin() + 760);
    EXPECT_GE(find(played, core, 1), 0) << "the FEC decode is played";
    const std::vector<int16_t> plain(concealed.begin() + 200, concealed.begin() + 760);
    EXPECT_LT(find(played, plain, 1), 0) << "not libopus's own concealment";
}

TEST(share_audio, a_silk_stream_plays_silence_while_the_clock_runs) {
    std::vector<std::vector<uint8_t>> packets(60, std::vector<uint8_t>(40, 0x5A));
    share_engine engine(packets, 112);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(engine.Step()) << i;
    const std::vector<int16_t> played = engine.Played();
    EXPECT_EQ(std::count(played.begin(), played.end(), 0), long(played.size())) << "silence";
    EXPECT_TRUE(engine.Sink().device_errors().empty());
    int64_t first = -1, last = -1;
    for (const int64_t ms : engine.playout_ms) {
        if (ms < 0) continue;
        if (first < 0) first = ms;
        EXPECT_GE(ms, last) << "never backwards";
        last = ms;
    }
    ASSERT_GE(first, 0) << "the clock becomes known";
    EXPECT_GT(last - first, 500) << "and runs on";
}

// The state query the share's real-time control reads: 0 while the stream plays clean,
// non-zero once packets go missing (200 ms of them here), 0 again half a second after the
// stream is whole again.
TEST(share_audio, the_state_query_tells_a_disturbed_playout_from_a_clean_one) {
    share_engine engine(encode_tone(200, 1000, 8000, false), 113, 60, 69);
    for (int i = 0; i < 340; ++i)
        ASSERT_TRUE(engine.Step()) << i;
    const auto worst = [&](size_t from, size_t to) {
        return *std::max_element(engine.state.begin() + long(from), engine.state.begin() + long(to));
    };
    std::string states;
    for (const int8_t s : engine.state)
        states += std::to_string(s) + " ";
    EXPECT_EQ(worst(60, 118), 0) << states;  // past the start, before packet 60 is due
    EXPECT_GE(worst(118, 250), 5) << states;  // ten packets of 20 ms are missing
    EXPECT_EQ(worst(250, 340), 0) << states;
}

}  // namespace
