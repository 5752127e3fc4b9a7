// Arbitrary RTP packets, cursor packets and RTCP into a running session with one channel
// whose pin is connected to a recording input. Each step of the script is an operation byte
// and a packet: bits 0-1 pick RTP (made version 2, SSRC of the channel, and with bit 2 the
// media payload type), cursor packet, or RTCP; bit 3 switches FEC mode 2 with type 110 on.
// Every frame the channel delivers must pass its validator.
#include <cstdint>
#include <cstdlib>

#include "asproxy/ds_session.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "fuzz/asproxy/packet_script.h"
#include "source/global_context.h"

namespace {

using namespace Corvane;

class checking_input final : public CTvnUnknown, public IASInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer* frame) override {
        if (!IsValidASFrame(frame)) std::abort();
        return 0;
    }
    int32_t DeliverCursor(IContainer* cursor) override {
        if (!IsValidCursorFrame(cursor)) std::abort();
        return 0;
    }
};
int32_t checking_input::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

class fixed_clock final : public CTvnUnknown, public IClock {
public:
    TVN_DECLARE_UNKNOWN
    uint32_t Now() override { return now += 7; }
    uint32_t now = 1000;
};
int32_t fixed_clock::QueryInterface(const TVNGUID& iid, void** out) {
    return CTvnUnknown::QueryInterface(iid, out);
}

const bool kReady = [] {
    CGlobalContext::Instance().SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers());
    ns_vpp::krv_vpp_install_loader();
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kReady;
    auto* clock = new fixed_clock();
    clock->AddRef();
    auto* session = new CDSSession();
    session->AddRef();
    auto* input = new checking_input();
    input->AddRef();
    if (!session->Init(nullptr, clock)) std::abort();
    IDSRecvChannel* channel = nullptr;
    if (session->CreateRecvChannel(0x1234, 0, nullptr, &channel) != 0) std::abort();
    channel->Connect(input);
    size_t at = 0;
    fuzz_script::step step;
    while (fuzz_script::next(data, size, &at, &step)) {
        auto& packet = step.packet;
        const uint8_t op = step.op;
        if ((op & 8) != 0) channel->SetFecMode(2, 110);
        switch (op & 3) {
        case 0:
        case 1:
            if (packet.size() >= 12) {
                packet[0] = static_cast<uint8_t>((packet[0] & 0x3f) | 0x80);
                packet[8] = 0;
                packet[9] = 0;
                packet[10] = 0x12;
                packet[11] = 0x34;
                if ((op & 4) != 0) packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | 99);
            }
            channel->OnRtpPacket(packet.data(), static_cast<uint32_t>(packet.size()), 0);
            break;
        case 2:
            channel->OnCursorPacket(0, packet.data(), static_cast<uint32_t>(packet.size()), 0);
            break;
        default:
            session->ProcessRtcp(packet.data(), static_cast<uint32_t>(packet.size()));
            break;
        }
    }
    channel->Disconnect();
    channel->Release();  // stops both threads after the worker let go of it
    session->Release();
    input->Release();
    clock->Release();
    return 0;
}
