// The redundancy search over a scripted frame parser, and the encoder's usage decision and
// payload finishing over a sequence of packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/silk/silk_lbrr.h"

namespace silk_lbrr_test {

// Answers each start with the next list of frames; frames beyond a list, and starts beyond
// the script, answer a range-decoder error.
class scripted_parser final : public silk_frame_parser_it {
public:
    // The outer list has one entry per start, the inner one the frames that start hands out in
    // order. An empty inner list would make its first frame an error.
    explicit scripted_parser(std::vector<std::vector<silk_frame_scan>> script) : script_(std::move(script)) {}

    // The bytes are copied as well as pointed to, because the search reuses its output buffer.
    // With offset 2 the first level is parsed there and then replaced by the second, so the
    // pointer alone would later show other bytes.
    void start(const uint8_t* bytes, int32_t length) override {
        starts.push_back({bytes, length, std::vector<uint8_t>(bytes, bytes + length)});
        frame_ = 0;
    }
    silk_frame_scan parse_frame() override {
        ++parses;
        // The latest start selects the list. Before any start the subtraction wraps to the largest
        // size_t, which the bounds check below turns into the error answer instead of an
        // out-of-range read.
        const size_t list = starts.size() - 1;
        if (list >= script_.size() || frame_ >= script_[list].size()) return {0, 0, -8};
        return script_[list][frame_++];
    }

