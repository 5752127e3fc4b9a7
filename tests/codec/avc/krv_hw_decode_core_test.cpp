// The hardware decode core over a fake accelerator that decodes with libavcodec: the
// corpus comes out frame for frame as `ffmpeg -f framemd5` gives it, in the short and the
// long slice format; and the core's own rules: parameter sets alone never reach the device,
// two failures end it, a hung worker or a throwing driver gives it up, a new size remakes the
// decoder, the output is copied back or stays on the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/fake_accelerator.h"
#include "codec/avc/krv_hw_decode_core.h"
#include "codec/avc/krv_lite_parse.h"
#include "os/hwcodec_va.h"
#include "codec/avc/syntax_builder.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

namespace krv_hw_decode_core_test {

using miravon::test::fake_accelerator;
using miravon::test::unit_list;
using ns_avc::krv_result;
using ns_util::krv_error_number;

// The SPS and PPS units of an Annex B stream, start codes kept.
std::vector<uint8_t> parameter_sets(const std::string& stream) {
    std::vector<uint8_t> out;
    for (size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;) {
        const size_t next = stream.find(std::string("\0\0\1", 3), at + 3);
        const int type = static_cast<uint8_t>(stream[at + 3]) & 0x1F;
        size_t end = next == std::string::npos ? stream.size() : next;
        while (end > at + 3 && stream[end - 1] == 0)
            --end;
        if (type == 7 || type == 8) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), stream.begin() + static_cast<ptrdiff_t>(at + 3), stream.begin() + static_cast<ptrdiff_t>(end));
        }
        at = next;
    }
    return out;
}

// A core over a fake accelerator, driven as the decoder wrapper drives a lent core: the
// lite parser's request, a new sequence for each SPS, then the access unit's NAL units.
class hw_driver {
public:
    // `slice_format`: the one the device offers. The worker's bound is the product's 500 ms
    // only where a test means to hit it: a loaded machine must not turn a slow picture into a
    // time-out elsewhere.
    explicit hw_driver(std::vector<uint8_t> sets, int slice_format = os::hwcodec::kSliceFormatShort,
                       int wait_ms = 600000)
        : core(0,
               [this, sets, slice_format](int role) {
                   std::unique_ptr<fake_accelerator> d;
                   if (role == 0x20 && refuse_role_32) return d;
                   d = std::make_unique<fake_accelerator>(sets, 1 << slice_format);
                   device = d.get();
                   if (on_device) on_device(*d);
                   return d;
               },
               wait_ms) {
        lite_.Init();
        params.rbspMode = 1;
        params.tuning = 1;
    }
    krv_result Open(int role = 0x20) {
        if (const krv_result rc = core.Open(); rc != 0) return rc;
        return core.Setup(role, &api);
    }

    // One access unit of RBSP units; *picture receives the output (null when none).
    krv_result Decode(const unit_list& units, ns_util::krvPicture** picture = nullptr) {
        kept_.push_back(units);
        std::vector<ns_avc::krvNalSlot> slots;
        for (const auto& u : kept_.back()) {
            headers_.push_back(std::make_unique<ns_avc::krvCNalHdrParser>());
            readers_.push_back(std::make_unique<ns_avc::krvCDecBitstream>());
            readers_.back()->Init(u.data(), static_cast<int32_t>(u.size()));
            slots.push_back({headers_.back().get(), readers_.back().get()});
        }
        ns_avc::krvHwDecRequest request = {};
        if (krv_result rc = lite_.Parse(slots.data(), static_cast<int>(slots.size()), &request); rc != 0) return rc;
        if (request.newSequence) {
            if (krv_result rc = core.SetSequence(&request); rc != 0) return rc;
        }
        core.UpdatePictureExt(&request);
        core.SetDecodeControl(&params);
        core.SetCopyBack(copy_back);
        ns_util::krvPicture* out = nullptr;
        const krv_result rc = core.Decode(nullptr, slots.data(), static_cast<int>(slots.size()), &out, &status);
        if (picture) *picture = out;
        if (rc == 0 && out != nullptr && out->format == ns_util::VIDEOFMT_NV12) md5s.push_back(displayed_md5(*out));
        if (rc == 0) core.EndPicture();
        return rc;
    }

    // The displayed region of an NV12 picture as I420, hashed as ffmpeg's raw frames are.
    static std::string displayed_md5(const ns_util::krvPicture& p) {
        std::vector<uint8_t> bytes;
        for (int r = 0; r < p.region_height; ++r) {
            const uint8_t* row = p.plane[0] + static_cast<ptrdiff_t>(p.region_y + r) * p.stride[0] + p.region_x;
            bytes.insert(bytes.end(), row, row + p.region_width);
        }
        for (int c = 0; c < 2; ++c)
            for (int r = 0; r < (p.region_height + 1) / 2; ++r)
                for (int x = 0; x < (p.region_width + 1) / 2; ++x)
                    bytes.push_back(p.plane[1][static_cast<ptrdiff_t>(p.region_y / 2 + r) * p.stride[1] +
                                               2 * (p.region_x / 2 + x) + c]);
        return miravon::test::md5_hex(bytes);
    }

    bool refuse_role_32 = false;
    std::function<void(fake_accelerator&)> on_device;  // scripts a device as it opens
    int api = 0;
    ns_avc::krvCVaHwDecodeCore core;
    fake_accelerator* device = nullptr;
    ns_avc::krvDecodeParams params = {};
    int copy_back = 1;
    int status = 0;
    std::vector<std::string> md5s;

private:
    ns_avc::krvCLiteParse lite_;
    std::vector<unit_list> kept_;
    std::vector<std::unique_ptr<ns_avc::krvCNalHdrParser>> headers_;
    std::vector<std::unique_ptr<ns_avc::krvCDecBitstream>> readers_;
};

std::string parameter_sets_of(const std::string& path) {
    const std::vector<uint8_t> sets = parameter_sets(miravon::test::read_file(path));
    return std::string(sets.begin(), sets.end());
}

