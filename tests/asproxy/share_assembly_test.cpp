// Frame and cursor message assembly: placement, flushing, late packets and restarts, the
// checks on fragments, and the limits on what one frame or message may hold.
#include "asproxy/share_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "share_packets.h"

namespace share_assembly_test {

using namespace Corvane;
using namespace share_test;

// Builds a NAL unit with the given header byte and a body that depends on position and header, so
// swapped or mixed fragments show up in a comparison. The size must be at least 1.
bytes nal(uint8_t header, size_t size) {
    bytes n(size);
    n[0] = header;
    for (size_t i = 1; i < size; ++i)
        n[i] = static_cast<uint8_t>(i * 31 + header);
    return n;
}

// The packets of one NAL unit: whole, or FU-A fragments of `piece` data bytes each.
std::vector<bytes> frame_packets(const bytes& unit, uint16_t first_sequence, uint32_t timestamp, uint16_t frame_id,
                                 size_t piece = 0) {
    std::vector<bytes> out;
    media m;
    m.timestamp = timestamp;
    // Both ids are set together, so that a test which changes the frame id does not also create a
    // mismatch between the two.
    m.frame_id = m.reference_id = frame_id;
    if (piece == 0) {
        m.sequence = first_sequence;
        m.payload = unit;
        out.push_back(media_packet(m));
        return out;
    }
    // Starts at 1 because the NAL header byte is not sent as data; its bits are spread over the
    // two bytes in front of each fragment. A 1500-byte unit in pieces of 600 gives fragments of
    // 600, 600 and 299 bytes.
    for (size_t at = 1, i = 0; at < unit.size(); at += piece, ++i) {
        const size_t n = std::min(piece, unit.size() - at);
        m.sequence = static_cast<uint16_t>(first_sequence + i);
        m.frame_start = at == 1;
        m.frame_end = at + n == unit.size();
        // The first byte keeps the top three bits of the NAL header and carries type 28, the
        // second holds the start and end bits and the real type. For header 0x65 that is 0x7c,
        // then 0x85 in the first fragment, 0x05 in the middle and 0x45 in the last.
        m.payload = {static_cast<uint8_t>((unit[0] & 0xe0) | 28),
                     static_cast<uint8_t>((m.frame_start ? 0x80 : 0) | (m.frame_end ? 0x40 : 0) | (unit[0] & 0x1f))};
        m.payload.insert(m.payload.end(), unit.begin() + static_cast<ptrdiff_t>(at),
                         unit.begin() + static_cast<ptrdiff_t>(at + n));
        out.push_back(media_packet(m));
    }
    return out;
}

// What one frame looked like when it was taken. The payload bytes are a copy; the pointers inside
// info belong to a buffer already released by then, so tests read just its plain values.
struct taken {
    uint32_t timestamp;
    bool has_payload;
    bytes payload;
    ShareFrameInfo info;
};

class assembly : public ::testing::Test {
protected:
    void admit(ShareFrameAssembler& a, const bytes& packet) {
        CSimpleBuffer* b = buffer_of(pool, packet);
        a.AdmitPacket(b);
        b->Release();
    }
    // Takes the finished frames and checks for each that the has_payload flag, the payload pointer
    // and the data and length fields agree. A frame without payload must show a null pointer and
    // length 0.
    std::vector<taken> take(ShareFrameAssembler& a) {
        std::vector<ShareFrameInfo> infos;
        a.TakeFrames(&pool, &infos);
        std::vector<taken> out;
        for (auto& i : infos) {
            EXPECT_EQ(i.has_payload != 0, i.payload != nullptr);
            // The record the decoder reads: its bytes are the payload's.
            EXPECT_EQ(i.data, i.payload ? i.payload->GetData() : nullptr);
            EXPECT_EQ(i.length, i.payload ? i.payload->GetLength() : 0u);
            out.push_back({i.timestamp, i.payload != nullptr, i.payload ? bytes_of(i.payload) : bytes{}, i});
            // A frame comes out with a reference that its taker has to release. Without this the
            // in-use counts checked in later tests would not return to 0.
            if (i.payload) i.payload->Release();
        }
        return out;
    }
    // Admits each packet and takes frames out after each, as the channel does.
    std::vector<taken> run(ShareFrameAssembler& a, const std::vector<bytes>& packets) {
        std::vector<taken> all;
        for (const auto& p : packets) {
            admit(a, p);
            for (auto& t : take(a))
                all.push_back(std::move(t));
        }
        return all;
    }

