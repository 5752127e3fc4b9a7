// The hardware core's buffers: emulation prevention restored after each start code, the
// padding rule of the short and long slice control, the heap arrays past 20 slices, the
// 1.5-bytes-per-pixel limit, and the matrices flat or in zigzag order.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <span>
#include <vector>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_dxva_buffers.h"
#include "codec/avc/krv_pps.h"
#include "codec/avc/krv_scan.h"
#include "codec/avc/krv_slice_header.h"
#include "codec/avc/krv_sps.h"

namespace ns_avc {
namespace krv_dxva_buffers_test {

using ns_util::krv_error_number;
using bytes = std::vector<uint8_t>;

// Views only, nothing is copied: each span points into the bytes of one inner vector, so the
// vector of NAL units passed in must outlive every use of the result.
std::vector<std::span<const uint8_t>> spans(const std::vector<bytes>& nals) {
    return {nals.begin(), nals.end()};
}

// Each row gives one NAL unit without escapes and the bytes expected after the 00 00 01 start
// code. A byte of 3 or less that follows two zeros gets a 03 put before it. In the first row the
// third zero is escaped and then counts as the first zero of a new run, so the 1 after the fourth
// zero needs a second 03.
TEST(dxva_buffers, emulation_prevention_comes_back_after_the_start_code) {
    const struct {
        bytes nal, written;
    } rows[] = {
        {{0x65, 0, 0, 0, 0, 1}, {0x65, 0, 0, 3, 0, 0, 3, 1}},
        {{0x41, 0, 0, 4, 0, 0}, {0x41, 0, 0, 4, 0, 0}},   // above 3, and two zeros at the end
        {{0x41, 0, 0, 3, 7}, {0x41, 0, 0, 3, 3, 7}},
        {{0x41, 0, 0, 2, 0, 0, 0}, {0x41, 0, 0, 3, 2, 0, 0, 3, 0}},  // up to the last byte
    };
    for (const auto& r : rows) {
        krvCDxvaBuffers b;
        const std::vector<bytes> nals = {r.nal};
        // PrepareSlices comes before BuildSliceData in all these tests, with the same NAL units.
        // It is an ASSERT because the buffer read below means nothing if preparation was refused.
        ASSERT_EQ(b.PrepareSlices(spans(nals), 1920, 1080), 0u);
        b.BuildSliceData(spans(nals), false);
        bytes expected = {0, 0, 1};
        expected.insert(expected.end(), r.written.begin(), r.written.end());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.Bitstream()));
        // The rows come to 9 to 12 bytes with the start code, and each is padded to the next
        // multiple of 128. The check after this one requires the padding to be zeros.
        EXPECT_EQ(b.BitstreamLength(), 128u);
        EXPECT_TRUE(std::all_of(b.Bitstream() + expected.size(), b.Bitstream() + 128, [](uint8_t v) { return v == 0; }));
    }
}

// The same three slices are built in both formats, and only the length of the last slice may
// differ. A start code of 3 bytes is counted in each slice's length and moves the next slice's
// location.
TEST(dxva_buffers, padding_counts_in_the_last_short_slice_only) {
    const std::vector<bytes> nals = {bytes(100, 0x11), bytes(60, 0x22), bytes(30, 0x33)};  // 103 + 63 + 33 = 199
    for (const bool long_format : {false, true}) {
        krvCDxvaBuffers b;
        ASSERT_EQ(b.PrepareSlices(spans(nals), 640, 480), 0u);
        b.BuildSliceData(spans(nals), long_format);
        EXPECT_EQ(b.BitstreamLength(), 256u);
        // Locations are running sums: 0, then 103, then 103 + 63 = 166. The 199 bytes are padded
        // to 256, which adds 57, so the last short slice reports 33 + 57 = 90 while the last long
        // one stays at 33.
        const uint32_t loc[3] = {0, 103, 166}, len[3] = {103, 63, long_format ? 33u : 33u + 57u};
        for (int s = 0; s < 3; ++s) {
            // Only the array of the format just built is read, as BuildSliceData was told to fill
            // that one.
            const uint32_t at = long_format ? b.LongSlices()[s].BSNALunitDataLocation : b.ShortSlices()[s].BSNALunitDataLocation;
            const uint32_t n = long_format ? b.LongSlices()[s].SliceBytesInBuffer : b.ShortSlices()[s].SliceBytesInBuffer;
            EXPECT_EQ(at, loc[s]) << "slice " << s << (long_format ? " long" : " short");
            EXPECT_EQ(n, len[s]) << "slice " << s << (long_format ? " long" : " short");
        }
    }
}

