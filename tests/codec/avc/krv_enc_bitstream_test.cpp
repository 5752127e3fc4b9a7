// The bit writer's codes and positions, its round trip through the bit reader, and the
// packing of written units into Annex B.
#include "codec/avc/krv_enc_bitstream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_bitstream.h"

using ns_avc::krvCEncBitstream;

namespace krv_enc_bitstream_test {

// The first `bits` bits of the buffer as '0'/'1'.
std::string bit_text(const std::vector<uint8_t>& buffer, uint32_t bits) {
    // Bit i is in byte i / 8, counted from the top: bit 10 is in byte 1 and needs a shift of 5.
    std::string text;
    for (uint32_t i = 0; i < bits; ++i)
        text += (buffer[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return text;
}

// The writer is given a pointer into this object's own buffer, so the object must not be copied,
// nor the buffer resized, while it is in use. The 0xEE filling makes bytes that were not written
// stand out.
struct written {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64, 0xEE);
    krvCEncBitstream writer;
    written() { writer.Init(buffer.data(), static_cast<int32_t>(buffer.size())); }
    std::string text() {
        // The position is taken first because flushing rounds it up to a whole byte, and the text
        // would then include padding.
        const uint32_t bits = writer.GetBitPos();
        writer.FlushBits();
        return bit_text(buffer, bits);
    }
};

TEST(bit_writer, writes_codes_most_significant_first) {
    {
        written w;
        // 101 followed by 00001 gives 10100001, which is 0xA1.
        w.writer.PutBits(3, 5);
        w.writer.PutBits(5, 1);
        w.writer.FlushBits();
        EXPECT_EQ(w.buffer[0], 0xA1);
        EXPECT_EQ(w.writer.GetBitPos(), 8u);
    }
    // The expected strings follow the Exp-Golomb rule: value + 1 in binary, preceded by one zero
    // fewer than it has digits. For 65535 that is 16 zeros and the 17 digits of 65536. A signed 1
    // is coded as 1 and -1 as 2. The truncated code with a range of 1 is the inverted bit; with a
    // larger range it equals the unsigned code.
    const struct {
        const char* name;
        void (*write)(krvCEncBitstream&);
        const char* bits;
    } kCases[] = {
        {"ue 0, 1", [](krvCEncBitstream& w) { w.WriteUe(0), w.WriteUe(1); }, "1010"},
        {"se 1, -1, 0", [](krvCEncBitstream& w) { w.WriteSe(1), w.WriteSe(-1), w.WriteSe(0); }, "0100111"},
        {"te", [](krvCEncBitstream& w) { w.WriteTe(1, 0), w.WriteTe(1, 1), w.WriteTe(3, 2); }, "10011"},
        {"ue long 65535", [](krvCEncBitstream& w) { w.WriteUeLong(65535); },
         "0000000000000000" "10000000000000000"},
        {"32 ones", [](krvCEncBitstream& w) { w.PutBits(32, 0xFFFFFFFFu); }, "11111111111111111111111111111111"},
        {"aligned with ones", [](krvCEncBitstream& w) { w.PutBits(3, 0), w.AlignWithOnes(); }, "00011111"},
        {"aligned with a stop bit", [](krvCEncBitstream& w) { w.PutBits(2, 3), w.AlignWithStopBit(); }, "11100000"},
        {"aligns nothing on a boundary", [](krvCEncBitstream& w) { w.PutBits(8, 0x5A), w.AlignWithOnes(), w.AlignWithZeros(); },
         "01011010"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        written w;
        c.write(w.writer);
        EXPECT_EQ(w.text(), c.bits);
    }
    written w;
    // The code for 254 takes 7 + 8 = 15 bits and the one for 255 takes 8 + 9 = 17. Together they
    // fill exactly 32 bits, so the 32 ones that follow must land in bytes 4 to 7 and nowhere else.
    w.writer.WriteUe(254);
    EXPECT_EQ(w.writer.GetBitPos(), 15u);
    w.writer.WriteUe(255);
    EXPECT_EQ(w.writer.GetBitPos(), 32u);
    w.writer.PutBits(32, 0xFFFFFFFFu);
    w.writer.FlushBits();
    EXPECT_EQ(w.buffer[4], 0xFF);
    EXPECT_EQ(w.buffer[7], 0xFF);
}

TEST(bit_writer, code_lengths_equal_the_written_lengths) {
    // Values on both sides of a change in length: 6 takes 5 bits and 7 takes 7, 254 takes 15 and
    // 255 takes 17.
    for (uint32_t v : {0u, 1u, 2u, 6u, 7u, 254u, 255u, 256u, 1000u, 65'534u}) {
        written w;
        w.writer.WriteUe(v);
        EXPECT_EQ(static_cast<uint32_t>(krvCEncBitstream::UeLength(v)), w.writer.GetBitPos()) << v;
        EXPECT_EQ(krvCEncBitstream::TeLength(5, v > 254 ? 254 : v), krvCEncBitstream::UeLength(v > 254 ? 254 : v));
    }
    // A positive v becomes code 2v - 1 and a negative one -2v, so -32767 reaches 65534, the
    // largest value in the list above.
    for (int32_t v : {0, 1, -1, 127, -128, 32767, -32767}) {
        written w;
        w.writer.WriteSe(v);
        EXPECT_EQ(static_cast<uint32_t>(krvCEncBitstream::SeLength(v)), w.writer.GetBitPos()) << v;
    }
    EXPECT_EQ(krvCEncBitstream::TeLength(1, 0), 1);
}

TEST(bit_writer, rewinds_to_any_bit) {
    written w;
    // 0xAB is 10101011. Its first five bits stay, the three ones follow, and the byte becomes
    // 0xAF.
    w.writer.PutBits(24, 0xABCDEF);  // still in the accumulator
    w.writer.RewindToBit(5);
    w.writer.PutBits(3, 7);
    EXPECT_EQ(w.writer.GetBitPos(), 8u);
    w.writer.FlushBits();
    EXPECT_EQ(w.buffer[0], (0xAB & 0xF8) | 7);

    written stored;  // a rewind behind words already stored
    stored.writer.PutBits(32, 0x12345678);
    stored.writer.PutBits(16, 0x9ABC);
    // Bit 12 lies in the first 32 bits, which are already in the buffer. The writer must take up
    // that word again and keep the bits before the position: 0x12 and the 3 survive, and F
    // replaces the 4.
    stored.writer.RewindToBit(12);
    stored.writer.PutBits(4, 0xF);
    EXPECT_EQ(stored.writer.GetBitPos(), 16u);
    stored.writer.FlushBits();
    EXPECT_EQ(stored.buffer[0], 0x12);
    EXPECT_EQ(stored.buffer[1], 0x3F);
}

TEST(bit_writer, nal_end_list_keeps_its_storage) {
    written w;
    // Removing from an empty list is an error, with number 65.
    EXPECT_EQ(ns_util::krv_error_number(w.writer.RemoveNalEnd(0)), 65u);
    w.writer.PutBits(8, 1);
    w.writer.MarkNalEnd();
    w.writer.PutBits(8, 2);
    w.writer.MarkNalEnd();
    ASSERT_EQ(w.writer.NalCount(), 2);
    EXPECT_EQ(w.writer.NalEnds()[1], 16u);
    const uint32_t* storage = w.writer.NalEnds();
    // The argument is the end position to remove, not an index: the entry 8 goes and 16 moves to
    // the front.
    EXPECT_EQ(w.writer.RemoveNalEnd(8), 0u);
    EXPECT_EQ(w.writer.NalCount(), 1);
    EXPECT_EQ(w.writer.NalEnds()[0], 16u);
    w.writer.Init(w.buffer.data(), 64);  // counts none, keeps the list
    EXPECT_EQ(w.writer.NalCount(), 0);
    w.writer.MarkNalEnd();
    EXPECT_EQ(w.writer.NalEnds(), storage);
}

// Random sequences of every code, written and read back by the codec's reader.
TEST(bit_writer, round_trips_through_the_reader) {
    // A fixed seed, so a failure names a round that can be repeated.
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        struct element {
            int kind;
            uint32_t value;
            int n;
        };
        std::vector<element> elements;
        // Room to spare: the longest code here takes 61 bits, so 60 elements need at most 458
        // bytes.
        std::vector<uint8_t> buffer(2048);
        krvCEncBitstream w;
        w.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        for (int i = 0; i < 60; ++i) {
            const int kind = static_cast<int>(random() % 5);
            const int n = 1 + static_cast<int>(random() % 32);
            // With n from 1 to 32 the shift stays within 0 .. 31; a shift by 32 would be
            // undefined.
            uint32_t value = static_cast<uint32_t>(random()) >> (32 - n);
            // Each case first brings the value into the range its code can carry, and that reduced
            // value is the one recorded for the comparison. A signed value is kept as its 32-bit
            // pattern.
            switch (kind) {
            case 0: w.PutBits(n, value); break;
            case 1: value %= 65'535, w.WriteUe(value); break;
            case 2: value = static_cast<uint32_t>(random()) % 0x7FFFFFFFu, w.WriteUeLong(value); break;  // the reader's reach
            case 3: value = static_cast<uint32_t>(static_cast<int32_t>(random() % 65'535) - 32'767), w.WriteSe(static_cast<int32_t>(value)); break;
            default: value &= 1, w.WriteTe(1, value); break;
            }
            elements.push_back({kind, value, n});
        }
        // The exact count before flushing pads the last byte. The reader is given whole bytes but
        // must stop at this bit.
        const uint32_t bits = w.GetBitPos();
        w.FlushBits();
        ns_avc::krvCDecBitstream r;
        r.Init(buffer.data(), static_cast<int32_t>((bits + 7) / 8));
        for (const auto& e : elements) {
            uint32_t got = 0;
            switch (e.kind) {
            case 0: got = e.n > 16 ? (r.ReadBits(e.n - 16) << 16 | r.ReadBits(16)) : r.ReadBits(e.n); break;
            case 1: got = r.ReadUe(); break;
            case 2: got = r.ReadUeLong(); break;
            case 3: got = static_cast<uint32_t>(r.ReadSe()); break;
            default: got = r.ReadTe(1); break;
            }
            ASSERT_EQ(got, e.value) << "round " << round << " kind " << e.kind;
        }
        EXPECT_EQ(r.BitsConsumed(), bits);
    }
}

TEST(nal_packing, escapes_and_frames_units) {
    // A 3 goes in before any byte of 0 to 3 that follows two zeros, and the count of zeros then
    // starts again. That is why four zeros after 0x65 need a single 3. A 3 that was in the data is
    // escaped like the others.
    const struct {
        std::vector<uint8_t> unit;
        std::vector<uint8_t> packed;
    } kCases[] = {
        {{0x67, 0x42, 0, 0, 1}, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 3, 1}},
        {{0x65, 0, 0, 0, 0}, {0, 0, 0, 1, 0x65, 0, 0, 3, 0, 0}},
        {{0, 0, 2, 0x80}, {0, 0, 0, 1, 0, 0, 3, 2, 0x80}},  // the first two bytes are never escaped
        {{0x06, 0, 0, 3, 0, 0, 4}, {0, 0, 0, 1, 0x06, 0, 0, 3, 3, 0, 0, 4}},
    };
    for (const auto& c : kCases) {
        std::vector<uint8_t> out(2 * c.unit.size() + 8);
        int32_t length = 0;
        ASSERT_EQ(ns_avc::krvPackNalUnit(out.data(), c.unit.data(), &length, static_cast<int32_t>(c.unit.size())), 0u);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length), c.packed);
        EXPECT_EQ(ns_avc::krvPackedNalUnitSize(c.unit.data(), static_cast<int32_t>(c.unit.size())), length);
        // Ends are given in bits, as the writer records them. The one-unit call must give the same
        // bytes as krvPackNalUnit, and the size computed in advance includes the start code.
        const uint32_t end = static_cast<uint32_t>(c.unit.size() * 8);
        ASSERT_EQ(ns_avc::krvPackNalUnits(&end, 1, out.data(), c.unit.data(), &length), 0u);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length), c.packed);
    }

    // Two units: two start codes, two table entries sized without them.
    const std::vector<uint8_t> data = {0x67, 0x42, 0, 0, 1, 0x68, 0xCE};
    // Ends count from the start of the data: the first unit is bytes 0 to 4, the second bytes 5
    // and 6. Packed they take 4 + 6 and 4 + 2 bytes, 16 together, so the second payload begins at
    // 10 + 4 = 14.
    const uint32_t ends[] = {40, 56};
    std::vector<uint8_t> out(32);
    ns_util::krvNalEntry entries[2] = {};
    ns_util::krvBitstreamDesc table = {};
    // The caller owns the entries and states how many fit. Packing adds to the count, so a second
    // call with the same table finds no room.
    table.kind = 2;
    table.entries = entries;
    table.capacity = 2;
    int32_t length = 0;
    ASSERT_EQ(ns_avc::krvPackNalUnits(ends, 2, out.data(), data.data(), &length, &table), 0u);
    EXPECT_EQ(length, 16);
    ASSERT_EQ(table.count, 2);
    EXPECT_EQ(entries[0].data, out.data() + 4);
    EXPECT_EQ(entries[0].length, 6);
    EXPECT_EQ(entries[1].data, out.data() + 14);
    EXPECT_EQ(entries[1].length2, 2);
    EXPECT_EQ(ns_util::krv_error_number(ns_avc::krvPackNalUnits(ends, 2, out.data(), data.data(), &length, &table)),
              67u);  // the table is full

    // A null pointer gives error 65; a count or length of zero gives 67.
    EXPECT_EQ(ns_util::krv_error_number(ns_avc::krvPackNalUnits(ends, 2, out.data(), nullptr, &length)), 65u);
    EXPECT_EQ(ns_util::krv_error_number(ns_avc::krvPackNalUnits(ends, 0, out.data(), data.data(), &length)), 67u);
    EXPECT_EQ(ns_util::krv_error_number(ns_avc::krvPackNalUnit(nullptr, data.data(), &length, 2)), 65u);
    EXPECT_EQ(ns_util::krv_error_number(ns_avc::krvPackNalUnit(out.data(), data.data(), &length, 0)), 67u);
}