    // Lives in the fixture, while the assemblers are locals of the test bodies and so are gone
    // before it is destroyed.
    CSimpleBufferPoolMostSharing pool{"assembly test", 0};
};

TEST_F(assembly, fragments_come_out_in_sequence_order_whatever_their_arrival) {
    const bytes unit = nal(0x65, 2500);
    struct row {
        const char* name;
        uint16_t first;
        std::vector<int> order;  // indexes into the fragments; repeats are duplicates
    };
    // The second row completes with its very last packet, so neither duplicates nor the early end
    // mark may release the frame sooner. The third runs over 65534, 65535, 0, 1, where sorting by
    // plain number would put the last two fragments first.
    for (const row& r : {row{"in order", 10, {0, 1, 2}},
                         row{"reversed with duplicates", 10, {2, 2, 1, 2, 0}},
                         row{"across the wrap", 65534, {3, 0, 2, 1}}}) {
        SCOPED_TRACE(r.name);
        ShareFrameAssembler a;
        // A 2500-byte unit has 2499 data bytes: three fragments at 1000 each, but four at 700,
        // which the row across the wrap needs for two on either side.
        const auto packets = frame_packets(unit, r.first, 3000, 7, r.first == 65534 ? 700 : 1000);
        std::vector<bytes> sent;
        for (int i : r.order)
            sent.push_back(packets[static_cast<size_t>(i)]);
        const auto out = run(a, sent);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].payload, unit);
        EXPECT_EQ(out[0].info.frameId, 7);
        EXPECT_EQ(out[0].info.source_width, 1280);
        EXPECT_EQ(out[0].info.source_height, 720);
        EXPECT_EQ(out[0].info.type, 1);
        EXPECT_EQ(a.FrameCount(), 0u);
    }
}

// The element-4 assembler keeps one incomplete frame before flushing, the element-3 one two.
TEST_F(assembly, flushes_the_oldest_beyond_the_frames_kept_and_all_once_the_newest_completes) {
    struct row {
        const char* name;
        const ShareFramePolicy& policy;
        size_t kept;
    };
    for (const row& r : {row{"element 3", kFrameInfoPolicy, 2}, row{"element 4", kFrameInfoExPolicy, 1}}) {
        SCOPED_TRACE(r.name);
        ShareFrameAssembler a(r.policy);
        std::vector<std::vector<bytes>> frames;
        // One frame more than the policy keeps, with timestamps 3000, 6000 and so on and sequence
        // ranges 100 apart, so that no packet can belong to two frames.
        for (uint16_t f = 0; f <= r.kept; ++f)
            frames.push_back(frame_packets(nal(0x41, 900), uint16_t(100 * f), 3000 * (f + 1u), f, 400));
        std::vector<taken> out;
        // The first fragment of the last frame pushes the number of open frames over the limit.
        // The oldest, at 3000, is then given up and goes out without payload, so that the receiver
        // learns of the loss.
        for (const auto& packets : frames)
            for (auto& t : run(a, {packets[0]}))  // only the first fragment of each
                out.push_back(std::move(t));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].timestamp, 3000u);
        EXPECT_FALSE(out[0].has_payload);
        EXPECT_EQ(a.FrameCount(), r.kept);

        // Completing the newest frame ends the wait for the older ones. They come out ahead of it
        // and without payload: with element 3 that is frame 1, then frame 2 complete; with element
        // 4 frame 1 comes alone.
        out = run(a, {frames.back()[1], frames.back()[2]});
        ASSERT_EQ(out.size(), r.kept);
        for (size_t i = 0; i + 1 < out.size(); ++i)
            EXPECT_FALSE(out[i].has_payload);
        EXPECT_TRUE(out.back().has_payload);
        EXPECT_EQ(out.back().info.frameId, r.kept);
        // This value is filled under the element-4 policy and stays 0 under the element-3 one,
        // which shows that each assembler read its own element.
        EXPECT_EQ(out.back().info.value3, r.kept == 1 ? 0x4444 : 0);
        EXPECT_EQ(a.FrameCount(), 0u);
    }
}

TEST_F(assembly, late_packets_are_ignored_and_a_jump_back_of_ten_seconds_restarts) {
    struct row {
        uint32_t back;
        bool out;
    };
    // Timestamps run at 90000 per second, so 900000 is ten seconds. One tick less still counts as
    // late, and so does the same timestamp again once its frame has gone out.
    for (const row r : {row{0, false}, row{1, false}, row{899999, false}, row{900000, true}}) {
        SCOPED_TRACE(r.back);
        ShareFrameAssembler a;
        // Larger than the greatest step back, so the subtraction below does not wrap below zero.
        const uint32_t t = 2000000;
        ASSERT_EQ(run(a, frame_packets(nal(0x41, 50), 1, t, 1)).size(), 1u);
        EXPECT_EQ(a.LastTimestamp(), t);
        const auto out = run(a, frame_packets(nal(0x41, 60), 2, t - r.back, 2));
        EXPECT_EQ(out.size(), r.out ? 1u : 0u);
        if (r.out) {
            // After a restart the reference moves back with the stream; otherwise the following
            // frames of the restarted sender would be taken as late.
            EXPECT_EQ(a.LastTimestamp(), t - r.back);
        }
    }
}

