// The frame assemblers (both frame-info elements) and the cursor message assembler fed a
// script read from the input: each step is an operation byte, a 16-bit length and that many
// bytes of packet. Bits 0-1 pick the assembler; for the frame assemblers the packet is made
// RTP version 2, and with bit 2 its sequence number follows a counter and its timestamp moves
// by bits 5-7, so that frames complete, flush and restart. Frames and messages are taken out
// after every packet; a payload must be as long as its buffer says and every buffer must come
// back to the pool.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "asproxy/share_assembly.h"
#include "fuzz/asproxy/packet_script.h"

namespace {
volatile uint8_t g_sink;

void touch(const Corvane::CSimpleBuffer* b) {
    if (b->GetLength() > b->GetSize()) std::abort();
    for (uint32_t i = 0; i < b->GetLength(); i += 97)
        g_sink = b->GetData()[i];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Corvane::CSimpleBufferPoolMostSharing pool("assembly fuzz", 0);
    {
        Corvane::ShareFrameAssembler frames(Corvane::kFrameInfoPolicy);
        Corvane::ShareFrameAssembler frames_ex(Corvane::kFrameInfoExPolicy);
        Corvane::CursorMessageAssembler cursor;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        size_t at = 0;
        fuzz_script::step step;
        while (fuzz_script::next(data, size, &at, &step)) {
            auto& packet = step.packet;
            const uint8_t op = step.op;
            const int which = op & 3;
            if (which != 2 && packet.size() >= 8) {
                packet[0] = static_cast<uint8_t>((packet[0] & 0x3f) | 0x80);
                if (op & 4) {
                    timestamp += static_cast<uint32_t>(op >> 5) * 3000;
                    packet[2] = static_cast<uint8_t>(sequence >> 8);
                    packet[3] = static_cast<uint8_t>(sequence);
                    for (int i = 0; i < 4; ++i)
                        packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
                    ++sequence;
                }
            }
            Corvane::CSimpleBuffer* buffer = fuzz_script::buffer_of(pool, packet);
            if (buffer == nullptr) break;
            if (which == 2) {
                cursor.AdmitPacket(buffer);
                std::vector<Corvane::CursorMessageInfo> out;
                cursor.TakeMessages(&pool, &out);
                for (auto& m : out)
                    if (m.body) {
                        touch(m.body);
                        m.body->Release();
                    }
            } else {
                auto& assembler = which == 3 ? frames_ex : frames;
                assembler.AdmitPacket(buffer);
                std::vector<Corvane::ShareFrameInfo> out;
                assembler.TakeFrames(&pool, &out);
                for (auto& f : out)
                    if (f.payload) {
                        touch(f.payload);
                        f.payload->Release();
                    }
            }
            buffer->Release();
        }
    }
    if (pool.GetInUseCount() != 0) std::abort();
    return 0;
}