// A corpus stream as access units of RBSP units, and its parameter sets.
struct corpus_stream {
    std::vector<unit_list> units;
    std::vector<uint8_t> sets;
    std::string path;
};
corpus_stream load(const std::string& path) {
    corpus_stream s;
    s.path = path;
    const std::string bytes = miravon::test::read_file(path);
    s.sets = parameter_sets(bytes);
    for (const auto& au : miravon::test::access_units(bytes))
        s.units.push_back(miravon::test::nal_units(au));
    return s;
}

// ---- ffmpeg's trace of the headers, turned into the records the device must receive

// One traced syntax structure: its elements by name (the last value of a repeated name), the
// deltas of each scaling list it codes, and the bit where its traced part ends.
struct traced {
    std::string kind;
    std::map<std::string, int> v;
    std::map<int, std::vector<int>> deltas;
    int end = 0;
    int get(const std::string& name, int otherwise = 0) const {
        const auto at = v.find(name);
        return at == v.end() ? otherwise : at->second;
    }
};

// The parameter sets and slice headers of `ffmpeg -bsf:v trace_headers`, in stream order.
std::vector<traced> trace_headers(const std::string& path) {
    std::string text;
    // The trace goes to ffmpeg's log, which the subshell sends to the pipe.
    if (!miravon::test::run_command("(ffmpeg -hide_banner -nostdin -i '" + path +
                                        "' -c:v copy -bsf:v trace_headers -f null - 2>&1)",
                                    &text))
        return {};
    static const std::regex element(R"(\] (\d+)\s+(\S+)\s+([01]+) = (-?\d+)$)");
    static const std::regex title(R"(\] ([A-Z][A-Za-z ]+)$)");
    static const std::regex list_flag(R"(scaling_list_present_flag\[(\d+)\])");
    std::vector<traced> out;
    int list = -1;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, element) && !out.empty()) {
            const std::string name = m[2];
            const int value = std::stoi(m[4]);
            out.back().v[name] = value;
            out.back().end = std::stoi(m[1]) + static_cast<int>(m[3].length());
            std::smatch f;
            if (std::regex_search(name, f, list_flag)) list = std::stoi(f[1]);
            if (name.rfind("delta_scale", 0) == 0) out.back().deltas[list].push_back(value);
        } else if (std::regex_search(line, m, title)) {
            out.push_back({m[1], {}, {}, 0});
            list = -1;
        }
    }
    std::erase_if(out, [](const traced& t) {
        return t.kind != "Sequence Parameter Set" && t.kind != "Picture Parameter Set" && t.kind != "Slice Header";
    });
    return out;
}

// Scaling lists in zigzag order, the order a stream codes them.
using scaling = std::array<std::vector<int>, 8>;

const scaling& default_lists() {
    static const scaling d = [] {
        const std::vector<int> intra4 = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
        const std::vector<int> inter4 = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
        const std::vector<int> intra8 = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                         23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                         27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                         31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
        const std::vector<int> inter8 = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                         21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                         24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                         27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};
        return scaling{intra4, intra4, intra4, inter4, inter4, inter4, intra8, inter8};
    }();
    return d;
}

// The lists a parameter set codes ("seq" or "pic" flags): a list it leaves out takes the
// previous one of its kind, or for lists 0, 3, 6 and 7 the fall-back (the defaults, or the
// SPS's lists for a PPS of a sequence with matrices); a list whose first delta lands on 0
// is the default one.
scaling coded_lists(const traced& t, const std::string& prefix, const scaling& fallback) {
    scaling out;
    for (size_t i = 0; i < 8; ++i) {
        if (!t.get(prefix + "_scaling_list_present_flag[" + std::to_string(i) + "]")) {
            out[i] = (i == 0 || i == 3 || i >= 6) ? fallback[i] : out[i - 1];
            continue;
        }
        const std::vector<int>& deltas = t.deltas.at(static_cast<int>(i));
        const size_t size = i < 6 ? 16 : 64;
        std::vector<int> list(size);
        int last = 8, next = 8;
        bool use_default = false;
        for (size_t j = 0, d = 0; j < size; ++j) {
            if (next != 0) {
                next = (last + deltas.at(d++) + 256) % 256;
                use_default = j == 0 && next == 0;
            }
            list[j] = next == 0 ? last : next;
            last = list[j];
        }
        out[i] = use_default ? default_lists()[i] : list;
    }
    return out;
}

// What the device must receive for one picture, from the trace alone.
struct expected_picture {
    std::vector<std::pair<std::string, int>> params;  // picture-parameter fields
    std::vector<uint8_t> matrices;                    // 224 bytes
    bool compare_8x8 = false;
    std::vector<traced> slices;
    traced sps, pps;
};

