// The sequence parameter set: its record (with the VUI and HRD parameters), its parser for
// the subset the codec decodes (Baseline, Main and High profile, 4:2:0, 8 bits, frames),
// the scaling-list tables shared with the PPS, and a light reader of the displayed size.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_nal_header.h"
#include "codec/avc/krv_scan.h"

namespace ns_avc {

// ---- scaling lists

// Every list is stored column by column: weight (row, column) at 4 × column + row, or
// 8 × column + row for 8×8 lists. A record's twelve lists point into one block: six 4×4
// lists of 16 bytes, then six 8×8 lists of 64.
inline constexpr int kScalingLists = 12;
inline constexpr int kScalingListBlockBytes = 6 * 16 + 6 * 64;
constexpr int scaling_list_size(int list) {
    return list < 6 ? 16 : 64;
}
constexpr int scaling_list_offset(int list) {
    return list < 6 ? 16 * list : 96 + 64 * (list - 6);
}

// The standard's default lists (Default_4x4_Intra, _Inter, Default_8x8_Intra, _Inter),
// stored as above.
inline constexpr std::array<uint8_t, 16> kDefault4x4Intra =
    krv_scan_detail::stored_list<16>({6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42}, kZigzag4x4);
inline constexpr std::array<uint8_t, 16> kDefault4x4Inter =
    krv_scan_detail::stored_list<16>({10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34}, kZigzag4x4);
inline constexpr std::array<uint8_t, 64> kDefault8x8Intra = krv_scan_detail::stored_list<64>(
    {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
     25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
     31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42},
    kZigzag8x8);
inline constexpr std::array<uint8_t, 64> kDefault8x8Inter = krv_scan_detail::stored_list<64>(
    {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
     22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
     27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35},
    kZigzag8x8);
// The default list of list number 0..11: intra for 0-2 and the even 8×8 lists.
const uint8_t* default_scaling_list(int list);
// Fills an absent list by the fall-back rules: lists 0, 3, 6 and 7 take the defaults (rule
// A, `sequence` null) or the sequence's lists (rule B); 1, 2, 4, 5 copy the list before,
// 8-11 the list two before.
void krv_fall_back_scaling_list(uint8_t* const lists[kScalingLists], int list, uint8_t* const* sequence);

// Reads scaling_list() into `list` (stored order); *use_default receives
// useDefaultScalingMatrixFlag.
void krv_read_scaling_list(krvCDecBitstream* reader, uint8_t* list, int size, int* use_default);

// Reads the present flags and lists 0..count-1 of a matrix, filling each absent list by the
// fall-back rules (`sequence` as for krv_fall_back_scaling_list) and each list that asks
// for it with its default.
void krv_read_scaling_lists(krvCDecBitstream* reader, int count, int32_t present[kScalingLists],
                            uint8_t* const lists[kScalingLists], uint8_t* const* sequence);

// Makes a zero-filled block for a record's lists and points the lists into it, unless
// *block already holds one: false when memory is out.
bool krv_alloc_scaling_lists(void* owner, uint8_t** block, uint8_t* lists[kScalingLists]);

// ---- VUI and HRD

struct krvHrdParameters {
    int32_t bit_rate_scale;
    int32_t cpb_size_scale;
    int32_t cpb_cnt_minus1;
    uint32_t bit_rate_value_minus1[32];
    uint32_t cpb_size_value_minus1[32];
    int32_t cbr_flag[32];
    int32_t initial_cpb_removal_delay_length_minus1;
    int32_t cpb_removal_delay_length_minus1;
    int32_t dpb_output_delay_length_minus1;
    int32_t time_offset_length;
};

struct krvVuiParameters {
    int32_t aspect_ratio_info_present_flag;
    int32_t aspect_ratio_idc;
    int32_t sar_width;
    int32_t sar_height;
    int32_t overscan_info_present_flag;
    int32_t overscan_appropriate_flag;
    int32_t video_signal_type_present_flag;
    int32_t video_format;
    int32_t video_full_range_flag;
    int32_t colour_description_present_flag;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t chroma_loc_info_present_flag;
    int32_t chroma_sample_loc_type_top_field;
    int32_t chroma_sample_loc_type_bottom_field;
    int32_t timing_info_present_flag;
    int32_t fixed_frame_rate_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    int32_t nal_hrd_parameters_present_flag;
    krvHrdParameters* nal_hrd;
    int32_t vcl_hrd_parameters_present_flag;
    krvHrdParameters* vcl_hrd;
    int32_t low_delay_hrd_flag;
    int32_t pic_struct_present_flag;
    int32_t bitstream_restriction_flag;
    int32_t motion_vectors_over_pic_boundaries_flag;
    int32_t max_bytes_per_pic_denom;
    int32_t max_bits_per_mb_denom;
    int32_t log2_max_mv_length_horizontal;
    int32_t log2_max_mv_length_vertical;
    int32_t max_num_reorder_frames;
    int32_t max_dec_frame_buffering;
};

// Parses hrd_parameters(): 0; 65 no reader; 11 no record; 165 out of range or out of order.
krv_result krv_parse_hrd(krvCDecBitstream* reader, krvHrdParameters* hrd);

// ---- the record

struct krvFrameSize {
    int32_t width;
    int32_t height;
};
struct krvCropRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};
struct krvCropping {
    int32_t frame_cropping_flag;
    int32_t frame_crop_left_offset;
    int32_t frame_crop_right_offset;
    int32_t frame_crop_top_offset;
    int32_t frame_crop_bottom_offset;
};

