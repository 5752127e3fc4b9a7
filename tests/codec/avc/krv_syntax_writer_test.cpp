// The parameter-set and slice-header writers against the units libx264 and a bit-by-bit
// python3-bitstring writer produced (each parsed, written back, compared bit for bit), their
// refusals, and the SEI buffer writer that puts messages and a rewritten SPS into frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_nal_manager.h"
#include "codec/avc/krv_sei_buf_writer.h"
#include "codec/avc/krv_syntax_writer.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"

namespace krv_syntax_writer_test {

using namespace ns_avc;

// Refusals are compared by this number alone, while success is compared as the whole result being
// 0, so a test says either which error it wants or that there was none.
uint32_t error_of(krv_result rc) {
    return ns_util::krv_error_number(rc);
}

// A bit writer over its own buffer.
struct bits {
    // 65,536 bytes, far above what a parameter set or slice header here takes. The writer is given
    // the vector's storage in the constructor, so the vector must not be resized or reassigned
    // afterwards.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
    krvCEncBitstream w;
    bits() { w.Init(buffer.data(), static_cast<int32_t>(buffer.size())); }
    // The bytes written, after rbsp_trailing_bits.
    std::vector<uint8_t> rbsp() {
        // The stop bit goes in first, then the flush fills up the last byte. The division by 8
        // counts on that: 13 written bits become 14 with the stop bit, the flush brings the
        // position to 16, and two bytes are returned. The call changes the writer, so take it
        // once, after any check of the bit position.
        w.PutOne();
        w.FlushBits();
        return {buffer.begin(), buffer.begin() + w.GetBitPos() / 8};
    }
    // Bit i of the written bits.
    int bit(uint32_t i) const { return buffer[i / 8] >> (7 - i % 8) & 1; }
};

// The same bit order as bits::bit, for a plain byte vector, so that both sides of a comparison use
// one numbering.
int bit_of(const std::vector<uint8_t>& bytes, int64_t i) {
    return bytes[static_cast<size_t>(i / 8)] >> (7 - i % 8) & 1;
}

// The NAL units of an Annex B stream as RBSP, header byte first, trailing zero bytes removed.
std::vector<std::vector<uint8_t>> rbsp_units(const std::string& stream) {
    std::vector<std::vector<uint8_t>> units;
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    const auto size = static_cast<int32_t>(stream.size());
    for (int32_t at = 0; at < size;) {
        // Unescaping only takes bytes out, so what is left of the stream bounds the size of the
        // unit; 8 bytes are added as slack.
        std::vector<uint8_t> rbsp(static_cast<size_t>(size - at) + 8);
        int32_t length = 0;
        int32_t consumed = 0;
        // An error ends the walk and keeps the units found so far. The test on consumed also
        // guarantees progress, since a call that used up nothing would repeat forever. Callers
        // therefore check how many units they got.
        if (krvExtractNalRbsp(data + at, rbsp.data(), &length, &consumed, size - at, 2) != 0 || consumed <= 0) break;
        at += consumed;
        // Empty units are dropped, so callers may read the header byte of whatever is returned.
        if (length == 0) continue;
        rbsp.resize(static_cast<size_t>(length));
        units.push_back(std::move(rbsp));
    }
    return units;
}

// Tallies of what was really compared. Units the parser refuses are passed over in silence, so
// without these counts a test could succeed having compared nothing.
struct rewrite_counts {
    int sps = 0;
    int pps = 0;
    int slices = 0;
    // P slices that take their reference count from the PPS and carry none of their own.
    int p_without_override = 0;
};

// Parses each unit of the stream and writes it back: parameter sets must equal their RBSP
// (High-profile PPS with the extension written), slice headers the unit's bits up to where
// the parser stopped.
rewrite_counts rewrite_and_compare(const std::string& stream, const std::string& name) {
    rewrite_counts n;
    krv_result code = 0;
    // One manager serves the whole stream: a PPS is resolved against an SPS parsed before it, and
    // a slice header against both, so units have to be fed in stream order.
    auto manager = krvCNalManager::Create(nullptr, &code);
    const auto units = rbsp_units(stream);
    for (size_t u = 0; u < units.size(); ++u) {
        const std::vector<uint8_t>& unit = units[u];
        SCOPED_TRACE(name + ", unit " + std::to_string(u));
        krvCDecBitstream reader;
        reader.Init(unit.data(), static_cast<int32_t>(unit.size()));
        krvCNalHdrParser header;
        if (header.Process(&reader) != 0) continue;
        const int type = header.nal_unit_type;
        // 1 and 5 are slices of non-IDR and IDR pictures, 7 is an SPS and 8 a PPS. Other units
        // have no writer to compare with here.
        if (type != 1 && type != 5 && type != 7 && type != 8) continue;
        if (manager->ParseNal(&reader, header, 0) != 0) continue;  // outside what the codec decodes
        // The header byte is left out because the writers below put out only what follows it.
        const std::vector<uint8_t> body(unit.begin() + 1, unit.end());
        bits out;
        if (type == 7) {
            krvCDecBitstream id_reader;
            // The set's id is read from the unit itself to find its record. In an SPS it follows
            // four whole bytes: the NAL header, profile_idc, the constraint flags and level_idc.
            id_reader.Init(unit.data() + 4, static_cast<int32_t>(unit.size() - 4));
            const krvCSpsNal* sps = manager->FindSps(static_cast<int32_t>(id_reader.ReadUe()));
            auto writer = krvCSpsWriter::Create(header, &code);
            writer->CopyFrom(*sps);
            EXPECT_EQ(writer->Process(&out.w), 0u);
            EXPECT_EQ(out.rbsp(), body);
            ++n.sps;
        } else if (type == 8) {
            krvCDecBitstream id_reader;
            // In a PPS the id is the first element after the header byte, so one byte is skipped.
            id_reader.Init(unit.data() + 1, static_cast<int32_t>(unit.size() - 1));
            const krvCPpsParser* pps = manager->FindPps(static_cast<int32_t>(id_reader.ReadUe()));
            auto writer = krvCPpsWriter::Create(header, &code);
            // Assigning through the common base copies the syntax elements only and leaves what
            // belongs to the parser or the writer alone. The slice header below is copied the same
            // way.
            static_cast<krvCPpsNal&>(*writer) = *pps;
            // Whether the extension is written is decided by the profile, 100 being High. A High
            // PPS written without it would end before the 8×8 transform flag and differ from the
            // unit.
            writer->extension_present = pps->Sps()->profile_idc == 100;
            writer->SetSpsWriter(pps->Sps());
            EXPECT_EQ(writer->Process(&out.w), 0u);
            EXPECT_EQ(out.rbsp(), body);
            ++n.pps;
        } else {
            const krvCSliceHdrParser* parsed = manager->GetRecordPayload(0);
            krvCSliceHdrWriter writer;
            static_cast<krvCSliceNalHeader&>(writer) = *parsed;
            writer.SetSps(parsed->Sps());
            writer.SetPps(parsed->Pps());
            EXPECT_EQ(writer.Process(&out.w), 0u);
            // The reader has also consumed the 8 bits of the NAL header, which the writer did not
            // put out.
            const int64_t end = reader.BitsConsumed() - 8;
            EXPECT_EQ(out.w.GetBitPos(), static_cast<uint32_t>(end));
            // A slice header may end in the middle of a byte and slice data follows it, so rbsp()
            // with its stop bit does not fit here. The position is compared before this flush,
            // which would move it.
            out.w.FlushBits();
            // Stays -1 when all bits agree. The loop stops at the first difference, so a mismatch
            // gives one failure with its bit index instead of one for each later bit.
            int64_t first_difference = -1;
            for (int64_t i = 0; i < end && first_difference < 0; ++i)
                if (out.bit(static_cast<uint32_t>(i)) != bit_of(body, i)) first_difference = i;
            EXPECT_EQ(first_difference, -1) << "of " << end << " bits";
            ++n.slices;
            // SliceTypeMod5() folds slice types 0 and 5 together, both of which mean P.
            n.p_without_override += parsed->SliceTypeMod5() == 0 && !parsed->num_ref_idx_active_override_flag;
        }
    }
    return n;
}

// The expected bytes are nal_ref_idc shifted left by 5 plus the unit type: 3 and 7 give 96 + 7 =
// 0x67, and 2 and 1 give 64 + 1 = 0x41.
TEST(syntax_writer, header_byte_and_missing_writers) {
    const struct {
        int ref_idc, type;
        uint8_t byte;
    } kBytes[] = {{3, 7, 0x67}, {0, 6, 0x06}, {2, 1, 0x41}, {3, 5, 0x65}};
    for (const auto& c : kBytes) {
        bits out;
        krvCNalHdrWriter header;
        header.Set(c.ref_idc, c.type);
        ASSERT_EQ(header.Process(&out.w), 0u);
        out.w.FlushBits();
        EXPECT_EQ(out.buffer[0], c.byte);
        EXPECT_EQ(out.w.GetBitPos(), 8u);
    }
    krv_result code = 0;
    // The cast gives the null pointer the type of the encoder's bitstream, so that the writing
    // form of Process is the one called. The header writer answers with 10, the parameter-set
    // writers with 65.
    EXPECT_EQ(error_of(krvCNalHdrWriter::Create(&code)->Process(static_cast<krvCEncBitstream*>(nullptr))), 10u);
    EXPECT_EQ(error_of(krvCSpsWriter::Create(krvCNalUnitHeader(), &code)->Process(static_cast<krvCEncBitstream*>(nullptr))),
              65u);
    EXPECT_EQ(error_of(krvCPpsWriter::Create(krvCNalUnitHeader(), &code)->Process(static_cast<krvCEncBitstream*>(nullptr))),
              65u);
    auto slice = krvCSliceHdrWriter::Create(&code);
    // A slice writer from Create starts out as an IDR slice with the highest reference priority,
    // before anyone sets its header.
    EXPECT_EQ(slice->nal_unit_type, 5);
    EXPECT_EQ(slice->nal_ref_idc, 3);
    bits out;
    EXPECT_EQ(error_of(slice->Process(&out.w)), 65u);  // no parameter sets to write against
    EXPECT_EQ(error_of(slice->SetSps(nullptr)), 65u);
    EXPECT_EQ(error_of(krvCPpsWriter().SetSpsWriter(nullptr)), 65u);
    // With no VUI record attached there are no flags to clear, and that is reported as error 8,
    // not passed over.
    EXPECT_EQ(error_of(krvCSpsWriter().ClearVuiFlags()), 8u);
}

// Every parameter set and slice header libx264 wrote, for the streams without scaling
// matrices (an SPS never carries one here), written back from its parsed record.
TEST(syntax_writer, rewrites_libx264_units_bit_for_bit) {
    const char* kStreams[] = {"baseline",     "main",           "high",         "weightp_fade", "weightp2_ref4",
                              "ref16",        "slices4",        "crop_1918x1078", "crop_176x142", "sar_4_3",
                              "vui_colour_full", "frame_num_wrap"};
    rewrite_counts total;
    for (const char* name : kStreams) {
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, name);
        const rewrite_counts n = rewrite_and_compare(miravon::test::read_file(path), name);
        // Checked per stream, so that one stream whose units were all refused cannot hide behind
        // the totals of the others.
        EXPECT_GT(n.sps, 0) << name;
        EXPECT_GT(n.slices, 0) << name;
        total.sps += n.sps;
        total.pps += n.pps;
        total.slices += n.slices;
        total.p_without_override += n.p_without_override;
    }
    // x264's P slices mostly keep the PPS's reference count: the count must not follow the
    // flag then.
    EXPECT_GT(total.p_without_override, 10);
    EXPECT_GT(total.pps, 10);
}