std::vector<expected_picture> expected_pictures(const std::vector<traced>& trace) {
    std::vector<expected_picture> out;
    traced sps, pps;
    for (const traced& t : trace) {
        if (t.kind == "Sequence Parameter Set") sps = t;
        if (t.kind == "Picture Parameter Set") pps = t;
        if (t.kind != "Slice Header") continue;
        if (t.get("first_mb_in_slice") != 0) {
            out.back().slices.push_back(t);
            continue;
        }
        expected_picture e;
        e.sps = sps;
        e.pps = pps;
        e.slices.push_back(t);
        const int type = t.get("slice_type") % 5;
        const bool override = t.get("num_ref_idx_active_override_flag") != 0;
        const int chroma_offset = pps.get("chroma_qp_index_offset");
        const int bits = (sps.get("chroma_format_idc", 1) & 3) << 4 | (t.get("nal_ref_idc") != 0) << 6 |
                         pps.get("constrained_intra_pred_flag") << 7 | pps.get("weighted_pred_flag") << 8 |
                         pps.get("weighted_bipred_idc") << 9 | 1 << 11 | sps.get("frame_mbs_only_flag") << 12 |
                         pps.get("transform_8x8_mode_flag") << 13 | (sps.get("level_idc") > 30) << 14 |
                         (type == 2) << 15;
        e.params = {
            {"wFrameWidthInMbsMinus1", sps.get("pic_width_in_mbs_minus1")},
            {"wFrameHeightInMbsMinus1", sps.get("pic_height_in_map_units_minus1")},
            {"num_ref_frames", sps.get("max_num_ref_frames")},
            {"wBitFields", bits},
            {"bit_depth_luma_minus8", sps.get("bit_depth_luma_minus8")},
            {"pic_init_qs_minus26", pps.get("pic_init_qs_minus26")},
            {"chroma_qp_index_offset", chroma_offset},
            // Without the field the second offset is the first.
            {"second_chroma_qp_index_offset", pps.get("second_chroma_qp_index_offset", chroma_offset)},
            {"pic_init_qp_minus26", pps.get("pic_init_qp_minus26")},
            {"num_ref_idx_l0_active_minus1",
             override ? t.get("num_ref_idx_l0_active_minus1") : pps.get("num_ref_idx_l0_default_active_minus1")},
            {"frame_num", t.get("frame_num")},
            {"log2_max_frame_num_minus4", sps.get("log2_max_frame_num_minus4")},
            {"pic_order_cnt_type", sps.get("pic_order_cnt_type")},
            {"log2_max_pic_order_cnt_lsb_minus4",
             sps.get("pic_order_cnt_type") == 0 ? sps.get("log2_max_pic_order_cnt_lsb_minus4") : 0},
            {"direct_8x8_inference_flag", sps.get("direct_8x8_inference_flag")},
            {"entropy_coding_mode_flag", pps.get("entropy_coding_mode_flag")},
            {"pic_order_present_flag", pps.get("bottom_field_pic_order_in_frame_present_flag")},
            {"deblocking_filter_control_present_flag", pps.get("deblocking_filter_control_present_flag")},
            {"redundant_pic_cnt_present_flag", pps.get("redundant_pic_cnt_present_flag")},
        };
        // The matrices: flat without any, else the PPS's lists (falling back on the SPS's).
        const bool seq = sps.get("seq_scaling_matrix_present_flag") != 0;
        const bool pic = pps.get("pic_scaling_matrix_present_flag") != 0;
        e.matrices.assign(224, 16);
        if (seq || pic) {
            const scaling seq_lists = seq ? coded_lists(sps, "seq", default_lists()) : default_lists();
            const scaling lists = pic ? coded_lists(pps, "pic", seq ? seq_lists : default_lists()) : seq_lists;
            for (size_t l = 0; l < 6; ++l)
                for (size_t k = 0; k < 16; ++k)
                    e.matrices[l * 16 + k] = static_cast<uint8_t>(lists[l][k]);
            for (size_t l = 0; l < 2; ++l)
                for (size_t k = 0; k < 64; ++k)
                    e.matrices[96 + l * 64 + k] = static_cast<uint8_t>(lists[6 + l][k]);
            e.compare_8x8 = pps.get("transform_8x8_mode_flag") != 0;
        }
        out.push_back(std::move(e));
    }
    return out;
}

int field(const ns_avc::krvDxvaPicParamsH264& pp, const std::string& name) {
    static const std::map<std::string, std::function<int(const ns_avc::krvDxvaPicParamsH264&)>> kFields = {
        {"wFrameWidthInMbsMinus1", [](const auto& p) { return int{p.wFrameWidthInMbsMinus1}; }},
        {"wFrameHeightInMbsMinus1", [](const auto& p) { return int{p.wFrameHeightInMbsMinus1}; }},
        {"num_ref_frames", [](const auto& p) { return int{p.num_ref_frames}; }},
        {"wBitFields", [](const auto& p) { return int{p.wBitFields}; }},
        {"bit_depth_luma_minus8", [](const auto& p) { return int{p.bit_depth_luma_minus8}; }},
        {"pic_init_qs_minus26", [](const auto& p) { return int{p.pic_init_qs_minus26}; }},
        {"chroma_qp_index_offset", [](const auto& p) { return int{p.chroma_qp_index_offset}; }},
        {"second_chroma_qp_index_offset", [](const auto& p) { return int{p.second_chroma_qp_index_offset}; }},
        {"pic_init_qp_minus26", [](const auto& p) { return int{p.pic_init_qp_minus26}; }},
        {"num_ref_idx_l0_active_minus1", [](const auto& p) { return int{p.num_ref_idx_l0_active_minus1}; }},
        {"frame_num", [](const auto& p) { return int{p.frame_num}; }},
        {"log2_max_frame_num_minus4", [](const auto& p) { return int{p.log2_max_frame_num_minus4}; }},
        {"pic_order_cnt_type", [](const auto& p) { return int{p.pic_order_cnt_type}; }},
        {"log2_max_pic_order_cnt_lsb_minus4", [](const auto& p) { return int{p.log2_max_pic_order_cnt_lsb_minus4}; }},
        {"direct_8x8_inference_flag", [](const auto& p) { return int{p.direct_8x8_inference_flag}; }},
        {"entropy_coding_mode_flag", [](const auto& p) { return int{p.entropy_coding_mode_flag}; }},
        {"pic_order_present_flag", [](const auto& p) { return int{p.pic_order_present_flag}; }},
        {"deblocking_filter_control_present_flag",
         [](const auto& p) { return int{p.deblocking_filter_control_present_flag}; }},
        {"redundant_pic_cnt_present_flag", [](const auto& p) { return int{p.redundant_pic_cnt_present_flag}; }},
    };
    return kFields.at(name)(pp);
}

