/*
 * Turns one picture's DXVA H.264 records into VA-API buffers and drives a VA-API decoder with them
 * on a DRM render node. The device is opened, told a slice format and given its surfaces and
 * context, in that order, since each step uses ids the one before created. For a picture,
 * begin_frame picks the target surface, get_buffer hands out plain memory to fill, submit
 * translates that memory and passes it to the driver, and end_frame starts the decoding and frees
 * the buffers. The result is then waited for and mapped, or exported as DRM descriptors. The
 * driver calls that can fail leave their status in one shared field, which last_status() reads.
 */
#include "os/hwcodec_va.h"

#include <fcntl.h>
#include <unistd.h>
#include <va/va_drm.h>
#include <va/va_drmcommon.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

namespace os::hwcodec {

namespace {

// Raster position of each coefficient in zigzag scan order: the DXVA lists come in scan order,
// VA-API takes them in raster order.
constexpr uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Each of the values 0 to 63 occurs once, so a copy through the table fills the whole matrix. Scan
// position 2 holds 8, which is row 1, column 0.
constexpr uint8_t kZigzag8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Marks a reference slot as unused. The id must be set as well as the flag, because the zero left
// by clearing could be the id of a real surface.
void invalid(VAPictureH264* p) {
    *p = {};
    p->picture_id = VA_INVALID_SURFACE;
    p->flags = VA_PICTURE_H264_INVALID;
}

}  // namespace

// Fills *out from the records without calling the driver, so it needs no display. On false, *out
// is partly written and must not be used.
bool translate_to_va(const dxva_pic_params_h264& pp, const dxva_qmatrix_h264& q, const void* slice_control,
                     int slice_count, int slice_format, uint32_t bitstream_length, const VASurfaceID* surfaces,
                     int surface_count, va_picture* out) {
    const auto surface = [&](uint8_t entry, VASurfaceID* id) {
        // The low seven bits are the surface index and the top bit is a flag: 0x83 means surface 3
        // with the flag set. The index is checked against the count before the table is read.
        const int index = entry & 0x7F;
        if (index >= surface_count) return false;
        *id = surfaces[index];
        return true;
    };
    VAPictureParameterBufferH264& p = out->picture;
    p = {};
    // The current picture must name a real surface; unlike a reference slot it has no unused
    // value, so 0xFF becomes index 127 here and normally fails the range check.
    if (!surface(pp.CurrPic.bPicEntry, &p.CurrPic.picture_id)) return false;
    p.CurrPic.frame_idx = pp.frame_num;
    p.CurrPic.TopFieldOrderCnt = pp.CurrFieldOrderCnt[0];
    p.CurrPic.BottomFieldOrderCnt = pp.CurrFieldOrderCnt[1];
    for (int j = 0; j < 16; ++j) {
        VAPictureH264& r = p.ReferenceFrames[j];
        const uint8_t e = pp.RefFrameList[j].bPicEntry;
        // The unused mark is tested before the index is masked, otherwise 0xFF would be taken for
        // surface 127. Unused slots stay in place, because the slices' reference lists refer to
        // these 16 entries by position.
        if (e == 0xFF) {
            invalid(&r);
            continue;
        }
        if (!surface(e, &r.picture_id)) return false;
        // For a long-term reference both interfaces carry the long-term frame index in this field,
        // for a short-term one the frame number, so the value passes unchanged.
        r.frame_idx = pp.FrameNumList[j];
        // The top bit of the entry tells the two kinds apart: 0x05 is surface 5 as a short-term
        // reference, 0x85 the same surface as a long-term one.
        r.flags = (e & 0x80) ? VA_PICTURE_H264_LONG_TERM_REFERENCE : VA_PICTURE_H264_SHORT_TERM_REFERENCE;
        r.TopFieldOrderCnt = pp.FieldOrderCntList[j][0];
        r.BottomFieldOrderCnt = pp.FieldOrderCntList[j][1];
    }
    // Many of the picture's flags are packed in this one word and are picked out by position
    // below. For example 0x1050 has bits 4, 6 and 12 set: chroma_format_idc 1 (4:2:0), a reference
    // picture, and frame_mbs_only_flag 1.
    const unsigned bits = pp.wBitFields;
    p.picture_width_in_mbs_minus1 = pp.wFrameWidthInMbsMinus1;
    p.picture_height_in_mbs_minus1 = pp.wFrameHeightInMbsMinus1;
    p.bit_depth_luma_minus8 = pp.bit_depth_luma_minus8;
    p.bit_depth_chroma_minus8 = pp.bit_depth_chroma_minus8;
    p.num_ref_frames = pp.num_ref_frames;
    auto& sf = p.seq_fields.bits;
    sf.chroma_format_idc = (bits >> 4) & 3;
    sf.residual_colour_transform_flag = (bits >> 2) & 1;
    sf.frame_mbs_only_flag = (bits >> 12) & 1;
    sf.mb_adaptive_frame_field_flag = (bits >> 1) & 1;
    sf.direct_8x8_inference_flag = pp.direct_8x8_inference_flag & 1;
    sf.MinLumaBiPredSize8x8 = (bits >> 14) & 1;
    // The masks cut the byte-wide DXVA values to the ranges that are carried over, here four bits,
    // so no stray high bits reach the bit-fields.
    sf.log2_max_frame_num_minus4 = pp.log2_max_frame_num_minus4 & 15;
    sf.pic_order_cnt_type = pp.pic_order_cnt_type & 3;
    sf.log2_max_pic_order_cnt_lsb_minus4 = pp.log2_max_pic_order_cnt_lsb_minus4 & 15;
    sf.delta_pic_order_always_zero_flag = pp.delta_pic_order_always_zero_flag & 1;
    p.pic_init_qp_minus26 = pp.pic_init_qp_minus26;
    p.pic_init_qs_minus26 = pp.pic_init_qs_minus26;
    p.chroma_qp_index_offset = pp.chroma_qp_index_offset;
    p.second_chroma_qp_index_offset = pp.second_chroma_qp_index_offset;
    auto& pf = p.pic_fields.bits;
    pf.entropy_coding_mode_flag = pp.entropy_coding_mode_flag & 1;
    pf.weighted_pred_flag = (bits >> 8) & 1;
    pf.weighted_bipred_idc = (bits >> 9) & 3;
    pf.transform_8x8_mode_flag = (bits >> 13) & 1;
    pf.field_pic_flag = bits & 1;
    pf.constrained_intra_pred_flag = (bits >> 7) & 1;
    pf.pic_order_present_flag = pp.pic_order_present_flag & 1;
    pf.deblocking_filter_control_present_flag = pp.deblocking_filter_control_present_flag & 1;
    pf.redundant_pic_cnt_present_flag = pp.redundant_pic_cnt_present_flag & 1;
    pf.reference_pic_flag = (bits >> 6) & 1;
    p.frame_num = pp.frame_num;

    out->matrices = {};
    // The source index k counts in scan order and the table gives the raster place: entry 2 of a
    // list lands at position 4, which is row 1, column 0 of the 4x4 matrix.
    for (int l = 0; l < 6; ++l)
        for (int k = 0; k < 16; ++k)
            out->matrices.ScalingList4x4[l][kZigzag4x4[k]] = q.bScalingLists4x4[l][k];
    // Two 8x8 lists are carried over, against six 4x4 ones; both structures hold just this pair.
    for (int l = 0; l < 2; ++l)
        for (int k = 0; k < 64; ++k)
            out->matrices.ScalingList8x8[l][kZigzag8x8[k]] = q.bScalingLists8x8[l][k];

    // Each slice from its NAL header byte, past the start code the DXVA bitstream carries.
    out->slices.assign(static_cast<size_t>(slice_count), VASliceParameterBufferH264{});
    const bool long_format = slice_format == kSliceFormatLong;
    // The distance between records depends on the format, so slice_control must really hold
    // records of slice_format or every slice after the first is read from the wrong place.
    const size_t entry = long_format ? sizeof(dxva_slice_long) : sizeof(dxva_slice_short);
    const bool weighted = pf.weighted_pred_flag;
    for (int i = 0; i < slice_count; ++i) {
        VASliceParameterBufferH264& v = out->slices[static_cast<size_t>(i)];
        dxva_slice_long l{};
        // The record is copied out because the raw bytes promise no alignment. A short record
        // fills only the leading fields of the long one and the rest stays zero, which relies on
        // both layouts starting alike.
        std::memcpy(&l, static_cast<const uint8_t*>(slice_control) + static_cast<size_t>(i) * entry, entry);
        // A slice needs at least the three-byte start code and one NAL header byte. The location
        // is checked first so that the subtraction cannot wrap: with 100 bytes of bitstream, a
        // slice at 90 with 20 bytes fails, as only 10 remain.
        if (l.SliceBytesInBuffer < 4 || l.BSNALunitDataLocation > bitstream_length ||
            l.SliceBytesInBuffer > bitstream_length - l.BSNALunitDataLocation)
            return false;
        // Skipping the start code moves the offset up and the size down by the same three bytes: a
        // slice at 0 with 50 bytes becomes offset 3, size 47, and still ends at byte 50.
        v.slice_data_offset = l.BSNALunitDataLocation + 3;
        v.slice_data_size = l.SliceBytesInBuffer - 3;
        v.slice_data_flag = VA_SLICE_DATA_FLAG_ALL;
        // Both lists begin as all unused, so entries that are not filled in below name no surface,
        // in the short format too.
        for (auto& r : v.RefPicList0)
            invalid(&r);
        for (auto& r : v.RefPicList1)
            invalid(&r);
        if (!long_format) continue;  // the device reads the slice header itself
        // The DXVA count starts after the one-byte NAL header while VA-API's starts at it, hence
        // the eight bits: 30 becomes 38.
        v.slice_data_bit_offset = static_cast<uint16_t>(l.BitOffsetToSliceData + 8);  // counting the NAL header
        v.first_mb_in_slice = l.first_mb_in_slice;
        v.slice_type = l.slice_type;
        v.direct_spatial_mv_pred_flag = l.direct_spatial_mv_pred_flag;
        v.num_ref_idx_l0_active_minus1 = l.num_ref_idx_l0_active_minus1;
        v.num_ref_idx_l1_active_minus1 = l.num_ref_idx_l1_active_minus1;
        v.cabac_init_idc = l.cabac_init_idc;
        v.slice_qp_delta = l.slice_qp_delta;
        v.disable_deblocking_filter_idc = l.disable_deblocking_filter_idc;
        v.slice_alpha_c0_offset_div2 = l.slice_alpha_c0_offset_div2;
        v.slice_beta_offset_div2 = l.slice_beta_offset_div2;
        for (int k = 0; k < 32; ++k) {
            // The entry is a position in the picture's reference array, not a surface index. An
            // unused 0xFF is not below 16, so its slot keeps the invalid mark set above.
            const uint8_t at = l.RefPicList[0][k].bPicEntry;
            if (at < 16) v.RefPicList0[k] = p.ReferenceFrames[at];
        }
        v.luma_log2_weight_denom = l.luma_log2_weight_denom;
        v.chroma_log2_weight_denom = l.chroma_log2_weight_denom;
        // Explicit list 0 weights are passed on when the picture has weighted prediction on and
        // slice_type is 0, a P slice in H.264. Otherwise the flags stay 0 and the weight tables
        // zero.
        const bool predicted = weighted && l.slice_type == 0;
        v.luma_weight_l0_flag = predicted;
        v.chroma_weight_l0_flag = predicted;
        // The bound is inclusive because the count is stored minus one: a value of 1 copies
        // entries 0 and 1. The limit of 32 keeps a larger count inside the arrays.
        for (int k = 0; predicted && k <= l.num_ref_idx_l0_active_minus1 && k < 32; ++k) {
            v.luma_weight_l0[k] = l.Weights[0][k][0][0];
            v.luma_offset_l0[k] = l.Weights[0][k][0][1];
            // In the record's third index, 0 is luma and 1 and 2 are the two chroma planes; in the
            // last index, 0 is the weight and 1 the offset.
            for (int c = 0; c < 2; ++c) {
                v.chroma_weight_l0[k][c] = l.Weights[0][k][1 + c][0];
                v.chroma_offset_l0[k][c] = l.Weights[0][k][1 + c][1];
            }
        }
    }
    return true;
}

// ---- the device

namespace {

// The VA-API entry points the device calls, bound from the loaded libraries.
struct va_api {
    // The members take their types from the libva declarations through decltype, which does not
    // evaluate the functions and so leaves no link-time reference to them.
    decltype(&vaGetDisplayDRM) get_display = nullptr;
    decltype(&vaInitialize) initialize = nullptr;
    decltype(&vaTerminate) terminate = nullptr;
    decltype(&vaMaxNumProfiles) max_profiles = nullptr;
    decltype(&vaQueryConfigProfiles) query_profiles = nullptr;
    decltype(&vaMaxNumEntrypoints) max_entrypoints = nullptr;
    decltype(&vaQueryConfigEntrypoints) query_entrypoints = nullptr;
    decltype(&vaGetConfigAttributes) get_attributes = nullptr;
    decltype(&vaCreateConfig) create_config = nullptr;
    decltype(&vaDestroyConfig) destroy_config = nullptr;
    decltype(&vaCreateSurfaces) create_surfaces = nullptr;
    decltype(&vaDestroySurfaces) destroy_surfaces = nullptr;
    decltype(&vaCreateContext) create_context = nullptr;
    decltype(&vaDestroyContext) destroy_context = nullptr;
    decltype(&vaCreateBuffer) create_buffer = nullptr;
    decltype(&vaDestroyBuffer) destroy_buffer = nullptr;
    decltype(&vaBeginPicture) begin_picture = nullptr;
    decltype(&vaRenderPicture) render_picture = nullptr;
    decltype(&vaEndPicture) end_picture = nullptr;
    decltype(&vaSyncSurface) sync_surface = nullptr;
    decltype(&vaQuerySurfaceStatus) query_surface_status = nullptr;
    decltype(&vaDeriveImage) derive_image = nullptr;
    decltype(&vaDestroyImage) destroy_image = nullptr;
    decltype(&vaMapBuffer) map_buffer = nullptr;
    decltype(&vaUnmapBuffer) unmap_buffer = nullptr;
    decltype(&vaExportSurfaceHandle) export_surface = nullptr;  // optional (older libva lacks it)

