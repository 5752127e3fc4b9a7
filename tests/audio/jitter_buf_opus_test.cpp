// The jitter buffer's Opus adapters against direct libopus calls on the same packets, and the
// recovery of a lost Opus packet from the in-band FEC of the next one, over a small slot array.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/jitter_buf_codecs.h"
#include "audio/jitter_buf_fec.h"
#include "audio/jitter_buf_inst.h"
#include "audio/playout_packet_buffer.h"

namespace jitter_buf_opus_test {

// Two layers are checked apart. The adapter tests encode a generated tone and feed the same
// packets, in the same order, to a JitterBufOpusState through the adapter functions and to a plain
// libopus decoder, then compare samples. Both sides carry history from packet to packet, so a call
// skipped or added on one side would spoil the later comparisons. The recovery tests decode
// nothing: they pass hand-written packets of a few bytes through JitterBuf_RecoverFec into a small
// slot table. That table keeps the caller's payload pointers, so the byte arrays must outlive it.
constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms

using packet = std::vector<uint8_t>;

// 20 ms packets of a speech-band tone; `fec` asks for in-band FEC (SILK layer, expected loss).
std::vector<packet> encode(int channels, int count, bool fec) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, channels, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
    if (fec) {
        // libopus writes the redundant copy only in its SILK layer and only when it expects loss,
        // so the loss figure, the low bit rate and the wideband cap matter as much as the FEC
        // switch. Without them packet 6 might carry no FEC and the FEC test would stop at its
        // OpusHasFec check.
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(30));
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(16000));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));  // the SILK layer
    }
    std::vector<packet> packets;
    std::vector<int16_t> pcm(size_t(kFrame * channels));
    for (int p = 0; p < count; ++p) {
        for (int i = 0; i < kFrame; ++i) {
            // Time runs on across packets, so the tone has no jump at frame borders. Channel 0
            // carries 300 Hz and channel 1 500 Hz, which makes swapped channels show up in the
            // stereo test.
            const double t = double(p * kFrame + i) / kRate;
            for (int c = 0; c < channels; ++c)
                pcm[size_t(i * channels + c)] =
                    static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * (300 + 200 * c) * t) *
                                         (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)));
        }
        packet out(1500);
        const int n = opus_encode(enc, pcm.data(), kFrame, out.data(), int(out.size()));
        EXPECT_GT(n, 0);
        // opus_encode returns a negative code on failure; the clamp turns that into an empty
        // packet, so the iterator range stays valid after the failed expectation.
        packets.emplace_back(out.begin(), out.begin() + std::clamp(n, 0, int(out.size())));
    }
    opus_encoder_destroy(enc);
    return packets;
}

struct direct_decoder {
    explicit direct_decoder(int channels) : channels(channels) {
        int error = 0;
        dec = opus_decoder_create(kRate, channels, &error);
    }
    ~direct_decoder() { opus_decoder_destroy(dec); }
    // A null packet asks libopus to conceal `frame` samples. The buffer has room for 5760 samples
    // per channel, 120 ms at 48 kHz, the longest an Opus packet can last. libopus counts samples
    // per channel, so the result is multiplied by the channel count; an error gives an empty
    // vector.
    std::vector<int16_t> decode(const packet* p, int frame, int fec) {
        std::vector<int16_t> out(size_t(5760 * channels));
        const int n =
            opus_decode(dec, p ? p->data() : nullptr, p ? int(p->size()) : 0, out.data(), frame, fec);
        out.resize(size_t(std::max(n, 0) * channels));
        return out;
    }
    OpusDecoder* dec;
    int channels;
};

std::unique_ptr<JitterBufOpusState> adapter_state(int channels) {
    int error = -1;
    auto s = JitterBufOpusState::Create(channels, &error);
    EXPECT_EQ(error, OPUS_OK);
    return s;
}

// Calls an adapter through the jitter buffer's decode signature. The raw return value goes out
// through `result`, because an error code would be lost in the empty vector it leaves. The speech
// type must be 1 even when decoding fails.
std::vector<int16_t> run(int (*fn)(void*, const uint8_t*, int16_t, int16_t*, int16_t*), JitterBufOpusState* s,
                         const packet& p, int* result) {
    std::vector<int16_t> out(5760 * 2, 0x5555);
    int16_t speech = 0;
    *result = fn(s, p.data(), int16_t(p.size()), out.data(), &speech);
    EXPECT_EQ(speech, 1);
    out.resize(size_t(std::max(*result, 0)));
    return out;
}

