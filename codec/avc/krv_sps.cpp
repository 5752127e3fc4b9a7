/*
 * Parses H.264 sequence parameter sets into a record, compares two such records, and derives the
 * picture size and display aspect. Process reads the bitstream strictly in syntax order: profile
 * and level, scaling lists, picture order count, size and cropping, then the VUI with its timing,
 * HRD and restriction parts. The aspect is derived last because it needs both the size and the
 * VUI. The parser owns one scaling list block and one VUI record with two HRD records, allocates
 * them when first needed and reuses them on later calls, so values left from an earlier parse must
 * be reset or guarded by their presence flags. CSpsSizeParser chains a bit reader, a header parser
 * and this parser for callers that want just the cropped size and profile.
 */
#include "codec/avc/krv_sps.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace err = krv_syntax_error;

namespace {

constexpr int kTagLists = 243;  // allocation tags, for a debugger
constexpr int kTagVui = 244;
constexpr int kTagHrd = 245;

uintptr_t owner_word(void* owner) {
    return reinterpret_cast<uintptr_t>(owner);
}

}  // namespace

// ---- scaling lists

const uint8_t* default_scaling_list(int list) {
    // Lists 0 to 2 are 4x4 intra and 3 to 5 are 4x4 inter. From 6 on the lists are 8x8 and
    // alternate, even for intra and odd for inter, so list 8 gets the intra table and list 9 the
    // inter one.
    if (list < 3) return kDefault4x4Intra.data();
    if (list < 6) return kDefault4x4Inter.data();
    return list % 2 == 0 ? kDefault8x8Intra.data() : kDefault8x8Inter.data();
}

// Fills a list that the stream leaves out. The first list of each kind (0, 3, 6, 7) takes the
// sequence's list, or the default table when sequence is null. The others copy the previous list
// of the same kind: list 2 copies list 1, while list 8 copies list 6 because 8x8 intra and inter
// alternate. The source list must therefore be complete already, which requires filling the lists
// in ascending order.
void krv_fall_back_scaling_list(uint8_t* const lists[kScalingLists], int list, uint8_t* const* sequence) {
    const size_t size = static_cast<size_t>(scaling_list_size(list));
    const uint8_t* from;
    if (list == 0 || list == 3 || list == 6 || list == 7) {
        from = sequence ? sequence[list] : default_scaling_list(list);
    } else {
        from = lists[list < 6 ? list - 1 : list - 2];
    }
    std::memcpy(lists[list], from, size);
}

// Decodes one list as differences between successive values in zigzag order, storing each value at
// its raster position. A next value of 0 ends the coded part: no more bits are read and the last
// value fills the remainder. For example, deltas 8 and -16 give 16, then next becomes 0, and the
// whole list is 16.
void krv_read_scaling_list(krvCDecBitstream* reader, uint8_t* list, int size, int* use_default) {
    const uint8_t* scan = size == 16 ? kZigzag4x4.data() : kZigzag8x8.data();
    // Prediction starts at 8, so a first delta of -8 makes next 0 at once. That is the signal for
    // the default table; the list is then filled with 8s, which the caller must overwrite.
    int last = 8;
    int next = 8;
    *use_default = 0;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int32_t delta = reader->ReadSe();
            // The sum is taken in 64 bits so an extreme delta cannot overflow, and the mask wraps
            // it into 0 to 255: 250 + 10 becomes 4, and 4 - 6 becomes 254.
            next = static_cast<int>((static_cast<int64_t>(last) + delta) & 255);
            if (j == 0 && next == 0) *use_default = 1;
        }
        list[scan[j]] = static_cast<uint8_t>(next == 0 ? last : next);
        last = list[scan[j]];
    }
}

// Reads count lists in ascending order, which the fall-back rule relies on, since a missing list
// may copy one completed earlier in this loop. A missing list consumes just its presence bit.
// Lists from count upwards are not touched.
void krv_read_scaling_lists(krvCDecBitstream* reader, int count, int32_t present[kScalingLists],
                            uint8_t* const lists[kScalingLists], uint8_t* const* sequence) {
    for (int i = 0; i < count; ++i) {
        present[i] = static_cast<int32_t>(reader->ReadBit());
        if (!present[i]) {
            krv_fall_back_scaling_list(lists, i, sequence);
            continue;
        }
        int use_default = 0;
        krv_read_scaling_list(reader, lists[i], scaling_list_size(i), &use_default);
        if (use_default) std::memcpy(lists[i], default_scaling_list(i), static_cast<size_t>(scaling_list_size(i)));
    }
}