// Slice headers with what libx264 does not write (every list modification kind, marking
// commands 1 to 6, long-term IDR marking, pic_order_cnt_type 1, long ue values), written
// bit by bit by python3-bitstring.
TEST(syntax_writer, rewrites_crafted_slice_headers_bit_for_bit) {
    if (!miravon::test::run_command("/usr/bin/python3 -c 'import bitstring'")) MIRAVON_SKIP_NOT_INSTALLED("python3-bitstring");
    std::string stream;
    ASSERT_TRUE(miravon::test::run_command(
        "/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" MIRAVON_SOURCE_DIR
        "/tests/peers/codec/avc\"); import crafted_slices; sys.stdout.buffer.write(crafted_slices.stream())'",
        &stream));
    const rewrite_counts n = rewrite_and_compare(stream, "crafted");
    // Exact counts, because rewrite_and_compare skips a unit the parser refuses: a crafted header
    // that stopped parsing would show up only here.
    EXPECT_EQ(n.sps, 2);
    EXPECT_EQ(n.slices, 10);
}

TEST(syntax_writer, sps_refusals) {
    krv_result code = 0;
    krvCSpsWriter sps;
    sps.seq_parameter_set_id = 0;  // the writer checks no range: the owner fills valid values
    sps.profile_idc = 100;
    sps.seq_scaling_matrix_present_flag = 1;
    bits a;
    // Scaling matrices in an SPS are refused outright with error 70, so an SPS that has them
    // cannot be rewritten by this writer.
    EXPECT_EQ(error_of(sps.Process(&a.w)), 70u);

    sps.seq_scaling_matrix_present_flag = 0;
    sps.vui_parameters_present_flag = 1;
    bits b;
    EXPECT_EQ(error_of(sps.Process(&b.w)), 65u);  // announced, but no record

    // An HRD flag is written, then refused: the VUI's first six or seven flags are out.
    sps.vui_parameters_present_flag = 0;
    bits plain;
    ASSERT_EQ(sps.Process(&plain.w), 0u);
    // vui_parameters_present_flag is the last element of the SPS and takes one bit whether it is 0
    // or 1, so this is also where the VUI starts once the flag is set.
    const uint32_t before_vui = plain.w.GetBitPos();
    krvVuiParameters vui = {};
    // The writer keeps the pointer: the changes made to vui in the loop below reach the next
    // Process without another SetVui, so the record has to outlive the writer's use of it.
    sps.SetVui(&vui);
    sps.vui_parameters_present_flag = 1;
    // With the other flags at 0 the VUI opens with five one-bit flags: aspect ratio, overscan,
    // video signal type, chroma location and timing. The NAL HRD flag is then bit 6 and the VCL
    // HRD flag bit 7, which gives the expected lengths.
    for (const auto& [nal, vcl, written] : {std::tuple{1, 0, 6u}, std::tuple{0, 1, 7u}}) {
        vui.nal_hrd_parameters_present_flag = nal;
        vui.vcl_hrd_parameters_present_flag = vcl;
        bits c;
        EXPECT_EQ(error_of(sps.Process(&c.w)), 1u);
        EXPECT_EQ(c.w.GetBitPos(), before_vui + written);
        c.w.FlushBits();
        // The last bit out is the HRD flag itself, set to 1, so output is already in the buffer
        // when the error comes back. A caller has to discard it.
        EXPECT_EQ(c.bit(before_vui + written - 1), 1);
    }
    vui = {};
    vui.timing_info_present_flag = vui.bitstream_restriction_flag = vui.pic_struct_present_flag = 1;
    // Clears the flags in the caller's own record, reached through the pointer from SetVui.
    ASSERT_EQ(sps.ClearVuiFlags(), 0u);
    EXPECT_EQ(vui.timing_info_present_flag + vui.bitstream_restriction_flag + vui.pic_struct_present_flag, 0);
    (void)code;
}