TEST(opus_adapters, mono_decode_and_concealment_equal_libopus) {
    const std::vector<packet> packets = encode(1, 12, false);
    auto s = adapter_state(1);
    direct_decoder ref(1);
    for (size_t i = 0; i < 8; ++i) {
        int n = 0;
        const std::vector<int16_t> ours = run(&JitterBufOpus_DecodeFirst, s.get(), packets[i], &n);
        const std::vector<int16_t> theirs = ref.decode(&packets[i], 5760, 0);
        EXPECT_EQ(n, kFrame);
        EXPECT_EQ(ours, theirs) << "packet " << i;
    }
    // Concealment of 1, 3 and 7 frames (the last capped at 5760 samples), then decoding again.
    for (int frames : {1, 3, 7}) {
        std::vector<int16_t> ours(5760);
        // Six frames come to 6 x 960 = 5760 samples and just fit; seven would need 6720, so that
        // is the first count where the cap matters.
        const int n = JitterBufOpus_ConcealFirst(s.get(), ours.data(), int16_t(frames));
        const std::vector<int16_t> theirs = ref.decode(nullptr, frames <= 6 ? frames * 960 : 5760, 0);
        EXPECT_EQ(n, frames <= 6 ? frames * 960 : 5760) << frames;
        ours.resize(size_t(std::max(n, 0)));
        EXPECT_EQ(ours, theirs) << frames << " frames";
    }
    int n = 0;
    // Equality here also shows that the concealment calls left both decoders with the same
    // history, since a packet decoded after a gap depends on what was concealed before it.
    EXPECT_EQ(run(&JitterBufOpus_DecodeFirst, s.get(), packets[8], &n), ref.decode(&packets[8], 5760, 0));
    // A broken packet fails as libopus fails it.
    const packet broken = {0xFF, 0xFF};
    run(&JitterBufOpus_DecodeFirst, s.get(), broken, &n);
    EXPECT_LT(n, 0);
}

TEST(opus_adapters, a_stereo_decoder_is_split_per_channel) {
    const std::vector<packet> packets = encode(2, 6, false);
    // Each adapter takes the whole stereo packet and hands back one channel, so left and right
    // need a state each: running both on one state would feed it every packet twice and disturb
    // its history.
    auto first = adapter_state(2);
    auto second = adapter_state(2);
    direct_decoder ref(2);
    for (const packet& p : packets) {
        int n1 = 0, n2 = 0;
        const std::vector<int16_t> left = run(&JitterBufOpus_DecodeFirst, first.get(), p, &n1);
        const std::vector<int16_t> right = run(&JitterBufOpus_DecodeSecond, second.get(), p, &n2);
        const std::vector<int16_t> both = ref.decode(&p, 5760, 0);
        ASSERT_EQ(n1, kFrame);
        ASSERT_EQ(n2, kFrame);
        for (int i = 0; i < kFrame; ++i) {
            ASSERT_EQ(left[size_t(i)], both[size_t(2 * i)]) << i;
            ASSERT_EQ(right[size_t(i)], both[size_t(2 * i + 1)]) << i;
        }
    }
    // Init mono turns the same state into a pass-through decoder.
    EXPECT_EQ(JitterBufOpus_InitMono(first.get()), OPUS_OK);
    EXPECT_EQ(first->channels(), 1);
    EXPECT_EQ(JitterBufOpus_InitStereo(first.get()), OPUS_OK);
    EXPECT_EQ(first->channels(), 2);
    // Five characters and the terminating zero fill the array exactly.
    char version[6];
    EXPECT_EQ(JitterBufOpus_Version(version), 0);
    EXPECT_STREQ(version, "1.1.0");
}