    // Fills the table by symbol name and gives false as soon as a required entry point is missing.
    // The members after that one stay null, so the table must not be used unless this returned
    // true.
    bool bind() {
        const auto get = [](library l, const char* name, auto* out) {
            *out = reinterpret_cast<std::remove_pointer_t<decltype(out)>>(symbol(l, name));
            return *out != nullptr;
        };
        // The export function is looked up outside the chain and its result ignored, so a libva
        // without it still binds; export_surface() tests the pointer before use.
        const library va = library::va;
        get(va, "vaExportSurfaceHandle", &export_surface);
        return get(library::va_drm, "vaGetDisplayDRM", &get_display) && get(va, "vaInitialize", &initialize) &&
               get(va, "vaTerminate", &terminate) && get(va, "vaMaxNumProfiles", &max_profiles) &&
               get(va, "vaQueryConfigProfiles", &query_profiles) && get(va, "vaMaxNumEntrypoints", &max_entrypoints) &&
               get(va, "vaQueryConfigEntrypoints", &query_entrypoints) &&
               get(va, "vaGetConfigAttributes", &get_attributes) && get(va, "vaCreateConfig", &create_config) &&
               get(va, "vaDestroyConfig", &destroy_config) && get(va, "vaCreateSurfaces", &create_surfaces) &&
               get(va, "vaDestroySurfaces", &destroy_surfaces) && get(va, "vaCreateContext", &create_context) &&
               get(va, "vaDestroyContext", &destroy_context) && get(va, "vaCreateBuffer", &create_buffer) &&
               get(va, "vaDestroyBuffer", &destroy_buffer) && get(va, "vaBeginPicture", &begin_picture) &&
               get(va, "vaRenderPicture", &render_picture) && get(va, "vaEndPicture", &end_picture) &&
               get(va, "vaSyncSurface", &sync_surface) && get(va, "vaQuerySurfaceStatus", &query_surface_status) &&
               get(va, "vaDeriveImage", &derive_image) && get(va, "vaDestroyImage", &destroy_image) &&
               get(va, "vaMapBuffer", &map_buffer) && get(va, "vaUnmapBuffer", &unmap_buffer);
    }
};

// One decoder on one display. The object owns the node's descriptor, the display connection, the
// config, the context and the surfaces, and keeps a single current picture and a single mapped
// image, so pictures are handled one after another.
class va_device final : public h264_decoder_device {
public:
    va_device(uint32_t luid_low, int32_t luid_high) : luid_low_(luid_low), luid_high_(luid_high) {}
    // Goes backwards through the setup, since context and surfaces need the display and the
    // display needs the open descriptor. Each step tests whether its part was made, so a device
    // whose open() failed halfway is taken down the same way.
    ~va_device() override {
        release_decoder();
        if (config_ != VA_INVALID_ID) va_.destroy_config(display_, config_);
        if (initialised_) va_.terminate(display_);
        if (fd_ >= 0) ::close(fd_);
    }