// Allocates the block on first use and then points each list at its fixed offset inside it. A
// later call keeps the block and its contents. On failure it returns false before changing the
// list pointers. The list pointers do not own memory; the block is what gets freed.
bool krv_alloc_scaling_lists(void* owner, uint8_t** block, uint8_t* lists[kScalingLists]) {
    if (*block == nullptr) {
        *block = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(kScalingListBlockBytes, owner_word(owner), kTagLists));
        if (*block == nullptr) return false;
    }
    for (int i = 0; i < kScalingLists; ++i)
        lists[i] = *block + scaling_list_offset(i);
    return true;
}

// ---- HRD

krv_result krv_parse_hrd(krvCDecBitstream* reader, krvHrdParameters* hrd) {
    // Null arguments are refused before any bit is consumed. From there on fields are stored as
    // they are read, so a failure leaves the record partly filled.
    if (reader == nullptr) return KRV_ERROR(err::null_value);
    if (hrd == nullptr) return KRV_ERROR(err::not_ready);
    const uint32_t count = reader->ReadUe();
    // The count is coded minus one, so 31 means 32 entries. It must be bounded here because it
    // drives the writes into the per-entry arrays below.
    if (count > 31) return KRV_ERROR(165);
    hrd->cpb_cnt_minus1 = static_cast<int32_t>(count);
    hrd->bit_rate_scale = static_cast<int32_t>(reader->ReadBits(4));
    hrd->cpb_size_scale = static_cast<int32_t>(reader->ReadBits(4));
    for (uint32_t i = 0; i <= count; ++i) {
        const uint32_t rate = reader->ReadUeLong();
        // Bit rates must rise strictly from entry to entry: 999 followed by 999 is refused. The
        // reader's failure value is tested as well, since for the first entry there is no
        // predecessor to compare with.
        if (rate == krvCDecBitstream::kBadUe || (i > 0 && rate <= hrd->bit_rate_value_minus1[i - 1]))
            return KRV_ERROR(165);
        hrd->bit_rate_value_minus1[i] = rate;
        const uint32_t size = reader->ReadUeLong();
        // Buffer sizes may stay equal or fall but not grow: 500 then 500 passes, 500 then 501 is
        // refused.
        if (size == krvCDecBitstream::kBadUe || (i > 0 && size > hrd->cpb_size_value_minus1[i - 1]))
            return KRV_ERROR(165);
        hrd->cpb_size_value_minus1[i] = size;
        hrd->cbr_flag[i] = static_cast<int32_t>(reader->ReadBit());
    }
    hrd->initial_cpb_removal_delay_length_minus1 = static_cast<int32_t>(reader->ReadBits(5));
    hrd->cpb_removal_delay_length_minus1 = static_cast<int32_t>(reader->ReadBits(5));
    hrd->dpb_output_delay_length_minus1 = static_cast<int32_t>(reader->ReadBits(5));
    hrd->time_offset_length = static_cast<int32_t>(reader->ReadBits(5));
    return 0;
}

// ---- the record

void krvCSpsNal::GetFrameSize(krvFrameSize* coded, krvCropRect* crop) const {
    // Sizes come in macroblocks of 16 samples and cropping in steps of 2 luma samples, which holds
    // for the 4:2:0 frame-only streams Process accepts. For example, 119 and 67 give 1920x1088,
    // and a bottom offset of 4 crops that to a height of 1088 - 8 = 1080. ParseSize guarantees
    // that the cropped width and height stay positive.
    coded->width = 16 * (pic_width_in_mbs_minus1 + 1);
    coded->height = 16 * (pic_height_in_map_units_minus1 + 1);
    crop->x = 2 * cropping.frame_crop_left_offset;
    crop->y = 2 * cropping.frame_crop_top_offset;
    crop->width = coded->width - 2 * (cropping.frame_crop_left_offset + cropping.frame_crop_right_offset);
    crop->height = coded->height - 2 * (cropping.frame_crop_top_offset + cropping.frame_crop_bottom_offset);
}