    struct start_record {
        const uint8_t* bytes;
        int32_t length;
        std::vector<uint8_t> seen;  // the bytes as they were when the state was set up
    };
    std::vector<start_record> starts;
    int parses = 0;

private:
    std::vector<std::vector<silk_frame_scan>> script_;
    size_t frame_ = 0;
};

// At least one byte is made, so cases with length 0 or -3 still pass a valid pointer and the
// search has to refuse them by length alone. Neighbouring bytes differ by 7 (3, 10, 17, ...) and
// the pattern repeats only after 256 bytes, so a tail taken a few bytes off does not match.
std::vector<uint8_t> make_packet(int32_t length) {
    std::vector<uint8_t> p(length > 0 ? length : 1);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}

struct search_case {
    const char* name;
    int32_t length;
    int32_t offset;
    std::vector<std::vector<silk_frame_scan>> script;
    int16_t expect_count;  // the result is always the packet's last expect_count bytes
    // Shows how far the search went: 0 when length or offset is refused before parsing, 1 when
    // only the main payload was scanned, 2 when the first level was parsed as well.
    size_t expect_starts;
};

// Packets of 40 bytes: 20 of main payload, 12 or 20 of redundancy; the second level is the
// last 8 bytes when there is one.
const search_case kSearchCases[] = {
    {"last terminator 0, offset 1", 40, 1, {{{0, 0, 0}}}, 0, 1},
    {"last terminator 0, offset 2", 40, 2, {{{0, 0, 0}}}, 0, 1},
    {"first level only, offset 1", 32, 1, {{{2, 12, 0}}, {{0, 0, 0}}}, 12, 1},
    {"first level only, offset 2", 32, 2, {{{2, 12, 0}}, {{0, 0, 0}}}, 0, 2},
    {"both levels, offset 1 gives both", 40, 1, {{{2, 20, 0}}, {{0, 8, 0}}}, 20, 1},
    {"both levels, offset 2 gives the second", 40, 2, {{{2, 20, 0}}, {{0, 8, 0}}}, 8, 2},
    {"two-frame first level, offset 2 gives it whole", 40, 2, {{{2, 20, 0}}, {{1, 14, 0}}}, 20, 2},
    {"two-frame main payload", 40, 1, {{{1, 30, 0}, {2, 20, 0}}}, 20, 1},
    {"five-frame main payload", 40, 1, {{{1, 36, 0}, {1, 32, 0}, {1, 28, 0}, {1, 24, 0}, {2, 20, 0}}}, 20, 1},
    {"a sixth frame is corrupt",
     40,
     1,
     {{{1, 36, 0}, {1, 32, 0}, {1, 28, 0}, {1, 24, 0}, {1, 22, 0}, {2, 20, 0}}},
     0,
     1},
    {"terminator 3, offset 1", 40, 1, {{{3, 20, 0}}, {{0, 8, 0}}}, 20, 1},
    {"terminator 3, offset 2", 40, 2, {{{3, 20, 0}}, {{0, 8, 0}}}, 8, 2},
    {"offset 0", 40, 0, {{{2, 20, 0}}, {{0, 8, 0}}}, 0, 0},
    {"offset 3", 40, 3, {{{2, 20, 0}}, {{0, 8, 0}}}, 0, 0},
    {"1025-byte packet", 1025, 1, {{{2, 20, 0}}}, 0, 0},
    {"1024-byte packet", 1024, 2, {{{2, 20, 0}}, {{0, 8, 0}}}, 8, 2},
    {"empty packet", 0, 1, {{{2, 0, 0}}}, 0, 0},
    {"negative length", -3, 1, {{{2, 0, 0}}}, 0, 0},
    {"range error in the first frame", 40, 1, {{{2, 20, -8}}}, 0, 1},
    {"range error in a later frame", 40, 1, {{{1, 30, 0}, {2, 20, -2}}}, 0, 1},
    {"range error in the first level", 40, 2, {{{2, 20, 0}}, {{0, 8, -8}}}, 0, 2},
    {"more frames announced, no bytes left", 40, 1, {{{1, 0, 0}}}, 0, 1},
    {"terminator 2, negative bytes left", 40, 1, {{{2, -1, 0}}}, 0, 1},
    {"terminator 2, empty region, offset 2", 40, 2, {{{2, 0, 0}}}, 0, 1},
    {"unknown terminator", 40, 1, {{{4, 20, 0}}}, 0, 1},
    {"more bytes left than the packet has", 40, 1, {{{2, 41, 0}}}, 0, 1},
    {"whole packet left", 40, 1, {{{2, 40, 0}}}, 40, 1},
    {"first level leaves more than it has", 40, 2, {{{2, 20, 0}}, {{0, 21, 0}}}, 0, 2},
    {"first level leaves nothing", 40, 2, {{{2, 20, 0}}, {{0, 0, 0}}}, 0, 2},
};

// Take 40 bytes at offset 2 with the script {2, 20, 0} then {0, 8, 0}. The main payload leaves 20
// bytes, which are copied to out and parsed there; that parse leaves 8, so the result is the
// packet's last 8 bytes. At offset 1 the same packet gives all 20 after a single start.
TEST(silk_lbrr_search, finds_the_copies_a_packet_carries) {
    for (const search_case& c : kSearchCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> packet = make_packet(c.length);
        std::vector<uint8_t> out(kSilkMaxPayloadBytes, 0xee);
        scripted_parser parser(c.script);
        int16_t count = -1;
        silk_search_for_lbrr(parser, packet.data(), c.length, c.offset, out.data(), &count);

        EXPECT_EQ(count, c.expect_count);
        // These two are assertions because count becomes an iterator offset just below; a negative
        // or oversized value would read outside both vectors.
        ASSERT_GE(count, 0);
        ASSERT_LE(count, std::max(c.length, 0));
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + count),
                  std::vector<uint8_t>(packet.end() - count, packet.end()));
        ASSERT_EQ(parser.starts.size(), c.expect_starts);
        if (!parser.starts.empty()) {
            EXPECT_EQ(parser.starts[0].bytes, packet.data());
            EXPECT_EQ(parser.starts[0].length, c.length);
        }
        if (parser.starts.size() == 2) {
            // The first level is parsed on a fresh state over the copied region alone.
            const int32_t region = c.script[0].back().nBytesLeft;
            EXPECT_EQ(parser.starts[1].bytes, out.data());
            EXPECT_EQ(parser.starts[1].length, region);
            // Compares the copy taken at start time, since out may hold only the second level by
            // now.
            EXPECT_EQ(parser.starts[1].seen, std::vector<uint8_t>(packet.end() - region, packet.end()));
        }
    }
}

// ---------------------------------------------------------------------------------------