TEST(dxva_buffers, limits_and_heap_arrays) {
    krvCDxvaBuffers b;
    // An empty slice list is an error of its own, with the same code 128 as an oversized
    // bitstream.
    EXPECT_EQ(krv_error_number(b.PrepareSlices({}, 1920, 1080)), 128u);
    // 16x16 takes at most 383 bytes: a padded total of 384 is refused, 256 passes.
    const std::vector<bytes> big = {bytes(300, 0x55)}, small = {bytes(200, 0x55)};
    // The limit applies to the padded size, not the raw one: 300 bytes and the start code make
    // 303, padded to 384, which equals 16 * 16 * 3 / 2 and is already too much. The small case
    // makes 203, padded to 256.
    EXPECT_EQ(krv_error_number(b.PrepareSlices(spans(big), 16, 16)), 128u);
    EXPECT_EQ(b.PrepareSlices(spans(small), 16, 16), 0u);
    // The object that has just refused one list and accepted another is used again here, so a
    // refusal must not spoil later calls and the slice arrays must be able to grow.
    std::vector<bytes> many(23, bytes{0x41, 0x9a});
    ASSERT_EQ(b.PrepareSlices(spans(many), 1920, 1080), 0u);
    EXPECT_EQ(b.SliceCapacity(), 23);
    b.BuildSliceData(spans(many), true);
    // Each slice takes 3 + 2 = 5 bytes, so the last one starts at 110 and the data ends at 115,
    // inside a single 128-byte block.
    EXPECT_EQ(b.LongSlices()[22].BSNALunitDataLocation, 22u * 5);
    EXPECT_EQ(b.BitstreamLength(), 128u);
}

TEST(dxva_buffers, matrices_flat_or_in_zigzag_order) {
    krvCPpsNal pps;
    krvDxvaQMatrixH264 q;
    // With neither the SPS flag (the second argument) nor the PPS flag set, the lists are not read
    // and each entry is the flat value 16.
    krvCDxvaBuffers::FillQMatrix(&q, false, pps);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&q);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof q, [](uint8_t v) { return v == 16; }));

    // Lists whose stored (column-major) byte is its position: the buffer must receive the
    // zigzag positions, 0 4 1 2 5 8 ... for a 4x4 list and 0 8 1 2 9 16 ... for an 8x8 one.
    uint8_t lists[6 * 16 + 6 * 64];
    // Lists 0 to 5 are 4x4 and 6 to 11 are 8x8. Each starts counting at its own index, so a value
    // shows both the position and the list it came from: position 4 of list 5 holds 9. A mix-up of
    // two lists would therefore fail the checks below.
    for (int l = 0; l < 12; ++l) {
        pps.scaling_list[l] = lists + scaling_list_offset(l);
        std::iota(pps.scaling_list[l], pps.scaling_list[l] + scaling_list_size(l), static_cast<uint8_t>(l));
    }
    pps.pic_scaling_matrix_present_flag = 1;
    krvCDxvaBuffers::FillQMatrix(&q, false, pps);
    // Entry k is the stored position of the k-th coefficient in zigzag order. The test adds 5 for
    // list 5, and 7 for the second 8x8 list, which is list 7.
    const uint8_t t4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(q.bScalingLists4x4[5][k], t4[k] + 5);
    const uint8_t t8_head[8] = {0, 8, 1, 2, 9, 16, 24, 17};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(q.bScalingLists8x8[1][k], t8_head[k] + 7);
    // The last zigzag position is also the last stored one, so only the list index 6 is added.
    EXPECT_EQ(q.bScalingLists8x8[0][63], 63 + 6);
    // Either flag is enough to use the lists. With the PPS flag cleared and the SPS flag passed as
    // true, the second zigzag entry of list 0 is position 4, not the flat 16.
    pps.pic_scaling_matrix_present_flag = 0;
    krvCDxvaBuffers::FillQMatrix(&q, true, pps);  // the SPS's matrices, as the PPS resolved them
    EXPECT_EQ(q.bScalingLists4x4[0][1], 4);
    for (int l = 0; l < 12; ++l)
        pps.scaling_list[l] = nullptr;  // the record does not own them
}

