// The playout packet buffer: the memory it accepts, packets out in sequence order with late
// ones dropped and wrapped ones first, refused repeats, a full payload area flushed and
// reported, Opus frames rebuilt from libopus's in-band FEC and SILK frames from the
// redundancy search; and the level meter's rise and decay.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_level.h"
#include "audio/playout_packet_buffer.h"

namespace packet_buffer_test {

using bytes_t = std::vector<uint8_t>;

// The packet borrows the payload's bytes rather than copying them, so the vector must live until
// Insert returns. The tests pass temporaries and still read the same bytes back later, so they
// rely on Insert keeping its own copy. Fields not set here, such as fecLag, stay as PlayoutPacket
// leaves them.
PlayoutPacket packet(int32_t payloadType, uint16_t sequence, int64_t time, const bytes_t& payload) {
    PlayoutPacket p;
    p.payloadType = payloadType;
    p.sequence = sequence;
    p.timeMs = time;
    p.payload = payload.data();
    p.length = static_cast<uint32_t>(payload.size());
    return p;
}

// A buffer over its own memory.
struct buffer {
    explicit buffer(int slots = 16, int32_t words = 4096, SilkLbrrSearchFn search = nullptr)
        : memory(std::make_unique<int16_t[]>(size_t(words))), b(search) {
        // The size is passed in 16-bit words, not bytes: the default 4096 words are 8192 bytes,
        // shared between the slot arrays and the payload area.
        EXPECT_EQ(b.Init(slots, memory.get(), words), 0);
    }
    // Inserts → the result; *flushed gets the flag.
    int insert(int32_t pt, uint16_t seq, int64_t time, const bytes_t& payload, int* flushed = nullptr) {
        return b.Insert(packet(pt, seq, time, payload), flushed);
    }
    // The next packet after `reference` - 1, taken out; sequence -1 when none.
    struct taken {
        int sequence = -1;
        int64_t time = 0;
        int fec_lag = 0;
        bytes_t payload;
    };
    // Works in two steps: GetNext picks a slot for the reference, then TakePacket empties that
    // slot. GetNext returns 0 even when there is nothing to give, so emptiness is read from the
    // slot number staying negative, and the caller sees it as sequence -1.
    taken next(int32_t reference) {
        int64_t time = 0;
        int slot = -1, pt = -1;
        EXPECT_EQ(b.GetNext(reference, &time, &slot, &pt), 0);
        taken t;
        if (slot < 0) return t;
        PlayoutPacket p;
        // Large enough for whatever a default buffer can hold: 8192 bytes less 16 slots of 32
        // bytes leave a payload area of 7680, and Insert refuses a payload larger than the area.
        uint8_t area[8000];
        EXPECT_EQ(b.TakePacket(slot, &p, area, sizeof area), 0);
        EXPECT_EQ(p.timeMs, time);
        t.sequence = p.sequence;
        t.time = p.timeMs;
        t.fec_lag = p.fecLag;
        // Copied into the result because `area` is local and ends with this call.
        t.payload.assign(p.payload, p.payload + p.length);
        return t;
    }
    // Declared before `b`, so the block exists before Init hands it over and outlives the buffer
    // that works in it.
    std::unique_ptr<int16_t[]> memory;
    PlayoutPacketBuffer b;
};

TEST(packet_buffer, init_takes_only_memory_that_holds_its_slots) {
    auto memory = std::make_unique<int16_t[]>(100000);
    struct init_case {
        const char* name;
        int slots;
        bool memory;
        int32_t words;
        int result;
    };
    // With 32-byte slots, 6000 slots take 192000 of the 200000 bytes and leave 8000 for payloads.
    // 6001 slots would fit too, so that case is refused for the slot count alone, as is the single
    // slot in 4096 words. In 1000 words, or 2000 bytes, the arrays for 6000 slots cannot fit at
    // all.
    const init_case cases[] = {
        {"149 words", 2, true, 149, -4001},
        {"150 words", 2, true, 150, 0},
        {"1 slot", 1, true, 4096, -4001},
        {"6001 slots", 6001, true, 100000, -4001},
        {"6000 slots", 6000, true, 100000, 0},
        {"no memory", 2, false, 4096, -4001},
        {"slot arrays larger than the block", 6000, true, 1000, -4001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayoutPacketBuffer b;
        EXPECT_EQ(b.Init(c.slots, c.memory ? memory.get() : nullptr, c.words), c.result);
        if (c.result == 0) {
            EXPECT_EQ(b.PayloadAreaBytes(), c.words * 2 - c.slots * PlayoutPacketBuffer::kSlotBytes);
        }
    }
    // Comes to 32 with 8-byte pointers and 28 with 4-byte ones. The 172-byte area and the offsets
    // in the full-area test below hold for 32.
    static_assert(PlayoutPacketBuffer::kSlotBytes == 8 + sizeof(void*) + 3 * 4 + 2 * 2);

    // Without Init the calls must fail with a code instead of touching memory. Insert answers -1
    // where the other two answer -4009, and a null flushed pointer is accepted.
    PlayoutPacketBuffer none;
    const bytes_t payload = {1, 2};
    int64_t time = 0;
    int slot = 0, pt = 0;
    PlayoutPacket p;
    uint8_t area[4];
    EXPECT_EQ(none.Insert(packet(10, 1, 1, payload), nullptr), -1);
    EXPECT_EQ(none.GetNext(1, &time, &slot, &pt), -4009);
    EXPECT_EQ(none.TakePacket(0, &p, area, sizeof area), -4009);
}

TEST(packet_buffer, gives_packets_in_sequence_order_dropping_late_ones) {
    struct order_case {
        const char* name;
        std::vector<uint16_t> stored;
        int32_t reference;
        std::vector<int> taken;  // in turn, each taken with reference = previous + 1
        uint32_t late;
    };
    // The distance behind the reference decides. At reference 101, packet 99 is 2 behind and
    // dropped. At 65536, packet 0 is 65536 behind, at least 30000, so it counts as wrapped. At
    // 40000, packet 5 is 39995 behind and is given out ahead of 40001, which is not behind at all.
    const order_case cases[] = {
        {"99 is late, 101 first", {99, 101, 105}, 101, {101, 105}, 1},
        {"after 65535, 0 comes before 1 and 2", {2, 1, 0}, 65536, {0, 1, 2}, 0},
        {"far behind counts as wrapped and comes first", {40001, 5}, 40000, {5, 40001}, 0},
        {"29999 behind is late", {1, 30000}, 30000, {30000}, 1},
        {"30000 behind has wrapped", {0, 30000}, 30000, {0, 30000}, 0},
        {"a gap is skipped", {10, 12}, 10, {10, 12}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer f;
        for (uint16_t s : c.stored)
            ASSERT_EQ(f.insert(10, s, 1000 + s, bytes_t{uint8_t(s), 7}), 0);
        // Wider than a sequence number, so that it can be 65536, one past the last 16-bit value.
        int32_t reference = c.reference;
        std::vector<int> taken;
        for (;;) {
            const auto t = f.next(reference);
            if (t.sequence < 0) break;
            EXPECT_EQ(t.time, 1000 + t.sequence);
            EXPECT_EQ(t.payload, (bytes_t{uint8_t(t.sequence), 7}));
            taken.push_back(t.sequence);
            reference = t.sequence + 1;
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(f.b.LateDrops(), c.late);
        // A late packet must free its slot as well as be counted; otherwise it would still be held
        // here.
        EXPECT_EQ(f.b.PacketsHeld(), 0);
    }
}

TEST(packet_buffer, refuses_a_packet_still_recorded_and_only_that) {
    // Four slots make the valid indices 0 to 3, which the range checks on -1 and 4 below depend
    // on.
    buffer f(4);
    const bytes_t p = {1, 2, 3};
    EXPECT_EQ(f.insert(10, 0, 1, p), 0) << "a fresh buffer records no sequence number 0";
    EXPECT_EQ(f.insert(10, 0, 1, p), -1);
    EXPECT_EQ(f.next(0).sequence, 0);
    EXPECT_EQ(f.insert(10, 0, 1, p), -1) << "taken, but its slot is not reused yet";
    ASSERT_EQ(f.insert(10, 1, 1, p), 0);  // into the same slot, the buffer being empty
    EXPECT_EQ(f.insert(10, 0, 1, p), 0) << "its slot reused";
    ASSERT_EQ(f.insert(10, 2, 1, p), 0);
    // Packets 1, 0 and 2 are held at this point, which gives the count of 3. Packet 0's first copy
    // was taken out earlier and does not count.
    EXPECT_EQ(f.b.Flush(), 0);
    EXPECT_EQ(f.b.FlushedPackets(), 3u);
    EXPECT_EQ(f.insert(10, 2, 1, p), 0) << "a flush forgets every number";
    EXPECT_EQ(f.insert(10, 2, 1, p), -1);

    EXPECT_EQ(f.insert(10, 9, 1, bytes_t{}), -1) << "empty";
    // Refused without a flush: packet 2 is still in slot 0 for the last TakePacket below.
    EXPECT_EQ(f.insert(10, 9, 1, bytes_t(f.b.PayloadAreaBytes() + 1, 0)), -1) << "larger than the area";
    PlayoutPacket out;
    uint8_t area[2];
    EXPECT_EQ(f.b.TakePacket(-1, &out, area, sizeof area), -1000);
    EXPECT_EQ(f.b.TakePacket(4, &out, area, sizeof area), -1000);
    // A stale length, to show that taking from an empty slot resets it to 0.
    out.length = 5;
    EXPECT_EQ(f.b.TakePacket(1, &out, area, sizeof area), -4008);
    EXPECT_EQ(out.length, 0u);
    EXPECT_EQ(f.b.TakePacket(0, &out, area, sizeof area), -1) << "3 bytes do not fit in 2";
    EXPECT_EQ(f.b.PacketsHeld(), 0) << "and are dropped";
}

TEST(packet_buffer, a_full_payload_area_or_slot_ring_is_flushed_and_reported) {
    // 4 slots over 150 words: 300 - 4 × 32 = 172 bytes of payload area.
    struct step {
        const char* what;  // insert <n> bytes as the next sequence, or take the next packet
        uint32_t bytes;
        int flushed;
        int held;
    };
    // Offsets traced: 120 + 61 passes 172, so the third packet wraps to 0, where the first is
    // still held, and everything is flushed. It ends at 62 and the next at 124. With the oldest
    // taken out, 124 + 50 = 174 wraps again, but now fits in the freed 62 bytes. The last steps
    // use little space and run out of slots instead.
    const step steps[] = {
        {"60 bytes at 0", 60, 0, 1},
        {"60 bytes at 60", 60, 0, 2},
        {"60 bytes: no room at 120, wraps onto the first", 61, 1, 1},  // stored alone, rounded to 62
        {"62 more", 62, 0, 2},
        {"take the oldest", 0, 0, 1},
        {"wraps into the space taken out", 50, 0, 2},
        {"the next slot", 2, 0, 3},
        {"the slot taken out", 2, 0, 4},
        {"all four slots occupied", 2, 1, 1},
    };
    buffer f(4, 150);
    ASSERT_EQ(f.b.PayloadAreaBytes(), 172u);
    uint16_t seq = 1;
    int32_t reference = 1;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.bytes == 0) {
            // The first take yields sequence 3, since 1 and 2 went with the flush; the reference
            // then moves to 4.
            reference = f.next(reference).sequence + 1;
        } else {
            // Starts at neither expected value, so Insert must write the flag even when nothing
            // was flushed.
            int flushed = -1;
            ASSERT_EQ(f.insert(10, seq++, 1, bytes_t(s.bytes, 0x33), &flushed), 0);
            EXPECT_EQ(flushed, s.flushed);
        }
        EXPECT_EQ(f.b.PacketsHeld(), s.held);
    }
}

// --- Opus: in-band FEC against libopus ---------------------------------------------------------

// A voice-like stream, 20 ms packets: 400 ms bursts of a buzzing vowel, then 400 ms of
// silence. VOIP with in-band FEC for 20 % loss; at 16 kbit/s this libopus (1.3) finds the
// rate too low for FEC at any bandwidth, so the stream has 24 kbit/s.
std::vector<bytes_t> opus_voip_packets(int count) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    EXPECT_NE(enc, nullptr);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
    std::vector<bytes_t> packets;
    std::vector<int16_t> pcm(960);
    for (int k = 0; k < count; ++k) {
        // Twenty packets of 20 ms make each 400 ms stretch: packets 0 to 19 are voiced, 20 to 39
        // silent, and so on.
        const bool voiced = (k / 20) % 2 == 0;
        for (int i = 0; i < 960; ++i) {
            const double t = double(k * 960 + i) / 48000;
            double v = 0;
            for (int h = 1; voiced && h <= 8; ++h)
                v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
            // Cannot overflow 16 bits: if all eight harmonics peaked together, v would be about
            // 2.72, or 16300 after scaling, and the slow swell multiplies by 1 at most.
            pcm[size_t(i)] =
                static_cast<int16_t>(v * 6000 * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)));
        }
        uint8_t out[1500];
        const int n = opus_encode(enc, pcm.data(), 960, out, int(sizeof out));
        EXPECT_GT(n, 0);
        // A failed encode returns a negative count; clamping it to 0 gives an empty packet instead
        // of a range that ends before it starts.
        packets.emplace_back(out, out + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    return packets;
}

// libopus's view: decoding packet k's FEC gives other samples than concealing the frame,
// both from the state after packets 0 .. k-2.
bool libopus_recovers_from(const std::vector<bytes_t>& packets, size_t k) {
    int error = 0;
    OpusDecoder* fec = opus_decoder_create(48000, 1, &error);
    OpusDecoder* plc = opus_decoder_create(48000, 1, &error);
    std::vector<int16_t> a(960), b(960);
    // Written as i + 1 < k because k is unsigned and k - 1 would wrap at 0. Packet k - 1 is left
    // out on purpose: it is the lost frame that both decoders must now fill.
    for (size_t i = 0; i + 1 < k; ++i) {
        EXPECT_EQ(opus_decode(fec, packets[i].data(), int(packets[i].size()), a.data(), 960, 0), 960);
        EXPECT_EQ(opus_decode(plc, packets[i].data(), int(packets[i].size()), b.data(), 960, 0), 960);
    }
    // The last argument, 1, asks for the frame before packet k from its redundancy. Without any,
    // libopus falls back to concealment, the same work as the null packet below, so equal samples
    // mean no FEC.
    EXPECT_EQ(opus_decode(fec, packets[k].data(), int(packets[k].size()), a.data(), 960, 1), 960);
    EXPECT_EQ(opus_decode(plc, nullptr, 0, b.data(), 960, 0), 960);
    opus_decoder_destroy(fec);
    opus_decoder_destroy(plc);
    return a != b;
}

TEST(packet_buffer, sees_opus_fec_exactly_where_libopus_can_use_it) {
    const std::vector<bytes_t> packets = opus_voip_packets(80);
    int with = 0, without = 0;
    // From the third packet on: a decoder that has decoded nothing has nothing to conceal.
    for (size_t k = 2; k < packets.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        // Where the packet changes mode or bandwidth against the last one decoded, libopus's
        // FEC path conceals in the new mode, which differs from plain concealment even
        // without redundancy: no truth there.
        if ((packets[k][0] >> 3) != (packets[k - 2][0] >> 3)) continue;
        const bool truth = libopus_recovers_from(packets, k);
        EXPECT_EQ(PlayoutPacketBuffer::OpusHasFec(packets[k].data(), uint32_t(packets[k].size())), truth);
        (truth ? with : without) += 1;
    }
    // Both counts guard against an empty proof: a detector that gave one constant answer could
    // pass if the stream held one kind alone.
    EXPECT_GT(with, 10) << "the voiced bursts carry FEC";
    EXPECT_GT(without, 10) << "silence does not";

    struct fec_case {
        const char* name;
        bytes_t packet;
        bool fec;
    };
    // In the SILK layer the voice flags, one per 20 ms, come first and the redundancy flag
    // follows, from the top bit down. One voice flag puts it at 0x40, two at 0x20, three at 0x10.
    // In stereo the second channel's pair follows the first's, so its redundancy flag is also
    // 0x10.
    const fec_case cases[] = {
        {"20 ms SILK mono, flag set", {0x08, 0x40, 0x00}, true},
        {"flag clear", {0x08, 0xBF, 0x00}, false},
        {"CELT only", {0x80, 0xFF, 0xFF}, false},
        {"first frame of one byte", {0x08, 0x40}, false},
        {"stereo: the second channel's flag", {0x0C, 0x10, 0x00}, true},
        {"40 ms: the flag after two voice flags", {0x10, 0x20, 0x00}, true},
        {"60 ms: after three", {0x18, 0x10, 0x00}, true},
        {"malformed: two frames of unequal code", {0x0B}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlayoutPacketBuffer::OpusHasFec(c.packet.data(), uint32_t(c.packet.size())), c.fec);
    }
}

TEST(packet_buffer, an_opus_frame_with_fec_stands_in_for_its_missing_predecessor_until_it_arrives) {
    const std::vector<bytes_t> packets = opus_voip_packets(8);
    // Starts at 1, since packet 0 has no predecessor to carry.
    size_t k = 1;
    while (k < packets.size() &&
           !PlayoutPacketBuffer::OpusHasFec(packets[k].data(), uint32_t(packets[k].size())))
        ++k;
    ASSERT_LT(k, packets.size()) << "a packet with FEC";
    const bytes_t& with_fec = packets[k];
    const bytes_t celt = {0x80, 1, 2, 3};  // no FEC

    buffer f;
    ASSERT_EQ(f.insert(113, 10, 1000, with_fec), 0);
    EXPECT_EQ(f.b.PacketsHeld(), 2);
    {
        // Time 15 less one 20 ms frame would be -5, and the copy's time is held at 0.
        buffer copy_only;
        ASSERT_EQ(copy_only.insert(114, 10, 15, with_fec), 0);
        const auto t = copy_only.next(9);
        EXPECT_EQ(t.sequence, 9);
        EXPECT_EQ(t.time, 0) << "no time before 0";
    }
    SCOPED_TRACE("the real packet 9 replaces the copy");
    ASSERT_EQ(f.insert(113, 9, 980, celt), 0);
    EXPECT_EQ(f.b.PacketsHeld(), 2);
    auto t = f.next(9);
    EXPECT_EQ(t.sequence, 9);
    EXPECT_EQ(t.fec_lag, 0);
    EXPECT_EQ(t.payload, celt);
    t = f.next(10);
    EXPECT_EQ(t.sequence, 10);
    EXPECT_EQ(t.payload, with_fec);

    SCOPED_TRACE("no copy when the predecessor is there, or without FEC");
    buffer g;
    ASSERT_EQ(g.insert(113, 20, 1000, celt), 0);
    ASSERT_EQ(g.insert(113, 21, 1020, with_fec), 0);
    // Packet 39 is missing here, but the payload has no FEC, so no copy is made and the count is
    // 3.
    ASSERT_EQ(g.insert(113, 40, 1400, celt), 0);
    EXPECT_EQ(g.b.PacketsHeld(), 3);

    SCOPED_TRACE("the copy, before the real packet arrives");
    buffer h;
    ASSERT_EQ(h.insert(113, 10, 1000, with_fec), 0);
    t = h.next(9);
    EXPECT_EQ(t.sequence, 9);
    EXPECT_EQ(t.time, 980);
    EXPECT_EQ(t.fec_lag, 1);
    // The copy holds the whole of packet 10, not an extracted frame; the lag of 1 tells the reader
    // to decode its redundancy.
    EXPECT_EQ(t.payload, with_fec);
    // Replacement works while the copy is waiting. Once it has been taken out, its number remains
    // recorded and the real packet is a repeat.
    EXPECT_EQ(h.insert(113, 9, 980, celt), -1) << "played already";
}

// --- SILK: the redundancy search -------------------------------------------------------------

std::vector<int> g_levels_asked;

// Finds a copy for each level in payloads that start with 'R': the level's digit, three bytes.
void fake_lbrr_search(const uint8_t* payload, int32_t length, int32_t level, uint8_t* out, int16_t* n) {
    // Logged before any early return, so the list shows each level asked for, found or not.
    g_levels_asked.push_back(level);
    *n = 0;
    if (length < 1 || payload[0] != 'R') return;
    out[0] = 'L';
    out[1] = uint8_t('0' + level);
    out[2] = payload[1];
    *n = 3;
}

TEST(packet_buffer, silk_frames_are_rebuilt_from_the_redundancy_the_search_finds) {
    struct silk_case {
        const char* name;
        std::vector<uint16_t> before;  // stored first (no redundancy)
        int64_t time;
        std::vector<int> asked;
        std::vector<int> sequences;  // taken out from 98 on
        std::vector<int64_t> times;
    };
    // Level n stands for the packet n before 100, at 20 ms each: 1000 gives 980 and 960, while 30
    // gives 10 and then 0 instead of -10. A level whose packet is already held is not asked for,
    // and that packet keeps its own time, 0 here.
    const silk_case cases[] = {
        {"both missing", {}, 1000, {1, 2}, {98, 99, 100}, {960, 980, 1000}},
        {"99 there", {99}, 1000, {2}, {98, 99, 100}, {960, 0, 1000}},
        {"both there", {98, 99}, 1000, {}, {98, 99, 100}, {0, 0, 1000}},
        {"times stop at 0", {}, 30, {1, 2}, {98, 99, 100}, {0, 10, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer f(16, 4096, &fake_lbrr_search);
        for (uint16_t s : c.before)
            ASSERT_EQ(f.insert(110, s, 0, bytes_t{'x'}), 0);
        // Cleared after the earlier packets are stored, so that the searches logged are those of
        // packet 100 alone.
        g_levels_asked.clear();
        ASSERT_EQ(f.insert(112, 100, c.time, bytes_t{'R', 'z'}), 0);
        EXPECT_EQ(g_levels_asked, c.asked);
        std::vector<int> sequences;
        std::vector<int64_t> times;
        for (int32_t reference = 98;;) {
            const auto t = f.next(reference);
            if (t.sequence < 0) break;
            sequences.push_back(t.sequence);
            times.push_back(t.time);
            if (t.fec_lag > 0) {
                EXPECT_EQ(t.fec_lag, 100 - t.sequence);
                // Unlike the Opus copy, this one holds the bytes the search wrote out, with the
                // level as a digit.
                EXPECT_EQ(t.payload, (bytes_t{'L', uint8_t('0' + t.fec_lag), 'z'}));
            }
            reference = t.sequence + 1;
        }
        EXPECT_EQ(sequences, c.sequences);
        EXPECT_EQ(times, c.times);
    }

    SCOPED_TRACE("the speech codec's own search finds nothing while SILK is unavailable");
    buffer plain;
    ASSERT_EQ(plain.insert(112, 100, 1000, bytes_t{'R', 'z', 1, 2, 3}), 0);
    EXPECT_EQ(plain.b.PacketsHeld(), 1);
}

// --- the level meter ---------------------------------------------------------------------------

TEST(audio_level, rises_every_third_block_and_decays_by_quarters) {
    struct level_case {
        const char* name;
        std::vector<int16_t> peaks;  // one block each
        std::vector<int> levels;     // after each block
    };
    // The peak is gathered over three blocks, so it counts wherever it falls among them, and the
    // level changes on the third. Afterwards the held peak is quartered: 32767 reads 9, 8191 reads
    // 5, 2047 reads 2, 511 reads 1 and 127 reads 0, which takes fifteen blocks to show.
    const level_case cases[] = {
        {"260 reads 1 on the third block", {260, 0, 0}, {0, 0, 1}},
        {"250 stays 0", {250, 250, 250}, {0, 0, 0}},
        {"-260 counts by its size", {0, -260, 0}, {0, 0, 1}},
        {"full scale reads 9, then falls with the held peak: 8191, 2047, 511, 127",
         {32767, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 9, 9, 9, 5, 5, 5, 2, 2, 2, 1, 1, 1, 0}},
        {"-32768 as 32767", {-32768, 0, 0}, {0, 0, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new meter for each case, because the held peak and the place in the group of three
        // carry over between blocks.
        AudioLevel meter;
        std::vector<int> levels;
        for (int16_t peak : c.peaks) {
            // The peak sits between smaller samples, so the meter has to search the block rather
            // than read its first or last value.
            const int16_t block[4] = {0, peak, int16_t(peak / 2), 0};
            meter.ComputeLevel(block, 4);
            levels.push_back(meter.Level());
        }
        EXPECT_EQ(levels, c.levels);
    }
}

}  // namespace
