// Package pdu headers, bodies and the TLV extension: wire bytes written out by hand from the
// protocol's layout, and every decode limit.
#include "common/platform/tp/src/pkg_socket/tp_pdu.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/common/platform/tp/chain_bytes.h"

namespace tp_pdu_test {

using namespace tvn;
using tp_test::bytes;
using tp_test::chain;
using tp_test::from_hex;

// A stream header is the type byte and a 16-bit body length, high byte first: 05 00 0a is a data
// pdu with a body of 10 bytes. A datagram header is the type byte alone, so its body length has to
// come from what is left in the chain.
TEST(tp_pdu_header, stream_header_fits_at_three_bytes_and_completes_at_its_length) {
    pdu_with_length_t h;
    EXPECT_FALSE(h.header_fits(2));
    EXPECT_TRUE(h.header_fits(3));
    // Blocks of two bytes split the length field between the first and the second block.
    chain c(from_hex("05000a"), 2);
    ASSERT_EQ(h.decode_type(c.head), 0);
    EXPECT_EQ(h.type(), pdu_type::data);
    EXPECT_EQ(h.body_length(c.head), 10u);
    EXPECT_FALSE(h.is_complete(9));
    EXPECT_TRUE(h.is_complete(10));

    pdu_with_length_t cut;
    chain one(from_hex("05"), 4);
    EXPECT_EQ(cut.decode_type(one.head), 999) << "the length bytes are missing";

    chain out;
    pdu_with_length_t w;
    w.set_type(pdu_type::close, 0x1234);
    ASSERT_EQ(w.encode_type(out.head), 0);
    EXPECT_EQ(out.read_all(), from_hex("071234"));

    tp_pdu_base_t d;  // datagram: the body runs to the datagram's end
    chain dg(from_hex("03aabbcc"), 4);
    ASSERT_EQ(d.decode_type(dg.head), 0);
    EXPECT_EQ(d.type(), pdu_type::keepalive);
    EXPECT_EQ(d.body_length(dg.head), 3u);
    // A datagram arrives whole, so no count of received bytes can make it incomplete.
    EXPECT_TRUE(d.is_complete(0));

    // This chain has room for two bytes, and "xy" uses both.
    chain full(2);
    ASSERT_EQ(full.head->write("xy", 2, nullptr), 0);
    EXPECT_EQ(w.encode_type(full.head), 11) << "no room for the type byte";
}

TEST(tp_pdu_header, check_option_records_offset_on_encode_and_remainder_on_decode) {
    tp_pdu_base_t h;
    uint8_t buffer[1024];
    EXPECT_EQ(h.encode_options(buffer, sizeof buffer), 0u) << "no flag byte, nothing packed";

    // Bit 7 of a flag byte announces another one, so 81 must be followed by the 02.
    h.push_flag(0x81);
    h.push_flag(0x02);
    const uint8_t dh[] = {'2', '3'};
    ASSERT_EQ(h.push_option(kOptionDhGenerator, dh, 2), 0);
    uint8_t check[64];
    std::memset(check, 0xC5, sizeof check);
    ASSERT_EQ(h.push_option(kOptionCheck, check, 64), 0);
    const uint32_t n = h.encode_options(buffer, sizeof buffer);
    // flags 81 02, count 2, {1, 2, "23"}, {5, 64, ...}
    ASSERT_EQ(n, 2u + 1 + 4 + 2 + 64);
    EXPECT_EQ(bytes(buffer, buffer + 9), from_hex("8102020102323305"
                                                  "40"));
    // The check value starts behind 2 flag bytes, the count, 4 bytes of generator option and the
    // check option's own id and length: 2 + 1 + 4 + 2 = 9.
    EXPECT_EQ(h.check_offset(), 9u);
    // Encoding is all or nothing: a buffer that cannot take the whole result yields 0, the same
    // answer as for nothing to pack.
    EXPECT_EQ(h.encode_options(buffer, n - 1), 0u) << "a buffer one byte short";

    tp_pdu_base_t r;
    ASSERT_EQ(r.decode_options(buffer, n), 0);
    EXPECT_EQ(r.flags(), bytes({0x81, 0x02}));
    EXPECT_TRUE(r.has_check());
    // The remainder counts from the first byte of the check value to the end of the options. The
    // check was pushed last, so it is just the value's 64 bytes.
    EXPECT_EQ(r.check_remainder(), 64u);
    tp_option_t o;
    ASSERT_TRUE(r.find_option(kOptionDhGenerator, &o));
    EXPECT_EQ(o.length, 2);
    EXPECT_EQ(o.value[1], '3');
    EXPECT_FALSE(r.find_option(kOptionDhPrime, nullptr));
    EXPECT_EQ(r.decode_options(buffer, n - 1), 11) << "value cut short";
    EXPECT_EQ(r.decode_options(buffer, 1), 11) << "flag byte with bit 7 and nothing after";
}

// An extension decoded from one-byte blocks, so that every field crosses blocks (large inputs
// in larger blocks, which the chain walks faster).
int decode_ext(const bytes& wire, tp_pdu_extension_t* ext) {
    chain c(wire, wire.size() > 4096 ? 4093 : 1);
    pdu_stream_t in(c.head);
    return ext->decode(in);
}

bytes encode_ext(tp_pdu_extension_t* ext, uint32_t* check_position = nullptr) {
    chain c(70000);
    pdu_stream_t out(c.head);
    EXPECT_EQ(ext->encode(out), 0);
    // The position is read after the encode because it depends on what the chain already held when
    // the extension was written.
    if (check_position) *check_position = ext->check_position();
    return c.read_all();
}

ref_auto_ptr<data_block_t> block_of(const bytes& b) {
    ref_auto_ptr<data_block_t> d(data_block_t::create(static_cast<int32_t>(b.size())));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(d->data(), b.data(), b.size());
    return d;
}

TEST(tp_pdu_extension, empty_is_one_zero_byte) {
    ref_auto_ptr<tp_pdu_extension_t> ext(new tp_pdu_extension_t);
    EXPECT_EQ(ext->size(), 1u);
    EXPECT_EQ(encode_ext(ext.get()), from_hex("00"));
    ref_auto_ptr<tp_pdu_extension_t> back(new tp_pdu_extension_t);
    ASSERT_EQ(decode_ext(from_hex("00"), back.get()), 0);
    EXPECT_EQ(back->flags(), bytes({0}));
    EXPECT_TRUE(back->entries().empty());
}

// Bit 0 of the first flag byte announces the entry list, bit 1 the padding. Types and lengths are
// varints, low seven bits first: 300 is 44 + 2 * 128, so AC 02. The list ends at a type of 0,
// which is why an entry of length 0, like type 9 here, does not end it.
TEST(tp_pdu_extension, tlv_and_padding_round_trip_with_their_size) {
    ref_auto_ptr<tp_pdu_extension_t> ext(new tp_pdu_extension_t);
    ASSERT_EQ(ext->add_flag(0x83), 0);  // TLV and padding, and a second flag byte follows
    ASSERT_EQ(ext->add_flag(0x04), 0);
    ASSERT_EQ(ext->add_entry(0x107, block_of({0xAA, 0xBB})), 0);
    ASSERT_EQ(ext->add_entry(300, block_of(bytes(200, 0x11))), 0);
    ASSERT_EQ(ext->add_entry(9, block_of({})), 0);
    ASSERT_EQ(ext->set_padding(3), 0);
    EXPECT_EQ(ext->set_padding(4), 999) << "a padding is already there";
    const bytes wire = encode_ext(ext.get());
    ASSERT_EQ(wire.size(), ext->size());
    // flags; 0x107 = 87 02, len 2, AA BB; 300 = AC 02, 200 = C8 01, 200 x 11; 9, 0; end 00; pad 03 000000
    bytes expect = from_hex(
        "8304"
        "8702"
        "02aabb"
        "ac02c801");
    expect.insert(expect.end(), 200, 0x11);
    const bytes tail = from_hex(
        "0900"
        "00"
        "03000000");
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(wire, expect);

    ref_auto_ptr<tp_pdu_extension_t> back(new tp_pdu_extension_t);
    ASSERT_EQ(decode_ext(wire, back.get()), 0);
    ASSERT_EQ(back->entries().size(), 3u);
    EXPECT_EQ(back->padding(), 3u);
    // Types 0x107 and 0x207 both reduce to 7 and find the same first entry, so types that differ
    // only above the low byte cannot be told apart by a lookup. A missing type gives 5 from
    // find_length and null from find.
    uint32_t len = 0;
    ASSERT_EQ(back->find_length(7, &len), 0) << "lookup compares the low 8 bits";
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(back->find(0x207), back->entries()[0].value.get());
    EXPECT_EQ(back->find(44)->size(), 200) << "300 & 0xFF";
    EXPECT_EQ(back->find_length(8, &len), 5);
    EXPECT_EQ(back->find(8), nullptr);
}

TEST(tp_pdu_extension, decode_limits) {
    auto tlv_of = [](uint32_t value_len) {  // one entry whose value has value_len bytes
        bytes w = {0x01, 0x07};
        // Writes the length seven bits at a time, low group first, with bit 7 set while more
        // follows: 65535 becomes FF FF 03 and 65536 becomes 80 80 04.
        for (uint32_t v = value_len;; v >>= 7) {
            w.push_back(static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80) break;
        }
        w.insert(w.end(), value_len, 0x5A);
        w.push_back(0);
        return w;
    };
    bytes entries_513 = {0x01};
    for (int i = 0; i < 513; ++i) {
        entries_513.push_back(0x07);
        entries_513.push_back(0x00);
    }
    entries_513.push_back(0x00);
    // Cutting three bytes removes the last entry (07 00) and the end of the list; the end is then
    // put back, which leaves 512 entries.
    bytes entries_512(entries_513.begin(), entries_513.end() - 3);
    entries_512.push_back(0x00);
    // 80 sets nothing but the "another byte follows" bit, so neither a list nor a padding is
    // expected behind the flags. Sixteen of them demand a seventeenth byte.
    bytes flags_17(16, 0x80);
    flags_17.push_back(0x00);
    bytes flags_16(15, 0x80);
    flags_16.push_back(0x00);
    bytes pad_65536 = from_hex("02808004");
    pad_65536.insert(pad_65536.end(), 65536, 0);
    bytes pad_65535 = from_hex("02ffff03");
    pad_65535.insert(pad_65535.end(), 65535, 0);

    // A broken limit gives 999, data that runs out gives 11. Among the varints, 8180808001 is 1 +
    // 2^28 and fits 32 bits, while the last byte of 8580808010 adds 2^32 and does not. The length
    // e0d403 is 96 + 84 * 128 + 3 * 16384 = 60000, with three bytes present.
    struct limit_case {
        const char* name;
        bytes wire;
        int expect;
    } cases[] = {
        {"value of 65535 bytes", tlv_of(65535), 0},
        {"value of 65536 bytes", tlv_of(65536), 999},
        {"padding of 65535 bytes", pad_65535, 0},
        {"padding of 65536 bytes", pad_65536, 999},
        {"512 entries", entries_512, 0},
        {"513th entry", entries_513, 999},
        {"16 flag bytes", flags_16, 0},
        {"17th flag byte", flags_17, 999},
        {"5-byte type varint",
         from_hex("01"
                  "8180808001"
                  "00"
                  "00"),
         0},
        {"6-byte type varint",
         from_hex("01"
                  "818080808001"
                  "00"
                  "00"),
         999},
        {"5-byte varint above 32 bits",
         from_hex("01"
                  "8580808010"
                  "00"
                  "00"),
         999},
        {"value longer than the data",
         from_hex("01"
                  "07"
                  "e0d403"
                  "aabbcc"),
         11},
        {"no end of list",
         from_hex("01"
                  "07"
                  "01"
                  "aa"),
         11},
        {"nothing at all", bytes{}, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ref_auto_ptr<tp_pdu_extension_t> ext(new tp_pdu_extension_t);
        EXPECT_EQ(decode_ext(c.wire, ext.get()), c.expect);
    }
    // The limits hold on the building side as well.
    ref_auto_ptr<tp_pdu_extension_t> ext(new tp_pdu_extension_t);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(ext->add_flag(0x80), 0);
    EXPECT_EQ(ext->add_flag(0), 999);
    // A null value and one of 65536 bytes are refused with 2, not 999. Neither refusal takes up a
    // place: 512 entries still fit afterwards.
    EXPECT_EQ(ext->add_entry(1, nullptr), 2);
    EXPECT_EQ(ext->add_entry(1, block_of(bytes(65536))), 2);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(ext->add_entry(1, block_of({})), 0);
    EXPECT_EQ(ext->add_entry(1, block_of({})), 999);
    EXPECT_EQ(ext->set_padding(65536), 999);
}

// Adding the check entry also sets the TLV bit, creating the flags byte if there is none. The
// value goes out as 64 zero bytes.
TEST(tp_pdu_extension, check_entry_is_flagged_and_located) {
    ref_auto_ptr<tp_pdu_extension_t> ext(new tp_pdu_extension_t);
    ASSERT_EQ(ext->add_check_entry(), 0);
    EXPECT_EQ(ext->flags(), bytes({1}));
    ASSERT_EQ(ext->entries().size(), 1u);
    EXPECT_EQ(ext->entries()[0].type, 5u);
    EXPECT_EQ(ext->entries()[0].value->size(), 64);

    // Behind three bytes already in the chain: flag 01, type 05, length 40, then the value.
    chain c(200);
    ASSERT_EQ(c.head->write("abc", 3, nullptr), 0);
    pdu_stream_t out(c.head);
    ASSERT_EQ(ext->encode(out), 0);
    // The position counts from the start of the chain, not of the extension: 3 bytes of "abc",
    // then flags, type and length.
    EXPECT_EQ(ext->check_position(), 6u);
    bytes expect = from_hex(
        "616263"
        "01"
        "05"
        "40");
    expect.insert(expect.end(), 64, 0);
    expect.push_back(0);
    EXPECT_EQ(c.read_all(), expect);

    ref_auto_ptr<tp_pdu_extension_t> back(new tp_pdu_extension_t);
    // The reader must stand on the flags byte, so the three leading bytes are skipped first.
    c.head->rd_skip(3);
    pdu_stream_t in(c.head);
    ASSERT_EQ(back->decode(in), 0);
    EXPECT_TRUE(back->has_check());
    EXPECT_EQ(back->check_remainder(), 65u) << "64 value bytes and the list's end";

    ref_auto_ptr<tp_pdu_extension_t> flagged(new tp_pdu_extension_t);
    ASSERT_EQ(flagged->add_flag(2), 0);
    ASSERT_EQ(flagged->add_check_entry(), 0);
    EXPECT_EQ(flagged->flags(), bytes({3})) << "the TLV bit joins an existing flags byte";
}

TEST(tp_pdu_bodies, keepalive_response_echoes_the_keepalive_under_the_responders_channel) {
    pdu_with_length_t h;
    // The fields are sequence, send time and channel, 32 bits each, high byte first. Blocks of
    // five bytes make them cross block borders.
    chain in(from_hex("03000c"
                      "00000007"
                      "000004d2"
                      "00000009"),
             5);
    ASSERT_EQ(h.decode_type(in.head), 0);
    ref_auto_ptr<pdu_keepalive_t> ka(new pdu_keepalive_t);
    ASSERT_EQ(ka->decode(in.head), 0);
    EXPECT_EQ(ka->sequence(), 7u);
    EXPECT_EQ(ka->send_time(), 1234u);
    EXPECT_EQ(ka->channel_id(), 9u);

    pdu_with_length_t mine;
    // The response takes sequence and send time from the keepalive and writes its header through
    // mine. The header needs the body length, so set_type comes after the response exists and can
    // tell its size, 12.
    ref_auto_ptr<pdu_keepalive_resp_t> resp(new pdu_keepalive_resp_t(&mine, *ka));
    mine.set_type(pdu_type::keepalive_resp, static_cast<uint16_t>(resp->size()));
    chain out;
    ASSERT_EQ(resp->encode_reply(out.head, 42), 0);
    EXPECT_EQ(out.read_all(), from_hex("04000c"
                                       "00000007"
                                       "000004d2"
                                       "0000002a"));

    // A keepalive made without a header can still decode, as ka did above, but not encode.
    ref_auto_ptr<pdu_keepalive_t> headless(new pdu_keepalive_t);
    EXPECT_EQ(headless->encode(out.head, 1, 2, 3), 2) << "no header to write";
}

TEST(tp_pdu_bodies, extended_close_and_keepalive_carry_the_extension_last) {
    pdu_close_ext_t c(509, 0x01020304);
    ASSERT_EQ(c.extension()->add_flag(2), 0);
    ASSERT_EQ(c.extension()->set_padding(2), 0);
    // Reason and channel take 8 bytes; the extension adds its flags byte, the padding length and
    // two padding bytes.
    EXPECT_EQ(c.size(), 8u + 4);
    chain out;
    ASSERT_EQ(c.encode(out.head), 0);
    EXPECT_EQ(out.read_all(), from_hex("000001fd"
                                       "01020304"
                                       "02"
                                       "02"
                                       "0000"));
    pdu_close_ext_t back;
    ASSERT_EQ(back.decode(out.head), 0);
    EXPECT_EQ(back.reason(), 509u);
    EXPECT_EQ(back.channel_id(), 0x01020304u);
    EXPECT_EQ(back.extension()->padding(), 2u);

    pdu_close_t plain;
    chain short_close(from_hex("0001fd"), 8);
    EXPECT_EQ(plain.decode(short_close.head), 11);

    tp_pdu_base_t h;
    ref_auto_ptr<pdu_keepalive_ext_t> ka(new pdu_keepalive_ext_t(&h));
    h.set_type(pdu_type::keepalive, 0);
    EXPECT_EQ(ka->size(), 13u);
    chain k;
    // The arguments are not in wire order: the first, 2, is written as the second field and the
    // second, 1, as the first. The datagram header adds only its type byte, and the empty
    // extension ends the pdu with 00.
    ASSERT_EQ(ka->encode(k.head, 2, 1, 3), 0);
    EXPECT_EQ(k.read_all(), from_hex("03"
                                     "00000001"
                                     "00000002"
                                     "00000003"
                                     "00"));

    // Four bytes take the type byte but not the whole 32-bit field behind it.
    chain full(4);
    EXPECT_EQ(ka->encode(full.head, 2, 1, 3), 11) << "the base fields' error, nothing more";
    EXPECT_EQ(full.length(), 4u);
}

TEST(tp_pdu_bodies, data_header_round_trips_with_tlv_and_padding) {
    pdu_with_length_t h;
    pdu_data_header_t dh(&h);
    ASSERT_EQ(dh.extension()->add_flag(3), 0);
    ASSERT_EQ(dh.extension()->add_entry(17, block_of({1, 2, 3})), 0);
    ASSERT_EQ(dh.extension()->set_padding(5), 0);
    EXPECT_EQ(dh.size(), 6u + 1 + 2 + 3 + 1 + 1 + 5);
    // The header's length covers the payload too, so the two bytes of "hi" are added before
    // encoding: 19 + 2 = 21, written as 0015.
    h.set_type(pdu_type::data, static_cast<uint16_t>(dh.size() + 2));
    chain out;
    ASSERT_EQ(dh.encode(out.head, 0xBEEF, 77), 0);
    ASSERT_EQ(out.head->write("hi", 2, nullptr), 0);
    EXPECT_EQ(out.read_all(), from_hex("050015"
                                       "beef"
                                       "0000004d"
                                       "03"
                                       "1103010203"
                                       "00"
                                       "05"
                                       "0000000000"
                                       "6869"));

    pdu_with_length_t rh;
    ASSERT_EQ(rh.decode_type(out.head), 0);
    pdu_data_header_t back;
    ASSERT_EQ(back.decode(out.head), 0);
    EXPECT_EQ(back.sequence(), 0xBEEF);
    EXPECT_EQ(back.channel_id(), 77u);
    EXPECT_EQ(back.extension()->padding(), 5u);
    EXPECT_EQ(out.read_all(), from_hex("6869")) << "the payload stays";
    // Clearing also empties the extension: 6 bytes of sequence and channel and one zero flags byte
    // remain.
    back.clear();
    EXPECT_EQ(back.size(), 7u);
}

}  // namespace
