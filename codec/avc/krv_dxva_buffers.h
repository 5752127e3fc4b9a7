// The buffers a hardware decode core hands the video device for one H.264 picture, in the
// published DXVA layouts that the device layer translates (picture parameters of 1,040
// bytes, inverse-quantisation matrices of 224, slice control of 10 bytes a slice in the
// short format and 864 in the long one), and the filling that does not need the parser's
// picture records: the bitstream with start codes and emulation prevention restored, the
// slice-control locations with the padding rule, and the matrices in zigzag order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/util/krv_result.h"

namespace ns_avc {

class krvCPpsNal;
class krvCSpsNal;
class krvCSliceNalHeader;
class krvCYuvPicture;

// The tag that links a parser picture to a decode surface: 'W', 'H', 0, the surface index.
inline constexpr int kDxvaSurfaces = 20;
constexpr uint32_t krvHwSurfaceTag(int index) {
    return 0x57480000u + static_cast<uint32_t>(index);
}
constexpr bool krvHwTagValid(uint32_t tag) {
    return ((tag >> 16) & 0xFF) == 0x48 && (tag >> 24) == 0x57 && (tag & 0xFF) < kDxvaSurfaces;
}

#pragma pack(push, 1)
struct krvDxvaPicEntry {
    uint8_t bPicEntry;  // surface index in bits 0..6, bit 7 the long-term or bottom-field flag
};

struct krvDxvaPicParamsH264 {
    uint16_t wFrameWidthInMbsMinus1;
    uint16_t wFrameHeightInMbsMinus1;
    krvDxvaPicEntry CurrPic;
    uint8_t num_ref_frames;
    uint16_t wBitFields;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint16_t Reserved16Bits;
    uint32_t StatusReportFeedbackNumber;
    krvDxvaPicEntry RefFrameList[16];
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

struct krvDxvaQMatrixH264 {
    uint8_t bScalingLists4x4[6][16];
    uint8_t bScalingLists8x8[2][64];
};

struct krvDxvaSliceShort {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
};

struct krvDxvaSliceLong {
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
    krvDxvaPicEntry RefPicList[2][32];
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
static_assert(sizeof(krvDxvaPicParamsH264) == 1040);
static_assert(offsetof(krvDxvaPicParamsH264, CurrPic) == 4 && offsetof(krvDxvaPicParamsH264, wBitFields) == 6);
static_assert(offsetof(krvDxvaPicParamsH264, StatusReportFeedbackNumber) == 12);
static_assert(offsetof(krvDxvaPicParamsH264, RefFrameList) == 16 && offsetof(krvDxvaPicParamsH264, CurrFieldOrderCnt) == 32);
static_assert(offsetof(krvDxvaPicParamsH264, FieldOrderCntList) == 40);
static_assert(offsetof(krvDxvaPicParamsH264, pic_init_qs_minus26) == 168);
static_assert(offsetof(krvDxvaPicParamsH264, FrameNumList) == 176);
static_assert(offsetof(krvDxvaPicParamsH264, UsedForReferenceFlags) == 208);
static_assert(offsetof(krvDxvaPicParamsH264, frame_num) == 214);
static_assert(offsetof(krvDxvaPicParamsH264, log2_max_frame_num_minus4) == 216);
static_assert(offsetof(krvDxvaPicParamsH264, slice_group_change_rate_minus1) == 228);
static_assert(offsetof(krvDxvaPicParamsH264, SliceGroupMap) == 230);
static_assert(sizeof(krvDxvaQMatrixH264) == 224);
static_assert(sizeof(krvDxvaSliceShort) == 10);
static_assert(sizeof(krvDxvaSliceLong) == 864);
static_assert(offsetof(krvDxvaSliceLong, first_mb_in_slice) == 10 && offsetof(krvDxvaSliceLong, BitOffsetToSliceData) == 14);
static_assert(offsetof(krvDxvaSliceLong, slice_type) == 16 && offsetof(krvDxvaSliceLong, Reserved8Bits) == 23);
static_assert(offsetof(krvDxvaSliceLong, RefPicList) == 24 && offsetof(krvDxvaSliceLong, Weights) == 88);
static_assert(offsetof(krvDxvaSliceLong, slice_qs_delta) == 856 && offsetof(krvDxvaSliceLong, slice_id) == 862);

inline constexpr int kDxvaBuiltInSlices = 20;
inline constexpr size_t kDxvaBitstreamAlign = 128;

// The slice control and bitstream of one picture. The slice NAL units come without their
// emulation-prevention bytes (as the parser holds them); the bitstream gets them back.
class krvCDxvaBuffers {
public:
    krvCDxvaBuffers() = default;
    krvCDxvaBuffers(const krvCDxvaBuffers&) = delete;
    krvCDxvaBuffers& operator=(const krvCDxvaBuffers&) = delete;

