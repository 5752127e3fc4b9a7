// Arbitrary packets and playout calls interleaved on one jitter buffer with a pass-through
// (L16) codec at every rate, Opus (with its FEC decoder for recovered copies), comfort noise
// (an RFC 3389 decoder), RED and DTMF registered: reception, decision and frame production
// never read or write outside their buffers, whatever arrives in whatever order.
//
// Input: a set-up byte (playout mode, DTMF playout, background-noise mode), then records of
// one operation byte and its data: 0-3 a packet (length 2 bytes modulo 2,048, the packet,
// arrival 2 bytes), 4-9 one call out, 10 a call without decoding, 11 a flush, 12 the
// statistics queries.
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_cng.h"
#include "audio/jitter_buf_codecs.h"
#include "audio/jitter_buf_inst.h"
#include "fuzz/audio/jitter_fuzz_support.h"

namespace {

using miravon::fuzz::add_codec;
using miravon::fuzz::reader;

int l16_decode(void*, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) {
    *speechType = 1;
    const int n = payload == nullptr || length < 0 ? 0 : length / 2;
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return n;
}

struct instance : miravon::fuzz::owned_instance {
    std::unique_ptr<JitterBufOpusState> opus;
    std::vector<std::max_align_t> cngMemory;

    instance() : owned_instance(60, 60000) {
        const miravon::fuzz::codec l16[] = {
            {6, 96, 8000, &l16_decode}, {7, 97, 16000, &l16_decode}, {8, 98, 32000, &l16_decode}, {9, 99, 48000, &l16_decode}};
        for (const auto& c : l16)
            add_codec(jb, c);
        int error = 0;
        opus = JitterBufOpusState::Create(1, &error);
        if (opus != nullptr) {
            JitterBufCodecDef def;
            def.codecType = 35;
            def.payloadType = 113;
            def.sampleRate = 48000;
            def.decode = &JitterBufOpus_DecodeFirst;
            def.decodeRedundant = &JitterBufOpus_FecDecodeFirst;
            def.conceal = &JitterBufOpus_ConcealFirst;
            def.init = &JitterBufOpus_InitMono;
            def.state = opus.get();
            JitterBuf_CodecDbAdd(jb, &def);
        }
        int16_t cngBytes = 0;
        Cng_DecoderSize(&cngBytes);
        cngMemory.resize(size_t(cngBytes) / sizeof(std::max_align_t) + 1);
        CngDecInst* cng = nullptr;
        Cng_AssignDecoder(&cng, cngMemory.data());
        Cng_InitDecoder(cng);
        const miravon::fuzz::codec others[] = {
            {13, 13, 8000, nullptr, cng}, {13, 105, 16000, nullptr, cng}, {11, 100, 8000}, {12, 101, 8000}};
        for (const auto& c : others)
            add_codec(jb, c);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    instance inst;
    const uint8_t setup = in.byte();
    JitterBuf_SetPlayoutMode(inst.jb, setup & 3, 60);
    JitterBuf_SetDtmfPlayout(inst.jb, (setup >> 2) & 1);
    JitterBuf_SetBgnMode(inst.jb, (setup >> 3) % 3);
    // An exact-size output, so that writing past one call's worth is caught.
    std::vector<int16_t> out(480);
    while (in.more()) {
        const uint8_t op = in.byte() % 13;
        int16_t samples = 0;
        if (op < 4) {
            const size_t length = in.word() % 2048;
            const size_t take = length < in.size - in.at ? length : in.size - in.at;
            std::vector<uint8_t> packet(data + in.at, data + in.at + take);
            in.at += take;
            const uint16_t arrival = in.word();
            if (!packet.empty()) JitterBuf_RecIn(inst.jb, packet.data(), static_cast<int32_t>(packet.size()), arrival);
        } else if (op < 10) {
            JitterBuf_RecOut(inst.jb, out.data(), &samples);
        } else if (op == 10) {
            JitterBuf_RecOutNoDecode(inst.jb, out.data(), &samples);
        } else if (op == 11) {
            JitterBuf_FlushBuffers(inst.jb);
        } else {
            JitterBufNetworkStats network{};
            JitterBufJitterStats jitter{};
            JitterBufQualityReport report{};
            uint16_t ms = 0;
            JitterBuf_GetNetworkStatistics(inst.jb, &network);
            JitterBuf_GetJitterStatistics(inst.jb, &jitter);
            JitterBuf_GetQualityReport(inst.jb, &report, 150, 1);
            JitterBuf_GetCurrentDelay(inst.jb, &ms);
            JitterBuf_GetTargetDelay(inst.jb, &ms);
        }
        if (samples > 480) __builtin_trap();
    }
    return 0;
}
