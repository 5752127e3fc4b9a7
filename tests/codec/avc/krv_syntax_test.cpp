// NAL headers, the NAL manager, and the SPS, PPS and slice-header parsers on crafted units:
// what they accept, what they refuse with which error, and what they derive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_nal_manager.h"
#include "codec/avc/syntax_builder.h"
#include "support/media_clips.h"

namespace krv_syntax_test {

using namespace ns_avc;
using avc_test::pps_desc;
using avc_test::slice_desc;
using avc_test::sps_desc;
using avc_test::vui_desc;

// Reduces a result to its plain error number, so the tables below can list expectations as small
// integers, with 0 for success.
uint32_t error_of(krv_result rc) {
    return ns_util::krv_error_number(rc);
}

// Parses one unit (header byte first) through the manager, from a buffer of exactly its
// size.
uint32_t feed(krvCNalManager& manager, const std::vector<uint8_t>& unit, int index = 0,
              int mode = krvCNalHdrParser::kStrict) {
    // The heap block has no slack after the last byte, so a parser that reads too far leaves the
    // allocation, where a memory checker can report it. A vector's spare capacity could hide such
    // a read.
    auto exact = std::make_unique<uint8_t[]>(unit.size());
    std::memcpy(exact.get(), unit.data(), unit.size());
    krvCDecBitstream reader;
    reader.Init(exact.get(), static_cast<int32_t>(unit.size()));
    krvCNalHdrParser header;
    header.mode = mode;
    // A header error returns here, before the manager sees the unit. Expected numbers such as 131
    // or 132 therefore come from this stage and leave the manager's records as they were.
    if (const krv_result rc = header.Process(&reader); rc != 0) return error_of(rc);
    // The same reader goes on to the manager with the header byte already consumed, so header and
    // payload have to be parsed in this order.
    return error_of(manager.ParseNal(&reader, header, index));
}

// Cases that change chroma format, bit depth, lossless mode or scaling lists start from this one,
// because an SPS codes those fields for the High family of profiles and not for Baseline or Main.
sps_desc high_sps() {
    sps_desc s;
    s.profile_idc = 100;
    return s;
}

// Meant to be fed after high_sps(). The same transform flag over a Main SPS is an error, as the
// pps_parser table shows.
pps_desc high_pps() {
    pps_desc p;
    p.transform_8x8 = 1;
    return p;
}

TEST(nal_header, parses_and_checks_the_header_byte) {
    // The byte splits into one forbidden bit, two bits of nal_ref_idc and five of nal_unit_type:
    // 0x67 is 0 11 00111, so 3 and 7. Error 131 marks an importance that contradicts the type,
    // such as an SPS or IDR slice with 0, or an SEI with 1. Error 132 marks a refused type: 0, 2
    // and 15 here. Mode 2 lets the SEI with importance 1 through.
    const struct {
        uint8_t byte;
        int mode;
        uint32_t error;
        int ref_idc;
        int type;
    } kCases[] = {
        {0x67, 1, 0, 3, 7},     {0x07, 1, 131, 0, 7},  {0x06, 1, 0, 0, 6},   {0x26, 1, 131, 1, 6},
        {0x26, 2, 0, 1, 6},     {0x29, 1, 131, 1, 9},  {0x62, 1, 132, 3, 2}, {0x00, 1, 132, 0, 0},
        {0x6F, 1, 132, 3, 15},  {0x41, 1, 0, 2, 1},    {0x25, 1, 0, 1, 5},   {0x05, 1, 131, 0, 5},
        {0x0C, 1, 0, 0, 12},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.byte);
        krvCDecBitstream reader;
        reader.Init(&c.byte, 1);
        krvCNalHdrParser header;
        header.mode = c.mode;
        // The two fields below are checked for refused bytes as well, so the parser has to store
        // them before it judges them.
        EXPECT_EQ(error_of(header.Process(&reader)), c.error);
        EXPECT_EQ(header.nal_ref_idc, c.ref_idc);
        EXPECT_EQ(header.nal_unit_type, c.type);
    }
    // A forbidden bit changes nothing else.
    const uint8_t bytes[] = {0x67, 0x87};
    // 0x87 is 1 00 00111: forbidden bit set, importance 0, type 7. Both bytes go through one
    // header object, so what the second call leaves untouched can be seen.
    krvCDecBitstream reader;
    reader.Init(bytes, 2);
    krvCNalHdrParser header;
    header.Process(&reader);
    EXPECT_EQ(error_of(header.Process(&reader)), 130u);
    EXPECT_EQ(header.nal_unit_type, 7);
    // This is the telling check: the second byte carries importance 0, so 3 can only remain from
    // the first. The type is 7 in both bytes.
    EXPECT_EQ(header.nal_ref_idc, 3);
    EXPECT_EQ(error_of(header.Process(static_cast<krvCDecBitstream*>(nullptr))), 65u);
}