silk_lbrr_usage_inputs at_loss(int32_t loss, float activity = 0.9f) {
    // 20000 bit/s at 16 kHz is above the 15000 limit and the default activity is above 0.5, so the
    // loss alone sets the usage unless a case lowers the activity.
    return silk_lbrr_usage_inputs{1, loss, 20000, 16, activity};
}
// Loss, rate and activity would otherwise earn usage 2, so only the leading 0 switches redundancy
// off.
const silk_lbrr_usage_inputs kFecOff{0, 10, 20000, 16, 0.9f};

struct usage_case {
    const char* name;
    silk_lbrr_usage_inputs in;
    int32_t expect_usage;
    bool expect_enabled;
};

// The limits are tried from both sides. Loss of 2 to 5 % gives usage 1 and 6 % gives 2; activity
// has to exceed 0.5, while a bit rate equal to the limit for its sampling rate is already enough.
const usage_case kUsageCases[] = {
    {"FEC off", {0, 10, 40000, 16, 1.0f}, 0, false},
    {"1 % loss", {1, 1, 40000, 16, 1.0f}, 0, false},
    {"2 % loss", {1, 2, 40000, 16, 1.0f}, 1, true},
    {"5 % loss", {1, 5, 40000, 16, 1.0f}, 1, true},
    {"6 % loss", {1, 6, 40000, 16, 1.0f}, 2, true},
    {"activity exactly 0.5", {1, 6, 40000, 16, 0.5f}, 0, true},
    {"activity just above 0.5", {1, 6, 40000, 16, 0.5001f}, 2, true},
    {"8 kHz at 9000 bit/s", {1, 3, 9000, 8, 1.0f}, 1, true},
    {"8 kHz below 9000 bit/s", {1, 3, 8999, 8, 1.0f}, 0, false},
    {"12 kHz at 12000 bit/s", {1, 3, 12000, 12, 1.0f}, 1, true},
    {"12 kHz below 12000 bit/s", {1, 3, 11999, 12, 1.0f}, 0, false},
    {"16 kHz at 15000 bit/s", {1, 3, 15000, 16, 1.0f}, 1, true},
    {"16 kHz below 15000 bit/s", {1, 3, 14999, 16, 1.0f}, 0, false},
    {"24 kHz at 18000 bit/s", {1, 3, 18000, 24, 1.0f}, 1, true},
    {"24 kHz below 18000 bit/s", {1, 3, 17999, 24, 1.0f}, 0, false},
};

TEST(silk_lbrr_usage, follows_loss_activity_and_bit_rate) {
    for (const usage_case& c : kUsageCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(silk_lbrr_enabled(c.in), c.expect_enabled);
        EXPECT_EQ(silk_lbrr_usage(c.in), c.expect_usage);
    }
}

// Stands in for the range coder: appends the terminator as one byte, so the output shows
// both the terminator and that the finished length is the one used.
class terminator_recorder final : public silk_terminator_writer_it {
public:
    // The payload needs room for one more byte past *length, which the caller provides by sizing
    // its buffer for the terminator.
    void write_terminator(int32_t terminator, uint8_t* payload, int32_t* length) override {
        written = terminator;
        payload[(*length)++] = static_cast<uint8_t>(terminator);
    }
    // Stays -1 if the store fails before it writes a terminator, which the oversized copy case
    // expects.
    int32_t written = -1;
};

struct packet_in {
    int32_t main_length;  // finished, terminator byte included
    int32_t copy_length;
    silk_lbrr_usage_inputs usage;
    int32_t capacity;
};
// With the defaults a packet and two copies take 30 + 10 + 10 = 50 bytes, far from any size limit,
// so only the usages decide what is carried.
packet_in pkt(silk_lbrr_usage_inputs usage, int32_t main_length = 30, int32_t copy_length = 10,
              int32_t capacity = kSilkMaxPayloadBytes) {
    return packet_in{main_length, copy_length, usage, capacity};
}

struct packet_out {
    int32_t rc;
    int32_t terminator;
    // May be empty although the terminator is 2: redundancy was due, but no copy could be
    // appended.
    std::vector<int> carries;  // earlier packets whose copies follow the main payload, in order
};

struct finalise_case {
    const char* name;
    std::vector<packet_in> packets;
    std::vector<packet_out> expect;
};

