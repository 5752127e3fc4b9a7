/*
 * These tests fix the byte layout that the RTP and RTCP helpers read and write, and the NTP time
 * conversions. Packets come either from raw_packet, which writes bytes without the builders and so
 * can also make malformed ones, or from the builders themselves, whose output goes back through
 * the checks and readers. A check comes before the readers wherever the length is in doubt, since
 * most readers take only a pointer. Builders share one pattern: a null buffer asks for the size, a
 * real one must hold the whole packet.
 */
#include "asproxy/common/rtp_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/hex.h"

namespace rtp_helpers_test {

using miravon::test::hex;

// The second byte 0xe0 has the marker in its top bit, so the payload type is 0xe0 & 0x7f = 0x60.
TEST(rtp_header, fields_read_big_endian_without_the_marker_bit) {
    const uint8_t packet[12] = {0x80, 0xe0, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1};
    EXPECT_EQ(rtp_get_payload_type(packet), 0x60);
    EXPECT_EQ(rtp_get_sequence(packet), 0x1234);
    EXPECT_EQ(rtp_get_timestamp(packet), 0xdeadbeefu);
}

// A packet written byte by byte: CC CSRCs, with X an extension block of L words, a payload
// of 8 bytes, and with P `padding` bytes whose last says `pad_count`.
std::vector<uint8_t> raw_packet(uint8_t cc, int ext_words, int padding, uint8_t pad_count) {
    // For padding and ext_words, -1 leaves the flag clear while 0 still sets it, which is how an
    // empty extension is made. Two CSRCs and a one-word extension give 0x80 | 0x10 | 2 = 0x92. The
    // rest is fixed: payload type 99 without marker, sequence 1, timestamp 2, SSRC 3.
    std::vector<uint8_t> p = {
        static_cast<uint8_t>(0x80 | (padding >= 0 ? 0x20 : 0) | (ext_words >= 0 ? 0x10 : 0) | cc),
        0x63,
        0,
        1,
        0,
        0,
        0,
        2,
        0,
        0,
        0,
        3};
    // Each CSRC equals its index, so the last one reads back as cc - 1.
    for (int i = 0; i < cc; ++i)
        p.insert(p.end(), {0, 0, 0, static_cast<uint8_t>(i)});
    if (ext_words >= 0) {
        // The length word counts 32-bit words after this 4-byte block header, so 3 words take 16
        // bytes in all.
        p.insert(p.end(), {0xbe, 0xde, 0, static_cast<uint8_t>(ext_words)});
        p.insert(p.end(), 4u * ext_words, 0xee);
    }
    for (uint8_t i = 0; i < 8; ++i)
        p.push_back(0xa0 + i);
    if (padding > 0) {
        // The count byte is itself part of the padding, hence padding - 1 zeros before it.
        // pad_count is separate from padding so that a case can make the two disagree.
        p.insert(p.end(), padding - 1, 0);
        p.push_back(pad_count);
    }
    return p;
}

TEST(rtp_packet, check_header_length_and_payload_over_header_variants) {
    struct {
        const char* name;
        uint8_t cc;
        int ext_words;  // -1: no X
        int padding;    // -1: no P
        uint8_t pad_count;
        bool ok;
        size_t header;
        size_t payload;
    } const cases[] = {
        {"plain", 0, -1, -1, 0, true, 12, 8},
        {"two CSRCs", 2, -1, -1, 0, true, 20, 8},
        {"fifteen CSRCs", 15, -1, -1, 0, true, 72, 8},
        {"empty extension", 0, 0, -1, 0, true, 16, 8},
        {"extension of 3 words", 0, 3, -1, 0, true, 28, 8},
        {"CSRCs and extension", 2, 3, -1, 0, true, 36, 8},
        {"padding 1", 0, -1, 1, 1, true, 12, 8},
        {"padding 4", 0, 3, 4, 4, true, 28, 8},
        {"padding count past the header", 0, -1, 4, 13, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = raw_packet(c.cc, c.ext_words, c.padding, c.pad_count);
        // The last case has 12 bytes after its header, 8 of payload and 4 of padding. A count of
        // 13 would reach back into the header, so the check must refuse it.
        ASSERT_EQ(rtp_check(p.data(), p.size()), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(rtp_get_header_length(p.data()), c.header);
        EXPECT_EQ(rtp_get_payload(p.data()), p.data() + c.header);
        // The payload length leaves out header and padding: 32 bytes with a 28-byte header and 4
        // of padding would leave 0, so "padding 4" has 40 bytes in all and leaves 8...
        EXPECT_EQ(rtp_get_payload_length(p.data(), p.size()), c.payload);
        EXPECT_EQ(rtp_get_payload(p.data())[0], 0xa0);
        EXPECT_EQ(rtp_get_ssrc(p.data()), 3u);
        if (c.cc) {
            EXPECT_EQ(rtp_get_csrc(p.data(), static_cast<uint8_t>(c.cc - 1)), c.cc - 1u);
        }
    }
    // Every packet cut short of its header fails.
    for (const auto& c : cases) {
        const auto p = raw_packet(c.cc, c.ext_words, -1, 0);
        // The header length is worked out here without the helpers: 2 CSRCs and 3 extension words
        // give 12 + 8 + 16 = 36. A packet of 35 bytes is refused, while one of exactly 36 passes
        // with an empty payload.
        const size_t header = 12 + 4u * c.cc + (c.ext_words >= 0 ? 4 + 4u * c.ext_words : 0);
        EXPECT_FALSE(rtp_check(p.data(), header - 1)) << c.name;
        EXPECT_TRUE(rtp_check(p.data(), header)) << c.name;
    }
    // X is set, but the 12 bytes end before the extension's own 4-byte header.
    const uint8_t with_x[12] = {0x90, 0x60};
    EXPECT_FALSE(rtp_check(with_x, 12));
    // The top two bits hold the version: 0x40 is version 1, and only 2 is accepted.
    const uint8_t version1[12] = {0x40, 0x60};
    EXPECT_FALSE(rtp_check(version1, 12));
}

TEST(rtp_packet, builder_sizes_pads_and_refuses) {
    rtp_header_t h;
    h.timestamp = 0x01020304;
    h.ssrc = 0x1234;
    h.csrc_count = 2;
    h.csrc[0] = 7;
    h.csrc[1] = 8;
    // In this struct the marker is the lowest bit and the payload type lies above it, the reverse
    // of the wire order. 99 with the marker is 0xc7 here and 0xe3 in the packet.
    h.marker_pt = static_cast<uint8_t>(99 << 1 | 1);
    h.sequence = 65535;
    const uint8_t ext[8] = {0xbe, 0xde, 0, 1, 0x20, 0x50, 0, 0};
    const uint8_t payload[5] = {1, 2, 3, 4, 5};

    size_t size = 0;
    // With a null buffer nothing is written and the capacity of 0 does not matter; only the size
    // comes back.
    ASSERT_TRUE(rtp_build(0, nullptr, h, ext, sizeof ext, payload, sizeof payload, 0, &size));
    EXPECT_EQ(size, 12u + 8 + 8 + 5);

    // The 0xcc fill makes a byte that the builder forgot to write differ from the expected zeros.
    std::vector<uint8_t> out(64, 0xcc);
    ASSERT_TRUE(rtp_build(out.size(), out.data(), h, ext, sizeof ext, payload, sizeof payload, 16, &size));
    ASSERT_EQ(size, 48u);  // 33 rounded up to 48 with 15 bytes of padding
    ASSERT_TRUE(rtp_check(out.data(), size));
    EXPECT_TRUE(rtp_has_padding(out.data()));
    EXPECT_EQ(out[47], 15);
    EXPECT_TRUE(rtp_get_marker(out.data()));
    EXPECT_EQ(rtp_get_payload_type(out.data()), 99);
    EXPECT_EQ(rtp_get_sequence(out.data()), 65535);
    EXPECT_EQ(rtp_get_timestamp(out.data()), 0x01020304u);
    EXPECT_EQ(rtp_get_csrc(out.data(), 1), 8u);
    EXPECT_EQ(rtp_get_payload_length(out.data(), size), 5u);
    EXPECT_EQ(0, std::memcmp(rtp_get_payload(out.data()), payload, 5));
    const uint8_t* block = nullptr;
    size_t block_size = 0;
    ASSERT_TRUE(rtp_get_extension(out.data(), &block, &block_size));
    EXPECT_EQ(hex(block, block_size), "bede000120500000");

    // Without an extension X is clear; a size already aligned takes no padding.
    ASSERT_TRUE(rtp_build(out.size(), out.data(), h, nullptr, 0, payload, 4, 4, &size));
    // 12 of header, 8 of CSRCs and 4 of payload are already a multiple of 4.
    EXPECT_EQ(size, 24u);
    EXPECT_FALSE(rtp_has_extension(out.data()));
    EXPECT_FALSE(rtp_has_padding(out.data()));

    EXPECT_FALSE(
        rtp_build(32, out.data(), h, ext, sizeof ext, payload, sizeof payload, 0, &size));  // needs 33
    // The CSRC count has four bits in the header, so 15 is the most. The limit holds for a size
    // query too.
    h.csrc_count = 16;
    EXPECT_FALSE(rtp_build(out.size(), out.data(), h, nullptr, 0, payload, 1, 0, &size));
    EXPECT_FALSE(rtp_build(0, nullptr, h, nullptr, 0, payload, 1, 0, &size));
}

TEST(rtp_packet, writers_change_their_fields_and_the_extension_only_at_the_same_size) {
    auto p = raw_packet(2, 1, -1, 0);
    // The returned 0x63 lacks the marker that the call has just set in the packet.
    EXPECT_EQ(rtp_set_marker(p.data(), true), 0x63);
    EXPECT_EQ(p[1], 0xe3);
    // The new type must leave the marker alone: 110 is 0x6e, and the byte becomes 0xee.
    rtp_set_payload_type(p.data(), 110);
    EXPECT_EQ(p[1], 0x80 | 110);
    rtp_set_sequence(p.data(), 0xabcd);
    rtp_set_timestamp(p.data(), 0x11223344);
    rtp_set_ssrc(p.data(), 0x55667788);
    EXPECT_EQ(hex(p.data(), 12), "92eeabcd1122334455667788");
    const uint32_t csrcs[2] = {0xa, 0xb};
    // The count has to equal the one in the header, here 2, because the writer does not move the
    // bytes behind the list.
    EXPECT_FALSE(rtp_write_csrcs(p.data(), csrcs, 1));
    EXPECT_TRUE(rtp_write_csrcs(p.data(), csrcs, 2));
    EXPECT_EQ(rtp_get_csrc(p.data(), 1), 0xbu);

    const uint8_t same[8] = {0xbe, 0xde, 0, 1, 0x70, 9, 0, 0};
    const uint8_t larger[12] = {0xbe, 0xde, 0, 2, 0x70, 9, 0, 0, 0, 0, 0, 0};
    // A block of 12 bytes would overwrite the payload that follows the present 8, so it is
    // refused.
    EXPECT_FALSE(rtp_replace_extension(p.data(), p.size(), larger, sizeof larger));
    ASSERT_TRUE(rtp_replace_extension(p.data(), p.size(), same, sizeof same));
    // The extension starts at 20, after the 12 fixed bytes and two CSRCs.
    EXPECT_EQ(hex(p.data() + 20, 8), "bede000170090000");
    EXPECT_EQ(rtp_get_payload(p.data())[0], 0xa0);  // the payload stays where it was

    // These two calls change only the first byte and move nothing. With X clear there is no
    // extension to replace, so even a block of the old size is refused below.
    rtp_set_extension_bit(p.data(), false);
    rtp_set_csrc_count(p.data(), 0);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_FALSE(rtp_replace_extension(p.data(), p.size(), same, sizeof same));
}

TEST(rtp_packet, holder_copies_or_borrows_up_to_102400_bytes) {
    std::vector<uint8_t> big(rtp_packet_holder_t::kMaxBytes + 1, 0);
    const auto head = raw_packet(0, -1, -1, 0);
    std::copy(head.begin(), head.end(), big.begin());

    // One byte over the limit leaves the holder empty, and its readers then give 0 or null instead
    // of touching the data.
    const rtp_packet_holder_t too_long(big.data(), big.size(), true);
    EXPECT_TRUE(too_long.empty());
    EXPECT_EQ(too_long.sequence(), 0);
    EXPECT_EQ(too_long.payload(), nullptr);

    // Exactly the limit is accepted. A borrowed packet keeps the caller's pointer, so the buffer
    // has to outlive the holder.
    const rtp_packet_holder_t borrowed(big.data(), rtp_packet_holder_t::kMaxBytes, false);
    ASSERT_FALSE(borrowed.empty());
    EXPECT_EQ(borrowed.bytes(), big.data());
    EXPECT_EQ(borrowed.payload_length(), rtp_packet_holder_t::kMaxBytes - 12);

    const rtp_packet_holder_t copied(head.data(), head.size(), true);
    EXPECT_TRUE(copied.owns());
    EXPECT_NE(copied.bytes(), head.data());
    EXPECT_EQ(copied.sequence(), 1);
    EXPECT_EQ(copied.timestamp(), 2u);
    EXPECT_EQ(copied.ssrc(), 3u);
    EXPECT_EQ(copied.payload_length(), 8u);
    EXPECT_EQ(copied.payload()[7], 0xa7);

    const rtp_packet_holder_t short_bytes(head.data(), 11, false);  // held, but no packet to read
    // 11 bytes are one short of the fixed header.
    EXPECT_EQ(short_bytes.payload(), nullptr);
}

// ---------------------------------------------------------------------------------------------

rtcp_report_block_t block(uint32_t ssrc) {
    // The second word packs the loss figures with the fraction in the low byte: 0xa05 is a
    // fraction of 5 and a cumulative count of 10.
    return {ssrc, 0x00000a05, 0x00010203, 7, 0x11112222, 0x3333};
}

TEST(rtcp_packet, builders_read_back_through_checks_and_parsers) {
    uint8_t buf[256];
    size_t size = 0;
    const rtcp_report_block_t blocks[2] = {block(0x1111), block(0x2222)};
    const rtcp_sender_info_t info{0x0102030405060708ull, 90000, 10, 12000};

    ASSERT_TRUE(rtcp_build_sr(sizeof buf, buf, 0x1234, info, blocks, 1, 0, &size));
    // A sender report takes 8 bytes of header and SSRC, 20 of sender info and 24 for each block.
    // The length field counts words less one: 52 / 4 - 1 = 12, the 0x0c checked next.
    EXPECT_EQ(size, 52u);
    EXPECT_EQ(hex(buf, 4), "81c8000c");
    EXPECT_EQ(hex(buf + 32, 4), "0500000a");  // fraction lost first, then the cumulative count
    ASSERT_TRUE(rtcp_is_sr(buf, size));
    rtcp_sender_info_t read_info;
    rtcp_get_sender_info(buf, &read_info);
    EXPECT_EQ(read_info.ntp, info.ntp);
    EXPECT_EQ(read_info.octet_count, 12000u);
    rtcp_report_block_t read_blocks[kRtcpMaxCount];
    ASSERT_EQ(rtcp_get_sr_blocks(buf, read_blocks), 1);
    EXPECT_EQ(read_blocks[0].lost, 0xa05u);
    EXPECT_EQ(read_blocks[0].dlsr, 0x3333u);

    // Alignment to 32 raises 52 to 64, so the last byte says 12. The payload length checked below
    // is the packet without its padding, header included.
    ASSERT_TRUE(rtcp_build_sr(sizeof buf, buf, 0x1234, info, blocks, 1, 32, &size));
    EXPECT_EQ(size, 64u);
    EXPECT_TRUE(rtcp_has_padding(buf));
    EXPECT_EQ(buf[63], 12);
    EXPECT_EQ(rtcp_payload_length(buf), 52u);
    EXPECT_TRUE(rtcp_is_sr(buf, size));

    ASSERT_TRUE(rtcp_build_rr(sizeof buf, buf, 0x99, blocks, 2, 0, &size));
    EXPECT_EQ(size, 56u);
    ASSERT_TRUE(rtcp_is_rr(buf, size));
    ASSERT_EQ(rtcp_get_rr_blocks(buf, read_blocks), 2);
    EXPECT_EQ(read_blocks[1].ssrc, 0x2222u);

    const rtcp_sdes_item_t cname{1, 3, "abc"};
    const rtcp_sdes_chunk_t chunk{0x77, &cname, 1};
    ASSERT_TRUE(rtcp_build_sdes(sizeof buf, buf, &chunk, 1, 0, &size));
    // The chunk takes 4 + 5 + 3 bytes: SSRC, the item, then the closing 0 and fill to a word.
    EXPECT_EQ(size, 4u + 12);
    EXPECT_EQ(hex(buf, size), "81ca0003000000770103616263000000");
    EXPECT_TRUE(rtcp_is_sdes(buf, size));

    const uint32_t ssrcs[2] = {5, 6};
    ASSERT_TRUE(rtcp_build_bye(sizeof buf, buf, ssrcs, 2, "bye", 3, 0, &size));
    // 4 bytes of header, 8 of SSRCs, the reason's length byte and its 3 characters end on a word,
    // so no fill is needed.
    EXPECT_EQ(size, 16u);
    ASSERT_TRUE(rtcp_is_bye(buf, size));
    uint32_t read_ssrcs[kRtcpMaxCount];
    EXPECT_EQ(rtcp_get_bye_ssrcs(buf, read_ssrcs), 2);
    EXPECT_EQ(read_ssrcs[1], 6u);
    char reason[256];
    ASSERT_TRUE(rtcp_get_bye_reason(buf, reason, sizeof reason));
    EXPECT_STREQ(reason, "bye");
    // Without a reason the packet ends after the SSRCs, and the reader must report that rather
    // than give an empty string.
    ASSERT_TRUE(rtcp_build_bye(sizeof buf, buf, ssrcs, 2, nullptr, 0, 0, &size));
    EXPECT_EQ(size, 12u);
    EXPECT_FALSE(rtcp_get_bye_reason(buf, reason, sizeof reason));

    const uint8_t name[4] = {'m', 'i', 'r', 'a'};
    const uint8_t app_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(rtcp_build_app(sizeof buf, buf, 3, 0x42, name, app_data, 8, 0, &size));
    ASSERT_TRUE(rtcp_is_app(buf, size));
    // An APP packet carries its subtype in the bits that hold the count in other packets.
    EXPECT_EQ(rtcp_get_count(buf), 3);
    size_t app_length = 0;
    EXPECT_EQ(rtcp_get_app_data(buf, &app_length)[7], 8);
    EXPECT_EQ(app_length, 8u);
    EXPECT_EQ(0, std::memcmp(rtcp_get_app_name(buf), "mira", 4));

    // Each NACK entry is a big-endian packet id and a mask of the 16 packets after it. 0x8001 with
    // id 0x10 therefore also reports 0x11 and 0x20 as lost.
    const uint8_t nack_fci[8] = {0x00, 0x10, 0x80, 0x01, 0xff, 0xff, 0x00, 0x00};
    ASSERT_TRUE(rtcp_build_rtpfb(sizeof buf, buf, 1, 0xa, 0xb, nack_fci, 8, 0, &size));
    EXPECT_EQ(size, 20u);
    ASSERT_TRUE(rtcp_is_rtpfb(buf, size));
    EXPECT_TRUE(rtcp_has_fci(buf, size));
    EXPECT_EQ(rtcp_get_media_ssrc(buf), 0xbu);
    rtcp_nack_item_t items[2];
    // The number of entries follows from the packet length: 8 bytes of FCI at 4 each give 2.
    ASSERT_EQ(rtcp_get_nack_items(buf, items), 2u);
    EXPECT_EQ(items[0].packet_id, 0x10);
    EXPECT_EQ(items[0].lost_bitmask, 0x8001);
    EXPECT_EQ(items[1].packet_id, 0xffff);

    ASSERT_TRUE(rtcp_build_pli(sizeof buf, buf, 0xa, 0xb, 0, &size));
    EXPECT_EQ(hex(buf, size), "81ce00020000000a0000000b");
    EXPECT_TRUE(rtcp_is_psfb(buf, size));
    // A picture loss indication ends after its two SSRCs, so it is valid feedback with no FCI.
    EXPECT_FALSE(rtcp_has_fci(buf, size));
}

TEST(rtcp_packet, builders_refuse_bad_counts_data_and_alignment) {
    uint8_t buf[2048];
    size_t size = 0;
    rtcp_report_block_t blocks[32] = {};
    const uint8_t name[4] = {'a', 'b', 'c', 'd'};
    const uint8_t data[6] = {};
    // The count field has five bits, so 31 blocks are the most.
    EXPECT_FALSE(rtcp_build_rr(sizeof buf, buf, 1, blocks, 32, 0, &size));
    EXPECT_FALSE(rtcp_build_rr(sizeof buf, buf, 1, nullptr, 1, 0, &size));
    // APP data must fill whole words, and 6 bytes do not.
    EXPECT_FALSE(rtcp_build_app(sizeof buf, buf, 0, 1, name, data, 6, 0, &size));
    // The alignment must be a multiple of 4, because RTCP lengths are counted in words.
    EXPECT_FALSE(rtcp_build_rr(sizeof buf, buf, 1, blocks, 1, 6, &size));
    // One block needs 8 + 24 = 32 bytes, one more than offered.
    EXPECT_FALSE(rtcp_build_rr(31, buf, 1, blocks, 1, 0, &size));
    // A null buffer only asks for the size.
    size = 0;
    EXPECT_TRUE(rtcp_build_rr(0, nullptr, 1, blocks, 31, 0, &size));
    EXPECT_EQ(size, 8u + 31 * 24);
}

TEST(rtcp_packet, checks_refuse_wrong_length_version_and_padding) {
    uint8_t buf[64];
    size_t size = 0;
    ASSERT_TRUE(rtcp_build_pli(sizeof buf, buf, 1, 2, 0, &size));
    EXPECT_TRUE(rtcp_check(buf, size));
    // The length must match the header's length field exactly, so trailing bytes are refused as
    // well as missing ones.
    EXPECT_FALSE(rtcp_check(buf, size + 4));
    EXPECT_FALSE(rtcp_check(buf, 3));
    buf[0] = 0x41;
    EXPECT_FALSE(rtcp_check(buf, size));
    buf[0] = 0xa1;  // padded, last byte 0x0b: not a multiple of 4
    EXPECT_FALSE(rtcp_check(buf, size));
    // 16 is a multiple of 4, so only the comparison with the 12-byte packet can refuse it.
    buf[size - 1] = 16;  // more padding than packet
    EXPECT_FALSE(rtcp_check(buf, size));
}

TEST(rtcp_records, slice_loss_item_and_packed_six_bit_fields) {
    // first 0x1abc, number 0x0123, picture id 0x2a.
    const uint32_t wire = 0x1abcu << 19 | 0x0123u << 6 | 0x2a;
    const auto sli = rtcp_sli_item_t::from_wire(wire);
    EXPECT_EQ(sli.first(), 0x1abc);
    EXPECT_EQ(sli.number(), 0x0123);
    EXPECT_EQ(sli.picture_id(), 0x2a);
    // The stored form reverses the field order: first takes the low 13 bits, number the next 13
    // and picture id the top 6. On the wire, first is at the top.
    EXPECT_EQ(sli.bits, 0x1abcu | 0x0123u << 13 | 0x2au << 26);
    EXPECT_EQ(sli.to_wire(), wire);

    // Starting from all ones, clearing one field shows exactly which bits it covers.
    rtp_packed6_t p;
    p.set_byte0(0xff);
    p.set_byte1(0xff);
    p.set_byte2(0xff);
    struct {
        void (rtp_packed6_t::*set)(uint8_t);
        uint8_t (rtp_packed6_t::*get)() const;
        const char* bytes_after_zero;
    } const fields[] = {
        {&rtp_packed6_t::set_first, &rtp_packed6_t::first, "03ffff"},
        {&rtp_packed6_t::set_second, &rtp_packed6_t::second, "fc0fff"},
        {&rtp_packed6_t::set_third, &rtp_packed6_t::third, "fff03f"},
        {&rtp_packed6_t::set_fourth, &rtp_packed6_t::fourth, "ffffc0"},
    };
    for (const auto& f : fields) {
        // A fresh copy for each field keeps the other three at 0x3f, so a setter that spills over
        // is caught.
        rtp_packed6_t q = p;
        (q.*f.set)(0);
        // Four 6-bit fields fill 24 bits from the top, so the middle two cross byte borders:
        // clearing the second takes the low 2 bits of byte 0 and the high 4 of byte 1, giving
        // fc0fff.
        EXPECT_EQ(hex(q.bytes, 3), f.bytes_after_zero);
        (q.*f.set)(0x25);
        EXPECT_EQ((q.*f.get)(), 0x25);
        for (const auto& other : fields)
            if (other.get != f.get) {
                EXPECT_EQ((q.*other.get)(), 0x3f);
            }
    }
    p.clear();
    EXPECT_EQ(hex(p.bytes, 3), "000000");
}

// ---------------------------------------------------------------------------------------------

TEST(ntp_time, milliseconds_by_three_truncated_shifts) {
    // The expected values equal low >> 22 less low >> 28 less low >> 29, as 1024 - 16 - 8 = 1000.
    // A fraction of all ones gives 1023 - 15 - 7 = 1001, so the milliseconds can run past a full
    // second.
    struct {
        uint32_t high, low;
        int64_t ms;
    } const cases[] = {
        {0, 0, 0},
        {1, 0x80000000u, 1500},
        {0, 0xffffffffu, 1001},
        {0, 0x00400000u, 1},
        {0xffffffffu, 0xffffffffu, 4294967296001LL},
        {3913056000u, 0, 3913056000000LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.high << ":" << c.low);
        // The two-word form takes the low word first; the other takes both joined in 64 bits.
        EXPECT_EQ(ntp64_to_ms(c.low, c.high), c.ms);
        EXPECT_EQ(ntp64_to_ms(static_cast<uint64_t>(c.high) << 32 | c.low), c.ms);
    }
}

TEST(ntp_time, inverse_adds_the_truncated_fraction) {
    EXPECT_EQ(ms_to_ntp64(1500), 1500ull * 4294967 + 444);  // floor(1500 x 0.296) = 444
    EXPECT_EQ(ms_to_ntp64(1500), 3ull << 31);
    EXPECT_EQ(ms_to_ntp64(0), 0u);
    // Truncation both ways makes the round trip inexact: 999 comes back as 1000, hence the
    // tolerance of 2 ms.
    for (uint64_t ms : {1ull, 999ull, 1000ull, 123456789ull, 3913056000000ull})
        EXPECT_NEAR(static_cast<double>(ntp64_to_ms(ms_to_ntp64(ms))), static_cast<double>(ms), 2.0) << ms;
}

}  // namespace