TEST(syntax_writer, pps_extension_and_scaling_lists) {
    krvCPpsWriter pps;
    pps.pic_parameter_set_id = pps.seq_parameter_set_id = 0;
    bits base;
    ASSERT_EQ(pps.Process(&base.w), 0u);
    const uint32_t base_bits = base.w.GetBitPos();  // ends after redundant_pic_cnt_present_flag

    uint8_t block[kScalingListBlockBytes] = {};
    pps.extension_present = 1;
    pps.transform_8x8_mode_flag = 1;
    pps.pic_scaling_matrix_present_flag = 1;
    for (int i = 0; i < kScalingLists; ++i)
        pps.scaling_list[i] = block + scaling_list_offset(i);
    bits no_sps;
    EXPECT_EQ(error_of(pps.Process(&no_sps.w)), 65u);  // 8×8 lists need the SPS's chroma format
    krvCSpsNal sps;
    ASSERT_EQ(pps.SetSpsWriter(&sps), 0u);
    // One presence flag is written per list: six 4×4 lists, plus two 8×8 lists or, with chroma
    // format 3 (4:4:4), six. For chroma format 1 the PPS thus grows by 2 + 8 + 1 = 11 bits, for 3
    // by 2 + 12 + 1 = 15.
    for (const auto& [chroma, flags] : {std::pair{1, 8u}, std::pair{3, 12u}}) {
        // Changed after SetSpsWriter on purpose: the PPS writer looks at the SPS while writing,
        // not when the SPS is attached.
        sps.chroma_format_idc = chroma;
        bits out;
        ASSERT_EQ(pps.Process(&out.w), 0u);
        EXPECT_EQ(out.w.GetBitPos(), base_bits + 2 + flags + 1);  // no list present; se(0)
    }

    // Lists along the zigzag scan, read back by the parser's scaling_list().
    const auto zigzag = [](std::vector<uint8_t> values) {
        // Lists are stored by position in the block but coded along the scan, so entry j of the
        // scan goes to position kZigzag4x4[j].
        std::vector<uint8_t> stored(16);
        for (size_t j = 0; j < 16; ++j)
            stored[kZigzag4x4[j]] = values[j];
        return stored;
    };
    // The first delta counts from 8, so a list starting at 16 begins with 8. Steps outside
    // -128..127 are wrapped by 256: 8 to 255 is 247, written as -9; 255 to 1 is -254, written as
    // 2; 1 to 200 is 199, written as -57; 200 to 9 is -191, written as 65.
    const struct {
        const char* name;
        std::vector<uint8_t> list;  // in scan order
        std::vector<int> deltas;    // the first ones written
    } kLists[] = {
        {"starting at 16", {16, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}, {8, 0, 1}},
        {"equal entries", std::vector<uint8_t>(16, 8), std::vector<int>(16, 0)},
        {"8 to 255 and back", {8, 255, 1, 200, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, {0, -9, 2, -57, 65}},
    };
    for (const auto& c : kLists) {
        SCOPED_TRACE(c.name);
        const auto stored = zigzag(c.list);
        bits out;
        ASSERT_EQ(krvCPpsWriter::WriteScalingList(&out.w, stored.data(), 16, kZigzag4x4.data()), 0u);
        const auto written = out.rbsp();
        krvCDecBitstream reader;
        reader.Init(written.data(), static_cast<int32_t>(written.size()));
        for (int d : c.deltas) {
            const int32_t delta = reader.ReadSe();
            EXPECT_EQ(delta, d);
            EXPECT_TRUE(delta >= -128 && delta <= 127);
        }
        // Back to the first bit: the loop above consumed some deltas, and the parser has to read
        // the list from its start.
        reader.Init(written.data(), static_cast<int32_t>(written.size()));
        std::vector<uint8_t> back(16);
        int use_default = 0;
        krv_read_scaling_list(&reader, back.data(), 16, &use_default);
        EXPECT_EQ(back, stored);
        // A first entry that works out to 0 would tell a decoder to use the default list. None of
        // these lists contains a 0, so the flag must stay clear.
        EXPECT_EQ(use_default, 0);
    }
    bits none;
    EXPECT_EQ(error_of(krvCPpsWriter::WriteScalingList(nullptr, block, 16, kZigzag4x4.data())), 65u);
}

// ---- the SEI buffer writer

// A writer with the bits info switched on at 1.5 Mbit/s.
class sei_buf_writer : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests use the writer
        // without checking it again.
        ASSERT_NE(writer, nullptr);
        settings.bitsInfoOn = 1;
        settings.targetBitrate = 1'500'000;
        settings.bitsInfoSource[0] = 7;
        // The writer only borrows both records. Tests change settings and frame between calls and
        // the next call sees the change.
        writer->settings = &settings;
        writer->frameInfo = &frame;
    }
    krvSeiEncoderSettings settings = {};
    krvSeiFrameInfo frame = {};
    // Declared after settings and frame, so it is destroyed before the records it points to.
    std::unique_ptr<krvCSEIBufWriter> writer = krvCSEIBufWriter::Create();
};

