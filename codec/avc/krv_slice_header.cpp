#include "codec/avc/krv_slice_header.h"

#include "codec/avc/krv_nal_manager.h"

namespace ns_avc {

namespace err = krv_syntax_error;

krvCSliceHdrParser::krvCSliceHdrParser(krvCNalManager* owner_manager, void* owner)
    : owner_context(owner), manager(owner_manager) {
    Set(3, 5);
}

std::unique_ptr<krvCSliceHdrParser> krvCSliceHdrParser::Create(krvCNalManager* manager, void* owner,
                                                               krv_result* code) {
    *code = 0;
    return std::make_unique<krvCSliceHdrParser>(manager, owner);
}

krv_result krvCSliceHdrParser::RebindParameterSets() {
    // The pointers are borrowed from the manager and found by the stored id, so this can be called
    // again without parsing. On failure both are null, so that no PPS is kept without its SPS.
    pps_ = manager ? manager->FindPps(pic_parameter_set_id) : nullptr;
    sps_ = pps_ ? manager->FindSps(pps_->seq_parameter_set_id) : nullptr;
    if (pps_ == nullptr || sps_ == nullptr) {
        pps_ = nullptr;
        sps_ = nullptr;
        return KRV_ERROR(err::not_ready);
    }
    return 0;
}

krv_result krvCSliceHdrParser::Process(krvCDecBitstream* reader) {
    if (reader == nullptr) return KRV_ERROR(err::null_value);
    first_mb_in_slice = static_cast<int32_t>(reader->ReadUe());
    const uint32_t type = reader->ReadUe();
    if (type > 9) return KRV_ERROR(153);
    slice_type = static_cast<int32_t>(type);
    // Types 5 to 9 repeat 0 to 4, so 7 is treated as 2 here and in the steps below; the stored
    // slice_type keeps the value read.
    if (type % 5 != kSliceP && type % 5 != kSliceI) return KRV_ERROR(err::unsupported_feature);
    const uint32_t pps_id = reader->ReadUe();
    if (pps_id > 255) return KRV_ERROR(143);
    pic_parameter_set_id = static_cast<int32_t>(pps_id);
    if (RebindParameterSets() != 0) return KRV_ERROR(err::missing_parameter_set);

    // 64 bits keep the product from wrapping. With 120 x 68 macroblocks the count is 8,160 and
    // 8,159 is the last accepted first_mb_in_slice.
    const uint64_t macroblocks =
        uint64_t(sps_->pic_width_in_mbs_minus1 + 1) * uint64_t(sps_->pic_height_in_map_units_minus1 + 1);
    if (static_cast<uint32_t>(first_mb_in_slice) >= macroblocks) return KRV_ERROR(152);

    frame_num = static_cast<int32_t>(reader->ReadBits(sps_->log2_max_frame_num_minus4 + 4));
    if (nal_unit_type == 5) {
        if (frame_num != 0) return KRV_ERROR(154);
        const uint32_t idr_id = reader->ReadUe();
        if (idr_id > 65'535) return KRV_ERROR(155);
        idr_pic_id = static_cast<int32_t>(idr_id);
    }
    if (const krv_result rc = ParsePicOrderCount(reader); rc != 0) return rc;

    redundant_pic_cnt = 0;
    if (pps_->redundant_pic_cnt_present_flag) {
        const uint32_t count = reader->ReadUe();
        if (count > 127) return KRV_ERROR(157);
        redundant_pic_cnt = static_cast<int32_t>(count);
    }
    if (const krv_result rc = ParseReferenceCount(reader); rc != 0) return rc;
    if (const krv_result rc = ParseRefListModification(reader); rc != 0) return rc;
    if (const krv_result rc = ParsePredWeightTable(reader); rc != 0) return rc;
    if (const krv_result rc = ParseDecRefPicMarking(reader); rc != 0) return rc;
    return ParseQuantAndDeblocking(reader);
}

krv_result krvCSliceHdrParser::ParsePicOrderCount(krvCDecBitstream* reader) {
    // Absent elements count as 0, so the deltas are cleared before the type decides what is read.
    // Type 2 reads nothing, and pic_order_cnt_lsb keeps its old value unless the type is 0.
    delta_pic_order_cnt_bottom = 0;
    delta_pic_order_cnt[0] = delta_pic_order_cnt[1] = 0;
    if (sps_->pic_order_cnt_type == 0) {
        pic_order_cnt_lsb = static_cast<int32_t>(reader->ReadBits(sps_->log2_max_pic_order_cnt_lsb_minus4 + 4));
        if (pps_->bottom_field_pic_order_in_frame_present_flag) {
            delta_pic_order_cnt_bottom = reader->ReadSeLong();
            if (delta_pic_order_cnt_bottom == krvCDecBitstream::kBadSe) return KRV_ERROR(156);
        }
    } else if (sps_->pic_order_cnt_type == 1 && !sps_->delta_pic_order_always_zero_flag) {
        const int count = pps_->bottom_field_pic_order_in_frame_present_flag ? 2 : 1;
        for (int i = 0; i < count; ++i) {
            delta_pic_order_cnt[i] = reader->ReadSeLong();
            if (delta_pic_order_cnt[i] == krvCDecBitstream::kBadSe) return KRV_ERROR(156);
        }
    }
    return 0;
}

krv_result krvCSliceHdrParser::ParseReferenceCount(krvCDecBitstream* reader) {
    num_ref_idx_l0_active_minus1 = pps_->num_ref_idx_l0_default_active_minus1;
    num_ref_idx_l1_active_minus1 = pps_->num_ref_idx_l1_default_active_minus1;
    if (slice_type % 5 != kSliceP) return 0;
    num_ref_idx_active_override_flag = static_cast<int32_t>(reader->ReadBit());
    if (num_ref_idx_active_override_flag) {
        num_ref_idx_l0_active_minus1 = static_cast<int32_t>(reader->ReadUe());
    } else if (num_ref_idx_l0_active_minus1 > 15) {
        return KRV_ERROR(146);
    }
    // Applies to the default and the override alike; the cast also catches a count that became
    // negative. ParsePredWeightTable depends on the limit, as it clears 16 flags and then indexes
    // its tables up to this count.
    if (static_cast<uint32_t>(num_ref_idx_l0_active_minus1) > 15) return KRV_ERROR(146);
    // More active references than reference frames is how an encoder repeats a picture with
    // other weights: the modification places the copies.
    return 0;
}

krv_result krvCSliceHdrParser::ParseRefListModification(krvCDecBitstream* reader) {
    if (reader == nullptr) return KRV_ERROR(err::null_value);
    auto& m = ref_list_modification;
    m.ref_pic_list_modification_flag_l0 = 0;
    if (slice_type % 5 != kSliceP) return 0;
    m.ref_pic_list_modification_flag_l0 = static_cast<int32_t>(reader->ReadBit());
    if (!m.ref_pic_list_modification_flag_l0) return 0;
    const uint32_t max_frame_num = 1u << (sps_->log2_max_frame_num_minus4 + 4);
    // Kept across commands: an entry holds the last value read of both kinds. Difference 4, then
    // long-term 1, then the end is stored as {0, 4, 0}, {2, 4, 1}, {3, 4, 1}.
    int32_t abs_diff = 0;
    int32_t long_term = 0;
    for (int i = 0;; ++i) {
        if (i == 32) return KRV_ERROR(158);
        const uint32_t idc = reader->ReadUe();
        if (idc > 3) return KRV_ERROR(158);
        if (idc == 0 || idc == 1) {
            const uint32_t diff = reader->ReadUe();
            if (diff >= max_frame_num) return KRV_ERROR(158);
            abs_diff = static_cast<int32_t>(diff);
        } else if (idc == 2) {
            long_term = static_cast<int32_t>(reader->ReadUe());
        }
        m.entries[i] = {static_cast<int32_t>(idc), abs_diff, long_term};
        if (idc == 3) {
            // The end comes after at least one command and at most one per reference + 1.
            if (i < 1 || i > num_ref_idx_l0_active_minus1 + 1) return KRV_ERROR(158);
            return 0;
        }
    }
}

krv_result krvCSliceHdrParser::ParsePredWeightTable(krvCDecBitstream* reader) {
    if (reader == nullptr) return KRV_ERROR(err::null_value);
    auto& w = pred_weight_table;
    // Cleared before the early return, so that weights from an earlier slice are not applied to
    // one without a table.
    for (int i = 0; i < 16; ++i)
        w.luma_weight_l0_flag[i] = w.chroma_weight_l0_flag[i] = 0;
    if (slice_type % 5 != kSliceP || !pps_->weighted_pred_flag) return 0;
    const uint32_t luma_denom = reader->ReadUe();
    const uint32_t chroma_denom = reader->ReadUe();
    if (luma_denom > 7 || chroma_denom > 7) return KRV_ERROR(159);
    w.luma_log2_weight_denom = static_cast<int32_t>(luma_denom);
    w.chroma_log2_weight_denom = static_cast<int32_t>(chroma_denom);
    // Reads one value and tests its range; the && chains below stop at the first bad one and keep
    // the weight-then-offset order of the bitstream.
    const auto weight = [reader](int32_t* out) {
        *out = reader->ReadSe();
        return *out >= -128 && *out <= 127;
    };
    for (int i = 0; i <= num_ref_idx_l0_active_minus1; ++i) {
        // Without its flag an entry stays 0, which is not a usable weight: the flag has to be
        // tested before the values are used.
        w.luma_weight_l0[i] = w.luma_offset_l0[i] = 0;
        w.luma_weight_l0_flag[i] = static_cast<int32_t>(reader->ReadBit());
        if (w.luma_weight_l0_flag[i] && !(weight(&w.luma_weight_l0[i]) && weight(&w.luma_offset_l0[i])))
            return KRV_ERROR(159);
        w.chroma_weight_l0_cb[i] = w.chroma_offset_l0_cb[i] = w.chroma_weight_l0_cr[i] = w.chroma_offset_l0_cr[i] = 0;
        w.chroma_weight_l0_flag[i] = static_cast<int32_t>(reader->ReadBit());
        if (w.chroma_weight_l0_flag[i] &&
            !(weight(&w.chroma_weight_l0_cb[i]) && weight(&w.chroma_offset_l0_cb[i]) &&
              weight(&w.chroma_weight_l0_cr[i]) && weight(&w.chroma_offset_l0_cr[i])))
            return KRV_ERROR(159);
    }
    return 0;
}

krv_result krvCSliceHdrParser::ParseDecRefPicMarking(krvCDecBitstream* reader) {
    if (reader == nullptr) return KRV_ERROR(err::null_value);
    auto& m = dec_ref_pic_marking;
    m.no_output_of_prior_pics_flag = m.long_term_reference_flag = m.adaptive_ref_pic_marking_mode_flag = 0;
    // A non-reference picture carries no marking elements, so reading on would eat the bits of the
    // next step.
    if (nal_ref_idc == 0) return 0;
    if (nal_unit_type == 5) {
        m.no_output_of_prior_pics_flag = static_cast<int32_t>(reader->ReadBit());
        m.long_term_reference_flag = static_cast<int32_t>(reader->ReadBit());
        if (m.long_term_reference_flag && sps_->max_num_ref_frames == 0) return KRV_ERROR(160);
        return 0;
    }
    m.adaptive_ref_pic_marking_mode_flag = static_cast<int32_t>(reader->ReadBit());
    if (!m.adaptive_ref_pic_marking_mode_flag) return 0;
    int32_t operands[4] = {};  // the last difference, long-term number, frame index, maximum
    int count[7] = {};
    for (int i = 0;; ++i) {
        if (i == 64) return KRV_ERROR(160);
        const uint32_t op = reader->ReadUe();
        if (op > 6) return KRV_ERROR(160);
        // Order matters for operation 3, which carries the difference first and the frame index
        // second. Operands persist between commands, so after operation 1 with 7 an operation 2
        // with 3 is stored as {2, 7, 3, 0, 0}.
        if (op == 1 || op == 3) operands[0] = static_cast<int32_t>(reader->ReadUe());
        if (op == 2) operands[1] = static_cast<int32_t>(reader->ReadUe());
        if (op == 3 || op == 6) operands[2] = static_cast<int32_t>(reader->ReadUe());
        if (op == 4) operands[3] = static_cast<int32_t>(reader->ReadUe());
        m.entries[i] = {static_cast<int32_t>(op), operands[0], operands[1], operands[2], operands[3]};
        if (op == 0) return 0;
        // An operation 5 may not follow an operation 6; the counts catch the rest.
        if (op == 5 && count[6] > 0) return KRV_ERROR(160);
        ++count[op];
        // The current operation is counted already, so 4, 5 and 6 pass once, and 5 excludes 1, 2
        // and 3 whichever comes first.
        if (count[4] > 1 || count[5] > 1 || count[6] > 1 || (count[5] > 0 && count[1] + count[2] + count[3] > 0))
            return KRV_ERROR(160);
    }
}

krv_result krvCSliceHdrParser::ParseQuantAndDeblocking(krvCDecBitstream* reader) {
    if (pps_->entropy_coding_mode_flag && slice_type % 5 == kSliceP) {
        const uint32_t idc = reader->ReadUe();
        if (idc > 2) return KRV_ERROR(161);
        cabac_init_idc = static_cast<int32_t>(idc);
    }
    slice_qp_delta = reader->ReadSe();
    // Summed in 64 bits so that an extreme delta cannot wrap into range; pic_init_qp_minus26 = 2
    // and a delta of -4 give 24. For 10-bit luma the lower bound is -12. SliceQPY is stored before
    // the test, so after error 162 it holds the refused value.
    const int64_t qp = 26 + int64_t{pps_->pic_init_qp_minus26} + slice_qp_delta;
    SliceQPY = static_cast<int32_t>(qp);
    if (qp < -6 * sps_->bit_depth_luma_minus8 || qp > 51) return KRV_ERROR(162);

    // Without the control elements the filter is on with zero offsets.
    disable_deblocking_filter_idc = slice_alpha_c0_offset_div2 = slice_beta_offset_div2 = 0;
    if (pps_->deblocking_filter_control_present_flag) {
        const uint32_t idc = reader->ReadUe();
        disable_deblocking_filter_idc = static_cast<int32_t>(idc);
        // Value 1 turns the filter off and has no offsets after it. The offsets are coded as
        // halves, so the accepted -6 to 6 means -12 to 12.
        if (idc != 1) {
            slice_alpha_c0_offset_div2 = reader->ReadSe();
            slice_beta_offset_div2 = reader->ReadSe();
        }
        if (idc > 2 || slice_alpha_c0_offset_div2 < -6 || slice_alpha_c0_offset_div2 > 6 ||
            slice_beta_offset_div2 < -6 || slice_beta_offset_div2 > 6)
            return KRV_ERROR(163);
    }
    return 0;
}

}  // namespace ns_avc
