// The four buffers of one H.264 picture in the published DXVA layouts (picture parameters of
// 1,040 bytes, inverse-quantisation matrices of 224, slice control of 10 bytes a slice in the
// short format and 864 in the long one): the records the hardware decode core fills and a
// decoding device translates into its own interface's. Our own definitions of the layouts,
// pinned by size and by the offsets the filling writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os::hwcodec {

#pragma pack(push, 1)
struct dxva_pic_entry {
    uint8_t bPicEntry;  // surface index in bits 0..6, bit 7 the long-term or bottom-field flag
};

struct dxva_pic_params_h264 {
    uint16_t wFrameWidthInMbsMinus1;
    uint16_t wFrameHeightInMbsMinus1;
    dxva_pic_entry CurrPic;
    uint8_t num_ref_frames;
    uint16_t wBitFields;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint16_t Reserved16Bits;
    uint32_t StatusReportFeedbackNumber;
    dxva_pic_entry RefFrameList[16];
    int32_t CurrFieldOrderCnt[2];
    int32_t FieldOrderCntList[16][2];
    int8_t pic_init_qs_minus26;
    int8_t chroma_qp_index_offset;
    int8_t second_chroma_qp_index_offset;
    uint8_t ContinuationFlag;
    int8_t pic_init_qp_minus26;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t num_ref_idx_l1_active_minus1;
    uint8_t Reserved8BitsA;
    uint16_t FrameNumList[16];
    uint32_t UsedForReferenceFlags;
    uint16_t NonExistingFrameFlags;
    uint16_t frame_num;
    uint8_t log2_max_frame_num_minus4;
    uint8_t pic_order_cnt_type;
    uint8_t log2_max_pic_order_cnt_lsb_minus4;
    uint8_t delta_pic_order_always_zero_flag;
    uint8_t direct_8x8_inference_flag;
    uint8_t entropy_coding_mode_flag;
    uint8_t pic_order_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t slice_group_map_type;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t redundant_pic_cnt_present_flag;
    uint8_t Reserved8BitsB;
    uint16_t slice_group_change_rate_minus1;
    uint8_t SliceGroupMap[810];
};

struct dxva_qmatrix_h264 {
    uint8_t bScalingLists4x4[6][16];
    uint8_t bScalingLists8x8[2][64];
};

struct dxva_slice_short {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
};

struct dxva_slice_long {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
    uint16_t first_mb_in_slice;
    uint16_t NumMbsForSlice;
    uint16_t BitOffsetToSliceData;
    uint8_t slice_type;
    uint8_t luma_log2_weight_denom;
    uint8_t chroma_log2_weight_denom;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t num_ref_idx_l1_active_minus1;
    int8_t slice_alpha_c0_offset_div2;
    int8_t slice_beta_offset_div2;
    uint8_t Reserved8Bits;
    dxva_pic_entry RefPicList[2][32];
    int16_t Weights[2][32][3][2];
    int8_t slice_qs_delta;
    int8_t slice_qp_delta;
    uint8_t redundant_pic_cnt;
    uint8_t direct_spatial_mv_pred_flag;
    uint8_t cabac_init_idc;
    uint8_t disable_deblocking_filter_idc;
    uint16_t slice_id;
};
#pragma pack(pop)

// The layouts cross to the device as bytes: sizes and the offsets the filling writes.
static_assert(sizeof(dxva_pic_params_h264) == 1040);
static_assert(offsetof(dxva_pic_params_h264, CurrPic) == 4 && offsetof(dxva_pic_params_h264, wBitFields) == 6);
static_assert(offsetof(dxva_pic_params_h264, StatusReportFeedbackNumber) == 12);
static_assert(offsetof(dxva_pic_params_h264, RefFrameList) == 16 && offsetof(dxva_pic_params_h264, CurrFieldOrderCnt) == 32);
static_assert(offsetof(dxva_pic_params_h264, FieldOrderCntList) == 40);
static_assert(offsetof(dxva_pic_params_h264, pic_init_qs_minus26) == 168);
static_assert(offsetof(dxva_pic_params_h264, FrameNumList) == 176);
static_assert(offsetof(dxva_pic_params_h264, UsedForReferenceFlags) == 208);
static_assert(offsetof(dxva_pic_params_h264, frame_num) == 214);
static_assert(offsetof(dxva_pic_params_h264, log2_max_frame_num_minus4) == 216);
static_assert(offsetof(dxva_pic_params_h264, slice_group_change_rate_minus1) == 228);
static_assert(offsetof(dxva_pic_params_h264, SliceGroupMap) == 230);
static_assert(sizeof(dxva_qmatrix_h264) == 224);
static_assert(sizeof(dxva_slice_short) == 10);
static_assert(sizeof(dxva_slice_long) == 864);
static_assert(offsetof(dxva_slice_long, first_mb_in_slice) == 10 && offsetof(dxva_slice_long, BitOffsetToSliceData) == 14);
static_assert(offsetof(dxva_slice_long, slice_type) == 16 && offsetof(dxva_slice_long, Reserved8Bits) == 23);
static_assert(offsetof(dxva_slice_long, RefPicList) == 24 && offsetof(dxva_slice_long, Weights) == 88);
static_assert(offsetof(dxva_slice_long, slice_qs_delta) == 856 && offsetof(dxva_slice_long, slice_id) == 862);

}  // namespace os::hwcodec