// Bytes run from 0x40 to 0x7F and start over. With no zero among them they can neither form a
// start code nor need escaping, so the data is easy to recognise after being moved.
std::vector<uint8_t> slice_data(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(0x40 + i % 64);
    return data;
}

TEST_F(sei_buf_writer, bits_info_when_due_in_front_of_the_frame) {
    const std::vector<uint8_t> slices = slice_data(100);
    std::vector<uint8_t> buffer(4096);
    std::copy(slices.begin(), slices.end(), buffer.begin());

    // length goes in as the number of bytes already in the buffer and comes out as the new total.
    // The buffer needs room for the message on top of them.
    int32_t length = 100;
    EXPECT_EQ(writer->WriteSei(3, buffer.data(), &length), 0u);  // no such kind
    EXPECT_EQ(length, 100);

    // For ordinary frames the interval has to exceed 1,000 ms, so exactly 1,000 is still too
    // early. Key and refresh frames do not wait for it, as 1 ms after the last message shows.
    const struct {
        const char* name;
        int frame_type;
        int64_t now, last;
        bool written;
    } kTimes[] = {
        {"non-key frame, 500 ms after", 0, 10'500, 10'000, false},
        {"non-key frame, 1,000 ms after", 0, 11'000, 10'000, false},
        {"non-key frame, 1,001 ms after", 0, 11'001, 10'000, true},
        {"key frame, at once", kSeiFrameIdr, 10'001, 10'000, true},
        {"refresh frame, at once", kSeiFrameRefresh, 10'001, 10'000, true},
        {"first call, 1,000 ms", 0, 1'000, 0, false},
        {"first call, 1,001 ms", 0, 1'001, 0, true},
    };
    for (const auto& c : kTimes) {
        SCOPED_TRACE(c.name);
        writer->frameType = c.frame_type;
        writer->timing = {c.now, c.last};
        length = 100;
        // Refilled for each case, because a written message has moved the slices of the case
        // before.
        std::copy(slices.begin(), slices.end(), buffer.begin());
        ASSERT_EQ(writer->WriteSei(1, buffer.data(), &length), 0u);
        // The time of the last message moves only when one is written. Moving it on a skipped call
        // as well would keep postponing the next message.
        EXPECT_EQ(writer->timing.last, c.written ? c.now : c.last);
        if (!c.written) {
            EXPECT_EQ(length, 100);
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 100), slices);
            continue;
        }
        // A four-byte start code, the header byte of an SEI unit, payload type 5 (user data
        // unregistered), payload size 0x1B = 27, and the first four bytes of the payload.
        const std::vector<uint8_t> head = {0, 0, 0, 1, 0x06, 0x05, 0x1B, 'B', 'S', 'I', 'F'};
        ASSERT_GT(length, 100 + static_cast<int32_t>(head.size()));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 11), head);
        // The number of bytes put in front. The old content must follow directly behind them,
        // unchanged.
        const int32_t m = length - 100;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + m, buffer.begin() + length), slices);
        // The receiver's search finds it, with the bit rate in kbit/s and the key-frame flag.
        krvCBitsInfoSEIParser parser;
        ASSERT_EQ(parser.FindInFrame(buffer.data(), length), 1);
        EXPECT_EQ(parser.field[4], 1500);
        // Only an IDR frame sets the flag; a refresh frame gets its message at once too but
        // reports 0.
        EXPECT_EQ(parser.field[6], c.frame_type == kSeiFrameIdr ? 1 : 0);
        EXPECT_EQ(parser.field[0], 7);
    }
    settings.bitsInfoOn = 0;
    // A key frame is used because it does not wait for the interval, so the switch is seen to win
    // over the frame type.
    writer->frameType = kSeiFrameIdr;
    length = 100;
    ASSERT_EQ(writer->WriteSei(1, buffer.data(), &length), 0u);
    EXPECT_EQ(length, 100);
}