TEST(dxva_buffers, picture_parameters_from_the_parameter_sets) {
    krvCSpsNal sps;
    // Sizes are in macroblocks minus one: 80 by 45 macroblocks, which is 1280 by 720.
    sps.pic_width_in_mbs_minus1 = 79;
    sps.pic_height_in_map_units_minus1 = 44;
    sps.max_num_ref_frames = 4;
    sps.level_idc = 31;
    sps.log2_max_frame_num_minus4 = 2;
    sps.pic_order_cnt_type = 1;
    // Set although order count type 1 does not use it, so that the zero expected below proves the
    // value is held back and not merely absent.
    sps.log2_max_pic_order_cnt_lsb_minus4 = 5;
    sps.delta_pic_order_always_zero_flag = 1;
    sps.direct_8x8_inference_flag = 1;
    krvCPpsNal pps;
    pps.constrained_intra_pred_flag = 1;
    pps.weighted_pred_flag = 1;
    pps.weighted_bipred_idc = 2;
    pps.transform_8x8_mode_flag = 1;
    pps.entropy_coding_mode_flag = 1;
    pps.pic_init_qp_minus26 = -3;
    pps.chroma_qp_index_offset = -2;
    pps.second_chroma_qp_index_offset = 2;
    pps.num_ref_idx_l0_default_active_minus1 = 2;
    krvCSliceNalHeader first;
    first.nal_ref_idc = 1;
    first.slice_type = 7;  // I
    first.frame_num = 9;
    first.num_ref_idx_active_override_flag = 0;
    first.num_ref_idx_l0_active_minus1 = 7;

    krvDxvaPicParamsH264 pp{};
    krvCDxvaBuffers::FillPicParams(&pp, sps, pps, first, 41);
    EXPECT_EQ(pp.wFrameWidthInMbsMinus1, 79);
    EXPECT_EQ(pp.wFrameHeightInMbsMinus1, 44);
    EXPECT_EQ(pp.num_ref_frames, 4);
    // Bit 14, MinLumaBipredSize8x8Flag, is set here at level 31 and is clear in the second picture
    // at level 30.
    EXPECT_EQ(pp.wBitFields, 0xFDD0);  // every flag this system sets, bipred idc 2
    EXPECT_EQ(pp.Reserved16Bits, 3);
    EXPECT_EQ(pp.StatusReportFeedbackNumber, 41u);
    EXPECT_EQ(pp.ContinuationFlag, 1);
    EXPECT_EQ(pp.pic_init_qp_minus26, -3);
    EXPECT_EQ(pp.chroma_qp_index_offset, -2);
    EXPECT_EQ(pp.second_chroma_qp_index_offset, 2);
    EXPECT_EQ(pp.num_ref_idx_l0_active_minus1, 2);  // the PPS's, without an override
    EXPECT_EQ(pp.frame_num, 9);
    EXPECT_EQ(pp.log2_max_frame_num_minus4, 2);
    EXPECT_EQ(pp.log2_max_pic_order_cnt_lsb_minus4, 0);  // only for type 0
    EXPECT_EQ(pp.delta_pic_order_always_zero_flag, 1);   // only for type 1
    EXPECT_EQ(pp.entropy_coding_mode_flag, 1);

    // A non-reference P picture at level 3 on field-coded map units, with an override.
    sps.frame_mbs_only_flag = 0;
    // With frame_mbs_only_flag 0 a map unit covers two macroblock rows, so the frame height is (22
    // + 1) * 2 - 1 = 45.
    sps.pic_height_in_map_units_minus1 = 22;
    sps.level_idc = 30;
    sps.pic_order_cnt_type = 0;
    pps = krvCPpsNal{};
    first.nal_ref_idc = 0;
    first.slice_type = 0;
    first.num_ref_idx_active_override_flag = 1;
    // The same pp is filled again without being cleared, so fields that no longer apply must be
    // overwritten. The SPS still has delta_pic_order_always_zero_flag at 1, yet the result must go
    // from 1 to 0 because the type is now 0.
    krvCDxvaBuffers::FillPicParams(&pp, sps, pps, first, 42);
    EXPECT_EQ(pp.wFrameHeightInMbsMinus1, 45);
    EXPECT_EQ(pp.wBitFields, 0x0810);  // chroma 4:2:0 and consecutive macroblocks only
    EXPECT_EQ(pp.num_ref_idx_l0_active_minus1, 7);
    EXPECT_EQ(pp.log2_max_pic_order_cnt_lsb_minus4, 5);
    EXPECT_EQ(pp.delta_pic_order_always_zero_flag, 0);
}

