// The slice header: its record with the reference list modification, the prediction
// weight table and the reference marking, and its parser for the slices the codec decodes
// (I and P slices of frames; B, SP and SI are refused).
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_pps.h"
#include "codec/avc/krv_ref_records.h"

namespace ns_avc {

class krvCNalManager;

struct krvPredWeightTable {
    int32_t luma_log2_weight_denom = 0;
    int32_t chroma_log2_weight_denom = 0;
    // A weight and offset whose flag is 0 are 0 here; users infer the standard's values
    // through the flag.
    int32_t luma_weight_l0_flag[16] = {};
    int32_t luma_weight_l0[16] = {};
    int32_t luma_offset_l0[16] = {};
    int32_t chroma_weight_l0_flag[16] = {};
    int32_t chroma_weight_l0_cb[16] = {};
    int32_t chroma_weight_l0_cr[16] = {};
    int32_t chroma_offset_l0_cb[16] = {};
    int32_t chroma_offset_l0_cr[16] = {};
};

class krvCSliceNalHeader : public krvCNalUnitHeader {
public:
    static constexpr int kSliceP = 0;
    static constexpr int kSliceI = 2;

    void SetCabacInitIdc(int32_t idc) { cabac_init_idc = idc; }
    void SetSliceQpDelta(int32_t delta) { slice_qp_delta = delta; }
    int32_t SliceTypeMod5() const { return slice_type % 5; }
    krvRefListModification* RefListModification() { return &ref_list_modification; }
    krvDecRefPicMarking* DecRefPicMarking() { return &dec_ref_pic_marking; }
    void CopyRefListModification(const krvRefListModification& m) { ref_list_modification = m; }
    void CopyDecRefPicMarking(const krvDecRefPicMarking& m) { dec_ref_pic_marking = m; }

    int32_t first_mb_in_slice = 0;
    int32_t slice_type = 0;
    int32_t pic_parameter_set_id = -1;
    int32_t frame_num = -1;
    int32_t field_pic_flag = 0;  // frames only: never read
    int32_t idr_pic_id = -1;
    int32_t pic_order_cnt_lsb = 0;
    int32_t delta_pic_order_cnt_bottom = 0;
    int32_t delta_pic_order_cnt[2] = {};
    int32_t redundant_pic_cnt = 0;
    int32_t num_ref_idx_active_override_flag = 1;
    int32_t num_ref_idx_l0_active_minus1 = 0;
    int32_t num_ref_idx_l1_active_minus1 = 0;
    krvRefListModification ref_list_modification = {};
    krvPredWeightTable pred_weight_table;
    krvDecRefPicMarking dec_ref_pic_marking = {};
    int32_t cabac_init_idc = 0;
    int32_t slice_qp_delta = 0;
    int32_t disable_deblocking_filter_idc = 0;
    int32_t slice_alpha_c0_offset_div2 = 0;
    int32_t slice_beta_offset_div2 = 0;
    int32_t SliceQPY = 0;  // 26 + pic_init_qp_minus26 + slice_qp_delta
};

class krvCSliceHdrParser : public krvCSliceNalHeader {
public:
    krvCSliceHdrParser(krvCNalManager* manager, void* owner);
    static std::unique_ptr<krvCSliceHdrParser> Create(krvCNalManager* manager, void* owner, krv_result* code);

    using krvCNalUnitHeader::Process;
    // Parses a slice header (after the header byte; the header fields come from the
    // manager): 0 or the first failing check's error, 129 when a parameter set is unknown.
    // Fields the syntax leaves out for this slice keep their earlier values.
    krv_result Process(krvCDecBitstream* reader) override;
    // Looks the PPS and its SPS up again after the manager replaced records: 0, or 11 with
    // both references cleared.
    krv_result RebindParameterSets();

    krv_result ParseRefListModification(krvCDecBitstream* reader);
    krv_result ParsePredWeightTable(krvCDecBitstream* reader);
    krv_result ParseDecRefPicMarking(krvCDecBitstream* reader);

    const krvCSpsNal* Sps() const { return sps_; }
    const krvCPpsNal* Pps() const { return pps_; }

    void* owner_context;
    krvCNalManager* manager;

private:
    krv_result ParsePicOrderCount(krvCDecBitstream* reader);
    krv_result ParseReferenceCount(krvCDecBitstream* reader);
    krv_result ParseQuantAndDeblocking(krvCDecBitstream* reader);

    const krvCSpsNal* sps_ = nullptr;
    const krvCPpsNal* pps_ = nullptr;
};

}  // namespace ns_avc