TEST_F(sei_buf_writer, assist_and_picture_roi_units) {
    // The message is gathered from two places, the encoder settings and the per-frame record. One
    // distinct value in each of three arrays shows that none is lost or mixed up.
    settings.frameSource.assistWord[0] = krvCVideoAssistInfoSEI::kNoSharpen;
    settings.frameSource.assistValue[2] = 33;
    frame.assistExtra[3] = 44;
    std::vector<uint8_t> buffer(1 << 16);
    // With nothing in the buffer yet, the result is the SEI unit alone and can be parsed as a
    // stream.
    int32_t length = 0;
    ASSERT_EQ(writer->WriteSei(0, buffer.data(), &length), 0u);
    const auto assist_unit = rbsp_units(std::string(buffer.begin(), buffer.begin() + length));
    ASSERT_EQ(assist_unit.size(), 1u);
    EXPECT_EQ(assist_unit[0].size(), 1u + 30 + 1);  // header, payload, trailing byte
    EXPECT_EQ(assist_unit[0].back(), 0x80);
    krvCDecBitstream assist_reader;
    assist_reader.Init(assist_unit[0].data(), static_cast<int32_t>(assist_unit[0].size()));
    // Steps over the NAL header byte, since the SEI parser starts at the payload type.
    assist_reader.SkipBits(8);
    krvCVideoAssistInfoSEIParser assist;
    ASSERT_EQ(krvParseCodecSei(&assist_reader, nullptr, &assist), 0u);
    EXPECT_EQ(assist.assist_word[0], krvCVideoAssistInfoSEI::kNoSharpen);
    EXPECT_EQ(assist.assist_value[2], 33);
    EXPECT_EQ(assist.assist_extra[3], 44);

    // A 64 × 36 two-level mask and a region: written, and read back by the ROI parser.
    std::vector<uint8_t> cells(64 * 36);
    // Evaluates as row + column / 5, modulo 2: stripes five cells wide that swap on each row, so
    // swapped dimensions or a shifted row would not compare equal.
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] = (i / 64 + i % 64 / 5) % 2;
    krvRoiMaskInfo mask = {};
    mask.dim1 = 64;
    mask.dim2 = 36;
    mask.cell[0] = mask.cell[1] = 8;
    mask.elements = cells.data();
    frame.mask = &mask;
    frame.regionCount = 1;
    frame.regions[0] = {0.25f, 0.25f, 0.75f, 1.0f, 0};
    length = 0;
    ASSERT_EQ(writer->WriteSei(2, buffer.data(), &length), 0u);
    std::vector<uint8_t> rbsp(static_cast<size_t>(length));
    int32_t rbsp_length = 0;
    int32_t consumed = 0;
    ASSERT_EQ(krvExtractNalRbsp(buffer.data(), rbsp.data(), &rbsp_length, &consumed, length, 0), 0u);
    krvCDecBitstream reader;
    reader.Init(rbsp.data(), rbsp_length);
    reader.SkipBits(8);
    krvCPicRoiInfoSEIParser parser;
    ASSERT_EQ(krvParseCodecSei(&reader, &parser, nullptr), 0u);
    parser.EndFrame();
    ASSERT_NE(parser.mask_info, nullptr);
    EXPECT_EQ(parser.mask_info->dim1, 64);
    EXPECT_EQ(std::vector<uint8_t>(parser.mask_info->elements, parser.mask_info->elements + cells.size()), cells);
    EXPECT_EQ(parser.region_count, 1);

    // A checkerboard of 1023 × 1023 needs far more than the work buffer: refused, the
    // caller's bytes untouched.
    std::vector<uint8_t> board(1023 * 1023);
    // The odd width makes the alternation carry on across row ends, so in storage order no two
    // neighbouring cells among the 1,046,529 are equal.
    for (size_t i = 0; i < board.size(); ++i)
        board[i] = (i / 1023 + i % 1023) % 2;
    mask.dim1 = mask.dim2 = 1023;
    mask.elements = board.data();
    const std::vector<uint8_t> slices = slice_data(100);
    std::copy(slices.begin(), slices.end(), buffer.begin());
    length = 100;
    EXPECT_EQ(error_of(writer->WriteSei(2, buffer.data(), &length)), 67u);
    EXPECT_EQ(length, 100);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 100), slices);

    // A failing message writer (a region table beyond its 50 entries) leaves them untouched too.
    frame.mask = nullptr;
    // One more than the table holds. The mask is taken away first so that the refusal can come
    // only from the region count.
    frame.regionCount = 51;
    length = 100;
    EXPECT_EQ(error_of(writer->WriteSei(2, buffer.data(), &length)), 65u);
    EXPECT_EQ(length, 100);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 100), slices);
}