// Returns 1 at the first difference and 0 when the records match. Fields that the syntax makes
// conditional are compared only when their controlling flag or type applies, because otherwise
// they can hold leftovers of an earlier parse. Of the VUI just the presence flag takes part, and
// the derived aspect and video range are left out.
int krvCSpsNal::Differs(const krvCSpsNal& o) const {
    const auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    if (forbidden_zero_bit != o.forbidden_zero_bit || nal_ref_idc != o.nal_ref_idc ||
        nal_unit_type != o.nal_unit_type || auxiliary != o.auxiliary)
        return 1;
    // Copying the fields into plain int32_t arrays leaves no padding, so a byte comparison is
    // exact. A new field must be added to both arrays at the same position.
    const int32_t mine[] = {profile_idc,          constraint_set0_flag,
                            constraint_set1_flag, constraint_set2_flag,
                            constraint_set3_flag, constraint_set4_flag,
                            constraint_tail,      level_idc,
                            seq_parameter_set_id, chroma_format_idc,
                            bit_depth_luma_minus8, bit_depth_chroma_minus8,
                            qpprime_y_zero_transform_bypass_flag, seq_scaling_matrix_present_flag};
    const int32_t theirs[] = {o.profile_idc,          o.constraint_set0_flag,
                              o.constraint_set1_flag, o.constraint_set2_flag,
                              o.constraint_set3_flag, o.constraint_set4_flag,
                              o.constraint_tail,      o.level_idc,
                              o.seq_parameter_set_id, o.chroma_format_idc,
                              o.bit_depth_luma_minus8, o.bit_depth_chroma_minus8,
                              o.qpprime_y_zero_transform_bypass_flag, o.seq_scaling_matrix_present_flag};
    if (!same(mine, theirs)) return 1;
    if (seq_scaling_matrix_present_flag) {
        if (!same(seq_scaling_list_present_flag, o.seq_scaling_list_present_flag)) return 1;
        for (int i = 0; i < kScalingLists; ++i) {
            // Both records must agree on whether a list exists before the contents are compared;
            // this keeps memcmp away from a null pointer on either side.
            if ((scaling_list[i] == nullptr) != (o.scaling_list[i] == nullptr)) return 1;
            if (scaling_list[i] &&
                std::memcmp(scaling_list[i], o.scaling_list[i], static_cast<size_t>(scaling_list_size(i))) != 0)
                return 1;
        }
    }
    if (log2_max_frame_num_minus4 != o.log2_max_frame_num_minus4 || pic_order_cnt_type != o.pic_order_cnt_type ||
        log2_max_pic_order_cnt_lsb_minus4 != o.log2_max_pic_order_cnt_lsb_minus4)
        return 1;
    if (pic_order_cnt_type == 1) {
        if (delta_pic_order_always_zero_flag != o.delta_pic_order_always_zero_flag ||
            offset_for_non_ref_pic != o.offset_for_non_ref_pic ||
            offset_for_top_to_bottom_field != o.offset_for_top_to_bottom_field ||
            num_ref_frames_in_pic_order_cnt_cycle != o.num_ref_frames_in_pic_order_cnt_cycle)
            return 1;
        // Only the offsets in use are compared. The counts are already known to be equal here, and
        // the clamp keeps the byte length within 255 entries even for a record that did not come
        // from the parser.
        const size_t cycle = static_cast<size_t>(std::clamp(num_ref_frames_in_pic_order_cnt_cycle, 0, 255));
        if (std::memcmp(offset_for_ref_frame, o.offset_for_ref_frame, cycle * sizeof(int32_t)) != 0) return 1;
    }
    const int32_t rest[] = {max_num_ref_frames,       gaps_in_frame_num_value_allowed_flag,
                            pic_width_in_mbs_minus1,  pic_height_in_map_units_minus1,
                            frame_mbs_only_flag,      direct_8x8_inference_flag,
                            vui_parameters_present_flag};
    const int32_t other_rest[] = {o.max_num_ref_frames,      o.gaps_in_frame_num_value_allowed_flag,
                                  o.pic_width_in_mbs_minus1, o.pic_height_in_map_units_minus1,
                                  o.frame_mbs_only_flag,     o.direct_8x8_inference_flag,
                                  o.vui_parameters_present_flag};
    return same(rest, other_rest) && same(cropping, o.cropping) ? 0 : 1;
}

// ---- the parser

krvCSpsParser::krvCSpsParser(void* owner, const krvCNalUnitHeader& header) : owner_context(owner) {
    // The record starts with the header fields of the unit it belongs to; Differs compares them
    // too.
    CopyFrom(header);
}

krvCSpsParser::~krvCSpsParser() {
    // The scaling_list pointers lie inside this block, so it is freed once and they are not freed
    // individually.
    ns_util::krv_aligned_free(list_block_);
    if (vui != nullptr) {
        // The HRD records are reachable only through the VUI record, so they have to go first.
        ns_util::krv_aligned_free(vui->nal_hrd);
        ns_util::krv_aligned_free(vui->vcl_hrd);
        ns_util::krv_aligned_free(vui);
    }
}

std::unique_ptr<krvCSpsParser> krvCSpsParser::Create(void* owner, const krvCNalUnitHeader& header,
                                                     krv_result* code) {
    *code = 0;
    // The code is 0 on every return: make_unique reports a failed allocation by throwing, not by a
    // null pointer.
    return std::make_unique<krvCSpsParser>(owner, header);
}

