#include "asproxy/rtp_extensions.h"

#include <gtest/gtest.h>

#include <vector>

#include "asproxy/common/rtp_helpers.h"
#include "support/hex.h"

namespace rtp_extensions_test {

using namespace Corvane;
using miravon::test::hex;
using miravon::test::unhex;

std::vector<uint8_t> frame_info(uint16_t frame_id, uint16_t reference_id) {
    FrameInfoElement::Fields f;
    f.frame_start = true;
    f.type = true;
    f.layer = 2;
    f.frame_id = frame_id;
    f.reference_id = reference_id;
    std::vector<uint8_t> e(FrameInfoElement::kSize);
    EXPECT_TRUE(FrameInfoElement::Build(e.size(), e.data(), f, nullptr));
    return e;
}

std::vector<uint8_t> source_size(uint16_t w, uint16_t h) {
    std::vector<uint8_t> e(SourceSizeElement::kSize);
    EXPECT_TRUE(SourceSizeElement::Build(e.size(), e.data(), w, h, nullptr));
    return e;
}

TEST(extension_block, builds_elements_in_order_with_fill_to_a_word) {
    const auto e3 = frame_info(0x0102, 0x0102);
    const auto e6 = source_size(1920, 1080);
    const uint8_t* both[] = {e3.data(), e6.data()};
    uint8_t out[32];
    size_t size = 0;
    ASSERT_TRUE(BuildExtensionBlock(sizeof out, out, 2, both, &size));
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(hex(out, size),
              "bede0003"
              "3500a201020102"
              "6307800438");
    EXPECT_TRUE(IsExtensionBlock(out, size));

    const uint8_t* one[] = {e3.data()};
    ASSERT_TRUE(BuildExtensionBlock(sizeof out, out, 1, one, &size));
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(hex(out, size),
              "bede0002"
              "3500a201020102"
              "00");

    // Refused: an ID twice, 15 elements, a null element, too little room.
    const uint8_t* twice[] = {e3.data(), e3.data()};
    EXPECT_FALSE(BuildExtensionBlock(sizeof out, out, 2, twice, &size));
    std::vector<const uint8_t*> fifteen(15, e6.data());
    EXPECT_FALSE(BuildExtensionBlock(sizeof out, out, 15, fifteen.data(), &size));
    const uint8_t* null_one[] = {nullptr};
    EXPECT_FALSE(BuildExtensionBlock(sizeof out, out, 1, null_one, &size));
    EXPECT_FALSE(BuildExtensionBlock(15, out, 2, both, &size));
    EXPECT_EQ(size, 16u);  // reported all the same
    EXPECT_TRUE(BuildExtensionBlock(0, nullptr, 2, both, &size));
}

TEST(extension_block, check_wants_the_profile_and_the_exact_length) {
    const auto block = unhex("bede000120500000");
    EXPECT_TRUE(IsExtensionBlock(block.data(), block.size()));
    EXPECT_FALSE(IsExtensionBlock(block.data(), block.size() - 1));
    EXPECT_FALSE(IsExtensionBlock(block.data(), 3));
    EXPECT_FALSE(IsExtensionBlock(nullptr, 8));
    const auto other_profile = unhex("1000000120500000");
    EXPECT_FALSE(IsExtensionBlock(other_profile.data(), other_profile.size()));
}

TEST(extension_block, find_skips_padding_and_stops_at_the_block_end) {
    // Element 2, two bytes of zero padding, element 7, then a cut-off element 3 at the end.
    const auto block = unhex(
        "bede0002"
        "2050"
        "0000"
        "7009"
        "3500");
    size_t size = 99;
    const uint8_t* e = FindExtensionElement(block.data(), StreamIdElement::kId, &size);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, block.data() + 8);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(StreamIdElement::GetStreamId(e), 9);
    EXPECT_NE(FindExtensionElement(block.data(), NibbleElement::kId, nullptr), nullptr);
    // Element 3 says 7 bytes but the block ends after 2 of them: not found.
    EXPECT_EQ(FindExtensionElement(block.data(), FrameInfoElement::kId, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(FindExtensionElement(block.data(), 5, &size), nullptr);
}

// RTP packets with an extension block of the given bytes.
std::vector<uint8_t> rtp_with_block(const std::vector<uint8_t>& block) {
    rtp_header_t h;
    h.marker_pt = 99 << 1;
    std::vector<uint8_t> out(256);
    size_t size = 0;
    const uint8_t payload[3] = {0x65, 1, 2};
    EXPECT_TRUE(rtp_build(out.size(), out.data(), h, block.data(), block.size(), payload, 3, 0, &size));
    out.resize(size);
    return out;
}

TEST(extension_block, frame_info_packets_and_their_extended_twins) {
    const auto e3 = frame_info(5, 5);
    FrameInfoExElement::Fields ex;
    ex.value3 = 0xbeef;
    uint8_t e4[FrameInfoExElement::kSize];
    ASSERT_TRUE(FrameInfoExElement::Build(sizeof e4, e4, ex, nullptr));
    uint8_t block[32];
    size_t size = 0;
    const uint8_t* with3[] = {e3.data()};
    ASSERT_TRUE(BuildExtensionBlock(sizeof block, block, 1, with3, &size));
    const auto p3 = rtp_with_block({block, block + size});
    const uint8_t* with4[] = {e4};
    ASSERT_TRUE(BuildExtensionBlock(sizeof block, block, 1, with4, &size));
    const auto p4 = rtp_with_block({block, block + size});

    EXPECT_TRUE(IsFrameInfoPacket(p3.data(), p3.size()));
    EXPECT_FALSE(IsFrameInfoExPacket(p3.data(), p3.size()));
    EXPECT_TRUE(IsFrameInfoExPacket(p4.data(), p4.size()));
    EXPECT_FALSE(IsFrameInfoPacket(p4.data(), p4.size()));

    // Cut into the block, another profile, or an element 3 of the wrong size: not frame info.
    EXPECT_FALSE(IsFrameInfoPacket(p3.data(), 20));
    auto other = p3;
    other[12] = 0x10;
    EXPECT_FALSE(IsFrameInfoPacket(other.data(), other.size()));
    const auto short3 =
        rtp_with_block(unhex("bede0002"
                             "340000000000"
                             "0000"));
    EXPECT_FALSE(IsFrameInfoPacket(short3.data(), short3.size()));
    // A block whose last element runs past its end, in a packet whose bytes stop there too.
    const auto cut =
        rtp_with_block(unhex("bede0001"
                             "00003500"));
    EXPECT_FALSE(IsFrameInfoPacket(cut.data(), cut.size() - 3));
    EXPECT_FALSE(IsFrameInfoPacket(cut.data(), cut.size()));
}

TEST(extension_elements, builders_check_ranges_and_size_queries) {
    uint8_t out[16];
    size_t size = 0;
    FrameInfoElement::Fields f3;
    EXPECT_FALSE(FrameInfoElement::Build(6, out, f3, &size));
    EXPECT_TRUE(FrameInfoElement::Build(0, nullptr, f3, &size));
    EXPECT_EQ(size, 7u);
    for (auto bad : {&FrameInfoElement::Fields::reserved3, &FrameInfoElement::Fields::layer}) {
        FrameInfoElement::Fields f = f3;
        f.*bad = 8;
        EXPECT_FALSE(FrameInfoElement::Build(sizeof out, out, f, &size));
    }
    f3.transform = 4;
    EXPECT_FALSE(FrameInfoElement::Build(sizeof out, out, f3, &size));

    FrameInfoExElement::Fields f4;
    for (auto bad : {&FrameInfoExElement::Fields::transform, &FrameInfoExElement::Fields::value_a,
                     &FrameInfoExElement::Fields::value_b}) {
        FrameInfoExElement::Fields f = f4;
        f.*bad = 4;
        EXPECT_FALSE(FrameInfoExElement::Build(sizeof out, out, f, &size));
    }
    f4.reserved3 = 8;
    EXPECT_FALSE(FrameInfoExElement::Build(sizeof out, out, f4, &size));

    EXPECT_FALSE(NibbleElement::Build(sizeof out, out, 16, &size));
    EXPECT_FALSE(ExtraValueElement::Build(sizeof out, out, 4, &size));
    const uint8_t sixteen[16] = {};
    EXPECT_FALSE(NibbleListElement::Build(sizeof out, out, sixteen, 16, &size));
    const uint8_t big_value[1] = {16};
    EXPECT_FALSE(NibbleListElement::Build(sizeof out, out, big_value, 1, &size));
    EXPECT_FALSE(SourceSizeElement::Build(4, out, 1, 1, &size));
    EXPECT_FALSE(StreamIdElement::Build(1, out, 1, &size));
}

TEST(extension_elements, wire_bytes_of_each_kind) {
    uint8_t out[16];
    size_t size = 0;
    const uint8_t one_two_three[3] = {1, 2, 3};
    ASSERT_TRUE(NibbleListElement::Build(sizeof out, out, one_two_three, 3, &size));
    EXPECT_EQ(hex(out, size), "113123");
    EXPECT_TRUE(NibbleListElement::Check(out, size));
    EXPECT_EQ(NibbleListElement::Value(out, 2), 3);
    ASSERT_TRUE(NibbleListElement::Build(sizeof out, out, nullptr, 0, &size));
    EXPECT_EQ(hex(out, size), "1000");
    const uint8_t four[4] = {15, 14, 13, 12};
    ASSERT_TRUE(NibbleListElement::Build(sizeof out, out, four, 4, &size));
    EXPECT_EQ(hex(out, size), "124fedc0");
    EXPECT_EQ(NibbleListElement::Count(out), 4);

    ASSERT_TRUE(NibbleElement::Build(sizeof out, out, 9, &size));
    EXPECT_EQ(hex(out, size), "2090");
    ASSERT_TRUE(ExtraValueElement::Build(sizeof out, out, 3, &size));
    EXPECT_EQ(hex(out, size), "50c0");
    ASSERT_TRUE(SourceSizeElement::Build(sizeof out, out, 1280, 720, &size));
    EXPECT_EQ(hex(out, size), "63050002d0");
    ASSERT_TRUE(StreamIdElement::Build(sizeof out, out, 0, &size));
    EXPECT_EQ(hex(out, size), "7000");

    FrameInfoElement::Fields f;
    f.fec_protected = true;
    f.reserved3 = 5;
    f.group_end = true;
    f.transform = 2;
    f.frame_end = true;
    f.flags = true;
    f.reserved1 = true;
    f.layer = 7;
    f.frame_id = 0xfffe;
    f.reference_id = 1;
    ASSERT_TRUE(FrameInfoElement::Build(sizeof out, out, f, &size));
    EXPECT_EQ(hex(out, size),
              "35"
              "d6"
              "5f"
              "fffe"
              "0001");

    FrameInfoExElement::Fields x;
    x.group_start = true;
    x.frame_start = true;
    x.type = true;
    x.value_a = 2;
    x.value_b = 1;
    x.value1 = 1;
    x.value2 = 2;
    x.value3 = 3;
    ASSERT_TRUE(FrameInfoExElement::Build(sizeof out, out, x, &size));
    EXPECT_EQ(hex(out, size),
              "47"
              "08"
              "a9"
              "000100020003");
}

TEST(extension_elements, checks_want_size_and_header_byte) {
    struct {
        const char* name;
        bool (*check)(const uint8_t*, size_t);
        const char* good;
    } const kinds[] = {
        {"nibble list", &NibbleListElement::Check, "113123"},
        {"nibble", &NibbleElement::Check, "2090"},
        {"frame info", &FrameInfoElement::Check, "35000000000000"},
        {"frame info ex", &FrameInfoExElement::Check, "470000000000000000"},
        {"extra value", &ExtraValueElement::Check, "50c0"},
        {"source size", &SourceSizeElement::Check, "6300000000"},
        {"stream id", &StreamIdElement::Check, "7000"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        auto e = unhex(k.good);
        EXPECT_TRUE(k.check(e.data(), e.size()));
        EXPECT_FALSE(k.check(e.data(), e.size() - 1));
        EXPECT_FALSE(k.check(nullptr, e.size()));
        e[0] ^= 0x01;
        EXPECT_FALSE(k.check(e.data(), e.size()));
    }
    // The nibble list's size must also agree with its count.
    const auto wrong_count = unhex("115123");
    EXPECT_FALSE(NibbleListElement::Check(wrong_count.data(), wrong_count.size()));
}

// Each setter writes its own bits and leaves every other bit of the element as it was.
TEST(extension_elements, setters_change_only_their_bits) {
    struct setter_case {
        const char* name;
        const char* element;  // all ones but the header
        void (*set_zero)(uint8_t*);
        const char* after;
    };
    const setter_case cases[] = {
        {"nibble value", "20ff", [](uint8_t* e) { NibbleElement::SetValue(e, 0); }, "200f"},
        {"extra value", "50ff", [](uint8_t* e) { ExtraValueElement::SetValue(e, 0); }, "503f"},
        {"fec protected", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetFecProtected(e, false); },
         "357fffffffffff"},
        {"3-bit value", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetReserved3(e, 0); },
         "358fffffffffff"},
        {"group start", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetGroupStart(e, false); },
         "35f7ffffffffff"},
        {"group end", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetGroupEnd(e, false); },
         "35fbffffffffff"},
        {"transform", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetTransform(e, 0); },
         "35fcffffffffff"},
        {"frame start", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetFrameStart(e, false); },
         "35ff7fffffffff"},
        {"frame end", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetFrameEnd(e, false); },
         "35ffbfffffffff"},
        {"type", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetType(e, false); }, "35ffdfffffffff"},
        {"flags", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetFlags(e, false); },
         "35ffefffffffff"},
        {"1-bit value", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetReserved1(e, false); },
         "35fff7ffffffff"},
        {"layer", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetLayer(e, 0); }, "35fff8ffffffff"},
        {"frame id", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetFrameId(e, 0); },
         "35ffff0000ffff"},
        {"reference id", "35ffffffffffff", [](uint8_t* e) { FrameInfoElement::SetReferenceId(e, 0); },
         "35ffffffff0000"},
        {"ex value a", "47ffffffffffffffff", [](uint8_t* e) { FrameInfoExElement::SetValueA(e, 0); },
         "47fff3ffffffffffff"},
        {"ex value b", "47ffffffffffffffff", [](uint8_t* e) { FrameInfoExElement::SetValueB(e, 0); },
         "47fffcffffffffffff"},
        {"ex value 3", "47ffffffffffffffff", [](uint8_t* e) { FrameInfoExElement::SetValue3(e, 0); },
         "47ffffffffffff0000"},
        {"width", "63ffffffff", [](uint8_t* e) { SourceSizeElement::SetWidth(e, 0); }, "630000ffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = unhex(c.element);
        c.set_zero(e.data());
        EXPECT_EQ(hex(e), c.after);
    }
    // Getters read back what the setters wrote.
    auto e = unhex("35000000000000");
    FrameInfoElement::SetLayer(e.data(), 5);
    FrameInfoElement::SetReferenceId(e.data(), 0x1234);
    FrameInfoElement::SetTransform(e.data(), 3);
    EXPECT_EQ(FrameInfoElement::GetLayer(e.data()), 5);
    EXPECT_EQ(FrameInfoElement::GetReferenceId(e.data()), 0x1234);
    EXPECT_EQ(FrameInfoElement::GetTransform(e.data()), 3);
    EXPECT_FALSE(FrameInfoElement::GetFrameStart(e.data()));
}

}  // namespace