// Checks one long slice-control entry against its traced header.
void expect_slice(const ns_avc::krvDxvaSliceLong& l, const traced& t, const traced& pps, const std::string& where) {
    SCOPED_TRACE(where);
    const int type = t.get("slice_type") % 5;
    const bool cabac = pps.get("entropy_coding_mode_flag") != 0;
    const int header_bits = t.end - 8;  // after the one-byte NAL header
    EXPECT_EQ(l.first_mb_in_slice, t.get("first_mb_in_slice"));
    EXPECT_EQ(l.BitOffsetToSliceData, cabac ? (header_bits + 7) / 8 * 8 : header_bits);
    EXPECT_EQ(l.slice_type, type);
    EXPECT_EQ(l.slice_qp_delta, t.get("slice_qp_delta"));
    const int idc = t.get("disable_deblocking_filter_idc");
    EXPECT_EQ(l.disable_deblocking_filter_idc, idc);
    if (idc != 1) {
        EXPECT_EQ(l.slice_alpha_c0_offset_div2, t.get("slice_alpha_c0_offset_div2"));
        EXPECT_EQ(l.slice_beta_offset_div2, t.get("slice_beta_offset_div2"));
    }
    if (type != 0) return;
    if (cabac) {
        EXPECT_EQ(l.cabac_init_idc, t.get("cabac_init_idc"));
    }
    const int active = t.get("num_ref_idx_active_override_flag") ? t.get("num_ref_idx_l0_active_minus1")
                                                                   : pps.get("num_ref_idx_l0_default_active_minus1");
    EXPECT_EQ(l.num_ref_idx_l0_active_minus1, active);
    if (!pps.get("weighted_pred_flag")) return;
    const int luma_denom = t.get("luma_log2_weight_denom"), chroma_denom = t.get("chroma_log2_weight_denom");
    EXPECT_EQ(l.luma_log2_weight_denom, luma_denom);
    EXPECT_EQ(l.chroma_log2_weight_denom, chroma_denom);
    // The trace keeps the last value of a repeated name: entries are checked where their
    // flags are the only ones of their kind the slice sets, or are clear.
    for (int i = 0; i <= active; ++i) {
        const std::string n = "[" + std::to_string(i) + "]";
        const bool luma = t.get("luma_weight_l0_flag" + n) != 0, chroma = t.get("chroma_weight_l0_flag" + n) != 0;
        EXPECT_EQ(l.Weights[0][i][0][0], luma ? t.get("luma_weight_l0" + n) : 1 << luma_denom) << i;
        EXPECT_EQ(l.Weights[0][i][0][1], luma ? t.get("luma_offset_l0" + n) : 0) << i;
        for (int c = 0; c < 2; ++c) {
            const std::string nc = n + "[" + std::to_string(c) + "]";
            EXPECT_EQ(l.Weights[0][i][1 + c][0], chroma ? t.get("chroma_weight_l0" + nc) : 1 << chroma_denom) << i;
            EXPECT_EQ(l.Weights[0][i][1 + c][1], chroma ? t.get("chroma_offset_l0" + nc) : 0) << i;
        }
    }
}

// The same picture as VA-API's buffers, translated from the records, against the trace: the
// surfaces by id, the slice data from each NAL header byte with the bit offset counting it,
// the lists in raster order.
void expect_va(const fake_accelerator& f, size_t p, const expected_picture& e, const std::string& where) {
    SCOPED_TRACE(where + " as VA-API buffers");
    static const uint8_t kRaster4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
    static const uint8_t kRaster8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    VASurfaceID ids[20];
    for (uint32_t i = 0; i < 20; ++i)
        ids[i] = 0x1000 + i;
    const ns_avc::krvDxvaPicParamsH264& pp = f.submitted[p];
    const std::vector<uint8_t>& bits = f.bitstreams[p];
    os::hwcodec::va_picture va;
    ASSERT_TRUE(os::hwcodec::translate_to_va(pp, f.matrices[p], f.slice_controls[p].data(),
                                             static_cast<int>(e.slices.size()), os::hwcodec::kSliceFormatLong,
                                             static_cast<uint32_t>(bits.size()), ids, 20, &va));
    const traced& first = e.slices[0];
    EXPECT_EQ(va.picture.CurrPic.picture_id, 0x1000u + pp.CurrPic.bPicEntry);
    EXPECT_EQ(va.picture.frame_num, first.get("frame_num"));
    int references = 0;
    for (const VAPictureH264& r : va.picture.ReferenceFrames)
        if (!(r.flags & VA_PICTURE_H264_INVALID)) {
            ++references;
            EXPECT_GE(r.picture_id, 0x1000u);
            EXPECT_LT(r.picture_id, 0x1014u);
        }
    EXPECT_EQ(references, __builtin_popcount(pp.UsedForReferenceFlags) / 2);
    const auto& sf = va.picture.seq_fields.bits;
    const auto& pf = va.picture.pic_fields.bits;
    EXPECT_EQ(sf.frame_mbs_only_flag, static_cast<uint32_t>(e.sps.get("frame_mbs_only_flag")));
    EXPECT_EQ(sf.log2_max_frame_num_minus4, static_cast<uint32_t>(e.sps.get("log2_max_frame_num_minus4")));
    EXPECT_EQ(sf.pic_order_cnt_type, static_cast<uint32_t>(e.sps.get("pic_order_cnt_type")));
    EXPECT_EQ(sf.direct_8x8_inference_flag, static_cast<uint32_t>(e.sps.get("direct_8x8_inference_flag")));
    EXPECT_EQ(pf.entropy_coding_mode_flag, static_cast<uint32_t>(e.pps.get("entropy_coding_mode_flag")));
    EXPECT_EQ(pf.weighted_pred_flag, static_cast<uint32_t>(e.pps.get("weighted_pred_flag")));
    EXPECT_EQ(pf.transform_8x8_mode_flag, static_cast<uint32_t>(e.pps.get("transform_8x8_mode_flag")));
    EXPECT_EQ(pf.reference_pic_flag, static_cast<uint32_t>(first.get("nal_ref_idc") != 0));
    EXPECT_EQ(va.picture.pic_init_qp_minus26, e.pps.get("pic_init_qp_minus26"));
    for (size_t l = 0; l < 6; ++l)
        for (size_t k = 0; k < 16; ++k)
            ASSERT_EQ(va.matrices.ScalingList4x4[l][kRaster4[k]], e.matrices[l * 16 + k]) << "4x4 list " << l;
    for (size_t l = 0; e.compare_8x8 && l < 2; ++l)
        for (size_t k = 0; k < 64; ++k)
            ASSERT_EQ(va.matrices.ScalingList8x8[l][kRaster8[k]], e.matrices[96 + l * 64 + k]) << "8x8 list " << l;
    const bool cabac = e.pps.get("entropy_coding_mode_flag") != 0;
    for (size_t i = 0; i < e.slices.size(); ++i) {
        const traced& t = e.slices[i];
        const VASliceParameterBufferH264& v = va.slices[i];
        SCOPED_TRACE("slice " + std::to_string(i));
        ASSERT_GE(v.slice_data_offset, 3u);
        ASSERT_LE(v.slice_data_offset + v.slice_data_size, bits.size());
        EXPECT_EQ(bits[v.slice_data_offset - 1], 1);  // the start code ends right before
        EXPECT_EQ(bits[v.slice_data_offset], t.get("nal_ref_idc") << 5 | t.get("nal_unit_type"));
        EXPECT_EQ(v.slice_data_bit_offset, cabac ? (t.end + 7) / 8 * 8 : t.end);
        EXPECT_EQ(v.first_mb_in_slice, t.get("first_mb_in_slice"));
        if (t.get("slice_type") % 5 != 0) continue;
        const int active = v.num_ref_idx_l0_active_minus1;
        for (int k = 0; k <= active; ++k)
            EXPECT_FALSE(v.RefPicList0[k].flags & VA_PICTURE_H264_INVALID) << k;
        EXPECT_TRUE(v.RefPicList0[active + 1].flags & VA_PICTURE_H264_INVALID);
        if (!e.pps.get("weighted_pred_flag")) continue;
        for (int k = 0; k <= active; ++k) {
            const std::string n = "[" + std::to_string(k) + "]";
            const bool luma = t.get("luma_weight_l0_flag" + n) != 0;
            EXPECT_EQ(v.luma_weight_l0[k], luma ? t.get("luma_weight_l0" + n) : 1 << t.get("luma_log2_weight_denom"));
            EXPECT_EQ(v.luma_offset_l0[k], luma ? t.get("luma_offset_l0" + n) : 0);
        }
    }
}

