// The jitter buffer's packet reception and playout decision beside speexdsp's jitter buffer
// on the same arrival trace of 20 ms packets at 8 kHz with jitter, loss and reordering: ours
// runs RecIn per packet and one decision per 10 ms (with a minimal signal half that reports
// each call's status), speexdsp runs jitter_buffer_put per packet and jitter_buffer_get and
// jitter_buffer_tick per 10 ms. Goal: at most twice speexdsp's time (ours also keeps RTCP
// figures, a 97-bin delay histogram and the instruction message).
#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"
#include "support/bench_goal.h"

namespace {

[[maybe_unused]] const bool trace_goal = bench_goal("jitter_trace_1000_packets", 0.5, "speexdsp");

constexpr int kPackets = 1000;
constexpr uint32_t kPacket = 160;
constexpr uint32_t kCall = 80;

struct arrival {
    uint32_t tick;  // the 10 ms call before which it arrives
    uint16_t sequence;
    uint32_t timestamp;
};

std::vector<arrival> trace() {
    std::mt19937 rng(11);
    std::vector<arrival> t;
    for (int n = 0; n < kPackets; ++n) {
        if (rng() % 100 < 3) continue;
        t.push_back({uint32_t(2 * n + rng() % 6), uint16_t(n), uint32_t(n) * kPacket});
    }
    std::stable_sort(t.begin(), t.end(), [](const arrival& a, const arrival& b) { return a.tick < b.tick; });
    return t;
}

std::vector<uint8_t> rtp_of(const arrival& a) {
    std::vector<uint8_t> p(12 + kPacket, 0x55);
    p[0] = 0x80;
    p[1] = 0;
    p[2] = uint8_t(a.sequence >> 8);
    p[3] = uint8_t(a.sequence);
    for (int i = 0; i < 4; ++i)
        p[size_t(4 + i)] = uint8_t(a.timestamp >> (24 - 8 * i));
    p[11] = 1;
    return p;
}

void trace_ours(benchmark::State& state) {
    const std::vector<arrival> t = trace();
    std::vector<std::vector<uint8_t>> packets;
    for (const arrival& a : t)
        packets.push_back(rtp_of(a));
    int32_t size = 0;
    JitterBuf_AssignSize(&size);
    std::vector<std::max_align_t> memory(size_t(size) / sizeof(std::max_align_t) + 1);
    std::vector<std::max_align_t> packetMemory(412800 / sizeof(std::max_align_t));
    std::vector<int16_t> message(kJitterBufMessageWords);
    JitterBufInst* jb = nullptr;
    JitterBuf_Assign(&jb, memory.data());
    JitterBuf_AssignBuffer(jb, 600, packetMemory.data(), 412800);
    JitterBufCodecDef def;
    def.codecType = 1;
    def.payloadType = 0;
    def.sampleRate = 8000;
    for (auto _ : state) {
        JitterBuf_Init(jb, 8000, 0);
        JitterBuf_SetPlayoutMode(jb, 0, 600);
        JitterBuf_SetExtraDelay(jb, 100);
        JitterBuf_CodecDbAdd(jb, &def);
        size_t next = 0;
        uint32_t end = 0;
        uint16_t left = 0;
        int16_t lastMode = 0;
        for (uint32_t tick = 0; next < t.size(); ++tick) {
            for (; next < t.size() && t[next].tick <= tick; ++next)
                JitterBuf_RecIn(jb, packets[next].data(), int32_t(packets[next].size()), tick * kCall);
            JitterBufStatus_Write(message.data(), {end, left, 0, lastMode, int16_t(kPacket)});
            JitterBuf_Decide(jb, message.data());
            // A minimal signal half: decoded payloads move the end timestamp on and fill the
            // history, each call plays 10 ms of it or conceals.
            const uint16_t word0 = uint16_t(message[0]);
            const uint32_t advance = (uint32_t(uint16_t(message[1])) << 16) | uint16_t(message[2]);
            int pos = (word0 & jbinstr::kDtmfFollows) ? 6 : 3;
            if ((word0 & 0x0F00) == jbinstr::kNewCodec)
                pos += 2 + int(sizeof(JitterBufCodecRecord) / 2) + int(sizeof(void*) / 2);
            int decoded = 0;
            for (; message[size_t(pos)] != 0; ++decoded)
                pos += 1 + ((uint16_t(message[size_t(pos)]) & 0x7FFF) + 1) / 2;
            lastMode = (word0 & 0xF000) == jbinstr::kExpand ? 1 : 0;
            if (decoded > 0) {
                end += advance + uint32_t(decoded) * kPacket;
                left = uint16_t(left + decoded * kPacket);
            }
            left = left >= kCall ? uint16_t(left - kCall) : 0;
            benchmark::DoNotOptimize(message.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(trace_ours)->Name("jitter_trace_1000_packets/miravon");

void trace_speex(benchmark::State& state) {
    const std::vector<arrival> t = trace();
    std::vector<char> payload(kPacket, 0x55);
    std::vector<char> out(4096);
    for (auto _ : state) {
        JitterBuffer* jb = jitter_buffer_init(int(kCall));
        size_t next = 0;
        for (uint32_t tick = 0; next < t.size(); ++tick) {
            for (; next < t.size() && t[next].tick <= tick; ++next) {
                JitterBufferPacket p{};
                p.data = payload.data();
                p.len = kPacket;
                p.timestamp = t[next].timestamp;
                p.span = kPacket;
                p.sequence = t[next].sequence;
                jitter_buffer_put(jb, &p);
            }
            JitterBufferPacket got{};
            got.data = out.data();
            got.len = uint32_t(out.size());
            spx_int32_t offset = 0;
            benchmark::DoNotOptimize(jitter_buffer_get(jb, &got, int(kCall), &offset));
            jitter_buffer_tick(jb);
        }
        jitter_buffer_destroy(jb);
    }
    state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(trace_speex)->Name("jitter_trace_1000_packets/speexdsp");

}  // namespace
