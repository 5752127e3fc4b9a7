// The two sub-records of a slice header that the reference lists act on: list-0
// modification and decoded reference picture marking, as the slice-header parser fills
// them (list 0 only; entries end with idc 3 and operation 0).
#pragma once

#include <cstdint>

namespace ns_avc {

struct krvRefListModification {
    int32_t ref_pic_list_modification_flag_l0;
    struct entry {
        int32_t modification_of_pic_nums_idc;
        int32_t abs_diff_pic_num_minus1;
        int32_t long_term_pic_num;
    } entries[64];
};

struct krvDecRefPicMarking {
    int32_t no_output_of_prior_pics_flag;
    int32_t long_term_reference_flag;
    int32_t adaptive_ref_pic_marking_mode_flag;
    struct entry {
        int32_t memory_management_control_operation;
        int32_t difference_of_pic_nums_minus1;
        int32_t long_term_pic_num;
        int32_t long_term_frame_idx;
        int32_t max_long_term_frame_idx_plus1;
    } entries[64];
};

}  // namespace ns_avc
