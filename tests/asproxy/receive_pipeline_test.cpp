// The receive pipeline of a bound share data connection, against a connection double: what it
// sends on which channel (recovery requests, QoS pdus, RTCP), what it drops, the video input it
// gives the deliver adaptor, and the first picture reported once; and the share's audio
// against an engine double: packets timed from the sender reports, the queue's bound, the
// real-time mode control and the clock reference, the blocks for the audio listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "asproxy/asproxy_receive_pipeline.h"
#include "asproxy/common/rtp_helpers.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "common/platform/util/msg_db.h"
#include "source/container.h"
#include "source/content.h"
#include "source/global_context.h"
#include "tests/liveplay/playback_engine_double.h"

namespace receive_pipeline_test {

using bytes = std::vector<uint8_t>;
using miravon::test::playback_engine_double;

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class host_double final : public asproxy_pipeline_host_it {
public:
    int send_on_channel(uint8_t channel, const uint8_t* payload, size_t length) override {
        std::lock_guard hold(lock);
        sent.push_back({channel, bytes(payload, payload + length)});
        return 0;
    }
    void first_video_frame() override {
        std::lock_guard hold(lock);
        ++first_frames;
    }
    uint32_t pipeline_now_ms() override { return now; }
    void audio_block(int32_t rate, int32_t channels, int32_t bits, const void* data, int32_t length) override {
        std::lock_guard hold(lock);
        const auto* b = static_cast<const uint8_t*>(data);
        audio.push_back(std::to_string(rate) + "/" + std::to_string(channels) + "/" + std::to_string(bits) + " " +
                        std::string(b, b + length));
    }

    std::mutex lock;
    std::vector<std::pair<uint8_t, bytes>> sent;
    int first_frames = 0;
    std::vector<std::string> audio;
    std::atomic<uint32_t> now{1000};
};

class receive_pipeline : public testing::Test {
protected:
    void SetUp() override {
        // As the program does at start-up.
        Corvane::CGlobalContext::Instance().SetExternalSlotMakers(Corvane::CGlobalContext::BuiltInSlotMakers());
        ns_vpp::krv_vpp_install_loader();
        Corvane::RegisterDSSessionMaker(true);
        ASSERT_EQ(Corvane::GetContent(0)->Init(), Corvane::CORVANE_OK);
        pipeline = asproxy_receive_pipeline::create(&host);
        ASSERT_NE(pipeline, nullptr);
    }
    // A pipeline with the share's audio, on the engine double.
    void with_audio(bool audio_flag) {
        pipeline.reset();
        asproxy_audio_options audio;
        audio.with_audio = true;
        audio.audio_flag = audio_flag;
        audio.make_engine = [this] { return &engine; };
        pipeline = asproxy_receive_pipeline::create(&host, audio);
        ASSERT_NE(pipeline, nullptr);
    }
    // A channel 5 message: a plain QoS header, then an Opus packet.
    void audio_packet(uint16_t sequence, uint32_t timestamp, const bytes& payload = {0xA1, 0xA2}) {
        bytes message(9, 0);
        message[0] = 1 << 2;  // stream 1
        message[2] = static_cast<uint8_t>(sequence >> 8);
        message[3] = static_cast<uint8_t>(sequence);
        rtp_header_t header;
        header.marker_pt = 113 << 1;
        header.sequence = sequence;
        header.timestamp = timestamp;
        header.ssrc = 17185;
        size_t size = 0;
        bytes rtp(12 + payload.size());
        ASSERT_TRUE(rtp_build(rtp.size(), rtp.data(), header, nullptr, 0, payload.data(), payload.size(), 1,
                                   &size));
        message.insert(message.end(), rtp.begin(), rtp.begin() + static_cast<std::ptrdiff_t>(size));
        pipeline->on_message(5, message.data(), message.size());
    }
    static bytes sender_report(uint64_t ntp, uint32_t rtp_timestamp) {
        rtcp_sender_info_t info;
        info.ntp = ntp;
        info.rtp_timestamp = rtp_timestamp;
        bytes sr(28);
        size_t size = 0;
        EXPECT_TRUE(rtcp_build_sr(sr.size(), sr.data(), 17185, info, nullptr, 0, 1, &size));
        return sr;
    }
    std::vector<std::string> inserts() const {
        std::vector<std::string> out;
        for (const auto& c : engine.calls)
            if (c.rfind("InsertAt", 0) == 0) out.push_back(c);
        return out;
    }
    Corvane::CDSRecvChannel* channel() const { return static_cast<Corvane::CDSRecvChannel*>(pipeline->channel()); }