    // The display on the node, and the H.264 profile this device decodes with.
    bool open(const std::string& node) {
        if (!va_.bind() || node.empty()) return false;
        fd_ = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return false;
        display_ = va_.get_display(fd_);
        int major = 0, minor = 0;
        if (!display_ || va_.initialize(display_, &major, &minor) != VA_STATUS_SUCCESS) return false;
        // Set only after vaInitialize succeeded; the destructor uses it to decide whether there is
        // a display to terminate.
        initialised_ = true;
        // The driver writes up to its stated maximum, and at least one element keeps the pointer
        // valid if that maximum is 0. The list is then cut to the number really written.
        std::vector<VAProfile> profiles(static_cast<size_t>(std::max(va_.max_profiles(display_), 1)));
        int count = 0;
        if (va_.query_profiles(display_, profiles.data(), &count) != VA_STATUS_SUCCESS) return false;
        profiles.resize(static_cast<size_t>(count));
        // Tried from the most capable profile down, and the first that passes all tests is kept. A
        // failed test moves on to the next profile rather than failing the device.
        for (const VAProfile wanted : {VAProfileH264High, VAProfileH264Main, VAProfileH264ConstrainedBaseline}) {
            if (std::find(profiles.begin(), profiles.end(), wanted) == profiles.end()) continue;
            std::vector<VAEntrypoint> points(static_cast<size_t>(std::max(va_.max_entrypoints(display_), 1)));
            int n = 0;
            if (va_.query_entrypoints(display_, wanted, points.data(), &n) != VA_STATUS_SUCCESS) continue;
            points.resize(static_cast<size_t>(n));
            if (std::find(points.begin(), points.end(), VAEntrypointVLD) == points.end()) continue;
            VAConfigAttrib attributes[2] = {{VAConfigAttribRTFormat, 0}, {VAConfigAttribDecSliceMode, 0}};
            if (va_.get_attributes(display_, wanted, VAEntrypointVLD, attributes, 2) != VA_STATUS_SUCCESS) continue;
            // Without 4:2:0 render targets the NV12 surfaces asked for in create_decoder could not
            // be made.
            if (!(attributes[0].value & VA_RT_FORMAT_YUV420)) continue;
            profile_ = wanted;
            // A driver that does not know the attribute is taken to want full slice parameters.
            // The not-supported value has to be replaced first, as it is no set of mode bits.
            const uint32_t modes = attributes[1].value == VA_ATTRIB_NOT_SUPPORTED ? VA_DEC_SLICE_MODE_NORMAL : attributes[1].value;
            // The result is a set with one bit per format, at the position of the format's number.
            // Normal mode needs the long records with parsed slice headers; base mode manages with
            // the short ones.
            formats_ = ((modes & VA_DEC_SLICE_MODE_NORMAL) ? 1 << kSliceFormatLong : 0) |
                       ((modes & VA_DEC_SLICE_MODE_BASE) ? 1 << kSliceFormatShort : 0);
            return true;
        }
        return false;
    }