// Against the byte-by-byte rule, on random units dense in small bytes and on long ones where
// they are rare (whole blocks scanned); into a destination of exactly the packed size; and
// unpacked again they are what was packed.
TEST(nal_packing, block_scan_agrees_with_the_byte_rule_and_unpacks) {
    std::mt19937 random(3);
    for (int round = 0; round < 600; ++round) {
        // Odd rounds are up to 401 bytes before the trailing byte, with about one forced zero in
        // forty. Even rounds are short, and half their bytes are zero.
        const bool sparse = round % 2 == 1;
        std::vector<uint8_t> unit(2 + random() % (sparse ? 400 : 90));
        for (auto& b : unit) {
            const uint32_t r = random() % (sparse ? 160 : 8);
            b = r < 4 ? 0 : r < 6 ? static_cast<uint8_t>(random() % 4) : static_cast<uint8_t>(random());
        }
        // A last byte that is not zero, so no unit ends in a zero run.
        unit.push_back(0x80);  // rbsp trailing bits
        std::vector<uint8_t> expect = {0, 0, 0, 1};
        int zeros = 0;
        for (size_t i = 0; i < unit.size(); ++i) {
            // The rule written out plainly as the reference. The first two bytes are not escaped
            // themselves but do count as zeros, so a unit starting 0, 0, 2 gets its 3 before the
            // 2.
            if (i >= 2 && zeros >= 2 && unit[i] <= 3) {
                expect.push_back(3);
                zeros = 0;
            }
            expect.push_back(unit[i]);
            zeros = unit[i] == 0 ? zeros + 1 : 0;
        }
        // No slack at all, so a block copied whole past the end of the data would leave the
        // allocation.
        std::vector<uint8_t> out(expect.size());
        int32_t length = 0;
        const uint32_t end = static_cast<uint32_t>(unit.size() * 8);
        ASSERT_EQ(ns_avc::krvPackNalUnits(&end, 1, out.data(), unit.data(), &length), 0u);
        ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length), expect) << "round " << round;
        if (unit[0] == 0 && unit[1] == 0) continue;  // unescaped: a start code of its own
        std::vector<uint8_t> back(out.size());
        int32_t back_length = 0;
        int32_t consumed = 0;
        ASSERT_EQ(ns_avc::krvExtractNalRbsp(out.data(), back.data(), &back_length, &consumed, length, 0), 0u);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + back_length), unit) << "round " << round;
    }
}