TEST(opus_adapters, fec_decode_gives_the_lost_frame_not_the_next_one) {
    const std::vector<packet> packets = encode(1, 10, true);
    auto s = adapter_state(1);
    direct_decoder ref(1);
    int n = 0;
    for (size_t i = 0; i < 5; ++i) {
        run(&JitterBufOpus_DecodeFirst, s.get(), packets[i], &n);
        ref.decode(&packets[i], 5760, 0);
    }
    // Packet 5 is lost: packet 6's FEC stands in for it.
    ASSERT_TRUE(PlayoutPacketBuffer::OpusHasFec(packets[6].data(), uint32_t(packets[6].size())));
    const std::vector<int16_t> ours = run(&JitterBufOpus_FecDecodeFirst, s.get(), packets[6], &n);
    // With FEC the frame size must be the length of the lost audio, so it is 960 here and not the
    // 5760 used for ordinary decoding.
    const std::vector<int16_t> theirs = ref.decode(&packets[6], kFrame, 1);
    EXPECT_EQ(n, kFrame);
    EXPECT_EQ(ours, theirs);
    // The plain decoder would have played packet 6's own audio in its place.
    direct_decoder plain(1);
    // The same five packets go in first, so the results differ because of the FEC path and not
    // because of decoder history.
    for (size_t i = 0; i < 5; ++i)
        plain.decode(&packets[i], 5760, 0);
    EXPECT_NE(ours, plain.decode(&packets[6], 5760, 0));
    // A null payload is an error for the FEC adapter; it does not fall back to concealment.
    EXPECT_LT(JitterBufOpus_FecDecodeFirst(s.get(), nullptr, 0, std::vector<int16_t>(960).data(), nullptr),
              0);
}

// --- recovery over the slots ------------------------------------------------------------

// Eight slots over the test's memory, filled by a plain first-free-slot insertion.
class slots {
public:
    slots() {
        // Elements of max_align_t give the arrays laid out in this memory a suitable alignment.
        memory_.resize(4096 / sizeof(std::max_align_t));
        EXPECT_EQ(JitterBufPacketBuffer_Assign(&buffer, 8, memory_.data(), 4096), 0);
    }
    // Static so that it can be passed as a callback; `context` brings the fixture back. A payload
    // type of -1 marks a free slot, and a full table gives -1. A FEC copy raises packetsHeld but
    // not primaryPacketsHeld. Nothing is removed here, so a slot that becomes free again was
    // released by the recovery step.
    static int insert(JitterBufPacketBuffer* b, const JitterBufPacket& p, void* context) {
        auto* self = static_cast<slots*>(context);
        for (int32_t s = 0; s < b->slots; ++s) {
            if (b->payloadTypes[s] != -1) continue;
            b->payloadTypes[s] = p.payloadType;
            b->sequenceNumbers[s] = p.sequenceNumber;
            b->timestamps[s] = p.timestamp;
            b->redundancyLevels[s] = p.redundancyLevel;
            b->payloadLengths[s] = p.payloadLength;
            b->payloads[s] = p.payload;
            ++b->packetsHeld;
            if (!p.fecCopy) ++b->primaryPacketsHeld;
            self->inserted.push_back(p);
            return 0;
        }
        return -1;
    }
    // Recovery runs before the packet itself is stored, so a FEC copy comes first in `inserted`,
    // and a failed recovery keeps the packet out.
    int receive(const JitterBufPacket& p) {
        const int r = JitterBuf_RecoverFec(&buffer, p, &insert, this);
        return r != 0 ? r : insert(&buffer, p, this);
    }
    // Counts matches instead of stopping at the first, so a packet stored twice would show as 2.
    // Level 0 is the packet itself, level 1 its FEC copy.
    int held(uint16_t sequence, int16_t level) const {
        int n = 0;
        for (int32_t s = 0; s < buffer.slots; ++s)
            n += buffer.payloadTypes[s] != -1 && buffer.sequenceNumbers[s] == sequence &&
                 buffer.redundancyLevels[s] == level;
        return n;
    }
    JitterBufPacketBuffer buffer{};
    std::vector<JitterBufPacket> inserted;

private:
    std::vector<std::max_align_t> memory_;
};

JitterBufPacket opus_packet(uint16_t sequence, uint32_t timestamp, const uint8_t* payload, int16_t length,
                            int16_t payload_type = 113) {
    // Zero-initialising leaves redundancyLevel and fecCopy at 0, which makes the packet a primary
    // one.
    JitterBufPacket p{};
    p.sequenceNumber = sequence;
    p.timestamp = timestamp;
    p.payloadType = payload_type;
    p.payload = payload;
    p.payloadLength = length;
    return p;
}

