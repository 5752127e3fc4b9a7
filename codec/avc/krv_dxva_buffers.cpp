/*
 * Turns an H.264 picture's slices, parameter sets and references into the records and bitstream a
 * DXVA decoder takes. PrepareSlices comes first: it sizes the slice arrays, finds where escape
 * bytes go and reserves the bitstream, which BuildSliceData then writes from the same slices.
 * FillPicParams and FillReferences fill separate parts of one picture-parameter record, and
 * FillRefLists looks references up in it, so it must follow FillReferences. The slice records are
 * shared too: BuildSliceData sets location and size, FillLongSlice the header fields, FillRefLists
 * the reference list.
 */
#include "codec/avc/krv_dxva_buffers.h"

#include <cstring>
#include <new>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_pps.h"
#include "codec/avc/krv_scan.h"
#include "codec/avc/krv_slice_header.h"
#include "codec/avc/krv_sps.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

using ns_util::krv_failed;
using ns_util::krv_result;

namespace {

constexpr uint32_t kNoMemory = 17;
// Answered both for a picture without slices and for one whose bitstream is too large.
constexpr uint32_t kNotForHardware = 128;
constexpr uint32_t kNoSurface = 50;
constexpr uint32_t kBadReference = 178;
// Entries of RefFrameList; at two bits each they exactly fill the 32-bit UsedForReferenceFlags.
constexpr int kRefFrames = 16;

}  // namespace

// Zeroes the records over the whole capacity, not just the slices last used. It also drops the
// slice count, so BuildSliceData writes nothing until PrepareSlices has run again.
void krvCDxvaBuffers::Clear() {
    length_ = 0;
    slice_count_ = 0;
    std::memset(short_, 0, sizeof(krvDxvaSliceShort) * capacity_);
    std::memset(long_, 0, sizeof(krvDxvaSliceLong) * capacity_);
}

krv_result krvCDxvaBuffers::PrepareSlices(std::span<const std::span<const uint8_t>> slices, int decoder_width,
                                          int decoder_height) {
    const int n = static_cast<int>(slices.size());
    if (n < 1) return KRV_ERROR(kNotForHardware);
    // Growth replaces both arrays without copying, so records filled earlier do not carry over.
    // The arrays only grow; a later picture with fewer slices keeps the larger ones.
    if (n > capacity_) {
        heap_short_ = ns_util::krv_make_unique_array<krvDxvaSliceShort>(n);
        heap_long_ = ns_util::krv_make_unique_array<krvDxvaSliceLong>(n);
        if (!heap_short_ || !heap_long_) {
            heap_short_.reset();
            heap_long_.reset();
            // The old heap arrays may already be gone here, so the pointers return to the built-in
            // arrays and the object stays usable after the failure.
            short_ = builtin_short_, long_ = builtin_long_, capacity_ = kDxvaBuiltInSlices;
            return KRV_ERROR(kNoMemory);
        }
        short_ = heap_short_.get(), long_ = heap_long_.get(), capacity_ = n;
    }
    positions_.resize(n);
    size_t total = 0;
    for (int s = 0; s < n; ++s) {
        // Two zeros followed by a byte of at most 3 would read as a start code or an escape:
        // an emulation-prevention byte goes after the second zero.
        const std::span<const uint8_t> nal = slices[s];
        std::vector<uint32_t>& at = positions_[s];
        at.clear();
        // i is the index of the second zero. For 65 00 00 01 the match is at i = 2, so 2 is
        // recorded and the escape goes between the last zero and the 01. After a match the scan
        // moves on two bytes, because the escape breaks the run of zeros: 00 00 00 00 01 gives
        // positions 1 and 3.
        for (size_t i = 1; i + 1 < nal.size();) {
            if (nal[i - 1] == 0 && nal[i] == 0 && nal[i + 1] <= 3) {
                at.push_back(static_cast<uint32_t>(i));
                i += 2;
            } else {
                i += 1;
            }
        }
        // Three bytes of start code, the unit itself and one byte for each escape, which is
        // exactly what BuildSliceData writes.
        total += 3 + nal.size() + at.size();
    }
    total = (total + kDxvaBitstreamAlign - 1) / kDxvaBitstreamAlign * kDxvaBitstreamAlign;
    // The limit is the size of an 8-bit 4:2:0 frame: 1920 x 1088 allows less than 3133440 bytes,
    // padding included. The cast comes first so that the product is computed in size_t.
    if (total >= static_cast<size_t>(decoder_width) * decoder_height * 3 / 2) return KRV_ERROR(kNotForHardware);
    // The buffer never shrinks; length_, not its size, tells how much of it is in use.
    if (bitstream_.size() < total) {
        try {
            bitstream_.resize(total);
        } catch (const std::bad_alloc&) {
            return KRV_ERROR(kNoMemory);
        }
    }
    // Set only on success, and only after positions_ and the bitstream are ready for that many
    // slices.
    slice_count_ = n;
    return 0;
}