// A buffer of 10 bytes followed by guard bytes: no store of any kind reaches the guard, the
// overflow flag stays set, and the position still counts what the data needed.
TEST(bit_writer, overflow_never_writes_past_the_buffer) {
    // The limit of 10 bytes falls in the middle of the third 32-bit word. After 64 bits, 12 more
    // round up to 80 and just fit, provided the flush does not store a whole word; 20 more round
    // up to 88 and do not. The position counts the refused bits too, which tells a caller how much
    // room was needed.
    const struct {
        const char* name;
        void (*write)(krvCEncBitstream&);
        uint32_t bits;  // the position afterwards
        bool overflow;
    } kCases[] = {
        {"words up to the end fit",
         [](krvCEncBitstream& w) { w.PutBits(32, 1), w.PutBits(32, 2), w.PutBits(16, 3); }, 80, false},
        {"a word past the end",
         [](krvCEncBitstream& w) { w.PutBits(32, 1), w.PutBits(32, 2), w.PutBits(32, 3); }, 96, true},
        {"a partial last word is flushed byte by byte",
         [](krvCEncBitstream& w) { w.PutBits(32, 1), w.PutBits(32, 2), w.PutBits(12, 3), w.FlushBits(); }, 80,
         false},
        {"flushing past the end",
         [](krvCEncBitstream& w) { w.PutBits(32, 1), w.PutBits(32, 2), w.PutBits(20, 3), w.FlushBits(); }, 88,
         true},
        {"bytes",
         [](krvCEncBitstream& w) {
             for (int i = 0; i < 11; ++i)
                 w.PutByte(static_cast<uint8_t>(i));
         },
         88, true},
        {"16-bit words",
         [](krvCEncBitstream& w) {
             for (int i = 0; i < 6; ++i)
                 w.PutWord16(static_cast<uint16_t>(i));
         },
         96, true},
        {"the flag stays after a rewind",
         [](krvCEncBitstream& w) {
             // The third word already crosses the end. Going back to bit 8, where there is room
             // again, does not clear the flag, so a caller may test it once after the last write.
             for (int i = 0; i < 4; ++i)
                 w.PutBits(32, 7);
             w.RewindToBit(8);
         },
         8, true},
    };
    for (const auto& c : kCases) {
        std::vector<uint8_t> buffer(32, 0xEE);
        krvCEncBitstream writer;
        // The writer is told of 10 bytes although 32 are allocated. A stray store lands in the 22
        // bytes behind and is seen there.
        writer.Init(buffer.data(), 10);
        c.write(writer);
        EXPECT_EQ(writer.GetBitPos(), c.bits) << c.name;
        EXPECT_EQ(writer.Overflowed(), c.overflow) << c.name;
        for (size_t i = 10; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << c.name << ": byte " << i;
        writer.Init(buffer.data(), 10);
        EXPECT_FALSE(writer.Overflowed()) << "Init starts over";
    }
}

}  // namespace