TEST(hw_decode_core, corpus_frames_equal_ffmpeg_through_the_fake_accelerator) {
    for (const char* name : {"baseline", "slices4", "ref16", "cqm_file", "weightp2_ref4"}) {
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, name);
        const corpus_stream s = load(path);
        const std::vector<std::string> expected = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
        ASSERT_FALSE(expected.empty()) << name;
        for (const int format : {os::hwcodec::kSliceFormatShort, os::hwcodec::kSliceFormatLong}) {
            SCOPED_TRACE(std::string(name) + (format == os::hwcodec::kSliceFormatLong ? " long" : " short"));
            hw_driver d(s.sets, format);
            ASSERT_EQ(d.Open(), 0u);
            for (size_t i = 0; i < s.units.size(); ++i)
                ASSERT_EQ(d.Decode(s.units[i]), 0u) << "access unit " << i;
            EXPECT_EQ(d.md5s, expected);
            EXPECT_TRUE(d.device->problems.empty()) << d.device->problems.front();
            if (std::string(name) == "slices4") {
                EXPECT_EQ(d.device->slices_per_picture, std::vector<int>(expected.size(), 4));
            }
            if (std::string(name) == "ref16") {
                int most = 0;  // the stream keeps up to 16 references; all of them are named
                for (const auto& pp : d.device->submitted)
                    most = std::max(most, __builtin_popcount(pp.UsedForReferenceFlags) / 2);
                EXPECT_EQ(most, 16);
            }
            EXPECT_EQ(d.core.Failures(), 0);
        }
    }
}

TEST(hw_decode_core, buffers_carry_what_the_header_trace_implies) {
    for (const char* name : {"main", "high", "cqm_jvt", "cqm_file", "weightp_fade", "weightp2_ref4", "slices4",
                             "cavlc_partitions", "deblock_m3", "baseline"}) {
        SCOPED_TRACE(name);
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, name);
        const std::vector<expected_picture> expected = expected_pictures(trace_headers(path));
        ASSERT_FALSE(expected.empty()) << "ffmpeg traced no slices";
        const corpus_stream s = load(path);
        hw_driver d(s.sets, os::hwcodec::kSliceFormatLong);
        ASSERT_EQ(d.Open(), 0u);
        d.device->decode_pictures = false;
        for (const auto& unit : s.units)
            ASSERT_EQ(d.Decode(unit), 0u);
        ASSERT_EQ(d.device->submitted.size(), expected.size());
        for (size_t p = 0; p < expected.size(); ++p) {
            const expected_picture& e = expected[p];
            const std::string where = "picture " + std::to_string(p);
            for (const auto& [field_name, value] : e.params)
                EXPECT_EQ(field(d.device->submitted[p], field_name), value) << where << " " << field_name;
            const auto* m = reinterpret_cast<const uint8_t*>(&d.device->matrices[p]);
            EXPECT_TRUE(std::equal(m, m + 96, e.matrices.begin())) << where << ": 4x4 lists";
            if (e.compare_8x8) {
                EXPECT_TRUE(std::equal(m + 96, m + 224, e.matrices.begin() + 96)) << where << ": 8x8 lists";
            }
            const std::vector<uint8_t>& control = d.device->slice_controls[p];
            ASSERT_EQ(control.size(), e.slices.size() * sizeof(ns_avc::krvDxvaSliceLong)) << where;
            for (size_t i = 0; i < e.slices.size(); ++i) {
                ns_avc::krvDxvaSliceLong l;
                std::memcpy(&l, control.data() + i * sizeof l, sizeof l);
                expect_slice(l, e.slices[i], e.pps, where + " slice " + std::to_string(i));
            }
            expect_va(*d.device, p, e, where);
        }
    }
}