// Fields are written as they are read and the first failing check returns its error, so after a
// nonzero result the record can mix new and old values and must not be used as a parameter set.
krv_result krvCSpsParser::Process(krvCDecBitstream* reader) {
    if (reader == nullptr) return KRV_ERROR(err::null_value);
    profile_idc = static_cast<int32_t>(reader->ReadBits(8));
    // Other profiles are refused right away, before the rest is read. Only profile 100 among the
    // accepted ones carries the chroma, bit depth and scaling fields parsed below.
    if (profile_idc != 66 && profile_idc != 77 && profile_idc != 100) return KRV_ERROR(err::unsupported_profile);
    constraint_set0_flag = static_cast<int32_t>(reader->ReadBit());
    constraint_set1_flag = static_cast<int32_t>(reader->ReadBit());
    constraint_set2_flag = static_cast<int32_t>(reader->ReadBit());
    constraint_set3_flag = static_cast<int32_t>(reader->ReadBit());
    constraint_set4_flag = static_cast<int32_t>(reader->ReadBit());
    constraint_tail = static_cast<int32_t>(reader->ReadBits(3));
    level_idc = static_cast<int32_t>(reader->ReadBits(8));
    if (level_idc > 60) return KRV_ERROR(133);
    const uint32_t id = reader->ReadUe();
    if (id > 31) return KRV_ERROR(134);
    seq_parameter_set_id = static_cast<int32_t>(id);

    // Profiles 66 and 77 do not code these fields, so their implied values (4:2:0, 8 bits, no
    // scaling matrix) are set for every profile first. Without this a reused parser would carry
    // over the matrix flag of an earlier profile 100 set.
    chroma_format_idc = 1;
    bit_depth_luma_minus8 = bit_depth_chroma_minus8 = 0;
    qpprime_y_zero_transform_bypass_flag = seq_scaling_matrix_present_flag = 0;
    if (profile_idc == 100) {
        const uint32_t chroma = reader->ReadUe();
        // Only 4:2:0 gets past these two checks, so chroma_format_idc keeps the 1 set above.
        // Likewise the depth checks below leave both bit depths at 8.
        if (chroma > 1) return KRV_ERROR(135);
        if (chroma == 0) return KRV_ERROR(err::unsupported_feature);  // monochrome
        const uint32_t luma_depth = reader->ReadUe();
        const uint32_t chroma_depth = reader->ReadUe();
        if (luma_depth != 0 || chroma_depth != 0) return KRV_ERROR(137);
        if (reader->ReadBit()) return KRV_ERROR(136);  // lossless
        seq_scaling_matrix_present_flag = static_cast<int32_t>(reader->ReadBit());
        if (seq_scaling_matrix_present_flag) {
            if (const krv_result rc = ParseScalingMatrix(reader); rc != 0) return rc;
        }
    }

    const uint32_t log2_frame_num = reader->ReadUe();
    // The limit of 12 means frame_num takes at most 12 + 4 = 16 bits.
    if (log2_frame_num > 12) return KRV_ERROR(138);
    log2_max_frame_num_minus4 = static_cast<int32_t>(log2_frame_num);
    if (const krv_result rc = ParsePicOrderCount(reader); rc != 0) return rc;
    if (const krv_result rc = ParseSize(reader); rc != 0) return rc;

    // Limited range is the default; ParseVui replaces it only if the stream describes its video
    // signal.
    video_range = 1;
    vui_parameters_present_flag = static_cast<int32_t>(reader->ReadBit());
    if (vui_parameters_present_flag) {
        if (const krv_result rc = ParseVui(reader); rc != 0) return rc;
    }
    // This has to follow both ParseSize and ParseVui, as it reads the cropped size and the sample
    // aspect they store.
    DeriveAspect();
    return 0;
}

krv_result krvCSpsParser::ParseScalingMatrix(krvCDecBitstream* reader) {
    if (!krv_alloc_scaling_lists(owner_context, &list_block_, scaling_list)) return KRV_ERROR(err::no_memory);
    // With 4:2:0 the syntax has eight lists, six 4x4 and two 8x8, so lists 8 to 11 are not filled
    // here. The null sequence makes missing first lists fall back to the default tables, as there
    // is no higher level to inherit from.
    krv_read_scaling_lists(reader, 8, seq_scaling_list_present_flag, scaling_list, nullptr);
    return 0;
}