// Needs the slices given to PrepareSlices, unchanged, since the recorded positions index into them
// and the buffer was sized for them.
void krvCDxvaBuffers::BuildSliceData(std::span<const std::span<const uint8_t>> slices, bool long_format) {
    length_ = 0;
    uint8_t* out = bitstream_.data();
    for (int s = 0; s < slice_count_; ++s) {
        const std::span<const uint8_t> nal = slices[s];
        const size_t start = length_;
        out[length_++] = 0, out[length_++] = 0, out[length_++] = 1;
        size_t from = 0;
        // Each position is the last byte copied before an escape. With 65 00 00 01 and position 2,
        // three bytes are copied, then 03, then the remaining 01; with its start code the slice
        // takes 8 bytes.
        for (const uint32_t pos : positions_[s]) {
            std::memcpy(out + length_, nal.data() + from, pos + 1 - from);
            length_ += pos + 1 - from;
            out[length_++] = 3;
            from = pos + 1;
        }
        std::memcpy(out + length_, nal.data() + from, nal.size() - from);
        length_ += nal.size() - from;
        const uint32_t bytes = static_cast<uint32_t>(length_ - start);
        if (long_format) {
            long_[s].BSNALunitDataLocation = static_cast<uint32_t>(start);
            long_[s].SliceBytesInBuffer = bytes;
            long_[s].wBadSliceChopping = 0;
        } else {
            short_[s].BSNALunitDataLocation = static_cast<uint32_t>(start);
            short_[s].SliceBytesInBuffer = bytes;
            short_[s].wBadSliceChopping = 0;
        }
    }
    // Same rounding as in PrepareSlices, so the zero padding stays inside the reserved buffer. In
    // the short format the last slice's byte count covers the padding; in the long format it does
    // not.
    const size_t padded = (length_ + kDxvaBitstreamAlign - 1) / kDxvaBitstreamAlign * kDxvaBitstreamAlign;
    std::memset(out + length_, 0, padded - length_);
    if (!long_format && slice_count_ > 0)
        short_[slice_count_ - 1].SliceBytesInBuffer += static_cast<uint32_t>(padded - length_);
    length_ = padded;
}

void krvCDxvaBuffers::FillQMatrix(krvDxvaQMatrixH264* q, bool sps_matrices, const krvCPpsNal& pps) {
    // With no matrices in either parameter set every weight is 16, the flat scaling. Otherwise the
    // lists are read from the PPS object even when only the SPS sent them, so they must already be
    // resolved there.
    if (!sps_matrices && !pps.pic_scaling_matrix_present_flag) {
        std::memset(q, 16, sizeof *q);
        return;
    }
    // The lists are stored column by column; the device takes them in zigzag scan order.
    for (int list = 0; list < 6; ++list)
        for (int k = 0; k < 16; ++k)
            q->bScalingLists4x4[list][k] = pps.scaling_list[list][kZigzag4x4[k]];
    for (int list = 0; list < 2; ++list)
        for (int k = 0; k < 64; ++k)
            q->bScalingLists8x8[list][k] = pps.scaling_list[6 + list][kZigzag8x8[k]];
}