TEST(hw_decode_core, picture_numbers_restart_at_each_idr) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "baseline");  // an IDR every 6 pictures
    const corpus_stream s = load(path);
    hw_driver d(s.sets);
    ASSERT_EQ(d.Open(), 0u);
    for (size_t i = 0; i < 8; ++i)
        ASSERT_EQ(d.Decode(s.units[i]), 0u);
    const auto& pp = d.device->submitted;
    EXPECT_EQ(pp[0].CurrFieldOrderCnt[0], 0);
    EXPECT_EQ(pp[0].RefFrameList[0].bPicEntry, 0xFF);
    EXPECT_EQ(pp[1].CurrFieldOrderCnt[0], 1);
    EXPECT_EQ(pp[1].RefFrameList[0].bPicEntry, pp[0].CurrPic.bPicEntry);
    EXPECT_EQ(pp[1].FieldOrderCntList[0][0], 0);
    EXPECT_EQ(pp[6].CurrFieldOrderCnt[0], 0);  // the second IDR
    EXPECT_EQ(pp[6].CurrPic.bPicEntry, 0);
    EXPECT_EQ(pp[7].CurrFieldOrderCnt[0], 1);
    for (size_t i = 1; i < pp.size(); ++i)
        EXPECT_EQ(pp[i].StatusReportFeedbackNumber, pp[i - 1].StatusReportFeedbackNumber + 1);
}

TEST(hw_decode_core, open_makes_parse_only_cores_and_two_workers) {
    hw_driver d({});
    int32_t last[2] = {7, 7};
    d.core.Control(ns_avc::krv_core_control::kLastNal, nullptr, last);
    EXPECT_EQ(last[0], -1);  // before any picture
    EXPECT_EQ(last[1], 0);
    ASSERT_EQ(d.Open(), 0u);
    ASSERT_NE(d.core.Parasite(), nullptr);
    ASSERT_NE(d.core.SoftwareCore(), nullptr);
    EXPECT_EQ(d.core.Parasite()->Mode(), ns_avc::kCoreModeParseOnly);
    EXPECT_EQ(d.core.SoftwareCore()->Mode(), ns_avc::kCoreModeParseOnly);
    EXPECT_EQ(d.core.WorkerThreads(), 2);
    EXPECT_EQ(d.core.IsAvailable(), 1);
    EXPECT_EQ(d.core.GetSizeMask(), 255u);
    EXPECT_EQ(*d.core.GetAuxValuePtr(), 255);
    uint32_t low = 0;
    int32_t high = 0;
    d.core.AdapterLuid(&low, &high);
    EXPECT_EQ(low, 0x1234u);
    EXPECT_EQ(high, 7);

    ns_avc::krvHwDecRequest r = {};
    r.width = 1920;
    r.height = 1080;
    r.cropWidth = 1920;
    r.cropHeight = 1080;
    ASSERT_EQ(d.core.SetSequence(&r), 0u);
    EXPECT_EQ(d.core.CopyBufferSize(), 30u * 17 * 12288);
    EXPECT_EQ(d.core.DecoderWidth(), 1920);
    EXPECT_EQ(d.core.Open(), 0u);  // a reused core starts clean
    EXPECT_NE(d.core.Parasite(), nullptr);
}

TEST(hw_decode_core, a_new_size_remakes_the_decoder_and_a_failed_one_counts) {
    hw_driver d({});
    ASSERT_EQ(d.Open(), 0u);
    ns_avc::krvHwDecRequest r = {};
    r.width = r.cropWidth = 1280;
    r.height = r.cropHeight = 720;
    ASSERT_EQ(d.core.SetSequence(&r), 0u);
    ASSERT_EQ(d.core.SetSequence(&r), 0u);  // a new SPS of the same size
    EXPECT_EQ(d.device->decoders_made, 1);
    EXPECT_EQ(d.device->surfaces_made, 20);
    r.width = r.cropWidth = 1920;
    r.height = r.cropHeight = 1080;
    ASSERT_EQ(d.core.SetSequence(&r), 0u);
    EXPECT_EQ(d.device->decoders_made, 2);
    EXPECT_EQ(d.core.DecoderHeight(), 1080);

    d.device->fail_create = true;
    r.width = r.cropWidth = 640;
    EXPECT_EQ(krv_error_number(d.core.SetSequence(&r)), 50u);
    EXPECT_EQ(d.core.DecoderWidth(), 0);
    EXPECT_EQ(d.core.Failures(), 1);
    EXPECT_EQ(d.core.IsAvailable(), 1);
    EXPECT_EQ(krv_error_number(d.core.SetSequence(&r)), 50u);
    EXPECT_EQ(d.core.IsAvailable(), 0);
}

TEST(hw_decode_core, parameter_sets_alone_and_failures) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "baseline");  // IDR pictures at 0 and 6
    const corpus_stream s = load(path);
    hw_driver d(s.sets);
    ASSERT_EQ(d.Open(), 0u);
    unit_list sets;
    for (const auto& u : s.units[0])
        if ((u[0] & 0x1F) == 7 || (u[0] & 0x1F) == 8) sets.push_back(u);
    ns_util::krvPicture* picture = nullptr;
    ASSERT_EQ(d.Decode(sets, &picture), 0u);
    EXPECT_EQ(picture, nullptr);
    EXPECT_EQ(d.device->begins, 0);  // nothing reached the device

    // Four pending starts are waited out; five fail the picture and count once.
    d.device->pending_begins = 4;
    ASSERT_EQ(d.Decode(s.units[0]), 0u);
    EXPECT_EQ(d.device->begins, 5);
    EXPECT_EQ(d.Decode(s.units[1]), 0u);
    d.device->pending_begins = 5;
    EXPECT_EQ(krv_error_number(d.Decode(s.units[2])), 50u);
    EXPECT_EQ(d.status, -3);  // the device's status goes to the caller
    EXPECT_EQ(d.core.Failures(), 1);
    EXPECT_EQ(d.core.IsAvailable(), 1);
    // Successes in between do not wipe a failure out.
    for (size_t i = 6; i < 9; ++i)
        ASSERT_EQ(d.Decode(s.units[i]), 0u);
    d.device->small_buffer = os::hwcodec::buffer_kind::slice_control;
    EXPECT_EQ(krv_error_number(d.Decode(s.units[9])), 19u);
    EXPECT_EQ(d.core.IsAvailable(), 0);
    EXPECT_EQ(d.core.Failures(), 2);
}

