// The SILK adapters' own rules, and the SILK side of FEC recovery, over a scripted stand-in of
// the SILK codec's entry points linked in place of the product's (which has no SILK codec):
// payload bounds, at most five frames per payload, concealment resampled to the API rate,
// the encoder set-up, and the redundancy search asked for levels 1 and 2.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/jitter_buf_codecs.h"
#include "audio/jitter_buf_fec.h"
#include "audio/jitter_buf_inst.h"
#include "audio/silk/silk_codec.h"

// --- the scripted codec ----------------------------------------------------------------

struct silk_decoder_state {
    // Set to 1 by silk_init_decoder and read back through the adapter's state pointer, which shows
    // that the adapter's init call reached the codec.
    int32_t initialised;
};

namespace {

// One global script holds both what the codec functions should answer and a record of how they
// were called. Counters and vectors pile up until a fresh silk_script is assigned, so each test
// starts with that, or resets the fields it reuses.
struct silk_script {
    int frames_in_payload = 1;       // frames the decoder finds in any payload
    int16_t frame_samples = 640;     // per decoded frame
    // Counted from 0 like decode_calls, so -1 matches no frame and means that none fails.
    int fail_at_frame = -1;          // the frame whose decoding fails
    int16_t internal_samples = 320;  // a concealed frame at the internal rate (16 kHz)
    int decode_calls = 0;
    // Input and output rate of each set-up, in call order; silk_resampler_run converts by the last
    // pair.
    std::vector<std::pair<int32_t, int32_t>> resampler_setups;
    int resampler_runs = 0;
    std::vector<int32_t> searched_levels;
    // Indexed directly by redundancy level, so element 0 is a filler and elements 1 and 2 are the
    // ones the search reads.
    int32_t copy_bytes[3] = {0, 0, 0};  // per level: the redundant copy's length
    int encode_result = 0;
};
silk_script g_script;

}  // namespace

bool silk_available() {
    return true;
}
// Must cover silk_decoder_state at offset 0 and the resampler address that silk_decoder_resampler
// hands out at offset 128.
int32_t silk_decoder_state_size() {
    return 256;
}
int32_t silk_encoder_state_size() {
    return 256;
}
// The result is just an address inside the decoder's own block. The resampler functions here never
// read through it, so nothing needs to be constructed there, and offset 128 stays clear of the
// initialised field.
silk_resampler_state* silk_decoder_resampler(silk_decoder_state* state) {
    return reinterpret_cast<silk_resampler_state*>(reinterpret_cast<uint8_t*>(state) + 128);
}
int32_t silk_init_decoder(silk_decoder_state* state) {
    state->initialised = 1;
    return 0;
}
// Fills each frame with its number counted from 1, so a caller's output shows which frame landed
// where. Handing `lost` back as the result means a call that flags a loss would come back as
// nonzero.
int32_t silk_decode_next_frame(silk_decoder_state*, silk_decoder_control* control, int32_t lost,
                               const uint8_t*, int32_t, int16_t* samples, int16_t* nSamples) {
    // Counted before the failure check, so a failing call is included: with fail_at_frame 1, frame
    // 0 decodes, frame 1 fails and decode_calls ends at 2.
    const int frame = g_script.decode_calls++;
    if (frame == g_script.fail_at_frame) return -10;
    for (int i = 0; i < g_script.frame_samples; ++i)
        samples[i] = static_cast<int16_t>(frame + 1);
    *nSamples = g_script.frame_samples;
    // For seven scripted frames the fifth call has frame 4, and 5 < 7 still reports more to come.
    // A stop after five frames therefore has to come from the adapter.
    control->moreInternalDecoderFrames = frame + 1 < g_script.frames_in_payload ? 1 : 0;
    return lost;
}
// Conceals at the internal rate, not the API rate. The constant 7 survives resampling unchanged,
// so tests can check the output's value as well as its length.
int32_t silk_decode_single_frame(silk_decoder_state*, int16_t* samples, int16_t* nSamples, const uint8_t*,
                                 int32_t, int32_t, int32_t*) {
    for (int i = 0; i < g_script.internal_samples; ++i)
        samples[i] = 7;
    *nSamples = g_script.internal_samples;
    return 0;
}
int32_t silk_resampler_setup(silk_resampler_state*, int32_t in_hz, int32_t out_hz) {
    g_script.resampler_setups.emplace_back(in_hz, out_hz);
    return 0;
}
// Repeats or skips input samples by the ratio of the last set-up; 320 samples from 16000 to 32000
// give 320 * 32000 / 16000 = 640. A set-up must have been recorded first, since back() on an empty
// vector is undefined.
int32_t silk_resampler_run(silk_resampler_state*, int16_t* out, const int16_t* in, int32_t in_samples) {
    ++g_script.resampler_runs;
    const auto [in_hz, out_hz] = g_script.resampler_setups.back();
    const int32_t out_samples = in_samples * out_hz / in_hz;
    for (int32_t i = 0; i < out_samples; ++i)
        out[i] = in[int64_t(i) * in_hz / out_hz];
    return 0;
}
// Writes a copy of the scripted length filled with 0x31 for level 1 or 0x32 for level 2, so the
// bytes tell which level produced them. Other levels are recorded too but yield length 0.
void silk_search_for_lbrr(const uint8_t* payload, int32_t length, int32_t level, uint8_t* out,
                          int16_t* nBytesOut) {
    g_script.searched_levels.push_back(level);
    *nBytesOut = static_cast<int16_t>(level >= 1 && level <= 2 ? g_script.copy_bytes[level] : 0);
    std::memset(out, 0x30 + level, size_t(*nBytesOut));
}
int32_t silk_encode_packet(silk_encoder_state*, const silk_encoder_control*, const int16_t*, int32_t,
                           uint8_t* out, int16_t* nBytesOut) {
    // A scripted failure returns before the length is written. On success the length of 42 is
    // reported without touching the output buffer, so tests can check the count but not the bytes.
    if (g_script.encode_result != 0) return g_script.encode_result;
    *nBytesOut = 42;
    return 0;
}