TEST_F(sei_buf_writer, sps_with_the_settings_vui) {
    krvVuiParameters vui = {};
    vui.timing_info_present_flag = 1;
    vui.num_units_in_tick = 1;
    vui.time_scale = 50;
    vui.bitstream_restriction_flag = 1;
    krvCSpsNal sps;
    sps.profile_idc = 77;
    sps.level_idc = 30;
    sps.seq_parameter_set_id = 0;
    sps.max_num_ref_frames = 1;
    sps.pic_width_in_mbs_minus1 = 10;
    sps.pic_height_in_map_units_minus1 = 8;
    sps.vui_parameters_present_flag = 1;
    sps.vui = &vui;

    // What the SPS parser reads back from the written unit.
    const auto parse_back = [](const std::vector<uint8_t>& out, int32_t length) {
        // The checks in this lambda are EXPECT ones because it returns a value, which gtest's
        // ASSERT macros do not allow.
        auto rbsp = rbsp_units(std::string(out.begin(), out.begin() + length));
        EXPECT_EQ(rbsp.size(), 1u);
        krv_result code = 0;
        auto manager = krvCNalManager::Create(nullptr, &code);
        krvCDecBitstream reader;
        reader.Init(rbsp[0].data(), static_cast<int32_t>(rbsp[0].size()));
        krvCNalHdrParser header;
        EXPECT_EQ(header.Process(&reader), 0u);
        EXPECT_EQ(header.nal_unit_type, 7);
        EXPECT_EQ(header.nal_ref_idc, 3);
        EXPECT_EQ(manager->ParseNal(&reader, header, 0), 0u);
        // The manager is handed back with the size because it owns the parsed SPS: a pointer from
        // FindSps is good only while the manager lives.
        return std::make_pair(std::move(manager), rbsp[0].size());
    };
    const struct {
        const char* name;
        int square, signal;
    } kSwitches[] = {{"both off", 0, 0}, {"square pixels", 1, 0}, {"video signal type", 0, 1}};
    for (const auto& c : kSwitches) {
        SCOPED_TRACE(c.name);
        settings.writeSquarePixels = c.square;
        settings.writeVideoSignalType = c.signal;
        settings.fullRange = 1;
        // The 0xEE filling shows whether the writer touches bytes in front of the position it was
        // given.
        std::vector<uint8_t> out(256, 0xEE);
        // position is both input and output: writing starts there, and it comes back just past the
        // unit, so the unit is the range from 3 to position.
        int32_t position = 3;  // after what the caller already has
        ASSERT_EQ(writer->WriteSps(&sps, out.data(), &position), 0u);
        EXPECT_EQ(out[2], 0xEE);
        std::vector<uint8_t> unit(out.begin() + 3, out.begin() + position);
        auto [manager, size] = parse_back(unit, static_cast<int32_t>(unit.size()));
        const krvCSpsNal* back = manager->FindSps(0);
        ASSERT_NE(back, nullptr);
        // The flag in the caller's SPS is rewritten too. The first round leaves it at 0, and the
        // two after it show that the settings raise it again.
        EXPECT_EQ(sps.vui_parameters_present_flag, c.square || c.signal);
        EXPECT_EQ(back->vui_parameters_present_flag, c.square || c.signal);
        EXPECT_EQ(back->pic_width_in_mbs_minus1, 10);
        EXPECT_EQ(vui.timing_info_present_flag, 0);  // the caller's record is rewritten
        if (back->vui_parameters_present_flag) {
            ASSERT_NE(back->vui, nullptr);
            EXPECT_EQ(back->vui->aspect_ratio_info_present_flag, c.square);
            EXPECT_EQ(back->vui->timing_info_present_flag, 0);
            EXPECT_EQ(back->vui->bitstream_restriction_flag, 0);
            EXPECT_EQ(back->vui->video_signal_type_present_flag, c.signal);
            if (c.square) {
                EXPECT_EQ(back->vui->aspect_ratio_idc, 1);
            }
            if (c.signal) {
                // Video format 5 means unspecified. Only the range flag comes from the settings,
                // and no colour description is announced.
                EXPECT_EQ(back->vui->video_format, 5);
                EXPECT_EQ(back->vui->video_full_range_flag, 1);
                EXPECT_EQ(back->vui->colour_description_present_flag, 0);
            }
        }
        vui.timing_info_present_flag = 1;  // as the encoder's SPS has it again
    }
}

