// The picture parameter set: its record and its parser, which resolves the SPS it names
// through the NAL manager. The High-profile extension is taken for High profile only; slice
// groups are refused.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_sps.h"

namespace ns_avc {

class krvCNalManager;

class krvCPpsNal : public krvCNalUnitHeader {
public:
    // The codec's own quantisation matrices, for a PPS the encoder or transcoder is about to
    // write: lists 0, 3, 6 and 7 present, the others absent (what fall-back rule B gives
    // them), all twelve pointing at constant tables.
    void SetDefaultScalingLists();

    int32_t pic_parameter_set_id = -1;
    int32_t seq_parameter_set_id = -1;
    int32_t entropy_coding_mode_flag = 0;
    int32_t bottom_field_pic_order_in_frame_present_flag = 0;
    int32_t num_slice_groups_minus1 = 0;
    int32_t num_ref_idx_l0_default_active_minus1 = 0;
    int32_t num_ref_idx_l1_default_active_minus1 = 0;
    int32_t weighted_pred_flag = 0;
    int32_t weighted_bipred_idc = 0;
    int32_t pic_init_qp_minus26 = 0;
    int32_t pic_init_qs_minus26 = 0;
    int32_t chroma_qp_index_offset = 0;
    int32_t deblocking_filter_control_present_flag = 1;
    int32_t constrained_intra_pred_flag = 0;
    int32_t redundant_pic_cnt_present_flag = 0;
    int32_t extension_present = 0;  // for the writer: 1 writes transform_8x8_mode_flag and what follows
    int32_t transform_8x8_mode_flag = 0;
    int32_t pic_scaling_matrix_present_flag = 0;
    int32_t pic_scaling_list_present_flag[kScalingLists] = {};
    uint8_t* scaling_list[kScalingLists] = {};
    int32_t second_chroma_qp_index_offset = 0;
};

class krvCPpsParser : public krvCPpsNal {
public:
    krvCPpsParser(void* owner, krvCNalManager* manager, const krvCNalUnitHeader& header);
    ~krvCPpsParser() override;
    krvCPpsParser(const krvCPpsParser&) = delete;
    krvCPpsParser& operator=(const krvCPpsParser&) = delete;

    static std::unique_ptr<krvCPpsParser> Create(void* owner, krvCNalManager* manager,
                                                 const krvCNalUnitHeader& header, krv_result* code);

    using krvCNalUnitHeader::Process;
    // 0 or the first failing check's error; 129 when the SPS it names is unknown.
    krv_result Process(krvCDecBitstream* reader) override;
    // Looks its SPS up again after the manager replaced SPS records: 0, or 11 with the
    // reference cleared.
    krv_result RebindSps();

    const krvCSpsNal* Sps() const { return sps_; }

    void* owner_context;
    krvCNalManager* manager;
    int32_t mode = 1;  // 1 strict, 2 lenient (a Baseline or Main PPS may carry extension data)

private:
    krv_result ParseQuantisation(krvCDecBitstream* reader);
    krv_result ParseExtension(krvCDecBitstream* reader);

    const krvCSpsNal* sps_ = nullptr;
    uint8_t* list_block_ = nullptr;
};

}  // namespace ns_avc