// Fills the fields that come from the parameter sets and the first slice header; the reference
// lists and order counts are left to FillReferences.
void krvCDxvaBuffers::FillPicParams(krvDxvaPicParamsH264* pp, const krvCSpsNal& sps, const krvCPpsNal& pps,
                                    const krvCSliceNalHeader& first, uint32_t feedback) {
    pp->wFrameWidthInMbsMinus1 = static_cast<uint16_t>(sps.pic_width_in_mbs_minus1);
    // Map units are macroblock pairs when frame_mbs_only_flag is 0: 34 units then give 2 * 34 - 1
    // = 67, the same as 68 units with the flag set.
    pp->wFrameHeightInMbsMinus1 =
        static_cast<uint16_t>((2 - sps.frame_mbs_only_flag) * (sps.pic_height_in_map_units_minus1 + 1) - 1);
    pp->num_ref_frames = static_cast<uint8_t>(sps.max_num_ref_frames);
    // Progressive frames without field, MBAFF, colour-transform or switching features.
    const bool intra = first.SliceTypeMod5() == 2;
    // Bits 0 to 3 stay clear for the unsupported features. A 4:2:0 reference picture at level 4.0
    // with frame_mbs_only_flag and the 8x8 transform, not intra and without weighting or
    // constrained intra prediction, gives 0x7850.
    pp->wBitFields = static_cast<uint16_t>(
        (sps.chroma_format_idc & 3) << 4 | (first.nal_ref_idc != 0) << 6 | (pps.constrained_intra_pred_flag & 1) << 7 |
        (pps.weighted_pred_flag & 1) << 8 | (pps.weighted_bipred_idc & 3) << 9 | 1 << 11 |
        (sps.frame_mbs_only_flag & 1) << 12 | (pps.transform_8x8_mode_flag & 1) << 13 | (sps.level_idc > 30) << 14 |
        intra << 15);
    pp->bit_depth_luma_minus8 = static_cast<uint8_t>(sps.bit_depth_luma_minus8);
    pp->bit_depth_chroma_minus8 = static_cast<uint8_t>(sps.bit_depth_chroma_minus8);
    pp->Reserved16Bits = 3;
    pp->StatusReportFeedbackNumber = feedback;
    pp->pic_init_qs_minus26 = static_cast<int8_t>(pps.pic_init_qs_minus26);
    pp->chroma_qp_index_offset = static_cast<int8_t>(pps.chroma_qp_index_offset);
    pp->second_chroma_qp_index_offset = static_cast<int8_t>(pps.second_chroma_qp_index_offset);
    // Tells the device that the fields after this one are filled in as well.
    pp->ContinuationFlag = 1;
    pp->pic_init_qp_minus26 = static_cast<int8_t>(pps.pic_init_qp_minus26);
    // The slice's own reference counts hold only when it overrides them; otherwise the PPS
    // defaults apply.
    const bool override = first.num_ref_idx_active_override_flag != 0;
    pp->num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(
        override ? first.num_ref_idx_l0_active_minus1 : pps.num_ref_idx_l0_default_active_minus1);
    pp->num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(
        override ? first.num_ref_idx_l1_active_minus1 : pps.num_ref_idx_l1_default_active_minus1);
    pp->frame_num = static_cast<uint16_t>(first.frame_num);
    pp->log2_max_frame_num_minus4 = static_cast<uint8_t>(sps.log2_max_frame_num_minus4);
    pp->pic_order_cnt_type = static_cast<uint8_t>(sps.pic_order_cnt_type);
    // This field and the next each belong to one order-count type and are sent as 0 for the
    // others.
    pp->log2_max_pic_order_cnt_lsb_minus4 =
        static_cast<uint8_t>(sps.pic_order_cnt_type == 0 ? sps.log2_max_pic_order_cnt_lsb_minus4 : 0);
    pp->delta_pic_order_always_zero_flag =
        static_cast<uint8_t>(sps.pic_order_cnt_type == 1 ? sps.delta_pic_order_always_zero_flag : 0);
    pp->direct_8x8_inference_flag = static_cast<uint8_t>(sps.direct_8x8_inference_flag);
    pp->entropy_coding_mode_flag = static_cast<uint8_t>(pps.entropy_coding_mode_flag);
    pp->pic_order_present_flag = static_cast<uint8_t>(pps.bottom_field_pic_order_in_frame_present_flag);
    pp->deblocking_filter_control_present_flag = static_cast<uint8_t>(pps.deblocking_filter_control_present_flag);
    pp->redundant_pic_cnt_present_flag = static_cast<uint8_t>(pps.redundant_pic_cnt_present_flag);
    pp->num_slice_groups_minus1 = 0;
    pp->slice_group_map_type = 0;
    pp->slice_group_change_rate_minus1 = 0;
}