// Reads the fields of the one picture order count type that is coded. Type 2 has none, and fields
// of the other types keep what they held, so users must look at pic_order_cnt_type first.
krv_result krvCSpsParser::ParsePicOrderCount(krvCDecBitstream* reader) {
    const uint32_t type = reader->ReadUe();
    pic_order_cnt_type = static_cast<int32_t>(type);
    if (type == 0) {
        const uint32_t log2_lsb = reader->ReadUe();
        if (log2_lsb > 12) return KRV_ERROR(139);
        log2_max_pic_order_cnt_lsb_minus4 = static_cast<int32_t>(log2_lsb);
    } else if (type == 1) {
        delta_pic_order_always_zero_flag = static_cast<int32_t>(reader->ReadBit());
        offset_for_non_ref_pic = reader->ReadSeLong();
        // The long signed read reports failure through a reserved value, which is why each offset
        // is compared with it before it is accepted.
        if (offset_for_non_ref_pic == krvCDecBitstream::kBadSe) return KRV_ERROR(156);
        offset_for_top_to_bottom_field = reader->ReadSeLong();
        if (offset_for_top_to_bottom_field == krvCDecBitstream::kBadSe) return KRV_ERROR(156);
        const uint32_t cycle = reader->ReadUe();
        // Checked before the loop, since the cycle length is also the number of entries written to
        // offset_for_ref_frame.
        if (cycle > 255) return KRV_ERROR(140);
        num_ref_frames_in_pic_order_cnt_cycle = static_cast<int32_t>(cycle);
        for (uint32_t i = 0; i < cycle; ++i) {
            offset_for_ref_frame[i] = reader->ReadSeLong();
            if (offset_for_ref_frame[i] == krvCDecBitstream::kBadSe) return KRV_ERROR(156);
        }
    } else if (type > 2) {
        return KRV_ERROR(141);
    }
    return 0;
}

// Sizes, references and cropping: each factor is bounded before the product is taken, and
// the product is taken in 64 bits, so that no coded value wraps into an accepted size. A
// stream without references still has its one picture to hold.
krv_result krvCSpsParser::ParseSize(krvCDecBitstream* reader) {
    const uint32_t refs = reader->ReadUe();
    if (refs > 16) return KRV_ERROR(142);
    max_num_ref_frames = static_cast<int32_t>(refs);
    gaps_in_frame_num_value_allowed_flag = static_cast<int32_t>(reader->ReadBit());
    // Widening before adding 1 matters: a coded 4294967295 would become 0 in 32 bits and look like
    // a tiny picture.
    const uint64_t width_mbs = uint64_t{reader->ReadUe()} + 1;
    const uint64_t height_mbs = uint64_t{reader->ReadUe()} + 1;
    pic_width_in_mbs_minus1 = static_cast<int32_t>(width_mbs - 1);
    pic_height_in_map_units_minus1 = static_cast<int32_t>(height_mbs - 1);
    // The limit covers the picture times its reference count, not just one picture: 120x68
    // macroblocks with 4 references count as 32640. Testing each side first keeps the product
    // small enough for 64 bits.
    if (width_mbs > kMaxMacroblocks || height_mbs > kMaxMacroblocks ||
        width_mbs * height_mbs * std::max<uint64_t>(refs, 1) > kMaxMacroblocks)
        return KRV_ERROR(142);

    frame_mbs_only_flag = static_cast<int32_t>(reader->ReadBit());
    // GetFrameSize depends on this: with frame macroblocks only, a map unit is one macroblock
    // high, so the coded height needs no doubling.
    if (!frame_mbs_only_flag) return KRV_ERROR(err::unsupported_feature);
    direct_8x8_inference_flag = static_cast<int32_t>(reader->ReadBit());

    // The offsets are coded only when the flag is set, so clearing them keeps an earlier set's
    // cropping out of this one.
    cropping = {};
    cropping.frame_cropping_flag = static_cast<int32_t>(reader->ReadBit());
    if (cropping.frame_cropping_flag) {
        // The offsets are held in 64 bits so that their sums and the doubling below cannot wrap.
        // At a width of 120 macroblocks, left + right must stay below 960, since 2 * 960 would use
        // up all 1920 samples.
        const uint64_t left = reader->ReadUe();
        const uint64_t right = reader->ReadUe();
        const uint64_t top = reader->ReadUe();
        const uint64_t bottom = reader->ReadUe();
        // The standard demands a picture left after cropping.
        if (2 * (left + right) >= 16 * width_mbs || 2 * (top + bottom) >= 16 * height_mbs) return KRV_ERROR(142);
        cropping.frame_crop_left_offset = static_cast<int32_t>(left);
        cropping.frame_crop_right_offset = static_cast<int32_t>(right);
        cropping.frame_crop_top_offset = static_cast<int32_t>(top);
        cropping.frame_crop_bottom_offset = static_cast<int32_t>(bottom);
    }
    return 0;
}