    // Before each access unit: no bitstream, no slice control.
    void Clear();

    // Records where each slice needs emulation prevention, makes room for its slice control
    // (heap arrays beyond 20 slices) and the bitstream. Errors: 128 without slices or when
    // the bitstream would reach 1.5 bytes per pixel of the decoder's size, 17 when memory
    // runs out.
    ns_util::krv_result PrepareSlices(std::span<const std::span<const uint8_t>> slices, int decoder_width,
                                      int decoder_height);

    // Writes every slice after a start code with its emulation prevention restored, sets its
    // location fields in the short or the long slice control, and pads the bitstream with
    // zeros to a multiple of 128 (counted in the last short slice, not in a long one).
    void BuildSliceData(std::span<const std::span<const uint8_t>> slices, bool long_format);

    // All 16 without matrices in the SPS or the PPS; else the PPS record's six 4x4 and first
    // two 8x8 lists in zigzag order.
    static void FillQMatrix(krvDxvaQMatrixH264* q, bool sps_matrices, const krvCPpsNal& pps);

    // The picture parameters that come from the parameter sets and the picture's first
    // slice (the reference lists, picture numbers and surfaces come from the parser's
    // pictures). `feedback` is the status-report number of this picture.
    static void FillPicParams(krvDxvaPicParamsH264* pp, const krvCSpsNal& sps, const krvCPpsNal& pps,
                              const krvCSliceNalHeader& first, uint32_t feedback);

    // The long slice control of slice s from its header; `header_bits` are the bits the
    // parser read for the header after the one-byte NAL header. RefPicList stays for the
    // reference filling.
    void FillLongSlice(int s, const krvCSliceNalHeader& header, const krvCPpsNal& pps, int header_bits);

    // The reference frames of a picture that is not IDR: short-term references first, then
    // long-term ones (index with bit 7), each with its frame number (or long-term index) and
    // its picture number as both order counts; marks their surfaces in *surface_mask. The
    // picture's own number goes into CurrFieldOrderCnt. Error 50 for a reference without a
    // valid tag, or for more references than the 16 entries hold (a damaged stream's marking
    // can leave up to 20 in the parser's buffer).
    static ns_util::krv_result FillReferences(krvDxvaPicParamsH264* pp, krvCYuvPicture* const* shorts,
                                              int short_count, krvCYuvPicture* const* longs, int long_count,
                                              bool idr, int32_t picture_number, uint32_t* surface_mask);
    // The lowest surface no reference occupies; -1 when all 20 do.
    static int ChooseSurface(uint32_t surface_mask);

    // Slice s's reference list 0 (entries of the parser's list): unless the slice is I or
    // SP, every entry must carry a valid tag and be among the picture's reference frames
    // (error 178). In the long format, and unless the picture is IDR, list 0 gets each
    // entry's position in RefFrameList; the rest of both lists is 0xFF.
    ns_util::krv_result FillRefLists(int s, krvCYuvPicture* const* list0, int count, int slice_type_mod5,
                                     bool long_format, bool idr, const krvDxvaPicParamsH264& pp);

    int SliceCount() const { return slice_count_; }
    int SliceCapacity() const { return capacity_; }
    krvDxvaSliceShort* ShortSlices() { return short_; }
    krvDxvaSliceLong* LongSlices() { return long_; }
    const uint8_t* Bitstream() const { return bitstream_.data(); }
    size_t BitstreamLength() const { return length_; }
    const std::vector<uint32_t>& Positions(int slice) const { return positions_[slice]; }

private:
    krvDxvaSliceShort builtin_short_[kDxvaBuiltInSlices] = {};
    krvDxvaSliceLong builtin_long_[kDxvaBuiltInSlices] = {};
    std::unique_ptr<krvDxvaSliceShort[]> heap_short_;
    std::unique_ptr<krvDxvaSliceLong[]> heap_long_;
    krvDxvaSliceShort* short_ = builtin_short_;
    krvDxvaSliceLong* long_ = builtin_long_;
    int capacity_ = kDxvaBuiltInSlices;
    int slice_count_ = 0;
    std::vector<std::vector<uint32_t>> positions_;
    std::vector<uint8_t> bitstream_;
    size_t length_ = 0;
};

}  // namespace ns_avc