TEST(fec_recovery, an_opus_packet_with_fec_stands_in_for_its_missing_predecessor) {
    // SILK narrow-band 20 ms, mono, one frame: the first frame byte's 0x40 is the FEC flag.
    const uint8_t with_fec[] = {0x08, 0x40, 0x12, 0x34};
    // Here 0x80 is the voice-activity bit, so the frame has speech but no FEC. In `celt` the
    // leading 0x80 selects configuration 16 (0x80 >> 3), which has no SILK layer, so the 0x40
    // after it is not a FEC flag.
    const uint8_t without[] = {0x08, 0x80, 0x12, 0x34};
    const uint8_t celt[] = {0x80, 0x40, 0x12, 0x34};
    const uint8_t one_byte_frame[] = {0x08, 0x40};
    struct recovery_case {
        const char* name;
        const uint8_t* payload;
        int16_t length;
        int16_t payload_type;
        bool predecessor_held;
        bool copy;
    };
    const recovery_case cases[] = {
        {"FEC flag, predecessor missing", with_fec, 4, 113, false, true},
        {"payload type 114", with_fec, 4, 114, false, true},
        {"predecessor held", with_fec, 4, 113, true, false},
        {"no FEC flag", without, 4, 113, false, false},
        {"CELT only", celt, 4, 113, false, false},
        {"first frame of one byte", one_byte_frame, 2, 113, false, false},
        {"not an Opus payload type", with_fec, 4, 96, false, false},
    };
    for (const recovery_case& c : cases) {
        SCOPED_TRACE(c.name);
        slots s;
        if (c.predecessor_held) {
            // The predecessor's timestamp is 10000 - 960 = 9040. It carries no FEC, so it brings
            // no copy of packet 98 along.
            ASSERT_EQ(s.receive(opus_packet(99, 9040, without, 4, c.payload_type)), 0);
        }
        ASSERT_EQ(s.receive(opus_packet(100, 10000, c.payload, c.length, c.payload_type)), 0);
        EXPECT_EQ(s.held(99, 1), c.copy ? 1 : 0);
        if (!c.copy) continue;
        const JitterBufPacket& copy = s.inserted.front();
        EXPECT_EQ(copy.sequenceNumber, 99);
        EXPECT_EQ(copy.timestamp, 10000u - 960u);
        EXPECT_EQ(copy.fecCopy, 1);
        // The copy points at packet 100's own bytes, so two slots share one payload.
        EXPECT_EQ(copy.payload, c.payload);
        EXPECT_EQ(s.buffer.primaryPacketsHeld, 1);
        EXPECT_EQ(s.buffer.packetsHeld, 2);
    }
}

TEST(fec_recovery, the_real_packet_replaces_its_copy) {
    const uint8_t with_fec[] = {0x08, 0x40, 0x12, 0x34};
    slots s;
    ASSERT_EQ(s.receive(opus_packet(100, 10000, with_fec, 4)), 0);
    ASSERT_EQ(s.held(99, 1), 1);
    // Packet 99 itself arrives (its own predecessor 98 missing, and no FEC in it).
    const uint8_t plain[] = {0x08, 0x80, 0x12, 0x34};
    ASSERT_EQ(s.receive(opus_packet(99, 9040, plain, 4)), 0);
    EXPECT_EQ(s.held(99, 1), 0);
    EXPECT_EQ(s.held(99, 0), 1);
    // Before packet 99 came, two packets were held and one was primary. Dropping the copy leaves
    // one and one, and storing 99 makes both counts 2.
    EXPECT_EQ(s.buffer.packetsHeld, 2);
    EXPECT_EQ(s.buffer.primaryPacketsHeld, 2);
    // The sequence number wraps: 0 recovers 65535.
    slots w;
    // Timestamp 960 gives the copy 960 - 960 = 0, so the sequence number wraps while the timestamp
    // does not.
    ASSERT_EQ(w.receive(opus_packet(0, 960, with_fec, 4)), 0);
    EXPECT_EQ(w.held(65535, 1), 1);
}

}  // namespace
