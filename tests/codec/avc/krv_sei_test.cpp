// The codec's SEI messages: video assist, bits info and picture ROI, written, found and
// parsed; and streams carrying them as FFmpeg decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_pic_roi_sei.h"
#include "codec/avc/krv_sei.h"
#include "support/media_clips.h"

namespace krv_sei_test {

using namespace ns_avc;

uint32_t error_of(krv_result rc) {
    return ns_util::krv_error_number(rc);
}

// An SEI NAL unit (header, payload, trailing bits) as RBSP, from a payload writer.
template <class Writer>
std::vector<uint8_t> sei_unit(Writer& writer, krv_result* rc = nullptr) {
    std::vector<uint8_t> buffer(1 << 21);
    krvCEncBitstream w;
    w.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
    w.PutBits(8, 0x06);
    const krv_result result = writer.Process(&w);
    if (rc) *rc = result;
    w.AlignWithStopBit();
    const uint32_t bits = w.GetBitPos();
    w.FlushBits();
    buffer.resize(bits / 8);
    return buffer;
}

// Parses the unit's first message through the locating step, from a buffer of its exact size.
krv_result parse_unit(const std::vector<uint8_t>& unit, krvCPicRoiInfoSEIParser* roi,
                      krvCVideoAssistInfoSEIParser* assist) {
    auto exact = std::make_unique<uint8_t[]>(unit.size());
    std::memcpy(exact.get(), unit.data(), unit.size());
    krvCDecBitstream reader;
    reader.Init(exact.get(), static_cast<int32_t>(unit.size()));
    reader.SkipBits(8);
    return krvParseCodecSei(&reader, roi, assist);
}

std::vector<uint8_t> annex_b(const std::vector<uint8_t>& unit) {
    std::vector<uint8_t> out(2 * unit.size() + 8);
    int32_t length = 0;
    krvPackNalUnit(out.data(), unit.data(), &length, static_cast<int32_t>(unit.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

TEST(video_assist_sei, written_unit_and_its_parse) {
    krvCVideoAssistInfoSEIWriter writer;
    const int32_t values[] = {1, 0x1234, 0xFFFF, 7};
    std::copy(values, values + 4, writer.assist_value);
    writer.assist_word[0] = 0x200;
    writer.assist_word[1] = 0xDEADBEEF;
    const int32_t extras[] = {9, 10, 11, 0xABCD};
    std::copy(extras, extras + 4, writer.assist_extra);
    const auto unit = sei_unit(writer);
    ASSERT_EQ(unit.size(), 32u);  // header, 30 payload bytes, trailing bits
    EXPECT_EQ(unit[1], 5);
    EXPECT_EQ(unit[2], 20);  // the size covers tag, values and words; the extras lie beyond
    EXPECT_EQ(std::string(unit.begin() + 3, unit.begin() + 7), "VEXO");
    EXPECT_EQ(unit.back(), 0x80);

    krvCVideoAssistInfoSEIParser parser;
    ASSERT_EQ(parse_unit(unit, nullptr, &parser), 0u);
    EXPECT_EQ(parser.payload_size, 20);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(parser.assist_value[i], values[i]);
        EXPECT_EQ(parser.assist_extra[i], extras[i]);
    }
    EXPECT_EQ(parser.assist_word[1], 0xDEADBEEFu);

    // 16 bytes after the tag: values and words only; 15: nothing at all.
    krvCVideoAssistInfoSEIParser later;
    later.assist_extra[0] = 77;
    std::vector<uint8_t> short_unit(unit.begin(), unit.begin() + 7 + 16);
    short_unit.push_back(0x80);
    ASSERT_EQ(parse_unit(short_unit, nullptr, &later), 0u);
    EXPECT_EQ(later.assist_value[1], 0x1234);
    EXPECT_EQ(later.assist_word[0], 0x200u);
    EXPECT_EQ(later.assist_extra[0], 77);
    krvCVideoAssistInfoSEIParser none;
    std::vector<uint8_t> shorter(unit.begin(), unit.begin() + 7 + 15);
    shorter[2] = 19;
    ASSERT_EQ(parse_unit(shorter, nullptr, &none), 0u);
    EXPECT_EQ(none.assist_value[1], 0);

    // Other types, sizes beyond the unit, and other tags pass by.
    std::vector<uint8_t> other = unit;
    other[2] = 40;
    ASSERT_EQ(parse_unit(other, nullptr, &none), 0u);
    EXPECT_EQ(none.assist_value[1], 0);
    EXPECT_EQ(parse_unit({0x06, 0xFF, 0xFF}, nullptr, &none), 0u);  // ends inside the type
}

TEST(bits_info_sei, payload_layout_flags_and_search) {
    krvCBitsInfoSEIWriter writer;
    for (int i = 0; i < 17; ++i)
        writer.field[i] = i + 1;
    writer.field[6] = 1;  // key frame
    writer.field[7] = 0, writer.field[8] = 0, writer.field[9] = 1, writer.field[10] = 1, writer.field[11] = 1;
    const auto unit = sei_unit(writer);
    ASSERT_EQ(unit.size(), 1 + 2 + 27 + 1u);
    EXPECT_EQ(unit[2], 27);
    const uint8_t* payload = unit.data() + 3;
    EXPECT_EQ(std::string(payload, payload + 4), "BSIF");
    EXPECT_EQ(payload[4], 1);                       // field 1
    EXPECT_EQ(payload[9] << 8 | payload[10], 5);    // field 5, the bit rate
    EXPECT_EQ(payload[11], 13);                     // field 13
    EXPECT_EQ(payload[12], 4);                      // field 4
    EXPECT_EQ(payload[21] << 8 | payload[22], 17);  // field 17
    EXPECT_EQ(payload[25] << 8 | payload[26], 1569);

    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    auto frame = annex_b(unit);
    frame.insert(frame.end(), idr.begin(), idr.end());
    krvCBitsInfoSEIParser parser;
    ASSERT_EQ(parser.FindInFrame(frame.data(), static_cast<int32_t>(frame.size())), 1);
    const int expect[] = {1, 2, 3, 4, 5, 6, 1, 0, 0, 1, 1, 1, 13, 14, 15, 16, 17};
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(parser.field[i], expect[i]) << "field " << i + 1;

    // Only SEI units before the first other unit count.
    std::vector<uint8_t> sps_first(8 + frame.size());
    const uint8_t sps[8] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E};
    std::memcpy(sps_first.data(), sps, 8);
    std::memcpy(sps_first.data() + 8, frame.data(), frame.size());
    krvCBitsInfoSEIParser other;
    EXPECT_EQ(other.FindInFrame(sps_first.data(), static_cast<int32_t>(sps_first.size())), 0);
    auto small = frame;
    small[6] = 26;  // payloadSize below 27
    EXPECT_EQ(other.FindInFrame(small.data(), static_cast<int32_t>(small.size())), 0);

    // A frame ending in an SEI header: nothing is read beyond it (exact-size buffers).
    for (const std::vector<uint8_t>& tail : {std::vector<uint8_t>{0x41, 0x42, 0x43, 0, 0, 1, 6, 5},
                                             std::vector<uint8_t>{0x41, 0x42, 0x43, 0x44, 0, 0, 1, 6}}) {
        auto exact = std::make_unique<uint8_t[]>(tail.size());
        std::memcpy(exact.get(), tail.data(), tail.size());
        EXPECT_EQ(other.FindInFrame(exact.get(), static_cast<int32_t>(tail.size())), 0);
    }

    uint8_t out[krvCBitsInfoSEIParser::kBufferBytes];
    std::vector<uint8_t> big(300, 0x11);
    int32_t length = 0;
    EXPECT_TRUE(krvCopySeiRbsp(big.data(), out, &length, 300));
    EXPECT_EQ(length, 200);
    EXPECT_FALSE(krvCopySeiRbsp(nullptr, out, &length, 10));
    EXPECT_FALSE(krvCopySeiRbsp(big.data(), out, &length, 0));
}

TEST(pic_roi_sei, regions_as_written_and_read) {
    krvCPicRoiInfoSEIWriter writer;
    const krvRoiRegion rects[3] = {{0.25f, 0.25f, 0.75f, 1.0f, 0}, {0.1f, 0.1f, 0.2f, 0.2f, 0}, {0, 0, 1, 1, 0}};
    writer.SetRegions(rects, 3);  // only the first is written
    const auto unit = sei_unit(writer);
    EXPECT_EQ(writer.payload_size, 11);
    EXPECT_EQ(writer.written_count, 1);
    const std::vector<uint8_t> expect = {0x06, 5, 11, 'V', 'X', 'P', 'R', 1, 1, 0x24, 0x04, 0x0C, 0x0F, 0xF8, 0x80};
    // 2, 64, 64, 192, 255 in 4 and 8 bits, the alignment bits that close the eleventh byte,
    // then the unit's stop bit.
    EXPECT_EQ(unit, expect);

    krvCPicRoiInfoSEIParser parser;
    ASSERT_EQ(parse_unit(unit, &parser, nullptr), 0u);
    EXPECT_EQ(parser.region_count, 1);
    EXPECT_FLOAT_EQ(parser.regions[0].left, 0.25f);
    EXPECT_FLOAT_EQ(parser.regions[0].right, 0.75f);
    EXPECT_FLOAT_EQ(parser.regions[0].bottom, 255.0f / 256.0f);

    writer.SetRegions(rects, 0);
    const auto empty = sei_unit(writer);
    EXPECT_EQ(std::vector<uint8_t>(empty.begin() + 7, empty.begin() + 9), (std::vector<uint8_t>{1, 0}));
    parser.EndFrame();
    ASSERT_EQ(parse_unit(empty, &parser, nullptr), 0u);
    parser.EndFrame();
    EXPECT_EQ(parser.region_count, 0);
    parser.EndFrame();  // a frame without a region block
    EXPECT_EQ(parser.region_count, -1);
    EXPECT_EQ(parser.mask_info, nullptr);

    writer.precision = 5;  // coordinates of 32 bits: refused, nothing written
    writer.SetRegions(rects, 1);
    krv_result rc = 0;
    const auto refused = sei_unit(writer, &rc);
    EXPECT_EQ(error_of(rc), 128u);
    EXPECT_EQ(refused, (std::vector<uint8_t>{0x06, 0x80}));  // the header and the stop bit only

    // An inverted rectangle fails and leaves no regions.
    auto inverted = unit;
    inverted[9] = 0x2C, inverted[11] = 0x04;  // left 192, right 64
    krvCPicRoiInfoSEIParser other;
    EXPECT_EQ(error_of(parse_unit(inverted, &other, nullptr)), 128u);
    EXPECT_EQ(other.region_count, -1);
    auto unknown = unit;
    unknown[7] = 4;  // no such block type
    EXPECT_EQ(error_of(parse_unit(unknown, &other, nullptr)), 1u);
}

struct mask_case {
    krvRoiMaskInfo info = {};
    std::vector<uint8_t> elements;
    mask_case(int kind, int dim1, int dim2, int cell0, int cell1) {
        info.kind = kind;
        info.dim1 = dim1;
        info.dim2 = dim2;
        info.cell[0] = cell0;
        info.cell[1] = cell1;
        info.value[0] = 0x1111;
        info.value5 = 0x5555;
        info.value6 = 6;
        info.value7 = 7;
        info.value3 = 3;
        info.byte_value[2] = 0xAB;
        elements.assign(static_cast<size_t>(dim1) * static_cast<size_t>(dim2), 0);
        info.elements = elements.data();
    }
};

TEST(pic_roi_sei, masks_as_written_and_read) {
    {  // 4 x 4 of zeros: one run of 16 at order 1, an 8-bit code
        mask_case m(0, 4, 4, 2, 3);
        krvCPicRoiInfoSEIWriter writer;
        writer.mask_info = &m.info;
        const auto unit = sei_unit(writer);
        EXPECT_EQ(writer.payload_size, 4 + (116 + 8 * 12 + 7) / 8);  // section: 16+1+32+32+1+8 = 90 bits, 12 bytes
        krvCPicRoiInfoSEIParser parser;
        ASSERT_EQ(parse_unit(unit, &parser, nullptr), 0u);
        parser.EndFrame();
        ASSERT_NE(parser.mask_info, nullptr);
        EXPECT_EQ(parser.mask_info->dim1, 4);
        EXPECT_EQ(parser.mask_info->cell[1], 3);
        EXPECT_EQ(parser.mask_info->value5, 0x5555);
        EXPECT_EQ(parser.mask_info->kind, 0);
        EXPECT_EQ(std::vector<uint8_t>(parser.mask_info->elements, parser.mask_info->elements + 16), m.elements);
        parser.EndFrame();
        EXPECT_EQ(parser.mask_info, nullptr);  // published for its own frame only
    }
    for (const auto& [cells, clear, parsed] : {std::tuple{-1, 1, -1}, std::tuple{0, 0, 0}}) {
        mask_case m(0, 4, 4, cells, cells);  // no mask data: the clear flag
        krvCPicRoiInfoSEIWriter writer;
        writer.mask_info = &m.info;
        const auto unit = sei_unit(writer);
        krvCPicRoiInfoSEIParser parser;
        ASSERT_EQ(parse_unit(unit, &parser, nullptr), 0u);
        EXPECT_EQ(parser.Mask().cell[0], parsed) << "clear flag " << clear;
        EXPECT_EQ(parser.Mask().cell[1], parsed);
    }
    {  // four-level with a zero dimension
        mask_case m(1, 0, 4, 2, 2);
        krvCPicRoiInfoSEIWriter writer;
        writer.mask_info = &m.info;
        krvCPicRoiInfoSEIParser parser;
        EXPECT_EQ(error_of(parse_unit(sei_unit(writer), &parser, nullptr)), 128u);
    }
    {  // no memory for the mask
        mask_case m(0, 8, 8, 1, 1);
        krvCPicRoiInfoSEIWriter writer;
        writer.mask_info = &m.info;
        krvCPicRoiInfoSEIParser parser;
        parser.SetAllocatorForTest([](size_t) { return nullptr; });
        EXPECT_EQ(error_of(parse_unit(sei_unit(writer), &parser, nullptr)), 16u);
    }
}

// A mask section of zero bytes: every run code's prefix runs past the payload, and the
// parser refuses it before using it (reading nothing beyond the unit).
TEST(pic_roi_sei, run_codes_beyond_the_payload_are_refused) {
    std::vector<uint8_t> buffer(256);
    krvCEncBitstream w;
    w.Init(buffer.data(), 256);
    w.PutBits(8, 0x06);
    w.PutBits(8, 5);
    const int section = 20;
    w.PutBits(8, 4 + (116 + 8 * section + 7) / 8);
    for (char c : {'V', 'X', 'P', 'R'})
        w.PutBits(8, static_cast<uint8_t>(c));
    w.PutBits(8, 2);
    for (int i = 0; i < 6; ++i)
        w.PutBits(16, 0);
    w.PutBits(1, 1);
    w.PutBits(3, 1);
    w.PutBits(8, section);
    w.PutBits(16, 0);   // value 5
    w.PutBits(1, 1);    // mask data
    w.PutBits(10, 16);  // 16 x 16
    w.PutBits(10, 16);
    w.PutBits(6, 1);
    w.PutBits(6, 1);
    w.PutBits(1, 0);  // first value; then zero bytes
    const size_t bytes = (w.GetBitPos() + 7) / 8;
    w.FlushBits();
    std::vector<uint8_t> unit(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(bytes));
    unit.resize(bytes + section - 6, 0);
    krvCPicRoiInfoSEIParser parser;
    EXPECT_EQ(error_of(parse_unit(unit, &parser, nullptr)), 128u);
}

// Random rectangles and masks up to 1023 x 1023: the size the writer works out before
// writing is what it writes, and the parser reads back what was written.
TEST(pic_roi_sei, random_round_trips) {
    std::mt19937 random(5);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const int kind = round % 2;
        const int dim1 = 1 + static_cast<int>(random() % (round < 4 ? 1023 : 64));
        const int dim2 = 1 + static_cast<int>(random() % (round < 4 ? 1023 : 64));
        mask_case m(kind, dim1, dim2, 1 + static_cast<int>(random() % 63), 1 + static_cast<int>(random() % 63));
        const int levels = kind ? 4 : 2;
        for (size_t i = 0; i < m.elements.size();) {  // runs of random length
            const size_t run = 1 + random() % (random() % 3 == 0 ? 2000 : 20);
            const auto value = static_cast<uint8_t>(random() % levels);
            for (size_t j = i; j < std::min(i + run, m.elements.size()); ++j)
                m.elements[j] = value;
            i += run;
        }
        krvCPicRoiInfoSEIWriter writer;
        writer.mask_info = &m.info;
        const float left = static_cast<float>(random() % 100) / 200.0f;
        const float top = static_cast<float>(random() % 100) / 200.0f;
        const krvRoiRegion rect = {left, top, left + 0.4f, top + 0.3f, 0};
        writer.SetRegions(&rect, 1);
        writer.precision = 1 + static_cast<int>(random() % 4);
        const auto unit = sei_unit(writer);
        // Header, type, the size bytes, exactly the declared payload, then the stop bit in a
        // byte of its own wherever the blocks end.
        const size_t size_bytes = static_cast<size_t>(writer.payload_size / 255 + 1);
        EXPECT_EQ(unit.size(), 2 + size_bytes + static_cast<size_t>(writer.payload_size) + 1);
        EXPECT_EQ(unit.back(), 0x80);
        krvCPicRoiInfoSEIParser parser;
        ASSERT_EQ(parse_unit(unit, &parser, nullptr), 0u);
        parser.EndFrame();
        ASSERT_NE(parser.mask_info, nullptr);
        EXPECT_EQ(parser.mask_info->kind, kind);
        EXPECT_EQ(parser.mask_info->dim2, dim2);
        EXPECT_TRUE(std::equal(m.elements.begin(), m.elements.end(), parser.mask_info->elements));
        const float step = 1.0f / static_cast<float>(1 << (1 << writer.precision));
        EXPECT_NEAR(parser.regions[0].left, left, step);
        EXPECT_NEAR(parser.regions[0].bottom, top + 0.3f, step);
    }
}

// A libx264 stream with the three messages before every picture decodes in FFmpeg to the
// same frames as without them, and FFmpeg's trace shows them as user data of our sizes.
TEST(codec_sei, ffmpeg_decodes_streams_that_carry_them) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "high");
    krvCVideoAssistInfoSEIWriter assist;
    krvCBitsInfoSEIWriter bits;
    krvCPicRoiInfoSEIWriter roi;
    const krvRoiRegion rect = {0.1f, 0.2f, 0.5f, 0.9f, 0};
    roi.SetRegions(&rect, 1);
    mask_case mask(1, 8, 12, 3, 4);
    for (size_t i = 0; i < mask.elements.size(); ++i)
        mask.elements[i] = static_cast<uint8_t>(i / 7 % 4);
    roi.mask_info = &mask.info;
    krvCPicRoiInfoSEIWriter region_only;  // a payload that ends inside its last byte
    region_only.SetRegions(&rect, 1);
    std::vector<uint8_t> messages;
    // The video assist and the lone region go last, as FFmpeg's trace stops at either: the one
    // has its extras beyond its declared size, the other is shorter than the standard's 16-byte
    // identifier. The decoder takes both all the same.
    for (const auto& unit : {annex_b(sei_unit(bits)), annex_b(sei_unit(roi)), annex_b(sei_unit(assist)),
                             annex_b(sei_unit(region_only))})
        messages.insert(messages.end(), unit.begin(), unit.end());

    const std::string stream = miravon::test::read_file(path);
    std::string with;
    for (const auto& unit : miravon::test::access_units(stream)) {
        // After the delimiter (its six bytes) come the messages, then the rest of the unit.
        with.append(reinterpret_cast<const char*>(unit.data()), 6);
        with.append(reinterpret_cast<const char*>(messages.data()), messages.size());
        with.append(reinterpret_cast<const char*>(unit.data()) + 6, unit.size() - 6);
    }
    miravon::test::temp_dir dir;
    const std::string carried = dir / "carried.264";
    miravon::test::write_file(carried, with);
    const auto expected = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(carried, "yuv420p"), expected);
    // Not even a warning: every message holds the bytes its size declares.
    std::string warnings;
    ASSERT_TRUE(miravon::test::run_command("{ ffmpeg -hide_banner -nostats -v warning -i '" + carried +
                                               "' -f null - 2>&1 >/dev/null; }",
                                           &warnings));
    EXPECT_EQ(warnings, "");

    std::string trace;
    ASSERT_TRUE(miravon::test::run_command("{ ffmpeg -hide_banner -nostats -i '" + carried +
                                               "' -c copy -bsf:v trace_headers -f null - 2>&1 >/dev/null; }",
                                           &trace));
    // Lines read "... last_payload_size_byte   00010100 = 20".
    std::vector<int> sizes;
    const std::string name = "last_payload_size_byte";
    for (size_t at = trace.find(name); at != std::string::npos; at = trace.find(name, at + 1))
        sizes.push_back(std::atoi(trace.c_str() + trace.find(" = ", at) + 3));
    for (int size : {20, 27, roi.payload_size})
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), size), sizes.end()) << size;
    EXPECT_NE(trace.find("User Data Unregistered"), std::string::npos);
}

}  // namespace