    playback_engine_double engine;
    void TearDown() override {
        pipeline.reset();
        Corvane::GetContent(0)->Uninit();
        Corvane::RegisterDSSessionMaker(false);
    }

    host_double host;
    std::unique_ptr<asproxy_receive_pipeline> pipeline;
};

TEST_F(receive_pipeline, sends_recovery_requests_qos_pdus_and_rtcp_on_their_channels) {
    pipeline->OnRecoveryRequest(2, 0xBEEF, 0x1234, 1);
    const uint8_t rtcp[] = {0x80, 0xC9, 0x00, 0x01, 0x00, 0x00, 0x12, 0x34};
    EXPECT_EQ(pipeline->SendRtcp(0, rtcp, sizeof rtcp, 0, 0), 0);
    EXPECT_EQ(pipeline->SendRtp(0, rtcp, sizeof rtcp), 0);  // the session sends no RTP
    const uint8_t pdu[] = {7, 1, 2, 3};
    tvn::msg_db_t* message = tvn::msg_db_t::alloc(sizeof pdu);
    ASSERT_NE(message, nullptr);
    message->write(pdu, sizeof pdu, nullptr);
    EXPECT_EQ(pipeline->send(1, 2, message), 0);  // takes the message

    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(host.sent[0], (std::pair<uint8_t, bytes>{4, {2, 0xBE, 0xEF, 0x12, 0x34, 1}}));
    EXPECT_EQ(host.sent[1], (std::pair<uint8_t, bytes>{2, bytes(rtcp, rtcp + sizeof rtcp)}));
    EXPECT_EQ(host.sent[2], (std::pair<uint8_t, bytes>{8, bytes(pdu, pdu + sizeof pdu)}));
}

TEST_F(receive_pipeline, drops_what_carries_no_packet_and_channels_it_does_not_take) {
    const struct {
        uint8_t channel;
        bytes payload;
    } cases[] = {
        {1, {}},                        // nothing after the channel byte
        {1, {0x08, 1, 0, 5, 0, 0}},     // ends inside the nine-byte QoS header
        {1, bytes(9, 0)},               // a QoS header and no RTP packet
        {1, bytes(9 + 3, 0x80)},        // an RTP packet shorter than its header
        {3, {1, 2}},                    // a cursor packet too short for its header
        {5, bytes(9, 0) + bytes{0x80, 113, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 7}},  // audio without the engine
        {6, sender_report(1ull << 32, 1)},                                      // audio reports without it
        {9, bytes(12, 0)},              // no such channel
        {200, {}},
    };
    for (const auto& c : cases)
        pipeline->on_message(c.channel, c.payload.data(), c.payload.size());
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(host.first_frames, 0);
}

TEST_F(receive_pipeline, its_video_input_answers_its_own_interfaces_and_reports_the_first_picture_once) {
    Corvane::IVideoInput* input = pipeline.get();
    void* out = &host;
    EXPECT_EQ(input->QueryInterface(Corvane::IID_IVideoInput, nullptr), Corvane::CORVANE_E_POINTER);
    EXPECT_EQ(input->QueryInterface(Corvane::IID_IVideoOutput, &out), Corvane::CORVANE_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(input->QueryInterface(Corvane::IID_ITvnUnknown, &out), Corvane::CORVANE_OK);
    EXPECT_EQ(out, static_cast<void*>(input));
    EXPECT_EQ(input->QueryInterface(Corvane::IID_IVideoInput, &out), Corvane::CORVANE_OK);
    EXPECT_EQ(out, static_cast<void*>(input));

    Corvane::IContainer* frame = nullptr;
    ASSERT_EQ(Corvane::CreateContainer(&frame), Corvane::CORVANE_OK);
    EXPECT_EQ(input->Deliver(frame), Corvane::CORVANE_OK);
    EXPECT_EQ(input->Deliver(frame), Corvane::CORVANE_OK);
    frame->Release();
    EXPECT_EQ(host.first_frames, 1);
}

// The deliver adaptor hands its pictures straight to the tee, whose first input is the
// pipeline's tap; the application's render targets follow it there.
TEST_F(receive_pipeline, the_deliver_adaptor_feeds_the_tee_with_the_tap_first) {
    Corvane::CTvnPtr<Corvane::IVideoOutput> deliver_output;
    ASSERT_EQ(deliver_output.Query(pipeline->deliver_adaptor(), Corvane::IID_IVideoOutput), Corvane::CORVANE_OK);
    Corvane::IVideoInput* fed = nullptr;
    ASSERT_EQ(deliver_output->GetConnected(&fed), Corvane::CORVANE_OK);
    const Corvane::CTvnPtr<Corvane::IVideoInput> fed_held(fed);
    Corvane::CTvnPtr<Corvane::IVideoInput> tee_input;
    ASSERT_EQ(tee_input.Query(pipeline->tee(), Corvane::IID_IVideoInput), Corvane::CORVANE_OK);
    EXPECT_EQ(fed, tee_input.get());

    Corvane::CTvnPtr<Corvane::IVideoTeeOutput> tee_output;
    ASSERT_EQ(tee_output.Query(pipeline->tee(), Corvane::IID_IVideoTeeOutput), Corvane::CORVANE_OK);
    // A render target: an input that takes what it is given.
    struct target_t final : Corvane::IVideoInput {
        int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override {
            const bool input = Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInput) ||
                               Corvane::IsEqualTvnGuid(iid, Corvane::IID_ITvnUnknown);
            *out = input ? this : nullptr;
            return input ? Corvane::CORVANE_OK : Corvane::CORVANE_E_NOINTERFACE;
        }
        uint32_t AddRef() override { return 1; }
        uint32_t Release() override { return 1; }
        int32_t Deliver(Corvane::IContainer*) override { return Corvane::CORVANE_OK; }
    } target;
    pipeline->attach_video_sink(&target);
    Corvane::IVideoInput* inputs[2] = {};
    ASSERT_EQ(tee_output->GetConnected(0, &inputs[0]), Corvane::CORVANE_OK);
    ASSERT_EQ(tee_output->GetConnected(1, &inputs[1]), Corvane::CORVANE_OK);
    const Corvane::CTvnPtr<Corvane::IVideoInput> held[2] = {Corvane::CTvnPtr<Corvane::IVideoInput>(inputs[0]),
                                                            Corvane::CTvnPtr<Corvane::IVideoInput>(inputs[1])};
    EXPECT_EQ(inputs[0], static_cast<Corvane::IVideoInput*>(pipeline.get()));
    EXPECT_EQ(inputs[1], &target);
    pipeline->detach_video_sink(&target);
}

// A media packet that loss control holds back stays in the buffer of the session's packet pool
// it was lent, and a pipeline that goes while holding it gives it back before the pool goes
// (the sanitizers see a buffer given back to a pool that is gone).
TEST_F(receive_pipeline, holds_media_packets_back_in_their_lent_buffers_and_gives_them_back_first) {
    tvn::qos_packet_header_t header;
    header.byte0 = 2 << 2;  // stream 2
    header.sequence = 1;    // 0 is missing: loss control waits for it
    header.flags = 2;       // loss-controlled
    uint8_t head[tvn::qos_packet_header_t::kSize];
    header.write(head);
    Corvane::PacketRef packet = pipeline->lend_media_buffer(16);
    ASSERT_TRUE(packet);
    const auto* pool = static_cast<const Corvane::CSimpleBufferPoolBase*>(packet.Get()->GetRecycler());
    std::memset(packet.Get()->GetData(), 0x80, 16);
    ASSERT_TRUE(packet.Get()->SetLength(16));
    pipeline->on_media(head, sizeof head, std::move(packet));
    EXPECT_EQ(pool->GetInUseCount(), 1);
    pipeline.reset();
}

TEST_F(receive_pipeline, plays_share_audio_timed_from_the_audio_sender_reports) {
    with_audio(true);
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"Init dummy=0 adaptive=1", "SetMode 1",
                                                      "SetBufferingLimits 300 1000", "StartPlayout"}));
    audio_packet(10, 48000, {1, 2, 3});
    EXPECT_EQ(pipeline->Pull(), -1);
    // A compound packet: a receiver report, a sender report, a piece whose length field
    // overruns the data (cut, not counted); only the whole sender report times the audio.
    const bytes rr = {0x80, 201, 0, 1, 0, 0, 0x43, 0x21};
    bytes bad = sender_report(ms_to_ntp64(99000), 0);
    bad[3] = 9;
    const bytes compound = rr + sender_report(ms_to_ntp64(50000), 48000) + bad;
    pipeline->on_message(6, compound.data(), compound.size());
    audio_packet(11, 48000 + 960);
    // Sent before the report, queued after it (loss control held it back): 20 ms earlier,
    // not the 32-bit difference's 24 hours later.
    audio_packet(12, 48000 - 960);
    EXPECT_EQ(pipeline->Pull(), -1);
    EXPECT_EQ(inserts(), (std::vector<std::string>{"InsertAt 10 0 113", "InsertAt 11 50020 113",
                                                   "InsertAt 12 49980 113"}));
    ASSERT_EQ(engine.packets.size(), 3u);
    EXPECT_EQ(engine.packets[0].bytes, (bytes{1, 2, 3}));  // the RTP payload alone

    pipeline->set_playout_device(3);
    EXPECT_EQ(engine.calls.back(), "SelectOutputDevice 3");
    pipeline->OnPlayoutData(48000, 2, 16, "pcm", 3);
    EXPECT_TRUE(host.audio.empty());  // the audio flag keeps played audio here
    pipeline.reset();
    EXPECT_EQ(std::vector<std::string>(engine.calls.end() - 2, engine.calls.end()),
              (std::vector<std::string>{"StopPlayout", "Terminate"}));
}