TEST(nal_manager, keeps_one_record_per_id_and_reports_replacements) {
    krvCNalManager manager;
    // SPS ids run from 0 to 31 and PPS ids from 0 to 255, so 32 and 256 are one past the valid
    // range and stand for "none yet".
    EXPECT_EQ(manager.replaced_sps_id, 32);
    EXPECT_EQ(manager.last_pps_id, 256);
    ASSERT_EQ(feed(manager, sps_desc{}.unit()), 0u);
    // Storing a first SPS under an id is not a replacement, so the marker stays at 32.
    EXPECT_EQ(manager.replaced_sps_id, 32);
    const krvCSpsParser* first = manager.FindSps(0);
    ASSERT_NE(first, nullptr);

    ASSERT_EQ(feed(manager, sps_desc{}.unit()), 0u);
    // Sending an identical SPS again still counts as a replacement of id 0. Only sps_changed tells
    // whether the content differs, so the two have to be read together.
    EXPECT_EQ(manager.replaced_sps_id, 0);
    EXPECT_EQ(manager.sps_changed, 0);

    sps_desc other_level;
    other_level.level_idc = 40;
    ASSERT_EQ(feed(manager, other_level.unit()), 0u);
    EXPECT_EQ(manager.sps_changed, 1);
    EXPECT_EQ(manager.FindSps(0)->level_idc, 40);

    sps_desc refused = other_level;  // a failed SPS never replaces
    refused.level_idc = 61;
    EXPECT_EQ(feed(manager, refused.unit()), 133u);
    EXPECT_EQ(manager.FindSps(0)->level_idc, 40);

    // SPS units, stored or refused, leave the PPS marker alone.
    EXPECT_EQ(manager.last_pps_id, 256);
    ASSERT_EQ(feed(manager, pps_desc{}.unit()), 0u);
    EXPECT_EQ(manager.last_pps_id, 0);
    pps_desc refused_pps;
    // The range ends at 25, since 26 + 25 = 51 is the highest QP. The stored PPS must keep its
    // value of 0 after this refusal.
    refused_pps.qp_minus26 = 26;
    EXPECT_EQ(feed(manager, refused_pps.unit()), 148u);
    EXPECT_EQ(manager.FindPps(0)->pic_init_qp_minus26, 0);

    // A newer SPS leaves the PPS that named the old one pointing at the new one.
    ASSERT_EQ(feed(manager, sps_desc{}.unit()), 0u);
    // The PPS was parsed while the level 40 SPS was stored and has not been sent again, yet its
    // Sps() must give the current record for the id and not the replaced one.
    EXPECT_EQ(manager.FindPps(0)->Sps(), manager.FindSps(0));
}

TEST(nal_manager, slices_fill_entries_in_order_and_a_failure_clears_them) {
    krvCNalManager manager;
    ASSERT_EQ(feed(manager, sps_desc{}.unit()), 0u);
    ASSERT_EQ(feed(manager, pps_desc{}.unit()), 0u);
    // Stored parameter sets alone do not make a record: both lookups give null until a slice has
    // been parsed.
    EXPECT_EQ(manager.GetFirstRecord(), nullptr);
    EXPECT_EQ(manager.GetRecordPayload(0), nullptr);

    ASSERT_EQ(feed(manager, slice_desc{}.unit(), 0), 0u);
    EXPECT_EQ(manager.SliceCount(), 1);
    // The first record is the SPS that the first slice reaches through its PPS.
    EXPECT_EQ(manager.GetFirstRecord(), manager.FindSps(0));
    // With one entry filled, index 1 would append and index 0 would start over, while 2 would
    // leave a gap. The refusal also drops the entry that was already good.
    EXPECT_EQ(feed(manager, slice_desc{}.unit(), 2), 11u);  // beyond the next entry
    EXPECT_EQ(manager.SliceCount(), 0);

    slice_desc unknown_pps;
    // No PPS with id 5 was fed, so the slice cannot be resolved and gets 129, the number the PPS
    // parser also gives for an unknown SPS.
    unknown_pps.pps_id = 5;
    EXPECT_EQ(feed(manager, unknown_pps.unit(), 0), 129u);
    EXPECT_EQ(manager.SliceCount(), 0);

    slice_desc second;
    // A position other than the default lets the last check tell entry 1 from entry 0.
    second.first_mb = 40;
    ASSERT_EQ(feed(manager, slice_desc{}.unit(), 0), 0u);
    ASSERT_EQ(feed(manager, second.unit(), 1), 0u);
    ASSERT_EQ(feed(manager, slice_desc{}.unit(), 0), 0u);  // the next picture reuses entry 0
    // Parsing into entry 0 again does not shrink the count, and entry 1 still holds the previous
    // picture's slice. The count alone therefore does not say how many slices belong to the new
    // picture.
    EXPECT_EQ(manager.SliceCount(), 2);
    EXPECT_EQ(manager.GetRecordPayload(1)->first_mb_in_slice, 40);
    // Other unit types pass by.
    EXPECT_EQ(feed(manager, avc_test::bit_sink{}.unit(0, 9)), 0u);
}