    int slice_formats() const override { return formats_; }
    // Creates the config that create_decoder builds its context on, so it comes after open(),
    // which chose the profile, and before create_decoder(). The format is remembered because
    // submit() needs it to find the record size.
    bool choose_slice_format(int format) override {
        format_ = format;
        VAConfigAttrib attributes[2] = {
            {VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420},
            {VAConfigAttribDecSliceMode,
             static_cast<uint32_t>(format == kSliceFormatShort ? VA_DEC_SLICE_MODE_BASE : VA_DEC_SLICE_MODE_NORMAL)}};
        return ok(va_.create_config(display_, profile_, VAEntrypointVLD, attributes, 2, &config_));
    }
    void adapter_luid(uint32_t* low, int32_t* high) const override {
        *low = luid_low_;
        *high = luid_high_;
    }

    bool create_decoder(int width, int height, int surfaces) override {
        // A repeated call, for instance with a new picture size, first gives back the old context
        // and surfaces. The config is kept and used again.
        release_decoder();
        surfaces_.assign(static_cast<size_t>(surfaces), VA_INVALID_SURFACE);
        exported_.assign(static_cast<size_t>(surfaces), VADRMPRIMESurfaceDescriptor{});
        // The render target format fixes only the 4:2:0 sampling. Asking for NV12 as well fixes
        // the memory layout, a luma plane followed by one interleaved chroma plane, which
        // map_surface relies on.
        VASurfaceAttrib format{};
        format.type = VASurfaceAttribPixelFormat;
        format.flags = VA_SURFACE_ATTRIB_SETTABLE;
        format.value.type = VAGenericValueTypeInteger;
        format.value.value.i = VA_FOURCC_NV12;
        if (!ok(va_.create_surfaces(display_, VA_RT_FORMAT_YUV420, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height), surfaces_.data(), static_cast<unsigned>(surfaces),
                                    &format, 1))) {
            // Emptied because no surfaces were made; otherwise release_decoder() would later ask
            // the driver to destroy invalid ids.
            surfaces_.clear();
            return false;
        }
        if (!ok(va_.create_context(display_, config_, width, height, VA_PROGRESSIVE, surfaces_.data(), surfaces,
                                   &context_))) {
            // The surfaces do exist at this point, so the full release is needed here rather than
            // just emptying the list.
            release_decoder();
            return false;
        }
        return true;
    }