// Reads the VUI in syntax order, giving each optional group its inferred values before its
// presence bit is read, so that a reused record does not show values of an earlier stream.
krv_result krvCSpsParser::ParseVui(krvCDecBitstream* reader) {
    const uintptr_t owner = owner_word(owner_context);
    if (vui == nullptr) {
        vui = static_cast<krvVuiParameters*>(ns_util::krv_aligned_calloc(sizeof(krvVuiParameters), owner, kTagVui));
        if (vui == nullptr) return KRV_ERROR(err::no_memory);
    }
    // Both HRD records are needed even if the stream has neither, because ParseVuiTiming writes
    // default lengths into both of them.
    for (krvHrdParameters** hrd : {&vui->nal_hrd, &vui->vcl_hrd}) {
        if (*hrd == nullptr) {
            *hrd = static_cast<krvHrdParameters*>(ns_util::krv_aligned_calloc(sizeof(krvHrdParameters), owner, kTagHrd));
            if (*hrd == nullptr) return KRV_ERROR(err::no_memory);
        }
    }

    vui->aspect_ratio_idc = 0;
    vui->aspect_ratio_info_present_flag = static_cast<int32_t>(reader->ReadBit());
    if (vui->aspect_ratio_info_present_flag) {
        vui->aspect_ratio_idc = static_cast<int32_t>(reader->ReadBits(8));
        // 255 means the ratio is written out instead of picked from the table.
        if (vui->aspect_ratio_idc == 255) {
            // A ratio of 80:66 shares the factor 2 and is refused, while 40:33 passes. A zero term
            // skips that check, and DeriveAspect then treats the sample aspect as not given.
            vui->sar_width = static_cast<int32_t>(reader->ReadBits(16));
            vui->sar_height = static_cast<int32_t>(reader->ReadBits(16));
            // The ratio must be given in lowest terms.
            if (vui->sar_width && vui->sar_height && std::gcd(vui->sar_width, vui->sar_height) > 1)
                return KRV_ERROR(164);
        }
    }
    vui->overscan_info_present_flag = static_cast<int32_t>(reader->ReadBit());
    if (vui->overscan_info_present_flag) vui->overscan_appropriate_flag = static_cast<int32_t>(reader->ReadBit());

    // 5 and 2 are the standard's codes for "unspecified" and apply when the signal description is
    // absent.
    vui->video_format = 5;
    vui->video_full_range_flag = 0;
    vui->colour_primaries = vui->transfer_characteristics = vui->matrix_coefficients = 2;
    vui->video_signal_type_present_flag = static_cast<int32_t>(reader->ReadBit());
    if (vui->video_signal_type_present_flag) {
        vui->video_format = static_cast<int32_t>(reader->ReadBits(3));
        vui->video_full_range_flag = static_cast<int32_t>(reader->ReadBit());
        video_range = vui->video_full_range_flag ? 2 : 1;
        vui->colour_description_present_flag = static_cast<int32_t>(reader->ReadBit());
        if (vui->colour_description_present_flag) {
            vui->colour_primaries = static_cast<int32_t>(reader->ReadBits(8));
            vui->transfer_characteristics = static_cast<int32_t>(reader->ReadBits(8));
            vui->matrix_coefficients = static_cast<int32_t>(reader->ReadBits(8));
            const bool equal_depths = bit_depth_luma_minus8 == bit_depth_chroma_minus8;
            // Matrix 0 needs 4:4:4 with equal depths. Process accepts only 4:2:0, so here it is
            // refused whenever it is coded, whereas matrix 8 passes because the depths are equal.
            if (vui->matrix_coefficients == 0 && !(chroma_format_idc == 3 && equal_depths)) return KRV_ERROR(164);
            if (vui->matrix_coefficients == 8 &&
                !(equal_depths || (chroma_format_idc == 3 && bit_depth_chroma_minus8 == bit_depth_luma_minus8 + 1)))
                return KRV_ERROR(164);
        }
    }

    vui->chroma_sample_loc_type_top_field = vui->chroma_sample_loc_type_bottom_field = 0;
    vui->chroma_loc_info_present_flag = static_cast<int32_t>(reader->ReadBit());
    if (vui->chroma_loc_info_present_flag) {
        if (chroma_format_idc != 1) return KRV_ERROR(164);
        const uint32_t top = reader->ReadUe();
        const uint32_t bottom = reader->ReadUe();
        // Both positions are checked before either is stored, so a failure leaves the inferred 0
        // in place.
        if (top > 5 || bottom > 5) return KRV_ERROR(164);
        vui->chroma_sample_loc_type_top_field = static_cast<int32_t>(top);
        vui->chroma_sample_loc_type_bottom_field = static_cast<int32_t>(bottom);
    }
    if (const krv_result rc = ParseVuiTiming(reader, vui); rc != 0) return rc;
    return ParseVuiRestriction(reader, vui);
}