void krvCDxvaBuffers::FillLongSlice(int s, const krvCSliceNalHeader& h, const krvCPpsNal& pps, int header_bits) {
    krvDxvaSliceLong& l = long_[s];
    l.first_mb_in_slice = static_cast<uint16_t>(h.first_mb_in_slice);
    l.NumMbsForSlice = 0;
    // CABAC slice data starts byte-aligned.
    l.BitOffsetToSliceData =
        static_cast<uint16_t>(pps.entropy_coding_mode_flag ? (header_bits + 7) / 8 * 8 : header_bits);
    l.slice_type = static_cast<uint8_t>(h.SliceTypeMod5());
    const krvPredWeightTable& w = h.pred_weight_table;
    l.luma_log2_weight_denom = static_cast<uint8_t>(w.luma_log2_weight_denom);
    l.chroma_log2_weight_denom = static_cast<uint8_t>(w.chroma_log2_weight_denom);
    l.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(h.num_ref_idx_l0_active_minus1);
    l.num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(h.num_ref_idx_l1_active_minus1);
    l.slice_alpha_c0_offset_div2 = static_cast<int8_t>(h.slice_alpha_c0_offset_div2);
    l.slice_beta_offset_div2 = static_cast<int8_t>(h.slice_beta_offset_div2);
    l.Reserved8Bits = 0;
    std::memset(l.Weights, 0, sizeof l.Weights);
    // A reference without explicit weights gets 1 << denom and offset 0, which leaves samples
    // unchanged: a denominator of 5 gives 32 / 32.
    const int16_t luma_default = static_cast<int16_t>(1 << w.luma_log2_weight_denom);
    const int16_t chroma_default = static_cast<int16_t>(1 << w.chroma_log2_weight_denom);
    // Only list 0 is filled; the entries of list 1 keep the zeros set above.
    for (int i = 0; i <= h.num_ref_idx_l0_active_minus1 && i < 16; ++i) {
        auto& e = l.Weights[0][i];
        const bool luma = w.luma_weight_l0_flag[i] != 0, chroma = w.chroma_weight_l0_flag[i] != 0;
        e[0][0] = luma ? static_cast<int16_t>(w.luma_weight_l0[i]) : luma_default;
        e[0][1] = luma ? static_cast<int16_t>(w.luma_offset_l0[i]) : 0;
        e[1][0] = chroma ? static_cast<int16_t>(w.chroma_weight_l0_cb[i]) : chroma_default;
        e[1][1] = chroma ? static_cast<int16_t>(w.chroma_offset_l0_cb[i]) : 0;
        e[2][0] = chroma ? static_cast<int16_t>(w.chroma_weight_l0_cr[i]) : chroma_default;
        e[2][1] = chroma ? static_cast<int16_t>(w.chroma_offset_l0_cr[i]) : 0;
    }
    l.slice_qs_delta = 0;
    l.slice_qp_delta = static_cast<int8_t>(h.slice_qp_delta);
    l.redundant_pic_cnt = static_cast<uint8_t>(h.redundant_pic_cnt);
    l.direct_spatial_mv_pred_flag = 0;
    l.cabac_init_idc = static_cast<uint8_t>(h.cabac_init_idc);
    l.disable_deblocking_filter_idc = static_cast<uint8_t>(h.disable_deblocking_filter_idc);
    l.slice_id = 0;
}

