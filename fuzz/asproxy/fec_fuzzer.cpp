// One FEC processor fed a script read from the input: each step is an operation byte, a
// 16-bit length and that many bytes of packet. The operation makes the packet an RTP packet of
// version 2 with payload type 98, 99 or the FEC type; with bit 2 its sequence number follows a
// counter, so that groups, whole-group closing and pruning are reached. Every rebuilt packet
// must fit the 1500 bytes a group may rebuild.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "asproxy/rtp_fec.h"
#include "fuzz/asproxy/packet_script.h"

namespace {
volatile uint8_t g_sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t kTypes[] = {98, 99, Corvane::kFecPayloadType};
    Corvane::CSimpleBufferPoolMostSharing pool("fec fuzz", 0);
    {
        Corvane::ClientRtpPacketProcess fec;
        uint16_t counter = 0;
        size_t at = 0;
        fuzz_script::step step;
        while (fuzz_script::next(data, size, &at, &step)) {
            auto& packet = step.packet;
            const uint8_t op = step.op;
            if (packet.size() >= 4) {
                packet[0] = static_cast<uint8_t>((packet[0] & 0x3f) | 0x80);
                packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | kTypes[op % 3]);
                if (op & 4) {
                    packet[2] = static_cast<uint8_t>(counter >> 8);
                    packet[3] = static_cast<uint8_t>(counter);
                    counter = static_cast<uint16_t>(counter + 1 + (op >> 6));
                }
            }
            Corvane::CSimpleBuffer* buffer = fuzz_script::buffer_of(pool, packet);
            if (buffer == nullptr) break;
            std::vector<Corvane::CSimpleBuffer*> rebuilt;
            fec.ProcessPacket(buffer, &pool, &rebuilt);
            buffer->Release();
            for (Corvane::CSimpleBuffer* r : rebuilt) {
                if (r->GetLength() > Corvane::kFecMaxPacket) std::abort();
                if (r->GetLength() > 0) g_sink = r->GetData()[r->GetLength() - 1];
            }
            Corvane::ReleaseBufferList(rebuilt);
        }
    }
    if (pool.GetInUseCount() != 0) std::abort();  // the processor let go of every buffer
    return 0;
}
