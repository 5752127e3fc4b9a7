// Decrypted data-connection messages on every channel into the receive pipeline of a bound
// connection, with the share's audio on an engine double. The first input byte chooses the
// audio (bit 0 on, bit 1 the audio flag); then each step of the script is an operation byte
// and a message: bits 0-3 the channel byte (0-15, so unknown channels too), bit 4 a pull of
// the engine after it, bit 5 the clock a second on (so the audio timing settles and the
// real-time control runs), bit 6 a playout time for the engine and bit 7 a disturbance.
// Every message the pipeline sends back must be one of its own: a recovery request of seven
// bytes on channel 4, RTCP on 2, a QoS pdu on 8.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "asproxy/asproxy_receive_pipeline.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "fuzz/asproxy/packet_script.h"
#include "source/content.h"
#include "source/global_context.h"
#include "tests/liveplay/playback_engine_double.h"

namespace {

class checking_host final : public asproxy_pipeline_host_it {
public:
    int send_on_channel(uint8_t channel, const uint8_t*, size_t length) override {
        const bool known = (channel == 4 && length == 6) || channel == 2 || channel == 8;
        if (!known) std::abort();
        return 0;
    }
    void first_video_frame() override {}
    uint32_t pipeline_now_ms() override { return now; }
    void audio_block(int32_t, int32_t, int32_t, const void*, int32_t) override {}

    uint32_t now = 1000;
};

const bool kReady = [] {
    Corvane::CGlobalContext::Instance().SetExternalSlotMakers(Corvane::CGlobalContext::BuiltInSlotMakers());
    ns_vpp::krv_vpp_install_loader();
    Corvane::RegisterDSSessionMaker(true);
    return Corvane::GetContent(0)->Init() == Corvane::CORVANE_OK;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!kReady) std::abort();
    if (size < 1) return 0;
    checking_host host;
    miravon::test::playback_engine_double engine;
    asproxy_audio_options audio;
    audio.with_audio = (data[0] & 1) != 0;
    audio.audio_flag = (data[0] & 2) != 0;
    audio.make_engine = [&engine] { return &engine; };
    std::unique_ptr<asproxy_receive_pipeline> pipeline = asproxy_receive_pipeline::create(&host, audio);
    if (!pipeline) std::abort();
    size_t at = 1;
    fuzz_script::step step;
    while (fuzz_script::next(data, size, &at, &step)) {
        const uint8_t op = step.op;
        if ((op & 0x20) != 0) host.now += 1000;
        engine.playout_time = (op & 0x40) != 0 ? host.now : 0;
        engine.state = (op & 0x80) != 0 ? 1 : 0;
        pipeline->on_message(op & 15, step.packet.data(), step.packet.size());
        if ((op & 0x10) != 0) pipeline->Pull();
    }
    pipeline.reset();
    return 0;
}