// ---- streams FFmpeg decodes

// An Annex B byte string cut into its units, each with its start code.
std::vector<std::string> split_units(const std::string& bytes) {
    std::vector<size_t> starts;
    // The length is passed explicitly because the pattern begins with zero bytes, at which a plain
    // C string would end.
    for (size_t at = bytes.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = bytes.find(std::string("\0\0\1", 3), at + 3))
        starts.push_back(at > 0 && bytes[at - 1] == 0 ? at - 1 : at);
    std::vector<std::string> units;
    for (size_t i = 0; i < starts.size(); ++i)
        units.push_back(bytes.substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : bytes.size()) - starts[i]));
    return units;
}

int unit_type(const std::string& unit) {
    // Expects a unit that begins with its start code. The first 00 01 pair is the end of that code
    // at either length: in 00 00 00 01 67 it is found at 2, the header byte is at 4, and 0x67 & 31
    // = 7.
    return unit[unit.find(std::string("\0\1", 2)) + 2] & 31;
}

// The parameter set of one unit (with its start code), parsed through a manager.
std::unique_ptr<krvCNalManager> parse_one(const std::string& unit, std::vector<uint8_t>* rbsp) {
    *rbsp = rbsp_units(unit).at(0);
    krv_result code = 0;
    auto manager = krvCNalManager::Create(nullptr, &code);
    krvCDecBitstream reader;
    reader.Init(rbsp->data(), static_cast<int32_t>(rbsp->size()));
    krvCNalHdrParser header;
    EXPECT_EQ(header.Process(&reader), 0u);
    EXPECT_EQ(manager->ParseNal(&reader, header, 0), 0u);
    // Returned so that the caller can look up the parsed set with FindSps while the manager keeps
    // it alive.
    return manager;
}

std::string ffprobe_sar(const std::string& path) {
    std::string sar;
    miravon::test::run_command("ffprobe -v error -select_streams v:0 -show_entries stream=sample_aspect_ratio -of csv=p=0 '" +
                                   path + "'",
                               &sar);
    // Keeps the first line only. If the command gave no output the result is empty, which equals
    // none of the expected ratios.
    return sar.substr(0, sar.find('\n'));
}

// A libx264 stream with SAR 4:3 whose SPS is replaced by the buffer writer's (square pixels
// on) and whose pictures carry a bits info and a video assist in front: FFmpeg decodes the
// same frames and reports square pixels.
TEST_F(sei_buf_writer, ffmpeg_decodes_a_stream_with_its_sps_and_messages) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "sar_4_3");
    settings.writeSquarePixels = 1;
    std::string rewritten;
    int64_t now = 0;
    for (const auto& au : miravon::test::access_units(miravon::test::read_file(path))) {
        const std::vector<std::string> units = split_units(std::string(au.begin(), au.end()));
        std::string rest;  // everything after the delimiter, the SPS rewritten
        // Starts at 1 because unit 0 is taken to be the access unit delimiter. It has to stay
        // first in the picture, so it is held back and put in front of the messages further down.
        for (size_t i = 1; i < units.size(); ++i) {
            if (unit_type(units[i]) != 7) {
                rest += units[i];
                continue;
            }
            std::vector<uint8_t> rbsp;
            auto manager = parse_one(units[i], &rbsp);
            std::vector<uint8_t> sps(256);
            int32_t position = 0;
            ASSERT_EQ(writer->WriteSps(manager->FindSps(0), sps.data(), &position), 0u);
            rest.append(reinterpret_cast<const char*>(sps.data()), static_cast<size_t>(position));
        }
        // WriteSei grows the content in place, so 256 bytes are kept free for the two messages.
        std::vector<uint8_t> buffer(rest.size() + 256);
        std::memcpy(buffer.data(), rest.data(), rest.size());
        auto length = static_cast<int32_t>(rest.size());
        // Two seconds per picture, beyond the 1,000 ms interval, so that a bits info is due on
        // each one whatever its frame type.
        writer->timing.now = now += 2000;
        ASSERT_EQ(writer->WriteSei(0, buffer.data(), &length), 0u);
        // Each call works on the length the previous one left and writes at the front, so the bits
        // info ends up before the assist message.
        ASSERT_EQ(writer->WriteSei(1, buffer.data(), &length), 0u);
        ASSERT_GT(length, static_cast<int32_t>(rest.size()) + 40);
        rewritten += units[0];
        rewritten.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
    }
    miravon::test::temp_dir dir;
    const std::string out = dir / "rewritten.264";
    miravon::test::write_file(out, rewritten);
    const auto expected = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
    // Without this, a decoder that failed on both files would yield two empty lists that compare
    // equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(out, "yuv420p"), expected);
    // Confirms that the source is not square already, so the 1:1 below can only come from the
    // rewritten SPS.
    EXPECT_EQ(ffprobe_sar(path), "4:3");
    EXPECT_EQ(ffprobe_sar(out), "1:1");
}

