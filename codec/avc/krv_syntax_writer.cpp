/*
 * Turns filled parameter-set and slice records into H.264 header bits, field by field in the order
 * a decoder reads them. Each Process works on the record it inherits, and an earlier field often
 * decides whether a later one is written, so no step can be moved or dropped alone. A PPS with 8×8
 * lists needs its SPS linked first, and a slice header needs both parameter sets, since they fix
 * its field widths and optional parts. An error can come after some bits are already out, so the
 * caller must discard the unit.
 */
#include "codec/avc/krv_syntax_writer.h"

namespace ns_avc {

namespace err = krv_syntax_error;

namespace {

// The records hold signed fields and the bit writer takes unsigned ones, so a negative value
// wraps: the SPS default id of −1 would go out as 4294967295. The owner sets such fields before
// Process.
uint32_t u(int32_t value) {
    return static_cast<uint32_t>(value);
}

}  // namespace

// ---- NAL header

std::unique_ptr<krvCNalHdrWriter> krvCNalHdrWriter::Create(krv_result* code) {
    *code = 0;
    return std::make_unique<krvCNalHdrWriter>();
}

krv_result krvCNalHdrWriter::Process(krvCEncBitstream* writer) {
    if (writer == nullptr) return KRV_ERROR(10);
    // One byte: 1 bit, 2 bits, 5 bits. With nal_ref_idc 3 and nal_unit_type 5 it is 3 << 5 | 5 =
    // 101, or 0x65. The mask keeps a negative field from reaching past the byte.
    writer->PutBits(8, u(forbidden_zero_bit << 7 | nal_ref_idc << 5 | nal_unit_type) & 0xFF);
    return 0;
}

// ---- SPS

std::unique_ptr<krvCSpsWriter> krvCSpsWriter::Create(const krvCNalUnitHeader& header, krv_result* code) {
    *code = 0;
    auto writer = std::make_unique<krvCSpsWriter>();
    // The qualified call is needed because this class's own CopyFrom, which takes a whole SPS,
    // hides the base's.
    writer->krvCNalUnitHeader::CopyFrom(header);
    return writer;
}

void krvCSpsWriter::CopyFrom(const krvCSpsNal& other) {
    // The assignment below replaces the whole base part, so the header and the derived fields are
    // saved first and put back after it.
    const krvCNalUnitHeader header = *this;
    const int32_t aspect[4] = {sar_width, sar_height, dar_width, dar_height};
    const int32_t range = video_range;
    static_cast<krvCSpsNal&>(*this) = other;
    krvCNalUnitHeader::CopyFrom(header);
    sar_width = aspect[0];
    sar_height = aspect[1];
    dar_width = aspect[2];
    dar_height = aspect[3];
    video_range = range;
}

// Afterwards WriteVui writes just nine 0 bits. After CopyFrom the record is still the source's, so
// clearing it here changes the source too, unless SetVui has put another record in its place.
krv_result krvCSpsWriter::ClearVuiFlags() {
    if (vui == nullptr) return KRV_ERROR(8);
    vui->aspect_ratio_info_present_flag = 0;
    vui->overscan_info_present_flag = 0;
    vui->video_signal_type_present_flag = 0;
    vui->chroma_loc_info_present_flag = 0;
    vui->timing_info_present_flag = 0;
    vui->nal_hrd_parameters_present_flag = 0;
    vui->vcl_hrd_parameters_present_flag = 0;
    vui->pic_struct_present_flag = 0;
    vui->bitstream_restriction_flag = 0;
    return 0;
}

krv_result krvCSpsWriter::Process(krvCEncBitstream* w) {
    if (w == nullptr) return KRV_ERROR(err::null_value);
    w->PutBits(8, u(profile_idc));
    w->PutBits(1, u(constraint_set0_flag));
    w->PutBits(1, u(constraint_set1_flag));
    w->PutBits(1, u(constraint_set2_flag));
    w->PutBits(1, u(constraint_set3_flag));
    w->PutBits(1, u(constraint_set4_flag));
    w->PutBits(3, u(constraint_tail));
    w->PutBits(8, u(level_idc));
    w->WriteUe(u(seq_parameter_set_id));
    // A decoder tells from profile_idc whether these fields are there. Written for Baseline or
    // Main, they would shift every later field.
    if (profile_idc == 100) {
        w->WriteUe(u(chroma_format_idc));
        w->WriteUe(u(bit_depth_luma_minus8));
        w->WriteUe(u(bit_depth_chroma_minus8));
        w->PutBits(1, u(qpprime_y_zero_transform_bypass_flag));
        // Refused before its flag is written, though the fields above are already out. The 0
        // written otherwise tells the decoder to use flat lists.
        if (seq_scaling_matrix_present_flag) return KRV_ERROR(70);
        w->PutBits(1, 0);
    }
    w->WriteUe(u(log2_max_frame_num_minus4));
    w->WriteUe(u(pic_order_cnt_type));
    // Type 2 derives the order from frame_num and has no fields here, so it matches neither
    // branch.
    if (pic_order_cnt_type == 0) {
        w->WriteUe(u(log2_max_pic_order_cnt_lsb_minus4));
    } else if (pic_order_cnt_type == 1) {
        w->PutBits(1, u(delta_pic_order_always_zero_flag));
        w->WriteSe(offset_for_non_ref_pic);
        w->WriteSe(offset_for_top_to_bottom_field);
        w->WriteUe(u(num_ref_frames_in_pic_order_cnt_cycle));
        // The count must not exceed 255, the size of offset_for_ref_frame; nothing here checks it.
        for (int i = 0; i < num_ref_frames_in_pic_order_cnt_cycle; ++i)
            w->WriteSe(offset_for_ref_frame[i]);
    }
    w->WriteUe(u(max_num_ref_frames));
    w->PutBits(1, u(gaps_in_frame_num_value_allowed_flag));
    w->WriteUe(u(pic_width_in_mbs_minus1));
    w->WriteUe(u(pic_height_in_map_units_minus1));
    // Must be 1: after a 0 the syntax has mb_adaptive_frame_field_flag next, which is not written.
    w->PutBits(1, u(frame_mbs_only_flag));
    w->PutBits(1, u(direct_8x8_inference_flag));
    w->PutBits(1, u(cropping.frame_cropping_flag));
    // Offsets count 2-pixel units. For 1080 rows the coded height is 68 × 16 = 1088, and a bottom
    // offset of 4 removes the 8 extra rows.
    if (cropping.frame_cropping_flag) {
        w->WriteUe(u(cropping.frame_crop_left_offset));
        w->WriteUe(u(cropping.frame_crop_right_offset));
        w->WriteUe(u(cropping.frame_crop_top_offset));
        w->WriteUe(u(cropping.frame_crop_bottom_offset));
    }
    w->PutBits(1, u(vui_parameters_present_flag));
    return vui_parameters_present_flag ? WriteVui(w) : 0;
}

// HRD parameters are never written: a VUI announcing them is refused once the flag is out.
krv_result krvCSpsWriter::WriteVui(krvCEncBitstream* w) const {
    if (w == nullptr || vui == nullptr) return KRV_ERROR(err::null_value);
    const krvVuiParameters& v = *vui;
    w->PutBits(1, u(v.aspect_ratio_info_present_flag));
    if (v.aspect_ratio_info_present_flag) {
        w->PutBits(8, u(v.aspect_ratio_idc));
        // 255 is Extended_SAR, the one code whose ratio is spelled out; the others point into the
        // standard's table.
        if (v.aspect_ratio_idc == 255) {
            w->PutBits(16, u(v.sar_width));
            w->PutBits(16, u(v.sar_height));
        }
    }
    w->PutBits(1, u(v.overscan_info_present_flag));
    if (v.overscan_info_present_flag) w->PutBits(1, u(v.overscan_appropriate_flag));
    w->PutBits(1, u(v.video_signal_type_present_flag));
    if (v.video_signal_type_present_flag) {
        w->PutBits(3, u(v.video_format));
        w->PutBits(1, u(v.video_full_range_flag));
        w->PutBits(1, u(v.colour_description_present_flag));
        if (v.colour_description_present_flag) {
            w->PutBits(8, u(v.colour_primaries));
            w->PutBits(8, u(v.transfer_characteristics));
            w->PutBits(8, u(v.matrix_coefficients));
        }
    }
    w->PutBits(1, u(v.chroma_loc_info_present_flag));
    if (v.chroma_loc_info_present_flag) {
        w->WriteUeLong(u(v.chroma_sample_loc_type_top_field));
        w->WriteUeLong(u(v.chroma_sample_loc_type_bottom_field));
    }
    w->PutBits(1, u(v.timing_info_present_flag));
    if (v.timing_info_present_flag) {
        w->PutBits(32, v.num_units_in_tick);
        w->PutBits(32, v.time_scale);
        w->PutBits(1, u(v.fixed_frame_rate_flag));
    }
    w->PutBits(1, u(v.nal_hrd_parameters_present_flag));
    if (v.nal_hrd_parameters_present_flag) return KRV_ERROR(1);
    w->PutBits(1, u(v.vcl_hrd_parameters_present_flag));
    if (v.vcl_hrd_parameters_present_flag) return KRV_ERROR(1);
    // low_delay_hrd_flag would come first if either HRD flag were set. Both are 0 by now, so it
    // has no place in the stream.
    w->PutBits(1, u(v.pic_struct_present_flag));
    w->PutBits(1, u(v.bitstream_restriction_flag));
    if (v.bitstream_restriction_flag) {
        w->PutBits(1, u(v.motion_vectors_over_pic_boundaries_flag));
        w->WriteUeLong(u(v.max_bytes_per_pic_denom));
        w->WriteUeLong(u(v.max_bits_per_mb_denom));
        w->WriteUeLong(u(v.log2_max_mv_length_horizontal));
        w->WriteUeLong(u(v.log2_max_mv_length_vertical));
        w->WriteUeLong(u(v.max_num_reorder_frames));
        w->WriteUeLong(u(v.max_dec_frame_buffering));
    }
    return 0;
}

// ---- PPS

std::unique_ptr<krvCPpsWriter> krvCPpsWriter::Create(const krvCNalUnitHeader& header, krv_result* code) {
    *code = 0;
    auto writer = std::make_unique<krvCPpsWriter>();
    writer->CopyFrom(header);
    return writer;
}

krv_result krvCPpsWriter::SetSpsWriter(const krvCSpsNal* sps) {
    if (sps == nullptr) return KRV_ERROR(err::null_value);
    sps_ = sps;
    return 0;
}

// Each entry goes out as its difference from the one before, starting from 8: a list that begins
// 6, 13 gives −2, then 7. `scan` maps the coding order to positions in the stored,
// column-by-column list.
krv_result krvCPpsWriter::WriteScalingList(krvCEncBitstream* writer, const uint8_t* list, int size,
                                           const uint8_t* scan) {
    if (writer == nullptr) return KRV_ERROR(err::null_value);
    int last = 8;
    for (int i = 0; i < size; ++i) {
        const int next = list[scan[i]];
        // The reader takes (last + delta) modulo 256, so the wrapped delta gives the same list.
        int delta = next - last;
        // Entries are bytes, so the difference lies in −255..255 and one correction is enough.
        // From 10 to 200 it is 190, sent as −66; the reader gets (10 − 66 + 256) % 256 = 200.
        if (delta > 127) delta -= 256;
        if (delta < -128) delta += 256;
        writer->WriteSe(delta);
        // The zero itself is sent, then nothing more: the decoder repeats the last value for the
        // remaining entries. A zero in first place instead selects the default list.
        if (next == 0) break;
        last = next;
    }
    return 0;
}

krv_result krvCPpsWriter::Process(krvCEncBitstream* w) {
    if (w == nullptr) return KRV_ERROR(err::null_value);
    w->WriteUe(u(pic_parameter_set_id));
    w->WriteUe(u(seq_parameter_set_id));
    w->PutBits(1, u(entropy_coding_mode_flag));
    w->PutBits(1, u(bottom_field_pic_order_in_frame_present_flag));
    // Must be 0, since the slice group map that a larger value calls for is not written.
    w->WriteUe(u(num_slice_groups_minus1));
    w->WriteUe(u(num_ref_idx_l0_default_active_minus1));
    w->WriteUe(u(num_ref_idx_l1_default_active_minus1));
    w->PutBits(1, u(weighted_pred_flag));
    w->PutBits(2, u(weighted_bipred_idc));
    w->WriteSe(pic_init_qp_minus26);
    w->WriteSe(pic_init_qs_minus26);
    w->WriteSe(chroma_qp_index_offset);
    w->PutBits(1, u(deblocking_filter_control_present_flag));
    w->PutBits(1, u(constrained_intra_pred_flag));
    w->PutBits(1, u(redundant_pic_cnt_present_flag));
    // A decoder finds out whether the extension exists by checking for more data before the
    // trailing bits. Without it, transform_8x8_mode_flag counts as 0 and the second chroma offset
    // equals the first.
    if (!extension_present) return 0;

    w->PutBits(1, u(transform_8x8_mode_flag));
    w->PutBits(1, u(pic_scaling_matrix_present_flag));
    if (pic_scaling_matrix_present_flag) {
        int lists = 6;
        if (transform_8x8_mode_flag) {
            if (sps_ == nullptr) return KRV_ERROR(err::null_value);
            // 4:4:4 has six 8×8 lists, an intra and an inter one per colour component; other
            // formats have only the two for luma, so 6 + 2 = 8.
            lists = sps_->chroma_format_idc == 3 ? 12 : 8;
        }
        for (int i = 0; i < lists; ++i) {
            w->PutBits(1, u(pic_scaling_list_present_flag[i]));
            // For an absent list the decoder applies the fall-back rules, so the bytes the record
            // holds for it never reach the stream.
            if (!pic_scaling_list_present_flag[i]) continue;
            if (i < 6) {
                WriteScalingList(w, scaling_list[i], 16, kZigzag4x4.data());
            } else {
                WriteScalingList(w, scaling_list[i], 64, kZigzag8x8.data());
            }
        }
    }
    w->WriteSe(second_chroma_qp_index_offset);
    return 0;
}

// ---- slice header

std::unique_ptr<krvCSliceHdrWriter> krvCSliceHdrWriter::Create(krv_result* code) {
    *code = 0;
    return std::make_unique<krvCSliceHdrWriter>();
}

krv_result krvCSliceHdrWriter::SetSps(const krvCSpsNal* sps) {
    if (sps == nullptr) return KRV_ERROR(err::null_value);
    sps_ = sps;
    return 0;
}

krv_result krvCSliceHdrWriter::SetPps(const krvCPpsNal* pps) {
    if (pps == nullptr) return KRV_ERROR(err::null_value);
    pps_ = pps;
    return 0;
}

krv_result krvCSliceHdrWriter::Process(krvCEncBitstream* w) {
    if (w == nullptr || sps_ == nullptr || pps_ == nullptr) return KRV_ERROR(err::null_value);
    const bool p_slice = slice_type % 5 == kSliceP;
    w->WriteUeLong(u(first_mb_in_slice));
    w->WriteUe(u(slice_type));
    w->WriteUe(u(pic_parameter_set_id));
    // The width comes from the SPS, so it must be the one the decoder will use for this slice.
    // With the default 12 the field has 12 + 4 = 16 bits and frame_num runs from 0 to 65535.
    w->PutBits(sps_->log2_max_frame_num_minus4 + 4, u(frame_num));
    if (nal_unit_type == 5) w->WriteUeLong(u(idr_pic_id));
    if (sps_->pic_order_cnt_type == 0) {
        w->PutBits(sps_->log2_max_pic_order_cnt_lsb_minus4 + 4, u(pic_order_cnt_lsb));
        if (pps_->bottom_field_pic_order_in_frame_present_flag) w->WriteSe(delta_pic_order_cnt_bottom);
    } else if (sps_->pic_order_cnt_type == 1 && !sps_->delta_pic_order_always_zero_flag) {
        w->WriteSe(delta_pic_order_cnt[0]);
        if (pps_->bottom_field_pic_order_in_frame_present_flag) w->WriteSe(delta_pic_order_cnt[1]);
    }
    if (pps_->redundant_pic_cnt_present_flag) w->WriteUe(u(redundant_pic_cnt));
    if (p_slice) {
        // The count follows only when the flag overrides the PPS's default: a decoder reads
        // nothing else there.
        w->PutBits(1, u(num_ref_idx_active_override_flag));
        if (num_ref_idx_active_override_flag) w->WriteUe(u(num_ref_idx_l0_active_minus1));
    }
    // Each of these three decides for itself whether it applies and writes nothing if not. Their
    // results can be dropped because the pointers they test were checked above.
    WriteRefListModification(w);
    WritePredWeightTable(w);
    WriteDecRefPicMarking(w);
    if (pps_->entropy_coding_mode_flag && slice_type % 5 != kSliceI) w->WriteUe(u(cabac_init_idc));
    // Relative to the PPS: the slice starts at QP 26 + pic_init_qp_minus26 + slice_qp_delta.
    w->WriteSe(slice_qp_delta);
    if (pps_->deblocking_filter_control_present_flag) {
        w->WriteUe(u(disable_deblocking_filter_idc));
        // 1 turns the filter off, so the offsets have no use and the decoder does not expect them.
        if (disable_deblocking_filter_idc != 1) {
            w->WriteSe(slice_alpha_c0_offset_div2);
            w->WriteSe(slice_beta_offset_div2);
        }
    }
    return 0;
}

krv_result krvCSliceHdrWriter::WriteRefListModification(krvCEncBitstream* w) const {
    if (w == nullptr) return KRV_ERROR(err::null_value);
    if (slice_type % 5 == kSliceI) return 0;
    const krvRefListModification& m = ref_list_modification;
    w->PutBits(1, u(m.ref_pic_list_modification_flag_l0));
    if (!m.ref_pic_list_modification_flag_l0) return 0;
    // The entries must include the closing 3. Without one the loop stops at the end of the array
    // and the decoder reads the following fields as more commands.
    for (const auto& e : m.entries) {
        w->WriteUe(u(e.modification_of_pic_nums_idc));
        if (e.modification_of_pic_nums_idc == 0 || e.modification_of_pic_nums_idc == 1) {
            w->WriteUe(u(e.abs_diff_pic_num_minus1));
        } else if (e.modification_of_pic_nums_idc == 2) {
            w->WriteUe(u(e.long_term_pic_num));
        } else {
            break;  // 3 ends the list
        }
    }
    return 0;
}

krv_result krvCSliceHdrWriter::WritePredWeightTable(krvCEncBitstream* w) const {
    if (w == nullptr) return KRV_ERROR(err::null_value);
    // Called on its own without a PPS, this writes nothing and still returns 0. B slices would
    // follow weighted_bipred_idc, which is not handled here.
    if (slice_type % 5 != kSliceP || pps_ == nullptr || !pps_->weighted_pred_flag) return 0;
    const krvPredWeightTable& t = pred_weight_table;
    w->WriteUe(u(t.luma_log2_weight_denom));
    w->WriteUe(u(t.chroma_log2_weight_denom));
    // The count is the slice's own field even when the override flag is 0 and it was not written.
    // It must then equal the PPS default, or the table's length will not match what the decoder
    // reads.
    for (int i = 0; i <= num_ref_idx_l0_active_minus1 && i < 16; ++i) {
        // A 0 flag means the default weight, 1 << denominator, with offset 0: for a denominator of
        // 5 that is 32.
        w->PutBits(1, u(t.luma_weight_l0_flag[i]));
        if (t.luma_weight_l0_flag[i]) {
            w->WriteSe(t.luma_weight_l0[i]);
            w->WriteSe(t.luma_offset_l0[i]);
        }
        w->PutBits(1, u(t.chroma_weight_l0_flag[i]));
        if (t.chroma_weight_l0_flag[i]) {
            w->WriteSe(t.chroma_weight_l0_cb[i]);
            w->WriteSe(t.chroma_offset_l0_cb[i]);
            w->WriteSe(t.chroma_weight_l0_cr[i]);
            w->WriteSe(t.chroma_offset_l0_cr[i]);
        }
    }
    return 0;
}

krv_result krvCSliceHdrWriter::WriteDecRefPicMarking(krvCEncBitstream* w) const {
    if (w == nullptr) return KRV_ERROR(err::null_value);
    // A picture that is not used for reference has no marking syntax at all.
    if (nal_ref_idc == 0) return 0;
    const krvDecRefPicMarking& m = dec_ref_pic_marking;
    // An IDR picture drops all earlier references, so two flags replace the list of operations.
    if (nal_unit_type == 5) {
        w->PutBits(1, u(m.no_output_of_prior_pics_flag));
        w->PutBits(1, u(m.long_term_reference_flag));
        return 0;
    }
    w->PutBits(1, u(m.adaptive_ref_pic_marking_mode_flag));
    if (!m.adaptive_ref_pic_marking_mode_flag) return 0;
    // Each operation is followed by its operands in this order; operation 3 has two, the picture
    // difference and then the frame index, and operation 5 has none. The closing 0 is written
    // before the loop ends, so the entries must contain one.
    for (const auto& e : m.entries) {
        const int op = e.memory_management_control_operation;
        w->WriteUe(u(op));
        if (op == 1 || op == 3) w->WriteUe(u(e.difference_of_pic_nums_minus1));
        if (op == 2) w->WriteUe(u(e.long_term_pic_num));
        if (op == 3 || op == 6) w->WriteUe(u(e.long_term_frame_idx));
        if (op == 4) w->WriteUe(u(e.max_long_term_frame_idx_plus1));
        if (op == 0) break;
    }
    return 0;
}

}  // namespace ns_avc