TEST(dxva_buffers, long_slice_fields_and_weights) {
    const std::vector<bytes> nals = {bytes{0x41, 0x9a}};
    krvCDxvaBuffers b;
    ASSERT_EQ(b.PrepareSlices(spans(nals), 1920, 1080), 0u);
    krvCSliceNalHeader h;
    h.first_mb_in_slice = 120;
    h.slice_type = 5;  // P
    // Stored minus one, so two entries of list 0 are active and get weights.
    h.num_ref_idx_l0_active_minus1 = 1;
    h.slice_alpha_c0_offset_div2 = -2;
    h.slice_beta_offset_div2 = 3;
    h.slice_qp_delta = -4;
    h.cabac_init_idc = 2;
    h.disable_deblocking_filter_idc = 1;
    // An entry without explicit weights gets 1 << denominator with offset 0: 1 << 5 = 32 for luma
    // and 1 << 2 = 4 for chroma.
    h.pred_weight_table.luma_log2_weight_denom = 5;
    h.pred_weight_table.chroma_log2_weight_denom = 2;
    h.pred_weight_table.luma_weight_l0_flag[1] = 1;
    h.pred_weight_table.luma_weight_l0[1] = 40;
    h.pred_weight_table.luma_offset_l0[1] = -7;
    h.pred_weight_table.chroma_weight_l0_flag[0] = 1;
    h.pred_weight_table.chroma_weight_l0_cr[0] = 3;
    h.pred_weight_table.chroma_offset_l0_cr[0] = 9;
    krvCPpsNal pps;
    // Needs the slice array from PrepareSlices, but not the bitstream: BuildSliceData is not
    // called in this test.
    b.FillLongSlice(0, h, pps, 37);
    // Weights is indexed by list, reference entry, plane (luma, Cb, Cr) and then weight or offset.
    const krvDxvaSliceLong& l = b.LongSlices()[0];
    EXPECT_EQ(l.first_mb_in_slice, 120);
    EXPECT_EQ(l.BitOffsetToSliceData, 37);
    // Slice type 5 is reduced to its base value 0, P.
    EXPECT_EQ(l.slice_type, 0);
    EXPECT_EQ(l.slice_alpha_c0_offset_div2, -2);
    EXPECT_EQ(l.slice_beta_offset_div2, 3);
    EXPECT_EQ(l.slice_qp_delta, -4);
    EXPECT_EQ(l.cabac_init_idc, 2);
    EXPECT_EQ(l.disable_deblocking_filter_idc, 1);
    // Entry 0: default luma (32, 0), explicit Cr; entry 1: explicit luma, default chroma (4, 0).
    EXPECT_EQ(l.Weights[0][0][0][0], 32);
    EXPECT_EQ(l.Weights[0][0][0][1], 0);
    EXPECT_EQ(l.Weights[0][0][1][0], 0);  // Cb of a chroma-weighted entry: its own value, 0
    EXPECT_EQ(l.Weights[0][0][2][0], 3);
    EXPECT_EQ(l.Weights[0][0][2][1], 9);
    EXPECT_EQ(l.Weights[0][1][0][0], 40);
    EXPECT_EQ(l.Weights[0][1][0][1], -7);
    EXPECT_EQ(l.Weights[0][1][1][0], 4);
    EXPECT_EQ(l.Weights[0][2][0][0], 0);  // past the active entries, and list 1, stay 0
    EXPECT_EQ(l.Weights[1][0][0][0], 0);
    pps.entropy_coding_mode_flag = 1;
    // Bit offset 37 is rounded up to the next multiple of 8. The first call kept 37 because the
    // default PPS selects CAVLC, whose data may start at any bit.
    b.FillLongSlice(0, h, pps, 37);
    EXPECT_EQ(b.LongSlices()[0].BitOffsetToSliceData, 40);  // CABAC data starts on a byte
}