namespace {

class silk_adapters : public ::testing::Test {
protected:
    // The script is reset before the decoder is created, so records left by an earlier test cannot
    // leak into this one. EXPECT is used because the fatal ASSERT macros return from the function
    // and cannot be used in a constructor.
    silk_adapters() {
        g_script = silk_script{};
        EXPECT_EQ(JitterBufSilk_CreateDecoder(&decoder_), 0);
        EXPECT_EQ(JitterBufSilk_Init32k(decoder_), 0);
    }
    ~silk_adapters() override { JitterBufSilk_FreeDecoder(decoder_); }

    int decode(int16_t length, std::vector<int16_t>* out) {
        // Room for 5760 samples, more than the 5 * 640 = 3200 the longest case yields, so the -1
        // filling is still there to check behind the last decoded sample.
        out->assign(6 * 960, -1);
        // At least one byte is allocated, so a length of 0 still comes with a valid pointer and is
        // judged by the length alone.
        std::vector<uint8_t> payload(size_t(std::max<int16_t>(length, 1)), 0x55);
        int16_t speech = 0;
        const int n = JitterBufSilk_Decode(decoder_, payload.data(), length, out->data(), &speech);
        if (n > 0) {
            EXPECT_EQ(speech, 1);
        }
        return n;
    }

    JitterBufSilkDecoder* decoder_ = nullptr;
};

TEST_F(silk_adapters, create_init_and_rate) {
    ASSERT_NE(decoder_, nullptr);
    EXPECT_EQ(decoder_->state->initialised, 1);
    EXPECT_EQ(JitterBufSilk_Rate(decoder_), 32000);
    EXPECT_EQ(decoder_->control.framesPerPacket, 1);
    EXPECT_EQ(JitterBufSilk_Init16k(decoder_), 0);
    EXPECT_EQ(JitterBufSilk_Rate(decoder_), 16000);
    EXPECT_EQ(JitterBufSilk_Init8k(nullptr), -1);
    EXPECT_EQ(JitterBufSilk_FreeDecoder(nullptr), 0);
    // Five characters and the terminator: exactly the size of "0.1.0".
    char version[6];
    EXPECT_EQ(JitterBufSilk_Version(version), 0);
    EXPECT_STREQ(version, "0.1.0");
}

TEST_F(silk_adapters, decode_takes_1_to_1920_bytes_and_at_most_five_frames) {
    struct decode_case {
        const char* name;
        int16_t length;
        int frames_in_payload;
        int fail_at;
        int result;
        int calls;
    };
    const decode_case cases[] = {
        {"one frame", 100, 1, -1, 640, 1},
        {"three frames", 100, 3, -1, 3 * 640, 3},
        {"seven frames: five taken", 100, 7, -1, 5 * 640, 5},
        {"1920 bytes", 1920, 1, -1, 640, 1},
        {"1921 bytes", 1921, 1, -1, 0, 0},
        {"no bytes", 0, 1, -1, 0, 0},
        {"the second frame fails", 100, 3, 1, -1, 2},
    };
    std::vector<int16_t> out;
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        g_script.decode_calls = 0;
        g_script.frames_in_payload = c.frames_in_payload;
        g_script.fail_at_frame = c.fail_at;
        EXPECT_EQ(decode(c.length, &out), c.result);
        EXPECT_EQ(g_script.decode_calls, c.calls);
        if (c.result > 0) {
            // The last sample carries the number of the last frame: for five frames out[3199] must
            // be 5, which also shows that each frame was placed behind the one before.
            EXPECT_EQ(out[size_t(c.result - 1)], c.result / 640) << "frames appended in order";
            EXPECT_EQ(out[size_t(c.result)], -1) << "nothing written past them";
        }
    }
    int16_t speech = 0;
    EXPECT_EQ(JitterBufSilk_Decode(nullptr, reinterpret_cast<const uint8_t*>("x"), 1, out.data(), &speech),
              -1);
}