// Lists short-term references first, then long-term ones, and sets a bit in *surface_mask for each
// surface they occupy. An IDR picture gets empty lists and a zero mask. On failure the entries
// added so far remain, so the record must not be used.
krv_result krvCDxvaBuffers::FillReferences(krvDxvaPicParamsH264* pp, krvCYuvPicture* const* shorts, int short_count,
                                           krvCYuvPicture* const* longs, int long_count, bool idr,
                                           int32_t picture_number, uint32_t* surface_mask) {
    // 0xFF marks an unused entry.
    std::memset(pp->RefFrameList, 0xFF, sizeof pp->RefFrameList);
    std::memset(pp->FrameNumList, 0, sizeof pp->FrameNumList);
    std::memset(pp->FieldOrderCntList, 0, sizeof pp->FieldOrderCntList);
    pp->UsedForReferenceFlags = 0;
    pp->CurrFieldOrderCnt[0] = pp->CurrFieldOrderCnt[1] = picture_number;
    *surface_mask = 0;
    if (idr) return 0;
    int j = 0;
    auto add = [&](const krvCYuvPicture* ref, bool long_term) -> krv_result {
        if (j == kRefFrames) return KRV_ERROR(kNoSurface);
        if (!ref || !krvHwTagValid(ref->hw_tag)) return KRV_ERROR(kNoSurface);
        const int index = static_cast<int>(ref->hw_tag & 0xFF);
        // The top bit marks a long-term reference: surface 5 is 0x05 as short-term and 0x85 as
        // long-term.
        pp->RefFrameList[j].bPicEntry = static_cast<uint8_t>(index | (long_term ? 0x80 : 0));
        pp->FrameNumList[j] = static_cast<uint16_t>(long_term ? ref->LongTermFrameIdx : ref->FrameNum);
        pp->FieldOrderCntList[j][0] = pp->FieldOrderCntList[j][1] = static_cast<int32_t>(ref->poc);
        // Both fields of the frame are references, hence two bits: entry 2 sets 0x30.
        pp->UsedForReferenceFlags |= 3u << (2 * j);
        *surface_mask |= 1u << index;
        ++j;
        return 0;
    };
    for (int i = 0; i < short_count; ++i)
        if (const krv_result rc = add(shorts[i], false); krv_failed(rc)) return rc;
    for (int i = 0; i < long_count; ++i)
        if (const krv_result rc = add(longs[i], true); krv_failed(rc)) return rc;
    return 0;
}

// Returns the lowest surface whose bit is clear: mask 0b1011 gives 2. The answer is -1 when all
// are taken, which the caller must check before using it as an index.
int krvCDxvaBuffers::ChooseSurface(uint32_t surface_mask) {
    for (int i = 0; i < kDxvaSurfaces; ++i)
        if (!(surface_mask & (1u << i))) return i;
    return -1;
}

krv_result krvCDxvaBuffers::FillRefLists(int s, krvCYuvPicture* const* list0, int count, int slice_type_mod5,
                                         bool long_format, bool idr, const krvDxvaPicParamsH264& pp) {
    const bool intra = slice_type_mod5 == 2 || slice_type_mod5 == 4;
    uint8_t position[32];
    std::memset(position, 0xFF, sizeof position);
    if (!intra) {
        for (int i = 0; i < count && i < 32; ++i) {
            const krvCYuvPicture* ref = list0[i];
            if (!ref || !krvHwTagValid(ref->hw_tag)) return KRV_ERROR(kBadReference);
            // Built the same way as in FillReferences, so the surface and the long-term mark must
            // both match.
            const uint8_t entry = static_cast<uint8_t>((ref->hw_tag & 0xFF) | (ref->long_term ? 0x80 : 0));
            int k = 0;
            while (k < kRefFrames && pp.RefFrameList[k].bPicEntry != entry) ++k;
            // A reference that is not in the picture's list fails in the short format too, though
            // nothing is written there.
            if (k == kRefFrames) return KRV_ERROR(kBadReference);
            position[i] = static_cast<uint8_t>(k);
        }
    }
    if (!long_format) return 0;
    krvDxvaSliceLong& l = long_[s];
    // The device gets positions in RefFrameList, not surface numbers: with surfaces 3 and 5 listed
    // in that order, a short-term reference on surface 5 is sent as 1.
    std::memset(l.RefPicList, 0xFF, sizeof l.RefPicList);
    if (!idr && !intra)
        for (int i = 0; i < count && i < 32; ++i)
            l.RefPicList[0][i].bPicEntry = position[i];
    return 0;
}

}  // namespace ns_avc