// Parser pictures on surfaces: short-term ones numbered by their surface, long-term ones
// after them.
struct references {
    // Owns the pictures. Tests keep the raw pointers that add returns, and these stay valid when
    // the vector grows because only the unique_ptr objects move.
    std::vector<std::unique_ptr<krvCYuvPicture>> pictures;
    krvCYuvPicture* add(int surface, int number, bool long_term = false) {
        pictures.emplace_back(new (std::nothrow) krvCYuvPicture());
        krvCYuvPicture* p = pictures.back().get();
        // The tag is what links a picture to its surface: FillReferences takes the entry's index
        // and the mask bit from it.
        p->hw_tag = krvHwSurfaceTag(surface);
        p->poc = number;
        p->FrameNum = number;
        p->LongTermFrameIdx = long_term ? 7 : 0;
        p->long_term = long_term;
        return p;
    }
};

TEST(dxva_buffers, reference_frames_and_surfaces) {
    krvDxvaPicParamsH264 pp{};
    uint32_t mask = 0;
    references r;
    krvCYuvPicture* idr = r.add(0, 0);
    // For an IDR picture the reference list is emptied: 0xFF marks an unused entry, and no surface
    // is held in the mask.
    ASSERT_EQ(krvCDxvaBuffers::FillReferences(&pp, nullptr, 0, nullptr, 0, true, 0, &mask), 0u);
    EXPECT_TRUE(std::all_of(pp.RefFrameList, pp.RefFrameList + 16, [](krvDxvaPicEntry e) { return e.bPicEntry == 0xFF; }));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(pp.CurrFieldOrderCnt[0], 0);

    // The P picture after it: the IDR frame with order counts 0, its own count 1.
    ASSERT_EQ(krvCDxvaBuffers::FillReferences(&pp, &idr, 1, nullptr, 0, false, 1, &mask), 0u);
    EXPECT_EQ(pp.RefFrameList[0].bPicEntry, 0);
    EXPECT_EQ(pp.RefFrameList[1].bPicEntry, 0xFF);
    EXPECT_EQ(pp.FieldOrderCntList[0][0], 0);
    EXPECT_EQ(pp.FieldOrderCntList[0][1], 0);
    EXPECT_EQ(pp.CurrFieldOrderCnt[0], 1);
    EXPECT_EQ(pp.CurrFieldOrderCnt[1], 1);
    // Two bits per frame, one for each field: one reference gives 3, and three references give
    // 0x3F further down.
    EXPECT_EQ(pp.UsedForReferenceFlags, 3u);
    EXPECT_EQ(mask, 1u);
    // Surface 0 is taken, so the lowest free one is 1. Later, with surfaces 2, 4 and 9 in use, the
    // answer is 0.
    EXPECT_EQ(krvCDxvaBuffers::ChooseSurface(mask), 1);

    // Short-term first, long-term after with bit 7 and their long-term index.
    krvCYuvPicture* shorts[2] = {r.add(4, 5), r.add(2, 4)};
    krvCYuvPicture* longs[1] = {r.add(9, 1, true)};
    ASSERT_EQ(krvCDxvaBuffers::FillReferences(&pp, shorts, 2, longs, 1, false, 6, &mask), 0u);
    // Bit 7 marks a long-term reference, so surface 9 becomes 0x80 | 9 = 0x89. Its FrameNumList
    // entry is LongTermFrameIdx, 7, not the FrameNum of 1.
    EXPECT_EQ(pp.RefFrameList[2].bPicEntry, 0x89);
    EXPECT_EQ(pp.FrameNumList[0], 5);
    EXPECT_EQ(pp.FrameNumList[2], 7);
    EXPECT_EQ(pp.UsedForReferenceFlags, 0x3Fu);
    EXPECT_EQ(mask, (1u << 4) | (1u << 2) | (1u << 9));
    EXPECT_EQ(krvCDxvaBuffers::ChooseSurface(mask), 0);
    EXPECT_EQ(krvCDxvaBuffers::ChooseSurface(0xFFFFF), -1);  // all 20 surfaces referenced

    // An untagged reference, and more references than the list holds: 50, nothing written
    // past the 16 entries.
    shorts[1]->hw_tag = 0x57000001;
    EXPECT_EQ(krv_error_number(krvCDxvaBuffers::FillReferences(&pp, shorts, 2, longs, 1, false, 6, &mask)), 50u);
    std::vector<krvCYuvPicture*> many;
    for (int i = 0; i < 17; ++i)
        many.push_back(r.add(i, i));
    // The second element lies directly behind the first and stays zero unless the fill runs past
    // the end of its record. Sixteen short-term pictures and one long-term picture make 17
    // references for 16 places.
    krvDxvaPicParamsH264 guarded[2] = {};
    EXPECT_EQ(krv_error_number(
                  krvCDxvaBuffers::FillReferences(&guarded[0], many.data(), 16, many.data() + 16, 1, false, 20, &mask)),
              50u);
    // The sixteenth reference is still written before the call fails, so an error does not mean
    // that the record was left untouched.
    EXPECT_EQ(guarded[0].RefFrameList[15].bPicEntry, 15);
    EXPECT_TRUE(std::all_of(reinterpret_cast<const uint8_t*>(&guarded[1]),
                            reinterpret_cast<const uint8_t*>(&guarded[2]), [](uint8_t v) { return v == 0; }));
}