TEST_F(receive_pipeline, hands_played_audio_to_the_listeners_without_the_audio_flag) {
    with_audio(false);
    EXPECT_EQ(engine.calls.front(), "Init dummy=1 adaptive=1");
    pipeline->OnPlayoutData(48000, 2, 16, "pcm", 3);
    EXPECT_EQ(host.audio, (std::vector<std::string>{"48000/2/16 pcm"}));
}

// An engine that never pulls (its device failed) must not make the session keep every
// audio packet: the newest two seconds stay.
TEST_F(receive_pipeline, keeps_the_newest_two_seconds_of_audio_for_an_engine_that_does_not_pull) {
    with_audio(true);
    for (uint16_t sequence = 0; sequence < 250; ++sequence)
        audio_packet(sequence, 960u * sequence);
    EXPECT_EQ(pipeline->queued_audio(), asproxy_receive_pipeline::kMaxAudioPackets);
    pipeline->Pull();
    const auto pushed = inserts();
    ASSERT_EQ(pushed.size(), 100u);
    EXPECT_EQ(pushed.front(), "InsertAt 150 0 113");
    EXPECT_EQ(pushed.back(), "InsertAt 249 0 113");
    EXPECT_EQ(pipeline->queued_audio(), 0u);
}

// Once the timing settled (5 s after the first report), each pull hands the engine's playout
// time to the channel as its clock reference and steers its real-time mode by the engine's
// disturbance state.
TEST_F(receive_pipeline, steers_the_real_time_mode_and_the_clock_reference_from_the_engine) {
    with_audio(true);
    const bytes sr = sender_report(ms_to_ntp64(50000), 0);
    pipeline->on_message(6, sr.data(), sr.size());
    engine.playout_time = 1500;
    uint64_t reference = 0;
    const auto pull_at = [&](uint32_t now, int8_t state) {
        host.now = now;
        engine.state = state;
        audio_packet(static_cast<uint16_t>(now), now * 48);
        pipeline->Pull();
    };
    pull_at(6000, 0);  // 5000 ms after the report: not yet settled
    EXPECT_FALSE(channel()->GetClockReference(&reference));
    pull_at(6001, 0);
    ASSERT_TRUE(channel()->GetClockReference(&reference));
    EXPECT_EQ(reference, 0x180000000ull);  // 1.5 s in NTP 32.32
    EXPECT_EQ(channel()->GetRealTimeMode(), 1);

    // The control starts with three disturbances counted; each further one needs 300 ms
    // after the last, so the sixth, at 6001 + 3 x 301, leaves real time.
    const struct {
        uint32_t now;
        int8_t state;
        uint8_t mode;
    } steps[] = {
        {6100, 1, 1},  // within 300 ms of the start: not counted
        {6302, 1, 1},  // 4
        {6500, 1, 1},  // not counted
        {6603, 1, 1},  // 5
        {6904, 1, 0},  // 6: above 5
        {7300, 0, 0},  // calm: the count clears after 700 ms, the mode waits 3000 ms
        {9904, 0, 0},
        {9905, 0, 1},  // back to real time
        {10206, 1, 1},  // one disturbance after the count cleared is not enough
    };
    for (const auto& s : steps) {
        pull_at(s.now, s.state);
        EXPECT_EQ(channel()->GetRealTimeMode(), s.mode) << "at " << s.now;
    }
}

}  // namespace