TEST_F(assembly, fragment_faults_give_a_frame_without_payload_or_none) {
    const bytes unit = nal(0x41, 1500);
    auto packets = frame_packets(unit, 1, 100, 3, 600);  // three fragments
    ASSERT_EQ(packets.size(), 3u);

    // Without the start bit in the first fragment's header (the frame still starts there).
    {
        ShareFrameAssembler a;
        auto p = packets;
        // The last 600 bytes are fragment data, so the byte before them is the FU header. Clearing
        // its top bit removes the start mark there, while the frame-start mark in the packet's own
        // element stays.
        p[0][p[0].size() - 600 - 1] &= 0x7f;
        const auto out = run(a, p);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FALSE(out[0].has_payload);
        // The frame keeps its id although its content was rejected, so the loss can be tied to a
        // frame.
        EXPECT_EQ(out[0].info.frameId, 3);
    }
    // Fragments of two frame ids: dropped.
    {
        ShareFrameAssembler a;
        auto p = packets;
        // Same sequence number and timestamp, but frame id 4 in place of 3. Nothing comes out and
        // nothing stays behind, unlike the other faults here, which still report a frame.
        p[1] = frame_packets(unit, 1, 100, 4, 600)[1];
        EXPECT_TRUE(run(a, p).empty());
        EXPECT_EQ(a.FrameCount(), 0u);
    }
    // A middle packet that is not a fragment, with one payload byte: the sizes would not add
    // up, so the frame goes out without payload.
    {
        ShareFrameAssembler a;
        media m;
        m.sequence = 2;
        m.timestamp = 100;
        m.frame_id = m.reference_id = 3;
        // Both marks are cleared so that the packet fits as number 2 between the first and last
        // fragments, and the frame counts as complete before its content is examined.
        m.frame_start = m.frame_end = false;
        m.payload = {0x41};
        const auto out = run(a, {packets[0], media_packet(m), packets[2]});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FALSE(out[0].has_payload);
    }
    // A fragment of another NAL type in the middle.
    {
        ShareFrameAssembler a;
        auto p = packets;
        p[1][p[1].size() - 601] = 0x05;  // its FU header: type 5 instead of 1
        const auto out = run(a, p);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FALSE(out[0].has_payload);
    }
}

TEST_F(assembly, aggregates_are_ignored_and_a_single_packet_passes_unchanged) {
    ShareFrameAssembler a;
    // The low five bits of 0x18 are 24, a packet that bundles several NAL units. It must not open
    // a frame.
    EXPECT_TRUE(run(a, frame_packets(nal(0x18, 40), 1, 10, 1)).empty());  // STAP-A
    EXPECT_EQ(a.FrameCount(), 0u);
    media other;
    other.stream_id = 1;
    other.payload = nal(0x65, 40);
    EXPECT_TRUE(run(a, {media_packet(other)}).empty());  // another stream
    const bytes idr = nal(0x65, 40);
    // The same assembler then takes an ordinary packet, which shows that the two ignored ones left
    // it in working order.
    const auto out = run(a, frame_packets(idr, 2, 20, 2));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, idr);
}

