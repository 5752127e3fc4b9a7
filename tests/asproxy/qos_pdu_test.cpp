/*
 * Pins the wire format of the QoS messages by encoding objects, comparing the bytes as hex, and
 * decoding them into fresh objects. A message is a type of one or two bytes, a flags byte, a body
 * that depends on the type, and a table of keyed values. The first group of tests covers the
 * header, the table and the readers that work directly on a raw data packet; the second runs the
 * message types through round_trip() and then tries their limits. Decoding gives 0 on success, 11
 * when the bytes run out and -1 when a value is refused.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asproxy/qos_pdu.h"
#include "asproxy/qos_pdus.h"
#include "support/hex.h"
#include "tests/asproxy/qos_test_support.h"

namespace qos_pdu_test {

using namespace tvn;
using miravon::test::hex;
using miravon::test::unhex;
using qos_test::decode;
using qos_test::encode;

// Types below 128 take one byte. Larger ones take two, high byte first, with the top bit set as
// the mark: 300 is 0x012c and goes out as 81 2c. That leaves 15 bits, and a larger type is
// clamped, not masked: 0x9000 becomes 32767, where masking would give 0x1000.
TEST(qos_pdu, header_type_takes_one_or_two_bytes) {
    struct {
        uint16_t type;
        uint16_t stored;
        const char* bytes;  // type bytes, then the flags byte 01
    } const cases[] = {
        {0, 0, "0001"},       {127, 127, "7f01"},        {128, 128, "808001"},
        {300, 300, "812c01"}, {0x9000, 32767, "ffff01"},
    };
    for (const auto& c : cases) {
        qos_set_remote_bw_pdu_t pdu;
        pdu.set_type(c.type);
        EXPECT_EQ(pdu.type(), c.stored);
        const auto bytes = encode(pdu);
        EXPECT_EQ(hex(bytes).substr(0, std::string(c.bytes).size()), c.bytes) << c.type;
        EXPECT_EQ(pdu.header_length(false), c.stored < 128 ? 2u : 3u);
        qos_set_remote_bw_pdu_t back(pdu_base_t(0));
        ASSERT_EQ(decode(back, bytes), 0);
        EXPECT_EQ(back.type(), c.stored);
    }
    // Setting version 1 keeps bits 5-7 of the flags.
    pdu_base_t h;
    h.set_flags(0xfe);
    h.set_version_1();
    // The version sits in the low five bits: 0xfe loses its low 0x1e, keeps 0xe0 and gains 1,
    // which makes 0xe1.
    EXPECT_EQ(h.flags(), 0xe1);
    EXPECT_EQ(h.version(), 1);
}

TEST(qos_pdu, table_is_read_only_for_a_version_above_0) {
    qos_set_remote_bw_pdu_t pdu(3, 1000);
    pdu.table()->set("a", para_value_t::scalar(para_value_t::u8, 7));
    auto bytes = encode(pdu);
    // Entry count 4, key length 4, the key "a" 1, and the value 4 (type 1, count 2, one u8 element
    // 1): 13 bytes. With 2 bytes of header and 5 of body the message has 20.
    const size_t table_bytes = 4 + 4 + 1 + 4;
    ASSERT_EQ(bytes.size(), 2 + 5 + table_bytes);
    // length() packs two sizes into 64 bits: the low half is the whole message, table included,
    // and the high half is the table alone. The cast is needed to compare the total.
    EXPECT_EQ(static_cast<uint32_t>(pdu.length(false)), bytes.size());
    EXPECT_EQ(pdu.length(false) >> 32, table_bytes);

    qos_set_remote_bw_pdu_t with_table(pdu_base_t(0));
    uint32_t left = 99;
    ASSERT_EQ(decode(with_table, bytes, false, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(with_table.table()->get("a").value(), 7u);

    // The low five bits are now 0 although the flags byte is not, so the test for a table must
    // look at the version and not at the whole byte. The 13 table bytes stay unread and are
    // reported in `left`, while the body is decoded as before.
    bytes[1] = 0x20;  // version 0, other flag bits set
    qos_set_remote_bw_pdu_t version0(pdu_base_t(0));
    ASSERT_EQ(decode(version0, bytes, false, &left), 0);
    EXPECT_EQ(left, table_bytes);
    EXPECT_EQ(version0.value, 1000u);
    EXPECT_EQ(version0.table()->size(), 0u);

    // An empty table is four zero bytes.
    EXPECT_EQ(hex(encode(qos_set_remote_bw_pdu_t(1, 2))),
              "3601"
              "0100000002"
              "00000000");
}

// A table's bytes: the entries set into a pdu whose header and body take 4 bytes.
std::string table_hex(const std::vector<std::pair<std::string, para_value_t>>& entries) {
    qos_receiver_capability_pdu_t pdu;
    for (const auto& [key, value] : entries)
        pdu.table()->set(key, value);
    // Two hex digits stand for a byte, so 8 digits skip the 2 header bytes and the 2 body bytes
    // and leave the table.
    return hex(encode(pdu)).substr(8);
}

// A value is a type byte, a 16-bit count and the elements, each as wide as its type. A scalar is
// written with count 0 and still carries one element, so a reader must not take count 0 for no
// data. The u16 array of three takes 1 + 2 + 3 x 2 = 9 bytes, the 18 digits of its row;
// encoded_size() counts the same bytes and leaves the key out.
TEST(qos_pdu, values_encode_type_count_and_big_endian_elements) {
    struct {
        para_value_t value;
        const char* bytes;
    } const cases[] = {
        {para_value_t::array(para_value_t::u16, {1, 2, 3}), "020003000100020003"},
        {para_value_t::scalar(para_value_t::u8, 0xab), "010000ab"},
        {para_value_t::scalar(para_value_t::u16, 0xabcd), "020000abcd"},
        {para_value_t::scalar(para_value_t::u32, 0x01020304), "03000001020304"},
        {para_value_t::scalar(para_value_t::u64, 0x0102030405060708ull), "0400000102030405060708"},
        {para_value_t::array(para_value_t::u8, {0x61, 0x62}), "0100026162"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table_hex({{"k", c.value}}), std::string("00000001"
                                                           "000000016b") +
                                                   c.bytes);
        EXPECT_EQ(c.value.encoded_size() * 2, std::string(c.bytes).size());
        qos_receiver_capability_pdu_t back(pdu_base_t(0));
        ASSERT_EQ(decode(back, unhex(std::string("3801"
                                                 "0101"
                                                 "00000001"
                                                 "000000016b") +
                                     c.bytes)),
                  0);
        EXPECT_EQ(back.table()->get("k"), c.value);
    }
}

TEST(qos_pdu, tables_sort_keys_keep_the_first_and_skip_unlisted_types) {
    EXPECT_EQ(table_hex({{"b", para_value_t::scalar(para_value_t::u8, 2)},
                         {"a", para_value_t::scalar(para_value_t::u8, 1)}}),
              "00000002"
              "0000000161"
              "01000001"
              "0000000162"
              "01000002");
    dyna_para_table_t t;
    t.set("b", para_value_t::scalar(para_value_t::u8, 2));
    t.set("a", para_value_t::scalar(para_value_t::u8, 1));
    para_value_t v;
    // first() and next() walk a position kept inside the table, in key order. Past the end they
    // return null and reset the value to empty, and a further next() stays at the end instead of
    // starting over.
    EXPECT_STREQ(t.first(&v), "a");
    EXPECT_EQ(v.value(), 1u);
    EXPECT_STREQ(t.next(&v), "b");
    EXPECT_EQ(t.next(&v), nullptr);
    EXPECT_EQ(v.type(), para_value_t::empty);
    EXPECT_EQ(t.next(&v), nullptr);
    EXPECT_TRUE(t.has("a"));
    t.erase("a");
    EXPECT_FALSE(t.has("a"));
    EXPECT_EQ(t.query(iid_queriable, 0), static_cast<void*>(&t));
    // The inner cast matters: a void pointer must hold the address of the interface part, which
    // can differ from the address of the whole object. The number passed along is checked too, as
    // 2 is answered and 1 gives null.
    EXPECT_EQ(t.query(iid_dyna_para_table, 2), static_cast<void*>(static_cast<dyna_para_table_it*>(&t)));
    EXPECT_EQ(t.query(iid_dyna_para_table, 1), nullptr);

    // "a" twice (the first stays), then an unlisted type 9 with count 5 whose value is
    // empty and whose next bytes are the following entry.
    qos_receiver_capability_pdu_t back(pdu_base_t(0));
    ASSERT_EQ(decode(back, unhex("3801"
                                 "0101"
                                 "00000004"
                                 "0000000161"
                                 "01000001"
                                 "0000000161"
                                 "01000009"
                                 "0000000178"
                                 "090005"
                                 "0000000179"
                                 "01000003")),
              0);
    // Four entries were sent and three remain, since the second "a" is read but not stored. The
    // key "x" is kept with an empty value, so has() is what shows that it was present.
    EXPECT_EQ(back.table()->size(), 3u);
    EXPECT_EQ(back.table()->get("a").value(), 1u);
    EXPECT_EQ(back.table()->get("x").type(), para_value_t::empty);
    EXPECT_TRUE(back.table()->has("x"));
    EXPECT_EQ(back.table()->get("y").value(), 3u);
}

// An array is made only when the datagram still holds its bytes: a claimed 65535-element
// 64-bit array in a short datagram is a short read, not half a megabyte.
TEST(qos_pdu, array_values_need_their_bytes_before_they_are_made) {
    qos_receiver_capability_pdu_t back(pdu_base_t(0));
    // The claim is 65535 x 8 = 524280 bytes with 8 left. The key is not stored on this failure.
    // The same object then decodes a second message whose array needs 2 x 2 = 4 bytes and has
    // exactly 4, so the check must allow an exact fit.
    EXPECT_EQ(decode(back, unhex("3801"
                                 "0101"
                                 "00000001"
                                 "0000000161"
                                 "04ffff"
                                 "0000000000000001")),
              11);
    EXPECT_FALSE(back.table()->has("a"));
    EXPECT_EQ(decode(back, unhex("3801"
                                 "0101"
                                 "00000001"
                                 "0000000161"
                                 "020002"
                                 "00010002")),
              0);
    EXPECT_EQ(back.table()->get("a").elements(), (std::vector<uint64_t>{1, 2}));
}

TEST(qos_pdu, data_packet_readers_stay_inside_the_packet) {
    // A pdu header of 2 bytes, media offset 26 at byte 6, extension flags at 20.
    std::vector<uint8_t> p(30, 0);
    p[6] = 26;
    // Bits 1 and 2 are set and bit 0 is clear, so the extensions follow the flags byte in bit
    // order: group at 21 to 23, abandon at 24 and 25, and the media right behind at 26.
    p[20] = 0x06;
    p[21] = 0x12;  // group: first 0x1234, count 8
    p[22] = 0x34;
    p[23] = 8;
    p[24] = 0x00;  // abandon: 0x0063
    p[25] = 0x63;
    EXPECT_EQ(probe_header_length(p.data(), p.size()), 2u);
    EXPECT_EQ(probe_header_length(p.data(), 0), 0u);
    uint8_t offset = 0;
    EXPECT_EQ(read_media_offset(p.data(), p.size(), &offset), 0);
    EXPECT_EQ(offset, 26);
    // With 6 bytes the last index is 5, so the offset at byte 6 is out of reach. The checks at 26
    // and at 20 are the same kind of edge: a packet that ends where its media would start is
    // header only, and 20 bytes do not include the flags at index 20.
    EXPECT_EQ(read_media_offset(p.data(), 6, &offset), 2);
    EXPECT_FALSE(is_header_only(p.data(), p.size()));
    EXPECT_TRUE(is_header_only(p.data(), 26));
    uint8_t flags = 0;
    ASSERT_TRUE(read_ext_flags(p.data(), p.size(), &flags));
    EXPECT_FALSE(read_ext_flags(p.data(), 20, &flags));

    struct {
        uint8_t flags;
        int index;
        uint32_t offset, size;
    } const offsets[] = {{0x06, 1, 21, 3}, {0x06, 2, 24, 2}, {0x07, 1, 25, 3}, {0x07, 2, 28, 2},
                         {0x07, 0, 21, 4}, {0x00, 1, 0, 0},  {0x08, 2, 0, 0}};
    // An extension starts after those of the lower set bits. Bit 0 has 4 bytes, so with flags 0x07
    // the group moves from 21 to 25 and abandon from 24 to 28. Asking for a bit that is not set
    // gives 0 and 0; both outputs begin at 9 to show that they are written.
    for (const auto& o : offsets) {
        uint32_t at = 9, size = 9;
        ext_offset(o.index, o.flags, &at, &size);
        EXPECT_EQ(at, o.offset) << int(o.flags) << " " << o.index;
        EXPECT_EQ(size, o.size);
    }

    uint16_t first = 0, seq = 0;
    uint8_t count = 0;
    ASSERT_TRUE(read_group_ext(p.data(), p.size(), 0x06, 26, &first, &count));
    EXPECT_EQ(first, 0x1234);
    EXPECT_EQ(count, 8);
    EXPECT_FALSE(read_group_ext(p.data(), p.size(), 0x06, 23, &first, &count));  // media starts inside it
    EXPECT_FALSE(read_group_ext(p.data(), p.size(), 0x04, 26, &first, &count));
    // Reading the abandon number also overwrites it in the packet with 0x8000, so the buffer must
    // be writable and a second call no longer sees 0x63. Both bytes must be inside the packet: 24
    // + 2 = 26 does not fit in 25.
    ASSERT_TRUE(take_abandon_ext(p.data(), p.size(), 0x06, 26, &seq));
    EXPECT_EQ(seq, 0x63);
    EXPECT_EQ(hex(p.data() + 24, 2), "8000");
    ASSERT_TRUE(take_abandon_ext(p.data(), p.size(), 0x06, 26, &seq));
    EXPECT_EQ(seq, 0x8000);  // taken once: "none" the second time
    EXPECT_FALSE(take_abandon_ext(p.data(), 25, 0x06, 26, &seq));
}

// ---------------------------------------------------------------------------------------------
// The catalogue

qos_report_entry_t report_entry(uint8_t cls, uint8_t stream) {
    qos_report_entry_t e;
    e.report_class = cls;
    e.stream = stream;
    e.record.kind = 1;
    e.record.duration = 300;
    e.record.expected = 100;
    // The values agree with each other: with the high bit first, 80 10 sets positions 0 and 11,
    // which is two marks for two lost packets, the last one just inside the 12 bits held in 2
    // bytes.
    e.record.lost = 2;
    e.record.rl = 2;
    e.record.map_bits = 12;
    e.record.map_bytes = 2;
    e.record.map[0] = 0x80;
    e.record.map[1] = 0x10;
    return e;
}

// Checks one message in both directions. The literal prefix, compared after the header, catches a
// mistake that the encoder and decoder share, which a round trip alone would hide. Encoding the
// decoded object again must give identical bytes, which covers fields the prefix does not reach.
// The caller owns `back` and can look at it afterwards.
template <class Pdu>
void round_trip(const Pdu& pdu, const char* body_prefix, Pdu* back) {
    int rc = 99;
    const auto bytes = encode(pdu, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hex(bytes).substr(2 * pdu.header_length(false), std::string(body_prefix).size()), body_prefix);
    ASSERT_EQ(decode(*back, bytes), 0);
    EXPECT_EQ(back->type(), pdu.type());
    EXPECT_EQ(encode(*back), bytes);
}

TEST(qos_catalogue, every_type_round_trips) {
    {
        // The list form starts with the entry count and the byte aa, then each entry's class and
        // stream. The single form has neither count nor aa: class 1, stream 1, kind 1, then the
        // duration 300 as 0000012c.
        qos_recv_report_pdu_t many(kQosReportMany), back(pdu_base_t(0));
        many.entries = {report_entry(2, 2), report_entry(6, 3)};
        round_trip(many, "02aa0202", &back);
        ASSERT_EQ(back.entries.size(), 2u);
        EXPECT_EQ(back.entries[1].record.map[1], 0x10);
        qos_recv_report_pdu_t one(kQosReportOne), back1(pdu_base_t(0));
        one.entries = {report_entry(1, 1)};
        round_trip(one,
                   "010101"
                   "0000012c",
                   &back1);
    }
    {
        nack_t n(2, {1, 2, 65535}), back;
        round_trip(n,
                   "020003"
                   "00010002ffff",
                   &back);
        EXPECT_EQ(back.sequences, n.sequences);
        // A group entry is a 16-bit number followed by a 32-bit one, so 100 becomes 0064 and
        // 0x1234 becomes 00001234, unlike the 16-bit sequences of the nack above.
        group_ack_t g(2, {{100, 0x1234}}), gback;
        round_trip(g,
                   "020001"
                   "006400001234",
                   &gback);
        EXPECT_EQ(gback.entries, g.entries);
    }
    qos_probe_end_pdu_t end, end_back;
    end.probe_class = 3;
    end.value1 = 1;
    end.value2 = 2;
    round_trip(end, "0300010002", &end_back);
    qos_probe_dummy_data_pdu_t dummy, dummy_back;
    dummy.header.byte0 = 0x28;
    dummy.header.sequence = 7;
    // The filler is sent as a 32-bit count after the 9 bytes of packet header, in which the fields
    // left unset are zero.
    dummy.filler = 10;
    round_trip(dummy,
               "28"
               "00"
               "0007"
               "00000000"
               "00"
               "0000000a",
               &dummy_back);
    EXPECT_EQ(dummy_back.filler, 10u);
    qos_monitor_pdu_t mon("a,b"), mon_back;
    round_trip(mon, "1400000003612c62", &mon_back);
    qos_network_info_pdu_t net, net_back;
    net.entries = {{2, 5, 6, 7}};
    round_trip(net,
               "01"
               "02"
               "00000005"
               "00000006"
               "07",
               &net_back);
    EXPECT_EQ(net_back.entries, net.entries);
    qos_set_remote_bw_pdu_t bw(3, 512000), bw_back;
    round_trip(bw, "030007d000", &bw_back);
    qos_retrans_info_pdu_t rt, rt_back;
    rt.stream = 2;
    rt.value = 3;
    round_trip(rt, "0203", &rt_back);
    EXPECT_EQ(rt_back.retry_limit(), 3);
    qos_receiver_capability_pdu_t cap, cap_back(pdu_base_t(0));
    round_trip(cap, "0101", &cap_back);
    qos_loss_congestion_confirm_request_pdu_t req, req_back;
    req.stream = 2;
    req.value = 9;
    round_trip(req, "0200000009", &req_back);
    qos_loss_congestion_confirm_notification_pdu_t note(4), note_back;
    round_trip(note, "0400000000", &note_back);
    EXPECT_EQ(note.type(), 58);
}

TEST(qos_catalogue, limits_refuse_with_minus_one) {
    int rc = 0;
    // Too many sequences are not an error: 600 are cut to 512 (0x0200) and encoding succeeds, so a
    // sender must not assume that all of them went out. The size is 2 header bytes, 3 for stream
    // and count, 1024 for the sequences and 4 for the empty table.
    nack_t big(1, std::vector<uint16_t>(600, 5));
    const auto bytes = encode(big, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hex(bytes).substr(4, 6), "010200");  // stream 1, count 512
    EXPECT_EQ(bytes.size(), 2 + 3 + 2 * 512 + 4u);

    nack_t bad_stream(7, {1});
    EXPECT_TRUE(encode(bad_stream, &rc).empty());
    EXPECT_EQ(rc, -1);
    qos_recv_report_pdu_t report(kQosReportMany);
    report.entries = {report_entry(7, 1)};
    encode(report, &rc);
    EXPECT_EQ(rc, -1);
    // Each pair breaks one limit and leaves the other field at the value report_entry() gives it.
    // The entry is rebuilt on every pass so that the first change does not carry over.
    for (auto [bits, bytes_] : {std::pair<uint16_t, uint16_t>{10000, 2}, {12, 1400}}) {
        report.entries = {report_entry(1, 1)};
        report.entries[0].record.map_bits = bits;
        report.entries[0].record.map_bytes = bytes_;
        encode(report, &rc);
        EXPECT_EQ(rc, -1) << bits << " " << bytes_;
    }

    struct {
        const char* name;
        const char* bytes;
        int rc;
    } const decodes[] = {
        {"report with 7 entries",
         "0001"
         "07aa",
         -1},
        {"report entry of stream 7",
         "0001"
         "01aa0107",
         -1},
        {"nack of stream 7",
         "0201"
         "070000",
         -1},
        {"filler 1601, before the table",
         "3301"
         "000000000000000000"
         "00000641"
         "00000000",
         -1},
        {"network info of 7 entries",
         "3501"
         "07",
         -1},
        {"retrans info of stream 7",
         "3701"
         "0703",
         -1},
        {"short datagram",
         "3701"
         "02",
         11},
    };
    for (const auto& d : decodes) {
        SCOPED_TRACE(d.name);
        const auto b = unhex(d.bytes);
        pdu_base_t header;
        // The first byte is the whole type here because the types in these rows are below 128; a
        // larger one would need its second byte as well.
        header.set_type(b[0]);
        auto pdu = make_qos_pdu(header);
        ASSERT_TRUE(pdu);
        // Several rows stop right after a bad count, yet expect -1 and not 11. The limit must
        // therefore be checked before the entries or the filler are read, or the missing bytes
        // would be reported first.
        EXPECT_EQ(decode(*pdu, b), d.rc);
    }
    {
        pdu_base_t unknown;
        unknown.set_type(4);
        // A type without a class gives null, so a caller has to test the result before decoding.
        EXPECT_EQ(make_qos_pdu(unknown), nullptr);
    }

    // A map of 1400 bytes: a type 1 report is read without its map bytes.
    qos_recv_report_pdu_t one(pdu_base_t(0));
    // class 1, stream 1, kind 1, eight zero words, four zero transitions, 1 bit in 1400 bytes.
    const auto type1 = unhex(
        "0101"
        "0101"
        "01" +
        std::string(64, '0') +
        "0000000000000000"
        "0001"
        "0578"
        "00000000");
    // The map size 0578 is 1400, but only the 4 bytes of the empty table follow. Decoding succeeds
    // because the map is passed over; trying to read it would run short. The record keeps the
    // claimed 1400, so map_bytes alone does not say that the map was filled.
    ASSERT_EQ(decode(one, type1), 0);
    ASSERT_EQ(one.entries.size(), 1u);
    EXPECT_EQ(one.entries[0].record.map_bytes, 1400);
}

// The getters accept a u8 entry. Index 2 finds "bw_level_ds" as u8 and returns 4, index 3 finds
// "bw_level_video" as u16 and returns 0, and index 1 has no entry and returns 255. Index 0 gives
// 255 as well. The type decides and not the size of the number: a u32 holding 1 also reads as 0.
TEST(qos_catalogue, table_levels_read_255_when_missing_and_0_for_another_type) {
    qos_network_info_pdu_t net;
    net.table()->set("bw_level_ds", para_value_t::scalar(para_value_t::u8, 4));
    net.table()->set("bw_level_video", para_value_t::scalar(para_value_t::u16, 4));
    EXPECT_EQ(net.bw_level(1), 255);
    EXPECT_EQ(net.bw_level(2), 4);
    EXPECT_EQ(net.bw_level(3), 0);
    EXPECT_EQ(net.bw_level(0), 255);
    qos_retrans_info_pdu_t rt;
    EXPECT_EQ(rt.mx_ack_num(), 255);
    EXPECT_EQ(rt.peer_qos_fec_gr(), 255);
    rt.table()->set("qos_mx_ack_num", para_value_t::scalar(para_value_t::u8, 3));
    rt.table()->set("peer_qos_fec_gr", para_value_t::scalar(para_value_t::u32, 1));
    EXPECT_EQ(rt.mx_ack_num(), 3);
    EXPECT_EQ(rt.peer_qos_fec_gr(), 0);
}

}  // namespace