    // A busy surface is reported as pending, not as failure, so the caller can try the same
    // picture again. The current surface changes only on success.
    call_status begin_frame(int surface) override {
        if (surface < 0 || surface >= static_cast<int>(surfaces_.size())) return call_status::failed;
        const VAStatus s = va_.begin_picture(display_, context_, surfaces_[static_cast<size_t>(surface)]);
        status_ = s;
        if (s == VA_STATUS_ERROR_SURFACE_BUSY) return call_status::pending;
        if (s != VA_STATUS_SUCCESS) return call_status::failed;
        current_ = surface;
        return call_status::done;
    }

    void* get_buffer(buffer_kind kind, uint32_t* capacity) override {
        // The memory is the device's own and the driver sees nothing until submit(). It only
        // grows, so after the first call for a kind the pointer stays the same and old contents
        // remain until overwritten.
        std::vector<uint8_t>& b = staging_[slot(kind)];
        if (b.size() < kStaging[slot(kind)]) b.resize(kStaging[slot(kind)]);
        // The bitstream's size comes from bitstream_capacity(), 4 << 20 or 4194304 bytes, as its
        // entry in the size table is 0.
        if (kind == buffer_kind::bitstream && b.size() < bitstream_capacity()) b.resize(bitstream_capacity());
        *capacity = static_cast<uint32_t>(b.size());
        return b.data();
    }
    // Nothing to hand back: the staging memory stays with the device and submit() reads it from
    // there.
    bool release_buffer(buffer_kind) override { return true; }

