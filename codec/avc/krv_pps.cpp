/*
 * Reads a picture parameter set from a bitstream into a record, testing its values against the
 * profile of the sequence parameter set (SPS) it names. Process reads the ids, resolves the SPS
 * through the manager, reads the general fields, then calls ParseQuantisation and, if data is
 * left, ParseExtension; both helpers dereference sps_, so they may run only after the lookup has
 * succeeded. The first failing check ends the parse and leaves the fields read so far in the
 * record. Default matrices take a separate path: they point at constant tables, while parsed lists
 * use a block the parser frees.
 */
#include "codec/avc/krv_pps.h"

#include <cstring>

#include "codec/avc/krv_nal_manager.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace err = krv_syntax_error;

namespace {

constexpr uint8_t kPreset4x4Intra[16] = {16, 16, 20, 28, 16, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
constexpr uint8_t kPreset4x4Inter[16] = {16, 18, 29, 44, 18, 27, 40, 56, 29, 40, 54, 71, 44, 56, 71, 90};
constexpr uint8_t kPreset8x8Intra[64] = {
    16, 16, 16, 16, 18, 23, 25, 27, 16, 16, 16, 18, 23, 25, 27, 29, 16, 16, 18, 23, 25, 27,
    29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
    31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
constexpr uint8_t kPreset8x8Inter[64] = {
    16, 16, 18, 23, 29, 36, 44, 53,  14, 18, 22, 28, 34, 41, 49, 59,  18, 22, 27, 33, 40, 47,
    56, 65, 23, 28, 33, 39, 46, 54,  63, 73, 29, 34, 40, 46, 54, 62,  71, 82, 36, 41, 47, 54,
    62, 71, 80, 91, 44, 49, 56, 63,  71, 80, 90, 101, 53, 59, 65, 73, 82, 91, 101, 113};

enum profile_class { baseline, main_profile, high };

// Any profile_idc other than 66 and 77 counts as high, so every check on that class also governs
// values such as 100 or 110.
profile_class class_of(const krvCSpsNal& sps) {
    return sps.profile_idc == 66 ? baseline : sps.profile_idc == 77 ? main_profile : high;
}

}  // namespace

void krvCPpsNal::SetDefaultScalingLists() {
    for (int i = 0; i < kScalingLists; ++i) {
        pic_scaling_list_present_flag[i] = i == 0 || i == 3 || i == 6 || i == 7;
        // Lists 0 to 2 are 4x4 intra and 3 to 5 are 4x4 inter; from 6 on the 8x8 lists alternate,
        // so 6 and 8 are intra, 7 and 9 inter.
        const uint8_t* preset = i < 3 ? kPreset4x4Intra : i < 6 ? kPreset4x4Inter : i % 2 == 0 ? kPreset8x8Intra : kPreset8x8Inter;
        scaling_list[i] = const_cast<uint8_t*>(preset);  // read only: writers never change a list
    }
}

krvCPpsParser::krvCPpsParser(void* owner, krvCNalManager* owner_manager, const krvCNalUnitHeader& header)
    : owner_context(owner), manager(owner_manager) {
    CopyFrom(header);
}

krvCPpsParser::~krvCPpsParser() {
    // Frees the block, never the scaling_list entries, since SetDefaultScalingLists may have
    // pointed those at constant tables.
    ns_util::krv_aligned_free(list_block_);
}

std::unique_ptr<krvCPpsParser> krvCPpsParser::Create(void* owner, krvCNalManager* manager,
                                                     const krvCNalUnitHeader& header, krv_result* code) {
    *code = 0;
    // Nothing is parsed here: both ids stay at -1 and Sps() is null until Process has run.
    return std::make_unique<krvCPpsParser>(owner, manager, header);
}

krv_result krvCPpsParser::RebindSps() {
    // Relies on the id stored by Process. The SPS is borrowed from the manager, so the old pointer
    // must not be used once its record has been replaced.
    sps_ = manager ? manager->FindSps(seq_parameter_set_id) : nullptr;
    return sps_ ? 0 : KRV_ERROR(err::not_ready);
}

krv_result krvCPpsParser::Process(krvCDecBitstream* reader) {
    if (reader == nullptr) return KRV_ERROR(err::null_value);
    const uint32_t pps_id = reader->ReadUe();
    if (pps_id > 255) return KRV_ERROR(143);
    pic_parameter_set_id = static_cast<int32_t>(pps_id);
    const uint32_t sps_id = reader->ReadUe();
    if (sps_id > 31) return KRV_ERROR(134);
    // Stored before the lookup, so that RebindSps can find the SPS later even if it is unknown
    // now.
    seq_parameter_set_id = static_cast<int32_t>(sps_id);
    sps_ = manager ? manager->FindSps(seq_parameter_set_id) : nullptr;
    if (sps_ == nullptr) return KRV_ERROR(err::missing_parameter_set);
    const profile_class profile = class_of(*sps_);

    entropy_coding_mode_flag = static_cast<int32_t>(reader->ReadBit());
    if (entropy_coding_mode_flag && profile == baseline) return KRV_ERROR(144);
    bottom_field_pic_order_in_frame_present_flag = static_cast<int32_t>(reader->ReadBit());
    const uint32_t groups = reader->ReadUe();
    num_slice_groups_minus1 = static_cast<int32_t>(groups);
    // Two stages give two errors: with 3 in the field, Main or High fails here with 145, while
    // Baseline passes its limit of 7 and is refused on the next line as unsupported.
    if (profile == baseline ? groups > 7 : groups != 0) return KRV_ERROR(145);
    if (groups != 0) return KRV_ERROR(err::unsupported_feature);  // slice groups
    const uint32_t l0 = reader->ReadUe();
    const uint32_t l1 = reader->ReadUe();
    if (l0 > 31 || l1 > 31) return KRV_ERROR(146);
    num_ref_idx_l0_default_active_minus1 = static_cast<int32_t>(l0);
    num_ref_idx_l1_default_active_minus1 = static_cast<int32_t>(l1);
    weighted_pred_flag = static_cast<int32_t>(reader->ReadBit());
    if (weighted_pred_flag && profile == baseline) return KRV_ERROR(147);
    weighted_bipred_idc = static_cast<int32_t>(reader->ReadBits(2));
    // Two bits can hold 0 to 3; 3 is refused for every profile, and Baseline accepts only 0.
    if (profile == baseline ? weighted_bipred_idc != 0 : weighted_bipred_idc > 2) return KRV_ERROR(147);
    if (const krv_result rc = ParseQuantisation(reader); rc != 0) return rc;

    deblocking_filter_control_present_flag = static_cast<int32_t>(reader->ReadBit());
    constrained_intra_pred_flag = static_cast<int32_t>(reader->ReadBit());
    redundant_pic_cnt_present_flag = static_cast<int32_t>(reader->ReadBit());
    if (redundant_pic_cnt_present_flag && profile != baseline) return KRV_ERROR(149);

    // Set before the test for more data, because a PPS that ends here must still give usable
    // values: no 8x8 transform, no matrix, and the same offset for both chroma planes.
    transform_8x8_mode_flag = 0;
    pic_scaling_matrix_present_flag = 0;
    second_chroma_qp_index_offset = chroma_qp_index_offset;
    if (!reader->MoreRbspData()) return 0;
    // Lenient mode lets a Baseline or Main PPS go on, but ParseExtension still refuses either flag
    // when set, so only zero flags and a matching chroma offset get through.
    if (profile != high && mode == krvCNalHdrParser::kStrict) return KRV_ERROR(err::extension_refused);
    return ParseExtension(reader);
}

krv_result krvCPpsParser::ParseQuantisation(krvCDecBitstream* reader) {
    pic_init_qp_minus26 = reader->ReadSe();
    // The lower bound widens by 6 for each extra bit of luma depth: -26 at 8 bits, -38 at 10 bits.
    // The upper bound stays 25, which is QP 51.
    if (pic_init_qp_minus26 < -(26 + 6 * sps_->bit_depth_luma_minus8) || pic_init_qp_minus26 > 25)
        return KRV_ERROR(148);
    pic_init_qs_minus26 = reader->ReadSe();
    if (pic_init_qs_minus26 < -26 || pic_init_qs_minus26 > 25) return KRV_ERROR(148);
    chroma_qp_index_offset = reader->ReadSe();
    if (chroma_qp_index_offset < -12 || chroma_qp_index_offset > 12) return KRV_ERROR(148);
    return 0;
}

krv_result krvCPpsParser::ParseExtension(krvCDecBitstream* reader) {
    const profile_class profile = class_of(*sps_);
    transform_8x8_mode_flag = static_cast<int32_t>(reader->ReadBit());
    if (transform_8x8_mode_flag && profile != high) return KRV_ERROR(150);
    pic_scaling_matrix_present_flag = static_cast<int32_t>(reader->ReadBit());
    if (pic_scaling_matrix_present_flag && profile != high) return KRV_ERROR(151);

    // Six 4x4 lists, plus two 8x8 lists only when the 8x8 transform is on: 6 or 8 in all.
    const int lists = 6 + 2 * transform_8x8_mode_flag;
    if (pic_scaling_matrix_present_flag) {
        if (!krv_alloc_scaling_lists(owner_context, &list_block_, scaling_list)) return KRV_ERROR(err::no_memory);
        // Absent lists fall back to the sequence's lists where it has a matrix (rule B).
        uint8_t* const* sequence = sps_->seq_scaling_matrix_present_flag ? sps_->scaling_list : nullptr;
        krv_read_scaling_lists(reader, lists, pic_scaling_list_present_flag, scaling_list, sequence);
    } else if (profile == high && sps_->seq_scaling_matrix_present_flag) {
        // The record holds the lists that apply: the sequence's.
        pic_scaling_matrix_present_flag = 1;
        if (!krv_alloc_scaling_lists(owner_context, &list_block_, scaling_list)) return KRV_ERROR(err::no_memory);
        // Copies the values instead of sharing the SPS's pointers, so these lists do not depend on
        // the lifetime of the SPS record.
        for (int i = 0; i < lists; ++i)
            std::memcpy(scaling_list[i], sps_->scaling_list[i], static_cast<size_t>(scaling_list_size(i)));
    }

    second_chroma_qp_index_offset = reader->ReadSe();
    if (second_chroma_qp_index_offset < -12 || second_chroma_qp_index_offset > 12) return KRV_ERROR(148);
    // Both offsets are in range here, yet they must also be equal: -2 and -2 pass, while -2 and 0
    // fail, as unsupported for High and as 148 for the other classes.
    if (second_chroma_qp_index_offset != chroma_qp_index_offset)
        return KRV_ERROR(profile == high ? err::unsupported_feature : 148);  // separate Cb and Cr offsets
    return 0;
}

}  // namespace ns_avc