// The record. The VUI record and the scaling-list block are borrowed here; the parser owns
// them.
class krvCSpsNal : public krvCNalUnitHeader {
public:
    static constexpr int kMaxMacroblocks = 696'320;  // pictures × references the codec takes

    // Coded size from the macroblock counts; the crop rectangle from the offsets (2-pixel
    // units), whatever frame_cropping_flag says.
    void GetFrameSize(krvFrameSize* coded, krvCropRect* crop) const;
    // 1 when a coded field differs (the VUI and the derived fields are not compared).
    int Differs(const krvCSpsNal& other) const;

    void SetLog2MaxFrameNumDefault() { log2_max_frame_num_minus4 = 12; }
    void SetLog2MaxPicOrderCntLsbDefault() { log2_max_pic_order_cnt_lsb_minus4 = 12; }
    int32_t GetLog2MaxFrameNum() const { return log2_max_frame_num_minus4; }
    int32_t GetLog2MaxPicOrderCntLsb() const { return log2_max_pic_order_cnt_lsb_minus4; }
    void SetMaxNumRefFrames(int32_t n) { max_num_ref_frames = n; }
    void SetPicWidthInMbsMinus1(int32_t n) { pic_width_in_mbs_minus1 = n; }
    void SetPicHeightInMapUnitsMinus1(int32_t n) { pic_height_in_map_units_minus1 = n; }
    int32_t GetGapsInFrameNumAllowed() const { return gaps_in_frame_num_value_allowed_flag; }
    void SetCropping(const krvCropping& c) { cropping = c; }
    krvCropping* CroppingAddress() { return &cropping; }

    int32_t profile_idc = 66;
    int32_t constraint_set0_flag = 0;
    int32_t constraint_set1_flag = 0;
    int32_t constraint_set2_flag = 0;
    int32_t constraint_set3_flag = 0;
    int32_t constraint_set4_flag = 0;
    int32_t constraint_tail = 0;  // constraint_set5_flag and reserved_zero_2bits as one number
    int32_t level_idc = 0;
    int32_t seq_parameter_set_id = -1;
    int32_t chroma_format_idc = 1;
    int32_t bit_depth_luma_minus8 = 0;
    int32_t bit_depth_chroma_minus8 = 0;
    int32_t qpprime_y_zero_transform_bypass_flag = 0;
    int32_t seq_scaling_matrix_present_flag = 0;
    int32_t seq_scaling_list_present_flag[kScalingLists] = {};
    uint8_t* scaling_list[kScalingLists] = {};
    int32_t log2_max_frame_num_minus4 = 12;
    int32_t pic_order_cnt_type = 0;
    int32_t log2_max_pic_order_cnt_lsb_minus4 = 12;
    int32_t delta_pic_order_always_zero_flag = 0;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    int32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    int32_t offset_for_ref_frame[255] = {};
    int32_t max_num_ref_frames = 0;
    int32_t gaps_in_frame_num_value_allowed_flag = 1;
    int32_t pic_width_in_mbs_minus1 = 0;
    int32_t pic_height_in_map_units_minus1 = 0;
    int32_t frame_mbs_only_flag = 1;
    int32_t direct_8x8_inference_flag = 0;
    krvCropping cropping = {};
    int32_t vui_parameters_present_flag = 0;
    krvVuiParameters* vui = nullptr;
    int32_t sar_width = 0;  // derived from the VUI and the crop rectangle
    int32_t sar_height = 0;
    int32_t dar_width = 0;
    int32_t dar_height = 0;
    int32_t video_range = 1;  // 1 limited, 2 full
};

class krvCSpsParser : public krvCSpsNal {
public:
    krvCSpsParser(void* owner, const krvCNalUnitHeader& header);
    ~krvCSpsParser() override;
    krvCSpsParser(const krvCSpsParser&) = delete;
    krvCSpsParser& operator=(const krvCSpsParser&) = delete;

    static std::unique_ptr<krvCSpsParser> Create(void* owner, const krvCNalUnitHeader& header, krv_result* code);

    using krvCNalUnitHeader::Process;
    // Parses the RBSP after the header byte: 0 or the error of the first failing check.
    krv_result Process(krvCDecBitstream* reader) override;

    void* owner_context;

private:
    krv_result ParseScalingMatrix(krvCDecBitstream* reader);
    krv_result ParsePicOrderCount(krvCDecBitstream* reader);
    krv_result ParseSize(krvCDecBitstream* reader);
    krv_result ParseVui(krvCDecBitstream* reader);
    krv_result ParseVuiTiming(krvCDecBitstream* reader, krvVuiParameters* vui);
    krv_result ParseVuiRestriction(krvCDecBitstream* reader, krvVuiParameters* vui);
    void DeriveAspect();

    uint8_t* list_block_ = nullptr;
};

// The displayed size and profile of an SPS that has not been decoded.
class CSpsSizeParser {
public:
    struct Result {
        int32_t width;
        int32_t height;
        int32_t profile_idc;
    };

    CSpsSizeParser() = default;
    virtual krv_result Init();     // (re)creates the reader and both parsers: 0, or 18
    virtual krv_result Release();  // 0
    virtual ~CSpsSizeParser() = default;

    static std::unique_ptr<CSpsSizeParser> Create(krv_result* code);  // null when Init fails

    // An SPS unit (header byte first, RBSP). *out points at the result: the coded size less
    // the cropping, and profile_idc. 0 or the first error.
    krv_result ParseSize(const uint8_t* data, int32_t length, const Result** out);

private:
    std::unique_ptr<krvCDecBitstream> reader_;
    std::unique_ptr<krvCNalHdrParser> header_;
    std::unique_ptr<krvCSpsParser> sps_;
    Result result_ = {};
};

}  // namespace ns_avc