    // The records as VA-API's buffers, rendered in the order it takes them: picture
    // parameters and matrices, then each slice's parameters with the slice data.
    bool submit(const buffer_desc* buffers, int count) override {
        // Kinds the caller does not pass keep size 0; if a kind comes twice, the last size counts.
        uint32_t sizes[4] = {};
        for (int i = 0; i < count; ++i)
            sizes[slot(buffers[i].kind)] = buffers[i].size;
        const size_t entry = format_ == kSliceFormatLong ? sizeof(dxva_slice_long) : sizeof(dxva_slice_short);
        dxva_pic_params_h264 pp;
        dxva_qmatrix_h264 q;
        // The records are read from staging and not through the descriptors, so get_buffer must
        // have been called for these kinds before; that call gives the memory its full record
        // size.
        std::memcpy(&pp, staging_[0].data(), sizeof pp);
        std::memcpy(&q, staging_[1].data(), sizeof q);
        va_picture picture;
        // The number of slices follows from the bytes used divided by the record size, so a
        // trailing partial record is ignored. The bitstream size given here is the limit that
        // slice positions are checked against.
        if (!translate_to_va(pp, q, staging_[2].data(), static_cast<int>(sizes[2] / entry), format_, sizes[3],
                             surfaces_.data(), static_cast<int>(surfaces_.size()), &picture)) {
            // No driver call failed here, so the status is set by hand to give last_status() a
            // reason.
            status_ = VA_STATUS_ERROR_INVALID_PARAMETER;
            return false;
        }
        // The chain stops at the first failure. All slices go in one parameter buffer with one
        // element per slice, and their offsets point into the single data buffer sent last.
        return render(VAPictureParameterBufferType, sizeof picture.picture, 1, &picture.picture) &&
               render(VAIQMatrixBufferType, sizeof picture.matrices, 1, &picture.matrices) &&
               render(VASliceParameterBufferType, sizeof(VASliceParameterBufferH264),
                      static_cast<unsigned>(picture.slices.size()), picture.slices.data()) &&
               render(VASliceDataBufferType, sizes[3], 1, staging_[3].data());
    }