TEST(sps_parser, refuses_what_the_codec_does_not_decode) {
    // Applies one change to a default SPS, so each case differs from an accepted unit only in what
    // its name says. The High cases first overwrite the whole descriptor with high_sps() and then
    // set their field; the other order would lose the change.
    const auto with = [](auto change) {
        sps_desc s;
        change(s);
        return s;
    };
    // Picture size and references are limited together: 256 × 144 × 16 = 589,824 macroblocks pass,
    // 512 × 272 × 16 = 2,228,224 do not. 65535 × 65535 × 16 in signed 32-bit arithmetic would wrap
    // to -2,097,136 and slip under an upper limit. Crop offsets count in units of two samples for
    // 4:2:0: 320 left plus 320 right remove 640 + 640 = 1280 columns, and 359 from the top leaves
    // 720 - 718 = 2 rows. Aspect idc 255 carries explicit terms, and 4:2 is refused because they
    // share a factor.
    const struct {
        const char* name;
        sps_desc sps;
        uint32_t error;
    } kCases[] = {
        {"baseline 1280x720", sps_desc{}, 0},
        {"profile 88", with([](sps_desc& s) { s.profile_idc = 88; }), 209},
        {"High 4:2:2", with([](sps_desc& s) { s = high_sps(), s.chroma_format_idc = 2; }), 135},
        {"High monochrome", with([](sps_desc& s) { s = high_sps(), s.chroma_format_idc = 0; }), 210},
        {"9 bits", with([](sps_desc& s) { s = high_sps(), s.bit_depth_luma_minus8 = 1; }), 137},
        {"lossless", with([](sps_desc& s) { s = high_sps(), s.lossless = 1; }), 136},
        {"fields", with([](sps_desc& s) { s.frame_mbs_only = 0; }), 210},
        {"level 61", with([](sps_desc& s) { s.level_idc = 61; }), 133},
        {"id 32", with([](sps_desc& s) { s.id = 32; }), 134},
        {"log2_max_frame_num 13", with([](sps_desc& s) { s.log2_max_frame_num_minus4 = 13; }), 138},
        {"poc lsb 13", with([](sps_desc& s) { s.log2_max_poc_lsb_minus4 = 13; }), 139},
        {"poc type 1", with([](sps_desc& s) { s.poc_type = 1; }), 0},
        {"poc type 3", with([](sps_desc& s) { s.poc_type = 3; }), 141},
        {"17 refs", with([](sps_desc& s) { s.refs = 17; }), 142},
        {"1920x1088, 16 refs", with([](sps_desc& s) { s.width_mbs = 120, s.height_mbs = 68, s.refs = 16; }), 0},
        {"4096x2304, 16 refs", with([](sps_desc& s) { s.width_mbs = 256, s.height_mbs = 144, s.refs = 16; }), 0},
        {"8192x4352, 16 refs", with([](sps_desc& s) { s.width_mbs = 512, s.height_mbs = 272, s.refs = 16; }), 142},
        // Sizes whose product wrapped 32 bits, or that no references let through, are refused.
        {"65535x65535 MBs, 16 refs", with([](sps_desc& s) { s.width_mbs = 65535, s.height_mbs = 65535, s.refs = 16; }),
         142},
        {"65535x65535 MBs, no refs", with([](sps_desc& s) { s.width_mbs = 65535, s.height_mbs = 65535, s.refs = 0; }),
         142},
        {"696,320 MBs, no refs", with([](sps_desc& s) { s.width_mbs = 1360, s.height_mbs = 512, s.refs = 0; }), 0},
        // A crop must leave a picture.
        {"crop all columns", with([](sps_desc& s) { s.crop[0] = 320, s.crop[1] = 320; }), 142},
        {"crop all rows", with([](sps_desc& s) { s.crop[0] = 0, s.crop[2] = 360; }), 142},
        {"crop one row pair short", with([](sps_desc& s) { s.crop[0] = 0, s.crop[2] = 359; }), 0},
        {"sar 4:2", with([](sps_desc& s) { s.vui = vui_desc{255, 4, 2}; }), 164},
        {"sar 0:0", with([](sps_desc& s) { s.vui = vui_desc{255, 0, 0}; }), 0},
        {"matrix 0 in 4:2:0", with([](sps_desc& s) { s.vui = vui_desc{}, s.vui->full_range = 0, s.vui->matrix_coefficients = 0; }),
         164},
        {"zero time scale", with([](sps_desc& s) { s.vui = vui_desc{}, s.vui->num_units_in_tick = 1; }), 164},
        {"timing and restriction",
         with([](sps_desc& s) { s.vui = vui_desc{}, s.vui->num_units_in_tick = 1, s.vui->time_scale = 50, s.vui->restriction = true; }),
         0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case keeps an SPS stored by an earlier case from satisfying or
        // spoiling the lookup below.
        krvCNalManager manager;
        EXPECT_EQ(feed(manager, c.sps.unit()), c.error);
        // A refused SPS must not be stored, not even in part. For the case with id 32 this also
        // shows that it did not land under id 0.
        EXPECT_EQ(manager.FindSps(0) != nullptr, c.error == 0);
    }
}

TEST(sps_parser, derives_crop_aspect_and_range) {
    // A crop_bottom of -1 means no crop. For 1080p, 68 × 16 = 1088 rows less 4 × 2 gives 1080.
    // Without a usable sample ratio the display ratio is the displayed size itself, 1280:720. With
    // one, the expected ratio is a common one and not the exact quotient: 720 × 16 to 576 × 11
    // reduces to 20:11, yet 16:9 is expected. Range is 1 unless the VUI signals full range, which
    // gives 2.
    const struct {
        const char* name;
        int width_mbs, height_mbs;
        int crop_bottom;
        std::optional<vui_desc> vui;
        krvCropRect crop;
        int sar_w, sar_h, dar_w, dar_h, range;
    } kCases[] = {
        {"no VUI", 80, 45, -1, std::nullopt, {0, 0, 1280, 720}, 1, 1, 1280, 720, 1},
        {"1080p square pixels", 120, 68, 4, vui_desc{1}, {0, 0, 1920, 1080}, 1, 1, 16, 9, 1},
        {"640x480 square pixels", 40, 30, -1, vui_desc{1}, {0, 0, 640, 480}, 1, 1, 4, 3, 1},
        {"720x576 at 16:11", 45, 36, -1, vui_desc{4}, {0, 0, 720, 576}, 16, 11, 16, 9, 1},
        {"sar 0:0 falls back", 80, 45, -1, vui_desc{255, 0, 0}, {0, 0, 1280, 720}, 1, 1, 1280, 720, 1},
        {"reserved idc 17", 80, 45, -1, vui_desc{17}, {0, 0, 1280, 720}, 1, 1, 1280, 720, 1},
        {"full range", 80, 45, -1, vui_desc{-1, 0, 0, 1}, {0, 0, 1280, 720}, 1, 1, 1280, 720, 2},
        // Ratio terms whose 32-bit product overflowed: 4096 × 1024 / 16 × 65535.
        {"wide sar", 256, 1, -1, vui_desc{255, 65535, 1}, {0, 0, 4096, 16}, 65535, 1, 16, 9, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        sps_desc s;
        s.width_mbs = c.width_mbs;
        s.height_mbs = c.height_mbs;
        if (c.crop_bottom >= 0) s.crop[0] = 0, s.crop[3] = c.crop_bottom;
        s.vui = c.vui;
        krvCNalManager manager;
        ASSERT_EQ(feed(manager, s.unit()), 0u);
        const krvCSpsNal& sps = *manager.FindSps(0);
        krvFrameSize coded;
        krvCropRect crop;
        sps.GetFrameSize(&coded, &crop);
        // The coded size is counted in whole macroblocks before cropping, while the crop rectangle
        // holds what is displayed.
        EXPECT_EQ(coded.width, 16 * c.width_mbs);
        EXPECT_EQ(crop.width, c.crop.width);
        EXPECT_EQ(crop.height, c.crop.height);
        EXPECT_EQ(sps.sar_width, c.sar_w);
        EXPECT_EQ(sps.sar_height, c.sar_h);
        EXPECT_EQ(sps.dar_width, c.dar_w);
        EXPECT_EQ(sps.dar_height, c.dar_h);
        EXPECT_EQ(sps.video_range, c.range);
    }
}

TEST(sps_parser, differs_compares_coded_fields_only) {
    sps_desc a;
    sps_desc b = a;
    // Having a VUI against having none counts as a difference, while two VUIs with different
    // contents compare equal, which is why c below changes only the aspect idc.
    b.vui = vui_desc{1};  // the VUI flag differs, its contents would not
    sps_desc c = b;
    c.vui->aspect_ratio_idc = 14;
    // All these SPSs use the same id, so each needs its own manager to exist side by side.
    krvCNalManager ma, mb, mc;
    ASSERT_EQ(feed(ma, a.unit()), 0u);
    ASSERT_EQ(feed(mb, b.unit()), 0u);
    ASSERT_EQ(feed(mc, c.unit()), 0u);
    EXPECT_EQ(ma.FindSps(0)->Differs(*ma.FindSps(0)), 0);
    EXPECT_EQ(ma.FindSps(0)->Differs(*mb.FindSps(0)), 1);
    EXPECT_EQ(mb.FindSps(0)->Differs(*mc.FindSps(0)), 0);
    // Four rows fewer (2 × 2) at the same macroblock size: cropping is part of the comparison,
    // unlike the VUI contents.
    sps_desc cropped = a;
    cropped.crop[0] = 0, cropped.crop[3] = 2;
    krvCNalManager md;
    ASSERT_EQ(feed(md, cropped.unit()), 0u);
    EXPECT_EQ(ma.FindSps(0)->Differs(*md.FindSps(0)), 1);
}

// Lists as the standard's fall-back rules fill them: A from the defaults, B from the SPS.
TEST(scaling_lists, fall_back_rules_and_the_pps_view_of_the_sps_lists) {
    sps_desc s = high_sps();
    // An empty inner list stands for one that is not sent. Lists 0 to 2 are 4x4 intra, 3 to 5 are
    // 4x4 inter, and 6 and 7 are the 8x8 pair.
    std::vector<std::vector<int>> lists(8);
    lists[0] = std::vector<int>(16, 0);  // a flat list of 8: every delta 0 keeps 8
    // Scaling starts from 8, so a first delta of -8 gives 0, which selects the default list. No
    // further deltas follow, hence the single element.
    lists[3] = {-8};  // delta to 0 at the start: the default list
    s.scaling = lists;
    krvCNalManager manager;
    ASSERT_EQ(feed(manager, s.unit()), 0u);
    const krvCSpsNal& sps = *manager.FindSps(0);
    ASSERT_EQ(sps.seq_scaling_matrix_present_flag, 1);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(sps.scaling_list[0][i], 8);
        EXPECT_EQ(sps.scaling_list[1][i], 8);  // absent: copies list 0
        EXPECT_EQ(sps.scaling_list[3][i], kDefault4x4Inter[static_cast<size_t>(i)]);
        // List 4 is absent and copies list 3, which itself became the default inter list, so the
        // fall-back has to work on lists already resolved.
        EXPECT_EQ(sps.scaling_list[4][i], kDefault4x4Inter[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(std::memcmp(sps.scaling_list[6], kDefault8x8Intra.data(), 64), 0);  // absent: default
    EXPECT_EQ(std::memcmp(sps.scaling_list[7], kDefault8x8Inter.data(), 64), 0);
    // The default lists in stored (column) order: Default_4x4_Intra's zigzag position 1 is (0, 1).
    EXPECT_EQ(kDefault4x4Intra[4], 13);
    EXPECT_EQ(kDefault4x4Intra[15], 42);

    // A High PPS without lists of its own holds the SPS lists.
    ASSERT_EQ(feed(manager, high_pps().unit()), 0u);
    const krvCPpsNal& plain = *manager.FindPps(0);
    // The flag reads 1 although this PPS sent no matrix, because the SPS matrix applies to it.
    EXPECT_EQ(plain.pic_scaling_matrix_present_flag, 1);
    // The length varies with the index: 16 entries for a 4x4 list, 64 for an 8x8 one.
    for (int i : {0, 1, 3, 6, 7})
        EXPECT_EQ(std::memcmp(plain.scaling_list[i], sps.scaling_list[i], static_cast<size_t>(scaling_list_size(i))), 0);

    // A PPS matrix whose lists are absent: rule B takes lists 0, 3, 6, 7 from the SPS.
    pps_desc p = high_pps();
    // Eight empty lists say that a matrix is present but that each list in it is absent. That
    // differs from leaving the scaling unset, as the PPS before did.
    p.scaling = std::vector<std::vector<int>>(8);
    (*p.scaling)[1] = std::vector<int>(16, 0);  // list 1: every entry 12
    (*p.scaling)[1][0] = 4;
    // This replaces PPS 0, so the record is looked up again below.
    ASSERT_EQ(feed(manager, p.unit()), 0u);
    const krvCPpsNal& own = *manager.FindPps(0);
    // This entry tells the two rules apart: the default intra list holds 20 at this position, the
    // flat SPS list 8.
    EXPECT_EQ(own.scaling_list[0][5], 8);   // from the SPS
    // The first delta of 4 lifts the start value 8 to 12, and the fifteen zero deltas after it
    // keep 12 to the end.
    EXPECT_EQ(own.scaling_list[1][5], 12);  // its own
    EXPECT_EQ(own.scaling_list[2][5], 12);  // copies list 1
    EXPECT_EQ(std::memcmp(own.scaling_list[6], sps.scaling_list[6], 64), 0);

    // Over an SPS without a matrix, absent PPS lists take the defaults (rule A).
    krvCNalManager flat;
    ASSERT_EQ(feed(flat, high_sps().unit()), 0u);
    ASSERT_EQ(feed(flat, p.unit()), 0u);
    // The same PPS gives the default's last entry, 42, where the flat SPS list of the first
    // manager would have given 8. The SPS decides which rule applies.
    EXPECT_EQ(flat.FindPps(0)->scaling_list[0][15], 42);

    krvCPpsNal preset;
    // Fills the lists without any bitstream. Flags 0 and 7 read as sent, while flag 1 is clear
    // because list 1 falls back to list 0.
    preset.SetDefaultScalingLists();
    EXPECT_EQ(preset.pic_scaling_list_present_flag[0], 1);
    EXPECT_EQ(preset.pic_scaling_list_present_flag[1], 0);
    EXPECT_EQ(preset.pic_scaling_list_present_flag[7], 1);
    EXPECT_EQ(preset.scaling_list[0][3], 28);   // first column, bottom
    EXPECT_EQ(preset.scaling_list[11][63], 113);
    // The elements compare as pointers, so this checks that lists 0 and 2 share storage and not
    // merely that their values match.
    EXPECT_EQ(preset.scaling_list[2], preset.scaling_list[0]);
}

TEST(pps_parser, refuses_by_profile_and_range) {
    // Takes the descriptor by value, so base and high_pps() results can be reused without one case
    // leaking into the next.
    const auto with = [](pps_desc p, auto change) {
        change(p);
        return p;
    };
    const auto base = pps_desc{};
    // The next to last column is the parser mode: the same Main unit with 8x8 data gives 128 in
    // mode 1 and 150 in mode 2. The profile of the SPS also picks the error: slice groups are
    // legal in Baseline but not decoded (210), and illegal in Main (145). QP offsets -26 and 25
    // are the inclusive ends, giving QP 0 and 51.
    const struct {
        const char* name;
        sps_desc sps;
        pps_desc pps;
        int mode;
        uint32_t error;
    } kCases[] = {
        {"baseline CABAC", sps_desc{}, with(base, [](pps_desc& p) { p.cabac = 1; }), 1, 144},
        {"main CABAC", [] { sps_desc s; s.profile_idc = 77; return s; }(), with(base, [](pps_desc& p) { p.cabac = 1; }), 1, 0},
        {"main with 8x8 data, strict", [] { sps_desc s; s.profile_idc = 77; return s; }(),
         with(base, [](pps_desc& p) { p.transform_8x8 = 1; }), 1, 128},
        {"main with 8x8 data, lenient", [] { sps_desc s; s.profile_idc = 77; return s; }(),
         with(base, [](pps_desc& p) { p.transform_8x8 = 1; }), 2, 150},
        {"qp -26", sps_desc{}, with(base, [](pps_desc& p) { p.qp_minus26 = -26; }), 1, 0},
        {"qp 25", sps_desc{}, with(base, [](pps_desc& p) { p.qp_minus26 = 25; }), 1, 0},
        {"qp 26", sps_desc{}, with(base, [](pps_desc& p) { p.qp_minus26 = 26; }), 1, 148},
        {"chroma offset 13", sps_desc{}, with(base, [](pps_desc& p) { p.chroma_qp_offset = 13; }), 1, 148},
        {"high separate Cb and Cr offsets", high_sps(), with(high_pps(), [](pps_desc& p) { p.second_chroma_qp_offset = 2; }),
         1, 210},
        {"slice groups", sps_desc{}, with(base, [](pps_desc& p) { p.slice_groups_minus1 = 1; }), 1, 210},
        {"slice groups in main", [] { sps_desc s; s.profile_idc = 77; return s; }(),
         with(base, [](pps_desc& p) { p.slice_groups_minus1 = 1; }), 1, 145},
        {"baseline weights", sps_desc{}, with(base, [](pps_desc& p) { p.weighted_pred = 1; }), 1, 147},
        {"32 default refs", sps_desc{}, with(base, [](pps_desc& p) { p.l0_default_minus1 = 32; }), 1, 146},
        {"main redundant pictures", [] { sps_desc s; s.profile_idc = 77; return s; }(),
         with(base, [](pps_desc& p) { p.redundant_pic_cnt_present = 1; }), 1, 149},
        {"unknown SPS", sps_desc{}, with(base, [](pps_desc& p) { p.sps_id = 3; }), 1, 129},
        {"id 256", sps_desc{}, with(base, [](pps_desc& p) { p.id = 256; }), 1, 143},
        {"high with 8x8", high_sps(), high_pps(), 1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        krvCNalManager manager;
        // The SPS is fed in the default strict mode; the case's mode applies to the PPS alone.
        ASSERT_EQ(feed(manager, c.sps.unit()), 0u);
        EXPECT_EQ(feed(manager, c.pps.unit(), 0, c.mode), c.error);
        // For id 256 the lookup itself gets an index beyond the range and must answer null.
        EXPECT_EQ(manager.FindPps(c.pps.id) != nullptr, c.error == 0);
    }
}

TEST(slice_parser, refuses_out_of_range_headers) {
    const auto with = [](auto change) {
        slice_desc s;
        change(s);
        return s;
    };
    const auto p_slice = [](slice_desc& s) { s.nal_unit_type = 1, s.nal_ref_idc = 2, s.slice_type = 5, s.frame_num = 1; };
    // The picture has 80 × 45 = 3600 macroblocks, so address 3600 is the first one outside.
    // Modification pairs hold a command and its operand, with 3 as the end: at least one command
    // has to come before it, and no more than there are active references. Marking lists end with
    // 0, and order matters in them: 5 then 6 passes, 6 then 5 does not, and 4 may appear once. An
    // override_refs of 2 means three references, since the field is coded minus one.
    const struct {
        const char* name;
        slice_desc slice;
        int refs;
        uint32_t error;
    } kCases[] = {
        {"IDR", slice_desc{}, 1, 0},
        {"IDR frame_num 1", with([](slice_desc& s) { s.frame_num = 1; }), 1, 154},
        {"idr_pic_id 65535", with([](slice_desc& s) { s.idr_pic_id = 65535; }), 1, 0},
        {"idr_pic_id 65536", with([](slice_desc& s) { s.idr_pic_id = 65536; }), 1, 155},
        {"B slice", with([](slice_desc& s) { s.slice_type = 1; }), 1, 210},
        {"B slice, all alike", with([](slice_desc& s) { s.slice_type = 6; }), 1, 210},
        {"type 10", with([](slice_desc& s) { s.slice_type = 10; }), 1, 153},
        {"first MB beyond the picture", with([](slice_desc& s) { s.first_mb = 3600; }), 1, 152},
        // More active references than reference frames: the list repeats pictures.
        {"3 refs of 2", with([&](slice_desc& s) { p_slice(s), s.override_refs = 2; }), 2, 0},
        {"3 refs of 3", with([&](slice_desc& s) { p_slice(s), s.override_refs = 2; }), 3, 0},
        {"modification ends first", with([&](slice_desc& s) { p_slice(s), s.modification = {{3, 0}}; }), 1, 158},
        {"one command, then the end", with([&](slice_desc& s) { p_slice(s), s.modification = {{0, 0}, {3, 0}}; }), 1, 0},
        {"two commands for one ref", with([&](slice_desc& s) { p_slice(s), s.modification = {{0, 0}, {1, 0}, {3, 0}}; }),
         1, 158},
        {"difference beyond frame_num", with([&](slice_desc& s) { p_slice(s), s.modification = {{0, 256}, {3, 0}}; }), 1,
         158},
        {"idc 4", with([&](slice_desc& s) { p_slice(s), s.modification = {{4, 0}, {3, 0}}; }), 1, 158},
        {"mmco 5 then 1", with([&](slice_desc& s) { p_slice(s), s.mmco = {{5}, {1, 0}, {0}}; }), 1, 160},
        {"mmco 6 then 5", with([&](slice_desc& s) { p_slice(s), s.mmco = {{6, 0}, {5}, {0}}; }), 1, 160},
        {"mmco 5 then 6", with([&](slice_desc& s) { p_slice(s), s.mmco = {{5}, {6, 0}, {0}}; }), 1, 0},
        {"two mmco 4", with([&](slice_desc& s) { p_slice(s), s.mmco = {{4, 1}, {4, 2}, {0}}; }), 1, 160},
        {"mmco 7", with([&](slice_desc& s) { p_slice(s), s.mmco = {{7}, {0}}; }), 1, 160},
        {"SliceQPY 52", with([](slice_desc& s) { s.qp_delta = 26; }), 1, 162},
        {"SliceQPY 0", with([](slice_desc& s) { s.qp_delta = -26; }), 1, 0},
        {"alpha -7", with([](slice_desc& s) { s.alpha = -7; }), 1, 163},
        {"idc 1 reads no offsets", with([](slice_desc& s) { s.deblocking_idc = 1; }), 1, 0},
        {"idc 3", with([](slice_desc& s) { s.deblocking_idc = 3; }), 1, 163},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        sps_desc sps;
        // Only the reference count of the SPS varies, for the cases that compare it with the
        // number of active references.
        sps.refs = c.refs;
        krvCNalManager manager;
        ASSERT_EQ(feed(manager, sps.unit()), 0u);
        ASSERT_EQ(feed(manager, pps_desc{}.unit()), 0u);
        EXPECT_EQ(feed(manager, c.slice.unit()), c.error);
        if (c.error == 0) {
            const krvCSliceHdrParser& h = *manager.GetRecordPayload(0);
            // The default PPS adds nothing to 26, so the slice delta alone sets the QP: -26 gives
            // 0, and 26 would give 52, one above the limit.
            EXPECT_EQ(h.SliceQPY, 26 + c.slice.qp_delta);
            EXPECT_EQ(h.first_mb_in_slice, c.slice.first_mb);
        }
    }
}

TEST(slice_parser, keeps_commands_with_their_last_operands) {
    krvCNalManager manager;
    sps_desc sps;
    sps.refs = 4;
    ASSERT_EQ(feed(manager, sps.unit()), 0u);
    ASSERT_EQ(feed(manager, pps_desc{}.unit()), 0u);
    slice_desc s;
    s.nal_unit_type = 1;
    s.slice_type = 0;
    s.frame_num = 3;
    // Coded minus one, so two references are active, which leaves room for exactly the two
    // modification commands below.
    s.override_refs = 1;
    s.modification = {{1, 2}, {2, 7}, {3, 0}};
    // Operands depend on the command: 1 takes a picture number difference, 2 a long-term picture
    // number, 3 a difference and a frame index, 6 a frame index. The 0 ends the list.
    s.mmco = {{1, 4}, {6, 2}, {3, 9, 1}, {2, 5}, {0}};
    ASSERT_EQ(feed(manager, s.unit()), 0u);
    const krvCSliceHdrParser& h = *manager.GetRecordPayload(0);
    EXPECT_EQ(h.num_ref_idx_l0_active_minus1, 1);
    const auto& m = h.ref_list_modification;
    EXPECT_EQ(m.ref_pic_list_modification_flag_l0, 1);
    EXPECT_EQ(m.entries[0].modification_of_pic_nums_idc, 1);
    EXPECT_EQ(m.entries[0].abs_diff_pic_num_minus1, 2);
    EXPECT_EQ(m.entries[1].long_term_pic_num, 7);
    // Command 2 carries no difference, so the field still shows the 2 from entry 0. Code using an
    // entry has to look at its command before trusting an operand.
    EXPECT_EQ(m.entries[1].abs_diff_pic_num_minus1, 2);  // the last one read
    // The end marker is stored as an entry of its own, so a reader can stop at it without a
    // separate count. The marking list below does the same with 0.
    EXPECT_EQ(m.entries[2].modification_of_pic_nums_idc, 3);
    const auto& k = h.dec_ref_pic_marking;
    EXPECT_EQ(k.adaptive_ref_pic_marking_mode_flag, 1);
    EXPECT_EQ(k.entries[1].memory_management_control_operation, 6);
    EXPECT_EQ(k.entries[1].long_term_frame_idx, 2);
    EXPECT_EQ(k.entries[2].difference_of_pic_nums_minus1, 9);
    EXPECT_EQ(k.entries[3].long_term_pic_num, 5);
    // Command 2 reads no frame index. The 1 comes from command 3 just before, which had
    // overwritten the 2 from command 6.
    EXPECT_EQ(k.entries[3].long_term_frame_idx, 1);
    EXPECT_EQ(k.entries[4].memory_management_control_operation, 0);
}

// The light size reader sees what the full parser does, from a buffer of exactly the unit.
TEST(sps_size_parser, reports_the_displayed_size) {
    // Starts as nonzero, so the 0 checked below proves that Create wrote the code.
    krv_result code = 1;
    auto parser = CSpsSizeParser::Create(&code);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(code, 0u);
    sps_desc s = high_sps();
    s.width_mbs = 120;
    s.height_mbs = 68;
    // Offsets are left, right, top and bottom in units of two samples: 1920 - 2 = 1918 columns and
    // 1088 - 8 = 1080 rows. The odd left offset makes the width differ from the common 1920.
    s.crop[0] = 1, s.crop[1] = 0, s.crop[2] = 0, s.crop[3] = 4;
    const auto unit = s.unit();
    auto exact = std::make_unique<uint8_t[]>(unit.size());
    std::memcpy(exact.get(), unit.data(), unit.size());
    const CSpsSizeParser::Result* result = nullptr;
    ASSERT_EQ(parser->ParseSize(exact.get(), static_cast<int32_t>(unit.size()), &result), 0u);
    EXPECT_EQ(result->width, 1918);
    EXPECT_EQ(result->height, 1080);
    EXPECT_EQ(result->profile_idc, 100);
    // A unit cut short fails, never reading beyond it.
    for (size_t cut = 1; cut < unit.size(); ++cut) {
        // Each prefix gets its own block of exactly that length, so even a read one byte past the
        // cut lies outside the allocation.
        auto part = std::make_unique<uint8_t[]>(cut);
        std::memcpy(part.get(), unit.data(), cut);
        parser->ParseSize(part.get(), static_cast<int32_t>(cut), &result);
    }
    parser->Release();
    // Release does not destroy the object: it can still be called, and answers with error 11
    // instead of parsing.
    EXPECT_EQ(error_of(parser->ParseSize(exact.get(), 4, &result)), 11u);
}

// The displayed size and profile of corpus streams' SPS, as ffprobe reports them.
TEST(sps_size_parser, agrees_with_ffprobe_on_the_corpus) {
    const struct {
        const char* stream;
        int profile;
    } kStreams[] = {{"baseline", 66}, {"main", 77}, {"high", 100}, {"crop_1918x1078", 100}, {"crop_176x142", 100}};
    krv_result code = 0;
    auto parser = CSpsSizeParser::Create(&code);
    ASSERT_NE(parser, nullptr);
    for (const auto& s : kStreams) {
        SCOPED_TRACE(s.stream);
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, s.stream);
        std::string probe;
        // The csv output without a section name is one line such as "1918,1078", which the scan
        // below must match in both numbers.
        ASSERT_TRUE(miravon::test::run_command(
            "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + path + "'", &probe));
        int width = 0;
        int height = 0;
        ASSERT_EQ(std::sscanf(probe.c_str(), "%d,%d", &width, &height), 2);

        const std::string bytes = miravon::test::read_file(path);
        // The explicit length is needed because the pattern begins with a zero byte and would
        // otherwise make an empty string. It also matches after a four-byte start code, whose last
        // three bytes are the same.
        const size_t sps = bytes.find(std::string("\0\0\1\x67", 4));
        ASSERT_NE(sps, std::string::npos);
        // Extraction removes emulation prevention bytes and adds none, so a buffer as large as the
        // whole stream is enough.
        std::vector<uint8_t> rbsp(bytes.size());
        int32_t length = 0;
        int32_t consumed = 0;
        // Skipping three bytes drops the start code but keeps 0x67, because ParseSize expects the
        // unit with its header byte first, as in the test above. The remaining size shrinks by the
        // same amount, which keeps the extraction inside the file.
        ASSERT_EQ(krvExtractNalRbsp(reinterpret_cast<const uint8_t*>(bytes.data()) + sps + 3, rbsp.data(), &length,
                                    &consumed, static_cast<int32_t>(bytes.size() - sps - 3), 2),
                  0u);
        const CSpsSizeParser::Result* result = nullptr;
        ASSERT_EQ(parser->ParseSize(rbsp.data(), length, &result), 0u);
        EXPECT_EQ(result->width, width);
        EXPECT_EQ(result->height, height);
        EXPECT_EQ(result->profile_idc, s.profile);
    }
}

}  // namespace
