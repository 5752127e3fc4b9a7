// Arbitrary packets into the jitter buffer's packet reception with a codec of every kind
// registered (sample-based, frame-based, iLBC-style sized by the packet, whole packets with
// Opus FEC recovery, RED, DTMF, comfort noise), each followed by one playout decision over a
// status block taken from the input. Reception and the decision never read or write outside
// the packet, the packet memory or the message area.
//
// Input: a mode byte (playout mode, DTMF playout), then records of
//   packet length (2 bytes, modulo 2,048), the packet, arrival (2 bytes),
//   status: samples left (2 bytes), last mode (1 byte), last frame length (1 byte).
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"
#include "fuzz/audio/jitter_fuzz_support.h"

namespace {

using miravon::fuzz::add_codec;
using miravon::fuzz::reader;

struct instance : miravon::fuzz::owned_instance {
    instance() : owned_instance(40, 20000) {
        const miravon::fuzz::codec codecs[] = {
            {1, 0, 8000},   {6, 9, 16000},   {3, 96, 8000},   {15, 97, 8000},  {14, 103, 8000}, {35, 113, 48000},
            {11, 100, 8000}, {12, 101, 8000}, {13, 13, 8000}, {13, 98, 16000}, {10, 102, 16000}};
        for (const auto& c : codecs)
            add_codec(jb, c);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    instance inst;
    const uint8_t mode = in.byte();
    JitterBuf_SetPlayoutMode(inst.jb, mode & 3, 40);
    JitterBuf_SetDtmfPlayout(inst.jb, (mode >> 2) & 1);
    std::vector<int16_t> message(kJitterBufMessageWords);
    uint32_t end = 0;
    while (in.more()) {
        const size_t length = in.word() % 2048;
        const size_t take = length < in.size - in.at ? length : in.size - in.at;
        // An exact-size copy, so that reading past the packet is caught.
        std::vector<uint8_t> packet(data + in.at, data + in.at + take);
        in.at += take;
        const uint16_t arrival = in.word();
        if (!packet.empty()) JitterBuf_RecIn(inst.jb, packet.data(), static_cast<int32_t>(packet.size()), arrival);
        JitterBufStatus status{};
        status.samplesLeft = in.word() % 4000;
        status.lastMode = static_cast<int16_t>(in.byte() % 17) | static_cast<int16_t>((in.at & 3) << 8);
        status.lastFrameLength = in.byte();
        status.endTimestamp = end;
        JitterBufStatus_Write(message.data(), status);
        JitterBuf_Decide(inst.jb, message.data());
        end += static_cast<uint32_t>(inst.jb->decision.timestampsPerCall);
    }
    return 0;
}