    // Buffers are destroyed only after vaEndPicture, since rendering them merely adds them to the
    // open picture. Those of a failed submit() are freed here as well. Destroying them leaves the
    // recorded status alone, so last_status() still tells how the picture ended.
    bool end_frame() override {
        const bool ended = ok(va_.end_picture(display_, context_));
        for (const VABufferID id : rendered_)
            va_.destroy_buffer(display_, id);
        rendered_.clear();
        return ended;
    }

    // Tells whether the driver could answer for the surface, not whether decoding has finished;
    // the state itself is dropped. An index out of range throws from at().
    bool query_status(int surface) override {
        VASurfaceStatus state{};
        return ok(va_.query_surface_status(display_, surfaces_.at(static_cast<size_t>(surface)), &state));
    }

    // Waits for the decoding to finish, then maps an image derived from the surface. The chroma
    // offset counts from the luma start: planes at 0 and 2088960 (1920 x 1088) give 2088960. There
    // is one image member, so unmap_surface must follow before the next surface is mapped.
    bool map_surface(int surface, const uint8_t** data, uint32_t* pitch, size_t* chroma_offset) override {
        const VASurfaceID id = surfaces_.at(static_cast<size_t>(surface));
        if (!ok(va_.sync_surface(display_, id)) || !ok(va_.derive_image(display_, id, &image_))) return false;
        void* mapped = nullptr;
        if (!ok(va_.map_buffer(display_, image_.buf, &mapped))) {
            // A failed map leaves nothing for the caller to unmap, so the derived image is given
            // back here.
            va_.destroy_image(display_, image_.image_id);
            return false;
        }
        *data = static_cast<const uint8_t*>(mapped) + image_.offsets[0];
        *pitch = image_.pitches[0];
        *chroma_offset = image_.offsets[1] - image_.offsets[0];
        return true;
    }
    void unmap_surface(int) override {
        // The mapping goes first because the buffer belongs to the image destroyed after it.
        va_.unmap_buffer(display_, image_.buf);
        va_.destroy_image(display_, image_.image_id);
    }

    // No separate fence object exists: the current surface serves as one, and this only says
    // whether a picture was begun since the decoder was made. poll_fence() needs that, as it uses
    // the surface's index.
    bool issue_fence() override { return current_ >= 0; }
    call_status poll_fence() override {
        VASurfaceStatus state{};
        if (!ok(va_.query_surface_status(display_, surfaces_.at(static_cast<size_t>(current_)), &state)))
            return call_status::failed;
        // Only a surface still rendering counts as pending; the call does not wait, so it can be
        // repeated.
        return state == VASurfaceRendering ? call_status::pending : call_status::done;
    }