TEST(dxva_buffers, slice_reference_lists) {
    references r;
    krvCYuvPicture* shorts[2] = {r.add(3, 2), r.add(1, 1)};
    krvDxvaPicParamsH264 pp{};
    uint32_t mask = 0;
    // FillRefLists looks pictures up in the RefFrameList of pp, so this call has to come first. It
    // puts surface 3 at position 0 and surface 1 at position 1.
    ASSERT_EQ(krvCDxvaBuffers::FillReferences(&pp, shorts, 2, nullptr, 0, false, 3, &mask), 0u);
    const std::vector<bytes> nals = {bytes{0x41, 0x9a}};
    krvCDxvaBuffers b;
    ASSERT_EQ(b.PrepareSlices(spans(nals), 1920, 1080), 0u);

    // The reverse of the RefFrameList order. The picture on surface 3 must come out as 0, which
    // shows that the entry is a position and not a surface number.
    krvCYuvPicture* list0[2] = {shorts[1], shorts[0]};
    ASSERT_EQ(b.FillRefLists(0, list0, 2, 0, true, false, pp), 0u);
    const krvDxvaSliceLong& l = b.LongSlices()[0];
    EXPECT_EQ(l.RefPicList[0][0].bPicEntry, 1);  // positions in RefFrameList
    EXPECT_EQ(l.RefPicList[0][1].bPicEntry, 0);
    EXPECT_EQ(l.RefPicList[0][2].bPicEntry, 0xFF);
    EXPECT_EQ(l.RefPicList[1][0].bPicEntry, 0xFF);

    // Has a valid surface tag but was not among the references given to FillReferences, so the
    // lookup finds no position for it.
    krvCYuvPicture* stranger = r.add(7, 9);
    krvCYuvPicture* untagged = r.add(5, 5);
    untagged->hw_tag = 0;
    // The cast gives nullptr the same type as the other two, without which the braced list has no
    // single element type.
    for (krvCYuvPicture* bad : {stranger, untagged, static_cast<krvCYuvPicture*>(nullptr)}) {
        krvCYuvPicture* list[1] = {bad};
        EXPECT_EQ(krv_error_number(b.FillRefLists(0, list, 1, 0, false, false, pp)), 178u);
        EXPECT_EQ(b.FillRefLists(0, list, 1, 2, false, false, pp), 0u);  // I slices are not checked
    }
}

}  // namespace
}  // namespace ns_avc