// Each packet has its own fill value, and copies start at 0x80, away from the main payloads. The
// output bytes therefore tell which packet a copy came from and in what order.
uint8_t main_fill(size_t packet) {
    return static_cast<uint8_t>(0x01 + packet);
}
uint8_t copy_fill(size_t packet) {
    return static_cast<uint8_t>(0x80 + packet);
}

// What a packet carries depends on the usages stored with earlier packets, not on its own. Usage 1
// on the previous packet or usage 2 on the one before it makes redundancy due. After usages 1, 1,
// 2, 2, 2 the fourth packet gets nothing: its predecessor has 2 and the one before has 1. Sizes
// count too: 55 + 100 + 100 = 255 bytes carries both copies, while 56 makes 256 and drops the
// older. The older copy is never sent without the newer, even where it alone would fit.
const finalise_case kFinaliseCases[] = {
    {"1 % loss: no redundancy",
     {pkt(at_loss(1)), pkt(at_loss(1)), pkt(at_loss(1))},
     {{0, 0, {}}, {0, 0, {}}, {0, 0, {}}}},
    {"2 % loss: the predecessor's copy",
     {pkt(at_loss(2)), pkt(at_loss(2)), pkt(at_loss(2))},
     {{0, 0, {}}, {0, 2, {0}}, {0, 2, {1}}}},
    {"5 % loss: the predecessor's copy",
     {pkt(at_loss(5)), pkt(at_loss(5)), pkt(at_loss(5)), pkt(at_loss(5))},
     {{0, 0, {}}, {0, 2, {0}}, {0, 2, {1}}, {0, 2, {2}}}},
    {"6 % loss: the two before, previous first",
     {pkt(at_loss(6)), pkt(at_loss(6)), pkt(at_loss(6)), pkt(at_loss(6))},
     {{0, 0, {}}, {0, 0, {}}, {0, 2, {1, 0}}, {0, 2, {2, 1}}}},
    {"activity exactly 0.5: usage 0",
     {pkt(at_loss(3, 0.5f)), pkt(at_loss(3)), pkt(at_loss(3))},
     {{0, 0, {}}, {0, 0, {}}, {0, 2, {1}}}},
    {"a usage-0 copy still rides as the first level",
     {pkt(at_loss(6)), pkt(at_loss(6, 0.5f)), pkt(at_loss(6))},
     {{0, 0, {}}, {0, 0, {}}, {0, 2, {1, 0}}}},
    {"first usage 2 after usage 1",
     {pkt(at_loss(3)), pkt(at_loss(3)), pkt(at_loss(6)), pkt(at_loss(6)), pkt(at_loss(6))},
     {{0, 0, {}}, {0, 2, {0}}, {0, 2, {1}}, {0, 0, {}}, {0, 2, {3, 2}}}},
    {"250-byte main payload, 10-byte copy due",
     {pkt(at_loss(3)), pkt(at_loss(3), 250)},
     {{0, 0, {}}, {0, 2, {}}}},
    {"245-byte main payload, 10-byte copy due",
     {pkt(at_loss(3)), pkt(at_loss(3), 245)},
     {{0, 0, {}}, {0, 2, {0}}}},
    {"older copy within 256 bytes",
     {pkt(at_loss(6), 30, 100), pkt(at_loss(6), 30, 100), pkt(at_loss(6), 55)},
     {{0, 0, {}}, {0, 0, {}}, {0, 2, {1, 0}}}},
    {"older copy past 256 bytes",
     {pkt(at_loss(6), 30, 100), pkt(at_loss(6), 30, 100), pkt(at_loss(6), 56)},
     {{0, 0, {}}, {0, 0, {}}, {0, 2, {1}}}},
    {"older copy past the capacity",
     {pkt(at_loss(6), 30, 100), pkt(at_loss(6), 30, 100), pkt(at_loss(6), 30, 10, 229)},
     {{0, 0, {}}, {0, 0, {}}, {0, 2, {1}}}},
    {"older copy filling the capacity",
     {pkt(at_loss(6), 30, 100), pkt(at_loss(6), 30, 100), pkt(at_loss(6), 30, 10, 230)},
     {{0, 0, {}}, {0, 0, {}}, {0, 2, {1, 0}}}},
    {"no older copy without the newer",
     {pkt(at_loss(6), 30, 10), pkt(at_loss(6), 30, 100), pkt(at_loss(6), 100, 10, 150)},
     {{0, 0, {}}, {0, 0, {}}, {0, 2, {}}}},
    {"newer packet without redundancy: terminator 2, empty region",
     {pkt(at_loss(6)), pkt(at_loss(6)), pkt(kFecOff), pkt(at_loss(6))},
     {{0, 0, {}}, {0, 0, {}}, {0, 2, {1, 0}}, {0, 2, {}}}},
    {"capacity below the main payload",
     {pkt(at_loss(3)), pkt(at_loss(3), 30, 10, 29), pkt(at_loss(3))},
     {{0, 0, {}}, {kSilkEncPayloadBufTooShort, 2, {}}, {0, 2, {0}}}},
    {"copy larger than a slot",
     {pkt(at_loss(3)), pkt(at_loss(3), 30, kSilkMaxPayloadBytes + 1), pkt(at_loss(3))},
     {{0, 0, {}}, {kSilkEncInternalError, -1, {}}, {0, 2, {0}}}},
};