    void* native_display() override { return display_; }
    uint32_t native_surface(int surface) override { return surfaces_.at(static_cast<size_t>(surface)); }
    // The descriptor and its file descriptors stay the device's. They last until the same surface
    // is exported again or the decoder is released, so a caller that needs them longer must
    // duplicate them. Null when libva has no export function or the driver refuses.
    const void* export_surface(int surface) override {
        if (!va_.export_surface) return nullptr;
        VADRMPRIMESurfaceDescriptor& d = exported_.at(static_cast<size_t>(surface));
        close_exported(d);
        if (!ok(va_.export_surface(display_, surfaces_[static_cast<size_t>(surface)],
                                   VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2,
                                   VA_EXPORT_SURFACE_READ_ONLY | VA_EXPORT_SURFACE_COMPOSED_LAYERS, &d))) {
            // Cleared so that a half-filled descriptor is not taken for open files by a later
            // close_exported().
            d = {};
            return nullptr;
        }
        return &d;
    }
    int64_t last_status() const override { return status_; }

private:
    // Staging sizes in slot order: one picture record, one matrix record, 1048576 bytes of slice
    // records, and 0 for the bitstream.
    static constexpr size_t kStaging[4] = {sizeof(dxva_pic_params_h264), sizeof(dxva_qmatrix_h264),
                                           1u << 20, 0};
    // The number is shared by the size table, the staging memory and the sizes in submit(), so all
    // three must keep the same order.
    static int slot(buffer_kind kind) {
        switch (kind) {
            case buffer_kind::picture_parameters: return 0;
            case buffer_kind::inverse_quantization: return 1;
            case buffer_kind::slice_control: return 2;
            default: return 3;
        }
    }
    size_t bitstream_capacity() const { return 4u << 20; }
    bool ok(VAStatus s) {
        status_ = s;
        return s == VA_STATUS_SUCCESS;
    }
    bool render(VABufferType type, size_t size, unsigned elements, void* data) {
        VABufferID id = VA_INVALID_ID;
        if (!ok(va_.create_buffer(display_, context_, type, static_cast<unsigned>(size), elements, data, &id))) return false;
        // Noted before the buffer is rendered, so end_frame() frees it even if the next call
        // fails.
        rendered_.push_back(id);
        return ok(va_.render_picture(display_, context_, &id, 1));
    }
    static void close_exported(VADRMPRIMESurfaceDescriptor& d) {
        for (uint32_t i = 0; i < d.num_objects && i < 4; ++i)
            if (d.objects[i].fd > 0) ::close(d.objects[i].fd);
        // Clearing sets the object count to 0, so closing the same entry again does nothing.
        d = {};
    }
    // Can be called at any time, also when nothing was made, because each part is reset once
    // released. The context goes before the surfaces it was created with.
    void release_decoder() {
        for (auto& d : exported_)
            close_exported(d);
        if (context_ != VA_INVALID_ID) va_.destroy_context(display_, context_);
        context_ = VA_INVALID_ID;
        if (!surfaces_.empty()) va_.destroy_surfaces(display_, surfaces_.data(), static_cast<int>(surfaces_.size()));
        surfaces_.clear();
        current_ = -1;
    }

    va_api va_;
    const uint32_t luid_low_;
    const int32_t luid_high_;
    int fd_ = -1;
    VADisplay display_ = nullptr;
    bool initialised_ = false;
    VAProfile profile_ = VAProfileNone;
    VAConfigID config_ = VA_INVALID_ID;
    VAContextID context_ = VA_INVALID_ID;
    int formats_ = 0;
    int format_ = kSliceFormatShort;
    std::vector<VASurfaceID> surfaces_;
    // Parallel to surfaces_: the last export of each surface, with open descriptors this device
    // must close.
    std::vector<VADRMPRIMESurfaceDescriptor> exported_;
    std::array<std::vector<uint8_t>, 4> staging_;
    // Buffers of the open picture, from render() until end_frame().
    std::vector<VABufferID> rendered_;
    VAImage image_{};
    // Surface of the last successful begin_frame(), or -1 when none was begun since the decoder
    // was made.
    int current_ = -1;
    VAStatus status_ = VA_STATUS_SUCCESS;
};

}  // namespace

// When open() fails the device is destroyed on return, which closes whatever it had already
// opened.
std::unique_ptr<h264_decoder_device> open_decoder_device(const std::string& render_node, uint32_t luid_low,
                                                         int32_t luid_high) {
    auto device = std::make_unique<va_device>(luid_low, luid_high);
    if (!device->open(render_node)) return nullptr;
    return device;
}

}  // namespace os::hwcodec