TEST_F(assembly, a_frame_holds_at_most_4096_packets) {
    // Both marks known, 5001 packets apart: out at once, without payload.
    {
        ShareFrameAssembler a;
        media first, last;
        first.frame_end = false;
        first.payload = {0x7c, 0x85, 1};
        last = first;
        last.sequence = 5000;
        last.frame_start = false;
        last.frame_end = true;
        last.payload = {0x7c, 0x45, 2};
        // The marks alone give the span, numbers 0 to 5000, which is over the limit. The frame is
        // given up at once instead of waiting for 4999 packets in between.
        const auto out = run(a, {media_packet(first), media_packet(last)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FALSE(out[0].has_payload);
    }
    // The end never comes: the 4097th packet ends the collection.
    {
        ShareFrameAssembler a;
        std::vector<bytes> packets;
        // 4097 packets without an end mark. Up to the 4096th nothing may come out; the one after
        // it forces the frame out.
        for (uint16_t i = 0; i <= 4096; ++i) {
            media m;
            m.sequence = i;
            m.frame_start = i == 0;
            m.frame_end = false;
            m.payload = {0x7c, static_cast<uint8_t>(i == 0 ? 0x85 : 0x05), 9};
            packets.push_back(media_packet(m));
        }
        const auto out = run(a, packets);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FALSE(out[0].has_payload);
        // The packets collected so far have gone back to the pool although the assembler itself
        // still exists, so giving up a frame also frees its memory.
        EXPECT_EQ(pool.GetInUseCount(), 0);
    }
}

class cursor_assembly : public ::testing::Test {
protected:
    // Feeds one packet and returns the messages it released as pairs of time and body. A message
    // given up has an empty body here, so callers that must tell it from a truly empty one pass
    // the vector for the flags.
    std::vector<std::pair<uint32_t, bytes>> admit(const bytes& packet, std::vector<bool>* assembled = nullptr) {
        CSimpleBuffer* b = buffer_of(pool, packet);
        a.AdmitPacket(b);
        b->Release();
        std::vector<CursorMessageInfo> infos;
        a.TakeMessages(&pool, &infos);
        std::vector<std::pair<uint32_t, bytes>> out;
        for (auto& i : infos) {
            EXPECT_EQ(i.assembled, i.body != nullptr);
            if (assembled) assembled->push_back(i.assembled);
            out.emplace_back(i.time, i.body ? bytes_of(i.body) : bytes{});
            if (i.body) i.body->Release();
        }
        return out;
    }

    CSimpleBufferPoolMostSharing pool{"cursor test", 0};
    CursorMessageAssembler a;
};

TEST_F(cursor_assembly, pieces_arriving_out_of_order_come_out_once_complete_in_index_order) {
    // The arguments are index, time, first mark, last mark and data. The last piece comes first,
    // then the first, so both ends are known while index 8 is still open.
    EXPECT_TRUE(admit(cursor_packet(9, 500, false, true, {9, 9})).empty());
    EXPECT_TRUE(admit(cursor_packet(7, 500, true, false, {7})).empty());
    EXPECT_TRUE(admit(bytes(8, 0)).empty());  // header only: ignored
    const auto out = admit(cursor_packet(8, 500, false, false, {8, 8, 8}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, 500u);
    EXPECT_EQ(out[0].second, (bytes{7, 8, 8, 8, 9, 9}));
    // The time 500 has been handed out, so a repeated piece must not start a second message under
    // it.
    EXPECT_TRUE(admit(cursor_packet(8, 500, false, false, {8})).empty());  // already handed out
}

TEST_F(cursor_assembly, old_messages_are_ignored_and_ten_seconds_back_restarts) {
    struct row {
        uint32_t back;
        bool out;
    };
    // These times count milliseconds: 10000 back is ten seconds and is read as a restart of the
    // sender, 9999 is still an old message.
    for (const row r : {row{5000, false}, row{9999, false}, row{10000, true}}) {
        SCOPED_TRACE(r.back);
        a.Reset();
        ASSERT_EQ(admit(cursor_packet(1, 60000, true, true, {1})).size(), 1u);
        EXPECT_EQ(admit(cursor_packet(1, 60000 - r.back, true, true, {2})).size(), r.out ? 1u : 0u);
    }
}

// Past 1 MiB of body, or past 4096 packets of any size, the message goes out without body.
TEST_F(cursor_assembly, a_message_of_more_than_a_mebibyte_or_4096_packets_goes_out_without_body) {
    for (const size_t piece : {size_t{2040}, size_t{1}}) {
        SCOPED_TRACE(piece);
        a.Reset();
        std::vector<std::pair<uint32_t, bytes>> out;
        std::vector<bool> assembled;
        uint16_t i = 0;
        // The loop stops at the packet that releases the message, and the increment after it makes
        // i the number of packets sent. The bound of 5000 ends the loop should nothing come out.
        for (; out.empty() && i < 5000; ++i)
            out = admit(cursor_packet(i, 77, i == 0, false, bytes(piece, 0x33)), &assembled);
        ASSERT_EQ(out.size(), 1u);
        // 514 pieces make 1048560 bytes, 16 short of 1048576, so the 515th goes over the size
        // limit. With one byte each the packet count is reached first, at the 4097th.
        EXPECT_EQ(i, piece == 1 ? 4097 : 515);  // 514 x 2040 bytes fit in 1 MiB
        EXPECT_EQ(out[0].first, 77u);
        EXPECT_FALSE(assembled[0]);
        EXPECT_EQ(pool.GetInUseCount(), 0);
    }
}

}  // namespace