TEST_F(silk_adapters, concealment_resamples_to_the_api_rate) {
    std::vector<int16_t> out(4 * 960, -1);
    // Internal 16 kHz frames of 320 samples, API rate 32 kHz: 640 samples each, one set-up.
    EXPECT_EQ(JitterBufSilk_Conceal(decoder_, out.data(), 3), 3 * 640);
    // Three concealed frames share a single set-up, because neither rate changed between them.
    EXPECT_EQ(g_script.resampler_setups, (std::vector<std::pair<int32_t, int32_t>>{{16000, 32000}}));
    EXPECT_EQ(g_script.resampler_runs, 3);
    EXPECT_EQ(out[3 * 640 - 1], 7);
    EXPECT_EQ(out[3 * 640], -1);
    // The internal rate changes: set up again. At the API rate: copied, no resampler.
    g_script.internal_samples = 480;
    // 480 samples in 20 ms mean 24 kHz, so the adapter has to derive the rate from the frame's
    // length; 480 * 32000 / 24000 is again 640.
    EXPECT_EQ(JitterBufSilk_Conceal(decoder_, out.data(), 1), 640);
    EXPECT_EQ(g_script.resampler_setups.back(), (std::pair<int32_t, int32_t>{24000, 32000}));
    g_script.internal_samples = 640;
    // 640 samples already match the 32 kHz API rate, so the number of set-ups must stay as it is
    // here.
    const size_t setups = g_script.resampler_setups.size();
    EXPECT_EQ(JitterBufSilk_Conceal(decoder_, out.data(), 2), 2 * 640);
    EXPECT_EQ(g_script.resampler_setups.size(), setups);
    // An API rate outside 8000..48000 conceals nothing.
    decoder_->control.API_sampleRate = 96000;
    EXPECT_EQ(JitterBufSilk_Conceal(decoder_, out.data(), 1), -1);
}

TEST_F(silk_adapters, encoder_set_up_and_settings) {
    JitterBufSilkEncoder* enc = nullptr;
    ASSERT_EQ(JitterBufSilk_CreateEncoder(&enc), 0);
    struct init_case {
        int32_t rate, packet, bit_rate;
        int result;
        int32_t api, max_internal, packet_size, stored_bit_rate;
    };
    const init_case cases[] = {
        {8000, 320, 20000, 0, 8000, 8000, 320, 20000},       // 40 ms at 8 kHz
        {32000, 2560, 5000, 0, 32000, 24000, 2560, 5000},    // 80 ms at 32 kHz
        {44100, 960, 100000, 0, 16000, 16000, 960, 100000},  // 60 ms at the default 16 kHz
        {16000, 500, -1, 0, 16000, 16000, 320, 0},           // no such size: 20 ms; -1 means 0
        {16000, 320, 4999, -1, 0, 0, 0, 0},
        {16000, 320, 100001, -1, 0, 0, 0, 0},
    };
    for (const init_case& c : cases) {
        EXPECT_EQ(JitterBufSilk_EncoderInit(enc, c.rate, c.packet, c.bit_rate), c.result) << c.rate;
        // A refused set-up has no settings to compare; the zeros in those rows are fillers.
        if (c.result != 0) continue;
        EXPECT_EQ(enc->control.API_sampleRate, c.api);
        EXPECT_EQ(enc->control.maxInternalSampleRate, c.max_internal);
        EXPECT_EQ(enc->control.packetSize, c.packet_size) << c.rate << "/" << c.packet;
        EXPECT_EQ(enc->control.bitRate, c.stored_bit_rate);
        EXPECT_EQ(enc->control.complexity, 2);
    }
    // The table left other settings behind, so a known set-up comes first: the 30000 below has to
    // survive from here.
    ASSERT_EQ(JitterBufSilk_EncoderInit(enc, 16000, 320, 30000), 0);
    EXPECT_EQ(JitterBufSilk_EncoderSettings(enc, 32000, 101, 1, 0, -1), 0);
    EXPECT_EQ(enc->control.maxInternalSampleRate, 24000);
    EXPECT_EQ(enc->control.packetLossPercentage, 0) << "above 100 is left alone";
    EXPECT_EQ(enc->control.useInBandFEC, 1);
    EXPECT_EQ(enc->control.bitRate, 30000) << "0 is left alone";
    std::vector<int16_t> pcm(320);
    uint8_t out[1250];
    EXPECT_EQ(JitterBufSilk_Encode(enc, pcm.data(), 320, out), 42);
    // A codec error reaches the caller as 0 encoded bytes, not as the negative code.
    g_script.encode_result = -5;
    EXPECT_EQ(JitterBufSilk_Encode(enc, pcm.data(), 320, out), 0);
    EXPECT_EQ(JitterBufSilk_FreeEncoder(enc), 0);
}