krv_result krvCSpsParser::ParseVuiTiming(krvCDecBitstream* reader, krvVuiParameters* v) {
    v->timing_info_present_flag = static_cast<int32_t>(reader->ReadBit());
    if (v->timing_info_present_flag) {
        v->num_units_in_tick = reader->Read32();
        v->time_scale = reader->Read32();
        // A frame rate is a quotient of these two values, so neither may be zero.
        if (v->num_units_in_tick == 0 || v->time_scale == 0) return KRV_ERROR(164);
        v->fixed_frame_rate_flag = static_cast<int32_t>(reader->ReadBit());
    }
    // Pairs each presence flag with its record. The order is significant: the stream codes the NAL
    // parameters before the VCL ones.
    const struct {
        int32_t* present;
        krvHrdParameters* hrd;
    } hrds[] = {{&v->nal_hrd_parameters_present_flag, v->nal_hrd}, {&v->vcl_hrd_parameters_present_flag, v->vcl_hrd}};
    for (const auto& h : hrds) {
        // The records outlive a single parse, so each is cleared and given the default lengths
        // before its presence bit is read. If the bit is set, krv_parse_hrd overwrites them. The
        // first three are stored minus one, so 23 means 24 bits, while time_offset_length is
        // stored as it is.
        std::memset(h.hrd, 0, sizeof *h.hrd);
        h.hrd->initial_cpb_removal_delay_length_minus1 = 23;
        h.hrd->cpb_removal_delay_length_minus1 = 23;
        h.hrd->dpb_output_delay_length_minus1 = 23;
        h.hrd->time_offset_length = 24;
        *h.present = static_cast<int32_t>(reader->ReadBit());
        if (*h.present) {
            if (const krv_result rc = krv_parse_hrd(reader, h.hrd); rc != 0) return rc;
        }
    }
    v->low_delay_hrd_flag = 1;
    // The low delay bit is in the stream only if at least one HRD is, so reading it
    // unconditionally would shift everything after it.
    if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag) {
        v->low_delay_hrd_flag = static_cast<int32_t>(reader->ReadBit());
        if (v->low_delay_hrd_flag && v->fixed_frame_rate_flag) return KRV_ERROR(164);
        for (const auto& h : hrds) {
            // Low delay operation is accepted only with a single buffer description, that is with
            // cpb_cnt_minus1 equal to 0, in each HRD present.
            if (v->low_delay_hrd_flag && *h.present && h.hrd->cpb_cnt_minus1 != 0) return KRV_ERROR(165);
        }
    }
    v->pic_struct_present_flag = static_cast<int32_t>(reader->ReadBit());
    return 0;
}

krv_result krvCSpsParser::ParseVuiRestriction(krvCDecBitstream* reader, krvVuiParameters* v) {
    // These are the values that apply when the stream gives no restrictions: the early return
    // below leaves them in force.
    v->motion_vectors_over_pic_boundaries_flag = 1;
    v->max_bytes_per_pic_denom = 2;
    v->max_bits_per_mb_denom = 1;
    v->log2_max_mv_length_horizontal = v->log2_max_mv_length_vertical = 16;
    v->bitstream_restriction_flag = static_cast<int32_t>(reader->ReadBit());
    if (!v->bitstream_restriction_flag) return 0;
    v->motion_vectors_over_pic_boundaries_flag = static_cast<int32_t>(reader->ReadBit());
    const uint32_t bytes_denom = reader->ReadUe();
    const uint32_t bits_denom = reader->ReadUe();
    if (bytes_denom > 16 || bits_denom > 16) return KRV_ERROR(164);
    const uint32_t mv_h = reader->ReadUe();
    const uint32_t mv_v = reader->ReadUe();
    if (mv_h > 16 || mv_v > 16) return KRV_ERROR(164);
    // The four limits are stored only after both pairs have passed, so an out-of-range value does
    // not replace a default.
    v->max_bytes_per_pic_denom = static_cast<int32_t>(bytes_denom);
    v->max_bits_per_mb_denom = static_cast<int32_t>(bits_denom);
    v->log2_max_mv_length_horizontal = static_cast<int32_t>(mv_h);
    v->log2_max_mv_length_vertical = static_cast<int32_t>(mv_v);
    v->max_num_reorder_frames = static_cast<int32_t>(reader->ReadUe());
    v->max_dec_frame_buffering = static_cast<int32_t>(reader->ReadUe());
    return 0;
}