// A PPS whose scaling list steps from 8 to 255 and back (deltas beyond −128..127 unless
// wrapped): FFmpeg takes the stream and decodes every frame without a complaint.
TEST(syntax_writer, ffmpeg_takes_a_scaling_list_with_large_steps) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "high");
    // All lists start flat at 16; only the first is then changed.
    std::vector<uint8_t> lists(kScalingListBlockBytes, 16);
    uint8_t* list0 = lists.data() + scaling_list_offset(0);
    // Along the scan the values go 8, 255, 8, 255. The steps of 247 and -247 are written wrapped,
    // as -9 and 9.
    for (size_t j = 0; j < 16; ++j)
        list0[kZigzag4x4[j]] = j % 2 ? 255 : 8;
    krv_result code = 0;
    // Shared by the whole file: the PPS can be parsed, and its SPS found, only after the SPS has
    // gone through the same manager.
    auto manager = krvCNalManager::Create(nullptr, &code);
    std::string rewritten;
    int rewritten_pps = 0;
    for (const std::string& unit : split_units(miravon::test::read_file(path))) {
        const int type = unit_type(unit);
        if (type == 7 || type == 8) {
            std::vector<uint8_t> rbsp = rbsp_units(unit).at(0);
            krvCDecBitstream reader;
            reader.Init(rbsp.data(), static_cast<int32_t>(rbsp.size()));
            krvCNalHdrParser header;
            ASSERT_EQ(header.Process(&reader), 0u);
            ASSERT_EQ(manager->ParseNal(&reader, header, 0), 0u);
        }
        if (type != 8) {
            rewritten += unit;
            continue;
        }
        // Expects the stream's PPS to have id 0; any other id would give null and stop the test
        // here.
        const krvCPpsParser* parsed = manager->FindPps(0);
        ASSERT_NE(parsed, nullptr);
        krvCPpsWriter pps;
        static_cast<krvCPpsNal&>(pps) = *parsed;
        pps.extension_present = 1;
        pps.pic_scaling_matrix_present_flag = 1;
        for (int i = 0; i < kScalingLists; ++i) {
            // Only list 0 is sent. By the standard's fall-back rule lists 1 and 2 repeat the one
            // before them, so the steep values also reach the other intra 4×4 lists.
            pps.pic_scaling_list_present_flag[i] = i == 0;
            pps.scaling_list[i] = lists.data() + scaling_list_offset(i);
        }
        // Needed before Process: the number of 8×8 list flags depends on the chroma format of the
        // SPS.
        ASSERT_EQ(pps.SetSpsWriter(parsed->Sps()), 0u);
        bits out;
        krvCNalHdrWriter nal;
        nal.Set(3, 8);
        // Header and body go into the same buffer, since the packer takes the RBSP with its header
        // byte in front.
        ASSERT_EQ(nal.Process(&out.w), 0u);
        ASSERT_EQ(pps.Process(&out.w), 0u);
        const std::vector<uint8_t> written = out.rbsp();
        // Escaping adds at most one byte for every two, and the start code takes a few more, so
        // twice the size plus 8 is ample: 20 bytes get room for 48.
        std::vector<uint8_t> packed(2 * written.size() + 8);
        int32_t length = 0;
        ASSERT_EQ(krvPackNalUnit(packed.data(), written.data(), &length, static_cast<int32_t>(written.size())), 0u);
        rewritten.append(reinterpret_cast<const char*>(packed.data()), static_cast<size_t>(length));
        ++rewritten_pps;
    }
    // If no PPS had been replaced, the output would be a plain copy of the source and decoding it
    // would prove nothing.
    ASSERT_GT(rewritten_pps, 0);
    miravon::test::temp_dir dir;
    const std::string out = dir / "large_steps.264";
    miravon::test::write_file(out, rewritten);
    std::string complaints;
    // Errors go to stderr, so they are redirected into the captured text; at this log level a
    // clean decode prints nothing.
    ASSERT_TRUE(miravon::test::run_command("{ ffmpeg -v error -i '" + out + "' -f null - 2>&1; }", &complaints));
    EXPECT_EQ(complaints, "");
    // Only the number of frames is compared. The new scaling list changes the dequantised values,
    // so the pictures themselves are expected to differ from the source.
    EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(out, "yuv420p").size(),
              miravon::test::ffmpeg_frame_md5s(path, "yuv420p").size());
}

}  // namespace
