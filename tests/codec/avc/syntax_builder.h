// Test units written bit by bit, independently of the codec's writer: a bit sink with the
// Exp-Golomb codes, and SPS, PPS and slice-header descriptions with defaults that a test
// changes field by field.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace avc_test {

// Bits are held one per element in writing order, so fields need no alignment until unit() packs
// them into bytes. The descriptions below fill one sink field by field and finish with a single
// unit() call.
class bit_sink {
public:
    // Writes the low n bits of value, highest first, and drops anything above them: u(3, 5)
    // appends 1, 0, 1. A width of 0 appends nothing, which ue() relies on for the value 0.
    void u(int n, uint64_t value) {
        for (int i = n - 1; i >= 0; --i)
            bit((value >> i) & 1);
    }
    // The code is value + 1 in binary, preceded by as many zeros as it has bits after its leading
    // one. For 4, code is 5 (101), width is 2 and the bits are 00101; for 0 the result is the
    // single bit 1.
    void ue(uint64_t value) {
        const uint64_t code = value + 1;
        int width = 0;
        while ((code >> width) > 1)
            ++width;
        u(width, 0);
        u(width + 1, code);
    }
    // Positive values take the odd codes and zero or negative ones the even codes: 1 becomes 1, -1
    // becomes 2, 2 becomes 3.
    void se(int64_t value) { ue(value > 0 ? 2 * static_cast<uint64_t>(value) - 1 : 2 * static_cast<uint64_t>(-value)); }
    size_t size() const { return bits_.size(); }
    // The header byte first, then the bits, the stop bit and alignment zeros.
    std::vector<uint8_t> unit(int ref_idc, int type) const {
        // A second sink takes the header so that bits_ stays as it was; the same payload can be
        // packed again under another header.
        bit_sink out;
        // The zero bit, two bits of ref_idc and five of type fill exactly one byte: unit(3, 7)
        // starts with 0x67. No start code is put in front.
        out.u(1, 0);
        out.u(2, ref_idc);
        out.u(5, type);
        for (bool b : bits_)
            out.bit(b);
        // Written even when the payload already ends on a byte boundary; the unit then gains a
        // final byte of 0x80.
        out.bit(true);
        while (out.bits_.size() % 8)
            out.bit(false);
        std::vector<uint8_t> bytes(out.bits_.size() / 8);
        // Bit i goes to byte i / 8 under the mask 0x80 >> (i % 8), so bit 10 sets 0x20 in byte 1.
        // The bytes start at zero, so only set bits need work.
        for (size_t i = 0; i < out.bits_.size(); ++i)
            if (out.bits_[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return bytes;
    }

private:
    void bit(bool b) { bits_.push_back(b); }
    std::vector<bool> bits_;
};

struct vui_desc {
    int aspect_ratio_idc = -1;  // -1: no aspect information
    int sar_width = 0;
    int sar_height = 0;
    int full_range = -1;         // -1: no video signal type
    // Has an effect only when full_range is not -1, because the colour description is nested
    // inside the video signal type.
    int matrix_coefficients = -1;  // -1: no colour description
    uint32_t num_units_in_tick = 0;  // 0 with time_scale 0: no timing
    uint32_t time_scale = 0;
    bool restriction = false;
};

// Values are written as given, without a range check. The chroma format, luma bit depth, lossless
// and scaling fields reach the unit only when profile_idc is 100, so with the default of 66
// changing them alone has no effect.
struct sps_desc {
    int profile_idc = 66;
    int constraint_flags = 0;  // five bits
    int constraint_tail = 0;
    int level_idc = 31;
    int id = 0;
    int chroma_format_idc = 1;
    int bit_depth_luma_minus8 = 0;
    int lossless = 0;
    std::optional<std::vector<std::vector<int>>> scaling;  // per list: deltas, empty = absent
    int log2_max_frame_num_minus4 = 4;
    int poc_type = 0;
    int log2_max_poc_lsb_minus4 = 4;
    int refs = 1;
    int gaps = 0;  // gaps_in_frame_num_value_allowed_flag
    int width_mbs = 80;  // 1280 × 720
    int height_mbs = 45;
    int frame_mbs_only = 1;
    // Offsets count crop units, which are two luma samples for 4:2:0 frames: 1080 lines take
    // height_mbs 68 (1088 lines) and a bottom offset of 4.
    int crop[4] = {-1, 0, 0, 0};  // left, right, top, bottom; left -1: no cropping
    std::optional<vui_desc> vui;

    std::vector<uint8_t> unit() const {
        bit_sink b;
        b.u(8, profile_idc);
        b.u(5, constraint_flags);
        b.u(3, constraint_tail);
        b.u(8, level_idc);
        b.ue(id);
        if (profile_idc == 100) {
            b.ue(chroma_format_idc);
            b.ue(bit_depth_luma_minus8);
            // The chroma bit depth stays at 8 whatever the luma depth is.
            b.ue(0);
            b.u(1, lossless);
            b.u(1, scaling ? 1 : 0);
            if (scaling) {
                for (int i = 0; i < 8; ++i) {
                    // Lists beyond the end of the outer vector count as empty and are coded as
                    // absent, so a test may give only the first few. The conditional yields a
                    // temporary, which the reference keeps alive for the iteration.
                    const auto& deltas = i < static_cast<int>(scaling->size()) ? (*scaling)[i] : std::vector<int>{};
                    b.u(1, deltas.empty() ? 0 : 1);
                    for (int d : deltas)
                        b.se(d);
                }
            }
        }
        b.ue(log2_max_frame_num_minus4);
        b.ue(poc_type);
        if (poc_type == 0) b.ue(log2_max_poc_lsb_minus4);
        // Type 1 gets a fixed set of zero offsets and an empty cycle; type 2 has no fields of its
        // own, so neither branch runs.
        if (poc_type == 1) {
            b.u(1, 0);
            b.se(0);
            b.se(0);
            b.ue(0);
        }
        b.ue(refs);
        b.u(1, gaps);
        b.ue(width_mbs - 1);
        b.ue(height_mbs - 1);
        b.u(1, frame_mbs_only);
        b.u(1, 1);
        // Only the left offset decides whether cropping is present; to crop another side alone,
        // left must be set to 0.
        b.u(1, crop[0] >= 0 ? 1 : 0);
        if (crop[0] >= 0)
            for (int c : crop)
                b.ue(c);
        b.u(1, vui ? 1 : 0);
        if (vui) write_vui(b, *vui);
        return b.unit(3, 7);
    }

    // Each presence flag must come straight before the fields it governs, since a parser finds
    // every later field by counting from here.
    static void write_vui(bit_sink& b, const vui_desc& v) {
        b.u(1, v.aspect_ratio_idc >= 0);
        if (v.aspect_ratio_idc >= 0) {
            b.u(8, v.aspect_ratio_idc);
            // 255 is the extended ratio, the one value that is followed by an explicit width and
            // height.
            if (v.aspect_ratio_idc == 255) {
                b.u(16, v.sar_width);
                b.u(16, v.sar_height);
            }
        }
        b.u(1, 0);  // overscan
        b.u(1, v.full_range >= 0);
        if (v.full_range >= 0) {
            b.u(3, 5);
            b.u(1, v.full_range);
            b.u(1, v.matrix_coefficients >= 0);
            if (v.matrix_coefficients >= 0) {
                b.u(8, 1);
                b.u(8, 1);
                b.u(8, v.matrix_coefficients);
            }
        }
        b.u(1, 0);  // chroma location
        // One nonzero value is enough, so a test can send timing in which the other value is zero.
        const bool timing = v.num_units_in_tick || v.time_scale;
        b.u(1, timing);
        if (timing) {
            b.u(32, v.num_units_in_tick);
            b.u(32, v.time_scale);
            b.u(1, 0);
        }
        b.u(1, 0);  // NAL HRD
        b.u(1, 0);  // VCL HRD
        b.u(1, 0);  // pic_struct_present_flag
        b.u(1, v.restriction);
        // The restriction values are fixed; the last two declare no reordered frames and a decoded
        // picture buffer of one frame.
        if (v.restriction) {
            b.u(1, 1);
            b.ue(2);
            b.ue(1);
            b.ue(16);
            b.ue(16);
            b.ue(0);
            b.ue(1);
        }
    }
};

struct pps_desc {
    int id = 0;
    int sps_id = 0;
    int cabac = 0;
    int slice_groups_minus1 = 0;
    int l0_default_minus1 = 0;
    int weighted_pred = 0;
    int qp_minus26 = 0;
    int chroma_qp_offset = 0;
    int deblocking_control = 1;
    int redundant_pic_cnt_present = 0;
    std::optional<int> transform_8x8;  // present: the High-profile fields follow
    // Ignored unless transform_8x8 has a value.
    std::optional<std::vector<std::vector<int>>> scaling;
    int second_chroma_qp_offset = 0;

    std::vector<uint8_t> unit() const {
        bit_sink b;
        b.ue(id);
        b.ue(sps_id);
        b.u(1, cabac);
        b.u(1, 0);
        b.ue(slice_groups_minus1);
        b.ue(l0_default_minus1);
        b.ue(0);
        b.u(1, weighted_pred);
        b.u(2, 0);
        b.se(qp_minus26);
        b.se(0);
        b.se(chroma_qp_offset);
        b.u(1, deblocking_control);
        b.u(1, 0);
        b.u(1, redundant_pic_cnt_present);
        // The tail is written whole or left out whole: with transform_8x8 holding 0, the scaling
        // flag and the second chroma offset still follow.
        if (transform_8x8) {
            b.u(1, *transform_8x8);
            b.u(1, scaling ? 1 : 0);
            if (scaling) {
                // There are six 4x4 lists, and two 8x8 lists more when the transform flag is 1, so
                // the loop writes 6 or 8 presence flags.
                for (int i = 0; i < 6 + 2 * *transform_8x8; ++i) {
                    const auto& deltas = i < static_cast<int>(scaling->size()) ? (*scaling)[i] : std::vector<int>{};
                    b.u(1, deltas.empty() ? 0 : 1);
                    for (int d : deltas)
                        b.se(d);
                }
            }
            b.se(second_chroma_qp_offset);
        }
        return b.unit(3, 8);
    }
};

// A slice header for the SPS and PPS defaults above (frame_num 8 bits, poc lsb 8 bits, no
// weights, CAVLC, deblocking control present).
struct slice_desc {
    int nal_ref_idc = 3;
    int nal_unit_type = 5;
    int first_mb = 0;
    int slice_type = 7;
    int pps_id = 0;
    int frame_num = 0;
    int idr_pic_id = 0;
    int override_refs = -1;                 // P slices: -1 no override, else num_ref_idx_l0_active_minus1
    std::vector<std::pair<int, int>> modification;  // (idc, value); empty: no modification
    std::vector<std::vector<int>> mmco;     // operation and operands; empty: sliding window
    std::function<void(bit_sink&)> weights;  // P slices of a weighted PPS: pred_weight_table
    int qp_delta = 0;
    int deblocking_idc = 0;
    int alpha = 0;
    int beta = 0;
    // Has to equal log2_max_frame_num_minus4 + 4 of the SPS in use (4 + 4 = 8 by default), or all
    // later fields are read from the wrong bit. poc_bits is tied to log2_max_poc_lsb_minus4 in the
    // same way.
    int frame_num_bits = 8;
    int poc_bits = 8;
    // Slice data after the header (the header's bits counted from the unit's first byte).
    std::function<void(bit_sink&)> data;

    std::vector<uint8_t> unit() const {
        bit_sink b;
        b.ue(first_mb);
        b.ue(slice_type);
        b.ue(pps_id);
        b.u(frame_num_bits, frame_num);
        if (nal_unit_type == 5) b.ue(idr_pic_id);
        b.u(poc_bits, 0);
        if (slice_type % 5 == 0) {
            b.u(1, override_refs >= 0);
            if (override_refs >= 0) b.ue(override_refs);
            b.u(1, modification.empty() ? 0 : 1);
            for (const auto& [idc, value] : modification) {
                b.ue(idc);
                // 3 ends the list and has no operand. The loop adds no terminator, so the test's
                // list must end with an entry of idc 3.
                if (idc != 3) b.ue(value);
            }
            if (weights) weights(b);
        }
        // Reference marking exists only in units with a nonzero nal_ref_idc; an IDR unit has two
        // flags in place of the commands.
        if (nal_ref_idc != 0) {
            if (nal_unit_type == 5) {
                b.u(1, 0);
                b.u(1, 0);
            } else {
                b.u(1, mmco.empty() ? 0 : 1);
                // Operations and operands are written back to back as given, so the closing
                // operation 0 has to be the test's last command.
                for (const auto& command : mmco)
                    for (size_t i = 0; i < command.size(); ++i)
                        b.ue(command[i]);
            }
        }
        b.se(qp_delta);
        b.ue(deblocking_idc);
        // With 1 the filter is off and no offsets are coded.
        if (deblocking_idc != 1) {
            b.se(alpha);
            b.se(beta);
        }
        // The callback continues in the header's sink at whatever bit the header ended. size()
        // does not yet include the unit's header byte, but as that is a whole byte, the alignment
        // seen here is already the final one.
        if (data) data(b);
        return b.unit(nal_ref_idc, nal_unit_type);
    }
};

}  // namespace avc_test