TEST(hw_decode_core, output_stays_on_the_device_until_it_is_done) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "baseline");
    const corpus_stream s = load(path);
    hw_driver d(s.sets);
    ASSERT_EQ(d.Open(), 0u);
    d.copy_back = 0;
    ns_util::krvPicture* p = nullptr;
    ASSERT_EQ(d.Decode(s.units[0], &p), 0u);
    ASSERT_EQ(d.Decode(s.units[1], &p), 0u);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->format, ns_avc::kHwSurfaceFormat);
    ASSERT_EQ(p->side_info_size, ns_avc::kKrvPictureExtSize);
    const auto* ext = static_cast<const ns_avc::krvPictureExt*>(p->side_info);
    ASSERT_EQ(ext->hwSurface, &d.core.SurfaceDesc());
    const ns_avc::krvHwSurfaceDesc& desc = d.core.SurfaceDesc();
    EXPECT_EQ(desc.index, 1);  // surface 0 holds the IDR picture it references
    EXPECT_EQ(desc.surface, 0x1001u);
    EXPECT_EQ(desc.format, ns_util::VIDEOFMT_NV12);
    EXPECT_EQ(desc.width, 176);
    EXPECT_EQ(desc.region[3], 144);
    EXPECT_EQ(desc.api, 0x20);
    EXPECT_NE(desc.prime, nullptr);
    EXPECT_EQ(desc.display, static_cast<void*>(d.device));

    d.device->busy_polls = 99;  // the hundredth poll finds it done
    EXPECT_EQ(d.core.Wait(), 0u);
    EXPECT_EQ(d.device->polls, 100);
    d.device->busy_polls = 100;
    EXPECT_EQ(krv_error_number(d.core.Wait()), 1076u);
    EXPECT_EQ(d.core.Failures(), 1);
}

// The device's roles and slice-control formats: role 0x20 falls back on 0x10 when the device
// cannot serve it; the short format is chosen whenever the device offers it; only role 0x10
// asks for each picture's status.
TEST(hw_decode_core, roles_formats_and_the_status_query) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "baseline");
    const corpus_stream s = load(path);
    const struct {
        const char* name;
        int asked;
        bool refuse_32;
        int formats;
        int role;    // 0: Setup fails with error 50
        int format;  // chosen
    } cases[] = {
        {"both formats", 0x20, false, 6, 0x20, os::hwcodec::kSliceFormatShort},
        {"short only", 0x20, false, 4, 0x20, os::hwcodec::kSliceFormatShort},
        {"long only", 0x20, false, 2, 0x20, os::hwcodec::kSliceFormatLong},
        {"no format", 0x20, false, 0, 0, 0},
        {"role 32 refused", 0x20, true, 4, 0x10, os::hwcodec::kSliceFormatShort},
        {"role 16 asked", 0x10, false, 4, 0x10, os::hwcodec::kSliceFormatShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hw_driver d(s.sets);
        d.refuse_role_32 = c.refuse_32;
        d.on_device = [&](fake_accelerator& f) { f.formats = c.formats; };
        ASSERT_EQ(d.core.Open(), 0u);
        const krv_result rc = d.core.Setup(c.asked, &d.api);
        if (c.role == 0) {
            EXPECT_EQ(krv_error_number(rc), 50u);
            continue;
        }
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(d.api, c.role);
        ASSERT_EQ(d.Decode(s.units[0]), 0u);
        ASSERT_EQ(d.Decode(s.units[1]), 0u);
        EXPECT_EQ(d.device->slice_controls.back().size(),
                  c.format == os::hwcodec::kSliceFormatLong ? sizeof(ns_avc::krvDxvaSliceLong) : sizeof(ns_avc::krvDxvaSliceShort));
        EXPECT_EQ(d.device->status_queries, c.role == 0x10 ? 2 : 0);
        if (c.role == 0x10) {
            d.device->fail_status_query = true;
            EXPECT_EQ(krv_error_number(d.Decode(s.units[2])), 50u);
            EXPECT_EQ(d.status, -6);
            EXPECT_EQ(d.core.Failures(), 1);
        }
    }
}