// The display aspect is 4:3 or 16:9, whichever the sample aspect makes the picture nearer;
// without a sample aspect the picture's own size. Taken in 64 bits: large ratio terms
// overflow 32.
void krvCSpsParser::DeriveAspect() {
    // Sample aspect ratios indexed by aspect_ratio_idc. Entry 0 stands for "unspecified" and is
    // not looked up, as the test below starts at 1.
    static constexpr int32_t kSar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                            {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                            {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
    krvFrameSize coded;
    krvCropRect crop;
    GetFrameSize(&coded, &crop);
    int32_t w = 0;
    int32_t h = 0;
    // The presence flags are tested as well as the pointer, because the VUI record survives from
    // an earlier parse. Codes from 17 to 254 leave w and h at 0 and end in the fallback below.
    if (vui_parameters_present_flag && vui != nullptr && vui->aspect_ratio_info_present_flag) {
        if (vui->aspect_ratio_idc >= 1 && vui->aspect_ratio_idc <= 16) {
            w = kSar[vui->aspect_ratio_idc][0];
            h = kSar[vui->aspect_ratio_idc][1];
        } else if (vui->aspect_ratio_idc == 255) {
            w = vui->sar_width;
            h = vui->sar_height;
        }
    }
    if (w != 0 && h != 0 && crop.height > 0) {
        sar_width = w;
        sar_height = h;
        // The aspect is computed in 1024ths, where 4:3 is 1365 and 16:9 is 1820. A 720x576 picture
        // gives 1280; with samples of 16:11 that becomes 1861, which is nearer 1820 and yields
        // 16:9, while 12:11 gives 1396 and yields 4:3. Multiplying before dividing keeps the
        // fraction.
        const int64_t d = int64_t{crop.width} * 1024 / crop.height * w / h;
        const bool four_three = std::llabs(d - 1365) < std::llabs(d - 1820);
        dar_width = four_three ? 4 : 16;
        dar_height = four_three ? 3 : 9;
        return;
    }
    // Without a usable sample aspect the samples count as square, and the display aspect is the
    // cropped size itself, not reduced to lowest terms.
    sar_width = sar_height = 1;
    dar_width = crop.width;
    dar_height = crop.height;
}

// ---- light size reader

std::unique_ptr<CSpsSizeParser> CSpsSizeParser::Create(krv_result* code) {
    auto parser = std::make_unique<CSpsSizeParser>();
    *code = parser->Init();
    // The caller gets either a fully initialised parser or null with the reason in code.
    if (*code != 0) return nullptr;
    return parser;
}

krv_result CSpsSizeParser::Init() {
    // Dropping the old objects first makes Init repeatable. The header parser must then come
    // before the SPS parser, which copies its header fields when it is created.
    Release();
    reader_ = std::make_unique<krvCDecBitstream>();
    krv_result code = 0;
    header_ = krvCNalHdrParser::Create(nullptr, &code);
    if (code == 0 && header_) sps_ = krvCSpsParser::Create(nullptr, *header_, &code);
    // A creator that returns null without an error code still counts as a failure and is reported
    // as no_object. Releasing everything avoids a half-built state.
    if (code != 0 || !header_ || !sps_) {
        Release();
        return code != 0 ? code : KRV_ERROR(err::no_object);
    }
    return 0;
}

// Afterwards ParseSize returns not_ready until Init has succeeded again.
krv_result CSpsSizeParser::Release() {
    sps_.reset();
    header_.reset();
    reader_.reset();
    return 0;
}

// Reads one SPS unit, starting at its header byte, and reports the cropped size rather than the
// coded one. The pointer handed out refers to a member: the next call overwrites the result, and
// it is gone with the parser. On failure out is left as it was, so callers must check the return
// value first.
krv_result CSpsSizeParser::ParseSize(const uint8_t* data, int32_t length, const Result** out) {
    result_ = {};
    if (!reader_ || !header_ || !sps_) return KRV_ERROR(err::not_ready);
    if (data == nullptr || out == nullptr) return KRV_ERROR(err::null_value);
    reader_->Init(data, length);
    // The header parser has to run first on the same reader, as it moves past the header and
    // leaves the reader where the SPS fields begin.
    if (const krv_result rc = header_->Process(reader_.get()); rc != 0) return rc;
    if (const krv_result rc = sps_->Process(reader_.get()); rc != 0) return rc;
    krvFrameSize coded;
    krvCropRect crop;
    sps_->GetFrameSize(&coded, &crop);
    result_ = {crop.width, crop.height, sps_->profile_idc};
    *out = &result_;
    return 0;
}

}  // namespace ns_avc
