// One QoS receiver fed a script read from the input: each step's first byte picks a packet
// (a 9-byte QoS header and a data pdu of the length the next byte gives), a QoS pdu, a timer
// tick of every loss-control object, or a jump of the clock. Whatever the receiver hands on
// must lie inside the bytes it owns, and its reports must encode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "asproxy/qos_receiver.h"

namespace {

using namespace tvn;

class checking_sink final : public qos_receiver_sink_it {
public:
    int on_command(uint8_t, const qos_command_block_t& block) override {
        if (block.size && block.data == nullptr) std::abort();
        return 0;
    }
    int send(int, uint8_t, msg_db_t* message) override {
        if (message == nullptr || message->length() == 0) std::abort();
        message->release();
        return 0;
    }
};

volatile uint32_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t now = 1;
    checking_sink sink;
    qos_receiver_t receiver(
        &sink, [&] { return now; }, false);
    uint8_t options = 1;
    receiver.set_info(10, &options, 1);
    size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        switch (op & 3) {
            case 0: {  // a packet
                if (size - at < qos_packet_header_t::kSize + 1) return 0;
                qos_packet_header_t h;
                qos_packet_header_t::read(data + at, qos_packet_header_t::kSize, &h);
                at += qos_packet_header_t::kSize;
                const size_t wanted = data[at++];
                const size_t n = std::min<size_t>(wanted, size - at);
                std::vector<uint8_t> packet(data + at, data + at + n);
                at += n;
                uint8_t drop = 0;
                uint32_t count = 0;
                const qos_packet_view_t* out = nullptr;
                receiver.on_packet(now, h, n ? packet.data() : nullptr, n, &drop, &count, &out, 64);
                for (uint32_t i = 0; i < count; ++i)
                    for (size_t j = 0; j < out[i].length; ++j)
                        g_sink = g_sink + out[i].data[j];
                break;
            }
            case 1: {  // a QoS pdu
                if (at >= size) return 0;
                const size_t wanted = data[at++];
                const size_t n = std::min<size_t>(wanted, size - at);
                const auto copy = std::make_unique<uint8_t[]>(n ? n : 1);
                if (n) std::memcpy(copy.get(), data + at, n);
                at += n;
                receiver.on_pdu(now, copy.get(), n);
                break;
            }
            case 2:  // ticks
                for (uint8_t s = 0; s < qos_receiver_t::kStreams; ++s)
                    if (auto* loss = receiver.loss_control(s)) loss->tick();
                break;
            default:  // time passes: up to about 65 s
                now += (op >> 2) * 1024u + 1;
                break;
        }
    }
    return 0;
}