// --- SILK FEC recovery -----------------------------------------------------------------

struct recorded_slots {
    recorded_slots() {
        // Sized in max_align_t units so that the block is aligned for whatever the packet buffer
        // places in it.
        memory.resize(4096 / sizeof(std::max_align_t));
        EXPECT_EQ(JitterBufPacketBuffer_Assign(&buffer, 8, memory.data(), 4096), 0);
    }
    // Stands in for the buffer's insert function; the context pointer leads back to the recorder.
    // It fills in just the slot fields set below and copies no payload.
    static int insert(JitterBufPacketBuffer* b, const JitterBufPacket& p, void* context) {
        auto* self = static_cast<recorded_slots*>(context);
        self->inserted.push_back(p);
        // The first byte is taken during the call, so later checks need not follow the payload
        // pointer. The length test covers the packet without payload that the test inserts itself.
        self->first_bytes.push_back(p.payloadLength > 0 ? p.payload[0] : 0);
        for (int32_t s = 0; s < b->slots; ++s) {
            // A payload type of -1 marks a free slot; the first one is taken, and a full buffer
            // gives -1.
            if (b->payloadTypes[s] != -1) continue;
            b->payloadTypes[s] = p.payloadType;
            b->sequenceNumbers[s] = p.sequenceNumber;
            b->redundancyLevels[s] = p.redundancyLevel;
            ++b->packetsHeld;
            return 0;
        }
        return -1;
    }
    JitterBufPacketBuffer buffer{};
    std::vector<std::max_align_t> memory;
    std::vector<JitterBufPacket> inserted;
    std::vector<uint8_t> first_bytes;
};

TEST(silk_fec_recovery, levels_1_and_2_ask_the_search) {
    struct level_case {
        int16_t payload_type;
        bool hold_previous;  // sequence number - 1 already held
        int32_t bytes1, bytes2;
        std::vector<int32_t> searched;
        uint32_t frame;
        int copies;
    };
    const level_case cases[] = {
        {112, false, 30, 20, {1, 2}, 640, 2}, {111, false, 30, 0, {1, 2}, 160, 1},
        {110, false, 0, 20, {1, 2}, 320, 1},  {112, true, 30, 20, {2}, 640, 1},
        {113, false, 30, 20, {}, 0, 0},  // Opus: the SILK search is not asked
    };
    const uint8_t payload[40] = {0x11};
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.payload_type);
        g_script = silk_script{};
        g_script.copy_bytes[1] = c.bytes1;
        g_script.copy_bytes[2] = c.bytes2;
        recorded_slots s;
        if (c.hold_previous) {
            JitterBufPacket prev{};
            prev.sequenceNumber = 499;
            prev.payloadType = c.payload_type;
            recorded_slots::insert(&s.buffer, prev, &s);
            // The packet placed by hand must not count among the recovered copies.
            s.inserted.clear();
            s.first_bytes.clear();
        }
        JitterBufPacket p{};
        p.sequenceNumber = 500;
        p.timestamp = 100000;
        p.payloadType = c.payload_type;
        p.payload = payload;
        p.payloadLength = sizeof payload;
        ASSERT_EQ(JitterBuf_RecoverFec(&s.buffer, p, &recorded_slots::insert, &s), 0);
        // A level is searched even if it then yields nothing: with lengths 30 and 0 both are asked
        // but one copy is inserted. With sequence number 499 already held, level 1 is not asked at
        // all.
        EXPECT_EQ(g_script.searched_levels, c.searched);
        ASSERT_EQ(int(s.inserted.size()), c.copies);
        for (size_t i = 0; i < s.inserted.size(); ++i) {
            const JitterBufPacket& copy = s.inserted[i];
            const int level = copy.redundancyLevel;
            EXPECT_EQ(copy.sequenceNumber, 500 - level);
            // Each level steps back one frame: at 640 samples per frame, level 2 gives 100000 -
            // 1280 = 98720.
            EXPECT_EQ(copy.timestamp, 100000u - uint32_t(level) * c.frame);
            EXPECT_EQ(copy.fecCopy, 1);
            EXPECT_EQ(copy.payloadLength, level == 1 ? c.bytes1 : c.bytes2);
            EXPECT_EQ(s.first_bytes[i], 0x30 + level) << "the search's copy, not the packet";
        }
    }
}

}  // namespace