// The size comparison comes first, so std::equal runs only over a length both slots share. Bytes
// past nBytes are left over and do not count.
bool same_slot(const silk_lbrr_slot& a, const silk_lbrr_slot& b) {
    return a.nBytes == b.nBytes && a.usage == b.usage && a.appendable == b.appendable &&
           std::equal(a.payload, a.payload + a.nBytes, b.payload);
}

TEST(silk_lbrr_store, finishes_packets_with_the_copies_due) {
    for (const finalise_case& c : kFinaliseCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.packets.size(), c.expect.size());
        // One store serves the whole sequence, as each packet's result depends on the copies the
        // packets before it left there.
        silk_lbrr_store store;
        for (size_t k = 0; k < c.packets.size(); ++k) {
            SCOPED_TRACE("packet " + std::to_string(k));
            const packet_in& in = c.packets[k];
            std::vector<uint8_t> main(in.main_length, main_fill(k));
            int32_t main_length = in.main_length - 1;  // the recorder adds the terminator byte
            const std::vector<uint8_t> copy(in.copy_length, copy_fill(k));
            // Sized to exactly the stated capacity, so a write beyond it would leave the vector.
            std::vector<uint8_t> out(in.capacity);
            // Carries the capacity in and the number of bytes written out.
            int32_t count = in.capacity;
            terminator_recorder writer;
            // Copies by value, taken before the call, so that a failed call can be checked to have
            // left both slots as they were.
            const silk_lbrr_slot newer = store.newer(), older = store.older();

            const int32_t rc = store.finalise(main.data(), &main_length, copy.data(), in.copy_length,
                                              in.usage, &writer, out.data(), &count);

            const packet_out& want = c.expect[k];
            EXPECT_EQ(rc, want.rc);
            // Checked on failure too, as it shows where the call stopped: a short output buffer is
            // reported after terminator 2 was written, an oversized copy before any.
            EXPECT_EQ(writer.written, want.terminator);
            if (rc != kSilkNoError) {
                EXPECT_EQ(count, 0);
                EXPECT_TRUE(same_slot(store.newer(), newer));
                EXPECT_TRUE(same_slot(store.older(), older));
                // The failed packet leaves no copy behind, so the next one still sees the earlier
                // slots. In both failure cases packet 2 carries the copy of packet 0.
                continue;
            }
            // Rebuilds the output independently of the store: the main payload without its last
            // byte, then the terminator, then the copies, newest first. With 30 bytes and carries
            // {1, 0} that is 29 + 1 + 10 + 10 = 50.
            std::vector<uint8_t> expected(in.main_length - 1, main_fill(k));
            expected.push_back(static_cast<uint8_t>(want.terminator));
            for (int earlier : want.carries) {
                expected.insert(expected.end(), c.packets[earlier].copy_length, copy_fill(earlier));
            }
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + count), expected);
        }
    }
}

}  // namespace
