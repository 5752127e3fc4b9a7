// The engine in jitter-buffer mode over the real jitter buffer: the feeder's instance set up as
// the feeder calls it, and the built-in codecs registered in it with their adapters, SILK
// without a state (this build has no SILK codec) and Opus decoding FEC copies as FEC.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_codecs.h"
#include "audio/jitter_buf_inst.h"
#include "audio/sarvo_playback.h"
#include "common/platform/util/mem_log_file.h"

namespace jitter_engine_test {

// The lambda captures nothing, so it can be passed as a plain function pointer; the string travels
// through the context argument instead. Pieces are appended by length and need no terminator.
// Without a log instance the result is empty.
std::string log_contents() {
    std::string text;
    if (auto* sink = tvn::mem_log_file::instance())
        sink->dump(&text,
                   [](void* c, const char* d, uint32_t n) { static_cast<std::string*>(c)->append(d, n); });
    return text;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(jitter_engine_real, the_feeder_sets_up_a_real_instance) {
    CSarvoPlayback engine;
    // The instance belongs to the engine's feeder, so the pointer is good only while the engine
    // lives.
    JitterBufInst* jb = engine.Feeder().JitterBuffer();
    ASSERT_NE(jb, nullptr);
    EXPECT_TRUE(JitterBuf_Intact(jb));
    EXPECT_EQ(JitterBuf_GetErrorCode(jb), 0) << "every set-up call succeeded";
    const JitterBufPacketBuffer& packets = jb->decision.packets;
    EXPECT_NE(packets.payloadMemory, nullptr);
    EXPECT_EQ(packets.slots, 600) << "600 packets, and streaming allows 1.5 x that";
    // The bound works out at 188000 words: 200000 less 20 for each of the 600 slots.
    EXPECT_GT(packets.payloadWords, 400000 / 2 - 600 * 20);
    EXPECT_EQ(jb->decision.extraDelayMs, 100);
    EXPECT_EQ(jb->decision.sampleRate, 8000);
    // Starting at -1 shows that the call really wrote the mode.
    int32_t bgn = -1;
    EXPECT_EQ(JitterBuf_GetBgnMode(jb, &bgn), 0);
    EXPECT_EQ(bgn, 2);
}

TEST(jitter_engine_real, jitter_buffer_mode_registers_the_adapters) {
    const std::string silence = "SILK streams play as silence";
    // Earlier tests in the same process may have logged the message already, so only the increase
    // over this count is checked.
    const size_t told_before = count(log_contents(), silence);
    CSarvoPlayback engine;
    ASSERT_EQ(engine.SetMode(1), 0);
    JitterBufInst* jb = engine.Feeder().JitterBuffer();
    ASSERT_NE(jb, nullptr);
    int16_t used = 0, capacity = 0;
    JitterBuf_CodecDbGetSizeInfo(jb, &used, &capacity);
    ASSERT_EQ(used, 2);

    JitterBufCodecEntry opus{};
    // Entries are looked up by codec id, 35 for Opus and 34 for SILK, and not by the RTP payload
    // types 113 and 112.
    ASSERT_EQ(JitterBufCodecDb_Entry(&jb->decision.codecs, 35, &opus), 0);
    EXPECT_EQ(opus.payloadType, 113);
    EXPECT_EQ(opus.sampleRate, 48000);
    EXPECT_EQ(opus.decode, &JitterBufOpus_DecodeFirst);
    EXPECT_EQ(opus.decodeRedundant, &JitterBufOpus_FecDecodeFirst) << "FEC copies decode as FEC";
    EXPECT_EQ(opus.conceal, &JitterBufOpus_ConcealFirst);
    EXPECT_EQ(opus.init, &JitterBufOpus_InitMono);
    ASSERT_NE(opus.state, nullptr);
    // The entry keeps its state as an untyped pointer, and the cast relies on the engine having
    // registered a JitterBufOpusState under this id.
    EXPECT_EQ(static_cast<JitterBufOpusState*>(opus.state)->channels(), 1);

    // SILK: registered with its adapters but no state, so nothing decodes.
    JitterBufCodecEntry silk{};
    ASSERT_EQ(JitterBufCodecDb_Entry(&jb->decision.codecs, 34, &silk), 0);
    EXPECT_EQ(silk.payloadType, 112);
    EXPECT_EQ(silk.sampleRate, 32000);
    EXPECT_EQ(silk.state, nullptr);
    ASSERT_EQ(silk.decode, &JitterBufSilk_Decode);
    const uint8_t payload[8] = {0x51, 0x02};
    int16_t out[4800];
    int16_t speech = 0;
    // Without a state the adapters must still be callable: decode, init and the rate query report
    // -1, while conceal returns 0.
    EXPECT_EQ(silk.decode(silk.state, payload, 8, out, &speech), -1);
    EXPECT_EQ(silk.init(silk.state), -1);
    EXPECT_EQ(silk.conceal(silk.state, out, 2), 0);
    EXPECT_EQ(JitterBufSilk_Rate(silk.state), -1);
    JitterBufSilkDecoder* decoder = nullptr;
    EXPECT_EQ(JitterBufSilk_CreateDecoder(&decoder), -1);
    EXPECT_EQ(decoder, nullptr);

    // Told once, however often the mode comes back.
    ASSERT_EQ(engine.SetMode(0), 0);
    ASSERT_EQ(engine.SetMode(1), 0);
    EXPECT_EQ(count(log_contents(), silence), told_before + 1);
}

TEST(jitter_engine_real, inserted_packets_reach_the_packet_buffer) {
    CSarvoPlayback engine;
    ASSERT_EQ(engine.SetMode(1), 0);
    JitterBufInst* jb = engine.Feeder().JitterBuffer();
    ASSERT_NE(jb, nullptr);
    const uint8_t payload[40] = {0x08};  // one 20 ms CELT frame's TOC byte, then anything
    for (const uint16_t sequence : {7, 8}) {
        PlayoutPacket packet;
        packet.payloadType = 113;
        packet.sequence = sequence;
        // The times are 1000 and 1020 ms; at 48 timestamp units per ms they become the 48000 and
        // 48960 expected below.
        packet.timeMs = 1000 + 20 * (sequence - 7);
        packet.payload = payload;
        packet.length = sizeof payload;
        ASSERT_EQ(engine.Feeder().InsertPacket(packet), 0);
    }
    const JitterBufPacketBuffer& packets = jb->decision.packets;
    EXPECT_EQ(packets.packetsHeld, 2);
    std::vector<uint32_t> timestamps;
    // All slots are scanned and filtered by payload type, then sorted, so the test does not depend
    // on which slots the buffer chose.
    for (int32_t i = 0; i < packets.slots; ++i)
        if (packets.payloadTypes[i] == 113) timestamps.push_back(packets.timestamps[i]);
    std::sort(timestamps.begin(), timestamps.end());
    EXPECT_EQ(timestamps, (std::vector<uint32_t>{48000, 48960})) << "RTP timestamps on the 48 kHz clock";
    EXPECT_EQ(JitterBuf_GetErrorCode(jb), 0);
}

}  // namespace
