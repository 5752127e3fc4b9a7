// Prints the codec's records of every SPS, PPS and slice header of an Annex-B file, parsed
// through the NAL manager, one JSON object a line: {"unit": "sps"|"pps"|"slice", "error": N,
// then the fields under the standard's names}. Arrays are "name[i]"; scaling lists are
// printed in zigzag order; the marking commands' fields carry the prefix "mmco.".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/avc/krv_nal_manager.h"

using namespace ns_avc;

namespace {

// Builds one JSON object as a string. The constructor opens the brace and writes the "unit"
// member, so every add can start with a comma. Keys and the unit name go in without escaping, so
// callers must pass text free of quotes and backslashes.
class line {
public:
    explicit line(const char* unit) { text_ = std::string("{\"unit\": \"") + unit + "\""; }
    // The 64-bit parameter takes signed and unsigned 32-bit fields alike, so a large unsigned
    // value such as time_scale does not turn negative in the output.
    void add(const std::string& key, int64_t value) { text_ += ", \"" + key + "\": " + std::to_string(value); }
    void add(const std::string& key, const std::vector<int>& values) {
        text_ += ", \"" + key + "\": [";
        // The comma goes before every value but the first: {1, 2} becomes "[1, 2]" and an empty
        // vector "[]".
        for (size_t i = 0; i < values.size(); ++i)
            text_ += (i ? ", " : "") + std::to_string(values[i]);
        text_ += "]";
    }
    // Nothing reaches stdout before this call. The closing brace is added only to the output and
    // not to text_, which stays an open object.
    void print() { std::printf("%s}\n", text_.c_str()); }

private:
    std::string text_;
};

// Makes an indexed key: at("scaling_list", 3) gives "scaling_list[3]". A second index is appended
// by the caller, as print_slice does for the chroma weights.
std::string at(const char* name, int i) {
    return std::string(name) + "[" + std::to_string(i) + "]";
}

void header_fields(line& out, const krvCNalUnitHeader& h) {
    out.add("forbidden_zero_bit", h.forbidden_zero_bit);
    out.add("nal_ref_idc", h.nal_ref_idc);
    out.add("nal_unit_type", h.nal_unit_type);
}

// Prints each list's present flag, and its values only when the flag is set and the list pointer
// is not null. A reader of the output can therefore meet a flag of 1 with no scaling_list member
// after it.
void scaling_lists(line& out, const char* flag, const int32_t* present, uint8_t* const* lists) {
    for (int i = 0; i < kScalingLists; ++i) {
        out.add(at(flag, i), present[i]);
        if (!present[i] || lists[i] == nullptr) continue;
        // Lists 0 to 5 are 4x4 and the later ones 8x8, each with its own scan table. Reading
        // lists[i] through scan[j] for rising j turns the record's storage order into zigzag
        // order, so the table has to match the list's size.
        const uint8_t* scan = i < 6 ? kZigzag4x4.data() : kZigzag8x8.data();
        std::vector<int> values;
        for (int j = 0; j < scaling_list_size(i); ++j)
            values.push_back(lists[i][scan[j]]);
        out.add(at("scaling_list", i), values);
    }
}

// Prints the same table of fields whether or not the parse worked. After a failure main passes an
// empty record built from the unit header, so only "error" tells that the field values do not come
// from the stream.
void print_sps(const krvCSpsNal& s, krv_result rc) {
    line out("sps");
    out.add("error", ns_util::krv_error_number(rc));
    header_fields(out, s);
    // The table's order is the order of the output. constraint_tail packs three bits, the set5
    // flag above the two reserved ones: a tail of 5 (binary 101) prints constraint_set5_flag 1 and
    // reserved_zero_2bits 1.
    const std::pair<const char*, int64_t> fields[] = {
        {"profile_idc", s.profile_idc},
        {"constraint_set0_flag", s.constraint_set0_flag},
        {"constraint_set1_flag", s.constraint_set1_flag},
        {"constraint_set2_flag", s.constraint_set2_flag},
        {"constraint_set3_flag", s.constraint_set3_flag},
        {"constraint_set4_flag", s.constraint_set4_flag},
        {"constraint_set5_flag", s.constraint_tail >> 2},
        {"reserved_zero_2bits", s.constraint_tail & 3},
        {"level_idc", s.level_idc},
        {"seq_parameter_set_id", s.seq_parameter_set_id},
        {"chroma_format_idc", s.chroma_format_idc},
        {"bit_depth_luma_minus8", s.bit_depth_luma_minus8},
        {"bit_depth_chroma_minus8", s.bit_depth_chroma_minus8},
        {"qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag},
        {"seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag},
        {"log2_max_frame_num_minus4", s.log2_max_frame_num_minus4},
        {"pic_order_cnt_type", s.pic_order_cnt_type},
        {"log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4},
        {"delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag},
        {"offset_for_non_ref_pic", s.offset_for_non_ref_pic},
        {"offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field},
        {"num_ref_frames_in_pic_order_cnt_cycle", s.num_ref_frames_in_pic_order_cnt_cycle},
        {"max_num_ref_frames", s.max_num_ref_frames},
        {"gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag},
        {"pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1},
        {"pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1},
        {"frame_mbs_only_flag", s.frame_mbs_only_flag},
        {"direct_8x8_inference_flag", s.direct_8x8_inference_flag},
        {"frame_cropping_flag", s.cropping.frame_cropping_flag},
        {"frame_crop_left_offset", s.cropping.frame_crop_left_offset},
        {"frame_crop_right_offset", s.cropping.frame_crop_right_offset},
        {"frame_crop_top_offset", s.cropping.frame_crop_top_offset},
        {"frame_crop_bottom_offset", s.cropping.frame_crop_bottom_offset},
        {"vui_parameters_present_flag", s.vui_parameters_present_flag},
    };
    for (const auto& [key, value] : fields)
        out.add(key, value);
    // The count from the record is the only bound here, so it must not exceed the size of
    // offset_for_ref_frame. A count of 0 prints no such member.
    for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
        out.add(at("offset_for_ref_frame", i), s.offset_for_ref_frame[i]);
    if (s.seq_scaling_matrix_present_flag)
        scaling_lists(out, "seq_scaling_list_present_flag", s.seq_scaling_list_present_flag, s.scaling_list);
    // The VUI is reached through a pointer, so the flag alone is not enough to read it. Without a
    // VUI its keys are left out altogether instead of being printed as zeros.
    if (s.vui_parameters_present_flag && s.vui) {
        const krvVuiParameters& v = *s.vui;
        const std::pair<const char*, int64_t> vui[] = {
            {"aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag},
            {"aspect_ratio_idc", v.aspect_ratio_idc},
            {"sar_width", v.sar_width},
            {"sar_height", v.sar_height},
            {"overscan_info_present_flag", v.overscan_info_present_flag},
            {"overscan_appropriate_flag", v.overscan_appropriate_flag},
            {"video_signal_type_present_flag", v.video_signal_type_present_flag},
            {"video_format", v.video_format},
            {"video_full_range_flag", v.video_full_range_flag},
            {"colour_description_present_flag", v.colour_description_present_flag},
            {"colour_primaries", v.colour_primaries},
            {"transfer_characteristics", v.transfer_characteristics},
            {"matrix_coefficients", v.matrix_coefficients},
            {"chroma_loc_info_present_flag", v.chroma_loc_info_present_flag},
            {"chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field},
            {"chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field},
            {"timing_info_present_flag", v.timing_info_present_flag},
            {"num_units_in_tick", v.num_units_in_tick},
            {"time_scale", v.time_scale},
            {"fixed_frame_rate_flag", v.fixed_frame_rate_flag},
            {"nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag},
            {"vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag},
            {"low_delay_hrd_flag", v.low_delay_hrd_flag},
            {"pic_struct_present_flag", v.pic_struct_present_flag},
            {"bitstream_restriction_flag", v.bitstream_restriction_flag},
            {"motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag},
            {"max_bytes_per_pic_denom", v.max_bytes_per_pic_denom},
            {"max_bits_per_mb_denom", v.max_bits_per_mb_denom},
            {"log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal},
            {"log2_max_mv_length_vertical", v.log2_max_mv_length_vertical},
            {"max_num_reorder_frames", v.max_num_reorder_frames},
            {"max_dec_frame_buffering", v.max_dec_frame_buffering},
        };
        for (const auto& [key, value] : vui)
            out.add(key, value);
    }
    // What the parser derives, for the tests that compare it with ffprobe.
    krvFrameSize coded;
    krvCropRect crop;
    // One call fills both sizes, but only the crop is printed. It also runs on the empty record of
    // a failed parse, so the derived members appear on those lines too.
    s.GetFrameSize(&coded, &crop);
    // The "derived." prefix keeps these apart from syntax elements. Without it sar_width and
    // sar_height would occur twice in the object whenever a VUI is printed.
    out.add("derived.crop_width", crop.width);
    out.add("derived.crop_height", crop.height);
    out.add("derived.sar_width", s.sar_width);
    out.add("derived.sar_height", s.sar_height);
    out.add("derived.video_range", s.video_range);
    out.print();
}

// Works as print_sps does: fixed fields first, then the lists that depend on a flag. The record is
// again an empty one with the unit's header when rc is not 0.
void print_pps(const krvCPpsNal& p, krv_result rc) {
    line out("pps");
    out.add("error", ns_util::krv_error_number(rc));
    header_fields(out, p);
    const std::pair<const char*, int64_t> fields[] = {
        {"pic_parameter_set_id", p.pic_parameter_set_id},
        {"seq_parameter_set_id", p.seq_parameter_set_id},
        {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
        {"bottom_field_pic_order_in_frame_present_flag", p.bottom_field_pic_order_in_frame_present_flag},
        {"num_slice_groups_minus1", p.num_slice_groups_minus1},
        {"num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1},
        {"num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1},
        {"weighted_pred_flag", p.weighted_pred_flag},
        {"weighted_bipred_idc", p.weighted_bipred_idc},
        {"pic_init_qp_minus26", p.pic_init_qp_minus26},
        {"pic_init_qs_minus26", p.pic_init_qs_minus26},
        {"chroma_qp_index_offset", p.chroma_qp_index_offset},
        {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
        {"constrained_intra_pred_flag", p.constrained_intra_pred_flag},
        {"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag},
        {"transform_8x8_mode_flag", p.transform_8x8_mode_flag},
        {"pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag},
        {"second_chroma_qp_index_offset", p.second_chroma_qp_index_offset},
    };
    for (const auto& [key, value] : fields)
        out.add(key, value);
    // The flags of all kScalingLists lists are printed whatever transform_8x8_mode_flag says. A
    // list whose flag is 0 shows that flag and no values.
    if (p.pic_scaling_matrix_present_flag)
        scaling_lists(out, "pic_scaling_list_present_flag", p.pic_scaling_list_present_flag, p.scaling_list);
    out.print();
}

// Prints every field whatever the slice type or the parameter sets say, so an element that this
// header did not carry shows what the record holds for it. Compare such fields only after checking
// that the syntax has them.
void print_slice(const krvCSliceNalHeader& h, krv_result rc) {
    line out("slice");
    out.add("error", ns_util::krv_error_number(rc));
    header_fields(out, h);
    const std::pair<const char*, int64_t> fields[] = {
        {"first_mb_in_slice", h.first_mb_in_slice},
        {"slice_type", h.slice_type},
        {"pic_parameter_set_id", h.pic_parameter_set_id},
        {"frame_num", h.frame_num},
        {"idr_pic_id", h.idr_pic_id},
        {"pic_order_cnt_lsb", h.pic_order_cnt_lsb},
        {"delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom},
        {"delta_pic_order_cnt[0]", h.delta_pic_order_cnt[0]},
        {"delta_pic_order_cnt[1]", h.delta_pic_order_cnt[1]},
        {"redundant_pic_cnt", h.redundant_pic_cnt},
        {"num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag},
        {"num_ref_idx_l0_active_minus1", h.num_ref_idx_l0_active_minus1},
        {"ref_pic_list_modification_flag_l0", h.ref_list_modification.ref_pic_list_modification_flag_l0},
        {"luma_log2_weight_denom", h.pred_weight_table.luma_log2_weight_denom},
        {"chroma_log2_weight_denom", h.pred_weight_table.chroma_log2_weight_denom},
        {"no_output_of_prior_pics_flag", h.dec_ref_pic_marking.no_output_of_prior_pics_flag},
        {"long_term_reference_flag", h.dec_ref_pic_marking.long_term_reference_flag},
        {"adaptive_ref_pic_marking_mode_flag", h.dec_ref_pic_marking.adaptive_ref_pic_marking_mode_flag},
        {"cabac_init_idc", h.cabac_init_idc},
        {"slice_qp_delta", h.slice_qp_delta},
        {"disable_deblocking_filter_idc", h.disable_deblocking_filter_idc},
        {"slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset_div2},
        {"slice_beta_offset_div2", h.slice_beta_offset_div2},
    };
    for (const auto& [key, value] : fields)
        out.add(key, value);
    // Walks the list modification commands in stream order, printing all three members of an entry
    // although its idc gives meaning to at most one of them.
    for (int i = 0; i < 33; ++i) {
        const auto& e = h.ref_list_modification.entries[i];
        out.add(at("modification_of_pic_nums_idc", i), e.modification_of_pic_nums_idc);
        out.add(at("abs_diff_pic_num_minus1", i), e.abs_diff_pic_num_minus1);
        out.add(at("long_term_pic_num", i), e.long_term_pic_num);
        // An idc of 3 ends the commands in the standard. The test comes after the printing, so the
        // end marker is part of the output: commands 0, 1, 3 give entries 0 to 2. With no 3 in the
        // record the loop stops after 33 entries.
        if (e.modification_of_pic_nums_idc == 3) break;
    }
    const auto& w = h.pred_weight_table;
    // This table has no end marker, so all 16 entries are printed, also those beyond
    // num_ref_idx_l0_active_minus1.
    for (int i = 0; i < 16; ++i) {
        out.add(at("luma_weight_l0_flag", i), w.luma_weight_l0_flag[i]);
        out.add(at("luma_weight_l0", i), w.luma_weight_l0[i]);
        out.add(at("luma_offset_l0", i), w.luma_offset_l0[i]);
        out.add(at("chroma_weight_l0_flag", i), w.chroma_weight_l0_flag[i]);
        // The record keeps Cb and Cr in separate arrays while the standard uses a second index, 0
        // for Cb and 1 for Cr. The Cr weight of entry 2 thus becomes chroma_weight_l0[2][1].
        out.add(at("chroma_weight_l0", i) + "[0]", w.chroma_weight_l0_cb[i]);
        out.add(at("chroma_weight_l0", i) + "[1]", w.chroma_weight_l0_cr[i]);
        out.add(at("chroma_offset_l0", i) + "[0]", w.chroma_offset_l0_cb[i]);
        out.add(at("chroma_offset_l0", i) + "[1]", w.chroma_offset_l0_cr[i]);
    }
    for (int i = 0; i < 64; ++i) {
        const auto& e = h.dec_ref_pic_marking.entries[i];
        out.add(at("mmco.memory_management_control_operation", i), e.memory_management_control_operation);
        out.add(at("mmco.difference_of_pic_nums_minus1", i), e.difference_of_pic_nums_minus1);
        // The "mmco." prefix is needed here: the list modification loop already wrote keys named
        // long_term_pic_num[i], and the object would otherwise hold duplicates.
        out.add(at("mmco.long_term_pic_num", i), e.long_term_pic_num);
        out.add(at("mmco.long_term_frame_idx", i), e.long_term_frame_idx);
        out.add(at("mmco.max_long_term_frame_idx_plus1", i), e.max_long_term_frame_idx_plus1);
        // Operation 0 closes the marking commands and is printed before the loop ends, so a record
        // that starts with 0 still gives one entry.
        if (e.memory_management_control_operation == 0) break;
    }
    out.print();
}

}  // namespace

// Walks the file unit by unit with a single manager, because a slice header can only be parsed
// with the parameter sets that came before it. Lines come out in stream order. Returns 2 on wrong
// usage.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STREAM.264\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    // The extra parentheses around the first iterator matter: without them the line would declare
    // a function and not a vector.
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    krvCNalManager manager;
    krvCNalHdrParser header;
    krvCDecBitstream reader;
    // As large as the whole file, since a unit only shrinks when start codes and emulation
    // prevention bytes are removed. It is reused, so each extraction overwrites the payload the
    // reader was last given.
    std::vector<uint8_t> rbsp(stream.size());
    int slice_index = 0;
    int32_t at_byte = 0;
    const auto total = static_cast<int32_t>(stream.size());
    while (at_byte < total) {
        int32_t length = 0;
        int32_t consumed = 0;
        if (krvExtractNalRbsp(stream.data() + at_byte, rbsp.data(), &length, &consumed, total - at_byte, 2) != 0) break;
        // Must come before the tests below. Each of them may continue the loop, which would
        // otherwise extract the same unit for ever.
        at_byte += consumed;
        if (length == 0) continue;
        reader.Init(rbsp.data(), length);
        if (header.Process(&reader) != 0) continue;
        const int type = header.nal_unit_type;
        // Has to stand before the filter on the next line, which drops type 9. slice_index counts
        // the slices parsed without error since the last such unit.
        if (type == 9) slice_index = 0;  // a new access unit
        if (type != 1 && type != 5 && type != 7 && type != 8) continue;
        // A copy, so that reading ahead leaves the reader at the start of the payload, where
        // ParseNal needs it.
        krvCDecBitstream peek = reader;  // the SPS id, to find the record once parsed
        // An SPS starts with profile_idc and the constraint flags (16 bits) and level_idc (8
        // bits), followed by the id as an Exp-Golomb code. For other unit types the value read is
        // meaningless, and it is not used.
        peek.SkipBits(16);
        peek.SkipBits(8);
        const auto sps_id = static_cast<int32_t>(peek.ReadUe());
        const krv_result rc = manager.ParseNal(&reader, header, type == 1 || type == 5 ? slice_index : 0);
        const krvCSpsParser no_sps(nullptr, header);
        const krvCPpsParser no_pps(nullptr, nullptr, header);
        const krvCSliceHdrParser no_slice(nullptr, nullptr);
        // The result of the lookup is dereferenced at once, so this relies on a successful parse
        // having stored a record under sps_id. That is why rc is tested first.
        if (type == 7) print_sps(rc == 0 ? *manager.FindSps(sps_id) : no_sps, rc);
        if (type == 8) print_pps(rc == 0 ? *manager.FindPps(manager.last_pps_id) : no_pps, rc);
        if (type == 1 || type == 5) {
            print_slice(rc == 0 ? *manager.GetRecordPayload(slice_index) : no_slice, rc);
            // Raised only after printing, because ParseNal and GetRecordPayload must use the same
            // index. A failed slice leaves its index to the next one: good, bad, good take 0, 1
            // and 1.
            if (rc == 0) ++slice_index;
        }
    }
    return 0;
}
