// The receive pipeline of a bound share data connection, against a connection double: what it
// sends on which channel (recovery requests, QoS pdus, RTCP), what it drops, the video input it
// gives the deliver adaptor, and the first picture reported once.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "asproxy/asproxy_receive_pipeline.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "common/platform/util/msg_db.h"
#include "source/container.h"
#include "source/content.h"
#include "source/global_context.h"

namespace {

using bytes = std::vector<uint8_t>;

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
    uint32_t pipeline_now_ms() override { return 1000; }

    std::mutex lock;
    std::vector<std::pair<uint8_t, bytes>> sent;
    int first_frames = 0;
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
        {5, bytes(20, 0)},              // audio without the audio engine
        {6, bytes(28, 0)},              // audio reports without it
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

}  // namespace