// The checked core keeps only a core whose device opens and offers a slice format; the
// others are destroyed (the sanitizers' leak check sees to that) and the caller gets null.
TEST(hw_decode_core, a_checked_core_is_kept_only_when_its_device_serves) {
    const struct {
        const char* name;
        bool device;
        int formats;
        bool kept;
    } cases[] = {
        {"device with the short format", true, 1 << os::hwcodec::kSliceFormatShort, true},
        {"device with the long format", true, 1 << os::hwcodec::kSliceFormatLong, true},
        {"device without a slice format", true, 0, false},
        {"no device on the adapter", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        std::vector<int> roles;
        auto core = ns_avc::krvCreateCheckedHwDecodeCore([&](int role) {
            roles.push_back(role);
            std::unique_ptr<fake_accelerator> d;
            if (c.device) d = std::make_unique<fake_accelerator>(std::vector<uint8_t>{}, c.formats);
            ++asked;
            return d;
        });
        EXPECT_EQ(core != nullptr, c.kept);
        ASSERT_FALSE(roles.empty());
        EXPECT_EQ(roles[0], 0x20);
        if (!core) continue;
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(core->Index(), 0);
        EXPECT_NE(core->Parasite(), nullptr);
        EXPECT_EQ(core->WorkerThreads(), 2);
        EXPECT_EQ(core->IsAvailable(), 1);
    }
}

// Copy-back from the device's mapped surface: the whole NV12 block at once when it fits the
// copy buffer (in two blocks when the device put its chroma rows further down than the
// picture's rows, as drivers align them), else row by row at the picture's width. Either way
// the output is the picture ffmpeg decodes. A 1080-row stream is coded as 1088 rows, the
// size its surfaces have.
TEST(hw_decode_core, copy_back_takes_every_pitch_and_chroma_layout) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    miravon::test::temp_dir dir;
    std::vector<std::string> expected;
    const auto units = miravon::test::make_h264_clip(dir, "hd1080.264", 1920, 1080, 2, "bframes=0", &expected);
    ASSERT_EQ(units.size(), 2u);
    const std::string sets = parameter_sets_of(dir / "hd1080.264");
    const struct {
        int pitch;
        int chroma_rows;
        int stride;  // of the output
    } cases[] = {
        {1920, 1088, 1920},  // one block
        {2048, 1120, 2048},  // two blocks (1088 x 2048 x 1.5 fits the 6,266,880-byte buffer)
        {4096, 1088, 1920},  // row by row: 1088 x 4096 x 1.5 does not fit
        {4096, 1120, 1920},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pitch) + " pitch, chroma after " + std::to_string(c.chroma_rows) + " rows");
        hw_driver d(std::vector<uint8_t>(sets.begin(), sets.end()));
        d.on_device = [&](fake_accelerator& f) {
            f.pitch = c.pitch;
            f.chroma_rows = c.chroma_rows;
        };
        ASSERT_EQ(d.Open(), 0u);
        ns_util::krvPicture* p = nullptr;
        for (const auto& au : units)
            ASSERT_EQ(d.Decode(miravon::test::nal_units(au), &p), 0u);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->format, ns_util::VIDEOFMT_NV12);
        EXPECT_EQ(p->stride[0], c.stride);
        EXPECT_EQ(p->plane[1], p->plane[0] + 1088 * c.stride);
        EXPECT_EQ(d.md5s, expected);
    }
}

TEST(hw_decode_core, a_hung_worker_or_a_throwing_driver_gives_the_core_up) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "baseline");
    const corpus_stream s = load(path);
    {
        hw_driver d(s.sets, os::hwcodec::kSliceFormatShort, 500);
        ASSERT_EQ(d.Open(), 0u);
        d.device->hold = true;
        EXPECT_EQ(krv_error_number(d.Decode(s.units[0])), 1074u);  // after the 500 ms wait
        EXPECT_EQ(d.core.IsAvailable(), 0);
        d.device->wait_until_held();
        d.device->let_go();  // the core's destructor waits for its worker
    }
    {
        hw_driver d(s.sets);
        ASSERT_EQ(d.Open(), 0u);
        d.device->throw_in_submit = true;
        EXPECT_EQ(krv_error_number(d.Decode(s.units[0])), 54u);
        EXPECT_EQ(d.core.IsAvailable(), 0);
    }
}

// Long-term marking that would hold more references than the device's 16 entries: the
// parser refuses the marking, so the buffers never see a 17th reference.
TEST(hw_decode_core, long_term_marking_never_names_more_than_16_references) {
    avc_test::sps_desc sps;
    sps.width_mbs = sps.height_mbs = 1;
    sps.refs = 16;
    const avc_test::pps_desc pps;
    const auto any_data = [](avc_test::bit_sink& b) { b.ue(0); };  // never read: slices are only prepared
    const auto p_slice = [&](int frame_num, std::vector<std::vector<int>> mmco) {
        avc_test::slice_desc s;
        s.nal_unit_type = 1;
        s.nal_ref_idc = 2;
        s.slice_type = 5;
        s.frame_num = frame_num;
        s.mmco = std::move(mmco);
        s.data = any_data;
        return s.unit();
    };
    hw_driver d({});
    ASSERT_EQ(d.Open(), 0u);
    d.device->decode_pictures = false;
    avc_test::slice_desc idr;
    idr.data = any_data;
    ASSERT_EQ(d.Decode({sps.unit(), pps.unit(), idr.unit()}), 0u);
    // Pictures 1..15 become long-term 0..14 beside the IDR picture; 16 stays short-term.
    ASSERT_EQ(d.Decode({p_slice(1, {{4, 16}, {6, 0}, {0}})}), 0u);
    for (int k = 2; k <= 15; ++k)
        ASSERT_EQ(d.Decode({p_slice(k, {{6, k - 1}, {0}})}), 0u) << k;
    ASSERT_EQ(d.Decode({p_slice(16, {})}), 0u);
    const ns_avc::krvDxvaPicParamsH264& full = d.device->last_params();
    EXPECT_EQ(full.UsedForReferenceFlags, 0xFFFFFFFFu);  // 16 references: every entry used
    EXPECT_EQ(full.RefFrameList[0].bPicEntry & 0x80, 0);
    EXPECT_EQ(full.RefFrameList[15].bPicEntry & 0x80, 0x80);
    const size_t submitted = d.device->submitted.size();
    // The 17th reference: the picture fails, nothing more reaches the device.
    EXPECT_NE(d.Decode({p_slice(17, {{6, 15}, {0}})}), 0u);
    EXPECT_EQ(d.device->submitted.size(), submitted);
    EXPECT_EQ(d.core.Failures(), 1);
    // The failed marking kept every picture: the parser still finds one for the next IDR.
    idr.idr_pic_id = 1;
    ASSERT_EQ(d.Decode({idr.unit()}), 0u);
    EXPECT_EQ(d.device->submitted.size(), submitted + 1);
}

}  // namespace
